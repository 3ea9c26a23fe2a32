"""What a script sees of velmora's objects through the korvane face: the
methods by the names it calls them by, refusals that count its own inputs,
warnings that name its own line and surface, as errors too, at the call that
caused them with the call's result, and calls from threads other than the
host's."""
import abc
import subprocess
import sys
import threading
import warnings

import pytest

import korvane
import kvsim
from conftest import host_warnings, logging_group


def next_line():
    """The number of the caller's next line."""
    return sys._getframe(1).f_lineno + 1


def test_methods_go_by_the_names_scripts_call(connected, velmora):
    g = velmora("addgroup", connected, "G")
    item = velmora("additem", g, "Registers.Int4")
    names = dir(item)
    assert {"read", "write", "readasync", "writeasync"} <= set(names)
    assert "rywrite" not in names and "connect" in dir(connected)
    item.rywrite([7])  # the registry name still calls the method
    assert item.read("device")[0]["Value"][0, 0] == 7
    for call, text in [(lambda: item.write(), "'write' accepts 0 argument(s)"),
                       (lambda: item.write([1], [2]), "'write' accepts 2 argument(s)"),
                       (lambda: item.rywrite(), "'rywrite' accepts 0 argument(s)")]:
        try:
            call()
        except korvane.HostError as e:
            assert e.identifier == "ryx:method:invalidArguments" and text in e.message, e.message
        else:
            raise AssertionError("no refusal")


def test_a_method_warning_names_the_scripts_line(connected, velmora, tmp_path):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Int4")
    g.LoggingMode = "disk&memory"
    g.LogFileName = str(tmp_path / "no such folder" / "log.olf")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = next_line()
        g.start()
    g.stop()
    [w] = [w for w in caught if isinstance(w.message, korvane.HostWarning)]
    assert w.message.identifier == "opc:start:openfilefailed"
    assert (w.filename, w.lineno) == (__file__, line)


# Run by `python3 -W error`: every host warning is an error.
PREAMBLE = """\
import sys, time
import korvane, kvsim
assert kvsim.install() == 0
velmora = korvane.load("velmora")
client = velmora("opcda", "localhost", kvsim.PROGID)
client.connect()
g = velmora("addgroup", client, "G")
"""

# start() warns twice: the subscription it turns on, the log file it cannot
# open. Both belong to start(); the calls after it return their results.
TWO_WARNINGS = PREAMBLE + """\
item = velmora("additem", g, "Registers.Int4")
g.Subscription = "off"
g.LoggingMode = "disk&memory"
g.LogFileName = sys.argv[1]
try:
    g.start()
except korvane.HostWarning as e:
    print("start raised", e.identifier, e.__notes__)
other = velmora("opcda", "localhost", kvsim.PROGID)
print("created", other.hostclass)
print("read", item.read()[0]["Quality"])
g.stop()
velmora("reset")
"""

# The first data change callback fails; the pause that ran it raises that,
# and the callbacks after it run clean (their host calls raise nothing).
FAILING_CALLBACK = PREAMBLE + """\
velmora("additem", g, "Random.Real8")
g.UpdateRate = 0.1
calls, refused = [], []
def on_data(obj, event):
    calls.append(event["Type"])
    try:
        obj.Name
    except Exception as e:
        refused.append(repr(e))
        raise
    if len(calls) == 1:
        raise ValueError("the first callback fails")
g.DataChangeFcn = on_data
g.start()
raised = []
deadline = time.monotonic() + 60
while len(calls) < 8 and time.monotonic() < deadline:
    try:
        korvane.pause(1.0)
    except korvane.HostWarning as e:
        raised.append((e.identifier, "the first callback fails" in e.message))
g.stop()
velmora("reset")
print("callbacks", len(calls) >= 8, "refused", refused, "raised", raised)
"""


def run_with_warnings_as_errors(script, *args):
    out = subprocess.run([sys.executable, "-W", "error", "-c", script, *args], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_warnings_as_errors_surface_at_the_call_that_issued_them(velmora, tmp_path):
    lines = run_with_warnings_as_errors(TWO_WARNINGS, str(tmp_path / "no such folder" / "log.olf"))
    assert lines == [
        "start raised opc:start:subsenabled "
        "['Later in the same call: HostWarning: [opc:start:openfilefailed] Logfile could not be opened.']",
        "created opc.opcda", "read Good: Non-specific"]


def test_a_failing_callback_raises_at_the_call_that_ran_it(velmora):
    lines = run_with_warnings_as_errors(FAILING_CALLBACK)
    assert lines == ["callbacks True refused [] raised [('Korvane:callback:error', True)]"]


def raised_as_error(call):
    """The host warning that `call` raises under warnings as errors."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(korvane.HostWarning) as e:
            call()
    return e.value


def test_the_records_getdata_took_are_the_result_of_its_warning_raised_as_an_error(connected, velmora):
    g = logging_group(velmora, connected, items=("Random.Real8",))
    g.RecordsToAcquire = 10
    g.start()
    g.wait(60)
    logged = g.peekdata(10)
    e = raised_as_error(lambda: g.getdata(50))
    assert e.identifier == "opc:getdata:earlystop"
    assert g.RecordsAvailable == 0
    assert e.result.shape == (10, 1) and e.result == logged


LOG = ("a foreign first line\n"
       "DataChange: 20240315T143005.250\n"
       "Saw.Int4, 2, Good: Non-specific, 20240315T143006.000\n")


def test_a_warning_raised_as_an_error_carries_what_its_call_returns(connected, velmora, tmp_path):
    log = tmp_path / "run.olf"
    log.write_text(LOG)
    read = lambda: velmora("opcread", str(log), "datatype", "cell", nargout=2)  # noqa: E731
    (ids, values), _ = host_warnings(read)
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Int4")
    g.Subscription = "off"
    cases = [  # (call, its warning, a check of the warning's result)
        (read, "opc:opcread:firstignored",
         lambda r: isinstance(r, tuple) and korvane._equal(r[0], ids) and korvane._equal(r[1], values)),
        # A new object, settled by the class layer while the warning is held.
        (lambda: velmora("addgroup", connected, "H", "neither"), "opc:addgroup:invalidgrouptype",
         lambda r: r.hostclass == "opc.dagroup" and r.Name == "H" and r in connected.Group),
        (g.start, "opc:start:subsenabled", lambda r: r is None),
    ]
    for call, identifier, check in cases:
        e = raised_as_error(call)
        assert e.identifier == identifier and check(e.result), (identifier, e.result)
    g.stop()


def test_an_object_deleted_with_a_warning_raised_as_an_error_leaves_its_parent(connected, velmora):
    # Deleting an item of a logging group, or the group, warns
    # "opc:start:invalidobj": the object goes all the same, and so leaves
    # its parent's list as it does without the filter.
    g = logging_group(velmora, connected)
    kept = velmora("addgroup", connected, "Kept")
    g.start()
    first, second = g.Item
    for obj, parent, children, left in ((first, g, "Item", (second,)), (g, connected, "Group", (kept,))):
        e = raised_as_error(obj.delete)
        assert e.identifier == "opc:start:invalidobj" and not obj.isvalid()
        assert getattr(parent, children) == left, children


def test_a_result_that_cannot_be_converted_leaves_a_note_on_the_warning(client, velmora):
    # A registered class that cannot be instantiated (an abstract one): its
    # objects cannot be made, which object.__new__ refuses.
    class Unwrappable(korvane.HostObject, metaclass=abc.ABCMeta):
        __slots__ = ()

        @abc.abstractmethod
        def missing(self):
            pass

    korvane.register_class("opc.dagroup", Unwrappable)
    try:
        e = raised_as_error(lambda: velmora("addgroup", client, "G", "neither"))
    finally:
        korvane._object_classes.clear()
    assert e.identifier == "opc:addgroup:invalidgrouptype" and e.result is None
    assert e.__notes__ == ["The call's result could not be converted: TypeError: Can't instantiate abstract class "
                           "Unwrappable with abstract method missing"]


def test_calls_from_another_thread_say_that_calls_come_from_the_host_thread(velmora, client):
    refusals = []

    def worker():
        calls = (lambda: velmora("opcda", "localhost", kvsim.PROGID), lambda: client.connect(), lambda: client.Status)
        for call in calls:
            try:
                call()
            except korvane.HostError as e:
                refusals.append((e.identifier, "come from the host thread" in e.message))

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert refusals == [("Korvane:thread:notHostThread", True)] * 3
    assert client.Status == "disconnected"
