import os
import signal
import time

import pytest

import korvane
import kvsim

# The history is laid out in UTC; pinning the zone keeps local serial date
# numbers equal to UTC ones, so expected times are plain arithmetic.
os.environ["TZ"] = "UTC"
time.tzset()

# Ctrl-C as an interactive Python takes it, however pytest was started: a
# process started with SIGINT ignored (a background job of a shell, nohup)
# keeps it ignored under Python, and the tests that press Ctrl-C would wait
# in vain for what it does. Child processes then start with its default.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

PROGID = "Kvsim.HdaServer.1"


@pytest.fixture
def hda():
    """The quessen plug-in over a fresh simulated historian; every client is
    reset afterwards, and the test fails when host arrays were left alive."""
    kvsim.install_hda()
    sim = kvsim.hda_simulation()
    sim.clear_faults()
    sim.reset_browse_tree()
    sim.clear_call_log()
    plugin = korvane.load("quessen")
    before = korvane.live_arrays()
    yield plugin, sim
    sim.clear_faults()
    plugin("reset", nargout=0)
    korvane.set_interrupt_pending(False)
    assert korvane.live_arrays() == before
