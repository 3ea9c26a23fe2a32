"""A script with a SIGINT handler of its own: a Ctrl-C during a pause or a
group's wait runs the handler during the call, and the call goes on."""
import os
import signal
import sys
import threading

import pytest

import korvane
from conftest import once_called


@pytest.mark.parametrize("call", ["pause", "wait"])
def test_a_scripts_own_sigint_handler_runs_during_the_call_which_goes_on(connected, velmora, call):
    # Ctrl-C is pressed once a data change ran inside the call. The data
    # changes after the handler ran end the call: a pause by SystemExit, the
    # wait by stopping the logging it waits for.
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Random.Real8")
    g.UpdateRate = 0.1
    in_call, started = threading.Event(), threading.Event()
    handled, after = [], []

    def on_change(obj, event):
        if not handled:
            if in_call.is_set():
                started.set()
            return
        after.append(event["Type"])
        if call == "pause":
            sys.exit("went on")
        if len(after) == 1:
            g.stop()

    g.DataChangeFcn = on_change
    if call == "wait":
        g.RecordsToAcquire = 100000
        g.start()
    previous = signal.signal(signal.SIGINT, lambda signum, frame: handled.append(signum))
    presser = threading.Thread(target=lambda: started.wait(60) and os.kill(os.getpid(), signal.SIGINT))
    presser.start()
    outcome = None
    try:
        in_call.set()
        if call == "pause":
            korvane.pause(60)
        else:
            g.wait(60)
    except BaseException as e:  # noqa: B036 (a KeyboardInterrupt is what is tested)
        outcome = e
    finally:
        presser.join()
        signal.signal(signal.SIGINT, previous)
        g.DataChangeFcn = None
    assert handled == [signal.SIGINT]
    assert after and set(after) == {"DataChange"}
    if call == "pause":
        assert isinstance(outcome, SystemExit) and outcome.code == "went on"
    else:
        assert outcome is None and g.Logging == "off"
    assert not korvane.interrupt_pending()


class Stop(Exception):
    pass


@pytest.mark.parametrize("raises", [False, True])
def test_a_scripts_own_sigint_handler_runs_during_a_blocked_server_request(connected, sim, raises):
    # The request waits for a server that does not answer, with no time-out:
    # the handler runs during it all the same. One that returns lets it go
    # on (here until the server answers); one that raises ends it with its
    # exception.
    connected.Timeout = float("inf")
    method = "IOPCBrowseServerAddressSpace::QueryOrganization"
    handled = []

    def handler(signum, frame):
        handled.append(signum)
        if raises:
            raise Stop()
        sim.hang_method(method, False)  # the server answers once the handler ran

    previous = signal.signal(signal.SIGINT, handler)
    sim.hang_method(method, True)
    outcome = None
    try:
        with once_called(sim, method, lambda: os.kill(os.getpid(), signal.SIGINT)):
            try:
                connected.namespace()
            except Stop as e:
                outcome = e
    finally:
        signal.signal(signal.SIGINT, previous)
        sim.hang_method(method, False)
    assert handled == [signal.SIGINT]
    assert isinstance(outcome, Stop) == raises
    assert not korvane.interrupt_pending()
