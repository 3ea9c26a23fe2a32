// korvane.load and the callable plug-in.
#include <pybind11/stl.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <optional>

#include "convert.h"
#include "errors.h"
#include "libpw.h"
#include "module_parts.h"
#include "plugin.h"
#include "qelobjsys.h"
#include "ryx.h"

namespace kv::pyhost {

namespace {

// A plug-in as Python sees it: its name. Each call finds (or loads again,
// after an unload) the plug-in of that name.
struct PluginHandle {
  std::string name;
};

// Loads the plug-in `name` if it is not loaded; `result` makes the Python
// result of the entry that asked, from the plug-in.
py::object with_loaded(const std::string& name, const std::function<py::object(host::Plugin&)>& result) {
  std::shared_ptr<host::Plugin> p;
  return run_in_host([&] { p = host::load_plugin(name); }, [&] { return result(*p); });
}

// Runs fn, which joins objects to the tree (GIL held), to its end whatever
// Ctrl-C comes meanwhile: fn runs Python code, and a KeyboardInterrupt in
// the middle of it would leave objects in the tree half joined. A SIGINT
// during fn is held back and comes again once fn is done (SigintHold); one
// that Python took just before fn (its handler not run yet) has its handler
// run first, and what that raises is raised once fn is done.
py::object run_whole(const std::function<py::object()>& fn) {
  host::SigintHold hold;
  std::optional<py::error_already_set> before;
  if (PyErr_CheckSignals() != 0) before.emplace();
  py::object result = fn();
  if (before) throw std::move(*before);
  return result;
}

py::object call(const PluginHandle& h, py::args args, int nargout) {
  if (nargout < 0) throw_host_error(host::HostError("Korvane:plugin:invalidCall", "nargout must not be negative."));
  std::vector<host::ArrayPtr> inputs;
  std::vector<vkArray> raw;
  for (py::handle a : args) {
    try {
      inputs.push_back(to_host(a));
    } catch (const host::HostError& e) {
      throw_host_error(e);
    }
    raw.push_back(inputs.back().get());
  }
  std::vector<host::ArrayPtr> outputs;
  const std::uint64_t firstNew = RYInterface::nextId();
  bool ran = false;      // the command began: it may have made objects
  bool settled = false;  // the result is being made: it settles what was made
  // The objects a command made join the tree also when its call ends with
  // an error, a Ctrl-C or a callback's exit after making them, before that
  // is raised.
  const auto settle_on_failure = [&] {
    if (!ran || settled) return;
    run_whole([&] {
      settle_created(firstNew);
      return py::object();
    });
  };
  try {
    return run_in_host(
        [&] {
          std::shared_ptr<host::Plugin> p = host::load_plugin(h.name);
          // A host call that uses the objects it is given: what the callbacks
          // the command ran deleted goes when the command returns, and so do
          // those objects, whoever deletes them meanwhile.
          std::vector<std::uint64_t> uses, ids;
          for (vkArray a : raw) {
            if (ryx::readHandleArray(a, ids)) uses.insert(uses.end(), ids.begin(), ids.end());
          }
          RYCallGuard hostCall(std::move(uses));
          ran = true;
          outputs = p->call(nargout, static_cast<int>(raw.size()), raw.data());
        },
        [&]() -> py::object {
          settled = true;
          return run_whole([&] {
            py::object result;
            if (nargout <= 1) {
              result = to_python(outputs[0].get());
            } else {
              py::tuple t(outputs.size());
              for (std::size_t i = 0; i < outputs.size(); ++i) t[i] = to_python(outputs[i].get());
              result = t;
            }
            // The outputs first, in their order: a parent's list of children
            // follows the order the command gave them in.
            settle_created(firstNew);
            return result;
          });
        });
  } catch (py::error_already_set& failure) {
    // What joining the objects raises instead has the failure as its
    // context.
    try {
      settle_on_failure();
    } catch (py::error_already_set& e) {
      PyException_SetContext(e.value().ptr(), failure.value().inc_ref().ptr());
      throw;
    }
    throw;
  } catch (...) {
    settle_on_failure();
    throw;
  }
}

constexpr char kNotHostThread[] = "Korvane:thread:notHostThread";

// The exit that a callback run by the innermost run_in_host of this thread
// left for it (see keep_callback_exit); null outside every run_in_host.
thread_local std::optional<py::error_already_set>* t_callback_exit = nullptr;

// Points t_callback_exit at one call's slot while the call runs.
class CallbackExitSlot {
 public:
  CallbackExitSlot() : outer_(t_callback_exit) { t_callback_exit = &exit_; }
  ~CallbackExitSlot() { t_callback_exit = outer_; }
  CallbackExitSlot(const CallbackExitSlot&) = delete;
  CallbackExitSlot& operator=(const CallbackExitSlot&) = delete;
  std::optional<py::error_already_set>& exit() { return exit_; }

 private:
  std::optional<py::error_already_set> exit_;
  std::optional<py::error_already_set>* outer_;
};

// Raises the exit a callback left, after this call's warnings were issued;
// one of them raised as an error becomes its context.
[[noreturn]] void raise_callback_exit(CallSite& site, py::error_already_set& exit, const host::HostError* failure) {
  try {
    site.deliver(failure);
  } catch (py::error_already_set& warning) {
    PyException_SetContext(exit.value().ptr(), warning.value().inc_ref().ptr());
  }
  throw std::move(exit);
}

}  // namespace

namespace {

// What Python's SIGINT setting is read with, kept for the process (never
// released: the interpreter's exit may run host calls after the module's
// objects are gone). The C function behind signal.getsignal is called
// directly: the module's wrapper tries to make an enum member of a handler
// and catches the failure, an exception per call for a function.
struct SigintSetting {
  PyObject* getsignal = nullptr;
  PyObject* signum = nullptr;
  PyObject* defaultHandler = nullptr;
  PyObject* last = nullptr;  // the handler `mode` was found for (held)
  host::SigintMode mode = host::SigintMode::kInterrupt;
};

SigintSetting* sigint_setting() {
  static SigintSetting* setting = [] {
    auto* s = new SigintSetting;
    try {
      py::module_ signal = py::module_::import("_signal");
      s->getsignal = py::object(signal.attr("getsignal")).release().ptr();
      s->defaultHandler = py::object(signal.attr("default_int_handler")).release().ptr();
      s->signum = py::int_(SIGINT).release().ptr();
    } catch (py::error_already_set&) {
      s->getsignal = nullptr;
    }
    return s;
  }();
  return setting;
}

}  // namespace

py::object sigint_handler() {
  SigintSetting* s = sigint_setting();
  if (s->getsignal == nullptr) return py::object();
  PyObject* handler = PyObject_CallOneArg(s->getsignal, s->signum);
  if (handler == nullptr) PyErr_Clear();
  return py::reinterpret_steal<py::object>(handler);
}

// With Python's default handler a Ctrl-C is the host's (the interrupt
// state); a handler of the script's own is run during the call (see
// objects.cpp); an ignored signal, or the system's default action, is left
// to the action Python set for it, as a call that sleeps in Python leaves
// it. The mode is found again only when the handler is another object than
// the last time.
host::SigintMode sigint_mode(bool& changed) {
  SigintSetting* s = sigint_setting();
  py::object handler = sigint_handler();
  changed = !handler || handler.ptr() != s->last;
  if (!handler) return host::SigintMode::kInterrupt;
  if (!changed) return s->mode;
  if (handler.ptr() == s->defaultHandler) {
    s->mode = host::SigintMode::kInterrupt;
  } else {
    s->mode = PyCallable_Check(handler.ptr()) ? host::SigintMode::kNotify : host::SigintMode::kLeave;
  }
  Py_XSETREF(s->last, handler.release().ptr());
  return s->mode;
}

namespace {

// run_in_host on any thread: the interpreter's exit runs the plug-ins' exit
// routines on whichever thread ends it. Makes the result only for a warning
// raised as an exception; otherwise the caller makes it once this call's
// CallSite is gone.
void run_in_host_anywhere(const std::function<void()>& fn, const ResultFn& result = {}) {
  CallSite site;
  CallbackExitSlot slot;
  std::optional<host::HostError> error;
  std::exception_ptr other;  // any other failure: raised after this call's warnings
  bool interrupted = false;
  // A handler that is the one the last call found leaves SIGINT's action as
  // the guards last saw it; one the script set again over the guards'
  // handler is found where the call asks for the interrupt state (see
  // objects.cpp, follow_sigint_setting).
  bool changed = false;
  const host::SigintMode mode = sigint_mode(changed);
  {
    // Until `interrupted` is known: a Ctrl-C this call counts is its own.
    CallbackCodeSuspended suspended;
    py::gil_scoped_release nogil;
    host::SigintGuard guard(mode, changed);
    try {
      fn();
    } catch (const host::HostError& e) {
      error = e;
    } catch (...) {
      other = std::current_exception();
    }
    interrupted = guard.end();
  }
  // A Ctrl-C that a wait honoured (it cleared the interrupt state and
  // reported it in its own way) is not reported a second time. One that no
  // wait took ends the call here, unless the call failed anyway; either way
  // it is cleared, so that it does not end the next wait.
  const bool unhonoured = interrupted && pwInterruptState::IsInterruptPending();
  if (unhonoured) pwInterruptState::SetInterruptPending(false);
  // A callback's SystemExit (or what the script's SIGINT handler raised) is
  // raised, and so is its KeyboardInterrupt when no wait reported it and the
  // call did not fail: a warning raised as an error does not hide it.
  // Otherwise the KeyboardInterrupt is named as the cause of the error by
  // which a wait reported it.
  std::optional<py::error_already_set>& exit = slot.exit();
  if (exit && (!exit->matches(PyExc_KeyboardInterrupt) || (unhonoured && !error && !other))) {
    raise_callback_exit(site, *exit, error ? &*error : nullptr);
  }
  site.deliver(error ? &*error : nullptr, error || other ? ResultFn() : result);
  if (other) std::rethrow_exception(other);
  if (error) throw_host_error(*error, exit ? py::handle(exit->value()) : py::handle());
  if (unhonoured) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
}

}  // namespace

void keep_callback_exit(py::error_already_set exit) {
  if (t_callback_exit == nullptr) {
    exit.discard_as_unraisable("a user callback run outside every call into the host");
    return;
  }
  std::optional<py::error_already_set>& kept = *t_callback_exit;
  if (!kept || (kept->matches(PyExc_KeyboardInterrupt) && !exit.matches(PyExc_KeyboardInterrupt))) kept = std::move(exit);
}

bool in_host_call() { return t_callback_exit != nullptr; }

py::object run_in_host(const std::function<void()>& fn, const ResultFn& result) {
  // The host calls plug-ins from its own thread only; a plug-in called from
  // another thread would fail at its first host operation with a reason
  // that names neither the thread nor the call.
  if (!qelobjsys::fcns::isHostThread()) {
    throw_host_error(host::HostError(kNotHostThread, "Calls into the host come from the host thread (the thread that "
                                                     "imported korvane); this call came from another thread."));
  }
  run_in_host_anywhere(fn, result);
  return result ? result() : py::none();
}

void init_plugins(py::module_& m) {
  py::class_<PluginHandle>(m, "Plugin", "A loaded plug-in; call it with the plug-in's inputs.")
      .def_property_readonly("name", [](const PluginHandle& h) { return h.name; })
      .def_property_readonly("path",
                             [](const PluginHandle& h) {
                               return with_loaded(h.name, [](host::Plugin& p) { return py::cast(p.path()); });
                             })
      .def_property_readonly("locked", [](const PluginHandle& h) {
        auto p = host::find_plugin(h.name);
        return p && p->locked();
      })
      .def("__call__", &call, py::arg("nargout") = 1,
           "Calls the plug-in's zekFunction with the inputs. nargout outputs are requested: 0 or 1 give "
           "the first output (None when the plug-in set none), more give a tuple.")
      .def("unload", [](const PluginHandle& h) { run_in_host([&] { host::unload_plugin(h.name); }); })
      .def("__repr__", [](const PluginHandle& h) { return "<korvane.Plugin " + h.name + ">"; });

  m.def(
      "load",
      [](const std::string& name) {
        return with_loaded(name, [&](host::Plugin&) { return py::cast(PluginHandle{name}); });
      },
      py::arg("name"), "Loads the plug-in lib<name>.so from the plug-in folder (KORVANE_PLUGIN_PATH).");
  m.def(
      "unload", [](const std::string& name) { run_in_host([&] { host::unload_plugin(name); }); }, py::arg("name"),
      "Runs the plug-in's exit routine and unloads it; a locked plug-in raises Korvane:plugin:locked.");
  m.def("loaded", &host::loaded_plugins, "Names of the loaded plug-ins.");
  m.def("plugin_path", &host::plugin_search_path, "The folders searched for plug-ins.");

  // At interpreter exit every plug-in runs its exit routine. What that
  // raises (a warning a filter turns into an error, an exit routine's error)
  // has no caller left: it is reported as exit reports what it ignores.
  // Event processing ends first: exit does not wait for a backlog of
  // callbacks, nor run those that come due while the exit routines run (a
  // wait in an exit routine would run them).
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    qelobjsys::fcns::closeEventQueue();
    try {
      run_in_host_anywhere([] { host::unload_all_plugins(); });
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("the exit routines of the plug-ins");
    }
  }));
}

}  // namespace kv::pyhost
