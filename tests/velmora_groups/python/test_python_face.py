"""What a script sees of velmora's objects through the korvane face: the
methods by the names it calls them by, refusals that count its own inputs,
and warnings that name its own line."""
import sys
import warnings

import korvane


def next_line():
    """The number of the caller's next line."""
    return sys._getframe(1).f_lineno + 1


def test_methods_go_by_the_names_scripts_call(connected, velmora):
    g = velmora("addgroup", connected, "G")
    item = velmora("additem", g, "Registers.Int4")
    names = dir(item)
    assert {"read", "write", "readasync", "writeasync"} <= set(names)
    assert "rywrite" not in names and "connect" in dir(connected)
    item.rywrite([7])  # the registry name still calls the method
    assert item.read("device")[0]["Value"][0, 0] == 7
    for call, text in [(lambda: item.write(), "'write' accepts 0 argument(s)"),
                       (lambda: item.write([1], [2]), "'write' accepts 2 argument(s)"),
                       (lambda: item.rywrite(), "'rywrite' accepts 0 argument(s)")]:
        try:
            call()
        except korvane.HostError as e:
            assert e.identifier == "ryx:method:invalidArguments" and text in e.message, e.message
        else:
            raise AssertionError("no refusal")


def test_a_method_warning_names_the_scripts_line(connected, velmora, tmp_path):
    g = velmora("addgroup", connected, "G")
    velmora("additem", g, "Registers.Int4")
    g.LoggingMode = "disk&memory"
    g.LogFileName = str(tmp_path / "no such folder" / "log.olf")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = next_line()
        g.start()
    g.stop()
    [w] = [w for w in caught if isinstance(w.message, korvane.HostWarning)]
    assert w.message.identifier == "opc:start:openfilefailed"
    assert (w.filename, w.lineno) == (__file__, line)
