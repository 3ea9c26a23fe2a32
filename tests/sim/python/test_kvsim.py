"""The kvsim module: the simulated servers' controls as end-to-end tests use them."""
import os

import pytest

import kvsim

OPC_E_BADRIGHTS = 0xC0040006
OPC_E_RANGE = 0xC004000B
OPC_E_UNKNOWNITEMID = 0xC0040007
E_FAIL = 0x80004005


@pytest.fixture
def sim():
    assert kvsim.install() == 0
    yield kvsim.simulation()
    kvsim.uninstall()


def test_registers_read_back_what_was_set(sim):
    cases = [
        ("Registers.Int4", 42, 42),
        ("Registers.Real8", 12.5, 12.5),
        ("Registers.String", "text", "text"),
        ("Registers.Boolean", True, True),
        ("Arrays.Int2", [1, 2, 3], [1, 2, 3]),
        ("Arrays.String", ["a", "b"], ["a", "b"]),
    ]
    for item, value, expected in cases:
        assert sim.set_item_value(item, value) == 0, item
        assert sim.get_item_value(item) == (expected, 0xC0), item


def test_errors_and_quality(sim):
    assert sim.set_item_value("Random.Int4", 1) == OPC_E_BADRIGHTS
    assert sim.set_item_value("Registers.Real8", 101.0) == OPC_E_RANGE
    assert sim.set_item_value("No.Item", 1) == OPC_E_UNKNOWNITEMID
    with pytest.raises(KeyError):
        sim.get_item_value("No.Item")
    assert sim.set_item_quality("Quality.Controlled", 0x40 | 0x18 | 0x02) == 0
    assert sim.get_item_value("Quality.Controlled")[1] == 0x5A
    with pytest.raises(ValueError):
        sim.set_interface_result("INoSuch", 0x80004002)
    # A list mixing texts and numbers is refused and changes nothing.
    before = sim.get_item_value("Arrays.String")
    with pytest.raises(RuntimeError):
        sim.set_item_value("Arrays.String", ["a", 1])
    assert sim.get_item_value("Arrays.String") == before


def test_stop_start_and_uninstall(sim):
    sim.stop("maintenance")
    assert not sim.running
    sim.start()
    assert sim.running
    assert sim.connection_count == 0
    kvsim.uninstall()
    assert kvsim.simulation() is None
    assert kvsim.install("plant-b") == 0
    assert kvsim.simulation("PLANT-B", flat=True) is not None
    kvsim.uninstall("plant-b")


def test_install_puts_the_core_components_under_systemroot(tmp_path, monkeypatch):
    # Unset, as on a machine without Windows: the simulation's own folder.
    monkeypatch.delenv("SYSTEMROOT", raising=False)
    assert kvsim.install() == 0
    assert os.environ["SYSTEMROOT"] == os.path.join(os.environ["KV_BUILD_DIR"], "winroot")
    assert os.path.isfile(os.path.join(os.environ["SYSTEMROOT"], "system32", "opcenum.exe"))
    # A root of the user's (a Windows path) is kept and receives the files.
    monkeypatch.setenv("SYSTEMROOT", "C:" + str(tmp_path / "Windows").replace("/", "\\"))
    assert kvsim.install() == 0
    assert (tmp_path / "Windows" / "system32" / "opcenum.exe").is_file()
    # A root where no folder can be made is reported, not taken as installed.
    (tmp_path / "file").write_text("")
    monkeypatch.setenv("SYSTEMROOT", str(tmp_path / "file"))
    assert kvsim.install() == E_FAIL
    kvsim.uninstall()
