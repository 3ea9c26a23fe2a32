"""Callbacks follow the event log's order when the script's SIGINT handler
presses Ctrl-C, starts, stops or disconnects wherever the host runs it: in
real use just before a callback begins, while its event is prepared (the
host's own preparation runs no Python code). Ctrl-Cs come from a thread at
random moments of the call, and the handler acts at its first run, over
many rounds: the order must hold in every round, wherever it landed. (The
host's side of it, an event held back or dropped while prepared, is tested
deterministically in tests/objsys.)"""
import os
import random
import signal
import threading

import korvane
import pytest

from conftest import logging_group, pump_until, wait_for

ROUNDS = 12


class HandlerActs:
    """The script's SIGINT handler does `action` at its first run that does
    not interrupt one of `callbacks` (whose own record of the event it would
    cut short)."""

    def __init__(self, action, callbacks):
        self.action = action
        self.callbacks = {c.__code__ for c in callbacks}
        self.acted = False
        self.stop = threading.Event()

    def handler(self, signum, frame):
        if not self.acted and (frame is None or frame.f_code not in self.callbacks):
            self.acted = True
            self.action()

    def press(self):
        rng = random.Random()
        while not self.stop.wait(rng.uniform(0, 0.002)):
            os.kill(os.getpid(), signal.SIGINT)


def with_handler(action, callbacks, call):
    """Runs call() while a thread sends SIGINT every 0-2 ms to the handler
    of HandlerActs. A KeyboardInterrupt (the handler's, at most one) ends
    call(); the way out runs whole. Returns the HandlerActs."""
    h = HandlerActs(action, callbacks)
    old = signal.signal(signal.SIGINT, h.handler)
    thread = threading.Thread(target=h.press, daemon=True)
    try:
        thread.start()
        call()
    except KeyboardInterrupt:
        pass
    finally:
        while True:
            try:
                h.stop.set()
                thread.join()
                # Setting a handler runs the pending ones first.
                signal.signal(signal.SIGINT, lambda s, f: None)
                signal.signal(signal.SIGINT, old)
                break
            except KeyboardInterrupt:
                continue
    return h


def interrupt():
    raise KeyboardInterrupt("from the script's handler")


def run_to_its_end(g):
    """Starts a run that ends by itself; its Stop event stays queued, since
    nothing processes events meanwhile."""
    g.RecordsToAcquire = 3
    g.start()
    assert wait_for(lambda: g.Logging == "off" and korvane.pending_events() == 1)


def logged(client):
    return [e["Type"] for e in client.EventLog if e["Type"] in ("Start", "Stop")]


def settle_and_compare(client, groups, events):
    for g in groups:
        if g.isvalid() and g.Logging == "on":
            g.stop()
    assert pump_until(lambda: korvane.pending_events() == 0)
    assert events == logged(client)


@pytest.mark.parametrize("action", ["Ctrl-C, then start()", "start()"])
def test_the_queued_stop_of_a_run_comes_before_a_start_made_from_the_handler(connected, velmora, action):
    """A run's Stop is queued; the handler presses Ctrl-C (then the script
    starts the group again) or starts it itself, while the queued Stop is
    taken: the Stop comes first in both the callbacks and the event log."""
    events = []

    def record(obj, event):
        events.append(event["Type"])

    groups = []
    for n in range(ROUNDS):
        g = logging_group(velmora, connected, name=f"G{n}")
        groups.append(g)
        g.StartFcn = record
        g.StopFcn = record
        run_to_its_end(g)
        h = with_handler(interrupt if action.startswith("Ctrl-C") else g.start, [record], korvane.process_events)
        if action.startswith("Ctrl-C"):
            g.start()
        settle_and_compare(connected, groups, events)
        assert h.acted or events[-2:] == ["Start", "Stop"]


@pytest.mark.parametrize("action", ["stop", "disconnect"])
def test_a_stop_from_the_handler_during_start_comes_after_the_start(connected, velmora, action):
    events = []

    def record(obj, event):
        events.append(event["Type"])

    groups = []
    for n in range(ROUNDS):
        if connected.Status != "connected":
            connected.connect()
        g = logging_group(velmora, connected, name=f"G{n}")
        groups.append(g)
        g.RecordsToAcquire = float("inf")
        g.StartFcn = record
        g.StopFcn = record
        g.Name  # nothing left to hand over: the next host call is start's own
        def start():
            try:
                g.start()
            except korvane.HostError as e:
                # The handler disconnected before start's own call.
                assert action == "disconnect" and e.identifier == "opc:start:disconnected"

        with_handler(getattr(g if action == "stop" else connected, action), [record, start], start)
        settle_and_compare(connected, groups, events)


@pytest.mark.parametrize("acts_in", ["Stop", "Start"])
@pytest.mark.parametrize("action", ["stop", "disconnect"])
def test_a_stop_from_a_callback_of_start_begins_after_it(connected, velmora, action, acts_in):
    """A run's Stop is queued; start() raises it first, then the new run's
    Start. The Stop callback, or the new Start's, stops the group or
    disconnects as its first step: each callback begins (is recorded on
    entry) in the event log's order, the nested Stop after the callback it
    runs inside."""
    g = logging_group(velmora, connected)
    begun = []

    def record(obj, event):
        begun.append(event["Type"])
        if event["Type"] == acts_in and len(begun) > 1 and not acted:
            acted.append(True)
            getattr(g if action == "stop" else connected, action)()

    acted = []
    g.StartFcn = record
    g.StopFcn = record
    run_to_its_end(g)
    g.start()
    assert acted
    settle_and_compare(connected, [g], begun)
    assert begun == (["Start", "Stop"] if acts_in == "Stop" else ["Start", "Stop", "Start", "Stop"])
