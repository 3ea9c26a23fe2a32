// CConverter: conversions between COM values (VARIANT, SAFEARRAY, BSTR) and
// host arrays, and between the time representations of the host (serial
// date numbers, date vectors) and of Windows and COM (FILETIME, SYSTEMTIME,
// DATE).
//
// The class has no state; the client, group and item objects, the plug-in
// object and the event records derive from it and call the conversions on
// themselves. Every operation is safe from any thread (host thread and
// server threads alike); narrow texts are returned as owned strings.
//
// Serial date number: days counted from 1 January of year 0 (day 1), the
// fraction the time of day; proleptic Gregorian calendar, year 0 a leap
// year. 1 January 2000 is 730486; 30 December 1899, the origin of the COM
// DATE, is 693960 (kComDateOrigin).
//
// Host arrays made here follow the host's rules: outside a plug-in call the
// caller owns them.
#pragma once

#include <string>

#include "kvwin/win32.h"
#include "libvk.h"
#include "shared_bstr.h"
#include "velmora_ids.h"

class CConverter {
 public:
  virtual ~CConverter() = default;

  // Serial date number of the COM DATE origin, 30 December 1899.
  static constexpr double kComDateOrigin = 693960.0;
  // Identifier and text of the warning issued when a value is lost.
  static constexpr const char* kConversionFailedId = velmora_ids::kConversionFailed;
  static constexpr const char* kConversionFailedText =
      "One or more item value(s) could not be converted from VARIANT to vkArray successfully.";

  // ---- VARIANT to host array ---------------------------------------------

  // A new host array for a VARIANT. Scalars give 1x1 arrays of the matching
  // class (VT_I2 int16, VT_I4/VT_INT int32, VT_R4 single, VT_R8 double,
  // VT_I1 int8, VT_UI1 uint8, VT_UI2 uint16, VT_UI4/VT_UINT uint32, VT_I8
  // int64, VT_UI8 uint64, VT_BOOL logical true for any non-zero value); VT_CY
  // is changed in place to VT_R8 with the locale `lcid` and gives a double;
  // VT_DATE gives the serial date number as a double; VT_BSTR a char row.
  // One-dimensional arrays of those element types give 1xN rows (of CY a
  // double row of the values, left unchanged in `value`; of DATE a double
  // row of serial date numbers), of VT_BSTR a 1xN cell of char rows.
  // Anything else gives an empty 0x0 double. Raises no error of its own
  // (the host's out-of-memory error of array creation passes through,
  // leaving nothing allocated and the SAFEARRAY unlocked); when a value is
  // lost (a currency or date that does not convert, a currency or date
  // array with such an element, an array of other than one dimension or
  // with the wrong element size, an array that cannot be locked) the result
  // is an empty 0x0 double and the warning kConversionFailedId is issued.
  static vkArray variantToArray(VARIANT* value, LCID lcid);

  // A char row of a BSTR converted to the ANSI code page; a null BSTR gives
  // the empty char array.
  static vkArray bstrToCharArray(BSTR text);

  // ---- Host array to VARIANT ---------------------------------------------

  // Fills `out` (first initialised with VariantInit) from a host array.
  // Exactly one element makes a scalar, any other count (0 included) a
  // one-dimensional SAFEARRAY with lower bound 0 in storage order. By class:
  // cell (each element a char array) -> VT_ARRAY|VT_BSTR; logical -> VT_BOOL
  // with VARIANT_TRUE / VARIANT_FALSE; char -> one VT_BSTR of the whole text;
  // double, single, int8..uint64 -> VT_R8, VT_R4, VT_I1, VT_UI1, VT_I2,
  // VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8 and their arrays, or, when
  // `requested` is VT_DATE or VT_ARRAY|VT_DATE (either, whatever the element
  // count), DATE values (as serialToComDate converts them).
  // Returns true on failure (struct, void, function or unknown class; a
  // null array; a text that does not convert; a cell element that is no
  // char array; a logical or a date outside the COM date range for a date
  // requested); `out` is then VT_EMPTY
  // and owns nothing. Out of memory throws ComSupportError(E_OUTOFMEMORY)
  // with `out` VT_EMPTY.
  static bool arrayToVariant(VARIANT* out, VARTYPE requested, const vkArray_tag* value);

  // A new BSTR (the caller owns it) of a char array's whole text, through
  // the ANSI code page. Returns true on failure (no char array, or a text
  // that does not convert), *out then null. Out of memory throws
  // ComSupportError(E_OUTOFMEMORY).
  static bool charArrayToBstr(const vkArray_tag* value, BSTR* out);

  // ---- Type names ----------------------------------------------------------

  // VARTYPE of a host data-type name, ignoring case: "single", "double",
  // "logical", "int8", "int16", "int32", "int64", "uint8", "uint16",
  // "uint32", "uint64", "cell" (VT_EMPTY); with `comTypes` also "currency",
  // "char", "date". Any other name (and null) gives VT_UNKNOWN (13), an
  // invalid type.
  static VARTYPE typeNameToVarType(const char* name, bool comTypes);
  // Host class of a data-type name, ignoring case; double for any other name.
  static vkClassID typeNameToClassId(const char* name);

  // ---- Text ------------------------------------------------------------------

  // The narrow text (ANSI code page) of a 0-terminated wide text; "" for
  // null.
  static std::string toNarrow(const WCHAR* text);
  // Converts a 0-terminated text with its terminator into `buffer` of
  // `capacity` characters/bytes in `codePage`. Returns the buffer, or null
  // when either pointer is null or the conversion fails (the buffer then
  // holds an empty text when capacity allows).
  static WCHAR* narrowToWide(WCHAR* buffer, const char* text, int capacity, UINT codePage);
  static char* wideToNarrow(char* buffer, const WCHAR* text, int capacity, UINT codePage);
  // A new BSTR of the decimal text of a number; the caller owns it. Out of
  // memory throws ComSupportError(E_OUTOFMEMORY).
  static BSTR uint16ToBstr(unsigned short number);

  // ---- Values of the data-log file -------------------------------------------

  // A logged scalar value text into `out` (initialised to VT_EMPTY): "[]"
  // stays VT_EMPTY; "true"/"false" (any case) VT_BOOL; a number (the whole
  // text, blanks around it allowed) VT_R8; a text that begins and ends with a
  // single quote the VT_BSTR between the first and the last quote. Anything
  // else stays VT_EMPTY.
  static void parseScalar(const char* text, VARIANT* out);
  // The contents of a logged array (the text between its brackets) into
  // `out` (initialised to VT_EMPTY): single-quoted texts separated by commas
  // give VT_ARRAY|VT_BSTR; otherwise the first comma-separated token decides:
  // "true"/"false" gives VT_ARRAY|VT_BOOL, a number VT_ARRAY|VT_R8 (each
  // token read as a number, as much of it as is one, 0 for none). The empty
  // text and anything else stay VT_EMPTY.
  static void stringToVariant(const char* text, VARIANT* out);

  // ---- Time ------------------------------------------------------------------

  // Serial date number of a date; day, hour, minute and seconds roll over
  // arithmetically, and so does a month outside 1..12 (into the years). NaN
  // when a field is not finite or the year (after a month roll) lies beyond
  // the 32-bit range of the calendar arithmetic.
  static double dateToSerial(double year, double month, double day, double hour, double minute, double seconds);
  // Splits a serial date number. A whole part of 0 (before 1 January of
  // year 0), or a number that is not finite or beyond about 1.9e9 years,
  // gives no date: year, month and day 0. A non-finite number also gives
  // hour and minute 0 and NaN seconds, so the lost time stays visible; a
  // number beyond the years gives zero time. Seconds are not rounded.
  static void serialToParts(double serial, int& year, int& month, int& day, int& hour, int& minute,
                            double& seconds);
  // A new 1x6 double row [year month day hour minute seconds] of the same
  // split.
  static vkArray serialToDateVector(double serial);
  // Serial date number of a FILETIME's own clock (no zone change), to the
  // millisecond; 0 for a FILETIME out of the system's range.
  static double fileTimeToSerial(const FILETIME& ft);
  // A new 1x6 double row of a FILETIME's own clock, seconds with
  // milliseconds; zeros for a FILETIME out of range.
  static vkArray fileTimeToDateVector(const FILETIME& ft);
  // Serial date number of the local time now.
  static double localNowSerial();
  // Local time of a UTC FILETIME by the time-zone rules in force at that
  // instant (not by today's offset, as FileTimeToLocalFileTime on Windows);
  // what the callback sink converts item time stamps with. Returns false
  // (and *local untouched) for a FILETIME out of range.
  static bool fileTimeToLocal(const FILETIME& utc, FILETIME* local);
  // Local date "yyyy-MM-dd" and time "HH:mm:ss" texts of a UTC FILETIME,
  // local by the time-zone rules in force at that instant. Returns what
  // GetTimeFormatW returns (characters written with the terminator; 0 on
  // failure, the texts then being empty where capacity allows).
  static int fileTimeToLocalTexts(const FILETIME& utc, LCID lcid, WCHAR* dateText, WCHAR* timeText,
                                  int dateCapacity, int timeCapacity);
  // Serial date number of a data-log time text: "yyyymmddTHHMMss" with
  // each field in its range (the day within its month's length, seconds 00
  // to 60), then the end of the text or "." and one or more digits; the
  // seconds are rounded to the millisecond.
  // 0 for anything else, and for a time that falls past the year 9999.
  static double parseLogTime(const char* text);
  // The same over `length` bytes of `text` (no terminator needed).
  static double parseLogTime(const char* text, std::size_t length);

  // COM DATE to serial date number, to the millisecond (the same number as
  // the FILETIME of that instant gives; within the last half millisecond of
  // 31 December 9999, that day's last millisecond). Returns false when the
  // DATE is not finite or outside the COM date range.
  static bool comDateToSerial(DATE date, double* serial);
  // Serial date number to COM DATE, exactly: days from kComDateOrigin plus
  // the time of day, which a DATE before the origin counts forward from
  // midnight too (serial 693959.25, 29 December 1899 06:00, is -1.25, not
  // -0.75); such a date is given in that negative form, one on the origin's
  // day positive. Returns false (and *date untouched) for a number that is
  // not finite or names no instant from 1 January 100, 00:00, to the end of
  // 31 December 9999.
  static bool serialToComDate(double serial, DATE* date);
};
