import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import korvane

REPO = Path(__file__).resolve().parents[3]
UA_SERVER = REPO / "tests" / "ua_server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def tarnisk():
    before = korvane.live_arrays()
    plugin = korvane.load("tarnisk")
    yield plugin
    assert korvane.live_arrays() == before
    assert korvane.live_blocks() == 0


@pytest.fixture
def short_bound(monkeypatch):
    """Shortens every wait of the channel to 300 ms."""
    monkeypatch.setenv("TARNISK_TEST_WAIT_BOUND_MS", "300")
    return 0.3


class Counterparts:
    """node-opcua's server and discovery server (tests/ua_server), with what
    node-opcua's own client reported about them."""

    def __init__(self):
        if not (UA_SERVER / "node_modules" / "node-opcua").is_dir():
            pytest.skip("node-opcua is not installed (npm ci in tests/ua_server)")
        self.pki = tempfile.mkdtemp(prefix="kv-ua-pki-")
        # node runs without the sanitizer runtime this interpreter preloads.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        self.proc = subprocess.Popen(
            [str(UA_SERVER / "node"), "discovery_counterparts.js", str(free_port()), str(free_port()), self.pki],
            cwd=UA_SERVER, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env=env)
        deadline = time.monotonic() + 120
        for line in self.proc.stdout:
            if line.startswith("KV-READY "):
                self.report = json.loads(line[len("KV-READY "):])
                break
            if time.monotonic() > deadline:
                break
        else:
            raise RuntimeError("the node-opcua counterparts did not start")
        # node-opcua keeps logging; the pipe is drained so that it never blocks.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.server_url = self.report["serverUrl"]
        self.lds_url = self.report["ldsUrl"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.pki, ignore_errors=True)


@pytest.fixture(scope="session")
def counterparts():
    c = Counterparts()
    yield c
    c.close()


def process_resources():
    """Threads and open descriptors of this process."""
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))
