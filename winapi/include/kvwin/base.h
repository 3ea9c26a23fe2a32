// Win32 base types, status codes and the per-thread last error.
//
// The plug-ins are written against the Win32 names; this header gives them
// the same names with the Windows x64 widths on Linux: LONG and ULONG are 32
// bits (not the 64-bit `long` of LP64), WCHAR is UTF-16 (char16_t), WPARAM,
// LPARAM and the *_PTR types are pointer-sized. Every name is a real type,
// constant or inline function; no macro renames anything.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling-convention markers of COM method declarations; empty on this
// platform (there is one calling convention).
#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

using BOOL = int;
using BOOLEAN = std::uint8_t;
using BYTE = std::uint8_t;
using CHAR = char;
using UCHAR = unsigned char;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using INT = int;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORDLONG = std::uint64_t;
using INT8 = std::int8_t;
using UINT8 = std::uint8_t;
using INT16 = std::int16_t;
using UINT16 = std::uint16_t;
using INT32 = std::int32_t;
using UINT32 = std::uint32_t;
using INT64 = std::int64_t;
using UINT64 = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using WCHAR = char16_t;
using OLECHAR = char16_t;

using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LCID = DWORD;
using LANGID = WORD;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using LPHANDLE = HANDLE*;
using HLOCAL = void*;
using HGLOBAL = void*;
// An incomplete tag type, so HWND is a pointer type of its own that does not convert to or from
// HANDLE or HINSTANCE without a cast.
struct HWND__;
using HWND = HWND__*;
// Same pattern for module handles; HMODULE is an alias of HINSTANCE, not a separate type, so the
// two mix freely.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPBOOL = BOOL*;
using LPBYTE = BYTE*;
using LPWORD = WORD*;
using LPDWORD = DWORD*;
using LPLONG = LONG*;
using PLONG = LONG*;

// Some C headers define TRUE and FALSE as macros with these values.
#ifndef TRUE
inline constexpr BOOL TRUE = 1;
#endif
#ifndef FALSE
inline constexpr BOOL FALSE = 0;
#endif

// A plain aggregate in the Win32 field order; with DWORD and BOOL fixed at 32 bits, only the
// descriptor pointer is pointer-sized.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// LONG keeps both coordinates 32 bits here too, so the struct is 8 bytes as on Windows x64.
struct POINT {
  LONG x;
  LONG y;
};

// ---------------------------------------------------------------------------
// HRESULT helpers. Bit 31 set means failure; success codes may be non-zero.

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// Together with SUCCEEDED this tests only the sign bit, so S_FALSE and CO_S_NOTALLINTERFACES count
// as success.
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The low 16 bits; for E_INVALIDARG (0x80070057) this gives 0x0057, which is 87,
// ERROR_INVALID_PARAMETER.
inline constexpr WORD HRESULT_CODE(HRESULT hr) { return static_cast<WORD>(hr & 0xFFFF); }
// hr is signed, so the shift copies the sign bit in; the 0x1FFF mask drops those copies and keeps
// bits 16 to 28, e.g. 0x80070057 gives 7, FACILITY_WIN32.
inline constexpr int HRESULT_FACILITY(HRESULT hr) { return (hr >> 16) & 0x1FFF; }
// For a negative hr the arithmetic shift gives -1, and the mask turns that into 1; any
// non-negative hr gives 0.
inline constexpr int HRESULT_SEVERITY(HRESULT hr) { return (hr >> 31) & 1; }
// The shifts are done on unsigned values, so sev << 31 is defined; fac and code are not masked,
// and a fac above 13 bits or a code above 16 bits overlaps the neighbouring field. MAKE_HRESULT(1,
// 7, 5) is 0x80070005, E_ACCESSDENIED.
inline constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code) {
  return static_cast<HRESULT>((sev << 31) | (fac << 16) | code);
}
inline constexpr int FACILITY_WIN32 = 7;
// The 0x8004xxxx codes below (CLASS_E_, REGDB_E_, CO_E_NOTINITIALIZED, CO_E_CLASSSTRING,
// CONNECT_E_) carry this facility; DISP_E_ codes carry 2 and RPC_E_ codes 1.
inline constexpr int FACILITY_ITF = 4;
inline constexpr int FACILITY_DISPATCH = 2;
inline constexpr int FACILITY_RPC = 1;
// A Win32 error code as an HRESULT (0 stays S_OK).
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) {
  // A value that is 0, or that already has bit 31 set and so reads as a negative HRESULT, passes
  // through unchanged. Any other value keeps its low 16 bits under facility 7 with the failure
  // bit: 5 becomes 0x80070005, and 1722 (0x6BA) becomes 0x800706BA.
  return static_cast<HRESULT>(err) <= 0 ? static_cast<HRESULT>(err)
                                        : static_cast<HRESULT>((err & 0xFFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// Success codes.
inline constexpr HRESULT S_OK = 0;
// A success code that is not S_OK, so code that compares with S_OK rather than using SUCCEEDED
// treats it as a failure.
inline constexpr HRESULT S_FALSE = 1;
// Positive, so SUCCEEDED holds; CoCreateInstanceEx returns it when only some MULTI_QI entries got
// their interface.
inline constexpr HRESULT CO_S_NOTALLINTERFACES = 0x00080012;
// General failures.
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// This code and the three after it are HRESULT_FROM_WIN32 of ERROR_ACCESS_DENIED (5),
// ERROR_INVALID_HANDLE (6), ERROR_OUTOFMEMORY (14) and ERROR_INVALID_PARAMETER (87).
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// Class registry and activation.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
// Facility 8, unlike the facility-4 activation codes around it.
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
inline constexpr HRESULT RPC_E_SERVERFAULT = static_cast<HRESULT>(0x80010105u);
inline constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);
inline constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010Eu);
// Connection points.
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
// Facility 4, code 0x201; the CONNECT_E_ codes are consecutive from 0x200.
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = static_cast<HRESULT>(0x80040203u);
// OLE Automation.
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
// Facility 2 like every DISP_E_ code; TYPE_E_TYPEMISMATCH below shares that facility with code
// 0x8CA0.
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000Du);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT DISP_E_DIVBYZERO = static_cast<HRESULT>(0x80020012u);
inline constexpr HRESULT TYPE_E_TYPEMISMATCH = static_cast<HRESULT>(0x80028CA0u);
// Win32 errors seen as HRESULTs.
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BAu);

// Win32 error codes (GetLastError).
inline constexpr DWORD ERROR_SUCCESS = 0;
// The same value as ERROR_SUCCESS, so either name compares equal to a GetLastError of 0.
inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
// The DWORD form of the code whose HRESULT form is RPC_S_SERVER_UNAVAILABLE:
// HRESULT_FROM_WIN32(1722) gives 0x800706BA.
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE_CODE = 1722;

// The calling thread's last error. Each thread has its own, 0 at start.
DWORD GetLastError();
// Overwrites only the calling thread's value; GetLastError on that thread then returns err until
// the next SetLastError there.
void SetLastError(DWORD err);
