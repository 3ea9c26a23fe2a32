"""Processed reads over intervals without data: an empty interval comes back
as 0 with the quality "no data" and takes no other interval's value with it,
in the struct and the matrix forms."""
import numpy as np
import pytest

from test_quessen import connected, sample

AVERAGE = 3
GOOD_CALCULATED = 0xC0 | 0x80000  # OPC_QUALITY_GOOD | OPCHDA_CALCULATED
NO_DATA = 0x200000  # OPCHDA_NODATA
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
