// The host's representation of an array, behind the plug-ins' vkArray_tag.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kv_host.h"
#include "libvk.h"

namespace kv::host {

// Who is responsible for freeing an array.
enum class Owner {
  Free,        // host code or another thread: the creator destroys it
  Temporary,   // a call's temporary: freed when the call's scope ends
  Contained,   // an element of a cell or structure array (`parent`)
  Persistent,  // kept past the call; freed only by vkDestroyArray
  Borrowed,    // an input of a running call: owned by the host
};

struct ArrayImpl : vkArray_tag {
  vkClassID cls = vkDOUBLE_CLASS;
  bool complex = false;
  std::vector<vkSize> dims{0, 0};  // at least two, no trailing 1 beyond two
  vkSize numel = 0;
  // Numeric, logical and char data (malloc'ed, never null, zero-filled).
  void* real = nullptr;
  void* imag = nullptr;
  // Cell elements (numel) or structure fields (numel * fields, element
  // major: element i's field f at i * fields.size() + f). Null = empty.
  std::vector<vkArray> elems;
  std::vector<std::string> fields;
  // Class name of a host object handle ("opc.opcda"); empty otherwise.
  std::string object_class;
  std::shared_ptr<void> object;

  // Guarded by the host's ownership mutex.
  Owner owner = Owner::Free;
  CallScope::Frame* frame = nullptr;  // Temporary / Borrowed
  ArrayImpl* parent = nullptr;        // Contained

  ArrayImpl();
  ~ArrayImpl();
};

inline ArrayImpl* impl(vkArray a) { return static_cast<ArrayImpl*>(a); }
inline const ArrayImpl* impl(const vkArray_tag* a) { return static_cast<const ArrayImpl*>(a); }

// Size in bytes of one element of a numeric, logical or char class; 0 else.
std::size_t class_element_size(vkClassID cls);

// Creates an array of the given class and dimensions (zero-filled data,
// empty elements), registered with the calling thread's call scope.
ArrayImpl* create_array(vkClassID cls, vkSize ndim, const vkSize* dims, bool complex);

// A 1-by-1 handle of a host object: vkGetClassName gives `class_name`,
// vkGetClassID vkUNKNOWN_CLASS; copies share `object`. Registered like
// create_array.
ArrayImpl* create_object_handle(const std::string& class_name, std::shared_ptr<void> object);

}  // namespace kv::host
