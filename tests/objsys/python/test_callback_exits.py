"""What ends the event processing that runs a user callback: a SystemExit
or KeyboardInterrupt out of a callback reaches the caller as that very
exception (a wait that reports Ctrl-C with its own error yields to a
SystemExit and names the KeyboardInterrupt as its cause), through every
level of nested callbacks, and a Ctrl-C that lands between two callbacks
ends the pause before the next one runs on."""
import os
import signal
import subprocess
import sys
import threading
import time
import traceback
import warnings

import pytest

import korvane


def outcome(fn):
    """What fn returns, or the exception it raises, SystemExit included."""
    try:
        return fn(), None
    except BaseException as e:  # noqa: B036 (the exits are what is tested)
        return None, e


def frames(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


CALLS = {
    "pause": lambda w: korvane.pause(30),
    "process_events": lambda w: korvane.process_events(),
    "wait": lambda w: w.wait(30),  # reports Ctrl-C as "kvtest:wait:ctrlc"
    "wait for its status": lambda w: w.wait(30, "status"),  # reports Ctrl-C as the status 2
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("kind", [SystemExit, KeyboardInterrupt])
def test_an_exit_out_of_a_callback_ends_the_call_as_that_exception(widgets, w, kind, call):
    raised = []

    def leave(obj, event):
        raised.append(kind("why"))
        raise raised[-1]

    w.DataFcn = leave
    widgets("fire", w, 3, nargout=0)
    w.start()  # what the wait waits for: its end
    try:
        result, e = outcome(lambda: CALLS[call](w))
    finally:
        w.DataFcn = None
        w.stop()
    if kind is KeyboardInterrupt and call == "wait for its status":
        assert (result, e) == (2.0, None)  # the wait reported the Ctrl-C by its status
    elif kind is KeyboardInterrupt and call == "wait":
        assert isinstance(e, korvane.HostError) and e.identifier == "kvtest:wait:ctrlc"
        assert e.__cause__ is raised[0]
    else:
        assert e is raised[0] and e.args == ("why",)
        assert "leave" in frames(e)
    # One callback ran; the rest stays queued and no Ctrl-C is left.
    assert len(raised) == 1
    assert korvane.pending_events() == 2
    assert not korvane.interrupt_pending()
    korvane.process_events()



@pytest.mark.parametrize("kind", [SystemExit, KeyboardInterrupt])
def test_an_exit_out_of_a_callback_is_not_hidden_by_a_warning_raised_as_an_error(widgets, w, kind):
    # The first callback fails (a warning, raised as an error), the second
    # leaves: the pause raises the exit, the warning as its context.
    raised = []

    def fail_then_leave(obj, event):
        if not raised:
            raised.append(ValueError("fails"))
        else:
            raised.append(kind("why"))
        raise raised[-1]

    w.DataFcn = fail_then_leave
    widgets("fire", w, 2, nargout=0)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", korvane.HostWarning)
            _, e = outcome(lambda: korvane.pause(30))
    finally:
        w.DataFcn = None
    assert e is raised[1]
    assert isinstance(e.__context__, korvane.HostWarning) and "fails" in str(e.__context__)
    assert not korvane.interrupt_pending()

@pytest.mark.parametrize("caught", [False, True], ids=["passed on", "caught"])
def test_a_system_exit_leaves_each_level_of_nested_callbacks(widgets, w, caught):
    # w's callback pauses; the pause runs inner's callback, which exits. The
    # pause raises that SystemExit in w's callback, which ends the outer call
    # in turn unless it catches it.
    inner = widgets("create")
    seen = []

    def outer(obj, event):
        try:
            korvane.pause(30)
        except SystemExit as e:
            seen.append(e)
            if not caught:
                raise

    inner.DataFcn = lambda obj, event: sys.exit(3)
    w.DataFcn = outer
    widgets("fire", w, 1, nargout=0)
    widgets("fire", inner, 1, nargout=0)
    try:
        if caught:
            assert korvane.process_events() == 1
        else:
            with pytest.raises(SystemExit) as e:
                korvane.process_events()
            assert e.value is seen[0]
    finally:
        w.DataFcn = inner.DataFcn = None
    assert [e.code for e in seen] == [3]
    assert korvane.pending_events() == 0
    assert not korvane.interrupt_pending()


def test_ctrl_c_between_two_callbacks_ends_the_pause_before_the_next_runs_on(widgets, w):
    # Ctrl-C is pressed as the first callback returns: it lands in that
    # callback, between the two, or in the second (which would take ten
    # seconds, far longer than the signal takes on the slowest machine),
    # and in every case the pause ends before the second callback's body has
    # run to its end. Repeated, since where it lands is up to the threads.
    for _ in range(20):
        done = []
        last_line = threading.Event()

        def callback(obj, event):
            n = int(event["Data"][0]["Number"])
            if n == 1:
                done.append(n)
                last_line.set()
                return
            time.sleep(10)
            done.append(n)

        w.DataFcn = callback
        widgets("fire", w, 2, nargout=0)
        presser = threading.Thread(target=lambda: last_line.wait(60) and os.kill(os.getpid(), signal.SIGINT))
        presser.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                korvane.pause(30)
        finally:
            presser.join()
            w.DataFcn = None
        assert done == [1]
        assert not korvane.interrupt_pending()
        korvane.process_events()


EXIT_IN_A_CALLBACK = """\
import sys
import korvane
widgets = korvane.load("kvobjtest")
w = widgets("create")
w.DataFcn = lambda obj, event: sys.exit({code!r})
widgets("fire", w, 3, nargout=0)
korvane.pause(30)
print("went on")
"""


@pytest.mark.parametrize("source", ["file", "-c", "stdin"])
@pytest.mark.parametrize("code, status", [(3, 3), ("bye", 1)])
def test_sys_exit_in_a_callback_ends_the_script_with_its_status(tmp_path, source, code, status):
    script = EXIT_IN_A_CALLBACK.format(code=code)
    path = tmp_path / "script.py"
    path.write_text(script)
    command, stdin = {"file": ([str(path)], None), "-c": (["-c", script], None), "stdin": (["-"], script)}[source]
    out = subprocess.run([sys.executable, *command], input=stdin, capture_output=True, text=True, timeout=120)
    assert (out.returncode, out.stdout) == (status, ""), out.stderr
    assert out.stderr == ("bye\n" if code == "bye" else "")
