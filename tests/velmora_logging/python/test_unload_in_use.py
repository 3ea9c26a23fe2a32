"""The plug-in is not unloaded while its code waits further up the stack:
a callback or the script's SIGINT handler that runs inside an object's
method (getdata waiting for records) or property access (a new UpdateRate
waiting for the server) has korvane.unload refused with
"Korvane:plugin:inUse", the waiting call then ends as it would have, and
the unload succeeds once it has. Each case runs in a process of its own:
an unload that went through would leave the waiting call returning into
an unloaded library."""
import subprocess
import sys

import pytest

from conftest import PROGID, winroot

SCRIPT = r"""
import os, signal, sys, threading, time
import korvane, kvsim

root, progid, case = sys.argv[1:4]
assert kvsim.install() == 0
sim = kvsim.simulation()
os.environ["SYSTEMROOT"] = root
v = korvane.load("velmora")
c = v("opcda", "localhost", progid)
c.connect()
g = v("addgroup", c, "G")
v("additem", g, "Random.Real8")
g.UpdateRate = 0.02
tried = []


def try_unload(reset):
    if tried:
        return
    if reset:
        v("reset", nargout=0)  # no object left: only the code still running holds the plug-in
    try:
        korvane.unload("velmora")
        tried.append("unloaded")
    except korvane.HostError as e:
        tried.append(e.identifier)


def press_when(ready):
    # A thread that sends SIGINT once ready() holds.
    def press():
        deadline = time.monotonic() + 120
        while not ready():
            if time.monotonic() > deadline:
                return
            time.sleep(0.005)
        os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=press)
    t.start()
    return t


def outcome(call):
    try:
        call()
        return "returned"
    except korvane.HostError as e:
        return e.identifier


inside = threading.Event()
if case == "callback in getdata":
    g.RecordsAcquiredFcn = lambda obj, event: try_unload(reset=True)
    g.start()
    ended = outcome(lambda: g.getdata(1000000))
elif case == "SIGINT handler in getdata":
    signal.signal(signal.SIGINT, lambda signum, frame: try_unload(reset=True))
    g.RecordsAcquiredFcn = lambda obj, event: inside.set()  # getdata is waiting
    presser = press_when(inside.is_set)
    g.start()
    ended = outcome(lambda: g.getdata(1000000))
    presser.join()
elif case == "SIGINT handler in a property set":
    method = "IOPCGroupStateMgt::SetState"

    def handler(signum, frame):
        try_unload(reset=False)
        sim.hang_method(method, False)

    c.Timeout = float("inf")
    sim.clear_calls()
    sim.hang_method(method, True)
    signal.signal(signal.SIGINT, handler)
    presser = press_when(lambda: any(m == method for m, _ in sim.calls()))
    ended = outcome(lambda: setattr(g, "UpdateRate", 0.5))
    presser.join()
print(tried, ended, flush=True)
v("reset", nargout=0)
korvane.unload("velmora")
print(korvane.loaded(), flush=True)
"""


# How the waiting call ends: getdata with the plug-in's error for a group
# that the callback's or handler's "reset" deleted, the property set as if
# nothing had happened.
CASES = {
    "callback in getdata": "opc:start:invalidobj",
    "SIGINT handler in getdata": "opc:start:invalidobj",
    "SIGINT handler in a property set": "returned",
}


@pytest.mark.parametrize("case", CASES)
def test_the_plugin_is_not_unloaded_while_its_method_or_property_access_waits(tmp_path, case):
    script = tmp_path / "unload_inside.py"
    script.write_text(SCRIPT)
    # Far above the few seconds the script takes in a sanitizer build.
    out = subprocess.run([sys.executable, str(script), winroot(), PROGID, case],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"['Korvane:plugin:inUse'] {CASES[case]}", "[]"], out.stderr
