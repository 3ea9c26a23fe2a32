"""Each group's first value arrives once: many groups, each with one register
item and a DataChangeFcn, counted per group and against the number of item
values the simulated server handed out."""
import collections

from conftest import pump_until

GROUPS = 3000


def test_every_group_gets_its_first_value_once(connected, velmora, sim):
    sim.set_item_value("Registers.Int4", 7)
    start = sim.data_change_items
    seen = collections.defaultdict(list)

    def on_change(obj, event):
        data = event["Data"][0]
        seen[data["GroupName"]] += [int(i["Value"][0][0]) for i in data["Items"]]

    # The item is added with its default data type, which the plug-in then
    # names to the server: a scan may send the first value in between.
    for n in range(GROUPS):
        g = velmora("addgroup", connected, f"G{n}")
        g.DataChangeFcn = on_change
        velmora("additem", g, "Registers.Int4")
    assert pump_until(lambda: len(seen) == GROUPS)
    # A new value reaches every group after whatever the server still sent
    # of the first one; then both ends have counted everything.
    sim.set_item_value("Registers.Int4", 8)
    assert pump_until(lambda: all(v[-1] == 8 for v in seen.values())
                      and sum(map(len, seen.values())) == sim.data_change_items - start)
    twice = {name: values for name, values in seen.items() if values != [7, 8]}
    assert twice == {}
    assert sim.undelivered_callbacks == 0
