"""Reads of the HDA plug-in end to end through Python, beside the simulated
historian's own time to produce the same values.

  raw:     readRaw of 10 items over the whole simulated history (360 values
           each, the most it holds), struct form.
  attime:  readAtTime of 10 items at 10,000 times each (100,000 values),
           double matrix form.
  status:  one getStatus round trip, the floor of every command: the host's
           wait asks its completion test after pauses that start at 50 us
           and grow to 10 ms.
  peer:    the historian's own GetItemHandles + read + ReleaseItemHandles for
           the same items and times, called directly (no worker hand-off, no
           conversion), with freeing what it returned.
Each figure is the median over the runs; printed as values per second and
as the ratio plug-in / peer (the hand-off and conversion overhead).

Run (release build): PYTHONPATH=build/release/python
KORVANE_PLUGIN_PATH=build/release/plugins /usr/bin/python3
bench/quessen/read_bench.py"""
import os
import statistics
import time

import numpy as np

import hda_bench_peer
import korvane
import kvsim

os.environ["TZ"] = "UTC"
time.tzset()

RUNS = 15
ITEMS = ["Signals.Ramp", "Signals.Sine", "Signals.Step", "Types.Int4", "Types.Real4", "Types.UInt4",
         "Types.Int2", "Types.Currency", "Quality.Varied", "Types.Int8"]
START_TICKS = 134405568000000000
STEP = 100000000
SAMPLES = 360
SERIAL0 = 739951.0  # 2026-12-01 00:00 as a serial date number


def median_seconds(fn):
    samples = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def report(name, values, plugin, peer):
    print(f"{name:<8} {values:>7} values  plug-in {values / plugin:>12,.0f} values/s ({plugin * 1e3:8.2f} ms)  "
          f"peer {values / peer:>12,.0f} values/s ({peer * 1e3:8.2f} ms)  ratio {plugin / peer:5.2f}")


def main():
    kvsim.install_hda()
    q = korvane.load("quessen")
    cid = int(q("createClient"))
    q("connect", cid, "localhost", "Kvsim.HdaServer.1", 60.0, nargout=0)

    floor = median_seconds(lambda: q("getStatus", cid, 60.0))
    print(f"status   round trip {floor * 1e3:8.2f} ms")

    end = SERIAL0 + SAMPLES * 10 / 86400
    plugin = median_seconds(lambda: q("readRaw", cid, ITEMS, SERIAL0, end, False, 60.0, nargout=2))
    peer = hda_bench_peer.time_reads(ITEMS, START_TICKS, START_TICKS + SAMPLES * STEP, [], RUNS)
    report("raw", len(ITEMS) * SAMPLES, plugin, peer)

    n = 10000
    serials = [SERIAL0 + i * 0.36 / 86400 for i in range(n)]
    ticks = [START_TICKS + i * 3600000 for i in range(n)]
    stamps = np.array(serials)
    plugin = median_seconds(lambda: q("readAtTime", cid, ITEMS, stamps, "double", 60.0, nargout=5))
    peer = hda_bench_peer.time_reads(ITEMS, 0, 0, ticks, RUNS)
    report("attime", len(ITEMS) * n, plugin, peer)
    q("reset", nargout=0)


if __name__ == "__main__":
    main()
