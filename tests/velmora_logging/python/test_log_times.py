"""Time texts of the data-log file end to end: what a logging group writes
for its event times and time stamps, and which time texts "opcread" takes."""
import datetime

import numpy as np
import pytest

import kvsim
from conftest import host_warnings

EPOCH_1601 = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)


def ticks(*fields):
    """100 ns ticks since 1601 of a UTC time."""
    return round((datetime.datetime(*fields, tzinfo=datetime.timezone.utc) - EPOCH_1601).total_seconds() * 10**7)


@pytest.fixture
def frozen_clock(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    yield lambda *fields: kvsim.freeze_system_time(ticks(*fields))
    kvsim.freeze_system_time(None)


@pytest.mark.parametrize("minute", [(2024, 3, 1, 0, 4), (2024, 12, 31, 23, 59), (2024, 2, 29, 23, 59)])
def test_whole_minutes_are_written_as_whole_minutes(connected, velmora, sim, frozen_clock, tmp_path, minute):
    # Event time and time stamp both fall on the whole minute.
    frozen_clock(*minute)
    sim.set_item_value("Registers.Real8", 1.0)  # stamped now: on the minute
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Real8")
    g.UpdateRate = 0.02
    g.LoggingMode = "disk"
    g.LogToDiskMode = "overwrite"
    g.LogFileName = str(tmp_path / "minute.olf")
    g.RecordsToAcquire = 1
    g.start()
    # A change after the start, whether or not the first value came before it.
    sim.set_item_value("Registers.Real8", 2.0)
    g.wait(60)
    lines = (tmp_path / "minute.olf").read_text().splitlines()
    text = "%04d%02d%02dT%02d%02d00.000" % minute
    assert lines[0] == "DataChange: " + text
    assert lines[1].startswith("Registers.Real8, ") and lines[1].endswith(", " + text)
    *_, stamps, events = velmora("opcread", g.LogFileName, "datatype", "cell", nargout=5)
    y, mo, d, h, mi = minute
    serial = datetime.date(y, mo, d).toordinal() + 366 + (h * 60 + mi) / 1440
    assert stamps[0, 0] == pytest.approx(serial, abs=1e-9) and events[0, 0] == pytest.approx(serial, abs=1e-9)


LOG = (
    "DataChange: 20240315T143005.250\n"
    "Ok, 1, Good, 20240315T143005.000\n"
    "Digits, 2, Good, 20240315T1430059999\n"
    "Long, 3, Good, 20240315T14300599999999999999\n"
    "Blank, 4, Good, 20240315T143005.000 \n"
    "Sixty, 5, Good, 20240301T000360.000\n"
    "Fraction, 6, Good, 20240315T143059.9995\n"
    "Leap, 8, Good, 20230229T120000.000\n"
    "DataChange: 20240315T1430109999\n"
    "Late, 7, Good, 20240315T143010.000\n"
)


def test_time_texts_are_read_strictly(velmora, tmp_path):
    p = tmp_path / "t.olf"
    p.write_text(LOG)
    (ids, values, _, stamps), warned = host_warnings(
        lambda: velmora("opcread", str(p), "datatype", "double", nargout=4)
    )
    # Extra digits of seconds, a trailing blank, a day past its month's end
    # and a header with extra digits are invalid lines; the line after that
    # header joins the block before it.
    assert warned == ["opc:opcread:lineinvalid"] * 5
    assert list(ids.ravel()) == ["Ok", "Sixty", "Fraction", "Late"]
    assert values.tolist() == [[1, 5, 6, 7]]
    day = 739326.0  # 2024-03-15
    expected = [day + (14 * 3600 + 30 * 60 + 5) / 86400, 739312.0 + 4 / 1440, day + (14 * 3600 + 31 * 60) / 86400,
                day + (14 * 3600 + 30 * 60 + 10) / 86400]
    assert np.allclose(stamps.ravel(), expected, rtol=0, atol=1e-9)
