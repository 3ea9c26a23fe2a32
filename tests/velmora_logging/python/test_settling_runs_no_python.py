"""Joining what a command made to the object tree ("settling") and turning a
call's outputs and a callback's event into Python values run no Python code:
no signal handler, and so no Ctrl-C, can land in the middle of them. A
KeyboardInterrupt raised wherever Python code runs during such a call leaves
the tree whole, and a call's outputs either reach the script or stay in the
engine."""
import sys

import pytest

import korvane
import kvsim

from conftest import logging_group, pump_until

TEXT = "\u00e9t\u00e9 \U0001f600"
LOG = (
    "DataChange: 20240315T143005.250\n"
    "Random.Real8, 1.5, Good: Non-specific, 20240315T143005.000\n"
    "Text, 'O''Neil, [x]', Uncertain, 20240315T143006.000\n"
    "DataChange: 20240315T143010.000\n"
    f"Text, '{TEXT}', Good: Non-specific, 20240315T143010.000\n"
)


def python_calls(fn, *args, **kwargs):
    """Runs fn(*args, **kwargs) under a profile; returns its result and the
    modules of the Python functions that ran during it, in order."""
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append(frame.f_globals.get("__name__"))

    sys.setprofile(profile)
    try:
        result = fn(*args, **kwargs)
    finally:
        sys.setprofile(None)
    return result, calls


ITEMS = ["Registers.Int4", "Registers.String", "Registers.Real8"]


def source_group(velmora, client, name="Source"):
    g = velmora("addgroup", client, name)
    for n in ITEMS:
        velmora("additem", g, n)
    return g


def join_public(velmora, client, source, nargout):
    source.makepublic()
    other = velmora("opcda", "localhost", kvsim.PROGID)
    other.connect()
    return other, ("addgroup", other, source.Name, "public")


def clone(velmora, client, source, nargout):
    return client, ("clonegroup", source, "Copy")


@pytest.mark.parametrize("nargout", [1, 2])
@pytest.mark.parametrize("make", [clone, join_public], ids=["clone", "public"])
def test_a_command_that_makes_a_group_with_items_runs_no_python_code(connected, velmora, make, nargout):
    # The group and its items are settled and handed out with no Python
    # code run: no KeyboardInterrupt can land in the middle.
    source = source_group(velmora, connected)
    owner, command = make(velmora, connected, source, nargout)
    out, calls = python_calls(velmora, *command, nargout=nargout)
    assert calls == []
    group, items = out if nargout == 2 else (out, None)
    assert group in owner.Group and group.Parent == owner
    assert [i.ItemID for i in group.Item] == ITEMS and all(i.Parent == group for i in group.Item)
    if items is not None:
        assert items == group.Item and isinstance(items, korvane.HostObjects)
    if make is join_public:
        name = source.Name
        group.delete()
        source.delete()
        owner.removepublicgroup(name)


def test_outputs_and_events_are_converted_without_python_code(connected, velmora, tmp_path):
    # opcread's structure of structures with text (non-ASCII, beyond the
    # basic plane), its cell outputs, and a logging group's records taken
    # with getdata, each converted with no Python code; then callbacks'
    # events, prepared with no Python code: the only Python code of the
    # pause is the script's.
    log = tmp_path / "run.olf"
    log.write_text(LOG, encoding="utf-8")
    s, calls = python_calls(velmora, "opcread", str(log))
    assert calls == []
    assert isinstance(s, korvane.StructArray) and s.shape == (2, 1) and len(s) == 2
    assert [e["Value"] for e in s[1]["Items"]] == [TEXT]
    # As StructArray.__init__ makes it: tuples of ints and of names, a dict
    # of every field per element.
    assert type(s.shape) is tuple and all(type(d) is int for d in s.shape)
    assert type(s.fields) is tuple and all(type(f) is str for f in s.fields)
    assert all(type(e) is dict and list(e) == list(s.fields) for e in s)
    assert s == korvane.StructArray(s.shape, s.fields, list(s)) and "StructArray(shape=(2, 1)" in repr(s)
    cells, calls = python_calls(velmora, "opcread", str(log), "datatype", "cell", nargout=5)
    assert calls == [] and list(cells[0].ravel()) == ["Random.Real8", "Text"]
    assert [v for v in cells[1].ravel() if isinstance(v, str)] == ["O'Neil, [x]", TEXT]

    g = logging_group(velmora, connected, items=("Random.Real8", "Registers.String"))
    g.RecordsToAcquire = 3
    g.start()
    g.wait(60)
    records, calls = python_calls(korvane._obj_invoke, [g._id], g.hostclass, "getdata", [3], 1)
    assert calls == [] and records.shape == (3, 1) and g.RecordsAvailable == 0
    assert [type(e["Items"]) for e in records] == [korvane.StructArray] * 3

    events = []

    def on_timer(obj, event):
        events.append((obj, event))

    connected.TimerPeriod = 0.01
    connected.TimerFcn = on_timer
    _, calls = python_calls(pump_until, lambda: len(events) >= 3, 60)
    connected.TimerFcn = None
    assert all(type(e) is dict and obj == connected for obj, e in events)
    assert "korvane" not in calls and not any(m.startswith("encodings") for m in calls)


def interrupting_at_line(n, count):
    """A trace function that raises KeyboardInterrupt at the n-th line of
    Python code run (counted in count[0]), as a Ctrl-C landing there does."""
    def trace(frame, event, arg):
        if event == "line":
            count[0] += 1
            if count[0] == n:
                raise KeyboardInterrupt
        return trace
    return trace


def interrupted_at_each_line(call):
    """Runs call() once for every line of Python code it runs, raising
    KeyboardInterrupt at that line; yields the outcome of each run (its
    result, or None when interrupted) until a run has no line left to
    interrupt, whose result it yields last."""
    for n in range(1, 10_000):
        count = [0]
        sys.settrace(interrupting_at_line(n, count))
        try:
            result = call()
        except KeyboardInterrupt:
            result = None
        finally:
            sys.settrace(None)
        yield n, result
        if count[0] < n:
            return


def test_a_keyboard_interrupt_anywhere_in_a_command_leaves_the_tree_whole(connected, velmora):
    # A KeyboardInterrupt at each line of Python code that runs during a
    # command that makes a group with items, in turn: what the command made
    # stands in the tree, once and in order.
    source = source_group(velmora, connected)
    objects = korvane.live_objects()
    for n, out in interrupted_at_each_line(lambda: velmora("clonegroup", source, "Copy")):
        groups = connected.Group
        assert korvane.live_objects() - objects == (len(groups) - 1) * (1 + len(ITEMS)), n
        for g in groups:
            assert [i.ItemID for i in g.Item] == ITEMS and all(i.Parent == g for i in g.Item), n
            assert [e["ItemID"] for e in g.read("device")] == ITEMS, n
    assert out in connected.Group


def test_a_keyboard_interrupt_anywhere_in_getdata_loses_no_record(connected, velmora):
    # Every line of Python code that runs during getdata (the script's
    # method call, before the records are taken) in turn raises
    # KeyboardInterrupt: the records stay in the engine, or all of them
    # reach the script.
    g = logging_group(velmora, connected, items=("Random.Real8", "Registers.String"))
    g.RecordsToAcquire = 4
    g.start()
    g.wait(60)
    for n, records in interrupted_at_each_line(lambda: g.getdata(4)):
        if records is None:
            assert g.RecordsAvailable == 4, n
    assert records.shape == (4, 1) and g.RecordsAvailable == 0
    assert [type(r["Items"]) for r in records] == [korvane.StructArray] * 4
