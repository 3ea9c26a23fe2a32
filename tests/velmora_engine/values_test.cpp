// Value conversions: VARIANT to host array and back, type names, texts and
// the value texts of the data-log file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "converter.h"
#include "kv_host.h"
#include "kvwin/fault.h"
#include "qelobjsys.h"

namespace {

using kv::host::ArrayPtr;

// ---- building COM values -------------------------------------------------

template <typename T>
SAFEARRAY* safeArrayOf(VARTYPE vt, const std::vector<T>& values) {
  // The element size comes from vt, while memcpy copies values.size() * sizeof(T) bytes. T must
  // therefore be as wide as vt's element (SHORT for VT_I2, LONGLONG for VT_CY), or the copy runs
  // past the array's storage.
  SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
  void* data = nullptr;
  SafeArrayAccessData(psa, &data);
  // An empty vector's data() may be null, so the copy is skipped. The zero-element array is still
  // created and returned.
  if (!values.empty()) std::memcpy(data, values.data(), values.size() * sizeof(T));
  // The array is unlocked again. A SAFEARRAY left locked makes SafeArrayDestroy, and so
  // VariantClear, refuse to free it.
  SafeArrayUnaccessData(psa);
  return psa;
}

// The returned VARIANT owns the new SAFEARRAY. VariantClear, or convert() in the fixture, frees
// it.
template <typename T>
VARIANT arrayVariant(VARTYPE vt, const std::vector<T>& values) {
  VARIANT v;
  VariantInit(&v);
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = safeArrayOf(vt, values);
  return v;
}

// Builds a zero-based VT_BSTR vector with one element per text. The VARIANT owns the array and
// every string in it.
VARIANT bstrArrayVariant(const std::vector<const char16_t*>& texts) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
  for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
    BSTR b = SysAllocString(texts[static_cast<std::size_t>(i)]);
    // The index is passed by pointer. For a VT_BSTR array SafeArrayPutElement stores its own copy
    // of the string, which is why b is freed on the next line.
    SafeArrayPutElement(v.parray, &i, b);
    SysFreeString(b);
  }
  return v;
}

// A VT_ARRAY|VT_VARIANT of two integers.
VARIANT variantArray() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  // The elements are whole VARIANTs (VT_I4 0 and 1). This element type serves below as an input
  // the converter does not support.
  v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  for (LONG i = 0; i < 2; ++i) {
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_I4;
    element.lVal = i;
    SafeArrayPutElement(v.parray, &i, &element);
  }
  return v;
}

VARIANT twoDimensional(VARTYPE vt) {
  // Each SAFEARRAYBOUND is {cElements, lLbound}, so this is a 2 x 3 array with zero lower bounds.
  // Only its second dimension makes it a case the converter must refuse.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
  VARIANT v;
  VariantInit(&v);
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = SafeArrayCreate(vt, 2, bounds);
  return v;
}

template <typename T>
VARIANT scalar(VARTYPE vt, T value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  // The value's bytes go to the start of the VARIANT's union. Whatever field vt names (lVal,
  // fltVal, boolVal, dblVal, …) reads them from there. For a type narrower than 8 bytes, the rest
  // of llVal keeps whatever it held, and no field named by these vt values reads it.
  std::memcpy(&v.llVal, &value, sizeof value);
  return v;
}

// VT_CY holds currency as a 64-bit count of ten-thousandths, so 123456 stands for 12.3456 and -1
// for -0.0001.
VARIANT cy(LONGLONG tenThousandths) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_CY;
  v.cyVal.int64 = tenThousandths;
  return v;
}

// ---- reading host arrays ---------------------------------------------------

double elementAsDouble(const vkArray_tag* a, std::size_t i) {
  // Reads element i according to the array's class and widens it to double, with logical values as
  // 1 or 0. Above 2^53 a 64-bit integer loses bits here, so exact 64-bit checks read vkGetData
  // directly. An unknown class gives NaN, which compares unequal to everything and so fails the
  // test.
  const void* d = vkGetData(a);
  switch (vkGetClassID(a)) {
    case vkDOUBLE_CLASS: return static_cast<const double*>(d)[i];
    case vkSINGLE_CLASS: return static_cast<const float*>(d)[i];
    case vkLOGICAL_CLASS: return static_cast<const vkLogical*>(d)[i] ? 1 : 0;
    case vkINT8_CLASS: return static_cast<const std::int8_t*>(d)[i];
    case vkUINT8_CLASS: return static_cast<const std::uint8_t*>(d)[i];
    case vkINT16_CLASS: return static_cast<const std::int16_t*>(d)[i];
    case vkUINT16_CLASS: return static_cast<const std::uint16_t*>(d)[i];
    case vkINT32_CLASS: return static_cast<const std::int32_t*>(d)[i];
    case vkUINT32_CLASS: return static_cast<const std::uint32_t*>(d)[i];
    case vkINT64_CLASS: return static_cast<double>(static_cast<const std::int64_t*>(d)[i]);
    case vkUINT64_CLASS: return static_cast<double>(static_cast<const std::uint64_t*>(d)[i]);
    default: return NAN;
  }
}

// Reads every element in storage order, for any shape, as doubles.
std::vector<double> valuesOf(const vkArray_tag* a) {
  std::vector<double> v;
  for (std::size_t i = 0; i < vkGetNumberOfElements(a); ++i) v.push_back(elementAsDouble(a, i));
  return v;
}

// Uses the element count as the length, so an m x n char array comes back as one flat text and an
// empty one as "".
std::u16string charsOf(const vkArray_tag* a) {
  return std::u16string(vkGetChars(a), vkGetChars(a) + vkGetNumberOfElements(a));
}

// Takes the length from SysStringLen rather than a terminator, so embedded nulls are kept. A null
// BSTR reads as the empty text.
std::u16string bstrText(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// A host array of class `cls` holding `values`.
ArrayPtr hostArray(vkClassID cls, const std::vector<double>& values) {
  // Logical arrays need their own creator. Every other class is made as a real 1 x n numeric row.
  vkArray a = cls == vkLOGICAL_CLASS ? vkCreateLogicalMatrix(1, values.size())
                                     : vkCreateNumericMatrix(1, values.size(), cls, vkREAL);
  void* d = vkGetData(a);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    // Each double is cast to the class's type, and integer casts drop the fraction. Callers
    // therefore pass values that the class holds exactly and within its range, as the held check
    // in DatesOnBothSidesOfTheOriginInEveryNumericClass does.
    switch (cls) {
      case vkDOUBLE_CLASS: static_cast<double*>(d)[i] = x; break;
      case vkSINGLE_CLASS: static_cast<float*>(d)[i] = static_cast<float>(x); break;
      case vkLOGICAL_CLASS: static_cast<vkLogical*>(d)[i] = x != 0; break;
      case vkINT8_CLASS: static_cast<std::int8_t*>(d)[i] = static_cast<std::int8_t>(x); break;
      case vkUINT8_CLASS: static_cast<std::uint8_t*>(d)[i] = static_cast<std::uint8_t>(x); break;
      case vkINT16_CLASS: static_cast<std::int16_t*>(d)[i] = static_cast<std::int16_t>(x); break;
      case vkUINT16_CLASS: static_cast<std::uint16_t*>(d)[i] = static_cast<std::uint16_t>(x); break;
      case vkINT32_CLASS: static_cast<std::int32_t*>(d)[i] = static_cast<std::int32_t>(x); break;
      case vkUINT32_CLASS: static_cast<std::uint32_t*>(d)[i] = static_cast<std::uint32_t>(x); break;
      case vkINT64_CLASS: static_cast<std::int64_t*>(d)[i] = static_cast<std::int64_t>(x); break;
      case vkUINT64_CLASS: static_cast<std::uint64_t*>(d)[i] = static_cast<std::uint64_t>(x); break;
      default: break;
    }
  }
  // Ownership passes to ArrayPtr, so every array a test builds is gone by the time TearDown
  // compares the live-array count.
  return ArrayPtr(a);
}

ArrayPtr cellOf(const std::vector<const char*>& texts) {
  vkArray c = vkCreateCellMatrix(1, texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) vkSetCell(c, i, vkCreateString(texts[i]));
  return ArrayPtr(c);
}

// Each test starts with the host thread bound and the live-array count recorded. Warnings raised
// during the test collect in warnings_. TearDown then requires that the count is back where it
// started.
class Values : public ::testing::Test {
 protected:
  void SetUp() override {
    qelobjsys::fcns::bindHostThread();
    // Counting from here means any host array a conversion creates and does not hand back shows up
    // as a leak. That is why results are always held in ArrayPtr.
    arrays_ = kv::host::live_arrays();
    // Stores each warning as an (identifier, message) pair, so tests can assert how many warnings
    // were raised and their exact text.
    kv::host::set_warning_sink([this](const std::string& id, const std::string& msg) {
      warnings_.emplace_back(id, msg);
    });
  }
  void TearDown() override {
    // The sink is cleared before the fixture goes away, since the lambda captures this.
    kv::host::set_warning_sink(nullptr);
    // Clears any allocation failure still armed, for example by a test that stopped at an ASSERT,
    // so it cannot reach the next test.
    kvwin::fault::Reset();
    EXPECT_EQ(kv::host::live_arrays(), arrays_) << "host arrays leaked";
  }
  // Converts and clears the VARIANT; the array is owned by the caller.
  ArrayPtr convert(VARIANT v, LCID lcid = 1033) {
    // The VARIANT arrives by value, so clearing it frees what it owns (such as a SAFEARRAY or
    // BSTR) without touching the caller's variable. A caller that kept a struct copy of the same
    // VARIANT must not clear it again.
    ArrayPtr a(CConverter::variantToArray(&v, lcid));
    VariantClear(&v);
    return a;
  }
  // The result the converter gives for a value it cannot or does not convert: a 0 x 0 double.
  bool emptyDouble(const vkArray_tag* a) {
    return vkGetClassID(a) == vkDOUBLE_CLASS && vkGetM(a) == 0 && vkGetN(a) == 0;
  }
  std::size_t arrays_ = 0;
  std::vector<std::pair<std::string, std::string>> warnings_;
};

// ---- VARIANT to host array ---------------------------------------------------

TEST_F(Values, ScalarsByVartype) {
  struct Case {
    const char* what;
    VARIANT v;
    vkClassID cls;
    double value;
  } cases[] = {
      {"I2", scalar<SHORT>(VT_I2, -12345), vkINT16_CLASS, -12345},
      {"I4", scalar<LONG>(VT_I4, -2000000000), vkINT32_CLASS, -2000000000},
      {"INT", scalar<INT>(VT_INT, 7), vkINT32_CLASS, 7},
      {"R4", scalar<float>(VT_R4, 1.5f), vkSINGLE_CLASS, 1.5},
      {"R8", scalar<double>(VT_R8, 2.25), vkDOUBLE_CLASS, 2.25},
      {"CY", cy(123456), vkDOUBLE_CLASS, 12.3456},
      {"DATE", scalar<double>(VT_DATE, 36526.5), vkDOUBLE_CLASS, 730486.5},
      {"BOOL true", scalar<VARIANT_BOOL>(VT_BOOL, VARIANT_TRUE), vkLOGICAL_CLASS, 1},
      {"BOOL 1", scalar<VARIANT_BOOL>(VT_BOOL, 1), vkLOGICAL_CLASS, 1},
      {"BOOL false", scalar<VARIANT_BOOL>(VT_BOOL, VARIANT_FALSE), vkLOGICAL_CLASS, 0},
      {"I1", scalar<CHAR>(VT_I1, -5), vkINT8_CLASS, -5},
      {"UI1", scalar<BYTE>(VT_UI1, 250), vkUINT8_CLASS, 250},
      {"UI2", scalar<USHORT>(VT_UI2, 65000), vkUINT16_CLASS, 65000},
      {"UI4", scalar<ULONG>(VT_UI4, 4000000000u), vkUINT32_CLASS, 4000000000.0},
      {"UINT", scalar<UINT>(VT_UINT, 9), vkUINT32_CLASS, 9},
      {"I8", scalar<LONGLONG>(VT_I8, -5000000000LL), vkINT64_CLASS, -5000000000.0},
      {"UI8", scalar<ULONGLONG>(VT_UI8, 1ull << 53), vkUINT64_CLASS, 9007199254740992.0},
  };
  for (auto& c : cases) {
    // The case is copied so that conversion, which may rewrite the VARIANT in place (as it does
    // for VT_CY), leaves the table alone. Clearing the copy frees nothing shared, because every
    // case here is a plain scalar.
    VARIANT v = c.v;
    ArrayPtr a(CConverter::variantToArray(&v, 1033));
    EXPECT_EQ(vkGetClassID(a.get()), c.cls) << c.what;
    EXPECT_EQ(vkGetM(a.get()), 1u) << c.what;
    EXPECT_EQ(vkGetN(a.get()), 1u) << c.what;
    // The tolerance covers values with no exact binary form, such as 12.3456 from currency.
    EXPECT_NEAR(elementAsDouble(a.get(), 0), c.value, 1e-9) << c.what;
    VariantClear(&v);
  }
  // No scalar of a supported type raises a warning.
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(Values, CurrencyIsChangedInPlace) {
  // variantToArray rewrites a VT_CY VARIANT in place as VT_R8, holding int64 / 10000 (123456 ->
  // 12.3456). A caller that reuses the VARIANT afterwards sees the double, not the currency.
  VARIANT v = cy(123456);
  ArrayPtr a(CConverter::variantToArray(&v, 1033));
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_DOUBLE_EQ(v.dblVal, 12.3456);
}

TEST_F(Values, ExtremeIntegersKeepEveryBit) {
  // INT64_MIN and UINT64_MAX cannot pass through a double exactly, so the raw host data is
  // compared instead of elementAsDouble.
  ArrayPtr a = convert(scalar<LONGLONG>(VT_I8, INT64_MIN));
  EXPECT_EQ(*static_cast<std::int64_t*>(vkGetData(a.get())), INT64_MIN);
  ArrayPtr b = convert(scalar<ULONGLONG>(VT_UI8, UINT64_MAX));
  EXPECT_EQ(*static_cast<std::uint64_t*>(vkGetData(b.get())), UINT64_MAX);
}

TEST_F(Values, TextsBecomeCharRows) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  // U+1F600 lies outside the Basic Multilingual Plane and is stored as two char16_t. The char row
  // therefore holds the surrogate pair as two elements, compared as they are.
  v.bstrVal = SysAllocString(u"Grüße € \U0001F600");
  ArrayPtr a = convert(v);
  ASSERT_EQ(vkGetClassID(a.get()), vkCHAR_CLASS);
  EXPECT_EQ(vkGetM(a.get()), 1u);
  EXPECT_EQ(charsOf(a.get()), u"Grüße € \U0001F600");

  VARIANT null;
  VariantInit(&null);
  null.vt = VT_BSTR;
  // A null BSTR converts to an empty char row, not to the empty-double failure result.
  null.bstrVal = nullptr;
  ArrayPtr e = convert(null);
  EXPECT_EQ(vkGetClassID(e.get()), vkCHAR_CLASS);
  EXPECT_EQ(vkGetNumberOfElements(e.get()), 0u);
}

TEST_F(Values, ArraysBecomeRowsOfTheScalarClass) {
  // Every array case becomes a 1 x n row of the class its element type maps to. A scalar of that
  // type maps to the same class. DATE elements become serial date numbers (0 -> 693960, -1.25 ->
  // 693959.25, the day before the origin at 06:00). CY elements become doubles (-1 -> -0.0001).
  // Empty arrays of each kind become empty rows.
  struct Case {
    const char* what;
    VARIANT v;
    vkClassID cls;
    std::vector<double> values;
  } cases[] = {
      {"I2", arrayVariant<SHORT>(VT_I2, {1, -2, 3}), vkINT16_CLASS, {1, -2, 3}},
      {"I4", arrayVariant<LONG>(VT_I4, {1, -2, 3}), vkINT32_CLASS, {1, -2, 3}},
      {"INT", arrayVariant<INT>(VT_INT, {1, -2, 3}), vkINT32_CLASS, {1, -2, 3}},
      {"R4", arrayVariant<float>(VT_R4, {1.5f, -2, 3}), vkSINGLE_CLASS, {1.5, -2, 3}},
      {"R8", arrayVariant<double>(VT_R8, {1.5, -2, 3}), vkDOUBLE_CLASS, {1.5, -2, 3}},
      {"BOOL", arrayVariant<VARIANT_BOOL>(VT_BOOL, {VARIANT_TRUE, 0, VARIANT_TRUE, 1}), vkLOGICAL_CLASS,
       {1, 0, 1, 1}},
      {"I1", arrayVariant<CHAR>(VT_I1, {1, -2, 3}), vkINT8_CLASS, {1, -2, 3}},
      {"UI1", arrayVariant<BYTE>(VT_UI1, {1, 200, 3}), vkUINT8_CLASS, {1, 200, 3}},
      {"UI2", arrayVariant<USHORT>(VT_UI2, {1, 60000, 3}), vkUINT16_CLASS, {1, 60000, 3}},
      {"UI4", arrayVariant<ULONG>(VT_UI4, {1, 4000000000u, 3}), vkUINT32_CLASS, {1, 4000000000.0, 3}},
      {"UINT", arrayVariant<UINT>(VT_UINT, {1, 2, 3}), vkUINT32_CLASS, {1, 2, 3}},
      {"I8", arrayVariant<LONGLONG>(VT_I8, {1, -5000000000LL, 3}), vkINT64_CLASS, {1, -5000000000.0, 3}},
      {"UI8", arrayVariant<ULONGLONG>(VT_UI8, {1, 5000000000ULL, 3}), vkUINT64_CLASS, {1, 5000000000.0, 3}},
      {"R8 empty", arrayVariant<double>(VT_R8, {}), vkDOUBLE_CLASS, {}},
      // Dates as serial date numbers, to the millisecond, as a scalar date.
      {"DATE", arrayVariant<double>(VT_DATE, {36526.5, 0, -1.25}), vkDOUBLE_CLASS, {730486.5, 693960, 693959.25}},
      {"DATE empty", arrayVariant<double>(VT_DATE, {}), vkDOUBLE_CLASS, {}},
      // Currency as doubles, as a scalar currency.
      {"CY", arrayVariant<LONGLONG>(VT_CY, {15000, -22500, 123456, 0, -1}), vkDOUBLE_CLASS,
       {1.5, -2.25, 12.3456, 0, -0.0001}},
      {"CY empty", arrayVariant<LONGLONG>(VT_CY, {}), vkDOUBLE_CLASS, {}},
  };
  // convert clears its own copy of c.v, which frees the SAFEARRAY the table entry also points to.
  // Each case is used only this once.
  for (auto& c : cases) {
    ArrayPtr a = convert(c.v);
    EXPECT_EQ(vkGetClassID(a.get()), c.cls) << c.what;
    EXPECT_EQ(vkGetM(a.get()), 1u) << c.what;
    // The comparison is exact. Currency must therefore give the nearest double to the quotient:
    // 123456 / 10000 equals the literal 12.3456.
    EXPECT_EQ(valuesOf(a.get()), c.values) << c.what;
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(Values, TextArraysBecomeCells) {
  // The empty middle text becomes an empty char array inside the cell, not a missing cell.
  ArrayPtr a = convert(bstrArrayVariant({u"a", u"", u"héllo"}));
  ASSERT_EQ(vkGetClassID(a.get()), vkCELL_CLASS);
  EXPECT_EQ(vkGetM(a.get()), 1u);
  ASSERT_EQ(vkGetN(a.get()), 3u);
  EXPECT_EQ(charsOf(vkGetCell(a.get(), 0)), u"a");
  EXPECT_EQ(charsOf(vkGetCell(a.get(), 1)), u"");
  EXPECT_EQ(charsOf(vkGetCell(a.get(), 2)), u"héllo");
}

// These inputs give the empty double silently, unlike the lost values of the next test.
TEST_F(Values, UnsupportedValuesGiveAnEmptyDoubleWithoutWarning) {
  LONG target = 5;
  VARIANT byref;
  VariantInit(&byref);
  byref.vt = VT_BYREF | VT_I4;
  // The reference points at a local, so the VARIANT owns nothing to free.
  byref.plVal = &target;
  VARIANT decimal;
  VariantInit(&decimal);
  decimal.decVal.scale = 0;
  decimal.decVal.Lo64 = 5;
  // vt is set last because a DECIMAL overlays the whole VARIANT, vt included. Setting it earlier
  // would be overwritten by the decVal assignments.
  decimal.vt = VT_DECIMAL;
  struct Case {
    const char* what;
    VARIANT v;
  } cases[] = {
      {"EMPTY", scalar<LONG>(VT_EMPTY, 0)},
      {"NULL", scalar<LONG>(VT_NULL, 0)},
      {"ERROR", scalar<SCODE>(VT_ERROR, E_FAIL)},
      {"DISPATCH", scalar<void*>(VT_DISPATCH, nullptr)},
      {"UNKNOWN", scalar<void*>(VT_UNKNOWN, nullptr)},
      {"VARIANT array", variantArray()},
      {"DECIMAL", decimal},
      {"BYREF I4", byref},
  };
  for (auto& c : cases) {
    VARIANT v = c.v;
    ArrayPtr a(CConverter::variantToArray(&v, 1033));
    EXPECT_TRUE(emptyDouble(a.get())) << c.what;
    // A by-reference VARIANT is not cleared here. Clearing one would not free its referent anyway,
    // and target is a stack variable.
    if (!(v.vt & VT_BYREF)) VariantClear(&v);
  }
  EXPECT_TRUE(warnings_.empty());
}

// Each case starts with no warnings and must raise exactly one, with this identifier and text,
// besides giving the empty double.
TEST_F(Values, LostValuesGiveAnEmptyDoubleAndTheWarning) {
  VARIANT nullArray;
  VariantInit(&nullArray);
  nullArray.vt = VT_ARRAY | VT_R8;
  nullArray.parray = nullptr;
  // A VARIANT whose type says 4-byte integers but whose array holds doubles:
  // reading it as the type says would run past the data.
  VARIANT wrongWidth;
  VariantInit(&wrongWidth);
  wrongWidth.vt = VT_ARRAY | VT_I2;
  // The SAFEARRAY's own element size (8 bytes, from VT_R8) differs from what the VARIANT's vt
  // claims.
  wrongWidth.parray = safeArrayOf<double>(VT_R8, {1, 2});
  VARIANT narrowCurrency;
  VariantInit(&narrowCurrency);
  narrowCurrency.vt = VT_ARRAY | VT_CY;
  // Currency needs 8-byte elements, but this array holds 4-byte floats.
  narrowCurrency.parray = safeArrayOf<float>(VT_R4, {1, 2});
  VARIANT notTexts;
  VariantInit(&notTexts);
  notTexts.vt = VT_ARRAY | VT_BSTR;
  // Under VT_BSTR these 8-byte integers would be taken as string pointers.
  notTexts.parray = safeArrayOf<LONGLONG>(VT_I8, {1, 2});
  // DATE cases fail on 1e7, which lies past the last COM date (2958465 is 31 December 9999), and
  // on NaN. One bad element is enough to refuse the whole array.
  struct Case {
    const char* what;
    VARIANT v;
  } cases[] = {
      {"2-D R8", twoDimensional(VT_R8)},
      {"2-D BOOL", twoDimensional(VT_BOOL)},
      {"2-D BSTR", twoDimensional(VT_BSTR)},
      {"null array", nullArray},
      {"element size", wrongWidth},
      {"2-D CY", twoDimensional(VT_CY)},
      {"CY element size", narrowCurrency},
      {"not texts", notTexts},
      {"DATE out of range", scalar<double>(VT_DATE, 1e7)},
      {"DATE array with a date out of range", arrayVariant<double>(VT_DATE, {36526.5, 1e7})},
      {"DATE array with a NaN", arrayVariant<double>(VT_DATE, {36526.5, NAN})},
  };
  for (auto& c : cases) {
    warnings_.clear();
    VARIANT v = c.v;
    ArrayPtr a(CConverter::variantToArray(&v, 1033));
    EXPECT_TRUE(emptyDouble(a.get())) << c.what;
    ASSERT_EQ(warnings_.size(), 1u) << c.what;
    EXPECT_EQ(warnings_[0].first, "opc:conversion:failed");
    EXPECT_EQ(warnings_[0].second,
              "One or more item value(s) could not be converted from VARIANT to vkArray successfully.");
    // The array is destroyed directly rather than by VariantClear, because vt does not describe
    // the data. Clearing "not texts" would free its integers as BSTRs.
    if ((v.vt & VT_ARRAY) && v.parray) SafeArrayDestroy(v.parray);
  }
}

TEST_F(Values, HostOutOfMemoryMidwayLeavesNothingBehind) {
  // The host allocation fails after 0, 1 or 2 successful ones, that is, at different points while
  // the cell and its three texts are being built. Each time, the host error must reach the caller,
  // and TearDown's count must show no partial array was left behind.
  for (long after : {0L, 1L, 2L}) {
    VARIANT v = bstrArrayVariant({u"a", u"b", u"c"});
    kv::host::fail_allocation_after(after);
    try {
      ArrayPtr a(CConverter::variantToArray(&v, 1033));
      ADD_FAILURE() << "no error after " << after;
    } catch (const kv::host::HostError& e) {
      EXPECT_EQ(e.identifier(), "Korvane:vk:outOfMemory");
    }
    // -1 disarms the failure before the VARIANT is cleared and before the fixture's own checks.
    kv::host::fail_allocation_after(-1);
    // S_OK shows the SAFEARRAY was unlocked again on the error path. A locked array would make
    // VariantClear fail.
    EXPECT_EQ(VariantClear(&v), S_OK) << "array left locked after " << after;
  }
}

// ---- Host array to VARIANT ---------------------------------------------------

TEST_F(Values, NumericClassesWithOneSeveralAndNoElements) {
  struct Case {
    vkClassID cls;
    VARTYPE vt;
    std::vector<double> values;
  } cases[] = {
      {vkDOUBLE_CLASS, VT_R8, {1.5, -2, 3}},   {vkSINGLE_CLASS, VT_R4, {1.5, -2, 3}},
      {vkINT8_CLASS, VT_I1, {1, -2, 3}},       {vkUINT8_CLASS, VT_UI1, {1, 200, 3}},
      {vkINT16_CLASS, VT_I2, {1, -2, 3}},      {vkUINT16_CLASS, VT_UI2, {1, 60000, 3}},
      {vkINT32_CLASS, VT_I4, {1, -2, 3}},      {vkUINT32_CLASS, VT_UI4, {1, 4000000000.0, 3}},
      {vkINT64_CLASS, VT_I8, {1, -2, 3}},      {vkUINT64_CLASS, VT_UI8, {1, 5000000000.0, 3}},
      {vkLOGICAL_CLASS, VT_BOOL, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    // One element gives a scalar of the class's vt. Three elements, and also zero, give a
    // one-dimensional, zero-based VT_ARRAY of that vt, so an empty row becomes an empty array
    // rather than VT_EMPTY.
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
      const std::vector<double> values(c.values.begin(), c.values.begin() + static_cast<long>(n));
      ArrayPtr host = hostArray(c.cls, values);
      VARIANT v;
      // false means success. With VT_EMPTY requested, the host class alone picks the VARTYPE.
      ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_EMPTY, host.get())) << c.cls << " n=" << n;
      if (n == 1) {
        EXPECT_EQ(v.vt, c.vt) << c.cls;
      } else {
        ASSERT_EQ(v.vt, VT_ARRAY | c.vt) << c.cls << " n=" << n;
        EXPECT_EQ(SafeArrayGetDim(v.parray), 1u);
        LONG lb = -1;
        SafeArrayGetLBound(v.parray, 1, &lb);
        EXPECT_EQ(lb, 0);
        EXPECT_EQ(v.parray->rgsabound[0].cElements, n);
      }
      // And back: the same class and values.
      ArrayPtr back = convert(v);
      EXPECT_EQ(vkGetClassID(back.get()), c.cls) << c.cls << " n=" << n;
      EXPECT_EQ(valuesOf(back.get()), values) << c.cls << " n=" << n;
    }
  }
}

// True travels as 1, not as VARIANT_TRUE: a server that converts it to an
// integer stores 1.
TEST_F(Values, LogicalTrueTravelsAsOne) {
  ArrayPtr one = hostArray(vkLOGICAL_CLASS, {1});
  VARIANT v;
  ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_BOOL, one.get()));
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, 1);

  ArrayPtr row = hostArray(vkLOGICAL_CLASS, {1, 0, 1});
  ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_ARRAY | VT_BOOL, row.get()));
  // pvData is read directly because the array is one-dimensional with lower bound 0, as the
  // previous test checks.
  const auto* data = static_cast<const VARIANT_BOOL*>(v.parray->pvData);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[1], VARIANT_FALSE);
  EXPECT_EQ(data[2], 1);
  VariantClear(&v);
}

TEST_F(Values, CharArraysAreOneTextWhateverTheirLength) {
  // An empty text and a one-character text still become a single BSTR. The last text's emoji
  // arrives as UTF-8 bytes. The BSTR must hold exactly the characters the host array holds, and an
  // empty text must give a non-null BSTR.
  const char* texts[] = {"abc", "a", "", "Grüße € \xF0\x9F\x98\x80 ÄÖÜ 日本語"};
  for (const char* t : texts) {
    ArrayPtr host(vkCreateString(t));
    VARIANT v;
    ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_BSTR, host.get())) << t;
    ASSERT_EQ(v.vt, VT_BSTR) << t;
    ASSERT_NE(v.bstrVal, nullptr) << t;
    EXPECT_EQ(bstrText(v.bstrVal), charsOf(host.get())) << t;
    VariantClear(&v);
  }
}

TEST_F(Values, CellsAreTextArraysEvenWithOneElement) {
  // Cells always give VT_ARRAY | VT_BSTR: one cell gives a one-element array, and no cells give a
  // zero-element array.
  for (const auto& texts : std::vector<std::vector<const char*>>{{"a", "bc"}, {"x"}, {}, {"日本", ""}}) {
    ArrayPtr host = cellOf(texts);
    VARIANT v;
    ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_ARRAY | VT_BSTR, host.get()));
    ASSERT_EQ(v.vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(v.parray->rgsabound[0].cElements, texts.size());
    const auto* data = static_cast<const BSTR*>(v.parray->pvData);
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(bstrText(data[i]), charsOf(vkGetCell(host.get(), i)));
    VariantClear(&v);
  }
}

TEST_F(Values, DoublesToDatesOnlyWhenTheItemIsADate) {
  ArrayPtr one = hostArray(vkDOUBLE_CLASS, {730486.5});
  VARIANT v;
  // Asking for VT_I4 does not convert the double: the result stays VT_R8. Only a date request
  // turns the number into a DATE.
  ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_I4, one.get()));
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 730486.5);
  ArrayPtr three = hostArray(vkDOUBLE_CLASS, {693960, 730486.5, 730487});
  ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_ARRAY | VT_I4, three.get()));
  EXPECT_EQ(v.vt, VT_ARRAY | VT_R8);
  VariantClear(&v);

  // An item's type may name the date or an array of dates (an array item
  // asked for by its element type): either way its doubles are serial date
  // numbers, and the element count decides between scalar and array.
  for (VARTYPE requested : {VARTYPE(VT_DATE), VARTYPE(VT_ARRAY | VT_DATE)}) {
    // DATE = serial - 693960, the serial number of 30 December 1899: 730486.5 -> 36526.5.
    ASSERT_FALSE(CConverter::arrayToVariant(&v, requested, one.get())) << requested;
    EXPECT_EQ(v.vt, VT_DATE) << requested;
    EXPECT_EQ(v.date, 36526.5) << requested;
    ASSERT_FALSE(CConverter::arrayToVariant(&v, requested, three.get())) << requested;
    ASSERT_EQ(v.vt, VT_ARRAY | VT_DATE) << requested;
    ASSERT_EQ(v.parray->rgsabound[0].cElements, 3u);
    const auto* dates = static_cast<const DATE*>(v.parray->pvData);
    // 693960 is the origin itself and becomes DATE 0. 730487 becomes 36527.
    EXPECT_EQ(dates[0], 0) << requested;
    EXPECT_EQ(dates[1], 36526.5) << requested;
    EXPECT_EQ(dates[2], 36527) << requested;
    VariantClear(&v);
  }

  ArrayPtr none = hostArray(vkDOUBLE_CLASS, {});
  // An empty double row gives a zero-element array, even though a scalar VT_R8 was requested.
  ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_R8, none.get()));
  ASSERT_EQ(v.vt, VT_ARRAY | VT_R8);
  EXPECT_EQ(v.parray->rgsabound[0].cElements, 0u);
  VariantClear(&v);
}

TEST_F(Values, DatesOutsideTheComRangeFail) {
  // Serial numbers near 0 lie before 1 January 100; late dates must pass.
  ArrayPtr early = hostArray(vkDOUBLE_CLASS, {5});
  VARIANT v;
  // Serial 5 falls in the year 0, before 1 January 100. The call returns true and leaves VT_EMPTY.
  EXPECT_TRUE(CConverter::arrayToVariant(&v, VT_DATE, early.get()));
  EXPECT_EQ(v.vt, VT_EMPTY);
  ArrayPtr late = hostArray(vkDOUBLE_CLASS, {CConverter::dateToSerial(9999, 12, 31, 0, 0, 0)});
  ASSERT_FALSE(CConverter::arrayToVariant(&v, VT_DATE, late.get()));
  // 31 December 9999 is the last day the COM range holds, as DATE 2958465.
  EXPECT_EQ(v.date, 2958465);
  ArrayPtr mixed = hostArray(vkDOUBLE_CLASS, {730486, 5, 730487});
  // One out-of-range element (the 5) refuses the whole array, so nothing partial is returned.
  EXPECT_TRUE(CConverter::arrayToVariant(&v, VT_ARRAY | VT_DATE, mixed.get()));
  EXPECT_EQ(v.vt, VT_EMPTY);
}

// Every numeric class written to a date item is a serial date number, as a
// double is; a class too narrow to reach the COM date range, a date out of
// range and a logical are refused.
TEST_F(Values, EveryNumericClassToDatesAsSerialNumbers) {
  // uint16 tops out at 65535, a day in the year 179, so its serials are its two largest values.
  // Every other class here uses 1 January 2000 and the next day.
  struct Case {
    vkClassID cls;
    std::vector<double> serials;  // 1 January 2000 onwards; for uint16 in the year 179
    std::vector<double> dates;
  } cases[] = {
      {vkDOUBLE_CLASS, {730486.5, 730487}, {36526.5, 36527}},
      {vkSINGLE_CLASS, {730486.5, 730487}, {36526.5, 36527}},
      {vkINT32_CLASS, {730486, 730487}, {36526, 36527}},
      {vkUINT32_CLASS, {730486, 730487}, {36526, 36527}},
      {vkINT64_CLASS, {730486, 730487}, {36526, 36527}},
      {vkUINT64_CLASS, {730486, 730487}, {36526, 36527}},
      {vkUINT16_CLASS, {65535, 65534}, {65535 - 693960.0, 65534 - 693960.0}},
  };
  for (VARTYPE requested : {VARTYPE(VT_DATE), VARTYPE(VT_ARRAY | VT_DATE)}) {
    for (const auto& c : cases) {
      ArrayPtr one = hostArray(c.cls, {c.serials[0]});
      VARIANT v;
      ASSERT_FALSE(CConverter::arrayToVariant(&v, requested, one.get())) << c.cls;
      EXPECT_EQ(v.vt, VT_DATE) << c.cls;
      EXPECT_EQ(v.date, c.dates[0]) << c.cls;
      ArrayPtr two = hostArray(c.cls, c.serials);
      ASSERT_FALSE(CConverter::arrayToVariant(&v, requested, two.get())) << c.cls;
      ASSERT_EQ(v.vt, VT_ARRAY | VT_DATE) << c.cls;
      const auto* dates = static_cast<const DATE*>(v.parray->pvData);
      EXPECT_EQ(std::vector<double>(dates, dates + 2), c.dates) << c.cls;
      VariantClear(&v);
      ArrayPtr early = hostArray(c.cls, {5});
      // Serial 5 lies before the COM range in every class that reaches that range.
      EXPECT_TRUE(CConverter::arrayToVariant(&v, requested, early.get())) << c.cls;
      EXPECT_EQ(v.vt, VT_EMPTY) << c.cls;
    }
    // int8, uint8 and int16 cannot hold 36526, the serial number of 1 January 100, so any value
    // they give is refused. uint16 is refused here only because 1 and 0 lie before that day.
    // Logical is refused as a class.
    for (vkClassID cls : {vkINT8_CLASS, vkUINT8_CLASS, vkINT16_CLASS, vkUINT16_CLASS, vkLOGICAL_CLASS}) {
      for (const std::vector<double>& values : std::vector<std::vector<double>>{{1}, {1, 0}}) {
        ArrayPtr host = hostArray(cls, values);
        VARIANT v;
        EXPECT_TRUE(CConverter::arrayToVariant(&v, requested, host.get())) << cls << " n=" << values.size();
        EXPECT_EQ(v.vt, VT_EMPTY) << cls;
      }
    }
  }
}

// Dates before the origin, 30 December 1899, keep their time of day: each
// serial date number a numeric class holds becomes the COM DATE of the same
// day and time (negative before the origin, the fraction still counting
// from midnight) and reads back as the same number, alone and in an array.
TEST_F(Values, DatesOnBothSidesOfTheOriginInEveryNumericClass) {
  struct Case {
    double serial;
    DATE date;
  } const cases[] = {
      {36526, -657434},            // 1 January 100
      {36526.25, -657434.25},      // 06:00
      {65535, 65535 - 693960.0},   // in the year 179
      {675851, -18109},            // 1 June 1850
      {675851.25, -18109.25},      // 06:00
      {693959.75, -1.75},          // 29 December 1899, 18:00
      {693960, 0},                 // 30 December 1899, the origin
      {693960.25, 0.25},           // 06:00
      {730486.5, 36526.5},         // 1 January 2000, 12:00
  };
  // The classes that reach the COM dates, with their largest value (int8,
  // uint8 and int16 reach none; their refusal is tested above).
  struct Class {
    vkClassID cls;
    double max;
  } const classes[] = {{vkDOUBLE_CLASS, INFINITY}, {vkSINGLE_CLASS, INFINITY}, {vkUINT16_CLASS, 65535},
                       {vkINT32_CLASS, 2147483647.0}, {vkUINT32_CLASS, 4294967295.0}, {vkINT64_CLASS, 9.2e18},
                       {vkUINT64_CLASS, 1.8e19}};
  for (VARTYPE requested : {VARTYPE(VT_DATE), VARTYPE(VT_ARRAY | VT_DATE)}) {
    for (const Class& k : classes) {
      // Integer classes take only whole serials up to their largest value. single takes only
      // serials a float holds exactly. Each class is thus tested on every case it can represent,
      // with no rounding from hostArray.
      const bool integer = k.cls != vkDOUBLE_CLASS && k.cls != vkSINGLE_CLASS;
      std::vector<double> serials, dates;
      for (const Case& c : cases) {
        // uint16, with a maximum of 65535, keeps only 36526 and 65535. Every wider integer class
        // keeps all the whole-number cases.
        const bool held = integer ? c.serial == std::floor(c.serial) && c.serial <= k.max
                                  : k.cls == vkDOUBLE_CLASS || static_cast<float>(c.serial) == c.serial;
        if (!held) continue;
        serials.push_back(c.serial);
        dates.push_back(c.date);
        ArrayPtr one = hostArray(k.cls, {c.serial});
        VARIANT v;
        ASSERT_FALSE(CConverter::arrayToVariant(&v, requested, one.get())) << k.cls << " " << c.serial;
        ASSERT_EQ(v.vt, VT_DATE);
        EXPECT_EQ(v.date, c.date) << k.cls << " " << c.serial;
        // Converting back must give exactly the serial that went in, as a double scalar whatever
        // class went in.
        ArrayPtr back(CConverter::variantToArray(&v, 0));
        EXPECT_EQ(vkGetScalar(back.get()), c.serial) << k.cls << " " << c.serial;
      }
      // The array check needs two held serials. uint16 has exactly two.
      ASSERT_GE(serials.size(), 2u) << k.cls;
      ArrayPtr all = hostArray(k.cls, serials);
      VARIANT v;
      ASSERT_FALSE(CConverter::arrayToVariant(&v, requested, all.get())) << k.cls;
      ASSERT_EQ(v.vt, VT_ARRAY | VT_DATE) << k.cls;
      const auto* data = static_cast<const DATE*>(v.parray->pvData);
      EXPECT_EQ(std::vector<double>(data, data + dates.size()), dates) << k.cls;
      // The array is converted back before v is cleared, since clearing frees the SAFEARRAY it
      // reads.
      ArrayPtr back(CConverter::variantToArray(&v, 0));
      VariantClear(&v);
      ASSERT_EQ(vkGetNumberOfElements(back.get()), serials.size()) << k.cls;
      // vkGetPr reads doubles, so dates come back as a double row whatever integer or single class
      // was written.
      EXPECT_EQ(std::vector<double>(vkGetPr(back.get()), vkGetPr(back.get()) + serials.size()), serials) << k.cls;
    }
  }
  // The day before 1 January 100 is refused, with or without a time of day,
  // alone or in an array.
  for (vkClassID cls : {vkDOUBLE_CLASS, vkSINGLE_CLASS, vkUINT16_CLASS, vkINT32_CLASS, vkUINT64_CLASS})
    for (const std::vector<double>& values : std::vector<std::vector<double>>{{36525}, {36526, 36525}})
      for (VARTYPE requested : {VARTYPE(VT_DATE), VARTYPE(VT_ARRAY | VT_DATE)}) {
        ArrayPtr host = hostArray(cls, values);
        VARIANT v;
        EXPECT_TRUE(CConverter::arrayToVariant(&v, requested, host.get())) << cls << " n=" << values.size();
        EXPECT_EQ(v.vt, VT_EMPTY) << cls;
      }
  // 36525.9 and 36525.99 fall late on the last day before 1 January 100. They are not rounded up
  // into the range: both are refused.
  for (double late : {36525.9, 36525.99}) {
    ArrayPtr host = hostArray(vkDOUBLE_CLASS, {late});
    VARIANT v;
    EXPECT_TRUE(CConverter::arrayToVariant(&v, VT_DATE, host.get())) << late;
  }
}

// A struct, a cell holding a non-text element, and a null array have no VARIANT form. Each returns
// true and leaves VT_EMPTY.
TEST_F(Values, ValuesWithoutAVariantFormFail) {
  const char* fields[] = {"a"};
  ArrayPtr s(vkCreateStructMatrix(1, 1, 1, fields));
  vkArray c = vkCreateCellMatrix(1, 2);
  vkSetCell(c, 0, vkCreateString("ok"));
  vkSetCell(c, 1, vkCreateDoubleScalar(1));
  ArrayPtr cell(c);
  VARIANT v;
  EXPECT_TRUE(CConverter::arrayToVariant(&v, VT_EMPTY, s.get()));
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_TRUE(CConverter::arrayToVariant(&v, VT_ARRAY | VT_BSTR, cell.get()));
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_TRUE(CConverter::arrayToVariant(&v, VT_EMPTY, nullptr));
  EXPECT_EQ(v.vt, VT_EMPTY);
  // b is preset to a non-null value to show that charArrayToBstr writes null when given a non-char
  // array.
  BSTR b = reinterpret_cast<BSTR>(1);
  EXPECT_TRUE(CConverter::charArrayToBstr(s.get(), &b));
  EXPECT_EQ(b, nullptr);
}

TEST_F(Values, OutOfMemoryForATextIsACOMErrorAndLeavesNothing) {
  ArrayPtr text(vkCreateString("abc"));
  ArrayPtr cell = cellOf({"a", "b", "c"});
  // Both a char array and a cell are converted with VT_BSTR requested, so the failed allocation is
  // hit on both the scalar-text path and the cell path.
  for (const vkArray_tag* host : {static_cast<const vkArray_tag*>(text.get()), static_cast<const vkArray_tag*>(cell.get())}) {
    VARIANT v;
    // Arms one allocation failure on the COM side. The converter must throw ComSupportError with
    // E_OUTOFMEMORY and leave v as VT_EMPTY, and TearDown's count shows no host array was left.
    kvwin::fault::FailAllocations(1);
    try {
      CConverter::arrayToVariant(&v, VT_BSTR, host);
      ADD_FAILURE() << "no error";
    } catch (const ComSupportError& e) {
      EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
    }
    // Disarmed before the checks, so a failure cannot land on a later allocation.
    kvwin::fault::Reset();
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
}

// ---- Type names ------------------------------------------------------------------

TEST(ConverterTypeNames, VartypesIgnoreCaseAndComTypesNeedTheFlag) {
  // Names match without regard to case. "currency", "char" and "date" map to their COM types only
  // when the second argument is true, and give VT_UNKNOWN otherwise. "cell" gives VT_EMPTY either
  // way. Unknown names, "" and null give VT_UNKNOWN.
  struct Case {
    const char* name;
    VARTYPE plain;
    VARTYPE withCom;
  } cases[] = {
      {"single", VT_R4, VT_R4},     {"DOUBLE", VT_R8, VT_R8},       {"Logical", VT_BOOL, VT_BOOL},
      {"int8", VT_I1, VT_I1},       {"int16", VT_I2, VT_I2},        {"Int32", VT_I4, VT_I4},
      {"int64", VT_I8, VT_I8},      {"uint8", VT_UI1, VT_UI1},      {"uint16", VT_UI2, VT_UI2},
      {"UINT32", VT_UI4, VT_UI4},   {"uint64", VT_UI8, VT_UI8},     {"cell", VT_EMPTY, VT_EMPTY},
      {"CELL", VT_EMPTY, VT_EMPTY}, {"currency", VT_UNKNOWN, VT_CY}, {"Char", VT_UNKNOWN, VT_BSTR},
      {"date", VT_UNKNOWN, VT_DATE}, {"float64", VT_UNKNOWN, VT_UNKNOWN}, {"struct", VT_UNKNOWN, VT_UNKNOWN},
      {"", VT_UNKNOWN, VT_UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CConverter::typeNameToVarType(c.name, false), c.plain) << c.name;
    EXPECT_EQ(CConverter::typeNameToVarType(c.name, true), c.withCom) << c.name;
  }
  EXPECT_EQ(CConverter::typeNameToVarType(nullptr, true), VT_UNKNOWN);
}

TEST(ConverterTypeNames, ClassIds) {
  struct Case {
    const char* name;
    vkClassID cls;
  } cases[] = {{"single", vkSINGLE_CLASS},   {"Double", vkDOUBLE_CLASS}, {"CURRENCY", vkDOUBLE_CLASS},
               {"date", vkDOUBLE_CLASS},     {"char", vkCHAR_CLASS},     {"logical", vkLOGICAL_CLASS},
               {"int8", vkINT8_CLASS},       {"int16", vkINT16_CLASS},   {"int32", vkINT32_CLASS},
               {"int64", vkINT64_CLASS},     {"uint8", vkUINT8_CLASS},   {"uint16", vkUINT16_CLASS},
               {"uint32", vkUINT32_CLASS},   {"uint64", vkUINT64_CLASS}, {"INT", vkINT32_CLASS},
               {"uint", vkUINT32_CLASS},     {"cell", vkDOUBLE_CLASS},   {"bogus", vkDOUBLE_CLASS}};
  // Unknown names, "cell" and null all fall back to the double class, as do "currency" and "date".
  // "INT" and "uint" name the 32-bit classes.
  for (const auto& c : cases) EXPECT_EQ(CConverter::typeNameToClassId(c.name), c.cls) << c.name;
  EXPECT_EQ(CConverter::typeNameToClassId(nullptr), vkDOUBLE_CLASS);
}

// ---- Texts -----------------------------------------------------------------------

TEST(ConverterTexts, NarrowTextsAreWholeAndOwned) {
  std::u16string longText;
  std::string expected;
  // 120000 wide characters: long enough that a fixed-size buffer would cut the text. The size
  // check catches a cut before the content check does.
  for (int i = 0; i < 40000; ++i) {
    longText += u"aé€";
    expected += "aé€";
  }
  const std::string first = CConverter::toNarrow(longText.c_str());
  EXPECT_EQ(first.size(), expected.size());
  EXPECT_EQ(first, expected);
  const std::string second = CConverter::toNarrow(u"other");
  // toNarrow returns its result by value, so a later call cannot change an earlier result.
  EXPECT_EQ(first, expected);  // not overwritten by the next conversion
  EXPECT_EQ(second, "other");
  EXPECT_EQ(CConverter::toNarrow(nullptr), "");
  EXPECT_EQ(CConverter::toNarrow(u""), "");
}

TEST(ConverterTexts, BoundedConversions) {
  WCHAR wide[8];
  // Returns the destination on success. "far too long" needs 13 units with its terminator, more
  // than 8, so the call returns null and leaves an empty string. A null destination, a null source
  // or a size of 0 also return null.
  EXPECT_EQ(CConverter::narrowToWide(wide, "héllo", 8, CP_ACP), wide);
  EXPECT_EQ(std::u16string(wide), u"héllo");
  EXPECT_EQ(CConverter::narrowToWide(wide, "far too long", 8, CP_ACP), nullptr);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(CConverter::narrowToWide(nullptr, "x", 8, CP_ACP), nullptr);
  EXPECT_EQ(CConverter::narrowToWide(wide, nullptr, 8, CP_ACP), nullptr);
  EXPECT_EQ(CConverter::narrowToWide(wide, "x", 0, CP_ACP), nullptr);

  char narrow[8];
  EXPECT_EQ(CConverter::wideToNarrow(narrow, u"héllo", 8, CP_ACP), narrow);
  EXPECT_STREQ(narrow, "héllo");
  // The test expects é to take more than one byte in the active code page: "héllo" fits in 8 bytes
  // and "hééééé" does not. On failure the buffer is left empty.
  EXPECT_EQ(CConverter::wideToNarrow(narrow, u"hééééé", 8, CP_ACP), nullptr);
  EXPECT_EQ(narrow[0], 0);
}

TEST(ConverterTexts, NumbersAsBstr) {
  // Covers both ends of unsigned short. The digits carry no padding or sign.
  for (unsigned short n : {0, 7, 2024, 65535}) {
    BSTR b = CConverter::uint16ToBstr(n);
    const std::string digits = std::to_string(n);
    EXPECT_EQ(bstrText(b), std::u16string(digits.begin(), digits.end()));
    SysFreeString(b);
  }
}

// ---- Values of the data-log file -------------------------------------------------

struct Expect {
  VARTYPE vt;
  std::vector<double> numbers;      // VT_R8 / VT_BOOL values, scalar or array
  std::vector<std::u16string> texts;  // VT_BSTR values, scalar or array
};

// Reads array data through pvData as one-dimensional. VT_BOOL values are taken as VARIANT_BOOL
// numbers, so the expected true is 1 (not -1) and false is 0. Any other vt collects nothing, so
// its expected vectors are empty.
void checkVariant(const char* text, VARIANT& v, const Expect& e) {
  ASSERT_EQ(v.vt, e.vt) << text;
  const VARTYPE base = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
  std::vector<double> numbers;
  std::vector<std::u16string> texts;
  if (v.vt & VT_ARRAY) {
    const ULONG n = v.parray->rgsabound[0].cElements;
    for (ULONG i = 0; i < n; ++i) {
      if (base == VT_R8) numbers.push_back(static_cast<const double*>(v.parray->pvData)[i]);
      if (base == VT_BOOL) numbers.push_back(static_cast<const VARIANT_BOOL*>(v.parray->pvData)[i]);
      if (base == VT_BSTR) texts.push_back(bstrText(static_cast<const BSTR*>(v.parray->pvData)[i]));
    }
  } else if (v.vt == VT_R8) {
    numbers.push_back(v.dblVal);
  } else if (v.vt == VT_BOOL) {
    numbers.push_back(v.boolVal);
  } else if (v.vt == VT_BSTR) {
    texts.push_back(bstrText(v.bstrVal));
  }
  EXPECT_EQ(numbers, e.numbers) << text;
  EXPECT_EQ(texts, e.texts) << text;
}

// Every written form of zero, "-0" included, reads as 0. EXPECT_EQ treats -0.0 as equal to 0, so
// the sign is not checked. A number followed by other text, "", and "[]" give VT_EMPTY. True and
// false match without regard to case. For texts only the first and last characters are the quotes
// and any quotes inside are kept, so "'a'b'" gives a'b. A lone quote, a missing closing quote, or
// text before the opening quote gives VT_EMPTY.
TEST(LogValues, Scalars) {
  struct Case {
    const char* text;
    Expect expect;
  } cases[] = {
      {"0", {VT_R8, {0}, {}}},
      {"0.0", {VT_R8, {0}, {}}},
      {"0.00", {VT_R8, {0}, {}}},
      {"-0", {VT_R8, {0}, {}}},
      {"0.000", {VT_R8, {0}, {}}},
      {"0e+00", {VT_R8, {0}, {}}},
      {"1.5", {VT_R8, {1.5}, {}}},
      {"-2.5e-3", {VT_R8, {-0.0025}, {}}},
      {"12.50", {VT_R8, {12.5}, {}}},
      {"5000000000", {VT_R8, {5000000000.0}, {}}},
      {"abc", {VT_EMPTY, {}, {}}},
      {"12abc", {VT_EMPTY, {}, {}}},
      {"", {VT_EMPTY, {}, {}}},
      {"[]", {VT_EMPTY, {}, {}}},
      {"TRUE", {VT_BOOL, {1}, {}}},
      {"True", {VT_BOOL, {1}, {}}},
      {"false", {VT_BOOL, {VARIANT_FALSE}, {}}},
      {"'a'b'", {VT_BSTR, {}, {u"a'b"}}},
      {"'O'Neil'", {VT_BSTR, {}, {u"O'Neil"}}},
      {"'héllo, world'", {VT_BSTR, {}, {u"héllo, world"}}},
      {"''", {VT_BSTR, {}, {u""}}},
      {"'", {VT_EMPTY, {}, {}}},
      {"'abc", {VT_EMPTY, {}, {}}},
      {"x'abc'", {VT_EMPTY, {}, {}}},
  };
  for (const auto& c : cases) {
    VARIANT v;
    v.vt = VT_I4;  // overwritten
    CConverter::parseScalar(c.text, &v);
    checkVariant(c.text, v, c.expect);
    VariantClear(&v);
  }
  VARIANT v;
  // A null text gives VT_EMPTY, even though v was never initialized.
  CConverter::parseScalar(nullptr, &v);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

// Elements are separated by commas, with optional blanks. A single number still gives an array
// ("42" -> one element). Once the first element is a boolean, a later element that is not true
// counts as false ("x"). Numbers and texts must all parse and match the first element's kind, or
// the whole text gives VT_EMPTY. Commas inside quotes stay in the text.
TEST(LogValues, Arrays) {
  struct Case {
    const char* text;
    Expect expect;
  } cases[] = {
      {"1.5, 2, 0", {VT_ARRAY | VT_R8, {1.5, 2, 0}, {}}},
      {"1.5,2,3", {VT_ARRAY | VT_R8, {1.5, 2, 3}, {}}},
      {"0, 1", {VT_ARRAY | VT_R8, {0, 1}, {}}},
      {"-0,1", {VT_ARRAY | VT_R8, {0, 1}, {}}},
      {"0e+00,7", {VT_ARRAY | VT_R8, {0, 7}, {}}},
      {"42", {VT_ARRAY | VT_R8, {42}, {}}},
      {"True, False", {VT_ARRAY | VT_BOOL, {1, VARIANT_FALSE}, {}}},
      {"false,TRUE,x", {VT_ARRAY | VT_BOOL, {VARIANT_FALSE, 1, VARIANT_FALSE}, {}}},
      {"'a','b'", {VT_ARRAY | VT_BSTR, {}, {u"a", u"b"}}},
      {"'a,b','c'", {VT_ARRAY | VT_BSTR, {}, {u"a,b", u"c"}}},
      {"'O'Neil','x'", {VT_ARRAY | VT_BSTR, {}, {u"O'Neil", u"x"}}},
      {"'','é'", {VT_ARRAY | VT_BSTR, {}, {u"", u"é"}}},
      {"", {VT_EMPTY, {}, {}}},
      {"abc, 1", {VT_EMPTY, {}, {}}},
      {"1x, 2", {VT_EMPTY, {}, {}}},
      {"1,'a'", {VT_EMPTY, {}, {}}},
      {"'a','b", {VT_EMPTY, {}, {}}},
      {"'a',b", {VT_EMPTY, {}, {}}},
  };
  for (const auto& c : cases) {
    VARIANT v;
    CConverter::stringToVariant(c.text, &v);
    // checkVariant reads the array data, so it runs before VariantClear frees it.
    checkVariant(c.text, v, c.expect);
    VariantClear(&v);
  }
}

}  // namespace
