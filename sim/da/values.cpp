/*
 * Provides the VARIANT helpers of the simulated DA server: the set of supported scalar types,
 * converting values to a requested type, value equality, FILETIME arithmetic, CoTaskMem strings
 * and browse filters. ConvertValue resolves by-reference values by copying them, copies values
 * whose type already matches, and sends arrays through ConvertArray, which converts each element
 * with ConvertScalar. Every conversion failure is reported as an OPC error code, OPC_E_RANGE for
 * overflow and OPC_E_BADTYPE otherwise.
 */
#include "values.h"

#include <cstring>

namespace kvsim::da {

namespace {

// Gives the byte size of each supported scalar type; a BSTR counts as its pointer. Any other type,
// VT_VARIANT included, is unsupported.
bool ScalarBytes(VARTYPE vt, std::size_t* size) {
  switch (vt) {
    case VT_I1: case VT_UI1: *size = 1; return true;
    case VT_I2: case VT_UI2: case VT_BOOL: *size = 2; return true;
    case VT_I4: case VT_UI4: case VT_R4: *size = 4; return true;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: *size = 8; return true;
    case VT_BSTR: *size = sizeof(BSTR); return true;
    default: return false;
  }
}

HRESULT MapConversion(HRESULT hr) {
  if (SUCCEEDED(hr)) return S_OK;
  // Overflow becomes OPC_E_RANGE and every other failure becomes OPC_E_BADTYPE; a success code
  // other than S_OK becomes S_OK.
  return hr == DISP_E_OVERFLOW ? OPC_E_RANGE : OPC_E_BADTYPE;
}

HRESULT ConvertScalar(const VARIANT& src, VARTYPE vt, VARIANT* dst) {
  VariantInit(dst);
  if (!IsSupportedScalar(vt)) return OPC_E_BADTYPE;
  return MapConversion(VariantChangeTypeEx(dst, &src, 1033, 0, vt));
}

// Element `i` of a one-or-more-dimensional array as a VARIANT (a borrowed
// BSTR, not freed by the caller).
bool Element(SAFEARRAY* sa, VARTYPE vt, std::size_t i, VARIANT* out) {
  std::size_t size = 0;
  VariantInit(out);
  if (vt == VT_VARIANT) {
    *out = static_cast<VARIANT*>(sa->pvData)[i];
    return true;
  }
  if (!ScalarBytes(vt, &size)) return false;
  out->vt = vt;
  // The element's bytes land at the start of the value union, so a 2-byte VT_I2 fills only iVal.
  std::memcpy(&out->llVal, static_cast<const char*>(sa->pvData) + i * size, size);
  return true;
}

std::size_t ElementCount(SAFEARRAY* sa) {
  std::size_t n = 1;
  // Multiplies the element counts of all dimensions: a 3×4 array gives 12, and an array with no
  // dimensions gives 1.
  for (USHORT d = 0; d < sa->cDims; ++d) n *= sa->rgsabound[d].cElements;
  return n;
}

HRESULT ConvertArray(const VARIANT& src, VARTYPE elem, VARIANT* dst) {
  VariantInit(dst);
  SAFEARRAY* sa = src.parray;
  if (!sa || !IsSupportedScalar(elem)) return OPC_E_BADTYPE;
  VARTYPE from = src.vt & VT_TYPEMASK;
  std::vector<SAFEARRAYBOUND> bounds(sa->rgsabound, sa->rgsabound + sa->cDims);
  // Stored last dimension first; SafeArrayCreate takes dimension 1 first.
  std::vector<SAFEARRAYBOUND> ordered(bounds.rbegin(), bounds.rend());
  SAFEARRAY* out = SafeArrayCreate(elem, sa->cDims, ordered.data());
  if (!out) return E_OUTOFMEMORY;
  std::size_t n = ElementCount(sa), size = 0;
  // Cannot fail, because elem was checked above; size is the stride used to place each converted
  // element.
  ScalarBytes(elem, &size);
  HRESULT hr = S_OK;
  for (std::size_t i = 0; i < n && SUCCEEDED(hr); ++i) {
    VARIANT in, conv;
    if (!Element(sa, from, i, &in)) {
      hr = OPC_E_BADTYPE;
      break;
    }
    hr = ConvertScalar(in, elem, &conv);
    if (FAILED(hr)) break;
    std::memcpy(static_cast<char*>(out->pvData) + i * size, &conv.llVal, size);  // takes a BSTR over
  }
  if (FAILED(hr)) {
    // Destroying the partly filled array also frees any BSTRs already moved into it.
    SafeArrayDestroy(out);
    return hr;
  }
  dst->vt = VT_ARRAY | elem;
  dst->parray = out;
  return S_OK;
}

}  // namespace

bool IsSupportedScalar(VARTYPE vt) {
  std::size_t size;
  return ScalarBytes(vt, &size);
}

// VT_EMPTY asks for the canonical type. Otherwise both types must be arrays or both scalars, no
// flag other than VT_ARRAY may be set, and the element type must be supported; the canonical
// element type itself is not checked.
bool CanRequest(VARTYPE canonical, VARTYPE requested) {
  if (requested == VT_EMPTY) return true;
  bool ca = canonical & VT_ARRAY, ra = requested & VT_ARRAY;
  if (ca != ra) return false;
  if ((requested & ~(VT_ARRAY | VT_TYPEMASK)) != 0) return false;
  return IsSupportedScalar(requested & VT_TYPEMASK);
}

HRESULT ConvertValue(const VARIANT& src, VARTYPE vt, VARIANT* dst) {
  VariantInit(dst);
  if (src.vt & VT_BYREF) {
    VARIANT direct;
    VariantInit(&direct);
    if (FAILED(VariantCopyInd(&direct, &src))) return OPC_E_BADTYPE;
    HRESULT hr = ConvertValue(direct, vt, dst);
    VariantClear(&direct);
    return hr;
  }
  // An empty or null source can only be returned unconverted; asking for any concrete type gives
  // OPC_E_BADTYPE.
  if (src.vt == VT_EMPTY || src.vt == VT_NULL) return vt == VT_EMPTY ? S_OK : OPC_E_BADTYPE;
  if (vt == VT_EMPTY || vt == src.vt) return SUCCEEDED(VariantCopy(dst, &src)) ? S_OK : E_OUTOFMEMORY;
  bool sa = src.vt & VT_ARRAY, da = vt & VT_ARRAY;
  if (sa != da) return OPC_E_BADTYPE;
  if (sa) return ConvertArray(src, vt & VT_TYPEMASK, dst);
  return ConvertScalar(src, vt, dst);
}

// Types must match exactly, so a VT_I4 of 1 differs from a VT_I2 of 1. Strings compare by length
// and content, which makes a null BSTR equal an empty one. Arrays compare their element counts,
// dimension counts and each element in turn. Types without a known size never compare equal, not
// even to themselves.
bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt == VT_EMPTY || a.vt == VT_NULL) return true;
  if (a.vt == VT_BSTR) {
    UINT la = SysStringLen(a.bstrVal), lb = SysStringLen(b.bstrVal);
    return la == lb && (la == 0 || std::memcmp(a.bstrVal, b.bstrVal, la * sizeof(OLECHAR)) == 0);
  }
  if (a.vt & VT_ARRAY) {
    SAFEARRAY *x = a.parray, *y = b.parray;
    if (!x || !y) return x == y;
    std::size_t n = ElementCount(x);
    if (n != ElementCount(y) || x->cDims != y->cDims) return false;
    VARTYPE elem = a.vt & VT_TYPEMASK;
    for (std::size_t i = 0; i < n; ++i) {
      VARIANT ex, ey;
      if (!Element(x, elem, i, &ex) || !Element(y, elem, i, &ey) || !SameValue(ex, ey)) return false;
    }
    return true;
  }
  std::size_t size = 0;
  if (!ScalarBytes(a.vt, &size)) return false;
  return std::memcmp(&a.llVal, &b.llVal, size) == 0;
}

bool NumberOf(const VARIANT& v, double* out) {
  // Arrays, strings, empty and null values are refused before conversion, so the string "5" yields
  // no number.
  if (v.vt & VT_ARRAY || v.vt == VT_BSTR || v.vt == VT_EMPTY || v.vt == VT_NULL) return false;
  VARIANT d;
  VariantInit(&d);
  if (FAILED(VariantChangeTypeEx(&d, &v, 1033, 0, VT_R8))) return false;
  *out = d.dblVal;
  return true;
}

FILETIME NowUtc() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ft;
}
// Joins the two halves into one 100 ns count: high 1 and low 2 give 4294967298.
std::uint64_t Ticks(const FILETIME& ft) { return (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME FromTicks(std::uint64_t t) { return FILETIME{DWORD(t & 0xFFFFFFFFu), DWORD(t >> 32)}; }
DATE FileTimeToDate(const FILETIME& ft) {
  constexpr std::uint64_t kTicksPerDay = 864000000000;
  // 109205 days from 1 January 1601 to 30 December 1899.
  const double days = double(Ticks(ft) / kTicksPerDay) - 109205.0;
  const double time = double(Ticks(ft) % kTicksPerDay) / double(kTicksPerDay);
  if (days >= 0) return days + time;
  // The last instants of a day that the DATE cannot hold apart from the day
  // round onto the whole day before; they are the next midnight.
  const double date = days - time;
  // A negative DATE keeps the day in its integer part and the time as a fraction going away from
  // zero: 6 hours into day -1 gives -1 - 0.25 = -1.25.
  return date <= days - 1 ? days + 1 : date;
}

// The caller owns the result and frees it with CoTaskMemFree; on allocation failure it gets
// nullptr.
LPWSTR TaskString(std::u16string_view text) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  std::memcpy(p, text.data(), text.size() * sizeof(WCHAR));
  p[text.size()] = 0;
  return p;
}

// Matching is case-sensitive. * matches any run, ? any one character, # one digit, and [set] one
// character from the set, with ranges such as a-c and a leading ! to negate; "[!a-c]x" matches
// "dx". A [ without a closing ] is matched as a literal character.
bool MatchFilter(std::u16string_view text, std::u16string_view filter) {
  if (filter.empty()) return true;
  char16_t f = filter[0];
  if (f == u'*') {
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (MatchFilter(text.substr(i), filter.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  char16_t c = text[0];
  if (f == u'?') return MatchFilter(text.substr(1), filter.substr(1));
  if (f == u'#') return c >= u'0' && c <= u'9' && MatchFilter(text.substr(1), filter.substr(1));
  if (f == u'[') {
    std::size_t end = filter.find(u']', 1);
    if (end == std::u16string_view::npos) return c == f && MatchFilter(text.substr(1), filter.substr(1));
    std::u16string_view set = filter.substr(1, end - 1);
    bool negate = !set.empty() && set[0] == u'!';
    if (negate) set.remove_prefix(1);
    bool in = false;
    for (std::size_t i = 0; i < set.size(); ++i) {
      // A range needs a character on both sides of the hyphen, so a trailing hyphen, as in "[a-]",
      // is matched literally.
      if (i + 2 < set.size() && set[i + 1] == u'-') {
        if (c >= set[i] && c <= set[i + 2]) in = true;
        i += 2;
      } else if (set[i] == c) {
        in = true;
      }
    }
    return in != negate && MatchFilter(text.substr(1), filter.substr(end + 1));
  }
  return c == f && MatchFilter(text.substr(1), filter.substr(1));
}

// Rejects only a [ that has no closing ]; the scan jumps past each closed set.
bool ValidFilter(std::u16string_view filter) {
  for (std::size_t i = 0; i < filter.size(); ++i)
    if (filter[i] == u'[') {
      std::size_t end = filter.find(u']', i + 1);
      if (end == std::u16string_view::npos) return false;
      i = end;
    }
  return true;
}

// Widens each byte to one char16_t unit, with no UTF-8 decoding.
std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

}  // namespace kvsim::da
