// libvk: creating, filling, reading, copying and freeing host arrays.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "kv_host.h"
#include "libvk.h"
#include "ownership.h"
#include "vk_array.h"

namespace kv::host {

namespace {

// Counts ArrayImpl objects constructed and not yet destroyed. The constructor and destructor
// adjust it, and live_arrays reads it.
std::atomic<std::size_t> g_live_arrays{0};
// -1 turns fault injection off. Otherwise this is the number of check_fault calls that may still
// succeed, set by fail_allocation_after.
std::atomic<long> g_fail_after{-1};

// The fault seam: counts down, and fails once the count is used up.
void check_fault() {
  // compare_exchange_weak reloads n when it fails, so concurrent callers each use up exactly one
  // unit. Once the count reaches 0 it stays there, so every later call raises until the count is
  // reset. With a count of 2, two calls pass (2 to 1, 1 to 0) and the third raises.
  long n = g_fail_after.load();
  while (n >= 0) {
    if (n == 0) raise("Korvane:vk:outOfMemory", "Out of memory.");
    if (g_fail_after.compare_exchange_weak(n, n - 1)) return;
  }
}

// vkCalloc blocks not yet freed or installed, with their sizes, so that
// vkSetData can check that a block is the host's and large enough.
std::mutex g_blocks_mu;
// Maps each block pointer to its requested byte size; guarded by g_blocks_mu.
std::unordered_map<void*, std::size_t> g_blocks;

// Both overloads raise nullArray with the caller's name in the message; otherwise they only
// downcast.
const ArrayImpl* need(const vkArray_tag* a, const char* what) {
  if (a == nullptr) raise("Korvane:vk:nullArray", "%s: the array is null.", what);
  return impl(a);
}
ArrayImpl* need(vkArray a, const char* what) {
  if (a == nullptr) raise("Korvane:vk:nullArray", "%s: the array is null.", what);
  return impl(a);
}

// True exactly for the classes class_element_size gives a nonzero size for: logical, char and the
// numeric classes.
bool is_data_class(vkClassID cls) { return class_element_size(cls) != 0; }

vkSize checked_mul(vkSize a, vkSize b) {
  // Divides before multiplying so the test cannot overflow itself. When b is 0 the division is
  // skipped and the product is 0.
  if (b != 0 && a > std::numeric_limits<vkSize>::max() / b)
    raise("Korvane:vk:tooLarge", "The array is too large.");
  return a * b;
}

void* alloc_zeroed(vkSize count, vkSize size) {
  vkSize bytes = checked_mul(count, size);
  // Never null, also for empty arrays, so that a zero-length copy into the
  // data is well defined.
  void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (p == nullptr) raise("Korvane:vk:outOfMemory", "Out of memory.");
  return p;
}

// Sets dims from (ndim, dims): at least two, trailing singletons dropped.
std::vector<vkSize> normal_dims(vkSize ndim, const vkSize* dims) {
  // Examples: (1, {5}) gives {5, 1}, (3, {4, 1, 1}) gives {4, 1}, (4, {2, 3, 1, 1}) gives {2, 3},
  // and (0, null) gives {0, 0}.
  std::vector<vkSize> d;
  if (ndim > 0 && dims == nullptr) raise("Korvane:vk:nullArgument", "The dimensions are null.");
  // With ndim 0 the pointer may be null; the empty range copies nothing.
  d.assign(dims, dims + ndim);
  if (d.empty()) d = {0, 0};
  if (d.size() == 1) d.push_back(1);
  while (d.size() > 2 && d.back() == 1) d.pop_back();
  return d;
}

vkSize count_of(const std::vector<vkSize>& d) {
  // The product of all extents, checked for overflow. Any zero extent gives 0, so the default {0,
  // 0} has no elements.
  vkSize n = 1;
  for (vkSize x : d) n = checked_mul(n, x);
  return n;
}

// A name is 1 to 63 characters: an ASCII letter first, then letters, digits or underscores. "a_1"
// passes; "_a" and "1a" fail.
bool valid_field_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  std::size_t len = std::strlen(name);
  if (len > 63) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (std::size_t i = 1; i < len; ++i)
    if (!alpha(name[i]) && !(name[i] >= '0' && name[i] <= '9') && name[i] != '_') return false;
  return true;
}

// Linear, exact and case-sensitive search. Gives -1 for a null or absent name.
int find_field(const ArrayImpl* s, const char* name) {
  if (name == nullptr) return -1;
  for (std::size_t f = 0; f < s->fields.size(); ++f)
    if (s->fields[f] == name) return static_cast<int>(f);
  return -1;
}

// Builds the array without registering it with a call.
ArrayImpl* make_unregistered(vkClassID cls, vkSize ndim, const vkSize* dims, bool complex) {
  // Runs before anything is allocated, so an injected failure leaves nothing behind.
  check_fault();
  std::vector<vkSize> d = normal_dims(ndim, dims);
  vkSize n = count_of(d);
  // Held in a unique_ptr so that a later raise, such as the complexity or class check, deletes the
  // partial array; the destructor frees any data already allocated.
  std::unique_ptr<ArrayImpl> a(new ArrayImpl);
  a->cls = cls;
  a->dims = std::move(d);
  a->numel = n;
  if (is_data_class(cls)) {
    std::size_t es = class_element_size(cls);
    a->real = alloc_zeroed(n, es);
    if (complex) {
      if (cls == vkLOGICAL_CLASS || cls == vkCHAR_CLASS)
        raise("Korvane:vk:notComplex", "Logical and char arrays cannot be complex.");
      a->complex = true;
      a->imag = alloc_zeroed(n, es);
    }
  } else if (cls == vkCELL_CLASS) {
    // Every cell starts empty (null).
    a->elems.assign(n, nullptr);
  } else if (cls == vkSTRUCT_CLASS) {
    // elements are sized when the fields are known
  } else {
    raise("Korvane:vk:invalidClass", "Arrays of class id %d cannot be created.", static_cast<int>(cls));
  }
  // Ownership passes to the caller, who must register the array or delete it.
  return a.release();
}

// Deep copy: data blocks are copied, child elements are cloned recursively, and fields and object
// class are copied. If a nested clone raises, the unique_ptr deletes the partial copy and every
// child already placed in it.
ArrayImpl* clone_unregistered(const ArrayImpl* src) {
  check_fault();
  std::unique_ptr<ArrayImpl> a(new ArrayImpl);
  a->cls = src->cls;
  a->complex = src->complex;
  a->dims = src->dims;
  a->numel = src->numel;
  a->fields = src->fields;
  a->object_class = src->object_class;
  // Copying the shared_ptr makes the clone share the same host object.
  a->object = src->object;
  if (src->real != nullptr) {
    // Real and imaginary parts have the same class and count, so one byte count serves both
    // copies.
    std::size_t bytes = checked_mul(src->numel, class_element_size(src->cls));
    a->real = alloc_zeroed(src->numel, class_element_size(src->cls));
    std::memcpy(a->real, src->real, bytes);
    if (src->imag != nullptr) {
      a->imag = alloc_zeroed(src->numel, class_element_size(src->cls));
      std::memcpy(a->imag, src->imag, bytes);
    }
  }
  a->elems.assign(src->elems.size(), nullptr);
  for (std::size_t i = 0; i < src->elems.size(); ++i) {
    if (src->elems[i] == nullptr) continue;
    ArrayImpl* e = clone_unregistered(impl(src->elems[i]));
    // A cloned child is owned through its new parent; the top array keeps Owner::Free until it is
    // registered.
    e->owner = Owner::Contained;
    e->parent = a.get();
    a->elems[i] = e;
  }
  return a.release();
}

// Checks class, then index, then field. With 3 fields, element 2's field 1 is slot 2 * 3 + 1 = 7.
std::size_t struct_slot(const ArrayImpl* s, vkIndex index, int field, const char* what) {
  if (s->cls != vkSTRUCT_CLASS) raise("Korvane:vk:notStruct", "%s: the array is no structure array.", what);
  if (index >= s->numel)
    raise("Korvane:vk:indexOutOfRange", "%s: index %zu is out of range (%zu elements).", what, index, s->numel);
  if (field < 0 || static_cast<std::size_t>(field) >= s->fields.size())
    raise("Korvane:vk:invalidField", "%s: field number %d is out of range (%zu fields).", what, field,
          s->fields.size());
  return index * s->fields.size() + static_cast<std::size_t>(field);
}

void set_slot(ArrayImpl* container, std::size_t slot, vkArray value) {
  vkArray old = container->elems[slot];
  // Storing the element already in the slot is a no-op; without this check it would be deleted
  // below while still stored.
  if (old == value) return;
  // take_into runs before the slot changes, so if it raises, the old element is still in place.
  if (value != nullptr) take_into(container, impl(value));
  container->elems[slot] = value;
  // The replaced element is detached and deleted, and its destructor also deletes any elements it
  // holds.
  if (old != nullptr) {
    ArrayImpl* o = impl(old);
    o->parent = nullptr;
    o->owner = Owner::Free;
    delete o;
  }
}

ArrayImpl* new_struct(vkSize ndim, const vkSize* dims, int nfields, const char** names) {
  // All names are checked before the array is created, so a bad list creates nothing.
  if (nfields < 0 || (nfields > 0 && names == nullptr))
    raise("Korvane:vk:invalidField", "Invalid field list.");
  std::vector<std::string> fields;
  for (int f = 0; f < nfields; ++f) {
    if (!valid_field_name(names[f]))
      raise("Korvane:vk:invalidFieldName", "Invalid field name \"%s\".", names[f] ? names[f] : "(null)");
    for (const auto& g : fields)
      if (g == names[f]) raise("Korvane:vk:duplicateField", "Duplicate field name \"%s\".", names[f]);
    fields.emplace_back(names[f]);
  }
  ArrayImpl* a = create_array(vkSTRUCT_CLASS, ndim, dims, false);
  a->fields = std::move(fields);
  // Struct arrays come from create_array without slots; they are sized here as numel times fields,
  // all empty. A 2-by-3 array with 2 fields gets 12 slots.
  a->elems.assign(a->numel * a->fields.size(), nullptr);
  return a;
}

}  // namespace

std::size_t class_element_size(vkClassID cls) {
  // Cell, struct, function and unknown classes give 0, which marks them as holding no element
  // data.
  switch (cls) {
    case vkLOGICAL_CLASS: return sizeof(vkLogical);
    case vkCHAR_CLASS: return sizeof(vkChar);
    case vkDOUBLE_CLASS: return 8;
    case vkSINGLE_CLASS: return 4;
    case vkINT8_CLASS: case vkUINT8_CLASS: return 1;
    case vkINT16_CLASS: case vkUINT16_CLASS: return 2;
    case vkINT32_CLASS: case vkUINT32_CLASS: return 4;
    case vkINT64_CLASS: case vkUINT64_CLASS: return 8;
    default: return 0;
  }
}

ArrayImpl::ArrayImpl() { g_live_arrays.fetch_add(1, std::memory_order_relaxed); }

// free ignores the null data of non-data arrays. Deleting elems destroys contained arrays
// recursively.
ArrayImpl::~ArrayImpl() {
  std::free(real);
  std::free(imag);
  for (vkArray e : elems) delete impl(e);
  g_live_arrays.fetch_sub(1, std::memory_order_relaxed);
}

ArrayImpl* create_array(vkClassID cls, vkSize ndim, const vkSize* dims, bool complex) {
  // make_unregistered raises before register_new, so a failed create leaves nothing registered.
  ArrayImpl* a = make_unregistered(cls, ndim, dims, complex);
  register_new(a);
  return a;
}

ArrayImpl* create_object_handle(const std::string& class_name, std::shared_ptr<void> object) {
  if (class_name.empty()) raise("Korvane:vk:invalidClass", "An object handle needs a class name.");
  std::unique_ptr<ArrayImpl> a(new ArrayImpl);
  // A handle has no data block and no elements; only object_class and the shared object
  // distinguish it.
  a->cls = vkUNKNOWN_CLASS;
  a->dims = {1, 1};
  a->numel = 1;
  a->object_class = class_name;
  a->object = std::move(object);
  register_new(a.get());
  return a.release();
}

// Any negative count turns fault injection off.
void fail_allocation_after(long count) { g_fail_after.store(count < 0 ? -1 : count); }

std::size_t live_arrays() { return g_live_arrays.load(std::memory_order_relaxed); }

// Gives the number of vkCalloc and vkArrayToString blocks not yet freed or installed into an
// array.
std::size_t live_blocks() {
  std::lock_guard<std::mutex> lock(g_blocks_mu);
  return g_blocks.size();
}

// Must not throw, so a HostError from destroy_array is swallowed.
void ArrayDeleter::operator()(vkArray a) const noexcept {
  if (a == nullptr) return;
  try {
    destroy_array(impl(a));
  } catch (const HostError&) {
    // Only a borrowed input is refused, and the host never owns one of those
    // through an ArrayPtr.
  }
}

// Host memory for vkCalloc/vkArrayToString.
void* track_block(std::size_t count, std::size_t size) {
  check_fault();
  void* p = alloc_zeroed(count, size);
  std::lock_guard<std::mutex> lock(g_blocks_mu);
  // alloc_zeroed has already checked this product for overflow. An empty request is recorded as 0
  // bytes even though one byte was allocated.
  g_blocks[p] = count * size;
  return p;
}

// Removes a block from the tracker; false when it is not one.
bool untrack_block(void* p, std::size_t* size) {
  std::lock_guard<std::mutex> lock(g_blocks_mu);
  auto it = g_blocks.find(p);
  if (it == g_blocks.end()) return false;
  // The size pointer is optional.
  if (size) *size = it->second;
  g_blocks.erase(it);
  return true;
}

}  // namespace kv::host

using namespace kv::host;

vkArray vkArray_tag::get_struct_field_by_number(vkIndex index, int fieldnumber) const {
  // Forwards to the C API, so it has the same checks and raises.
  return vkGetFieldByNumber(this, index, fieldnumber);
}

// ---- Creating ---------------------------------------------------------------

vkArray vkCreateNumericArray(vkSize ndim, const vkSize* dims, vkClassID classid, vkComplexity complexity) {
  // Only numeric classes are accepted; logical and char have their own creators, and cell, struct
  // and other classes give 0 from class_element_size.
  if (!is_data_class(classid) || classid == vkLOGICAL_CLASS || classid == vkCHAR_CLASS)
    raise("Korvane:vk:invalidClass", "Class id %d is no numeric class.", static_cast<int>(classid));
  // Only vkCOMPLEX makes an imaginary part.
  return create_array(classid, ndim, dims, complexity == vkCOMPLEX);
}

vkArray vkCreateNumericMatrix(vkSize m, vkSize n, vkClassID classid, vkComplexity complexity) {
  vkSize d[2] = {m, n};
  return vkCreateNumericArray(2, d, classid, complexity);
}

vkArray vkCreateDoubleMatrix(vkSize m, vkSize n, vkComplexity complexity) {
  return vkCreateNumericMatrix(m, n, vkDOUBLE_CLASS, complexity);
}

vkArray vkCreateDoubleScalar(double value) {
  // The new 1-by-1 array is zero-filled; only its one element is overwritten.
  vkArray a = vkCreateDoubleMatrix(1, 1, vkREAL);
  *static_cast<double*>(impl(a)->real) = value;
  return a;
}

vkArray vkCreateLogicalArray(vkSize ndim, const vkSize* dims) {
  return create_array(vkLOGICAL_CLASS, ndim, dims, false);
}

vkArray vkCreateLogicalMatrix(vkSize m, vkSize n) {
  vkSize d[2] = {m, n};
  return vkCreateLogicalArray(2, d);
}

vkArray vkCreateLogicalScalar(vkLogical value) {
  vkArray a = vkCreateLogicalMatrix(1, 1);
  *static_cast<vkLogical*>(impl(a)->real) = value;
  return a;
}

vkArray vkCreateString(const char* text) {
  if (text == nullptr) raise("Korvane:vk:nullArgument", "vkCreateString: the text is null.");
  // strlen stops at the first NUL byte, and invalid UTF-8 becomes U+FFFD. "héllo" is 6 bytes but 5
  // units, so the array is 1-by-5; empty text gives 0-by-0.
  std::u16string u = utf8_to_utf16(text, std::strlen(text));
  vkSize d[2] = {u.empty() ? 0u : 1u, u.size()};
  ArrayImpl* a = create_array(vkCHAR_CLASS, 2, d, false);
  // The copy is skipped for empty text.
  if (!u.empty()) std::memcpy(a->real, u.data(), u.size() * sizeof(char16_t));
  return a;
}

vkArray vkCreateCharArray(vkSize ndim, const vkSize* dims) { return create_array(vkCHAR_CLASS, ndim, dims, false); }

vkArray vkCreateCellArray(vkSize ndim, const vkSize* dims) { return create_array(vkCELL_CLASS, ndim, dims, false); }

vkArray vkCreateCellMatrix(vkSize m, vkSize n) {
  vkSize d[2] = {m, n};
  return vkCreateCellArray(2, d);
}

vkArray vkCreateStructArray(vkSize ndim, const vkSize* dims, int nfields, const char** fieldnames) {
  return new_struct(ndim, dims, nfields, fieldnames);
}

vkArray vkCreateStructMatrix(vkSize m, vkSize n, int nfields, const char** fieldnames) {
  vkSize d[2] = {m, n};
  return new_struct(2, d, nfields, fieldnames);
}

// ---- Filling ----------------------------------------------------------------

void vkSetCell(vkArray cell, vkIndex index, vkArray value) {
  // Through set_slot the cell takes the value, the element it replaces is destroyed, and a null
  // value empties the slot.
  ArrayImpl* c = need(cell, "vkSetCell");
  if (c->cls != vkCELL_CLASS) raise("Korvane:vk:notCell", "vkSetCell: the array is no cell array.");
  if (index >= c->numel)
    raise("Korvane:vk:indexOutOfRange", "vkSetCell: index %zu is out of range (%zu elements).", index, c->numel);
  set_slot(c, index, value);
}

void vkSetFieldByNumber(vkArray s, vkIndex index, int fieldnumber, vkArray value) {
  ArrayImpl* a = need(s, "vkSetFieldByNumber");
  set_slot(a, struct_slot(a, index, fieldnumber, "vkSetFieldByNumber"), value);
}

void vkSetField(vkArray s, vkIndex index, const char* fieldname, vkArray value) {
  ArrayImpl* a = need(s, "vkSetField");
  int f = find_field(a, fieldname);
  // The unknown-field raise applies to struct arrays only. For any other class f is -1, but
  // struct_slot checks the class first and raises notStruct.
  if (a->cls == vkSTRUCT_CLASS && f < 0)
    raise("Korvane:vk:invalidField", "vkSetField: no field \"%s\".", fieldname ? fieldname : "(null)");
  set_slot(a, struct_slot(a, index, f, "vkSetField"), value);
}

int vkAddField(vkArray s, const char* fieldname) {
  ArrayImpl* a = need(s, "vkAddField");
  // Gives -1 instead of raising for a non-struct, an invalid name or a name already present.
  if (a->cls != vkSTRUCT_CLASS || !valid_field_name(fieldname) || find_field(a, fieldname) >= 0) return -1;
  std::size_t nf = a->fields.size();
  std::vector<vkArray> grown(checked_mul(a->numel, nf + 1), nullptr);
  for (vkSize i = 0; i < a->numel; ++i)
    for (std::size_t f = 0; f < nf; ++f) grown[i * (nf + 1) + f] = a->elems[i * nf + f];
  a->elems = std::move(grown);
  a->fields.emplace_back(fieldname);
  // The new field's number is the old field count.
  return static_cast<int>(nf);
}

void* vkCalloc(vkSize count, vkSize elementsize) { return track_block(count, elementsize); }

void vkFree(void* ptr) {
  if (ptr == nullptr) return;
  // Raises for any block not in the tracker, including one already installed into an array by
  // vkSetData, which removed it from the tracker.
  if (!untrack_block(ptr, nullptr))
    raise("Korvane:vk:invalidPointer", "vkFree: the memory was not allocated by the host or is owned by an array.");
  std::free(ptr);
}

// Moves a vkCalloc block into the array's real or imaginary slot. A 2-by-3 double array needs 48
// bytes: a 40-byte block raises sizeMismatch, and a larger block is accepted.
static void install(vkArray a, void* data, bool imaginary) {
  const char* what = imaginary ? "vkSetImagData" : "vkSetData";
  ArrayImpl* x = need(a, what);
  if (!is_data_class(x->cls)) raise("Korvane:vk:invalidClass", "%s: the array holds no element data.", what);
  if (imaginary && (x->cls == vkLOGICAL_CLASS || x->cls == vkCHAR_CLASS))
    raise("Korvane:vk:notComplex", "%s: logical and char arrays cannot be complex.", what);
  std::size_t need_bytes = checked_mul(x->numel, class_element_size(x->cls));
  if (data == nullptr) raise("Korvane:vk:nullArgument", "%s: the data is null.", what);
  std::size_t size = 0;
  {
    // Check before taking the block, so a refused block stays the caller's.
    std::lock_guard<std::mutex> lock(g_blocks_mu);
    auto it = g_blocks.find(data);
    if (it == g_blocks.end())
      raise("Korvane:vk:invalidPointer", "%s: the data was not allocated with vkCalloc.", what);
    size = it->second;
    if (size < need_bytes)
      raise("Korvane:vk:sizeMismatch", "%s: %zu bytes given, %zu needed.", what, size, need_bytes);
    // Erasing the entry under the lock hands the block to the array; vkFree then refuses it.
    g_blocks.erase(it);
  }
  void*& slot = imaginary ? x->imag : x->real;
  // The previous data is freed; the array now owns the new block.
  std::free(slot);
  slot = data;
  // Installing an imaginary part makes a real array complex.
  if (imaginary) x->complex = true;
}

void vkSetData(vkArray a, void* data) { install(a, data, false); }
void vkSetImagData(vkArray a, void* data) { install(a, data, true); }

// ---- Reading ----------------------------------------------------------------

vkClassID vkGetClassID(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetClassID");
  // Object handles report vkUNKNOWN_CLASS whatever their cls holds.
  return x->object_class.empty() ? x->cls : vkUNKNOWN_CLASS;
}

const char* vkGetClassName(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetClassName");
  // An object handle's name points into the array and lasts as long as it does; the other names
  // are string literals.
  if (!x->object_class.empty()) return x->object_class.c_str();
  switch (x->cls) {
    case vkCELL_CLASS: return "cell";
    case vkSTRUCT_CLASS: return "struct";
    case vkLOGICAL_CLASS: return "logical";
    case vkCHAR_CLASS: return "char";
    case vkDOUBLE_CLASS: return "double";
    case vkSINGLE_CLASS: return "single";
    case vkINT8_CLASS: return "int8";
    case vkUINT8_CLASS: return "uint8";
    case vkINT16_CLASS: return "int16";
    case vkUINT16_CLASS: return "uint16";
    case vkINT32_CLASS: return "int32";
    case vkUINT32_CLASS: return "uint32";
    case vkINT64_CLASS: return "int64";
    case vkUINT64_CLASS: return "uint64";
    case vkFUNCTION_CLASS: return "function_handle";
    default: return "unknown";
  }
}

bool vkIsClass(const vkArray_tag* a, const char* classname) {
  // Null inputs give false instead of a nullArray raise, like the vkIs predicates below.
  if (a == nullptr || classname == nullptr) return false;
  return std::strcmp(vkGetClassName(a), classname) == 0;
}

bool vkIsComplex(const vkArray_tag* a) { return a != nullptr && impl(a)->complex; }
bool vkIsEmpty(const vkArray_tag* a) { return a != nullptr && impl(a)->numel == 0; }
bool vkIsChar(const vkArray_tag* a) { return a != nullptr && vkGetClassID(a) == vkCHAR_CLASS; }
bool vkIsCell(const vkArray_tag* a) { return a != nullptr && vkGetClassID(a) == vkCELL_CLASS; }
bool vkIsStruct(const vkArray_tag* a) { return a != nullptr && vkGetClassID(a) == vkSTRUCT_CLASS; }
bool vkIsLogical(const vkArray_tag* a) { return a != nullptr && vkGetClassID(a) == vkLOGICAL_CLASS; }
bool vkIsDouble(const vkArray_tag* a) { return a != nullptr && vkGetClassID(a) == vkDOUBLE_CLASS; }
bool vkIsNumeric(const vkArray_tag* a) {
  if (a == nullptr) return false;
  vkClassID c = vkGetClassID(a);
  // Counts as numeric every class id between vkDOUBLE_CLASS and vkUINT64_CLASS inclusive.
  return c >= vkDOUBLE_CLASS && c <= vkUINT64_CLASS;
}

vkSize vkGetNumberOfElements(const vkArray_tag* a) { return need(a, "vkGetNumberOfElements")->numel; }
vkSize vkGetNumberOfDimensions(const vkArray_tag* a) { return need(a, "vkGetNumberOfDimensions")->dims.size(); }
const vkSize* vkGetDimensions(const vkArray_tag* a) { return need(a, "vkGetDimensions")->dims.data(); }
// dims always has at least two entries, so index 0 exists.
vkSize vkGetM(const vkArray_tag* a) { return need(a, "vkGetM")->dims[0]; }
vkSize vkGetN(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetN");
  vkSize n = 1;
  // Multiplies every extent after the first: a 2-by-3-by-4 array has M = 2 and N = 12.
  for (std::size_t i = 1; i < x->dims.size(); ++i) n *= x->dims[i];
  return n;
}

vkSize vkGetElementSize(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetElementSize");
  // Cells and structs report the size of one vkArray pointer, matching the slot table vkGetData
  // gives for them.
  if (x->cls == vkCELL_CLASS || x->cls == vkSTRUCT_CLASS) return sizeof(vkArray);
  return class_element_size(x->cls);
}

void* vkGetData(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetData");
  // For cells and structs the data is the element pointer table itself, so writes through it
  // bypass set_slot's ownership steps.
  if (x->cls == vkCELL_CLASS || x->cls == vkSTRUCT_CLASS) return const_cast<vkArray*>(x->elems.data());
  return x->real;
}

// Null for a real array.
void* vkGetImagData(const vkArray_tag* a) { return need(a, "vkGetImagData")->imag; }

double* vkGetPr(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetPr");
  // The typed getters give null for any other class instead of raising.
  return x->cls == vkDOUBLE_CLASS ? static_cast<double*>(x->real) : nullptr;
}
double* vkGetPi(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetPi");
  return x->cls == vkDOUBLE_CLASS ? static_cast<double*>(x->imag) : nullptr;
}
vkLogical* vkGetLogicals(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetLogicals");
  return x->cls == vkLOGICAL_CLASS ? static_cast<vkLogical*>(x->real) : nullptr;
}
vkChar* vkGetChars(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetChars");
  return x->cls == vkCHAR_CLASS ? static_cast<vkChar*>(x->real) : nullptr;
}

vkArray vkGetCell(const vkArray_tag* cell, vkIndex index) {
  const ArrayImpl* c = need(cell, "vkGetCell");
  if (c->cls != vkCELL_CLASS) raise("Korvane:vk:notCell", "vkGetCell: the array is no cell array.");
  if (index >= c->numel)
    raise("Korvane:vk:indexOutOfRange", "vkGetCell: index %zu is out of range (%zu elements).", index, c->numel);
  // The returned element stays owned by the cell and may be null for an empty slot.
  return c->elems[index];
}

vkArray vkGetFieldByNumber(const vkArray_tag* s, vkIndex index, int fieldnumber) {
  const ArrayImpl* a = need(s, "vkGetFieldByNumber");
  return a->elems[struct_slot(a, index, fieldnumber, "vkGetFieldByNumber")];
}

vkArray vkGetField(const vkArray_tag* s, vkIndex index, const char* fieldname) {
  const ArrayImpl* a = need(s, "vkGetField");
  int f = find_field(a, fieldname);
  // An unknown field of a struct gives null; a non-struct array still raises in struct_slot.
  if (a->cls == vkSTRUCT_CLASS && f < 0) return nullptr;
  return a->elems[struct_slot(a, index, f, "vkGetField")];
}

int vkGetNumberOfFields(const vkArray_tag* s) {
  const ArrayImpl* a = need(s, "vkGetNumberOfFields");
  // Non-struct arrays report 0 fields rather than raising.
  return a->cls == vkSTRUCT_CLASS ? static_cast<int>(a->fields.size()) : 0;
}

const char* vkGetFieldNameByNumber(const vkArray_tag* s, int fieldnumber) {
  const ArrayImpl* a = need(s, "vkGetFieldNameByNumber");
  if (a->cls != vkSTRUCT_CLASS || fieldnumber < 0 || static_cast<std::size_t>(fieldnumber) >= a->fields.size())
    return nullptr;
  return a->fields[static_cast<std::size_t>(fieldnumber)].c_str();
}

int vkGetFieldNumber(const vkArray_tag* s, const char* fieldname) {
  const ArrayImpl* a = need(s, "vkGetFieldNumber");
  return a->cls == vkSTRUCT_CLASS ? find_field(a, fieldname) : -1;
}

double vkGetScalar(const vkArray_tag* a) {
  const ArrayImpl* x = need(a, "vkGetScalar");
  if (!is_data_class(x->cls)) raise("Korvane:vk:notNumeric", "vkGetScalar: the array holds no numbers.");
  // An empty array reads as 0.
  if (x->numel == 0) return 0.0;
  const void* p = x->real;
  // Converts the first real element to double and ignores any imaginary part. 64-bit integers
  // above 2^53 may round.
  switch (x->cls) {
    case vkLOGICAL_CLASS: return *static_cast<const vkLogical*>(p) ? 1.0 : 0.0;
    case vkCHAR_CLASS: return *static_cast<const vkChar*>(p);
    case vkDOUBLE_CLASS: return *static_cast<const double*>(p);
    case vkSINGLE_CLASS: return *static_cast<const float*>(p);
    case vkINT8_CLASS: return *static_cast<const int8_t*>(p);
    case vkUINT8_CLASS: return *static_cast<const uint8_t*>(p);
    case vkINT16_CLASS: return *static_cast<const int16_t*>(p);
    case vkUINT16_CLASS: return *static_cast<const uint16_t*>(p);
    case vkINT32_CLASS: return *static_cast<const int32_t*>(p);
    case vkUINT32_CLASS: return *static_cast<const uint32_t*>(p);
    case vkINT64_CLASS: return static_cast<double>(*static_cast<const int64_t*>(p));
    case vkUINT64_CLASS: return static_cast<double>(*static_cast<const uint64_t*>(p));
    default: return 0.0;
  }
}

bool vkIsLogicalScalarTrue(const vkArray_tag* a) {
  // Only a logical array with exactly one element can be true.
  if (!vkIsLogical(a) || impl(a)->numel != 1) return false;
  return *static_cast<const vkLogical*>(impl(a)->real);
}

int vkGetString(const vkArray_tag* a, char* buf, vkSize buflen) {
  // Returns 0 only when the whole text fits. Bad buffers, non-char arrays and truncation give 1,
  // and buf is first set empty so it is terminated whenever it exists.
  if (buf == nullptr || buflen == 0) return 1;
  buf[0] = '\0';
  if (!vkIsChar(a)) return 1;
  const ArrayImpl* x = impl(a);
  std::string s = utf16_to_utf8(static_cast<const char16_t*>(x->real), x->numel);
  if (s.size() < buflen) {
    std::memcpy(buf, s.data(), s.size() + 1);
    return 0;
  }
  // Truncate at a character boundary, so the prefix stays valid UTF-8.
  std::size_t n = buflen - 1;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return 1;
}

char* vkArrayToString(const vkArray_tag* a) {
  if (!vkIsChar(a)) return nullptr;
  const ArrayImpl* x = impl(a);
  std::string s = utf16_to_utf8(static_cast<const char16_t*>(x->real), x->numel);
  // A tracked block that the caller releases with vkFree. It has size + 1 zeroed bytes and only
  // size are copied, so the last byte stays 0 as the terminator.
  char* out = static_cast<char*>(track_block(s.size() + 1, 1));
  std::memcpy(out, s.data(), s.size());
  return out;
}

vkIndex vkCalcSingleSubscript(const vkArray_tag* a, vkSize nsubs, const vkIndex* subs) {
  const ArrayImpl* x = need(a, "vkCalcSingleSubscript");
  if (nsubs > 0 && subs == nullptr) raise("Korvane:vk:nullArgument", "vkCalcSingleSubscript: the subscripts are null.");
  vkIndex index = 0;
  vkSize stride = 1;
  // Column-major: each subscript is scaled by the product of the extents before it. For a 2-by-3
  // array, {1, 2} gives 1 * 1 + 2 * 2 = 5. Fewer subscripts than dimensions leave the rest at 0.
  for (vkSize k = 0; k < nsubs; ++k) {
    // Subscripts past the array's dimensions address its trailing singletons.
    vkSize extent = k < x->dims.size() ? x->dims[k] : 1;
    if (subs[k] >= extent)
      raise("Korvane:vk:indexOutOfRange", "vkCalcSingleSubscript: subscript %zu of dimension %zu exceeds %zu.",
            subs[k], k + 1, extent);
    index += subs[k] * stride;
    stride *= extent;
  }
  return index;
}

// ---- Lifetime -----------------------------------------------------------------

vkArray vkDuplicateArray(const vkArray_tag* a) {
  if (a == nullptr) return nullptr;
  // A deep copy registered like a new array; an object handle's copy shares its object.
  ArrayImpl* d = clone_unregistered(impl(a));
  register_new(d);
  return d;
}

void vkDestroyArray(vkArray a) {
  // Null is ignored; otherwise destroy_array applies the array's ownership rules.
  if (a == nullptr) return;
  destroy_array(impl(a));
}
