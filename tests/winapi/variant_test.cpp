// VARIANT lifetime, VariantChangeTypeEx, SAFEARRAY and OLE Automation dates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "kvwin/fault.h"
#include "kvwin/win32.h"

namespace {

// A VARIANT that clears itself.
struct Var : VARIANT {
  // VariantInit sets VT_EMPTY, and the destructor frees whatever the value then owns, such as a
  // BSTR or an array. Copying is removed so that two objects never clear the same value.
  Var() { VariantInit(this); }
  ~Var() { VariantClear(this); }
  Var(const Var&) = delete;
};

// Stores x in the union member that vt selects, truncating toward zero for integer types. Currency
// is scaled by 10000 and rounded, so 12.3456 becomes 123456. Types with no case, such as VT_EMPTY
// and VT_NULL, get only the tag. VariantInit here frees nothing, so v must not own a value yet.
void Set(VARIANT& v, VARTYPE vt, double x) {
  VariantInit(&v);
  v.vt = vt;
  switch (vt) {
    case VT_I1: v.cVal = static_cast<CHAR>(x); break;
    case VT_I2: v.iVal = static_cast<SHORT>(x); break;
    case VT_I4: v.lVal = static_cast<LONG>(x); break;
    case VT_INT: v.intVal = static_cast<INT>(x); break;
    case VT_I8: v.llVal = static_cast<LONGLONG>(x); break;
    case VT_UI1: v.bVal = static_cast<BYTE>(x); break;
    case VT_UI2: v.uiVal = static_cast<USHORT>(x); break;
    case VT_UI4: v.ulVal = static_cast<ULONG>(x); break;
    case VT_UINT: v.uintVal = static_cast<UINT>(x); break;
    case VT_UI8: v.ullVal = static_cast<ULONGLONG>(x); break;
    case VT_R4: v.fltVal = static_cast<float>(x); break;
    case VT_R8: v.dblVal = x; break;
    case VT_DATE: v.date = x; break;
    case VT_CY: v.cyVal.int64 = std::llround(x * 10000); break;
    case VT_BOOL: v.boolVal = x != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_ERROR: v.scode = static_cast<SCODE>(x); break;
    default: break;
  }
}

// The value of a numeric VARIANT as a double (for comparing table rows).
double NumberOf(const VARIANT& v) {
  switch (v.vt) {
    // CHAR may be unsigned; going through signed char keeps -128 to -1 negative.
    case VT_I1: return static_cast<signed char>(v.cVal);
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_INT: return v.intVal;
    case VT_I8: return static_cast<double>(v.llVal);
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_UINT: return v.uintVal;
    case VT_UI8: return static_cast<double>(v.ullVal);
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    case VT_CY: return static_cast<double>(v.cyVal.int64) / 10000.0;
    // VARIANT_TRUE reads as -1.
    case VT_BOOL: return v.boolVal;
    // NaN fails every EXPECT_NEAR, so a type with no case here can never match.
    default: return NAN;
  }
}

// One row: a source (number of a type, or text), the target type, the locale,
// and the expected number, text or failure.
struct Row {
  VARTYPE from;
  // Source value when from is not VT_BSTR; Set truncates it to the source type.
  double number;
  const char16_t* text;  // source text when from == VT_BSTR
  VARTYPE to;
  LCID lcid;
  // The alternative held decides the check: double for a numeric result, text for a BSTR result,
  // HRESULT for a failure. Expected numbers carry a decimal point so that the double alternative
  // is chosen rather than HRESULT.
  std::variant<double, const char16_t*, HRESULT> expect;
};

// Each UTF-16 unit of the source text is appended as one char.
std::string Describe(const Row& r) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on '"text" + std::string'.
  std::string s = "from vt ";
  s += std::to_string(r.from);
  s += ' ';
  if (r.text) {
    s += '\'';
    s.append(r.text, r.text + std::char_traits<char16_t>::length(r.text));
    s += '\'';
  } else {
    s += std::to_string(r.number);
  }
  s += " to vt ";
  s += std::to_string(r.to);
  s += " lcid ";
  s += std::to_string(r.lcid);
  return s;
}

TEST(ChangeType, Table) {
  // Rounding is half to even, so 2.5 gives 2, 3.5 gives 4, 254.5 gives 254, and -0.4 gives 0,
  // which fits VT_UI4. Rounding comes before the range check, so 127.5 becomes 128 and overflows
  // VT_I1, and 255.5 becomes 256 and overflows VT_UI1. True as VT_UI1 is 255, the low byte of -1.
  // Locale 1033 reads "12,5" as 125 with a grouping comma, while 1031 reads it as 12.5. Currency
  // keeps four decimals, so 0.00025 becomes 0.0002 and 0.00035 becomes 0.0004. DATE 45000 is 15
  // March 2023; a zero time is left out of the text, and a zero day shows only the time.
  const Row rows[] = {
      // Banker's rounding of floating values to integers.
      {VT_R8, 2.5, nullptr, VT_I4, 1033, 2.0},
      {VT_R8, 3.5, nullptr, VT_I4, 1033, 4.0},
      {VT_R8, -2.5, nullptr, VT_I2, 1033, -2.0},
      {VT_R8, 0.5, nullptr, VT_UI1, 1033, 0.0},
      {VT_R8, 254.5, nullptr, VT_UI1, 1033, 254.0},
      {VT_R8, -0.4, nullptr, VT_UI4, 1033, 0.0},
      {VT_R4, 1.5f, nullptr, VT_I8, 1033, 2.0},
      {VT_CY, 2.5, nullptr, VT_I4, 1033, 2.0},
      {VT_CY, 3.5, nullptr, VT_I1, 1033, 4.0},
      {VT_DATE, 1.5, nullptr, VT_I4, 1033, 2.0},
      // Overflow, including overflow caused by the rounding.
      {VT_R8, 127.5, nullptr, VT_I1, 1033, DISP_E_OVERFLOW},
      {VT_R8, 255.5, nullptr, VT_UI1, 1033, DISP_E_OVERFLOW},
      {VT_I4, 40000, nullptr, VT_I2, 1033, DISP_E_OVERFLOW},
      {VT_I4, -1, nullptr, VT_UI4, 1033, DISP_E_OVERFLOW},
      {VT_I2, -1, nullptr, VT_UI2, 1033, DISP_E_OVERFLOW},
      {VT_UI4, 4294967295.0, nullptr, VT_I4, 1033, DISP_E_OVERFLOW},
      {VT_UI4, 4294967295.0, nullptr, VT_UINT, 1033, 4294967295.0},
      {VT_R8, 1e300, nullptr, VT_R4, 1033, DISP_E_OVERFLOW},
      {VT_R8, 1e300, nullptr, VT_CY, 1033, DISP_E_OVERFLOW},
      {VT_R8, 1e19, nullptr, VT_I8, 1033, DISP_E_OVERFLOW},
      {VT_R8, NAN, nullptr, VT_I4, 1033, DISP_E_OVERFLOW},
      {VT_R8, 1e10, nullptr, VT_DATE, 1033, DISP_E_OVERFLOW},
      // Booleans: true is -1 as a number; an unsigned target keeps its bits.
      {VT_BOOL, 1, nullptr, VT_I4, 1033, -1.0},
      {VT_BOOL, 1, nullptr, VT_R8, 1033, -1.0},
      {VT_BOOL, 1, nullptr, VT_UI1, 1033, 255.0},
      {VT_I4, 7, nullptr, VT_BOOL, 1033, -1.0},
      {VT_R8, 0.0, nullptr, VT_BOOL, 1033, 0.0},
      {VT_BOOL, 1, nullptr, VT_BSTR, 1033, u"-1"},
      {VT_BOOL, 0, nullptr, VT_BSTR, 1033, u"0"},
      {VT_BSTR, 0, u"True", VT_BOOL, 1033, -1.0},
      {VT_BSTR, 0, u" false ", VT_BOOL, 1033, 0.0},
      {VT_BSTR, 0, u"2", VT_BOOL, 1033, -1.0},
      {VT_BSTR, 0, u"yes", VT_BOOL, 1033, DISP_E_TYPEMISMATCH},
      // Numbers to text, with the locale's decimal separator.
      {VT_R8, 0.1, nullptr, VT_BSTR, 1033, u"0.1"},
      {VT_R8, 12.3456, nullptr, VT_BSTR, 1033, u"12.3456"},
      {VT_R8, 12.3456, nullptr, VT_BSTR, 1031, u"12,3456"},
      {VT_R8, 1e20, nullptr, VT_BSTR, 1033, u"1E+20"},
      {VT_R8, -3.0, nullptr, VT_BSTR, 1033, u"-3"},
      {VT_R4, 0.1f, nullptr, VT_BSTR, 1033, u"0.1"},
      {VT_I8, -9.2e18, nullptr, VT_BSTR, 1033, u"-9200000000000000000"},
      {VT_UI8, 1.8e19, nullptr, VT_BSTR, 1033, u"18000000000000000000"},
      {VT_CY, 12.3456, nullptr, VT_BSTR, 1033, u"12.3456"},
      {VT_CY, -0.5, nullptr, VT_BSTR, 1033, u"-0.5"},
      {VT_CY, 5, nullptr, VT_BSTR, 1033, u"5"},
      {VT_EMPTY, 0, nullptr, VT_BSTR, 1033, u""},
      // Text to numbers.
      {VT_BSTR, 0, u"12.5", VT_R8, 1033, 12.5},
      {VT_BSTR, 0, u"12,5", VT_R8, 1031, 12.5},
      {VT_BSTR, 0, u"1,000", VT_I4, 1033, 1000.0},
      {VT_BSTR, 0, u" -42 ", VT_I2, 1033, -42.0},
      {VT_BSTR, 0, u"1.5e3", VT_I4, 1033, 1500.0},
      {VT_BSTR, 0, u"2.5", VT_I4, 1033, 2.0},
      {VT_BSTR, 0, u"&HFF", VT_UI1, 1033, 255.0},
      {VT_BSTR, 0, u"12.3456", VT_CY, 1033, 12.3456},
      {VT_BSTR, 0, u"99999", VT_I2, 1033, DISP_E_OVERFLOW},
      {VT_BSTR, 0, u"1e400", VT_R8, 1033, DISP_E_OVERFLOW},
      {VT_BSTR, 0, u"-1", VT_UI4, 1033, DISP_E_OVERFLOW},
      {VT_BSTR, 0, u"abc", VT_R8, 1033, DISP_E_TYPEMISMATCH},
      {VT_BSTR, 0, u"", VT_I4, 1033, DISP_E_TYPEMISMATCH},
      {VT_BSTR, 0, u"1.2.3", VT_R8, 1033, DISP_E_TYPEMISMATCH},
      {VT_BSTR, 0, u"12,5", VT_I4, 1033, 125.0},  // a grouping separator in 1033
      // Currency.
      {VT_CY, 12.3456, nullptr, VT_R8, 1033, 12.3456},
      {VT_R8, 0.00005, nullptr, VT_CY, 1033, 0.0},
      {VT_BSTR, 0, u"0.00025", VT_CY, 1033, 0.0002},  // exact decimal text, half to even
      {VT_BSTR, 0, u"0.00035", VT_CY, 1033, 0.0004},
      {VT_I4, 7, nullptr, VT_CY, 1033, 7.0},
      // Dates.
      {VT_DATE, 45000.5, nullptr, VT_BSTR, 1033, u"3/15/2023 12:00:00 PM"},
      {VT_DATE, 45000, nullptr, VT_BSTR, 1033, u"3/15/2023"},
      {VT_DATE, 0.25, nullptr, VT_BSTR, 1033, u"6:00:00 AM"},
      {VT_DATE, 0, nullptr, VT_BSTR, 1033, u"12:00:00 AM"},
      {VT_DATE, 1, nullptr, VT_BSTR, 1033, u"12/31/1899"},
      {VT_DATE, 0.9999999, nullptr, VT_BSTR, 1033, u"12/31/1899"},  // rounds to the next midnight
      {VT_DATE, 45000.9999999, nullptr, VT_BSTR, 1031, u"16.03.2023"},
      {VT_DATE, 45000.75, nullptr, VT_BSTR, 1031, u"15.03.2023 18:00:00"},
      {VT_BSTR, 0, u"3/15/2023 12:00:00 PM", VT_DATE, 1033, 45000.5},
      {VT_BSTR, 0, u"2023-03-15 18:00", VT_DATE, 1033, 45000.75},
      {VT_BSTR, 0, u"15.03.2023", VT_DATE, 1031, 45000.0},
      {VT_BSTR, 0, u"13/45/2023", VT_DATE, 1033, DISP_E_TYPEMISMATCH},
      {VT_R8, 45000.5, nullptr, VT_DATE, 1033, 45000.5},
      {VT_DATE, 45000.5, nullptr, VT_R8, 1033, 45000.5},
      // Empty, null, errors and types that do not convert.
      {VT_EMPTY, 0, nullptr, VT_I4, 1033, 0.0},
      {VT_EMPTY, 0, nullptr, VT_R8, 1033, 0.0},
      {VT_NULL, 0, nullptr, VT_I4, 1033, DISP_E_TYPEMISMATCH},
      {VT_NULL, 0, nullptr, VT_BSTR, 1033, DISP_E_TYPEMISMATCH},
      {VT_ERROR, 5, nullptr, VT_I4, 1033, DISP_E_TYPEMISMATCH},
      {VT_I4, 5, nullptr, VT_ERROR, 1033, DISP_E_TYPEMISMATCH},
      {VT_I4, 5, nullptr, VT_VARIANT, 1033, DISP_E_BADVARTYPE},
      {VT_I4, 5, nullptr, 99, 1033, DISP_E_BADVARTYPE},
  };
  // Each row gets a fresh source and destination; the source BSTR belongs to src and is cleared
  // with it.
  for (const Row& r : rows) {
    SCOPED_TRACE(Describe(r));
    Var src, dst;
    if (r.from == VT_BSTR) {
      src.vt = VT_BSTR;
      src.bstrVal = SysAllocString(r.text);
    } else {
      Set(src, r.from, r.number);
    }
    HRESULT hr = VariantChangeTypeEx(&dst, &src, r.lcid, 0, r.to);
    if (auto* expectHr = std::get_if<HRESULT>(&r.expect)) {
      EXPECT_EQ(hr, *expectHr);
      EXPECT_EQ(dst.vt, VT_EMPTY);  // untouched on failure
    } else if (auto* text = std::get_if<const char16_t*>(&r.expect)) {
      ASSERT_EQ(hr, S_OK);
      ASSERT_EQ(dst.vt, VT_BSTR);
      EXPECT_EQ(std::u16string(dst.bstrVal, SysStringLen(dst.bstrVal)), std::u16string(*text));
    } else {
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(dst.vt, r.to);
      // The tolerance absorbs binary error in values such as 12.3456 read back from currency.
      EXPECT_NEAR(NumberOf(dst), std::get<double>(r.expect), 1e-9);
    }
  }
}

// Every scalar type the engine reads from or converts to, against every
// other: a small value survives each pair (through text too), and values
// outside a target's range overflow instead of wrapping.
TEST(ChangeType, EveryScalarPair) {
  // 15 types make 225 ordered pairs, and each result also goes to text and back.
  const VARTYPE numeric[] = {VT_I1, VT_I2, VT_I4, VT_INT, VT_I8, VT_UI1, VT_UI2, VT_UI4, VT_UINT,
                             VT_UI8, VT_R4, VT_R8, VT_CY, VT_DATE, VT_DECIMAL};
  // A DECIMAL is read from its low 64 bits and scale only; Hi32 is ignored.
  auto value = [](const VARIANT& v) {
    if (v.vt != VT_DECIMAL) return NumberOf(v);
    double m = static_cast<double>(v.decVal.Lo64) / std::pow(10.0, v.decVal.scale);
    return v.decVal.sign ? -m : m;
  };
  for (VARTYPE from : numeric) {
    for (VARTYPE to : numeric) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      Var src, dst, text, back;
      if (from == VT_DECIMAL) {
        // vt is written after decVal because DECIMAL's reserved first field shares storage with vt
        // in the VARIANT layout. The fields are reserved, scale 0, sign 0, Hi32 0 and Lo64 42.
        src.decVal = DECIMAL{0, 0, 0, 0, 42};
        src.vt = VT_DECIMAL;
      } else {
        Set(src, from, 42);
      }
      ASSERT_EQ(VariantChangeTypeEx(&dst, &src, 1033, 0, to), S_OK);
      EXPECT_EQ(dst.vt, to);
      EXPECT_EQ(value(dst), 42.0);
      ASSERT_EQ(VariantChangeTypeEx(&text, &dst, 1033, 0, VT_BSTR), S_OK);
      // Text reads back as the type that wrote it (a date's text is a date).
      ASSERT_EQ(VariantChangeTypeEx(&back, &text, 1033, 0, to), S_OK) << "text was not read back";
      EXPECT_EQ(value(back), 42.0);
    }
    // Every numeric type must also accept a true boolean. Only success is checked here; the value
    // true takes per type is covered by the table rows.
    Var t, b;
    Set(t, VT_BOOL, 1);
    ASSERT_EQ(VariantChangeTypeEx(&b, &t, 1033, 0, from), S_OK);
  }
  // Range edges of the integer targets.
  struct Edge {
    VARTYPE to;
    double inside, outside;
  };
  // inside is the last value accepted and outside the first value refused on one side of the
  // range. For VT_INT the refused value lies below the minimum, while the accepted one is the
  // maximum.
  const Edge edges[] = {{VT_I1, -128, 128},           {VT_I2, -32768, 32768},   {VT_I4, -2147483648.0, 2147483648.0},
                        {VT_UI1, 255, 256},           {VT_UI2, 65535, 65536},   {VT_UI4, 4294967295.0, 4294967296.0},
                        {VT_UI4, 0, -1},              {VT_UI8, 0, -1},          {VT_INT, 2147483647.0, -2147483649.0}};
  for (const auto& e : edges) {
    SCOPED_TRACE(std::to_string(e.to));
    Var in, out, dst;
    Set(in, VT_R8, e.inside);
    EXPECT_EQ(VariantChangeTypeEx(&dst, &in, 1033, 0, e.to), S_OK);
    Set(out, VT_R8, e.outside);
    EXPECT_EQ(VariantChangeTypeEx(&dst, &out, 1033, 0, e.to), DISP_E_OVERFLOW);
  }
}

TEST(ChangeType, WideIntegersStayExact) {
  Var src, dst;
  src.vt = VT_BSTR;
  // UINT64_MAX has no exact double, so the check only passes if the text is parsed as an integer.
  // The same value then overflows VT_I8.
  src.bstrVal = SysAllocString(u"18446744073709551615");
  ASSERT_EQ(VariantChangeTypeEx(&dst, &src, 1033, 0, VT_UI8), S_OK);
  EXPECT_EQ(dst.ullVal, UINT64_MAX);
  ASSERT_EQ(VariantChangeTypeEx(&src, &dst, 1033, 0, VT_I8), DISP_E_OVERFLOW);
  Var big;
  big.vt = VT_I8;
  big.llVal = INT64_MAX;
  ASSERT_EQ(VariantChangeTypeEx(&dst, &big, 1033, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(dst.bstrVal), u"9223372036854775807");
}

TEST(ChangeType, TextIsParsedUpToAnEmbeddedNul) {
  const OLECHAR text[] = {u'1', u'2', 0, u'x'};
  Var src, dst;
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocStringLen(text, 4);
  // The number is read only up to the NUL, so "12" gives 12 and the trailing x is ignored.
  ASSERT_EQ(VariantChangeTypeEx(&dst, &src, 1033, 0, VT_I4), S_OK);
  EXPECT_EQ(dst.lVal, 12);
  ASSERT_EQ(VariantChangeTypeEx(&dst, &src, 1033, 0, VT_BSTR), S_OK);
  EXPECT_EQ(SysStringLen(dst.bstrVal), 4u);  // a copy keeps every character
}

TEST(ChangeType, AlphaBoolAndInPlace) {
  Var v;
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  Var local;
  // Without these flags true becomes "-1", as the table shows; either flag asks for a word
  // instead.
  ASSERT_EQ(VariantChangeTypeEx(&local, &v, 1031, VARIANT_LOCALBOOL, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(local.bstrVal), u"True");
  // With the same VARIANT as source and destination, the result replaces the value in place.
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, 1033, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), u"True");
  // In place from a BSTR: the old text is freed (ASan would see a leak).
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, 1033, 0, VT_BOOL), S_OK);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  // Failure in place leaves the value.
  VariantClear(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"x");
  EXPECT_EQ(VariantChangeTypeEx(&v, &v, 1033, 0, VT_R8), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal), u"x");
}

TEST(ChangeType, DecimalAndByRef) {
  Var src, dec, text;
  Set(src, VT_R8, 2.5);
  // 2.5 is stored as 25 with scale 1, that is 25 / 10^1.
  ASSERT_EQ(VariantChangeTypeEx(&dec, &src, 1033, 0, VT_DECIMAL), S_OK);
  EXPECT_EQ(dec.vt, VT_DECIMAL);
  EXPECT_EQ(dec.decVal.scale, 1);
  EXPECT_EQ(dec.decVal.Lo64, 25u);
  ASSERT_EQ(VariantChangeTypeEx(&text, &dec, 1033, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(text.bstrVal), u"2.5");
  Var i4;
  // Decimal to integer rounds half to even, so 2.5 gives 2.
  ASSERT_EQ(VariantChangeTypeEx(&i4, &dec, 1033, 0, VT_I4), S_OK);
  EXPECT_EQ(i4.lVal, 2);

  double target = 41.5;
  Var ref;
  ref.vt = VT_R8 | VT_BYREF;
  ref.pdblVal = &target;
  // The value is read through pdblVal, and 41.5 rounds to the even 42.
  ASSERT_EQ(VariantChangeTypeEx(&i4, &ref, 1033, 0, VT_I4), S_OK);
  EXPECT_EQ(i4.lVal, 42);
  // Bad references fail instead of crashing: null, directly or through a
  // VARIANT reference, and a VARIANT reference to itself.
  Var inner, out;
  inner.vt = VT_R4 | VT_BYREF;
  inner.pfltVal = nullptr;
  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = &inner;
  // inner's null pointer must fail both when converted directly and when reached through ref.
  for (VARTYPE to : {VT_BSTR, VT_R8}) {
    EXPECT_EQ(VariantChangeTypeEx(&out, &inner, 1033, 0, to), E_INVALIDARG);
    EXPECT_EQ(VariantChangeTypeEx(&out, &ref, 1033, 0, to), E_INVALIDARG);
  }
  inner.vt = VT_VARIANT | VT_BYREF;
  // A VARIANT reference to itself never ends. Both functions must return E_INVALIDARG, and out
  // must stay empty.
  inner.pvarVal = &inner;
  EXPECT_EQ(VariantChangeTypeEx(&out, &ref, 1033, 0, VT_BSTR), E_INVALIDARG);
  EXPECT_EQ(VariantCopyInd(&out, &ref), E_INVALIDARG);
  EXPECT_EQ(out.vt, VT_EMPTY);
  inner.vt = VT_EMPTY;
  ref.vt = VT_EMPTY;  // Var's destructor must not free the referenced value
}

TEST(ChangeType, CurrencyCompareAndDateRange) {
  CY cy;
  cy.int64 = 15000;  // 1.5
  // Currency is an integer count of 1/10000 units. 1e300 lies outside its range, so the comparison
  // reports overflow instead of an order.
  EXPECT_EQ(VarCyCmpR8(cy, 1.5), VARCMP_EQ);
  EXPECT_EQ(VarCyCmpR8(cy, 2.0), VARCMP_LT);
  EXPECT_EQ(VarCyCmpR8(cy, -1.0), VARCMP_GT);
  EXPECT_EQ(VarCyCmpR8(cy, 1e300), DISP_E_OVERFLOW);
  DATE d;
  // 2958465.5 is accepted and 2958466.0 refused. -657434.0, which the OleDate cases show as 1
  // January 100, is accepted, and one day earlier is refused; NaN is refused.
  EXPECT_EQ(VarDateFromR8(2958465.5, &d), S_OK);
  EXPECT_EQ(VarDateFromR8(2958466.0, &d), DISP_E_OVERFLOW);
  EXPECT_EQ(VarDateFromR8(-657434.0, &d), S_OK);
  EXPECT_EQ(VarDateFromR8(-657435.0, &d), DISP_E_OVERFLOW);
  EXPECT_EQ(VarDateFromR8(NAN, &d), DISP_E_OVERFLOW);
}

TEST(Variant, CopyAndClearOwnership) {
  Var a, b;
  a.vt = VT_BSTR;
  const OLECHAR withNul[] = {u'x', 0, u'y'};
  a.bstrVal = SysAllocStringLen(withNul, 3);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // A deep copy: a new BSTR with the same stored length.
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(SysStringLen(b.bstrVal), 3u);  // embedded NUL kept
  EXPECT_EQ(b.bstrVal[2], u'y');
  Var bad;
  // VariantClear refuses a type it does not know.
  bad.vt = 0x7F;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  // Reset to empty so that the Var destructor has nothing to clear.
  bad.vt = VT_EMPTY;
  // Copying an empty source replaces b's BSTR copy and leaves b empty.
  EXPECT_EQ(VariantCopy(&b, &bad), S_OK);
  EXPECT_EQ(b.vt, VT_EMPTY);
  // With the next allocation made to fail, the copy reports E_OUTOFMEMORY and b stays empty.
  kvwin::fault::FailAllocations(1);
  EXPECT_EQ(VariantCopy(&b, &a), E_OUTOFMEMORY);
  EXPECT_EQ(b.vt, VT_EMPTY);
  kvwin::fault::Reset();
}

TEST(SafeArray, BoundsAndElements) {
  // Five elements from lower bound -2 give indices -2 to 2.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, -2, 5);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  LONG lb, ub;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, -2);
  EXPECT_EQ(ub, 2);
  // Dimensions are numbered from 1, so both 0 and 2 fall outside this one-dimensional array.
  EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa, 0, &ub), DISP_E_BADINDEX);
  VARTYPE vt;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_I4);
  // Element i holds i*10, so index 1 holds 10 and the first stored element, index -2, holds -20.
  for (LONG i = -2; i <= 2; ++i) {
    LONG value = i * 10;
    EXPECT_EQ(SafeArrayPutElement(psa, &i, &value), S_OK);
  }
  LONG out = 0, idx = 1;
  EXPECT_EQ(SafeArrayGetElement(psa, &idx, &out), S_OK);
  EXPECT_EQ(out, 10);
  for (LONG badIdx : {-3, 3}) EXPECT_EQ(SafeArrayGetElement(psa, &badIdx, &out), DISP_E_BADINDEX);
  void* data;
  // Access locks the array until Unaccess. While locked it cannot be destroyed, and a second
  // Unaccess with no lock held is refused.
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  EXPECT_EQ(static_cast<LONG*>(data)[0], -20);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  // VT_VOID elements and a zero-dimension array are both refused with null.
  EXPECT_EQ(SafeArrayCreateVector(VT_VOID, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, nullptr), nullptr);
}

TEST(SafeArray, TwoDimensionsFirstIndexFastest) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};  // dimension 1: 0..1, dimension 2: 1..3
  SAFEARRAY* psa = SafeArrayCreate(VT_R8, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  EXPECT_EQ(psa->rgsabound[0].cElements, 3u);  // stored last dimension first
  LONG ub;
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), S_OK);
  EXPECT_EQ(ub, 3);
  LONG at[2] = {1, 2};
  double v = 7;
  ASSERT_EQ(SafeArrayPutElement(psa, at, &v), S_OK);
  // The first index runs fastest: offset = (i1 - 0) + 2 * (i2 - 1), where 2 is the element count
  // of dimension 1, so (1, 2) lands at element 3.
  EXPECT_EQ(static_cast<double*>(psa->pvData)[1 + 2 * (2 - 1)], 7.0);
  SafeArrayDestroy(psa);
}

TEST(SafeArray, BstrAndVariantElementsAreDeepCopies) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 2);
  BSTR text = SysAllocString(u"abc");
  LONG i = 0;
  // For VT_BSTR the element argument is the BSTR itself, not its address; the array stores its own
  // copy.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, text), S_OK);
  SysFreeString(text);  // the array has its own copy
  BSTR back = nullptr;
  // GetElement hands out a new copy, which the caller frees.
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &back), S_OK);
  EXPECT_EQ(std::u16string(back), u"abc");
  SysFreeString(back);
  Var arr, copy;
  arr.vt = VT_ARRAY | VT_BSTR;
  // arr now owns psa, and its destructor destroys the array.
  arr.parray = psa;
  ASSERT_EQ(VariantCopy(&copy, &arr), S_OK);
  EXPECT_NE(copy.parray, arr.parray);
  VARTYPE vt;
  SafeArrayGetVartype(copy.parray, &vt);
  EXPECT_EQ(vt, VT_BSTR);
  Var other;
  // The same array type converts as a copy; a scalar target does not.
  EXPECT_EQ(VariantChangeTypeEx(&other, &arr, 1033, 0, VT_ARRAY | VT_BSTR), S_OK);
  EXPECT_EQ(VariantChangeTypeEx(&other, &arr, 1033, 0, VT_BSTR), DISP_E_TYPEMISMATCH);

  SAFEARRAY* vars = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  Var element;
  element.vt = VT_BSTR;
  element.bstrVal = SysAllocString(u"in a variant");
  // The VARIANT is copied in, so element and the array each free their own BSTR.
  ASSERT_EQ(SafeArrayPutElement(vars, &i, &element), S_OK);
  Var got;
  ASSERT_EQ(SafeArrayGetElement(vars, &i, &got), S_OK);
  EXPECT_EQ(std::u16string(got.bstrVal), u"in a variant");
  SafeArrayDestroy(vars);
}

// What a DATE array server item hands over: the elements stay DATEs through
// copies, and OLE Automation does not convert arrays between element types.
TEST(SafeArray, DateArraysKeepTheirElementType) {
  // The first value carries 0.123 s, so the exact comparison below would catch any path that
  // rounds to whole seconds.
  const DATE dates[] = {45366.5 + 0.123 / 86400, -1.25, 0};
  SAFEARRAY* psa = SafeArrayCreateVector(VT_DATE, 0, 3);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(psa->cbElements, sizeof(DATE));
  // The array records its element type, which SafeArrayGetVartype reads.
  EXPECT_EQ(psa->fFeatures, FADF_HAVEVARTYPE);
  for (LONG i = 0; i < 3; ++i) ASSERT_EQ(SafeArrayPutElement(psa, &i, const_cast<DATE*>(&dates[i])), S_OK);
  Var arr;
  arr.vt = VT_ARRAY | VT_DATE;
  arr.parray = psa;
  Var copy, same, byRef;
  ASSERT_EQ(VariantCopy(&copy, &arr), S_OK);
  ASSERT_EQ(VariantChangeTypeEx(&same, &arr, 1033, 0, VT_ARRAY | VT_DATE), S_OK);
  // A plain VARIANT that is never cleared: it only points at arr's array pointer, which arr still
  // owns.
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_ARRAY | VT_DATE;
  ref.pparray = &arr.parray;
  // VariantCopyInd follows the reference and copies the array it finds there.
  ASSERT_EQ(VariantCopyInd(&byRef, &ref), S_OK);
  for (const VARIANT* v : {static_cast<const VARIANT*>(&copy), static_cast<const VARIANT*>(&same),
                           static_cast<const VARIANT*>(&byRef)}) {
    ASSERT_EQ(v->vt, VT_ARRAY | VT_DATE);
    EXPECT_NE(v->parray, psa);
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(v->parray, &vt);
    EXPECT_EQ(vt, VT_DATE);
    for (LONG i = 0; i < 3; ++i) {
      DATE d = 0;
      ASSERT_EQ(SafeArrayGetElement(v->parray, &i, &d), S_OK);
      EXPECT_EQ(d, dates[i]);
    }
  }
  // Neither another element type nor a scalar is produced from the array, and the failed calls
  // leave other empty.
  Var other;
  for (VARTYPE to : {VARTYPE(VT_ARRAY | VT_R8), VARTYPE(VT_DATE), VARTYPE(VT_R8)})
    EXPECT_EQ(VariantChangeTypeEx(&other, &arr, 1033, 0, to), DISP_E_TYPEMISMATCH) << to;
  EXPECT_EQ(other.vt, VT_EMPTY);
}

TEST(OleDate, SystemTimeRoundTrips) {
  SYSTEMTIME st;
  // 45000.5 is noon on 15 March 2023, a Wednesday.
  ASSERT_TRUE(VariantTimeToSystemTime(45000.5, &st));
  EXPECT_EQ(st.wYear, 2023);
  EXPECT_EQ(st.wMonth, 3);
  EXPECT_EQ(st.wDay, 15);
  EXPECT_EQ(st.wHour, 12);
  EXPECT_EQ(st.wDayOfWeek, 3);  // Wednesday
  double back;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
  EXPECT_EQ(back, 45000.5);
  // Negative dates keep a positive time of day.
  ASSERT_TRUE(VariantTimeToSystemTime(-1.25, &st));
  EXPECT_EQ(st.wYear, 1899);
  EXPECT_EQ(st.wMonth, 12);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wHour, 6);
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &back));
  EXPECT_EQ(back, -1.25);
  // Whole seconds: 0.6 s rounds up, milliseconds are dropped.
  ASSERT_TRUE(VariantTimeToSystemTime(45000.0 + 0.6 / 86400.0, &st));
  EXPECT_EQ(st.wSecond, 1);
  EXPECT_EQ(st.wMilliseconds, 0);
  // 86399.7 s rounds to 86400 s, a whole day, so the result rolls over to 00:00 on the 16th.
  ASSERT_TRUE(VariantTimeToSystemTime(45000.0 + 86399.7 / 86400.0, &st));
  EXPECT_EQ(st.wDay, 16);
  EXPECT_EQ(st.wHour, 0);
  // 3e6 lies above the largest DATE accepted in CurrencyCompareAndDateRange.
  EXPECT_FALSE(VariantTimeToSystemTime(3e6, &st));
  SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToVariantTime(&bad, &back));
}

// Before 30 December 1899 the whole part counts days back and the fraction
// the time of day forward; a value in (-1, 0) is the origin's own day. Back
// from the calendar comes the form whose parts share one sign.
TEST(OleDate, DatesBeforeTheOriginCountTheTimeOfDayForward) {
  // -0.25 and 0.25 name the same instant, 06:00 on the origin day, and both come back as 0.25.
  struct Case {
    DATE date;
    WORD year, month, day, hour;
    DATE canonical;
  } const cases[] = {
      {-657434.25, 100, 1, 1, 6, -657434.25}, {-18109.25, 1850, 6, 1, 6, -18109.25},
      {-1, 1899, 12, 29, 0, -1},              {-1.75, 1899, 12, 29, 18, -1.75},
      {-0.25, 1899, 12, 30, 6, 0.25},         {0.25, 1899, 12, 30, 6, 0.25},
      {1.75, 1899, 12, 31, 18, 1.75},
  };
  for (const Case& c : cases) {
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
    EXPECT_EQ(std::vector<WORD>({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute}),
              std::vector<WORD>({c.year, c.month, c.day, c.hour, 0}))
        << c.date;
    // Starts from a value no case expects, so a call that writes nothing cannot pass.
    double back = 12345;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &back)) << c.date;
    EXPECT_EQ(back, c.canonical) << c.date;
  }
}

}  // namespace
