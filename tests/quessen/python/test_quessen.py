"""The HDA plug-in as a user drives it through the korvane module, against
the simulated historian: the main road of every command, a time-out with its
replacement client, Ctrl-C, and the errors a user meets first."""
import datetime as dt
import math
import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import korvane
import kvsim
from conftest import PROGID

START = dt.datetime(2026, 12, 1)


def serial(t):
    """Serial date number of a datetime (days from year 0)."""
    midnight = dt.datetime(t.year, t.month, t.day)
    return t.toordinal() + 366 + (t - midnight).total_seconds() / 86400


def sample(i):
    return serial(START + dt.timedelta(seconds=10 * i))


def connected(q):
    cid = int(q("createClient"))
    q("connect", cid, "localhost", PROGID, 10.0, nargout=0)
    return cid


def test_main_road(hda):
    q, sim = hda
    cid = int(q("createClient"))
    assert cid == 0
    servers = q("getServerList", cid, "localhost", 10.0)
    assert PROGID in servers["ServerID"]
    assert set(servers["HDASpecification"]) == {"HDA1"}

    q("connect", cid, "localhost", PROGID, 10.0, nargout=0)
    status = q("getStatus", cid, 10.0)
    assert status.fields == ("MajorVersion", "MinorVersion", "BuildNumber", "Status", "CurrentServerTime",
                             "ServerStartTime", "MaxReturnValues", "VendorInfo")
    assert len(status[0]["ServerStartTime"]) == 19
    attributes = q("getItemAttributes", cid, 10.0)
    assert len(attributes) == 8 and attributes[1]["ID"] == 2
    aggregates = q("getAggregateTypes", cid, 10.0)
    assert len(aggregates) > 10

    tree = q("getNamespace", cid, "", 0.0, 10.0)
    signals = tree[0]
    assert signals["Name"] == "Signals" and signals["NodeType"] == "branch"
    assert "Signals.Ramp" in signals["Nodes"]["FullyQualifiedID"]

    codes, raw = q("readRaw", cid, ["Signals.Ramp", "Signals.Sine"], sample(0), sample(6), False, 10.0, nargout=2)
    assert codes.dtype == np.uint32 and list(codes.ravel()) == [0, 0]
    assert list(raw[0]["Value"].ravel()) == [0, 1, 2, 3, 4, 5]
    assert raw[1]["Timestamp"][2, 0] == pytest.approx(sample(2), abs=1e-8)

    codes, ids, values, qualities, times = q("readProcessed", cid, ["Signals.Ramp", "Signals.Step"], sample(0),
                                              sample(12), 60.0, kvsim_aggregate("AVERAGE"), "double", 10.0,
                                              nargout=5)
    assert ids.ravel().tolist() == ["Signals.Ramp", "Signals.Step"]
    assert values.shape == (2, 2) and values[0, 0] == pytest.approx(2.5)
    assert times[1, 0] == pytest.approx(sample(6), abs=1e-8)

    codes, ids, values = q("readAtTime", cid, ["Types.UInt4"], np.array([sample(1), sample(2)]), "uint32", 10.0,
                           nargout=3)
    assert values.dtype == np.uint32 and values.ravel().tolist() == [4000000001, 4000000002]

    codes, modified = q("readModified", cid, ["Signals.Ramp"], sample(0), sample(20), 10.0, nargout=2)
    assert modified[0]["EditType"].ravel().tolist()[:2] == [2, 2]

    codes, attribute = q("readItemAttribute", cid, ["Signals.Ramp"], sample(0), sample(359), 2.0, 10.0, nargout=2)
    assert attribute[0]["Value"].ravel().tolist() == ["Ramp", "Ramp (recalibrated)"]

    assert sim.open_item_handles == 0
    q("disconnect", cid, nargout=0)
    q("deleteClient", cid, nargout=0)
    assert sim.connection_count == 0


def kvsim_aggregate(name):
    return {"AVERAGE": 3, "MAXIMUM": 10}[name]


def date_aggregates():
    """Each aggregate of Types.Date (a sample's value is its own time) over
    [15 s, 75 s), which holds samples 2 to 7: its id, its value in the
    "struct" form and in the "double" form. Dates are serial date numbers in
    "struct", COM day numbers in "double"; the computed aggregates are
    plain numbers over COM day numbers in both."""
    com = [sample(i) - 693960 for i in range(8)]
    held = 10 * sum(com[2:7]) + 5 * com[7]  # each value holds until the next, the last until 75 s
    both = lambda v: (v, v)  # noqa: E731
    return {
        "Interpolative": (1, sample(1.5), sample(1.5) - 693960),
        "Total": (2, *both(held)),
        "Average": (3, *both(sum(com[2:]) / 6)),
        "Count": (5, *both(6)),
        "Minimum Actual Time": (7, *both(com[2])),
        "Minimum": (8, *both(com[2])),
        "Maximum Actual Time": (9, *both(com[7])),
        "Maximum": (10, *both(com[7])),
        "Start": (11, sample(2), com[2]),
        "End": (12, sample(7), com[7]),
        "Delta": (13, *both(50 / 86400)),
        "Range": (18, *both(50 / 86400)),
    }


def test_aggregates_of_a_date_item_are_dates_or_plain_numbers(hda):
    q, _ = hda
    cid = connected(q)
    cases = date_aggregates()
    assert sorted(a["Name"] for a in q("getAggregateTypes", cid, 10.0)) == sorted(cases)
    for name, (aggregate, in_struct, in_double) in cases.items():
        read = ("readProcessed", cid, ["Types.Date"], sample(1.5), sample(7.5), 60.0, aggregate)
        _, items = q(*read, "struct", 10.0, nargout=2)
        _, _, values, _, _ = q(*read, "double", 10.0, nargout=5)
        assert items[0]["Value"].ravel().tolist() == [pytest.approx(in_struct, rel=1e-12, abs=1e-9)], name
        assert values.ravel().tolist() == [pytest.approx(in_double, rel=1e-12, abs=1e-9)], name


def test_memory_handed_out_is_given_back(hda):
    q, sim = hda
    cid = connected(q)
    before = kvsim.live_allocations()
    for _ in range(3):
        q("readRaw", cid, ["Signals.Text", "Arrays.Text", "Types.Mixed"], sample(0), sample(30), True, 10.0,
          nargout=2)
        q("readModified", cid, ["Signals.Step"], sample(0), sample(20), 10.0, nargout=2)
        q("getStatus", cid, 10.0)
        q("getNamespace", cid, "", 0.0, 10.0)
    assert kvsim.live_allocations() == before


def test_timeout_replaces_the_client(hda):
    q, sim = hda
    cid = connected(q)
    sim.block_method("IOPCHDA_SyncRead::ReadRaw")
    # The replacement reconnects within the same time-out: short, but not so
    # short that a loaded machine misses the reconnection.
    with pytest.raises(korvane.HostError) as e:
        q("readRaw", cid, ["Signals.Ramp"], sample(0), sample(5), False, 1.0, nargout=2)
    assert e.value.identifier == "opc:hda:Zek:Timeout"
    # The same id answers at once through its reconnected replacement.
    assert q("getStatus", cid, 10.0)[0]["MajorVersion"] >= 0
    sim.release_method("IOPCHDA_SyncRead::ReadRaw")
    assert sim.wait_for_calls("IOPCHDA_SyncRead::ReadRaw", 1)


def test_ctrl_c_reconnects_before_raising(hda):
    q, sim = hda
    cid = connected(q)
    sim.block_method("IOPCHDA_Server::GetAggregates")

    def user():
        if sim.wait_for_blocked_calls("IOPCHDA_Server::GetAggregates", 1, 10000):
            korvane.set_interrupt_pending(True)

    t = threading.Thread(target=user)
    t.start()
    with pytest.raises(korvane.HostInterrupt) as e:
        q("getAggregateTypes", cid, 60.0)
    t.join()
    assert e.value.identifier == "opc:hda:Zek:CtrlC"
    assert sim.connection_count == 2
    sim.release_method("IOPCHDA_Server::GetAggregates")
    assert len(q("getAggregateTypes", cid, 10.0)) > 0


def test_a_host_callback_inside_a_wait_leaves_the_waited_client_alone(hda):
    """A host callback that runs while a command waits may call the plug-in;
    the client being waited on is busy (reset included), others answer."""
    q, sim = hda
    cid, other = connected(q), connected(q)
    widgets = korvane.load("kvobjtest")
    w = widgets("create")
    nested = []

    def callback(obj, event):
        if nested:
            return
        for args in (("reset",), ("deleteClient", cid), ("getAggregateTypes", cid, 5.0)):
            with pytest.raises(korvane.HostError) as e:
                q(*args, nargout=0)
            nested.append(e.value.identifier)
        nested.append(len(q("getAggregateTypes", other, 5.0)))
        sim.release_method("IOPCHDA_Server::GetHistorianStatus")

    sim.block_method("IOPCHDA_Server::GetHistorianStatus")
    w.TimerPeriod = 0.01
    w.TimerFcn = callback
    w.start()
    try:
        status = q("getStatus", cid, 30.0)
    finally:
        w.TimerFcn = ""
        w.stop()
        widgets("reset", nargout=0)
    assert nested[:3] == ["opc:hda:Zek:Busy"] * 3 and nested[3] > 0
    assert status[0]["Status"] == "Running"
    assert q("getStatus", cid, 5.0)[0]["Status"] == "Running"


@pytest.mark.parametrize("command, waited, refused", [
    ("reset", False, True),
    ("deleteClient", True, True),
    ("disconnect", True, True),
    ("connect", True, True),
    ("getStatus", True, True),
    ("getStatus", False, False),
])
def test_a_scripts_sigint_handler_inside_a_read_leaves_the_waited_client_alone(hda, command, waited, refused):
    """A script's own SIGINT handler runs inside a read's wait for a blocked
    historian: a command on that client (or "reset") is refused as busy,
    another client answers, and the read then completes."""
    q, sim = hda
    cid, other = connected(q), connected(q)
    target = cid if waited else other
    args = {
        "reset": (),
        "deleteClient": (target,),
        "disconnect": (target,),
        "connect": (target, "localhost", PROGID, 10.0),
        "getStatus": (target, 10.0),
    }[command]
    method = "IOPCHDA_SyncRead::ReadRaw"
    outcomes = []

    def handler(signum, frame):
        try:
            q(command, *args, nargout=0)
            outcomes.append(None)
        except korvane.HostError as e:
            outcomes.append(e.identifier)
        sim.release_method(method)

    def press():
        if sim.wait_for_blocked_calls(method, 1, 60000):
            os.kill(os.getpid(), signal.SIGINT)

    sim.block_method(method)
    previous = signal.signal(signal.SIGINT, handler)
    presser = threading.Thread(target=press)
    presser.start()
    try:
        _, raw = q("readRaw", cid, ["Signals.Ramp"], sample(0), sample(5), False, 60.0, nargout=2)
    finally:
        presser.join()
        signal.signal(signal.SIGINT, previous)
        sim.release_method(method)
    assert outcomes == ["opc:hda:Zek:Busy" if refused else None]
    assert len(raw[0]["Value"]) == 5
    assert q("getStatus", cid, 10.0)[0]["Status"] == "Running"
    assert not korvane.interrupt_pending()


def test_a_callback_that_reads_history_behind_a_backlog_completes_every_read(hda):
    """Each queued event's callback reads history on one client: the read's
    wait runs other callbacks but not the next event of the same callback,
    which would find the client busy with this read."""
    q, sim = hda
    cid = connected(q)
    widgets = korvane.load("kvobjtest")
    w = widgets("create")
    reads = []

    def callback(obj, event):
        _, raw = q("readRaw", cid, ["Signals.Ramp"], sample(0), sample(30), False, 30.0, nargout=2)
        reads.append(len(raw[0]["Value"]))

    w.DataFcn = callback
    widgets("fire", w, 60, nargout=0)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", korvane.HostWarning)  # no read refused ("opc:hda:Zek:Busy")
            while korvane.pending_events():
                korvane.process_events()
    finally:
        widgets("reset", nargout=0)
    assert reads == [30] * 60


@pytest.mark.parametrize("where", ["the server's answer", "a callback the wait runs"])
def test_a_ctrl_c_anywhere_in_a_read_is_a_keyboard_interrupt(hda, where):
    """Wherever a Ctrl-C lands in readRaw it comes out as a KeyboardInterrupt,
    which `except Exception:` does not catch: the wait's own Ctrl-C error is
    a korvane.HostInterrupt. (Making the result runs no Python code, so no
    Ctrl-C lands there.)"""
    q, sim = hda
    cid = connected(q)
    widgets = korvane.load("kvobjtest")
    w = widgets("create")
    presser = None
    if where == "the server's answer":
        sim.block_method("IOPCHDA_SyncRead::ReadRaw")

        def press():
            if sim.wait_for_blocked_calls("IOPCHDA_SyncRead::ReadRaw", 1, 60000):
                os.kill(os.getpid(), signal.SIGINT)

        presser = threading.Thread(target=press)
        presser.start()
    else:
        sim.block_method("IOPCHDA_SyncRead::ReadRaw")

        def interrupt(obj, event):
            raise KeyboardInterrupt("in a callback")

        w.DataFcn = interrupt
        widgets("fire", w, 1, nargout=0)
    try:
        with pytest.raises(KeyboardInterrupt) as e:
            try:
                q("readRaw", cid, ["Signals.Ramp"], sample(0), sample(5), False, 60.0, nargout=2)
            except Exception as failure:
                pytest.fail(f"caught as an Exception: {failure!r}")
    finally:
        if presser is not None:
            presser.join()
        sim.release_method("IOPCHDA_SyncRead::ReadRaw")
        widgets("reset", nargout=0)
    assert type(e.value) is korvane.HostInterrupt
    assert e.value.identifier == "opc:hda:Zek:CtrlC"
    assert not korvane.interrupt_pending()


@pytest.mark.parametrize("ending", ["time-out", "Ctrl-C"])
def test_a_read_that_gives_up_behind_a_backlog_runs_no_further_callback(hda, ending):
    """The read's wait runs the first queued callback, which outlasts the
    read's time-out (or presses Ctrl-C); the replacement client's reconnect
    that follows runs no callback before the error is raised."""
    q, sim = hda
    cid = connected(q)
    widgets = korvane.load("kvobjtest")
    w = widgets("create")
    ran = []

    def callback(obj, event):
        ran.append(int(event["Data"][0]["Number"]))
        if ending == "Ctrl-C":
            korvane.set_interrupt_pending(True)
        else:
            time.sleep(1.5)  # longer than the read's time-out

    sim.block_method("IOPCHDA_SyncRead::ReadRaw")
    w.DataFcn = callback
    widgets("fire", w, 5, nargout=0)
    try:
        with pytest.raises({"time-out": korvane.HostError, "Ctrl-C": korvane.HostInterrupt}[ending]) as e:
            q("readRaw", cid, ["Signals.Ramp"], sample(0), sample(5), False, 1.0, nargout=2)
        assert e.value.identifier == {"time-out": "opc:hda:Zek:Timeout", "Ctrl-C": "opc:hda:Zek:CtrlC"}[ending]
        assert ran == [1]
        assert korvane.pending_events() == 4
        assert not korvane.interrupt_pending()
    finally:
        sim.release_method("IOPCHDA_SyncRead::ReadRaw")
        widgets("reset", nargout=0)


def test_infinite_timeout_waits_until_the_historian_answers(hda):
    q, sim = hda
    cid = connected(q)
    sim.block_method("IOPCHDA_Server::GetHistorianStatus")

    def historian():
        if sim.wait_for_blocked_calls("IOPCHDA_Server::GetHistorianStatus", 1, 10000):
            sim.release_method("IOPCHDA_Server::GetHistorianStatus")

    t = threading.Thread(target=historian)
    t.start()
    status = q("getStatus", cid, math.inf)
    t.join()
    assert status[0]["Status"] == "Running"
    assert sim.connection_count == 1  # the client was not replaced


def test_negative_levels_browse_the_top_level(hda):
    q, _ = hda
    cid = connected(q)
    top = q("getNamespace", cid, "", 1.0, 10.0)
    for levels in (-1.0, -2.5):
        tree = q("getNamespace", cid, "", levels, 10.0)
        assert [node["Name"] for node in tree] == [node["Name"] for node in top]
        assert all(node["Nodes"] is None for node in tree)


def worker_of(q, sim, cid):
    """The thread id of a connected client's worker, as the historian saw it."""
    sim.clear_call_log()
    q("getStatus", cid, 10.0)
    return next(c["thread_id"] for c in sim.call_log() if c["method"] == "IOPCHDA_Server::GetHistorianStatus")


def test_reset_removes_a_client_whose_worker_has_ended(hda):
    q, sim = hda
    clients = [connected(q) for _ in range(3)]
    workers = [worker_of(q, sim, cid) for cid in clients]
    assert len(set(workers)) == 3
    # The middle worker's loop ends as on a message-queue failure.
    assert kvsim.post_thread_message(workers[1], kvsim.WM_QUIT)
    assert kvsim.wait_for_thread_end(workers[1])
    q("reset", nargout=0)
    for cid in clients:
        with pytest.raises(korvane.HostError) as e:
            q("getStatus", cid, 5.0)
        assert e.value.identifier == "opc:hda:Zek:InvalidClientObject"
    assert sim.connection_count == 0
    assert not q.locked
    korvane.unload("quessen")


def abandon_a_worker(q, sim):
    """Times a status request out on a blocked historian; returns the
    abandoned worker's thread id."""
    cid = connected(q)
    sim.block_method("IOPCHDA_Server::GetHistorianStatus")
    with pytest.raises(korvane.HostError) as e:
        q("getStatus", cid, 1.0)
    assert e.value.identifier == "opc:hda:Zek:Timeout"
    return next(c["thread_id"] for c in sim.call_log()
                if c["method"] == "IOPCHDA_Server::GetHistorianStatus" and not c["finished"])


def test_one_reset_unlocks_once_the_abandoned_worker_has_ended(hda):
    q, sim = hda
    abandoned = abandon_a_worker(q, sim)
    sim.release_method("IOPCHDA_Server::GetHistorianStatus")
    assert kvsim.wait_for_thread_end(abandoned)
    q("reset", nargout=0)
    assert not q.locked
    korvane.unload("quessen")


def test_stays_locked_while_an_abandoned_worker_runs_then_the_next_command_unlocks(hda):
    q, sim = hda
    abandoned = abandon_a_worker(q, sim)
    q("reset", nargout=0)
    assert q.locked
    with pytest.raises(korvane.HostError) as e:
        korvane.unload("quessen")
    assert e.value.identifier == "Korvane:plugin:locked"
    sim.release_method("IOPCHDA_Server::GetHistorianStatus")
    assert kvsim.wait_for_thread_end(abandoned)
    with pytest.raises(korvane.HostError):
        q("getStatus", 0.0, 5.0)  # any command; this one names no client
    assert not q.locked
    korvane.unload("quessen")


def test_a_worker_started_too_late_ends_and_keeps_the_plugin_locked_until_then(hda):
    q, sim = hda
    q("reset", nargout=0)
    assert not q.locked
    kvsim.hold_thread_starts(True)
    try:
        with pytest.raises(korvane.HostError) as e:
            q("createClient")
        assert e.value.identifier == "opc:hda:Zek:CreateClientFailed"
        # The given-up worker has yet to run the plug-in's code.
        assert q.locked
        with pytest.raises(korvane.HostError) as e:
            korvane.unload("quessen")
        assert e.value.identifier == "Korvane:plugin:locked"
    finally:
        kvsim.hold_thread_starts(False)
    # Started now, it ends at once; the next command unlocks the plug-in.
    q("reset", nargout=0)
    deadline = time.monotonic() + 60
    while q.locked and time.monotonic() < deadline:
        q("reset", nargout=0)
    assert not q.locked
    korvane.unload("quessen")


def test_python_exit_resets_the_clients_left_open():
    """Python exits with clients left open, one worker abandoned in a server
    call: the exit routine ends the others, the plug-in's code stays for the
    abandoned one, and the process ends cleanly."""
    import subprocess
    import sys

    script = f"""
import korvane, kvsim
kvsim.install_hda()
sim = kvsim.hda_simulation()
q = korvane.load("quessen")
cids = [int(q("createClient")) for _ in range(2)]
q("connect", cids[0], "localhost", "{PROGID}", 10.0, nargout=0)
sim.block_method("IOPCHDA_Server::GetHistorianStatus")
try:
    q("getStatus", cids[0], 0.5)
except korvane.HostError as e:
    print(e.identifier)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "opc:hda:Zek:Timeout\n"


@pytest.mark.parametrize("args, identifier", [
    (("Connect",), "opc:hda:Zek:ArgumentInvalid"),
    (("getStatus", 99.0, 5.0), "opc:hda:Zek:InvalidClientObject"),
    (("getStatus", 0.0), "opc:hda:Zek:IncorrectArguments"),
    (("getStatus", 0.0, 5.0), "opc:hda:Zek:ClientNotConnected"),
    (("connect", 0.0, "localhost", "No.Such.1", 5.0), "opc:hda:Zek:ProgIDNotFound"),
    (("getServerList", 0.0, 5.0, 5.0), "opc:hda:Zek:InvalidArgument"),
    (("getServerList", 0.0, "localhost", math.nan), "opc:hda:Zek:InvalidArgument"),
    (("getServerList", 0.0, "localhost", -math.inf), "opc:hda:Zek:InvalidArgument"),
])
def test_errors(hda, args, identifier):
    q, _ = hda
    q("createClient")
    with pytest.raises(korvane.HostError) as e:
        q(*args, nargout=0)
    assert e.value.identifier == identifier


# Times before 30 December 1899 travel to the historian and back as exactly
# as later ones: the instants asked for come back as the time stamps.
def test_times_before_1900_travel_exactly(hda):
    q, _ = hda
    cid = connected(q)
    times = [serial(dt.datetime(1601, 1, 1)), 675851.25, 693959.25, 693959.75, 693960.25, sample(1)]
    codes, _, values, qualities, stamps = q("readAtTime", cid, ["Signals.Ramp"], np.array(times), "double", 10.0,
                                            nargout=5)
    assert codes.ravel().tolist() == [0]
    assert stamps[:, 0].tolist() == pytest.approx(times, abs=1e-9)
    assert values[:, 0].tolist()[-1] == 1
    _, raw = q("readRaw", cid, ["Signals.Ramp"], 675851.25, sample(2), False, 10.0, nargout=2)
    assert raw[0]["Timestamp"].ravel().tolist() == pytest.approx([sample(0), sample(1)], abs=1e-9)
