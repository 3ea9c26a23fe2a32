"""The destruction sweep (see sweep.py): each scenario's one call, with each
action at each point where the host hands control to Python during it."""
import os

import pytest

import sweep


CELLS = [(s, a) for s in sweep.SCENARIOS for a in sweep.ACTIONS]
CELLS += [(s, a) for s, actions in sweep.SCENARIO_ACTIONS.items() for a in actions]


@pytest.mark.parametrize("scenario, action", CELLS, ids=["%s-%s" % c for c in CELLS])
def test_each_point_of_the_call_takes_the_action(scenario, action):
    records = sweep.sweep(scenario, action)
    if scenario == "class_layer":
        # Settling runs no Python code: there is no point to act at.
        assert not any(r.get("fired") for r in records), records
        return
    assert records and records[0].get("fired"), "no point where the call runs Python"
    faults = [(r["k"], f, r.get("stderr", "")) for r in records for f in r["faults"]]
    with open(os.path.join(os.environ["KV_BUILD_DIR"], "sweep_cells.txt"), "a") as summary:
        summary.write("%s %s: %d points, failing at %s: %s\n" % (
            scenario, action, records[-1].get("points") or len(records), sorted({k for k, _, _ in faults}),
            sorted({f[:160] for _, f, _ in faults})))
    assert not faults, "\n".join("point %d of %d: %s %s" % (k, records[-1].get("points", 0), f, err)
                                 for k, f, err in faults[:10])
