// Host arrays <-> Python values (see convert.h for the mapping).
#include "convert.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "libvk.h"

namespace kv::pyhost {

namespace {

using host::ArrayPtr;
using host::raise;

// Hooks run before the built-in conversions in to_host, and the first hook to return a non-null
// array decides the result. The hooks live in a function-local static, so registration from
// another translation unit finds the vector already constructed.
std::vector<ToHostHook>& to_host_hooks() {
  static std::vector<ToHostHook> hooks;
  return hooks;
}
// Likewise for to_python: the first hook to return a non-null object decides the result.
std::vector<ToPythonHook>& to_python_hooks() {
  static std::vector<ToPythonHook> hooks;
  return hooks;
}

// The numpy module and the korvane module's namespace, kept for the life of
// the process (never released: the interpreter's exit may still convert).
// Read directly rather than imported on each use: an import goes through
// builtins.__import__, which a script may have replaced with Python code.
PyObject* g_numpy = nullptr;
// Holds the korvane module's __dict__, not the module itself. set_module fills it, and
// korvane_attr reads from it.
PyObject* g_korvane = nullptr;

// Imports numpy on first use only; later calls borrow the kept reference without importing.
py::module_ numpy() {
  if (g_numpy == nullptr) g_numpy = py::module_::import("numpy").release().ptr();
  return py::reinterpret_borrow<py::module_>(g_numpy);
}

// Text of `n` UTF-16 code units as they are (lone surrogates included), by
// the codec's C function: the codec registry's "utf-16-le" runs a Python
// function, where a signal handler could run and a KeyboardInterrupt would
// come out rewritten by the codec machinery.
py::str utf16_text(const char* units, vkSize n) {
  // -1 selects little-endian decoding. n counts 2-byte units, so 3 units are 6 bytes.
  int little_endian = -1;
  PyObject* s = PyUnicode_DecodeUTF16(units, static_cast<Py_ssize_t>(n * 2), "surrogatepass", &little_endian);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Element `i` of structure array `a` as a dict of every field (an empty
// field None), in the order of the fields.
py::dict struct_element_of(const vkArray_tag* a, vkSize i, const std::vector<py::str>& fields) {
  py::dict e;
  // Dict entry f is read from field number f, so fields must be in the array's own field order, as
  // field_names gives them.
  for (std::size_t f = 0; f < fields.size(); ++f) e[fields[f]] = to_python(vkGetFieldByNumber(a, i, static_cast<int>(f)));
  return e;
}

std::vector<py::str> field_names(const vkArray_tag* a) {
  std::vector<py::str> fields;
  const int nf = vkGetNumberOfFields(a);
  for (int f = 0; f < nf; ++f) fields.emplace_back(vkGetFieldNameByNumber(a, f));
  return fields;
}

// A korvane.StructArray of the host structure array `a`, made as its
// __init__ leaves one (a tuple of int dimensions, a tuple of distinct field
// names, one dict per element holding every field) without running it: no
// Python code runs while a call's outputs are converted.
py::object struct_array(const vkArray_tag* a, const py::tuple& shape) {
  const std::vector<py::str> names = field_names(a);
  py::tuple fields(names.size());
  for (std::size_t f = 0; f < names.size(); ++f) fields[f] = names[f];
  // One dict per element, in the host's linear column-major order that matches shape.
  const vkSize n = vkGetNumberOfElements(a);
  py::list elements(n);
  for (vkSize i = 0; i < n; ++i) elements[i] = struct_element_of(a, i, names);
  py::object out = new_instance(korvane_attr("StructArray"));
  set_slot(out, "_shape", shape);
  set_slot(out, "_fields", fields);
  set_slot(out, "_elements", elements);
  return out;
}

struct DtypeClass {
  const char* dtype;
  vkClassID cls;
};
// Real dtypes of the numeric classes.
const DtypeClass kDtypes[] = {
    {"float64", vkDOUBLE_CLASS}, {"float32", vkSINGLE_CLASS}, {"int8", vkINT8_CLASS},
    {"uint8", vkUINT8_CLASS},    {"int16", vkINT16_CLASS},    {"uint16", vkUINT16_CLASS},
    {"int32", vkINT32_CLASS},    {"uint32", vkUINT32_CLASS},  {"int64", vkINT64_CLASS},
    {"uint64", vkUINT64_CLASS},  {"bool", vkLOGICAL_CLASS},
};

// Linear search. It returns null for classes without a numpy dtype; to_python handles char, cell
// and struct before calling it.
const char* dtype_of(vkClassID cls) {
  for (const auto& d : kDtypes)
    if (d.cls == cls) return d.dtype;
  return nullptr;
}

// Host arrays have at least two dimensions: a 0-d numpy array becomes 1x1, and a 1-d array of
// length 5 becomes a 1x5 row; higher ranks keep their shape.
std::vector<vkSize> dims_of(const py::array& a) {
  std::vector<vkSize> dims;
  if (a.ndim() == 0) return {1, 1};
  if (a.ndim() == 1) return {1, static_cast<vkSize>(a.shape(0))};
  for (py::ssize_t k = 0; k < a.ndim(); ++k) dims.push_back(static_cast<vkSize>(a.shape(k)));
  return dims;
}

// A tuple of Python ints, so a 2x3 array gives (2, 3).
py::tuple shape_of(const vkArray_tag* a) {
  vkSize nd = vkGetNumberOfDimensions(a);
  const vkSize* d = vkGetDimensions(a);
  py::tuple t(nd);
  for (vkSize k = 0; k < nd; ++k) t[k] = py::int_(d[k]);
  return t;
}

// Copies the Fortran-ordered bytes of `values` (converted to `dtype`).
void copy_column_major(const py::object& values, const char* dtype, void* dst, std::size_t bytes) {
  // Converting to dtype and Fortran order in one call gives contiguous bytes in the host's
  // column-major order; for example, [[1,2],[3,4]] is copied as 1,3,2,4.
  py::array f = numpy().attr("asfortranarray")(values, py::arg("dtype") = dtype);
  // A shape or dtype that does not match the destination size stops here, before the memcpy.
  if (static_cast<std::size_t>(f.nbytes()) != bytes)
    raise("Korvane:python:internal", "Size mismatch converting an array.");
  if (bytes) std::memcpy(dst, f.data(), bytes);
}

// A numpy array of `shape` and `dtype` filled from column-major bytes.
py::object column_major_array(const py::tuple& shape, const char* dtype, const void* src, std::size_t bytes) {
  // Allocated uninitialised in Fortran order, so the raw copy puts each element at its
  // column-major place.
  py::array out = numpy().attr("empty")(shape, py::arg("dtype") = dtype, py::arg("order") = "F");
  if (bytes) std::memcpy(out.mutable_data(), src, bytes);
  return out;
}

// For example, "ab" encodes to 4 bytes and gives a 1x2 char array; the empty string gives 0x0
// rather than 1x0.
ArrayPtr char_row(const py::str& s) {
  // UTF-16 code units as they are (lone surrogates included), so text read
  // from the host comes back unchanged.
  py::bytes b = s.attr("encode")("utf-16-le", "surrogatepass");
  std::string units = b;
  vkSize n = units.size() / 2;
  vkSize dims[2] = {n ? 1u : 0u, n};
  ArrayPtr a(vkCreateCharArray(2, dims));
  if (n) std::memcpy(vkGetChars(a.get()), units.data(), units.size());
  return a;
}

// Object and Unicode arrays are converted element by element, complex ones by their real and
// imaginary parts, and the dtypes in kDtypes by one raw copy; any other dtype raises.
ArrayPtr from_numpy(const py::array& arr) {
  std::vector<vkSize> dims = dims_of(arr);
  char kind = arr.dtype().kind();
  py::object flat;
  // Flattened in Fortran order so that flat index i matches the host's linear element i.
  if (kind == 'O' || kind == 'U') flat = arr.attr("reshape")(-1, py::arg("order") = "F");
  if (kind == 'O') {
    ArrayPtr cell(vkCreateCellArray(dims.size(), dims.data()));
    vkSize n = vkGetNumberOfElements(cell.get());
    for (vkSize i = 0; i < n; ++i) {
      py::object e = flat[py::int_(i)];
      // A None element leaves its cell unset; release hands ownership of the converted array to
      // the cell.
      if (!e.is_none()) vkSetCell(cell.get(), i, to_host(e).release());
    }
    return cell;
  }
  if (kind == 'U') {
    ArrayPtr c(vkCreateCharArray(dims.size(), dims.data()));
    vkSize n = vkGetNumberOfElements(c.get());
    vkChar* units = vkGetChars(c.get());
    for (vkSize i = 0; i < n; ++i) {
      std::string u = py::bytes(py::str(flat[py::int_(i)]).attr("encode")("utf-16-le", "surrogatepass"));
      // Each 'U' element must encode to one code unit. A character outside the Basic Multilingual
      // Plane needs 4 bytes and is refused, and an empty element leaves its unit as created.
      if (u.size() > 2)
        raise("Korvane:python:unsupportedType", "Each element of a text array must be one UTF-16 code unit.");
      if (u.size() == 2) std::memcpy(&units[i], u.data(), 2);
    }
    return c;
  }
  std::string dt = py::str(arr.dtype().attr("name"));
  if (kind == 'c') {
    // Only complex64 and complex128 map to host single and double; any other complex dtype raises.
    bool single = dt == "complex64";
    if (!single && dt != "complex128")
      raise("Korvane:python:unsupportedType", "Unsupported numpy dtype %s.", dt.c_str());
    vkClassID cls = single ? vkSINGLE_CLASS : vkDOUBLE_CLASS;
    const char* part = single ? "float32" : "float64";
    ArrayPtr a(vkCreateNumericArray(dims.size(), dims.data(), cls, vkCOMPLEX));
    // bytes is the size of one part: 6 complex128 elements give 48 bytes for the real data and 48
    // for the imaginary.
    std::size_t bytes = vkGetNumberOfElements(a.get()) * vkGetElementSize(a.get());
    copy_column_major(arr.attr("real"), part, vkGetData(a.get()), bytes);
    copy_column_major(arr.attr("imag"), part, vkGetImagData(a.get()), bytes);
    return a;
  }
  // Dtype names must match exactly, so float16, for example, falls through to the raise below.
  for (const auto& d : kDtypes) {
    if (dt != d.dtype) continue;
    ArrayPtr a(d.cls == vkLOGICAL_CLASS ? vkCreateLogicalArray(dims.size(), dims.data())
                                        : vkCreateNumericArray(dims.size(), dims.data(), d.cls, vkREAL));
    copy_column_major(arr, d.dtype, vkGetData(a.get()), vkGetNumberOfElements(a.get()) * vkGetElementSize(a.get()));
    return a;
  }
  raise("Korvane:python:unsupportedType", "Unsupported numpy dtype %s.", dt.c_str());
}

ArrayPtr struct_from(const std::vector<std::string>& fields, const std::vector<vkSize>& dims,
                     const std::vector<py::dict>& elements) {
  std::vector<const char*> names;
  for (const auto& f : fields) names.push_back(f.c_str());
  ArrayPtr s(vkCreateStructArray(dims.size(), dims.data(), static_cast<int>(names.size()), names.data()));
  vkSize n = vkGetNumberOfElements(s.get());
  // The dimensions must hold exactly the given elements: dimensions (2, 3) need six dicts.
  if (elements.size() != n)
    raise("Korvane:python:unsupportedType", "A structure array of %zu elements holds %zu.", n, elements.size());
  for (vkSize i = 0; i < n; ++i) {
    for (auto item : elements[i]) {
      std::string key = py::str(item.first);
      // A key that is not a field raises. A field missing from an element's dict stays unset.
      int f = vkGetFieldNumber(s.get(), key.c_str());
      if (f < 0) raise("Korvane:python:unsupportedType", "\"%s\" is no field of the structure array.", key.c_str());
      if (!item.second.is_none()) vkSetFieldByNumber(s.get(), i, f, to_host(item.second).release());
    }
  }
  return s;
}

}  // namespace

// Reads the dict saved by set_module, so set_module must have run first. A missing name raises
// AttributeError, as module attribute access would.
py::object korvane_attr(const char* name) {
  PyObject* v = PyDict_GetItemString(g_korvane, name);  // borrowed
  if (v == nullptr) {
    PyErr_Format(PyExc_AttributeError, "module 'korvane' has no attribute '%s'", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// Keeps the namespace dict for the life of the process and loads numpy now, so later conversions
// need no import.
void set_module(py::module_ korvane) {
  g_korvane = py::object(korvane.attr("__dict__")).release().ptr();
  numpy();
}

// The instance is made without running __init__; callers then fill its attributes with set_slot.
// The lookup of object.__new__ is done once for the process.
py::object new_instance(py::handle cls) {
  // object.__new__ itself, not the class's __new__ (which a subclass may
  // write in Python): it checks that the class may be made so.
  static PyObject* object_new = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__new__");
  if (object_new == nullptr) throw py::error_already_set();
  PyObject* o = PyObject_CallOneArg(object_new, cls.ptr());
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Generic attribute setting bypasses any __setattr__ the class defines, so none of the class's
// Python code runs.
void set_slot(py::handle obj, const char* name, py::handle value) {
  py::str key(name);
  if (PyObject_GenericSetAttr(obj.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// A single structure (one element) becomes a plain dict rather than a StructArray; anything else
// goes through to_python.
py::object event_to_python(const vkArray_tag* event) {
  if (event != nullptr && vkIsStruct(event) && vkGetNumberOfElements(event) == 1) {
    return struct_element_of(event, 0, field_names(event));
  }
  return to_python(event);
}

void add_to_host_hook(ToHostHook hook) { to_host_hooks().push_back(std::move(hook)); }
void add_to_python_hook(ToPythonHook hook) { to_python_hooks().push_back(std::move(hook)); }

namespace {

// Nesting depth of the running to_host on this thread: a list that contains
// itself, or nesting deeper than any host value needs, is refused before the
// recursion can exhaust the stack.
constexpr int kMaxNesting = 200;
// thread_local, so conversions on different threads keep separate counts.
thread_local int t_nesting = 0;

// Each to_host level holds one guard. The destructor undoes the count even when a conversion
// throws, so the counter returns to its earlier value.
struct NestingGuard {
  NestingGuard() {
    // The check comes before the increment, so a refused call leaves the count unchanged.
    if (t_nesting >= kMaxNesting) {
      raise("Korvane:python:nestingTooDeep",
            "The value is nested more than %d levels deep (or contains itself).", kMaxNesting);
    }
    ++t_nesting;
  }
  ~NestingGuard() { --t_nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace

// Order matters: hooks run first, and bool is tested before int because Python's bool is a
// subclass of int, so True becomes a logical scalar rather than the double 1.
ArrayPtr to_host(py::handle value) {
  NestingGuard nesting;
  for (const auto& hook : to_host_hooks())
    if (ArrayPtr a = hook(value)) return a;
  // None becomes an empty 0x0 double.
  if (value.is_none()) return ArrayPtr(vkCreateDoubleMatrix(0, 0, vkREAL));
  if (py::isinstance<py::bool_>(value)) return ArrayPtr(vkCreateLogicalScalar(value.cast<bool>()));
  if (py::isinstance<py::int_>(value)) {
    // Integers become doubles. One beyond the double range raises. A large one within range loses
    // precision, for example 2**53 + 1 becomes 2**53.
    double d = PyLong_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      raise("Korvane:python:outOfRange", "The integer is too large for a double.");
    }
    return ArrayPtr(vkCreateDoubleScalar(d));
  }
  if (py::isinstance<py::float_>(value)) return ArrayPtr(vkCreateDoubleScalar(value.cast<double>()));
  if (PyComplex_Check(value.ptr())) {
    ArrayPtr a(vkCreateDoubleMatrix(1, 1, vkCOMPLEX));
    *vkGetPr(a.get()) = PyComplex_RealAsDouble(value.ptr());
    *vkGetPi(a.get()) = PyComplex_ImagAsDouble(value.ptr());
    return a;
  }
  if (py::isinstance<py::str>(value)) return char_row(py::reinterpret_borrow<py::str>(value));
  // Both bytes and bytearray become a 1-by-n uint8 row; b"" gives 1x0.
  if (py::isinstance<py::bytes>(value) || PyByteArray_Check(value.ptr())) {
    std::string b = py::isinstance<py::bytes>(value)
                        ? std::string(py::reinterpret_borrow<py::bytes>(value))
                        : std::string(PyByteArray_AsString(value.ptr()), static_cast<std::size_t>(PyByteArray_Size(value.ptr())));
    ArrayPtr a(vkCreateNumericMatrix(1, b.size(), vkUINT8_CLASS, vkREAL));
    if (!b.empty()) std::memcpy(vkGetData(a.get()), b.data(), b.size());
    return a;
  }
  if (py::isinstance<py::dict>(value)) {
    std::vector<std::string> fields;
    // Field order follows the dict's iteration order, and every key must be text.
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      if (!py::isinstance<py::str>(item.first))
        raise("Korvane:python:unsupportedType", "Structure field names must be text.");
      fields.push_back(py::str(item.first));
    }
    // A plain dict becomes a 1x1 structure whose fields are its keys.
    return struct_from(fields, {1, 1}, {py::reinterpret_borrow<py::dict>(value)});
  }
  // A StructArray supplies its field names, its shape, and, by iteration, one dict per element.
  if (py::isinstance(value, korvane_attr("StructArray"))) {
    std::vector<std::string> fields;
    for (auto f : value.attr("fields")) fields.push_back(py::str(f));
    std::vector<vkSize> dims;
    for (auto d : value.attr("shape")) dims.push_back(d.cast<vkSize>());
    std::vector<py::dict> elements;
    for (auto e : value) {
      if (!py::isinstance<py::dict>(e))
        raise("Korvane:python:unsupportedType", "Each element of a structure array must be a dict.");
      elements.push_back(py::reinterpret_borrow<py::dict>(e));
    }
    return struct_from(fields, dims, elements);
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
    vkSize n = seq.size();
    // Lists and tuples become 1-by-n cell rows, or 0x0 when empty; None elements stay as unset
    // cells.
    ArrayPtr cell(vkCreateCellMatrix(n ? 1 : 0, n));
    for (vkSize i = 0; i < n; ++i) {
      py::object e = seq[i];
      if (!e.is_none()) vkSetCell(cell.get(), i, to_host(e).release());
    }
    return cell;
  }
  // asarray wraps numpy scalars (numpy.generic) as 0-d arrays, so they become 1x1.
  if (py::isinstance<py::array>(value) || py::isinstance(value, numpy().attr("generic")))
    return from_numpy(numpy().attr("asarray")(value));
  std::string type = py::str(value.get_type().attr("__name__"));
  raise("Korvane:python:unsupportedType", "A value of type %s cannot be passed to the host.", type.c_str());
}

// Hooks run first. Then char, cell and struct classes are handled case by case, and numeric and
// logical classes by a raw copy.
py::object to_python(const vkArray_tag* a) {
  if (a == nullptr) return py::none();
  for (const auto& hook : to_python_hooks())
    if (py::object o = hook(a)) return o;
  vkClassID cls = vkGetClassID(a);
  py::tuple shape = shape_of(a);
  vkSize n = vkGetNumberOfElements(a);
  switch (cls) {
    case vkCHAR_CLASS: {
      const vkSize* d = vkGetDimensions(a);
      // Only a 1-by-n char row with n at least 1, or a 0x0 one, becomes a single str. A 1x0 array
      // is not a row, so it takes the array path and gives an empty '<U1' array of shape (1, 0).
      bool row = vkGetNumberOfDimensions(a) == 2 && ((d[0] == 1 && d[1] >= 1) || (d[0] == 0 && d[1] == 0));
      const char* units = reinterpret_cast<const char*>(vkGetChars(a));
      if (row) return utf16_text(units, n);
      py::list chars;
      for (vkSize i = 0; i < n; ++i) chars.append(utf16_text(units + 2 * i, 1));
      py::object flat = numpy().attr("array")(chars, py::arg("dtype") = "<U1");
      // An empty char array is made directly at its full shape.
      if (n == 0) return numpy().attr("empty")(shape, py::arg("dtype") = "<U1");
      return flat.attr("reshape")(shape, py::arg("order") = "F");
    }
    case vkCELL_CLASS: {
      // An object array filled by flat index and then reshaped in Fortran order, so cell i lands
      // at its column-major place; unset cells come back as None.
      py::array flat = numpy().attr("empty")(py::make_tuple(n), py::arg("dtype") = "object");
      for (vkSize i = 0; i < n; ++i) flat[py::int_(i)] = to_python(vkGetCell(a, i));
      return flat.attr("reshape")(shape, py::arg("order") = "F");
    }
    case vkSTRUCT_CLASS:
      return struct_array(a, shape);
    default:
      break;
  }
  const char* dtype = dtype_of(cls);
  if (dtype == nullptr)
    raise("Korvane:python:unsupportedType", "Host arrays of class %s cannot be converted.", vkGetClassName(a));
  std::size_t bytes = n * vkGetElementSize(a);
  if (!vkIsComplex(a)) return column_major_array(shape, dtype, vkGetData(a), bytes);
  // Complex integer classes raise, since numpy has no complex integer dtype.
  if (cls != vkDOUBLE_CLASS && cls != vkSINGLE_CLASS)
    raise("Korvane:python:unsupportedType", "Complex %s arrays have no numpy counterpart.", vkGetClassName(a));
  py::object re = column_major_array(shape, dtype, vkGetData(a), bytes);
  py::object im = column_major_array(shape, dtype, vkGetImagData(a), bytes);
  // The two parts are made separately and then assigned into the real and imag views of one
  // complex array.
  py::object out = numpy().attr("empty")(shape, py::arg("dtype") = cls == vkDOUBLE_CLASS ? "complex128" : "complex64",
                                         py::arg("order") = "F");
  out.attr("real").attr("__setitem__")(py::ellipsis(), re);
  out.attr("imag").attr("__setitem__")(py::ellipsis(), im);
  return out;
}

}  // namespace kv::pyhost
