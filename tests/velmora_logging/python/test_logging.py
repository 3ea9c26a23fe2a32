"""Data logging of a group end to end: start, wait, getdata, peekdata,
flushdata, the log file and its round trip through "opcread"."""
import array
import fcntl
import math
import os
import termios
import threading

import korvane
import numpy as np
import pytest

from conftest import host_error, host_warnings, logging_group as group, pump_until, wait_for

TYPES = ["Int1", "UInt1", "Int2", "UInt2", "Int4", "UInt4", "Int8", "UInt8", "Real4", "Real8", "Money",
         "Boolean", "String", "Date"]


def test_memory_logging_and_getdata(connected, velmora):
    g = group(velmora, connected)
    g.RecordsToAcquire = 6
    g.start()
    assert g.Logging == "on"
    assert host_error(g.start) == "opc:start:alreadylogging"
    g.wait(60)
    assert g.Logging == "off" and g.RecordsAcquired == 6 and g.RecordsAvailable == 6
    s = g.peekdata(2)
    assert s.shape == (2, 1) and g.RecordsAvailable == 6
    ids, values = g.getdata(2, "double", nargout=2)
    assert values.shape == (2, 2) and g.RecordsAvailable == 4
    data, warned = host_warnings(lambda: g.getdata(10))
    assert warned == ["opc:getdata:earlystop"] and data.shape == (4, 1)
    assert host_error(lambda: g.getdata(1)) == "opc:getdata:norecordsavailable"
    assert host_error(lambda: g.getdata(1, "char")) == "opc:getdata:invaliddatatype"
    assert host_error(lambda: g.getdata(0)) == "opc:getdata:invalidarg"
    assert g.RecordsAcquired == 6


# What is read-only while the group logs is refused before anything reaches
# the server: the item keeps its type on the server and in its records.
@pytest.mark.parametrize("target, name, value, method", [
    ("item", "DataType", "single", "IOPCItemMgt::SetDatatypes"),
    ("group", "Active", "off", "IOPCGroupStateMgt::SetState"),
    ("group", "Subscription", "off", "IOPCAsyncIO2::SetEnable"),
    ("group", "UpdateRate", 2.0, "IOPCGroupStateMgt::SetState"),
])
def test_what_is_read_only_while_logging_never_reaches_the_server(connected, velmora, sim, target, name, value,
                                                                    method):
    sim.set_item_value("Registers.Real8", 0.1)
    g = velmora("addgroup", connected, "G")
    i = velmora("additem", g, "Registers.Real8", "double")
    g.UpdateRate = 0.02
    assert pump_until(lambda: i.Value is not None)
    obj = i if target == "item" else g
    before = getattr(obj, name)
    g.RecordsToAcquire = 1
    g.start()
    sim.clear_calls()
    assert host_error(lambda: setattr(obj, name, value)) == "Korvane:property:readOnly"
    assert getattr(obj, name) == before
    assert method not in [m for m, _ in sim.calls()]
    sim.set_item_value("Registers.Real8", 0.3)
    g.wait(60)
    _, logged = g.getdata(1, "cell", nargout=2)
    assert float(np.ravel(logged[0, 0])[0]) == 0.3
    assert g.read("device")[0]["Value"].dtype == np.float64


def test_start_errors(connected, velmora, tmp_path):
    empty = velmora("addgroup", connected, "Empty")
    assert host_error(empty.start) == "opc:start:emptygroup"
    g = group(velmora, connected)
    g.Active = "off"
    assert host_error(g.start) == "opc:start:groupinactive"
    g.Active = "on"
    g.Subscription = "off"
    g.RecordsToAcquire = 2
    _, warned = host_warnings(g.start)
    assert "opc:start:subsenabled" in warned and g.Subscription == "on"
    g.stop()
    g.LoggingMode = "disk"
    g.LogFileName = str(tmp_path / "no" / "such" / "dir.olf")
    assert host_error(g.start) == "opc:start:openfilefailed"
    assert g.Logging == "off"
    g.LoggingMode = "disk&memory"
    _, warned = host_warnings(g.start)
    assert warned == ["opc:start:openfilefailed"]
    g.wait(60)
    assert g.RecordsAvailable == 2


def test_records_acquired_events_and_stop(connected, velmora):
    g = group(velmora, connected)
    events = []
    g.RecordsAcquiredFcn = lambda obj, event: events.append(float(np.ravel(event["Data"]["RecordsAcquired"])[0]))
    g.RecordsAcquiredFcnCount = 3
    g.RecordsToAcquire = 9
    g.start()
    g.wait(60)
    assert pump_until(lambda: len(events) == 3)
    assert events == [3, 6, 9]
    assert g.RecordsAcquired == 9


def test_records_to_acquire_zero_keeps_nothing(connected, velmora):
    g = group(velmora, connected)
    g.RecordsToAcquire = 0
    g.start()
    assert pump_until(lambda: g.RecordsAcquired >= 3)
    g.stop()
    assert g.RecordsAvailable == 0
    g.flushdata()


def test_index_mode(connected, velmora, tmp_path):
    (tmp_path / "a.olf").write_text("")
    (tmp_path / "a01.olf").write_text("")
    (tmp_path / "run007.olf").write_text("")
    g = group(velmora, connected)
    g.LoggingMode = "disk"
    g.RecordsToAcquire = 1
    for name, expected in (("a.olf", "a02.olf"), ("run007.olf", "run008.olf")):
        g.LogFileName = str(tmp_path / name)
        g.start()
        g.wait(60)
        assert g.LogFileName == str(tmp_path / expected)
        assert os.path.getsize(tmp_path / expected) > 0


class Unhang:
    """Ends, after `seconds`, every open of the pipe at `path` that waits for
    its other end (by opening both ends), so that a call that would hang
    fails its test instead. `released` tells whether it had to."""

    def __init__(self, path, seconds=60):
        self.path, self.released = str(path), False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(seconds,), daemon=True)
        self.thread.start()

    def _run(self, seconds):
        if self.done.wait(seconds):
            return
        self.released = True
        while True:  # every open that waits, until the test is done
            os.close(os.open(self.path, os.O_RDWR))
            if self.done.wait(1):
                return

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


@pytest.mark.parametrize("mode", ["index", "append", "overwrite"])
def test_a_log_file_name_that_is_a_pipe_nobody_uses_never_hangs(connected, velmora, tmp_path, mode):
    """"index" takes the pipe's name as used and logs to the next one;
    append and overwrite cannot open a pipe nobody reads; "opcread" of one
    that nobody writes reads an empty file."""
    fifo = tmp_path / "a.olf"
    os.mkfifo(fifo)
    g = group(velmora, connected)
    g.LoggingMode = "disk"
    g.LogToDiskMode = mode
    g.RecordsToAcquire = 1
    g.LogFileName = str(fifo)
    with Unhang(fifo) as guard:
        if mode == "index":
            g.start()
            g.wait(60)
            assert g.LogFileName == str(tmp_path / "a01.olf")
            assert os.path.getsize(tmp_path / "a01.olf") > 0
        else:
            assert host_error(g.start) == "opc:start:openfilefailed"
            assert g.Logging == "off"
        read = host_error(lambda: velmora("opcread", str(fifo)))
    assert not guard.released
    (tmp_path / "empty.olf").write_text("")
    assert read == host_error(lambda: velmora("opcread", str(tmp_path / "empty.olf")))


def test_disk_and_memory_round_trip(connected, velmora, sim, tmp_path):
    sim.set_item_value("Registers.String", "O'Neil, [x] ''")
    items = [f"Random.{t}" for t in TYPES] + [f"Arrays.{t}" for t in TYPES]
    items += ["Registers.String", "Arrays.EmptyReal8"]
    g = group(velmora, connected, items)
    log = str(tmp_path / "rt.olf")
    g.LoggingMode = "disk&memory"
    g.LogToDiskMode = "overwrite"
    g.LogFileName = log
    g.RecordsToAcquire = 8
    g.start()
    g.wait(60)
    mem_ids, mem_values, mem_q, mem_t, mem_e = g.getdata(8, "cell", nargout=5)
    ids, values, q, t, e = velmora("opcread", log, "datatype", "cell", nargout=5)
    assert list(ids.ravel()) == list(mem_ids.ravel())
    assert values.shape == mem_values.shape
    for a, b in zip(mem_values.ravel(order="F"), values.ravel(order="F")):
        if isinstance(a, str):
            assert a == b
        elif isinstance(a, np.ndarray) and a.dtype.kind not in "biuf":
            assert list(a.ravel()) == list(np.ravel(b))
        elif a is None or np.size(a) == 0:
            assert b is None or np.size(b) == 0
        else:
            a = np.asarray(a, dtype=np.float64).ravel()
            b = np.asarray(b, dtype=np.float64).ravel()
            assert a.shape == b.shape and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))
    assert (q == mem_q).all()
    assert np.allclose(t, mem_t, rtol=0, atol=1e-8) and np.allclose(e, mem_e, rtol=0, atol=1e-8)


def test_disk_full_warns_once_and_keeps_memory(connected, velmora, tmp_path):
    full = tmp_path / "full.olf"
    full.symlink_to("/dev/full")  # every write fails as on a full disk
    g = group(velmora, connected)
    g.LoggingMode = "disk&memory"
    g.LogToDiskMode = "append"
    g.LogFileName = str(full)
    g.RecordsToAcquire = 5
    g.start()
    _, warned = host_warnings(lambda: g.wait(60))
    assert warned.count("opc:logging:diskwritefailed") == 1
    assert g.RecordsAcquired == 5 and g.RecordsAvailable == 5


def test_unnamed_group_has_no_log_file(connected, velmora):
    g = velmora("addgroup", connected)
    velmora("additem", g, "Random.Real8")
    assert g.LogFileName == ""
    g.LoggingMode = "disk"
    assert host_error(g.start) == "opc:start:openfilefailed"
    assert g.Logging == "off"


# 2024-03-15 12:00:00.123 and 2024-03-16 18:00:00.001 as the server's COM
# dates; a scalar date item and a date array item. The item is activated
# once the group logs, so every data change carries the dates.
@pytest.mark.parametrize("item, dates", [("Registers.Date", [45366.5 + 0.123 / 86400]),
                                         ("Arrays.Date", [45366.5 + 0.123 / 86400, 45367.75 + 0.001 / 86400])])
def test_dates_keep_their_milliseconds_on_every_route(connected, velmora, sim, tmp_path, item, dates):
    sim.set_item_value(item, dates[0] if item.startswith("Registers") else dates)
    g = group(velmora, connected, [])
    changes = []
    g.DataChangeFcn = lambda obj, event: changes.append(event["Data"][0]["Items"][0]["Value"])
    i = velmora("additem", g, item, "date", "off")
    g.LoggingMode = "disk&memory"
    g.LogToDiskMode = "overwrite"
    g.LogFileName = str(tmp_path / "dates.olf")
    g.RecordsToAcquire = 1
    g.start()
    i.Active = "on"
    serials = [d + 693960 for d in dates]
    g.wait(60)
    assert pump_until(lambda: changes)
    read = g.read("device")[0]["Value"]
    _, memory = g.getdata(1, "cell", nargout=2)
    _, stored = velmora("opcread", g.LogFileName, "datatype", "cell", nargout=2)
    routes = [changes[0], read, memory[0, 0], stored[0, 0]]
    if len(dates) == 1:
        routes.append(velmora("opcread", g.LogFileName, "datatype", "double", nargout=2)[1][0, 0])
    for value in routes:
        assert np.ravel(value) == pytest.approx(serials, abs=1e-9)
    assert list(np.ravel(stored[0, 0])) == list(np.ravel(memory[0, 0]))


# A scalar currency item and a currency array item: doubles on every route,
# the currency's own decimals in the file. The item is activated once the
# group logs, so every data change carries the value. Beyond 2^53
# ten-thousandths the double the host gets for a currency is not always the
# one nearest to its decimals (485761898514858.75 gives 485761898514858.7):
# the file then holds that double, and gives back what memory gives.
@pytest.mark.parametrize("item, value, text", [
    ("Registers.Money", 12.3456, "12.3456"),
    ("Arrays.Money", [1.5, -2.25, 12.3456], "[1.50, -2.25, 12.3456]"),
    ("Registers.Money", "485761898514858.75", "485761898514858.7"),
    ("Arrays.Money", ["485761898514858.75", "-922337203685477.5808"], "[485761898514858.7, -922337203685477.5808]"),
])
def test_currency_is_logged_and_read_back_as_doubles(connected, velmora, sim, tmp_path, item, value, text):
    sim.set_item_value(item, value)
    g = group(velmora, connected, [])
    changes = []
    g.DataChangeFcn = lambda obj, event: changes.append(event["Data"][0]["Items"][0]["Value"])
    i = velmora("additem", g, item, "currency", "off")
    g.LoggingMode = "disk&memory"
    g.LogToDiskMode = "overwrite"
    g.LogFileName = str(tmp_path / "money.olf")
    g.RecordsToAcquire = 1
    g.start()
    i.Active = "on"
    g.wait(60)
    assert pump_until(lambda: changes)
    _, memory = g.getdata(1, "cell", nargout=2)
    _, stored = velmora("opcread", g.LogFileName, "datatype", "cell", nargout=2)
    logged = velmora("opcread", g.LogFileName)[0]["Items"][0]["Value"]
    expected = [float(x) for x in text.strip("[]").split(",")]
    for route in (changes[0], g.read("device")[0]["Value"], memory[0, 0], stored[0, 0], logged):
        assert isinstance(route, np.ndarray) and route.dtype == np.float64
        assert route.shape == (1, len(expected)) and list(route.ravel()) == expected
    with open(g.LogFileName) as f:
        assert f"{item}, {text}, Good" in f.read()


def test_currency_peeked_while_the_writer_holds_it_is_logged_as_it_came(connected, velmora, tmp_path):
    # The log file is a pipe nobody reads until the writer's thread waits in
    # its write, holding a block of currency records that memory also holds,
    # with more queued behind it. peekdata turns those records into host
    # values meanwhile; the file must still get the values that came.
    path = str(tmp_path / "held.olf")
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # the log's open does not wait for a reader
    drained = []
    t = None
    try:
        fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)
        g = group(velmora, connected, ["Random.Money"])
        g.UpdateRate = 0.01
        g.LoggingMode = "disk&memory"
        g.LogToDiskMode = "append"
        g.LogFileName = path
        g.RecordsToAcquire = 100000
        g.start()

        def queued():
            n = array.array("i", [0])
            fcntl.ioctl(reader, termios.FIONREAD, n)
            return n[0]

        assert wait_for(lambda: queued() > 4096 - 128)
        held = g.RecordsAcquired
        assert wait_for(lambda: g.RecordsAcquired >= held + 5)
        g.peekdata(g.RecordsAvailable)
        os.set_blocking(reader, True)
        t = threading.Thread(target=lambda: drained.append(b"".join(iter(lambda: os.read(reader, 65536), b""))))
        t.start()
        g.stop()
    finally:
        # Closed once nobody reads it: a close would not wake the read and
        # would race with it.
        if t:
            t.join(60)
        if not (t and t.is_alive()):
            os.close(reader)
    log = tmp_path / "copy.olf"
    log.write_bytes(drained[0])
    n = g.RecordsAvailable
    _, memory = g.getdata(n, "cell", nargout=2)
    _, stored = velmora("opcread", str(log), "datatype", "cell", nargout=2)
    assert stored.shape == memory.shape == (n, 1)
    assert [float(np.ravel(v)[0]) for v in stored.ravel()] == [float(np.ravel(v)[0]) for v in memory.ravel()]


def test_texts_with_line_breaks_read_back_from_the_file(connected, velmora, sim, tmp_path):
    # Line feeds and carriage returns, alone and together, with the quotes
    # and backslashes that their escaping must keep apart.
    texts = ["line\nbreak", "cr\ronly", "both\r\n", '\n"quoted" \\n \'it\'', "plain, 'x'"]
    g = group(velmora, connected, ["Registers.String", "Arrays.String"])
    g.LoggingMode = "disk&memory"
    g.LogToDiskMode = "overwrite"
    g.LogFileName = str(tmp_path / "breaks.olf")
    g.start()

    def logged(item, value):
        events = g.peekdata(g.RecordsAvailable)
        return any(r["ItemID"] == item and r["Value"] == value for e in events for r in np.ravel(e["Items"]))

    for i, text in enumerate(texts):
        array = [text, texts[i - 1], "x"]
        sim.set_item_value("Registers.String", text)
        sim.set_item_value("Arrays.String", array)
        assert pump_until(lambda: logged("Registers.String", text))
        assert pump_until(lambda: any(np.ravel(r["Value"]).tolist() == array
                                      for e in g.peekdata(g.RecordsAvailable) for r in np.ravel(e["Items"])
                                      if r["ItemID"] == "Arrays.String"))
    g.stop()
    n = g.RecordsAvailable
    mem = g.getdata(n, "cell", nargout=3)
    (ids, values, quality), warned = host_warnings(
        lambda: velmora("opcread", g.LogFileName, "datatype", "cell", nargout=3))
    assert warned == []
    assert list(ids.ravel()) == list(mem[0].ravel()) and (quality == mem[2]).all()
    assert values.shape == mem[1].shape and values.shape[0] == n
    for a, b in zip(mem[1].ravel(), values.ravel()):
        if isinstance(a, str):
            assert a == b
        elif a is None or np.size(a) == 0:
            assert b is None or np.size(b) == 0
        else:
            assert list(np.ravel(a)) == list(np.ravel(b))
    assert set(texts) <= {v for v in values.ravel() if isinstance(v, str)}


@pytest.mark.parametrize("restart", ["after the stop", "in the Stop callback"])
def test_a_start_after_records_to_acquire_raises_that_stop_first(connected, velmora, restart):
    """The server thread ends a run at RecordsToAcquire and queues its Stop
    event; a start on the host thread raises its Start at once. The Stop
    comes first, once, in the callbacks and in the client's event log, and
    the last event tells that the group logs."""
    g = group(velmora, connected)
    g.RecordsToAcquire = 5
    events = []
    g.StartFcn = lambda obj, event: events.append("Start")

    def on_stop(obj, event):
        events.append("Stop")
        if restart == "in the Stop callback" and events.count("Stop") == 1:
            obj.start()

    g.StopFcn = on_stop
    g.start()
    # No host events run meanwhile: the Stop stays queued.
    assert wait_for(lambda: g.Logging == "off")
    if restart == "after the stop":
        g.start()
    else:
        assert pump_until(lambda: len(events) == 3)
    assert (events, g.Logging) == (["Start", "Stop", "Start"], "on")
    # The second run ends too; the first Stop never runs again.
    assert wait_for(lambda: g.Logging == "off")
    assert pump_until(lambda: len(events) == 4)
    korvane.process_events()
    assert events == ["Start", "Stop", "Start", "Stop"]
    logged = [e["Type"] for e in connected.EventLog if e["Type"] in ("Start", "Stop")]
    assert logged == ["Start", "Stop", "Start", "Stop"]
