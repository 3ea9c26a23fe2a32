"""The round trip of a server query through the host's Python face (median
and p99 over many calls, microseconds), beside its peer in the same run:

  query:  client.serveritempropids("Random.Int4") on a connected client
          (Python -> host method -> posting protocol -> server thread ->
          simulated server -> back -> host array -> Python);
  peer:   velmora("version"), a plug-in command that stays on the host
          thread (Python -> host -> plug-in -> back).

Run from the release build: PYTHONPATH=build/release/python
KORVANE_PLUGIN_PATH=build/release/plugins python3 bench/velmora_engine/request_roundtrip.py
"""
import time

import korvane
import kvsim

CALLS = 5000


def measure(fn):
    for _ in range(200):
        fn()
    us = []
    for _ in range(CALLS):
        t0 = time.perf_counter()
        fn()
        us.append((time.perf_counter() - t0) * 1e6)
    us.sort()
    return us[CALLS // 2], us[CALLS * 99 // 100]


kvsim.install()
velmora = korvane.load("velmora")
client = velmora("opcda", "localhost", kvsim.PROGID)
client.connect()
query = measure(lambda: client.serveritempropids("Random.Int4"))
peer = measure(lambda: velmora("version"))
client.disconnect()
velmora("reset", nargout=0)
print(f"query  median {query[0]:8.2f} us   p99 {query[1]:8.2f} us")
print(f"peer   median {peer[0]:8.2f} us   p99 {peer[1]:8.2f} us")
print(f"ratio query/peer (median) {query[0] / peer[0]:.2f}")
