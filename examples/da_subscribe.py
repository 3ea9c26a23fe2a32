"""OPC DA with velmora: a data-change subscription on the simulated server,
printing each update for a few seconds."""
import time

import korvane
import kvsim

kvsim.install()

velmora = korvane.load("velmora")
client = velmora("opcda", "localhost", kvsim.PROGID)
client.connect()

group = velmora("addgroup", client, "Subscription")
for name in ["Signals.Ramp", "Signals.Sine", "Random.Int2"]:
    velmora("additem", group, name)
group.UpdateRate = 0.5
updates = 0


def on_change(obj, event):
    global updates
    data = event["Data"][0]
    stamp = data["LocalEventTime"].ravel()
    line = ", ".join(f"{e['ItemID']}={e['Value'].ravel()[0]:.2f}" for e in data["Items"])
    print(f"{int(stamp[3]):02d}:{int(stamp[4]):02d}:{stamp[5]:06.3f}  {line}")
    updates += len(data["Items"])


group.DataChangeFcn = on_change
end = time.monotonic() + 3
while time.monotonic() < end:
    korvane.pause(0.1)
print(f"{updates} item updates received")
client.disconnect()
velmora("reset", nargout=0)
