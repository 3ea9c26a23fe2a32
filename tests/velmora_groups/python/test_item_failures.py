"""A subscribed item whose reads start failing on the server is reported as
failing (to ErrorFcn), and its value comes back to DataChangeFcn once it
reads again, also when the value did not change meanwhile."""
from conftest import Recorder, pump_until

E_FAIL = 0x80004005


def test_a_subscribed_item_reports_its_failure_and_its_recovery(connected, velmora, sim):
    g = velmora("addgroup", connected, "G")
    g.UpdateRate = 0.02
    changes, errors = Recorder(), Recorder()
    g.DataChangeFcn, connected.ErrorFcn = changes, errors
    item = velmora("additem", g, "Registers.Int4")
    marker = velmora("additem", g, "Registers.Int2")

    def reports(recorder, item_id, since):
        return [i for e in recorder.events[since:] for i in e["Data"][0]["Items"] if i["ItemID"] == item_id]

    def after_marker(value):
        # A change of the marker written after the step: the scans in between
        # have reported whatever the step changed.
        marker.write([value])
        assert pump_until(lambda: any(i["Value"][0][0] == value for i in reports(changes, "Registers.Int2", 0)))

    sim.set_item_value("Registers.Int4", 7)
    assert pump_until(lambda: any(i["Value"][0][0] == 7 for i in reports(changes, "Registers.Int4", 0)))
    n_changes, n_errors = len(changes.events), len(errors.events)
    sim.set_item_error("Registers.Int4", E_FAIL)
    after_marker(101)
    assert len(reports(errors, "Registers.Int4", n_errors)) == 1
    assert reports(changes, "Registers.Int4", n_changes) == []
    n_errors = len(errors.events)
    sim.set_item_error("Registers.Int4", 0)
    after_marker(102)
    back = reports(changes, "Registers.Int4", n_changes)
    assert [(i["Value"][0][0], i["Quality"]) for i in back] == [(7, "Good: Non-specific")]
    assert item.Value[0][0] == 7
    assert len(errors.events) == n_errors
