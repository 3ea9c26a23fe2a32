"""The korvane face doing the host class layer's part for the objects velmora
hands out: each is its own user object, and the object tree (Parent, a
client's Group, a group's Item) is kept without a hand-made "rysetoops"."""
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
