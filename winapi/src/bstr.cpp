// BSTR allocation and GUID text forms.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "kvwin/oleauto.h"
#include "kvwin/text.h"

namespace {

// Layout: [uint32 byte length][characters][2 zero bytes], the BSTR points at
// the characters. The block is 8-aligned so the characters are 4-aligned.
BSTR AllocBytes(const void* src, UINT bytes) {
  // Each BSTR block holds a 4-byte length, the bytes, then sizeof(OLECHAR)+1 zero bytes, so even
  // an odd byte length from SysAllocStringByteLen is followed by a whole zero OLECHAR: for 3
  // bytes, bytes 3 to 5 are zeroed and the OLECHAR at byte 4 reads as zero.
  if (kvwin::detail::AllocationShouldFail()) return nullptr;
  std::size_t total = sizeof(std::uint32_t) + static_cast<std::size_t>(bytes) + sizeof(OLECHAR) + 1;
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  // The live-BSTR counter rises only once malloc succeeds, and SysFreeString lowers it, so
  // CountLiveAllocations can expose leaks.
  ++kvwin::detail::g_liveBstrs;
  std::uint32_t len = bytes;
  std::memcpy(block, &len, sizeof len);
  unsigned char* chars = block + sizeof len;
  // A null source leaves the characters zero-filled rather than uninitialised.
  if (src)
    std::memcpy(chars, src, bytes);
  else
    std::memset(chars, 0, bytes);
  std::memset(chars + bytes, 0, sizeof(OLECHAR) + 1);
  return reinterpret_cast<BSTR>(chars);
}

std::uint32_t ByteLen(BSTR b) {
  std::uint32_t len;
  // The length prefix sits just before the character pointer and is read through memcpy, so no
  // alignment of that address is assumed.
  std::memcpy(&len, reinterpret_cast<unsigned char*>(b) - sizeof len, sizeof len);
  return len;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  // A null text yields a null BSTR, not an empty one.
  if (!text) return nullptr;
  std::size_t n = wcslen16(text);
  return AllocBytes(text, static_cast<UINT>(n * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
  // The limit keeps len * sizeof(OLECHAR) and the block total from overflowing: len 0x3FFFFFF8
  // gives 0x7FFFFFF0 bytes and is accepted, while one more is rejected.
  if (len > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  return AllocBytes(text, static_cast<UINT>(len * sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT len) {
  if (len > 0x7FFFFFF0u) return nullptr;
  return AllocBytes(bytes, len);
}

BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  return SysReAllocStringLen(bstr, text, static_cast<UINT>(wcslen16(text)));
}

BOOL SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT len) {
  if (!bstr) return FALSE;
  // The new string is built before the old one is freed, so text may point into *bstr; on failure
  // *bstr is left untouched.
  BSTR fresh = SysAllocStringLen(text, len);
  if (!fresh) return FALSE;
  SysFreeString(*bstr);
  *bstr = fresh;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  if (!bstr) return;
  --kvwin::detail::g_liveBstrs;
  // Steps back over the length prefix to the pointer malloc returned.
  std::free(reinterpret_cast<unsigned char*>(bstr) - sizeof(std::uint32_t));
}

// The byte length is divided by sizeof(OLECHAR) and rounds down, so a 3-byte BSTR reports 1
// character.
UINT SysStringLen(BSTR bstr) { return bstr ? ByteLen(bstr) / sizeof(OLECHAR) : 0; }
UINT SysStringByteLen(BSTR bstr) { return bstr ? ByteLen(bstr) : 0; }

int StringFromGUID2(REFGUID g, LPOLESTR buf, int cchMax) {
  // The braced form is 38 characters plus a terminator, so at least 39 slots are required; the
  // copy includes the terminator and 39 is returned.
  if (!buf || cchMax < 39) return 0;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  for (int i = 0; i < 39; ++i) buf[i] = static_cast<OLECHAR>(text[i]);
  return 39;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  if (!iid) return E_INVALIDARG;
  *iid = GUID_NULL;
  if (!text || wcslen16(text) != 38 || text[0] != u'{' || text[37] != u'}') return CO_E_CLASSSTRING;
  // Positions of the hex digit pairs; dashes at 9, 14, 19, 24.
  unsigned char bytes[16];
  // pos walks the text after the opening brace; each of the 16 bytes takes two hex digits, with a
  // dash checked and skipped before bytes 4, 6, 8 and 10.
  int pos = 1;
  for (int b = 0; b < 16; ++b) {
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
      if (text[pos] != u'-') return CO_E_CLASSSTRING;
      ++pos;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char16_t c = text[pos++];
      // Hex digits are accepted in either case; anything else fails the whole parse.
      int d = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                                                  : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                                                             : -1;
      if (d < 0) return CO_E_CLASSSTRING;
      v = v * 16 + d;
    }
    bytes[b] = static_cast<unsigned char>(v);
  }
  GUID g;
  // The text lists Data1 to Data3 most significant byte first, so "{00112233-4455-6677-..." gives
  // Data1 0x00112233, Data2 0x4455, Data3 0x6677; the last 8 bytes go into Data4 in text order.
  g.Data1 = (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  *iid = g;
  return S_OK;
}
