// The korvane module: the host application's face in Python. Loads plug-ins
// and calls them with Python values, keeps the preference store, and turns
// host errors and warnings into Python ones.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "errors.h"
#include "kv_host.h"
#include "libpw.h"
#include "module_parts.h"
#include "objects.h"
#include "plugin.h"

namespace py = pybind11;
using namespace kv;

namespace {

const char kClassesSource[] =
#include "classes.py.inc"
    ;

// Every value the module hands out is a numpy array or holds some: without
// numpy it cannot start, and says so with the interpreter it was built for.
void require_numpy() {
  try {
    py::module_::import("numpy");
  } catch (py::error_already_set& e) {
    if (pyhost::is_exit(e)) throw;  // a Ctrl-C during the import is not a missing numpy
    const std::string cause = py::str(e.value()).cast<std::string>();
    py::module_ sys = py::module_::import("sys");
    const std::string running = py::str(sys.attr("executable")).cast<std::string>();
    const std::string version = py::str("{}.{}").format(sys.attr("version_info").attr("major"),
                                                          sys.attr("version_info").attr("minor"));
    throw py::import_error("korvane requires numpy, and this interpreter (" + running + ", Python " + version +
                           ") cannot import it: " + cause + ". This korvane was built for " KV_PYTHON_EXECUTABLE
                           " (Python " KV_PYTHON_VERSION "): run it with numpy installed there (Debian: apt-get "
                           "install python3-numpy).");
  }
}

}  // namespace

PYBIND11_MODULE(korvane, m) {
  m.doc() = "The Korvane host: load plug-ins and call them with Python values.";
  require_numpy();
  py::exec(kClassesSource, m.attr("__dict__"));
  // The module's globals are read from its namespace from here on (errors
  // raised while it is still being made included).
  pyhost::set_module(m);
  pyhost::init_errors(m);
  pyhost::init_plugins(m);
  pyhost::init_host(m);
  pyhost::init_objects(m);
}
