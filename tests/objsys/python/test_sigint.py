"""SIGINT and the host's calls: a Ctrl-C that comes before a callback begins
leaves its event queued, the host makes a callback's object and event with
no Python code, a KeyboardInterrupt raised in the Python code that the host
runs on its own (naming a callable, issuing a call's warnings) reaches the
script, and a host call takes SIGINT as the
script set Python to take it (the default KeyboardInterrupt, ignored, or a
handler of the script's own that runs during the call)."""
import os
import random
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

import korvane


@pytest.fixture
def sigint_handler():
    """Sets Python's SIGINT handler for the test; the default comes back."""
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    yield lambda handler: signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGINT, signal.default_int_handler)


def presser(ready, then=None):
    """A thread that presses Ctrl-C once `ready` is set, then runs `then`."""
    def press():
        if ready.wait(60):
            os.kill(os.getpid(), signal.SIGINT)
            if then is not None:
                then()
    t = threading.Thread(target=press)
    t.start()
    return t


def number(event):
    return int(event["Data"][0]["Number"])


def recorder(seen, reset_handler=False):
    def record(obj, event):
        seen.append(number(event))
        if reset_handler:
            # Sets Python's handler again, as a library that saves and
            # restores it does: Python's C handler is SIGINT's action again.
            signal.signal(signal.SIGINT, signal.getsignal(signal.SIGINT))
    return record


RECORD = recorder([]).__code__


def count_an_interrupted_callback(e):
    """A callback whose code a KeyboardInterrupt interrupted has begun: its
    event is consumed, and counts as recorded (it may have been already)."""
    tb = e.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code is RECORD:
            seen, n = tb.tb_frame.f_locals["seen"], number(tb.tb_frame.f_locals["event"])
            if not seen or seen[-1] != n:  # two events in a row never share a number
                seen.append(n)
        tb = tb.tb_next


@pytest.mark.parametrize("reset_handler", [False, True])
def test_ctrl_c_between_callbacks_consumes_no_event(widgets, reset_handler):
    # Four lanes record the numbers of their events while Ctrl-C comes at
    # random points of the processing, one at a time: each one ends the
    # call that runs the events with KeyboardInterrupt, and the next Ctrl-C
    # comes only once that was caught. SIGINT is blocked on this thread
    # outside the call, so no KeyboardInterrupt lands in the test's own
    # lines. Every event must reach its callback, in order, except those
    # whose callback's code the KeyboardInterrupt interrupted. Also when
    # every callback sets Python's handler again.
    lanes = [[] for _ in range(4)]
    expected = [[] for _ in lanes]
    ws = []
    for seen in lanes:
        ws.append(widgets("create"))
        ws[-1].DataFcn = recorder(seen, reset_handler)

    def refill():
        for w, want in zip(ws, expected):
            widgets("fire", w, 50, nargout=0)
            want.extend(range(1, 51))

    presses, caught, failed = 300, threading.Semaphore(0), []
    main = threading.main_thread().ident

    def press():
        deadline = time.monotonic() + 120
        for _ in range(presses):
            target = sum(map(len, lanes)) + random.randint(0, 20)
            while sum(map(len, lanes)) < target and time.monotonic() < deadline:
                time.sleep(0.0002)
            signal.pthread_kill(main, signal.SIGINT)
            if not caught.acquire(timeout=60):
                failed.append("a Ctrl-C raised no KeyboardInterrupt")
                return

    sender = threading.Thread(target=press)
    block = {signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, block)
    try:
        sender.start()
        deadline = time.monotonic() + 180
        while sender.is_alive():
            assert time.monotonic() < deadline
            if korvane.pending_events() < 200:
                refill()
            try:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, block)
                korvane.process_events()
                signal.pthread_sigmask(signal.SIG_BLOCK, block)
            except KeyboardInterrupt as e:
                signal.pthread_sigmask(signal.SIG_BLOCK, block)
                count_an_interrupted_callback(e)
                caught.release()
    finally:
        sender.join()
        signal.pthread_sigmask(signal.SIG_UNBLOCK, block)
    assert failed == []
    assert not korvane.interrupt_pending()
    while korvane.pending_events():
        korvane.process_events()
    for seen, want in zip(lanes, expected):
        assert seen == want


@pytest.mark.parametrize("call", ["pause", "wait"])
def test_an_ignored_sigint_ends_no_call(widgets, w, sigint_handler, call):
    # Pressed while a callback runs inside the call: neither ends.
    sigint_handler(signal.SIG_IGN)
    started, sent = threading.Event(), threading.Event()
    ran = []

    def callback(obj, event):
        started.set()
        assert sent.wait(60)
        ran.append(number(event))
        if call == "wait":
            widgets("stopsoon", w, nargout=0)

    w.DataFcn = callback
    widgets("fire", w, 1, nargout=0)
    t = presser(started, sent.set)
    try:
        if call == "pause":
            outcome = korvane.pause(0)  # returns once the one callback returned
        else:
            w.start()
            outcome = w.wait(60)
    except BaseException as e:  # noqa: B036 (a KeyboardInterrupt is what is tested)
        outcome = e
    finally:
        t.join()
        w.DataFcn = None
    assert outcome == (None if call == "pause" else 0)
    assert ran == [1]
    assert not korvane.interrupt_pending()


class Stop(Exception):
    pass


@pytest.mark.parametrize("call", ["pause", "wait"])
@pytest.mark.parametrize("raised", [None, Stop, SystemExit, KeyboardInterrupt])
def test_a_scripts_own_sigint_handler_runs_during_the_call(widgets, w, sigint_handler, call, raised):
    # The handler runs during the call, in a callback's code or while the
    # call waits. When it returns the call goes on: the event it queues runs
    # in the same call, which that callback ends (a pause by SystemExit, a
    # wait by what it waits for). What it raises ends the call as a Ctrl-C
    # does and is raised by it; a wait reports a KeyboardInterrupt as its
    # own Ctrl-C.
    started = threading.Event()
    handled, after = [], []

    def handler(signum, frame):
        handled.append(signum)
        if raised is not None:
            raise raised("handler")
        widgets("fire", w, 1, nargout=0)

    def callback(obj, event):
        if not handled:
            started.set()
            return
        after.append(number(event))
        if call == "wait":
            widgets("stopsoon", w, nargout=0)
        else:
            sys.exit("went on")

    sigint_handler(handler)
    w.DataFcn = callback
    widgets("fire", w, 1, nargout=0)
    t = presser(started)
    outcome = None
    try:
        if call == "pause":
            korvane.pause(60)
        else:
            w.start()
            outcome = w.wait(60)
    except BaseException as e:  # noqa: B036 (the exits are what is tested)
        outcome = e
    finally:
        t.join()
        w.DataFcn = None
        sigint_handler(signal.default_int_handler)
    assert handled == [signal.SIGINT]
    if raised is None:
        assert after == [1]
        if call == "pause":
            assert isinstance(outcome, SystemExit) and outcome.code == "went on"
        else:
            assert outcome == 0
    elif raised is KeyboardInterrupt and call == "wait":
        assert isinstance(outcome, korvane.HostError) and outcome.identifier == "kvtest:wait:ctrlc"
        assert isinstance(outcome.__cause__, KeyboardInterrupt)
    else:
        assert type(outcome) is raised and outcome.args == ("handler",)
        assert after == []
    assert not korvane.interrupt_pending()
    w.stop()
    korvane.process_events()


def set_a_handler_and_the_old_one_back():
    """What plotting and other libraries do around their own work: Python's
    C handler is SIGINT's action again, whatever the handler."""
    old = signal.signal(signal.SIGINT, lambda signum, frame: None)
    signal.signal(signal.SIGINT, old)


def press_after(ready, presses=1):
    """A thread that presses Ctrl-C a second after each release of `ready`
    (a semaphore), by which time the callback that released it has returned
    (were it still running, the test would pass without testing its point).
    Presses no more once `ready` is not released within 60 s."""
    def press():
        for _ in range(presses):
            if not ready.acquire(timeout=60):
                return
            time.sleep(1)
            os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=press)
    t.start()
    return t


def test_a_callbacks_object_and_event_are_made_without_python_code(widgets, w):
    # The only Python code that runs is the callback's own: the host makes
    # its object and its event (a structure of structures) with none, so no
    # Ctrl-C can raise KeyboardInterrupt while the callback is prepared. The
    # event arrives as the dict of the structure's one element.
    seen, ran = [], []

    def record(obj, event):
        seen.append((obj, event))

    def profile(frame, event, arg):
        if event == "call":
            ran.append(frame.f_code)

    w.DataFcn = record
    widgets("fire", w, 2, nargout=0)
    sys.setprofile(profile)
    try:
        korvane.process_events()
    finally:
        sys.setprofile(None)
    assert ran == [record.__code__] * 2
    assert [(o, type(e), number(e)) for o, e in seen] == [(w, dict, 1), (w, dict, 2)]


class InterruptedOnce:
    """A callable object whose attributes that its own Python code looks up
    (__getattr__) raise KeyboardInterrupt the first time, as a Ctrl-C that
    lands there does; it has none of them."""

    def __init__(self):
        self.asked = []

    def __call__(self, *args):
        pass

    def __getattr__(self, name):
        self.asked.append(name)
        if len(self.asked) == 1:
            raise KeyboardInterrupt
        raise AttributeError(name)


def test_a_ctrl_c_while_the_host_names_a_callable_is_the_cause_of_the_calls_error(w):
    # The refusal of a callable as an enumeration's value names it, reading
    # its attributes: the call fails, and the Ctrl-C is the failure's cause.
    callable_object = InterruptedOnce()
    with pytest.raises(korvane.HostError) as e:
        w.Mode = callable_object
    assert e.value.identifier == "Korvane:property:invalidEnum"
    assert isinstance(e.value.__cause__, KeyboardInterrupt)
    assert callable_object.asked[0] == "__qualname__" and not korvane.interrupt_pending()


def test_a_ctrl_c_while_a_callbacks_failure_is_looked_at_ends_the_call(widgets, w, sigint_handler):
    # Whether a callback's exception came from the script's SIGINT handler
    # is told from the handler's code, read from a handler object's
    # attributes: the Ctrl-C raised there ends the call, and the callback's
    # failure is reported all the same.
    def fail(obj, event):
        raise ValueError("failed")

    w.DataFcn = fail
    widgets("fire", w, 1, nargout=0)
    sigint_handler(InterruptedOnce())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(KeyboardInterrupt):
            korvane.process_events()
    assert [c.message.identifier for c in caught] == ["Korvane:callback:error"]
    assert korvane.pending_events() == 0 and not korvane.interrupt_pending()


@pytest.mark.parametrize("nth", [2, 3], ids=["issuing the second warning", "noting the second warning"])
def test_a_ctrl_c_while_warnings_are_issued_wins_over_one_raised_as_an_error(widgets, w, monkeypatch, nth):
    # Two callbacks fail. With warnings as errors the call raises the first
    # failure's warning, and notes the second; a Ctrl-C while the second is
    # issued or noted (the warning's text is Python code) is raised instead,
    # the first warning its context.
    def fail(obj, event):
        raise ValueError("failed")

    texts = []
    text = korvane.HostWarning.__str__

    def interrupted(self):
        texts.append(self)
        if len(texts) == nth:
            raise KeyboardInterrupt
        return text(self)

    w.DataFcn = fail
    widgets("fire", w, 2, nargout=0)
    monkeypatch.setattr(korvane.HostWarning, "__str__", interrupted)
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvane.HostWarning)
        with pytest.raises(KeyboardInterrupt) as e:
            korvane.process_events()
    monkeypatch.undo()
    assert isinstance(e.value.__context__, korvane.HostWarning) and e.value.__context__ is texts[0]
    assert korvane.pending_events() == 0 and not korvane.interrupt_pending()


@pytest.mark.parametrize("setting", ["python", "own", "ignored"])
def test_sigint_follows_the_setting_after_a_callback_set_its_handler_back(widgets, w, sigint_handler, setting):
    # The first callback sets a handler and the old one back; the pause then
    # runs no callback until a Ctrl-C comes. With Python's handler the
    # Ctrl-C ends the pause with KeyboardInterrupt, long before its end; the
    # script's handler runs during the pause, which goes on (the callback of
    # the event the handler queues ends it); an ignored one ends nothing.
    handled, calls = [], []
    ready = threading.Semaphore(0)

    def handler(signum, frame):
        handled.append(signum)
        widgets("fire", w, 1, nargout=0)

    def callback(obj, event):
        calls.append(number(event))
        if len(calls) == 1:
            set_a_handler_and_the_old_one_back()
            ready.release()
        else:
            sys.exit("went on")

    if setting == "own":
        sigint_handler(handler)
    elif setting == "ignored":
        sigint_handler(signal.SIG_IGN)
    w.DataFcn = callback
    widgets("fire", w, 1, nargout=0)
    t = press_after(ready)
    outcome = None
    start = time.monotonic()
    try:
        korvane.pause(3 if setting == "ignored" else 60)
    except BaseException as e:  # noqa: B036 (the exits are what is tested)
        outcome = e
    finally:
        took = time.monotonic() - start
        t.join()
        w.DataFcn = None
    if setting == "python":
        # Ended by the Ctrl-C, not by its natural end followed by the
        # KeyboardInterrupt of Python's own handler.
        assert isinstance(outcome, KeyboardInterrupt) and calls == [1]
        assert took < 40
    elif setting == "own":
        assert handled == [signal.SIGINT] and calls == [1, 1]
        assert isinstance(outcome, SystemExit) and outcome.code == "went on"
    else:
        assert outcome is None and calls == [1]
    assert not korvane.interrupt_pending()


def test_sigint_follows_a_callback_that_switches_to_the_scripts_handler_and_back(widgets, w, sigint_handler):
    # Python's handler at first. A callback sets the script's own: a Ctrl-C
    # runs it during the pause, which goes on. The callback of the event the
    # handler queues sets Python's handler back: the next Ctrl-C ends the
    # pause with KeyboardInterrupt, long before its end.
    handled, calls = [], []
    ready = threading.Semaphore(0)

    def handler(signum, frame):
        handled.append(signum)
        widgets("fire", w, 1, nargout=0)

    def callback(obj, event):
        calls.append(number(event))
        signal.signal(signal.SIGINT, handler if len(calls) == 1 else signal.default_int_handler)
        ready.release()

    w.DataFcn = callback
    widgets("fire", w, 1, nargout=0)
    t = press_after(ready, presses=2)
    outcome = None
    start = time.monotonic()
    try:
        korvane.pause(60)
    except BaseException as e:  # noqa: B036 (a KeyboardInterrupt is what is tested)
        outcome = e
    finally:
        took = time.monotonic() - start
        t.join()
        w.DataFcn = None
    assert handled == [signal.SIGINT] and calls == [1, 1]
    assert isinstance(outcome, KeyboardInterrupt) and took < 40
    assert not korvane.interrupt_pending()


ACTION_OF_A_C_LIBRARY = """\
import ctypes, os, signal, time


class Sigaction(ctypes.Structure):  # the C library's struct sigaction
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * 16), ("flags", ctypes.c_int),
                ("restorer", ctypes.c_void_p)]


SA_SIGINFO = 4
action = Sigaction(handler={handler}, flags=SA_SIGINFO)
assert ctypes.CDLL(None).sigaction(signal.SIGINT, ctypes.byref(action), None) == 0
{call}
os.kill(os.getpid(), signal.SIGINT)
time.sleep(0.1)
print("went on")
"""


@pytest.mark.parametrize("handler", [signal.SIG_IGN, signal.SIG_DFL])
def test_sigint_after_a_call_keeps_an_action_that_a_c_library_set_with_siginfo(handler):
    # A library sets SIGINT's action in C, SIG_IGN or SIG_DFL with the flag
    # SA_SIGINFO (which the system disregards for them). After a host call a
    # SIGINT is taken as without one: ignored, or the process ends by it
    # (ThreadSanitizer's runtime drops it: the same without the call).
    def run(call):
        script = ACTION_OF_A_C_LIBRARY.format(handler=int(handler), call=call)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        return out.returncode, out.stdout, out.stderr

    status, printed, errors = run("import korvane\nkorvane.process_events()")
    assert (status, printed) == run("")[:2], errors
    if handler == signal.SIG_IGN:
        assert (status, printed) == (0, "went on\n")
