import os
import time
import warnings

import pytest

import korvane
import kvsim

PROGID = kvsim.PROGID


@pytest.fixture
def sim():
    assert kvsim.install() == 0
    s = kvsim.simulation()
    s.clear_faults()
    s.set_server_state(1)
    s.set_scan_rate(100.0)
    yield s
    s.clear_faults()


@pytest.fixture
def velmora():
    os.environ["SYSTEMROOT"] = os.path.join(os.environ["KV_BUILD_DIR"], "winroot")
    plugin = korvane.load("velmora")
    objects = korvane.live_objects()
    yield plugin
    plugin("reset", nargout=0)
    korvane.process_events()
    assert korvane.live_objects() <= objects


@pytest.fixture
def connected(sim, velmora):
    c = velmora("opcda", "localhost", PROGID)
    c.invoke("rysetoops", c)
    c.connect()
    return c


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


def pump_until(condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        korvane.process_events()
        time.sleep(0.005)
    return True
