// VariantChangeTypeEx and the conversions behind it.
//
// Every source is first read into a Value (an exact integer, a double, a
// currency, a decimal, a boolean, a text or a date); every target is then
// made from a Value, with the range checks and the round-half-to-even of
// OLE Automation.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "kvwin/oleauto.h"
#include "kvwin/wintime.h"

namespace {

using u128 = unsigned __int128;
// Largest mantissa a DECIMAL can hold (2^96 - 1); every Dec built here keeps mant at or below it.
constexpr u128 kDecMax = (static_cast<u128>(1) << 96) - 1;

// Separators and date layout, used both when text is parsed and when text is written.
struct Locale {
  char16_t decimal;
  char16_t thousands;
  bool dayFirst;
  char16_t dateSep;
  bool twelveHour;
};

// Only the low 16 bits of the LCID choose the entry. Any value not listed, including 0, gets the
// last entry: '.' decimal, ',' grouping, month first, '/' between date parts and a 12-hour clock.
Locale LocaleOf(LCID lcid) {
  switch (lcid & 0xFFFF) {
    case 1031:
      return {u',', u'.', true, u'.', false};
    case 1036:
      return {u',', u' ', true, u'/', false};
    case 2057:
      return {u'.', u',', true, u'/', false};
    default:
      return {u'.', u',', false, u'/', true};
  }
}

// Sign and magnitude: the value is mant / 10^scale. neg can be set while mant is zero, so the
// writers clear the sign for zero.
struct Dec {
  bool neg = false;
  int scale = 0;  // 0..28
  u128 mant = 0;  // < 2^96
};

// The common form between reading and writing; kind says which field counts. i holds Int, the raw
// VARIANT_BOOL of Bool, Cy in units of 1/10000 and the Error scode. u holds only UInt, d holds
// Real and Date, dec holds Decimal and s holds Str.
struct Value {
  enum Kind { Empty, Null, Int, UInt, Real, Cy, Decimal, Bool, Str, Date, Error, Unknown, Array } kind = Empty;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  Dec dec;
  std::u16string s;
};

// Repeated multiplication; exact up to n = 38, since 10^38 < 2^128. Callers ask for at most 30.
u128 Pow10(int n) {
  u128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// Rounds q + rem/div to an integer, half to even. Values are magnitudes.
u128 RoundHalfEven(u128 q, u128 rem, u128 div) {
  u128 twice = rem * 2;
  if (twice > div || (twice == div && (q & 1))) ++q;
  return q;
}

double DecToDouble(const Dec& x) {
  // The division is done in long double, so its precision follows that type's width.
  long double v = static_cast<long double>(x.mant) / static_cast<long double>(Pow10(x.scale));
  return static_cast<double>(x.neg ? -v : v);
}

// Decimal with 15 significant digits, as OLE Automation converts doubles.
HRESULT DoubleToDec(double d, Dec& out) {
  // The bound is 2^96, one more than kDecMax; no magnitude at or above it fits a mantissa even at
  // scale 0. NaN and infinities fail the same way.
  if (!std::isfinite(d) || std::fabs(d) >= 79228162514264337593543950336.0) return DISP_E_OVERFLOW;
  out = Dec{};
  if (d == 0) return S_OK;
  char buf[40];
  // One digit before the point and 14 after give 15 significant digits. Example: 0.1 prints as
  // 1.00000000000000e-01, so mant = 10^14, digits = 15 and exp = -1 - 14 = -15. Scale 15 then
  // loses 14 trailing zeros, leaving mant 1 at scale 1.
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(d));  // d.dddddddddddddde+XX
  u128 mant = 0;
  int digits = 0;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') {
      mant = mant * 10 + (*p - '0');
      ++digits;
    }
  }
  int exp = std::atoi(p + 1) - (digits - 1);  // value = mant * 10^exp
  // A positive exponent is multiplied out; the overflow check follows each step, so mant never
  // passes kDecMax by more than one factor of ten.
  while (exp > 0) {
    mant *= 10;
    --exp;
    if (mant > kDecMax) return DISP_E_OVERFLOW;
  }
  int scale = -exp;
  // Very small magnitudes give scales above 28. Digits are removed one at a time, each removal
  // rounded half to even, so anything below half of 10^-28 becomes zero.
  while (scale > 28) {
    u128 q = mant / 10, r = mant % 10;
    mant = RoundHalfEven(q, r, 10);
    --scale;
  }
  // Trailing zeros are removed so that 2.5 ends as mant 25 at scale 1, not as a 15-digit mantissa.
  while (scale > 0 && mant % 10 == 0) {
    mant /= 10;
    --scale;
  }
  out.neg = d < 0;
  out.mant = mant;
  out.scale = scale;
  return S_OK;
}

// Integer part of a decimal, half to even, as a magnitude and sign.
u128 DecRound(const Dec& x) {
  // Example: mant 25 at scale 1 gives div 10, q 2 and rem 5, which rounds to 2; mant 35 rounds to
  // 4.
  u128 div = Pow10(x.scale);
  return RoundHalfEven(x.mant / div, x.mant % div, div);
}

// ---------------------------------------------------------------------------
// Reading a VARIANT into a Value

HRESULT Read(const VARIANT& v, Value& out) {
  VARTYPE vt = v.vt;
  if (vt & VT_BYREF) {
    // Refused before any dereference, so a null reference of any type fails here.
    if (!v.byref) return E_INVALIDARG;
    VARTYPE base = vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
      // One level of reference only, as OLE Automation allows: a chain (or a
      // cycle) of references is refused instead of followed.
      if (v.pvarVal->vt == (VT_VARIANT | VT_BYREF)) return E_INVALIDARG;
      return Read(*v.pvarVal, out);
    }
    // Other references are turned into a by-value copy, read, and then cleared. The Value keeps
    // its own copy of any text, so nothing from the view is used after VariantClear.
    VARIANT view;
    VariantInit(&view);
    HRESULT hr = VariantCopyInd(&view, &v);
    if (FAILED(hr)) return hr;
    hr = Read(view, out);
    VariantClear(&view);
    return hr;
  }
  // Only the kind is recorded. Convert refuses it, because array targets are handled in
  // VariantChangeTypeEx before Read is called.
  if (vt & VT_ARRAY) {
    out.kind = Value::Array;
    return S_OK;
  }
  switch (vt) {
    case VT_EMPTY:
      out.kind = Value::Empty;
      return S_OK;
    case VT_NULL:
      out.kind = Value::Null;
      return S_OK;
    case VT_I1:
      // The cast to signed char makes a negative byte sign-extend, so 0xFF reads as -1.
      out.kind = Value::Int, out.i = static_cast<signed char>(v.cVal);
      return S_OK;
    case VT_I2:
      out.kind = Value::Int, out.i = v.iVal;
      return S_OK;
    case VT_I4:
      out.kind = Value::Int, out.i = v.lVal;
      return S_OK;
    case VT_INT:
      out.kind = Value::Int, out.i = v.intVal;
      return S_OK;
    case VT_I8:
      out.kind = Value::Int, out.i = v.llVal;
      return S_OK;
    // Unsigned sources of up to 32 bits always fit in int64, so they share the Int kind.
    case VT_UI1:
      out.kind = Value::Int, out.i = v.bVal;
      return S_OK;
    case VT_UI2:
      out.kind = Value::Int, out.i = v.uiVal;
      return S_OK;
    case VT_UI4:
      out.kind = Value::Int, out.i = v.ulVal;
      return S_OK;
    case VT_UINT:
      out.kind = Value::Int, out.i = v.uintVal;
      return S_OK;
    case VT_UI8:
      // Only a UI8 above INT64_MAX needs the separate unsigned field.
      if (v.ullVal > static_cast<std::uint64_t>(INT64_MAX)) {
        out.kind = Value::UInt, out.u = v.ullVal;
      } else {
        out.kind = Value::Int, out.i = static_cast<std::int64_t>(v.ullVal);
      }
      return S_OK;
    case VT_R4:
      out.kind = Value::Real, out.d = v.fltVal;
      return S_OK;
    case VT_R8:
      out.kind = Value::Real, out.d = v.dblVal;
      return S_OK;
    case VT_DATE:
      out.kind = Value::Date, out.d = v.date;
      return S_OK;
    case VT_CY:
      // CY is kept as its scaled 64-bit integer; 1.5 is held as 15000.
      out.kind = Value::Cy, out.i = v.cyVal.int64;
      return S_OK;
    case VT_DECIMAL:
      out.kind = Value::Decimal;
      out.dec.neg = (v.decVal.sign & DECIMAL_NEG) != 0;
      out.dec.scale = v.decVal.scale;
      // The 96-bit mantissa is assembled from its high 32 and low 64 bits.
      out.dec.mant = (static_cast<u128>(v.decVal.Hi32) << 64) | v.decVal.Lo64;
      // A scale above 28 is refused.
      if (out.dec.scale > 28) return E_INVALIDARG;
      return S_OK;
    case VT_BOOL:
      out.kind = Value::Bool, out.i = v.boolVal;  // as stored: a BOOL holding 1 converts to 1
      return S_OK;
    case VT_BSTR:
      out.kind = Value::Str;
      // A null BSTR reads as empty text.
      out.s.assign(v.bstrVal ? v.bstrVal : u"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
      return S_OK;  // text is read up to an embedded NUL, a copy keeps all of it
    case VT_ERROR:
      out.kind = Value::Error, out.i = v.scode;
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // Only the kind is kept here. Interface targets are handled earlier, so every other target
      // refuses these.
      out.kind = Value::Unknown;
      return S_OK;
    default:
      // Any type tag not listed above, such as VT_VARIANT by value, fails with DISP_E_BADVARTYPE.
      return DISP_E_BADVARTYPE;
  }
}

// ---------------------------------------------------------------------------
// Text to numbers

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0; }

// A parsed number: exact when `exact` (integer text within 64 bits), else
// the double. Also the canonical decimal text for exact decimals.
struct Parsed {
  // Set for &H/&O text, and for plain integer text with no point or exponent whose digits fit in
  // uint64.
  bool exact = false;
  bool neg = false;
  // The magnitude only; the sign is held in neg, so "-5" gives mag 5 with neg set.
  std::uint64_t mag = 0;
  double d = 0;
  std::string canonical;  // "-123.45e6" with '.' as the decimal point
};

// Text as the parsing functions see it: up to the first NUL.
std::u16string CText(const std::u16string& s) { return s.substr(0, s.find(u'\0')); }

// Trims the text, takes a sign, then reads either an &H/&O integer or a decimal number into both d
// and the canonical text. Example with the default locale: "1,234.5" becomes canonical "1234.5", d
// = 1234.5, and exact stays false.
HRESULT ParseNumber(const std::u16string& whole, const Locale& loc, Parsed& out) {
  const std::u16string text = CText(whole);
  std::size_t i = 0, n = text.size();
  while (i < n && IsSpace(text[i])) ++i;
  while (n > i && IsSpace(text[n - 1])) --n;
  // Text that is empty or all blanks is a type mismatch, not zero.
  if (i == n) return DISP_E_TYPEMISMATCH;
  bool neg = false;
  if (text[i] == u'+' || text[i] == u'-') {
    neg = text[i] == u'-';
    ++i;
  }
  // &H hexadecimal and &O octal integers.
  if (i + 1 < n && text[i] == u'&' && (text[i + 1] == u'H' || text[i + 1] == u'h' || text[i + 1] == u'O' ||
                                       text[i + 1] == u'o')) {
    int base = (text[i + 1] == u'H' || text[i + 1] == u'h') ? 16 : 8;
    i += 2;
    // "&H" with no digits after it is a mismatch.
    if (i == n) return DISP_E_TYPEMISMATCH;
    std::uint64_t v = 0;
    for (; i < n; ++i) {
      char16_t c = text[i];
      // Any character that is not a hex digit maps to 99, so it fails dgt >= base in both bases;
      // '8' and '9' also fail in octal.
      int dgt = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                                                  : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                                                             : 99;
      if (dgt >= base) return DISP_E_TYPEMISMATCH;
      // Checked before multiplying, so v * base + dgt never passes UINT64_MAX. Sixteen F digits
      // fit; a seventeenth overflows.
      if (v > (UINT64_MAX - dgt) / base) return DISP_E_OVERFLOW;
      v = v * base + dgt;
    }
    out.exact = true, out.neg = neg, out.mag = v;
    out.d = neg ? -static_cast<double>(v) : static_cast<double>(v);
    // Not '"-" + std::to_string(v)': GCC 12 warns falsely (-Wrestrict) on it.
    out.canonical = neg ? std::string("-") : std::string();
    out.canonical += std::to_string(v);
    return S_OK;
  }
  // Holds only the integer-part digits; these are used for the exact attempt below.
  std::string digits;
  bool sawDigit = false, sawPoint = false, sawExp = false;
  std::string canon = neg ? "-" : "";
  // A grouping separator is skipped only after a digit and before the point or exponent, so ",5"
  // fails under the default locale. Any character not listed ends the parse with a mismatch.
  for (; i < n; ++i) {
    char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      canon += static_cast<char>(c);
      if (!sawPoint && !sawExp) digits += static_cast<char>(c);
      sawDigit = true;
    } else if (c == loc.decimal && !sawPoint && !sawExp) {
      // The canonical text always uses '.', whatever the locale, so ParseDec and from_chars need
      // no locale.
      canon += '.';
      sawPoint = true;
    } else if (c == loc.thousands && !sawPoint && !sawExp && sawDigit) {
      // grouping separators between integer digits are ignored
    } else if ((c == u'e' || c == u'E') && sawDigit && !sawExp) {
      // The exponent may carry one sign and must be followed by a digit: "1e" and "1e+" fail, and
      // "e5" fails because no digit came before it.
      canon += 'e';
      sawExp = true;
      if (i + 1 < n && (text[i + 1] == u'+' || text[i + 1] == u'-')) canon += static_cast<char>(text[++i]);
      if (i + 1 >= n || text[i + 1] < u'0' || text[i + 1] > u'9') return DISP_E_TYPEMISMATCH;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
  }
  if (!sawDigit) return DISP_E_TYPEMISMATCH;
  out.neg = neg;
  out.canonical = canon;
  // The number is parsed without its sign, and the sign is applied at the end.
  const char* b = canon.c_str() + (neg ? 1 : 0);
  auto r = std::from_chars(b, canon.c_str() + canon.size(), out.d);
  // from_chars reports out of range without setting a usable value, so the result is chosen by the
  // exponent's sign: "1e-400" becomes 0 and "1e400" overflows.
  if (r.ec == std::errc::result_out_of_range) {
    // Tiny magnitudes are zero; huge ones overflow every target.
    std::size_t e = canon.find('e');
    if (e != std::string::npos && canon[e + 1] == '-') {
      out.d = 0;
    } else {
      return DISP_E_OVERFLOW;
    }
  } else if (r.ec != std::errc()) {
    return DISP_E_TYPEMISMATCH;
  }
  if (neg) out.d = -out.d;
  // Only plain integers are tried exactly; "12.0" and "1e2" stay inexact. Digits that do not fit
  // in uint64 also leave exact false, so callers fall back to d.
  if (!sawPoint && !sawExp) {
    auto ri = std::from_chars(digits.data(), digits.data() + digits.size(), out.mag);
    out.exact = ri.ec == std::errc();
  }
  return S_OK;
}

// Exact decimal from canonical text (digits, point, exponent).
HRESULT ParseDec(const std::string& canon, Dec& out) {
  out = Dec{};
  std::size_t i = 0;
  if (canon[i] == '-') {
    out.neg = true;
    ++i;
  }
  std::string mantDigits;
  int fracDigits = 0;
  bool point = false;
  for (; i < canon.size() && canon[i] != 'e'; ++i) {
    if (canon[i] == '.') {
      point = true;
    } else {
      mantDigits += canon[i];
      if (point) ++fracDigits;
    }
  }
  // atoi reads the exponent after 'e', together with its sign.
  int exp = i < canon.size() ? std::atoi(canon.c_str() + i + 1) : 0;
  int scale = fracDigits - exp;
  // Strip leading zeros; trailing digits beyond scale 28 are rounded off.
  std::size_t lead = mantDigits.find_first_not_of('0');
  mantDigits = lead == std::string::npos ? "0" : mantDigits.substr(lead);
  // Digits are popped from the end, one per scale step, and at least one digit is always kept.
  while (scale > 28 && mantDigits.size() > 1) {
    mantDigits.pop_back();
    --scale;
  }
  // If a single digit still sits beyond scale 28, the value is taken as zero.
  if (scale > 28) {
    out.mant = 0, out.scale = 0;
    return S_OK;
  }
  u128 m = 0;
  u128 rem = 0, div = 1;
  bool overflow = false;
  for (std::size_t k = 0; k < mantDigits.size(); ++k) {
    // Digits are added while m * 10 + 9 stays within kDecMax. After that, each further digit must
    // be a fraction digit: it is gathered into rem / div and the scale is reduced, with div held
    // near 10^30 by dropping its last digit. The whole is rounded once at the end.
    if (!overflow && m <= (kDecMax - 9) / 10) {
      m = m * 10 + (mantDigits[k] - '0');
    } else {
      // Too many digits: keep dropping fraction digits, rounding at the end.
      if (scale <= 0) return DISP_E_OVERFLOW;
      overflow = true;
      rem = rem * 10 + (mantDigits[k] - '0');
      div *= 10;
      --scale;
      if (div > Pow10(30)) {
        rem /= 10;
        div /= 10;
      }
    }
  }
  if (overflow) m = RoundHalfEven(m, rem, div);
  // A negative scale comes from a positive exponent and is multiplied out; "5e2" gives mant 5 at
  // scale -2, which becomes 500 at scale 0.
  while (scale < 0) {
    if (m > kDecMax / 10) return DISP_E_OVERFLOW;
    m *= 10;
    ++scale;
  }
  if (m > kDecMax) return DISP_E_OVERFLOW;
  out.mant = m;
  out.scale = scale;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Dates in text

std::u16string TwoDigits(unsigned v) {
  // Keeps only the last two decimal digits, zero padded: 7 gives "07" and 2024 gives "24".
  std::u16string s;
  s += static_cast<char16_t>(u'0' + v / 10 % 10);
  s += static_cast<char16_t>(u'0' + v % 10);
  return s;
}
// Writes the number with no padding.
std::u16string Num(unsigned v) { return kvwin::detail::ToU16(std::to_string(v)); }

HRESULT DateToText(double date, const Locale& loc, std::u16string& out) {
  SYSTEMTIME st;
  // A date that VariantTimeToSystemTime rejects is reported as overflow.
  if (!VariantTimeToSystemTime(date, &st)) return DISP_E_OVERFLOW;
  // The day of the origin (30 December 1899) shows as a time alone, midnight
  // of any other day as a date alone. Decided on the rounded time: a date
  // just before midnight shows as the next day.
  bool origin = st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30;
  bool hasTime = st.wHour || st.wMinute || st.wSecond;
  std::u16string text;
  if (!origin) {
    // A day-first locale writes padded DD, MM and the locale separator. Otherwise the text is an
    // unpadded M/D/YYYY, always with '/'.
    if (loc.dayFirst) {
      text = TwoDigits(st.wDay) + loc.dateSep + TwoDigits(st.wMonth) + loc.dateSep + Num(st.wYear);
    } else {
      text = Num(st.wMonth) + u'/' + Num(st.wDay) + u'/' + Num(st.wYear);
    }
  }
  if (hasTime || origin) {
    if (!text.empty()) text += u' ';
    if (loc.twelveHour) {
      // Hour 0 shows as 12 AM and 13 as 1 PM. Example: the date 0.5 lies on the origin day and
      // shows as "12:00:00 PM" under the default locale.
      unsigned h = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
      text += Num(h) + u':' + TwoDigits(st.wMinute) + u':' + TwoDigits(st.wSecond) + (st.wHour < 12 ? u" AM" : u" PM");
    } else {
      text += TwoDigits(st.wHour) + u':' + TwoDigits(st.wMinute) + u':' + TwoDigits(st.wSecond);
    }
  }
  out = text;
  return S_OK;
}

// Reads dates as the locale writes them ("M/D/YYYY", "DD.MM.YYYY", ...), the
// ISO form "YYYY-MM-DD", and times "h:mm[:ss]" with an optional AM/PM, each
// alone or date then time.
HRESULT TextToDate(const std::u16string& text, const Locale& loc, double& out) {
  // The text is cut at the first NUL, converted to UTF-8 and upper-cased in ASCII, so "pm" matches
  // "PM".
  std::string s = kvwin::detail::ToUtf8(CText(text));
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  unsigned a = 0, b = 0, c = 0, hh = 0, mi = 0, ss = 0;
  char s1 = 0, s2 = 0;
  int used = 0;
  SYSTEMTIME st{};
  bool haveDate = false;
  const char* p = s.c_str();
  while (*p == ' ') ++p;
  // Both separators must be the same character, one of / - or '.'; %n records how many characters
  // the date used.
  if (std::sscanf(p, "%u%c%u%c%u%n", &a, &s1, &b, &s2, &c, &used) == 5 && s1 == s2 &&
      (s1 == '/' || s1 == '-' || s1 == '.')) {
    // A '-' separator or a first number above 31 means the year comes first: "2024-03-05" gives
    // year 2024, month 3, day 5. Otherwise the locale decides between D.M.Y and M/D/Y.
    if (s1 == '-' || a > 31) {
      st.wYear = static_cast<WORD>(a), st.wMonth = static_cast<WORD>(b), st.wDay = static_cast<WORD>(c);
    } else if (loc.dayFirst) {
      st.wDay = static_cast<WORD>(a), st.wMonth = static_cast<WORD>(b), st.wYear = static_cast<WORD>(c);
    } else {
      st.wMonth = static_cast<WORD>(a), st.wDay = static_cast<WORD>(b), st.wYear = static_cast<WORD>(c);
    }
    haveDate = true;
    // Spaces and 'T' after the date are skipped, so "2024-03-05T10:30" is accepted.
    p += used;
    while (*p == ' ' || *p == 'T') ++p;
  } else {
    // Time-only text falls on the origin day, so the result is just the day fraction.
    st.wYear = 1899, st.wMonth = 12, st.wDay = 30;
  }
  if (*p) {
    used = 0;
    // A time needs at least hours:minutes. Numeric text such as "1.5" ends here as a mismatch, so
    // it never becomes a date.
    int got = std::sscanf(p, "%u:%u%n", &hh, &mi, &used);
    if (got != 2) return DISP_E_TYPEMISMATCH;
    p += used;
    if (*p == ':') {
      used = 0;
      if (std::sscanf(p + 1, "%u%n", &ss, &used) != 1) return DISP_E_TYPEMISMATCH;
      p += 1 + used;
    }
    while (*p == ' ') ++p;
    // AM or PM must end the text exactly. 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13; an
    // hour outside 1..12 is refused.
    if (!std::strcmp(p, "AM") || !std::strcmp(p, "PM")) {
      if (hh < 1 || hh > 12) return DISP_E_TYPEMISMATCH;
      hh = hh % 12 + (p[0] == 'P' ? 12 : 0);
      p += 2;
    }
    if (*p) return DISP_E_TYPEMISMATCH;
  } else if (!haveDate) {
    return DISP_E_TYPEMISMATCH;
  }
  st.wHour = static_cast<WORD>(hh), st.wMinute = static_cast<WORD>(mi), st.wSecond = static_cast<WORD>(ss);
  // Only the time fields are checked here; whether the day and month are valid is left to
  // SystemTimeToVariantTime.
  if (hh > 23 || mi > 59 || ss > 59) return DISP_E_TYPEMISMATCH;
  if (!SystemTimeToVariantTime(&st, &out)) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Numbers to text

std::u16string WithDecimal(std::string s, const Locale& loc) {
  // The text is formatted with '.' first; each '.' is then replaced by the locale's decimal
  // character.
  std::u16string w = kvwin::detail::ToU16(s);
  for (auto& c : w)
    if (c == u'.') c = loc.decimal;
  return w;
}

std::u16string RealText(double d, int digits, const Locale& loc) {
  char buf[64];
  // %G gives that many significant digits, drops trailing zeros and switches to exponent form for
  // large or small values: 0.1 gives "0.1" and 1e20 gives "1E+20".
  std::snprintf(buf, sizeof buf, "%.*G", digits, d);
  return WithDecimal(buf, loc);
}

// Example: mag 12345 at scale 4 gives "1.2345"; mag 5 is padded to "00005" and gives "0.0005"; mag
// 10000 gives "1". A negative zero prints as "0".
std::string ScaledText(bool neg, u128 mag, int scale) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag);
  while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
  std::string intPart = digits.substr(0, digits.size() - scale);
  std::string frac = digits.substr(digits.size() - scale);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string s = intPart + (frac.empty() ? "" : "." + frac);
  if (neg && s != "0") s.insert(s.begin(), '-');
  return s;
}

// ---------------------------------------------------------------------------
// Values to the numeric kinds

// A Value as a double (for R4, R8 and DATE targets).
HRESULT AsDouble(const Value& v, const Locale& loc, double& d) {
  // Bool gives its raw stored value, so VARIANT_TRUE becomes -1. Text is read as a number with the
  // locale, never as a date.
  switch (v.kind) {
    case Value::Empty:
      d = 0;
      return S_OK;
    case Value::Int:
    case Value::Bool:
      d = static_cast<double>(v.i);
      return S_OK;
    case Value::UInt:
      d = static_cast<double>(v.u);
      return S_OK;
    case Value::Real:
    case Value::Date:
      d = v.d;
      return S_OK;
    case Value::Cy:
      d = static_cast<double>(v.i) / 10000.0;
      return S_OK;
    case Value::Decimal:
      d = DecToDouble(v.dec);
      return S_OK;
    case Value::Str: {
      Parsed p;
      HRESULT hr = ParseNumber(v.s, loc, p);
      if (FAILED(hr)) return hr;
      d = p.d;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// A Value as a rounded integer: sign and magnitude (half to even).
HRESULT AsInteger(const Value& v, const Locale& loc, bool& neg, u128& mag) {
  switch (v.kind) {
    case Value::Empty:
      neg = false, mag = 0;
      return S_OK;
    case Value::Int:
    case Value::Bool:
      neg = v.i < 0;
      // The magnitude is computed as -(i+1)+1, so INT64_MIN gives 2^63 without signed overflow.
      mag = neg ? static_cast<u128>(-(v.i + 1)) + 1 : static_cast<u128>(v.i);
      return S_OK;
    case Value::UInt:
      neg = false, mag = v.u;
      return S_OK;
    case Value::Real:
    case Value::Date: {
      if (std::isnan(v.d)) return DISP_E_OVERFLOW;
      double r = std::nearbyint(v.d);  // the default rounding mode: half to even
      // The bound is 2^64, which keeps the magnitude convertible through uint64. Examples: 2.5
      // gives 2 and 3.5 gives 4; -0.4 rounds to -0.0, which counts as not negative.
      if (std::fabs(r) >= 18446744073709551616.0) return DISP_E_OVERFLOW;
      neg = r < 0;
      mag = static_cast<u128>(static_cast<std::uint64_t>(std::fabs(r)));
      return S_OK;
    }
    case Value::Cy: {
      neg = v.i < 0;
      u128 m = neg ? static_cast<u128>(-(v.i + 1)) + 1 : static_cast<u128>(v.i);
      // 25000 (2.5) rounds to 2 and 35000 (3.5) rounds to 4.
      mag = RoundHalfEven(m / 10000, m % 10000, 10000);
      return S_OK;
    }
    case Value::Decimal:
      neg = v.dec.neg;
      mag = DecRound(v.dec);
      return S_OK;
    case Value::Str: {
      Parsed p;
      HRESULT hr = ParseNumber(v.s, loc, p);
      if (FAILED(hr)) return hr;
      // Exact integer text is kept exactly; other text goes through the double, so "12.5" gives
      // 12.
      if (p.exact) {
        neg = p.neg, mag = p.mag;
        return S_OK;
      }
      Value real;
      real.kind = Value::Real, real.d = p.d;
      return AsInteger(real, loc, neg, mag);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT AsDec(const Value& v, const Locale& loc, Dec& out) {
  switch (v.kind) {
    case Value::Empty:
      out = Dec{};
      return S_OK;
    case Value::Int:
    case Value::Bool:
    case Value::UInt: {
      bool neg;
      u128 mag;
      AsInteger(v, loc, neg, mag);
      // The sign is dropped for zero.
      out = Dec{neg && mag != 0, 0, mag};
      return S_OK;
    }
    case Value::Real:
    case Value::Date:
      return DoubleToDec(v.d, out);
    case Value::Cy: {
      bool neg = v.i < 0;
      u128 m = neg ? static_cast<u128>(-(v.i + 1)) + 1 : static_cast<u128>(v.i);
      // A CY converts exactly at scale 4: 12345 becomes 1.2345.
      out = Dec{neg, 4, m};
      return S_OK;
    }
    case Value::Decimal:
      out = v.dec;
      return S_OK;
    case Value::Str: {
      Parsed p;
      HRESULT hr = ParseNumber(v.s, loc, p);
      if (FAILED(hr)) return hr;
      // Built from the canonical text, not from the double, so "0.1" becomes exactly mant 1 at
      // scale 1.
      return ParseDec(p.canonical, out);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// A CY passes through unchanged. Real and Date are scaled by 10000 and rounded in the current
// rounding mode, with bounds of 2^63. Everything else goes through a Dec that is rescaled to four
// decimals.
HRESULT AsCy(const Value& v, const Locale& loc, std::int64_t& cy) {
  if (v.kind == Value::Cy) {
    cy = v.i;
    return S_OK;
  }
  Dec d;
  HRESULT hr;
  if (v.kind == Value::Real || v.kind == Value::Date) {
    if (!std::isfinite(v.d)) return DISP_E_OVERFLOW;
    double r = std::nearbyint(v.d * 10000.0);
    if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return DISP_E_OVERFLOW;
    cy = static_cast<std::int64_t>(r);
    return S_OK;
  }
  hr = AsDec(v, loc, d);
  if (FAILED(hr)) return hr;
  // Rescale to four decimals, half to even.
  u128 m = d.mant;
  // Example: 1.23456 (mant 123456, scale 5) gives div 10, q 12345 and rem 6, so the result is
  // 12346 (1.2346). 7 at scale 0 becomes 70000.
  if (d.scale > 4) {
    u128 div = Pow10(d.scale - 4);
    m = RoundHalfEven(m / div, m % div, div);
  } else {
    for (int s = d.scale; s < 4; ++s) {
      // Keeps m * 10 within u128; a value this large would fail the int64 check below in any case.
      if (m > (static_cast<u128>(1) << 100)) return DISP_E_OVERFLOW;
      m *= 10;
    }
  }
  // A negative value may reach 2^63, because INT64_MIN is allowed.
  if (d.neg ? m > static_cast<u128>(INT64_MAX) + 1 : m > static_cast<u128>(INT64_MAX)) return DISP_E_OVERFLOW;
  cy = d.neg ? static_cast<std::int64_t>(-static_cast<__int128>(m)) : static_cast<std::int64_t>(m);
  return S_OK;
}

// The negative limit is computed as -(lo+1)+1 so that INT64_MIN does not overflow. Example for I1:
// a negative magnitude of 128 fits, 129 does not.
bool FitsSigned(bool neg, u128 mag, std::int64_t lo, std::int64_t hi) {
  if (neg) return mag <= static_cast<u128>(-(lo + 1)) + 1;
  return mag <= static_cast<u128>(hi);
}

std::int64_t Signed(bool neg, u128 mag) {
  // Negation goes through __int128, so a magnitude of 2^63 becomes INT64_MIN.
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(mag)) : static_cast<std::int64_t>(mag);
}

// ---------------------------------------------------------------------------
// Building the target

HRESULT Convert(const Value& v, const Locale& loc, USHORT flags, VARTYPE vt, VARIANT& out) {
  // out starts empty, so every failure leaves it as VT_EMPTY. An EMPTY target succeeds from any
  // source.
  VariantInit(&out);
  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_NULL) {
    // A NULL target accepts only Null or Empty sources.
    if (v.kind != Value::Null && v.kind != Value::Empty) return DISP_E_TYPEMISMATCH;
    out.vt = VT_NULL;
    return S_OK;
  }
  if (v.kind == Value::Null || v.kind == Value::Unknown || v.kind == Value::Array) return DISP_E_TYPEMISMATCH;
  // An Error converts only to VT_ERROR, and only an Error converts to it.
  if (v.kind == Value::Error) {
    if (vt != VT_ERROR) return DISP_E_TYPEMISMATCH;
    out.vt = VT_ERROR, out.scode = static_cast<SCODE>(v.i);
    return S_OK;
  }
  HRESULT hr;
  switch (vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8: {
      bool neg;
      u128 mag;
      if (FAILED(hr = AsInteger(v, loc, neg, mag))) return hr;
      // VT_INT uses the 32-bit range.
      std::int64_t lo = vt == VT_I1 ? INT8_MIN : vt == VT_I2 ? INT16_MIN : vt == VT_I8 ? INT64_MIN : INT32_MIN;
      std::int64_t hi = vt == VT_I1 ? INT8_MAX : vt == VT_I2 ? INT16_MAX : vt == VT_I8 ? INT64_MAX : INT32_MAX;
      if (!FitsSigned(neg, mag, lo, hi)) return DISP_E_OVERFLOW;
      std::int64_t x = Signed(neg, mag);
      out.vt = vt;
      if (vt == VT_I1) out.cVal = static_cast<CHAR>(x);
      if (vt == VT_I2) out.iVal = static_cast<SHORT>(x);
      if (vt == VT_I4) out.lVal = static_cast<LONG>(x);
      if (vt == VT_INT) out.intVal = static_cast<INT>(x);
      if (vt == VT_I8) out.llVal = x;
      return S_OK;
    }
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: {
      std::uint64_t hi = vt == VT_UI1 ? UINT8_MAX : vt == VT_UI2 ? UINT16_MAX : vt == VT_UI8 ? UINT64_MAX : UINT32_MAX;
      std::uint64_t x;
      // Example: VARIANT_TRUE masked to UI1 gives 255.
      if (v.kind == Value::Bool) {
        x = static_cast<std::uint64_t>(v.i) & hi;  // a true BOOL reads as all bits set
      } else {
        bool neg;
        u128 mag;
        if (FAILED(hr = AsInteger(v, loc, neg, mag))) return hr;
        // Any nonzero negative fails; -0.4 rounds to zero and passes.
        if ((neg && mag != 0) || mag > hi) return DISP_E_OVERFLOW;
        x = static_cast<std::uint64_t>(mag);
      }
      out.vt = vt;
      if (vt == VT_UI1) out.bVal = static_cast<BYTE>(x);
      if (vt == VT_UI2) out.uiVal = static_cast<USHORT>(x);
      if (vt == VT_UI4) out.ulVal = static_cast<ULONG>(x);
      if (vt == VT_UINT) out.uintVal = static_cast<UINT>(x);
      if (vt == VT_UI8) out.ullVal = x;
      return S_OK;
    }
    case VT_R4: {
      double d;
      if (FAILED(hr = AsDouble(v, loc, d))) return hr;
      // NaN passes through to R4. Infinities and values beyond FLT_MAX overflow, while R8 passes
      // all values on unchanged.
      if (std::isnan(d)) {
        out.vt = VT_R4, out.fltVal = static_cast<float>(d);
        return S_OK;
      }
      if (std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out.vt = VT_R4, out.fltVal = static_cast<float>(d);
      return S_OK;
    }
    case VT_R8: {
      double d;
      if (FAILED(hr = AsDouble(v, loc, d))) return hr;
      out.vt = VT_R8, out.dblVal = d;
      return S_OK;
    }
    case VT_DATE: {
      double d;
      // Text is read as date text. Other sources are read as a day count and range-checked by
      // VarDateFromR8.
      if (v.kind == Value::Str) {
        if (FAILED(hr = TextToDate(v.s, loc, d))) return hr;
      } else if (FAILED(hr = AsDouble(v, loc, d))) {
        return hr;
      }
      DATE date;
      if (FAILED(hr = VarDateFromR8(d, &date))) return hr;
      out.vt = VT_DATE, out.date = date;
      return S_OK;
    }
    case VT_CY: {
      std::int64_t cy;
      if (FAILED(hr = AsCy(v, loc, cy))) return hr;
      out.vt = VT_CY, out.cyVal.int64 = cy;
      return S_OK;
    }
    case VT_DECIMAL: {
      Dec d;
      if (FAILED(hr = AsDec(v, loc, d))) return hr;
      out.decVal.scale = static_cast<BYTE>(d.scale);
      // The sign is cleared when the mantissa is zero.
      out.decVal.sign = d.neg && d.mant != 0 ? DECIMAL_NEG : 0;
      out.decVal.Hi32 = static_cast<ULONG>(d.mant >> 64);
      out.decVal.Lo64 = static_cast<ULONGLONG>(d.mant);
      out.vt = VT_DECIMAL;
      return S_OK;
    }
    case VT_BOOL: {
      bool truth;
      // After FoldCase and trimming of spaces and tabs, the words true, false, #true# and #false#
      // are checked first; any other text must parse as a number, and a nonzero number is true.
      if (v.kind == Value::Str) {
        std::u16string t = kvwin::detail::FoldCase(CText(v.s));
        std::size_t a = t.find_first_not_of(u" \t"), b = t.find_last_not_of(u" \t");
        t = a == std::u16string::npos ? u"" : t.substr(a, b - a + 1);
        if (t == u"true" || t == u"#true#") {
          truth = true;
        } else if (t == u"false" || t == u"#false#") {
          truth = false;
        } else {
          Parsed p;
          if (FAILED(hr = ParseNumber(v.s, loc, p))) return hr;
          truth = p.d != 0 || (p.exact && p.mag != 0);
        }
      } else if (v.kind == Value::Decimal) {
        // The sign is ignored, so a negative zero is false.
        truth = v.dec.mant != 0;
      } else if (v.kind == Value::Cy || v.kind == Value::Int || v.kind == Value::Bool) {
        truth = v.i != 0;
      } else {
        double d;
        if (FAILED(hr = AsDouble(v, loc, d))) return hr;
        truth = d != 0;
      }
      out.vt = VT_BOOL, out.boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_BSTR: {
      std::u16string text;
      // Empty gives an empty BSTR. Integers are written with no grouping. A Bool is written as
      // words only when either flag is set. Real uses 15 significant digits, and Cy drops trailing
      // zeros of its four decimals.
      switch (v.kind) {
        case Value::Empty:
          break;
        case Value::Int:
          text = kvwin::detail::ToU16(std::to_string(v.i));
          break;
        case Value::UInt:
          text = kvwin::detail::ToU16(std::to_string(v.u));
          break;
        case Value::Bool:
          // The locale's names are the English ones for every locale here.
          text = (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) ? (v.i ? u"True" : u"False")
                                                                  : (v.i ? u"-1" : u"0");
          break;
        case Value::Real:
          text = RealText(v.d, 15, loc);
          break;
        case Value::Cy: {
          bool neg = v.i < 0;
          u128 m = neg ? static_cast<u128>(-(v.i + 1)) + 1 : static_cast<u128>(v.i);
          text = WithDecimal(ScaledText(neg, m, 4), loc);
          break;
        }
        case Value::Decimal:
          text = WithDecimal(ScaledText(v.dec.neg, v.dec.mant, v.dec.scale), loc);
          break;
        case Value::Date:
          if (FAILED(hr = DateToText(v.d, loc, text))) return hr;
          break;
        case Value::Str:
          // Text is copied whole, including characters after an embedded NUL.
          text = v.s;
          break;
        default:
          return DISP_E_TYPEMISMATCH;
      }
      BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (!b) return E_OUTOFMEMORY;
      out.vt = VT_BSTR, out.bstrVal = b;
      return S_OK;
    }
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    default:
      // Other targets, such as VT_VARIANT or VT_RECORD, fail with DISP_E_BADVARTYPE.
      return DISP_E_BADVARTYPE;
  }
}

// The source as R4 text uses 7 significant digits, not 15.
// A null reference is not R4 here: reading it fails with E_INVALIDARG.
bool IsR4(const VARIANT& v) {
  // Follows the same reference rules as Read, so only a source that Read would accept as R4 takes
  // this path.
  if (v.vt == VT_R4) return true;
  if (v.vt == (VT_R4 | VT_BYREF)) return v.pfltVal != nullptr;
  return v.vt == (VT_VARIANT | VT_BYREF) && v.pvarVal && v.pvarVal->vt != (VT_VARIANT | VT_BYREF) &&
         IsR4(*v.pvarVal);
}
// Called only after IsR4 returned true, which already proved that every pointer followed here is
// non-null.
float R4Of(const VARIANT& v) {
  if (v.vt == VT_R4) return v.fltVal;
  if (v.vt == (VT_R4 | VT_BYREF)) return *v.pfltVal;
  return R4Of(*v.pvarVal);
}

}  // namespace

// The result is built in a local VARIANT. dst is cleared and overwritten only after success, so
// dst may be the same VARIANT as src.
HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID lcid, USHORT flags, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  Locale loc = LocaleOf(lcid);
  VARIANT result;
  VariantInit(&result);
  HRESULT hr;
  VARTYPE srcBase = src->vt & ~VT_BYREF;
  if (vt & VT_ARRAY) {
    // An array target may carry only VT_ARRAY and an element type. Its source must have the same
    // type, and it is copied by VariantCopyInd with no conversion of elements.
    if (vt & ~(VT_ARRAY | VT_TYPEMASK)) return DISP_E_BADVARTYPE;
    if (srcBase != vt) return DISP_E_TYPEMISMATCH;
    if (FAILED(hr = VariantCopyInd(&result, src))) return hr;
  } else if (vt & ~VT_TYPEMASK) {
    // Any other flag on the target, such as VT_BYREF, is refused.
    return DISP_E_BADVARTYPE;
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    // An interface target accepts only an interface source. QueryInterface returns a new reference
    // that result owns, and clearing the view releases the copy's reference.
    if (srcBase != VT_UNKNOWN && srcBase != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    VARIANT view;
    VariantInit(&view);
    if (FAILED(hr = VariantCopyInd(&view, src))) return hr;
    if (!view.punkVal) {
      result.vt = vt;  // a null interface stays null
    } else {
      void* p = nullptr;
      hr = view.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &p);
      if (FAILED(hr) || !p) {
        VariantClear(&view);
        return DISP_E_TYPEMISMATCH;
      }
      result.vt = vt;
      result.punkVal = static_cast<IUnknown*>(p);
    }
    VariantClear(&view);
  } else if (vt == VT_BSTR && IsR4(*src)) {
    // An R4 uses 7 significant digits, so 0.1f reads "0.1"; widened to 15 digits it would read
    // "0.100000001490116".
    std::u16string text = RealText(R4Of(*src), 7, loc);
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b) return E_OUTOFMEMORY;
    result.vt = VT_BSTR, result.bstrVal = b;
  } else {
    Value value;
    if (FAILED(hr = Read(*src, value))) return hr;
    if (FAILED(hr = Convert(value, loc, flags, vt, result))) return hr;
  }
  // Only now is dst touched: on failure it is left as it was.
  if (FAILED(hr = VariantClear(dst))) {
    VariantClear(&result);
    return hr;
  }
  *dst = result;
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  // LocaleOf takes its table entry from the low 16 bits of LOCALE_USER_DEFAULT.
  return VariantChangeTypeEx(dst, src, LOCALE_USER_DEFAULT, flags, vt);
}

HRESULT VarCyFromR8(double in, CY* out) {
  if (!out) return E_INVALIDARG;
  VARIANT s, d;
  VariantInit(&s);
  s.vt = VT_R8, s.dblVal = in;
  VariantInit(&d);
  // Locale 0 selects the default entry. The double is scaled by 10000 and rounded in AsCy.
  HRESULT hr = VariantChangeTypeEx(&d, &s, 0, 0, VT_CY);
  if (SUCCEEDED(hr)) *out = d.cyVal;
  return hr;
}

HRESULT VarR8FromCy(CY in, double* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<double>(in.int64) / 10000.0;
  return S_OK;
}

HRESULT VarCyCmpR8(CY left, double right) {
  CY r;
  HRESULT hr = VarCyFromR8(right, &r);
  if (FAILED(hr)) return hr;
  // right is first rounded to four decimals, so 1.00004 compares equal to a CY of 1.0000. A right
  // value out of CY range returns the failure HRESULT instead of a VARCMP value.
  return left.int64 < r.int64 ? VARCMP_LT : left.int64 > r.int64 ? VARCMP_GT : VARCMP_EQ;
}

HRESULT VarBstrFromR8(double in, LCID lcid, ULONG flags, BSTR* out) {
  if (!out) return E_INVALIDARG;
  VARIANT s, d;
  VariantInit(&s);
  s.vt = VT_R8, s.dblVal = in;
  VariantInit(&d);
  HRESULT hr = VariantChangeTypeEx(&d, &s, lcid, static_cast<USHORT>(flags), VT_BSTR);
  *out = SUCCEEDED(hr) ? d.bstrVal : nullptr;
  return hr;
}

HRESULT VarR8FromStr(LPCOLESTR in, LCID lcid, ULONG flags, double* out) {
  if (!in || !out) return E_INVALIDARG;
  VARIANT s, d;
  VariantInit(&s);
  // SysAllocString copies the text up to its first NUL. The temporary BSTR is freed after the
  // conversion, and d holds a VT_R8, which owns nothing.
  BSTR b = SysAllocString(in);
  if (!b) return E_OUTOFMEMORY;
  s.vt = VT_BSTR, s.bstrVal = b;
  VariantInit(&d);
  HRESULT hr = VariantChangeTypeEx(&d, &s, lcid, static_cast<USHORT>(flags), VT_R8);
  if (SUCCEEDED(hr)) *out = d.dblVal;
  SysFreeString(b);
  return hr;
}
