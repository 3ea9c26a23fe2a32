// HDA result conversions (see hda_convert.h).
#include "hda_convert.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "hda_ids.h"
#include "hda_time.h"
#include "kvwin/win32.h"

namespace quessen {

namespace {

// ---- Text ------------------------------------------------------------------

std::size_t wideLength(const WCHAR* text, std::size_t length) {
  // Without an explicit length the text is measured up to its terminator, so a caller that passes
  // npos must supply a NUL-terminated text; any other length is taken as given.
  if (length != std::u16string::npos) return length;
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

// Converts in two calls to WideCharToMultiByte: the first, with no buffer, returns the byte count;
// the second fills a string of exactly that size. Every failure gives an empty string.
std::string wideToNarrow(const WCHAR* text, std::size_t length, UINT codePage) {
  if (!text) return "";
  const std::size_t n = wideLength(text, length);
  // An empty text needs no conversion, and the upper bound keeps the unit count within the int
  // that WideCharToMultiByte takes.
  if (n == 0 || n > 0x3FFFFFFF) return "";
  const int units = static_cast<int>(n);
  const int bytes = WideCharToMultiByte(codePage, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "";
  std::string out(static_cast<std::size_t>(bytes), '\0');
  // A second call that writes a different byte count than the first one reported is treated as a
  // failure.
  if (WideCharToMultiByte(codePage, 0, text, units, out.data(), bytes, nullptr, nullptr) != bytes) return "";
  // The host takes terminated text: an embedded NUL ends it.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The narrow text becomes a host char row. Null input and failed conversions give an empty row.
vkArray wideToHostString(const WCHAR* text, std::size_t length, UINT codePage) {
  return vkCreateString(wideToNarrow(text, length, codePage).c_str());
}

namespace {

// ---- Scalar families --------------------------------------------------------
// Each stores value `src` at slot `index` of a host array made for the
// family, changing the value's type with VariantChangeType first; a value
// that does not change stores the family's neutral value.

struct ChangedVariant {
  // Holds the result of the type change and is cleared by the destructor, so a BSTR made by the
  // change is freed once the value has been read.
  VARIANT v;
  HRESULT hr;
  // The source is only read, although VariantChangeType takes a non-const pointer. A failure is
  // kept in `hr` rather than thrown.
  ChangedVariant(const VARIANT& src, VARTYPE vt) {
    VariantInit(&v);
    hr = VariantChangeType(&v, const_cast<VARIANT*>(&src), 0, vt);
  }
  ~ChangedVariant() { VariantClear(&v); }
  // Copying is deleted: two copies would each call VariantClear on the same value.
  ChangedVariant(const ChangedVariant&) = delete;
  ChangedVariant& operator=(const ChangedVariant&) = delete;
  // A change that succeeds but leaves VT_EMPTY counts as failed, so the caller stores the neutral
  // value.
  bool ok() const { return SUCCEEDED(hr) && v.vt != VT_EMPTY; }
};

// Reads the member that matches the VARIANT's actual vt and casts it to T. After a successful
// VariantChangeType the vt is the requested one; any other vt gives T{}.
template <class T>
T readMember(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return static_cast<T>(v.cVal);
    case VT_UI1: return static_cast<T>(v.bVal);
    case VT_I2: return static_cast<T>(v.iVal);
    case VT_UI2: return static_cast<T>(v.uiVal);
    case VT_I4: return static_cast<T>(v.lVal);
    case VT_UI4: return static_cast<T>(v.ulVal);
    case VT_I8: return static_cast<T>(v.llVal);
    case VT_UI8: return static_cast<T>(v.ullVal);
    case VT_R4: return static_cast<T>(v.fltVal);
    case VT_R8: return static_cast<T>(v.dblVal);
    default: return T{};
  }
}

// A failed change stores NaN for float and double, and 0 for the integer types. The value is
// written into the host array's data, so T must match the class the array was created with.
template <class T>
void storeNumber(vkArray out, std::size_t index, const VARIANT& src, VARTYPE vt) {
  ChangedVariant c(src, vt);
  T value;
  if (c.ok())
    value = readMember<T>(c.v);
  else if constexpr (std::is_floating_point_v<T>)
    value = std::numeric_limits<T>::quiet_NaN();
  else
    value = T{};
  static_cast<T*>(vkGetData(out))[index] = value;
}

// The CY value is a 64-bit integer scaled by 10000, so dividing restores the four decimals. For
// example, int64 123450 stores 12.345. A failed change stores NaN.
void storeCurrency(vkArray out, std::size_t index, const VARIANT& src) {
  ChangedVariant c(src, VT_CY);
  vkGetPr(out)[index] = c.ok() ? static_cast<double>(c.v.cyVal.int64) / 10000.0 : std::numeric_limits<double>::quiet_NaN();
}

void storeDate(vkArray out, std::size_t index, const VARIANT& src) {
  // An empty value (an interval or instant without data) is 0 here as in
  // every other family; changed to a date it would be the COM date origin,
  // serial 693960, which reads as a real time.
  if (src.vt == VT_EMPTY) {
    vkGetPr(out)[index] = 0;
    return;
  }
  // A value that fails to change to VT_DATE stores NaN; comDateToSerial maps the COM date to the
  // host's serial date number.
  ChangedVariant c(src, VT_DATE);
  vkGetPr(out)[index] = c.ok() ? comDateToSerial(c.v.date) : std::numeric_limits<double>::quiet_NaN();
}

// Any nonzero VARIANT_BOOL, such as VARIANT_TRUE (-1), stores true. A failed change stores false.
void storeLogical(vkArray out, std::size_t index, const VARIANT& src) {
  ChangedVariant c(src, VT_BOOL);
  vkGetLogicals(out)[index] = c.ok() && c.v.boolVal != 0;
}

// SysStringLen gives the length, so a text with embedded NULs is converted whole and then cut at
// the first NUL by wideToNarrow. A null BSTR gives an empty row.
vkArray textOf(const VARIANT& src) {
  ChangedVariant c(src, VT_BSTR);
  if (!c.ok() || !c.v.bstrVal) return vkCreateString("");
  return wideToHostString(c.v.bstrVal, SysStringLen(c.v.bstrVal), CP_THREAD_ACP);
}

// ---- Array values -------------------------------------------------------------

// A 1xN host row of a one-dimensional SAFEARRAY of element type `elem`, or
// null when the value is no such array.
template <class T>
vkArray rowOf(SAFEARRAY* sa, vkClassID cls, std::size_t n) {
  // The row is created before the data is accessed, so an empty array, or one whose data cannot be
  // accessed, still yields a 1xN row with its initial contents.
  vkArray row = cls == vkLOGICAL_CLASS ? vkCreateLogicalMatrix(1, n) : vkCreateNumericMatrix(1, n, cls, vkREAL);
  void* data = nullptr;
  if (n > 0 && SUCCEEDED(SafeArrayAccessData(sa, &data))) {
    const T* in = static_cast<const T*>(data);
    if (cls == vkLOGICAL_CLASS) {
      vkLogical* o = vkGetLogicals(row);
      // Logical elements are copied one by one and are not memcpy'd: each 2-byte VARIANT_BOOL
      // becomes true when nonzero, whatever the width of vkLogical.
      for (std::size_t k = 0; k < n; ++k) o[k] = in[k] != 0;
    } else {
      // The other kinds are copied bit for bit. T only gives the element width, so a VT_R4 array
      // read as uint32 lands unchanged in a single-class row.
      std::memcpy(vkGetData(row), in, n * sizeof(T));
    }
    SafeArrayUnaccessData(sa);
  }
  return row;
}

// The value used for anything that is not a usable one-dimensional array.
vkArray emptyDouble() { return vkCreateDoubleMatrix(0, 0, vkREAL); }

vkArray arrayValueOf(const VARIANT& src) {
  // Only a direct array is read: a by-reference array or a null SAFEARRAY gives an empty double.
  if (!(src.vt & VT_ARRAY) || (src.vt & VT_BYREF) || !src.parray) return emptyDouble();
  SAFEARRAY* sa = src.parray;
  if (SafeArrayGetDim(sa) != 1) return emptyDouble();
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(sa, 1, &lo)) || FAILED(SafeArrayGetUBound(sa, 1, &hi))) return emptyDouble();
  // The count is computed in long long so that the widest bounds cannot overflow LONG. For
  // example, lo 1 and hi 3 give 3 elements, and hi = lo - 1 gives 0.
  const std::size_t n = hi >= lo ? static_cast<std::size_t>(static_cast<long long>(hi) - lo + 1) : 0;
  const VARTYPE elem = src.vt & VT_TYPEMASK;
  struct Kind {
    VARTYPE vt;
    vkClassID cls;
    ULONG size;
  };
  // Each kind pairs a VARTYPE with its host class and the element size the SAFEARRAY must report.
  // This list matches isArrayType except for VT_BSTR, which has its own branch.
  static constexpr Kind kKinds[] = {
      {VT_I2, vkINT16_CLASS, 2},  {VT_I4, vkINT32_CLASS, 4},  {VT_INT, vkINT32_CLASS, 4},
      {VT_R4, vkSINGLE_CLASS, 4}, {VT_R8, vkDOUBLE_CLASS, 8}, {VT_BOOL, vkLOGICAL_CLASS, 2},
      {VT_I1, vkINT8_CLASS, 1},   {VT_UI1, vkUINT8_CLASS, 1}, {VT_UI2, vkUINT16_CLASS, 2},
      {VT_UI4, vkUINT32_CLASS, 4}, {VT_UINT, vkUINT32_CLASS, 4}, {VT_I8, vkINT64_CLASS, 8},
      {VT_UI8, vkUINT64_CLASS, 8}};
  if (elem == VT_BSTR) {
    // The element size is checked before the data is cast to BSTR, so an array that reports
    // another size is never read as texts.
    if (SafeArrayGetElemsize(sa) != sizeof(BSTR)) return emptyDouble();
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(sa, &data))) return emptyDouble();
    vkArray cell = vkCreateCellMatrix(1, n);
    const BSTR* texts = static_cast<const BSTR*>(data);
    for (std::size_t k = 0; k < n; ++k)
      vkSetCell(cell, k, texts[k] ? wideToHostString(texts[k], SysStringLen(texts[k]), CP_THREAD_ACP)
                                  : vkCreateString(""));
    SafeArrayUnaccessData(sa);
    return cell;
  }
  for (const Kind& k : kKinds) {
    if (k.vt != elem) continue;
    // A size mismatch rejects the array rather than reading elements of the wrong width.
    if (SafeArrayGetElemsize(sa) != k.size) return emptyDouble();
    // The width alone selects the unsigned type used to copy; the class in `k.cls` decides how the
    // host reads the bits.
    switch (k.size) {
      case 1: return rowOf<std::uint8_t>(sa, k.cls, n);
      case 2: return rowOf<std::uint16_t>(sa, k.cls, n);
      case 4: return rowOf<std::uint32_t>(sa, k.cls, n);
      default: return rowOf<std::uint64_t>(sa, k.cls, n);
    }
  }
  return emptyDouble();
}

// Lists the same element types that arrayValueOf can convert, so targetOf picks the Array family
// only for types that give a row or a cell.
bool isArrayType(VARTYPE vt) {
  if (!(vt & VT_ARRAY)) return false;
  switch (vt & VT_TYPEMASK) {
    case VT_I2: case VT_I4: case VT_INT: case VT_R4: case VT_R8: case VT_BOOL: case VT_I1:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: case VT_I8: case VT_UI8: case VT_BSTR:
      return true;
    default:
      return false;
  }
}

// ---- The result array of a target type ----------------------------------------

enum class Family { Zero, Number, Currency, Date, Logical, Text, Array };

// `cls` and `change` matter only for the Number family; the other families fix their own class and
// change target.
struct Target {
  Family family;
  vkClassID cls;   // for Number
  VARTYPE change;  // VariantChangeType target for Number
};

Target targetOf(VARTYPE vt, bool arrays) {
  // Without `arrays`, an array VARTYPE falls through to the switch and gets the double default.
  if (arrays && isArrayType(vt)) return {Family::Array, vkCELL_CLASS, vt};
  switch (vt) {
    case VT_EMPTY: return {Family::Zero, vkDOUBLE_CLASS, VT_EMPTY};
    case VT_I2: return {Family::Number, vkINT16_CLASS, VT_I2};
    case VT_I4: case VT_INT: return {Family::Number, vkINT32_CLASS, VT_I4};
    case VT_R4: return {Family::Number, vkSINGLE_CLASS, VT_R4};
    case VT_R8: return {Family::Number, vkDOUBLE_CLASS, VT_R8};
    case VT_CY: return {Family::Currency, vkDOUBLE_CLASS, VT_CY};
    case VT_DATE: return {Family::Date, vkDOUBLE_CLASS, VT_DATE};
    case VT_BSTR: return {Family::Text, vkCELL_CLASS, VT_BSTR};
    case VT_BOOL: return {Family::Logical, vkLOGICAL_CLASS, VT_BOOL};
    case VT_I1: return {Family::Number, vkINT8_CLASS, VT_I1};
    case VT_UI1: return {Family::Number, vkUINT8_CLASS, VT_UI1};
    case VT_UI2: return {Family::Number, vkUINT16_CLASS, VT_UI2};
    case VT_UI4: case VT_UINT: return {Family::Number, vkUINT32_CLASS, VT_UI4};
    case VT_I8: return {Family::Number, vkINT64_CLASS, VT_I8};
    case VT_UI8: return {Family::Number, vkUINT64_CLASS, VT_UI8};
    // Any unlisted type, such as VT_DECIMAL, is changed to VT_R8 and stored as double.
    default: return {Family::Number, vkDOUBLE_CLASS, VT_R8};
  }
}

// Maps the host class to the C++ type whose width and signedness match it, so storeNumber writes
// elements of the right size.
void storeNumberOf(vkArray out, std::size_t index, const VARIANT& src, const Target& t) {
  switch (t.cls) {
    case vkINT8_CLASS: return storeNumber<std::int8_t>(out, index, src, t.change);
    case vkUINT8_CLASS: return storeNumber<std::uint8_t>(out, index, src, t.change);
    case vkINT16_CLASS: return storeNumber<std::int16_t>(out, index, src, t.change);
    case vkUINT16_CLASS: return storeNumber<std::uint16_t>(out, index, src, t.change);
    case vkINT32_CLASS: return storeNumber<std::int32_t>(out, index, src, t.change);
    case vkUINT32_CLASS: return storeNumber<std::uint32_t>(out, index, src, t.change);
    case vkINT64_CLASS: return storeNumber<std::int64_t>(out, index, src, t.change);
    case vkUINT64_CLASS: return storeNumber<std::uint64_t>(out, index, src, t.change);
    case vkSINGLE_CLASS: return storeNumber<float>(out, index, src, t.change);
    default: return storeNumber<double>(out, index, src, t.change);
  }
}

}  // namespace

// ---- Public conversions -----------------------------------------------------------

VARTYPE typeNameToVartype(const std::u16string& name) {
  struct Entry {
    const char16_t* name;
    VARTYPE vt;
  };
  static constexpr Entry kNames[] = {{u"double", VT_R8},   {u"float", VT_R4},    {u"int8", VT_I1},
                                     {u"int16", VT_I2},    {u"int32", VT_I4},    {u"uint8", VT_UI1},
                                     {u"uint16", VT_UI2},  {u"uint32", VT_UI4},  {u"logical", VT_BOOL},
                                     {u"bool", VT_BOOL},   {u"cell", kCellForm}, {u"struct", kStructForm}};
  // The names are compared without case, so "Double" and "DOUBLE" both give VT_R8.
  for (const Entry& e : kNames)
    if (_wcsicmp(name.c_str(), e.name) == 0) return e.vt;
  // Any name not in the table falls back to double.
  return VT_R8;
}

VARTYPE columnValueType(const ValueColumn& column) {
  // A column with no values, or a null pointer, has no type.
  if (column.count == 0 || !column.values) return VT_EMPTY;
  if (column.count > 1 && column.values[1].vt != VT_EMPTY) return column.values[1].vt;
  // An interval or instant without data says nothing about the item's type:
  // one empty value must not turn every other value into zero.
  for (DWORD j = 0; j < column.count; ++j)
    if (column.values[j].vt != VT_EMPTY) return column.values[j].vt;
  return VT_EMPTY;
}

bool hasMixedTypes(const ValueColumn& column, VARTYPE reference) {
  // A null column cannot mix types. VT_EMPTY values never count as mixed.
  if (!column.values) return false;
  for (DWORD j = 0; j < column.count; ++j)
    if (column.values[j].vt != VT_EMPTY && column.values[j].vt != reference) return true;
  return false;
}

vkArray convertValues(std::size_t rows, std::size_t firstRow, const std::vector<ValueColumn>& columns, VARTYPE vt,
                      bool arrays) {
  // `single` asks for exactly one slot. Only Text uses it, so that a lone text is a char row
  // rather than a 1x1 cell.
  const Target t = targetOf(vt, arrays);
  const std::size_t cols = columns.size();
  const bool single = rows == 1 && cols == 1;
  // One text alone is its char row; more texts (or none) a cell.
  if (t.family == Family::Text && single) {
    const ValueColumn& c = columns[0];
    // A first row beyond the column's count, or a null column, gives an empty row.
    return firstRow < c.count && c.values ? textOf(c.values[firstRow]) : vkCreateString("");
  }
  vkArray out;
  switch (t.family) {
    case Family::Text:
    case Family::Array: out = vkCreateCellMatrix(rows, cols); break;
    case Family::Logical: out = vkCreateLogicalMatrix(rows, cols); break;
    // The Zero family returns before the loop: it fills nothing, so the new double array is the
    // result as it is.
    case Family::Zero: return vkCreateDoubleMatrix(rows, cols, vkREAL);
    default: out = vkCreateNumericMatrix(rows, cols, t.cls, vkREAL); break;
  }
  for (std::size_t i = 0; i < cols; ++i) {
    const ValueColumn& c = columns[i];
    if (!c.values) continue;
    // Rows past the column's count are skipped, so a shorter column leaves the rest of its slots
    // as the array was created.
    for (std::size_t j = firstRow; j < firstRow + rows && j < c.count; ++j) {
      // The layout is column-major. For example, with rows 3 and firstRow 0, value 2 of column 1
      // goes to index 1*3+2 = 5.
      const std::size_t index = i * rows + (j - firstRow);
      const VARIANT& v = c.values[j];
      switch (t.family) {
        case Family::Number: storeNumberOf(out, index, v, t); break;
        case Family::Currency: storeCurrency(out, index, v); break;
        case Family::Date: storeDate(out, index, v); break;
        case Family::Logical: storeLogical(out, index, v); break;
        case Family::Text: vkSetCell(out, index, textOf(v)); break;
        case Family::Array: vkSetCell(out, index, arrayValueOf(v)); break;
        case Family::Zero: break;
      }
    }
  }
  return out;
}

vkArray uint32Column(const DWORD* values, std::size_t n) {
  vkArray out = vkCreateNumericMatrix(n, 1, vkUINT32_CLASS, vkREAL);
  if (n > 0 && values) std::memcpy(vkGetData(out), values, n * sizeof(DWORD));
  return out;
}

// The HRESULT bits are reinterpreted and not converted, so a failure code such as 0x80004005 reads
// as that unsigned value.
vkArray uint32Column(const HRESULT* values, std::size_t n) {
  return uint32Column(reinterpret_cast<const DWORD*>(values), n);
}

vkArray localSerialColumn(const FILETIME* times, std::size_t n) {
  vkArray out = vkCreateDoubleMatrix(n, 1, vkREAL);
  double* p = vkGetPr(out);
  // A null `times` skips the loop, leaving the column as created.
  for (std::size_t k = 0; k < n && times; ++k) p[k] = utcFileTimeToLocalSerial(times[k]);
  return out;
}

namespace {

HRESULT itemCode(const ReadResults& r, DWORD i) {
  // A negative (failed) item-handle error takes precedence over the read error. Without either
  // array the item counts as S_OK.
  if (r.handleErrors && r.handleErrors[i] < 0) return r.handleErrors[i];
  return r.readErrors ? r.readErrors[i] : S_OK;
}

// A null value pointer gives count 0, so loops over `count` never dereference it.
ValueColumn columnOf(const OPCHDA_ITEM& item) {
  return ValueColumn{item.pvDataValues ? item.dwCount : 0, item.pvDataValues};
}

void buildStructForm(vkArray plhs[], const ReadResults& r, std::vector<HRESULT>& codes) {
  static const char* kFields[] = {"ItemID", "Timestamp", "Quality", "Value"};
  vkArray s = vkCreateStructMatrix(r.count, 1, 4, kFields);
  for (DWORD i = 0; i < r.count; ++i) {
    const OPCHDA_ITEM& item = r.items[i];
    vkSetFieldByNumber(s, i, 0, wideToHostString((*r.itemIds)[i].c_str()));
    const ValueColumn column = columnOf(item);
    // An item without values keeps only its ItemID; the other fields stay as created.
    if (column.count == 0) continue;
    const VARTYPE vt = columnValueType(column);
    if (column.count > 1 && hasMixedTypes(column, vt)) codes[i] = kMixedTypes;
    vkSetFieldByNumber(s, i, 1, localSerialColumn(item.pftTimeStamps, column.count));
    vkSetFieldByNumber(s, i, 2, uint32Column(item.pdwQualities, item.pdwQualities ? column.count : 0));
    // Each item is converted with its own type, so items of different types can share one struct.
    vkSetFieldByNumber(s, i, 3, convertValues(column.count, 0, {column}, vt, true));
  }
  plhs[1] = s;
}

// Fills the outputs only up to nlhs. The codes of items without a usable type are updated before
// the caller stores them.
void buildMatrixForm(int nlhs, vkArray plhs[], VARTYPE code, const ReadResults& r, std::vector<HRESULT>& codes) {
  std::vector<ValueColumn> columns;
  std::size_t m = 0;
  DWORD reference = 0;
  for (DWORD i = 0; i < r.count; ++i) {
    columns.push_back(columnOf(r.items[i]));
    // The strictly-greater test keeps the first item that reaches the largest count as
    // `reference`, whose time stamps become output 5.
    if (columns.back().count > m) {
      m = columns.back().count;
      reference = i;
    }
    const VARTYPE vt = columnValueType(columns.back());
    // An item without values needs no type; keep what the server said.
    if (codes[i] >= 0 && code != kCellForm && columns.back().count > 0 && (vt == VT_EMPTY || vt == VT_ARRAY))
      codes[i] = kNoMatrixType;
  }
  if (nlhs >= 2) {
    vkArray ids = vkCreateCellMatrix(1, r.count);
    for (DWORD i = 0; i < r.count; ++i) vkSetCell(ids, i, wideToHostString((*r.itemIds)[i].c_str()));
    plhs[1] = ids;
  }
  if (nlhs >= 3) {
    // In the cell form, each value is converted by its own vt into a separate cell, so no common
    // type is needed.
    if (code == kCellForm) {
      vkArray cell = vkCreateCellMatrix(m, r.count);
      for (DWORD i = 0; i < r.count; ++i) {
        const ValueColumn& c = columns[i];
        // `c.count` is 0 for a null value pointer, so `c.values[j]` is read only when the pointer
        // is set.
        for (DWORD j = 0; j < c.count; ++j)
          vkSetCell(cell, i * m + j, convertValues(1, j, {c}, c.values[j].vt, true));
      }
      plhs[2] = cell;
    } else {
      // In the matrix form, all columns are converted to the requested type at once, and shorter
      // columns leave their trailing slots at zero.
      plhs[2] = convertValues(m, 0, columns, code, true);
    }
  }
  if (nlhs >= 4) {
    // The qualities use the same column-major layout as the values: item i's quality j goes to
    // i*m+j.
    vkArray q = vkCreateNumericMatrix(m, r.count, vkUINT32_CLASS, vkREAL);
    auto* out = static_cast<DWORD*>(vkGetData(q));
    for (DWORD i = 0; i < r.count; ++i) {
      const OPCHDA_ITEM& item = r.items[i];
      if (!item.pdwQualities) continue;
      for (DWORD j = 0; j < columns[i].count; ++j) out[i * m + j] = item.pdwQualities[j];
    }
    plhs[3] = q;
  }
  // With no items there are no time stamps: a null pointer and m = 0 give an empty column.
  if (nlhs >= 5) plhs[4] = localSerialColumn(r.count ? r.items[reference].pftTimeStamps : nullptr, m);
}

}  // namespace

void buildReadResult(int nlhs, vkArray plhs[], VARTYPE code, const ReadResults& r) {
  std::vector<HRESULT> codes(r.count);
  for (DWORD i = 0; i < r.count; ++i) codes[i] = itemCode(r, i);
  // The form builders may replace item codes (mixed or missing types), so the builder must run
  // before the codes become output 1.
  if (code == kStructForm)
    buildStructForm(plhs, r, codes);
  else
    buildMatrixForm(nlhs, plhs, code, r, codes);
  // Output 1 is set last so that it carries the codes as the builders left them.
  plhs[0] = uint32Column(codes.data(), codes.size());
}

vkArray buildNamespaceStruct(const std::vector<std::unique_ptr<BrowseNode>>& nodes) {
  static const char* kFields[] = {"Name", "FullyQualifiedID", "NodeType", "Nodes"};
  vkArray s = vkCreateStructMatrix(nodes.size(), 1, 4, kFields);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const BrowseNode& n = *nodes[i];
    // Browse texts go through CP_ACP with their stored length, unlike read values, which go
    // through the thread's code page.
    vkSetFieldByNumber(s, i, 0, wideToHostString(n.name.c_str(), n.name.size(), CP_ACP));
    vkSetFieldByNumber(s, i, 1, wideToHostString(n.itemId.c_str(), n.itemId.size(), CP_ACP));
    const bool branch = n.kind == BrowseNode::kBranch;
    vkSetFieldByNumber(s, i, 2, vkCreateString(branch ? "branch" : "leaf"));
    // Recursion builds a nested struct for each branch with children. Leaves, and branches without
    // children, keep an empty "Nodes".
    if (branch && !n.children.empty()) vkSetFieldByNumber(s, i, 3, buildNamespaceStruct(n.children));
  }
  return s;
}

}  // namespace quessen
