"""The kvsim module's historian controls, as end-to-end tests of the HDA plug-in use them."""
import threading

import pytest

import kvsim

E_FAIL = 0x80004005
E_ACCESSDENIED = 0x80070005
E_NOINTERFACE = 0x80004002


@pytest.fixture
def hda():
    assert kvsim.install_hda() == 0
    sim = kvsim.hda_simulation()
    yield sim
    kvsim.uninstall_hda()
    kvsim.uninstall()


def test_history_constants_and_installation(hda):
    assert kvsim.HDA_PROGID == "Kvsim.HdaServer.1"
    assert kvsim.HDA_STEP == 100_000_000
    assert kvsim.HDA_SAMPLE_COUNT == 360
    assert kvsim.HDA_MODIFICATION_TIME > kvsim.HDA_HISTORY_START
    assert hda.running and hda.connection_count == 0
    assert kvsim.install_extra_hda_classes("", 130) == 0
    kvsim.inject_class_details_error("", "Kvsim.HdaServer.Extra5.1", E_ACCESSDENIED)
    with pytest.raises(KeyError):
        kvsim.inject_class_details_error("", "No.Such.1", E_FAIL)
    assert kvsim.install_extra_hda_classes("", 0) == 0
    assert kvsim.install_extra_hda_classes("nowhere", 1) != 0
    hda.stop()
    assert not hda.running
    hda.start()
    assert hda.running


def test_controls_accept_every_setting(hda):
    hda.fail_activation(E_ACCESSDENIED, times=1)
    hda.set_interface_result("IOPCHDA_SyncRead", E_NOINTERFACE)
    with pytest.raises(ValueError):
        hda.set_interface_result("INoSuch", E_FAIL)
    hda.inject_error("IOPCHDA_SyncRead::ReadRaw", E_FAIL, times=1)
    hda.inject_error("IOPCHDA_Server::GetHistorianStatus", 1)  # S_FALSE, always
    hda.set_item_read_error("Signals.Ramp", E_FAIL)
    hda.delay_method("IOPCHDA_SyncRead::ReadAtTime", 5)
    hda.set_server_status(2)
    hda.set_status_text(None)
    hda.set_vendor_info("Vendor")
    hda.set_version(1, 2, 3)
    hda.set_max_return_values(50)
    hda.set_reported_times(current=kvsim.HDA_HISTORY_START, start=None)
    hda.report_times(current=False, start=True)
    hda.set_aggregates([])
    hda.set_attributes([1, 2])
    hda.clear_browse_tree()
    hda.add_browse_leaf("Plant.Area", "Temp", "Signals.Sine")
    hda.add_browse_branch("Plant.Empty")
    hda.refuse_browse_down("Plant.Empty")
    hda.add_link_branch("Plant.Area", "Up", "Plant")
    hda.set_enum_result("Plant", 1, E_FAIL)
    hda.set_empty_enum_result(0)
    hda.reset_browse_tree()
    hda.clear_faults()
    assert hda.open_item_handles == 0
    assert hda.abandoned_item_handles == 0
    assert hda.browser_count == 0
    assert hda.handed_out() == {"task_blocks": 0, "bstrs": 0, "safe_arrays": 0}
    live = kvsim.live_allocations()
    assert set(live) == {"task_blocks", "bstrs", "safe_arrays"}


def test_waits_end_by_their_time_out_and_the_log_starts_empty(hda):
    hda.clear_call_log()
    assert hda.call_log() == []
    assert hda.call_count("IOPCHDA_SyncRead::ReadRaw") == 0
    assert not hda.wait_for_calls("IOPCHDA_SyncRead::ReadRaw", 1, timeout_ms=20)
    hda.block_method("IOPCHDA_SyncRead::ReadRaw")
    assert not hda.wait_for_blocked_calls("IOPCHDA_SyncRead::ReadRaw", 1, timeout_ms=20)
    # The waits release the interpreter: another Python thread runs meanwhile.
    ran = threading.Event()
    t = threading.Thread(target=ran.set)
    t.start()
    hda.wait_for_calls("IOPCHDA_SyncRead::ReadRaw", 1, timeout_ms=50)
    t.join()
    assert ran.is_set()
    hda.release_method("IOPCHDA_SyncRead::ReadRaw")
