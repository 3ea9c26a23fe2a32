// Code-page conversion, compares and system message texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "kvwin/win32.h"

namespace {

TEST(Text, Utf8RoundTripAndSizes) {
  const char* utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";  // "Grüße " + U+1F600
  // With a null buffer and size 0 the call only reports the needed size; a length of -1 counts the
  // terminator.
  int need = MultiByteToWideChar(CP_ACP, 0, utf8, -1, nullptr, 0);
  EXPECT_EQ(need, 9);  // 7 BMP characters + a surrogate pair... incl. terminator
  std::u16string wide(need, u'\0');
  // CP_THREAD_ACP converts the same way as CP_ACP, both as UTF-8 here.
  EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, utf8, -1, wide.data(), need), need);
  EXPECT_EQ(wide[2], u'\u00FC');
  // Index 6 is the first unit of the surrogate pair, after the five letters and the space.
  EXPECT_EQ(wide[6], 0xD83D);
  char back[32] = {};
  int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, back, sizeof back, nullptr, nullptr);
  // The round trip reproduces the exact bytes, so the count is the UTF-8 length plus the
  // terminator.
  EXPECT_EQ(n, static_cast<int>(std::strlen(utf8)) + 1);
  EXPECT_STREQ(back, utf8);
}

TEST(Text, TooSmallBufferFailsLikeWindows) {
  WCHAR w[3];
  SetLastError(0);
  // "abcd" with its terminator needs 5 wide characters against 3, so the call returns 0 and sets
  // the last error.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, w, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char m[2];
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00FC", -1, m, 2, nullptr, nullptr), 0);  // needs 3 bytes
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  BOOL used;
  // For CP_UTF8 a default character or used flag is not allowed, so the call fails with
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -1, m, 2, "?", &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Text, InvalidInput) {
  WCHAR w[8];
  // With an explicit length of 2 no terminator is written or counted; the invalid byte becomes
  // U+FFFD.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\xFF", 2, w, 8), 2);
  EXPECT_EQ(w[1], 0xFFFD);
  // MB_ERR_INVALID_CHARS turns the same byte into a failure.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "a\xFF", 2, w, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  const WCHAR lone[] = {0xD800, u'x', 0};
  char m[8];
  // A lone high surrogate becomes the 3-byte replacement character, so 3 + 'x' + terminator = 5.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, m, 8, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(m), "\xEF\xBF\xBDx");
}

// The ANSI code pages take what Windows code passes to them: the default
// character with its report, and the composition flags.
TEST(Text, AnsiCodePagesTakeDefaultCharAndFlags) {
  char m[8];
  BOOL used = TRUE;
  // The flag is accepted for ANSI pages; with nothing to replace, used is cleared to FALSE.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, u"ab", -1, m, 8, nullptr, &used), 3);
  EXPECT_STREQ(m, "ab");
  EXPECT_FALSE(used);
  const WCHAR lone[] = {u'a', 0xDC00, 0};
  // The lone low surrogate is replaced by the given default character and used reports it: 'a',
  // '?' and the terminator make 3.
  EXPECT_EQ(WideCharToMultiByte(CP_THREAD_ACP, WC_COMPOSITECHECK, lone, -1, m, 8, "?", &used), 3);
  EXPECT_STREQ(m, "a?");
  EXPECT_TRUE(used);
  WCHAR w[4];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "ab", -1, w, 4), 3);
  SetLastError(0);
  // The same precomposition flag is refused for CP_UTF8 with ERROR_INVALID_FLAGS.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "ab", -1, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(Text, CaseInsensitiveCompares) {
  EXPECT_EQ(_stricmp("Double", "dOUBLE"), 0);
  EXPECT_LT(_stricmp("abc", "abd"), 0);
  // When one string is a prefix of the other, the longer compares greater regardless of case.
  EXPECT_GT(_stricmp("abcd", "ABC"), 0);
  EXPECT_EQ(_wcsicmp(u"Matrikon.OPC", u"MATRIKON.opc"), 0);
  EXPECT_NE(_wcsicmp(u"a", u"b"), 0);
  // A null string counts as length 0.
  EXPECT_EQ(lstrlenW(nullptr), 0);
}

TEST(Text, FormatMessageFromSystemTable) {
  LPWSTR text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), 0x400,
                           reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(text), u"The RPC server is unavailable.\r\n");
  // The buffer from FORMAT_MESSAGE_ALLOCATE_BUFFER is released with LocalFree, which returns null
  // on success.
  EXPECT_EQ(LocalFree(text), nullptr);
  // The Win32 code itself (GetLastError of a failed post) has a text too.
  n = FormatMessageW(flags, nullptr, ERROR_INVALID_THREAD_ID, 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_GT(n, 0u);
  LocalFree(text);
  // Unknown code: 0 so the caller's own fallback applies.
  text = nullptr;
  // A failed lookup leaves the output pointer null.
  EXPECT_EQ(FormatMessageW(flags, nullptr, 0xC0040004, 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(text, nullptr);
  WCHAR small[4];
  // Without ALLOCATE_BUFFER the caller's 4-character buffer is too small for the message, giving
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_FAIL), 0, small, 4, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace

namespace {

TEST(WideStrings, SixteenBitOverloads) {
  WCHAR buf[8];
  // These take char16_t strings, matching WCHAR here.
  EXPECT_EQ(wcscpy_s(buf, 8, u"host"), 0);
  EXPECT_EQ(wcslen(buf), 4u);
  EXPECT_EQ(wcscat_s(buf, 8, u"abc"), 0);
  EXPECT_EQ(wcscmp(buf, u"hostabc"), 0);
  EXPECT_EQ(wcscat_s(buf, 8, u"x"), ERANGE);  // would need 9 characters
  // On ERANGE the destination is cleared to an empty string.
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(wcscpy_s(buf, 4, u"toolong"), ERANGE);
  EXPECT_EQ(buf[0], 0);
  // Copies at most 3 characters and then terminates.
  EXPECT_EQ(wcsncpy_s(buf, 8, u"abcdef", 3), 0);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
  EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
  EXPECT_EQ(*wcschr(buf, u'b'), u'b');
  EXPECT_EQ(wcschr(buf, u'z'), nullptr);
  WCHAR* dup = _wcsdup(u"copy");
  EXPECT_EQ(std::u16string(dup), u"copy");
  // _wcsdup memory is released with free.
  free(dup);
}

TEST(WideStrings, Interlocked) {
  LONG v = 1;
  EXPECT_EQ(InterlockedIncrement(&v), 2);
  EXPECT_EQ(InterlockedDecrement(&v), 1);
  EXPECT_EQ(InterlockedExchange(&v, 5), 1);
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 4), 5);  // no match: unchanged
  // With a matching comparand v becomes 7, and the old value 5 is returned.
  EXPECT_EQ(InterlockedCompareExchange(&v, 7, 5), 5);
  EXPECT_EQ(v, 7);
}

}  // namespace
