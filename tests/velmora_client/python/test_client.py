"""The velmora plug-in as a user drives it through the host: the command
table, "opcserverinfo", the client object's properties and methods, connect
and disconnect against the simulated server (also when it hangs or fails),
browse, item properties, server status, locale and "reset"."""
import math
import os
import signal
import threading

import numpy as np
import pytest

import korvane
import kvsim
from conftest import FLAT_PROGID, PROGID, host_error, host_warnings, once_called, pump_until, wait_for, winroot

E_ACCESSDENIED = 0x80070005
E_NOINTERFACE = 0x80004002


# ---- Commands ---------------------------------------------------------------


def test_command_names_ignore_case_and_unknown_ones_are_refused(velmora):
    text = velmora("versionstring")
    assert text.startswith("OPC Modlet Engine, Version ")
    assert velmora("VERSIONSTRING") == text and velmora("Version") == velmora("version")
    for name in ["start", "nosuch"]:
        assert host_error(lambda: velmora(name)) == "opc:velmora:nosuchfunction"
    # A first input that is no text, or too long, runs "versionstring".
    assert velmora(5.0) == text
    assert velmora("x" * 64) == text
    assert velmora(nargout=1) == text


def test_opcserverinfo_without_a_host_reports_versions(velmora):
    info = velmora("opcserverinfo")
    assert list(info.fields) == ["KorvaneVersion", "ModletName", "ModletVersion"]
    assert info[0]["ModletName"] == "OPC Modlet"
    assert velmora("opcserverinfo", "a", "b").fields == info.fields
    assert host_error(lambda: velmora("opcserverinfo", 5.0)) == "opc:opcserverinfo:invalidinputtype"


def test_opcserverinfo_lists_the_servers_of_a_host(velmora):
    info = velmora("opcserverinfo", "localhost")[0]
    assert info["Host"] == "localhost"
    assert list(info["ServerID"].ravel()) == [PROGID, FLAT_PROGID]
    assert list(info["OPCSpecification"].ravel()) == ["DA2", "DA2"]
    assert info["ObjectConstructor"].ravel()[0] == f"opcda('localhost', '{PROGID}')"
    assert host_error(lambda: velmora("opcserverinfo", "no-such-host")) == "opc:opcserverinfo:invalidhost"
    # A long host name is kept whole in the constructor text.
    long_host = "h" * 300
    assert kvsim.install(long_host) == 0
    try:
        ctor = velmora("opcserverinfo", long_host)[0]["ObjectConstructor"].ravel()[0]
        assert ctor == f"opcda('{long_host}', '{PROGID}')"
    finally:
        kvsim.uninstall(long_host)


def test_start_up_checks_the_core_components_by_preference(sim, tmp_path):
    def fresh_start():
        korvane.unload("velmora")
        return korvane.load("velmora")

    try:
        korvane.load("velmora")("reset", nargout=0)  # unlocked, so it can be unloaded
        os.environ.pop("SYSTEMROOT", None)
        # Preference true (its default) and no SYSTEMROOT: not installed; twice,
        # as a failed start-up runs again on the next call.
        v = fresh_start()
        assert host_error(lambda: v("version")) == "opc:install:notregistered"
        assert host_error(lambda: v("version")) == "opc:install:notregistered"
        korvane.setpref("OPC_Internal", "CheckFoundationFiles", False)
        assert v("version")
        v("reset", nargout=0)
        # Only the 32-bit copy is there.
        korvane.setpref("OPC_Internal", "CheckFoundationFiles", True)
        (tmp_path / "sysWOW64").mkdir()
        os.environ["SYSTEMROOT"] = str(tmp_path)
        v = fresh_start()
        assert host_error(lambda: v("version")) == "opc:install:notregistered"
        (tmp_path / "sysWOW64" / "opcenum.exe").write_text("")
        assert v("version")
        v("reset", nargout=0)
        assert not v.locked
    finally:
        korvane.clearprefs()
        os.environ["SYSTEMROOT"] = winroot()


def test_reset_destroys_every_client_and_unlocks(velmora, sim):
    velmora("reset", nargout=0)
    korvane.unload("velmora")
    velmora = korvane.load("velmora")  # a fresh start-up locks it
    velmora("version")
    a = velmora("opcda", "localhost", PROGID)
    b = velmora("opcda", "localhost", PROGID)
    a.connect()
    assert velmora.locked
    assert sim.connection_count == 1
    velmora("reset", nargout=0)
    assert not a.isvalid() and not b.isvalid()
    assert not velmora.locked
    assert wait_for(lambda: sim.connection_count == 0)
    # The class comes back on the next "opcda".
    c = velmora("opcda", "localhost", PROGID)
    assert c.Status == "disconnected"


def test_opcda_refuses_inputs_that_are_not_text(velmora):
    assert host_error(lambda: velmora("opcda", 1.0, PROGID)) == "opc:opcda:invalidinputtype"
    assert host_error(lambda: velmora("opcda", "localhost")) == "opc:opcda:invalidinputtype"


# ---- Properties -------------------------------------------------------------


def test_a_new_client_has_its_defaults(velmora):
    c = velmora("opcda", "localhost", "X" * 300)
    assert c.Name == "localhost/" + "X" * 300 and c.ServerID == "X" * 300 and c.Host == "localhost"
    assert (c.Status, c.Type, c.EventLogMax, c.ErrorFcn, c.ShutdownFcn) == (
        "disconnected", "opcda", 1000.0, "opccallback", "opccallback")
    assert c.TimerPeriod == 10.0
    for name, value in [("Type", "x"), ("Status", "connected"), ("EventLog", 1.0)]:
        assert host_error(lambda: setattr(c, name, value)) == "Korvane:property:readOnly"
    c.EventLogMax = 0
    c.EventLogMax = float("inf")
    c.Host = "otherhost"
    assert c.Host == "otherhost"
    assert c.GetToolbarName() == "OPCDA class."


# ---- Connect and disconnect ----------------------------------------------------


@pytest.mark.parametrize(
    "state, status, warning",
    [(1, "connected", None), (2, "connected", "Failed"), (3, "connected", "No Configuration"),
     (4, "connected", "Suspended"), (5, "connected", "Test"), (6, "disconnected", None)])
def test_connect_reports_the_server_state(client, sim, state, status, warning):
    sim.set_server_state(state)
    _, ids = host_warnings(client.connect)
    assert client.Status == status
    assert ids == (["opc:function:serverstatus"] if warning else [])
    # Host and ServerID are read-only while connected; the client's own
    # check refuses Host first.
    if status == "connected":
        assert host_error(lambda: setattr(client, "Host", "x")) == "opc:host:connected"
        assert host_error(lambda: setattr(client, "ServerID", "x")) == "Korvane:property:readOnly"
    client.connect()  # connected: nothing happens
    assert sim.connection_count == 1
    client.disconnect()
    assert client.Status == "disconnected"
    client.disconnect()  # disconnected: nothing happens


def test_connect_failures_raise_their_identifiers(client, sim, velmora):
    bad = velmora("opcda", "localhost", "No.Such.Server")
    assert host_error(bad.connect) == "opc:function:clsiderror"
    sim.inject_error("IOPCServer::GetStatus", E_ACCESSDENIED)
    assert host_error(client.connect) == "opcda:connect:servererror"
    sim.clear_faults()
    sim.set_interface_result("IOPCServer", E_NOINTERFACE)
    assert host_error(client.connect) == "opc:function:serveritf"
    sim.clear_faults()
    far = velmora("opcda", "no-such-host", PROGID)
    assert host_error(far.connect) == "opcda:connect:servererror"
    assert client.Status == "disconnected" and sim.connection_count == 0
    client.connect()
    assert client.Status == "connected"


def test_a_connect_that_times_out_leaves_nothing_behind(client, sim):
    client.Timeout = 0.2
    sim.hang_method("Activate", True)
    assert host_error(client.connect) == "opc:function:timeout"
    assert client.Status == "disconnected"
    sim.hang_method("Activate", False)
    # The thread finishes its start-up alone, finds nobody waiting and ends.
    assert wait_for(lambda: sim.connection_count == 0)
    client.Timeout = 10
    client.connect()
    assert client.Status == "connected"


def test_ctrl_c_during_a_wait_aborts_it(client, sim):
    client.Timeout = float("inf")
    sim.hang_method("IOPCServer::GetStatus", True)
    with once_called(sim, "IOPCServer::GetStatus", lambda: os.kill(os.getpid(), signal.SIGINT)):
        with pytest.raises(korvane.HostInterrupt) as e:
            client.connect()
    assert e.value.identifier == "opc:function:ctrlc"
    assert not korvane.interrupt_pending()
    sim.hang_method("IOPCServer::GetStatus", False)
    assert wait_for(lambda: sim.connection_count == 0)


def test_a_disconnect_that_does_not_end_abandons_the_thread(client, sim):
    client.Timeout = 0.1  # the disconnect then allows 2.1 s
    client.connect()
    sim.hang_method("IOPCBrowseServerAddressSpace::QueryOrganization", True)
    assert host_error(client.namespace) == "opc:function:timeout"
    _, ids = host_warnings(client.disconnect)
    assert ids == ["opc:disconnect:failed"]
    assert client.Status == "disconnected"
    sim.hang_method("IOPCBrowseServerAddressSpace::QueryOrganization", False)
    # The abandoned thread ends by itself and lets the server go.
    assert wait_for(lambda: sim.connection_count == 0)
    client.Timeout = float("inf")
    client.connect()
    _, ids = host_warnings(client.disconnect)  # no limit, no warning
    assert ids == []


def test_every_server_call_runs_on_the_clients_own_thread(velmora, sim):
    a = velmora("opcda", "localhost", PROGID)
    b = velmora("opcda", "localhost", PROGID)
    sim.clear_calls()
    a.connect()
    b.connect()
    a.opcserverinfo()
    b.serveritempropids("Random.Int4")
    a.namespace()
    a.disconnect()
    b.disconnect()
    threads = {t for _, t in sim.calls()}
    assert len(threads) == 2


def test_methods_need_a_connected_client(client):
    assert host_error(client.opcserverinfo) == "opc:opcserverinfo:disconnected"
    assert host_error(client.namespace) == "opc:getnamespace:disconnected"
    assert host_error(lambda: client.serveritempropids("Random.Int4")) == "opc:serveritempropids:disconnected"
    assert host_error(lambda: client.serveritemprops("Random.Int4", 1.0)) == "opc:serveritemprops:disconnected"
    assert host_error(lambda: client.removepublicgroup("g")) == "opc:removepublicgroup:disconnected"
    client.LocaleID = 1031  # disconnected: only stored


# ---- Browse -----------------------------------------------------------------------


def names(tree):
    return [] if tree is None else list(tree["Name"])


def test_browse_hierarchical_flat_depth_and_filters(client, velmora):
    client.connect()
    top = client.namespace(["depth", 1.0])
    assert "Random" in names(top) and all(n is None for n in top["Nodes"])
    full = client.namespace()
    deep = full[names(full).index("Deep")]
    levels = 0
    while deep["Nodes"] is not None and deep["NodeType"] == "branch":
        deep = deep["Nodes"][0]
        levels += 1
    assert levels == 9 and deep["NodeType"] == "leaf"
    regs = client.namespace(["startitemid", "Registers", "DataType", "double"])
    assert list(regs["FullyQualifiedID"]) == ["Registers.Real8"]
    writable = client.namespace(["startitemid", "Random", "accessrights", "write"])
    assert writable is None  # Random items are read-only: an empty root
    any_access = client.namespace(["startitemid", "Random", "accessrights", "", "filter", "Int*"])
    assert len(names(any_access)) == 4
    assert host_error(lambda: client.namespace(["startitemid", "Nope"])) == "opc:getnamespace:startitemidNotFound"
    flat = velmora("opcda", "localhost", FLAT_PROGID)
    flat.connect()
    leaves = flat.namespace()
    assert set(leaves["NodeType"]) == {"leaf"} and "Random.Int4" in names(leaves)
    assert host_error(lambda: flat.namespace(["startitemid", "Random"])) == "opc:getnamespace:startitemidNotSupported"


@pytest.mark.parametrize(
    "options, identifier",
    [(["depth", 0.0], "opc:getnamespace:depthInvalid"), (["depth", 2.5], "opc:getnamespace:depthInvalid"),
     (["depth", -3.0], "opc:getnamespace:depthInvalid"), (["depth", "x"], "opc:getnamespace:depthScalar"),
     (["depth"], "opc:getnamespace:invalidinputargs"), ([1.0, 2.0], "opc:getnamespace:propertynameString"),
     (["colour", "red"], "opc:getnamespace:propertynameInvalid"),
     (["datatype", "complex"], "opc:getnamespace:datatypeInvalid"),
     (["accessrights", "all"], "opc:getnamespace:accessrightsInvalid"),
     (["filter", 3.0], "opc:getnamespace:filterString")])
def test_browse_options_are_checked(client, options, identifier):
    client.connect()
    assert host_error(lambda: client.namespace(options)) == identifier


# ---- Item properties and server information ---------------------------------------


def test_item_properties_by_id(client, sim):
    client.connect()
    sim.set_scan_rate(500.0)
    props, ids = host_warnings(lambda: client.serveritemprops("Registers.Real8", np.array([1.0, 99, 5, 6, 3, 4, 2])))
    assert ids == ["opc:serveritemprops:undefinedpropids"]
    assert [float(p) for p in props["PropID"]] == [1.0, 5.0, 6.0, 3.0, 4.0, 2.0]
    value = {float(k): v for k, v in zip(props["PropID"], props["PropValue"])}
    assert value[1.0] == "double" and value[5.0] == "read/write" and float(value[6.0]) == 0.5
    assert value[3.0].startswith("Good") and value[4.0].shape == (1, 6)
    assert props[0]["PropDescription"] == "Item Canonical DataType" and props[0]["PropItemID"] == ""
    assert host_error(lambda: client.serveritemprops("Registers.Real8", 99.0)) == "opc:serveritemprops:undefinedpropids"
    for bad in [np.array([]), np.array([math.nan]), np.array([-1.0]), np.array([2.0**32]), np.array([1.5]), ["1"]]:
        assert host_error(lambda: client.serveritemprops("Registers.Real8", bad)) == "opc:serveritemprops:invalidarg"
    assert host_error(lambda: client.serveritemprops("", 1.0)) == "opc:serveritemprops:invalidarg"
    assert list(client.serveritempropids("Random.Int4").ravel())[:6] == [1, 2, 3, 4, 5, 6]
    assert host_error(lambda: client.serveritempropids("No.Such")) == "opc:serveritempropids:servererror"


def test_server_information_in_field_order(client, sim):
    sim.set_interface_result("IOPCServerPublicGroups", E_NOINTERFACE)
    client.connect()
    info = client.opcserverinfo()
    assert list(info.fields) == ["Bandwidth", "CurrentTime", "LastUpdateTime", "PublicGroups", "ServerStatus",
                           "SoftwareVersion", "StartTime", "SupportedInterfaces", "VendorInfo"]
    s = info[0]
    assert s["ServerStatus"] == "Running" and s["SoftwareVersion"] == "2.5.1" and s["LastUpdateTime"] == ""
    assert list(s["PublicGroups"].ravel()) == [""]
    assert "IOPCServerPublicGroups" not in list(s["SupportedInterfaces"].ravel())
    assert len(s["SupportedInterfaces"]) == 6
    client.disconnect()
    sim.clear_faults()
    client.connect()
    assert len(client.opcserverinfo()[0]["SupportedInterfaces"]) == 7


def test_the_locale_goes_to_a_connected_server(client):
    client.connect()
    client.LocaleID = 2057
    assert client.LocaleID == 2057
    assert host_error(lambda: setattr(client, "LocaleID", 9999)) == "opc:setserverlocaleid:servererror"
    assert client.LocaleID == 2057
    assert host_error(lambda: client.removepublicgroup("NoSuchGroup")) == "opc:removepublicgroup:servererror"


def test_a_server_shutdown_disconnects_the_client(client, sim):
    client.connect()
    sim.request_shutdown("maintenance")
    assert wait_for(lambda: client.Status == "disconnected")
    assert wait_for(lambda: sim.connection_count == 0)
    client.connect()  # a new thread and connection
    assert client.Status == "connected" and sim.connection_count == 1


def test_the_event_log_is_a_sequence_empty_or_not(client, sim):
    # Empty, it iterates as empty, as Group and Item do, and keeps its fields.
    log = client.EventLog
    assert [e for e in log] == [] and len(log) == 0
    assert log.shape == (0, 1) and log.fields == ("Type", "Data") and log["Type"] == []
    client.connect()
    sim.request_shutdown("maintenance")
    assert pump_until(lambda: len(client.EventLog) == 1)
    (event,) = client.EventLog
    assert event["Type"] == "ShutDown" and event["Data"][0]["Reason"] == "maintenance"
    client.cleareventlog()
    assert list(client.EventLog) == [] and client.EventLog.shape == (0, 1)


def test_ctrl_c_during_the_group_clean_up_ends_the_disconnect(client, sim, velmora):
    client.Timeout = float("inf")
    client.connect()
    g = velmora("addgroup", client, "G")
    velmora("additem", g, "Registers.Int4")
    sim.hang_method("IOPCItemMgt::RemoveItems", True)
    # Only a disconnect that waits on after the Ctrl-C meets this answer
    # (cancelled unused when the disconnect ends at the Ctrl-C).
    answer = threading.Timer(60, lambda: sim.hang_method("IOPCItemMgt::RemoveItems", False))
    answer.start()
    try:
        with once_called(sim, "IOPCItemMgt::RemoveItems", lambda: os.kill(os.getpid(), signal.SIGINT)):
            _, ids = host_warnings(client.disconnect)
    finally:
        answer.cancel()
        sim.hang_method("IOPCItemMgt::RemoveItems", False)
    assert ids == ["opc:function:ctrlc", "opc:disconnect:failed"]
    assert client.Status == "disconnected" and not korvane.interrupt_pending()
    assert wait_for(lambda: sim.connection_count == 0)


def test_a_disconnect_that_meets_a_server_shutdown_warns_nothing(client, sim):
    shutdowns = []
    client.ShutdownFcn = lambda obj, event: shutdowns.append(event)
    client.Timeout = 0.2
    client.connect()
    # The thread is still in a call its poster gave up on when the shutdown
    # notice and then the disconnect reach its queue.
    sim.delay_method("IOPCBrowseServerAddressSpace::QueryOrganization", 3000)
    assert host_error(client.namespace) == "opc:function:timeout"
    sim.request_shutdown("maintenance")
    client.Timeout = float("inf")
    _, ids = host_warnings(client.disconnect)
    assert ids == [] and client.Status == "disconnected"
    assert pump_until(lambda: shutdowns)
    sim.delay_method("IOPCBrowseServerAddressSpace::QueryOrganization", 0)
    assert wait_for(lambda: sim.connection_count == 0)


def test_a_server_that_stops_during_a_blocked_read_still_shuts_the_client_down(client, sim, velmora):
    shutdowns = []
    client.ShutdownFcn = lambda obj, event: shutdowns.append(event)
    client.Timeout = 60
    client.connect()
    g = velmora("addgroup", client, "G")
    velmora("additem", g, "Registers.Int4")
    sim.hang_method("IOPCSyncIO::Read", True)
    undelivered = sim.undelivered_callbacks
    with once_called(sim, "IOPCSyncIO::Read", lambda: sim.stop("maintenance")):
        assert host_error(g.read) == "opc:read:servererror"
    # The notice reached the waiting thread: delivered, and the client is
    # disconnected with its ShutDown event.
    assert sim.undelivered_callbacks == undelivered
    assert pump_until(lambda: shutdowns and client.Status == "disconnected")
    assert [e["Data"][0]["Reason"] for e in shutdowns] == ["maintenance"]
    sim.hang_method("IOPCSyncIO::Read", False)
    sim.start()
    client.connect()
    assert client.Status == "connected" and len(g.read()) == 1


def test_the_timer_runs_while_connected(client):
    ticks = []
    client.TimerPeriod = 0.02
    client.TimerFcn = lambda obj, event: ticks.append(obj)
    client.connect()
    assert pump_until(lambda: ticks)
    assert ticks[0] == client
    client.disconnect()
    korvane.process_events()
    count = len(ticks)
    korvane.pause(0.1)
    assert len(ticks) == count
