"""The command "opcread" end to end: outputs, filters, options and errors."""
import numpy as np
import pytest

from conftest import host_error, host_warnings

LOG = (
    "DataChange: 20240315T143005.250\n"
    "Random.Real8, 1.5, Good: Non-specific, 20240315T143005.000\n"
    "Saw.Int4, 2, Good: Non-specific, 20240315T143006.000\n"
    "DataChange: 20240315T143010.000\n"
    "Saw.Int4, 3, Good: Non-specific, 20240315T143010.000\n"
    "DataChange: 20240315T143020.000\n"
    "Random.Real8, 5, Good: Non-specific, 20240315T143020.000\n"
    "Text, 'O''Neil, [x]', Uncertain, 20240315T143021.000\n"
)

T0 = 739326.0  # serial date number of 2024-03-15


def serial(h, m, s):
    return T0 + (h * 3600 + m * 60 + s) / 86400


@pytest.fixture
def log(tmp_path):
    p = tmp_path / "run.olf"
    p.write_text(LOG)
    return str(p)


def test_struct_and_matrices(velmora, log):
    s = velmora("opcread", log)
    assert s.shape == (3, 1)
    assert list(s[0]["LocalEventTime"].ravel()) == [2024, 3, 15, 14, 30, 5.25]
    items = s[2]["Items"]
    assert items[1]["Value"] == "O'Neil, [x]"
    assert items[1]["Quality"] == "Uncertain"

    ids, values, quality, stamps, events = velmora("opcread", log, "datatype", "cell", nargout=5)
    assert list(ids.ravel()) == ["Random.Real8", "Saw.Int4", "Text"]
    assert values[1, 0] == 1.5 and values[2, 2] == "O'Neil, [x]"
    assert values[0, 2] is None or np.size(values[0, 2]) == 0
    assert quality[1, 0] == "Repeat"
    assert stamps[1, 0] == pytest.approx(serial(14, 30, 10), abs=1e-9)
    assert events.shape == (3, 1)

    ids, values = velmora("opcread", log, "itemids", ["random.real8", "saw.int4"], "datatype", "int16", nargout=2)
    assert values.dtype == np.int16
    assert values.tolist() == [[1, 2], [1, 3], [5, 3]]


def test_filters(velmora, log):
    assert velmora("opcread", log, "records", np.array([2.0, 3.0])).shape == (2, 1)
    s = velmora("opcread", log, "dates", np.array([serial(14, 30, 6), serial(14, 30, 20)]))
    assert [e["Items"].shape for e in s] == [(1, 1)] * 3
    out = velmora("opcread", log, "itemids", "none", "datatype", "double", nargout=3)
    assert all(isinstance(a, np.ndarray) and a.shape == (0, 0) and a.dtype == np.float64 for a in out)


@pytest.mark.parametrize(
    "first, last, events",
    [
        (0, 2, [1, 2]),  # 0 is not "every event": it counts as 1
        (0, 3, [1, 2, 3]),
        (0, 0, []),
        (-1, 2, [1, 2]),
        (-5, 1, [1]),
        (1, 1, [1]),
        (1, 3, [1, 2, 3]),
        (3, 3, [3]),  # the last event
        (2, 4, [2, 3]),  # a last beyond the file
        (4, 9, []),  # a first beyond the file
        (3, 2, []),  # a last before the first
    ],
)
def test_records_range(velmora, log, first, last, events):
    out = velmora("opcread", log, "records", np.array([float(first), float(last)]))
    seconds = {5.25: 1, 10.0: 2, 20.0: 3}  # the event times of LOG's three events
    if not events:
        assert out.shape == (0, 0)
    else:
        assert [seconds[float(t[0, 5])] for t in out["LocalEventTime"]] == events


def test_foreign_lines_and_line_ends(velmora, tmp_path):
    p = tmp_path / "f.olf"
    p.write_text("first\nsecond\n" + LOG.rstrip("\n"))  # the last line has no line end
    (ids, values), warned = host_warnings(lambda: velmora("opcread", str(p), "datatype", "cell", nargout=2))
    assert warned == ["opc:opcread:firstignored"]
    assert values[2, 2] == "O'Neil, [x]"


def test_long_line(velmora, tmp_path):
    values = ",".join(str(i / 7) for i in range(8000))
    p = tmp_path / "long.olf"
    p.write_text("DataChange: 20240315T143005.250\nA, [" + values + "], Good, 20240315T143005.000\n")
    assert p.stat().st_size > 100_000
    _, v = velmora("opcread", str(p), "datatype", "cell", nargout=2)
    assert np.size(v[0, 0]) == 8000 and v[0, 0].ravel()[1] == 1 / 7


@pytest.mark.parametrize(
    "args, identifier",
    [
        (("datatype", "date"), "opc:getdata:invaliddatatype"),
        (("datatype", "char"), "opc:getdata:invaliddatatype"),
        (("records", 2.0), "opc:opcread:invalidrecords"),
        (("records", np.array([1.0, np.nan])), "opc:opcread:invalidrecords"),
        (("dates", "today"), "opc:opcread:invaliddates"),
        (("itemids", ["a", 5.0]), "opc:opcread:invaliditemids"),
    ],
)
def test_bad_options(velmora, log, args, identifier):
    assert host_error(lambda: velmora("opcread", log, *args)) == identifier


def test_bad_files(velmora, tmp_path):
    assert host_error(lambda: velmora("opcread", str(tmp_path / "missing.olf"))) == "ZEK_ID_OPCREAD_OPENFILE"
    assert host_error(lambda: velmora("opcread", 5.0)) == "ZEK_ID_OPCREAD_OPENFILE"
    p = tmp_path / "empty.olf"
    p.write_text("")
    assert host_error(lambda: velmora("opcread", str(p))) == "opc:opcread:recnotfound"


def test_file_is_read_before_the_data_type_is_judged(velmora, log, tmp_path):
    # A missing file and a file without records are reported as such, not as
    # a bad data type.
    missing = str(tmp_path / "missing.olf")
    assert host_error(lambda: velmora("opcread", missing, "datatype", "date")) == "ZEK_ID_OPCREAD_OPENFILE"
    empty = tmp_path / "empty.olf"
    empty.write_text("")
    assert host_error(lambda: velmora("opcread", str(empty), "datatype", "date")) == "opc:opcread:recnotfound"
    # The file's warnings come before the data type's error.
    foreign = tmp_path / "foreign.olf"
    foreign.write_text("first\n" + LOG)
    _, warned = host_warnings(lambda: host_error(lambda: velmora("opcread", str(foreign), "datatype", "date")))
    assert warned == ["opc:opcread:firstignored"]
    # Nothing selected: nothing to form, so any data type gives empty outputs.
    out = velmora("opcread", log, "itemids", "none", "datatype", "date", nargout=2)
    assert all(a.shape == (0, 0) for a in out)


@pytest.mark.parametrize("value", [5.0, np.array([1.0, 2.0]), True])
def test_data_type_that_is_not_text_gives_structs(velmora, log, value):
    s = velmora("opcread", log, "datatype", value)
    assert s.shape == (3, 1) and s[2]["Items"][1]["Value"] == "O'Neil, [x]"


@pytest.mark.parametrize("nargout", [0, 1, 5, 6])
def test_an_invalid_data_type_is_refused_whatever_the_outputs(velmora, log, nargout):
    assert host_error(lambda: velmora("opcread", log, "datatype", "date", nargout=nargout)) == \
        "opc:getdata:invaliddatatype"


def test_no_outputs_read_the_file_and_return_none(velmora, log, tmp_path):
    assert velmora("opcread", log, nargout=0) is None
    foreign = tmp_path / "foreign.olf"
    foreign.write_text("first\n" + LOG)
    result, warned = host_warnings(lambda: velmora("opcread", str(foreign), nargout=0))
    assert result is None and warned == ["opc:opcread:firstignored"]
    assert host_error(lambda: velmora("opcread", str(tmp_path / "missing.olf"), nargout=0)) == "ZEK_ID_OPCREAD_OPENFILE"


def test_texts_with_quotes_written_as_they_are(velmora, tmp_path):
    # A writer that leaves quotes inside texts as they are: the text is what
    # lies between the first and the last quote.
    p = tmp_path / "quotes.olf"
    p.write_text(
        "DataChange: 20240315T143005.250\n"
        "Name, 'O'Neil', Good: Non-specific, 20240315T143005.000\n"
        "Said, 'it's 'here', now', Good: Non-specific, 20240315T143005.000\n"
        "Names, ['O'Neil','b'], Good: Non-specific, 20240315T143005.000\n"
    )
    (ids, values), warned = host_warnings(lambda: velmora("opcread", str(p), "datatype", "cell", nargout=2))
    assert warned == []
    assert list(ids.ravel()) == ["Name", "Said", "Names"]
    assert values[0, 0] == "O'Neil" and values[0, 1] == "it's 'here', now"
    assert list(values[0, 2].ravel()) == ["O'Neil", "b"]


def test_date_arrays_read_back_as_dates_and_older_lines_as_before(velmora, tmp_path):
    p = tmp_path / "dates.olf"
    p.write_text(
        "DataChange: 20240315T143005.250\n"
        "New, [45366.500001423614e0, 45367.75e0], Good: Non-specific, 20240315T143005.000\n"
        "Scalar, 45366.500001423614e0, Good: Non-specific, 20240315T143005.000\n"
        # Written before date arrays were logged, and numbers without the mark.
        "Old, [], Good: Non-specific, 20240315T143005.000\n"
        "Plain, [45366.5,45367.75], Good: Non-specific, 20240315T143005.000\n"
        "Unmarked, 45366.5, Good: Non-specific, 20240315T143005.000\n"
    )
    (ids, values), warned = host_warnings(lambda: velmora("opcread", str(p), "datatype", "cell", nargout=2))
    assert warned == [] and list(ids.ravel()) == ["New", "Scalar", "Old", "Plain", "Unmarked"]
    noon_and_ms = T0 + 0.5 + 0.123 / 86400
    assert values[0, 0].shape == (1, 2)
    assert list(values[0, 0].ravel()) == pytest.approx([noon_and_ms, T0 + 1.75], abs=1e-9)
    assert float(np.ravel(values[0, 1])[0]) == float(values[0, 0].ravel()[0])
    assert values[0, 2] is None or np.size(values[0, 2]) == 0
    assert list(values[0, 3].ravel()) == [45366.5, 45367.75]
    assert float(np.ravel(values[0, 4])[0]) == 45366.5
    items = velmora("opcread", str(p))[0]["Items"]
    assert list(items[0]["Value"].ravel()) == list(values[0, 0].ravel())
