// The parts of the korvane module; each adds its functions and classes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>

#include "plugin.h"

namespace kv::pyhost {

namespace py = pybind11;

// korvane.load, korvane.Plugin, korvane.unload, korvane.loaded.
void init_plugins(py::module_& m);
// Preferences, interrupt state, live-array count, locale, conversion check.
void init_host(py::module_& m);

// Makes a call's Python result (its outputs converted, a new object's
// HostObject) from what the call's fn left behind; needs the GIL.
using ResultFn = std::function<py::object()>;

// Runs fn without the GIL under the host lock, then delivers queued host
// output and the warnings of this call and raises a host error as
// korvane.HostError. SIGINT's action stays what the script and its
// libraries set: a Ctrl-C that Python's handler took during the call has
// the Python signal handlers run where fn asks for the interrupt state and
// once more when fn returns (see run_python_signal_handlers), on the main
// thread only: with Python's default handler it sets the interrupt state, a
// handler of the script's own runs during the call, an ignored SIGINT stays
// ignored. A Ctrl-C that no wait honoured (the interrupt state is still
// set) raises KeyboardInterrupt; one a wait honoured is left to the wait's
// own report. The host warnings fn
// issues on this thread name the line of fn's Python caller (see CallSite in
// errors.h). Parts that call into plug-ins (methods, callbacks of host
// objects) go through this too. On a thread other than the host's it runs
// nothing and raises "Korvane:thread:notHostThread".
//
// Returns result() (None without a `result`), made after fn succeeded, its
// warnings were delivered and its CallSite ended. result() may itself call
// into the host (settling a new object). When a warning filter turns one of
// the call's warnings into an exception, result() is made instead while that
// exception is held, and the exception is raised with it as its attribute
// `result` (None when fn failed), so that what the call took (records taken
// from a log, a new object) is not lost; see CallSite::deliver.
//
// A SystemExit or KeyboardInterrupt out of a user callback that fn ran (see
// keep_callback_exit) is raised by the innermost run_in_host running at the
// time, as that very exception with the callback's traceback. A SystemExit
// wins over the call's own error (a wait's Ctrl-C error) and over a warning
// raised as an error, which becomes its context, and so does a
// KeyboardInterrupt over such a warning; the call's warnings are issued all
// the same. A KeyboardInterrupt that a wait honoured with its own error
// becomes that error's cause; one that no wait honoured is raised in place
// of a bare KeyboardInterrupt, and so is one that the script's SIGINT
// handler raised where a wait honoured it without an error (a disconnect
// that gives up on its server quietly).
py::object run_in_host(const std::function<void()>& fn, const ResultFn& result = {});

// Does the host class layer's part (settling, see objects.cpp) for the
// objects created since the id `firstNew` (RYInterface::nextId) that are
// still alive, in order of creation: those a command made but did not hand
// out (the items of a group it made, with one output asked for) join the
// tree all the same. Those already settled are left as they are; nothing
// with the class layer off. GIL held.
void settle_created(std::uint64_t firstNew);

// Runs fn, which settles objects (settle_created, the conversion of a
// handle to Python), as one settling, and returns what fn returns. Settling
// and the conversion of host values run no Python code, so fn runs whole:
// no signal handler runs within it. The host methods that settling calls
// run without the GIL; their warnings are issued once fn is done, then the
// first of their failures is raised (a host error as korvane.HostError with
// fn's result as its attribute `result`, each later failure as a note).
// Within a settle_whole, fn is part of that settling, which reports.
// GIL held.
py::object settle_whole(const std::function<py::object()>& fn);
// True while a settle_whole runs on this thread.
bool settling();

// Hands a SystemExit or KeyboardInterrupt caught out of a user callback (or
// what the script's SIGINT handler raised during the call) to the
// run_in_host running on this thread, which raises it when fn returns (the
// first one a call's callbacks raise, any other before a
// KeyboardInterrupt, a SystemExit before anything else). The caller sets the interrupt state, so that the
// pause or wait running the callback ends. With no run_in_host running,
// the exception has no caller to reach and is reported as unraisable. GIL
// held.
void keep_callback_exit(py::error_already_set exit);

// True while a run_in_host runs on this thread (its exit slot is set).
bool in_host_call();

// Python's SIGINT handler, as signal.getsignal gives it; null when it cannot
// be read. GIL held.
py::object sigint_handler();

// Runs the Python signal handlers of the signals that came (PyErr_CheckSignals;
// the main thread only, elsewhere nothing), for the host call running on this
// thread: the KeyboardInterrupt of Python's default SIGINT handler is the
// host's Ctrl-C, the interrupt state alone; what a handler of the script's
// own raises is kept for the call to raise (keep_callback_exit) and sets the
// interrupt state too; a handler that returns lets the call go on. Nothing
// while objects are being joined to the tree (settling()). GIL held, inside
// a run_in_host.
void run_python_signal_handlers();

}  // namespace kv::pyhost
