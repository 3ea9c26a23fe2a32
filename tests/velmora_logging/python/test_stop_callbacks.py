"""A disconnect stops the logging of every group while the connection still
stands, so each group's Stop callback runs inside disconnect(). Whatever
that callback does ("reset", deleting the client, a group or an item,
disconnect, connect) the disconnect completes, what the callback did takes
effect, and nothing freed is used; also when the Stop callback runs inside
the deletion of the group's last item. Each case runs in a process of its
own (under the sanitizers in CI), so that a hang ends at a bound instead of
holding the suite, and a crash fails only its case."""
import json
import subprocess
import sys

import pytest

from conftest import PROGID, winroot

SCRIPT = """
import json, os, sys, time, warnings
import korvane, kvsim

action, trigger = sys.argv[1], sys.argv[4]
assert kvsim.install() == 0
sim = kvsim.simulation()
os.environ["SYSTEMROOT"] = sys.argv[2]
v = korvane.load("velmora")
c = v("opcda", "localhost", sys.argv[3])
c.invoke("rysetoops", c)
c.connect()
groups, items = [], []
for name in ("G1", "G2", "G3"):
    g = v("addgroup", c, name)
    items.append([v("additem", g, i) for i in ("Random.Real8", "Random.Int4")])
    g.UpdateRate = 0.02
    groups.append(g)
stops = []
again = []

def on_stop(obj, event):
    group = event["Data"][0]["GroupName"]
    stops.append(group)
    first = len(stops) == 1
    if action == "reset":
        v("reset", nargout=0)
    elif action == "delete client" and first:
        c.delete()
    elif action == "delete group":
        obj.delete()
    elif action == "delete item":
        items[int(group[1]) - 1][0].delete()
    elif action == "disconnect":
        c.disconnect()
    elif action == "connect":
        c.connect()
    elif action == "disconnect, connect" and first:
        c.disconnect()
        c.connect()
    elif action == "start, then reset":
        # Logging starts again at once (a logger that rotates its files)
        # while the connection stands; the second Stop of G1, at the end of
        # its clean-up, resets.
        if first:
            obj.start()
        else:
            v("reset", nargout=0)
    elif action == "start, connect, then reset":
        # As below; the new connection's own clean-up of a group still
        # logging runs its Stop callback, which resets.
        if c.Status == "connected" and not again:
            obj.start()
        elif not again:
            again.append(group)
            c.connect()
        else:
            v("reset", nargout=0)
    elif action == "start, then connect":
        # Logging starts again while the connection stands, and once the
        # connection has ended the callback connects anew.
        if c.Status == "connected":
            obj.start()
        else:
            c.connect()

for g in groups:
    g.StopFcn = on_stop
    g.start()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    if trigger == "disconnect":
        c.disconnect()
    else:  # the last items of G1 go: its logging stops
        for i in items[0]:
            i.delete()
    korvane.process_events()
deadline = time.monotonic() + 60
while sim.connection_count != (1 if c.isvalid() and c.Status == "connected" else 0):
    assert time.monotonic() < deadline, "a server connection stayed"
    time.sleep(0.01)
found = {
    "stops": sorted(stops),
    "client": c.Status if c.isvalid() else "deleted",
    "groups": [(g.Logging if g.isvalid() else "deleted") for g in groups],
    "items": [[i.isvalid() for i in row] for row in items],
    "server groups": sim.group_count,
    "warnings": sorted({w.message.identifier for w in caught if isinstance(w.message, korvane.HostWarning)}),
}
# Each group that is still there takes its server group with it when it is
# deleted: it knows whether it is on the server.
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for g in groups:
        if g.isvalid():
            g.delete()
deadline = time.monotonic() + 60
while sim.group_count and time.monotonic() < deadline:
    time.sleep(0.01)
found["server groups left"] = sim.group_count
print(json.dumps(found))
v("reset", nargout=0)
"""


def run_case(tmp_path, action, trigger):
    """Runs the script in a process of its own; returns its findings."""
    script = tmp_path / "stop_callback.py"
    script.write_text(SCRIPT)
    # A bound far above the few seconds a case takes in a sanitizer build:
    # it ends a case that hangs.
    out = subprocess.run([sys.executable, str(script), action, winroot(), PROGID, trigger],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "Sanitizer" not in out.stderr, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


OFF = ["off", "off", "off"]
ALL_ITEMS = [[True, True]] * 3
GONE = (["deleted"] * 3, [[False, False]] * 3)


@pytest.mark.parametrize("action, stops, client, groups_items, server_groups", [
    # The first callback's reset (or deletion of the client) takes the other
    # groups with it: the callbacks of deleted objects do not run.
    ("reset", ["G1"], "deleted", GONE, 0),
    ("delete client", ["G1"], "deleted", GONE, 0),
    ("delete group", ["G1", "G2", "G3"], "disconnected", GONE, 0),
    ("delete item", ["G1", "G2", "G3"], "disconnected", (OFF, [[False, True]] * 3), 0),
    ("disconnect", ["G1", "G2", "G3"], "disconnected", (OFF, ALL_ITEMS), 0),
    # The callback's connect comes after the disconnect began: it completes
    # that disconnect (the other groups' callbacks run inside it), then
    # makes a new connection, which stays, with the groups on the server.
    ("connect", ["G1", "G2", "G3"], "connected", (OFF, ALL_ITEMS), 3),
    # The callback's own disconnect ends the connection; its new connection
    # stays, with the groups on the server again.
    ("disconnect, connect", ["G1", "G2", "G3"], "connected", (OFF, ALL_ITEMS), 3),
    # A group whose Stop callback started it again stops once more at the
    # end of its clean-up, and that callback may end the client too.
    ("start, then reset", ["G1", "G1"], "deleted", GONE, 0),
    # The last Stop of G1 comes after the connection ended; its callback's
    # new connection takes the groups to the server again and stays.
    ("start, then connect", ["G1"] * 3 + ["G2"] * 3 + ["G3"] * 3, "connected", (["off", "on", "on"], ALL_ITEMS), 3),
    ("start, connect, then reset", ["G1"] * 3 + ["G2"] * 3 + ["G3"] * 2, "deleted", GONE, 0),
])
def test_a_stop_callback_inside_disconnect(tmp_path, action, stops, client, groups_items, server_groups):
    result = run_case(tmp_path, action, "disconnect")
    assert result["stops"] == stops
    assert (result["client"], (result["groups"], result["items"])) == (client, groups_items)
    assert result["server groups"] == server_groups
    assert result["server groups left"] == 0
    # Only the warnings of groups and items deleted while they logged.
    assert set(result["warnings"]) <= {"opc:start:invalidobj"}


def test_a_stop_callback_that_resets_when_the_last_item_of_its_group_goes(tmp_path):
    """The deletion of a logging group's last item stops its logging; its Stop
    callback's "reset" destroys the item's own group and client while the
    item is still being destroyed."""
    result = run_case(tmp_path, "reset", "delete items")
    assert result["stops"] == ["G1"]
    assert (result["client"], (result["groups"], result["items"])) == ("deleted", GONE)
    assert result["server groups"] == 0
