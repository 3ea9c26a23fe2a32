// OLE Automation: BSTR, VARIANT, SAFEARRAY, CY, DECIMAL, DATE and the
// conversions between them.
//
// BSTR: UTF-16 text with a 32-bit byte length stored just before the first
// character and a terminating 0 after the last; it may hold embedded NULs.
// A null BSTR is the empty text. BSTRs come from SysAlloc* and go back with
// SysFreeString.
//
// Locales: conversions that involve text use the number formats of the
// given LCID: 1033 (English, United States; also for 0, LOCALE_USER_DEFAULT,
// LOCALE_SYSTEM_DEFAULT and any unknown id), 2057 (English, UK), 1031
// (German), 1036 (French).
#pragma once

#include "kvwin/base.h"
#include "kvwin/com.h"

using BSTR = OLECHAR*;
using LPBSTR = BSTR*;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using DATE = double;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Currency: a 64-bit integer count of 1/10000 units.
union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};
using CURRENCY = CY;

// 96-bit unsigned integer scaled by 10^-scale (scale 0..28), with a sign.
struct DECIMAL {
  USHORT wReserved;
  BYTE scale;
  BYTE sign;  // DECIMAL_NEG (0x80) for negative
  ULONG Hi32;
  ULONGLONG Lo64;
};
inline constexpr BYTE DECIMAL_NEG = 0x80;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_FILETIME = 64,
  VT_CLSID = 72,
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_ILLEGAL = 0xFFFF,
  VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

// rgsabound holds cDims entries stored last dimension first, as on Windows
// (rgsabound[cDims - 1] is dimension 1); for one dimension that is
// rgsabound[0]. Elements are stored with the first dimension varying fastest.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

struct VARIANT;
using LPVARIANT = VARIANT*;
using VARIANTARG = VARIANT;

struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        struct {
          PVOID pvRecord;
          PVOID pRecInfo;
        } brecVal;
      };
    };
    DECIMAL decVal;  // overlays the whole VARIANT; its wReserved is vt
  };
};
static_assert(sizeof(VARIANT) == 24, "VARIANT has the Windows x64 layout");

// ---------------------------------------------------------------------------
// BSTR

// Copy of a 0-terminated text; null for a null text or no memory.
BSTR SysAllocString(const OLECHAR* text);
// len characters (embedded NULs kept) plus a terminator; with a null text the
// characters are left zeroed for the caller to fill. Null on no memory.
BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
// len bytes (may be odd) from a narrow buffer, uninterpreted.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT len);
// Replaces *bstr with a new copy; FALSE (and *bstr unchanged) on no memory.
BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text);
BOOL SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT len);
void SysFreeString(BSTR bstr);  // null accepted
UINT SysStringLen(BSTR bstr);  // characters, embedded NULs included; 0 for null
UINT SysStringByteLen(BSTR bstr);

// ---------------------------------------------------------------------------
// VARIANT

void VariantInit(VARIANTARG* v);  // VT_EMPTY
// Frees what the VARIANT owns (BSTR, SAFEARRAY, interface reference) and
// makes it VT_EMPTY. DISP_E_BADVARTYPE (and v unchanged) for an unknown type;
// DISP_E_ARRAYISLOCKED for an array still locked.
HRESULT VariantClear(VARIANTARG* v);
// Clears dst, then copies src deeply (new BSTR, copied SAFEARRAY, AddRef on
// interfaces; a BYREF is copied as the reference). dst is VT_EMPTY on failure.
HRESULT VariantCopy(VARIANTARG* dst, const VARIANTARG* src);
// Copies with BYREF resolved to the value. DISP_E_BADVARTYPE for a null
// reference, E_INVALIDARG for a VARIANT reference to another VARIANT reference.
HRESULT VariantCopyInd(VARIANT* dst, const VARIANTARG* src);

inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;  // BOOL <-> "True"/"False" text
inline constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
inline constexpr USHORT VARIANT_LOCALBOOL = 0x10;  // the same, in the locale's words (English here)

// Converts src to type vt into dst (src and dst may be the same VARIANT).
// Scalars among EMPTY, I1, I2, I4, I8, UI1, UI2, UI4, UI8, INT, UINT, R4, R8,
// CY, DATE, BSTR, BOOL and DECIMAL convert into one another: floating values
// to integers round half to even; a value outside the target's range gives
// DISP_E_OVERFLOW; text that does not parse gives DISP_E_TYPEMISMATCH; a
// BOOL true is -1 as a number, and its text is "-1" ("True" with
// VARIANT_ALPHABOOL or VARIANT_LOCALBOOL); a BOOL from text accepts
// "True"/"False" (any case) or a number. VT_NULL converts only to VT_NULL; anything to VT_EMPTY gives
// VT_EMPTY; interfaces and arrays only to their own type; a BYREF source is
// read through (E_INVALIDARG for a null reference or a VARIANT reference to
// another VARIANT reference). Numbers in text follow the locale. On failure
// dst is left unchanged (when it is not src).
HRESULT VariantChangeTypeEx(VARIANTARG* dst, const VARIANTARG* src, LCID lcid, USHORT flags, VARTYPE vt);
HRESULT VariantChangeType(VARIANTARG* dst, const VARIANTARG* src, USHORT flags, VARTYPE vt);

inline constexpr HRESULT VARCMP_LT = 0;
inline constexpr HRESULT VARCMP_EQ = 1;
inline constexpr HRESULT VARCMP_GT = 2;
inline constexpr HRESULT VARCMP_NULL = 3;
// Compares a currency value with a double: VARCMP_LT, VARCMP_EQ or VARCMP_GT.
HRESULT VarCyCmpR8(CY left, double right);
HRESULT VarCyFromR8(double in, CY* out);
HRESULT VarR8FromCy(CY in, double* out);
// DATE from a double: S_OK within the COM date range (1 January 100 to
// 31 December 9999), else DISP_E_OVERFLOW.
HRESULT VarDateFromR8(double in, DATE* out);
HRESULT VarBstrFromR8(double in, LCID lcid, ULONG flags, BSTR* out);
HRESULT VarR8FromStr(LPCOLESTR in, LCID lcid, ULONG flags, double* out);

// DATE: days since 30 December 1899; the fraction is the time of day, also
// for negative dates (-1.25 is 29 December 1899, 06:00).
struct SYSTEMTIME;
// To the nearest second (milliseconds 0), as OLE Automation does. FALSE for a
// DATE outside the COM date range.
INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* st);
// Ignores wMilliseconds and wDayOfWeek. FALSE for fields out of range (year
// 100..9999, month 1..12, day within the month, hour < 24, minute and
// second < 60).
INT SystemTimeToVariantTime(const SYSTEMTIME* st, DOUBLE* vtime);

// ---------------------------------------------------------------------------
// SAFEARRAY

// Creates an array of element type vt (I1, I2, I4, I8, UI1, UI2, UI4, UI8,
// INT, UINT, R4, R8, CY, DATE, BSTR, BOOL, ERROR, DECIMAL, VARIANT, UNKNOWN,
// DISPATCH) with zeroed elements. Null for another type, 0 dimensions, a
// size that overflows, or no memory.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements (BSTRs, VARIANTs, interface references) and the array.
// DISP_E_ARRAYISLOCKED while locked (nothing is freed); null is S_OK.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
// Locks the array and gives its data; each access needs its unaccess.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// indices has one entry per dimension, dimension 1 first. Get copies
// out (a new BSTR, a copied VARIANT, an AddRef'd interface); Put copies in,
// freeing the old element. DISP_E_BADINDEX for an index outside the bounds.
// For BSTR arrays Put takes a BSTR; for interface arrays the pointer; for
// VARIANT arrays a VARIANT*; else a pointer to the value.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* out);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* in);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** out);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// nDim is 1-based. DISP_E_BADINDEX for a dimension that does not exist.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* lbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* ubound);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
