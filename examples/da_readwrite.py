"""OPC DA with velmora: a group with items on the simulated server, read and
written synchronously (from the cache and from the device) and
asynchronously, with the completions arriving as Python callbacks."""
import time

import korvane
import kvsim

kvsim.install()

velmora = korvane.load("velmora")
client = velmora("opcda", "localhost", kvsim.PROGID)
client.connect()

group = velmora("addgroup", client, "ReadWrite")
names = ["Registers.Int4", "Registers.Real8", "Registers.String", "Random.Real4"]
items = [velmora("additem", group, name) for name in names]
for item in items:
    print(f"{item.ItemID:18} {item.DataType:8} canonical {item.CanonicalDataType:8} {item.AccessRights}")


def fmt(value):
    """A scalar item value as text (numbers arrive as 1-by-1 arrays)."""
    if value is None:
        return ""
    return str(value.ravel()[0]) if hasattr(value, "ravel") else str(value)


def show(title, result):
    print(title)
    for e in result:
        print(f"  {e['ItemID']:18} {fmt(e['Value']):24} {e['Quality']:20} {e['Error']}")


# Synchronous: write the three registers (not the read-only random item).
writable = korvane.HostObjects(items[:3])
writable.invoke("rywrite", [42, 3.25, "hello"])
show("Synchronous read from the device:", group.read("device"))
show("Synchronous read from the cache:", group.read())

# Asynchronous: the completions are queued and run while the host services
# events.
done = []


def on_event(obj, event):
    data = event["Data"][0]
    print(f"{event['Type']} (transaction {int(data['TransID'][0][0])})")
    for e in data["Items"]:
        print(f"  {e['ItemID']:18} {fmt(e.get('Value'))}")
    done.append(event["Type"])


group.WriteAsyncFcn = on_event
group.ReadAsyncFcn = on_event
writable.invoke("rywriteasync", [7, 6.5, "async"])
group.readasync()
deadline = time.monotonic() + 10
while len(done) < 2 and time.monotonic() < deadline:
    korvane.pause(0.05)

print("Event log:", [e["Type"] for e in client.EventLog])
client.disconnect()
velmora("reset", nargout=0)
