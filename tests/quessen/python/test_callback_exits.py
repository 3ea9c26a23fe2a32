"""A host callback that ends the script (sys.exit) while a read waits on a
historian that does not answer: the read ends and the script exits with the
callback's status."""
import subprocess
import sys

from conftest import PROGID
from test_quessen import sample

EXIT_BEHIND_A_READ = """\
import sys
import korvane, kvsim
kvsim.install_hda()
sim = kvsim.hda_simulation()
q = korvane.load("quessen")
cid = int(q("createClient"))
q("connect", cid, "localhost", "{progid}", 10.0, nargout=0)
sim.block_method("IOPCHDA_SyncRead::ReadRaw")
widgets = korvane.load("kvobjtest")
w = widgets("create")
w.TimerPeriod = 0.01
w.TimerFcn = lambda obj, event: sys.exit(5)
w.start()
q("readRaw", cid, ["Signals.Ramp"], {start!r}, {end!r}, False, 60.0, nargout=2)
print("went on")
"""


def test_sys_exit_in_a_callback_ends_the_script_behind_a_read():
    script = EXIT_BEHIND_A_READ.format(progid=PROGID, start=sample(0), end=sample(5))
    out = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout, out.stderr) == (5, "", "")
