"""The callback sink updates item caches and walks the group and item maps on
the server thread while the host thread reads properties and adds and deletes
items and groups (run under ThreadSanitizer with the threaded tests)."""
import korvane
from conftest import Recorder, pump_until


def test_the_sink_and_the_host_thread_share_groups_and_items(connected, velmora, sim):
    busy = velmora("addgroup", connected, "Busy")
    busy.UpdateRate = 0.01
    changes = Recorder()
    busy.DataChangeFcn = changes
    for name in ("Random.Int4", "Random.Real8", "Signals.Ramp", "Signals.Sine"):
        velmora("additem", busy, name)
    assert pump_until(lambda: changes.events)
    for round_ in range(15):
        g = velmora("addgroup", connected, f"G{round_}")
        g.UpdateRate = 0.01
        g.DataChangeFcn = Recorder()
        items = [velmora("additem", g, n) for n in ("Random.Int2", "Random.UInt4", "Random.Real4")]
        for item in items:
            _ = (item.Value, item.Quality, item.TimeStamp, item.QualityID)
        items[1].delete()
        g.readasync()
        korvane.process_events()
        if round_ % 2:
            g.delete()
    n = len(changes.events)
    assert pump_until(lambda: len(changes.events) > n)
    assert sim.undelivered_callbacks == 0
