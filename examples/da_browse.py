"""OPC DA with velmora: lists the servers of the local (simulated) host,
connects to the simulated server, prints its status and a browse tree,
reads a few item properties and disconnects."""

import numpy as np

import korvane
import kvsim

# The simulated OPC DA servers of this machine, with the OPC Core
# Components that velmora looks for.
kvsim.install()

velmora = korvane.load("velmora")
print(velmora("versionstring"))

servers = velmora("opcserverinfo", "localhost")[0]
print("Servers on localhost:")
for progid, description in zip(servers["ServerID"].ravel(), servers["ServerDescription"].ravel()):
    print(f"  {progid:24} {description}")

client = velmora("opcda", "localhost", kvsim.PROGID)
client.Timeout = 10
client.connect()
print(f"\n{client.Name}: {client.Status}")

status = client.opcserverinfo()[0]
for field in ["VendorInfo", "ServerStatus", "SoftwareVersion", "StartTime", "CurrentTime"]:
    print(f"  {field:16} {status[field]}")
print("  Interfaces      ", ", ".join(status["SupportedInterfaces"].ravel()))


def show(tree, indent=2):
    if tree is None:
        return
    for node in tree:
        marker = "+" if node["NodeType"] == "branch" else "-"
        print(" " * indent + f"{marker} {node['Name']}  ({node['FullyQualifiedID']})")
        show(node["Nodes"], indent + 2)


print("\nAddress space below 'Signals' and two levels of 'Deep':")
show(client.namespace(["startitemid", "Signals"]))
show(client.namespace(["startitemid", "Deep", "depth", 2.0]))

print("\nItem properties of Registers.Real8:")
props = client.serveritemprops("Registers.Real8", np.array([1.0, 2, 3, 4, 5, 6]))
for p in props:
    value = p["PropValue"]
    if isinstance(value, np.ndarray):
        value = value.ravel().tolist()
    print(f"  {int(np.ravel(p['PropID'])[0]):3} {p['PropDescription']:26} {value}")

client.disconnect()
print(f"\n{client.Name}: {client.Status}")
velmora("reset", nargout=0)
