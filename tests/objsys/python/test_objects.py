"""Host objects in Python through the test class "widget": properties as
attributes, methods as callables, callbacks as Python callables, events,
waits, timers and deletion."""
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import korvane


def host_error(fn):
    with pytest.raises(korvane.HostError) as e:
        fn()
    return e.value.identifier


def test_properties_are_attributes(w):
    assert isinstance(w, korvane.HostObject) and w.hostclass == "kvtest.widget"
    assert w.Rate == 0.5 and w.rate == 0.5 and w.Name == "W" and w.Mode == "on"
    w.Rate = 7
    w.Mode = "OFF"
    w.Limit = float("inf")
    assert (w.Rate, w.Mode, w.Limit) == (7.0, "off", float("inf"))
    w.UserData = np.arange(6.0).reshape(2, 3)
    assert w.UserData.shape == (2, 3)
    w.UserData = None
    assert w.UserData is None


@pytest.mark.parametrize(
    "name, value, identifier",
    [
        ("Rate", 101, "Korvane:property:outOfRange"),
        ("Bias", 1.5, "Korvane:property:invalidValue"),
        ("Mode", "sideways", "Korvane:property:invalidEnum"),
        ("Status", "running", "Korvane:property:readOnly"),
        ("Checked", 6, "kvtest:checked:tooBig"),
        ("Guarded", -1, "kvtest:guarded:negative"),
        ("NoSuchProperty", 1, "Korvane:property:unknown"),
    ],
)
def test_refused_values_carry_the_identifier(w, name, value, identifier):
    assert host_error(lambda: setattr(w, name, value)) == identifier


def test_read_only_while_running(w):
    w.Level = 2
    w.start()
    assert host_error(lambda: setattr(w, "Level", 3)) == "Korvane:property:readOnly"
    w.stop()
    w.Level = 3
    assert w.Level == 3


def test_get_and_set_take_dicts(w):
    everything = w.get()
    assert everything["Rate"] == 0.5 and everything["Status"] == "stopped"
    assert "DeviceSpecific" not in everything
    w.set({"Rate": 2, "Name": "pump"})
    w.set("Bias", -3)
    w.set(Count=4)
    assert (w.get("Rate"), w.Name, w.Bias, w.Count) == (2.0, "pump", -3.0, 4.0)
    settable = w.set()
    assert settable["Mode"] == ["on", "off"] and settable["Rate"] == []
    assert "Status" not in settable and "Level" in settable
    w.start()
    assert "Level" not in w.set()  # read-only while running
    w.stop()


def test_methods_are_callables(w):
    assert w.echo(21) == 42.0  # plain name finds "ryecho"
    assert w.ryecho("abc") == "ABC"
    assert w.long(7) == 7.0
    assert host_error(lambda: w.long(7.5)) == "ryx:method:invalidArguments"
    assert host_error(lambda: w.long(13)) == "kvtest:long:unlucky"
    assert w.GetToolbarName() == "WIDGET class."
    assert w.echo(21, nargout=2**31 - 1) == (42.0,)  # no room allocated for what no method fills
    with pytest.raises(AttributeError):
        w.nosuchmethod


def test_dir_and_refusals_use_the_names_and_inputs_of_the_call(widgets, w):
    names = dir(w)
    assert {"echo", "long", "start", "wait", "Rate", "GetToolbarName"} <= set(names)
    assert not {"ryecho", "rylong"} & set(names)
    # "count" reaches the property "Count", so "rycount" keeps its own name.
    assert "rycount" in names and "count" not in names and w.count == w.Count
    both = korvane.HostObjects([w, widgets("create")])
    for call, text in [
        (lambda: w.long(), "method 'long' accepts 0 argument(s)"),
        (lambda: w.long(7.5), "method 'long' accepts 1 argument(s)"),
        (lambda: w.rylong(1, 2), "method 'rylong' accepts 2 argument(s)"),
        (lambda: both.invoke("rycount", 1), "method 'rycount' accepts 1 argument(s)"),
    ]:
        with pytest.raises(korvane.HostError) as e:
            call()
        assert e.value.identifier == "ryx:method:invalidArguments" and text in e.value.message


def next_line():
    """The number of the caller's next line."""
    return sys._getframe(1).f_lineno + 1


def host_warning_places(fn):
    """Runs fn; returns the (file, line) of each host warning it issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fn()
    return [(c.filename, c.lineno) for c in caught if isinstance(c.message, korvane.HostWarning)]


def stop_and_fail(obj, event):
    """A timer callback that stops its widget's wait and then fails."""
    obj.stop()
    raise ValueError("late")


def test_a_warning_of_a_method_call_names_the_call(w):
    w.start()
    w.TimerFcn = stop_and_fail
    line = next_line()
    places = host_warning_places(lambda: w.wait(float("inf")))
    assert places == [(__file__, line)]


def test_warnings_issued_during_event_processing_name_the_call_or_the_callbacks_call(widgets, w):
    # The first event's callback fails: the call that ran it issues that
    # warning when it returns. The second's own host call issues its own
    # warning, at the callback's line, when that call returns.
    kvtest = korvane.load("kvtest")
    calls = []

    def callback(obj, event):
        calls.append(event)
        if len(calls) == 1:
            raise ValueError("first")
        obj.echo(1)
        calls.append(next_line())
        kvtest("warn", "kvtest:warn:fromCallback", "From the callback.")

    try:
        w.DataFcn = callback
        widgets("fire", w, 2, nargout=0)
        line = next_line()
        places = host_warning_places(lambda: korvane.process_events())
    finally:
        korvane.unload("kvtest")
    assert places == [(__file__, calls[-1]), (__file__, line)]


def test_warnings_as_errors_are_raised_by_the_call_that_caused_them(widgets, w):
    # Callbacks 1 and 3 fail. With warnings as errors the call that ran
    # them raises the first failure with the second as a note; the host calls
    # of the callbacks after a failure run clean, and nothing is left for a
    # later call to raise.
    seen = []

    def callback(obj, event):
        assert obj.echo(1) == 2.0
        seen.append(int(event["Data"][0]["Number"]))
        if seen[-1] in (1, 3):
            raise ValueError(f"callback {seen[-1]} failed")

    w.DataFcn = callback
    widgets("fire", w, 4, nargout=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvane.HostWarning)
        with pytest.raises(korvane.HostWarning) as e:
            korvane.process_events()
        assert seen == [1, 2, 3, 4]
        assert e.value.identifier == "Korvane:callback:error" and "callback 1 failed" in e.value.message
        [note] = e.value.__notes__
        assert note.startswith("Later in the same call: HostWarning: [Korvane:callback:error]")
        assert "callback 3 failed" in note
        korvane.process_events()
        assert w.echo(2) == 4.0


def test_a_call_that_warns_and_fails_raises_its_warning_with_its_error_as_a_note(w):
    def interrupt_and_fail(obj, event):
        korvane.set_interrupt_pending(True)  # the wait then fails with kvtest:wait:ctrlc
        raise ValueError("late")

    w.start()
    w.TimerFcn = interrupt_and_fail
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvane.HostWarning)
        with pytest.raises(korvane.HostWarning) as e:
            w.wait(float("inf"))
    w.TimerFcn = ""
    w.stop()
    assert e.value.identifier == "Korvane:callback:error"
    assert e.value.__notes__ == ["The call then failed: HostError: [kvtest:wait:ctrlc] Interrupted."]


def test_handles_pass_both_ways(widgets, w):
    a = widgets("create", w)
    b = widgets("create", w)
    assert w.echo(a) == a  # a handle passes to the host and comes back as the same object
    both = korvane.HostObjects([a, b])
    assert both.invoke("rycount") == 2.0


def test_callbacks_from_another_thread_run_only_when_events_are_processed(widgets, w):
    seen = []
    w.DataFcn = lambda obj, event: seen.append((obj, event["Type"], event["Data"][0]["Number"]))
    assert callable(w.DataFcn)
    widgets("fire", w, 3, nargout=0)
    assert seen == []
    assert korvane.pending_events() == 3
    assert korvane.process_events() == 3
    assert seen == [(w, "Data", 1.0), (w, "Data", 2.0), (w, "Data", 3.0)]


def test_raising_callback_becomes_a_warning(widgets, w):
    seen = []

    def callback(obj, event):
        seen.append(event["Data"][0]["Number"])
        if len(seen) == 1:
            raise ValueError("boom")

    w.DataFcn = callback
    widgets("fire", w, 2, nargout=0)
    with pytest.warns(korvane.HostWarning) as caught:
        korvane.process_events()
    assert seen == [1.0, 2.0]
    assert caught[0].message.identifier == "Korvane:callback:error"
    assert "boom" in str(caught[0].message)


def test_wait_returns_its_four_results(widgets, w):
    w.start()
    assert w.wait(0.05) == 1.0  # time-out
    widgets("stopsoon", w, nargout=0)
    assert w.wait(float("inf")) == 0.0  # completion from the other thread

    # Ctrl-C during the wait: the timer callback sends SIGINT to the process.
    w.start()
    w.TimerFcn = lambda obj, event: os.kill(os.getpid(), signal.SIGINT)
    assert host_error(lambda: w.wait(float("inf"))) == "kvtest:wait:ctrlc"  # the wait returned 2
    assert not korvane.interrupt_pending()

    # The object is deleted by a callback while the wait runs.
    w.TimerFcn = lambda obj, event: obj.delete()
    assert w.wait(float("inf")) == 3.0
    assert not w.isvalid()


def test_an_interrupt_honoured_by_a_wait_is_not_raised_again(w):
    w.start()
    w.TimerFcn = lambda obj, event: os.kill(os.getpid(), signal.SIGINT)
    assert w.wait(float("inf"), "status") == 2.0  # the method reports it; no KeyboardInterrupt
    assert not korvane.interrupt_pending()
    w.TimerFcn = ""
    w.stop()


def test_method_outputs_are_the_result_of_a_warning_raised_as_an_error(w):
    # The wait's output exists when the callback's warning, filtered into an
    # error, is raised: the warning carries it, and the fixture checks that
    # no array is left behind.
    w.start()
    w.TimerFcn = stop_and_fail
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvane.HostWarning)
        with pytest.raises(korvane.HostWarning) as e:
            w.wait(float("inf"))
    assert w.Status == "stopped"
    assert e.value.result == 0.0  # the wait completed


def test_timers_fire_at_their_period_and_stop_with_their_object(w):
    fired = []
    w.TimerPeriod = 0.02
    w.TimerFcn = lambda obj, event: fired.append(event["Type"])
    w.start()
    deadline = time.monotonic() + 60
    while len(fired) < 3 and time.monotonic() < deadline:
        korvane.pause(0.02)
    assert fired[:3] == ["Timer"] * 3
    w.delete()
    count = len(fired)
    korvane.pause(0.06)
    assert len(fired) == count


def test_pause_ends_on_ctrl_c(w):
    w.TimerPeriod = 0.01
    w.TimerFcn = lambda obj, event: os.kill(os.getpid(), signal.SIGINT)
    w.start()
    with pytest.raises(KeyboardInterrupt):
        korvane.pause(30)
    w.stop()


@pytest.mark.parametrize("call, report", [("pause", "KeyboardInterrupt"), ("wait", "kvtest:wait:ctrlc")])
def test_ctrl_c_during_a_callbacks_own_call_is_reported_by_that_call_once(widgets, w, call, report):
    # The first widget's callback pauses or waits; the second widget's, run
    # by that call, lets Ctrl-C be pressed while the call goes on. The call
    # reports it in its way; the callback handles that and goes on, meeting
    # no second KeyboardInterrupt, and the processing that runs it is not
    # ended.
    second = widgets("create")
    other = widgets("create")
    other.TimerPeriod = 60  # its timer plays no part: it only keeps the wait going
    other.start()
    pressable = threading.Event()
    seen = []

    def callback(obj, event):
        try:
            korvane.pause(60) if call == "pause" else other.wait(float("inf"))
        except KeyboardInterrupt:
            seen.append("KeyboardInterrupt")
        except korvane.HostError as e:
            seen.append(e.identifier)
        seen.append(sum(i for i in range(100000)))  # Python code after it

    w.DataFcn = callback
    second.DataFcn = lambda obj, event: pressable.set()
    widgets("fire", w, 1, nargout=0)
    widgets("fire", second, 1, nargout=0)
    presser = threading.Thread(target=lambda: pressable.wait(60) and os.kill(os.getpid(), signal.SIGINT))
    presser.start()
    try:
        ran = korvane.process_events()
    except KeyboardInterrupt:
        ran = "KeyboardInterrupt"
    finally:
        presser.join()
    other.stop()
    assert (ran, seen) == (1, [report, sum(range(100000))])  # the second ran inside the first
    assert not korvane.interrupt_pending()


# A backlog of events, then exit, whose exit routines include one that
# waits (and so processes events) after a plug-in's thread queued more, or
# with a timer overdue.
EXIT_WITH_CALLBACKS_DUE = """\
import korvane
widgets = korvane.load("kvobjtest")
w = widgets("create")
w.DataFcn = lambda obj, event: print("event", flush=True)
widgets("fire", w, 3, nargout=0)
{}
print("exiting", flush=True)
"""


@pytest.mark.parametrize("due", [
    'widgets("waitatexit", w, 2, nargout=0)',
    'w.TimerFcn = lambda obj, event: print("timer", flush=True); w.TimerPeriod = 0.001; w.start(); '
    'widgets("waitatexit", w, 0, nargout=0)',
], ids=["events queued during exit", "timer overdue"])
def test_exit_runs_no_callback_through_the_queue(due):
    out = subprocess.run([sys.executable, "-c", EXIT_WITH_CALLBACKS_DUE.format(due)], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["exiting"], out.stdout + out.stderr


def test_deletion_inside_a_command_waits_for_the_command(widgets, w):
    objects = korvane.live_objects()
    w.DataFcn = lambda obj, event: obj.delete()
    assert widgets("firenow", w) == 0.5  # the command still reads its object
    assert not w.isvalid() and korvane.live_objects() == objects - 1  # gone once it returned


def test_the_plugins_own_reset_in_a_callback_waits_for_the_calls_that_hold_the_object(widgets, w):
    # The plug-in destroys every widget and removes its class while its
    # command still holds w and the callback's frames hold it too.
    objects = korvane.live_objects()
    w.DataFcn = lambda obj, event: widgets("reset", nargout=0)
    assert widgets("firenow", w) == 0.5
    assert not w.isvalid() and korvane.live_objects() == objects - 2  # w and the product's node
    assert widgets("create").isvalid()  # the class comes again


def test_a_deletion_in_a_callback_takes_effect_when_the_callback_returns(widgets, w):
    # Two events in one pass of the host's event processing: the object the
    # first callback deletes is gone when the second one runs.
    other = widgets("create")
    live = []

    def data(obj, event):
        live.append(korvane.live_objects())
        if len(live) == 1:
            other.delete()

    w.DataFcn = data
    widgets("fire", w, 2, nargout=0)
    korvane.process_events()
    assert live == [live[0], live[0] - 1] and not other.isvalid()


@pytest.mark.parametrize("victim, at_once", [("other", True), ("child", False)])
def test_a_deletion_in_a_callback_waits_for_a_running_call_that_uses_the_object(widgets, w, victim, at_once):
    # A wait of w runs the callbacks: an object unrelated to w goes as the
    # callback that deleted it returns; one below w only once the wait ends.
    doomed = widgets("create", w) if victim == "child" else widgets("create")
    live = []

    def tick(obj, event):
        live.append(korvane.live_objects())
        if len(live) == 1:
            doomed.delete()
        elif len(live) == 2:
            widgets("stopsoon", obj, nargout=0)

    w.TimerFcn = tick
    w.TimerPeriod = 0.01
    w.start()
    assert w.wait(float("inf")) == 0.0
    widgets("join", nargout=0)
    assert live[1] == live[0] - (1 if at_once else 0)
    assert korvane.live_objects() == live[0] - 1 and not doomed.isvalid()


def test_deleted_objects_resolve_to_nothing(widgets, w):
    child = widgets("create", w)
    w.delete()
    assert not w.isvalid() and not child.isvalid()
    assert host_error(lambda: w.Rate) == "Korvane:object:deleted"
    assert host_error(lambda: w.echo(1)) == "Korvane:object:deleted"
    assert "deleted" in repr(w)


def test_deletion_leaves_nothing_behind(widgets):
    widgets("create").delete()  # the class and its product's node stay
    arrays, objects = korvane.live_arrays(), korvane.live_objects()
    w = widgets("create")
    w.UserData = np.ones((4, 4))
    w.DataFcn = lambda obj, event: None
    w.start()
    widgets("fire", w, 5, nargout=0)
    w.delete()
    assert korvane.pending_events() == 0
    korvane.pause(0.05)
    assert korvane.live_objects() == objects
    assert korvane.live_arrays() == arrays


def test_registered_python_class_wraps_objects(widgets):
    class Widget(korvane.HostObject):
        __slots__ = ()

        def double(self, x):
            return self.invoke("ryecho", x)

    korvane.register_class("kvtest.widget", Widget)
    try:
        w = widgets("create")
        assert isinstance(w, Widget) and w.double(4) == 8.0
    finally:
        korvane._object_classes.clear()


def test_other_python_threads_are_refused(w):
    import threading

    caught = []

    def worker():
        for op in (lambda: korvane.pause(0), lambda: w.Rate, lambda: setattr(w, "Rate", 1)):
            try:
                op()
            except korvane.HostError as e:
                caught.append((e.identifier, "come from the host thread" in e.message))

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert caught == [("Korvane:thread:notHostThread", True)] * 3
    assert w.Rate == 0.5


@pytest.mark.parametrize("how", ["warn", "fail"])
def test_what_settling_meets_is_reported_once_every_object_is_settled(widgets, how):
    # The second of three new objects warns or fails when it is handed its
    # user object: the third is settled all the same, each once, and the
    # warning (at the caller's line) or the error (with the objects as its
    # `result`) comes after.
    before = widgets("oopscalls")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if how == "warn":
            nodes = widgets("nodes", 3, how, 2)
        else:
            with pytest.raises(korvane.HostError) as e:
                widgets("nodes", 3, how, 2)
            assert e.value.identifier == "kvobjtest:node:oops" and e.value.message == "The node fails."
            nodes = e.value.result
    assert isinstance(nodes, korvane.HostObjects) and len(nodes) == 3
    assert all(n._id in korvane._settled for n in nodes)
    assert widgets("oopscalls") - before == 3
    warned = [(w.message.identifier, w.filename) for w in caught if isinstance(w.message, korvane.HostWarning)]
    assert warned == ([("kvobjtest:node:oops", __file__)] if how == "warn" else [])
