// Host errors, warnings and printed text on the Python side.
#include "errors.h"

#include <deque>
#include <mutex>

namespace kv::pyhost {

namespace {

struct Output {
  bool warning;
  std::string identifier;
  std::string text;
};

std::mutex g_mu;
std::deque<Output> g_queue;

void enqueue(Output o) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_queue.push_back(std::move(o));
}

}  // namespace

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
      py::object cls = py::module_::import("korvane").attr("HostWarning");
      py::module_::import("warnings").attr("warn")(cls(o.identifier, o.text), py::arg("stacklevel") = 1);
    } else {
      py::module_::import("sys").attr("stdout").attr("write")(o.text);
    }
  }
}

void init_errors(py::module_& m) {
  (void)m;
  host::set_warning_sink([](const std::string& id, const std::string& msg) { enqueue({true, id, msg}); });
  host::set_print_sink([](const std::string& text) { enqueue({false, {}, text}); });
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
