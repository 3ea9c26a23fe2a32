"""The korvane face doing the host class layer's part for the objects velmora
hands out: each is its own user object, and the object tree (Parent, a
client's Group, a group's Item) is kept without a hand-made "rysetoops"."""
import _signal
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

import pytest

import korvane
import kvsim
from conftest import host_warnings


def test_handed_out_objects_form_the_tree(velmora, sim):
    c = velmora("opcda", "localhost", kvsim.PROGID)
    c.connect()
    g1 = velmora("addgroup", c, "G1")
    g2 = velmora("addgroup", c, "G2")
    items = [velmora("additem", g1, n) for n in ("Registers.Int4", "Registers.Int2", "Registers.Real8")]
    assert c.Group == (g1, g2) and g1.Parent == c
    assert g1.Item == tuple(items) and all(i.Parent == g1 for i in items)
    assert g2.Item == ()
    # Doing the step again by hand, as older scripts do, changes nothing.
    g1.invoke("rysetoops", g1)
    assert g1.Item == tuple(items)
    # A deleted item leaves its group's list; the last one leaves it empty.
    items[1].delete()
    assert g1.Item == (items[0], items[2])
    items[0].delete()
    items[2].delete()
    assert g1.Item == ()
    # A group that "clonegroup" makes joins the tree too.
    copy = velmora("clonegroup", g2, "Copy")
    assert copy.Parent == c and c.Group == (g1, g2, copy)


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
        assert c.Group == tuple(groups)
        for g, kids in items.items():
            assert g.Item == tuple(kids), g.Name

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
    copy = velmora("clonegroup", more[0], "Copy")
    groups.append(copy)
    items[copy] = list(copy.Item)
    assert [i.ItemID for i in items[copy]] == [i.ItemID for i in items[more[0]]]
    check()
    assert not any(o.isvalid() for o in gone + their_items)


def test_a_list_of_children_is_a_sequence_whatever_its_count(connected, velmora):
    # Item and Group hold HostObjects with none, one or several children, with
    # the class layer on or off; Parent and a command's output stay one object.
    for layer in (False, True):
        korvane.class_layer(layer)
        try:
            g = velmora("addgroup", connected, f"G{layer}")
            assert g.Item == () and len(g.Item) == 0
            one = velmora("additem", g, "Registers.Int4")
            assert isinstance(one, korvane.HostObject)
            assert g.Item == ((one,) if layer else ())
            assert g.get("Item") == g.get()["Item"] == g.Item
        finally:
            korvane.class_layer(True)
    assert isinstance(one.Parent, korvane.HostObject)
    for it in g.Item:  # a one-item group can be walked and counted
        assert it.Parent == g
    c = velmora("opcda", "localhost", kvsim.PROGID)
    assert c.Group == ()
    alone = velmora("addgroup", c, "Alone")
    assert c.Group == (alone,) and isinstance(c.Group, korvane.HostObjects)


# A new client's Group before the process made any group, and again after a
# "reset" took the classes away: an empty list, counted and walked as one.
FRESH_CLIENT = """\
import korvane, kvsim
assert kvsim.install() == 0
korvane.class_layer({layer})
velmora = korvane.load("velmora")
for round in ("first", "after reset"):
    c = velmora("opcda", "localhost", kvsim.PROGID)
    print(round, type(c.Group).__name__, len(c.Group), [g for g in c.Group], c.get("Group") == ())
    velmora("addgroup", c, "G")
    velmora("reset")
"""


@pytest.mark.parametrize("layer", [True, False], ids=["layer on", "layer off"])
def test_a_new_clients_group_is_empty_before_the_process_made_a_group(velmora, layer):
    out = subprocess.run([sys.executable, "-c", FRESH_CLIENT.format(layer=layer)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"{r} HostObjects 0 [] True" for r in ("first", "after reset")]


def make_clone(velmora, source, nargout):
    return velmora("clonegroup", source, "Copy", nargout=nargout)


def join_public(velmora, source, nargout):
    source.makepublic()
    other = velmora("opcda", "localhost", kvsim.PROGID)
    other.connect()
    return velmora("addgroup", other, source.Name, "public", nargout=nargout)


@pytest.mark.parametrize("nargout", [1, 2])
@pytest.mark.parametrize("make", [make_clone, join_public], ids=["clone", "public"])
def test_the_items_a_command_makes_with_a_group_join_its_tree(connected, velmora, make, nargout):
    # The items made with the group stand in its Item in the order the
    # command gives them, whether or not the command handed them out, and a
    # write goes to them in that order.
    source = velmora("addgroup", connected, f"Source{make.__name__}{nargout}")
    for n in ("Registers.Int4", "Registers.Int2"):
        velmora("additem", source, n)
    out = make(velmora, source, nargout)
    group, returned = out if nargout == 2 else (out, None)
    items = group.Item
    assert [i.ItemID for i in items] == ["Registers.Int4", "Registers.Int2"]
    assert all(i.Parent == group for i in items) and group in group.Parent.Group
    if returned is not None:
        assert returned == items
    group.write([7, 8])
    assert [i.read("device")[0]["Value"][0][0] for i in items] == [7, 8]
    if make is join_public:
        owner, name = group.Parent, source.Name
        group.delete()
        source.delete()
        _, warned = host_warnings(lambda: owner.removepublicgroup(name))
        assert warned == []
        return
    # A clone takes more items: after those it was made with.
    added = velmora("additem", group, "Registers.Real8")
    assert group.Item == (*items, added) and added.Parent == group
    group.write([1, 2, 3.5])
    assert [i.read("device")[0]["Value"][0][0] for i in group.Item] == [1, 2, 3.5]
    items[0].delete()
    assert group.Item == (items[1], added)
    group.write([4, 5.5])
    assert [i.read("device")[0]["Value"][0][0] for i in group.Item] == [4, 5.5]


REGISTERS = ("Int1", "UInt1", "Int2", "UInt2", "Int4", "UInt4", "Int8", "UInt8", "Real4", "Real8")


def under_random_ctrl_c(command, presses):
    """Runs command(i) for i = 0, 1, ... while another thread presses Ctrl-C
    `presses` times at random points of the calls, each once the last one
    was taken: by a KeyboardInterrupt, or by a wait that ended the call with
    its Ctrl-C error. Every press must be taken. SIGINT is blocked on this
    thread outside the calls, so that none lands in the test's own lines."""
    main = threading.main_thread().ident
    taken, stop, lost = threading.Semaphore(0), threading.Event(), []
    spans = []  # the calls' durations: the presses spread over a few calls

    def press():
        for n in range(presses):
            time.sleep(random.uniform(0, 3 * statistics.mean(spans[-20:])))
            signal.pthread_kill(main, signal.SIGINT)
            if not taken.acquire(timeout=60):
                lost.append(n)
            if lost or stop.is_set():
                return

    sender = threading.Thread(target=press)
    block = {signal.SIGINT}
    i = 0
    switching = sys.getswitchinterval()
    # The presser gets the GIL as soon as it wants it: presses land in the
    # Python code of a call too, not only where the call lets the GIL go.
    sys.setswitchinterval(1e-4)
    signal.pthread_sigmask(signal.SIG_BLOCK, block)
    try:
        while sender.ident is None or sender.is_alive():
            try:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, block)
                start = time.monotonic()
                command(i)
                spans.append(time.monotonic() - start)
                signal.pthread_sigmask(signal.SIG_BLOCK, block)
            except KeyboardInterrupt:  # a wait's own Ctrl-C error too
                signal.pthread_sigmask(signal.SIG_BLOCK, block)
                taken.release()
            i += 1
            if len(spans) >= 5 and sender.ident is None:
                sender.start()
    finally:
        stop.set()
        taken.release()
        if sender.ident is not None:
            sender.join()
        signal.pthread_sigmask(signal.SIG_UNBLOCK, block)
        sys.setswitchinterval(switching)
    assert lost == [], "a Ctrl-C ended no call"


def test_what_a_command_made_stays_in_the_tree_when_a_ctrl_c_ends_it(connected, velmora):
    # additem, addgroup and clonegroup over and over under random Ctrl-Cs:
    # whichever way a call ended, what it made stands in the tree, once and
    # in order, so that Item matches what the group reads and writes, and
    # Group holds every live group.
    c = connected
    objects = korvane.live_objects()
    g = velmora("addgroup", c, "Items")
    source = velmora("addgroup", c, "Source")
    for n in ("Registers.Int4", "Registers.Int2"):
        velmora("additem", source, n)
    under_random_ctrl_c(lambda i: velmora("additem", g, "Registers." + REGISTERS[i % len(REGISTERS)]), 60)
    under_random_ctrl_c(lambda i: velmora("addgroup", c, f"A{i}"), 60)
    under_random_ctrl_c(lambda i: velmora("clonegroup", source, f"C{i}"), 60)
    groups = c.Group
    in_tree = len(groups) + sum(len(x.Item) for x in groups)
    assert korvane.live_objects() - objects == in_tree
    assert all(x.isvalid() and x.Parent == c for x in groups)
    names = [x.Name for x in groups]
    for prefix in "AC":
        made = [int(n[1:]) for n in names if n[0] == prefix]
        assert made == sorted(set(made))
    # The items in Item order are those the group reads and writes.
    ids = [i.ItemID for i in g.Item]
    assert ids == [e["ItemID"] for e in g.read("device")]
    values = [REGISTERS.index(n.split(".")[1]) + 1 for n in ids]
    g.write(values)
    assert [e["Value"][0][0] for e in g.read("device")] == values
    for x in groups:
        if x.Name[0] == "C":
            assert [i.ItemID for i in x.Item] == ["Registers.Int4", "Registers.Int2"]
            assert all(i.Parent == x for i in x.Item)
            x.write([7, 8])


def test_the_tree_stays_whole_under_ctrl_c_every_few_milliseconds(connected, velmora):
    # Commands made from a timer callback that sets a SIGINT handler and the
    # old one back (as plotting libraries do), and the same commands in
    # plain lines, while SIGINT comes every few milliseconds wherever the
    # script is: in a command, in the callback's Python code, in a property
    # read. After every read that a Ctrl-C did not end, Group lists every
    # live group that a command handed back, and Item is what the group
    # reads.
    c = connected
    g = velmora("addgroup", c, "Items")
    velmora("additem", g, "Registers.Int1")
    source = velmora("addgroup", c, "Source")
    for n in ("Registers.Int4", "Registers.Int2"):
        velmora("additem", source, n)
    made, names = [g, source], iter(range(10**6))
    main = threading.main_thread().ident
    stop = threading.Event()

    def press():
        while not stop.wait(random.uniform(0.001, 0.005)):
            signal.pthread_kill(main, signal.SIGINT)

    def commands():
        made.append(velmora("addgroup", c, f"A{next(names)}"))
        velmora("additem", g, "Registers." + REGISTERS[next(names) % len(REGISTERS)])
        made.append(velmora("clonegroup", source, f"C{next(names)}"))

    def on_timer(obj, event):
        old = signal.signal(signal.SIGINT, lambda signum, frame: None)
        signal.signal(signal.SIGINT, old)
        for _ in range(3):
            commands()

    def ended_by_ctrl_c(e):
        return isinstance(e, KeyboardInterrupt)  # a wait's own Ctrl-C error too

    # SIGINT is blocked on this thread outside the parts under test, so that
    # none lands in the test's own lines. Blocking it is the first call after
    # a part: one delivered before that raises there, in a try (the C
    # function is called, not signal.pthread_sigmask, a Python function whose
    # start would raise it first).
    block = {signal.SIGINT}
    checked, failures = 0, []
    sender = threading.Thread(target=press)
    _signal.pthread_sigmask(signal.SIG_BLOCK, block)
    try:
        sender.start()
        for i in range(300):
            outcome = None
            try:
                _signal.pthread_sigmask(signal.SIG_UNBLOCK, block)
                if i % 2:
                    c.TimerPeriod = 0.01
                    c.TimerFcn = on_timer
                    korvane.pause(0.03)
                else:
                    commands()
                _signal.pthread_sigmask(signal.SIG_BLOCK, block)
            except (KeyboardInterrupt, korvane.HostError) as e:
                try:
                    _signal.pthread_sigmask(signal.SIG_BLOCK, block)
                except KeyboardInterrupt:
                    pass
                outcome = e
            if outcome is not None and not ended_by_ctrl_c(outcome):
                raise outcome
            c.TimerFcn = None
            # Read until a read is whole, with no command between: a read that
            # a Ctrl-C ended must leave nothing that a later command mends.
            for _ in range(50):
                try:
                    _signal.pthread_sigmask(signal.SIG_UNBLOCK, block)
                    groups = c.Group
                    missing = [x for x in made if x.isvalid() and x not in groups]
                    items = [x.ItemID for x in g.Item]
                    read = [e["ItemID"] for e in g.read("device")]
                    _signal.pthread_sigmask(signal.SIG_BLOCK, block)
                except (KeyboardInterrupt, korvane.HostError) as e:
                    try:
                        _signal.pthread_sigmask(signal.SIG_BLOCK, block)
                    except KeyboardInterrupt:
                        pass
                    if not ended_by_ctrl_c(e):
                        raise
                    continue
                checked += 1
                if missing or items != read:
                    failures.append((i, missing, items, read))
                break
    finally:
        stop.set()
        sender.join()
        c.TimerFcn = None
        if signal.SIGINT in signal.sigpending():
            signal.sigwait(block)  # the last press, kept back meanwhile
        _signal.pthread_sigmask(signal.SIG_UNBLOCK, block)
    assert failures == [] and checked > 0


def test_a_keyboard_interrupt_anywhere_in_handing_over_a_list_leaves_it_whole(connected, velmora):
    # A KeyboardInterrupt raised at each line of the hand-over of a parent's
    # list of children in turn (as a Ctrl-C lands between two lines of
    # Python): the next read finds the list whole all the same.
    c = connected
    hand_over = korvane._hand_over.__code__
    for n in range(1, 100):
        g = velmora("addgroup", c, f"H{n}")
        lines = [0]

        def interrupt_at_line_n(frame, event, arg):
            if event == "line":
                lines[0] += 1
                if lines[0] == n:
                    raise KeyboardInterrupt
            return interrupt_at_line_n

        sys.settrace(lambda frame, event, arg: interrupt_at_line_n if frame.f_code is hand_over else None)
        try:
            c.Group
        except KeyboardInterrupt:
            pass
        finally:
            sys.settrace(None)
        assert g in c.Group, n
        if lines[0] < n:
            break  # the hand-over ran to its end: every line was tried
    assert n > 3
