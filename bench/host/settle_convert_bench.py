"""What joining a command's objects to the tree ("settling") and converting
its outputs cost, through the host's Python face, against the simulated
server. Each case beside its peer in the same run: the same host work
without that part (for read, a call with next to nothing to convert).

clonegroup:  "clonegroup" of a group of ITEMS items (a group and ITEMS items
             settled), beside the same with korvane.class_layer(False)
             (nothing settled); the clone is deleted after each.
addgroup:    "addgroup" (one object settled), beside class_layer(False).
opcread:     "opcread" of a log of RECORDS records with text values (a
             structure array of structure arrays, text through the UTF-16
             decoding), beside "opcread" with nargout=0 (the file read and
             parsed, nothing converted).
read:        group.read() of the ITEMS items (a structure array of ITEMS
             elements, text among the values), beside a property read of the
             group (Name: one text converted).

Each prints the median time per call of the case and of its peer, and the
extra time of the case over the peer (what settling or converting costs).

Run with the release build:
  PYTHONPATH=build/release/python KORVANE_PLUGIN_PATH=build/release/plugins \\
  SYSTEMROOT=build/release/winroot \\
  /usr/bin/python3 bench/host/settle_convert_bench.py
"""
import os
import statistics
import tempfile
import time

import korvane
import kvsim

ITEMS = 100
RECORDS = 200
RUNS = 60


def median_us(fn, runs=RUNS, after=None):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        out = fn()
        times.append((time.perf_counter() - t0) * 1e6)
        if after is not None:
            after(out)
    return statistics.median(times)


def report(name, case, peer):
    print(f"{name:11s} median {case:10.1f} us | peer {peer:10.1f} us | extra {case - peer:10.1f} us")


def without_class_layer(fn):
    def run():
        before = korvane.class_layer(False)
        try:
            return fn()
        finally:
            korvane.class_layer(before)
    return run


def write_log(path):
    with open(path, "w", encoding="utf-8") as f:
        for k in range(RECORDS):
            f.write(f"DataChange: 20240315T1430{k % 60:02d}.000\n")
            f.write(f"Signals.Ramp, {k * 0.25}, Good: Non-specific, 20240315T1430{k % 60:02d}.000\n")
            f.write(f"Text, 'record {k} \u00e9t\u00e9', Good: Non-specific, 20240315T1430{k % 60:02d}.000\n")


def main():
    assert kvsim.install() == 0
    velmora = korvane.load("velmora")
    c = velmora("opcda", "localhost", kvsim.PROGID)
    c.connect()
    source = velmora("addgroup", c, "Source")
    for i in range(ITEMS):
        velmora("additem", source, "Registers.Int4" if i % 2 else "Registers.String")

    clone = lambda: velmora("clonegroup", source, "Copy")  # noqa: E731
    drop = lambda g: g.delete()  # noqa: E731
    # The settled case and its peer take turns, so that a change of the
    # machine's load falls on both alike.
    case, peer = [], []
    for _ in range(5):
        case.append(median_us(clone, RUNS // 5, drop))
        peer.append(median_us(without_class_layer(clone), RUNS // 5, drop))
    report("clonegroup", statistics.median(case), statistics.median(peer))

    groups = []
    add = lambda: groups.append(velmora("addgroup", c, f"G{len(groups)}"))  # noqa: E731
    case, peer = [], []
    for _ in range(5):
        case.append(median_us(add, RUNS * 4))
        peer.append(median_us(without_class_layer(add), RUNS * 4))
    report("addgroup", statistics.median(case), statistics.median(peer))

    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "run.olf")
        write_log(log)
        case, peer = [], []
        for _ in range(5):
            case.append(median_us(lambda: velmora("opcread", log), RUNS // 5))
            peer.append(median_us(lambda: velmora("opcread", log, nargout=0), RUNS // 5))
        report("opcread", statistics.median(case), statistics.median(peer))

    case, peer = [], []
    for _ in range(5):
        case.append(median_us(lambda: source.read(), RUNS // 5))
        peer.append(median_us(lambda: source.Name, RUNS // 5))
    report("read", statistics.median(case), statistics.median(peer))

    velmora("reset")


if __name__ == "__main__":
    main()
