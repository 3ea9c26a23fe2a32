/*
 * Bounded copy and append of C strings, null-tolerant length and plain comparison wrappers,
 * formatting into a fixed buffer, and UTF-8 to UTF-16 conversion. The copy, append and format
 * functions take the destination's capacity in bytes and report input that does not fit by their
 * return value. The UTF-8 conversion checks the whole text in a first pass and only then allocates
 * and fills the result, so malformed input yields no result at all rather than a partly converted
 * one.
 */
#include "opcua_p_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "opcua_p_memory.h"

OpcUa_StatusCode OpcUa_P_String_StrnCpy(OpcUa_StringA destination, OpcUa_UInt32 destinationSize,
                                        const OpcUa_CharA* source, OpcUa_UInt32 count)
{
    if (destination == nullptr || source == nullptr)
    {
        return OpcUa_Bad;
    }
    // strnlen stops at count, so the source needs no NUL within its first count bytes: with count
    // 3, "abcdef" copies as "abc".
    std::size_t n = strnlen(source, count);
    if (n > destinationSize)
    {
        // On input that is too long the destination is left empty rather than holding a partial
        // copy.
        destination[0] = '\0';
        return OpcUa_Bad;
    }
    // memmove lets source and destination overlap.
    std::memmove(destination, source, n);
    destination[n] = '\0';
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_String_StrnCat(OpcUa_StringA destination, OpcUa_UInt32 destinationSize,
                                        const OpcUa_CharA* source, OpcUa_UInt32 count)
{
    if (destination == nullptr || source == nullptr || destinationSize == 0)
    {
        return OpcUa_Bad;
    }
    // used is the length already in the buffer; reaching destinationSize means no NUL was found
    // within the capacity.
    std::size_t used = strnlen(destination, destinationSize);
    if (used == destinationSize)
    {
        return OpcUa_Bad; // no terminating NUL inside the capacity
    }
    std::size_t n = strnlen(source, count);
    // One byte stays reserved for the NUL: with size 8 holding "abc", 4 characters fit, so "defg"
    // is appended and "defgh" returns Bad with the destination unchanged.
    if (n > destinationSize - used - 1)
    {
        return OpcUa_Bad;
    }
    std::memmove(destination + used, source, n);
    destination[used + n] = '\0';
    return OpcUa_Good;
}

OpcUa_UInt32 OpcUa_P_String_StrLen(const OpcUa_CharA* text)
{
    // A null text counts as length 0.
    return text == nullptr ? 0 : static_cast<OpcUa_UInt32>(std::strlen(text));
}

OpcUa_Int32 OpcUa_P_String_StrnCmp(const OpcUa_CharA* a, const OpcUa_CharA* b, OpcUa_UInt32 count)
{
    return std::strncmp(a, b, count);
}

OpcUa_Int32 OpcUa_P_String_StrniCmp(const OpcUa_CharA* a, const OpcUa_CharA* b, OpcUa_UInt32 count)
{
    return strncasecmp(a, b, count);
}

OpcUa_Int32 OpcUa_P_String_vsnprintf(OpcUa_StringA buffer, OpcUa_UInt32 size, const OpcUa_CharA* format,
                                     va_list args)
{
    if (buffer == nullptr || format == nullptr || size == 0)
    {
        return -1;
    }
    va_list measure;
    // The measuring call consumes its va_list, so it works on a copy and args stay usable for the
    // real write.
    va_copy(measure, args);
    int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0)
    {
        return -1;
    }
    // The text plus its NUL fits, so the C formatter writes it directly.
    if (static_cast<OpcUa_UInt32>(needed) < size)
    {
        return std::vsnprintf(buffer, size, format, args);
    }
    // The text does not fit with a NUL: write its first `size` characters
    // through a scratch buffer, since the C formatter always ends with a NUL.
    char* scratch = static_cast<char*>(std::malloc(static_cast<std::size_t>(needed) + 1));
    if (scratch == nullptr)
    {
        return -1;
    }
    std::vsnprintf(scratch, static_cast<std::size_t>(needed) + 1, format, args);
    std::memcpy(buffer, scratch, size);
    std::free(scratch);
    // With size 5, "hello" is copied as its 5 characters without a NUL and 5 is returned; "hello!"
    // also fills the 5 bytes but returns -1.
    return static_cast<OpcUa_UInt32>(needed) == size ? static_cast<OpcUa_Int32>(size) : -1;
}

OpcUa_Int32 OpcUa_P_String_snprintf(OpcUa_StringA buffer, OpcUa_UInt32 size, const OpcUa_CharA* format, ...)
{
    va_list args;
    va_start(args, format);
    OpcUa_Int32 n = OpcUa_P_String_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

namespace {

// Decodes one UTF-8 sequence at `p` (strictly: shortest form, no surrogates,
// at most U+10FFFF). Returns the bytes used, 0 when malformed.
std::size_t DecodeUtf8(const unsigned char* p, std::uint32_t* codePoint)
{
    unsigned char c = p[0];
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if (c < 0x80) { *codePoint = c; return 1; }
    // The lead byte's high bits give the sequence length and its low bits the start of the code
    // point: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, two bytes.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else { return 0; }
    for (std::size_t i = 1; i < len; ++i)
    {
        if ((p[i] & 0xC0) != 0x80) // also stops at the NUL of a cut sequence
        {
            return 0;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms fail the minimum: C0 80 decodes to 0, below 0x80, and is rejected.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        return 0;
    }
    *codePoint = cp;
    return len;
}

} // namespace

OpcUa_UInt16* OpcUa_P_String_Utf8ToUtf16(const OpcUa_CharA* text)
{
    if (text == nullptr || text[0] == '\0')
    {
        return nullptr;
    }
    // First pass: validate and count UTF-16 units.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t units = 0;
    while (*p != 0)
    {
        std::uint32_t cp = 0;
        std::size_t used = DecodeUtf8(p, &cp);
        if (used == 0)
        {
            return nullptr;
        }
        units += cp >= 0x10000 ? 2 : 1;
        p += used;
    }
    // One more unit for the terminating 0, which the memset below supplies; the byte count must
    // fit the allocator's 32-bit size.
    std::size_t bytes = (units + 1) * 2;
    if (bytes > 0xFFFFFFFFu)
    {
        return nullptr;
    }
    auto* out = static_cast<OpcUa_UInt16*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(bytes)));
    if (out == nullptr)
    {
        return nullptr;
    }
    std::memset(out, 0, bytes);
    p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (*p != 0)
    {
        std::uint32_t cp = 0;
        // The first pass already checked every sequence, so the return value is used without a
        // test.
        p += DecodeUtf8(p, &cp);
        if (cp >= 0x10000)
        {
            // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
            // giving 0xD800 | 0x3D = 0xD83D and 0xDC00 | 0x200 = 0xDE00.
            cp -= 0x10000;
            out[i++] = static_cast<OpcUa_UInt16>(0xD800 | (cp >> 10));
            out[i++] = static_cast<OpcUa_UInt16>(0xDC00 | (cp & 0x3FF));
        }
        else
        {
            out[i++] = static_cast<OpcUa_UInt16>(cp);
        }
    }
    return out;
}
