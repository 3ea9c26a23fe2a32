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

}  // namespace

PYBIND11_MODULE(korvane, m) {
  m.doc() = "The Korvane host: load plug-ins and call them with Python values.";
  py::exec(kClassesSource, m.attr("__dict__"));
  pyhost::init_errors(m);
  pyhost::init_plugins(m);
  pyhost::init_host(m);
  pyhost::init_objects(m);
}
