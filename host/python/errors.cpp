// Host errors, warnings and printed text on the Python side.
#include "errors.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "convert.h"

namespace kv::pyhost {

namespace {

struct Output {
  bool warning;
  std::string identifier;
  std::string text;
  std::uint64_t site;  // the CallSite running on the issuing thread; 0: none
};

std::mutex g_mu;
std::deque<Output> g_queue;

// The CallSite that the current thread runs, if any.
thread_local std::uint64_t t_site = 0;
std::atomic<std::uint64_t> g_next_site{1};

// The Python frames of the live CallSites by id: korvane._call_sites, held
// for the life of the process and touched only with the GIL held.
PyObject* g_sites = nullptr;

void enqueue(Output o) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_queue.push_back(std::move(o));
}

}  // namespace

CallSite::CallSite() : id_(g_next_site.fetch_add(1)), outer_(t_site) {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed; none outside Python code
  py::object caller = frame != nullptr ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame)) : py::none();
  if (PyDict_SetItem(g_sites, py::int_(id_).ptr(), caller.ptr()) != 0) throw py::error_already_set();
  t_site = id_;
}

CallSite::~CallSite() {
  t_site = outer_;
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_trace = nullptr;
  PyErr_Fetch(&error_type, &error_value, &error_trace);  // an error being raised stays raised
  PyObject* key = PyLong_FromUnsignedLongLong(id_);
  if (key != nullptr) PyDict_DelItem(g_sites, key);
  Py_XDECREF(key);
  PyErr_Clear();
  PyErr_Restore(error_type, error_value, error_trace);
}

namespace {

// The identifiers by which the plug-ins report a call that a Ctrl-C ended:
// a wait they made took the interrupt, and they raise their error. The
// script gets a KeyboardInterrupt, as for a Ctrl-C anywhere else.
constexpr const char* kInterruptIdentifiers[] = {
    "opc:function:ctrlc",  // velmora: getdata, wait, a read, a connect
    "opc:hda:Zek:CtrlC",   // quessen: every request to its server
};

// The Python exception for a host error.
py::object host_error_object(const host::HostError& error) {
  const char* name = is_interrupt_identifier(error.identifier()) ? "HostInterrupt" : "HostError";
  return korvane_attr(name)(error.identifier(), error.what());
}

}  // namespace

bool is_interrupt_identifier(const std::string& identifier) {
  for (const char* id : kInterruptIdentifiers) {
    if (identifier == id) return true;
  }
  return false;
}

void throw_host_error(const host::HostError& error, py::handle cause) {
  py::object exc = host_error_object(error);
  if (cause) PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

namespace {

// Takes the queued entries that a delivery at `site` delivers, in order:
// all text, the warnings of `site`, and with `outermost` those of no call.
std::deque<Output> take_for(std::uint64_t site, bool outermost) {
  std::deque<Output> mine, rest;
  std::lock_guard<std::mutex> lock(g_mu);
  for (Output& o : g_queue) {
    const bool taken = !o.warning || o.site == site || (outermost && o.site == 0);
    (taken ? mine : rest).push_back(std::move(o));
  }
  g_queue.swap(rest);
  return mine;
}

std::string describe(py::handle type, py::handle value) {
  return py::str("{}: {}").format(type.attr("__name__"), value).cast<std::string>();
}

std::string describe(const host::HostError& error) {
  py::object exc = host_error_object(error);
  return describe(py::type::of(exc), exc);
}

// The exception a delivery raises, made up as the delivery's parts fail:
// the first exception, except that the user's exit (a Ctrl-C's
// KeyboardInterrupt, a SystemExit) wins over one that is not, and a
// SystemExit over a KeyboardInterrupt; the one it wins over becomes its
// context. What fails after it is told in a note of it.
// Making a note runs Python code (an exception's text): an exit raised
// there is taken as any other, and nothing else that fails there hides the
// exception. GIL held.
class Raised {
 public:
  explicit operator bool() const { return first_.has_value(); }
  bool exit() const { return first_ && is_exit(*first_); }
  py::error_already_set& get() { return *first_; }

  void add(py::error_already_set e) {
    if (!first_) {
      first_.emplace(std::move(e));
    } else if ((is_exit(e) && !exit()) || system_exit_over(e, *first_)) {
      PyException_SetContext(e.value().ptr(), first_->value().inc_ref().ptr());
      first_.emplace(std::move(e));
    } else {
      note([&] { return "Later in the same call: " + describe(e.type(), e.value()); });
    }
  }

  // A note that cannot be made (an exception whose text fails) is left out.
  void note(const std::function<std::string()>& text) {
    try {
      first_->value().attr("add_note")(text());
    } catch (py::error_already_set& e) {
      if (is_exit(e)) add(std::move(e));
    }
  }

 private:
  std::optional<py::error_already_set> first_;
};

// Sets what `result` makes (None without one) as the attribute `result` of
// the exception being raised. A result that cannot be made or set leaves
// the exception as it is, with a note that says so; a user's interrupt or
// exit while it is made or set is raised instead, with that exception as
// context.
void attach_result(Raised& raised, const std::function<py::object()>& result) {
  py::object value = py::none();
  const char kUnconverted[] = "The call's result could not be converted: ";
  if (result) {
    try {
      value = result();
    } catch (py::error_already_set& e) {
      if (is_exit(e)) {
        raised.add(std::move(e));
        return;
      }
      raised.note([&] { return kUnconverted + describe(e.type(), e.value()); });
    } catch (const host::HostError& e) {
      raised.note([&] { return kUnconverted + describe(e); });
    } catch (const std::exception& e) {
      raised.note([&] { return kUnconverted + std::string(e.what()); });
    } catch (...) {
      raised.note([&] { return kUnconverted + std::string("an unknown C++ exception."); });
    }
  }
  try {
    py::setattr(raised.get().value(), "result", value);
  } catch (py::error_already_set& e) {
    if (is_exit(e)) {
      raised.add(std::move(e));
      return;
    }
    raised.note([&] { return "The call's result could not be kept: " + describe(e.type(), e.value()); });
  }
}

}  // namespace

bool is_exit(const py::error_already_set& e) {
  return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

bool system_exit_over(const py::error_already_set& later, const py::error_already_set& kept) {
  return later.matches(PyExc_SystemExit) && !kept.matches(PyExc_SystemExit);
}

void CallSite::deliver(const host::HostError* failure, const std::function<py::object()>& result) {
  std::deque<Output> entries = take_for(id_, outer_ == 0);
  Raised raised;
  for (Output& o : entries) {
    try {
      if (o.warning) {
        py::module_ k = py::module_::import("korvane");
        py::object frame = py::reinterpret_borrow<py::dict>(g_sites).attr("get")(o.site != 0 ? o.site : id_);
        k.attr("_warn")(k.attr("HostWarning")(o.identifier, o.text), frame);
      } else {
        py::module_::import("sys").attr("stdout").attr("write")(o.text);
      }
    } catch (py::error_already_set& e) {
      raised.add(std::move(e));
    }
  }
  if (!raised) return;
  if (failure != nullptr) raised.note([&] { return "The call then failed: " + describe(*failure); });
  attach_result(raised, result);
  throw std::move(raised.get());
}

void init_errors(py::module_& m) {
  g_sites = py::object(m.attr("_call_sites")).release().ptr();  // kept for the life of the process
  host::set_warning_sink([](const std::string& id, const std::string& msg) { enqueue({true, id, msg, t_site}); });
  host::set_print_sink([](const std::string& text) { enqueue({false, {}, text, 0}); });
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const host::HostError& e) {
      py::object exc = host_error_object(e);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
  });
}

}  // namespace kv::pyhost
