// Host errors, warnings and printed text on the Python side.
//
// A host error becomes korvane.HostError (with .identifier and .message); a
// host warning becomes warnings.warn of a korvane.HostWarning (with
// .identifier); zekPrintf text goes to sys.stdout. Warnings and text issued
// while a plug-in runs (without the GIL) are queued and delivered, in order,
// by flush_host_output() on a thread that holds the GIL.
//
// A warning names the user's line that led to it: the call into the host
// that was running on the thread that issued it (a CallSite), seen from the
// first frame outside the korvane module's own code. A warning issued on a
// thread that runs no such call (a plug-in's own thread) names the call that
// delivers it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "kv_host.h"

namespace kv::pyhost {

namespace py = pybind11;

// Registers the Python caller of a call into the host as the place where
// the warnings that the call issues on this thread belong, for as long as it
// lives. Made and destroyed with the GIL held, on the calling thread; nests.
class CallSite {
 public:
  CallSite();
  ~CallSite();
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

 private:
  std::uint64_t id_;
  std::uint64_t outer_;
};

// Installs the host's warning and print sinks and the exception translator.
void init_errors(py::module_& m);

// Delivers the queued warnings and text (needs the GIL). May raise the
// Python exception of a warning filter set to "error".
void flush_host_output();

// Raises korvane.HostError for `error` (throws py::error_already_set).
[[noreturn]] void throw_host_error(const host::HostError& error);

}  // namespace kv::pyhost
