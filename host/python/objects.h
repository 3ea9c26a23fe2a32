// The object-system part of the korvane module: host objects in Python.
#pragma once

#include <pybind11/pybind11.h>

namespace kv::pyhost {

// korvane.HostObject and HostObjects, korvane.pause, process_events and
// the primitives behind them; registers the handle conversions.
void init_objects(pybind11::module_& m);

}  // namespace kv::pyhost
