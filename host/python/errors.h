// Host errors, warnings and printed text on the Python side.
//
// A host error becomes korvane.HostError (with .identifier and .message); a
// host warning becomes warnings.warn of a korvane.HostWarning (with
// .identifier); zekPrintf text goes to sys.stdout. Warnings and text issued
// while a plug-in runs (without the GIL) are queued and delivered, in order,
// by CallSite::deliver on a thread that holds the GIL.
//
// A warning belongs to the call into the host that was running on the
// thread that issued it (a CallSite), and only that call delivers it: a call
// made inside it (by a user callback) does not, so a warning filter set to
// "error" raises it at the call that caused it. A warning issued on a
// thread that runs no such call (a plug-in's own thread) is delivered by the
// next outermost call. A warning names the user's line that led to it: its
// call's caller, seen from the first frame outside the korvane module's own
// code. When a filter turns a warning into an exception, the call raises
// it with the call's result as its attribute `result`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>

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

  // Delivers the queued text and this call's warnings (an outermost call
  // also those of no call); needs the GIL. Every one of them is issued, even
  // when a warning filter set to "error" turns one into an exception: the
  // first exception is then raised (throws py::error_already_set), with a
  // note for each later one and for `failure` (the call's own error, if
  // any), so that nothing of this call is left for a later call to raise.
  //
  // The exception raised carries the call's result as its attribute
  // `result`: what `result` makes (called then, once, with this CallSite
  // still registered, so that host calls it makes nest in this one), or
  // None without one. A caller passes `result` only for a call that
  // succeeded. When making it fails, `result` is None and a note says why;
  // the exception is raised all the same. A KeyboardInterrupt or SystemExit
  // (a Ctrl-C) raised anywhere in the delivery (a warning shown, a note
  // made, the result made or set) ends the call instead: that exception is
  // raised, with the first exception of the delivery, if any, as its
  // context (a SystemExit wins over a KeyboardInterrupt).
  void deliver(const host::HostError* failure = nullptr, const std::function<py::object()>& result = {});

 private:
  std::uint64_t id_;
  std::uint64_t outer_;
};

// True for a KeyboardInterrupt or SystemExit: the user's request to stop (a
// Ctrl-C), which the module never swallows or turns into a note. GIL held.
bool is_exit(const py::error_already_set& e);

// True when `later` takes the place of `kept` as what a call raises by the
// rule that holds for every choice between the user's exits: a SystemExit
// wins over anything else, a KeyboardInterrupt included, so that its exit
// status reaches the interpreter. GIL held.
bool system_exit_over(const py::error_already_set& later, const py::error_already_set& kept);

// Installs the host's warning and print sinks and the exception translator.
void init_errors(py::module_& m);

// Raises korvane.HostError for `error` (throws py::error_already_set), with
// `cause` (an exception) as its __cause__ when given. An error by which a
// plug-in reports that the user's interrupt (Ctrl-C) ended the call (see
// is_interrupt_identifier) is raised as korvane.HostInterrupt, a
// KeyboardInterrupt, with the same identifier and message.
//
// The exception translator raises every HostError this way too.
[[noreturn]] void throw_host_error(const host::HostError& error, py::handle cause = py::handle());

// Whether `identifier` is one by which a plug-in reports a call that the
// user's interrupt ended ("opc:function:ctrlc").
bool is_interrupt_identifier(const std::string& identifier);

}  // namespace kv::pyhost
