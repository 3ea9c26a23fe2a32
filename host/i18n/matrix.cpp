// Host char arrays from and to UTF-16 text.
#include "libmatrix.h"

#include <cstring>

#include "kv_host.h"

namespace matrix {

// Empty text gives dims {0, 0}, otherwise {1, length}; e.g. length 3 makes a 1-by-3 row filled
// with 6 bytes, and the array stays owned by the returned unique_array until to_korvane.
unique_array create(const char16_t* text, std::size_t length) {
  if (text == nullptr && length != 0) kv::host::raise("Korvane:vk:nullArgument", "matrix::create: the text is null.");
  vkSize dims[2] = {length ? 1u : 0u, length};
  unique_array a(vkCreateCharArray(2, dims));
  if (length) std::memcpy(vkGetChars(a.get()), text, length * sizeof(char16_t));
  return a;
}

unique_array create(const fq::i18n::ustring& text) { return create(text.data(), text.size()); }

vkArray to_korvane(unique_array&& array) { return array.release(); }

fq::i18n::ustring get_ustring(const vkArray_tag* array) {
  // Checked first because vkGetChars gives null for an array of another class.
  if (!vkIsChar(array)) kv::host::raise("Korvane:matrix:notChar", "The array is no char array.");
  const vkChar* c = vkGetChars(array);
  return fq::i18n::ustring(c, c + vkGetNumberOfElements(array));
}

}  // namespace matrix
