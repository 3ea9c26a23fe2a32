"""SIGINT's action is the script's between host calls: a call takes SIGINT
only while it runs and gives back what it found, beside C-level handlers of
other libraries (faulthandler's, chaining to the handler it found or not)
and an ignored SIGINT that child processes inherit. Each case runs in a new
process of its own, with real SIGINTs."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

# ThreadSanitizer's runtime hands the SIGINT that faulthandler raises in its
# handler to chain (with the signal unblocked) back to faulthandler's handler,
# endlessly: without korvane too.
UNDER_TSAN = "libtsan" in os.environ.get("LD_PRELOAD", "")
chaining = pytest.mark.skipif(UNDER_TSAN, reason="faulthandler's chaining loops under ThreadSanitizer")

PRELUDE = """\
import faulthandler, os, signal, subprocess, sys, threading, time
import korvane

widgets = korvane.load("kvobjtest")
w = widgets("create")


def run_callback(fn):
    # Runs fn in a callback of the object, during a host call.
    w.DataFcn = lambda obj, event: fn()
    widgets("fire", w, 1, nargout=0)
    korvane.process_events()
    w.DataFcn = None
"""

FAULTHANDLER = """\
import faulthandler, signal, sys

chain = {chain}
when = "{when}"
dump_path = sys.argv[1]
dump = open(dump_path, "w")


def register():
    faulthandler.register(signal.SIGINT, file=dump, all_threads=False, chain=chain)


if when == "before":  # before korvane was imported: before every host call
    register()
""" + PRELUDE + """

def dumps():
    with open(dump_path) as f:
        return f.read().count("most recent call first")


def outside():
    # One Ctrl-C outside host calls: a KeyboardInterrupt, faulthandler's
    # dump, or both. Without a KeyboardInterrupt the dump is waited for.
    before, got = dumps(), False
    try:
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + 30
        while dumps() == before and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # time for a KeyboardInterrupt that would follow
    except KeyboardInterrupt:
        got = True
    print("outside", got, dumps() > before, flush=True)


def inside():
    # Ctrl-C during a pause, once the pause runs a callback: it ends with
    # KeyboardInterrupt. A press is repeated while the pause goes on (one
    # that comes before the host looked at SIGINT's action may be
    # faulthandler's alone).
    ready, done = threading.Event(), threading.Event()

    def press():
        ready.wait(60)
        while not done.is_set():
            os.kill(os.getpid(), signal.SIGINT)
            done.wait(0.2)

    presser = threading.Thread(target=press)
    presser.start()
    w.DataFcn = lambda obj, event: ready.set()
    widgets("fire", w, 1, nargout=0)
    start, got = time.monotonic(), False
    try:
        korvane.pause(60)
    except KeyboardInterrupt:
        got = True
    finally:
        done.set()
        presser.join()
        w.DataFcn = None
    print("inside", got and time.monotonic() - start < 40, flush=True)


if when == "before":
    korvane.process_events()
elif when == "during":
    run_callback(register)
else:
    korvane.pause(0.01)
    register()
    korvane.pause(0.05)
outside()
inside()
outside()
faulthandler.unregister(signal.SIGINT)
korvane.process_events()
outside()
inside()
outside()
print("done", flush=True)
"""


def run(script, *args, shell_prefix=""):
    if shell_prefix:
        cmd = ["sh", "-c", shell_prefix + ' exec "$0" "$@"', sys.executable, "-c", script, *args]
    else:
        cmd = [sys.executable, "-c", script, *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("when", ["before", "during", "after"])
@pytest.mark.parametrize("chain", [False, pytest.param(True, marks=chaining)])
def test_ctrl_c_beside_faulthandler_registered_before_during_and_after_host_calls(tmp_path, chain, when):
    # faulthandler.register(SIGINT) sets a C-level handler that dumps the
    # stack, and with chain=True calls the action it found too. Ctrl-C
    # inside a host call is the host's (KeyboardInterrupt); outside host
    # calls it is taken as without korvane: the dump, and a
    # KeyboardInterrupt only where faulthandler chains to Python's handler.
    # After unregister: KeyboardInterrupt alone, every time.
    out = run(FAULTHANDLER.format(chain=chain, when=when), str(tmp_path / "dump"))
    registered = f"outside {chain} True"
    expected = [registered, "inside True", registered, "outside True False", "inside True", "outside True False",
                "done"]
    assert (out.returncode, out.stdout.splitlines()) == (0, expected), out.stderr[-3000:]


SIGIGN = PRELUDE + """
def child_ignores_sigint():
    status = subprocess.run(["grep", "^SigIgn:", "/proc/self/status"], capture_output=True, text=True).stdout
    return bool(int(status.split()[1], 16) & (1 << (signal.SIGINT - 1)))


if sys.argv[1] == "script":
    korvane.process_events()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
seen = [child_ignores_sigint()]
korvane.pause(0.01)
seen.append(child_ignores_sigint())
run_callback(lambda: seen.append(child_ignores_sigint()))
seen.append(child_ignores_sigint())
g = widgets("create")  # a command that makes an object
seen.append(child_ignores_sigint())
os.kill(os.getpid(), signal.SIGINT)
korvane.pause(0.01)
seen.append(child_ignores_sigint())
print(seen)
"""


@pytest.mark.parametrize("ignored_by", ["parent", "script"])
def test_an_ignored_sigint_stays_ignored_for_child_processes(ignored_by):
    # A script started with SIGINT ignored (`python3 x.py &` in a shell
    # script), or one that sets signal.SIG_IGN itself: the child programs it
    # starts inherit SIGINT ignored, before and after host calls and
    # commands, and from a callback.
    out = run(SIGIGN, ignored_by, shell_prefix="trap '' INT;" if ignored_by == "parent" else "")
    assert (out.returncode, out.stdout) == (0, str([True] * 6) + "\n"), out.stderr[-3000:]


RANDOM_WITH_CHAIN = PRELUDE + """
import random
faulthandler.register(signal.SIGINT, file=open(os.devnull, "w"), all_threads=False, chain=True)
presses = {presses}
caught, progress, stop = threading.Semaphore(0), [0], threading.Event()
lost = []


def press():
    for n in range(presses):
        at = progress[0]
        # The next press once the main thread is back in its work.
        while progress[0] == at and not stop.is_set():
            time.sleep(0.0005)
        time.sleep(random.uniform(0, 0.004))
        os.kill(os.getpid(), signal.SIGINT)
        if not caught.acquire(timeout=60):
            lost.append(n)
            return


def callback(obj, event):
    sum(i * i for i in range(500))


def work():
    while True:
        progress[0] += 1
        widgets("fire", w, 3, nargout=0)
        korvane.process_events()
        korvane.pause(0.001)
        sum(i * i for i in range(2000))


w.DataFcn = callback
presser = threading.Thread(target=press)
presser.start()
taken = 0
while presser.is_alive() and taken < presses:
    try:
        work()
    except KeyboardInterrupt:
        taken += 1
        caught.release()
stop.set()
presser.join()
print(taken, lost)
"""


@chaining
def test_random_ctrl_c_beside_a_chaining_c_level_handler():
    # faulthandler chains to the action it found, which may be the host's
    # handler (registered during a call) or Python's. Ctrl-C at random
    # points, in and out of host calls and callbacks: each one is one
    # KeyboardInterrupt; no loop between the handlers, no crash.
    presses = 150
    out = run(RANDOM_WITH_CHAIN.format(presses=presses))
    assert (out.returncode, out.stdout) == (0, f"{presses} []\n"), out.stderr[-3000:]


RESTART = """\
import ctypes, os, signal, sys, threading, time

libc = ctypes.CDLL(None, use_errno=True)


def flags():
    # SIGINT's action's sa_flags: struct sigaction on Linux x86-64 is the
    # handler, a 128-byte mask, then the flags.
    action = ctypes.create_string_buffer(152)
    assert libc.sigaction(signal.SIGINT, None, action) == 0
    value = int.from_bytes(action.raw[136:140], "little")
    return [name for name, bit in (("SA_RESTART", 0x10000000), ("SA_ONSTACK", 0x08000000)) if value & bit]


signal.siginterrupt(signal.SIGINT, False)
seen = [flags()]
""" + PRELUDE + """
korvane.pause(0.01)
seen.append(flags())
run_callback(lambda: seen.append(flags()))
seen.append(flags())
g = widgets("create")  # a command that makes an object
seen.append(flags())
try:
    threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
    korvane.pause(60)
except KeyboardInterrupt:
    seen.append("KeyboardInterrupt")
print(seen)
"""


def test_sigints_restart_setting_and_stack_stay_the_scripts_across_host_calls():
    # signal.siginterrupt(SIGINT, False): system calls a SIGINT interrupts
    # are restarted; Python's handler runs on the alternate signal stack.
    # A host call takes SIGINT with those settings and leaves them as they
    # were, also where its handler stays in place of Python's; a Ctrl-C
    # still ends a pause.
    out = run(RESTART)
    kept = ["SA_RESTART", "SA_ONSTACK"]
    assert (out.returncode, out.stdout) == (0, str([kept] * 5 + ["KeyboardInterrupt"]) + "\n"), out.stderr[-3000:]
