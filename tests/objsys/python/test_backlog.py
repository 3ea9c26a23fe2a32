"""A backlog of thousands of events whose callbacks process events
themselves: a callback is not re-entered by its own queued events, so every
event runs once, each property's in order, and the nesting stays bounded
however long the queue."""
import subprocess
import sys
import warnings

import pytest

import korvane


def drain():
    """Processes events until none is queued."""
    while korvane.pending_events():
        korvane.process_events()


@pytest.mark.parametrize("process", [
    lambda: korvane.process_events(),
    lambda: korvane.pause(0),
    lambda: korvane.pause(0.001),
], ids=["process_events", "pause(0)", "pause(0.001)"])
def test_callbacks_that_process_events_behind_a_backlog_run_each_event_once_in_order(widgets, process):
    first, second = widgets("create"), widgets("create")
    seen = {first: [], second: []}
    depth = [0, 0]  # now, deepest

    def callback(obj, event):
        seen[obj].append(int(event["Data"][0]["Number"]))
        depth[0] += 1
        depth[1] = max(depth)
        process()
        depth[0] -= 1

    first.DataFcn = callback
    second.DataFcn = callback
    widgets("fire", first, 1000, nargout=0)
    widgets("fire", second, 1000, nargout=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvane.HostWarning)  # no callback failed (no RecursionError)
        drain()
    assert seen[first] == seen[second] == list(range(1, 1001))
    assert depth[1] <= 2  # a callback of each widget at most


# 20,000 queued events whose callback processes events, with a recursion
# limit high enough that nothing but the process's stack would stop a
# nesting as deep as the queue.
DEEP_BACKLOG = """\
import sys
import korvane
sys.setrecursionlimit(200000)
widgets = korvane.load("kvobjtest")
w = widgets("create")
seen = []
def callback(obj, event):
    seen.append(int(event["Data"][0]["Number"]))
    korvane.process_events()
w.DataFcn = callback
widgets("fire", w, 20000, nargout=0)
while korvane.pending_events():
    korvane.process_events()
print(seen == list(range(1, 20001)), flush=True)
"""


def test_a_deep_backlog_does_not_nest():
    out = subprocess.run([sys.executable, "-c", DEEP_BACKLOG], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == ["True"], out.stdout + out.stderr[-3000:]
