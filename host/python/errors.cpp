// Host errors, warnings and printed text on the Python side.
#include "errors.h"

#include <atomic>
#include <deque>
#include <mutex>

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

void throw_host_error(const host::HostError& error) {
  py::object cls = py::module_::import("korvane").attr("HostError");
  py::object exc = cls(error.identifier(), error.what());
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

void flush_host_output() {
  for (;;) {
    Output o;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (g_queue.empty()) return;
      o = std::move(g_queue.front());
      g_queue.pop_front();
    }
    if (o.warning) {
      py::module_ k = py::module_::import("korvane");
      py::object frame = py::reinterpret_borrow<py::dict>(g_sites).attr("get")(o.site != 0 ? o.site : t_site);
      k.attr("_warn")(k.attr("HostWarning")(o.identifier, o.text), frame);
    } else {
      py::module_::import("sys").attr("stdout").attr("write")(o.text);
    }
  }
}

void init_errors(py::module_& m) {
  g_sites = py::object(m.attr("_call_sites")).release().ptr();  // kept for the life of the process
  host::set_warning_sink([](const std::string& id, const std::string& msg) { enqueue({true, id, msg, t_site}); });
  host::set_print_sink([](const std::string& text) { enqueue({false, {}, text, 0}); });
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const host::HostError& e) {
      py::object cls = py::module_::import("korvane").attr("HostError");
      py::object exc = cls(e.identifier(), e.what());
      PyErr_SetObject(cls.ptr(), exc.ptr());
    }
  });
}

}  // namespace kv::pyhost
