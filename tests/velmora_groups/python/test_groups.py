"""Groups and items of the OPC DA plug-in as a user drives them through the
host: "addgroup", "additem", "clonegroup", the group and item properties and
checks, synchronous and asynchronous reads and writes, refresh and cancel,
and the callbacks that reach Python as host events."""
import numpy

import pytest

import korvane
from conftest import PROGID, Recorder, host_error, host_warnings, pump_until, wait_for

E_FAIL = 0x80004005
OPC_E_BADTYPE = 0xC0040004
OPC_E_UNKNOWNITEMID = 0xC0040007
OPC_E_DUPLICATENAME = 0xC004000C
CONNECT_E_ADVISELIMIT = 0x80040201


def items_of(result):
    return list(result)


# ---- Creating groups and items ------------------------------------------------


def test_a_new_group_and_item_have_their_defaults(client, velmora):
    g = velmora("addgroup", client, "G")
    expected = {"Name": "G", "Active": "on", "Subscription": "on", "UpdateRate": 0.5, "DeadbandPercent": 0.0,
                "TimeBias": 0.0, "GroupType": "private", "Logging": "off", "LoggingMode": "memory",
                "LogToDiskMode": "index", "RecordsToAcquire": 120.0, "RecordsAcquiredFcnCount": 20.0,
                "RecordsAvailable": 0.0, "RecordsAcquired": 0.0, "CancelAsyncFcn": "opccallback",
                "ReadAsyncFcn": "opccallback", "WriteAsyncFcn": "opccallback", "DataChangeFcn": "",
                "Type": "dagroup", "LogFileName": "opcdatalog.olf"}
    for name, value in expected.items():
        assert g.get(name) == value, name
    i = velmora("additem", g, "Registers.Int4", "double", "off")
    assert (i.ItemID, i.DataType, i.Active, i.AccessRights, i.ScanRate, i.Type) == (
        "Registers.Int4", "double", "off", "none", 0.0, "daitem")
    assert (i.Quality, i.QualityID, i.Value, i.TimeStamp) == ("Bad: Out of Service", 28.0, None, None)
    g.TimeBias = -1440
    g.TimeBias = 1440
    assert host_error(lambda: setattr(g, "TimeBias", 1.5)) == "opc:setservertimebias:invalidvalue"
    assert g.TimeBias == 1440
    g.UpdateRate = 2840207.36
    g.LogFileName = "log"
    assert g.LogFileName == "log.olf"
    g.LogFileName = "a.b"
    assert g.LogFileName == "a.b"
    assert host_error(lambda: setattr(g, "LogFileName", "")) == "opc:logfilename:invalid"


def test_a_group_made_while_disconnected_reaches_the_server_on_connect(client, velmora, sim):
    sim.rename_groups_on_create("_srv")
    g = velmora("addgroup", client, "G")
    a = velmora("additem", g, "Registers.Real4")
    b = velmora("additem", g, "Registers.Int2", "double")
    assert g.GroupType == "private" and sim.group_count == 0
    g.UpdateRate = 0.25  # disconnected: stored only
    sim.clear_calls()
    client.connect()
    assert sim.group_count == 1
    # The server's name and its revised rate end up in the properties.
    assert g.Name == "G_srv"
    assert g.UpdateRate == pytest.approx(0.25)
    assert (a.CanonicalDataType, a.DataType, a.AccessRights, a.ScanRate) == ("single", "single", "read/write", 0.1)
    assert (b.CanonicalDataType, b.DataType) == ("int16", "double")
    # Setters send nothing while the group applies the server's values.
    assert not any(m == "IOPCGroupStateMgt::SetState" for m, _ in sim.calls())


def test_re_adding_items_destroys_exactly_the_refused_one(client, velmora, sim):
    g = velmora("addgroup", client, "G")
    items = [velmora("additem", g, name) for name in ("Registers.Int4", "Registers.Real8", "Registers.Int2")]
    sim.set_item_error("Registers.Real8", OPC_E_UNKNOWNITEMID)
    # One warning for whatever could not be added back, also when a later
    # item succeeded.
    _, warned = host_warnings(client.connect)
    assert warned == ["opc:function:addfailed"]
    assert [i.isvalid() for i in items] == [True, False, True]
    r = g.read("device")
    assert [e["ItemID"] for e in r] == ["Registers.Int4", "Registers.Int2"]


def test_setters_reach_a_connected_server_only(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    sim.clear_calls()
    g.UpdateRate = 0.2
    g.Active = "off"
    g.DeadbandPercent = 5
    g.TimeBias = 60
    g.Subscription = "off"
    g.Name = "H"
    methods = [m for m, _ in sim.calls()]
    assert methods.count("IOPCGroupStateMgt::SetState") == 4
    assert "IOPCGroupStateMgt::SetName" in methods and "IOPCAsyncIO2::SetEnable" in methods
    sim.inject_error("IOPCGroupStateMgt::SetState", E_FAIL)
    assert host_error(lambda: setattr(g, "UpdateRate", 1)) == "opc:setserverupdaterate:servererror"
    assert g.UpdateRate == pytest.approx(0.2)


def test_duplicate_names_and_group_arguments(connected, velmora, sim):
    velmora("addgroup", connected, "G")
    assert host_error(lambda: velmora("addgroup", connected, "G")) == "opc:addgroup:servererror"
    assert host_error(lambda: velmora("addgroup", 1.0, "G")) == "opc:function:invalidclient"
    assert host_error(lambda: velmora("addgroup", connected, 5.0)) == "opc:function:groupnamearg"
    assert host_error(lambda: velmora("addgroup")) == "opc:addgroup:invalidarg"
    g2, warned = host_warnings(lambda: velmora("addgroup", connected, "S", "shared"))
    assert warned == ["opc:addgroup:invalidgrouptype"] and g2.GroupType == "private"
    h = velmora("addgroup", connected, "H")
    assert host_error(lambda: setattr(h, "Name", "G")) == "opc:setservergroupname:servererror"
    assert h.Name == "H"


@pytest.mark.parametrize(
    "args, identifier",
    [(("Registers.Int4", "double", 1.0), "opc:function:activearg"),
     (("Registers.Int4", "double", "maybe"), "opc:function:activeinvalid"),
     (("Registers.Int4", 2.0), "opc:function:datatypearg"),
     (("Registers.Int4", "complex"), "opc:function:datatypeinvalid"),
     ((7.0,), "opc:function:itemidarg"),
     (("No.Such.Item",), "opc:additem:servererror"),
     (("Registers.Int4", "double", "on", "x"), "opc:additem:invalidarg")])
def test_additem_refuses_bad_inputs(connected, velmora, args, identifier):
    g = velmora("addgroup", connected, "G")
    before = korvane.live_objects()
    assert host_error(lambda: velmora("additem", g, *args)) == identifier
    assert korvane.live_objects() == before  # no half-made item is left
    assert host_error(g.read) == "opc:read:emptygroup"


def test_additem_with_float64_asks_for_a_double(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    i = velmora("additem", g, "Registers.Int4", "float64")
    assert (i.DataType, i.CanonicalDataType) == ("double", "int32")
    assert isinstance(g.read()[0]["Value"][0][0], float)


def test_an_array_item_asked_for_by_its_element_type_is_added_as_an_array(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    sim.clear_calls()
    i = velmora("additem", g, "Arrays.Int2", "int16")
    assert [m for m, _ in sim.calls()].count("IOPCItemMgt::AddItems") == 2
    assert i.CanonicalDataType == "int16 array"
    assert len(g.read("device")[0]["Value"].ravel()) == 4
    # A scalar type for an array item: the call succeeds, the item fails;
    # the failure is reported and the old type kept.
    before = i.DataType
    assert host_error(lambda: setattr(i, "DataType", "double")) == "opc:setserverdatatype:servererror"
    assert i.DataType == before


def test_item_datatype_and_active_changes_go_to_the_server(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    i = velmora("additem", g, "Registers.Int4")
    sim.clear_calls()
    i.DataType = "double"
    i.Active = "off"
    methods = [m for m, _ in sim.calls()]
    assert "IOPCItemMgt::SetDatatypes" in methods and "IOPCItemMgt::SetActiveState" in methods
    # A refusal of the server keeps the old value.
    sim.inject_error("IOPCItemMgt::SetActiveState", E_FAIL)
    sim.inject_error("IOPCItemMgt::SetDatatypes", E_FAIL)
    assert host_error(lambda: setattr(i, "Active", "on")) == "opc:setservergroupactive:servererror"
    assert i.Active == "off"
    assert host_error(lambda: setattr(i, "DataType", "int8")) == "opc:setserverdatatype:servererror"
    assert i.DataType == "double"


# ---- Data callback advise ----------------------------------------------------------


def test_a_refused_data_callback_leaves_sync_working(client, velmora, sim):
    g = velmora("addgroup", client, "G")
    velmora("additem", g, "Registers.Int4")
    sim.refuse_advise("IOPCDataCallback", CONNECT_E_ADVISELIMIT)
    sim.rename_groups_on_create("_x")
    _, warned = host_warnings(client.connect)
    assert warned == ["opc:addgroup:nodatacallback"]
    # The state read-back still ran: the server's name is there.
    assert g.Name == "G_x"
    g.write([5])
    assert g.read("device")[0]["Value"][0][0] == 5
    assert host_error(g.readasync) == "opc:readasync:nodatacallback"
    assert host_error(g.refresh) == "opc:refresh:nodatacallback"


# ---- Removal ---------------------------------------------------------------------


def test_deleting_groups_and_items_removes_them_from_the_server(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    i = velmora("additem", g, "Registers.Int4")
    sim.clear_calls()
    i.delete()
    assert "IOPCItemMgt::RemoveItems" in [m for m, _ in sim.calls()]
    g.delete()
    assert sim.group_count == 0


def test_a_group_the_server_will_not_remove_is_removed_with_force(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    sim.inject_error("IOPCServer::RemoveGroup", E_FAIL)
    _, warned = host_warnings(g.delete)
    # The injected error also refuses the forced call; the warning tells.
    assert warned == ["opc:removerservergroup:forcedremovegroup"]


# ---- Public groups and clones ---------------------------------------------------------


def test_public_groups(connected, velmora, sim):
    g = velmora("addgroup", connected, "Pub")
    velmora("additem", g, "Registers.Int4")
    velmora("additem", g, "Registers.Real8")
    assert host_error(lambda: velmora("addgroup", connected, "Pub", "public")) == "opc:addpublicgroup:servererror"
    g.makepublic()
    assert g.GroupType == "public"
    assert host_error(g.makepublic) == "opc:makepublic:alreadypublic"
    assert host_error(lambda: setattr(g, "Name", "x")) == "opc:setservergroupname:publicgroup"
    other = velmora("opcda", "localhost", PROGID)
    other.connect()
    p, items = velmora("addgroup", other, "Pub", "PUBLIC", nargout=2)
    assert p.GroupType == "public" and [i.ItemID for i in items] == ["Registers.Int4", "Registers.Real8"]
    p.write([3, 4.5])
    assert [e["Value"][0][0] for e in p.read("device")] == [3, 4.5]
    # In use by the other client: removed once released.
    _, warned = host_warnings(lambda: connected.removepublicgroup("Pub"))
    assert warned == ["opc:removepublicgroup:servererror"]
    assert host_error(lambda: connected.removepublicgroup("Nope")) == "opc:removepublicgroup:servererror"
    disconnected = velmora("opcda", "localhost", PROGID)
    assert host_error(lambda: velmora("addgroup", disconnected, "Pub", "public")) == "opc:addpublicgroup:disconnected"


def shut_down(g, client, sim):
    sim.request_shutdown("maintenance")
    assert wait_for(lambda: client.Status == "disconnected")


# A group made public stays on the server for the other clients whichever
# way its client lets it go; also when enabling its subscription failed
# after the move, which leaves "GroupType" private.
@pytest.mark.parametrize("enable_fails", [False, True], ids=["made-public", "enable-failed"])
@pytest.mark.parametrize("leave", [
    lambda g, client, sim: g.delete(),
    lambda g, client, sim: client.disconnect(),
    shut_down,
], ids=["delete", "disconnect", "shutdown"])
def test_a_group_made_public_stays_on_the_server(connected, velmora, sim, leave, enable_fails, request):
    name = "Kept" + request.node.callspec.id.replace("-", "")
    g = velmora("addgroup", connected, name)
    velmora("additem", g, "Registers.Int4")
    if enable_fails:
        sim.inject_error("IOPCAsyncIO2::SetEnable", E_FAIL)
        assert host_error(g.makepublic) == "opc:makepublic:servererror"
        sim.inject_error("IOPCAsyncIO2::SetEnable", 0)
        assert g.GroupType == "private"
    else:
        g.makepublic()
    sim.clear_calls()
    _, warned = host_warnings(lambda: leave(g, connected, sim))
    assert warned == []
    methods = [m for m, _ in sim.calls()]
    assert "IOPCServer::RemoveGroup" not in methods and "IOPCItemMgt::RemoveItems" not in methods
    other = velmora("opcda", "localhost", PROGID)
    other.connect()
    p = velmora("addgroup", other, name, "public")
    assert p.GroupType == "public" and len(p.read("device")) == 1
    p.delete()
    _, warned = host_warnings(lambda: other.removepublicgroup(name))
    assert warned == []  # no reference of the first client is left


def test_public_groups_unsupported(connected, velmora, sim):
    sim.set_interface_result("IOPCServerPublicGroups", 0x80004002)
    other = velmora("opcda", "localhost", PROGID)
    other.connect()
    assert host_error(lambda: velmora("addgroup", other, "Pub", "public")) == "opc:addpublicgroup:notsupported"


def test_clone_connected_and_disconnected(client, velmora, sim):
    g = velmora("addgroup", client, "G")
    velmora("additem", g, "Registers.Int4", "double")
    velmora("additem", g, "Registers.Real8")
    g.DataChangeFcn = "opccallback"
    offline, items = velmora("clonegroup", g, "Copy", nargout=2)
    assert [(i.ItemID, i.DataType) for i in items] == [("Registers.Int4", "double"), ("Registers.Real8", "unknown")]
    assert offline.DataChangeFcn == "opccallback" and sim.group_count == 0
    client.connect()
    assert sim.group_count == 2
    online, items = velmora("clonegroup", g, "Copy2", nargout=2)
    assert online.Active == "off" and len(items) == 2 and sim.group_count == 3
    online.write([1, 2.5])
    assert [e["Value"][0][0] for e in online.read("device")] == [1, 2.5]
    # A clone removes its own server group.
    online.delete()
    assert sim.group_count == 2
    assert host_error(lambda: velmora("clonegroup", g, "Copy2", "x")) == "opc:clonegroup:invalidarg"
    assert host_error(lambda: velmora("clonegroup", client, "x")) == "opc:function:invalidgroup"


# ---- Reads and writes -------------------------------------------------------------------


@pytest.fixture
def three(connected, velmora):
    g = velmora("addgroup", connected, "G")
    items = [velmora("additem", g, n) for n in ("Registers.Int4", "Registers.Real8", "Registers.Int2")]
    return g, items


def test_sync_read_with_the_second_item_failing(three, sim):
    g, items = three
    g.write([1, 2.5, 3])
    sim.set_item_error("Registers.Real8", E_FAIL)
    r, warned = host_warnings(lambda: g.read("device"))
    assert warned == ["opc:read:failed"]
    assert [e["Error"] for e in r][0] == "" and r[1]["Error"] and r[2]["Error"] == ""
    assert (r[1]["Value"], r[1]["TimeStamp"], r[1]["Quality"]) == (None, None, "")
    assert r[0]["Value"][0][0] == 1 and r[2]["Value"][0][0] == 3
    assert items[0].Value[0][0] == 1 and items[0].Quality.startswith("Good") and items[0].QualityID == 192
    assert g.read("nonsense") is None
    assert items[1].read()[0]["ItemID"] == "Registers.Real8"


def test_writes_with_all_and_some_items_failing(three, sim, velmora):
    g, items = three
    sim.set_item_error("Registers.Real8", E_FAIL)
    _, warned = host_warnings(lambda: g.write([1, 2, 3]))
    assert warned == ["opc:write:failed"]
    for n in ("Registers.Int4", "Registers.Int2"):
        sim.set_item_error(n, E_FAIL)
    with pytest.raises(korvane.HostError) as e:
        g.write([1, 2, 3])
    assert e.value.identifier == "opc:write:failed"
    lines = e.value.message.split("\n")
    assert "Error writing to items." in lines[0] and len(lines) == 4 and lines[1].startswith("\tRegisters.Int4")


@pytest.mark.parametrize(
    "values, identifier",
    [(5.0, "opc:function:datatypemismatch"), ([1, 2], "opc:function:valuecount"),
     ([1, 2j, 3], "opc:function:complex"), ([1, [2.0], 3], "opc:function:datatypemismatch")])
def test_write_values_are_checked_before_anything_is_sent(three, sim, values, identifier):
    g, _ = three
    sim.clear_calls()
    assert host_error(lambda: g.write(values)) == identifier
    assert not any("Write" in m for m, _ in sim.calls())


def test_item_methods_refuse_items_of_different_groups(connected, velmora):
    g = velmora("addgroup", connected, "G")
    h = velmora("addgroup", connected, "H")
    a = velmora("additem", g, "Registers.Int4")
    b = velmora("additem", h, "Registers.Int4")
    both = korvane.HostObjects([a, b])
    assert host_error(lambda: both.invoke("ryread")) == "opc:read:invalidarg"
    assert host_error(lambda: both.invoke("rywrite", [1, 2])) == "opc:write:invalidarg"


def test_methods_refuse_a_disconnected_client(client, velmora):
    g = velmora("addgroup", client, "G")
    i = velmora("additem", g, "Registers.Int4")
    for call, identifier in [(g.read, "opc:read:disconnected"), (g.readasync, "opc:readasync:disconnected"),
                             (g.refresh, "opc:refresh:disconnected"), (lambda: g.write([1]), "opc:write:disconnected"),
                             (i.read, "opc:read:disconnected"), (g.cancelasync, "opc:cancelasync:disconnected"),
                             (g.makepublic, "opc:makepublic:disconnected")]:
        assert host_error(call) == identifier
    assert g.getstatus() is None or g.getstatus().size == 0


# ---- Asynchronous operations and callbacks ----------------------------------------------


def test_async_read_write_refresh_and_cancel_with_rising_ids(three, velmora, connected, sim):
    g, items = three
    reads, writes, cancels, changes = Recorder(), Recorder(), Recorder(), Recorder()
    g.ReadAsyncFcn, g.WriteAsyncFcn, g.CancelAsyncFcn, g.DataChangeFcn = reads, writes, cancels, changes
    h = velmora("addgroup", connected, "H")
    velmora("additem", h, "Registers.Int4")
    t1 = g.writeasync([7, 8.5, 9])[0][0]
    t2 = h.readasync()[0][0]
    t3 = g.readasync()[0][0]
    assert t2 == t1 + 1 and t3 == t2 + 1
    assert pump_until(lambda: len(writes.events) == 1 and len(reads.events) == 1)
    w = writes.events[0]["Data"][0]
    assert w["TransID"] == t1 and [e["ItemID"] for e in w["Items"]] == [i.ItemID for i in items]
    r = reads.events[0]["Data"][0]
    assert r["TransID"] == t3 and [e["Value"][0][0] for e in r["Items"]] == [7, 8.5, 9]
    g.refresh("device")
    assert pump_until(lambda: changes.events)
    sim.hold_async(True)
    t = g.readasync()[0][0]
    g.cancelasync(numpy.array([t, 99999.0]))
    assert pump_until(lambda: cancels.events)
    assert cancels.events[0]["Data"][0]["TransID"] == t
    assert host_error(lambda: g.cancelasync(float("nan"))) == "opc:cancelasync:invalidarg"
    assert host_error(lambda: g.cancelasync(-1.0)) == "opc:cancelasync:invalidarg"
    assert host_error(lambda: g.cancelasync(t + 0.5)) == "opc:cancelasync:invalidarg"
    assert host_error(lambda: g.cancelasync({"a": 1})) == "opc:cancelasync:invalidarg"
    log = [e["Type"] for e in connected.EventLog]
    assert sorted(log[:3]) == ["ReadAsync", "ReadAsync", "WriteAsync"] and log[3:] == ["CancelAsync"]


def test_a_disconnect_whose_cancel_goes_unanswered_says_so(velmora, sim, connected):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Int4")
    sim.hold_async(True)
    g.readasync()
    sim.hang_method("IOPCAsyncIO2::Cancel2", True)
    connected.Timeout = 0.2
    sim.clear_calls()
    _, ids = host_warnings(connected.disconnect)
    # Nothing more is asked of the server once the cancel went unanswered.
    assert ids == ["opc:function:timeout", "opc:disconnect:failed"]
    assert connected.Status == "disconnected"
    assert [m for m, _ in sim.calls() if m != "IOPCAsyncIO2::Cancel2"] == []
    sim.hang_method("IOPCAsyncIO2::Cancel2", False)
    sim.hold_async(False)
    assert wait_for(lambda: sim.connection_count == 0)


def test_a_late_completion_after_a_time_out_is_ignored(three, sim, connected):
    g, _ = three
    reads = Recorder()
    g.ReadAsyncFcn = reads
    connected.Timeout = 0.2
    sim.delay_method("IOPCAsyncIO2::Read", 600)
    assert host_error(g.readasync) == "opc:function:timeout"
    sim.delay_method("IOPCAsyncIO2::Read", 0)
    connected.Timeout = 10
    # The request still ran on the server; its completion finds no entry.
    g.read()
    korvane.pause(0.3)
    assert reads.events == []


def test_cancel_all_on_one_group_leaves_the_others_completions(velmora, sim, connected):
    other = velmora("opcda", "localhost", PROGID)
    other.connect()
    groups = []
    for c in (connected, other):
        for name in ("A", "B"):
            g = velmora("addgroup", c, name)
            velmora("additem", g, "Registers.Int4")
            g.ReadAsyncFcn = Recorder()
            g.CancelAsyncFcn = Recorder()
            groups.append(g)
    sim.hold_async(True)
    ids = [g.readasync()[0][0] for g in groups for _ in range(3)]
    assert ids == list(range(int(ids[0]), int(ids[0]) + 12))
    groups[0].cancelasync()
    assert pump_until(lambda: len(groups[0].CancelAsyncFcn.events) == 3)
    sim.hold_async(False)
    assert pump_until(lambda: all(len(g.ReadAsyncFcn.events) == 3 for g in groups[1:]))
    korvane.pause(0.2)
    assert groups[0].ReadAsyncFcn.events == []


def test_callback_errors_and_data_change_only_when_callable(three, sim, connected):
    g, items = three
    errors = Recorder()
    connected.ErrorFcn = errors
    g.UpdateRate = 0.05
    reads = Recorder()
    g.ReadAsyncFcn = reads
    sim.set_item_error("Registers.Real8", E_FAIL)
    t = g.readasync()[0][0]
    # The subscription reports the failing item too (with transaction 0):
    # the read's error event is the one with the read's transaction id.
    read_errors = lambda: [e for e in errors.events if e["Data"][0]["TransID"] == t]
    assert pump_until(lambda: read_errors() and reads.events)
    assert [e["ItemID"] for e in read_errors()[0]["Data"][0]["Items"]] == ["Registers.Real8"]
    assert read_errors()[0]["Data"][0]["Items"][0]["ErrorMessage"] == "Vendor specific error has occurred"
    assert len(reads.events[0]["Data"][0]["Items"]) == 2
    # An empty ReadAsyncFcn still gets its (uncallable) event queued and logged.
    # The log is searched for the read's own event: the subscription's report
    # of the failing item may be logged before it or not at all, depending on
    # whether a scan of the group fell in the time the item was failing.
    g.ReadAsyncFcn = ""
    sim.set_item_error("Registers.Real8", 0)
    t = g.readasync()[0][0]
    logged = lambda: [e for e in connected.EventLog if e["Type"] == "ReadAsync" and e["Data"][0]["TransID"] == t]
    assert pump_until(logged)
    assert [i["ItemID"] for i in logged()[0]["Data"][0]["Items"]] == [i.ItemID for i in items]
    # No DataChangeFcn: items are still updated.
    sim.set_item_value("Registers.Int4", 42)
    assert pump_until(lambda: items[0].Value is not None and items[0].Value[0][0] == 42)


def test_callbacks_run_only_while_the_host_services_events(three, sim):
    g, items = three
    changes = Recorder()
    g.DataChangeFcn = changes
    g.UpdateRate = 0.02
    sim.set_item_value("Registers.Int4", 5)
    assert wait_for(lambda: items[0].Value is not None and items[0].Value[0][0] == 5)
    assert changes.events == []
    korvane.process_events()
    assert changes.events


def test_shutdown_from_the_server(three, sim, connected):
    g, _ = three
    shut = Recorder()
    connected.ShutdownFcn = shut
    sim.request_shutdown("maintenance")
    assert pump_until(lambda: connected.Status == "disconnected" and shut.events)
    assert shut.events[0]["Type"] == "ShutDown" and shut.events[0]["Data"][0]["Reason"] == "maintenance"
    assert connected.EventLog[-1]["Type"] == "ShutDown"
    assert wait_for(lambda: sim.group_count == 0 and sim.connection_count == 0)
    # Connecting again brings the group and its items back.
    connected.connect()
    assert sim.group_count == 1 and len(g.read()) == 3


def test_async_rights_are_refused_at_the_call(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Int4")
    velmora("additem", g, "WriteOnly.Int4")
    reads = Recorder()
    g.ReadAsyncFcn = reads
    _, warned = host_warnings(g.readasync)
    assert warned == ["opc:readasync:failed"]
    assert pump_until(lambda: reads.events)
    assert [e["ItemID"] for e in reads.events[0]["Data"][0]["Items"]] == ["Registers.Int4"]
    r = velmora("addgroup", connected, "R")
    velmora("additem", r, "Random.Int4")
    with pytest.raises(korvane.HostError) as e:
        r.writeasync([1])
    assert e.value.identifier == "opc:writeasync:failed" and e.value.message.startswith("Error writing to items.")
    # A refused async write leaves nothing for a later "cancel all".
    sim.clear_calls()
    r.cancelasync()
    assert not any(m == "IOPCAsyncIO2::Cancel2" for m, _ in sim.calls())


def test_a_clone_of_a_public_group_belongs_to_the_cloning_client(connected, velmora, sim):
    g = velmora("addgroup", connected, "PubClone")
    velmora("additem", g, "Registers.Int4")
    g.makepublic()
    other = velmora("opcda", "localhost", PROGID)
    other.connect()
    p = velmora("addgroup", other, "PubClone", "public")
    copy = velmora("clonegroup", p, "Mine")
    groups = sim.group_count
    copy.delete()
    assert sim.group_count == groups - 1
    assert sim.undelivered_callbacks == 0 and sim.failed_callbacks == 0


def test_a_public_group_reports_data_changes_under_its_own_handle(connected, velmora, sim):
    g = velmora("addgroup", connected, "PubChanges")
    velmora("additem", g, "Registers.Int4")
    g.makepublic()
    other = velmora("opcda", "localhost", PROGID)
    other.connect()
    p = velmora("addgroup", other, "PubChanges", "public")
    changes = Recorder()
    p.DataChangeFcn = changes
    sim.set_item_value("Registers.Int4", 77)
    assert pump_until(lambda: any(e["Data"][0]["Items"][0]["Value"][0][0] == 77 for e in changes.events))


def test_a_group_or_item_added_after_its_caller_gave_up_is_taken_back(connected, velmora, sim):
    connected.Timeout = 0.2
    sim.hang_method("IOPCServer::AddGroup", True)
    try:
        assert host_error(lambda: velmora("addgroup", connected, "G")) == "opc:function:timeout"
    finally:
        sim.hang_method("IOPCServer::AddGroup", False)
    # Served after the late add: the name is free again.
    g = velmora("addgroup", connected, "G")
    sim.clear_calls()
    sim.hang_method("IOPCItemMgt::AddItems", True)
    try:
        assert host_error(lambda: velmora("additem", g, "Registers.Int4")) == "opc:function:timeout"
    finally:
        sim.hang_method("IOPCItemMgt::AddItems", False)
    velmora("additem", g, "Registers.Real8")  # served after the late add
    assert [m for m, _ in sim.calls()].count("IOPCItemMgt::RemoveItems") == 1
    connected.Timeout = 10


def test_deleting_an_item_that_times_out_warns(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    i = velmora("additem", g, "Registers.Int4")
    connected.Timeout = 0.2
    sim.hang_method("IOPCItemMgt::RemoveItems", True)
    try:
        _, warned = host_warnings(i.delete)
    finally:
        sim.hang_method("IOPCItemMgt::RemoveItems", False)
    assert warned == ["opc:function:timeout"] and not i.isvalid()
    connected.Timeout = 10


def test_a_disconnect_asks_a_server_that_stopped_answering_nothing_more(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    for name in ("Registers.Int4", "Registers.Real8"):
        velmora("additem", g, name)
    velmora("additem", velmora("addgroup", connected, "H"), "Registers.Int2")
    connected.Timeout = 0.2  # the disconnect then allows 2.2 s
    sim.hang_method("IOPCItemMgt::RemoveItems", True)
    sim.clear_calls()
    try:
        _, warned = host_warnings(connected.disconnect)
    finally:
        sim.hang_method("IOPCItemMgt::RemoveItems", False)
    # One time-out for the first item; the thread, still in that call, is
    # abandoned after its own limit.
    assert warned == ["opc:function:timeout", "opc:disconnect:failed"]
    assert [m for m, _ in sim.calls()].count("IOPCItemMgt::RemoveItems") == 1
    assert connected.Status == "disconnected" and g.Logging == "off"
    assert wait_for(lambda: sim.connection_count == 0)
    connected.Timeout = 10


def test_objects_without_a_stored_host_object_get_no_parent(velmora, sim):
    # As a bare host without the class layer leaves them.
    korvane.class_layer(False)
    try:
        c = velmora("opcda", "localhost", PROGID)
        c.connect()
        g = velmora("addgroup", c, "G")
        i = velmora("additem", g, "Registers.Int4")
        assert g.Parent is None and i.Parent is None
        g.invoke("rysetoops", g)
        j = velmora("additem", g, "Registers.Int2")
        assert j.Parent == g
    finally:
        korvane.class_layer(True)


@pytest.mark.parametrize("failing", [1, 3])
def test_a_data_change_with_failed_items(three, sim, connected, failing):
    g, items = three
    g.Subscription = "off"  # only the refresh answers
    # A report of the subscription sent before may still be on its way; the
    # server answers in order, so it has come once a later read has.
    t = g.readasync()[0][0]
    assert pump_until(lambda: [e for e in connected.EventLog or []
                              if e["Type"] == "ReadAsync" and e["Data"][0]["TransID"] == t])
    errors, changes = Recorder(), Recorder()
    connected.ErrorFcn = errors
    g.DataChangeFcn = changes
    for i in items[:failing] if failing == 3 else items[1:2]:
        sim.set_item_error(i.ItemID, E_FAIL)
    g.refresh("device")
    assert pump_until(lambda: errors.events)
    korvane.pause(0.2)
    failed = errors.events[0]["Data"][0]["Items"]
    assert len(failed) == failing
    # A data change's item errors carry the text of their code.
    assert failed[0]["ErrorMessage"] != "Vendor specific error has occurred"
    if failing == 3:
        assert changes.events == []
    else:
        assert len(changes.events) == 1 and len(changes.events[0]["Data"][0]["Items"]) == 2


def reported(event):
    return [i["ItemID"] for i in event["Data"][0]["Items"]]


@pytest.mark.parametrize("class_layer", [True, False], ids=["class-layer", "bare"])
@pytest.mark.parametrize("deleter", ["own", "other"])
def test_an_item_deleted_in_a_callback_stops_reporting_when_the_callback_returns(connected, velmora, deleter,
                                                                                 class_layer):
    # While another group's wait runs the callbacks, the item's own group's
    # callback, or the waiting group's, deletes it: it is gone when that
    # callback returns, and after the updates queued before that its group
    # reports only the item it keeps.
    korvane.class_layer(class_layer)
    try:
        g = velmora("addgroup", connected, "G")
        gone = velmora("additem", g, "Random.Real8")
        velmora("additem", g, "Random.Int4")
        waiting = velmora("addgroup", connected, "Waiting")
        velmora("additem", waiting, "Random.Real8")
    finally:
        korvane.class_layer(True)
    for group in (g, waiting):
        group.UpdateRate = 0.02
    waiting.RecordsToAcquire = float("inf")
    before = korvane.live_objects()
    state = {"deleted": False, "freed": None, "after": []}

    def delete_once():
        if not state["deleted"]:
            state["deleted"] = True
            gone.delete()

    def on_g(obj, event):
        if not state["deleted"]:
            if deleter == "own":
                delete_once()
            return
        if state["freed"] is None:
            state["freed"] = korvane.live_objects() == before - 1
        state["after"].append("Random.Real8" in reported(event))
        if not state["freed"] or state["after"].count(False) >= 3:
            waiting.stop()

    g.DataChangeFcn = on_g
    waiting.DataChangeFcn = lambda obj, event: delete_once() if deleter == "other" else None
    waiting.start()
    waiting.wait(60)
    after = state["after"]
    assert state["freed"] and not gone.isvalid()
    assert after.count(False) >= 3 and after == sorted(after, reverse=True), after


@pytest.mark.parametrize("victim", ["group", "client"])
def test_groups_and_clients_deleted_in_a_callback_go_when_it_returns(velmora, sim, victim):
    # A group deleted by its own callback, or its client, while another
    # client's group waits: its server group or connection is released
    # before the next callback runs.
    clients = [velmora("opcda", "localhost", PROGID) for _ in range(2)]
    for c in clients:
        c.connect()
    g = velmora("addgroup", clients[0], "G")
    velmora("additem", g, "Random.Real8")
    waiting = velmora("addgroup", clients[1], "Waiting")
    velmora("additem", waiting, "Random.Real8")
    for group in (g, waiting):
        group.UpdateRate = 0.02
    waiting.RecordsToAcquire = float("inf")
    doomed = g if victim == "group" else clients[0]
    counts = lambda: (sim.group_count, sim.connection_count)  # noqa: E731
    seen = {}

    def on_g(obj, event):
        if "counts" not in seen:
            seen["counts"] = counts()
            doomed.delete()

    def on_waiting(obj, event):
        if "counts" in seen:
            seen["after"] = counts()
            waiting.stop()

    g.DataChangeFcn = on_g
    waiting.DataChangeFcn = on_waiting
    waiting.start()
    waiting.wait(60)
    groups, connections = seen["counts"]
    assert seen["after"] == ((groups - 1, connections) if victim == "group" else (groups - 1, connections - 1))


# ---- Date arrays ---------------------------------------------------------------------------

COM_DATE_ORIGIN = 693960.0  # serial date number of 30 December 1899


@pytest.mark.parametrize("data_type", [None, "date"])
def test_date_arrays_travel_as_serial_dates_both_ways(connected, velmora, sim, data_type):
    # 2024-03-15 12:00:00.123 and 2024-03-16 18:00:00.001 as COM dates.
    dates = [45366.5 + 0.123 / 86400, 45367.75 + 0.001 / 86400]
    serials = [d + COM_DATE_ORIGIN for d in dates]
    sim.set_item_value("Arrays.Date", dates)
    g = velmora("addgroup", connected, "G")
    changes, reads = Recorder(), Recorder()
    g.DataChangeFcn, g.ReadAsyncFcn = changes, reads
    i = velmora("additem", g, "Arrays.Date", *([data_type] if data_type else []))
    assert (i.DataType, i.CanonicalDataType) == ("date", "date array")

    def same(value, expected):
        return value is not None and numpy.shape(value) == (1, len(expected)) and numpy.allclose(
            numpy.ravel(value), expected, rtol=0, atol=1e-9)

    (r,), warned = host_warnings(lambda: g.read("device"))
    assert warned == [] and r["Quality"].startswith("Good") and same(r["Value"], serials)
    assert same(i.Value, serials)
    assert pump_until(lambda: changes.events)
    assert same(changes.events[0]["Data"][0]["Items"][0]["Value"], serials)
    g.readasync()
    assert pump_until(lambda: reads.events)
    assert same(reads.events[0]["Data"][0]["Items"][0]["Value"], serials)

    # Writes send COM dates, synchronous and asynchronous alike.
    g.write([numpy.array([serials[0], serials[0] + 1.5])])
    assert numpy.allclose(sim.get_item_value("Arrays.Date")[0], [dates[0], dates[0] + 1.5], rtol=0, atol=1e-9)
    assert same(g.read("device")[0]["Value"], [serials[0], serials[0] + 1.5])
    g.WriteAsyncFcn = Recorder()
    g.writeasync([numpy.array(serials[::-1])])
    assert pump_until(lambda: g.WriteAsyncFcn.events)
    assert numpy.allclose(sim.get_item_value("Arrays.Date")[0], dates[::-1], rtol=0, atol=1e-9)
    # A date the COM date cannot hold is refused before anything is sent.
    sim.clear_calls()
    assert host_error(lambda: g.write([numpy.array([serials[0], 5.0])])) == "opc:function:datatypemismatch"
    assert not any("Write" in m for m, _ in sim.calls())


# Every real numeric class written to a date item is a serial date number, as
# a double is: 1 January 2000 arrives as that day, not as a COM day number
# thousands of years on. A class too narrow to reach the COM date range, a
# date outside it and a truth value are refused before anything is sent.
DATE_WRITES = [
    (float, 730486.5), (int, 730486), (numpy.float64, 730486.5), (numpy.float32, 730486.5),
    (numpy.int32, 730486), (numpy.int64, 730486), (numpy.uint32, 730486), (numpy.uint64, 730486),
    (numpy.uint16, 65535),  # in the year 179
    (numpy.int8, 100), (numpy.uint8, 100), (numpy.int16, 30000),  # before the year 100
    (numpy.int64, 10 ** 7), (bool, True), (numpy.bool_, True),
]


@pytest.mark.parametrize("item", ["Registers.Date", "Arrays.Date"])
def test_every_real_number_written_to_a_date_item_is_a_serial_date(connected, velmora, sim, item):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, item)
    before = sim.get_item_value(item)[0]
    for cls, serial in DATE_WRITES:
        name = "%s(%r)" % (cls.__name__, serial)
        # 36526 is 1 January 100, the COM date's first day.
        refused = cls in (bool, numpy.bool_) or not 36526 <= serial < 10 ** 6
        if item == "Arrays.Date":
            serials = [serial, serial] if cls in (bool, numpy.bool_) else [serial, serial - 1]
            value, expected = numpy.array(serials, dtype=cls), [s - COM_DATE_ORIGIN for s in serials]
        else:
            value, expected = cls(serial), serial - COM_DATE_ORIGIN
        sim.clear_calls()
        if refused:
            assert host_error(lambda: g.write([value])) == "opc:function:datatypemismatch", name
            assert not any("Write" in m for m, _ in sim.calls()), name
            assert sim.get_item_value(item)[0] == before, name
        else:
            g.write([value])
            before = sim.get_item_value(item)[0]
            assert numpy.allclose(before, expected, rtol=0, atol=1e-9), (name, before)


# Serial date numbers on both sides of 30 December 1899 and the COM dates the
# server gets for them: before the origin the whole part counts days back
# but the fraction the time of day forward from midnight (-1.25 is 29
# December 1899, 06:00); the origin's own day is positive.
DATES_AROUND_THE_ORIGIN = [
    (36526, -657434), (36526.25, -657434.25),      # 1 January 100, 00:00 and 06:00
    (675851, -18109), (675851.25, -18109.25),      # 1 June 1850
    (693959.25, -1.25), (693959.75, -1.75),        # 29 December 1899, 06:00 and 18:00
    (693960, 0), (693960.25, 0.25),                # 30 December 1899, the origin
    (693961.75, 1.75), (730486.5, 36526.5),        # 31 December 1899 18:00, 1 January 2000 12:00
    (65535, 65535 - COM_DATE_ORIGIN),              # 5 June 179
    (3652425 + 86399 / 86400, 2958465 + 86399 / 86400),  # 31 December 9999, 23:59:59
]
DATE_CLASSES = [float, int, numpy.float64, numpy.float32, numpy.int32, numpy.int64, numpy.uint32, numpy.uint64,
                numpy.uint16]


def held_by(cls, serial):
    """Whether a value of the class holds the serial number exactly."""
    if cls in (float, numpy.float64):
        return True
    if cls is numpy.float32:
        return float(numpy.float32(serial)) == serial
    return serial == int(serial) and (cls is not numpy.uint16 or serial <= 65535)


@pytest.mark.parametrize("cls", DATE_CLASSES, ids=lambda c: c.__name__)
def test_dates_before_and_after_the_origin_arrive_and_read_back_exactly(connected, velmora, sim, cls):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Date")
    velmora("additem", g, "Arrays.Date")
    held = [(s, d) for s, d in DATES_AROUND_THE_ORIGIN if held_by(cls, s)]
    assert len(held) >= 2
    for serial, date in held:
        g.write([cls(serial), numpy.array([serial, held[0][0]], dtype=cls)])
        assert sim.get_item_value("Registers.Date")[0] == pytest.approx(date, abs=1e-9), serial
        assert sim.get_item_value("Arrays.Date")[0] == pytest.approx([date, held[0][1]], abs=1e-9), serial
        scalar, array = g.read("device")
        assert numpy.ravel(scalar["Value"]).tolist() == pytest.approx([serial], abs=1e-9), serial
        assert numpy.ravel(array["Value"]).tolist() == pytest.approx([serial, held[0][0]], abs=1e-9), serial
    g.write([cls(held[0][0]), numpy.array([s for s, _ in held], dtype=cls)])
    assert sim.get_item_value("Arrays.Date")[0] == pytest.approx([d for _, d in held], abs=1e-9)
    assert numpy.ravel(g.read("device")[1]["Value"]).tolist() == pytest.approx([s for s, _ in held], abs=1e-9)


# The dates are those of the years 100 to 9999: 31 December 99 is refused,
# with or without a time of day, alone or in an array.
@pytest.mark.parametrize("item", ["Registers.Date", "Arrays.Date"])
@pytest.mark.parametrize("serial", [36525.9, 36525.0, 3652426.0])
def test_a_date_outside_the_years_100_to_9999_is_refused(connected, velmora, sim, item, serial):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, item)
    before = sim.get_item_value(item)[0]
    value = serial if item == "Registers.Date" else numpy.array([730486.5, serial])
    sim.clear_calls()
    assert host_error(lambda: g.write([value])) == "opc:function:datatypemismatch"
    assert not any("Write" in m for m, _ in sim.calls())
    assert sim.get_item_value(item)[0] == before


def test_the_last_instants_of_the_year_9999_read_as_its_last_millisecond(connected, velmora, sim):
    """A date within the last half millisecond of 31 December 9999 is in the
    range: it is written, and reads back as that day's last millisecond (the
    next midnight is past the range), not as a value that cannot convert."""
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Date")
    velmora("additem", g, "Arrays.Date")
    last = 3652425 + 86399.9996 / 86400
    g.write([last, numpy.array([last, 730486.5])])
    (scalar, array), warned = host_warnings(lambda: g.read("device"))
    assert warned == []
    last_millisecond = 3652425 + 86399.999 / 86400
    assert numpy.ravel(scalar["Value"]).tolist() == pytest.approx([last_millisecond], rel=0, abs=1e-9)
    assert numpy.ravel(array["Value"]).tolist() == pytest.approx([last_millisecond, 730486.5], rel=0, abs=1e-9)


# ---- Currency arrays -------------------------------------------------------------------


@pytest.mark.parametrize("data_type", [None, "currency"])
def test_currency_arrays_travel_as_doubles_both_ways(connected, velmora, sim, data_type):
    sim.set_item_value("Arrays.Money", [1.5, -2.25, 12.3456])
    g = velmora("addgroup", connected, "G")
    changes, reads = Recorder(), Recorder()
    g.DataChangeFcn, g.ReadAsyncFcn = changes, reads
    i = velmora("additem", g, "Arrays.Money", *([data_type] if data_type else []))
    assert (i.DataType, i.CanonicalDataType) == ("currency", "currency array")

    def same(value, expected):
        return (isinstance(value, numpy.ndarray) and value.dtype == numpy.float64
                and value.shape == (1, len(expected)) and list(value.ravel()) == expected)

    (r,), warned = host_warnings(lambda: g.read("device"))
    assert warned == [] and r["Quality"].startswith("Good") and same(r["Value"], [1.5, -2.25, 12.3456])
    assert same(i.Value, [1.5, -2.25, 12.3456])
    assert pump_until(lambda: changes.events)
    assert same(changes.events[0]["Data"][0]["Items"][0]["Value"], [1.5, -2.25, 12.3456])
    g.readasync()
    assert pump_until(lambda: reads.events)
    assert same(reads.events[0]["Data"][0]["Items"][0]["Value"], [1.5, -2.25, 12.3456])

    # Doubles go to the server, which keeps the currency's four decimals;
    # what is read back is what was written.
    g.write([numpy.array([0.0001, -922337203685.25])])
    assert sim.get_item_value("Arrays.Money")[0] == [0.0001, -922337203685.25]
    assert same(g.read("device")[0]["Value"], [0.0001, -922337203685.25])
    g.WriteAsyncFcn = Recorder()
    g.writeasync([numpy.array([2.5, 0.0, -7.125])])
    assert pump_until(lambda: g.WriteAsyncFcn.events)
    assert same(g.read("device")[0]["Value"], [2.5, 0.0, -7.125])
    # A value the currency cannot hold is the server's to refuse, per item.
    assert host_error(lambda: g.write([numpy.array([1e300, 1.0])])) == "opc:write:failed"
    assert same(g.read("device")[0]["Value"], [2.5, 0.0, -7.125])
