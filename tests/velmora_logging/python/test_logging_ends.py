"""Logging always ends: a server shutdown, deleted items and a deleted group
stop it, so no wait or getdata is left waiting for records that cannot come;
the Start and Stop callbacks run inside start() and stop(); and a log file
that does not take its writes holds nothing else, and no wait for long."""
import array
import ctypes
import fcntl
import os
import subprocess
import sys
import termios
import threading
import warnings

import korvane
import kvsim
import pytest

from conftest import PROGID, host_error, host_warnings, logging_group, pump_until, wait_for, winroot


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


def test_a_disconnect_stops_logging_while_the_connection_still_stands(connected, velmora, sim):
    g = logging_group(velmora, connected)
    seen = []
    g.StopFcn = lambda obj, event: seen.append((connected.Status, sim.group_count))
    g.start()
    groups = sim.group_count
    sim.clear_calls()
    connected.disconnect()
    # The Stop callback ran inside disconnect(), before the group left the
    # server; the items went before the group.
    assert seen == [("connected", groups)]
    assert g.Logging == "off" and sim.group_count == groups - 1
    methods = [m for m, _ in sim.calls()]
    assert methods.index("IOPCItemMgt::RemoveItems") < methods.index("IOPCServer::RemoveGroup")
    korvane.process_events()
    assert len(seen) == 1


def test_a_stop_callback_that_disconnects_inside_disconnect(connected, velmora, sim):
    g = logging_group(velmora, connected)
    g.StopFcn = lambda obj, event: connected.disconnect()
    g.start()
    assert warning_texts(connected.disconnect) == []
    assert connected.Status == "disconnected" and g.Logging == "off"
    assert wait_for(lambda: sim.connection_count == 0)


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
    # Returns once the log file is written whole, without waiting for
    # records (a bound that the writer's last lines never come near).
    g.wait(60)
    # The server thread sets "Status" before it logs the shutdown event.
    assert pump_until(lambda: stops and "ShutDown" in event_types(connected.EventLog))
    assert connected.Status == "disconnected"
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
    g.wait(60)  # returns at once: no record is awaited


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


def file_open(path, but=None):
    """True while this process has a descriptor other than `but` open on
    `path`."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if int(fd) != but and os.readlink(f"/proc/self/fd/{fd}") == str(path):
                return True
        except OSError:
            pass  # closed meanwhile
    return False


class HeldPipe:
    """A log file that is a named pipe nobody reads: once it holds 4096
    bytes the writer's write waits."""

    def __init__(self, path):
        self.path = str(path)
        os.mkfifo(self.path)
        self.reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)  # the log's open does not wait for a reader
        fcntl.fcntl(self.reader, fcntl.F_SETPIPE_SZ, 4096)

    def queued(self):
        n = array.array("i", [0])
        fcntl.ioctl(self.reader, termios.FIONREAD, n)
        return n[0]

    def full(self):
        return self.queued() > 4096 - 512

    def writer_open(self):
        return file_open(self.path, but=self.reader)

    def drain_to_end(self):
        """Reads until the writer has closed the pipe."""
        os.set_blocking(self.reader, True)
        while os.read(self.reader, 65536):
            pass

    def read_to_end(self):
        """What the pipe holds until the writer has closed it."""
        os.set_blocking(self.reader, True)
        return b"".join(iter(lambda: os.read(self.reader, 65536), b""))

    def close(self, readers=()):
        """Closes the read end once the threads that read it have ended (a
        close would not wake a read and would race with it); one still
        reading after a bound far above a drain keeps it open."""
        for t in readers:
            t.join(60)
        if not any(t.is_alive() for t in readers):
            os.close(self.reader)


def held_logging_group(velmora, client, pipe, **props):
    g = logging_group(velmora, client, items=("Random.Real8", "Random.Int4", "Random.String", "Random.Date"))
    g.UpdateRate = 0.01
    g.LoggingMode = "disk"
    g.LogToDiskMode = "append"
    g.LogFileName = pipe.path
    for name, value in props.items():
        setattr(g, name, value)
    g.start()
    # Full: a block (some 300 bytes: a write of up to a pipe's atomic size
    # goes in whole or waits) no longer fits, so the writer waits in its
    # write while data changes go on.
    assert wait_for(pipe.full)
    acquired = g.RecordsAcquired
    assert wait_for(lambda: g.RecordsAcquired >= acquired + 5)
    return g


def test_a_log_file_write_that_is_held_does_not_hold_the_client(connected, velmora, tmp_path):
    """The log file is a pipe nobody reads: once it is full the file's write
    waits, while data changes and a read on the same client go on."""
    pipe = HeldPipe(tmp_path / "slow.olf")
    drained = []
    readers = []
    try:
        g = held_logging_group(velmora, connected, pipe)
        connected.Timeout = 10
        assert len(g.read("device")) == 4
        # Let the file drain; stop returns with it written whole.
        os.set_blocking(pipe.reader, True)
        readers.append(threading.Thread(
            target=lambda: drained.append(b"".join(iter(lambda: os.read(pipe.reader, 65536), b"")))))
        readers[0].start()
        g.stop()
    finally:
        pipe.close(readers)
    assert drained[0].count(b"DataChange:") == g.RecordsAcquired


def released_after(seconds, pipe, done):
    """A safety valve for a wait that would never end: drains the pipe
    after `seconds` unless `done` is set first."""
    def run():
        if not done.wait(seconds):
            pipe.drain_to_end()
    t = threading.Thread(target=run)
    t.start()
    return t


def ending(velmora, client, g, how):
    if how == "stop":
        g.stop()
    elif how == "disconnect":
        client.disconnect()
    elif how == "delete":
        g.delete()
    else:
        velmora("reset", nargout=0)


@pytest.fixture
def short_write_limit(velmora):
    """The plug-in's test seam: a log file write is taken as hung after 1 s."""
    seam = ctypes.CDLL(velmora.path).velmora_SetTestLogWriteLimit
    seam(ctypes.c_uint(1))
    yield
    seam(ctypes.c_uint(0))


@pytest.mark.parametrize("how", ["stop", "disconnect", "delete", "reset", "ctrl-c"])
def test_a_log_file_write_that_never_returns_holds_no_wait(connected, velmora, tmp_path, request, how):
    """Every wait for the writer of a file whose write hangs ends, on its
    bound (short here) or on Ctrl-C, with the one warning of a failed
    write; the writer's thread ends alone once its write returns."""
    if how != "ctrl-c":
        request.getfixturevalue("short_write_limit")
    pipe = HeldPipe(tmp_path / "held.olf")
    done = threading.Event()
    valve = None
    try:
        g = held_logging_group(velmora, connected, pipe)
        valve = released_after(120, pipe, done)
        if how == "ctrl-c":
            korvane.set_interrupt_pending(True)  # Ctrl-C as stop begins to wait
            try:
                _, warned = host_warnings(g.stop)
                assert not korvane.interrupt_pending()
            finally:
                korvane.set_interrupt_pending(False)
        else:
            _, warned = host_warnings(lambda: ending(velmora, connected, g, how))
        done.set()
        assert warned.count("opc:logging:diskwritefailed") == 1
        if how in ("stop", "ctrl-c"):
            assert g.Logging == "off"
            # The next run logs to memory at once.
            g.LoggingMode = "memory"
            g.RecordsToAcquire = 2
            g.start()
            g.wait(60)
            assert g.RecordsAcquired == 2
    finally:
        done.set()
        if valve:
            valve.join()
        pipe.close()  # the blocked write fails; the writer closes its end and ends
    assert wait_for(lambda: not pipe.writer_open())


def test_stays_locked_while_a_given_up_writer_runs_then_the_next_command_unlocks(
        connected, velmora, tmp_path, short_write_limit):
    """A writer given up on still runs the plug-in's code until its write
    returns: "reset" leaves the plug-in locked (an unload would crash the
    host) until a command after the writer's end."""
    pipe = HeldPipe(tmp_path / "held.olf")
    try:
        g = held_logging_group(velmora, connected, pipe)
        _, warned = host_warnings(g.stop)
        assert warned.count("opc:logging:diskwritefailed") == 1
        velmora("reset", nargout=0)
        assert velmora.locked
        with pytest.raises(korvane.HostError) as e:
            korvane.unload("velmora")
        assert e.value.identifier == "Korvane:plugin:locked"
    finally:
        pipe.close()  # the blocked write fails; the writer closes its end and ends
    assert wait_for(lambda: not pipe.writer_open())
    assert wait_for(lambda: (velmora("version"), not velmora.locked)[1])


EXIT_SCRIPT = """
import array, ctypes, fcntl, os, sys, termios, time, warnings
import korvane, kvsim

fifo, root, progid = sys.argv[1:4]
assert kvsim.install() == 0
os.environ["SYSTEMROOT"] = root
v = korvane.load("velmora")
ctypes.CDLL(v.path).velmora_SetTestLogWriteLimit(ctypes.c_uint(1))
c = v("opcda", "localhost", progid)
c.connect()
g = v("addgroup", c, "G")
for i in ("Random.Real8", "Random.Int4", "Random.String", "Random.Date"):
    v("additem", g, i)
g.UpdateRate = 0.01
g.LoggingMode = "disk"
g.LogToDiskMode = "append"
g.LogFileName = fifo
# A second reader of the pipe, only to see how full it is; it reads nothing.
probe = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
def queued():
    n = array.array("i", [0])
    fcntl.ioctl(probe, termios.FIONREAD, n)
    return n[0]
g.start()
deadline = time.monotonic() + 60
while queued() <= 4096 - 512 or g.RecordsAcquired < 20:
    assert time.monotonic() < deadline, "the pipe did not fill"
    korvane.pause(0.01)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    g.stop()
assert [w.message.identifier for w in caught] == ["opc:logging:diskwritefailed"]
print("given up", flush=True)
sys.exit(0)
"""


def test_exit_does_not_wait_for_a_given_up_writer(tmp_path):
    """A process ends at once after stop() gave up on the writer of a pipe
    nobody reads, and once the pipe is read, no record is in it twice."""
    pipe = HeldPipe(tmp_path / "exit.olf")
    script = tmp_path / "exit_with_writer.py"
    script.write_text(EXIT_SCRIPT)
    child = subprocess.Popen([sys.executable, str(script), pipe.path, winroot(), PROGID],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    data = []
    readers = []
    try:
        try:
            # Far above the few seconds the script takes in a sanitizer build.
            out, err = child.communicate(timeout=120)
            hung = False
        except subprocess.TimeoutExpired:
            # The exit waits for the pipe: read it, so that the process ends.
            hung = True
            readers.append(threading.Thread(target=lambda: data.append(pipe.read_to_end()), daemon=True))
            readers[0].start()
            try:
                out, err = child.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
        if not hung:
            data.append(pipe.read_to_end())  # its writer has ended with the process
    finally:
        pipe.close(readers)
    assert not hung, "the exit waited for the log file's writer"
    assert child.returncode == 0 and out == "given up\n", err
    blocks = [b for b in data[0].split(b"DataChange: ") if b]
    assert len(blocks) >= 5
    assert len(set(blocks)) == len(blocks), "a record set is in the file twice"


def test_wait_after_logging_stopped_waits_for_the_file(connected, velmora, tmp_path):
    pipe = HeldPipe(tmp_path / "held.olf")
    readers = []
    try:
        g = held_logging_group(velmora, connected, pipe, RecordsToAcquire=60)
        # The server thread stops logging at 60 records; the file is still
        # being written.
        assert pump_until(lambda: g.Logging == "off")
        with pytest.raises(korvane.HostError) as e:
            g.wait(0)
        assert e.value.identifier == "opc:function:timeout"
        assert e.value.message == (
            "WAIT reached its timeout after Group object stopped logging: the log file is not yet complete.")
        # Once the file is written whole the wait returns.
        drained = []
        readers.append(threading.Thread(target=lambda: (pipe.drain_to_end(), drained.append(True))))
        readers[0].start()
        g.wait(60)
        readers[0].join()
        assert drained
    finally:
        pipe.close(readers)


def test_a_writer_thread_that_cannot_be_made(connected, velmora, tmp_path):
    g = logging_group(velmora, connected)
    log = tmp_path / "nothread.olf"
    g.LogFileName = str(log)
    g.LoggingMode = "disk"

    try:
        kvsim.fail_thread_creations(1)
        assert host_error(g.start) == "opc:start:openfilefailed"
        assert g.Logging == "off" and not file_open(log)
        kvsim.fail_thread_creations(1)
        g.LoggingMode = "disk&memory"
        _, warned = host_warnings(g.start)
        assert warned == ["opc:start:openfilefailed"] and not file_open(log)
    finally:
        kvsim.fail_thread_creations(0)
    assert pump_until(lambda: g.RecordsAvailable >= 1)
    g.stop()
