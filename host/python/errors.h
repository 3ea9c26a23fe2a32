// Host errors, warnings and printed text on the Python side.
//
// A host error becomes korvane.HostError (with .identifier and .message); a
// host warning becomes warnings.warn of a korvane.HostWarning (with
// .identifier); zekPrintf text goes to sys.stdout. Warnings and text issued
// while a plug-in runs (without the GIL) are queued and delivered, in order,
// by flush_host_output() on a thread that holds the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "kv_host.h"

namespace kv::pyhost {

namespace py = pybind11;

// Installs the host's warning and print sinks and the exception translator.
void init_errors(py::module_& m);

// Delivers the queued warnings and text (needs the GIL). May raise the
// Python exception of a warning filter set to "error".
void flush_host_output();

// Raises korvane.HostError for `error` (throws py::error_already_set).
[[noreturn]] void throw_host_error(const host::HostError& error);

}  // namespace kv::pyhost
