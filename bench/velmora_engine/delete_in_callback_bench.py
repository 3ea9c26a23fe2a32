"""The cost of deleting a group's items one by one in a callback that runs
during the group's own wait, through the host's Python face, against the
simulated server. The wait holds the deletions until it ends, so they pile
up while the callback goes on; each deletion is preceded by a property read
of the item, a host call of its own, as a script that looks at an item
before it deletes it makes.

For 2,000 and 8,000 items it prints the time of the callback's loop, the
time per deletion, and the ratio of the per-deletion times (8,000 against
2,000): near 1 when a deletion costs the same however many are held.

Run with the release build:
  PYTHONPATH=build/release/python KORVANE_PLUGIN_PATH=build/release/plugins \\
  /usr/bin/python3 bench/velmora_engine/delete_in_callback_bench.py
"""
import time

import korvane
import kvsim

SIZES = (2000, 8000)


def loop_time(velmora, client, n):
    """Seconds of a callback's loop that reads and deletes n items of the
    group whose wait runs it."""
    group = velmora("addgroup", client, f"G{n}")
    doomed = [velmora("additem", group, "Registers.Int4") for _ in range(n)]
    velmora("additem", group, "Random.Real8")  # the data change that starts it
    group.UpdateRate = 0.02
    group.RecordsToAcquire = float("inf")
    took = {}

    def delete_all(obj, event):
        if took:
            return
        t0 = time.perf_counter()
        for item in doomed:
            item.ItemID
            item.delete()
        took["seconds"] = time.perf_counter() - t0
        group.stop()

    group.DataChangeFcn = delete_all
    group.start()
    group.wait(600)
    assert not any(i.isvalid() for i in doomed)
    group.delete()
    return took["seconds"]


def main():
    kvsim.install()
    velmora = korvane.load("velmora")
    client = velmora("opcda", "localhost", kvsim.PROGID)
    client.Timeout = 60
    client.connect()
    per = {}
    for n in SIZES:
        seconds = loop_time(velmora, client, n)
        per[n] = seconds / n
        print(f"{n:6} items: loop {seconds:.3f} s, {per[n] * 1e6:7.1f} us per deletion")
    print(f"per deletion, {SIZES[1]} against {SIZES[0]}: {per[SIZES[1]] / per[SIZES[0]]:.2f}")
    client.disconnect()
    velmora("reset", nargout=0)


if __name__ == "__main__":
    main()
