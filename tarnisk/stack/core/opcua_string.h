// OpcUa_String: the text type of the whole stack (UTF-8 bytes, NUL-terminated
// when it has data).
//
// Two forms are accepted wherever a string is only read (const arguments):
//  - the record form: an OpcUa_String whose first byte (the low byte of
//    `flags`) is 0;
//  - the raw form: a plain non-empty NUL-terminated text passed in place of a
//    record (OpcUa_String_FromCString); its text is the argument itself.
// Operations that write a string take the record form only.
//
// Ownership: a record with OpcUa_String_FlagOwner set owns `strContent` and
// frees it when cleared; without it the text is borrowed (a literal, another
// record's buffer, or the tail of the record's own single-block allocation)
// and must outlive the record. An initialised record has the owner flag, no
// data and length 0. A shallow copy is a non-owning view of its source.
//
// No operation locks: a record is used by one thread at a time.
#pragma once

#include <cstdarg>

#include "opcua_statuscodes.h"

struct OpcUa_String
{
    OpcUa_UInt32 flags;      // bits 0-7 are 0 in a record; OpcUa_String_FlagOwner
    OpcUa_UInt32 uLength;    // bytes of text, without the NUL
    OpcUa_CharA* strContent; // NUL-terminated text or NULL
};

inline constexpr OpcUa_UInt32 OpcUa_String_FlagOwner = 0x100;
// Set beside OpcUa_String_FlagOwner when the owned block was allocated with
// exactly uLength + 1 bytes (as the decoder does), so that clear frees it
// without asking the heap for its size. Whatever changes the text or its
// length sets the flags anew.
inline constexpr OpcUa_UInt32 OpcUa_String_FlagSized = 0x200;
// Count meaning "the whole source" for StrnCpy, StrnCat and StrnCmp.
inline constexpr OpcUa_UInt32 OpcUa_String_All = 0xFFFFFFFFu;

// The text itself as a read-only string argument (raw form), or NULL when
// the text is NULL or empty (both read as a null string).
const OpcUa_String* OpcUa_String_FromCString(const OpcUa_CharA* text);

// flags = owner, length 0, data NULL. Never allocates. BadInvalidArgument for
// NULL, else Good.
OpcUa_StatusCode OpcUa_String_Initialize(OpcUa_String* pString);

// Allocates a new record into *ppString (set NULL first). length -1 means
// strlen(text). With copy and a text, record and text share one zero-filled
// block (owner flag clear; OpcUa_String_Delete frees the block); otherwise the
// record borrows `text`, owning it when `freeOnClear` is set. No text: a
// record without data. BadInvalidArgument: NULL ppString, length -1 or a
// non-zero length without text, a length below -1. BadOutOfMemory: nothing
// allocated. `bufferSize` is not used.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_CreateNewString(OpcUa_StringA text, OpcUa_Int32 length,
                                                            OpcUa_UInt32 bufferSize, OpcUa_Boolean copy,
                                                            OpcUa_Boolean freeOnClear, OpcUa_String** ppString);

// Clears the record, then sets it from `text` (length -1: strlen). copy:
// the record owns a new NUL-terminated copy of `length` bytes. No copy: the
// record points at `text`, owning it when `freeOnClear` is set. The text may
// be the record's own (a copy is taken before the clear; without copy its own
// buffer is kept rather than freed).
// BadInvalidArgument for a NULL text or record or a length below -1 (record
// untouched); BadOutOfMemory leaves the record initialised.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_AttachToString(OpcUa_StringA text, OpcUa_Int32 length,
                                                           OpcUa_UInt32 bufferSize, OpcUa_Boolean copy,
                                                           OpcUa_Boolean freeOnClear, OpcUa_String* pString);
// Attach without copy, not owning: `text` must outlive the record.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_AttachReadOnly(OpcUa_String* pString, const OpcUa_CharA* text);
// Attach an owned copy.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_AttachCopy(OpcUa_String* pString, const OpcUa_CharA* text);
// Attach without copy, owning: the record takes over a text allocated with
// OpcUa_Memory_Alloc.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_AttachWithOwnership(OpcUa_String* pString, OpcUa_StringA text);

// Frees an owned text and the heap record itself, sets *ppString NULL.
// NULL pointer, NULL record or a raw form: nothing.
OpcUa_Void OpcUa_String_Delete(OpcUa_String** ppString);

// Frees an owned text and initialises the record; a raw form or NULL is left
// alone. Good.
OpcUa_StatusCode OpcUa_String_Clear(OpcUa_String* pString);

// The text: the argument itself for a raw form, strContent for a record,
// NULL for NULL.
const OpcUa_CharA* OpcUa_String_GetRawString(const OpcUa_String* pString);

// True when the argument is given and its first byte is 0 (record form).
OpcUa_Boolean OpcUa_String_IsStructured(const OpcUa_String* pString);
// True for NULL and for a record without data; false for a raw form.
OpcUa_Boolean OpcUa_String_IsNull(const OpcUa_String* pString);
// True only for a record with data and length 0.
OpcUa_Boolean OpcUa_String_IsEmpty(const OpcUa_String* pString);

// Bytes of text: 0 for NULL and a record without data, the stored length of
// a record, strlen of a raw form.
OpcUa_UInt32 OpcUa_String_StrSize(const OpcUa_String* pString);

// Characters of the UTF-8 text: a byte below 0x80 is one character; a byte
// with k >= 2 leading one bits (capped at 6) starts a k-byte character whose
// following k - 1 bytes are skipped; a stray continuation byte is one
// character; a sequence cut by the end still counts once. 0 for no text.
OpcUa_UInt32 OpcUa_String_StrLen(const OpcUa_String* pString);

// Makes the destination an owned copy of min(count, StrSize(source)) bytes of
// the source (count OpcUa_String_All: all). A null source leaves the
// destination initialised. The source may be the destination itself.
// BadInvalidArgument for a NULL destination; BadOutOfMemory leaves the
// destination unchanged.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_StrnCpy(OpcUa_String* pDestination, const OpcUa_String* pSource,
                                                    OpcUa_UInt32 count);

// Appends at most `count` bytes of the source (OpcUa_String_All: all) to the
// destination, which then owns its text. A NULL, null or empty source or a
// count of 0: Good, nothing changes. The result may hold at most
// iSerializer_MaxStringLength bytes of the stack configuration: a longer
// result is refused with BadEncodingLimitsExceeded. BadInvalidArgument for a
// NULL destination; BadOutOfMemory. On every failure the destination is
// unchanged. The source may be the destination itself.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_StrnCat(OpcUa_String* pDestination, const OpcUa_String* pSource,
                                                    OpcUa_UInt32 count);

// Order of two strings: both NULL 0, only a NULL -1, only b NULL 1; the same
// text pointer 0; only a without text -1, only b 1. Then, with m the shorter
// byte length: when m < count the shorter string orders first whatever its
// content and equal lengths compare their m bytes; when m >= count the first
// `count` bytes are compared. Bytes compare case-sensitively, or ignoring
// ASCII case with `ignoreCase`. With count OpcUa_String_All the order is by
// byte length first.
OpcUa_Int32 OpcUa_String_StrnCmp(const OpcUa_String* a, const OpcUa_String* b, OpcUa_UInt32 count,
                                 OpcUa_Boolean ignoreCase);

// Makes the destination a non-owning view of the source (same data pointer
// and length, owner flag clear); a raw-form source is attached read-only.
// The destination is cleared first; the source must outlive the view. A
// source that is the destination itself is left as it is. BadInvalidArgument
// for a NULL argument.
[[nodiscard]] OpcUa_StatusCode OpcUa_String_ShallowCopy(OpcUa_String* pDestination, const OpcUa_String* pSource);

// Capacity step of an append. capacity = max(requested, StrSize(record)).
// BadEncodingLimitsExceeded when capacity exceeds *pLimit (the record and
// *pLimit unchanged). Otherwise *pLimit = capacity; with `grow` and a capacity
// above the current size the record gets an owned zero-filled buffer of
// capacity + 1 bytes holding the old text, and length = capacity (the caller
// sets the real length). BadInvalidArgument for NULL record or limit;
// BadOutOfMemory (record unchanged).
[[nodiscard]] OpcUa_StatusCode OpcUa_String_Reserve(OpcUa_String* pString, OpcUa_UInt32 requested,
                                                    OpcUa_UInt32* pLimit, OpcUa_Boolean grow);

// Formats into `buffer` through the platform formatter: the number of
// characters written, -1 when the text was cut or an argument is missing.
OpcUa_Int32 OpcUa_String_Snprintf(OpcUa_StringA buffer, OpcUa_Int32 size, const OpcUa_CharA* format, ...)
    __attribute__((format(printf, 3, 4)));
