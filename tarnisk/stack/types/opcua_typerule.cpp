// The encodeable structure rule, written once for every generated type.
#include "opcua_typerule.h"

#include <cstring>

namespace {

// The byte address of a field of the structure at a_pValue.
OpcUa_Void* FieldAt(OpcUa_Void* a_pValue, OpcUa_UInt32 a_uOffset)
{
    // Every field is addressed as a byte offset from the start of the structure, so one rule
    // serves all generated layouts.
    return static_cast<OpcUa_Byte*>(a_pValue) + a_uOffset;
}

// Only array fields use this: their element pointer sits at Offset and their Int32 element count
// at CountOffset.
OpcUa_Int32* CountAt(OpcUa_Void* a_pValue, const OpcUa_FieldInfo* a_pField)
{
    return static_cast<OpcUa_Int32*>(FieldAt(a_pValue, a_pField->CountOffset));
}

// The codec slots take the field name as a plain pointer; they never write
// through it.
char* NameOf(const OpcUa_FieldInfo* a_pField)
{
    return const_cast<char*>(a_pField->Name);
}

// Like NameOf, this drops const only because the codec slots take plain pointers; it is meaningful
// only for Encodeable fields.
OpcUa_EncodeableType* TypeOf(const OpcUa_FieldInfo* a_pField)
{
    return const_cast<OpcUa_EncodeableType*>(a_pField->Type);
}

// Meaningful only for Enumerated fields; the record is passed along to the codec unchanged.
OpcUa_EnumeratedType* EnumerationOf(const OpcUa_FieldInfo* a_pField)
{
    return const_cast<OpcUa_EnumeratedType*>(a_pField->Enumeration);
}

// ---- the table of kinds ----

template <typename T>
void ZeroElement(const OpcUa_FieldInfo*, OpcUa_Void* a_pElement)
{
    // Zeroing is used as both initialise and clear for kinds that own no memory, so sizeof(T) here
    // must match the ElementSize the table gives that kind.
    std::memset(a_pElement, 0, sizeof(T));
}

// Declared only, never defined: it appears just inside decltype to name the pointer parameter of a
// one-argument function, e.g. OpcUa_String* for a function taking OpcUa_String*.
template <typename T, typename R>
T* ArgumentOf(R (*)(T*));

// A built-in type's own Initialize or Clear on one element (a status some of
// them return is always Good for a valid record).
template <auto Fn>
void ElementThrough(const OpcUa_FieldInfo*, OpcUa_Void* a_pElement)
{
    (void)Fn(static_cast<decltype(ArgumentOf(Fn))>(a_pElement));
}

// A structure element's layout is known only to its own type record, so initialising and clearing
// go through that record.
void InitializeEncodeable(const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pElement)
{
    a_pField->Type->Initialize(a_pElement);
}

void ClearEncodeable(const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pElement)
{
    a_pField->Type->Clear(a_pElement);
}

// A built-in kind through its decoder and encoder slots.
template <typename T, OpcUa_StatusCode (*OpcUa_Decoder::*Read)(OpcUa_Decoder*, OpcUa_StringA, T*),
          OpcUa_StatusCode (*OpcUa_Decoder::*ReadArray)(OpcUa_Decoder*, OpcUa_StringA, T**, OpcUa_Int32*),
          OpcUa_StatusCode (*OpcUa_Encoder::*Write)(OpcUa_Encoder*, OpcUa_StringA, T*, OpcUa_Int32*),
          OpcUa_StatusCode (*OpcUa_Encoder::*WriteArray)(OpcUa_Encoder*, OpcUa_StringA, T*, OpcUa_Int32, OpcUa_Int32*)>
struct Slots
{
    // Read names a member of the decoder record that holds a function pointer; d->*Read fetches
    // it, and the decoder is passed again as its first argument.
    static OpcUa_StatusCode ReadOne(OpcUa_Decoder* d, const OpcUa_FieldInfo* f, OpcUa_Void* p)
    {
        return (d->*Read)(d, NameOf(f), static_cast<T*>(p));
    }
    // p is the address of the field's T* slot, so the decoder can store the array it allocates
    // there and its length through count.
    static OpcUa_StatusCode ReadMany(OpcUa_Decoder* d, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32* count)
    {
        return (d->*ReadArray)(d, NameOf(f), static_cast<T**>(p), count);
    }
    static OpcUa_StatusCode WriteOne(OpcUa_Encoder* e, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32* size)
    {
        return (e->*Write)(e, NameOf(f), static_cast<T*>(p), size);
    }
    static OpcUa_StatusCode WriteMany(OpcUa_Encoder* e, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32 count,
                                      OpcUa_Int32* size)
    {
        // Writing needs the array itself, so p is dereferenced, and count is the value already
        // stored beside it.
        return (e->*WriteArray)(e, NameOf(f), *static_cast<T**>(p), count, size);
    }
};

OpcUa_StatusCode ReadEncodeable(OpcUa_Decoder* d, const OpcUa_FieldInfo* f, OpcUa_Void* p)
{
    // Reading and writing take the type record in different argument positions: after the name
    // here, after the value in WriteEncodeable.
    return d->ReadEncodeable(d, NameOf(f), TypeOf(f), p);
}

OpcUa_StatusCode ReadEncodeableArray(OpcUa_Decoder* d, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32* count)
{
    return d->ReadEncodeableArray(d, NameOf(f), TypeOf(f), static_cast<OpcUa_Void**>(p), count);
}

OpcUa_StatusCode WriteEncodeable(OpcUa_Encoder* e, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32* size)
{
    return e->WriteEncodeable(e, NameOf(f), p, TypeOf(f), size);
}

OpcUa_StatusCode WriteEncodeableArray(OpcUa_Encoder* e, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32 count,
                                      OpcUa_Int32* size)
{
    return e->WriteEncodeableArray(e, NameOf(f), *static_cast<OpcUa_Void**>(p), count, TypeOf(f), size);
}

OpcUa_StatusCode ReadEnumerated(OpcUa_Decoder* d, const OpcUa_FieldInfo* f, OpcUa_Void* p)
{
    // Enumeration values travel as plain Int32; the enumeration record goes along with them.
    return d->ReadEnumerated(d, NameOf(f), EnumerationOf(f), static_cast<OpcUa_Int32*>(p));
}

OpcUa_StatusCode ReadEnumeratedArray(OpcUa_Decoder* d, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32* count)
{
    return d->ReadEnumeratedArray(d, NameOf(f), EnumerationOf(f), static_cast<OpcUa_Int32**>(p), count);
}

OpcUa_StatusCode WriteEnumerated(OpcUa_Encoder* e, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32* size)
{
    return e->WriteEnumerated(e, NameOf(f), static_cast<OpcUa_Int32*>(p), EnumerationOf(f), size);
}

OpcUa_StatusCode WriteEnumeratedArray(OpcUa_Encoder* e, const OpcUa_FieldInfo* f, OpcUa_Void* p, OpcUa_Int32 count,
                                      OpcUa_Int32* size)
{
    return e->WriteEnumeratedArray(e, NameOf(f), *static_cast<OpcUa_Int32**>(p), count, EnumerationOf(f), size);
}

} // namespace

// Kinds whose values own nothing are initialised and cleared as zero bytes.
#define OPCUA_SLOTS(Name, CType)                                                                                 \
    Slots<CType, &OpcUa_Decoder::Read##Name, &OpcUa_Decoder::Read##Name##Array, &OpcUa_Encoder::Write##Name,    \
          &OpcUa_Encoder::Write##Name##Array>
// The third value is the fixed wire width in bytes, later served by OpcUa_BuiltInType_WireWidth.
#define OPCUA_PLAIN_KIND(Name, CType, Width)                                                                     \
    {OpcUa_BuiltInType_##Name, sizeof(CType), Width, ZeroElement<CType>, ZeroElement<CType>,                   \
     OPCUA_SLOTS(Name, CType)::ReadOne, OPCUA_SLOTS(Name, CType)::ReadMany, OPCUA_SLOTS(Name, CType)::WriteOne,  \
     OPCUA_SLOTS(Name, CType)::WriteMany}
// A wire width of 0 marks variable length; the record's own Initialize and Clear manage what the
// value owns. XmlElement reuses the ByteString functions.
#define OPCUA_OWNING_KIND(Name, CType, Record)                                                                   \
    {OpcUa_BuiltInType_##Name, sizeof(CType), 0, ElementThrough<Record##_Initialize>,           \
     ElementThrough<Record##_Clear>, OPCUA_SLOTS(Name, CType)::ReadOne,                          \
     OPCUA_SLOTS(Name, CType)::ReadMany, OPCUA_SLOTS(Name, CType)::WriteOne, OPCUA_SLOTS(Name, CType)::WriteMany}

// In the order of OpcUa_FieldKind.
const OpcUa_FieldKindInfo OpcUa_FieldKinds[OpcUa_FieldKind_Count] = {
    OPCUA_PLAIN_KIND(Boolean, OpcUa_Boolean, 1),
    OPCUA_PLAIN_KIND(SByte, OpcUa_SByte, 1),
    OPCUA_PLAIN_KIND(Byte, OpcUa_Byte, 1),
    OPCUA_PLAIN_KIND(Int16, OpcUa_Int16, 2),
    OPCUA_PLAIN_KIND(UInt16, OpcUa_UInt16, 2),
    OPCUA_PLAIN_KIND(Int32, OpcUa_Int32, 4),
    OPCUA_PLAIN_KIND(UInt32, OpcUa_UInt32, 4),
    OPCUA_PLAIN_KIND(Int64, OpcUa_Int64, 8),
    OPCUA_PLAIN_KIND(UInt64, OpcUa_UInt64, 8),
    OPCUA_PLAIN_KIND(Float, OpcUa_Float, 4),
    OPCUA_PLAIN_KIND(Double, OpcUa_Double, 8),
    OPCUA_OWNING_KIND(String, OpcUa_String, OpcUa_String),
    OPCUA_PLAIN_KIND(DateTime, OpcUa_DateTime, 8),
    OPCUA_PLAIN_KIND(Guid, OpcUa_Guid, 16),
    OPCUA_OWNING_KIND(ByteString, OpcUa_ByteString, OpcUa_ByteString),
    OPCUA_OWNING_KIND(XmlElement, OpcUa_XmlElement, OpcUa_ByteString),
    OPCUA_OWNING_KIND(NodeId, OpcUa_NodeId, OpcUa_NodeId),
    OPCUA_OWNING_KIND(ExpandedNodeId, OpcUa_ExpandedNodeId, OpcUa_ExpandedNodeId),
    OPCUA_PLAIN_KIND(StatusCode, OpcUa_StatusCode, 4),
    OPCUA_OWNING_KIND(DiagnosticInfo, OpcUa_DiagnosticInfo, OpcUa_DiagnosticInfo),
    OPCUA_OWNING_KIND(LocalizedText, OpcUa_LocalizedText, OpcUa_LocalizedText),
    OPCUA_OWNING_KIND(QualifiedName, OpcUa_QualifiedName, OpcUa_QualifiedName),
    OPCUA_OWNING_KIND(ExtensionObject, OpcUa_ExtensionObject, OpcUa_ExtensionObject),
    OPCUA_OWNING_KIND(DataValue, OpcUa_DataValue, OpcUa_DataValue),
    OPCUA_OWNING_KIND(Variant, OpcUa_Variant, OpcUa_Variant),
    {0, 0, 0, InitializeEncodeable, ClearEncodeable, ReadEncodeable, ReadEncodeableArray, WriteEncodeable,
     WriteEncodeableArray},
    {0, sizeof(OpcUa_Int32), 0, ZeroElement<OpcUa_Int32>, ZeroElement<OpcUa_Int32>, ReadEnumerated,
     ReadEnumeratedArray, WriteEnumerated, WriteEnumeratedArray},
};
#undef OPCUA_OWNING_KIND
#undef OPCUA_PLAIN_KIND
#undef OPCUA_SLOTS

// The table is indexed by built-in type id and built on the first call, a function-local static
// that C++ initialises once even under concurrent calls. For example, Int64 gives 8, String gives
// 0 (variable length), and any id of 32 or more gives 0.
OpcUa_UInt32 OpcUa_BuiltInType_WireWidth(OpcUa_UInt32 a_uType)
{
    struct Widths
    {
        OpcUa_UInt32 byType[32] = {};
        Widths()
        {
            for (const OpcUa_FieldKindInfo& k : OpcUa_FieldKinds)
            {
                byType[k.BuiltInType] = k.WireWidth;
            }
            // The Encodeable and Enumerated entries both carry BuiltInType 0, so slot 0 is forced
            // back to 0.
            byType[0] = 0;
        }
    };
    static const Widths widths;
    return a_uType < 32 ? widths.byType[a_uType] : 0;
}

namespace {

// In-memory size of one element of the field's kind.
OpcUa_UInt32 ElementSize(const OpcUa_FieldInfo* a_pField)
{
    // The Encodeable entry in the kinds table has ElementSize 0, because each structure type has
    // its own size, which its type record holds.
    return a_pField->Kind == OpcUa_FieldKind_Encodeable ? a_pField->Type->AllocationSize
                                                         : OpcUa_FieldKinds[a_pField->Kind].ElementSize;
}

OpcUa_StatusCode WriteField(OpcUa_Encoder* a_pEncoder, const OpcUa_FieldInfo* a_pInfo, OpcUa_Void* a_pValue,
                            OpcUa_Int32* a_pSize)
{
    const OpcUa_FieldKindInfo* kind = OpcUa_FieldKind_Info(a_pInfo->Kind);
    // A kind without a record from OpcUa_FieldKind_Info yields BadNotSupported instead of indexing
    // the table.
    if (kind == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    OpcUa_Void* field = FieldAt(a_pValue, a_pInfo->Offset);
    if (a_pInfo->IsArray)
    {
        // An array is written from its stored pointer and the count stored beside it; a scalar is
        // written from the field's address.
        return kind->WriteArray(a_pEncoder, a_pInfo, field, *CountAt(a_pValue, a_pInfo), a_pSize);
    }
    return kind->Write(a_pEncoder, a_pInfo, field, a_pSize);
}

OpcUa_StatusCode ReadField(OpcUa_Decoder* a_pDecoder, const OpcUa_FieldInfo* a_pInfo, OpcUa_Void* a_pValue)
{
    const OpcUa_FieldKindInfo* kind = OpcUa_FieldKind_Info(a_pInfo->Kind);
    if (kind == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    OpcUa_Void* field = FieldAt(a_pValue, a_pInfo->Offset);
    if (a_pInfo->IsArray)
    {
        // The decoder receives the address of the count so that it can set the length next to the
        // array it allocates.
        return kind->ReadArray(a_pDecoder, a_pInfo, field, CountAt(a_pValue, a_pInfo));
    }
    return kind->Read(a_pDecoder, a_pInfo, field);
}

// Array fields start as a null pointer with count 0 whatever their kind, so a kind's Initialize is
// used only for scalar fields.
void InitializeFields(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue)
{
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        const OpcUa_FieldInfo* field = &a_pInfo->Fields[i];
        if (field->IsArray)
        {
            *static_cast<OpcUa_Void**>(FieldAt(a_pValue, field->Offset)) = nullptr;
            *CountAt(a_pValue, field) = 0;
        }
        else
        {
            OpcUa_FieldKinds[field->Kind].Initialize(field, FieldAt(a_pValue, field->Offset));
        }
    }
}

} // namespace

void OpcUa_TypeRule_Initialize(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue)
{
    if (a_pInfo == nullptr || a_pValue == nullptr)
    {
        return;
    }
    // The initial state allocates nothing and depends on nothing but the
    // type, so it is made once (field by field) and then copied.
    if (a_pInfo->ImageState == nullptr || a_pInfo->Image == nullptr || a_pInfo->Size == 0)
    {
        InitializeFields(a_pInfo, a_pValue);
        return;
    }
    // The image has three states: 0 not built, 1 being built by one caller, 2 ready. The acquire
    // load pairs with the release store below.
    OpcUa_Byte state = a_pInfo->ImageState->load(std::memory_order_acquire);
    if (state == 2)
    {
        // Only state 2 is copied, and Size bytes must cover the whole structure for the copy to
        // stand in for field-by-field initialisation.
        std::memcpy(a_pValue, a_pInfo->Image, a_pInfo->Size);
        return;
    }
    // While the image is not ready, each caller initialises its own value field by field and never
    // waits for the builder.
    InitializeFields(a_pInfo, a_pValue);
    // Only the caller whose exchange moves the state from 0 to 1 builds the image; callers that
    // see 1 or lose the exchange leave it alone.
    if (state == 0 && a_pInfo->ImageState->compare_exchange_strong(state, 1, std::memory_order_acquire))
    {
        InitializeFields(a_pInfo, a_pInfo->Image);
        // The release store makes the finished image visible to any caller whose acquire load
        // reads 2.
        a_pInfo->ImageState->store(2, std::memory_order_release);
    }
}

// Clear frees everything the fields own and leaves arrays empty, so calling it twice is harmless.
void OpcUa_TypeRule_Clear(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue)
{
    if (a_pInfo == nullptr || a_pValue == nullptr)
    {
        return;
    }
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        const OpcUa_FieldInfo* field = &a_pInfo->Fields[i];
        if (!field->IsArray)
        {
            OpcUa_FieldKinds[field->Kind].Clear(field, FieldAt(a_pValue, field->Offset));
            continue;
        }
        OpcUa_Void** elements = static_cast<OpcUa_Void**>(FieldAt(a_pValue, field->Offset));
        OpcUa_Int32* count = CountAt(a_pValue, field);
        // Enumeration values own nothing: their block is only freed. A count
        // of -1 (a null array read back as such) clears nothing.
        if (field->Kind != OpcUa_FieldKind_Enumerated)
        {
            const OpcUa_FieldKindInfo& kind = OpcUa_FieldKinds[field->Kind];
            const OpcUa_UInt32 stride = ElementSize(field);
            // Elements are walked with the kind's element size as stride: in an array of three
            // NodeIds, element 2 starts 2 * sizeof(OpcUa_NodeId) bytes after the block's start.
            for (OpcUa_Int32 e = 0; e < *count && *elements != nullptr; ++e)
            {
                kind.Clear(field, static_cast<OpcUa_Byte*>(*elements) + static_cast<size_t>(e) * stride);
            }
        }
        // Resetting pointer and count here is what lets a later Clear or Decode find an empty
        // array rather than a freed block.
        OpcUa_Memory_Free(*elements);
        *elements = nullptr;
        *count = 0;
    }
}

// The size is -1 until the end, so every failing return leaves -1 in *a_pSize; with no fields the
// size is 0.
OpcUa_StatusCode OpcUa_TypeRule_GetSize(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                        OpcUa_Encoder* a_pEncoder, OpcUa_Int32* a_pSize)
{
    if (a_pInfo == nullptr || a_pValue == nullptr || a_pEncoder == nullptr || a_pSize == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *a_pSize = -1;
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pEncoder->WriteFields != nullptr)
    {
        OpcUa_Int32 size = -1;
        // An encoder with a WriteFields hook handles the whole structure itself, and the field
        // loop is skipped.
        status = a_pEncoder->WriteFields(a_pEncoder, a_pInfo, a_pValue, &size);
        if (OpcUa_IsBad(status))
        {
            return status;
        }
        *a_pSize = size;
        // The mask keeps the upper 16 bits of the status, its severity and code, and drops the
        // lower 16 bits.
        return status & 0xFFFF0000;
    }
    OpcUa_UInt32 total = 0;
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        OpcUa_Int32 fieldSize = 0;
        status = WriteField(a_pEncoder, &a_pInfo->Fields[i], a_pValue, &fieldSize);
        if (OpcUa_IsBad(status))
        {
            *a_pSize = -1;
            return status;
        }
        // Unsigned, so that an absurd total is caught below instead of
        // overflowing.
        total += static_cast<OpcUa_UInt32>(fieldSize);
        // Each field size is at most 0x7FFFFFFF and the running total is checked after each add,
        // so the unsigned sum never wraps. Two fields of 0x40000000 give 0x80000000 and end in
        // BadEncodingError; a negative field size is caught by its own test.
        if (fieldSize < 0 || total > 0x7FFFFFFFu)
        {
            return OpcUa_BadEncodingError;
        }
    }
    *a_pSize = static_cast<OpcUa_Int32>(total);
    return status & 0xFFFF0000;
}

OpcUa_StatusCode OpcUa_TypeRule_Encode(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                       OpcUa_Encoder* a_pEncoder)
{
    if (a_pInfo == nullptr || a_pValue == nullptr || a_pEncoder == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pEncoder->WriteFields != nullptr)
    {
        status = a_pEncoder->WriteFields(a_pEncoder, a_pInfo, a_pValue, nullptr);
        return OpcUa_IsBad(status) ? status : status & 0xFFFF0000;
    }
    for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount; ++i)
    {
        // A null size pointer is passed here where GetSize passes one to receive each field's
        // size.
        status = WriteField(a_pEncoder, &a_pInfo->Fields[i], a_pValue, nullptr);
        if (OpcUa_IsBad(status))
        {
            // Encoding stops at the first Bad status; the fields before it have already been
            // handed to the encoder.
            return status;
        }
    }
    return status & 0xFFFF0000;
}

OpcUa_StatusCode OpcUa_TypeRule_Decode(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                       OpcUa_Decoder* a_pDecoder)
{
    if (a_pInfo == nullptr || a_pValue == nullptr || a_pDecoder == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Initialising first gives Clear a known state on failure: untouched arrays are null with
    // count 0, so only what this decode allocated is freed.
    OpcUa_TypeRule_Initialize(a_pInfo, a_pValue);
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pDecoder->DecodeFields != nullptr)
    {
        status = a_pDecoder->DecodeFields(a_pDecoder, a_pInfo, a_pValue);
    }
    else
    {
        // Decoding stops at the first field that returns a Bad status.
        for (OpcUa_UInt32 i = 0; i < a_pInfo->FieldCount && !OpcUa_IsBad(status); ++i)
        {
            status = ReadField(a_pDecoder, &a_pInfo->Fields[i], a_pValue);
        }
    }
    if (OpcUa_IsBad(status))
    {
        // Partly decoded fields are released, so a failed decode leaves nothing for the caller to
        // clear.
        OpcUa_TypeRule_Clear(a_pInfo, a_pValue);
        return status;
    }
    // As in Encode, a non-Bad status is returned with its lower 16 bits masked off.
    return status & 0xFFFF0000;
}
