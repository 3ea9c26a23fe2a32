"""What a host call pays for Python's SIGINT setting, through the host's
Python face. The host writes no signal action: a call runs Python's signal
handlers where it asks for the interrupt state, at most once a millisecond,
and once as it ends (see run_in_host). Settings: SIG_IGN (the baseline),
Python's default handler, a handler of the script's own, and a C-level
handler of a library's (faulthandler.register(SIGINT, chain=True)) over
Python's.

empty process_events(): korvane.process_events() with nothing queued, the
                        smallest host call there is.
property read:          an OPC DA client's Timeout, against the simulated
                        server.

For each, the median time per call under each setting, and the extra time
of Python's handler and of the script's own handler over SIG_IGN, with a
spread (the extra time measured over several rounds, lowest and highest)
and the ratio of the times (near 1: the setting adds nothing that shows).

Run with the release build:
  PYTHONPATH=build/release/python KORVANE_PLUGIN_PATH=build/release/plugins \\
  /usr/bin/python3 bench/host/sigint_setting_bench.py
"""
import faulthandler
import os
import signal
import statistics
import time

import korvane
import kvsim

CALLS = 20000  # per round and setting
ROUNDS = 7


def own_handler(signum, frame):
    pass


SETTINGS = (("SIG_IGN", signal.SIG_IGN), ("Python's handler", signal.default_int_handler),
            ("script's own handler", own_handler), ("faulthandler registered", "faulthandler"))
DEVNULL = open(os.devnull, "w")


def apply(handler):
    if handler == "faulthandler":
        signal.signal(signal.SIGINT, signal.default_int_handler)
        faulthandler.register(signal.SIGINT, file=DEVNULL, chain=True)
    else:
        signal.signal(signal.SIGINT, handler)


def undo(handler):
    if handler == "faulthandler":
        faulthandler.unregister(signal.SIGINT)
    signal.signal(signal.SIGINT, signal.default_int_handler)


def per_call(call):
    """Microseconds per call, the median of ten runs of CALLS // 10 calls."""
    n = CALLS // 10
    runs = []
    for _ in range(10):
        t0 = time.perf_counter()
        for _ in range(n):
            call()
        runs.append((time.perf_counter() - t0) / n * 1e6)
    return statistics.median(runs)


def measure(name, call):
    # The settings take turns in each round, so a change of the machine's
    # load falls on all of them alike.
    times = {label: [] for label, _ in SETTINGS}
    for _ in range(ROUNDS):
        for label, handler in SETTINGS:
            apply(handler)
            try:
                call()  # the first call under a new setting
                times[label].append(per_call(call))
            finally:
                undo(handler)
    base = statistics.median(times["SIG_IGN"])
    print(f"{name}:")
    for label, _ in SETTINGS:
        t = statistics.median(times[label])
        line = f"  {label:24s} {t:7.2f} us/call"
        if label != "SIG_IGN":
            extra = [a - b for a, b in zip(times[label], times["SIG_IGN"])]
            line += (f"   extra over SIG_IGN {t - base:+6.2f} us"
                     f" (rounds {min(extra):+.2f} .. {max(extra):+.2f})  ratio {t / base:5.2f}")
        print(line)


def main():
    kvsim.install()
    velmora = korvane.load("velmora")
    client = velmora("opcda", "localhost", kvsim.PROGID)
    measure("empty process_events()", korvane.process_events)
    measure("property read (client.Timeout)", lambda: client.Timeout)
    client.delete()


if __name__ == "__main__":
    main()
