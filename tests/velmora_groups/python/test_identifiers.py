"""Identifiers and texts the plug-in raises and warns with, driven through
the host: the connect's shutdown connection point, the one warning for
groups that cannot be added back, reads of an empty value, the order in
which "addgroup" checks its inputs, and what travels to the server."""
import os

import korvane
import kvsim
import pytest

from conftest import FLAT_PROGID, PROGID, host_error, host_warnings

E_FAIL = 0x80004005
E_NOINTERFACE = 0x80004002
CONNECT_E_ADVISELIMIT = 0x80040201
OPC_E_UNKNOWNITEMID = 0xC0040007


def issued(fn):
    """(identifier of the error or None, identifiers of the warnings)."""
    error = None

    def run():
        nonlocal error
        try:
            fn()
        except korvane.HostError as e:
            error = e.identifier

    _, warned = host_warnings(run)
    return error, warned


# The shutdown connection point: missing or refused fails the connect, a
# refused advise only warns.
@pytest.mark.parametrize("fault, error, warned", [
    (lambda s: s.set_interface_result("IConnectionPointContainer", E_NOINTERFACE),
     "opcda:connect:servererror", []),
    (lambda s: s.inject_error("IConnectionPointContainer::FindConnectionPoint", E_FAIL),
     "opcda:connect:servererror", []),
    (lambda s: s.refuse_advise("IOPCShutdown", CONNECT_E_ADVISELIMIT), None, ["opcda:connect:shutdown"]),
])
def test_the_shutdown_connection_point_at_connect(client, sim, fault, error, warned):
    fault(sim)
    assert issued(client.connect) == (error, warned)
    assert client.Status == ("disconnected" if error else "connected")


def test_groups_and_items_that_cannot_be_added_back_give_one_warning(client, velmora, sim):
    for name in ("A", "B"):
        g = velmora("addgroup", client, name)
        velmora("additem", g, "Registers.Int4")
        velmora("additem", g, "Registers.Real8")
    sim.set_item_error("Registers.Real8", OPC_E_UNKNOWNITEMID)
    _, warned = host_warnings(client.connect)
    assert warned == ["opc:function:addfailed"]


def test_reading_an_empty_value_warns_once_and_leaves_it_empty(connected, velmora):
    g = velmora("addgroup", connected, "G")
    for name in ("Errors.NoValue", "Registers.Int4", "Errors.NoValue"):
        velmora("additem", g, name)
    r, warned = host_warnings(lambda: g.read("device"))
    assert warned == ["opc:read:emptyvalue"]
    assert r[0]["Value"] is None and r[1]["Value"] is not None


# "addgroup" judges the type before the name, so a disconnected client
# refuses a public group whatever the name, and an unknown type warns before
# a bad name fails.
@pytest.mark.parametrize("args, error, warned", [
    ((5, "PUBLIC"), "opc:addpublicgroup:disconnected", []),
    ((5, "shared"), "opc:function:groupnamearg", ["opc:addgroup:invalidgrouptype"]),
    (("G", 5), "opc:function:groupnamearg", []),
    (("G", "shared"), None, ["opc:addgroup:invalidgrouptype"]),
])
def test_addgroup_checks_its_inputs_in_order(client, velmora, args, error, warned):
    objects = korvane.live_objects()
    assert issued(lambda: velmora("addgroup", client, *args)) == (error, warned)
    if error:
        assert korvane.live_objects() == objects


def test_opcda_with_further_inputs_makes_a_client_with_default_settings(velmora):
    c = velmora("opcda", "localhost", PROGID, "extra")
    assert (c.Host, c.ServerID) == ("", "")
    assert host_error(lambda: velmora("opcda", "localhost")) == "opc:opcda:invalidinputtype"


def test_logical_true_is_written_as_one(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Int2")
    g.write([True])
    assert sim.get_item_value("Registers.Int2")[0] == 1


def test_make_public_enables_the_subscription_after_reading_the_state(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    g.Subscription = "off"
    sim.clear_calls()
    g.makepublic()
    calls = [m for m, _ in sim.calls()]
    assert calls.index("IOPCGroupStateMgt::GetState") < calls.index("IOPCAsyncIO2::SetEnable")


def test_a_clone_copies_records_acquired(connected, velmora):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Random.Real8")
    g.UpdateRate = 0.02
    g.RecordsToAcquire = 2
    g.start()
    g.wait(60)
    copy = velmora("clonegroup", g, "Copy")
    assert copy.RecordsAcquired == 2 and copy.RecordsAvailable == 0


def test_index_mode_numbers_before_the_first_point_of_the_file_name(connected, velmora, tmp_path):
    (tmp_path / "my.data.olf").write_text("")
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Random.Real8")
    g.LoggingMode = "disk"
    g.LogToDiskMode = "index"
    g.LogFileName = str(tmp_path / "my.data.olf")
    g.start()
    g.stop()
    assert g.LogFileName == str(tmp_path / "my01.data.olf")
    assert os.path.exists(tmp_path / "my01.data.olf")


def test_flat_browse_asks_the_server_for_each_item_id(velmora, sim):
    c = velmora("opcda", "localhost", FLAT_PROGID)
    c.connect()
    flat = kvsim.simulation(flat=True)
    flat.clear_calls()
    leaves = c.namespace()
    asked = [m for m, _ in flat.calls()].count("IOPCBrowseServerAddressSpace::GetItemID")
    assert asked == len(leaves) > 0


def test_peekdata_takes_a_whole_count(connected, velmora):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Random.Real8")
    assert host_error(lambda: g.peekdata(1.5)) == "ryx:method:invalidArguments"
    assert g.peekdata(1) is not None


# A group interface the server refuses is named in the error, for a new
# group, a public group taken up and a clone.
@pytest.mark.parametrize("interface", ["IOPCGroupStateMgt", "IOPCItemMgt", "IOPCSyncIO", "IOPCAsyncIO2"])
@pytest.mark.parametrize("make, identifier", [
    (lambda velmora, client, source: velmora("addgroup", client, "New"), "opc:addgroup:servererror"),
    (lambda velmora, client, source: velmora("addgroup", client, "Shared", "public"),
     "opc:addpublicgroup:servererror"),
    (lambda velmora, client, source: velmora("clonegroup", source, "Copy"), "opc:clonegroup:servererror"),
], ids=["add", "public", "clone"])
def test_a_refused_group_interface_is_named(connected, velmora, sim, interface, make, identifier):
    source = velmora("addgroup", connected, "Shared")
    velmora("additem", source, "Registers.Int4")
    source.makepublic()  # removed again below: public groups outlive the test's client
    try:
        groups = sim.group_count
        sim.set_interface_result(interface, E_NOINTERFACE)
        with pytest.raises(korvane.HostError) as e:
            make(velmora, connected, source)
        assert (e.value.identifier, e.value.message) == (
            identifier, "Error occurred whilst querying interface IID_" + interface)
        sim.set_interface_result(interface, 0)
        # What was made is taken back; a clone without a state interface has
        # no handle to be removed by, and goes with its connection.
        if not (interface == "IOPCGroupStateMgt" and identifier.startswith("opc:clonegroup")):
            assert sim.group_count == groups
    finally:
        # Also after a failure, so that the next case can make "Shared"
        # public again.
        sim.set_interface_result(interface, 0)
        source.delete()
        connected.removepublicgroup("Shared")


QUERYING = "Error querying the server interfaces."
CALLBACK = "Error occurred whilst querying interface IID_IOPCDataCallback."
STATE = "Error occurred whilst retrieving server state information."


def throw_in(sim, call, on):
    """Makes `call` (a method, or QueryInterface for an interface) throw."""
    if "::" in call:
        sim.throw_in_method(call, on)
    else:
        sim.throw_in_query_interface(call, on)


# A server call that throws while a group's interfaces are connected is
# reported with the text of the step it threw in: the interface queries, the
# data callback's advise, the state read back and the subscription.
@pytest.mark.parametrize("call, text", [
    ("IOPCGroupStateMgt", QUERYING),
    ("IOPCItemMgt", QUERYING),
    ("IOPCSyncIO", QUERYING),
    ("IOPCAsyncIO2", QUERYING),
    ("IOPCPublicGroupStateMgt", QUERYING),
    ("IConnectionPointContainer", CALLBACK),
    ("IConnectionPointContainer::FindConnectionPoint", CALLBACK),
    ("IConnectionPoint::Advise", CALLBACK),
    ("IOPCGroupStateMgt::GetState", STATE),
    ("IOPCAsyncIO2::SetEnable", STATE),
])
@pytest.mark.parametrize("make, identifier", [
    (lambda velmora, client, source: velmora("addgroup", client, "New"), "opc:addgroup:serverexception"),
    (lambda velmora, client, source: velmora("addgroup", client, "Shared", "public"),
     "opc:addpublicgroup:serverexception"),
    (lambda velmora, client, source: velmora("clonegroup", source, "Copy"), "opc:clonegroup:serverexception"),
], ids=["add", "public", "clone"])
def test_a_server_fault_while_connecting_a_group_names_its_step(connected, velmora, sim, call, text, make,
                                                                identifier):
    source = velmora("addgroup", connected, "Shared")
    velmora("additem", source, "Registers.Int4")
    source.makepublic()  # removed again below: public groups outlive the test's client
    try:
        groups = sim.group_count
        throw_in(sim, call, True)
        with pytest.raises(korvane.HostError) as e:
            make(velmora, connected, source)
        throw_in(sim, call, False)
        assert (e.value.identifier, e.value.message) == (identifier, text)
        # What was made is taken back, except a clone whose handle could not
        # be read (no state interface, or no state): it goes with its
        # connection.
        if not (call.startswith("IOPCGroupStateMgt") and identifier.startswith("opc:clonegroup")):
            assert sim.group_count == groups
        velmora("addgroup", connected, "After")  # the client goes on working
    finally:
        throw_in(sim, call, False)
        source.delete()
        connected.removepublicgroup("Shared")


def test_a_server_fault_reading_the_state_of_a_group_made_public_names_the_step(connected, velmora, sim):
    g = velmora("addgroup", connected, "Shared")
    try:
        sim.throw_in_method("IOPCGroupStateMgt::GetState")
        with pytest.raises(korvane.HostError) as e:
            g.makepublic()
        sim.throw_in_method("IOPCGroupStateMgt::GetState", throw=False)
        assert (e.value.identifier, e.value.message) == ("opc:makepublic:serverexception", STATE)
    finally:
        sim.throw_in_method("IOPCGroupStateMgt::GetState", throw=False)
        g.delete()
        connected.removepublicgroup("Shared")


# Setting the clone's own client handle fails or throws: the clone is taken
# back from the server (its handle is known by then), and a throw is named
# by its step.
@pytest.mark.parametrize("fault, error", [
    (lambda s: s.inject_error("IOPCGroupStateMgt::SetState", E_FAIL),
     ("opc:clonegroup:servererror", "Error occurred whilst cloning group.")),
    (lambda s: s.throw_in_method("IOPCGroupStateMgt::SetState"), ("opc:clonegroup:serverexception", STATE)),
], ids=["fails", "throws"])
def test_a_clone_whose_handle_cannot_be_set_is_taken_back(connected, velmora, sim, fault, error):
    source = velmora("addgroup", connected, "Source")
    velmora("additem", source, "Registers.Int4")
    groups = sim.group_count
    fault(sim)
    with pytest.raises(korvane.HostError) as e:
        velmora("clonegroup", source, "Copy")
    sim.clear_faults()
    assert (e.value.identifier, e.value.message) == error
    assert sim.group_count == groups
    assert velmora("clonegroup", source, "Copy").Name == "Copy"  # the name is free again
