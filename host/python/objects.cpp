// Host objects in Python: the primitives behind korvane.HostObject, the
// Python callables that callback properties hold, the handle conversions,
// settling, and pause/process_events. Every call into the host runs
// through run_in_host (no GIL; the Python signal handlers run where the call
// asks for the interrupt state), except the host methods of settling (see
// below); user callbacks take the GIL back while they run.
#include "objects.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>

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

// The names an object's class shows: its properties (those not hidden) and
// its methods (the generic ones first), as korvane._obj_names gives them.
void names_of(RYInterface* o, std::vector<std::string>& props, std::vector<std::string>& methods) {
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
}

// Whether names_of would list property `name` (ignoring case) among the
// object's properties: a visible one. Asked without listing them all.
bool has_property(RYInterface* o, const char* name) {
  auto* schema = dynamic_cast<qelobjsys::SchemaDefinition*>(o->getClass());
  if (schema == nullptr) return false;
  auto* pim = qelobjsys::PropInfoManager::getInstance();
  for (const auto& p : schema->getProperties()) {
    if (strcasecmp(p->getName().c_str(), name) == 0 && !p->isHidden() &&
        !pim->isFieldHidden(schema->getProduct().c_str(), schema->getName().c_str(), p->getName().c_str())) {
      return true;
    }
  }
  return false;
}

// Whether names_of would list method `name` (ignoring case).
bool has_method(RYInterface* o, const char* name) {
  const auto same = [&](const std::string& n) { return strcasecmp(n.c_str(), name) == 0; };
  if (auto* schema = dynamic_cast<qelobjsys::SchemaDefinition*>(o->getClass())) {
    const std::vector<std::string>& generic = schema->getGenericMethods();
    if (std::any_of(generic.begin(), generic.end(), same)) return true;
  }
  const std::vector<RYMethodInfo*>& methods = o->getClass()->getMethods();
  return std::any_of(methods.begin(), methods.end(), [&](RYMethodInfo* m) { return same(m->getName()); });
}

// ---- Settling ---------------------------------------------------------------
//
// The class layer's part for the objects a plug-in makes (see
// objects_py.inc): each object of a class with "rysetoops" is handed to the
// host as its own user object, once, and joins the list of children of its
// parent. It runs in C++ through Python's C API on the module's own
// containers (_settled, _children, _parent_of, _unsent), with no Python code
// at all: no signal handler can run in the middle of it, so a Ctrl-C can
// never leave an object half joined (handed over but in no list, or in a
// list but not marked unsent). A Ctrl-C meanwhile is raised by the first
// Python code that runs after.
//
// The host methods it calls (rysetoops, rysetparent) run as a method call
// does, without the GIL; their errors and warnings are collected and
// delivered once the whole settling is done (see settle_whole).

// What one settling collects: its CallSite, made at its first host method
// (the place its warnings are issued from), and the failures of its host
// methods, in order.
struct Settling {
  std::optional<CallSite> site;
  std::vector<std::exception_ptr> failures;
};
thread_local Settling* t_settling = nullptr;

bool class_layer_on() {
  py::object layer = korvane_attr("_class_layer");
  PyObject* on = PySequence_GetItem(layer.ptr(), 0);
  if (on == nullptr) throw py::error_already_set();
  const int truth = PyObject_IsTrue(on);
  Py_DECREF(on);
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

// A wrapper of a host object: the registered class's instance and what it
// stands for.
struct Wrapped {
  std::uint64_t id;
  std::string hostClass;
  py::object object;
};

// The Python class of host class `hostClass`: the registered one
// (_object_classes, by the lower-case name), else HostObject.
py::object class_of(const py::str& hostClass) {
  py::object low = py::reinterpret_steal<py::object>(PyObject_CallMethod(hostClass.ptr(), "lower", nullptr));
  if (!low) throw py::error_already_set();
  PyObject* cls = PyDict_GetItemWithError(korvane_attr("_object_classes").ptr(), low.ptr());  // borrowed
  if (cls == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return cls != nullptr ? py::reinterpret_borrow<py::object>(cls) : korvane_attr("HostObject");
}

// The wrapper of object `id`: an instance of `cls` made by object.__new__
// with its slots set, none of the class's Python code run.
Wrapped wrap(const py::object& cls, std::uint64_t id, const std::string& hostClass, const py::str& name) {
  Wrapped w{id, hostClass, new_instance(cls)};
  set_slot(w.object, "_id", py::int_(id));
  set_slot(w.object, "_hostclass", name);
  return w;
}

// Runs fn (a host operation on the host thread) without the GIL, as a
// method call runs; its failure is kept for the end of the settling.
// Returns whether it succeeded.
bool settling_host_call(const std::function<void()>& fn) {
  if (!t_settling->site) t_settling->site.emplace();
  try {
    py::gil_scoped_release nogil;
    as_host_errors(fn);
    return true;
  } catch (...) {
    t_settling->failures.push_back(std::current_exception());
    return false;
  }
}

// Calls host method `method` of object `id` with the handle of `arg` as its
// input, its outputs dropped.
void settling_method(std::uint64_t id, const char* method, const Wrapped& arg) {
  host::ArrayPtr handle(ryx::createHandleArray(arg.hostClass, {arg.id}));
  settling_host_call([&] {
    for (vkArray out : qelobjsys::fcns::invokeHostMethod(object(id), method, 1, {handle.get()})) {
      host::ArrayPtr owned(out);
    }
  });
}

void settle(const std::vector<Wrapped>& objs);

std::vector<Wrapped> wrap_all(const std::string& hostClass, const std::vector<std::uint64_t>& ids) {
  py::str name(hostClass);
  py::object cls = class_of(name);
  std::vector<Wrapped> objs;
  objs.reserve(ids.size());
  for (std::uint64_t id : ids) objs.push_back(wrap(cls, id, hostClass, name));
  return objs;
}

// The parent that an object's "Parent" property names, as the class layer
// reads it: no parent when empty (none), the one object a handle of one
// object names (settled first, as every object a property read gives), else
// something that is no object.
struct ParentValue {
  bool none = true;
  std::optional<Wrapped> object;
};

ParentValue parent_value(const RYValue& v) {
  ParentValue p;
  p.none = v.kind() == RYValue::Kind::Empty;
  std::vector<std::uint64_t> ids;
  if (v.kind() != RYValue::Kind::Array || !ryx::readHandleArray(v.array(), ids)) return p;
  std::vector<Wrapped> objs = wrap_all(vkGetClassName(v.array()), ids);
  if (class_layer_on()) settle(objs);
  if (objs.size() == 1) p.object = std::move(objs[0]);
  return p;
}

// Settles each object of `objs` not settled yet, in order. GIL held, within
// a settle_whole.
void settle(const std::vector<Wrapped>& objs) {
  py::object settled = korvane_attr("_settled");
  for (const Wrapped& o : objs) {
    py::int_ key(o.id);
    const int known = PySet_Contains(settled.ptr(), key.ptr());
    if (known < 0) throw py::error_already_set();
    RYInterface* r = RYInterface::fromId(o.id);
    if (known != 0 || r == nullptr || !r->isValid()) continue;
    if (!has_method(r, "rysetoops")) continue;
    const bool parentProperty = has_property(r, "Parent");
    const bool setsParent = has_method(r, "rysetparent");
    if (PySet_Add(settled.ptr(), key.ptr()) != 0) throw py::error_already_set();
    settling_method(o.id, "rysetoops", o);
    ParentValue parent;
    if (parentProperty) {
      RYValue v;
      if (!settling_host_call([&] { v = qelobjsys::fcns::getHostProperty(object(o.id), "Parent"); })) continue;
      parent = parent_value(v);
    }
    if (parent.none && setsParent) {
      // The object's parent in the host tree, when it is settled: the
      // plug-in gave none because that parent had no user object yet.
      r = RYInterface::fromId(o.id);
      RYInterface* up = r != nullptr && r->isValid() ? r->getParent() : nullptr;
      if (up != nullptr && up->isValid()) {
        const std::uint64_t upId = up->getId();
        const int upSettled = PySet_Contains(settled.ptr(), py::int_(upId).ptr());
        if (upSettled < 0) throw py::error_already_set();
        if (upSettled != 0) {
          parent.object = wrap_all(ryx::hostClassName(up->getClass()), {upId})[0];
          settling_method(o.id, "rysetparent", *parent.object);
        }
      }
    }
    if (!parent.object) continue;
    RYInterface* p = RYInterface::fromId(parent.object->id);
    if (p == nullptr || !p->isValid()) continue;
    if (!has_method(p, "rysetchild")) continue;
    // Its parent's list gets it, and the parent is to be handed its list.
    py::int_ parentKey(parent.object->id);
    py::object children = korvane_attr("_children");
    PyObject* entry = PyDict_GetItemWithError(children.ptr(), parentKey.ptr());  // borrowed
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object kept = py::reinterpret_borrow<py::object>(entry);
    if (!kept) {
      kept = py::make_tuple(parent.object->object, py::dict());
      if (PyDict_SetItem(children.ptr(), parentKey.ptr(), kept.ptr()) != 0) throw py::error_already_set();
    }
    py::object kids = py::reinterpret_steal<py::object>(PySequence_GetItem(kept.ptr(), 1));
    if (!kids || PyObject_SetItem(kids.ptr(), key.ptr(), o.object.ptr()) != 0 ||
        PyDict_SetItem(korvane_attr("_parent_of").ptr(), key.ptr(), parentKey.ptr()) != 0 ||
        PyDict_SetItem(korvane_attr("_unsent").ptr(), parentKey.ptr(), parent.object->object.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
}

// Delivers what settling `s` collected, once it is whole: its warnings,
// then its first failure (a host error as korvane.HostError, the later ones
// as notes of it). `result`: what the call that settled returns, kept as the
// attribute `result` of what is raised, as a warning raised as an error
// keeps it (see CallSite::deliver).
void report_settling(Settling& s, py::object result) {
  if (!s.site) return;
  if (!result) result = py::none();
  std::optional<host::HostError> error;
  std::exception_ptr other;
  if (!s.failures.empty()) {
    try {
      std::rethrow_exception(s.failures.front());
    } catch (const host::HostError& e) {
      error = e;
    } catch (...) {
      other = std::current_exception();
    }
  }
  s.site->deliver(error ? &*error : nullptr, [&] { return result; });
  if (other) std::rethrow_exception(other);
  if (!error) return;
  py::object exc = korvane_attr("HostError")(error->identifier(), error->what());
  exc.attr("result") = result;
  for (std::size_t i = 1; i < s.failures.size(); ++i) {
    try {
      std::rethrow_exception(s.failures[i]);
    } catch (const host::HostError& e) {
      exc.attr("add_note")("Later in the same call: [" + e.identifier() + "] " + e.what());
    } catch (const std::exception& e) {
      exc.attr("add_note")(std::string("Later in the same call: ") + e.what());
    } catch (...) {
      exc.attr("add_note")("Later in the same call: an unknown C++ exception.");
    }
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// The objects of a handle array: one object alone, or HostObjects for
// several (always with `several`). `settleNew`: do the class layer's part
// for objects seen for the first time (not inside a callback, which runs in
// the middle of a host call).
py::object objectsFor(const std::string& hostClass, const std::vector<std::uint64_t>& ids, bool settleNew = true,
                      bool several = false) {
  return settle_whole([&] {
    std::vector<Wrapped> objs = wrap_all(hostClass, ids);
    if (settleNew && class_layer_on()) settle(objs);
    if (objs.size() == 1 && !several) return objs[0].object;
    py::list list(objs.size());
    for (std::size_t i = 0; i < objs.size(); ++i) list[i] = objs[i].object;
    PyObject* several_objects = PyObject_CallOneArg(korvane_attr("HostObjects").ptr(), list.ptr());
    if (several_objects == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(several_objects);
  });
}

// Ctrl-C. The host writes no signal action: SIGINT goes wherever the
// script and its libraries (faulthandler, asyncio) set it, Python's own C
// handler by default, which only trips Python's SIGINT. Python runs its
// handler itself in the Python code of the main thread (a callback's code,
// which then raises KeyboardInterrupt). While the main thread runs a host
// call without the GIL, the host runs them where it asks for the interrupt
// state (the poller below: the event loop between callbacks and in its
// sleeps, a plug-in's wait for its server) and once more as the call ends
// (see run_in_host). Other threads run no signal handlers, as in Python.
unsigned long g_main_thread = 0;

// The poller takes the GIL no more often than this, so that a host call with
// nothing to do costs nothing measurable; a wait asks every 10 ms at most, so
// a Ctrl-C still ends it within about 10 ms.
constexpr std::chrono::microseconds kLookEvery{1000};
std::chrono::steady_clock::time_point g_last_look;  // main thread only

// The poller of the interrupt state: on the main thread during a host call,
// outside the Python code the call runs (the GIL released), runs the Python
// signal handlers of the signals that came (see run_python_signal_handlers).
// Outside every host call Python runs them itself, at the script's next
// line; in a callback's code, the same; settling objects into the tree
// holds the GIL and so is never interrupted here.
void poll_sigint() {
  if (PyThread_get_thread_ident() != g_main_thread || !in_host_call()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - g_last_look < kLookEvery) return;
  g_last_look = now;
  if (!Py_IsInitialized() || PyGILState_Check() != 0) return;
  py::gil_scoped_acquire gil;
  run_python_signal_handlers();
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

// Around a callback's Python code (GIL held): a Ctrl-C there is Python's
// own, raised as KeyboardInterrupt in that code. checkSignals() runs the
// Python signal handlers of a Ctrl-C that came as the callback returned, so
// none is left tripped for a later, unrelated line.
class InterruptibleCallback {
 public:
  InterruptibleCallback() : main_(PyThread_get_thread_ident() == g_main_thread) {}
  InterruptibleCallback(const InterruptibleCallback&) = delete;
  InterruptibleCallback& operator=(const InterruptibleCallback&) = delete;
  // Asked just before the callback's code begins: true when a Ctrl-C came
  // first, after the event loop last looked at the interrupt state (the
  // state is set) or while the callback was being prepared (Python's SIGINT
  // is tripped and raises KeyboardInterrupt here). The callback then does
  // not begin. The handler of a script's own runs here; what it raises
  // propagates.
  bool interruptFirst() {
    if (!main_) return false;
    if (pwInterruptState::IsInterruptPending()) return true;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return false;
  }
  void checkSignals() {
    if (!main_) return;
    main_ = false;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

 private:
  bool main_;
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
        // A 1-by-1 event structure reads best as its dict. Made without
        // running Python code, as the object is: no signal handler runs
        // while the callback is prepared.
        ev = event_to_python(event);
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
      // RYCallBegins false: the event was dropped while it was prepared.
      if (!held && failure.empty() && RYCallBegins(this)) {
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
  std::vector<std::uint64_t> ids;
  if (v.kind() == RYValue::Kind::Array && ryx::readHandleArray(v.array(), ids)) {
    return objectsFor(vkGetClassName(v.array()), ids, true, true);
  }
  return objectsFor(std::string(), {}, false, true);
}

py::object outputs(const std::vector<host::ArrayPtr>& owned, int nargout) {
  if (nargout <= 1) return owned.empty() ? py::object(py::none()) : to_python(owned[0].get());
  py::tuple t(owned.size());
  for (std::size_t i = 0; i < owned.size(); ++i) t[i] = to_python(owned[i].get());
  return t;
}

}  // namespace

bool settling() { return t_settling != nullptr; }

py::object settle_whole(const std::function<py::object()>& fn) {
  if (t_settling != nullptr) return fn();  // part of a settling further up, which reports
  Settling s;
  t_settling = &s;
  py::object result;
  try {
    result = fn();
  } catch (...) {
    t_settling = nullptr;
    // The failure in flight is raised; the warnings of the host methods that
    // ran are issued all the same, and the user's exit out of them wins.
    if (s.site) {
      try {
        s.site->deliver();
      } catch (py::error_already_set& e) {
        if (is_exit(e)) throw;
      }
    }
    throw;
  }
  t_settling = nullptr;
  report_settling(s, result);
  return result;
}

void settle_created(std::uint64_t firstNew) {
  settle_whole([&] {
    if (!class_layer_on()) return py::object();
    py::object settled = korvane_attr("_settled");
    std::vector<Wrapped> created;
    const std::uint64_t end = RYInterface::nextId();
    for (std::uint64_t id = firstNew; id < end; ++id) {
      if (!RYInterface::isValidId(id)) continue;
      const int known = PySet_Contains(settled.ptr(), py::int_(id).ptr());
      if (known < 0) throw py::error_already_set();
      if (known != 0) continue;
      const std::string hostClass = ryx::hostClassName(RYInterface::fromId(id)->getClass());
      created.push_back(wrap(class_of(py::str(hostClass)), id, hostClass, py::str(hostClass)));
    }
    settle(created);
    return py::object();
  });
}

void init_objects(py::module_& m) {
  qelobjsys::fcns::bindHostThread();
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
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
        run_host([&] { names_of(object(id), props, methods); });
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
