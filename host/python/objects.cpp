// Host objects in Python: the primitives behind korvane.HostObject, the
// Python callables that callback properties hold, the handle conversions,
// and pause/process_events. Every call into the host runs through
// run_in_host (no GIL, Ctrl-C sets the interrupt state); user callbacks take
// the GIL back while they run.
#include "objects.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "errors.h"
#include "kv_host.h"
#include "libpw.h"
#include "module_parts.h"
#include "plugin.h"
#include "qelobjsys.h"
#include "qelzek.h"
#include "ryx.h"

namespace kv::pyhost {

namespace {

const char kObjectsSource[] =
#include "objects_py.inc"
    ;

// Runs fn (in the host) and turns the object system's own failures into
// host errors.
void as_host_errors(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const qelutil::QLException& e) {
    throw host::HostError(e.getIdentifier(), e.getMessage());
  } catch (ryx::Exception* e) {
    host::HostError h(e->getIdentifier(), e->getTempStaticMessage());
    delete e;
    throw h;
  }
}

// Runs fn in the host; its failures are raised as korvane.HostError.
// Returns result() as run_in_host does.
py::object run_host(const std::function<void()>& fn, const ResultFn& result = {}) {
  return run_in_host([&] { as_host_errors(fn); }, result);
}

// Runs a method call of `inputs` registry inputs (the object or handle
// vector first, then the user's). The registry refuses inputs it has no
// signature for by counting the object among them and naming the method by
// its registry name ("rywrite"); the user is told the name they called and
// the number of inputs they passed. Returns result() as run_in_host does.
py::object run_method(const std::string& called, std::size_t inputs, const std::function<void()>& fn,
                      const ResultFn& result) {
  const std::string kRefused = "ryx:method:invalidArguments";
  const std::string prefix = "No signature of method '";
  const std::string suffix = "' accepts " + std::to_string(inputs) + " argument(s) of the given types.";
  const auto call = [&] {
    try {
      as_host_errors(fn);
    } catch (const host::HostError& e) {
      const std::string text = e.what();
      const bool registry = e.identifier() == kRefused && text.size() > prefix.size() + suffix.size() &&
                            text.compare(0, prefix.size(), prefix) == 0 &&
                            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (!registry) throw;
      throw host::HostError(kRefused, prefix + called + "' accepts " + std::to_string(inputs - 1) +
                                          " argument(s) of the given types.");
    }
  };
  return run_in_host(call, result);
}

RYInterface* object(std::uint64_t id) {
  RYInterface* o = RYInterface::fromId(id);
  if (o == nullptr || !o->isValid()) throw host::HostError("Korvane:object:deleted", "The object has been deleted.");
  return o;
}

// `settle`: do the class layer's part for objects seen for the first time;
// not inside a callback, which runs in the middle of a host call.
py::object objectsFor(const std::string& hostClass, const std::vector<std::uint64_t>& ids, bool settle = true) {
  return py::module_::import("korvane").attr("_make_objects")(hostClass, ids, settle);
}

// Ctrl-C during a user callback. The host's SIGINT handler (see
// SigintGuard) only sets the interrupt state, which the event loop reads
// between callbacks; so that a Ctrl-C also stops the Python code of a
// callback that runs long, the handler trips Python's own SIGINT while a
// callback's Python code runs on the main thread (Python runs its signal
// handlers there only), and Python raises KeyboardInterrupt in it. Not
// while that code is in a host call of its own (see
// CallbackCodeSuspended).
//
// A script with a SIGINT handler of its own gets the signal instead (the
// guard's mode kNotify, see run_in_host_anywhere): its handler runs in the
// callback's code, or, while no Python code runs, from the event loop's
// interrupt state's poller (poll_sigint).
std::atomic<int> g_callbacks_running{0};
std::atomic<bool> g_script_sigint{false};
unsigned long g_main_thread = 0;

void on_host_sigint(host::SigintMode mode) {
  if (mode == host::SigintMode::kNotify) {
    g_script_sigint.store(true);
    PyErr_SetInterruptEx(SIGINT);
  } else if (g_callbacks_running.load() > 0) {
    PyErr_SetInterruptEx(SIGINT);
  }
}

// A SIGINT that reaches the guards' handler while no host call takes it
// (see host::set_sigint_pass_on) goes where Python's own C handler would
// send it: PyErr_SetInterruptEx trips Python's SIGINT as that handler does,
// and does nothing when Python's setting is SIG_IGN or SIG_DFL. It calls no
// other C handler, so a library's handler that chains to the guards' one
// (faulthandler registered during a call) can never loop with it.
void pass_sigint_to_python() {
  if (Py_IsInitialized()) PyErr_SetInterruptEx(SIGINT);
}

// Python's own C handler, the one it installs for a SIGINT handler written
// in Python: learnt by having Python set a handler for a signal nobody uses
// (SIGRTMAX, at the system's default both in Python and in the system) and
// setting it back, the system's action too. Null when it cannot be learnt
// (another thread than the main one, the signal in use).
void (*python_c_handler())(int) {
  const int sig = SIGRTMAX;
  struct sigaction before = {};
  if (::sigaction(sig, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) return nullptr;
  try {
    py::module_ signal = py::module_::import("signal");
    py::object dfl = signal.attr("SIG_DFL");
    if (!signal.attr("getsignal")(sig).equal(dfl)) return nullptr;
    signal.attr("signal")(sig, signal.attr("default_int_handler"));
    struct sigaction python = {};
    const bool read = ::sigaction(sig, nullptr, &python) == 0;
    signal.attr("signal")(sig, dfl);
    ::sigaction(sig, &before, nullptr);
    if (!read || (python.sa_flags & SA_SIGINFO) != 0 || python.sa_handler == SIG_DFL || python.sa_handler == SIG_IGN)
      return nullptr;
    return python.sa_handler;
  } catch (py::error_already_set&) {
    ::sigaction(sig, &before, nullptr);
    return nullptr;
  }
}

// SIGINT during a host call follows Python's setting as it is now, whatever
// the Python code that the call ran (a callback, the script's handler) did
// to it: a library that sets a handler of its own and then sets the old one
// back leaves Python's C handler as SIGINT's action, over the guards'. So
// where the call asks for the interrupt state, at most once per kLookEvery,
// the action is checked (one system call); when it is no longer the one the
// guards set or left, the mode is found again from Python's handler and the
// guards' handler is installed again if the mode takes SIGINT. A Ctrl-C that
// came meanwhile tripped Python's own SIGINT: it is taken then, as the mode
// takes it (see run_python_signal_handlers).
constexpr std::chrono::milliseconds kLookEvery{1};
std::chrono::steady_clock::time_point g_last_look;  // main thread only

// Runs the Python signal handlers of the signals that came (the script's
// SIGINT handler among them). When they return, the call goes on; what one
// raises ends the call as a Ctrl-C does, and the call raises it. The
// KeyboardInterrupt of Python's default handler (mode kInterrupt) is a
// Ctrl-C of the host's: the interrupt state alone. GIL held, main thread.
void run_python_signal_handlers(host::SigintMode mode) {
  if (PyErr_CheckSignals() == 0) return;
  py::error_already_set e;
  if (mode != host::SigintMode::kInterrupt || !e.matches(PyExc_KeyboardInterrupt)) keep_callback_exit(std::move(e));
  host::note_interrupt();
}

// The poller of the interrupt state: on the host thread during a host call,
// follows Python's SIGINT setting and runs the script's SIGINT handler for a
// signal that came (the event loop between callbacks and in its sleeps, a
// plug-in's own wait for its server). Outside every host call Python runs
// the handler itself, at the script's next line.
void poll_sigint() {
  if (PyThread_get_thread_ident() != g_main_thread || !in_host_call()) return;
  const auto now = std::chrono::steady_clock::now();
  const bool look = now - g_last_look >= kLookEvery;
  if (look) g_last_look = now;
  const bool moved = look && !host::sigint_action_intact();
  if (!moved && !g_script_sigint.load()) return;
  g_script_sigint.store(false);
  if (!Py_IsInitialized()) return;
  py::gil_scoped_acquire gil;
  host::SigintMode mode = host::SigintMode::kNotify;
  if (moved) {
    bool changed = false;
    mode = sigint_mode(changed);
    host::retake_sigint(mode);
  }
  run_python_signal_handlers(mode);
}

// Attribute `name` of `obj`, or null when it has none. Only a missing
// attribute counts as none: what else reading it raises (a Ctrl-C's
// KeyboardInterrupt in the Python code of a property or __getattr__)
// propagates. GIL held.
py::object optional_attr(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// True when `e` was raised by the script's own SIGINT handler (its traceback
// passes through the handler's code): run in a callback's code, the handler
// ends the call as a Ctrl-C does instead of failing the callback. Python
// 3.11 raises what comes out of a codec written in Python (the host's
// conversion of a string runs one) as a new exception of the same type,
// caused by the original: the handler's exception is found through that
// cause as well. A KeyboardInterrupt or SystemExit raised meanwhile (reading
// the attributes of a handler object may run Python code) propagates. GIL
// held.
bool raised_by_sigint_handler(py::error_already_set& e) {
  try {
    py::object handler = sigint_handler();
    if (!handler) return false;
    py::object function = optional_attr(handler, "__func__");
    py::object code = optional_attr(function ? function : handler, "__code__");
    if (!code) return false;
    py::object exc = e.value();
    py::object trace = e.trace();
    // A few levels at most: a chain of causes may loop.
    for (int level = 0; level < 8; ++level) {
      for (py::object tb = trace; tb && !tb.is_none(); tb = tb.attr("tb_next")) {
        if (py::object(tb.attr("tb_frame").attr("f_code")).is(code)) return true;
      }
      py::object cause = optional_attr(exc, "__cause__");
      if (!cause || cause.is_none() || !py::type::of(cause).is(py::type::of(exc))) return false;
      exc = cause;
      trace = exc.attr("__traceback__");
    }
  } catch (py::error_already_set& x) {
    if (is_exit(x)) throw;
  }
  return false;
}

// While alive (GIL held), a Ctrl-C interrupts the callback's Python code.
// checkSignals() runs, before the count drops, the Python signal handlers of
// a Ctrl-C that came as the callback returned, so none is left tripped for a
// later, unrelated line.
class InterruptibleCallback {
 public:
  InterruptibleCallback() : counted_(PyThread_get_thread_ident() == g_main_thread) {
    if (counted_) ++g_callbacks_running;
  }
  ~InterruptibleCallback() {
    if (counted_) --g_callbacks_running;
  }
  InterruptibleCallback(const InterruptibleCallback&) = delete;
  InterruptibleCallback& operator=(const InterruptibleCallback&) = delete;
  // Asked just before the callback's code begins: true when a Ctrl-C came
  // first, after the event loop last looked at the interrupt state (the
  // state is set) or while the callback was being prepared (Python's SIGINT
  // is tripped and raises KeyboardInterrupt here). The callback then does
  // not begin. The handler of a script's own runs here; what it raises
  // propagates.
  bool interruptFirst() {
    if (!counted_) return false;
    if (pwInterruptState::IsInterruptPending()) return true;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return false;
  }
  void checkSignals() {
    if (!counted_) return;
    --g_callbacks_running;
    counted_ = false;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

 private:
  bool counted_;
};

// A Python callable held by a callback property; called on the host thread
// with (object, event). A KeyboardInterrupt out of it (Ctrl-C, or raised by
// the callback) or a SystemExit is the user's, not a failing callback: it
// sets the interrupt state, which ends the pause or wait that runs the
// callback, and that call raises it (see keep_callback_exit). A Ctrl-C that
// came before the callback's code began leaves the event unconsumed
// (RYCallNotBegun): it runs at the next call that processes events.
class PyCallable : public RYCallable {
 public:
  explicit PyCallable(py::object fn) : fn_(std::move(fn)) {}
  ~PyCallable() override {
    if (Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      fn_ = py::object();
    } else {
      fn_.release();  // the interpreter is gone: nothing left to release
    }
  }
  const py::object& function() const { return fn_; }

  void call(RYInterface* owner, const vkArray_tag* event) override {
    std::string failure;
    bool interrupt = false;
    bool held = false;  // the callback did not begin
    {
      py::gil_scoped_acquire gil;
      const auto exit = [&](py::error_already_set& e) {
        keep_callback_exit(std::move(e));
        interrupt = true;
      };
      const auto record = [&](py::error_already_set& e) {
        bool byHandler = false;
        if (!is_exit(e)) {
          try {
            byHandler = raised_by_sigint_handler(e);
          } catch (py::error_already_set& x) {
            exit(x);  // a Ctrl-C while the failure was looked at
          }
        }
        if (is_exit(e) || byHandler) {
          exit(e);
        } else if (failure.empty()) {
          failure = e.what();
        }
      };
      InterruptibleCallback running;
      py::object obj, ev;
      // Read before any Python code runs: that code may delete the owner.
      const std::string ownerClass = ryx::hostClassName(owner->getClass());
      const std::uint64_t ownerId = owner->getId();
      try {
        ev = to_python(event);
        // A 1-by-1 event structure reads best as its dict. Told from the
        // host array: asking the Python value runs Python code, where a
        // Ctrl-C's KeyboardInterrupt may be raised, and it must propagate.
        if (vkIsStruct(event) && vkGetNumberOfElements(event) == 1) ev = ev[py::int_(0)];
        obj = objectsFor(ownerClass, {ownerId}, false);
      } catch (py::error_already_set& e) {
        record(e);
        // An exit (a Ctrl-C, a SystemExit, what the script's SIGINT handler
        // raised) while the callback was being prepared: it did not begin.
        held = interrupt;
      }
      if (!held && failure.empty()) {
        try {
          held = running.interruptFirst();
        } catch (py::error_already_set& e) {
          held = true;
          exit(e);  // the script's handler raised it
        }
      }
      if (!held && failure.empty()) {
        try {
          fn_(obj, ev);
        } catch (py::error_already_set& e) {
          record(e);
        }
      }
      try {
        running.checkSignals();
      } catch (py::error_already_set& e) {
        record(e);
      }
    }
    if (interrupt) host::note_interrupt();
    if (held) throw RYCallNotBegun();
    if (!failure.empty()) throw host::HostError("Korvane:callback:pythonError", failure);
  }

  // "@" and the callable's qualified name, else its repr. Reading them runs
  // the Python code of a callable object: what fails there gives the name
  // of its type instead, and a KeyboardInterrupt or SystemExit (a Ctrl-C)
  // is handed to the host call running, as one out of a callback is.
  std::string describe() const override {
    py::gil_scoped_acquire gil;
    try {
      py::object name = optional_attr(fn_, "__qualname__");
      return "@" + py::str(name ? name : py::repr(fn_)).cast<std::string>();
    } catch (py::error_already_set& e) {
      if (is_exit(e)) {
        keep_callback_exit(std::move(e));
        host::note_interrupt();
      }
    }
    return std::string("@<") + Py_TYPE(fn_.ptr())->tp_name + ">";
  }

 private:
  py::object fn_;
};

// A Python value as a property value (needs the GIL).
RYValue toValue(py::handle v) {
  if (PyCallable_Check(v.ptr()) && !py::isinstance<py::str>(v) &&
      !py::isinstance(v, py::module_::import("korvane").attr("HostObject"))) {
    return RYValue(std::make_shared<PyCallable>(py::reinterpret_borrow<py::object>(v)));
  }
  host::ArrayPtr a = to_host(v);
  return RYValue::fromHostArray(a.get());
}

// A property value in Python (needs the GIL).
py::object toPython(const RYValue& v) {
  switch (v.kind()) {
    case RYValue::Kind::Empty: return py::none();
    case RYValue::Kind::Double: return py::float_(v.asDouble());
    case RYValue::Kind::Int: return py::int_(v.asInt());
    case RYValue::Kind::String: return py::str(v.asString());
    case RYValue::Kind::Array: return to_python(v.array());
    case RYValue::Kind::Callable:
      if (auto* p = dynamic_cast<PyCallable*>(v.callable().get())) return p->function();
      return py::str(v.callable()->describe());
  }
  return py::none();
}

// Whether property `name` of the object holds the object's children: a
// handle property typed with a class that the object's class takes as a
// child ("Item" of a group, "Group" of a client; not "Parent"). Python sees
// such a value as a sequence of objects, empty when none, whatever its count.
bool holdsChildren(RYInterface* o, const std::string& name) {
  auto* schema = dynamic_cast<qelobjsys::SchemaDefinition*>(o->getClass());
  const qelobjsys::PropDefinition* d = schema != nullptr ? schema->findProperty(name.c_str()) : nullptr;
  if (d == nullptr || d->getKind() != qelobjsys::PropKind::VkArray || d->getTypeNumber() < 0) return false;
  const std::string type = qelobjsys::PropInfoManager::getInstance()->getTypeName(d->getTypeNumber());
  RYClass* child = qelobjsys::ApplicationManager::getInstance()->findClass((schema->getProduct() + "." + type).c_str());
  return child != nullptr && schema->acceptsChild(child);
}

// The objects of a value of such a property, as korvane.HostObjects.
py::object childrenOf(const RYValue& v) {
  py::module_ k = py::module_::import("korvane");
  std::vector<std::uint64_t> ids;
  if (v.kind() == RYValue::Kind::Array && ryx::readHandleArray(v.array(), ids)) {
    return k.attr("_make_objects")(vkGetClassName(v.array()), ids, true, true);
  }
  return k.attr("HostObjects")();
}

py::object outputs(const std::vector<host::ArrayPtr>& owned, int nargout) {
  if (nargout <= 1) return owned.empty() ? py::object(py::none()) : to_python(owned[0].get());
  py::tuple t(owned.size());
  for (std::size_t i = 0; i < owned.size(); ++i) t[i] = to_python(owned[i].get());
  return t;
}

}  // namespace

CallbackCodeSuspended::CallbackCodeSuspended()
    : saved_(PyThread_get_thread_ident() == g_main_thread ? g_callbacks_running.exchange(0) : -1) {}

CallbackCodeSuspended::~CallbackCodeSuspended() {
  if (saved_ >= 0) g_callbacks_running.store(saved_);
}

void settle_created(std::uint64_t firstNew) {
  py::list created;
  const std::uint64_t end = RYInterface::nextId();
  for (std::uint64_t id = firstNew; id < end; ++id) {
    if (!RYInterface::isValidId(id)) continue;
    created.append(py::make_tuple(id, ryx::hostClassName(RYInterface::fromId(id)->getClass())));
  }
  if (!created.empty()) py::module_::import("korvane").attr("_settle_created")(created);
}

void init_objects(py::module_& m) {
  qelobjsys::fcns::bindHostThread();
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  host::set_sigint_listener(on_host_sigint);
  host::set_sigint_pass_on(pass_sigint_to_python, python_c_handler());
  pwInterruptState::SetPoller(poll_sigint);
  py::exec(kObjectsSource, m.attr("__dict__"));

  add_to_host_hook([](py::handle v) -> host::ArrayPtr {
    py::module_ k = py::module_::import("korvane");
    std::vector<std::uint64_t> ids;
    std::string cls;
    if (py::isinstance(v, k.attr("HostObject"))) {
      ids.push_back(v.attr("_id").cast<std::uint64_t>());
      cls = v.attr("_hostclass").cast<std::string>();
    } else if (py::isinstance(v, k.attr("HostObjects"))) {
      for (py::handle o : v) {
        ids.push_back(o.attr("_id").cast<std::uint64_t>());
        const std::string c = o.attr("_hostclass").cast<std::string>();
        if (!cls.empty() && c != cls) {
          throw host::HostError("Korvane:handle:mixedClasses", "Handles of different classes cannot form one handle array.");
        }
        cls = c;
      }
    } else {
      return host::ArrayPtr();
    }
    return host::ArrayPtr(ryx::createHandleArray(cls, ids));
  });
  add_to_python_hook([](const vkArray_tag* a) -> py::object {
    std::vector<std::uint64_t> ids;
    if (!ryx::readHandleArray(a, ids)) return py::object();
    return objectsFor(vkGetClassName(a), ids);
  });

  m.def(
      "_obj_names",
      [](std::uint64_t id) {
        std::vector<std::string> props, methods;
        run_host([&] {
          RYInterface* o = object(id);
          auto* schema = dynamic_cast<qelobjsys::SchemaDefinition*>(o->getClass());
          auto* pim = qelobjsys::PropInfoManager::getInstance();
          if (schema != nullptr) {
            for (const auto& p : schema->getProperties()) {
              if (!p->isHidden() &&
                  !pim->isFieldHidden(schema->getProduct().c_str(), schema->getName().c_str(), p->getName().c_str())) {
                props.push_back(p->getName());
              }
            }
            for (const std::string& g : schema->getGenericMethods()) methods.push_back(g);
          }
          for (RYMethodInfo* mi : o->getClass()->getMethods()) methods.push_back(mi->getName());
        });
        return py::make_tuple(props, methods);
      },
      py::arg("id"));
  m.def(
      "_obj_settable",
      [](std::uint64_t id) {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        const auto dict = [&] {
          py::dict d;
          for (auto& e : out) d[py::str(e.first)] = py::cast(e.second);
          return py::object(d);
        };
        return run_host([&] {
          RYInterface* o = object(id);
          auto* schema = dynamic_cast<qelobjsys::SchemaDefinition*>(o->getClass());
          qelobjsys::PropertyContainer* c = qelobjsys::requireContainer(o);
          if (schema == nullptr) return;
          for (const auto& p : schema->getProperties()) {
            if (p->isHidden() || c->isReadOnly(p->getName().c_str())) continue;
            std::vector<std::string> values;
            for (const auto& e : p->getEnumValues()) values.push_back(e.first);
            out.emplace_back(p->getName(), values);
          }
        }, dict);
      },
      py::arg("id"));
  m.def(
      "_obj_get",
      [](std::uint64_t id, const std::string& name) {
        RYValue v;
        bool children = false;
        return run_host(
            [&] {
              RYInterface* o = object(id);
              children = holdsChildren(o, name);
              v = qelobjsys::fcns::getHostProperty(o, name.c_str());
            },
            [&] { return children ? childrenOf(v) : toPython(v); });
      },
      py::arg("id"), py::arg("name"));
  m.def(
      "_obj_set",
      [](std::uint64_t id, const std::string& name, py::handle value) {
        RYValue v;
        try {
          v = toValue(value);
        } catch (const host::HostError& e) {
          throw_host_error(e);
        }
        run_host([&] { qelobjsys::fcns::setHostProperty(object(id), name.c_str(), v); });
      },
      py::arg("id"), py::arg("name"), py::arg("value"));
  m.def(
      "_obj_invoke",
      [](const std::vector<std::uint64_t>& ids, const std::string& hostClass, const std::string& name, py::list args,
         int nargout) {
        std::vector<host::ArrayPtr> inputs;
        try {
          inputs.emplace_back(ryx::createHandleArray(hostClass, ids));
          for (py::handle a : args) inputs.push_back(to_host(a));
        } catch (const host::HostError& e) {
          throw_host_error(e);
        }
        // Owned as soon as the method returns them: reporting what happened
        // during the call (a Ctrl-C) may still raise before they reach
        // Python; a warning filtered into an error carries them as `result`.
        std::vector<host::ArrayPtr> owned;
        return run_method(name, inputs.size(), [&] {
          RYInterface* first = object(ids.at(0));
          if (ids.size() == 1) {
            std::vector<const vkArray_tag*> rest;
            for (std::size_t i = 1; i < inputs.size(); ++i) rest.push_back(inputs[i].get());
            for (vkArray a : qelobjsys::fcns::invokeHostMethod(first, name.c_str(), std::max(nargout, 1), rest)) {
              owned.emplace_back(a);
            }
            return;
          }
          RYMethodInfo* mi = first->getClass()->findMethod(name.c_str());
          if (mi == nullptr && name.rfind("ry", 0) != 0) mi = first->getClass()->findMethod(("ry" + name).c_str());
          if (mi == nullptr) {
            throw host::HostError("Korvane:method:unknown",
                                  "There is no method '" + name + "' for class '" + first->getClass()->getName() + "'.");
          }
          std::vector<const vkArray_tag*> in;
          for (auto& a : inputs) in.push_back(a.get());
          const int room = std::max(nargout, 1);
          std::vector<vkArray> outs(static_cast<std::size_t>(room), nullptr);
          const int got = mi->invokeMethodE(room, outs.data(), static_cast<int>(in.size()), in.data());
          for (int i = 0; i < got; ++i) owned.emplace_back(outs[static_cast<std::size_t>(i)]);
        }, [&] { return outputs(owned, nargout); });
      },
      py::arg("ids"), py::arg("hostclass"), py::arg("name"), py::arg("args"), py::arg("nargout") = 1);
  m.def(
      "_obj_delete", [](std::uint64_t id) { run_host([&] { object(id)->destroy(RYDatabaseClient::getUserClient()); }); },
      py::arg("id"));
  m.def(
      "_obj_parent",
      [](std::uint64_t id) {
        std::uint64_t parent = 0;
        std::string cls;
        return run_host(
            [&] {
              RYInterface* p = object(id)->getParent();
              if (p == nullptr || !p->isValid()) return;
              parent = p->getId();
              cls = ryx::hostClassName(p->getClass());
            },
            [&] { return parent == 0 ? py::object(py::none()) : py::object(py::make_tuple(parent, cls)); });
      },
      py::arg("id"));
  m.def(
      "_obj_valid",
      [](std::uint64_t id) { return RYInterface::isValidId(id); },
      py::arg("id"));

  m.def(
      "pause", [](double seconds) { run_host([&] { qelobjsys::fcns::pause(seconds); }); }, py::arg("seconds"),
      "Processes host events and timers for the given time; Ctrl-C ends it with KeyboardInterrupt.");
  m.def(
      "process_events",
      [] {
        int n = 0;
        return run_host([&] { n = qelobjsys::fcns::processEvents(); }, [&] { return py::object(py::int_(n)); });
      },
      "Runs the host events queued so far and the due timers once; returns how many ran.");
  m.def("pending_events", &qelobjsys::fcns::pendingEvents, "Number of host events waiting to run.");
  m.def("live_objects", &RYInterface::liveCount, "Number of host objects alive (product nodes included).");
}

}  // namespace kv::pyhost
