// Host char arrays from and to wide text (UTF-16), for plug-ins that hold
// text as fq::i18n::ustring.
#pragma once

#include <cstddef>

#include "libvk.h"
#include "libzqi18n.h"

namespace matrix {

// An array on its way to the host: destroyed when it goes out of scope
// unless handed over with to_korvane (so an error in between leaks nothing).
class unique_array {
 public:
  unique_array() = default;
  explicit unique_array(vkArray a) : a_(a) {}
  ~unique_array() { vkDestroyArray(a_); }
  unique_array(unique_array&& o) noexcept : a_(o.a_) { o.a_ = nullptr; }
  unique_array& operator=(unique_array&& o) noexcept {
    if (this != &o) {
      vkDestroyArray(a_);
      a_ = o.a_;
      o.a_ = nullptr;
    }
    return *this;
  }
  unique_array(const unique_array&) = delete;
  unique_array& operator=(const unique_array&) = delete;

  const vkArray_tag* get() const { return a_; }
  vkArray release() {
    vkArray a = a_;
    a_ = nullptr;
    return a;
  }

 private:
  vkArray a_ = nullptr;
};

// A 1-by-length char row holding the UTF-16 units (the 0-by-0 char array
// when length is 0). Raises "Korvane:vk:nullArgument" for null text with a
// non-zero length.
unique_array create(const char16_t* text, std::size_t length);
unique_array create(const fq::i18n::ustring& text);

// Hands the array over: the caller (or the container or output slot it is
// stored in) now owns it.
vkArray to_korvane(unique_array&& array);

// The UTF-16 units of a char array, column by column. Raises
// "Korvane:matrix:notChar" when the array is no char array.
fq::i18n::ustring get_ustring(const vkArray_tag* array);

}  // namespace matrix
