import signal

import pytest

import korvane

# Ctrl-C as an interactive Python takes it, however pytest was started: a
# process started with SIGINT ignored (a background job of a shell, nohup)
# keeps it ignored under Python, and the tests that press Ctrl-C would wait
# in vain for what it does. Child processes then start with its default.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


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
