"""The cost of "additem" as a group grows, through the host's Python face,
against the simulated server: 5,000 items into one group of a connected
client, each add timed.

class layer on:  korvane's default, which keeps the group's Item list (the
                 group's "rysetchild") as items are added;
peer:            korvane.class_layer(False), the plug-in's own "additem"
                 alone, into a second group of the same client.

The adds alternate between the two groups, so that both see the same load
of the machine. Each prints the median time of an add among the first 500
and among the last 500 of its group, and their ratio (last/first), near 1
when an add costs the same however many items the group holds (medians, so
that a busy machine's stalls weigh little), with the time of each block of
500; then the time of the first group.Item read after the adds (the whole
list, 5,000 items, handed to the group then).

Run with the release build:
  PYTHONPATH=build/release/python KORVANE_PLUGIN_PATH=build/release/plugins \\
  /usr/bin/python3 bench/velmora_engine/additem_bench.py
"""
import statistics
import time

import korvane
import kvsim

ITEMS = 5000
BLOCK = 500
KINDS = ["Int1", "UInt1", "Int2", "UInt2", "Int4", "UInt4", "Int8", "UInt8", "Real4", "Real8"]


def add_items(velmora, on, off):
    """Adds ITEMS items to each of the groups `on` (class layer on) and `off`
    (off), alternately; returns the seconds of each add of each group."""
    times = {True: [], False: []}
    before = korvane.class_layer()
    try:
        for i in range(ITEMS):
            item_id = f"Registers.{KINDS[i % len(KINDS)]}"
            for layer, group in ((True, on), (False, off)):
                korvane.class_layer(layer)
                t0 = time.perf_counter()
                velmora("additem", group, item_id)
                times[layer].append(time.perf_counter() - t0)
    finally:
        korvane.class_layer(before)
    return times[True], times[False]


def report(label, times):
    """Prints the figures of `times`; returns the ratio last/first."""
    first = statistics.median(times[:BLOCK])
    last = statistics.median(times[-BLOCK:])
    blocks = [sum(times[i:i + BLOCK]) for i in range(0, ITEMS, BLOCK)]
    print(f"{label:15} median add: first {BLOCK} {first * 1e6:7.1f} us, last {BLOCK} {last * 1e6:7.1f} us,"
          f" last/first {last / first:.2f} | total {sum(times):.2f} s, blocks of {BLOCK}: "
          + " ".join(f"{b:.3f}" for b in blocks) + " s")
    return last / first


def main():
    kvsim.install()
    velmora = korvane.load("velmora")
    client = velmora("opcda", "localhost", kvsim.PROGID)
    client.Timeout = 60
    client.connect()
    groups = [velmora("addgroup", client, name) for name in ("layer on", "layer off")]
    for g in groups:
        g.Active = "off"

    on, off = add_items(velmora, *groups)
    on_ratio = report("class layer on", on)
    off_ratio = report("peer (off)", off)
    print(f"last/first of the class layer against the peer's: {on_ratio / off_ratio:.2f}")
    t0 = time.perf_counter()
    items = groups[0].Item
    read = time.perf_counter() - t0
    assert len(items) == ITEMS
    print(f"first group.Item read after the adds: {read * 1000:.1f} ms")

    client.disconnect()
    velmora("reset", nargout=0)


if __name__ == "__main__":
    main()
