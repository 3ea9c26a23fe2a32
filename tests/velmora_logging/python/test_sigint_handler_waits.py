"""A script's own SIGINT handler runs inside the plug-in's waits (a stop or
a start waiting for a log file's writer, a read, a connect and a disconnect
waiting for a server) and may call any command there. Whatever it does to
the objects the waiting call works on, nothing the wait still reads is freed
under it: the call ends with a clear result, and "reset", which cannot leave
the objects alive, is refused while the wait runs. What the handler does
came after the call began, and stands: the waiting call ends without
undoing it, and the events tell what happened in the order it happened."""
import ctypes
import os
import select
import signal
import threading
import warnings

import korvane
import kvsim
import pytest

from conftest import pump_until, wait_for
from test_logging_ends import HeldPipe, held_logging_group


class Drain:
    """Reads a pipe on a thread of its own until stopped, also between one
    writer's close and the next one's open."""

    def __init__(self, pipe):
        self.reader = pipe.reader
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            if not select.select([self.reader], [], [], 0.05)[0]:
                continue
            try:
                if not os.read(self.reader, 65536):
                    self.stopped.wait(0.01)  # no writer has the pipe open now
            except BlockingIOError:
                pass

    def stop(self):
        self.stopped.set()
        self.thread.join(60)


class StalledStop:
    """stop() waits for the writer of a log file (a pipe) that takes no more:
    the handler lets the pipe drain, so the writer ends."""

    nth_wait = 1  # the call's wait the handler is to run in

    def __init__(self, velmora, client, sim, tmp_path):
        self.pipe = HeldPipe(tmp_path / "held.olf")
        self.drain = None
        self.group = held_logging_group(velmora, client, self.pipe)
        self.call = self.group.stop

    def release(self):
        self.drain = Drain(self.pipe)

    def close(self, velmora):
        if self.drain is None:
            self.release()
        try:
            velmora("reset", nargout=0)  # ends a run the handler started, the pipe draining
        finally:
            self.drain.stop()
            self.pipe.close()
        assert wait_for(lambda: not self.pipe.writer_open())


class StalledStart(StalledStop):
    """start() waits for the writer of the last run's log file, which takes
    no more: that run stopped on its own at RecordsToAcquire (its Stop event
    delivered before the call)."""

    def __init__(self, velmora, client, sim, tmp_path):
        self.pipe = HeldPipe(tmp_path / "held.olf")
        self.drain = None
        stopped = []
        self.group = held_logging_group(velmora, client, self.pipe, RecordsToAcquire=60,
                                        StopFcn=lambda obj, event: stopped.append(event))
        assert pump_until(lambda: stopped)
        self.call = self.group.start


class HungServer:
    """A call waits for a server method that does not answer (with no
    time-out unless `timeout` is given): the handler lets the server answer.
    `disconnected`: the call starts on a disconnected client."""

    def __init__(self, velmora, client, sim, method, call, timeout=float("inf"), nth_wait=1, disconnected=False):
        self.sim, self.method, self.nth_wait = sim, method, nth_wait
        self.group = velmora("addgroup", client, "G")
        velmora("additem", self.group, "Registers.Int4")
        if disconnected:
            client.disconnect()
        client.Timeout = timeout
        sim.hang_method(method, True)
        self.call = call(client, self.group)

    def release(self):
        self.sim.hang_method(self.method, False)

    def close(self, velmora):
        self.release()
        velmora("reset", nargout=0)  # ends a run the handler started


WAITS = {
    "stop on a stalled log file": lambda velmora, client, sim, tmp: StalledStop(velmora, client, sim, tmp),
    "start on a stalled log file": lambda velmora, client, sim, tmp: StalledStart(velmora, client, sim, tmp),
    "read with no time-out": lambda velmora, client, sim, tmp: HungServer(
        velmora, client, sim, "IOPCSyncIO::Read", lambda c, g: lambda: g.read("device")),
    "disconnect with no time-out": lambda velmora, client, sim, tmp: HungServer(
        velmora, client, sim, "IOPCItemMgt::RemoveItems", lambda c, g: c.disconnect),
    # The removal of the items times out (the first wait), and the
    # disconnect then waits for its server thread, still held (the second).
    "disconnect waiting for its thread": lambda velmora, client, sim, tmp: HungServer(
        velmora, client, sim, "IOPCItemMgt::RemoveItems", lambda c, g: c.disconnect, timeout=3, nth_wait=2),
    "connect with no time-out": lambda velmora, client, sim, tmp: HungServer(
        velmora, client, sim, "Activate", lambda c, g: c.connect, disconnected=True),
    # The item's removal from the server waits in its destructor.
    "deleting an item with no time-out": lambda velmora, client, sim, tmp: HungServer(
        velmora, client, sim, "IOPCItemMgt::RemoveItems", lambda c, g: g.Item[0].delete),
}

ACTIONS = {
    "start": lambda velmora, client, g, tmp: g.start(),
    "stop": lambda velmora, client, g, tmp: g.stop(),
    "delete the group": lambda velmora, client, g, tmp: g.delete(),
    "delete the client": lambda velmora, client, g, tmp: client.delete(),
    "disconnect": lambda velmora, client, g, tmp: client.disconnect(),
    "connect": lambda velmora, client, g, tmp: client.connect(),
    "reset": lambda velmora, client, g, tmp: velmora("reset", nargout=0),
    "additem": lambda velmora, client, g, tmp: velmora("additem", g, "Registers.Int2"),
    "clonegroup": lambda velmora, client, g, tmp: velmora("clonegroup", g, "Copy"),
    "set LogFileName": lambda velmora, client, g, tmp: setattr(g, "LogFileName", str(tmp / "other.olf")),
}


# The state the handler's start, stop, connect or disconnect leaves where it
# repeats or reverses the call it runs in: what came last stands.
LAST_STANDS = {
    ("stop on a stalled log file", "start"): ("Logging", "on"),
    ("stop on a stalled log file", "stop"): ("Logging", "off"),
    ("start on a stalled log file", "stop"): ("Logging", "off"),
    ("start on a stalled log file", "start"): ("Logging", "on"),
    ("connect with no time-out", "disconnect"): ("Status", "disconnected"),
    ("connect with no time-out", "connect"): ("Status", "connected"),
    ("disconnect with no time-out", "connect"): ("Status", "connected"),
    ("disconnect with no time-out", "disconnect"): ("Status", "disconnected"),
    ("disconnect waiting for its thread", "connect"): ("Status", "connected"),
    ("disconnect waiting for its thread", "disconnect"): ("Status", "disconnected"),
}


def logging_events(client):
    return [e["Type"] for e in client.EventLog or [] if e["Type"] in ("Start", "Stop")]


def follows_from(logging, events):
    """The Logging state that the Start and Stop events lead to from
    `logging`, or None where one does not follow from the state before it."""
    for event in events:
        if (logging, event) not in {("off", "Start"), ("on", "Stop")}:
            return None
        logging = "on" if event == "Start" else "off"
    return logging


def host_error_or_none(fn):
    try:
        fn()
    except korvane.HostError as e:
        return e.identifier
    return None


def call_pressed(call, handler, ready):
    """Runs call with handler as SIGINT's handler while a thread sends one
    SIGINT once ready() holds; the call's error identifier, or None. Its
    warnings are ignored."""
    def press():
        if wait_for(ready):
            os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, handler)
    presser = threading.Thread(target=press)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", korvane.HostWarning)
        try:
            presser.start()
            return host_error_or_none(call)
        finally:
            presser.join()
            signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("wait", WAITS)
def test_a_sigint_handler_inside_a_wait_frees_nothing_the_wait_uses(connected, velmora, sim, tmp_path, wait, action):
    seams = ctypes.CDLL(velmora.path)
    waits_in_progress, waits_begun = seams.velmora_HostWaitsInProgress, seams.velmora_HostWaitsBegun
    waits_begun.restype = ctypes.c_longlong
    held = WAITS[wait](velmora, connected, sim, tmp_path)
    first = waits_begun() + held.nth_wait
    g = held.group
    ran = []
    seen = []
    g.StartFcn = g.StopFcn = lambda obj, event: seen.append(event["Type"])
    logging_before, logged_before = g.Logging, len(logging_events(connected))
    ended = {}

    def handler(signum, frame):
        inside = waits_in_progress() > 0
        held.release()
        ran.append((inside, host_error_or_none(lambda: ACTIONS[action](velmora, connected, g, tmp_path))))

    try:
        outcome = call_pressed(held.call, handler, lambda: waits_begun() >= first and waits_in_progress() > 0)
        korvane.process_events()
        if connected.isvalid():
            ended["Status"] = connected.Status
            ended["events"] = logging_events(connected)[logged_before:]
        if g.isvalid():
            ended["Logging"] = g.Logging
    finally:
        held.close(velmora)
    # The handler ran once, inside the wait. Its command did its work or
    # failed with the plug-in's error (one for the server races with the
    # disconnect under way, "start" needs a connected client), and "reset",
    # which cannot leave the waiting call's objects alive, was refused. The
    # call that waited then completed.
    assert len(ran) == 1 and ran[0][0]
    if action == "reset":
        assert ran[0][1] == "opc:reset:busy"
    else:
        assert ran[0][1] is None or ran[0][1].startswith("opc:")
    assert outcome is None
    assert not korvane.interrupt_pending()
    # The Start and Stop events, in the event log and in the callbacks, come
    # in the order things happened, so the last one tells the state the
    # group is left in; where the handler repeated or reversed the call, its
    # action came last and stands.
    if "Logging" in ended and "events" in ended:
        assert seen == ended["events"]
        assert follows_from(logging_before, seen) == ended["Logging"], seen
    if (wait, action) in LAST_STANDS:
        prop, value = LAST_STANDS[wait, action]
        assert ended[prop] == value


E_FAIL = 0x80004005


@pytest.mark.parametrize("method, call, disconnected", [
    ("IOPCSyncIO::Read", lambda c, g: lambda: g.read("device"), False),
    ("IOPCItemMgt::RemoveItems", lambda c, g: c.disconnect, False),
    # A connect putting the group's items back on the server.
    ("IOPCItemMgt::AddItems", lambda c, g: c.connect, True),
])
def test_a_handler_that_reconnects_leaves_the_waiting_call_its_items(connected, velmora, sim, method, call, disconnected):
    """The handler disconnects and connects again, and the server then
    refuses one of the group's items: that item goes once the waiting call
    has ended (which still reads it), and the waiting call leaves the new
    connection's group as the handler's connect made it."""
    waits_in_progress = ctypes.CDLL(velmora.path).velmora_HostWaitsInProgress
    g = velmora("addgroup", connected, "G")
    kept = velmora("additem", g, "Registers.Int4")
    refused = velmora("additem", g, "Registers.Int2")
    if disconnected:
        connected.disconnect()
    connected.Timeout = float("inf")
    sim.clear_calls()
    sim.hang_method(method, True)
    ran = []

    def handler(signum, frame):
        sim.hang_method(method, False)
        sim.set_item_error("Registers.Int2", E_FAIL)
        sim.clear_calls()
        ran.append(host_error_or_none(lambda: (connected.disconnect(), connected.connect())))

    try:
        # Pressed once the call waits for the hung method.
        outcome = call_pressed(call(connected, g), handler,
                               lambda: method in [m for m, _ in sim.calls()] and waits_in_progress() > 0)
    finally:
        sim.hang_method(method, False)
    assert ran == [None] and outcome is None
    # The items were added by the handler's connect alone.
    assert [m for m, _ in sim.calls()].count("IOPCItemMgt::AddItems") == 2
    # The refused item is gone; the other one is on the handler's connection,
    # and leaves the server when it is deleted.
    assert connected.Status == "connected" and not refused.isvalid()
    values = g.read("device")
    assert [v["ItemID"] for v in values] == ["Registers.Int4"] and values[0]["Error"] == ""
    sim.clear_calls()
    kept.delete()
    assert "IOPCItemMgt::RemoveItems" in [m for m, _ in sim.calls()]


def test_a_handler_that_connects_keeps_its_connection_when_the_waiting_connect_fails(client, velmora, sim):
    """connect waits for its server thread's start; the handler connects the
    client itself, and the waiting connect's own start then fails: the
    handler's connection stands, with its status, and ends cleanly."""
    client.Timeout = float("inf")
    sim.clear_calls()
    sim.hang_method("Activate", True)
    ran = []

    def handler(signum, frame):
        thread = next(t for m, t in sim.calls() if m == "Activate")
        sim.inject_error("Activate", E_FAIL)
        sim.hang_method("Activate", False)
        assert kvsim.wait_for_thread_end(thread)
        sim.inject_error("Activate", 0)
        ran.append(host_error_or_none(client.connect))

    try:
        outcome = call_pressed(client.connect, handler, lambda: any(m == "Activate" for m, t in sim.calls()))
    finally:
        sim.clear_faults()
    assert ran == [None] and outcome is None and client.Status == "connected"
    assert sim.connection_count == 1
    client.disconnect()
    assert client.Status == "disconnected" and wait_for(lambda: sim.connection_count == 0)


@pytest.mark.parametrize("method", ["IOPCServer::RemoveGroup", "IOPCItemMgt::RemoveItems"])
def test_what_the_handler_raises_while_disconnect_waits_comes_out_of_disconnect(connected, velmora, sim, method):
    """disconnect waits for its server to remove a group's items or the
    group, and gives up on the server when a Ctrl-C comes: what the script's
    handler raises there is raised by disconnect, which has disconnected
    the client all the same."""
    waits_in_progress = ctypes.CDLL(velmora.path).velmora_HostWaitsInProgress
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Int4")
    connected.Timeout = float("inf")
    sim.clear_calls()
    sim.hang_method(method, True)

    def handler(signum, frame):
        sim.hang_method(method, False)
        raise KeyboardInterrupt("handler")

    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            call_pressed(connected.disconnect, handler,
                         lambda: method in [m for m, _ in sim.calls()] and waits_in_progress() > 0)
    finally:
        sim.hang_method(method, False)
    assert raised.value.args == ("handler",)
    assert connected.Status == "disconnected" and not korvane.interrupt_pending()
    korvane.pause(0.05)  # nothing of it is left for a later call
