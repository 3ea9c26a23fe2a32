// The binary decoder: reads the OPC UA binary encoding from an input stream
// into the stack's values. Input is untrusted: every length is checked
// before anything is allocated, nesting is bounded, allocations of one
// message share a budget, and ExtensionObject bodies are read within their
// declared length.
//
// Internally every value is read by a function over the decoder state; the
// slot functions of the record check their arguments and call these. A
// memory stream is read in place (the same bytes its Read would deliver);
// other streams through Read.
#include "opcua_decoder.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "opcua_buffer.h"
#include "opcua_memory.h"
#include "opcua_memorystream.h"
#include "opcua_messagecontext.h"
#include "opcua_mutex.h"
#include "opcua_stringtable.h"
#include "opcua_typerule.h"

// The state behind a decoder record's Handle. It serves both the factory made by Create (Factory
// 1, a mutex, no stream) and each decoder made by Open (Factory 0, a stream, a context and
// limits). Every entry reaches it through the record and refuses a Handle without the sanity
// value.
struct OpcUa_BinaryDecoderState
{
    // Set to OpcUa_BinaryDecoder_SanityCheck at creation; every entry compares it before treating
    // a Handle as this state.
    OpcUa_UInt32          SanityCheck;
    OpcUa_Stream*         Stream;
    OpcUa_MessageContext* Context;
    // 1 for a factory from Create, 0 for a decoder from Open. Reads refuse a factory with
    // BadInvalidState, and Close refuses to free one.
    OpcUa_Byte            Factory;
    // Created only for the factory, whose Open locks it; an opened decoder's stays zero from the
    // memset.
    OpcUa_Mutex           Mutex;
    // The record whose Handle is this state. Structure Decode functions receive it, so their reads
    // come back through that record's slots.
    OpcUa_Decoder*        Self;
    OpcUa_UInt64          Consumed;  // bytes read through this decoder
    OpcUa_UInt64          Limit;     // Consumed may not pass it (the end of an ExtensionObject body)
    OpcUa_UInt32          Depth;     // nesting of composite values being read
    OpcUa_UInt64          Allocated; // bytes allocated for this message
    OpcUa_UInt64          MaxAlloc;  // 0: no budget
    OpcUa_Buffer*         Mem;       // the memory stream's buffer read in place, else NULL (see Attach)
    // Copied from the context at Open; 0 means no maximum, as CheckLength reads it.
    OpcUa_Int32           MaxString;
    OpcUa_Int32           MaxByteString;
};

namespace
{

typedef OpcUa_BinaryDecoderState State;

// A Limit meaning no body end: Limit - Consumed then stays huge, so only the stream's end bounds a
// read.
inline constexpr OpcUa_UInt64 NoLimit = ~0ull;

// ---- input ----

// The buffer of a memory stream that can be read in place, else NULL.
OpcUa_Buffer* FindMemoryBuffer(const State* s)
{
    OpcUa_Stream* stream = s->Stream;
    // Only a stream whose Read is the memory stream's own is read in place; every other stream
    // goes through its Read.
    if (stream->Read != OpcUa_MemoryStream_Read)
    {
        return nullptr;
    }
    auto* ms = static_cast<OpcUa_MemoryStream*>(stream->Handle);
    if (ms == nullptr || ms->SanityCheck != OpcUa_MemoryStream_SanityCheck || ms->Closed)
    {
        return nullptr;
    }
    OpcUa_Buffer* b = ms->pBuffer;
    // Position past EndOfData, or no data under a non-zero end, would make EndOfData - Position
    // wrap or point nowhere, so such a buffer is not read in place.
    if (b == nullptr || b->SanityCheck != OpcUa_Buffer_SanityCheck || b->Position > b->EndOfData ||
        (b->Data == nullptr && b->EndOfData != 0))
    {
        return nullptr;
    }
    return b;
}

// Looks the stream over once per slot call (and per structure walk) rather
// than once per value: a caller can change the stream only between calls.
void Attach(State* s)
{
    // Caches the buffer, or NULL, in Mem for all reads until the next Attach; each slot entry,
    // DecodeFields and StreamState call it again.
    s->Mem = FindMemoryBuffer(s);
}

inline OpcUa_Buffer* MemoryBuffer(const State* s)
{
    return s->Mem;
}

// Reads exactly n bytes. A stream failure is returned unchanged; fewer bytes
// than n give BadEndOfStream, whatever the field and whatever the stream, so
// that a cut message reads the same on every path; bytes beyond the current
// body BadDecodingError (malformed, not short).
OpcUa_StatusCode Get(State* s, void* dst, OpcUa_UInt32 n)
{
    // A zero-length read succeeds without touching the stream, even at its end.
    if (n == 0)
    {
        return OpcUa_Good;
    }
    // Checked before the stream, so a read crossing the current ExtensionObject body is malformed
    // even when the stream holds more. Example: Limit 120, Consumed 118, n 4 gives
    // BadDecodingError.
    if (n > s->Limit - s->Consumed)
    {
        return OpcUa_BadDecodingError;
    }
    if (OpcUa_Buffer* b = MemoryBuffer(s))
    {
        // Cannot wrap, since FindMemoryBuffer only accepts Position at or below EndOfData.
        OpcUa_UInt32 avail = b->EndOfData - b->Position;
        if (avail == 0)
        {
            return OpcUa_BadEndOfStream;
        }
        // A partial read consumes what is there, as a stream's Read would, then reports the short
        // message. Example: 3 bytes left and n 4 moves Position to the end, adds 3 to Consumed and
        // returns BadEndOfStream.
        if (avail < n)
        {
            b->Position = b->EndOfData;
            s->Consumed += avail;
            return OpcUa_BadEndOfStream;
        }
        std::memcpy(dst, b->Data + b->Position, n);
        b->Position += n;
        s->Consumed += n;
        return OpcUa_Good;
    }
    // Neither readable in place nor through Read, so the stream cannot deliver.
    if (s->Stream->Read == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 count = n;
    // count goes in as n and comes back as the number of bytes delivered.
    OpcUa_StatusCode st = s->Stream->Read(s->Stream, static_cast<OpcUa_Byte*>(dst), &count, nullptr, nullptr);
    if (OpcUa_IsBad(st))
    {
        return st;
    }
    // Capped at n in case the stream reports more than was asked.
    s->Consumed += count < n ? count : n;
    return count == n ? OpcUa_Good : OpcUa_BadEndOfStream;
}

// Bytes that may still be read: up to the current body's end, and up to the
// stream's end where the stream can tell (a memory stream read in place, or
// any stream that fills GetRemaining). A stream that cannot tell leaves the
// allocation budget as the bound.
OpcUa_UInt64 Remaining(const State* s)
{
    // Never wraps. Get, Skip, Fixed and String all check against Limit - Consumed before adding,
    // so Consumed never passes Limit.
    OpcUa_UInt64 r = s->Limit - s->Consumed;
    if (const OpcUa_Buffer* b = MemoryBuffer(s))
    {
        OpcUa_UInt64 avail = b->EndOfData - b->Position;
        return avail < r ? avail : r;
    }
    OpcUa_UInt32 avail = 0;
    // A stream without GetRemaining, or whose GetRemaining fails, gives only the body bound. For a
    // top-level value that bound is NoLimit - Consumed, leaving lengths to the maximums and the
    // allocation budget.
    if (s->Stream->GetRemaining != nullptr && OpcUa_IsGood(s->Stream->GetRemaining(s->Stream, &avail)))
    {
        r = avail < r ? avail : r;
    }
    return r;
}

// The status for `need` bytes that are not there: past the body's end
// (malformed), or past the stream's end (short).
OpcUa_StatusCode Missing(const State* s, OpcUa_UInt64 need)
{
    // Example: Limit 120 and Consumed 110. A need of 15 crosses the body and gives
    // BadDecodingError; a need of 8 with only 5 left in the stream gives BadEndOfStream.
    return need > s->Limit - s->Consumed ? OpcUa_BadDecodingError : OpcUa_BadEndOfStream;
}

// Advances over n bytes without keeping them. ExtensionObjectBody uses it to step over what a
// structure leaves unread of its body.
OpcUa_StatusCode Skip(State* s, OpcUa_UInt64 n)
{
    if (OpcUa_Buffer* b = MemoryBuffer(s))
    {
        // Nothing moves when the bytes are not all there, unlike Get's partial consumption.
        if (n > b->EndOfData - b->Position || n > s->Limit - s->Consumed)
        {
            return Missing(s, n);
        }
        b->Position += static_cast<OpcUa_UInt32>(n);
        s->Consumed += n;
        return OpcUa_Good;
    }
    // Other streams are drained through Get in chunks of up to 256 bytes, so a failure partway
    // leaves the earlier chunks consumed. Example: n 600 reads 256, 256, then 88.
    OpcUa_Byte scratch[256];
    while (n > 0)
    {
        OpcUa_UInt32 chunk = n < sizeof(scratch) ? static_cast<OpcUa_UInt32>(n) : sizeof(scratch);
        OpcUa_ReturnErrorIfBad(Get(s, scratch, chunk));
        n -= chunk;
    }
    return OpcUa_Good;
}

// Counts `bytes` against the message's allocation budget, then allocates.
OpcUa_StatusCode Charge(State* s, OpcUa_UInt64 bytes)
{
    // Counted even when the charge fails, so once the budget is passed every later charge of this
    // message fails as well. Example: MaxAlloc 1000, Allocated 990, a charge of 20 gives 1010 and
    // BadEncodingLimitsExceeded.
    s->Allocated += bytes;
    if (s->MaxAlloc != 0 && s->Allocated > s->MaxAlloc)
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode Alloc(State* s, OpcUa_UInt64 bytes, void** out)
{
    *out = nullptr;
    // OpcUa_Memory_Alloc takes 32 bits, so a larger size is refused before the budget is touched.
    if (bytes > 0xFFFFFFFFu)
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_ReturnErrorIfBad(Charge(s, bytes));
    *out = OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(bytes == 0 ? 1 : bytes));
    return *out == nullptr ? OpcUa_BadOutOfMemory : OpcUa_Good;
}

// Counts one nesting level for its lifetime. It is constructed before the check, so the
// destructor's decrement balances every return, the refusing one included.
struct DepthGuard
{
    State* s;
    explicit DepthGuard(State* st) : s(st) { ++s->Depth; }
    ~DepthGuard() { --s->Depth; }
    // Depth includes the level just entered: with a maximum of M, M nested composite values are
    // read and the next one is refused.
    bool Exceeded() const { return s->Depth > OpcUa_BinaryDecoder_MaxDepth; }
};

// ---- primitive values ----

template <typename T>
OpcUa_StatusCode Fixed(State* s, T* v)
{
    // In place from a memory stream: a copy of constant size is one load.
    if (OpcUa_Buffer* b = MemoryBuffer(s);
        b != nullptr && b->EndOfData - b->Position >= sizeof(T) && s->Limit - s->Consumed >= sizeof(T))
    {
        std::memcpy(static_cast<void*>(v), b->Data + b->Position, sizeof(T)); // the host is little-endian
        b->Position += static_cast<OpcUa_UInt32>(sizeof(T));
        s->Consumed += sizeof(T);
        return OpcUa_Good;
    }
    // Covers other streams and a memory buffer or body too short for T. Get then gives
    // BadEndOfStream or BadDecodingError.
    OpcUa_StatusCode st = Get(s, v, sizeof(T));
    if (OpcUa_IsBad(st))
    {
        // A failed read leaves *v zero rather than partly filled.
        std::memset(static_cast<void*>(v), 0, sizeof(T));
        return st;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode Guid(State* s, OpcUa_Guid* v)
{
    // Reads the record's first 8 bytes, then Data4's 8 bytes, both copied straight from the wire
    // as Fixed does.
    OpcUa_StatusCode st = Get(s, v, 8);
    if (!OpcUa_IsBad(st))
    {
        st = Get(s, v->Data4, 8);
    }
    if (OpcUa_IsBad(st))
    {
        // Zeroed on failure, like Fixed.
        std::memset(v, 0, sizeof(*v));
        return st;
    }
    return OpcUa_Good;
}

// A String or ByteString length other than -1 (null) against the maximum:
// with a non-zero maximum, a length above it, or below -1, which counts as
// longer than any, is BadEncodingLimitsExceeded; without one a length below
// -1 is BadDecodingError.
OpcUa_StatusCode CheckLength(OpcUa_Int32 len, OpcUa_Int32 max)
{
    // The cast makes every negative length other than -1 huge, so a maximum refuses it as too
    // long. Example: max 1000 and len -5 give 4294967291 > 1000 and BadEncodingLimitsExceeded; max
    // 0 and len -5 give BadDecodingError. Callers handle -1 before calling.
    if (max != 0 && static_cast<OpcUa_UInt32>(len) > static_cast<OpcUa_UInt32>(max))
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    return len < -1 ? OpcUa_BadDecodingError : OpcUa_Good;
}

// The length of a String or ByteString, checked: -1 null; CheckLength; more
// than the input still holds: refused before anything is allocated.
OpcUa_StatusCode Length(State* s, OpcUa_Int32 max, OpcUa_Int32* pLength)
{
    // The prefix is consumed before any check, so a refused length still leaves the stream 4 bytes
    // further on.
    OpcUa_ReturnErrorIfBad(Fixed(s, pLength));
    OpcUa_Int32 len = *pLength;
    if (len == -1)
    {
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(CheckLength(len, max));
    // Refused before allocating. Example: a prefix of 1000000 with 10 bytes left gives
    // BadEndOfStream, or BadDecodingError past the body, with nothing allocated.
    if (static_cast<OpcUa_UInt64>(len) > Remaining(s))
    {
        return Missing(s, static_cast<OpcUa_UInt64>(len));
    }
    return OpcUa_Good;
}

// An empty (not null) string borrows this text instead of owning a block
// of its own: a third of the strings of a typical response are empty.
const OpcUa_CharA kEmptyText[1] = {'\0'};

// Makes v an empty, non-null String: strContent is set, unlike a null String, whose strContent
// stays NULL.
void SetEmpty(OpcUa_String* v)
{
    v->flags = 0; // borrowed: never written, never freed
    v->uLength = 0;
    v->strContent = const_cast<OpcUa_CharA*>(kEmptyText);
}

// A String through Get (any stream, any remaining length); v is initialised.
OpcUa_StatusCode StringThroughGet(State* s, OpcUa_String* v, OpcUa_Int32 max)
{
    OpcUa_Int32 len = 0;
    OpcUa_ReturnErrorIfBad(Length(s, max, &len));
    if (len == -1)
    {
        return OpcUa_Good;
    }
    // A zero length takes the borrowed empty text instead of a block, as the fast path in String
    // does.
    if (len == 0)
    {
        SetEmpty(v);
        return OpcUa_Good;
    }
    void* block = nullptr;
    // One byte more than the length holds the terminating NUL. Example: len 5 charges and
    // allocates 6 bytes, and text[5] becomes '\0'.
    OpcUa_StatusCode st = Alloc(s, static_cast<OpcUa_UInt64>(len) + 1, &block);
    if (!OpcUa_IsBad(st))
    {
        st = Get(s, block, static_cast<OpcUa_UInt32>(len));
    }
    // On a failed allocation or short read v keeps the null state String gave it.
    if (OpcUa_IsBad(st))
    {
        OpcUa_Memory_Free(block);
        return st;
    }
    auto* text = static_cast<OpcUa_CharA*>(block);
    text[len] = '\0';
    v->flags = OpcUa_String_FlagOwner | OpcUa_String_FlagSized; // len + 1 bytes
    v->uLength = static_cast<OpcUa_UInt32>(len);
    v->strContent = text;
    return OpcUa_Good;
}

// The most frequent value of a message. On a memory stream holding at least
// the length prefix (within the current body) it is read in place with the
// same checks, statuses and consumption as StringThroughGet.
OpcUa_StatusCode String(State* s, OpcUa_String* v, OpcUa_Int32 max)
{
    // v starts as a null owned String, so every early return, a -1 length included, leaves it
    // null.
    v->flags = OpcUa_String_FlagOwner;
    v->uLength = 0;
    v->strContent = nullptr;
    OpcUa_Buffer* b = MemoryBuffer(s);
    // Fewer than 4 bytes in the buffer or the body sends the whole read through StringThroughGet,
    // which then reports the short prefix its own way.
    if (b == nullptr || b->EndOfData - b->Position < 4 || s->Limit - s->Consumed < 4)
    {
        return StringThroughGet(s, v, max);
    }
    OpcUa_Int32 len = 0;
    // The prefix is copied in host order and consumed before the checks, as Length does.
    std::memcpy(&len, b->Data + b->Position, 4);
    b->Position += 4;
    s->Consumed += 4;
    if (len == -1)
    {
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(CheckLength(len, max));
    if (len == 0)
    {
        SetEmpty(v);
        return OpcUa_Good;
    }
    // Both bounds are checked before allocating; Missing tells a crossed body from a short buffer.
    const OpcUa_UInt64 inBody = s->Limit - s->Consumed;
    const OpcUa_UInt64 inStream = b->EndOfData - b->Position;
    const auto need = static_cast<OpcUa_UInt64>(len);
    if (need > inBody || need > inStream)
    {
        return Missing(s, need);
    }
    void* block = nullptr;
    // need + 1 bytes hold the NUL, as in StringThroughGet.
    OpcUa_ReturnErrorIfBad(Alloc(s, need + 1, &block));
    auto* text = static_cast<OpcUa_CharA*>(block);
    if (len > 0)
    {
        std::memcpy(text, b->Data + b->Position, static_cast<size_t>(len));
        b->Position += static_cast<OpcUa_UInt32>(len);
        s->Consumed += need;
    }
    text[len] = '\0';
    v->flags = OpcUa_String_FlagOwner | OpcUa_String_FlagSized; // len + 1 bytes
    v->uLength = static_cast<OpcUa_UInt32>(len);
    v->strContent = text;
    return OpcUa_Good;
}

OpcUa_StatusCode ByteString(State* s, OpcUa_ByteString* v, OpcUa_Int32 max)
{
    OpcUa_ByteString_Initialize(v);
    OpcUa_Int32 len = 0;
    OpcUa_ReturnErrorIfBad(Length(s, max, &len));
    if (len == -1)
    {
        return OpcUa_Good;
    }
    // Unlike String, a zero length is allocated (one byte by Alloc) and read as nothing. An empty
    // ByteString therefore has Length 0 and non-NULL Data, while a null one keeps its initial
    // state.
    void* block = nullptr;
    OpcUa_StatusCode st = Alloc(s, static_cast<OpcUa_UInt64>(len), &block);
    if (!OpcUa_IsBad(st))
    {
        st = Get(s, block, static_cast<OpcUa_UInt32>(len));
    }
    if (OpcUa_IsBad(st))
    {
        OpcUa_Memory_Free(block);
        return st;
    }
    v->Length = len;
    v->Data = static_cast<OpcUa_Byte*>(block);
    return OpcUa_Good;
}

// ---- built-in records ----

// The NodeId body of an encoding byte's low six bits. Forms 6 to 63 do not
// exist: BadDecodingError.
OpcUa_StatusCode NodeIdBody(State* s, OpcUa_Byte form, OpcUa_NodeId* v)
{
    OpcUa_NodeId_Initialize(v);
    OpcUa_StatusCode st = OpcUa_Good;
    // Example: form 1 followed by 02 2A 00 gives NamespaceIndex 2 and Numeric 42.
    switch (form)
    {
    case 0x00:
    {
        // Form 0: a one-byte numeric id in namespace 0.
        OpcUa_Byte id = 0;
        st = Fixed(s, &id);
        v->Identifier.Numeric = id;
        break;
    }
    case 0x01:
    {
        // Form 1: a one-byte namespace and a 16-bit id, widened into the record's fields.
        OpcUa_Byte ns = 0;
        OpcUa_UInt16 id = 0;
        st = Fixed(s, &ns);
        if (!OpcUa_IsBad(st))
        {
            st = Fixed(s, &id);
        }
        v->NamespaceIndex = ns;
        v->Identifier.Numeric = id;
        break;
    }
    // Form 2: namespace and numeric id read straight into the record at their own widths.
    case 0x02:
        st = Fixed(s, &v->NamespaceIndex);
        if (!OpcUa_IsBad(st))
        {
            st = Fixed(s, &v->Identifier.Numeric);
        }
        break;
    // Form 3: IdentifierType changes only after the string is read.
    case 0x03:
        st = Fixed(s, &v->NamespaceIndex);
        if (!OpcUa_IsBad(st))
        {
            st = String(s, &v->Identifier.String, s->MaxString);
        }
        if (!OpcUa_IsBad(st))
        {
            v->IdentifierType = OpcUa_IdentifierType_String;
        }
        break;
    // Form 4: the Guid gets a block of its own charged to the budget. It is freed here on failure,
    // because the NodeId does not yet hold it.
    case 0x04:
    {
        st = Fixed(s, &v->NamespaceIndex);
        void* block = nullptr;
        if (!OpcUa_IsBad(st))
        {
            st = Alloc(s, sizeof(OpcUa_Guid), &block);
        }
        if (!OpcUa_IsBad(st))
        {
            st = Guid(s, static_cast<OpcUa_Guid*>(block));
        }
        if (OpcUa_IsBad(st))
        {
            OpcUa_Memory_Free(block);
            break;
        }
        v->Identifier.Guid = static_cast<OpcUa_Guid*>(block);
        v->IdentifierType = OpcUa_IdentifierType_Guid;
        break;
    }
    // Form 5: IdentifierType changes only after the bytes are read.
    case 0x05:
        st = Fixed(s, &v->NamespaceIndex);
        if (!OpcUa_IsBad(st))
        {
            st = ByteString(s, &v->Identifier.ByteString, s->MaxByteString);
        }
        if (!OpcUa_IsBad(st))
        {
            v->IdentifierType = OpcUa_IdentifierType_Opaque;
        }
        break;
    default:
        st = OpcUa_BadDecodingError;
        break;
    }
    if (OpcUa_IsBad(st))
    {
        // A partly read NodeId is cleared, so the caller never receives half of one.
        OpcUa_NodeId_Clear(v);
        return st;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode NodeId(State* s, OpcUa_NodeId* v)
{
    OpcUa_NodeId_Initialize(v);
    OpcUa_Byte encoding = 0;
    OpcUa_ReturnErrorIfBad(Fixed(s, &encoding));
    // The two upper bits, which ExpandedNodeId reads as flags, are dropped here.
    return NodeIdBody(s, encoding & 0x3F, v);
}

OpcUa_StatusCode ExpandedNodeId(State* s, OpcUa_ExpandedNodeId* v)
{
    OpcUa_ExpandedNodeId_Initialize(v);
    OpcUa_Byte encoding = 0;
    OpcUa_StatusCode st = Fixed(s, &encoding);
    if (!OpcUa_IsBad(st))
    {
        st = NodeIdBody(s, encoding & 0x3F, &v->NodeId);
    }
    // Bit 0x80 adds a namespace URI after the body and bit 0x40 a server index after that, always
    // in that order. Example: encoding 0xC2 reads a form-2 body, then the URI, then the 32-bit
    // index.
    if (!OpcUa_IsBad(st) && (encoding & 0x80))
    {
        st = String(s, &v->NamespaceUri, s->MaxString);
    }
    if (!OpcUa_IsBad(st) && (encoding & 0x40))
    {
        st = Fixed(s, &v->ServerIndex);
    }
    if (OpcUa_IsBad(st))
    {
        OpcUa_ExpandedNodeId_Clear(v);
        return st;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode DiagnosticInfo(State* s, OpcUa_DiagnosticInfo* v)
{
    OpcUa_DiagnosticInfo_Initialize(v);
    // Each DiagnosticInfo, inner ones included, counts one nesting level, which bounds a chain of
    // inner records.
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_Byte mask = 0;
    OpcUa_StatusCode st = Fixed(s, &mask);
    // Each mask bit adds one field. They are read in this order, which puts 0x08 (Locale) before
    // 0x04 (LocalizedText). Example: mask 0x05 reads SymbolicId, then LocalizedText.
    if (!OpcUa_IsBad(st) && (mask & 0x01)) st = Fixed(s, &v->SymbolicId);
    if (!OpcUa_IsBad(st) && (mask & 0x02)) st = Fixed(s, &v->NamespaceUri);
    if (!OpcUa_IsBad(st) && (mask & 0x08)) st = Fixed(s, &v->Locale);
    if (!OpcUa_IsBad(st) && (mask & 0x04)) st = Fixed(s, &v->LocalizedText);
    if (!OpcUa_IsBad(st) && (mask & 0x10)) st = String(s, &v->AdditionalInfo, s->MaxString);
    if (!OpcUa_IsBad(st) && (mask & 0x20)) st = Fixed(s, &v->InnerStatusCode);
    if (!OpcUa_IsBad(st) && (mask & 0x40))
    {
        void* block = nullptr;
        // The inner record is charged to the budget and linked into v before it is read.
        st = Alloc(s, sizeof(OpcUa_DiagnosticInfo), &block);
        if (!OpcUa_IsBad(st))
        {
            v->InnerDiagnosticInfo = static_cast<OpcUa_DiagnosticInfo*>(block);
            st = DiagnosticInfo(s, v->InnerDiagnosticInfo);
        }
    }
    if (OpcUa_IsBad(st))
    {
        OpcUa_DiagnosticInfo_Clear(v);
        return st;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode LocalizedText(State* s, OpcUa_LocalizedText* v)
{
    OpcUa_LocalizedText_Initialize(v);
    OpcUa_Byte mask = 0;
    OpcUa_StatusCode st = Fixed(s, &mask);
    // Bit 0x01 gives Locale and bit 0x02 gives Text; a mask of 0 leaves both null.
    if (!OpcUa_IsBad(st) && (mask & 0x01)) st = String(s, &v->Locale, s->MaxString);
    if (!OpcUa_IsBad(st) && (mask & 0x02)) st = String(s, &v->Text, s->MaxString);
    if (OpcUa_IsBad(st))
    {
        OpcUa_LocalizedText_Clear(v);
        return st;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode QualifiedName(State* s, OpcUa_QualifiedName* v)
{
    OpcUa_QualifiedName_Initialize(v);
    // A 16-bit namespace index, then the name.
    OpcUa_StatusCode st = Fixed(s, &v->NamespaceIndex);
    if (!OpcUa_IsBad(st)) st = String(s, &v->Name, s->MaxString);
    if (OpcUa_IsBad(st))
    {
        OpcUa_QualifiedName_Clear(v);
        return st;
    }
    return OpcUa_Good;
}

// A structure's initial state: its type's Initialize, else all zero.
void InitializeObject(const OpcUa_EncodeableType* type, void* v)
{
    if (type->Initialize != nullptr)
    {
        type->Initialize(v);
    }
    else
    {
        // The zero fill covers AllocationSize bytes, so that size must cover the whole record.
        std::memset(v, 0, type->AllocationSize);
    }
}

// Decodes one structure; `initialise` unless the caller has just
// initialised it (a new object or array element).
OpcUa_StatusCode Encodeable(State* s, OpcUa_EncodeableType* type, void* v, bool initialise = true)
{
    // The level is counted first, and the object is initialised even when refused, so the caller
    // can clear it on every path.
    DepthGuard guard(s);
    if (initialise) // else already in its initial state
    {
        InitializeObject(type, v);
    }
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    // A type without Decode is refused after initialisation.
    if (type->Decode == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    // Decode reads through Self, so nested fields come back through this decoder's slots.
    OpcUa_StatusCode st = type->Decode(v, s->Self);
    if (OpcUa_IsBad(st))
    {
        // A failed Decode is followed by the type's Clear.
        if (type->Clear != nullptr)
        {
            type->Clear(v);
        }
        return st;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode ExtensionObjectBody(State* s, OpcUa_ExtensionObject* v)
{
    OpcUa_StatusCode st = NodeId(s, &v->TypeId.NodeId);
    OpcUa_ReturnErrorIfBad(st);
    OpcUa_Byte encoding = 0;
    OpcUa_ReturnErrorIfBad(Fixed(s, &encoding));
    // Example: encoding 0 gives the TypeId only, 2 an XML byte string, 1 a binary body, and any
    // other value BadDataEncodingUnsupported.
    switch (encoding)
    {
    case 0:
        return OpcUa_Good;
    case 2:
        v->Encoding = OpcUa_ExtensionObjectEncoding_Xml;
        return ByteString(s, &v->Body.Xml, s->MaxByteString);
    case 1:
        break;
    default:
        return OpcUa_BadDataEncodingUnsupported;
    }
    v->Encoding = OpcUa_ExtensionObjectEncoding_Binary;
    OpcUa_EncodeableType* type = nullptr;
    // A lookup failure ends the read; a NULL type means no known structure.
    OpcUa_ReturnErrorIfBad(OpcUa_BinaryDecoder_FindEncodeableType(s->Context, &v->TypeId.NodeId, &type));
    if (type == nullptr)
    {
        // An unknown binary body is kept as bytes, with the Encoding left Binary. ByteString reads
        // the length prefix itself.
        return ByteString(s, &v->Body.Binary, s->MaxByteString);
    }
    OpcUa_Int32 length = 0;
    OpcUa_ReturnErrorIfBad(Fixed(s, &length));
    if (length < 0)
    {
        return OpcUa_BadDecodingError;
    }
    if (static_cast<OpcUa_UInt64>(length) > Remaining(s))
    {
        return Missing(s, static_cast<OpcUa_UInt64>(length));
    }
    // Charged before Create, which allocates outside Alloc. Since the length was already checked
    // against the input, a short body allocates nothing.
    OpcUa_ReturnErrorIfBad(Charge(s, type->AllocationSize));
    void* object = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_EncodeableObject_Create(type, &object));
    // The object is attached to v before decoding, so on failure ExtensionObject's Clear is given
    // it.
    v->Encoding = OpcUa_ExtensionObjectEncoding_EncodeableObject;
    v->Body.EncodeableObject.Object = object;
    v->Body.EncodeableObject.Type = type;
    v->BodySize = length;
    // The structure is read within exactly the body; what it leaves unread
    // is skipped.
    OpcUa_UInt64 outer = s->Limit;
    // length is at most Remaining, so the new limit never lies beyond the outer one. Example:
    // Consumed 100 and length 20 give Limit 120. A structure reading 15 bytes leaves 5 for Skip;
    // one reading 25 hits BadDecodingError at 120.
    s->Limit = s->Consumed + static_cast<OpcUa_UInt64>(length);
    st = Encodeable(s, type, object, false);
    if (!OpcUa_IsBad(st))
    {
        st = Skip(s, s->Limit - s->Consumed);
    }
    // Restored on every path once it has been narrowed, the failing one included.
    s->Limit = outer;
    return st;
}

OpcUa_StatusCode ExtensionObject(State* s, OpcUa_ExtensionObject* v)
{
    OpcUa_ExtensionObject_Initialize(v);
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_StatusCode st = ExtensionObjectBody(s, v);
    if (OpcUa_IsBad(st))
    {
        // Cleared and re-initialised, so a failure leaves v empty.
        OpcUa_ExtensionObject_Clear(v);
        OpcUa_ExtensionObject_Initialize(v);
        return st;
    }
    return OpcUa_Good;
}

// Declared ahead because Element and VariantBody call back into them, making Variant and DataValue
// recursive.
OpcUa_StatusCode Variant(State* s, OpcUa_Variant* v);
OpcUa_StatusCode DataValue(State* s, OpcUa_DataValue* v);

// Width on the wire and in memory of the fixed-width types, 0 for others.
OpcUa_UInt32 FixedWidth(OpcUa_Byte type)
{
    // Non-zero only for types whose wire and memory layouts match; Array reads those with one
    // copy.
    return OpcUa_BuiltInType_WireWidth(type);
}

// One value of a built-in type 1..25 at e, as the type's read slot reads it.
OpcUa_StatusCode Element(State* s, OpcUa_Byte type, void* e)
{
    // Reads into memory the caller provides. Unlike the Variant scalar path, which allocates for
    // them, types held by pointer are read in place here.
    switch (type)
    {
    case OpcUa_BuiltInType_Boolean: return Fixed(s, static_cast<OpcUa_Boolean*>(e));
    case OpcUa_BuiltInType_SByte: return Fixed(s, static_cast<OpcUa_SByte*>(e));
    case OpcUa_BuiltInType_Byte: return Fixed(s, static_cast<OpcUa_Byte*>(e));
    case OpcUa_BuiltInType_Int16: return Fixed(s, static_cast<OpcUa_Int16*>(e));
    case OpcUa_BuiltInType_UInt16: return Fixed(s, static_cast<OpcUa_UInt16*>(e));
    case OpcUa_BuiltInType_Int32: return Fixed(s, static_cast<OpcUa_Int32*>(e));
    case OpcUa_BuiltInType_UInt32: return Fixed(s, static_cast<OpcUa_UInt32*>(e));
    case OpcUa_BuiltInType_Int64: return Fixed(s, static_cast<OpcUa_Int64*>(e));
    case OpcUa_BuiltInType_UInt64: return Fixed(s, static_cast<OpcUa_UInt64*>(e));
    case OpcUa_BuiltInType_Float: return Fixed(s, static_cast<OpcUa_Float*>(e));
    case OpcUa_BuiltInType_Double: return Fixed(s, static_cast<OpcUa_Double*>(e));
    case OpcUa_BuiltInType_DateTime: return Fixed(s, static_cast<OpcUa_DateTime*>(e));
    case OpcUa_BuiltInType_StatusCode: return Fixed(s, static_cast<OpcUa_StatusCode*>(e));
    case OpcUa_BuiltInType_Guid: return Guid(s, static_cast<OpcUa_Guid*>(e));
    case OpcUa_BuiltInType_String: return String(s, static_cast<OpcUa_String*>(e), s->MaxString);
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement: return ByteString(s, static_cast<OpcUa_ByteString*>(e), s->MaxByteString);
    case OpcUa_BuiltInType_NodeId: return NodeId(s, static_cast<OpcUa_NodeId*>(e));
    case OpcUa_BuiltInType_ExpandedNodeId: return ExpandedNodeId(s, static_cast<OpcUa_ExpandedNodeId*>(e));
    case OpcUa_BuiltInType_QualifiedName: return QualifiedName(s, static_cast<OpcUa_QualifiedName*>(e));
    case OpcUa_BuiltInType_LocalizedText: return LocalizedText(s, static_cast<OpcUa_LocalizedText*>(e));
    case OpcUa_BuiltInType_ExtensionObject: return ExtensionObject(s, static_cast<OpcUa_ExtensionObject*>(e));
    case OpcUa_BuiltInType_DataValue: return DataValue(s, static_cast<OpcUa_DataValue*>(e));
    case OpcUa_BuiltInType_Variant: return Variant(s, static_cast<OpcUa_Variant*>(e));
    case OpcUa_BuiltInType_DiagnosticInfo: return DiagnosticInfo(s, static_cast<OpcUa_DiagnosticInfo*>(e));
    // Null and any value past the range.
    default: return OpcUa_BadDecodingError;
    }
}

// The count of an array: checked against both limits and against what the
// input still holds (minBytes per element) before anything is allocated.
// *pCount -1 for a null array.
OpcUa_StatusCode Count(State* s, OpcUa_UInt64 elementSize, OpcUa_UInt64 minBytes, OpcUa_Int32* pCount)
{
    OpcUa_ReturnErrorIfBad(Fixed(s, pCount));
    OpcUa_Int32 count = *pCount;
    // -2 and below are malformed; -1 (null) and 0 (empty) pass without limit checks.
    if (count < -1)
    {
        return OpcUa_BadDecodingError;
    }
    if (count <= 0)
    {
        return OpcUa_Good;
    }
    const OpcUa_MessageContext* c = s->Context;
    OpcUa_UInt32 maxArray = c != nullptr ? static_cast<OpcUa_UInt32>(c->MaxArrayLength) : 0;
    OpcUa_UInt32 maxMessage = c != nullptr ? static_cast<OpcUa_UInt32>(c->MaxMessageSize) : 0;
    // MaxArrayLength 0 sets no element limit.
    if (maxArray != 0 && static_cast<OpcUa_UInt32>(count) > maxArray)
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    // Division keeps the test from overflowing; the bound is count × elementSize ≤ MaxMessageSize.
    // Example: 65536 / 24 is 2730, so a count of 2731 is refused.
    if (static_cast<OpcUa_UInt64>(count) > maxMessage / (elementSize == 0 ? 1 : elementSize))
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    // minBytes is the least an element takes on the wire: its width for fixed types, 1 otherwise.
    // Example: 1000 Doubles need 8000 bytes left, else Missing answers before the block is
    // allocated.
    OpcUa_UInt64 need = static_cast<OpcUa_UInt64>(count) * minBytes;
    if (need > Remaining(s))
    {
        return Missing(s, need);
    }
    return OpcUa_Good;
}

// An array of a built-in type 1..25 into (*ppArray, *pCount).
OpcUa_StatusCode Array(State* s, OpcUa_Byte type, void** ppArray, OpcUa_Int32* pCount)
{
    *ppArray = nullptr;
    *pCount = 0;
    OpcUa_UInt32 width = FixedWidth(type);
    OpcUa_UInt32 elementSize = OpcUa_BuiltInType_GetElementSize(type);
    OpcUa_Int32 count = 0;
    OpcUa_ReturnErrorIfBad(Count(s, elementSize, width != 0 ? width : 1, &count));
    // A null (-1) or empty (0) array returns a NULL pointer with the count as read.
    if (count <= 0)
    {
        *pCount = count;
        return OpcUa_Good;
    }
    // Cannot overflow 64 bits: a count below 2^31 times a 32-bit element size fits, and Alloc
    // refuses anything above 32 bits.
    OpcUa_UInt64 bytes = static_cast<OpcUa_UInt64>(count) * elementSize;
    void* block = nullptr;
    OpcUa_ReturnErrorIfBad(Alloc(s, bytes, &block));
    OpcUa_StatusCode st = OpcUa_Good;
    if (width != 0)
    {
        // Wire and memory layouts match for these types, so one read fills every element.
        st = Get(s, block, static_cast<OpcUa_UInt32>(bytes)); // host is little-endian
    }
    else
    {
        // Zeroed first so that elements not yet read own nothing when the cleanup walks all count
        // of them.
        std::memset(block, 0, static_cast<size_t>(bytes));
        for (OpcUa_Int32 i = 0; i < count && !OpcUa_IsBad(st); ++i)
        {
            st = Element(s, type, static_cast<OpcUa_Byte*>(block) + static_cast<size_t>(i) * elementSize);
        }
    }
    if (OpcUa_IsBad(st))
    {
        // Fixed-width elements own nothing, so only the block is released (count 0); other types
        // are cleared for all count elements.
        OpcUa_VariantArray_Clear(type, width != 0 ? 0 : count, block);
        return st;
    }
    *ppArray = block;
    *pCount = count;
    return OpcUa_Good;
}

OpcUa_StatusCode VariantBody(State* s, OpcUa_Variant* v)
{
    OpcUa_Byte mask = 0;
    OpcUa_ReturnErrorIfBad(Fixed(s, &mask));
    // The low six bits give the type, bit 0x80 marks an array and bit 0x40 dimensions after it.
    // Example: mask 0xC0 plus type t reads an array of t, then its dimensions.
    OpcUa_Byte type = mask & 0x3F;
    if (mask & 0x80)
    {
        // An array of Null or of a type past Variant is refused with BadEncodingError, where
        // Element would answer BadDecodingError.
        if (type < OpcUa_BuiltInType_Boolean || type > OpcUa_BuiltInType_Variant)
        {
            return OpcUa_BadEncodingError;
        }
        void* elements = nullptr;
        OpcUa_Int32 count = 0;
        OpcUa_ReturnErrorIfBad(Array(s, type, &elements, &count));
        // Without bit 0x40 the elements form a one-dimensional array; a null element array keeps
        // Length -1.
        if (!(mask & 0x40))
        {
            v->Datatype = type;
            v->ArrayType = OpcUa_VariantArrayType_Array;
            v->Value.Array.Length = count;
            v->Value.Array.Value.Array = elements;
            return OpcUa_Good;
        }
        // Matrix: at least one dimension, none negative, and a product (in
        // 64 bits) equal to the element count.
        OpcUa_Int32* dims = nullptr;
        OpcUa_Int32 noOfDims = 0;
        OpcUa_StatusCode st = Array(s, OpcUa_BuiltInType_Int32, reinterpret_cast<void**>(&dims), &noOfDims);
        if (!OpcUa_IsBad(st))
        {
            bool valid = noOfDims >= 1;
            OpcUa_Int64 product = 1;
            // Each step keeps product at or below INT32_MAX, so the next multiplication by a value
            // below 2^31 stays within 64 bits. Example: dimensions [2,3] with 6 elements pass;
            // with 5 elements, no dimensions or a null dimension array they fail.
            for (OpcUa_Int32 i = 0; valid && i < noOfDims; ++i)
            {
                valid = dims[i] >= 0;
                product *= valid ? dims[i] : 0;
                valid = valid && product <= INT32_MAX;
            }
            // The product is at least 0, so a null element array (count -1) with bit 0x40 always
            // fails.
            if (!valid || product != count)
            {
                st = OpcUa_BadDecodingError;
            }
        }
        if (OpcUa_IsBad(st))
        {
            // v was not yet given either array, so both are released here.
            OpcUa_Memory_Free(dims);
            OpcUa_VariantArray_Clear(type, count, elements);
            return st;
        }
        v->Datatype = type;
        v->ArrayType = OpcUa_VariantArrayType_Matrix;
        v->Value.Matrix.NoOfDimensions = noOfDims;
        v->Value.Matrix.Dimensions = dims;
        v->Value.Matrix.Value.Array = elements;
        return OpcUa_Good;
    }
    OpcUa_VariantUnion& u = v->Value;
    OpcUa_StatusCode st = OpcUa_Good;
    switch (type)
    {
    // Null leaves v as Variant initialised it, Datatype included.
    case OpcUa_BuiltInType_Null: return OpcUa_Good;
    case OpcUa_BuiltInType_Boolean: st = Fixed(s, &u.Boolean); break;
    case OpcUa_BuiltInType_SByte: st = Fixed(s, &u.SByte); break;
    case OpcUa_BuiltInType_Byte: st = Fixed(s, &u.Byte); break;
    case OpcUa_BuiltInType_Int16: st = Fixed(s, &u.Int16); break;
    case OpcUa_BuiltInType_UInt16: st = Fixed(s, &u.UInt16); break;
    case OpcUa_BuiltInType_Int32: st = Fixed(s, &u.Int32); break;
    case OpcUa_BuiltInType_UInt32: st = Fixed(s, &u.UInt32); break;
    case OpcUa_BuiltInType_Int64: st = Fixed(s, &u.Int64); break;
    case OpcUa_BuiltInType_UInt64: st = Fixed(s, &u.UInt64); break;
    case OpcUa_BuiltInType_Float: st = Fixed(s, &u.Float); break;
    case OpcUa_BuiltInType_Double: st = Fixed(s, &u.Double); break;
    case OpcUa_BuiltInType_String: st = String(s, &u.String, s->MaxString); break;
    case OpcUa_BuiltInType_DateTime: st = Fixed(s, &u.DateTime); break;
    case OpcUa_BuiltInType_ByteString: st = ByteString(s, &u.ByteString, s->MaxByteString); break;
    case OpcUa_BuiltInType_XmlElement: st = ByteString(s, &u.XmlElement, s->MaxByteString); break;
    case OpcUa_BuiltInType_StatusCode: st = Fixed(s, &u.StatusCode); break;
    case OpcUa_BuiltInType_Guid:
    case OpcUa_BuiltInType_NodeId:
    case OpcUa_BuiltInType_ExpandedNodeId:
    case OpcUa_BuiltInType_QualifiedName:
    case OpcUa_BuiltInType_LocalizedText:
    case OpcUa_BuiltInType_ExtensionObject:
    case OpcUa_BuiltInType_DataValue:
    {
        // Types held by pointer get a zeroed block of their memory size, charged to the budget.
        void* block = nullptr;
        OpcUa_ReturnErrorIfBad(Alloc(s, OpcUa_BuiltInType_GetElementSize(type), &block));
        std::memset(block, 0, OpcUa_BuiltInType_GetElementSize(type));
        st = type == OpcUa_BuiltInType_Guid ? Guid(s, static_cast<OpcUa_Guid*>(block)) : Element(s, type, block);
        if (OpcUa_IsBad(st))
        {
            OpcUa_Memory_Free(block); // the element reader left it owning nothing
            return st;
        }
        u.Guid = static_cast<OpcUa_Guid*>(block); // every pointer member shares the place
        break;
    }
    // A scalar Variant or DiagnosticInfo, and any type past the range, end here.
    default:
        return OpcUa_BadEncodingError;
    }
    OpcUa_ReturnErrorIfBad(st);
    v->Datatype = type;
    v->ArrayType = OpcUa_VariantArrayType_Scalar;
    return OpcUa_Good;
}

OpcUa_StatusCode Variant(State* s, OpcUa_Variant* v)
{
    // Initialised before the guard, so even a refused Variant can be cleared.
    OpcUa_Variant_Initialize(v);
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_StatusCode st = VariantBody(s, v);
    if (OpcUa_IsBad(st))
    {
        OpcUa_Variant_Clear(v);
        return st;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode DataValue(State* s, OpcUa_DataValue* v)
{
    OpcUa_DataValue_Initialize(v);
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_Byte mask = 0;
    // Read order puts 0x10 (SourcePicoseconds) before 0x08 (ServerTimestamp). Example: mask 0x0D
    // reads Value, SourceTimestamp, then ServerTimestamp.
    OpcUa_StatusCode st = Fixed(s, &mask);
    if (!OpcUa_IsBad(st) && (mask & 0x01)) st = Variant(s, &v->Value);
    if (!OpcUa_IsBad(st) && (mask & 0x02)) st = Fixed(s, &v->StatusCode);
    if (!OpcUa_IsBad(st) && (mask & 0x04)) st = Fixed(s, &v->SourceTimestamp);
    if (!OpcUa_IsBad(st) && (mask & 0x10)) st = Fixed(s, &v->SourcePicoseconds);
    if (!OpcUa_IsBad(st) && (mask & 0x08)) st = Fixed(s, &v->ServerTimestamp);
    if (!OpcUa_IsBad(st) && (mask & 0x20)) st = Fixed(s, &v->ServerPicoseconds);
    if (OpcUa_IsBad(st))
    {
        // Cleared and re-initialised, so a failure leaves v empty.
        OpcUa_DataValue_Clear(v);
        OpcUa_DataValue_Initialize(v);
        return st;
    }
    return OpcUa_Good;
}

// ---- slot entry checks ----

// The state of an opened decoder of this kind: BadInvalidArgument without
// one, BadInvalidState for a factory.
OpcUa_StatusCode EnterOpened(OpcUa_Decoder* d, State** ps)
{
    auto* s = d != nullptr ? static_cast<State*>(d->Handle) : nullptr;
    if (s == nullptr || s->SanityCheck != OpcUa_BinaryDecoder_SanityCheck)
    {
        return OpcUa_BadInvalidArgument;
    }
    // A factory has no stream, so either test refuses it.
    if (s->Factory != 0 || s->Stream == nullptr)
    {
        return OpcUa_BadInvalidState;
    }
    // Fixes the in-place buffer for the whole slot call.
    Attach(s);
    *ps = s;
    return OpcUa_Good;
}

// EnterOpened for a slot, which must hold this very function.
template <typename F>
OpcUa_StatusCode Enter(OpcUa_Decoder* d, F OpcUa_Decoder::*slot, F self, State** ps)
{
    // The slot must still hold this very function. A record whose slot was replaced, or one of
    // another decoder kind, is refused before its Handle is read as this state.
    if (d == nullptr || d->Handle == nullptr || d->*slot != self)
    {
        return OpcUa_BadInvalidArgument;
    }
    return EnterOpened(d, ps);
}

// Adapt String and ByteString to the two-argument form the slot macro calls, supplying the opened
// decoder's maximum.
OpcUa_StatusCode ReadStringMax(State* s, OpcUa_String* v)
{
    return String(s, v, s->MaxString);
}

OpcUa_StatusCode ReadByteStringMax(State* s, OpcUa_ByteString* v)
{
    return ByteString(s, v, s->MaxByteString);
}

} // namespace

// ---- slot functions ----


OpcUa_StatusCode OpcUa_BinaryDecoder_PushNamespace(OpcUa_Decoder*, OpcUa_String*)
{
    // Accepted and ignored: the binary encoding carries no namespace scope.
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_BinaryDecoder_PopNamespace(OpcUa_Decoder*)
{
    return OpcUa_Good;
}

// Each scalar slot checks pValue, then Enter, then reads. The field name argument is unused by the
// binary encoding. Example: ReadInt32 on a factory gives BadInvalidState.
#define OPCUA_DECODER_SCALAR_SLOT(Name, CType, Impl)                                                             \
    OpcUa_StatusCode OpcUa_BinaryDecoder_Read##Name(OpcUa_Decoder* pDecoder, OpcUa_StringA,                      \
                                                    CType* pValue)                                               \
    {                                                                                                            \
        OpcUa_ReturnErrorIfArgumentNull(pValue);                                                                 \
        State* s = nullptr;                                                                                      \
        OpcUa_ReturnErrorIfBad(                                                                                  \
            Enter(pDecoder, &OpcUa_Decoder::Read##Name, &OpcUa_BinaryDecoder_Read##Name, &s));                   \
        return Impl(s, pValue);                                                                                  \
    }

OPCUA_DECODER_SCALAR_SLOT(Boolean, OpcUa_Boolean, Fixed)
OPCUA_DECODER_SCALAR_SLOT(SByte, OpcUa_SByte, Fixed)
OPCUA_DECODER_SCALAR_SLOT(Byte, OpcUa_Byte, Fixed)
OPCUA_DECODER_SCALAR_SLOT(Int16, OpcUa_Int16, Fixed)
OPCUA_DECODER_SCALAR_SLOT(UInt16, OpcUa_UInt16, Fixed)
OPCUA_DECODER_SCALAR_SLOT(Int32, OpcUa_Int32, Fixed)
OPCUA_DECODER_SCALAR_SLOT(UInt32, OpcUa_UInt32, Fixed)
OPCUA_DECODER_SCALAR_SLOT(Int64, OpcUa_Int64, Fixed)
OPCUA_DECODER_SCALAR_SLOT(UInt64, OpcUa_UInt64, Fixed)
OPCUA_DECODER_SCALAR_SLOT(Float, OpcUa_Float, Fixed)
OPCUA_DECODER_SCALAR_SLOT(Double, OpcUa_Double, Fixed)
OPCUA_DECODER_SCALAR_SLOT(String, OpcUa_String, ReadStringMax)
OPCUA_DECODER_SCALAR_SLOT(DateTime, OpcUa_DateTime, Fixed)
OPCUA_DECODER_SCALAR_SLOT(Guid, OpcUa_Guid, Guid)
OPCUA_DECODER_SCALAR_SLOT(ByteString, OpcUa_ByteString, ReadByteStringMax)
OPCUA_DECODER_SCALAR_SLOT(XmlElement, OpcUa_XmlElement, ReadByteStringMax)
OPCUA_DECODER_SCALAR_SLOT(NodeId, OpcUa_NodeId, NodeId)
OPCUA_DECODER_SCALAR_SLOT(ExpandedNodeId, OpcUa_ExpandedNodeId, ExpandedNodeId)
OPCUA_DECODER_SCALAR_SLOT(StatusCode, OpcUa_StatusCode, Fixed)
OPCUA_DECODER_SCALAR_SLOT(DiagnosticInfo, OpcUa_DiagnosticInfo, DiagnosticInfo)
OPCUA_DECODER_SCALAR_SLOT(LocalizedText, OpcUa_LocalizedText, LocalizedText)
OPCUA_DECODER_SCALAR_SLOT(QualifiedName, OpcUa_QualifiedName, QualifiedName)
OPCUA_DECODER_SCALAR_SLOT(ExtensionObject, OpcUa_ExtensionObject, ExtensionObject)
OPCUA_DECODER_SCALAR_SLOT(DataValue, OpcUa_DataValue, DataValue)
OPCUA_DECODER_SCALAR_SLOT(Variant, OpcUa_Variant, Variant)
#undef OPCUA_DECODER_SCALAR_SLOT

#define OPCUA_DECODER_ARRAY_SLOT(Name, CType)                                                                    \
    OpcUa_StatusCode OpcUa_BinaryDecoder_Read##Name##Array(OpcUa_Decoder* pDecoder, OpcUa_StringA,               \
                                                           CType** ppArray, OpcUa_Int32* pCount)                 \
    {                                                                                                            \
        OpcUa_ReturnErrorIfArgumentNull(ppArray);                                                                \
        OpcUa_ReturnErrorIfArgumentNull(pCount);                                                                 \
        State* s = nullptr;                                                                                      \
        OpcUa_ReturnErrorIfBad(Enter(pDecoder, &OpcUa_Decoder::Read##Name##Array,                                \
                                     &OpcUa_BinaryDecoder_Read##Name##Array, &s));                               \
        return Array(s, OpcUa_BuiltInType_##Name, reinterpret_cast<void**>(ppArray), pCount);                    \
    }

OPCUA_DECODER_ARRAY_SLOT(Boolean, OpcUa_Boolean)
OPCUA_DECODER_ARRAY_SLOT(SByte, OpcUa_SByte)
OPCUA_DECODER_ARRAY_SLOT(Byte, OpcUa_Byte)
OPCUA_DECODER_ARRAY_SLOT(Int16, OpcUa_Int16)
OPCUA_DECODER_ARRAY_SLOT(UInt16, OpcUa_UInt16)
OPCUA_DECODER_ARRAY_SLOT(Int32, OpcUa_Int32)
OPCUA_DECODER_ARRAY_SLOT(UInt32, OpcUa_UInt32)
OPCUA_DECODER_ARRAY_SLOT(Int64, OpcUa_Int64)
OPCUA_DECODER_ARRAY_SLOT(UInt64, OpcUa_UInt64)
OPCUA_DECODER_ARRAY_SLOT(Float, OpcUa_Float)
OPCUA_DECODER_ARRAY_SLOT(Double, OpcUa_Double)
OPCUA_DECODER_ARRAY_SLOT(String, OpcUa_String)
OPCUA_DECODER_ARRAY_SLOT(DateTime, OpcUa_DateTime)
OPCUA_DECODER_ARRAY_SLOT(Guid, OpcUa_Guid)
OPCUA_DECODER_ARRAY_SLOT(ByteString, OpcUa_ByteString)
OPCUA_DECODER_ARRAY_SLOT(XmlElement, OpcUa_XmlElement)
OPCUA_DECODER_ARRAY_SLOT(NodeId, OpcUa_NodeId)
OPCUA_DECODER_ARRAY_SLOT(ExpandedNodeId, OpcUa_ExpandedNodeId)
OPCUA_DECODER_ARRAY_SLOT(StatusCode, OpcUa_StatusCode)
OPCUA_DECODER_ARRAY_SLOT(DiagnosticInfo, OpcUa_DiagnosticInfo)
OPCUA_DECODER_ARRAY_SLOT(LocalizedText, OpcUa_LocalizedText)
OPCUA_DECODER_ARRAY_SLOT(QualifiedName, OpcUa_QualifiedName)
OPCUA_DECODER_ARRAY_SLOT(ExtensionObject, OpcUa_ExtensionObject)
OPCUA_DECODER_ARRAY_SLOT(DataValue, OpcUa_DataValue)
OPCUA_DECODER_ARRAY_SLOT(Variant, OpcUa_Variant)
#undef OPCUA_DECODER_ARRAY_SLOT

OpcUa_StatusCode OpcUa_BinaryDecoder_ReadEncodeable(OpcUa_Decoder* pDecoder, OpcUa_StringA,
                                                           OpcUa_EncodeableType* pType, OpcUa_Void* pValue)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(Enter(pDecoder, &OpcUa_Decoder::ReadEncodeable, &OpcUa_BinaryDecoder_ReadEncodeable, &s));
    // Encodeable initialises pValue first, so the caller holds an initialised value even when the
    // read fails.
    return Encodeable(s, pType, pValue);
}

OpcUa_StatusCode OpcUa_BinaryDecoder_ReadEnumerated(OpcUa_Decoder* pDecoder, OpcUa_StringA,
                                                           OpcUa_EnumeratedType* pType, OpcUa_Int32* pValue)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(Enter(pDecoder, &OpcUa_Decoder::ReadEnumerated, &OpcUa_BinaryDecoder_ReadEnumerated, &s));
    // Read as a plain Int32. pType is only checked for NULL, and the value is not checked against
    // it.
    return Fixed(s, pValue);
}

static OpcUa_StatusCode EncodeableArray(State* s, OpcUa_EncodeableType* pType, OpcUa_Void** ppArray,
                                        OpcUa_Int32* pCount);
static OpcUa_StatusCode EnumeratedArray(State* s, OpcUa_Int32** ppArray, OpcUa_Int32* pCount);

OpcUa_StatusCode OpcUa_BinaryDecoder_ReadEncodeableArray(OpcUa_Decoder* pDecoder, OpcUa_StringA,
                                                                OpcUa_EncodeableType* pType, OpcUa_Void** ppArray,
                                                                OpcUa_Int32* pCount)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(ppArray);
    OpcUa_ReturnErrorIfArgumentNull(pCount);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(
        Enter(pDecoder, &OpcUa_Decoder::ReadEncodeableArray, &OpcUa_BinaryDecoder_ReadEncodeableArray, &s));
    return EncodeableArray(s, pType, ppArray, pCount);
}

static OpcUa_StatusCode EncodeableArray(State* s, OpcUa_EncodeableType* pType, OpcUa_Void** ppArray,
                                        OpcUa_Int32* pCount)
{
    *ppArray = nullptr;
    *pCount = 0;
    // A size of 0 counts as 1, for both the count limits and the element stride.
    OpcUa_UInt32 size = pType->AllocationSize == 0 ? 1 : pType->AllocationSize;
    OpcUa_Int32 count = 0;
    // minBytes 1: each structure is taken to need at least one byte on the wire.
    OpcUa_ReturnErrorIfBad(Count(s, size, 1, &count));
    if (count <= 0)
    {
        return OpcUa_Good; // null and empty arrays both give (NULL, 0)
    }
    void* block = nullptr;
    OpcUa_ReturnErrorIfBad(Alloc(s, static_cast<OpcUa_UInt64>(count) * size, &block));
    auto at = [&](OpcUa_Int32 i) { return static_cast<OpcUa_Byte*>(block) + static_cast<size_t>(i) * size; };
    // Every element is initialised before any is decoded, so the cleanup below may clear all count
    // elements, read or not.
    for (OpcUa_Int32 i = 0; i < count; ++i)
    {
        InitializeObject(pType, at(i));
    }
    OpcUa_StatusCode st = OpcUa_Good;
    for (OpcUa_Int32 i = 0; i < count && !OpcUa_IsBad(st); ++i)
    {
        st = Encodeable(s, pType, at(i), false);
    }
    if (OpcUa_IsBad(st))
    {
        // Clear is skipped for a type without one; the block is freed either way.
        for (OpcUa_Int32 i = 0; i < count && pType->Clear != nullptr; ++i)
        {
            pType->Clear(at(i));
        }
        OpcUa_Memory_Free(block);
        return st;
    }
    *ppArray = block;
    *pCount = count;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_BinaryDecoder_ReadEnumeratedArray(OpcUa_Decoder* pDecoder, OpcUa_StringA,
                                                                OpcUa_EnumeratedType* pType, OpcUa_Int32** ppArray,
                                                                OpcUa_Int32* pCount)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(ppArray);
    OpcUa_ReturnErrorIfArgumentNull(pCount);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(
        Enter(pDecoder, &OpcUa_Decoder::ReadEnumeratedArray, &OpcUa_BinaryDecoder_ReadEnumeratedArray, &s));
    return EnumeratedArray(s, ppArray, pCount);
}

static OpcUa_StatusCode EnumeratedArray(State* s, OpcUa_Int32** ppArray, OpcUa_Int32* pCount)
{
    // Limits, budget and layout are those of an Int32 array; the enumeration is not consulted.
    OpcUa_StatusCode st = Array(s, OpcUa_BuiltInType_Int32, reinterpret_cast<void**>(ppArray), pCount);
    if (*pCount < 0)
    {
        *pCount = 0; // a null array gives (NULL, 0)
    }
    return st;
}

OpcUa_StatusCode OpcUa_BinaryDecoder_ReadMessage(OpcUa_Decoder* pDecoder, OpcUa_EncodeableType** ppType,
                                                        OpcUa_Void** ppMessage)
{
    OpcUa_ReturnErrorIfArgumentNull(ppType);
    OpcUa_ReturnErrorIfArgumentNull(ppMessage);
    // Both outputs are NULL on every failure, the opening checks included.
    OpcUa_EncodeableType* expected = *ppType;
    *ppType = nullptr;
    *ppMessage = nullptr;
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(Enter(pDecoder, &OpcUa_Decoder::ReadMessage, &OpcUa_BinaryDecoder_ReadMessage, &s));
    // A message needs the context's type table to be found.
    if (s->Context == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_NodeId id;
    OpcUa_ReturnErrorIfBad(NodeId(s, &id));
    // Only a numeric id in namespace 0 names a message type here.
    if (id.IdentifierType != OpcUa_IdentifierType_Numeric || id.NamespaceIndex != 0)
    {
        OpcUa_NodeId_Clear(&id);
        return OpcUa_BadNotSupported;
    }
    OpcUa_EncodeableType* type = nullptr;
    // Example: an expected type whose BinaryEncodingTypeId equals the read id is used without a
    // lookup. Otherwise, and always for a NULL expected type, the known types table decides.
    if (expected != nullptr && expected->BinaryEncodingTypeId == id.Identifier.Numeric)
    {
        type = expected;
    }
    else
    {
        if (s->Context->KnownTypes == nullptr)
        {
            return OpcUa_BadNotFound;
        }
        OpcUa_ReturnErrorIfBad(
            OpcUa_EncodeableTypeTable_Find(s->Context->KnownTypes, id.Identifier.Numeric, nullptr, &type));
        if (type == nullptr)
        {
            return OpcUa_BadNotFound;
        }
    }
    // Charged before Create, as in ExtensionObjectBody.
    OpcUa_ReturnErrorIfBad(Charge(s, type->AllocationSize));
    void* object = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_EncodeableObject_Create(type, &object));
    OpcUa_StatusCode st = Encodeable(s, type, object, false);
    if (OpcUa_IsBad(st))
    {
        // The failed object is deleted, so both outputs stay NULL.
        OpcUa_EncodeableObject_Delete(type, &object);
        return st;
    }
    *ppType = type;
    *ppMessage = object;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_BinaryDecoder_ReadNodeIdBody(OpcUa_Decoder* pDecoder, OpcUa_Byte encoding, OpcUa_NodeId* pValue)
{
    // For a caller that has read the encoding byte itself. There is no slot to match, so only
    // EnterOpened's checks apply.
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(EnterOpened(pDecoder, &s));
    return NodeIdBody(s, encoding & 0x3F, pValue);
}

OpcUa_StatusCode OpcUa_BinaryDecoder_FindEncodeableType(OpcUa_MessageContext* pContext, const OpcUa_NodeId* pTypeId,
                                                        OpcUa_EncodeableType** ppType)
{
    OpcUa_ReturnErrorIfArgumentNull(pContext);
    OpcUa_ReturnErrorIfArgumentNull(pTypeId);
    OpcUa_ReturnErrorIfArgumentNull(ppType);
    *ppType = nullptr;
    // A non-numeric id or a context without types names no structure. The result is Good with
    // *ppType NULL, so the caller keeps the body as bytes.
    if (pTypeId->IdentifierType != OpcUa_IdentifierType_Numeric || pContext->KnownTypes == nullptr)
    {
        return OpcUa_Good;
    }
    const OpcUa_CharA* uri = nullptr;
    if (pTypeId->NamespaceIndex != 0)
    {
        if (pContext->NamespaceUris == nullptr)
        {
            return OpcUa_Good;
        }
        OpcUa_String entry;
        // The type is looked up by the numeric id together with the URI at the id's namespace
        // index; index 0 uses no URI.
        OpcUa_StatusCode st = OpcUa_StringTable_Get(pContext->NamespaceUris, pTypeId->NamespaceIndex, &entry);
        OpcUa_ReturnErrorIfBad(st);
        if (st == OpcUa_GoodNoData)
        {
            return OpcUa_Good; // an index beyond the table names no type
        }
        uri = OpcUa_String_GetRawString(&entry);
    }
    OpcUa_EncodeableType* type = nullptr;
    OpcUa_ReturnErrorIfBad(
        OpcUa_EncodeableTypeTable_Find(pContext->KnownTypes, pTypeId->Identifier.Numeric, uri, &type));
    // Only a structure's binary encoding id announces a binary body of it;
    // its data type id or XML encoding id leaves the body as bytes.
    if (type != nullptr && type->BinaryEncodingTypeId == pTypeId->Identifier.Numeric)
    {
        *ppType = type;
    }
    return OpcUa_Good;
}

// ---- the structure rule's decode walk ----

static void Fill(OpcUa_Decoder* d);

// Whether every read slot of the record is this decoder's own: the opened
// decoder then carries the fast walk.
static bool OwnsAllSlots(const OpcUa_Decoder* d)
{
    // A record filled by Fill from zero, built once on first use; a function-local static is
    // initialised once even when several threads get here.
    static const OpcUa_Decoder reference = [] {
        OpcUa_Decoder r;
        std::memset(&r, 0, sizeof(r));
        Fill(&r);
        return r;
    }();
    // Compares the bytes from ReadBoolean to the end of ReadMessage, so every slot in that span
    // must equal Fill's value. Overriding any one of them turns the fast walk off.
    constexpr size_t first = offsetof(OpcUa_Decoder, ReadBoolean);
    constexpr size_t end = offsetof(OpcUa_Decoder, ReadMessage) + sizeof(reference.ReadMessage);
    return std::memcmp(reinterpret_cast<const OpcUa_Byte*>(d) + first,
                       reinterpret_cast<const OpcUa_Byte*>(&reference) + first, end - first) == 0;
}

// One field, calling what its slot would call: the kind's built-in type
// from the rule's table, then this decoder's reading of that type.
static OpcUa_StatusCode ReadField(State* s, const OpcUa_FieldInfo* f, OpcUa_Void* value)
{
    // The kind's entry gives its built-in type, or 0 for structures and enumerations.
    const OpcUa_FieldKindInfo* kind = OpcUa_FieldKind_Info(f->Kind);
    if (kind == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    OpcUa_Void* p = static_cast<OpcUa_Byte*>(value) + f->Offset;
    // The count place is used only for array fields.
    auto* count = reinterpret_cast<OpcUa_Int32*>(static_cast<OpcUa_Byte*>(value) + f->CountOffset);
    if (kind->BuiltInType != 0)
    {
        // Example: a String array field calls Array with the String type exactly as
        // ReadStringArray would after Enter.
        return f->IsArray ? Array(s, kind->BuiltInType, static_cast<void**>(p), count)
                          : Element(s, kind->BuiltInType, p);
    }
    if (f->Kind == OpcUa_FieldKind_Encodeable)
    {
        auto* type = const_cast<OpcUa_EncodeableType*>(f->Type);
        if (type == nullptr)
        {
            return OpcUa_BadInvalidArgument;
        }
        // A single structure field is initialised first by Encodeable's default.
        return f->IsArray ? EncodeableArray(s, type, static_cast<OpcUa_Void**>(p), count) : Encodeable(s, type, p);
    }
    // The remaining kinds are enumerations, read as Int32.
    if (f->Enumeration == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return f->IsArray ? EnumeratedArray(s, static_cast<OpcUa_Int32**>(p), count)
                      : Fixed(s, static_cast<OpcUa_Int32*>(p));
}

// The decoder's DecodeFields: every field in order, up to the first failure.
static OpcUa_StatusCode OpcUa_BinaryDecoder_DecodeFields(OpcUa_Decoder* pDecoder, const OpcUa_StructInfo* pInfo,
                                                         OpcUa_Void* pValue)
{
    auto* s = pDecoder != nullptr ? static_cast<State*>(pDecoder->Handle) : nullptr;
    // The same checks as EnterOpened plus pInfo and pValue, but no slot to match.
    if (s == nullptr || pInfo == nullptr || pValue == nullptr || s->SanityCheck != OpcUa_BinaryDecoder_SanityCheck)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Factory != 0 || s->Stream == nullptr)
    {
        return OpcUa_BadInvalidState;
    }
    Attach(s);
    OpcUa_StatusCode status = OpcUa_Good;
    // Stops at the first failing field; fields read before it stay in pValue for the caller to
    // clear.
    for (OpcUa_UInt32 i = 0; i < pInfo->FieldCount && !OpcUa_IsBad(status); ++i)
    {
        status = ReadField(s, &pInfo->Fields[i], pValue);
    }
    return status;
}

// ---- factory ----

static void Fill(OpcUa_Decoder* d)
{
    d->DecoderType = 0;
    d->Open = OpcUa_BinaryDecoder_Open;
    d->Close = OpcUa_BinaryDecoder_Close;
    d->Delete = OpcUa_BinaryDecoder_Delete;
    d->PushNamespace = OpcUa_BinaryDecoder_PushNamespace;
    d->PopNamespace = OpcUa_BinaryDecoder_PopNamespace;
// Sets both the scalar and the array slot of one type.
#define OPCUA_SET(Name)                                                                                          \
    d->Read##Name = OpcUa_BinaryDecoder_Read##Name;                                                              \
    d->Read##Name##Array = OpcUa_BinaryDecoder_Read##Name##Array;
    OPCUA_SET(Boolean) OPCUA_SET(SByte) OPCUA_SET(Byte) OPCUA_SET(Int16) OPCUA_SET(UInt16) OPCUA_SET(Int32)
    OPCUA_SET(UInt32) OPCUA_SET(Int64) OPCUA_SET(UInt64) OPCUA_SET(Float) OPCUA_SET(Double) OPCUA_SET(String)
    OPCUA_SET(DateTime) OPCUA_SET(Guid) OPCUA_SET(ByteString) OPCUA_SET(XmlElement) OPCUA_SET(NodeId)
    OPCUA_SET(ExpandedNodeId) OPCUA_SET(StatusCode) OPCUA_SET(DiagnosticInfo) OPCUA_SET(LocalizedText)
    OPCUA_SET(QualifiedName) OPCUA_SET(ExtensionObject) OPCUA_SET(DataValue) OPCUA_SET(Variant)
#undef OPCUA_SET
    d->ReadEncodeable = OpcUa_BinaryDecoder_ReadEncodeable;
    d->ReadEnumerated = OpcUa_BinaryDecoder_ReadEnumerated;
    d->ReadEncodeableArray = OpcUa_BinaryDecoder_ReadEncodeableArray;
    d->ReadEnumeratedArray = OpcUa_BinaryDecoder_ReadEnumeratedArray;
    d->ReadMessage = OpcUa_BinaryDecoder_ReadMessage;
    d->DecodeFields = nullptr; // decided per opened decoder
}

OpcUa_StatusCode OpcUa_BinaryDecoder_Create(OpcUa_Decoder** ppDecoder)
{
    OpcUa_ReturnErrorIfArgumentNull(ppDecoder);
    *ppDecoder = nullptr;
    auto* s = static_cast<State*>(OpcUa_Memory_Alloc(sizeof(State)));
    OpcUa_ReturnErrorIfAllocFailed(s);
    std::memset(s, 0, sizeof(*s));
    s->SanityCheck = OpcUa_BinaryDecoder_SanityCheck;
    // Marks the factory; only Open's states are 0 here.
    s->Factory = 1;
    OpcUa_StatusCode st = OpcUa_Mutex_Create(&s->Mutex);
    if (OpcUa_IsBad(st))
    {
        OpcUa_Memory_Free(s);
        return st;
    }
    auto* d = static_cast<OpcUa_Decoder*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Decoder)));
    if (d == nullptr)
    {
        // A failed record allocation undoes the steps in reverse.
        OpcUa_Mutex_Delete(&s->Mutex);
        OpcUa_Memory_Free(s);
        return OpcUa_BadOutOfMemory;
    }
    std::memset(d, 0, sizeof(*d));
    d->Handle = s;
    s->Self = d;
    Fill(d);
    *ppDecoder = d;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_BinaryDecoder_Open(OpcUa_Decoder* pFactory, OpcUa_InputStream* pStream,
                                                 OpcUa_MessageContext* pContext, OpcUa_Decoder** ppInstance)
{
    // Checked before *ppInstance is touched, so bad arguments leave it as it was.
    if (pFactory == nullptr || pStream == nullptr || pContext == nullptr || ppInstance == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    auto* f = static_cast<State*>(pFactory->Handle);
    if (f == nullptr || f->SanityCheck != OpcUa_BinaryDecoder_SanityCheck ||
        pFactory->Open != OpcUa_BinaryDecoder_Open)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppInstance = nullptr;
    // An opened decoder cannot open another.
    if (f->Factory == 0)
    {
        return OpcUa_BadInvalidState;
    }
    // The factory's mutex covers the copy of its record, so concurrent Opens each copy a whole
    // record.
    OpcUa_Mutex_Lock(f->Mutex);
    auto* d = static_cast<OpcUa_Decoder*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Decoder)));
    auto* s = static_cast<State*>(OpcUa_Memory_Alloc(sizeof(State)));
    if (d == nullptr || s == nullptr)
    {
        OpcUa_Memory_Free(d);
        OpcUa_Memory_Free(s);
        OpcUa_Mutex_Unlock(f->Mutex);
        return OpcUa_BadOutOfMemory;
    }
    // The opened record starts as a bytewise copy of the factory's, overrides included; only
    // Handle and DecodeFields change.
    std::memcpy(d, pFactory, sizeof(*d));
    std::memset(s, 0, sizeof(*s));
    s->SanityCheck = OpcUa_BinaryDecoder_SanityCheck;
    s->Stream = pStream;
    s->Context = pContext;
    s->Self = d;
    s->Limit = NoLimit;
    // A MaxAlloc of 0 or below sets no budget.
    s->MaxAlloc = pContext->MaxAlloc > 0 ? static_cast<OpcUa_UInt64>(pContext->MaxAlloc) : 0;
    s->MaxString = pContext->MaxStringLength;
    s->MaxByteString = pContext->MaxByteStringLength;
    d->Handle = s;
    // The fast walk reads as the slots do only while the slots are this
    // decoder's own.
    d->DecodeFields = OwnsAllSlots(d) ? OpcUa_BinaryDecoder_DecodeFields : nullptr;
    OpcUa_Mutex_Unlock(f->Mutex);
    *ppInstance = d;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_BinaryDecoder_Close(OpcUa_Decoder* pFactory, OpcUa_Decoder** ppInstance)
{
    if (pFactory == nullptr || ppInstance == nullptr || *ppInstance == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    auto* f = static_cast<State*>(pFactory->Handle);
    if (f == nullptr || f->SanityCheck != OpcUa_BinaryDecoder_SanityCheck ||
        pFactory->Close != OpcUa_BinaryDecoder_Close)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Only an opened decoder is freed here: a factory (the caller's own
    // included) keeps its state and mutex until its Delete.
    auto* instance = static_cast<const State*>((*ppInstance)->Handle);
    if (instance == nullptr || instance->SanityCheck != OpcUa_BinaryDecoder_SanityCheck || instance->Factory != 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The state is freed before the record pointing at it, and the caller's pointer is set to
    // NULL.
    OpcUa_Memory_Free((*ppInstance)->Handle);
    OpcUa_Memory_Free(*ppInstance);
    *ppInstance = nullptr;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_BinaryDecoder_Delete(OpcUa_Decoder** ppDecoder)
{
    if (ppDecoder == nullptr || *ppDecoder == nullptr)
    {
        return;
    }
    // Called directly rather than through the record's own slot, the record
    // may be another decoder's: only one holding this decoder's state is freed.
    auto* s = static_cast<State*>((*ppDecoder)->Handle);
    if (s == nullptr || s->SanityCheck != OpcUa_BinaryDecoder_SanityCheck)
    {
        return;
    }
    // Only a factory has a mutex. An opened decoder's state is freed directly, so Delete frees
    // either kind.
    if (s->Mutex != nullptr)
    {
        OpcUa_Mutex_Delete(&s->Mutex);
    }
    OpcUa_Memory_Free(s);
    OpcUa_Memory_Free(*ppDecoder);
    *ppDecoder = nullptr;
}

OpcUa_Void OpcUa_Decoder_Close(OpcUa_Decoder* pFactory, OpcUa_Decoder** ppInstance)
{
    // Dispatches through the factory's Close. A NULL factory or slot does nothing, and the status
    // is dropped.
    if (pFactory != nullptr && pFactory->Close != nullptr)
    {
        (void)pFactory->Close(pFactory, ppInstance);
    }
}

OpcUa_Void OpcUa_Decoder_Delete(OpcUa_Decoder** ppDecoder)
{
    // Dispatches through the record's own Delete slot; NULL pointers do nothing.
    if (ppDecoder != nullptr && *ppDecoder != nullptr && (*ppDecoder)->Delete != nullptr)
    {
        (*ppDecoder)->Delete(ppDecoder);
    }
}

// ---- stream-level readers ----

namespace
{

// A throw-away state over a caller's stream: no body limit, no budget.
struct StreamState
{
    State s;
    // No context and no budget; max serves as both string maxima. Attach runs once here because
    // these readers do not pass through Enter.
    explicit StreamState(OpcUa_InputStream* stream, OpcUa_Int32 max = 0)
    {
        std::memset(&s, 0, sizeof(s));
        s.SanityCheck = OpcUa_BinaryDecoder_SanityCheck;
        s.Stream = stream;
        s.Limit = NoLimit;
        s.MaxString = max;
        s.MaxByteString = max;
        Attach(&s);
    }
};

} // namespace

// Fixed-width readers over a caller's stream, reading in place when it is a memory stream.
#define OPCUA_STREAM_READER(T)                                                                                   \
    OpcUa_StatusCode OpcUa_##T##_BinaryDecode(OpcUa_##T* pValue, OpcUa_InputStream* pStream)                     \
    {                                                                                                            \
        OpcUa_ReturnErrorIfArgumentNull(pValue);                                                                 \
        OpcUa_ReturnErrorIfArgumentNull(pStream);                                                                \
        StreamState st(pStream);                                                                                 \
        return Fixed(&st.s, pValue);                                                                             \
    }
OPCUA_STREAM_READER(Boolean)
OPCUA_STREAM_READER(SByte)
OPCUA_STREAM_READER(Byte)
OPCUA_STREAM_READER(Int16)
OPCUA_STREAM_READER(UInt16)
OPCUA_STREAM_READER(Int32)
OPCUA_STREAM_READER(UInt32)
OPCUA_STREAM_READER(Int64)
OPCUA_STREAM_READER(UInt64)
OPCUA_STREAM_READER(Float)
OPCUA_STREAM_READER(Double)
OPCUA_STREAM_READER(DateTime)
#undef OPCUA_STREAM_READER

OpcUa_StatusCode OpcUa_Guid_BinaryDecode(OpcUa_Guid* pValue, OpcUa_InputStream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    OpcUa_ReturnErrorIfArgumentNull(pStream);
    StreamState st(pStream);
    return Guid(&st.s, pValue);
}

OpcUa_StatusCode OpcUa_String_BinaryDecode(OpcUa_String* pValue, OpcUa_Int32 maxLength, OpcUa_InputStream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    OpcUa_ReturnErrorIfArgumentNull(pStream);
    // maxLength 0 means no maximum, as in CheckLength.
    StreamState st(pStream, maxLength);
    return String(&st.s, pValue, maxLength);
}

OpcUa_StatusCode OpcUa_ByteString_BinaryDecode(OpcUa_ByteString* pValue, OpcUa_Int32 maxLength,
                                               OpcUa_InputStream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    OpcUa_ReturnErrorIfArgumentNull(pStream);
    StreamState st(pStream, maxLength);
    return ByteString(&st.s, pValue, maxLength);
}

// ---- encodeable object helpers ----

OpcUa_StatusCode OpcUa_EncodeableObject_Decode(OpcUa_EncodeableType* pType, OpcUa_InputStream* pStream,
                                               OpcUa_StringTable* pNamespaceTable, OpcUa_Void* pInstance)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(pStream);
    OpcUa_ReturnErrorIfArgumentNull(pInstance);
    // A context of its own, with the caller's namespace table and the process-wide type table; its
    // other fields are left as Initialize sets them.
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.NamespaceUris = pNamespaceTable;
    context.KnownTypes = &OpcUa_ProxyStub_g_EncodeableTypes;
    OpcUa_Decoder* factory = nullptr;
    OpcUa_Decoder* decoder = nullptr;
    OpcUa_StatusCode st = OpcUa_BinaryDecoder_Create(&factory);
    if (!OpcUa_IsBad(st))
    {
        st = factory->Open(factory, pStream, &context, &decoder);
    }
    if (!OpcUa_IsBad(st))
    {
        // Initialises the instance, and clears it again when decoding fails.
        st = decoder->ReadEncodeable(decoder, nullptr, pType, pInstance);
    }
    else
    {
        // The set-up failed: the instance is initialised all the same, so
        // that the caller may clear it on every path.
        InitializeObject(pType, pInstance);
    }
    // Runs on every path. With a NULL factory or decoder these calls do nothing, as the
    // dispatchers above show.
    OpcUa_Decoder_Close(factory, &decoder);
    OpcUa_Decoder_Delete(&factory);
    OpcUa_MessageContext_Clear(&context);
    return st;
}

OpcUa_StatusCode OpcUa_EncodeableObject_ParseExtension(OpcUa_ExtensionObject* pExtension,
                                                       OpcUa_MessageContext* pContext, OpcUa_EncodeableType* pType,
                                                       OpcUa_Void** ppObject)
{
    OpcUa_ReturnErrorIfArgumentNull(pExtension);
    OpcUa_ReturnErrorIfArgumentNull(pContext);
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(ppObject);
    *ppObject = nullptr;
    // Only a binary body that has not been decoded yet is parsed; XML, no body, or an already
    // decoded object give BadNotSupported.
    if (pExtension->Encoding != OpcUa_ExtensionObjectEncoding_Binary)
    {
        return OpcUa_BadNotSupported;
    }
    OpcUa_Decoder* factory = nullptr;
    OpcUa_Decoder* decoder = nullptr;
    OpcUa_Stream* stream = nullptr;
    void* object = nullptr;
    OpcUa_ByteString* body = &pExtension->Body.Binary;
    OpcUa_StatusCode st = OpcUa_BinaryDecoder_Create(&factory);
    if (!OpcUa_IsBad(st))
    {
        // A body without data is read through a static byte with length 0, so the stream always
        // gets a non-NULL pointer; a negative length also becomes 0.
        static OpcUa_Byte empty = 0;
        st = OpcUa_MemoryStream_CreateReadable(body->Data != nullptr ? body->Data : &empty,
                                               body->Length > 0 ? static_cast<OpcUa_UInt32>(body->Length) : 0,
                                               OpcUa_False, &stream);
    }
    if (!OpcUa_IsBad(st))
    {
        // Over a memory stream the decoder reads the body in place.
        st = factory->Open(factory, stream, pContext, &decoder);
    }
    if (!OpcUa_IsBad(st))
    {
        st = OpcUa_EncodeableObject_Create(pType, &object);
    }
    if (!OpcUa_IsBad(st))
    {
        st = decoder->ReadEncodeable(decoder, nullptr, pType, object);
    }
    // The decoder is closed before the stream it reads from is closed and deleted.
    OpcUa_Decoder_Close(factory, &decoder);
    OpcUa_Decoder_Delete(&factory);
    if (stream != nullptr)
    {
        (void)OpcUa_Stream_Close(stream);
        OpcUa_Stream_Delete(&stream);
    }
    if (OpcUa_IsBad(st))
    {
        OpcUa_EncodeableObject_Delete(pType, &object);
        return st;
    }
    *ppObject = object;
    return OpcUa_Good;
}
