// Text conversion, string helpers, system message texts and local memory.
//
// Code pages: CP_ACP, CP_OEMCP, CP_THREAD_ACP and CP_UTF8 are all UTF-8
// here; wide text is UTF-16.
#pragma once

#include "kvwin/base.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_PRECOMPOSED = 0x1;
inline constexpr DWORD MB_COMPOSITE = 0x2;
inline constexpr DWORD MB_USEGLYPHCHARS = 0x4;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
inline constexpr DWORD WC_DISCARDNS = 0x10;
inline constexpr DWORD WC_SEPCHARS = 0x20;
inline constexpr DWORD WC_DEFAULTCHAR = 0x40;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
inline constexpr DWORD WC_COMPOSITECHECK = 0x200;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

// Converts cbMulti bytes (-1: up to and including the terminator) into wide
// characters. With cchWide 0 returns the characters needed. Returns the
// characters written, or 0 with the last error: ERROR_INSUFFICIENT_BUFFER
// when the output does not fit (the buffer's content is then undefined),
// ERROR_INVALID_PARAMETER for a null input or an unknown code page,
// ERROR_NO_UNICODE_TRANSLATION for invalid input with MB_ERR_INVALID_CHARS
// (without it invalid bytes become U+FFFD). The ANSI code pages (CP_ACP,
// CP_OEMCP, CP_THREAD_ACP) also accept MB_PRECOMPOSED, MB_COMPOSITE and
// MB_USEGLYPHCHARS, which change nothing; other flags fail with
// ERROR_INVALID_FLAGS.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multi, int cbMulti, LPWSTR wide, int cchWide);
// Mirror image. A lone surrogate cannot be encoded: it becomes U+FFFD (or
// fails with WC_ERR_INVALID_CHARS). For CP_UTF8, as on Windows, defaultChar
// and usedDefault must be null (ERROR_INVALID_PARAMETER otherwise) and the
// only flag is WC_ERR_INVALID_CHARS. The ANSI code pages take them as
// Windows does: the lone surrogate becomes the text of defaultChar when one
// is given, *usedDefault says whether that happened, and the flags
// WC_COMPOSITECHECK, WC_DISCARDNS, WC_SEPCHARS, WC_DEFAULTCHAR and
// WC_NO_BEST_FIT_CHARS change nothing (WC_ERR_INVALID_CHARS is kept).
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR multi, int cbMulti,
                        LPCSTR defaultChar, LPBOOL usedDefault);

int lstrlenW(LPCWSTR s);  // 0 for null
int lstrlenA(LPCSTR s);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
// Case-insensitive (ASCII letters) compares: <0, 0, >0.
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
size_t wcslen16(const WCHAR* s);

// The C library's wide-string functions take wchar_t (32 bits here); these
// overloads give code written for 16-bit WCHAR the same names.
using errno_t = int;
inline size_t wcslen(const WCHAR* s) { return wcslen16(s); }
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n);  // pads with 0, may leave dst unterminated
WCHAR* wcscat(WCHAR* dst, const WCHAR* src);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
// Bounded forms: 0 on success; on a null argument or a too small buffer
// (size counts the terminator) they set dst[0] = 0 when they can and return
// EINVAL or ERANGE.
errno_t wcscpy_s(WCHAR* dst, size_t size, const WCHAR* src);
errno_t wcsncpy_s(WCHAR* dst, size_t size, const WCHAR* src, size_t count);
errno_t wcscat_s(WCHAR* dst, size_t size, const WCHAR* src);
// malloc'd copy (free with free); null for null or no memory.
WCHAR* _wcsdup(const WCHAR* s);

// Local memory (FormatMessageW's allocated buffers). LocalFree returns null
// on success.
inline constexpr UINT LMEM_FIXED = 0x0;
inline constexpr UINT LMEM_ZEROINIT = 0x40;
inline constexpr UINT LPTR = 0x40;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL mem);

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x0400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x0800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x00FF;
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
inline constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>((sub << 10) | primary); }

// The system's text for an HRESULT or Win32 error code (FROM_SYSTEM; a
// FACILITY_WIN32 HRESULT also finds its Win32 code's text), ending in "\r\n".
// With ALLOCATE_BUFFER, `buffer` is really an LPWSTR* that receives a
// LocalAlloc'd text (the caller frees it with LocalFree) and `size` is the
// minimum to allocate; otherwise buffer has room for `size` characters.
// Inserts are never expanded (the table has none). Returns the characters
// stored without the terminator, or 0 with ERROR_MR_MID_NOT_FOUND for a code
// without a text (so the caller's fallback applies), ERROR_INSUFFICIENT_BUFFER
// when it does not fit, ERROR_INVALID_PARAMETER without FROM_SYSTEM.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments);
