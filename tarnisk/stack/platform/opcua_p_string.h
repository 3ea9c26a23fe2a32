// Platform text functions: bounded copy, append and compare of
// NUL-terminated texts, formatted printing and UTF-8 to UTF-16 conversion.
// None of them keeps state; all are thread-safe. None ends the process on a
// bad argument: every refusal is reported by the return value, and a refused
// copy or append writes nothing past the destination.
#pragma once

#include <cstdarg>

#include "opcua_statuscodes.h"

// Copies at most `count` characters of `source` (fewer when it is shorter)
// and a terminating NUL into `destination`, whose capacity is
// destinationSize + 1 bytes (destinationSize counts characters without the
// NUL). Bad (0x80000000) when an argument is NULL or the characters to copy
// exceed destinationSize; the destination then holds the empty text when it
// is given. Good otherwise.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_String_StrnCpy(OpcUa_StringA destination,
                                                      OpcUa_UInt32 destinationSize,
                                                      const OpcUa_CharA* source,
                                                      OpcUa_UInt32 count);

// Appends at most `count` characters of `source` and a NUL to the text in
// `destination`, whose whole capacity, NUL included, is destinationSize.
// Bad (0x80000000) when an argument is NULL, the destination holds no NUL
// within its capacity, or the result would not fit; the destination is then
// left unchanged. Good otherwise.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_String_StrnCat(OpcUa_StringA destination,
                                                      OpcUa_UInt32 destinationSize,
                                                      const OpcUa_CharA* source,
                                                      OpcUa_UInt32 count);

// Characters before the terminating NUL; 0 for NULL.
OpcUa_UInt32 OpcUa_P_String_StrLen(const OpcUa_CharA* text);

// Byte-wise order of at most `count` characters: negative, 0 or positive.
// Both texts must be given.
OpcUa_Int32 OpcUa_P_String_StrnCmp(const OpcUa_CharA* a, const OpcUa_CharA* b, OpcUa_UInt32 count);
// The same ignoring ASCII letter case.
OpcUa_Int32 OpcUa_P_String_StrniCmp(const OpcUa_CharA* a, const OpcUa_CharA* b, OpcUa_UInt32 count);

// Formats into `buffer`, writing at most `size` characters. Returns the
// number of characters written when the whole text fits (a NUL follows it
// when there is room for one), or -1 when the text was cut at `size`
// characters (no NUL is written then) or an argument is missing.
OpcUa_Int32 OpcUa_P_String_vsnprintf(OpcUa_StringA buffer, OpcUa_UInt32 size, const OpcUa_CharA* format,
                                     va_list args);
OpcUa_Int32 OpcUa_P_String_snprintf(OpcUa_StringA buffer, OpcUa_UInt32 size, const OpcUa_CharA* format, ...)
    __attribute__((format(printf, 3, 4)));

// A new zero-terminated UTF-16 copy of a UTF-8 text, in a zero-filled block
// of (UTF-16 units + 1) x 2 bytes that the caller frees with
// OpcUa_P_Memory_Free. NULL for a NULL or empty text, for malformed UTF-8
// (overlong forms, surrogates, values above U+10FFFF, cut sequences) and
// when the allocation fails.
OpcUa_UInt16* OpcUa_P_String_Utf8ToUtf16(const OpcUa_CharA* text);
