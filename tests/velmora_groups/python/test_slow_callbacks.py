"""A DataChangeFcn slower than the group's update rate: the pauses and waits
that run it keep their time and answer Ctrl-C, the events it has not run yet
stay queued in order and reach it exactly once, a cleared callback runs no
more of them, and exit does not wait for them."""
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

import korvane


def key(data):
    """What tells one data change (or logged record) from another."""
    [item] = list(data["Items"])
    return tuple(data["LocalEventTime"].ravel()), float(item["Value"][0, 0]), tuple(item["TimeStamp"].ravel())


def slow_group(velmora, client, seconds, started=None):
    """A group of a random item changing every 0.1 s whose DataChangeFcn
    takes `seconds`; returns it and the list of the changes the callback
    was called with (in the order of the calls)."""
    g = velmora("addgroup", client, "G")
    velmora("additem", g, "Random.Real8")
    g.UpdateRate = 0.1
    calls = []

    def slow(obj, event):
        calls.append(key(event["Data"][0]))
        if started is not None:
            started.set()
        time.sleep(seconds)

    g.DataChangeFcn = slow
    return g, calls


def queue_at_least(n):
    """Lets the server queue n events, running none of them."""
    deadline = time.monotonic() + 60
    while korvane.pending_events() < n:
        assert time.monotonic() < deadline, "the server queued no events"
        time.sleep(0.01)


@pytest.mark.parametrize("call", ["pause", "wait"])
def test_pause_and_wait_keep_their_time_behind_a_slower_callback(connected, velmora, call):
    g, calls = slow_group(velmora, connected, 0.5)
    started = time.monotonic()
    if call == "wait":
        g.RecordsToAcquire = 100000
        g.start()
    queue_at_least(10)
    if call == "pause":
        korvane.pause(1.0)
    else:
        with pytest.raises(korvane.HostError) as e:
            g.wait(time.monotonic() - started + 1.0)  # one second from now
        assert e.value.identifier == "opc:function:timeout"
    # Each callback takes half a second: a call that ends after its second
    # ran two of them, three with the time it took to start. The rest stay
    # queued for the next call.
    assert 1 <= len(calls) <= 3
    assert korvane.pending_events() > 0
    g.stop()


@pytest.mark.parametrize("replacement", ["cleared", "another function"])
def test_queued_events_run_the_callback_their_property_holds_when_they_run(connected, velmora, replacement):
    g, calls = slow_group(velmora, connected, 0.5)
    queue_at_least(5)
    later = []
    g.DataChangeFcn = None if replacement == "cleared" else (lambda obj, event: later.append(key(event["Data"][0])))
    ran = korvane.process_events()
    assert calls == []
    if replacement == "cleared":
        assert later == []
    else:
        assert len(later) == ran >= 5


def test_every_data_change_reaches_a_slow_callback_once_and_in_order(connected, velmora):
    g, calls = slow_group(velmora, connected, 0.3)
    g.LoggingMode = "memory"
    g.RecordsToAcquire = 20
    g.start()
    deadline = time.monotonic() + 120
    while g.Logging == "on":
        assert time.monotonic() < deadline
        korvane.pause(0.2)
    g.Active = "off"
    deadline = time.monotonic() + 120
    while korvane.pending_events():
        assert time.monotonic() < deadline
        korvane.pause(0.2)
    records = [key(r) for r in g.getdata(20)]
    # The callback saw every logged change once, in the order logged, and
    # nothing twice.
    first = calls.index(records[0])
    assert calls[first:first + 20] == records
    assert len(set(calls)) == len(calls)
    stamps = [c[2] for c in calls]
    assert stamps == sorted(stamps)


@pytest.mark.parametrize("call", ["pause", "wait", "getdata"])
def test_ctrl_c_during_a_slow_callback_ends_the_call_at_once(connected, velmora, call):
    started = threading.Event()
    g, calls = slow_group(velmora, connected, 1.0, started)
    if call != "pause":
        g.RecordsToAcquire = 100000
        g.start()
    queue_at_least(10)

    def press_ctrl_c():
        if started.wait(60):
            os.kill(os.getpid(), signal.SIGINT)

    presser = threading.Thread(target=press_ctrl_c)
    presser.start()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if call == "pause":
                with pytest.raises(KeyboardInterrupt):
                    korvane.pause(60)
            else:
                # A wait reports the Ctrl-C with its own error, a
                # KeyboardInterrupt.
                with pytest.raises(korvane.HostInterrupt) as e:
                    g.wait(60) if call == "wait" else g.getdata(100000)
                assert e.value.identifier == "opc:function:ctrlc"
    finally:
        presser.join()
    # The callback running at the Ctrl-C was the last: the backlog stays
    # queued, and an interrupted callback is no failing one.
    assert 1 <= len(calls) <= 2
    assert korvane.pending_events() > 0
    assert [w.message.identifier for w in caught if isinstance(w.message, korvane.HostWarning)] == []
    assert not korvane.interrupt_pending()
    g.stop()


def test_a_timer_keeps_its_period_behind_a_slow_callbacks_backlog(connected, velmora):
    # The data changes come every 0.1 s and take 0.3 s each: the backlog
    # only grows, yet the client's timer fires between them.
    g, calls = slow_group(velmora, connected, 0.3)
    fired = []
    connected.TimerFcn = lambda obj, event: fired.append(len(calls))
    connected.TimerPeriod = 0.5
    queue_at_least(5)
    deadline = time.monotonic() + 120
    while len(fired) < 3:
        assert time.monotonic() < deadline, "the timer did not fire behind the backlog"
        korvane.pause(1)
    assert korvane.pending_events() > 0  # it fired behind a backlog, not after it
    connected.TimerFcn = None
    g.DataChangeFcn = None


def test_a_timer_behind_a_slow_callbacks_backlog_fires_on_its_grid(connected, velmora):
    # Behind 0.3 s callbacks of data changes every 0.1 s a firing of a 0.5 s
    # timer comes late by up to one callback, yet the next is due one period
    # after the one that was due: the lateness does not add up.
    period, callback, span = 0.5, 0.3, 11.5
    g, calls = slow_group(velmora, connected, callback)
    fired = []
    connected.TimerFcn = lambda obj, event: fired.append(time.monotonic())
    queue_at_least(5)
    armed = time.monotonic()
    connected.TimerPeriod = period  # the grid starts here
    armed_by = time.monotonic()
    korvane.pause(armed + span - time.monotonic())
    fired = [t for t in fired if t <= armed + span]
    # 23 due times in the span; the last may be due after the pause ended.
    assert len(fired) >= 21, [round(t - armed, 2) for t in fired]
    for k, t in enumerate(fired, 1):
        assert t >= armed + k * period, f"firing {k} came early"
        # Generous: the machine may stall, yet drift of a tenth of a second
        # each firing goes past it within the span.
        assert t - (armed_by + k * period) < callback + 1.0, f"firing {k} late by {t - armed_by - k * period:.2f} s"
    connected.TimerFcn = None
    g.DataChangeFcn = None


def test_a_timer_period_set_while_connected_applies_at_once(client):
    fired = []
    client.TimerFcn = lambda obj, event: fired.append(event["Type"])
    client.TimerPeriod = 1000
    client.connect()  # the timer runs, next due in 1000 s
    client.TimerPeriod = 0.05
    deadline = time.monotonic() + 60
    while not fired:
        assert time.monotonic() < deadline, "the new period did not apply"
        korvane.pause(0.05)
    assert fired[0] == "Timer"
    client.TimerFcn = None


# A slow callback's backlog, a Ctrl-C that ends the pause running it, then
# exit, with a historian client whose disconnect at exit waits (and so
# processes events). Written so that the prompt takes it too: a blank line
# ends each block.
BACKLOG_AT_EXIT = '''\
import os, signal, sys, threading, time
import korvane, kvsim
assert kvsim.install() == 0 and kvsim.install_hda() == 0
kvsim.simulation().set_scan_rate(100.0)
velmora = korvane.load("velmora")
quessen = korvane.load("quessen")
hda = int(quessen("createClient"))
quessen("connect", hda, "localhost", kvsim.HDA_PROGID, 10.0, nargout=0)
client = velmora("opcda", "localhost", kvsim.PROGID)
client.connect()
g = velmora("addgroup", client, "G")
item = velmora("additem", g, "Random.Real8")
g.UpdateRate = 0.1
started = threading.Event()
def slow(obj, event):
    print("callback", flush=True)
    started.set()
    time.sleep(1)

g.DataChangeFcn = slow
while korvane.pending_events() < 10:
    time.sleep(0.01)

presser = threading.Thread(target=lambda: started.wait(60) and os.kill(os.getpid(), signal.SIGINT))
presser.start()
try:
    korvane.pause(60)
except KeyboardInterrupt:
    print("interrupted", korvane.pending_events() > 0, flush=True)

presser.join()
print("exiting", flush=True)
'''


@pytest.mark.parametrize("source", ["-c", "stdin", "prompt"])
def test_exit_does_not_run_a_queued_backlog(sim, source):
    command, stdin = {"-c": (["-c", BACKLOG_AT_EXIT], None), "stdin": (["-"], BACKLOG_AT_EXIT),
                      "prompt": (["-i"], BACKLOG_AT_EXIT)}[source]
    out = subprocess.run([sys.executable, *command], input=stdin, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines == ["callback", "interrupted True", "exiting"], out.stdout + out.stderr


# A thousand groups, each with a data change queued, whose DataChangeFcn
# pauses: each pause runs another group's change, so the callbacks nest one
# level per group until the nesting cap. Python's default recursion limit
# would stop them near 500 levels; with a raised one, the stack of a
# sanitized build overflows near 500 levels.
NESTED_GROUPS = """\
import sys, time, warnings
import korvane, kvsim
sys.setrecursionlimit(int(sys.argv[1]))
warnings.simplefilter("error", korvane.HostWarning)  # a failing callback fails the script
assert kvsim.install() == 0
kvsim.simulation().set_scan_rate(100.0)
velmora = korvane.load("velmora")
client = velmora("opcda", "localhost", kvsim.PROGID)
client.connect()
seen = []
depth = [0, 0]  # now, deepest
def callback(obj, event):
    seen.append(obj.Name)
    depth[0] += 1
    depth[1] = max(depth)
    korvane.pause(0)
    depth[0] -= 1
names = ["G%d" % i for i in range(1000)]
for name in names:
    g = velmora("addgroup", client, name)
    g.DataChangeFcn = callback
    velmora("additem", g, "Registers.Real8")  # a constant: a change or two each
deadline = time.monotonic() + 120
while len(seen) + korvane.pending_events() < len(names):
    assert time.monotonic() < deadline, "the server queued too few data changes"
    time.sleep(0.01)
# The server may send a group a second change: wait for each group's first.
while set(seen) != set(names) and time.monotonic() < deadline:
    korvane.pause(0.1)
print(set(seen) == set(names), depth[1] > 1, flush=True)
"""


@pytest.mark.parametrize("recursion_limit", [1000, 20000])
def test_group_callbacks_that_pause_nest_no_deeper_than_the_stack_allows(sim, recursion_limit):
    out = subprocess.run([sys.executable, "-c", NESTED_GROUPS, str(recursion_limit)], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == ["True True"], out.stdout + out.stderr[-3000:]
