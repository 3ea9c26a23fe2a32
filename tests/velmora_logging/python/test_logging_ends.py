"""Logging always ends: a server shutdown, deleted items and a deleted group
stop it, so no wait or getdata is left waiting for records that cannot come;
the Start and Stop callbacks run inside start() and stop(); and a log file
that does not take its writes holds nothing else."""
import array
import fcntl
import os
import termios
import threading
import warnings

import korvane

from conftest import host_warnings, logging_group, pump_until, wait_for


def event_types(log):
    return [e["Type"] for e in log]


def warning_texts(fn):
    """Runs fn; returns the (identifier, text) pairs of the host warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fn()
        korvane.process_events()
    return [(w.message.identifier, w.message.message) for w in caught if isinstance(w.message, korvane.HostWarning)]


DELETED = "One or more objects have been deleted."


def test_start_and_stop_callbacks_have_run_when_the_call_returns(connected, velmora):
    g = logging_group(velmora, connected)
    seen = []
    g.StartFcn = lambda obj, event: seen.append(event["Type"])
    g.StopFcn = lambda obj, event: seen.append(event["Type"])
    g.start()
    assert seen == ["Start"]
    g.stop()
    assert seen == ["Start", "Stop"]
    assert event_types(connected.EventLog)[-2:] == ["Start", "Stop"]


def test_a_server_shutdown_stops_logging_and_releases_getdata(connected, velmora, sim, tmp_path):
    g = logging_group(velmora, connected)
    g.LoggingMode = "disk&memory"
    g.LogFileName = str(tmp_path / "shut.olf")
    stops = []
    g.StopFcn = lambda obj, event: stops.append(event)
    g.start()
    assert pump_until(lambda: g.RecordsAvailable >= 1)
    sim.request_shutdown("maintenance")
    # Records above those available can no longer come: getdata returns
    # what there is once logging has stopped.
    data, warned = host_warnings(lambda: g.getdata(10**6))
    assert "opc:getdata:earlystop" in warned and data.shape[0] >= 1
    assert g.Logging == "off"
    g.wait(1)  # returns at once
    assert pump_until(lambda: stops and connected.Status == "disconnected")
    log = event_types(connected.EventLog)
    assert log.index("Stop") < log.index("ShutDown")
    # The log file is closed: it can be read back whole.
    assert velmora("opcread", str(tmp_path / "shut.olf")).shape[0] >= 1
    # A disconnect afterwards still runs the groups' clean-up, and a new
    # connection logs again.
    connected.disconnect()
    connected.connect()
    g.RecordsToAcquire = 2
    g.start()
    g.wait(60)
    assert g.RecordsAcquired == 2


def test_deleting_the_items_of_a_logging_group(connected, velmora):
    g = logging_group(velmora, connected, items=())
    stops = []
    g.StopFcn = lambda obj, event: stops.append(event)
    first, second = (velmora("additem", g, i) for i in ("Registers.Int4", "Registers.Real8"))
    g.start()
    assert warning_texts(first.delete) == [
        ("opc:start:invalidobj", "Registers.Int4 has been deleted while its parent group is logging.")]
    assert g.Logging == "on"
    assert warning_texts(second.delete) == [
        ("opc:start:invalidobj", "Registers.Real8 has been deleted while its parent group is logging."),
        ("opc:start:invalidobj",
         "All items in G have been deleted whilst the group was logging. Logging has been stopped.")]
    assert g.Logging == "off" and len(stops) == 1
    assert event_types(connected.EventLog)[-1] == "Stop"
    g.wait(1)  # returns at once


def test_deleting_a_logging_group_stops_it_with_a_warning(connected, velmora, tmp_path):
    g = logging_group(velmora, connected, items=("Random.Real8",))
    g.LoggingMode = "disk"
    g.LogFileName = str(tmp_path / "gone.olf")
    g.start()
    assert pump_until(lambda: g.RecordsAcquired >= 1)
    logged = len(connected.EventLog)
    # The item goes first and stops the logging of a group that is being
    # deleted: no entry in the event log, the warning instead.
    assert warning_texts(g.delete) == [
        ("opc:start:invalidobj", "Random.Real8 has been deleted while its parent group is logging."),
        ("opc:start:invalidobj", DELETED),
        ("opc:start:invalidobj",
         "All items in G have been deleted whilst the group was logging. Logging has been stopped.")]
    assert len(connected.EventLog) == logged
    # The file was closed with the group.
    assert velmora("opcread", str(tmp_path / "gone.olf")).shape[0] >= 1


def test_a_log_file_write_that_is_held_does_not_hold_the_client(connected, velmora, tmp_path):
    """The log file is a pipe nobody reads: once it is full the file's write
    waits, while data changes and a read on the same client go on."""
    fifo = tmp_path / "slow.olf"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # the log's open does not wait for a reader
    drained = []
    try:
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        g = logging_group(velmora, connected, items=("Random.Real8", "Random.Int4", "Random.String", "Random.Date"))
        g.UpdateRate = 0.01
        g.LoggingMode = "disk"
        g.LogToDiskMode = "append"
        g.LogFileName = str(fifo)
        g.start()

        def queued():
            n = array.array("i", [0])
            fcntl.ioctl(reader, termios.FIONREAD, n)
            return n[0]

        # Full: a block (some 300 bytes: a write of up to a pipe's atomic
        # size goes in whole or waits) no longer fits, so the writer waits
        # in its write; the pipe may hold anything above 4096 less a block.
        assert wait_for(lambda: queued() > 4096 - 512)
        acquired = g.RecordsAcquired
        assert wait_for(lambda: g.RecordsAcquired >= acquired + 5)
        connected.Timeout = 10
        assert len(g.read("device")) == 4
        # Let the file drain; stop returns with it written whole.
        os.set_blocking(reader, True)
        t = threading.Thread(target=lambda: drained.append(b"".join(iter(lambda: os.read(reader, 65536), b""))))
        t.start()
        g.stop()
        t.join()
    finally:
        os.close(reader)
    assert drained[0].count(b"DataChange:") == g.RecordsAcquired
