// UTF-8 <-> UTF-16, string compares, local memory and system message texts.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "kvwin/text.h"

namespace {

// Every ANSI and OEM code page is treated as UTF-8; callers reject any other code page with
// ERROR_INVALID_PARAMETER.
bool IsUtf8CodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8; }

constexpr DWORD kAnsiMbFlags = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS;
constexpr DWORD kAnsiWcFlags =
    WC_ERR_INVALID_CHARS | WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS;

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i..n); advances i. Returns false for an
// invalid sequence (i then moves past one byte).
bool DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i, char32_t& cp) {
  // Bytes below 0x80 stand for themselves. The lead byte's high bits give the sequence length, and
  // its low bits start the code point.
  unsigned char b = s[i];
  if (b < 0x80) {
    cp = b;
    ++i;
    return true;
  }
  int len;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // A sequence cut off by the end of the input is invalid.
  if (i + len > n) {
    ++i;
    return false;
  }
  // Each continuation byte must be 10xxxxxx and adds six bits. For C3 A9 this gives (0x03 << 6) |
  // 0x29 = 0xE9.
  for (int k = 1; k < len; ++k) {
    unsigned char c = s[i + k];
    if ((c & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms are rejected here, such as C0 80 decoding to 0, which is below the 0x80
  // minimum. So are values above U+10FFFF and encoded surrogates. Each invalid case advances by
  // one byte, so every bad byte yields its own replacement character.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += len;
  return true;
}

// Callers pass only values up to U+10FFFF, which fit the four-byte form.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whole conversions; `bad` reports an invalid sequence or lone surrogate.
std::u16string Utf8To16(const char* s, std::size_t n, bool& bad) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 input has bytes, so this reservation suffices.
  out.reserve(n);
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    char32_t cp;
    if (!DecodeUtf8(u, n, i, cp)) {
      bad = true;
      cp = kReplacement;
    }
    // Code points above the BMP become a surrogate pair. U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D then DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// A lone surrogate becomes `replacement` when given, else U+FFFD.
std::string Utf16To8(const char16_t* s, std::size_t n, bool& bad, const char* replacement = nullptr) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    // A high surrogate is combined only when a low surrogate directly follows it. Everything else
    // in D800–DFFF counts as lone.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      bad = true;
      if (replacement) {
        // The replacement text is inserted as given, not as UTF-8 validated against anything.
        out += replacement;
        continue;
      }
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// Folds ASCII letters only; every other value, including non-ASCII characters, is compared as is.
int Fold(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

namespace kvwin::detail {
std::u16string ToU16(std::string_view utf8) {
  bool bad = false;
  // Invalid input becomes U+FFFD silently, since `bad` is dropped.
  return Utf8To16(utf8.data(), utf8.size(), bad);
}
std::string ToUtf8(std::u16string_view utf16) {
  bool bad = false;
  return Utf16To8(utf16.data(), utf16.size(), bad);
}
}  // namespace kvwin::detail

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multi, int cbMulti, LPWSTR wide, int cchWide) {
  if (!multi || !IsUtf8CodePage(codePage) || cbMulti == 0 || cbMulti < -1 || cchWide < 0 ||
      (cchWide > 0 && !wide)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The ANSI code pages take the composition flags of Windows (nothing to
  // compose in UTF-8); CP_UTF8 takes only MB_ERR_INVALID_CHARS.
  DWORD allowed = MB_ERR_INVALID_CHARS | (codePage == CP_UTF8 ? 0 : kAnsiMbFlags);
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1, the terminator is converted too, so the returned count includes it. With an explicit
  // length, no terminator is added.
  std::size_t n = cbMulti == -1 ? std::strlen(multi) + 1 : static_cast<std::size_t>(cbMulti);
  bool bad = false;
  std::u16string w = Utf8To16(multi, n, bad);
  if (bad && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // A zero `cchWide` only reports the needed size. When the buffer is too small, nothing is
  // written, because the whole string is converted first.
  if (cchWide == 0) return static_cast<int>(w.size());
  if (w.size() > static_cast<std::size_t>(cchWide)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, w.data(), w.size() * sizeof(WCHAR));
  return static_cast<int>(w.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR multi, int cbMulti,
                        LPCSTR defaultChar, LPBOOL usedDefault) {
  // CP_UTF8 refuses a default character as on Windows; the ANSI code pages
  // take one (and the report of its use) with their flags.
  bool utf8 = codePage == CP_UTF8;
  if (!wide || !IsUtf8CodePage(codePage) || cchWide == 0 || cchWide < -1 || cbMulti < 0 ||
      (cbMulti > 0 && !multi) || (utf8 && (defaultChar || usedDefault))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags & ~(utf8 ? WC_ERR_INVALID_CHARS : kAnsiWcFlags)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // As in MultiByteToWideChar, -1 counts and converts the terminating null.
  std::size_t n = cchWide == -1 ? wcslen16(wide) + 1 : static_cast<std::size_t>(cchWide);
  bool bad = false;
  std::string m = Utf16To8(wide, n, bad, defaultChar);
  if (bad && (flags & WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Set exactly when some lone surrogate was met, whether the default character or U+FFFD was
  // written for it.
  if (usedDefault) *usedDefault = bad ? TRUE : FALSE;
  if (cbMulti == 0) return static_cast<int>(m.size());
  if (m.size() > static_cast<std::size_t>(cbMulti)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(multi, m.data(), m.size());
  return static_cast<int>(m.size());
}

size_t wcslen16(const WCHAR* s) {
  // A null string counts as empty.
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
int wcscmp(const WCHAR* a, const WCHAR* b) { return wcsncmp(a, b, static_cast<size_t>(-1)); }
// Compares raw WCHAR units, with no case or locale rules, and returns only -1, 0 or 1.
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
  // memmove allows the source and destination to overlap.
  std::memmove(dst, src, (wcslen16(src) + 1) * sizeof(WCHAR));
  return dst;
}
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  // Pads the rest with zeros. When `src` is at least `n` long, `dst` ends unterminated.
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}
WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
  wcscpy(dst + wcslen16(dst), src);
  return dst;
}
// Searching for 0 returns the terminator's address, because the match test comes first.
const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (*s == 0) return nullptr;
  }
}
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }
errno_t wcsncpy_s(WCHAR* dst, size_t size, const WCHAR* src, size_t count) {
  if (!dst || size == 0) return EINVAL;
  if (!src) {
    dst[0] = 0;
    return EINVAL;
  }
  size_t n = wcslen16(src);
  if (count < n) n = count;
  // Needs room for `n` characters plus a terminator. With size 4 and source "hello", 6 > 4 gives
  // ERANGE and an empty `dst`.
  if (n + 1 > size) {
    dst[0] = 0;
    return ERANGE;
  }
  std::memmove(dst, src, n * sizeof(WCHAR));
  dst[n] = 0;
  return 0;
}
errno_t wcscpy_s(WCHAR* dst, size_t size, const WCHAR* src) {
  return wcsncpy_s(dst, size, src, static_cast<size_t>(-1));
}
errno_t wcscat_s(WCHAR* dst, size_t size, const WCHAR* src) {
  if (!dst || size == 0) return EINVAL;
  size_t used = 0;
  while (used < size && dst[used]) ++used;
  if (used == size) {
    dst[0] = 0;
    return EINVAL;
  }
  // A failed append empties the whole string, not only the appended part.
  return wcscpy_s(dst + used, size - used, src) == 0 ? 0 : (dst[0] = 0, ERANGE);
}
WCHAR* _wcsdup(const WCHAR* s) {
  if (!s) return nullptr;
  size_t bytes = (wcslen16(s) + 1) * sizeof(WCHAR);
  // Allocated with malloc, so it must be released with free.
  auto* copy = static_cast<WCHAR*>(std::malloc(bytes));
  if (copy) std::memcpy(copy, s, bytes);
  return copy;
}

int lstrlenW(LPCWSTR s) { return static_cast<int>(wcslen16(s)); }
int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

int _strnicmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The casts to unsigned char make bytes above 0x7F sort after ASCII. The result is the
    // difference of the folded values, not just its sign.
    int ca = Fold(static_cast<unsigned char>(a[i])), cb = Fold(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}
int _stricmp(const char* a, const char* b) { return _strnicmp(a, b, static_cast<size_t>(-1)); }
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int ca = Fold(a[i]), cb = Fold(b[i]);
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
  return 0;
}
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, static_cast<size_t>(-1)); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  // Null is compared as an empty string, and the result is reduced to -1, 0 or 1.
  int r = _wcsicmp(a ? a : u"", b ? b : u"");
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // A zero-byte request still returns a distinct non-null block. Flags other than LMEM_ZEROINIT
  // have no effect, and the handle is the pointer itself.
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (flags & LMEM_ZEROINIT) std::memset(p, 0, bytes ? bytes : 1);
  return p;
}
HLOCAL LocalFree(HLOCAL mem) {
  // Always returns null, which callers treat as success. A null handle is accepted too.
  std::free(mem);
  return nullptr;
}

namespace {

struct MessageText {
  DWORD code;
  const char16_t* text;
};

// System texts for the codes this system meets. Win32 codes are looked up
// also for their FACILITY_WIN32 HRESULTs.
constexpr MessageText kMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough memory resources are available to process this command."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {87, u"The parameter is incorrect."},
    {122, u"The data area passed to a system call is too small."},
    {183, u"Cannot create a file when that file already exists."},
    {1004, u"Invalid flags."},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1400, u"Invalid window handle."},
    {1444, u"Invalid thread identifier."},
    {1460, u"This operation returned because the timeout period expired."},
    {1722, u"The RPC server is unavailable."},
    {1816, u"Not enough quota is available to process this command."},
    {0x00080012, u"Not all the requested interfaces were available"},
    {0x8000FFFF, u"Catastrophic failure"},
    {0x80004001, u"Not implemented"},
    {0x80004002, u"No such interface supported"},
    {0x80004003, u"Invalid pointer"},
    {0x80004004, u"Operation aborted"},
    {0x80004005, u"Unspecified error"},
    {0x80010105, u"The server threw an exception."},
    {0x80010106, u"Cannot change thread mode after it is set."},
    {0x80010108, u"The object invoked has disconnected from its clients."},
    {0x8001010E, u"The application called an interface that was marshalled for a different thread."},
    {0x8001011F, u"This operation returned because the timeout period expired."},
    {0x80020003, u"Member not found."},
    {0x80020005, u"Type mismatch."},
    {0x80020008, u"Bad variable type."},
    {0x80020009, u"Exception occurred."},
    {0x8002000A, u"Out of present range."},
    {0x8002000B, u"Invalid index."},
    {0x8002000D, u"Memory is locked."},
    {0x80020012, u"Division by zero."},
    {0x80040110, u"Class does not support aggregation (or class object is remote)"},
    {0x80040111, u"ClassFactory cannot supply requested class"},
    {0x80040150, u"Could not read key from registry"},
    {0x80040154, u"Class not registered"},
    {0x80040200, u"Not connected."},
    {0x80040201, u"The connection point has reached its connection limit."},
    {0x80040202, u"The sink cannot connect to the connection point."},
    {0x800401F0, u"CoInitialize has not been called."},
    {0x800401F3, u"Invalid class string"},
    {0x80080005, u"Server execution failed"},
};

// An exact code is tried first. A code of the form 0x8007xxxx then falls back to its low 16 bits,
// so 0x80070005 finds "Access is denied."
const char16_t* FindMessage(DWORD code) {
  for (const auto& m : kMessages)
    if (m.code == code) return m.text;
  if ((code & 0xFFFF0000u) == 0x80070000u)
    for (const auto& m : kMessages)
      if (m.code == (code & 0xFFFF)) return m.text;
  return nullptr;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/, LPWSTR buffer,
                     DWORD size, void* /*arguments*/) {
  // Only system messages are served. Source, language and insert arguments are ignored.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = FindMessage(messageId);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // A line break is appended as on Windows. "Incorrect function." becomes 21 characters, which is
  // the returned count; the terminator is excluded.
  std::u16string full = std::u16string(text) + u"\r\n";
  DWORD n = static_cast<DWORD>(full.size());
  // Here `buffer` really receives an LPWSTR. The new block holds at least `size` characters and
  // must be released with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    DWORD chars = n + 1 > size ? n + 1 : size;
    auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, chars * sizeof(WCHAR)));
    if (!out) return 0;
    std::memcpy(out, full.c_str(), (n + 1) * sizeof(WCHAR));
    *reinterpret_cast<LPWSTR*>(buffer) = out;
    return n;
  }
  // Without allocation the buffer must also fit the terminator, so the example above needs `size`
  // of at least 22.
  if (size < n + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, full.c_str(), (n + 1) * sizeof(WCHAR));
  return n;
}
