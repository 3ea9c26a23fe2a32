// Value helpers of the simulated DA server: conversions between VARIANT
// types with OPC result codes, comparison, task-memory copies and times.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "opcda.h"

namespace kvsim::da {

// Scalar element types the server offers (each also as VT_ARRAY).
bool IsSupportedScalar(VARTYPE vt);
// Whether a value of `canonical` can be asked for as `requested`: VT_EMPTY
// always; otherwise both scalars or both arrays of supported types.
bool CanRequest(VARTYPE canonical, VARTYPE requested);
// Converts src to vt into *dst (VT_EMPTY: a copy). Arrays convert element by
// element; a BYREF source is read through. OPC_E_RANGE for a value that does
// not fit, OPC_E_BADTYPE for one that cannot be converted (an empty or null
// value included); *dst is VT_EMPTY then.
HRESULT ConvertValue(const VARIANT& src, VARTYPE vt, VARIANT* dst);
// Same type and same content (texts and array elements compared).
bool SameValue(const VARIANT& a, const VARIANT& b);
// Numeric scalar value; false for texts, arrays and empties.
bool NumberOf(const VARIANT& v, double* out);

// Owns a VARIANT (cleared on destruction).
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  Var(const Var& o) { VariantInit(&v); VariantCopy(&v, &o.v); }
  Var& operator=(const Var& o) {
    if (this != &o) VariantCopy(&v, &o.v);
    return *this;
  }
  ~Var() { VariantClear(&v); }
};

FILETIME NowUtc();
std::uint64_t Ticks(const FILETIME& ft);  // 100 ns units since 1601
FILETIME FromTicks(std::uint64_t t);
// The COM date of a FILETIME; before 30 December 1899 in the negative form
// whose fraction still counts the time of day forward (-1.25 is 29 December
// 1899, 06:00).
DATE FileTimeToDate(const FILETIME& ft);

// Task memory copies; null on no memory.
LPWSTR TaskString(std::u16string_view text);
template <class T>
T* TaskArray(std::size_t n) {
  void* p = CoTaskMemAlloc(n ? n * sizeof(T) : 1);
  if (p) std::memset(p, 0, n ? n * sizeof(T) : 1);
  return static_cast<T*>(p);
}

// Case-sensitive OPC browse filter: '*' any run, '?' any one character,
// '#' one digit, "[abc]"/"[a-z]"/"[!a]" one of a set; empty matches all.
bool MatchFilter(std::u16string_view text, std::u16string_view filter);
// False for a filter with a '[' that is never closed.
bool ValidFilter(std::u16string_view filter);

std::u16string Widen(std::string_view text);

}  // namespace kvsim::da
