"""Reading a 100 MB data-log file with "opcread" through the host's Python
face, beside the peer measured in the same run on the same file: Python
reading its lines and splitting each on ", " (no conversion at all).

opcread runs with "datatype" "double" (one numeric matrix) and with
"cell"; the ratio is plain split time / opcread time (above 1: opcread is
faster). Best of three runs each.

Run with the release build:
  PYTHONPATH=build/release/python KORVANE_PLUGIN_PATH=build/release/plugins \\
  /usr/bin/python3 bench/velmora_engine/opcread_bench.py [MEGABYTES]
"""
import os
import sys
import tempfile
import time

import korvane
import kvsim


def write_log(path, megabytes):
    """A log as the writer writes it: blocks of three items."""
    target = megabytes * 1_000_000
    lines = []
    size = 0
    k = 0
    with open(path, "w") as f:
        while size < target:
            s = k % 60
            stamp = f"20240315T1430{s:02d}.{k % 1000:03d}"
            block = (f"DataChange: {stamp}\n"
                     f"Signals.Ramp, {k * 0.25}, Good: Non-specific, {stamp}\n"
                     f"Signals.Sine, {((k * 7919) % 10007) / 10007.0!r}, Good: Non-specific, {stamp}\n"
                     f"Random.Int4, {k % 1000 - 500}, Good: Non-specific, {stamp}\n")
            lines.append(block)
            size += len(block)
            k += 1
            if len(lines) == 10000:
                f.write("".join(lines))
                lines.clear()
        f.write("".join(lines))
    return k


def plain_split(path):
    n = 0
    with open(path) as f:
        for line in f:
            n += len(line.rstrip("\n").split(", "))
    return n


def best(fn, runs=3):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    kvsim.install()  # with the OPC Core Components velmora looks for
    velmora = korvane.load("velmora")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.olf")
        blocks = write_log(path, megabytes)
        mb = os.path.getsize(path) / 1e6
        split = best(lambda: plain_split(path))
        as_double = best(lambda: velmora("opcread", path, "datatype", "double", nargout=2))
        as_cell = best(lambda: velmora("opcread", path, "datatype", "cell", nargout=2), runs=1)
        print(f"log file: {mb:.1f} MB, {blocks} blocks of 3 items")
        print(f"plain split (Python lines, split on ', '): {split:.3f} s")
        print(f"opcread double: {as_double:.3f} s   ratio split/opcread {split / as_double:.2f}")
        print(f"opcread cell:   {as_cell:.3f} s   ratio split/opcread {split / as_cell:.2f}")
    velmora("reset", nargout=0)


if __name__ == "__main__":
    main()
