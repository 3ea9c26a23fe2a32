"""SIGINT's action is the script's: no host call writes it, so C-level
handlers of other libraries (faulthandler's, chaining to the handler it
found or not), an ignored SIGINT that child processes inherit, and the
script's restart and stack settings behave as in plain Python, and a host
call learns of a Ctrl-C from Python's own state. Each case runs in a new
process of its own, with real SIGINTs."""
import os
import shutil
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
# faulthandler's handler that does not chain returns with errno changed,
# which ThreadSanitizer reports as a fault: without korvane too.
unchained = pytest.mark.skipif(UNDER_TSAN, reason="faulthandler's handler spoils errno under ThreadSanitizer")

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
import _thread, faulthandler, os, signal, sys, threading, time

chain, register_at, unregister_at = {chain}, "{register_at}", "{unregister_at}"
dump_path = sys.argv[1]
dump = open(dump_path, "w")
registered = False


def register():
    global registered
    faulthandler.register(signal.SIGINT, file=dump, all_threads=False, chain=chain)
    registered = True


def unregister():
    global registered
    faulthandler.unregister(signal.SIGINT)
    registered = False


# The script's own SIGINT handler, where it registers or unregisters: it
# runs what it was handed, else does what Python's default handler does.
# Set before faulthandler is registered (signal.signal over faulthandler's
# handler would replace it).
handed = []


def handler(signum, frame):
    if handed:
        handed.pop()()
    else:
        signal.default_int_handler(signum, frame)


if "handler" in (register_at, unregister_at):
    signal.signal(signal.SIGINT, handler)
if register_at == "before":  # before korvane was imported: before every host call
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
    # One Ctrl-C during a pause, once the pause runs a callback: the pause
    # ends with KeyboardInterrupt where Python's handler gets the signal;
    # otherwise it runs on until a while after faulthandler's dump.
    ready = threading.Event()
    presser = threading.Thread(target=lambda: ready.wait(60) and os.kill(os.getpid(), signal.SIGINT))
    presser.start()
    w.DataFcn = lambda obj, event: ready.set()
    widgets("fire", w, 1, nargout=0)
    before, dumped, got = dumps(), None, False
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline and (dumped is None or time.monotonic() - dumped < 0.3):
            korvane.pause(0.05)
            if dumped is None and dumps() > before:
                dumped = time.monotonic()
    except KeyboardInterrupt:
        got = True
    finally:
        presser.join()
        w.DataFcn = None
    print("inside", got, dumps() > before, flush=True)


def in_handler(fn):
    # The script's SIGINT handler runs fn during a host call: a Ctrl-C in a
    # pause, or, where faulthandler takes SIGINT without passing it on,
    # Python's SIGINT as the signal would trip it.
    handed.append(fn)
    press = os.kill if not (registered and not chain) else lambda pid, sig: _thread.interrupt_main(sig)
    timer = threading.Timer(0.05, press, (os.getpid(), signal.SIGINT))
    timer.start()
    deadline = time.monotonic() + 60
    while handed and time.monotonic() < deadline:
        korvane.pause(0.05)
    timer.join()


def at(place, fn):
    if place == "top":
        korvane.pause(0.01)
        fn()
        korvane.pause(0.01)
    elif place == "callback":
        run_callback(fn)
    elif place == "handler":
        in_handler(fn)


at(register_at, register)
outside()
inside()
outside()
at(unregister_at, unregister)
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


@pytest.mark.parametrize("unregister_at", ["top", "callback", "handler"])
@pytest.mark.parametrize("register_at", ["before", "top", "callback", "handler"])
@pytest.mark.parametrize("chain", [pytest.param(False, marks=unchained), pytest.param(True, marks=chaining)])
def test_ctrl_c_beside_faulthandler_is_taken_as_plain_python_takes_it(tmp_path, chain, register_at, unregister_at):
    # faulthandler.register(SIGINT) sets a C-level handler that dumps the
    # stack, and with chain=True calls the action it found (Python's) too;
    # registered before korvane's import, at the top level, in a callback or
    # in the script's SIGINT handler run by a host call, and unregistered at
    # the top level, in a callback or in that handler. The host writes no
    # signal action: inside host calls as outside them, a Ctrl-C is the dump,
    # with a KeyboardInterrupt only where faulthandler passes it on to
    # Python; after unregister, a KeyboardInterrupt alone, every time.
    out = run(FAULTHANDLER.format(chain=chain, register_at=register_at, unregister_at=unregister_at),
              str(tmp_path / "dump"))
    registered = [f"outside {chain} True", f"inside {chain} True", f"outside {chain} True"]
    unregistered = ["outside True False", "inside True False", "outside True False"]
    assert (out.returncode, out.stdout.splitlines()) == (0, registered + unregistered + ["done"]), out.stderr[-3000:]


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


SETTINGS = PRELUDE + """
setting = sys.argv[1]


def own(signum, frame):
    pass


if setting == "own":
    signal.signal(signal.SIGINT, own)
elif setting == "ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
elif setting == "default":
    signal.signal(signal.SIGINT, signal.SIG_DFL)
elif setting == "faulthandler":
    faulthandler.register(signal.SIGINT, file=open(os.devnull, "w"), chain=True)


def state():
    # SIGINT caught or ignored, as the system has it, and Python's handler.
    with open("/proc/self/status") as f:
        masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigCgt:", "SigIgn:"))]
    return [bool(m & (1 << (signal.SIGINT - 1))) for m in masks], signal.getsignal(signal.SIGINT)


calls = []
w.DataFcn = lambda obj, event: calls.append(state())
before = state()
os.path.exists("/kv-mark-begin")  # marks the start of the host calls in the trace
for _ in range(250):
    korvane.process_events()
    w.Rate = 2
    widgets("fire", w, 1, nargout=0)  # a command
    korvane.pause(0)  # runs the callback
os.path.exists("/kv-mark-end")  # marks their end
print(len(calls), before == state() and all(c == before for c in calls))
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace (scripts/deps.sh installs it)")
@pytest.mark.parametrize("setting", ["python", "own", "ignored", "default", "faulthandler"])
def test_no_host_call_writes_sigints_action(tmp_path, setting):
    # 1,000 host calls (events processed, a property set, a command, a pause
    # that runs a callback) under each setting of SIGINT: not one system
    # call reads or writes SIGINT's action, and the action stays the one the
    # script set, seen from the callbacks too.
    trace = tmp_path / "trace"
    env = dict(os.environ)
    preload = env.pop("LD_PRELOAD", None)  # the sanitizer's runtime: for the traced script only
    cmd = ["strace", "-f", "-qq", "-e", "trace=rt_sigaction,newfstatat", "-e", "signal=none", "-o", str(trace)]
    if preload:
        cmd += ["-E", "LD_PRELOAD=" + preload]
    out = subprocess.run(cmd + [sys.executable, "-c", SETTINGS, setting], capture_output=True, text=True,
                         timeout=300, env=env)
    assert (out.returncode, out.stdout) == (0, "250 True\n"), out.stderr[-3000:]
    lines = trace.read_text().splitlines()
    begin = next(i for i, line in enumerate(lines) if "/kv-mark-begin" in line)
    end = next(i for i, line in enumerate(lines) if "/kv-mark-end" in line)
    during = [line for line in lines[begin:end] if "rt_sigaction(SIGINT" in line]
    assert during == []


WORKER = """\
import os, signal, threading, time

started, outcome = threading.Event(), []


def work():
    import korvane
    widgets = korvane.load("kvobjtest")
    w = widgets("create")
    w.DataFcn = lambda obj, event: started.set()
    widgets("fire", w, 1, nargout=0)
    begun = time.monotonic()
    try:
        korvane.pause(1)
        outcome.append("paused whole" if time.monotonic() - begun >= 1 else "paused short")
    except BaseException as e:  # what a Ctrl-C would do to the worker
        outcome.append(type(e).__name__)
        raise


worker = threading.Thread(target=work)
worker.start()
try:
    started.wait(60)
    os.kill(os.getpid(), signal.SIGINT)  # during the worker's pause
    worker.join()
    main = "no KeyboardInterrupt"
except KeyboardInterrupt:
    main = "KeyboardInterrupt"
worker.join()
print(main, outcome)
"""


def test_ctrl_c_during_a_host_call_of_a_worker_thread_is_the_main_threads():
    # korvane imported and used in a worker thread: a Ctrl-C while that
    # thread runs a host call raises KeyboardInterrupt in the main thread,
    # as in plain Python, and the worker's call goes on unharmed.
    out = run(WORKER)
    assert (out.returncode, out.stdout) == (0, "KeyboardInterrupt ['paused whole']\n"), out.stderr[-3000:]
