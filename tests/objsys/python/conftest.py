import pytest

import korvane


@pytest.fixture
def widgets():
    """The object test plug-in. After the test every widget is deleted and
    the test fails if host objects, arrays or events were left behind."""
    plugin = korvane.load("kvobjtest")
    plugin("reset", nargout=0)
    korvane.process_events()
    arrays, objects = korvane.live_arrays(), korvane.live_objects()
    yield plugin
    plugin("join", nargout=0)
    plugin("reset", nargout=0)
    korvane.process_events()
    assert korvane.pending_events() == 0
    assert korvane.live_objects() == objects
    assert korvane.live_arrays() == arrays


@pytest.fixture
def w(widgets):
    return widgets("create")
