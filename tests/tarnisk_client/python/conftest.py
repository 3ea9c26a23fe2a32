import ctypes
import os
import sys
from pathlib import Path

import pytest

import korvane

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "ua_server"))
import ua_peers  # noqa: E402


@pytest.fixture
def tarnisk():
    before = korvane.live_arrays()
    plugin = korvane.load("tarnisk")
    yield plugin
    assert korvane.live_arrays() == before
    assert korvane.live_blocks() == 0


def set_wait_bound(plugin, msec):
    """The plug-in's test seam: the bound of every wait of its channels (0:
    the default)."""
    ctypes.CDLL(plugin.path).tarnisk_SetTestWaitBound(ctypes.c_uint(msec))


@pytest.fixture
def short_bound(tarnisk):
    """Shortens every wait of the channel to 300 ms."""
    set_wait_bound(tarnisk, 300)
    yield 0.3
    set_wait_bound(tarnisk, 0)


@pytest.fixture(scope="session")
def counterparts():
    """node-opcua's server and discovery server (tests/ua_server), with what
    node-opcua's own client reported about them."""
    if not ua_peers.installed():
        pytest.skip("node-opcua is not installed (npm ci in tests/ua_server)")
    c = ua_peers.DiscoveryCounterparts()
    yield c
    c.close()


def process_resources():
    """Threads and open descriptors of this process."""
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))
