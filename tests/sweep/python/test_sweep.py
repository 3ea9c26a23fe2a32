"""The destruction sweep (see sweep.py): each scenario's one call, with each
action at each point where the host hands control to Python during it."""
import os

import pytest

import sweep

# Faults the sweep finds whose fix is another item of the same issue, on
# its own branch: (what the fault says, the item). A cell failing with
# these alone is an expected failure here, and passes once they are in.
ELSEWHERE = [
    ("ctrlc as HostError", "a Ctrl-C that ends a wait is a KeyboardInterrupt (item 4)"),
    ("not in EventLog's order", "events in EventLog's order (item 3)"),
    ("KeyboardInterrupt rewritten", "the codec's KeyboardInterrupt raised as it was (item 3)"),
    # Seen once in three whole runs, at the Stop event's StructArray.__init__
    # inside disconnect(): the interrupt it leaves is taken by disconnect's
    # wait for its server, which then returns normally.
    ("the KeyboardInterrupt did not come out: None", "no Ctrl-C lost in disconnect's wait (item 3)"),
]


def elsewhere(fault):
    return next((item for text, item in ELSEWHERE if text in fault), None)


CELLS = [(s, a) for s in sweep.SCENARIOS for a in sweep.ACTIONS]
CELLS += [(s, a) for s, actions in sweep.SCENARIO_ACTIONS.items() for a in actions]


@pytest.mark.parametrize("scenario, action", CELLS, ids=["%s-%s" % c for c in CELLS])
def test_each_point_of_the_call_takes_the_action(scenario, action):
    records = sweep.sweep(scenario, action)
    assert records and records[0].get("fired"), "no point where the call runs Python"
    faults = [(r["k"], f, r.get("stderr", "")) for r in records for f in r["faults"]]
    with open(os.path.join(os.environ["KV_BUILD_DIR"], "sweep_cells.txt"), "a") as summary:
        summary.write("%s %s: %d points, failing at %s: %s\n" % (
            scenario, action, records[-1].get("points") or len(records), sorted({k for k, _, _ in faults}),
            sorted({f[:160] for _, f, _ in faults})))
    mine = [(k, f, err) for k, f, err in faults if elsewhere(f) is None]
    assert not mine, "\n".join("point %d of %d: %s %s" % (k, records[-1].get("points", 0), f, err)
                               for k, f, err in mine[:10])
    if faults:
        pytest.xfail("; ".join(sorted({elsewhere(f) for _, f, _ in faults})))
