"""OPC DA with velmora: logs a group to disk and memory for a few seconds,
takes the records as a matrix, reads the log file back with "opcread" and
shows that both agree."""
import os
import tempfile

import numpy as np

import korvane
import kvsim

kvsim.install()

velmora = korvane.load("velmora")
client = velmora("opcda", "localhost", kvsim.PROGID)
client.connect()

group = velmora("addgroup", client, "Logger")
for name in ["Signals.Ramp", "Signals.Sine", "Random.Int2"]:
    velmora("additem", group, name)
group.UpdateRate = 0.2
folder = tempfile.mkdtemp()
group.LoggingMode = "disk&memory"
group.LogToDiskMode = "overwrite"
group.LogFileName = os.path.join(folder, "logger.olf")
group.RecordsToAcquire = 15  # about three seconds
group.start()
group.wait(30)
print(f"logged {int(group.RecordsAcquired)} records to memory and to {group.LogFileName}")

ids, values, qualities, stamps = group.getdata(15, "double", nargout=4)
file_ids, file_values, file_qualities, file_stamps = velmora(
    "opcread", group.LogFileName, "datatype", "double", nargout=4)
print("items:", ", ".join(ids.ravel()))
for row in values[:5]:
    print("  " + "  ".join(f"{v:10.4f}" for v in row))
print("  ...")
same = (list(ids.ravel()) == list(file_ids.ravel()) and np.array_equal(values, file_values, equal_nan=True)
        and (qualities == file_qualities).all() and np.allclose(stamps, file_stamps, rtol=0, atol=1e-8))
print("memory log and log file agree:", same)
client.disconnect()
velmora("reset", nargout=0)
if not same:
    raise SystemExit(1)
