"""The korvane module driving the test plug-in: conversions both ways,
errors, warnings, printing, locks and the exit routine, preferences and the
interrupt state."""
import sys

import numpy as np
import pytest

import korvane
from korvane import StructArray

NUMERIC = ["float64", "float32", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "bool"]
SHAPES = [(1, 1), (2, 3), (3, 1), (2, 3, 4), (0, 0), (0, 3), (2, 0, 5)]


def same(a, b):
    return korvane._equal(a, b)


@pytest.mark.parametrize("dtype", NUMERIC)
@pytest.mark.parametrize("shape", SHAPES)
def test_numeric_and_logical_arrays_round_trip_through_a_plugin(kvtest, dtype, shape):
    n = int(np.prod(shape))
    value = (np.arange(n) % 7).astype(dtype).reshape(shape, order="F")
    back = kvtest("echo", value)
    assert back.dtype == np.dtype(dtype) and back.shape == shape
    assert np.array_equal(back, value)
    info = kvtest("info", value)
    assert list(info[0]["Dims"].ravel()) == list(shape)
    assert info[0]["ClassName"] == ("logical" if dtype == "bool" else {"float64": "double", "float32": "single"}.get(dtype, dtype))


def test_column_major_order_is_kept(kvtest):
    m = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    # Element (1, 2) of a 2-by-3 array is linear index 5 in column-major order.
    assert kvtest("subscript", m, np.array([1.0, 2.0]))[0, 0] == 5
    assert kvtest("info", m)[0]["Scalar"][0, 0] == 1.0
    assert kvtest("echo", np.asfortranarray(m))[1, 2] == 6.0
    with pytest.raises(korvane.HostError) as e:
        kvtest("subscript", m, np.array([2.0, 0.0]))
    assert e.value.identifier == "Korvane:vk:indexOutOfRange"


@pytest.mark.parametrize("dtype", ["complex128", "complex64"])
def test_complex_arrays_round_trip(kvtest, dtype):
    value = (np.arange(6) + 1j * np.arange(6, 12)).astype(dtype).reshape((3, 2), order="F")
    back = kvtest("echo", value)
    assert back.dtype == np.dtype(dtype) and np.array_equal(back, value)
    assert kvtest("info", value)[0]["IsComplex"][0, 0]


@pytest.mark.parametrize(
    "value",
    [
        "plain",
        "",
        "Gr\u00fc\u00df \U0001F600",
        np.array([["a", "b"], ["c", "d"]]),
        np.empty((1, 0), dtype="<U1"),
        np.empty((0, 4), dtype="<U1"),
    ],
    ids=["row", "empty", "non-ascii", "matrix", "1x0", "0x4"],
)
def test_text_round_trips(kvtest, value):
    assert same(kvtest("echo", value), value)


def test_cells_and_structs_round_trip(kvtest):
    cell = np.empty((2, 2), dtype=object)
    cell[0, 0] = "text"
    cell[1, 0] = np.array([[1.5]])
    cell[0, 1] = None  # an empty slot
    inner = np.empty((1, 1), dtype=object)
    inner[0, 0] = np.array([[True, False]])
    cell[1, 1] = inner
    assert same(kvtest("echo", cell), cell)

    s = StructArray((2, 1), ["Name", "Value"], [{"Name": "a", "Value": np.array([[1.0]])}, {"Name": "b"}])
    back = kvtest("echo", s)
    assert back == s and back[1]["Value"] is None
    assert back["Name"] == ["a", "b"]
    empty = StructArray((0, 0), ["A", "B"])
    assert kvtest("echo", empty) == empty
    assert kvtest("echo", np.empty((0, 3), dtype=object)).shape == (0, 3)


def test_plain_python_values_take_the_hosts_default_classes(kvtest):
    assert same(kvtest("echo", 3), np.array([[3.0]]))
    assert same(kvtest("echo", True), np.array([[True]]))
    assert same(kvtest("echo", 1 + 2j), np.array([[1 + 2j]]))
    assert same(kvtest("echo", None), np.empty((0, 0)))
    assert same(kvtest("echo", b"\x01\xff"), np.array([[1, 255]], dtype=np.uint8))
    assert same(kvtest("echo", bytearray(b"\x01\xff")), np.array([[1, 255]], dtype=np.uint8))
    assert same(kvtest("echo", np.arange(3, dtype=np.int32)), np.array([[0, 1, 2]], dtype=np.int32))
    cell = kvtest("echo", [1.0, "x", None])
    assert cell.shape == (1, 3) and cell[0, 1] == "x" and cell[0, 2] is None
    assert kvtest("echo", []).shape == (0, 0)
    s = kvtest("echo", {"a": "x", "b": [1.0]})
    assert s.shape == (1, 1) and s.fields == ("a", "b") and s[0]["a"] == "x"


def test_unsupported_values_raise_host_errors(kvtest):
    broken = korvane.StructArray((1, 1), ["a"], [{"a": 1.0}])
    broken._elements = [[("a", 1.0)]]  # not a dict: its values would be lost
    for bad in [object(), {1: 2}, {"bad name": 1}, np.array(["ab"]), np.array([1], dtype=np.float16), broken]:
        with pytest.raises(korvane.HostError) as e:
            kvtest("echo", bad)
        assert e.value.identifier.startswith("Korvane:")
    with pytest.raises(korvane.HostError) as e:
        kvtest("echo", 10**400)
    assert e.value.identifier == "Korvane:python:outOfRange"


def test_values_that_contain_themselves_are_refused(kvtest):
    loop = []
    loop.append(loop)
    cycle = {}
    cycle["me"] = cycle
    cells = np.empty(1, dtype=object)
    cells[0] = cells
    for bad in [loop, cycle, cells]:
        with pytest.raises(korvane.HostError) as e:
            kvtest("echo", bad)
        assert e.value.identifier == "Korvane:python:nestingTooDeep"
    deep = 1.0
    for _ in range(150):
        deep = [deep]
    assert kvtest("echo", deep).shape == (1, 1)


@pytest.mark.parametrize("cls", ["double", "single", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                                 "uint64", "logical", "char", "cell", "struct"])
def test_arrays_the_plugin_creates_are_zero_filled(kvtest, cls):
    a = kvtest("make", cls, np.array([2.0, 3.0]))
    if cls == "cell":
        assert a.shape == (2, 3) and all(x is None for x in a.ravel())
    elif cls == "struct":
        assert a.shape == (2, 3) and a.fields == ("a", "b") and all(v is None for e in a for v in e.values())
    elif cls == "char":
        assert a.shape == (2, 3) and all(c == "" for c in a.ravel())
    else:
        assert a.shape == (2, 3) and not a.any()
    nd = kvtest("make", cls, np.array([2.0, 1.0, 2.0]))
    assert nd.shape == (2, 1, 2)


def test_strings_read_by_the_plugin(kvtest):
    ok = kvtest("info", "abc\u00e9", 6.0)[0]
    assert ok["GetStringStatus"][0, 0] == 0 and ok["GetString"] == "abc\u00e9"
    short = kvtest("info", "abc\u00e9", 5.0)[0]
    assert short["GetStringStatus"][0, 0] != 0 and short["GetString"] == "abc"
    num = kvtest("info", np.array([[65.0]]))[0]
    assert num["GetStringStatus"][0, 0] != 0 and num["ArrayToString"] is None
    assert kvtest("info", [1.0])[0]["ArrayToString"] is None
    s = kvtest("servers", 2)
    assert s.shape == (2, 1) and s.fields == ("ApplicationName", "UserAuthTypes", "ServerCertificate")
    assert s[1]["ApplicationName"] == "Server \u00e91"
    assert s[1]["ServerCertificate"].dtype == np.uint8 and list(s[1]["ServerCertificate"][0]) == [0xA0]
    assert s[0]["ServerCertificate"].shape == (1, 0)
    assert kvtest("servers", 0) == StructArray((0, 0), ["ApplicationName", "UserAuthTypes", "ServerCertificate"])


def test_host_error_carries_identifier_and_message(kvtest):
    with pytest.raises(korvane.HostError) as e:
        kvtest("error", "opc:ua:Zek:ArgumentInvalid", "Unknown function call: x.")
    assert e.value.identifier == "opc:ua:Zek:ArgumentInvalid"
    assert e.value.message == "Unknown function call: x."
    assert str(e.value) == "[opc:ua:Zek:ArgumentInvalid] Unknown function call: x."
    # An empty message (many HDA errors have one) still says what failed.
    with pytest.raises(korvane.HostError) as e:
        kvtest("error", "opc:hda:timeout", "")
    assert str(e.value) == "[opc:hda:timeout]"
    assert kvtest("guards")[0, 0] == 0  # the plug-in's guard was unwound
    with pytest.raises(korvane.HostError, match="kvtest threw") as e:
        kvtest("throw")
    assert e.value.identifier == "Korvane:plugin:unhandledException"
    with pytest.raises(korvane.HostError) as e:
        kvtest("echo", nargout=2)
    assert e.value.identifier == "Korvane:plugin:outputNotAssigned"
    with pytest.raises(korvane.HostError) as e:
        korvane.load("no_such_plugin")
    assert e.value.identifier == "Korvane:plugin:notFound"


def test_outputs_by_nargout(kvtest):
    a, b = kvtest("echo", 1.0, "two", nargout=2)
    assert a[0, 0] == 1.0 and b == "two"
    assert kvtest("lock", nargout=0) is None
    assert kvtest("echo", "x", nargout=0) == "x"
    with pytest.raises(korvane.HostError) as e:
        kvtest("echo", 1.0, nargout=2**31 - 1)
    assert e.value.identifier == "Korvane:plugin:invalidCall"


def test_warnings_and_printing(kvtest, capsys):
    with pytest.warns(korvane.HostWarning, match="could not be converted") as w:
        line = sys._getframe().f_lineno + 1
        kvtest("warn", "opc:conversion:failed", "One value could not be converted.")
    assert w[0].message.identifier == "opc:conversion:failed"
    assert (w[0].filename, w[0].lineno) == (__file__, line)  # the caller's line
    assert korvane.lastwarn() == ("opc:conversion:failed", "One value could not be converted.")
    assert kvtest("print", "error writing to file\n")[0, 0] == 22
    assert capsys.readouterr().out == "error writing to file\n"


def test_locked_plugin_is_not_unloaded_and_exit_routine_runs_once(kvtest, capsys):
    kvtest("lock")
    assert kvtest.locked and kvtest("islocked")[0, 0]
    with pytest.raises(korvane.HostError) as e:
        korvane.unload("kvtest")
    assert e.value.identifier == "Korvane:plugin:locked"
    assert "kvtest" in korvane.loaded()
    kvtest("keep", "kept")
    assert kvtest("kept") == "kept"
    kvtest("unlock")
    korvane.unload("kvtest")
    assert capsys.readouterr().out == "kvtest: exit routine ran\n"
    assert "kvtest" not in korvane.loaded()
    # Calling again loads it again; the fixture's unload runs its exit routine.
    assert kvtest("echo", "again") == "again"


def test_preferences(kvtest):
    assert kvtest("getpref", "OPC_Internal", "CheckFoundationFiles", True)[0, 0]
    with pytest.raises(korvane.HostError) as e:
        kvtest("getpref", "OPC_Internal", "CheckFoundationFiles")
    assert e.value.identifier == "kvtest:getpref:failed"
    korvane.setpref("OPC_Internal", "CheckFoundationFiles", False)
    assert not kvtest("getpref", "OPC_Internal", "CheckFoundationFiles", True)[0, 0]
    assert same(korvane.getpref("OPC_Internal", "CheckFoundationFiles"), np.array([[False]]))
    assert korvane.rmpref("OPC_Internal")
    assert korvane.getpref("OPC_Internal", "CheckFoundationFiles", "absent") == "absent"
    with pytest.raises(korvane.HostError) as e:
        korvane.getpref("OPC_Internal", "CheckFoundationFiles")
    assert e.value.identifier == "Korvane:getpref:noPreference"


def test_interrupt_state_reaches_the_plugin(kvtest):
    assert not kvtest("interrupt")[0, 0]
    korvane.set_interrupt_pending(True)
    with pytest.raises(korvane.HostError) as e:
        kvtest("interrupt")
    assert e.value.identifier == "kvtest:interrupt:ctrlc"
    assert not korvane.interrupt_pending()


def test_temporaries_of_a_call_are_freed(kvtest):
    before = korvane.live_arrays()
    kvtest("litter", nargout=0)
    kvtest("servers", 5)
    with pytest.raises(korvane.HostError):
        kvtest("error", "a:b:c", "x")
    assert korvane.live_arrays() == before


def test_global_locale():
    saved = korvane.locale()
    try:
        korvane.set_locale("de_DE.UTF-8")
        assert korvane.locale() == "de-DE"
        with pytest.raises(korvane.HostError) as e:
            korvane.set_locale("not a locale")
        assert e.value.identifier == "Korvane:locale:invalidName"
    finally:
        korvane.set_locale(saved)


def test_exit_routine_runs_once_when_python_exits_even_if_locked():
    import subprocess
    import sys

    script = "import korvane\np = korvane.load('kvtest')\np('lock', nargout=0)\nprint('done')\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\nkvtest: exit routine ran\n"


@pytest.mark.parametrize("action", ["default", "error"])
def test_a_warning_of_an_exit_routine_is_shown_also_as_an_error(action):
    # Python's exit runs the exit routines; a warning they issue is shown,
    # and with warnings as errors reported as an exception that exit ignores.
    import subprocess

    script = "import korvane\np = korvane.load('kvtest')\np('warnatexit', 'kvtest:exit:warned', nargout=0)\n"
    out = subprocess.run([sys.executable, "-W", action, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "kvtest: exit routine ran\n"
    assert "HostWarning: [kvtest:exit:warned] The exit routine warns." in out.stderr
    # No user code runs at exit: the warning names no line of it (nor one of
    # korvane's own), as Python names a warning issued with no code running.
    if action == "default":
        assert out.stderr.startswith("sys:1: HostWarning: [kvtest:exit:warned]"), out.stderr


def test_ctrl_c_during_a_call_sets_the_interrupt_state(kvtest, tmp_path):
    import os
    import signal
    import threading
    import time

    marker = tmp_path / "waiting"

    def interrupt_when_waiting():
        deadline = time.monotonic() + 60
        while not marker.exists() and time.monotonic() < deadline:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupt_when_waiting)
    t.start()
    try:
        with pytest.raises(korvane.HostError) as e:
            kvtest("wait", str(marker), 60.0)
    finally:
        t.join()
    assert e.value.identifier == "kvtest:wait:ctrlc"
    assert not korvane.interrupt_pending()


def test_allocation_fault_seam(kvtest):
    korvane.fail_allocation_after(2)
    try:
        with pytest.raises(korvane.HostError) as e:
            kvtest("servers", 3)
    finally:
        korvane.fail_allocation_after(-1)
    assert e.value.identifier == "Korvane:vk:outOfMemory"
    assert kvtest("servers", 1).shape == (1, 1)


def test_large_structure_arrays_print_a_summary():
    n = 100_000
    values = np.arange(5000.0)  # numpy summarises it in the elements shown
    big = StructArray((n, 1), ["Index", "Value"], [{"Index": i, "Value": values} for i in range(n)])
    text = repr(big)
    assert str(big) == text and len(text) < 5_000
    assert text.startswith("StructArray(shape=(100000, 1), fields=['Index', 'Value'], elements=[")
    shown = [int(s.split(",")[0]) for s in text.split("'Index': ")[1:]]
    assert shown == [0, 1, 2, 99997, 99998, 99999] and ", ..., " in text
    small = StructArray((1, 3), ["A"], [{"A": "x"}, {"A": "y"}, {"A": "z"}])
    assert repr(small) == "StructArray(shape=(1, 3), fields=['A'], elements=[{'A': 'x'}, {'A': 'y'}, {'A': 'z'}])"


INTERRUPTED_NUMPY = """
class Interrupted:  # a Ctrl-C while numpy is imported
    def find_spec(self, name, *args):
        if name == "numpy":
            raise KeyboardInterrupt
sys.meta_path.insert(0, Interrupted())
"""


@pytest.mark.parametrize("numpy, last_line", [
    ("sys.modules['numpy'] = None", "ImportError: korvane requires numpy"),
    # The user's interrupt is not a missing numpy: the failed import (as
    # pybind11 reports every failure of a module's start) names it as its
    # cause.
    (INTERRUPTED_NUMPY, "ImportError: initialization failed"),
], ids=["missing", "interrupted"])
def test_the_import_without_numpy_says_what_is_missing_unless_the_user_interrupted_it(numpy, last_line):
    import subprocess

    script = f"import sys\n{numpy}\nimport korvane\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode != 0
    lines = out.stderr.strip().splitlines()
    assert lines[-1].startswith(last_line), out.stderr
    if numpy is INTERRUPTED_NUMPY:
        assert "KeyboardInterrupt" in lines, out.stderr
    else:
        assert sys.executable in lines[-1]
