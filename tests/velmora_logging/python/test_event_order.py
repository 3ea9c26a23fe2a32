"""Callbacks follow the event log's order when Python code that the host runs
while it prepares a callback (a conversion, the class layer, in real use the
script's SIGINT handler) presses Ctrl-C, starts, stops or disconnects. Such a
point is reached with a profile hook: the first Python function the host
calls inside the host call, other than the callback itself."""
import sys

import korvane
import pytest

from conftest import logging_group, pump_until, wait_for


class FirstPythonCall:
    """A profile hook that runs `action` once, at the first Python function
    entered inside the next call of the builtin `host_call` (korvane's
    `process_events`, or `_obj_invoke` behind every method) that is not one
    of `callbacks`: a point where the host hands control to Python."""

    def __init__(self, host_call, action, callbacks):
        self.host_call, self.action = host_call, action
        self.callbacks = {c.__code__ for c in callbacks}
        self.inside = False
        self.fired = False

    def __call__(self, frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", None) == self.host_call:
            self.inside = True
        elif event in ("c_return", "c_exception") and getattr(arg, "__name__", None) == self.host_call:
            self.inside = False
        elif event == "call" and self.inside and frame.f_code not in self.callbacks:
            sys.setprofile(None)
            self.fired = True
            self.action()

    def __enter__(self):
        sys.setprofile(self)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)


def interrupt():
    raise KeyboardInterrupt("while the callback was prepared")


def run_to_its_end(g):
    """Starts a run that ends by itself; its Stop event stays queued, since
    nothing processes events meanwhile (the group's other callbacks are
    empty: it is the only event queued)."""
    g.RecordsToAcquire = 3
    g.start()
    assert wait_for(lambda: g.Logging == "off" and korvane.pending_events() == 1)


def logged(client):
    return [e["Type"] for e in client.EventLog if e["Type"] in ("Start", "Stop")]


@pytest.mark.parametrize("action", ["Ctrl-C, then start()", "start()"])
def test_the_queued_stop_of_a_run_while_its_callback_is_prepared(connected, velmora, action):
    """A Ctrl-C at the queued Stop's preparation leaves it queued and not
    delivered: the next start() raises it first. A start() made there raises
    it at once, and the Stop being prepared never begins."""
    g = logging_group(velmora, connected)
    events = []

    def record(obj, event):
        events.append(event["Type"])

    g.StartFcn = record
    g.StopFcn = record
    run_to_its_end(g)
    assert events == ["Start"]
    if action == "start()":
        with FirstPythonCall("process_events", g.start, [record]) as hook:
            korvane.process_events()
    else:
        with FirstPythonCall("process_events", interrupt, [record]) as hook:
            with pytest.raises(KeyboardInterrupt):
                korvane.process_events()
        assert events == ["Start"]
        g.start()
    assert hook.fired
    assert events == ["Start", "Stop", "Start"]
    g.stop()
    korvane.process_events()
    assert events == logged(connected) == ["Start", "Stop", "Start", "Stop"]


@pytest.mark.parametrize("action", ["stop", "disconnect"])
def test_a_stop_while_the_start_callback_is_prepared_comes_after_it(connected, velmora, action):
    g = logging_group(velmora, connected)
    g.RecordsToAcquire = float("inf")
    events = []

    def record(obj, event):
        events.append(event["Type"])

    g.StartFcn = record
    g.StopFcn = record
    g.Name  # nothing left to hand over: the next host call is start's own
    with FirstPythonCall("_obj_invoke", getattr(g if action == "stop" else connected, action), [record]) as hook:
        g.start()
    assert hook.fired
    assert g.Logging == "off"
    assert pump_until(lambda: len(events) == 2)
    korvane.process_events()
    assert events == logged(connected) == ["Start", "Stop"]
