"""Reads over spans without data: an empty interval comes back as 0 with the
quality "no data" and takes no other interval's value with it, in the struct
and the matrix forms; an empty value of a date item is 0 too, not a date."""
import numpy as np
import pytest

from test_quessen import connected, sample

AVERAGE = 3
GOOD_CALCULATED = 0xC0 | 0x80000  # OPC_QUALITY_GOOD | OPCHDA_CALCULATED
NO_DATA = 0x200000  # OPCHDA_NODATA
NO_BOUND = 0x100000  # OPCHDA_NOBOUND
START = 11
OPC_S_NODATA = 0x40041002
NO_MATRIX_TYPE = 0xC004D002

# Quality.Varied has samples 0..119 and 240..359; Quality.NoData none.
# (first sample, last sample + 1, interval in s) -> Quality.Varied's averages,
# None for an interval without data.
SPANS = [
    ((0, 360, 1200), [59.5, None, 299.5]),           # the second interval empty
    ((120, 360, 600), [None, None, 269.5, 329.5]),   # the first two empty
]


@pytest.mark.parametrize("span, averages", SPANS, ids=["second-empty", "first-two-empty"])
def test_empty_intervals_keep_the_others_values(hda, span, averages):
    q, _ = hda
    cid = connected(q)
    first, end, interval = span
    values = [0 if a is None else a for a in averages]
    qualities = [NO_DATA if a is None else GOOD_CALCULATED for a in averages]
    read = ("readProcessed", cid, ["Quality.Varied", "Quality.NoData"], sample(first), sample(end), interval, AVERAGE)

    codes, items = q(*read, "struct", 10.0, nargout=2)
    assert codes.ravel().tolist() == [0, OPC_S_NODATA]
    varied, none = items[0], items[1]
    assert varied["Value"].dtype == np.float64
    assert varied["Value"].ravel().tolist() == values
    assert varied["Quality"].ravel().tolist() == qualities
    assert none["Value"].ravel().tolist() == [0] * len(averages)
    assert none["Quality"].ravel().tolist() == [NO_DATA] * len(averages)

    # Only the item without any data has no type for a matrix.
    codes, _, matrix, matrix_qualities, _ = q(*read, "double", 10.0, nargout=5)
    assert codes.ravel().tolist() == [0, NO_MATRIX_TYPE]
    assert matrix[:, 0].tolist() == values
    assert matrix_qualities[:, 0].tolist() == qualities



# The history holds samples 0..359; Types.Date's value is the sample's own
# time. Each read gives good values beside an empty one: (command, its
# arguments between the item ids and the output form, whether it takes a
# form, the expected values with 0 for the empty one).
DATE_READS = {
    "at-time, before the history": ("readAtTime", (np.array([sample(5), sample(-30)]),), True, [sample(5), 0]),
    "processed, an interval past the end": (
        "readProcessed", (sample(300), sample(420), 600, START), True, [sample(300), 0]),
    "raw, no bound after the end": ("readRaw", (sample(358), sample(400), True), False, [sample(358), sample(359), 0]),
}


@pytest.mark.parametrize("read", DATE_READS.values(), ids=DATE_READS.keys())
def test_a_date_items_empty_values_are_0_with_their_quality(hda, read):
    q, _ = hda
    cid = connected(q)
    command, args, takes_form, expected = read
    empty = [v == 0 for v in expected]

    _, items = q(command, cid, ["Types.Date"], *args, *(["struct"] if takes_form else []), 10.0, nargout=2)
    values, qualities = items[0]["Value"].ravel(), items[0]["Quality"].ravel()
    assert values.tolist() == pytest.approx(expected, abs=1e-6)
    assert [bool(quality & (NO_DATA | NO_BOUND)) for quality in qualities] == empty
    if takes_form:
        for form in ("double", "cell"):
            _, _, matrix, matrix_qualities, _ = q(command, cid, ["Types.Date"], *args, form, 10.0, nargout=5)
            assert [np.ravel(v)[0] == 0 for v in matrix[:, 0]] == empty
            assert matrix_qualities[:, 0].tolist() == qualities.tolist()
