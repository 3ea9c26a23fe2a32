"""The OPC UA peers of this folder, started from Python: the node that runs
them (the file `node` beside this one decides which) and the discovery
counterparts (an OPC UA server and a local discovery server on 127.0.0.1)
used by the example, the benchmarks and the tests."""

import collections
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
NODE = str(HERE / "node")


def installed():
    """Whether `npm ci` (scripts/deps.sh) has installed node-opcua here."""
    return (HERE / "node_modules" / "node-opcua").is_dir()


def node_env():
    """The environment for node: without the sanitizer runtime that a test
    interpreter preloads, since node is not built with it."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PeerError(RuntimeError):
    """The peers did not start; the message ends with node's own error output."""


class DiscoveryCounterparts:
    """discovery_counterparts.js, running until close(). `report` holds what it
    printed when ready: its URLs and what node-opcua's own client saw."""

    STDERR_LINES = 40

    def __init__(self, start_bound_s=120):
        self.pki = tempfile.mkdtemp(prefix="kv-ua-peers-")
        self.report = None
        self._ready = threading.Event()
        self._stderr = collections.deque(maxlen=self.STDERR_LINES)
        self.proc = subprocess.Popen(
            [NODE, "discovery_counterparts.js", str(free_port()), str(free_port()), self.pki],
            cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            errors="replace", env=node_env())
        # Both pipes are drained for the peers' whole life, so that their
        # logging never blocks them.
        self._threads = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._threads:
            t.start()
        self._ready.wait(start_bound_s)
        if self.report is None:
            self.close()
            raise PeerError("the local OPC UA servers did not start; node said:\n" + "".join(self._stderr))
        self.server_url = self.report["serverUrl"]
        self.lds_url = self.report["ldsUrl"]

    def _read_stdout(self):
        for line in self.proc.stdout:
            if self.report is None and line.startswith("KV-READY "):
                self.report = json.loads(line[len("KV-READY "):])
                self._ready.set()
        self._ready.set()  # ended without being ready

    def _read_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        # A pipe is closed once its reader has seen its end: closing it while
        # a reader still waits in it (a grandchild holding it open) would wait
        # as long as that read.
        for t, pipe in zip(self._threads, (self.proc.stdout, self.proc.stderr)):
            t.join(20)
            if not t.is_alive():
                pipe.close()
        shutil.rmtree(self.pki, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
