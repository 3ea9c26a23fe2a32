import pytest

import korvane


@pytest.fixture
def kvtest():
    """The test plug-in, unloaded (and unlocked) after the test; the test
    fails if host arrays were left alive."""
    before = korvane.live_arrays()
    plugin = korvane.load("kvtest")
    yield plugin
    if plugin.locked:
        plugin("unlock", nargout=0)
    korvane.unload("kvtest")
    korvane.clearprefs()
    assert korvane.live_arrays() == before
    assert korvane.live_blocks() == 0
