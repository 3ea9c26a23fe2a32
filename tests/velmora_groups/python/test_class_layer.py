"""The korvane face doing the host class layer's part for the objects velmora
hands out: each is its own user object, and the object tree (Parent, a
client's Group, a group's Item) is kept without a hand-made "rysetoops"."""
import korvane
import kvsim


def test_handed_out_objects_form_the_tree(velmora, sim):
    c = velmora("opcda", "localhost", kvsim.PROGID)
    c.connect()
    g1 = velmora("addgroup", c, "G1")
    g2 = velmora("addgroup", c, "G2")
    items = [velmora("additem", g1, n) for n in ("Registers.Int4", "Registers.Int2", "Registers.Real8")]
    assert c.Group == (g1, g2) and g1.Parent == c
    assert g1.Item == tuple(items) and all(i.Parent == g1 for i in items)
    assert g2.Item is None
    # Doing the step again by hand, as older scripts do, changes nothing.
    g1.invoke("rysetoops", g1)
    assert g1.Item == tuple(items)
    # A deleted item leaves its group's list; the last one leaves it empty.
    items[1].delete()
    assert g1.Item == (items[0], items[2])
    items[0].delete()
    items[2].delete()
    assert g1.Item.size == 0
    # A group that "clonegroup" makes joins the tree too.
    copy = velmora("clonegroup", g2, "Copy")
    assert copy.Parent == c and c.Group == (g1, g2, copy)


def listed(value):
    """The objects of an Item or Group value: nothing (never set, or an
    empty array once the last one left), one object, or several."""
    if value is None or getattr(value, "size", None) == 0:
        return ()
    return (value,) if isinstance(value, korvane.HostObject) else tuple(value)


def test_lists_stay_right_across_many_adds_and_deletes(connected, velmora):
    # Item and Group hold the live children in order of creation, whatever
    # reaches the parent between the adds (a read, get(), nothing) and
    # wherever in the list the deleted ones were.
    c = connected
    kinds = ("Registers.Int4", "Registers.Real8", "Registers.String")
    groups = [velmora("addgroup", c, "Many"), velmora("addgroup", c, "Few")]
    many, few = groups
    items = {many: [], few: []}

    def add(n, g=many):
        for i in range(n):
            items[g].append(velmora("additem", g, kinds[i % len(kinds)]))
            if g is many and i % 20 == 0:  # adds to a second group in between
                items[few].append(velmora("additem", few, kinds[0]))

    def delete(objs):
        for o in objs:
            o.delete()
            for kids in (groups, *items.values()):
                if o in kids:
                    kids.remove(o)

    def check():
        assert listed(c.Group) == tuple(groups)
        for g, kids in items.items():
            assert listed(g.Item) == tuple(kids), g.Name

    add(1)
    check()
    add(199)
    check()
    assert many.get("Item") == many.get()["Item"] == tuple(items[many])
    delete([items[many][0], items[many][-1], *items[many][50:150:7]])
    check()
    add(60)
    check()
    # A read between deletions, and deleting all of a group's items.
    for o in items[many][10:14]:
        delete([o])
        check()
    delete(list(items[few]))
    check()
    # An item added with the class layer off does not join the list.
    korvane.class_layer(False)
    try:
        velmora("additem", many, kinds[0])
    finally:
        korvane.class_layer(True)
    add(5)
    check()
    # A deleted group leaves the client's list, its items with it; the
    # groups after it, and a clone made after, keep their order.
    more = [velmora("addgroup", c, f"G{i}") for i in range(6)]
    groups += more
    for g in more:
        items[g] = []
        add(3, g)
    check()
    gone = [many, more[2]]
    their_items = items.pop(many) + items.pop(more[2])
    delete(gone)
    groups.append(velmora("clonegroup", more[0], "Copy"))
    items[groups[-1]] = []
    check()
    assert not any(o.isvalid() for o in gone + their_items)
