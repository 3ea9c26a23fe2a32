"""A group's DataChangeFcn that ends the script (sys.exit) or raises
KeyboardInterrupt, behind the group's wait and getdata, and a Ctrl-C while
the result of a call whose warning was raised as an error is made."""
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
    g = logging_group(velmora, connected, items=("Random.Real8",))
    g.RecordsToAcquire = 100000
    raised = []

    def interrupt(obj, event):
        raised.append(KeyboardInterrupt("why"))
        raise raised[-1]

    g.DataChangeFcn = interrupt
    g.start()
    with pytest.raises(korvane.HostError) as e:
        WAITS[call](g)
    g.DataChangeFcn = None
    g.stop()
    assert e.value.identifier == "opc:function:ctrlc"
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
