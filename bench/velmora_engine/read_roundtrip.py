"""Reads and data changes of the OPC DA plug-in through the host's Python
face, against the simulated server.

read:        group.read() of 10 and of 1,000 items (from the cache), median
             and 99th percentile, beside the peer measured in the same run:
             a host method that does no server work (rygetstatus), the cost
             of a method call from Python alone.
data change: 1,000 items at the fastest update rate the simulated server
             allows, delivered to a Python DataChangeFcn for a few seconds;
             item updates per second as counted in the callback, and the
             count the server handed out, which must match (none lost).

Run with the release build:
  PYTHONPATH=build/release/python KORVANE_PLUGIN_PATH=build/release/plugins \\
  /usr/bin/python3 bench/velmora_engine/read_roundtrip.py
"""
import statistics
import time

import korvane
import kvsim


def measure(call, n):
    for _ in range(n // 10 + 1):
        call()
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        call()
        times.append((time.perf_counter() - t0) * 1e6)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99)]


def item_ids(n):
    kinds = ["Int1", "UInt1", "Int2", "UInt2", "Int4", "UInt4", "Int8", "UInt8", "Real4", "Real8"]
    return [f"Registers.{kinds[i % 10]}" for i in range(n)]


def main():
    kvsim.install()
    sim = kvsim.simulation()
    velmora = korvane.load("velmora")
    client = velmora("opcda", "localhost", kvsim.PROGID)
    client.connect()
    for n in (10, 1000):
        group = velmora("addgroup", client, f"read{n}")
        group.Active = "off"
        for item_id in item_ids(n):
            velmora("additem", group, item_id)
        calls = 100 if n > 100 else 2000
        peer = measure(group.getstatus, calls)
        read = measure(group.read, calls)
        print(f"read of {n:4} items: median {read[0]:9.1f} us  p99 {read[1]:9.1f} us | "
              f"method call alone: median {peer[0]:7.1f} us | ratio {read[0] / peer[0]:.1f}")
        group.delete()

    group = velmora("addgroup", client, "changes")
    for i in range(1000):
        velmora("additem", group, ["Random.Int4", "Random.Real8", "Signals.Ramp", "Signals.Sine"][i % 4])
    received = [0]

    def on_change(obj, event):
        received[0] += len(event["Data"][0]["Items"])

    group.DataChangeFcn = on_change
    group.UpdateRate = 0  # the fastest the server allows
    seconds = 3.0
    start_sent = sim.data_change_items
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        korvane.pause(0.05)
    group.Active = "off"
    korvane.pause(0.3)
    sent = sim.data_change_items - start_sent
    elapsed = time.monotonic() - t0
    print(f"data change: {received[0] / elapsed:,.0f} item updates/s to Python "
          f"({received[0]} received, {sent} sent by the server, lost {sent - received[0]})")
    client.disconnect()
    velmora("reset", nargout=0)


if __name__ == "__main__":
    main()
