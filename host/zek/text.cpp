// UTF-8 <-> UTF-16, the two encodings of host text.
#include "kv_host.h"

namespace kv::host {

namespace {

// Code points below 0x10000 go out as one unit, the others as a surrogate pair. For U+1F600, cp
// becomes 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void put16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Picks one to four bytes by range, with the lead byte's high bits marking the length. For U+00E9:
// 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void put8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string utf8_to_utf16(const char* text, std::size_t length) {
  std::u16string out;
  // UTF-16 never needs more units than the UTF-8 input has bytes: one byte gives one unit, and
  // four bytes give two. So this reserve is enough for any input.
  out.reserve(length);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t need;
    char32_t cp;
    char32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes 0xC0 and 0xC1 are left out here, since they could only start overlong two-byte
    // forms. They, stray continuation bytes (0x80 to 0xBF) and 0xF5 to 0xFF reach the else branch,
    // each as one U+FFFD.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;   // no overlong forms
      if (b == 0xED) hi = 0x9F;   // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = 1;
    // Stops early at the end of input or at a byte outside its range, leaving j as the lead byte
    // plus the good continuations. For E2 82 at the end, need is 2 and the loop ends with j = 2,
    // so i skips both bytes and emits one U+FFFD. A byte that breaks the sequence is not consumed
    // and is decoded again as the next lead.
    for (; j <= need && i + j < length; ++j) {
      unsigned char c = s[i + j];
      // Only the second byte has a narrowed range; later continuation bytes are always 0x80 to
      // 0xBF.
      char32_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (j <= need) {
      // A malformed or cut sequence: one replacement for the bytes read.
      out.push_back(0xFFFD);
      i += j;
      continue;
    }
    put16(out, cp);
    // Skips the lead byte and its need continuation bytes.
    i += need + 1;
  }
  return out;
}

std::string utf16_to_utf8(const char16_t* text, std::size_t length) {
  std::string out;
  // This is only a lower bound, since each unit can take up to three bytes.
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one combines into one code point. D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600, and the low unit is skipped.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    put8(out, c);
  }
  return out;
}

}  // namespace kv::host
