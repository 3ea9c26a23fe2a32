// Conversion between host arrays and Python values, shared by every part of
// the korvane module (plug-in calls, preferences, host objects).
//
// Host to Python: numeric classes become numpy arrays of the same dtype and
// shape (column-major), complex ones complex arrays; logical becomes a bool
// array; a 1-by-n char row (n >= 1) and the 0-by-0 char array become `str`,
// any other char array a numpy array of one-character strings; a cell array
// becomes a numpy object array of its shape (an empty slot is None); a
// structure array becomes a korvane.StructArray (shape, fields, one dict per
// element in column-major order; an empty field is None).
//
// Python to host: None is the 0-by-0 double; bool a logical scalar; int and
// float a double scalar; complex a complex double scalar; str a char row
// (the empty text the 0-by-0 char array); bytes a uint8 row; a list or tuple
// a 1-by-n cell (empty: 0-by-0); a dict a 1-by-1 structure; a StructArray a
// structure array; a numpy array by its dtype with its shape (0-d: 1-by-1,
// 1-d of n: 1-by-n). Anything else raises HostError
// "Korvane:python:unsupportedType"; an int beyond the double range
// "Korvane:python:outOfRange"; a value nested more than 200 levels deep
// (or containing itself) raises "Korvane:python:nestingTooDeep".
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "kv_host.h"

namespace kv::pyhost {

namespace py = pybind11;

// Both need the GIL.
host::ArrayPtr to_host(py::handle value);
py::object to_python(const vkArray_tag* array);

// Keeps the korvane module's namespace for korvane_attr; called once, when
// the module is made.
void set_module(py::module_ korvane);

// A global of the korvane module, read from its namespace at each use as
// the module's own Python code reads it (no import, no Python code run).
// GIL held.
py::object korvane_attr(const char* name);

// A callback's event in Python: a 1-by-1 structure as the dict of its one
// element, anything else as to_python gives it. GIL held.
py::object event_to_python(const vkArray_tag* event);

// These convert without running Python code (no codec, no __init__ of a
// Python class, no import), so no signal handler runs in the middle of a
// conversion: a Ctrl-C meanwhile is raised once the converted value is
// whole, by the first Python code that runs after.

// A new instance of `cls` made by object.__new__ (none of the class's
// Python code runs); set_slot sets an attribute of it as
// object.__setattr__ does. GIL held; a failure raises py::error_already_set.
py::object new_instance(py::handle cls);
void set_slot(py::handle obj, const char* name, py::handle value);

// Extension points for other parts of the module (host objects): a hook
// returns a null ArrayPtr / an empty object when the value is not its own.
using ToHostHook = std::function<host::ArrayPtr(py::handle)>;
using ToPythonHook = std::function<py::object(const vkArray_tag*)>;
void add_to_host_hook(ToHostHook hook);
void add_to_python_hook(ToPythonHook hook);

}  // namespace kv::pyhost
