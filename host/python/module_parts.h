// The parts of the korvane module; each adds its functions and classes.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kv::pyhost {

namespace py = pybind11;

// korvane.load, korvane.Plugin, korvane.unload, korvane.loaded.
void init_plugins(py::module_& m);
// Preferences, interrupt state, live-array count, locale, conversion check.
void init_host(py::module_& m);

// Runs fn without the GIL under the host lock, with Ctrl-C setting the
// interrupt state, then delivers queued host output and the warnings of
// this call and raises a host error as korvane.HostError. A Ctrl-C that no
// wait honoured (the interrupt state is still set) raises KeyboardInterrupt;
// one a wait honoured is left to the wait's own report. The host warnings fn
// issues on this thread name the line of fn's Python caller (see CallSite in
// errors.h). Parts that call into plug-ins (methods, callbacks of host
// objects) go through this too. On a thread other than the host's it runs
// nothing and raises "Korvane:thread:notHostThread".
void run_in_host(const std::function<void()>& fn);

}  // namespace kv::pyhost
