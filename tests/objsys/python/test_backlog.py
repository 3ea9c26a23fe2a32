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


# One event on each of 3,000 widgets whose callback pauses: each pause runs
# another widget's event, so the callbacks nest one level per widget until
# the nesting cap, where a pause just waits its time and leaves the rest for
# the levels above. Run with Python's default recursion limit and with one
# high enough that only the process's stack would stop the nesting.
NESTED_PAUSES = """\
import sys
import warnings
import korvane
if {limit}:
    sys.setrecursionlimit({limit})
warnings.simplefilter("error", korvane.HostWarning)  # a failing callback fails the script
widgets = korvane.load("kvobjtest")
ws = [widgets("create") for _ in range(3000)]
seen = []
depth = [0, 0]  # now, deepest
def callback(obj, event):
    seen.append(obj)
    depth[0] += 1
    depth[1] = max(depth)
    korvane.pause(0)
    depth[0] -= 1
for w in ws:
    w.DataFcn = callback
    widgets("fire", w, 1, nargout=0)
while korvane.pending_events():
    korvane.process_events()
print(len(seen) == len(set(seen)) == 3000 and set(seen) == set(ws), depth[1] > 1, flush=True)
"""


@pytest.mark.parametrize("limit", [0, 20000], ids=["default recursion limit", "raised recursion limit"])
def test_callbacks_that_pause_nest_no_deeper_than_the_stack_allows(limit):
    out = subprocess.run([sys.executable, "-c", NESTED_PAUSES.format(limit=limit)], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == ["True True"], out.stdout + out.stderr[-3000:]
