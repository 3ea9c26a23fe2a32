// Layout and constants that code written for Windows x64 relies on.
#include <gtest/gtest.h>

#include "kvwin/fault.h"
#include "kvwin/win32.h"

namespace {

// Windows x64 is LLP64: LONG and ULONG stay four bytes even where the native long is eight, and
// WCHAR is two. A VARIANT is an 8-byte header (vt and three reserved words) followed by a 16-byte
// value union, which is why its members start at offset 8.
TEST(Types, WidthsMatchWindowsX64) {
  static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4);
  static_assert(sizeof(WCHAR) == 2 && sizeof(HRESULT) == 4 && sizeof(BOOL) == 4);
  static_assert(sizeof(WPARAM) == sizeof(void*) && sizeof(LPARAM) == sizeof(void*));
  static_assert(sizeof(GUID) == 16 && sizeof(FILETIME) == 8 && sizeof(SYSTEMTIME) == 16);
  static_assert(sizeof(CY) == 8 && sizeof(DECIMAL) == 16 && sizeof(VARIANT) == 24);
  static_assert(offsetof(VARIANT, lVal) == 8 && offsetof(VARIANT, bstrVal) == 8);
  // Every check above runs at compile time; this line only records a pass.
  SUCCEED();
}

TEST(Types, HresultSeverity) {
  // SUCCEEDED tests only the sign bit, so S_FALSE and other positive codes count as success.
  EXPECT_TRUE(SUCCEEDED(S_OK));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(SUCCEEDED(CO_S_NOTALLINTERFACES));
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(FAILED(RPC_S_SERVER_UNAVAILABLE));
  // HRESULT_FROM_WIN32 sets the failure bit and the Win32 facility on a nonzero code and leaves
  // zero as S_OK. The test expects the RPC constant to already be in that wrapped form.
  EXPECT_EQ(HRESULT_FROM_WIN32(1722), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(static_cast<DWORD>(DISP_E_OVERFLOW), 0x8002000Au);
}

TEST(Guid, CompareAndText) {
  constexpr GUID a = {0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
  GUID b = a;
  EXPECT_TRUE(IsEqualGUID(a, b));
  // Flipping one bit of the last byte must break equality, so the comparison has to reach that
  // byte.
  b.Data4[7] ^= 1;
  EXPECT_FALSE(IsEqualGUID(a, b));
  OLECHAR text[39];
  // The text is 38 characters plus the NUL; a 38-unit buffer is one short and makes the call
  // return 0.
  ASSERT_EQ(StringFromGUID2(a, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}");
  GUID back;
  EXPECT_EQ(IIDFromString(u"{f31dfde1-07b6-11d2-b2d8-0060083ba1fb}", &back), S_OK);
  EXPECT_TRUE(IsEqualGUID(a, back));
  // Rejected inputs are empty text, text without braces, a non-hex digit, and a digit where a
  // hyphen belongs. Each failure must leave GUID_NULL in the output.
  for (const char16_t* bad : {u"", u"F31DFDE1-07B6-11D2-B2D8-0060083BA1FB", u"{F31DFDE1-07B6-11D2-B2D8-0060083BA1FG}",
                              u"{F31DFDE1007B6-11D2-B2D8-0060083BA1FB}"}) {
    EXPECT_EQ(IIDFromString(bad, &back), CO_E_CLASSSTRING);
    EXPECT_TRUE(IsEqualGUID(back, GUID_NULL));
  }
  EXPECT_EQ(StringFromGUID2(a, text, 38), 0);
}

TEST(Bstr, LengthsAndEmbeddedNuls) {
  const OLECHAR withNul[] = {u'a', 0, u'b'};
  // The length is stored with the string, so the embedded NUL counts: 3 characters, 6 bytes, and a
  // NUL after them that the length excludes.
  BSTR b = SysAllocStringLen(withNul, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], u'b');
  EXPECT_EQ(b[3], 0);  // terminated after the last character
  // lstrlenW stops at the first NUL.
  EXPECT_EQ(lstrlenW(b), 1);
  SysFreeString(b);

  BSTR e = SysAllocString(u"");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SysStringLen(e), 0u);
  SysFreeString(e);
  // A null source yields no string; a null BSTR has length 0 and freeing it does nothing.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);

  BSTR z = SysAllocStringLen(nullptr, 4);  // room for the caller to fill
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(SysStringLen(z), 4u);
  SysFreeString(z);

  // A byte length of 3 gives a character length of 3/2, rounded down to 1.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  SysFreeString(odd);

  BSTR r = SysAllocString(u"old");
  EXPECT_TRUE(SysReAllocString(&r, u"newer"));
  EXPECT_EQ(std::u16string(r), u"newer");
  SysFreeString(r);
}

TEST(Bstr, InjectedAllocationFailure) {
  // Makes exactly one allocation fail; the one after it succeeds.
  kvwin::fault::FailAllocations(1);
  EXPECT_EQ(SysAllocString(u"x"), nullptr);
  BSTR ok = SysAllocString(u"x");
  EXPECT_NE(ok, nullptr);
  BSTR keep = ok;
  kvwin::fault::FailAllocations(1);
  EXPECT_FALSE(SysReAllocString(&ok, u"y"));
  EXPECT_EQ(ok, keep);  // unchanged on failure
  SysFreeString(ok);
  kvwin::fault::Reset();
}

}  // namespace
