"""A group's DataChangeFcn that ends the script (sys.exit) or raises
KeyboardInterrupt, behind the group's wait and getdata, a Ctrl-C while
the result of a call whose warning was raised as an error is made, and
exits out of the warnings a call shows: a SystemExit always wins."""
import subprocess
import sys
import warnings

import pytest

import korvane
from velmora_fixtures import logging_group

WAITS = {"wait": lambda g: g.wait(60), "getdata": lambda g: g.getdata(100000)}

EXIT_BEHIND_A_WAIT = """\
import sys
import korvane, kvsim
assert kvsim.install() == 0
kvsim.simulation().set_scan_rate(100.0)
velmora = korvane.load("velmora")
client = velmora("opcda", "localhost", kvsim.PROGID)
client.connect()
g = velmora("addgroup", client, "G")
velmora("additem", g, "Random.Real8")
g.UpdateRate = 0.1
g.RecordsToAcquire = 100000
g.DataChangeFcn = lambda obj, event: sys.exit(4)
g.start()
{call}
print("went on")
"""


@pytest.mark.parametrize("call", ["g.wait(60)", "g.getdata(100000)"])
def test_sys_exit_in_a_data_change_callback_ends_the_script_behind_a_wait(sim, tmp_path, call):
    path = tmp_path / "script.py"
    path.write_text(EXIT_BEHIND_A_WAIT.format(call=call))
    out = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout) == (4, ""), out.stderr
    assert "callback:error" not in out.stderr  # the exit is no failing callback


@pytest.mark.parametrize("call", WAITS)
def test_a_keyboard_interrupt_of_a_callback_is_the_cause_of_the_waits_ctrl_c_error(connected, velmora, call):
    """The wait's own Ctrl-C error is a KeyboardInterrupt: a retry loop that
    catches Exception does not swallow it."""
    g = logging_group(velmora, connected, items=("Random.Real8",))
    g.RecordsToAcquire = 100000
    raised = []

    def interrupt(obj, event):
        raised.append(KeyboardInterrupt("why"))
        raise raised[-1]

    g.DataChangeFcn = interrupt
    g.start()
    with pytest.raises(KeyboardInterrupt) as e:
        for _ in range(3):  # a retry loop
            try:
                WAITS[call](g)
            except Exception:
                continue
    g.DataChangeFcn = None
    g.stop()
    assert type(e.value) is korvane.HostInterrupt
    assert e.value.identifier == "opc:function:ctrlc"
    assert str(e.value) == f"[opc:function:ctrlc] {e.value.message}" and e.value.message
    assert e.value.__cause__ is raised[0]
    assert not korvane.interrupt_pending()


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
def test_an_exit_while_the_result_is_made_ends_the_call(connected, velmora, monkeypatch, kind):
    # getdata's warning is raised as an error; keeping the records it took
    # as its `result` meets a Ctrl-C (or an exit), which ends the call.
    # (Making them runs no Python code; setting the warning's attribute runs
    # the warning class's.)
    g = logging_group(velmora, connected, items=("Signals.Ramp",))
    g.RecordsToAcquire = 5
    g.start()
    g.wait(60)

    class Interrupted(korvane.HostWarning):
        def __setattr__(self, name, value):
            if name == "result":
                raise kind("while the result was made")
            super().__setattr__(name, value)

    monkeypatch.setattr(korvane, "HostWarning", Interrupted)
    with warnings.catch_warnings():
        warnings.simplefilter("error", korvane.HostWarning)
        with pytest.raises(kind) as e:
            g.getdata(50)  # more than were logged: "opc:getdata:earlystop"
    assert e.value.args == ("while the result was made",)
    assert isinstance(e.value.__context__, korvane.HostWarning)
    assert e.value.__context__.identifier == "opc:getdata:earlystop"
    assert not korvane.interrupt_pending()


class ShowWarning:
    """A warnings.showwarning that raises the next of `exits` for each
    warning shown, and nothing once they are used up."""

    def __init__(self, *exits):
        self.exits = list(exits)
        self.shown = 0

    def __call__(self, *args, **kwargs):
        self.shown += 1
        if self.exits:
            raise self.exits.pop(0)


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
def test_an_item_deleted_while_its_warning_raises_an_exit_leaves_its_group(connected, velmora, kind):
    g = logging_group(velmora, connected)
    g.RecordsToAcquire = float("inf")
    g.start()
    first, second = g.Item
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show = ShowWarning(kind(3))
        with pytest.raises(kind):
            first.delete()  # a logging group's item: "opc:start:invalidobj"
    assert show.shown == 1
    assert not first.isvalid()
    assert g.Item == (second,)
    korvane.pause(0.1)
    assert g.Item == (second,)
    g.stop()


def test_a_system_exit_out_of_a_warning_wins_over_a_keyboard_interrupt_before_it(connected, velmora):
    """reset's warnings (one per logging group deleted) meet a
    KeyboardInterrupt, then a SystemExit: the exit status comes out."""
    for name in ("G1", "G2"):
        g = logging_group(velmora, connected, name=name)
        g.RecordsToAcquire = float("inf")
        g.start()
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show = ShowWarning(KeyboardInterrupt("first"), SystemExit(3))
        with pytest.raises(BaseException) as e:  # a KeyboardInterrupt would end the session
            velmora("reset", nargout=0)
    assert show.shown >= 2
    assert type(e.value) is SystemExit and e.value.code == 3
    assert isinstance(e.value.__context__, KeyboardInterrupt)
    assert not korvane.interrupt_pending()


def test_a_system_exit_out_of_a_warning_wins_over_a_callbacks_keyboard_interrupt(connected, velmora):
    """A callback fails (a warning of the pause), the next raises
    KeyboardInterrupt and ends the pause; the warning shown then raises a
    SystemExit, which comes out."""
    g = logging_group(velmora, connected, items=("Random.Real8",))
    calls = []

    def callback(obj, event):
        calls.append(event)
        raise (ValueError("fails") if len(calls) == 1 else KeyboardInterrupt("second"))

    g.DataChangeFcn = callback
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = ShowWarning(SystemExit(3))
        with pytest.raises(BaseException) as e:  # a KeyboardInterrupt would end the session
            korvane.pause(60)
    g.DataChangeFcn = None
    assert len(calls) == 2
    assert type(e.value) is SystemExit and e.value.code == 3
    assert isinstance(e.value.__context__, KeyboardInterrupt)
    assert not korvane.interrupt_pending()
