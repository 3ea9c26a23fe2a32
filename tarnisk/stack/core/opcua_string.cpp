/*
 * Implements OpcUa_String over two forms, told apart by the first byte. One is a record whose
 * flags low byte is 0. The other is a raw NUL-terminated text passed in place of a record.
 * Read-only functions go through IsRawForm, GetRawString and StrSize, so either form works.
 * Writing functions assume a record and set flags, uLength and strContent together, and the owner
 * flag decides whether Clear frees the text. AttachToString, StrnCpy and StrnCat may be handed the
 * destination's own text, so they copy the bytes before Clear or Reserve releases the old buffer.
 * StrnCat is built on Reserve, which supplies the larger owned buffer that the append fills.
 */
#include "opcua_string.h"

#include <cstdint>
#include <cstring>

#include "opcua_configuration.h"
#include "opcua_memory.h"
#include "opcua_p_string.h"

namespace {

// The header defines a record's first byte as the low byte of flags, which stays 0 because the
// only flag values written here are 0x100 and 0x200. A raw text from FromCString is never empty,
// so its first byte is non-zero.
bool IsRawForm(const OpcUa_String* s)
{
    // Only the first byte may be read before the form is known: a raw text
    // can be shorter than a record.
    return *reinterpret_cast<const OpcUa_CharA*>(s) != '\0';
}

const OpcUa_CharA* RawText(const OpcUa_String* s)
{
    return reinterpret_cast<const OpcUa_CharA*>(s);
}

// This is the state Initialize and Clear leave behind: owner set but no data, so a further Clear
// frees nothing and IsNull reports true.
void SetInitialized(OpcUa_String* s)
{
    s->flags = OpcUa_String_FlagOwner;
    s->uLength = 0;
    s->strContent = nullptr;
}

// A new owned NUL-terminated copy of `length` bytes, or NULL.
OpcUa_CharA* CopyText(const OpcUa_CharA* text, OpcUa_UInt32 length)
{
    // length + 1 would wrap to 0 for this value, so it is refused like a failed allocation.
    if (length == 0xFFFFFFFFu)
    {
        return nullptr;
    }
    auto* copy = static_cast<OpcUa_CharA*>(OpcUa_Memory_Alloc(length + 1));
    if (copy != nullptr)
    {
        // memcpy is skipped for 0 bytes, so a zero-length copy is a one-byte block holding only
        // the NUL.
        if (length > 0)
        {
            std::memcpy(copy, text, length);
        }
        copy[length] = '\0';
    }
    return copy;
}

} // namespace

const OpcUa_String* OpcUa_String_FromCString(const OpcUa_CharA* text)
{
    // An empty text would have first byte 0 and be read as a record, which is why it maps to NULL
    // instead.
    if (text == nullptr || text[0] == '\0')
    {
        return nullptr;
    }
    return reinterpret_cast<const OpcUa_String*>(text);
}

OpcUa_StatusCode OpcUa_String_Initialize(OpcUa_String* pString)
{
    OpcUa_ReturnErrorIfArgumentNull(pString);
    SetInitialized(pString);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_String_CreateNewString(OpcUa_StringA text, OpcUa_Int32 length, OpcUa_UInt32 /*bufferSize*/,
                                              OpcUa_Boolean copy, OpcUa_Boolean freeOnClear, OpcUa_String** ppString)
{
    OpcUa_ReturnErrorIfArgumentNull(ppString);
    *ppString = nullptr;
    // -1 asks for strlen. A result above 0x7FFFFFFF cannot be stored back in the signed length and
    // is refused.
    if (length == -1)
    {
        OpcUa_ReturnErrorIfArgumentNull(text);
        std::size_t n = std::strlen(text);
        if (n > 0x7FFFFFFFu)
        {
            return OpcUa_BadInvalidArgument;
        }
        length = static_cast<OpcUa_Int32>(n);
    }
    // This also rejects lengths below -1 and a non-zero length with no text. Length 0 with no text
    // gives a record without data.
    if (length < 0 || (text == nullptr && length != 0))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 len = static_cast<OpcUa_UInt32>(length);
    OpcUa_String* record = nullptr;
    if (copy && text != nullptr)
    {
        // One block: the record, then the text and its NUL.
        OpcUa_UInt64 total = sizeof(OpcUa_String) + static_cast<OpcUa_UInt64>(len) + 1;
        // The block size must fit the 32-bit allocation size. For example, length 5 needs
        // sizeof(OpcUa_String) + 6 bytes.
        if (total > 0xFFFFFFFFu)
        {
            return OpcUa_BadOutOfMemory;
        }
        record = static_cast<OpcUa_String*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(total)));
        OpcUa_ReturnErrorIfAllocFailed(record);
        // The zero fill supplies the terminating NUL in the last byte, so only the text itself is
        // copied below.
        std::memset(record, 0, static_cast<std::size_t>(total));
        // The owner flag stays clear because the text is the tail of the record's own block. Clear
        // must not free it; Delete frees it together with the record.
        record->flags = 0;
        record->uLength = len;
        record->strContent = reinterpret_cast<OpcUa_CharA*>(record + 1);
        if (len > 0)
        {
            std::memcpy(record->strContent, text, len);
        }
    }
    else
    {
        record = static_cast<OpcUa_String*>(OpcUa_Memory_Alloc(sizeof(OpcUa_String)));
        OpcUa_ReturnErrorIfAllocFailed(record);
        record->uLength = len;
        record->strContent = text;
        // Ownership is taken only when there is a text to own. A NULL text with freeOnClear still
        // gives a non-owning record without data.
        record->flags = (text != nullptr && freeOnClear) ? OpcUa_String_FlagOwner : 0;
    }
    *ppString = record;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_String_AttachToString(OpcUa_StringA text, OpcUa_Int32 length, OpcUa_UInt32 /*bufferSize*/,
                                             OpcUa_Boolean copy, OpcUa_Boolean freeOnClear, OpcUa_String* pString)
{
    OpcUa_ReturnErrorIfArgumentNull(text);
    OpcUa_ReturnErrorIfArgumentNull(pString);
    // -1 is resolved below; other negative lengths are refused before the record is touched.
    if (length < -1)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 len = 0;
    if (length == -1)
    {
        std::size_t n = std::strlen(text);
        if (n > 0x7FFFFFFFu)
        {
            return OpcUa_BadInvalidArgument;
        }
        len = static_cast<OpcUa_UInt32>(n);
    }
    else
    {
        len = static_cast<OpcUa_UInt32>(length);
    }
    if (copy)
    {
        // Copy before clearing: the text may be (part of) the record's own
        // buffer, which the clear frees.
        OpcUa_CharA* data = CopyText(text, len);
        // Clear runs even when the copy failed, so BadOutOfMemory leaves the record initialised
        // rather than holding its old text.
        OpcUa_String_Clear(pString);
        OpcUa_ReturnErrorIfAllocFailed(data);
        pString->flags = OpcUa_String_FlagOwner;
        pString->uLength = len;
        pString->strContent = data;
    }
    else
    {
        // When the record already points at this text, Clear would free it if owned. Resetting the
        // fields instead drops the old claim without freeing, and the flags set below decide
        // ownership afresh.
        if (!IsRawForm(pString) && pString->strContent == text)
        {
            SetInitialized(pString); // re-attaching its own text: keep it alive
        }
        else
        {
            OpcUa_String_Clear(pString);
        }
        pString->flags = freeOnClear ? OpcUa_String_FlagOwner : 0;
        pString->uLength = len;
        pString->strContent = text;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_String_AttachReadOnly(OpcUa_String* pString, const OpcUa_CharA* text)
{
    // The record never writes or frees a text it does not own.
    return OpcUa_String_AttachToString(const_cast<OpcUa_StringA>(text), -1, 0, OpcUa_False, OpcUa_False, pString);
}

OpcUa_StatusCode OpcUa_String_AttachCopy(OpcUa_String* pString, const OpcUa_CharA* text)
{
    return OpcUa_String_AttachToString(const_cast<OpcUa_StringA>(text), -1, 0, OpcUa_True, OpcUa_True, pString);
}

// Length -1 and no copy: the record points at the caller's block and hands it to Clear for
// freeing.
OpcUa_StatusCode OpcUa_String_AttachWithOwnership(OpcUa_String* pString, OpcUa_StringA text)
{
    return OpcUa_String_AttachToString(text, -1, 0, OpcUa_False, OpcUa_True, pString);
}

OpcUa_Void OpcUa_String_Delete(OpcUa_String** ppString)
{
    // A raw form is a text passed in place of a record and is not freed here. A single-block
    // record from CreateNewString has a non-owned tail, so Clear skips it and this one Free
    // releases both record and text.
    if (ppString == nullptr || *ppString == nullptr || IsRawForm(*ppString))
    {
        return;
    }
    OpcUa_String_Clear(*ppString);
    OpcUa_Memory_Free(*ppString);
    *ppString = nullptr;
}

OpcUa_StatusCode OpcUa_String_Clear(OpcUa_String* pString)
{
    if (pString == nullptr || IsRawForm(pString))
    {
        return OpcUa_Good;
    }
    if ((pString->flags & OpcUa_String_FlagOwner) != 0 && pString->strContent != nullptr)
    {
        // A sized block holds exactly uLength + 1 bytes, so its size is derived from the stored
        // length; uLength 5 frees 6 bytes.
        if ((pString->flags & OpcUa_String_FlagSized) != 0)
        {
            OpcUa_Memory_FreeSized(pString->strContent, pString->uLength + 1);
        }
        else
        {
            OpcUa_Memory_Free(pString->strContent);
        }
    }
    SetInitialized(pString);
    return OpcUa_Good;
}

const OpcUa_CharA* OpcUa_String_GetRawString(const OpcUa_String* pString)
{
    if (pString == nullptr)
    {
        return nullptr;
    }
    return IsRawForm(pString) ? RawText(pString) : pString->strContent;
}

OpcUa_Boolean OpcUa_String_IsStructured(const OpcUa_String* pString)
{
    return pString != nullptr && !IsRawForm(pString);
}

OpcUa_Boolean OpcUa_String_IsNull(const OpcUa_String* pString)
{
    if (pString == nullptr)
    {
        return OpcUa_True;
    }
    // A raw form always carries text, so it is never null.
    return !IsRawForm(pString) && pString->strContent == nullptr;
}

OpcUa_Boolean OpcUa_String_IsEmpty(const OpcUa_String* pString)
{
    // A raw form is never reported empty, since FromCString never yields an empty raw text.
    return pString != nullptr && !IsRawForm(pString) && pString->strContent != nullptr && pString->uLength == 0;
}

OpcUa_UInt32 OpcUa_String_StrSize(const OpcUa_String* pString)
{
    if (pString == nullptr)
    {
        return 0;
    }
    if (IsRawForm(pString))
    {
        return static_cast<OpcUa_UInt32>(std::strlen(RawText(pString)));
    }
    // A record without data reports 0 whatever uLength holds.
    return pString->strContent == nullptr ? 0 : pString->uLength;
}

OpcUa_UInt32 OpcUa_String_StrLen(const OpcUa_String* pString)
{
    const auto* text = reinterpret_cast<const OpcUa_Byte*>(OpcUa_String_GetRawString(pString));
    if (text == nullptr)
    {
        return 0;
    }
    OpcUa_UInt32 size = OpcUa_String_StrSize(pString);
    // Masks are tried longest first, so the widest matching lead pattern wins. For example, 0xE4
    // fails 0xFC, 0xF8 and 0xF0 but matches 0xE0, giving width 3.
    static constexpr OpcUa_Byte kLeadMasks[] = {0xFC, 0xF8, 0xF0, 0xE0, 0xC0}; // 6 .. 2 bytes
    OpcUa_UInt32 characters = 0;
    OpcUa_UInt32 i = 0;
    while (i < size)
    {
        OpcUa_Byte b = text[i];
        OpcUa_UInt32 width = 1;
        // A continuation byte 10xxxxxx matches no mask, because its top two bits are 10 and not
        // 11. It keeps width 1 and counts as one character.
        if (b >= 0x80)
        {
            for (int k = 0; k < 5; ++k)
            {
                if ((b & kLeadMasks[k]) == kLeadMasks[k])
                {
                    width = static_cast<OpcUa_UInt32>(6 - k);
                    break;
                }
            }
        }
        ++characters;
        // The step never passes size. For example, size 4, i 2 and width 3 leave 2 bytes, which is
        // not more than 3, so i becomes 4 and the cut sequence counts once.
        i = (size - i > width) ? i + width : size;
    }
    return characters;
}

OpcUa_StatusCode OpcUa_String_StrnCpy(OpcUa_String* pDestination, const OpcUa_String* pSource, OpcUa_UInt32 count)
{
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    // A NULL source or a record without data leaves the destination as an initialised record.
    if (OpcUa_String_IsNull(pSource))
    {
        OpcUa_String_Clear(pDestination);
        return OpcUa_Good;
    }
    OpcUa_UInt32 size = OpcUa_String_StrSize(pSource);
    // OpcUa_String_All, or any count beyond the text, takes the whole text.
    OpcUa_UInt32 n = count < size ? count : size;
    // Copy before clearing: the source may share the destination's buffer.
    OpcUa_CharA* copy = CopyText(OpcUa_String_GetRawString(pSource), n);
    // A failure here returns before Clear, so the destination keeps its old text.
    OpcUa_ReturnErrorIfAllocFailed(copy);
    OpcUa_String_Clear(pDestination);
    pDestination->flags = OpcUa_String_FlagOwner;
    pDestination->uLength = n;
    pDestination->strContent = copy;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_String_Reserve(OpcUa_String* pString, OpcUa_UInt32 requested, OpcUa_UInt32* pLimit,
                                      OpcUa_Boolean grow)
{
    OpcUa_ReturnErrorIfArgumentNull(pString);
    OpcUa_ReturnErrorIfArgumentNull(pLimit);
    OpcUa_UInt32 current = OpcUa_String_StrSize(pString);
    // Capacity never drops below the text already held, so a reservation never truncates.
    // Requested 10 with current 4 gives 10; requested 2 with current 4 gives 4.
    OpcUa_UInt32 capacity = requested > current ? requested : current;
    if (capacity > *pLimit)
    {
        // Clamping to the limit would leave less room than the caller needs
        // (or than the text already takes): refuse instead.
        return OpcUa_BadEncodingLimitsExceeded;
    }
    // Without grow, or when the text already fits, this only reports the capacity and leaves the
    // record as it is.
    if (!grow || capacity <= current)
    {
        *pLimit = capacity;
        return OpcUa_Good;
    }
    // capacity + 1 would wrap to 0.
    if (capacity == 0xFFFFFFFFu)
    {
        return OpcUa_BadOutOfMemory;
    }
    auto* buffer = static_cast<OpcUa_CharA*>(OpcUa_Memory_Alloc(capacity + 1));
    OpcUa_ReturnErrorIfAllocFailed(buffer);
    // The zero fill leaves a NUL after any length up to capacity.
    std::memset(buffer, 0, static_cast<std::size_t>(capacity) + 1);
    if (current > 0)
    {
        std::memcpy(buffer, OpcUa_String_GetRawString(pString), current);
    }
    // The old buffer is released only when the record owns it. A borrowed text stays with its
    // owner.
    if ((pString->flags & OpcUa_String_FlagOwner) != 0 && pString->strContent != nullptr)
    {
        OpcUa_Memory_Free(pString->strContent);
    }
    pString->flags = OpcUa_String_FlagOwner;
    // uLength holds capacity only as a placeholder until the caller writes the real length.
    pString->uLength = capacity;
    pString->strContent = buffer;
    *pLimit = capacity;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_String_StrnCat(OpcUa_String* pDestination, const OpcUa_String* pSource, OpcUa_UInt32 count)
{
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    // StrSize gives 0 for a NULL source, so the check below also covers NULL.
    OpcUa_UInt32 s = OpcUa_String_StrSize(pSource);
    if (OpcUa_String_IsNull(pSource) || s == 0 || count == 0)
    {
        return OpcUa_Good;
    }
    OpcUa_UInt32 n = count < s ? count : s;
    OpcUa_UInt32 d = OpcUa_String_StrSize(pDestination);
    OpcUa_Int32 maxLength = OpcUa_ProxyStubConfiguration.iSerializer_MaxStringLength;
    // A negative configured maximum becomes a limit of 0, so any non-empty append is refused.
    OpcUa_UInt32 limit = maxLength < 0 ? 0u : static_cast<OpcUa_UInt32>(maxLength);
    // The sum is taken in 64 bits so it cannot wrap. For example, d 0xFFFFFFF0 plus n 0x20
    // compares as 0x100000010, not 0x10.
    if (static_cast<OpcUa_UInt64>(d) + n > limit)
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    // The source may be (a view of) the destination, whose buffer the
    // reservation replaces: keep the bytes to append apart first.
    const OpcUa_CharA* sourceText = OpcUa_String_GetRawString(pSource);
    OpcUa_CharA* saved = nullptr;
    const OpcUa_CharA* destinationText = OpcUa_String_GetRawString(pDestination);
    auto address = [](const OpcUa_CharA* p) { return reinterpret_cast<std::uintptr_t>(p); };
    // The range includes destinationText + d, the NUL position, so a source starting anywhere in
    // the destination's text is treated as overlapping. A source outside that range is read in
    // place.
    if (destinationText != nullptr && address(sourceText) >= address(destinationText) &&
        address(sourceText) <= address(destinationText) + d)
    {
        saved = CopyText(sourceText, n);
        OpcUa_ReturnErrorIfAllocFailed(saved);
        sourceText = saved;
    }
    OpcUa_UInt32 capacity = limit;
    // n is at least 1, so d + n exceeds the current size d and Reserve always allocates a new
    // owned buffer of d + n + 1 bytes here. The limit check above keeps d + n within both capacity
    // and 32 bits.
    OpcUa_StatusCode status = OpcUa_String_Reserve(pDestination, d + n, &capacity, OpcUa_True);
    if (OpcUa_IsGood(status))
    {
        // The room passed is the reserved capacity + 1 minus the d bytes already used. For
        // example, d 5 and n 3 give a 9-byte buffer with room 4; 3 bytes are copied and the NUL
        // goes at index 8.
        status = OpcUa_Memory_MemCpy(pDestination->strContent + d, capacity + 1 - d, sourceText, n);
    }
    if (OpcUa_IsGood(status))
    {
        pDestination->strContent[d + n] = '\0';
        pDestination->uLength = d + n;
    }
    // The overlap copy is released on success and on failure alike.
    OpcUa_Memory_Free(saved);
    return status;
}

OpcUa_Int32 OpcUa_String_StrnCmp(const OpcUa_String* a, const OpcUa_String* b, OpcUa_UInt32 count,
                                 OpcUa_Boolean ignoreCase)
{
    if (a == nullptr && b == nullptr) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    const OpcUa_CharA* ta = OpcUa_String_GetRawString(a);
    const OpcUa_CharA* tb = OpcUa_String_GetRawString(b);
    // The same pointer, including two NULL texts, compares equal without reading any bytes.
    if (ta == tb) return 0;
    if (ta == nullptr) return -1;
    if (tb == nullptr) return 1;
    OpcUa_UInt32 la = OpcUa_String_StrSize(a);
    OpcUa_UInt32 lb = OpcUa_String_StrSize(b);
    OpcUa_UInt32 m = la < lb ? la : lb;
    OpcUa_UInt32 n = count;
    // When the shorter length is below count, lengths decide first. With count All, "ab" vs "abc"
    // gives -1 with no byte compare, while "abd" vs "abc" compares all 3 bytes and orders by
    // content.
    if (m < count)
    {
        if (la < lb) return -1;
        if (la > lb) return 1;
        n = m;
    }
    return ignoreCase ? OpcUa_P_String_StrniCmp(ta, tb, n) : OpcUa_P_String_StrnCmp(ta, tb, n);
}

OpcUa_StatusCode OpcUa_String_ShallowCopy(OpcUa_String* pDestination, const OpcUa_String* pSource)
{
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    if (pDestination == pSource)
    {
        return OpcUa_Good;
    }
    // A raw form has no record fields to share, so the destination borrows the text itself as a
    // read-only attachment.
    if (IsRawForm(pSource))
    {
        return OpcUa_String_AttachReadOnly(pDestination, RawText(pSource));
    }
    OpcUa_String_Clear(pDestination);
    pDestination->flags = 0;
    pDestination->uLength = pSource->uLength;
    pDestination->strContent = pSource->strContent;
    // A source without data gives an initialised destination with length 0 and the owner flag set,
    // rather than a non-owning record. For example, a source with uLength 7 and NULL data yields
    // length 0.
    if (pSource->strContent == nullptr)
    {
        SetInitialized(pDestination);
    }
    return OpcUa_Good;
}

OpcUa_Int32 OpcUa_String_Snprintf(OpcUa_StringA buffer, OpcUa_Int32 size, const OpcUa_CharA* format, ...)
{
    // The unsigned cast below is reached only for a positive size and a given buffer and format;
    // otherwise the result is -1 without formatting.
    if (buffer == nullptr || size <= 0 || format == nullptr)
    {
        return -1;
    }
    va_list args;
    va_start(args, format);
    OpcUa_Int32 n = OpcUa_P_String_vsnprintf(buffer, static_cast<OpcUa_UInt32>(size), format, args);
    va_end(args);
    return n;
}
