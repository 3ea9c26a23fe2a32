// The binary encoder: the OPC UA binary encoding of every built-in type,
// arrays, structures and messages, written to an output stream.
//
// Internally every value is written by a function over the encoder state
// that either adds its size (size mode) or writes its bytes; the slot
// functions of the record only check their arguments and call these. Bytes
// go to the stream as they are produced; a memory stream is written in
// place (the same bytes its Write would store), other streams through Write.
#include "opcua_encoder.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "opcua_buffer.h"
#include "opcua_decoder.h"
#include "opcua_memory.h"
#include "opcua_memorystream.h"
#include "opcua_messagecontext.h"
#include "opcua_mutex.h"
#include "opcua_typerule.h"

// Per-encoder state behind the record's Handle. Create makes one for a factory, with Factory 1 and
// a mutex. Open makes one per opened encoder, zeroed except for SanityCheck, Stream, Context and
// Self, so Factory is 0 and Mutex is empty. The stream writers build a throw-away one in
// StreamState.
struct OpcUa_BinaryEncoderState
{
    // Compared with OpcUa_BinaryEncoder_SanityCheck by Enter, WriteFields, Open, Close and Delete
    // before a handle is trusted as this encoder's state.
    OpcUa_UInt32          SanityCheck;
    OpcUa_Stream*         Stream;
    // Supplies NamespaceUris for ExtensionObject type ids and MaxArrayLength for Array. Open
    // refuses a NULL context, but StreamState leaves it NULL.
    OpcUa_MessageContext* Context;
    // Nonzero only on the record made by Create. Enter and WriteFields refuse to write through it,
    // and Close refuses to free it.
    OpcUa_Byte            Factory;
    // Created only for the factory; it serializes Open's allocation and copying of the factory
    // record.
    OpcUa_Mutex           Mutex;
    OpcUa_Encoder*        Self;    // the record whose handle this is
    OpcUa_UInt64          Written; // bytes written through this instance
    OpcUa_UInt32          Depth;   // nesting of composite values being written
    OpcUa_Buffer*         Mem;     // the memory stream's buffer written in place, else NULL (see Attach)
};

namespace
{

typedef OpcUa_BinaryEncoderState State;

// Size accumulator of size mode: NULL means write.
typedef OpcUa_Int64 Size;

// ---- output ----

// The buffer of an open memory stream that can be written in place, else
// NULL.
OpcUa_Buffer* FindMemoryBuffer(const State* s)
{
    // The memory stream is recognized by its Write function, not by a type tag, so a stream
    // wrapping that function with another Handle would be misread. Hence the sanity checks that
    // follow.
    OpcUa_Stream* stream = s->Stream;
    if (stream->Write != OpcUa_MemoryStream_Write)
    {
        return nullptr;
    }
    auto* ms = static_cast<OpcUa_MemoryStream*>(stream->Handle);
    // A closed memory stream, or one whose handle fails its sanity check, is left to its own
    // Write, which then decides the outcome.
    OpcUa_Buffer* b =
        ms != nullptr && ms->SanityCheck == OpcUa_MemoryStream_SanityCheck && !ms->Closed ? ms->pBuffer : nullptr;
    return b != nullptr && b->SanityCheck == OpcUa_Buffer_SanityCheck ? b : nullptr;
}

// Looks the stream over once per slot call (and per structure walk) rather
// than once per value: a caller can change the stream only between calls.
void Attach(State* s)
{
    // Called by Enter, WriteFields and StreamState. Mem stays valid for the rest of that call
    // because bytes written in place never replace the buffer, and a growing Write only happens
    // through PutThroughWrite.
    s->Mem = FindMemoryBuffer(s);
}

// Through the stream's Write: other streams, and a memory stream whose
// buffer must grow.
OpcUa_StatusCode PutThroughWrite(State* s, const void* data, OpcUa_UInt32 n)
{
    OpcUa_Stream* stream = s->Stream;
    // A stream without Write can still be handed to Open. Its first byte then fails here rather
    // than at open time.
    if (stream->Write == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_StatusCode st = stream->Write(stream, static_cast<const OpcUa_Byte*>(data), n);
    if (OpcUa_IsBad(st))
    {
        return st;
    }
    // Written grows only on success. ExtensionObject compares Written before and after a body, so
    // a failed Write must leave it untouched.
    s->Written += n;
    return OpcUa_Good;
}

// Writes n bytes: in place while the memory stream's buffer has room (a
// constant n makes the copy a store or two), else through Write.
inline OpcUa_StatusCode Put(State* s, const void* data, OpcUa_UInt32 n)
{
    // A zero-length Put is a no-op, so callers need not special-case empty strings or empty
    // fixed-width arrays.
    if (n == 0)
    {
        return OpcUa_Good;
    }
    OpcUa_Buffer* b = s->Mem;
    // The in-place path requires room for all n bytes. Otherwise the whole run goes to Write,
    // which can grow the buffer; a value is never split between the two paths.
    if (b != nullptr && b->Data != nullptr && b->Size - b->Position >= n)
    {
        std::memcpy(b->Data + b->Position, data, n);
        b->Position += n;
        // Mirrors what the memory stream's Write keeps: Position moves past the new bytes, and
        // EndOfData only rises, so writing after a seek back does not truncate later data.
        if (b->Position > b->EndOfData)
        {
            b->EndOfData = b->Position;
        }
        s->Written += n;
        return OpcUa_Good;
    }
    return PutThroughWrite(s, data, n);
}

template <typename T>
OpcUa_StatusCode Fixed(State* s, const T* v, Size* size)
{
    // In size mode nothing touches the stream; the size is the in-memory width. For example, an
    // OpcUa_Int64 sizes to 8 and an OpcUa_Guid record to sizeof(OpcUa_Guid).
    if (size != nullptr)
    {
        *size = sizeof(T);
        return OpcUa_Good;
    }
    return Put(s, v, sizeof(T)); // the host is little-endian
}

// Takes the count by value so callers can write a computed count, such as an array length or a
// BodySize, without a variable of their own.
OpcUa_StatusCode Int32(State* s, OpcUa_Int32 v, Size* size)
{
    return Fixed(s, &v, size);
}

inline OpcUa_StatusCode String(State* s, const OpcUa_String* v, Size* size)
{
    // The record form directly (the common case); the raw form through the
    // string module.
    const OpcUa_CharA* text = nullptr;
    OpcUa_UInt32 bytes = 0;
    // Only the first byte may be read before the form is known: a raw-form
    // text can be shorter than a record.
    if (v != nullptr && *reinterpret_cast<const OpcUa_Byte*>(v) == 0)
    {
        // Record form: a NULL strContent is the null string and is encoded as length -1 whatever
        // uLength says.
        text = v->strContent;
        bytes = text != nullptr ? v->uLength : 0;
    }
    else
    {
        // Any other first byte, or a NULL v, is handed to the string module to find the text and
        // its byte size.
        text = OpcUa_String_GetRawString(v);
        bytes = OpcUa_String_StrSize(v);
    }
    // The length prefix is a signed 32-bit count. For example, 2^31 bytes would turn negative and
    // read as a null string, so it is refused.
    if (bytes > static_cast<OpcUa_UInt32>(INT32_MAX))
    {
        return OpcUa_BadEncodingError;
    }
    // A null text writes length -1 with no bytes. An empty text that is not null writes 0. For
    // example, "abc" becomes 4 bytes of 3 followed by 3 bytes, 7 in all.
    OpcUa_Int32 len = text == nullptr ? -1 : static_cast<OpcUa_Int32>(bytes);
    if (size != nullptr)
    {
        *size = 4 + (len > 0 ? len : 0);
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(Put(s, &len, 4));
    return len > 0 ? Put(s, text, static_cast<OpcUa_UInt32>(len)) : OpcUa_Good;
}

OpcUa_StatusCode ByteString(State* s, const OpcUa_ByteString* v, Size* size)
{
    // A ByteString is null when Data is NULL or Length is negative; both cases write -1 and no
    // bytes, so a size pass gives 4.
    OpcUa_Int32 len = (v->Data != nullptr && v->Length >= 0) ? v->Length : -1;
    if (size != nullptr)
    {
        *size = 4 + (len > 0 ? len : 0);
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(Put(s, &len, 4));
    return len > 0 ? Put(s, v->Data, static_cast<OpcUa_UInt32>(len)) : OpcUa_Good;
}

// Writes a NodeId body after `encoding` (the caller's byte, 0x80/0x40 bits
// included); with 0x80 the namespace index is written as 0.
OpcUa_Byte NodeIdEncoding(const OpcUa_NodeId* v)
{
    // Picks the smallest numeric form that holds the value. Namespace 0 with id 85 gives 0x00 (2
    // bytes); namespace 2 with id 1000 gives 0x01 (4 bytes); namespace 300 or an id above 65535
    // gives 0x02 (7 bytes). String, Guid and Opaque ids always take their own forms.
    switch (v->IdentifierType)
    {
    case OpcUa_IdentifierType_String:
        return 0x03;
    case OpcUa_IdentifierType_Guid:
        return 0x04;
    case OpcUa_IdentifierType_Opaque:
        return 0x05;
    default:
        if (v->NamespaceIndex == 0 && v->Identifier.Numeric <= 255)
        {
            return 0x00;
        }
        if (v->NamespaceIndex <= 255 && v->Identifier.Numeric <= 65535)
        {
            return 0x01;
        }
        return 0x02;
    }
}

OpcUa_StatusCode NodeIdWithEncoding(State* s, const OpcUa_NodeId* v, OpcUa_Byte encoding, OpcUa_UInt16 ns,
                                    Size* size)
{
    // The 0x80 and 0x40 flag bits added by ExpandedNodeId are masked off so the switch sees only
    // the identifier form. The flags still go out unchanged in buf[0].
    OpcUa_Byte form = encoding & 0x3F;
    // Checked before anything is written or sized, so a NULL Guid never leaves a partial NodeId on
    // the stream.
    if (form == 0x04 && v->Identifier.Guid == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (size != nullptr)
    {
        Size body = 0;
        switch (form)
        {
        // Numeric forms have fixed sizes: encoding byte plus a 1-byte id; encoding byte, 1-byte
        // namespace and 2-byte id; or encoding byte, 2-byte namespace and 4-byte id.
        case 0x00: *size = 2; return OpcUa_Good;
        case 0x01: *size = 4; return OpcUa_Good;
        case 0x02: *size = 7; return OpcUa_Good;
        case 0x03: OpcUa_ReturnErrorIfBad(String(s, &v->Identifier.String, &body)); break;
        case 0x04: body = 16; break;
        default: OpcUa_ReturnErrorIfBad(ByteString(s, &v->Identifier.ByteString, &body)); break;
        }
        *size = 3 + body;
        return OpcUa_Good;
    }
    // Eight bytes cover the largest fixed prefix, the 7-byte form 0x02, so each numeric form goes
    // out in one Put.
    OpcUa_Byte buf[8];
    buf[0] = encoding;
    switch (form)
    {
    case 0x00:
        buf[1] = static_cast<OpcUa_Byte>(v->Identifier.Numeric);
        return Put(s, buf, 2);
    case 0x01:
    {
        // Form 0x01 keeps only the low byte of ns, and NodeIdEncoding picks it only when the index
        // is at most 255. With the 0x80 flag, ns is 0.
        buf[1] = static_cast<OpcUa_Byte>(ns);
        OpcUa_UInt16 id = static_cast<OpcUa_UInt16>(v->Identifier.Numeric);
        std::memcpy(buf + 2, &id, 2);
        return Put(s, buf, 4);
    }
    case 0x02:
        std::memcpy(buf + 1, &ns, 2);
        std::memcpy(buf + 3, &v->Identifier.Numeric, 4);
        return Put(s, buf, 7);
    default:
        break;
    }
    // String, Guid and Opaque share the 3-byte prefix of encoding byte and 16-bit namespace; the
    // body follows in its own format.
    std::memcpy(buf + 1, &ns, 2);
    OpcUa_ReturnErrorIfBad(Put(s, buf, 3));
    switch (form)
    {
    case 0x03: return String(s, &v->Identifier.String, nullptr);
    case 0x04: return Put(s, v->Identifier.Guid, 16);
    default: return ByteString(s, &v->Identifier.ByteString, nullptr);
    }
}

OpcUa_StatusCode NodeId(State* s, const OpcUa_NodeId* v, Size* size)
{
    return NodeIdWithEncoding(s, v, NodeIdEncoding(v), v->NamespaceIndex, size);
}

OpcUa_StatusCode ExpandedNodeId(State* s, const OpcUa_ExpandedNodeId* v, Size* size)
{
    // The form is chosen from the NodeId's own namespace index even when the URI replaces it with
    // 0 on the wire.
    OpcUa_Byte encoding = NodeIdEncoding(&v->NodeId);
    // The URI counts only when it has characters, so an empty URI neither sets 0x80 nor is
    // written.
    bool uri = OpcUa_String_StrLen(&v->NamespaceUri) > 0;
    if (uri)
    {
        encoding |= 0x80;
    }
    if (v->ServerIndex != 0)
    {
        encoding |= 0x40;
    }
    // Each part is sized into part and added to total; in write mode the parts are written in
    // order: NodeId, then URI, then server index. For example, numeric ns 0 id 85 with ServerIndex
    // 3 gives encoding 0x40 and 2 + 4 = 6 bytes.
    Size total = 0;
    Size part = 0;
    OpcUa_ReturnErrorIfBad(NodeIdWithEncoding(s, &v->NodeId, encoding, uri ? 0 : v->NodeId.NamespaceIndex,
                                              size ? &part : nullptr));
    total += part;
    if (uri)
    {
        OpcUa_ReturnErrorIfBad(String(s, &v->NamespaceUri, size ? &part : nullptr));
        total += part;
    }
    if (v->ServerIndex != 0)
    {
        OpcUa_ReturnErrorIfBad(Fixed(s, &v->ServerIndex, size ? &part : nullptr));
        total += part;
    }
    if (size != nullptr)
    {
        *size = total;
    }
    return OpcUa_Good;
}

// Depth of composite values (Variant, DataValue, ExtensionObject,
// DiagnosticInfo, structures): bounded as in the decoder, so that anything
// the decoder accepts can be written again and a cycle in caller data ends.
struct DepthGuard
{
    State* s;
    // The depth is raised before the check, so the destructor's decrement balances it on the
    // refusing path too. Since nested calls share one state, depth counts across ExtensionObject
    // bodies written through Self.
    explicit DepthGuard(State* st) : s(st) { ++s->Depth; }
    ~DepthGuard() { --s->Depth; }
    // Refuses only above the decoder's limit; a value nested exactly OpcUa_BinaryDecoder_MaxDepth
    // deep is still written.
    bool Exceeded() const { return s->Depth > OpcUa_BinaryDecoder_MaxDepth; }
};

OpcUa_StatusCode DiagnosticInfo(State* s, const OpcUa_DiagnosticInfo* v, Size* size)
{
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_Byte mask = 0;
    // A negative index field means absent. AdditionalInfo is present when not null,
    // InnerStatusCode when nonzero, and the inner record when its pointer is set.
    mask |= v->SymbolicId >= 0 ? 0x01 : 0;
    mask |= v->NamespaceUri >= 0 ? 0x02 : 0;
    mask |= v->LocalizedText >= 0 ? 0x04 : 0;
    mask |= v->Locale >= 0 ? 0x08 : 0;
    mask |= !OpcUa_String_IsNull(&v->AdditionalInfo) ? 0x10 : 0;
    mask |= v->InnerStatusCode != 0 ? 0x20 : 0;
    mask |= v->InnerDiagnosticInfo != nullptr ? 0x40 : 0;
    // Starts at 1 for the mask byte; each index or status field adds 4. For example, SymbolicId 2
    // with InnerStatusCode set gives 1 + 4 + 4 = 9.
    Size total = 1;
    Size part = 0;
    Size* p = size ? &part : nullptr;
    if (size == nullptr)
    {
        OpcUa_ReturnErrorIfBad(Put(s, &mask, 1));
    }
    if (mask & 0x01) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->SymbolicId, p)); total += 4; }
    if (mask & 0x02) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->NamespaceUri, p)); total += 4; }
    // Locale is written before LocalizedText even though its mask bit is higher; reordering these
    // lines would break the layout a reader expects.
    if (mask & 0x08) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->Locale, p)); total += 4; }
    if (mask & 0x04) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->LocalizedText, p)); total += 4; }
    if (mask & 0x10) { OpcUa_ReturnErrorIfBad(String(s, &v->AdditionalInfo, p)); total += part; }
    if (mask & 0x20) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->InnerStatusCode, p)); total += 4; }
    if (mask & 0x40)
    {
        // Recursion through the inner chain is bounded by this function's own DepthGuard, so a
        // cyclic chain ends with BadEncodingLimitsExceeded.
        OpcUa_ReturnErrorIfBad(DiagnosticInfo(s, v->InnerDiagnosticInfo, p));
        total += part;
    }
    if (size != nullptr)
    {
        *size = total;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode LocalizedText(State* s, const OpcUa_LocalizedText* v, Size* size)
{
    // Bit 0x01 marks a non-null Locale and 0x02 a non-null Text. An empty string that is not null
    // is still present.
    OpcUa_Byte mask = (!OpcUa_String_IsNull(&v->Locale) ? 0x01 : 0) | (!OpcUa_String_IsNull(&v->Text) ? 0x02 : 0);
    // For example, locale "en" and text "Hi" give 1 + (4 + 2) + (4 + 2) = 13 bytes.
    Size total = 1;
    Size part = 0;
    Size* p = size ? &part : nullptr;
    if (size == nullptr)
    {
        OpcUa_ReturnErrorIfBad(Put(s, &mask, 1));
    }
    if (mask & 0x01) { OpcUa_ReturnErrorIfBad(String(s, &v->Locale, p)); total += part; }
    if (mask & 0x02) { OpcUa_ReturnErrorIfBad(String(s, &v->Text, p)); total += part; }
    if (size != nullptr)
    {
        *size = total;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode QualifiedName(State* s, const OpcUa_QualifiedName* v, Size* size)
{
    // part first gets 2 from the namespace index and is then overwritten by the name's size, which
    // is why the sum below adds 2 itself.
    Size part = 0;
    OpcUa_ReturnErrorIfBad(Fixed(s, &v->NamespaceIndex, size ? &part : nullptr));
    OpcUa_ReturnErrorIfBad(String(s, &v->Name, size ? &part : nullptr));
    if (size != nullptr)
    {
        *size = 2 + part;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode Encodeable(State* s, OpcUa_Void* v, OpcUa_EncodeableType* type, Size* size)
{
    // Counted for both modes, so a size pass fails on the same nesting a write pass would.
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    if (size != nullptr)
    {
        // Sizing and writing each need their own callback on the type. A type with only one of
        // them can be written but not sized, or the reverse.
        if (type->GetSize == nullptr)
        {
            return OpcUa_BadNotSupported;
        }
        OpcUa_Int32 n = -1;
        // The type's callbacks receive Self, the record, so their nested field writes go back
        // through the slot functions and Enter, sharing this state's Depth, Written and stream.
        OpcUa_StatusCode st = type->GetSize(v, s->Self, &n);
        if (OpcUa_IsBad(st))
        {
            *size = -1;
            return st;
        }
        *size = n;
        return OpcUa_Good;
    }
    if (type->Encode == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    OpcUa_StatusCode st = type->Encode(v, s->Self);
    // A non-bad status from the type, Good with extra bits for example, is reported as plain Good.
    return OpcUa_IsBad(st) ? st : OpcUa_Good;
}

OpcUa_StatusCode ExtensionObject(State* s, OpcUa_ExtensionObject* v, Size* size)
{
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    // Only the enumerated encodings up to EncodeableObject are accepted; the enum values up to Xml
    // are also the byte written after the type id.
    if (v->Encoding < OpcUa_ExtensionObjectEncoding_None || v->Encoding > OpcUa_ExtensionObjectEncoding_EncodeableObject)
    {
        return OpcUa_BadEncodingError;
    }
    OpcUa_EncodeableType* type = v->Body.EncodeableObject.Type;
    bool decoded = v->Encoding == OpcUa_ExtensionObjectEncoding_EncodeableObject;
    // A decoded body needs both its type, for the callbacks and type id, and its object; either
    // missing is refused before any output.
    if (decoded && (type == nullptr || v->Body.EncodeableObject.Object == nullptr))
    {
        return OpcUa_BadInvalidArgument;
    }
    // The type id written: the object's own when set, else the type's binary
    // encoding id.
    OpcUa_NodeId id;
    OpcUa_NodeId_Initialize(&id);
    const OpcUa_String* uri = nullptr;
    if (!OpcUa_ExpandedNodeId_IsNull(&v->TypeId))
    {
        // The NodeId record is copied by value but shares its string or byte data with v. Only the
        // namespace index below may be changed on the copy, so v stays untouched.
        id = v->TypeId.NodeId; // a view, never freed
        uri = &v->TypeId.NamespaceUri;
    }
    else if (decoded)
    {
        id.Identifier.Numeric = type->BinaryEncodingTypeId;
        uri = OpcUa_String_FromCString(type->NamespaceUri);
    }
    // A URI with characters replaces the NodeId's namespace index with its index in the context's
    // table. With no context or table the write fails with BadNotFound, and an index above 65535
    // cannot fit the 16-bit field.
    if (uri != nullptr && !OpcUa_String_IsNull(uri) && OpcUa_String_StrSize(uri) > 0)
    {
        if (s->Context == nullptr || s->Context->NamespaceUris == nullptr)
        {
            return OpcUa_BadNotFound;
        }
        OpcUa_UInt32 index = 0;
        OpcUa_ReturnErrorIfBad(OpcUa_StringTable_Find(s->Context->NamespaceUris, uri, &index));
        if (index > 0xFFFF)
        {
            return OpcUa_BadEncodingError;
        }
        id.NamespaceIndex = static_cast<OpcUa_UInt16>(index);
    }
    Size idSize = 0;
    // The type id is sized first, so a bad id fails before the body's GetSize is called.
    OpcUa_ReturnErrorIfBad(NodeId(s, &id, &idSize));

    // The body size is computed afresh every time: a size cached by an
    // earlier pass may no longer match the object.
    Size body = 0;
    switch (v->Encoding)
    {
    case OpcUa_ExtensionObjectEncoding_None:
        break;
    case OpcUa_ExtensionObjectEncoding_Binary:
    case OpcUa_ExtensionObjectEncoding_Xml:
        OpcUa_ReturnErrorIfBad(ByteString(s, &v->Body.Binary, &body));
        // ByteString's size includes its 4-byte length prefix. The body counts only the payload,
        // and the prefix is added back below, so a 10-byte Binary body gives body 10.
        body -= 4;
        break;
    default:
        OpcUa_ReturnErrorIfBad(Encodeable(s, v->Body.EncodeableObject.Object, type, &body));
        // GetSize's result must fit the Int32 length written before the body; -1 from a failed or
        // odd GetSize is refused here.
        if (body < 0 || body > INT32_MAX)
        {
            return OpcUa_BadEncodingError;
        }
        break;
    }
    // BodySize is stored in v in both modes; this is why ExtensionObject takes a non-const pointer
    // and Element casts constness away.
    v->BodySize = static_cast<OpcUa_Int32>(body);
    if (size != nullptr)
    {
        *size = idSize + 1 + (v->Encoding == OpcUa_ExtensionObjectEncoding_None ? 0 : 4 + body);
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(NodeId(s, &id, nullptr));
    // A decoded object goes out as encoding byte 1, a binary body, since it is written in binary
    // here. Binary and Xml use their own enum values as the byte.
    OpcUa_Byte encoding = static_cast<OpcUa_Byte>(decoded ? 1 : v->Encoding);
    OpcUa_ReturnErrorIfBad(Put(s, &encoding, 1));
    switch (v->Encoding)
    {
    case OpcUa_ExtensionObjectEncoding_None:
        return OpcUa_Good;
    case OpcUa_ExtensionObjectEncoding_Binary:
    case OpcUa_ExtensionObjectEncoding_Xml:
        return ByteString(s, &v->Body.Binary, nullptr);
    default:
        break;
    }
    // The length is written from the size pass before the body exists, so the body's real length
    // can only be checked afterwards.
    OpcUa_ReturnErrorIfBad(Int32(s, v->BodySize, nullptr));
    // Written counts bytes from both the in-place path and Write, so the difference is exactly
    // what the type's Encode produced.
    OpcUa_UInt64 start = s->Written;
    OpcUa_ReturnErrorIfBad(Encodeable(s, v->Body.EncodeableObject.Object, type, nullptr));
    // A structure whose GetSize and Encode disagree would corrupt the rest of
    // the message: refuse it.
    return s->Written - start == static_cast<OpcUa_UInt64>(body) ? OpcUa_Good : OpcUa_BadEncodingError;
}

OpcUa_StatusCode Variant(State* s, const OpcUa_Variant* v, Size* size);
OpcUa_StatusCode DataValue(State* s, const OpcUa_DataValue* v, Size* size);

// One scalar of a built-in type 1..23 held in a Variant union.
OpcUa_StatusCode Scalar(State* s, OpcUa_Byte type, const OpcUa_VariantUnion* v, Size* size)
{
    // These types live by value inside the union, so no pointer check is needed.
    switch (type)
    {
    case OpcUa_BuiltInType_Boolean: return Fixed(s, &v->Boolean, size);
    case OpcUa_BuiltInType_SByte: return Fixed(s, &v->SByte, size);
    case OpcUa_BuiltInType_Byte: return Fixed(s, &v->Byte, size);
    case OpcUa_BuiltInType_Int16: return Fixed(s, &v->Int16, size);
    case OpcUa_BuiltInType_UInt16: return Fixed(s, &v->UInt16, size);
    case OpcUa_BuiltInType_Int32: return Fixed(s, &v->Int32, size);
    case OpcUa_BuiltInType_UInt32: return Fixed(s, &v->UInt32, size);
    case OpcUa_BuiltInType_Int64: return Fixed(s, &v->Int64, size);
    case OpcUa_BuiltInType_UInt64: return Fixed(s, &v->UInt64, size);
    case OpcUa_BuiltInType_Float: return Fixed(s, &v->Float, size);
    case OpcUa_BuiltInType_Double: return Fixed(s, &v->Double, size);
    case OpcUa_BuiltInType_String: return String(s, &v->String, size);
    case OpcUa_BuiltInType_DateTime: return Fixed(s, &v->DateTime, size);
    case OpcUa_BuiltInType_ByteString: return ByteString(s, &v->ByteString, size);
    case OpcUa_BuiltInType_XmlElement: return ByteString(s, &v->XmlElement, size);
    case OpcUa_BuiltInType_StatusCode: return Fixed(s, &v->StatusCode, size);
    default: break;
    }
    // The rest are held through a pointer.
    const void* p = v->Guid;
    if (p == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    switch (type)
    {
    case OpcUa_BuiltInType_Guid: return Fixed(s, v->Guid, size);
    case OpcUa_BuiltInType_NodeId: return NodeId(s, v->NodeId, size);
    case OpcUa_BuiltInType_ExpandedNodeId: return ExpandedNodeId(s, v->ExpandedNodeId, size);
    case OpcUa_BuiltInType_QualifiedName: return QualifiedName(s, v->QualifiedName, size);
    case OpcUa_BuiltInType_LocalizedText: return LocalizedText(s, v->LocalizedText, size);
    case OpcUa_BuiltInType_ExtensionObject: return ExtensionObject(s, v->ExtensionObject, size);
    case OpcUa_BuiltInType_DataValue: return DataValue(s, v->DataValue, size);
    // DiagnosticInfo and other types without a union member here end as BadEncodingError.
    default: return OpcUa_BadEncodingError;
    }
}

// Width of a fixed-width element type, 0 for the others.
OpcUa_UInt32 FixedWidth(OpcUa_Byte type)
{
    // Fixed-width element types are written as one memcpy of the whole array in Array. Any type
    // with a nonzero width must therefore lie in memory exactly as on the wire.
    return OpcUa_BuiltInType_WireWidth(type);
}

// One value of a built-in type 1..25 at e, as the type's write slot writes
// (or sizes) it.
OpcUa_StatusCode Element(State* s, OpcUa_Byte type, const void* e, Size* size)
{
    // Unlike Scalar, e points at the value itself, so Variant and DiagnosticInfo can be array
    // elements and there is no pointer to check.
    switch (type)
    {
    case OpcUa_BuiltInType_Boolean: return Fixed(s, static_cast<const OpcUa_Boolean*>(e), size);
    case OpcUa_BuiltInType_SByte: return Fixed(s, static_cast<const OpcUa_SByte*>(e), size);
    case OpcUa_BuiltInType_Byte: return Fixed(s, static_cast<const OpcUa_Byte*>(e), size);
    case OpcUa_BuiltInType_Int16: return Fixed(s, static_cast<const OpcUa_Int16*>(e), size);
    case OpcUa_BuiltInType_UInt16: return Fixed(s, static_cast<const OpcUa_UInt16*>(e), size);
    case OpcUa_BuiltInType_Int32: return Fixed(s, static_cast<const OpcUa_Int32*>(e), size);
    case OpcUa_BuiltInType_UInt32: return Fixed(s, static_cast<const OpcUa_UInt32*>(e), size);
    case OpcUa_BuiltInType_Int64: return Fixed(s, static_cast<const OpcUa_Int64*>(e), size);
    case OpcUa_BuiltInType_UInt64: return Fixed(s, static_cast<const OpcUa_UInt64*>(e), size);
    case OpcUa_BuiltInType_Float: return Fixed(s, static_cast<const OpcUa_Float*>(e), size);
    case OpcUa_BuiltInType_Double: return Fixed(s, static_cast<const OpcUa_Double*>(e), size);
    case OpcUa_BuiltInType_DateTime: return Fixed(s, static_cast<const OpcUa_DateTime*>(e), size);
    case OpcUa_BuiltInType_StatusCode: return Fixed(s, static_cast<const OpcUa_StatusCode*>(e), size);
    case OpcUa_BuiltInType_Guid: return Fixed(s, static_cast<const OpcUa_Guid*>(e), size);
    case OpcUa_BuiltInType_String: return String(s, static_cast<const OpcUa_String*>(e), size);
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement: return ByteString(s, static_cast<const OpcUa_ByteString*>(e), size);
    case OpcUa_BuiltInType_NodeId: return NodeId(s, static_cast<const OpcUa_NodeId*>(e), size);
    case OpcUa_BuiltInType_ExpandedNodeId:
        return ExpandedNodeId(s, static_cast<const OpcUa_ExpandedNodeId*>(e), size);
    case OpcUa_BuiltInType_QualifiedName: return QualifiedName(s, static_cast<const OpcUa_QualifiedName*>(e), size);
    case OpcUa_BuiltInType_LocalizedText: return LocalizedText(s, static_cast<const OpcUa_LocalizedText*>(e), size);
    case OpcUa_BuiltInType_ExtensionObject:
        // ExtensionObject stores BodySize into the element, so constness is dropped here.
        return ExtensionObject(s, static_cast<OpcUa_ExtensionObject*>(const_cast<void*>(e)), size);
    case OpcUa_BuiltInType_DataValue: return DataValue(s, static_cast<const OpcUa_DataValue*>(e), size);
    case OpcUa_BuiltInType_Variant: return Variant(s, static_cast<const OpcUa_Variant*>(e), size);
    case OpcUa_BuiltInType_DiagnosticInfo:
        return DiagnosticInfo(s, static_cast<const OpcUa_DiagnosticInfo*>(e), size);
    default: return OpcUa_BadEncodingError;
    }
}

// An array of a built-in type (1..25): count, then the elements. Fixed-width
// elements are written in one piece.
OpcUa_StatusCode Array(State* s, OpcUa_Byte type, const void* array, OpcUa_Int32 count, Size* size)
{
    // Count -1 is a null array and 0 an empty one; both write only the 4-byte count and ignore the
    // pointer. Lower counts are refused.
    if (count < -1)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (count <= 0)
    {
        return Int32(s, count, size);
    }
    if (array == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 width = FixedWidth(type);
    // The stride between elements is the in-memory size of the type, which can differ from the
    // wire size for variable types such as strings.
    OpcUa_UInt32 elementSize = OpcUa_BuiltInType_GetElementSize(type);
    if (size != nullptr)
    {
        if (width != 0)
        {
            *size = 4 + static_cast<Size>(count) * width;
            return OpcUa_Good;
        }
        Size total = 4;
        for (OpcUa_Int32 i = 0; i < count; ++i)
        {
            Size part = 0;
            OpcUa_ReturnErrorIfBad(Element(s, type, static_cast<const OpcUa_Byte*>(array) +
                                                        static_cast<size_t>(i) * elementSize,
                                           &part));
            total += part;
        }
        *size = total;
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(Int32(s, count, nullptr));
    // MaxArrayLength is checked only when writing, after the count has gone out, and a limit of 0
    // or less means no limit.
    if (s->Context != nullptr && s->Context->MaxArrayLength > 0 && count > s->Context->MaxArrayLength)
    {
        return OpcUa_BadEncodingError;
    }
    if (width != 0)
    {
        // The product is formed in 64 bits; a count near INT32_MAX times an 8-byte width would
        // otherwise wrap a 32-bit length.
        OpcUa_UInt64 bytes = static_cast<OpcUa_UInt64>(count) * width;
        if (bytes > 0xFFFFFFFFu)
        {
            return OpcUa_BadEncodingError;
        }
        return Put(s, array, static_cast<OpcUa_UInt32>(bytes));
    }
    for (OpcUa_Int32 i = 0; i < count; ++i)
    {
        OpcUa_ReturnErrorIfBad(
            Element(s, type, static_cast<const OpcUa_Byte*>(array) + static_cast<size_t>(i) * elementSize, nullptr));
    }
    return OpcUa_Good;
}

OpcUa_StatusCode Variant(State* s, const OpcUa_Variant* v, Size* size)
{
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_Byte type = v->Datatype;
    // The mask's low six bits are the built-in type. 0x80 marks an array, and a matrix adds 0x40
    // for dimensions, giving 0xC0.
    OpcUa_Byte mask = type;
    bool isArray = v->ArrayType == OpcUa_VariantArrayType_Array;
    bool isMatrix = v->ArrayType == OpcUa_VariantArrayType_Matrix;
    // A type above 0x3F would spill into the flag bits, and an ArrayType beyond Matrix has no mask
    // form, so both are refused before the mask byte goes out.
    if (type > 0x3F || v->ArrayType > OpcUa_VariantArrayType_Matrix)
    {
        return OpcUa_BadEncodingError;
    }
    if (isArray)
    {
        mask |= 0x80;
    }
    if (isMatrix)
    {
        mask |= 0xC0;
    }
    if (size == nullptr)
    {
        OpcUa_ReturnErrorIfBad(Put(s, &mask, 1));
    }
    Size part = 0;
    Size* p = size ? &part : nullptr;
    if (!isArray && !isMatrix)
    {
        // A scalar of type Null is just the mask byte 0, and no value is read from the union.
        if (type == OpcUa_BuiltInType_Null)
        {
            if (size != nullptr)
            {
                *size = 1;
            }
            return OpcUa_Good;
        }
        // Variant and DiagnosticInfo are refused as scalars: the union holds neither, and a
        // Variant inside a Variant exists only as an array element.
        if (type >= OpcUa_BuiltInType_Variant)
        {
            return OpcUa_BadEncodingError;
        }
        // Size mode: a number held in the union (a Guid is held through a
        // pointer that Scalar checks) has its fixed width.
        if (size != nullptr && type != OpcUa_BuiltInType_Guid)
        {
            // For example, a Double scalar sizes to 1 + 8 = 9 without calling Scalar.
            if (OpcUa_UInt32 width = FixedWidth(type))
            {
                *size = 1 + width;
                return OpcUa_Good;
            }
        }
        OpcUa_ReturnErrorIfBad(Scalar(s, type, &v->Value, p));
        if (size != nullptr)
        {
            *size = 1 + part;
        }
        return OpcUa_Good;
    }
    // Arrays may hold Variant elements but not Null ones, nor DiagnosticInfo or higher types.
    if (type == OpcUa_BuiltInType_Null || type > OpcUa_BuiltInType_Variant)
    {
        return OpcUa_BadEncodingError;
    }
    if (isArray)
    {
        OpcUa_ReturnErrorIfBad(Array(s, type, v->Value.Array.Value.Array, v->Value.Array.Length, p));
        if (size != nullptr)
        {
            *size = 1 + part;
        }
        return OpcUa_Good;
    }
    // Matrix: at least one dimension, none negative, and a product (in 64
    // bits) that fits an array count.
    const OpcUa_VariantMatrixValue& m = v->Value.Matrix;
    if (m.NoOfDimensions < 1 || m.Dimensions == nullptr)
    {
        return OpcUa_BadEncodingError;
    }
    OpcUa_Int64 product = 1;
    // A zero dimension gives product 0 and an empty value array. Checking after each multiply
    // keeps the product below 2^31 before the next step, so the 64-bit product never wraps.
    for (OpcUa_Int32 i = 0; i < m.NoOfDimensions; ++i)
    {
        if (m.Dimensions[i] < 0)
        {
            return OpcUa_BadEncodingError;
        }
        product *= m.Dimensions[i];
        if (product > INT32_MAX)
        {
            return OpcUa_BadEncodingError;
        }
    }
    // For example, an Int32 matrix with dimensions [2,3] gives 1 + (4 + 6 * 4) + (4 + 2 * 4) = 41
    // bytes: the values first, then the dimensions as an Int32 array.
    Size total = 1;
    OpcUa_ReturnErrorIfBad(Array(s, type, m.Value.Array, static_cast<OpcUa_Int32>(product), p));
    total += part;
    OpcUa_ReturnErrorIfBad(Array(s, OpcUa_BuiltInType_Int32, m.Dimensions, m.NoOfDimensions, p));
    total += part;
    if (size != nullptr)
    {
        *size = total;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode DataValue(State* s, const OpcUa_DataValue* v, Size* size)
{
    DepthGuard guard(s);
    if (guard.Exceeded())
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_Byte mask = 0;
    // A Value field is present when its Variant is not Null. Status, timestamps and picoseconds
    // are present when nonzero.
    mask |= v->Value.Datatype != OpcUa_BuiltInType_Null ? 0x01 : 0;
    mask |= v->StatusCode != 0 ? 0x02 : 0;
    mask |= v->SourceTimestamp != 0 ? 0x04 : 0;
    mask |= v->ServerTimestamp != 0 ? 0x08 : 0;
    mask |= v->SourcePicoseconds != 0 ? 0x10 : 0;
    mask |= v->ServerPicoseconds != 0 ? 0x20 : 0;
    Size total = 1;
    Size part = 0;
    if (size != nullptr)
    {
        // Size mode: only the Variant has a size of its own.
        if (mask & 0x01)
        {
            OpcUa_ReturnErrorIfBad(Variant(s, &v->Value, &part));
            total += part;
        }
        // Fixed fields add their widths: 4 for the status, 8 for each timestamp and 2 for each
        // picoseconds field. For example, an Int32 value with a source timestamp gives 1 + 5 + 8 =
        // 14.
        total += ((mask & 0x02) ? 4 : 0) + ((mask & 0x04) ? 8 : 0) + ((mask & 0x10) ? 2 : 0) +
                 ((mask & 0x08) ? 8 : 0) + ((mask & 0x20) ? 2 : 0);
        *size = total;
        return OpcUa_Good;
    }
    Size* p = nullptr;
    OpcUa_ReturnErrorIfBad(Put(s, &mask, 1));
    if (mask & 0x01) { OpcUa_ReturnErrorIfBad(Variant(s, &v->Value, p)); total += part; }
    if (mask & 0x02) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->StatusCode, p)); total += 4; }
    if (mask & 0x04) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->SourceTimestamp, p)); total += 8; }
    // Source picoseconds follow the source timestamp and precede the server timestamp, which is
    // not the order of the mask bits.
    if (mask & 0x10) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->SourcePicoseconds, p)); total += 2; }
    if (mask & 0x08) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->ServerTimestamp, p)); total += 8; }
    if (mask & 0x20) { OpcUa_ReturnErrorIfBad(Fixed(s, &v->ServerPicoseconds, p)); total += 2; }
    if (size != nullptr)
    {
        *size = total;
    }
    return OpcUa_Good;
}

// An array of structures (count at least -1): count, then the elements.
OpcUa_StatusCode EncodeableArray(State* s, OpcUa_Void* pArray, OpcUa_Int32 count, OpcUa_EncodeableType* pType,
                                 Size* size)
{
    // A NULL array is written as a null array (-1) whatever count says. Otherwise count is trusted
    // as the number of elements, each AllocationSize bytes apart.
    OpcUa_Int32 n = pArray == nullptr ? -1 : count;
    Size total = 4;
    // In size mode this sets *size to 4, which total already holds. A count of 0 or -1 skips the
    // loop.
    OpcUa_ReturnErrorIfBad(Int32(s, n, size));
    for (OpcUa_Int32 i = 0; i < n; ++i)
    {
        Size part = 0;
        OpcUa_ReturnErrorIfBad(Encodeable(s, static_cast<OpcUa_Byte*>(pArray) + static_cast<size_t>(i) * pType->AllocationSize,
                                          pType, size ? &part : nullptr));
        total += part;
    }
    if (size != nullptr)
    {
        *size = total;
    }
    return OpcUa_Good;
}

// An array of enumeration values (count at least -1).
OpcUa_StatusCode EnumeratedArray(State* s, OpcUa_Int32* pArray, OpcUa_Int32 count, Size* size)
{
    OpcUa_Int32 n = pArray == nullptr ? -1 : count;
    if (size != nullptr)
    {
        *size = 4 + (n > 0 ? static_cast<Size>(n) * 4 : 0);
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(Int32(s, n, nullptr));
    // In 64 bits: a count of 2^30 or more must not wrap to a short write.
    OpcUa_UInt64 bytes = n > 0 ? static_cast<OpcUa_UInt64>(n) * 4u : 0;
    if (bytes > 0xFFFFFFFFu)
    {
        return OpcUa_BadEncodingError;
    }
    return n > 0 ? Put(s, pArray, static_cast<OpcUa_UInt32>(bytes)) : OpcUa_Good;
}

// ---- slot entry checks ----

template <typename F>
OpcUa_StatusCode Enter(OpcUa_Encoder* e, F OpcUa_Encoder::*slot, F self, State** ps)
{
    if (e == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    auto* s = static_cast<State*>(e->Handle);
    // The slot must point at this very function. This ties the handle to this encoder's own
    // record, so a record with a replaced slot, or another encoder's state under this slot, is
    // refused.
    if (s == nullptr || s->SanityCheck != OpcUa_BinaryEncoder_SanityCheck || e->*slot != self)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Writes are refused on the factory itself, which has no stream, and on a state whose stream
    // is gone.
    if (s->Factory != 0 || s->Stream == nullptr)
    {
        return OpcUa_BadInvalidState;
    }
    // Re-detected on every slot call, since a caller may swap or close the stream between calls.
    // This includes calls coming back through Self from an encodeable type.
    Attach(s);
    *ps = s;
    return OpcUa_Good;
}

// Runs a write in the size mode the caller asked for.
template <typename Fn>
OpcUa_StatusCode Run(OpcUa_Int32* pSize, Fn&& fn)
{
    // With no size requested, the write is run directly and its status returned unchanged.
    if (pSize == nullptr)
    {
        return fn(nullptr);
    }
    Size size = 0;
    OpcUa_StatusCode st = fn(&size);
    if (OpcUa_IsBad(st))
    {
        *pSize = -1;
        return st;
    }
    // Sizes are summed in 64 bits and only then checked against the Int32 result. For example, an
    // array of 3e9 bytes fails here instead of wrapping to a negative size.
    if (size > INT32_MAX)
    {
        *pSize = -1;
        return OpcUa_BadEncodingError;
    }
    *pSize = static_cast<OpcUa_Int32>(size);
    return OpcUa_Good;
}

} // namespace

// ---- slot functions ----


OpcUa_StatusCode OpcUa_BinaryEncoder_PushNamespace(OpcUa_Encoder*, OpcUa_String*)
{
    // The binary form has no namespaces to track, so pushing and popping succeed without effect.
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_BinaryEncoder_PopNamespace(OpcUa_Encoder*)
{
    return OpcUa_Good;
}

// The scalar slots: NULL value BadInvalidArgument, then the entry checks.
#define OPCUA_ENCODER_SCALAR_SLOT(Name, CType, Impl)                                                             \
    OpcUa_StatusCode OpcUa_BinaryEncoder_Write##Name(OpcUa_Encoder* pEncoder, OpcUa_StringA,                     \
                                                     CType* pValue, OpcUa_Int32* pSize)                          \
    {                                                                                                            \
        OpcUa_ReturnErrorIfArgumentNull(pValue);                                                                 \
        State* s = nullptr;                                                                                      \
        OpcUa_ReturnErrorIfBad(                                                                                  \
            Enter(pEncoder, &OpcUa_Encoder::Write##Name, &OpcUa_BinaryEncoder_Write##Name, &s));                 \
        return Run(pSize, [&](Size* size) { return Impl(s, pValue, size); });                                    \
    }

// Each expansion gives one scalar slot. The field name argument is unnamed because the binary form
// carries no names. A NULL value is refused before the entry checks, and the work runs through Run
// so size and write modes share one path.
OPCUA_ENCODER_SCALAR_SLOT(Boolean, OpcUa_Boolean, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(SByte, OpcUa_SByte, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(Byte, OpcUa_Byte, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(Int16, OpcUa_Int16, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(UInt16, OpcUa_UInt16, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(Int32, OpcUa_Int32, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(UInt32, OpcUa_UInt32, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(Int64, OpcUa_Int64, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(UInt64, OpcUa_UInt64, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(Float, OpcUa_Float, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(Double, OpcUa_Double, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(String, OpcUa_String, String)
OPCUA_ENCODER_SCALAR_SLOT(DateTime, OpcUa_DateTime, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(Guid, OpcUa_Guid, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(ByteString, OpcUa_ByteString, ByteString)
OPCUA_ENCODER_SCALAR_SLOT(XmlElement, OpcUa_XmlElement, ByteString)
OPCUA_ENCODER_SCALAR_SLOT(NodeId, OpcUa_NodeId, NodeId)
OPCUA_ENCODER_SCALAR_SLOT(ExpandedNodeId, OpcUa_ExpandedNodeId, ExpandedNodeId)
OPCUA_ENCODER_SCALAR_SLOT(StatusCode, OpcUa_StatusCode, Fixed)
OPCUA_ENCODER_SCALAR_SLOT(DiagnosticInfo, OpcUa_DiagnosticInfo, DiagnosticInfo)
OPCUA_ENCODER_SCALAR_SLOT(LocalizedText, OpcUa_LocalizedText, LocalizedText)
OPCUA_ENCODER_SCALAR_SLOT(QualifiedName, OpcUa_QualifiedName, QualifiedName)
OPCUA_ENCODER_SCALAR_SLOT(ExtensionObject, OpcUa_ExtensionObject, ExtensionObject)
OPCUA_ENCODER_SCALAR_SLOT(DataValue, OpcUa_DataValue, DataValue)
OPCUA_ENCODER_SCALAR_SLOT(Variant, OpcUa_Variant, Variant)
#undef OPCUA_ENCODER_SCALAR_SLOT

#define OPCUA_ENCODER_ARRAY_SLOT(Name, CType)                                                                    \
    OpcUa_StatusCode OpcUa_BinaryEncoder_Write##Name##Array(OpcUa_Encoder* pEncoder, OpcUa_StringA,              \
                                                            CType* pArray, OpcUa_Int32 count,                    \
                                                            OpcUa_Int32* pSize)                                  \
    {                                                                                                            \
        State* s = nullptr;                                                                                      \
        OpcUa_ReturnErrorIfBad(Enter(pEncoder, &OpcUa_Encoder::Write##Name##Array,                               \
                                     &OpcUa_BinaryEncoder_Write##Name##Array, &s));                              \
        return Run(pSize, [&](Size* size) { return Array(s, OpcUa_BuiltInType_##Name, pArray, count, size); });  \
    }

OPCUA_ENCODER_ARRAY_SLOT(Boolean, OpcUa_Boolean)
OPCUA_ENCODER_ARRAY_SLOT(SByte, OpcUa_SByte)
OPCUA_ENCODER_ARRAY_SLOT(Byte, OpcUa_Byte)
OPCUA_ENCODER_ARRAY_SLOT(Int16, OpcUa_Int16)
OPCUA_ENCODER_ARRAY_SLOT(UInt16, OpcUa_UInt16)
OPCUA_ENCODER_ARRAY_SLOT(Int32, OpcUa_Int32)
OPCUA_ENCODER_ARRAY_SLOT(UInt32, OpcUa_UInt32)
OPCUA_ENCODER_ARRAY_SLOT(Int64, OpcUa_Int64)
OPCUA_ENCODER_ARRAY_SLOT(UInt64, OpcUa_UInt64)
OPCUA_ENCODER_ARRAY_SLOT(Float, OpcUa_Float)
OPCUA_ENCODER_ARRAY_SLOT(Double, OpcUa_Double)
OPCUA_ENCODER_ARRAY_SLOT(String, OpcUa_String)
OPCUA_ENCODER_ARRAY_SLOT(DateTime, OpcUa_DateTime)
OPCUA_ENCODER_ARRAY_SLOT(Guid, OpcUa_Guid)
OPCUA_ENCODER_ARRAY_SLOT(ByteString, OpcUa_ByteString)
OPCUA_ENCODER_ARRAY_SLOT(XmlElement, OpcUa_XmlElement)
OPCUA_ENCODER_ARRAY_SLOT(NodeId, OpcUa_NodeId)
OPCUA_ENCODER_ARRAY_SLOT(ExpandedNodeId, OpcUa_ExpandedNodeId)
OPCUA_ENCODER_ARRAY_SLOT(StatusCode, OpcUa_StatusCode)
OPCUA_ENCODER_ARRAY_SLOT(DiagnosticInfo, OpcUa_DiagnosticInfo)
OPCUA_ENCODER_ARRAY_SLOT(LocalizedText, OpcUa_LocalizedText)
OPCUA_ENCODER_ARRAY_SLOT(QualifiedName, OpcUa_QualifiedName)
OPCUA_ENCODER_ARRAY_SLOT(ExtensionObject, OpcUa_ExtensionObject)
OPCUA_ENCODER_ARRAY_SLOT(DataValue, OpcUa_DataValue)
OPCUA_ENCODER_ARRAY_SLOT(Variant, OpcUa_Variant)
#undef OPCUA_ENCODER_ARRAY_SLOT

OpcUa_StatusCode OpcUa_BinaryEncoder_WriteEncodeable(OpcUa_Encoder* pEncoder, OpcUa_StringA,
                                                            OpcUa_Void* pValue, OpcUa_EncodeableType* pType,
                                                            OpcUa_Int32* pSize)
{
    // The value and type are checked here because Encodeable and the type's callbacks would
    // dereference them.
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    OpcUa_ReturnErrorIfArgumentNull(pType);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(
        Enter(pEncoder, &OpcUa_Encoder::WriteEncodeable, &OpcUa_BinaryEncoder_WriteEncodeable, &s));
    return Run(pSize, [&](Size* size) { return Encodeable(s, pValue, pType, size); });
}

OpcUa_StatusCode OpcUa_BinaryEncoder_WriteEnumerated(OpcUa_Encoder* pEncoder, OpcUa_StringA,
                                                            OpcUa_Int32* pValue, OpcUa_EnumeratedType* pType,
                                                            OpcUa_Int32* pSize)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    OpcUa_ReturnErrorIfArgumentNull(pType);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(
        Enter(pEncoder, &OpcUa_Encoder::WriteEnumerated, &OpcUa_BinaryEncoder_WriteEnumerated, &s));
    // Only the type's presence is checked; the value goes out as its 4-byte Int32 whatever the
    // enumeration defines.
    return Run(pSize, [&](Size* size) { return Fixed(s, pValue, size); });
}

OpcUa_StatusCode OpcUa_BinaryEncoder_WriteEncodeableArray(OpcUa_Encoder* pEncoder, OpcUa_StringA,
                                                                 OpcUa_Void* pArray, OpcUa_Int32 count,
                                                                 OpcUa_EncodeableType* pType, OpcUa_Int32* pSize)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(
        Enter(pEncoder, &OpcUa_Encoder::WriteEncodeableArray, &OpcUa_BinaryEncoder_WriteEncodeableArray, &s));
    // Checked after the entry checks, so an invalid encoder is reported before a bad count.
    if (count < -1)
    {
        return OpcUa_BadInvalidArgument;
    }
    return Run(pSize, [&](Size* size) { return EncodeableArray(s, pArray, count, pType, size); });
}

OpcUa_StatusCode OpcUa_BinaryEncoder_WriteEnumeratedArray(OpcUa_Encoder* pEncoder, OpcUa_StringA,
                                                                 OpcUa_Int32* pArray, OpcUa_Int32 count,
                                                                 OpcUa_EnumeratedType* pType, OpcUa_Int32* pSize)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(
        Enter(pEncoder, &OpcUa_Encoder::WriteEnumeratedArray, &OpcUa_BinaryEncoder_WriteEnumeratedArray, &s));
    if (count < -1)
    {
        return OpcUa_BadInvalidArgument;
    }
    return Run(pSize, [&](Size* size) { return EnumeratedArray(s, pArray, count, size); });
}

OpcUa_StatusCode OpcUa_BinaryEncoder_WriteMessage(OpcUa_Encoder* pEncoder, OpcUa_Void* pMessage,
                                                         OpcUa_EncodeableType* pType)
{
    OpcUa_ReturnErrorIfArgumentNull(pMessage);
    OpcUa_ReturnErrorIfArgumentNull(pType);
    State* s = nullptr;
    OpcUa_ReturnErrorIfBad(Enter(pEncoder, &OpcUa_Encoder::WriteMessage, &OpcUa_BinaryEncoder_WriteMessage, &s));
    // A message requires a context, even though the numeric type id written below does not use it.
    if (s->Context == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Only types without a namespace URI are written, since the type id here is a bare numeric id
    // with no table lookup.
    if (pType->NamespaceUri != nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    OpcUa_NodeId id;
    OpcUa_NodeId_Initialize(&id);
    id.Identifier.Numeric = pType->BinaryEncodingTypeId;
    // The message is the type's binary encoding id followed directly by its body, with no length
    // prefix.
    OpcUa_ReturnErrorIfBad(NodeId(s, &id, nullptr));
    return Encodeable(s, pMessage, pType, nullptr);
}

// ---- the structure rule's write walk ----

static void Fill(OpcUa_Encoder* e);

// Whether every write slot of the record is this encoder's own: the opened
// encoder then carries the fast walk.
static bool OwnsAllSlots(const OpcUa_Encoder* e)
{
    // Built once, on first use, by running Fill over a zeroed record. This gives the exact
    // pointers this encoder installs, to compare against.
    static const OpcUa_Encoder reference = [] {
        OpcUa_Encoder r;
        std::memset(&r, 0, sizeof(r));
        Fill(&r);
        return r;
    }();
    // The comparison covers the bytes from WriteBoolean through the end of WriteMessage. This
    // takes the write slots to lie together in that span of the record; a slot replaced anywhere
    // in it makes the answer false.
    constexpr size_t first = offsetof(OpcUa_Encoder, WriteBoolean);
    constexpr size_t end = offsetof(OpcUa_Encoder, WriteMessage) + sizeof(reference.WriteMessage);
    return std::memcmp(reinterpret_cast<const OpcUa_Byte*>(e) + first,
                       reinterpret_cast<const OpcUa_Byte*>(&reference) + first, end - first) == 0;
}

// One field written (size NULL) or sized, as its slot does it: the kind's
// built-in type from the rule's table, then this encoder's writing of it.
static OpcUa_StatusCode WriteField(State* s, const OpcUa_FieldInfo* f, OpcUa_Void* value, Size* size)
{
    // The rule's kind table maps a field kind to a built-in type. A kind it does not know is not
    // supported by the walk.
    const OpcUa_FieldKindInfo* kind = OpcUa_FieldKind_Info(f->Kind);
    if (kind == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    OpcUa_Void* p = static_cast<OpcUa_Byte*>(value) + f->Offset;
    // An array field holds a pointer at Offset and its count at CountOffset. A scalar field's
    // value lies at Offset itself.
    OpcUa_Int32 count = f->IsArray ? *reinterpret_cast<OpcUa_Int32*>(static_cast<OpcUa_Byte*>(value) + f->CountOffset) : 0;
    void* array = f->IsArray ? *static_cast<void**>(p) : nullptr;
    // A nonzero built-in type takes the same Array or Element path the matching slot takes, so the
    // walk and the slots produce identical bytes.
    if (kind->BuiltInType != 0)
    {
        return f->IsArray ? Array(s, kind->BuiltInType, array, count, size) : Element(s, kind->BuiltInType, p, size);
    }
    if (f->Kind == OpcUa_FieldKind_Encodeable)
    {
        auto* type = const_cast<OpcUa_EncodeableType*>(f->Type);
        // The count check matches the structure array slot, which refuses counts below -1 before
        // writing.
        if (type == nullptr || (f->IsArray && count < -1))
        {
            return OpcUa_BadInvalidArgument;
        }
        return f->IsArray ? EncodeableArray(s, array, count, type, size) : Encodeable(s, p, type, size);
    }
    // Any remaining kind is treated as an enumeration and needs its enumeration table, matching
    // the enumeration slots' non-NULL type check.
    if (f->Enumeration == nullptr || (f->IsArray && count < -1))
    {
        return OpcUa_BadInvalidArgument;
    }
    return f->IsArray ? EnumeratedArray(s, static_cast<OpcUa_Int32*>(array), count, size)
                      : Fixed(s, static_cast<OpcUa_Int32*>(p), size);
}

// The encoder's WriteFields: every field written in order up to the first
// failure, or (size mode) the fields' sizes summed as the rule sums the
// slots' sizes.
static OpcUa_StatusCode OpcUa_BinaryEncoder_WriteFields(OpcUa_Encoder* pEncoder, const OpcUa_StructInfo* pInfo,
                                                        OpcUa_Void* pValue, OpcUa_Int32* pSize)
{
    auto* s = pEncoder != nullptr ? static_cast<State*>(pEncoder->Handle) : nullptr;
    // Only the state's sanity is checked here, not the slot identity Enter checks. Open installs
    // this walk only after OwnsAllSlots has confirmed every slot.
    if (s == nullptr || pInfo == nullptr || pValue == nullptr || s->SanityCheck != OpcUa_BinaryEncoder_SanityCheck)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Set to -1 before any other check, so every later failure leaves -1 without further work.
    if (pSize != nullptr)
    {
        *pSize = -1;
    }
    if (s->Factory != 0 || s->Stream == nullptr)
    {
        return OpcUa_BadInvalidState;
    }
    Attach(s);
    if (pSize == nullptr)
    {
        // Fields are written in the order of the table, stopping at the first failure; bytes from
        // earlier fields stay on the stream.
        for (OpcUa_UInt32 i = 0; i < pInfo->FieldCount; ++i)
        {
            OpcUa_ReturnErrorIfBad(WriteField(s, &pInfo->Fields[i], pValue, nullptr));
        }
        return OpcUa_Good;
    }
    // Each part is at most INT32_MAX, so adding one to a total of at most 0x7FFFFFFF cannot wrap
    // 32 bits. For example, parts of 2^31 - 10 and 20 give 2^31 + 10, which the check below
    // refuses.
    OpcUa_UInt32 total = 0;
    for (OpcUa_UInt32 i = 0; i < pInfo->FieldCount; ++i)
    {
        Size part = 0;
        OpcUa_ReturnErrorIfBad(WriteField(s, &pInfo->Fields[i], pValue, &part));
        // As the slot's size mode and the rule's sum check it.
        if (part > INT32_MAX)
        {
            return OpcUa_BadEncodingError;
        }
        total += static_cast<OpcUa_UInt32>(part);
        if (part < 0 || total > 0x7FFFFFFFu)
        {
            return OpcUa_BadEncodingError;
        }
    }
    *pSize = static_cast<OpcUa_Int32>(total);
    return OpcUa_Good;
}

// ---- factory ----

static void Fill(OpcUa_Encoder* e)
{
    // Fill sets every slot, and OwnsAllSlots reruns it for its reference. A slot added to the
    // record must be set here, or both the factory and the comparison leave it empty.
    e->EncoderType = 0;
    e->Open = OpcUa_BinaryEncoder_Open;
    e->Close = OpcUa_BinaryEncoder_Close;
    e->Delete = OpcUa_BinaryEncoder_Delete;
    e->PushNamespace = OpcUa_BinaryEncoder_PushNamespace;
    e->PopNamespace = OpcUa_BinaryEncoder_PopNamespace;
#define OPCUA_SET(Name)                                                                                          \
    e->Write##Name = OpcUa_BinaryEncoder_Write##Name;                                                            \
    e->Write##Name##Array = OpcUa_BinaryEncoder_Write##Name##Array;
    // Each name sets the scalar slot and its array slot together.
    OPCUA_SET(Boolean) OPCUA_SET(SByte) OPCUA_SET(Byte) OPCUA_SET(Int16) OPCUA_SET(UInt16) OPCUA_SET(Int32)
    OPCUA_SET(UInt32) OPCUA_SET(Int64) OPCUA_SET(UInt64) OPCUA_SET(Float) OPCUA_SET(Double) OPCUA_SET(String)
    OPCUA_SET(DateTime) OPCUA_SET(Guid) OPCUA_SET(ByteString) OPCUA_SET(XmlElement) OPCUA_SET(NodeId)
    OPCUA_SET(ExpandedNodeId) OPCUA_SET(StatusCode) OPCUA_SET(DiagnosticInfo) OPCUA_SET(LocalizedText)
    OPCUA_SET(QualifiedName) OPCUA_SET(ExtensionObject) OPCUA_SET(DataValue) OPCUA_SET(Variant)
#undef OPCUA_SET
    e->WriteEncodeable = OpcUa_BinaryEncoder_WriteEncodeable;
    e->WriteEnumerated = OpcUa_BinaryEncoder_WriteEnumerated;
    e->WriteEncodeableArray = OpcUa_BinaryEncoder_WriteEncodeableArray;
    e->WriteEnumeratedArray = OpcUa_BinaryEncoder_WriteEnumeratedArray;
    e->WriteMessage = OpcUa_BinaryEncoder_WriteMessage;
    e->WriteFields = nullptr; // decided per opened encoder
}

OpcUa_StatusCode OpcUa_BinaryEncoder_Create(OpcUa_Encoder** ppEncoder)
{
    OpcUa_ReturnErrorIfArgumentNull(ppEncoder);
    *ppEncoder = nullptr;
    // The state is zeroed first so Stream, Context, Mem and the counters start empty; the factory
    // never gets a stream.
    auto* s = static_cast<State*>(OpcUa_Memory_Alloc(sizeof(State)));
    OpcUa_ReturnErrorIfAllocFailed(s);
    std::memset(s, 0, sizeof(*s));
    s->SanityCheck = OpcUa_BinaryEncoder_SanityCheck;
    // Marks this state as a factory; Enter refuses writes and Close refuses frees while it is set.
    s->Factory = 1;
    OpcUa_StatusCode st = OpcUa_Mutex_Create(&s->Mutex);
    if (OpcUa_IsBad(st))
    {
        // Only the state exists at this point, so it is freed alone.
        OpcUa_Memory_Free(s);
        return st;
    }
    auto* e = static_cast<OpcUa_Encoder*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Encoder)));
    if (e == nullptr)
    {
        // Both the mutex and the state exist here and are released, in reverse order of creation.
        OpcUa_Mutex_Delete(&s->Mutex);
        OpcUa_Memory_Free(s);
        return OpcUa_BadOutOfMemory;
    }
    std::memset(e, 0, sizeof(*e));
    e->Handle = s;
    // Self is kept so an encodeable type's callbacks can be handed the record from inside the
    // state.
    s->Self = e;
    Fill(e);
    *ppEncoder = e;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_BinaryEncoder_Open(OpcUa_Encoder* pFactory, OpcUa_OutputStream* pStream,
                                                 OpcUa_MessageContext* pContext, OpcUa_Encoder** ppInstance)
{
    if (pFactory == nullptr || pStream == nullptr || pContext == nullptr || ppInstance == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    auto* f = static_cast<State*>(pFactory->Handle);
    // The factory must carry this encoder's state and its own Open slot; a record for another
    // encoder is refused before anything is allocated.
    if (f == nullptr || f->SanityCheck != OpcUa_BinaryEncoder_SanityCheck ||
        pFactory->Open != OpcUa_BinaryEncoder_Open)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppInstance = nullptr;
    // Opening from an opened encoder is refused; only the record from Create opens encoders.
    if (f->Factory == 0)
    {
        return OpcUa_BadInvalidState;
    }
    // Held across allocating and copying, so a concurrent change to the factory's record is not
    // half-copied.
    OpcUa_Mutex_Lock(f->Mutex);
    auto* e = static_cast<OpcUa_Encoder*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Encoder)));
    auto* s = static_cast<State*>(OpcUa_Memory_Alloc(sizeof(State)));
    if (e == nullptr || s == nullptr)
    {
        OpcUa_Memory_Free(e);
        OpcUa_Memory_Free(s);
        OpcUa_Mutex_Unlock(f->Mutex);
        return OpcUa_BadOutOfMemory;
    }
    // The factory record is copied whole, so slots a caller replaced on the factory carry into
    // every opened encoder. OwnsAllSlots below then detects them.
    std::memcpy(e, pFactory, sizeof(*e));
    // A zeroed state leaves Factory 0, Mutex empty, Written 0, Depth 0 and Mem NULL until the
    // first slot call attaches the stream.
    std::memset(s, 0, sizeof(*s));
    s->SanityCheck = OpcUa_BinaryEncoder_SanityCheck;
    s->Stream = pStream;
    s->Context = pContext;
    s->Self = e;
    e->Handle = s;
    // The fast walk writes and sizes as the slots do only while the slots
    // are this encoder's own.
    e->WriteFields = OwnsAllSlots(e) ? OpcUa_BinaryEncoder_WriteFields : nullptr;
    OpcUa_Mutex_Unlock(f->Mutex);
    *ppInstance = e;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_BinaryEncoder_Close(OpcUa_Encoder* pFactory, OpcUa_Encoder** ppInstance)
{
    // The instance is checked as well as the factory; a NULL instance pointer is refused rather
    // than ignored.
    if (pFactory == nullptr || ppInstance == nullptr || *ppInstance == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    auto* f = static_cast<State*>(pFactory->Handle);
    if (f == nullptr || f->SanityCheck != OpcUa_BinaryEncoder_SanityCheck ||
        pFactory->Close != OpcUa_BinaryEncoder_Close)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Only an opened encoder is freed here: a factory (the caller's own
    // included) keeps its state and mutex until its Delete.
    auto* instance = static_cast<const State*>((*ppInstance)->Handle);
    if (instance == nullptr || instance->SanityCheck != OpcUa_BinaryEncoder_SanityCheck || instance->Factory != 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    // State first, then record, both through the same allocator Open used. The caller's pointer is
    // cleared so it cannot be freed again.
    OpcUa_Memory_Free((*ppInstance)->Handle);
    OpcUa_Memory_Free(*ppInstance);
    *ppInstance = nullptr;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_BinaryEncoder_Delete(OpcUa_Encoder** ppEncoder)
{
    if (ppEncoder == nullptr || *ppEncoder == nullptr)
    {
        return;
    }
    // Called directly rather than through the record's own slot, the record
    // may be another encoder's: only one holding this encoder's state is freed.
    auto* s = static_cast<State*>((*ppEncoder)->Handle);
    if (s == nullptr || s->SanityCheck != OpcUa_BinaryEncoder_SanityCheck)
    {
        return;
    }
    // Opened encoders have an empty mutex, since their state is zeroed, so only a factory's mutex
    // is deleted. Delete therefore also frees an opened encoder.
    if (s->Mutex != nullptr)
    {
        OpcUa_Mutex_Delete(&s->Mutex);
    }
    OpcUa_Memory_Free(s);
    OpcUa_Memory_Free(*ppEncoder);
    *ppEncoder = nullptr;
}

// Dispatches through the factory's own Close slot and drops the status, so an invalid or NULL
// instance is silently ignored.
OpcUa_Void OpcUa_Encoder_Close(OpcUa_Encoder* pFactory, OpcUa_Encoder** ppInstance)
{
    if (pFactory != nullptr && pFactory->Close != nullptr)
    {
        (void)pFactory->Close(pFactory, ppInstance);
    }
}

// Dispatches through the record's own Delete slot, so a record from another encoder is freed by
// that encoder.
OpcUa_Void OpcUa_Encoder_Delete(OpcUa_Encoder** ppEncoder)
{
    if (ppEncoder != nullptr && *ppEncoder != nullptr && (*ppEncoder)->Delete != nullptr)
    {
        (*ppEncoder)->Delete(ppEncoder);
    }
}

// ---- encodeable object helper ----

OpcUa_StatusCode OpcUa_EncodeableObject_Encode(OpcUa_EncodeableType* pType, OpcUa_Void* pInstance,
                                               OpcUa_StringTable* pNamespaceTable, OpcUa_OutputStream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(pInstance);
    OpcUa_ReturnErrorIfArgumentNull(pStream);
    // A context for this call alone: the caller's namespace table for type ids, and the global
    // known-type table.
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.NamespaceUris = pNamespaceTable;
    context.KnownTypes = &OpcUa_ProxyStub_g_EncodeableTypes;
    OpcUa_Encoder* factory = nullptr;
    OpcUa_Encoder* encoder = nullptr;
    OpcUa_StatusCode st = OpcUa_BinaryEncoder_Create(&factory);
    // Each step runs only if the previous one succeeded, and st keeps the first failure.
    if (!OpcUa_IsBad(st))
    {
        st = factory->Open(factory, pStream, &context, &encoder);
    }
    if (!OpcUa_IsBad(st))
    {
        st = encoder->WriteEncodeable(encoder, nullptr, pInstance, pType, nullptr);
    }
    // Close and Delete run on every path. Close is skipped when the factory is NULL and fails
    // harmlessly when the encoder is, so cleanup matches however far the steps got.
    OpcUa_Encoder_Close(factory, &encoder);
    OpcUa_Encoder_Delete(&factory);
    OpcUa_MessageContext_Clear(&context);
    return st;
}

// ---- stream-level writers and converters ----


#define OPCUA_STREAM_WRITER(T)                                                                                   \
    OpcUa_StatusCode OpcUa_##T##_BinaryEncode(OpcUa_##T value, OpcUa_OutputStream* pStream)                      \
    {                                                                                                            \
        OpcUa_ReturnErrorIfArgumentNull(pStream);                                                                \
        OpcUa_ReturnErrorIfArgumentNull(pStream->Write);                                                         \
        OpcUa_StatusCode st = pStream->Write(pStream, reinterpret_cast<const OpcUa_Byte*>(&value), sizeof(value)); \
        return OpcUa_IsBad(st) ? st : OpcUa_Good;                                                                \
    }
// Each writer sends the value's in-memory bytes straight to the stream's Write, bypassing Put, so
// no memory buffer is written in place here.
OPCUA_STREAM_WRITER(Boolean)
OPCUA_STREAM_WRITER(SByte)
OPCUA_STREAM_WRITER(Byte)
OPCUA_STREAM_WRITER(Int16)
OPCUA_STREAM_WRITER(UInt16)
OPCUA_STREAM_WRITER(Int32)
OPCUA_STREAM_WRITER(UInt32)
OPCUA_STREAM_WRITER(Int64)
OPCUA_STREAM_WRITER(UInt64)
OPCUA_STREAM_WRITER(Float)
OPCUA_STREAM_WRITER(Double)
#undef OPCUA_STREAM_WRITER

namespace
{

// A throw-away state over a caller's stream for the stream-level writers.
struct StreamState
{
    // A zeroed state with no context, no Self and no depth. Only helpers that need none of these,
    // such as Put, String and ByteString, are run over it.
    State s;
    explicit StreamState(OpcUa_OutputStream* stream)
    {
        std::memset(&s, 0, sizeof(s));
        s.SanityCheck = OpcUa_BinaryEncoder_SanityCheck;
        s.Stream = stream;
        // The stream is looked over once here, so a memory stream still gets the in-place path for
        // the single value written.
        Attach(&s);
    }
};

} // namespace

OpcUa_StatusCode OpcUa_String_BinaryEncode(const OpcUa_String* pValue, OpcUa_OutputStream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    OpcUa_ReturnErrorIfArgumentNull(pStream);
    OpcUa_ReturnErrorIfArgumentNull(pStream->Write);
    StreamState st(pStream);
    // NULL pointers are checked first, so String never sees a NULL value on this path and the raw
    // form is not consulted for it.
    return String(&st.s, pValue, nullptr);
}

OpcUa_StatusCode OpcUa_DateTime_BinaryEncode(const OpcUa_DateTime* pValue, OpcUa_OutputStream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    // A DateTime goes out as its 8-byte Int64 value, the same bytes the DateTime slot writes.
    return OpcUa_Int64_BinaryEncode(*pValue, pStream);
}

OpcUa_StatusCode OpcUa_Guid_BinaryEncode(const OpcUa_Guid* pValue, OpcUa_OutputStream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    OpcUa_ReturnErrorIfArgumentNull(pStream);
    OpcUa_ReturnErrorIfArgumentNull(pStream->Write);
    StreamState st(pStream);
    // Exactly 16 bytes are written from the record, with no length prefix.
    return Put(&st.s, pValue, 16);
}

OpcUa_StatusCode OpcUa_ByteString_BinaryEncode(const OpcUa_ByteString* pValue, OpcUa_OutputStream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    OpcUa_ReturnErrorIfArgumentNull(pStream);
    OpcUa_ReturnErrorIfArgumentNull(pStream->Write);
    StreamState st(pStream);
    // Null and negative-length ByteStrings are written as -1, as in the slots.
    return ByteString(&st.s, pValue, nullptr);
}

// The wire form of these types equals their host form, so each converter is a plain byte copy in
// either direction. Only NULL pointers are refused.
#define OPCUA_WIRE_CONVERTERS(T)                                                                                 \
    OpcUa_StatusCode OpcUa_##T##_NativeToWire(OpcUa_##T* pWire, const OpcUa_##T* pNative)                        \
    {                                                                                                            \
        OpcUa_ReturnErrorIfArgumentNull(pWire);                                                                  \
        OpcUa_ReturnErrorIfArgumentNull(pNative);                                                                \
        std::memcpy(pWire, pNative, sizeof(OpcUa_##T));                                                          \
        return OpcUa_Good;                                                                                       \
    }                                                                                                            \
    OpcUa_StatusCode OpcUa_##T##_WireToNative(OpcUa_##T* pNative, const OpcUa_##T* pWire)                        \
    {                                                                                                            \
        OpcUa_ReturnErrorIfArgumentNull(pWire);                                                                  \
        OpcUa_ReturnErrorIfArgumentNull(pNative);                                                                \
        std::memcpy(pNative, pWire, sizeof(OpcUa_##T));                                                          \
        return OpcUa_Good;                                                                                       \
    }
// Each expansion gives a NativeToWire and WireToNative pair for one fixed-width type.
OPCUA_WIRE_CONVERTERS(Boolean)
OPCUA_WIRE_CONVERTERS(SByte)
OPCUA_WIRE_CONVERTERS(Byte)
OPCUA_WIRE_CONVERTERS(Int16)
OPCUA_WIRE_CONVERTERS(UInt16)
OPCUA_WIRE_CONVERTERS(Int32)
OPCUA_WIRE_CONVERTERS(UInt32)
OPCUA_WIRE_CONVERTERS(Int64)
OPCUA_WIRE_CONVERTERS(UInt64)
OPCUA_WIRE_CONVERTERS(Float)
OPCUA_WIRE_CONVERTERS(Double)
#undef OPCUA_WIRE_CONVERTERS
