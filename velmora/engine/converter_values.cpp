// CConverter: value conversions between COM and the host.
#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "converter.h"
#include "qelzek.h"
#include "shared_bstr.h"

namespace {

// ---- helpers ---------------------------------------------------------------

void warnConversion() {
  qelzek::fcns::warn(CConverter::kConversionFailedId, CConverter::kConversionFailedText, false);
}

vkArray emptyDouble() { return vkCreateDoubleMatrix(0, 0, vkREAL); }

// Owns a host array until released, so an error raised while filling it
// does not leak it.
class ArrayOwner {
 public:
  explicit ArrayOwner(vkArray a) noexcept : a_(a) {}
  ~ArrayOwner() {
    if (a_) vkDestroyArray(a_);
  }
  ArrayOwner(const ArrayOwner&) = delete;
  ArrayOwner& operator=(const ArrayOwner&) = delete;
  vkArray get() const noexcept { return a_; }
  vkArray release() noexcept {
    vkArray a = a_;
    a_ = nullptr;
    return a;
  }

 private:
  vkArray a_;
};

// Holds a SAFEARRAY's data lock for one scope.
class DataLock {
 public:
  explicit DataLock(SAFEARRAY* psa) noexcept : psa_(psa) {
    if (FAILED(SafeArrayAccessData(psa_, &data_))) {
      psa_ = nullptr;
      data_ = nullptr;
    }
  }
  ~DataLock() {
    if (psa_) SafeArrayUnaccessData(psa_);
  }
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;
  bool locked() const noexcept { return psa_ != nullptr; }
  void* data() const noexcept { return data_; }

 private:
  SAFEARRAY* psa_;
  void* data_ = nullptr;
};

// A one-dimensional SAFEARRAY being built: created with lower bound 0 and
// locked; destroyed unless handed over. Creation throws on no memory.
class ArrayBuilder {
 public:
  ArrayBuilder(VARTYPE vt, std::size_t count) {
    if (count > std::numeric_limits<ULONG>::max()) return;  // cannot be expressed
    SAFEARRAYBOUND bound{static_cast<ULONG>(count), 0};
    psa_ = SafeArrayCreate(vt, 1, &bound);
    if (!psa_) raiseComError(E_OUTOFMEMORY);
    if (FAILED(SafeArrayAccessData(psa_, &data_))) {
      SafeArrayDestroy(psa_);
      psa_ = nullptr;
      raiseComError(E_OUTOFMEMORY);
    }
  }
  ~ArrayBuilder() {
    if (psa_) {
      SafeArrayUnaccessData(psa_);
      SafeArrayDestroy(psa_);
    }
  }
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  bool ok() const noexcept { return psa_ != nullptr; }
  template <typename T>
  T* data() const noexcept {
    return static_cast<T*>(data_);
  }
  // Unlocks and stores the array in `out` as VT_ARRAY|vt.
  void handTo(VARIANT* out, VARTYPE vt) {
    SafeArrayUnaccessData(psa_);
    out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    out->parray = psa_;
    psa_ = nullptr;
  }

 private:
  SAFEARRAY* psa_ = nullptr;
  void* data_ = nullptr;
};

template <typename T>
vkArray numericScalar(vkClassID cls, T value) {
  vkArray a = vkCreateNumericMatrix(1, 1, cls, vkREAL);
  std::memcpy(vkGetData(a), &value, sizeof value);
  return a;
}

// A 1-D SAFEARRAY of `width`-byte elements to a 1xN host row of `cls`.
// VARIANT_BOOL elements become logicals. Another number of dimensions, an
// element size that does not match the type, or a failed lock lose the value.
vkArray safeArrayToRow(SAFEARRAY* psa, vkClassID cls, ULONG width) {
  if (!psa || SafeArrayGetDim(psa) != 1 || psa->cbElements != width) {
    warnConversion();
    return emptyDouble();
  }
  const std::size_t n = psa->rgsabound[0].cElements;
  ArrayOwner row(cls == vkLOGICAL_CLASS ? vkCreateLogicalMatrix(1, n) : vkCreateNumericMatrix(1, n, cls, vkREAL));
  DataLock lock(psa);
  if (!lock.locked()) {
    warnConversion();
    return emptyDouble();
  }
  if (cls == vkLOGICAL_CLASS) {
    const auto* in = static_cast<const VARIANT_BOOL*>(lock.data());
    vkLogical* out = vkGetLogicals(row.get());
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] != 0;
  } else if (n > 0) {
    std::memcpy(vkGetData(row.get()), lock.data(), n * width);
  }
  return row.release();
}

// A row of COM dates (the doubles of a DATE array, read as a row) turned in
// place into serial date numbers. A date that does not convert loses the
// whole value, as a scalar date does. A row lost before is passed on.
vkArray datesToSerials(vkArray row) {
  ArrayOwner owner(row);
  double* d = vkGetPr(row);
  const std::size_t n = vkGetNumberOfElements(row);
  for (std::size_t i = 0; i < n; ++i)
    if (!CConverter::comDateToSerial(d[i], &d[i])) {
      warnConversion();
      return emptyDouble();
    }
  return owner.release();
}

// A row of currency values (the 8-byte elements of a CY array, read as a
// row) turned in place into doubles, as a scalar currency becomes a double.
// A value that does not convert loses the whole row. A row lost before is
// passed on.
vkArray currenciesToDoubles(vkArray row) {
  static_assert(sizeof(CY) == sizeof(double), "a CY element fills one double of the row");
  ArrayOwner owner(row);
  double* d = vkGetPr(row);
  const std::size_t n = vkGetNumberOfElements(row);
  for (std::size_t i = 0; i < n; ++i) {
    CY cy;
    std::memcpy(&cy, &d[i], sizeof cy);
    if (FAILED(VarR8FromCy(cy, &d[i]))) {
      warnConversion();
      return emptyDouble();
    }
  }
  return owner.release();
}

// A 1-D SAFEARRAY of BSTRs to a 1xN cell of char rows.
vkArray bstrArrayToCell(SAFEARRAY* psa) {
  if (!psa || SafeArrayGetDim(psa) != 1 || psa->cbElements != sizeof(BSTR) || !(psa->fFeatures & FADF_BSTR)) {
    warnConversion();
    return emptyDouble();
  }
  const std::size_t n = psa->rgsabound[0].cElements;
  ArrayOwner cell(vkCreateCellMatrix(1, n));
  DataLock lock(psa);
  if (!lock.locked()) {
    warnConversion();
    return emptyDouble();
  }
  const auto* in = static_cast<const BSTR*>(lock.data());
  for (std::size_t i = 0; i < n; ++i) vkSetCell(cell.get(), i, CConverter::bstrToCharArray(in[i]));
  return cell.release();
}

template <typename T>
bool putNumbers(VARIANT* out, VARTYPE vt, const vkArray_tag* value, std::size_t n) {
  const void* in = vkGetData(value);
  if (n == 1) {
    T x;
    std::memcpy(&x, in, sizeof x);
    std::memcpy(&out->llVal, &x, sizeof x);
    out->vt = vt;
    return false;
  }
  ArrayBuilder b(vt, n);
  if (!b.ok()) return true;
  if (n > 0) std::memcpy(b.data<T>(), in, n * sizeof(T));
  b.handTo(out, vt);
  return false;
}

bool putLogicals(VARIANT* out, const vkArray_tag* value, std::size_t n) {
  const vkLogical* in = vkGetLogicals(value);
  if (n == 1) {
    out->vt = VT_BOOL;
    out->boolVal = in[0] ? 1 : 0;
    return false;
  }
  ArrayBuilder b(VT_BOOL, n);
  if (!b.ok()) return true;
  auto* data = b.data<VARIANT_BOOL>();
  for (std::size_t i = 0; i < n; ++i) data[i] = in[i] ? 1 : 0;
  b.handTo(out, VT_BOOL);
  return false;
}

// Numbers for a date item are serial date numbers, whatever their numeric
// class, and whether the item's type names the date or an array of dates;
// the element count alone decides between a scalar and an array.
bool isDateRequest(VARTYPE requested) { return (requested & ~VT_ARRAY) == VT_DATE; }

template <typename T>
bool putDates(VARIANT* out, const vkArray_tag* value, std::size_t n) {
  const auto* in = static_cast<const unsigned char*>(vkGetData(value));
  const auto serialAt = [in](std::size_t i) {
    T x;
    std::memcpy(&x, in + i * sizeof x, sizeof x);
    return static_cast<double>(x);
  };
  if (n == 1) {
    DATE d;
    if (!CConverter::serialToComDate(serialAt(0), &d)) return true;
    out->vt = VT_DATE;
    out->date = d;
    return false;
  }
  ArrayBuilder b(VT_DATE, n);
  if (!b.ok()) return true;
  auto* data = b.data<DATE>();
  for (std::size_t i = 0; i < n; ++i)
    if (!CConverter::serialToComDate(serialAt(i), &data[i])) return true;
  b.handTo(out, VT_DATE);
  return false;
}

// A numeric class as its own VARTYPE, or as dates for a date item.
template <typename T>
bool putReal(VARIANT* out, VARTYPE vt, VARTYPE requested, const vkArray_tag* value, std::size_t n) {
  return isDateRequest(requested) ? putDates<T>(out, value, n) : putNumbers<T>(out, vt, value, n);
}

bool putTexts(VARIANT* out, const vkArray_tag* cell, std::size_t n) {
  ArrayBuilder b(VT_BSTR, n);
  if (!b.ok()) return true;
  auto* data = b.data<BSTR>();
  for (std::size_t i = 0; i < n; ++i) {
    // A cell that is no text, or a text that does not convert, fails the
    // whole value rather than sending an empty text to the server.
    if (CConverter::charArrayToBstr(vkGetCell(cell, i), &data[i])) return true;
  }
  b.handTo(out, VT_BSTR);
  return false;
}

// ---- numbers in log texts ------------------------------------------------

// Numbers are read in the C locale, whatever locale the host process runs
// in, because the writer's "%g" texts use a point.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A number that makes up the whole token (blanks around it allowed).
bool parseWholeNumber(std::string_view token, double* out) {
  const std::string t(trim(token));
  if (t.empty()) return false;
  char* end = nullptr;
  const double x = strtod_l(t.c_str(), &end, cLocale());
  if (end != t.c_str() + t.size()) return false;
  *out = x;
  return true;
}

// The number at the start of the token, 0 when there is none (atof).
double leadingNumber(std::string_view token) {
  const std::string t(token);
  return strtod_l(t.c_str(), nullptr, cLocale());
}

bool equalsNoCase(std::string_view a, const char* b) {
  const std::size_t n = std::strlen(b);
  return a.size() == n && _strnicmp(a.data(), b, n) == 0;
}

BSTR narrowToBstr(std::string_view text) {
  const std::string t(text);
  const SharedBstr holder(t.c_str());
  return holder.copy();
}

std::vector<std::string_view> splitAtCommas(std::string_view s) {
  std::vector<std::string_view> tokens;
  for (;;) {
    const std::size_t comma = s.find(',');
    tokens.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return tokens;
}

// Single-quoted texts separated by commas. The writer does not escape quotes,
// so a text ends at the first quote followed (after blanks) by a comma or the
// end: quotes inside a text read back unless a comma follows them.
bool splitQuoted(std::string_view s, std::vector<std::string_view>* items) {
  std::size_t pos = 0;
  for (;;) {
    while (pos < s.size() && isBlank(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '\'') return false;
    std::size_t close = std::string_view::npos;
    for (std::size_t q = s.find('\'', pos + 1); q != std::string_view::npos; q = s.find('\'', q + 1)) {
      std::size_t after = q + 1;
      while (after < s.size() && isBlank(s[after])) ++after;
      if (after == s.size() || s[after] == ',') {
        close = q;
        break;
      }
    }
    if (close == std::string_view::npos) return false;
    items->push_back(s.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    while (pos < s.size() && isBlank(s[pos])) ++pos;
    if (pos == s.size()) return true;
    ++pos;  // the comma
  }
}

}  // namespace

// ---- VARIANT to host array ---------------------------------------------------

vkArray CConverter::bstrToCharArray(BSTR text) {
  if (!text) return vkCreateString("");
  const int need = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return vkCreateString("");
  std::string narrow(static_cast<std::size_t>(need), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), need, nullptr, nullptr);
  return vkCreateString(narrow.c_str());
}

vkArray CConverter::variantToArray(VARIANT* value, LCID lcid) {
  if (!value) return emptyDouble();
  switch (value->vt) {
    case VT_I2: return numericScalar(vkINT16_CLASS, value->iVal);
    case VT_I4: return numericScalar(vkINT32_CLASS, value->lVal);
    case VT_INT: return numericScalar(vkINT32_CLASS, static_cast<std::int32_t>(value->intVal));
    case VT_R4: return numericScalar(vkSINGLE_CLASS, value->fltVal);
    case VT_R8: return vkCreateDoubleScalar(value->dblVal);
    case VT_CY:
      if (FAILED(VariantChangeTypeEx(value, value, lcid, 0, VT_R8))) {
        warnConversion();
        return emptyDouble();
      }
      return vkCreateDoubleScalar(value->dblVal);
    case VT_DATE: {
      double serial;
      if (!comDateToSerial(value->date, &serial)) {
        warnConversion();
        return emptyDouble();
      }
      return vkCreateDoubleScalar(serial);
    }
    case VT_BSTR: return bstrToCharArray(value->bstrVal);
    case VT_BOOL: return vkCreateLogicalScalar(value->boolVal != 0);
    case VT_I1: return numericScalar(vkINT8_CLASS, static_cast<std::int8_t>(value->cVal));
    case VT_UI1: return numericScalar(vkUINT8_CLASS, value->bVal);
    case VT_UI2: return numericScalar(vkUINT16_CLASS, value->uiVal);
    case VT_UI4: return numericScalar(vkUINT32_CLASS, value->ulVal);
    case VT_UINT: return numericScalar(vkUINT32_CLASS, static_cast<std::uint32_t>(value->uintVal));
    case VT_I8: return numericScalar(vkINT64_CLASS, value->llVal);
    case VT_UI8: return numericScalar(vkUINT64_CLASS, value->ullVal);
    case VT_ARRAY | VT_I2: return safeArrayToRow(value->parray, vkINT16_CLASS, 2);
    case VT_ARRAY | VT_I4:
    case VT_ARRAY | VT_INT: return safeArrayToRow(value->parray, vkINT32_CLASS, 4);
    case VT_ARRAY | VT_R4: return safeArrayToRow(value->parray, vkSINGLE_CLASS, 4);
    case VT_ARRAY | VT_R8: return safeArrayToRow(value->parray, vkDOUBLE_CLASS, 8);
    case VT_ARRAY | VT_DATE: return datesToSerials(safeArrayToRow(value->parray, vkDOUBLE_CLASS, sizeof(DATE)));
    case VT_ARRAY | VT_CY: return currenciesToDoubles(safeArrayToRow(value->parray, vkDOUBLE_CLASS, sizeof(CY)));
    case VT_ARRAY | VT_BOOL: return safeArrayToRow(value->parray, vkLOGICAL_CLASS, sizeof(VARIANT_BOOL));
    case VT_ARRAY | VT_I1: return safeArrayToRow(value->parray, vkINT8_CLASS, 1);
    case VT_ARRAY | VT_UI1: return safeArrayToRow(value->parray, vkUINT8_CLASS, 1);
    case VT_ARRAY | VT_UI2: return safeArrayToRow(value->parray, vkUINT16_CLASS, 2);
    case VT_ARRAY | VT_UI4:
    case VT_ARRAY | VT_UINT: return safeArrayToRow(value->parray, vkUINT32_CLASS, 4);
    case VT_ARRAY | VT_I8: return safeArrayToRow(value->parray, vkINT64_CLASS, 8);
    case VT_ARRAY | VT_UI8: return safeArrayToRow(value->parray, vkUINT64_CLASS, 8);
    case VT_ARRAY | VT_BSTR: return bstrArrayToCell(value->parray);
    default: return emptyDouble();
  }
}

// ---- Host array to VARIANT ---------------------------------------------------

bool CConverter::charArrayToBstr(const vkArray_tag* value, BSTR* out) {
  if (!out) return true;
  *out = nullptr;
  if (!value || vkGetClassID(value) != vkCHAR_CLASS) return true;
  // Each UTF-16 unit takes at most 3 bytes in the narrow encoding (a
  // surrogate pair 4 bytes for 2 units), plus the terminator.
  const std::size_t n = vkGetNumberOfElements(value);
  std::string narrow(3 * n + 1, '\0');
  if (vkGetString(value, narrow.data(), narrow.size()) != 0) return true;
  const int need = MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, nullptr, 0);
  if (need <= 0) return true;
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(need - 1));
  if (!b) raiseComError(E_OUTOFMEMORY);
  if (MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, b, need) == 0) {
    SysFreeString(b);
    return true;
  }
  *out = b;
  return false;
}

bool CConverter::arrayToVariant(VARIANT* out, VARTYPE requested, const vkArray_tag* value) {
  if (!out) return true;
  VariantInit(out);
  if (!value) return true;
  const std::size_t n = vkGetNumberOfElements(value);
  switch (vkGetClassID(value)) {
    case vkCELL_CLASS: return putTexts(out, value, n);
    case vkLOGICAL_CLASS:
      // A truth value is no date: refused rather than sent as a number the
      // server would read as a day near 1900.
      if (isDateRequest(requested)) return true;
      return putLogicals(out, value, n);
    case vkCHAR_CLASS: {
      BSTR b = nullptr;
      if (charArrayToBstr(value, &b)) return true;
      out->vt = VT_BSTR;
      out->bstrVal = b;
      return false;
    }
    case vkDOUBLE_CLASS: return putReal<double>(out, VT_R8, requested, value, n);
    case vkSINGLE_CLASS: return putReal<float>(out, VT_R4, requested, value, n);
    case vkINT8_CLASS: return putReal<std::int8_t>(out, VT_I1, requested, value, n);
    case vkUINT8_CLASS: return putReal<std::uint8_t>(out, VT_UI1, requested, value, n);
    case vkINT16_CLASS: return putReal<std::int16_t>(out, VT_I2, requested, value, n);
    case vkUINT16_CLASS: return putReal<std::uint16_t>(out, VT_UI2, requested, value, n);
    case vkINT32_CLASS: return putReal<std::int32_t>(out, VT_I4, requested, value, n);
    case vkUINT32_CLASS: return putReal<std::uint32_t>(out, VT_UI4, requested, value, n);
    case vkINT64_CLASS: return putReal<std::int64_t>(out, VT_I8, requested, value, n);
    case vkUINT64_CLASS: return putReal<std::uint64_t>(out, VT_UI8, requested, value, n);
    default: return true;
  }
}

// ---- Type names ----------------------------------------------------------------

VARTYPE CConverter::typeNameToVarType(const char* name, bool comTypes) {
  if (!name) return VT_UNKNOWN;
  struct Entry {
    const char* name;
    VARTYPE vt;
  };
  static constexpr Entry kHostTypes[] = {
      {"single", VT_R4},  {"double", VT_R8}, {"logical", VT_BOOL}, {"int8", VT_I1},    {"int16", VT_I2},
      {"int32", VT_I4},   {"int64", VT_I8},  {"uint8", VT_UI1},    {"uint16", VT_UI2}, {"uint32", VT_UI4},
      {"uint64", VT_UI8}, {"cell", VT_EMPTY}};
  static constexpr Entry kComTypes[] = {{"currency", VT_CY}, {"char", VT_BSTR}, {"date", VT_DATE}};
  for (const auto& e : kHostTypes)
    if (_stricmp(name, e.name) == 0) return e.vt;
  if (comTypes)
    for (const auto& e : kComTypes)
      if (_stricmp(name, e.name) == 0) return e.vt;
  return VT_UNKNOWN;
}

vkClassID CConverter::typeNameToClassId(const char* name) {
  if (!name) return vkDOUBLE_CLASS;
  struct Entry {
    const char* name;
    vkClassID cls;
  };
  static constexpr Entry kClasses[] = {
      {"single", vkSINGLE_CLASS}, {"double", vkDOUBLE_CLASS}, {"currency", vkDOUBLE_CLASS},
      {"date", vkDOUBLE_CLASS},   {"char", vkCHAR_CLASS},     {"logical", vkLOGICAL_CLASS},
      {"int8", vkINT8_CLASS},     {"int16", vkINT16_CLASS},   {"int32", vkINT32_CLASS},
      {"int64", vkINT64_CLASS},   {"uint8", vkUINT8_CLASS},   {"uint16", vkUINT16_CLASS},
      {"uint32", vkUINT32_CLASS}, {"uint64", vkUINT64_CLASS}, {"int", vkINT32_CLASS},
      {"uint", vkUINT32_CLASS}};
  for (const auto& e : kClasses)
    if (_stricmp(name, e.name) == 0) return e.cls;
  return vkDOUBLE_CLASS;
}

// ---- Text ----------------------------------------------------------------------

std::string CConverter::toNarrow(const WCHAR* text) {
  if (!text) return std::string();
  const int need = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (need <= 1) return std::string();
  std::string narrow(static_cast<std::size_t>(need), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), need, nullptr, nullptr) == 0) return std::string();
  narrow.resize(static_cast<std::size_t>(need - 1));
  return narrow;
}

WCHAR* CConverter::narrowToWide(WCHAR* buffer, const char* text, int capacity, UINT codePage) {
  if (!buffer || !text || capacity <= 0) return nullptr;
  buffer[0] = 0;
  if (MultiByteToWideChar(codePage, 0, text, -1, buffer, capacity) == 0) {
    buffer[0] = 0;
    return nullptr;
  }
  return buffer;
}

char* CConverter::wideToNarrow(char* buffer, const WCHAR* text, int capacity, UINT codePage) {
  if (!buffer || !text || capacity <= 0) return nullptr;
  buffer[0] = 0;
  if (WideCharToMultiByte(codePage, 0, text, -1, buffer, capacity, nullptr, nullptr) == 0) {
    buffer[0] = 0;
    return nullptr;
  }
  return buffer;
}

BSTR CConverter::uint16ToBstr(unsigned short number) {
  const std::string digits = std::to_string(number);
  const std::u16string wide(digits.begin(), digits.end());
  BSTR b = SysAllocString(wide.c_str());
  if (!b) raiseComError(E_OUTOFMEMORY);
  return b;
}

// ---- Values of the data-log file ---------------------------------------------

void CConverter::parseScalar(const char* text, VARIANT* out) {
  if (!out) return;
  VariantInit(out);
  if (!text) return;
  const std::string_view t(text);
  if (t.find('\'') == std::string_view::npos) {
    if (t == "[]") return;
    const std::string_view word = trim(t);
    if (equalsNoCase(word, "true") || equalsNoCase(word, "false")) {
      out->vt = VT_BOOL;
      out->boolVal = equalsNoCase(word, "true") ? 1 : 0;
      return;
    }
    double x;
    if (parseWholeNumber(t, &x)) {
      out->vt = VT_R8;
      out->dblVal = x;
    }
    return;
  }
  if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return;
  BSTR b = narrowToBstr(t.substr(1, t.size() - 2));
  out->vt = VT_BSTR;
  out->bstrVal = b;
}

void CConverter::stringToVariant(const char* text, VARIANT* out) {
  if (!out) return;
  VariantInit(out);
  if (!text || !*text) return;
  const std::string_view t(text);
  if (t.find('\'') != std::string_view::npos) {
    if (t.front() != '\'') return;
    std::vector<std::string_view> items;
    if (!splitQuoted(t, &items)) return;
    ArrayBuilder b(VT_BSTR, items.size());
    if (!b.ok()) return;
    auto* data = b.data<BSTR>();
    for (std::size_t i = 0; i < items.size(); ++i) data[i] = narrowToBstr(items[i]);
    b.handTo(out, VT_BSTR);
    return;
  }
  const std::vector<std::string_view> tokens = splitAtCommas(t);
  const std::string_view first = trim(tokens.front());
  if (equalsNoCase(first, "true") || equalsNoCase(first, "false")) {
    ArrayBuilder b(VT_BOOL, tokens.size());
    if (!b.ok()) return;
    auto* data = b.data<VARIANT_BOOL>();
    for (std::size_t i = 0; i < tokens.size(); ++i)
      data[i] = equalsNoCase(trim(tokens[i]), "true") ? 1 : 0;
    b.handTo(out, VT_BOOL);
    return;
  }
  double x;
  if (!parseWholeNumber(tokens.front(), &x)) return;
  ArrayBuilder b(VT_R8, tokens.size());
  if (!b.ok()) return;
  auto* data = b.data<double>();
  for (std::size_t i = 0; i < tokens.size(); ++i) data[i] = leadingNumber(tokens[i]);
  b.handTo(out, VT_R8);
}
