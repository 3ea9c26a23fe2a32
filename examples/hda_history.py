"""OPC HDA history through the quessen plug-in, against the bundled
simulated historian: lists the HDA servers of this machine, connects,
prints the historian's status, its aggregates and its browse tree, then
reads an hour of raw and processed history of two items and prints a small
table of each."""
import datetime as dt
import os
import time

import korvane
import kvsim

# The simulated history is laid out in UTC; show it in UTC too.
os.environ["TZ"] = "UTC"
time.tzset()

START = dt.datetime(2026, 12, 1)
ITEMS = ["Signals.Ramp", "Signals.Sine"]
AVERAGE = 3  # the standard aggregate id


def serial(t):
    """The host's serial date number of a datetime (days from year 0)."""
    midnight = dt.datetime(t.year, t.month, t.day)
    return t.toordinal() + 366 + (t - midnight).total_seconds() / 86400


def clock(x):
    """The time of day of a serial date number, to the second."""
    seconds = round((x - int(x)) * 86400)
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def print_tree(nodes, indent=""):
    for node in nodes:
        kind = "+" if node["NodeType"] == "branch" else "-"
        print(f"{indent}{kind} {node['Name']}  ({node['FullyQualifiedID']})")
        if node["Nodes"] is not None:
            print_tree(node["Nodes"], indent + "    ")


def main():
    kvsim.install_hda()
    hda = korvane.load("quessen")
    client = int(hda("createClient"))

    servers = hda("getServerList", client, "localhost", 10.0)
    print("HDA servers on localhost:")
    for s in servers:
        print(f"  {s['ServerID']:<22} {s['ServerDescription']}  [{s['HDASpecification']}]")
    progid = servers[0]["ServerID"]

    hda("connect", client, "localhost", progid, 10.0, nargout=0)
    status = hda("getStatus", client, 10.0)[0]
    print(f"\nConnected to {progid}: status {status['Status']!r}, version "
          f"{status['MajorVersion'].item()}.{status['MinorVersion'].item()}.{status['BuildNumber'].item()}, "
          f"vendor {status['VendorInfo']!r}")
    print(f"  server time {status['CurrentServerTime']}, started {status['ServerStartTime']}")

    aggregates = hda("getAggregateTypes", client, 10.0)
    print("\nAggregates:", ", ".join(f"{a['Name']} ({a['ID'].item()})" for a in aggregates))

    print("\nNamespace:")
    print_tree(hda("getNamespace", client, "", 0.0, 10.0))

    start, end = serial(START), serial(START + dt.timedelta(hours=1))
    codes, raw = hda("readRaw", client, ITEMS, start, end, False, 10.0, nargout=2)
    print(f"\nRaw history, {START:%Y-%m-%d %H:%M} to {START + dt.timedelta(hours=1):%H:%M} UTC "
          f"({len(raw[0]['Value'])} values per item; every 60th shown):")
    print(f"  {'time':<10}" + "".join(f"{item:>16}" for item in ITEMS))
    for row in range(0, len(raw[0]["Value"]), 60):
        print(f"  {clock(raw[0]['Timestamp'][row, 0]):<10}"
              + "".join(f"{raw[i]['Value'][row, 0]:>16.3f}" for i in range(len(ITEMS))))

    codes, ids, values, qualities, times = hda("readProcessed", client, ITEMS, start, end, 600.0, AVERAGE,
                                               "double", 10.0, nargout=5)
    print("\nProcessed history, 10-minute averages:")
    print(f"  {'interval':<10}" + "".join(f"{item:>16}" for item in ids.ravel()))
    for row in range(values.shape[0]):
        print(f"  {clock(times[row, 0]):<10}" + "".join(f"{values[row, i]:>16.3f}" for i in range(values.shape[1])))

    hda("disconnect", client, nargout=0)
    hda("deleteClient", client, nargout=0)
    hda("reset", nargout=0)


if __name__ == "__main__":
    main()
