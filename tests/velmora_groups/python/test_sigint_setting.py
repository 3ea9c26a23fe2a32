"""Ctrl-C keeps following Python's SIGINT setting after a callback set a
handler and the old one back, as plotting and other libraries do (Python's
C handler is then SIGINT's action again): in a getdata that waits for
records that never come, and in a server request with no time-out made in
the callback."""
import os
import signal
import sys
import threading
import time
import warnings

import pytest

import korvane
from conftest import once_called


def set_a_handler_and_the_old_one_back():
    old = signal.signal(signal.SIGINT, lambda signum, frame: None)
    signal.signal(signal.SIGINT, old)


@pytest.fixture
def sigint_setting():
    """Sets Python's SIGINT handler for the test; the one before comes back."""
    previous = signal.getsignal(signal.SIGINT)
    yield lambda handler: signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("setting", ["python", "own"])
def test_getdata_waiting_for_records_that_never_come(connected, velmora, sigint_setting, setting):
    # One register item that nobody writes: the group logs its first value
    # at most, and getdata(5) waits with no time-out. The client's first
    # timer callback, in that wait, sets a handler and the old one back; a
    # second later comes a Ctrl-C. With Python's handler it ends the wait as
    # a Ctrl-C does; the script's handler runs during the wait, and the stop
    # it makes ends the wait, which gives what there is. The timer's next
    # callback, 50 s on, stops the group as a backstop: a Ctrl-C that did
    # nothing would end there.
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Int4")
    g.UpdateRate = 0.05
    g.RecordsToAcquire = 100000
    started, handled, backstop = threading.Event(), [], []

    def on_timer(obj, event):
        if started.is_set():
            backstop.append(event["Type"])
            g.stop()
            return
        connected.TimerPeriod = 50
        set_a_handler_and_the_old_one_back()
        started.set()

    def handler(signum, frame):
        handled.append(signum)
        g.stop()

    sigint_setting(handler if setting == "own" else signal.default_int_handler)
    presser = threading.Thread(target=lambda: started.wait(60) and (time.sleep(1), os.kill(os.getpid(), signal.SIGINT)))
    presser.start()
    outcome = None
    start = time.monotonic()
    try:
        g.start()
        # Armed last: the first firing comes in getdata's wait.
        connected.TimerPeriod = 0.05
        connected.TimerFcn = on_timer
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # "opc:getdata:earlystop", when the first value came
            g.getdata(5)
    except (korvane.HostError, korvane.HostInterrupt) as e:
        outcome = e
    finally:
        took = time.monotonic() - start
        presser.join()
        connected.TimerFcn = None
    # Ended long before the backstop (a Ctrl-C that a callback took after the
    # backstop's firing also ends the wait as a Ctrl-C does).
    assert backstop == [] and took < 40
    if setting == "python":
        assert isinstance(outcome, korvane.HostInterrupt) and outcome.identifier == "opc:function:ctrlc"
        g.stop()
    else:
        assert handled == [signal.SIGINT]
        assert outcome is None or outcome.identifier == "opc:getdata:norecordsavailable"
    assert not korvane.interrupt_pending()


@pytest.mark.parametrize("setting", ["python", "own", "ignored"])
def test_a_request_without_time_out_made_in_a_callback(connected, sim, sigint_setting, setting):
    # A timer callback sets a handler and the old one back, then asks a
    # server that does not answer, with no time-out; a second after the
    # request reached the server comes a Ctrl-C. With Python's handler it
    # ends the request as a Ctrl-C does; the script's handler runs during
    # the request, which goes on (the handler lets the server answer); an
    # ignored one ends nothing. The presser lets the server answer as a
    # backstop once the callback has not finished within a minute: a
    # Ctrl-C that did nothing would end there (and the script's handler
    # would run only then).
    connected.Timeout = float("inf")
    method = "IOPCBrowseServerAddressSpace::QueryOrganization"
    handled, outcome = [], []
    done = threading.Event()

    def handler(signum, frame):
        handled.append(signum)
        sim.hang_method(method, False)

    def on_timer(obj, event):
        if outcome:
            return
        set_a_handler_and_the_old_one_back()
        try:
            connected.namespace()
            outcome.append(("answered", list(handled)))
        except korvane.HostInterrupt as e:
            outcome.append(("failed", e.identifier))
        done.set()
        sys.exit("callback done")

    def press():
        time.sleep(1)
        os.kill(os.getpid(), signal.SIGINT)
        if setting == "ignored" or not done.wait(60):
            sim.hang_method(method, False)

    sigint_setting({"python": signal.default_int_handler, "own": handler, "ignored": signal.SIG_IGN}[setting])
    sim.hang_method(method, True)
    connected.TimerPeriod = 0.05
    connected.TimerFcn = on_timer
    start = time.monotonic()
    try:
        with once_called(sim, method, press):
            with pytest.raises(SystemExit, match="callback done"):
                korvane.pause(120)
    finally:
        took = time.monotonic() - start
        connected.TimerFcn = None
        sim.hang_method(method, False)
    assert setting == "ignored" or took < 40
    if setting == "python":
        assert outcome == [("failed", "opc:function:ctrlc")]
    elif setting == "own":
        assert outcome == [("answered", [signal.SIGINT])]
    else:
        assert outcome == [("answered", [])]
    assert not korvane.interrupt_pending()
