#!/usr/bin/python3
"""getEndpointConfig speed, fresh connection per call, in one run beside:

- node-opcua's client getEndpoints (connect, GetEndpoints, disconnect);
- a raw UA TCP client of ours (HEL, OPN, one MSG, CLO on blocking
  sockets): the floor the server allows;

all against the same local node-opcua server. Our figure is the whole cycle
through the host (korvane): platform and stack start, connect, request,
conversion, teardown. Also printed: the stack's start and stop alone and our
road without the host, to show where the rest of the time goes.

Needs the release build (cmake --preset release && cmake --build --preset
release -j4 --target tarnisk korvane tarnisk_discovery_floor) and npm ci in
tests/ua_server."""

import os
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KV_BUILD_DIR", REPO / "build" / "release"))
UA_SERVER = REPO / "tests" / "ua_server"
N = int(os.environ.get("KV_BENCH_CALLS", "300"))

sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(UA_SERVER))
os.environ.setdefault("KORVANE_PLUGIN_PATH", str(BUILD / "plugins"))
import korvane  # noqa: E402
import ua_peers  # noqa: E402


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kw).stdout


def main():
    with ua_peers.DiscoveryCounterparts() as server:
        url = server.server_url
        floor = str(BUILD / "bin" / "tarnisk_discovery_floor")

        tarnisk = korvane.load("tarnisk")
        for _ in range(10):
            tarnisk("getEndpointConfig", url, nargout=2)
        start = time.perf_counter()
        for _ in range(N):
            _, status = tarnisk("getEndpointConfig", url, nargout=2)
            assert int(status[0, 0]) == 0
        ours = (time.perf_counter() - start) / N * 1e6

        raw = float(run([floor, "raw", url, str(N)]))
        road = float(run([floor, "road", url, str(N)]))
        startstop = float(run([floor, "startstop", str(N)]))
        node_out = run([ua_peers.NODE, "bench_get_endpoints.js", url, str(max(N // 3, 20))], cwd=UA_SERVER)
        node = float([l for l in node_out.splitlines() if l.startswith("KV-RESULT ")][0].split()[1])

        print("getEndpointConfig, fresh connection per call, %d calls, mean per call:" % N)
        print("  ours through the host        %8.1f us" % ours)
        print("  ours without the host        %8.1f us" % road)
        print("    of which stack start/stop  %8.1f us" % startstop)
        print("  node-opcua client            %8.1f us" % node)
        print("  raw UA TCP floor             %8.1f us" % raw)
        print("ratio ours / node-opcua  %.2f" % (ours / node))
        print("ratio ours / raw floor   %.2f" % (ours / raw))


if __name__ == "__main__":
    main()
