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
    settle_created(firstNew);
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
          // Converting the outputs runs no Python code, and neither does
          // settling: a Ctrl-C meanwhile cannot leave objects half joined
          // or lose outputs taken from the plug-in (records read from a
          // log); it is raised by the script's next line.
          return settle_whole([&] {
            py::object result;
            try {
              if (nargout <= 1) {
                result = to_python(outputs[0].get());
              } else {
                py::tuple t(outputs.size());
                for (std::size_t i = 0; i < outputs.size(); ++i) t[i] = to_python(outputs[i].get());
                result = t;
              }
            } catch (...) {
              // Outputs that cannot be converted leave what was made in the
              // tree all the same.
              settle_created(firstNew);
              throw;
            }
            // The outputs first, in their order: a parent's list of children
            // follows the order the command gave them in.
            settle_created(firstNew);
            return result;
          });
        });
  } catch (py::error_already_set& failure) {
    // What joining the objects raises instead has the failure as its
    // context; a SystemExit stays, with that as its context.
    try {
      settle_on_failure();
    } catch (py::error_already_set& e) {
      if (system_exit_over(failure, e)) {
        PyException_SetContext(failure.value().ptr(), e.value().inc_ref().ptr());
        throw std::move(failure);
      }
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

// Set, for the innermost run_in_host of this thread, when a Python signal
// handler that the host ran during the call (the script's SIGINT handler)
// raised; null outside every run_in_host.
thread_local bool* t_handler_raised = nullptr;

// Points t_callback_exit (and t_handler_raised) at one call's slot while the
// call runs.
class CallbackExitSlot {
 public:
  CallbackExitSlot() : outer_(t_callback_exit), outerRaised_(t_handler_raised) {
    t_callback_exit = &exit_;
    t_handler_raised = &handlerRaised_;
  }
  ~CallbackExitSlot() {
    t_callback_exit = outer_;
    t_handler_raised = outerRaised_;
  }
  CallbackExitSlot(const CallbackExitSlot&) = delete;
  CallbackExitSlot& operator=(const CallbackExitSlot&) = delete;
  std::optional<py::error_already_set>& exit() { return exit_; }
  bool handlerRaised() const { return handlerRaised_; }

 private:
  std::optional<py::error_already_set> exit_;
  std::optional<py::error_already_set>* outer_;
  bool handlerRaised_ = false;
  bool* outerRaised_;
};

// Raises the exit a callback left, after this call's warnings were issued;
// one of them raised as an error becomes its context. A SystemExit out of
// the warnings wins over the callback's KeyboardInterrupt instead.
[[noreturn]] void raise_callback_exit(CallSite& site, py::error_already_set& exit, const host::HostError* failure) {
  try {
    site.deliver(failure);
  } catch (py::error_already_set& warning) {
    if (system_exit_over(warning, exit)) {
      PyException_SetContext(warning.value().ptr(), exit.value().inc_ref().ptr());
      throw;
    }
    PyException_SetContext(exit.value().ptr(), warning.value().inc_ref().ptr());
  }
  throw std::move(exit);
}

}  // namespace

namespace {

// What Python's SIGINT handler is read with, kept for the process (never
// released: the interpreter's exit may run host calls after the module's
// objects are gone). The C function behind signal.getsignal is called
// directly: the module's wrapper tries to make an enum member of a handler
// and catches the failure, an exception per call for a function.
struct SigintSetting {
  PyObject* getsignal = nullptr;
  PyObject* signum = nullptr;
};

SigintSetting* sigint_setting() {
  static SigintSetting* setting = [] {
    auto* s = new SigintSetting;
    try {
      py::module_ signal = py::module_::import("_signal");
      s->getsignal = py::object(signal.attr("getsignal")).release().ptr();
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

void run_python_signal_handlers() {
  if (settling() || PyErr_CheckSignals() == 0) return;
  py::error_already_set e;
  // Python's default handler raises KeyboardInterrupt from C: no Python
  // frame of a handler is in its traceback. A handler written in Python has
  // its own frame there.
  const bool pythons_own = e.matches(PyExc_KeyboardInterrupt) && (!e.trace() || e.trace().is_none());
  if (!pythons_own) {
    if (t_handler_raised != nullptr) *t_handler_raised = true;
    keep_callback_exit(std::move(e));
  }
  host::note_interrupt();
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
  const unsigned interruptsBefore = host::interrupts_noted();
  {
    py::gil_scoped_release nogil;
    try {
      fn();
    } catch (const host::HostError& e) {
      error = e;
    } catch (...) {
      other = std::current_exception();
    }
  }
  // A Ctrl-C that came after the call last asked for the interrupt state
  // (or during a call that never asks) is the call's all the same.
  run_python_signal_handlers();
  const bool interrupted = host::interrupts_noted() != interruptsBefore;
  // A Ctrl-C that a wait honoured (it cleared the interrupt state and
  // reported it in its own way) is not reported a second time. One that no
  // wait took ends the call here, unless the call failed anyway; either way
  // it is cleared, so that it does not end the next wait.
  const bool unhonoured = interrupted && pwInterruptState::IsInterruptPending();
  if (unhonoured) pwInterruptState::SetInterruptPending(false);
  // A callback's SystemExit (or what the script's SIGINT handler raised) is
  // raised, and so is its KeyboardInterrupt when no wait reported it and the
  // call did not fail: a warning raised as an error does not hide it. What
  // the script's handler raised is raised also where a wait honoured it
  // without an error of its own (a disconnect that gives up on its server
  // quietly, a wait that tells it by its status). Otherwise the
  // KeyboardInterrupt is named as the cause of the error by which a wait
  // reported it.
  std::optional<py::error_already_set>& exit = slot.exit();
  const bool told = error || other;
  if (exit && (!exit->matches(PyExc_KeyboardInterrupt) || (!told && (unhonoured || slot.handlerRaised())))) {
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
  if (!kept || system_exit_over(exit, *kept) ||
      (kept->matches(PyExc_KeyboardInterrupt) && !exit.matches(PyExc_KeyboardInterrupt)))
    kept = std::move(exit);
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
