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
