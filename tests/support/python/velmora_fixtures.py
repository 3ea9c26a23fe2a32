"""Fixtures and helpers shared by the Python tests of the OPC DA plug-in
(tests/velmora_client, tests/velmora_groups, tests/velmora_logging): the
simulated server, the plug-in with its leak checks, clients, and waits on
conditions. Each of those folders' conftest.py imports everything here."""
import contextlib
import os
import signal
import threading
import time
import warnings

import pytest

import korvane
import kvsim

PROGID = kvsim.PROGID
FLAT_PROGID = kvsim.FLAT_PROGID

# Ctrl-C as an interactive Python takes it, however pytest was started: a
# process started with SIGINT ignored (a background job of a shell, nohup)
# keeps it ignored under Python, and the tests that press Ctrl-C would wait
# in vain for what it does. Child processes then start with its default.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def winroot():
    return os.path.join(os.environ["KV_BUILD_DIR"], "winroot")


@pytest.fixture
def sim():
    """The simulated servers of this machine, running; afterwards its faults
    are cleared and it runs again with no groups (a test may stop it)."""
    assert kvsim.install() == 0
    s = kvsim.simulation()
    s.clear_faults()
    s.set_server_state(1)
    s.set_scan_rate(100.0)
    yield s
    s.clear_faults()
    s.set_server_state(1)
    # With every client gone, the groups left on the server are public ones,
    # which outlive their clients as on a real server: a restart drops them,
    # so that the next test starts with none whatever ran before it.
    if s.running and s.connection_count == 0 and s.group_count:
        s.stop()
    s.start()


@pytest.fixture
def velmora(sim):
    """The velmora plug-in; after the test every client is reset away and the
    test fails if host objects were left or a server connection stayed."""
    os.environ["SYSTEMROOT"] = winroot()
    plugin = korvane.load("velmora")
    objects = korvane.live_objects()
    yield plugin
    # A Ctrl-C that a failed test left pending is cleared first: it would
    # interrupt the clean-up and reach the next test.
    left_pending = korvane.interrupt_pending()
    korvane.set_interrupt_pending(False)
    plugin("reset", nargout=0)
    korvane.process_events()
    assert korvane.live_objects() <= objects
    assert wait_for(lambda: sim.connection_count == 0)
    assert not left_pending and not korvane.interrupt_pending()


@pytest.fixture
def client(velmora):
    c = velmora("opcda", "localhost", PROGID)
    c.invoke("rysetoops", c)
    return c


@pytest.fixture
def connected(client):
    client.connect()
    return client


def wait_for(condition, seconds=60.0, pump=False):
    """Polls a condition (with a deadline) for what another thread finishes;
    with `pump` the host runs its queued events meanwhile."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        if pump:
            korvane.process_events()
        time.sleep(0.005)
    return True


def pump_until(condition, seconds=60.0):
    """Lets the host run queued events until the condition holds."""
    return wait_for(condition, seconds, pump=True)


@contextlib.contextmanager
def once_called(sim, method, action):
    """Runs `action` on another thread once the simulated server has received
    a call of `method` (made inside the block, which may block in it)."""
    sim.clear_calls()

    def run():
        wait_for(lambda: any(m == method for m, _ in sim.calls()), 60)
        action()

    t = threading.Thread(target=run)
    t.start()
    try:
        yield
    finally:
        t.join()


def logging_group(velmora, client, items=("Random.Real8", "Random.Int4"), name="G"):
    """A group of `items` that updates every 20 ms, for logging."""
    g = velmora("addgroup", client, name)
    for i in items:
        velmora("additem", g, i)
    g.UpdateRate = 0.02
    return g


def host_error(fn):
    with pytest.raises(korvane.HostError) as e:
        fn()
    return e.value.identifier


def host_warnings(fn):
    """Runs fn; returns (result, identifiers of the host warnings issued)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn()
        korvane.process_events()
    return result, [w.message.identifier for w in caught if isinstance(w.message, korvane.HostWarning)]


class Recorder:
    """A Python callback that keeps the events it is given."""

    def __init__(self):
        self.events = []

    def __call__(self, obj, event):
        self.events.append(event)
