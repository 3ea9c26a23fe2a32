#include "fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec_fixture.h"
#include "opcua_configuration.h"
#include "opcua_encodeableobject.h"

namespace fuzz
{
namespace
{

using codec::Bytes;

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// The stack's tables, once per process; the limits of each pass.
codec::Context& Shared()
{
    static codec::Context* context = new codec::Context();
    return *context;
}

void SetLimits(OpcUa_MessageContext* c, bool tiny)
{
    OpcUa_MessageContext_Initialize(c);
    c->KnownTypes = Shared().Types();
    c->NamespaceUris = Shared().Get()->NamespaceUris;
    if (tiny)
    {
        c->MaxStringLength = 16;
        c->MaxByteStringLength = 16;
        c->MaxArrayLength = 8;
        c->MaxMessageSize = 512;
        c->MaxAlloc = 2048;
    }
}

// The passes of every input: the configured and the tiny limits, each over
// a memory stream (read in place), over a stream that only offers Read and
// Write (the general path a transport's stream takes) and over such a stream
// that also tells how many bytes it holds (as the secure input stream does).
struct Pass
{
    bool tiny;
    codec::StreamKind kind;
};
const Pass kPasses[] = {{false, codec::StreamKind::Memory}, {true, codec::StreamKind::Memory},
                        {false, codec::StreamKind::Plain},  {true, codec::StreamKind::Plain},
                        {false, codec::StreamKind::Telling}, {true, codec::StreamKind::Telling}};

template <typename T>
using ReadSlot = OpcUa_StatusCode (*OpcUa_Decoder::*)(OpcUa_Decoder*, OpcUa_StringA, T*);
template <typename T>
using WriteSlot = OpcUa_StatusCode (*OpcUa_Encoder::*)(OpcUa_Encoder*, OpcUa_StringA, T*, OpcUa_Int32*);

// Decodes one value; a failure must leave it initialised.
template <typename T>
void ReadOne(OpcUa_MessageContext* c, const Bytes& in, ReadSlot<T> read, void (*init)(T*), void (*clear)(T*))
{
    T value;
    OpcUa_StatusCode st = codec::Decode(c, in, [&](OpcUa_Decoder* d) { return (d->*read)(d, nullptr, &value); });
    if (OpcUa_IsBad(st))
    {
        T fresh;
        std::memcpy(static_cast<void*>(&fresh), static_cast<const void*>(&value), sizeof(T));
        init(&fresh);
        Check(std::memcmp(static_cast<const void*>(&fresh), static_cast<const void*>(&value), sizeof(T)) == 0,
              "a failed read left its output initialised");
    }
    clear(&value);
}

template <typename T>
void Both(const std::uint8_t* data, std::size_t size, ReadSlot<T> read, void (*init)(T*), void (*clear)(T*))
{
    Bytes in(data, data + size);
    for (const Pass& p : kPasses)
    {
        codec::StreamKindScope through(p.kind);
        bool tiny = p.tiny;
        OpcUa_MessageContext c;
        SetLimits(&c, tiny);
        ReadOne(&c, in, read, init, clear);
    }
}

void ReadMessage(const std::uint8_t* data, std::size_t size)
{
    Bytes in(data, data + size);
    for (const Pass& p : kPasses)
    {
        codec::StreamKindScope through(p.kind);
        bool tiny = p.tiny;
        OpcUa_MessageContext c;
        SetLimits(&c, tiny);
        OpcUa_EncodeableType* type = nullptr;
        void* message = nullptr;
        OpcUa_StatusCode st = codec::Decode(&c, in, [&](OpcUa_Decoder* d) { return d->ReadMessage(d, &type, &message); });
        Check(OpcUa_IsBad(st) == (message == nullptr) && (message == nullptr) == (type == nullptr),
              "ReadMessage outputs agree with its status");
        OpcUa_EncodeableObject_Delete(type, &message);
    }
}

void ReadVariant(const std::uint8_t* d, std::size_t n)
{
    Both<OpcUa_Variant>(d, n, &OpcUa_Decoder::ReadVariant, OpcUa_Variant_Initialize, OpcUa_Variant_Clear);
}
void ReadExtensionObject(const std::uint8_t* d, std::size_t n)
{
    Both<OpcUa_ExtensionObject>(d, n, &OpcUa_Decoder::ReadExtensionObject, OpcUa_ExtensionObject_Initialize,
                                OpcUa_ExtensionObject_Clear);
}
void ReadDataValue(const std::uint8_t* d, std::size_t n)
{
    Both<OpcUa_DataValue>(d, n, &OpcUa_Decoder::ReadDataValue, OpcUa_DataValue_Initialize, OpcUa_DataValue_Clear);
}
void ReadDiagnosticInfo(const std::uint8_t* d, std::size_t n)
{
    Both<OpcUa_DiagnosticInfo>(d, n, &OpcUa_Decoder::ReadDiagnosticInfo, OpcUa_DiagnosticInfo_Initialize,
                               OpcUa_DiagnosticInfo_Clear);
}
void ReadNodeId(const std::uint8_t* d, std::size_t n)
{
    Both<OpcUa_NodeId>(d, n, &OpcUa_Decoder::ReadNodeId, OpcUa_NodeId_Initialize, OpcUa_NodeId_Clear);
    Both<OpcUa_ExpandedNodeId>(d, n, &OpcUa_Decoder::ReadExpandedNodeId, OpcUa_ExpandedNodeId_Initialize,
                               OpcUa_ExpandedNodeId_Clear);
}

// The stream-level readers the transports call: the first byte picks the
// maximum length (0 = none), the rest is a run of values.
void StreamReaders(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return;
    OpcUa_Int32 max = data[0] < 128 ? data[0] : 0;
    auto* copy = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(size)));
    if (copy == nullptr) return;
    std::memcpy(copy, data + 1, size - 1);
    OpcUa_Stream* stream = nullptr;
    if (OpcUa_IsBad(OpcUa_MemoryStream_CreateReadable(copy, static_cast<OpcUa_UInt32>(size - 1), OpcUa_True, &stream)))
        return;
    for (int i = 0; i < 64; ++i)
    {
        OpcUa_String s;
        OpcUa_ByteString b;
        OpcUa_UInt32 u = 1;
        OpcUa_Guid g;
        OpcUa_StatusCode st = OpcUa_Good;
        switch (i % 4)
        {
        case 0:
            st = OpcUa_String_BinaryDecode(&s, max, stream);
            Check(!OpcUa_IsBad(st) || OpcUa_String_IsNull(&s), "a failed string read leaves a null string");
            Check(OpcUa_IsBad(st) || OpcUa_String_IsNull(&s) || max == 0 || OpcUa_String_StrSize(&s) <= static_cast<OpcUa_UInt32>(max),
                  "strings keep to the limit");
            OpcUa_String_Clear(&s);
            break;
        case 1:
            st = OpcUa_ByteString_BinaryDecode(&b, max, stream);
            Check(!OpcUa_IsBad(st) || (b.Length == -1 && b.Data == nullptr), "a failed byte string read leaves it null");
            OpcUa_ByteString_Clear(&b);
            break;
        case 2:
            st = OpcUa_UInt32_BinaryDecode(&u, stream);
            Check(!OpcUa_IsBad(st) || u == 0, "a failed number read leaves 0");
            break;
        default:
            st = OpcUa_Guid_BinaryDecode(&g, stream);
            break;
        }
        if (OpcUa_IsBad(st)) break;
    }
    OpcUa_Stream_Delete(&stream);
}

// Decode, encode, decode, encode: the second encoding equals the first, or
// (after one round that settles a form) the third the second.
template <typename T>
void Differential(OpcUa_MessageContext* c, const Bytes& in, ReadSlot<T> read, WriteSlot<T> write, void (*clear)(T*))
{
    T value;
    if (OpcUa_IsBad(codec::Decode(c, in, [&](OpcUa_Decoder* d) { return (d->*read)(d, nullptr, &value); })))
        return;
    Bytes first;
    OpcUa_Int32 size = -1;
    OpcUa_StatusCode st = codec::Encode(c, [&](OpcUa_Encoder* e) {
        OpcUa_ReturnErrorIfBad((e->*write)(e, nullptr, &value, &size));
        return (e->*write)(e, nullptr, &value, nullptr);
    }, &first);
    clear(&value);
    Check(st == OpcUa_Good, "a decoded value encodes");
    Check(static_cast<size_t>(size) == first.size(), "the size pass agrees with the bytes written");
    Check(codec::Decode(c, first, [&](OpcUa_Decoder* d) { return (d->*read)(d, nullptr, &value); }) == OpcUa_Good,
          "an encoded value decodes");
    Bytes second;
    st = codec::Encode(c, [&](OpcUa_Encoder* e) { return (e->*write)(e, nullptr, &value, nullptr); }, &second);
    clear(&value);
    Check(st == OpcUa_Good, "a decoded value encodes again");
    if (first != second)
    {
        // One round may settle what the wire does not carry: an
        // ExpandedNodeId read with a namespace URI and a non-zero index is
        // written with index 0, in the NodeId form its index chose. The bytes
        // must not change after that.
        Check(codec::Decode(c, second, [&](OpcUa_Decoder* d) { return (d->*read)(d, nullptr, &value); }) == OpcUa_Good,
              "an encoded value decodes again");
        Bytes third;
        st = codec::Encode(c, [&](OpcUa_Encoder* e) { return (e->*write)(e, nullptr, &value, nullptr); }, &third);
        clear(&value);
        Check(st == OpcUa_Good && second == third, "decode-encode-decode-encode is stable");
    }
}

void DifferentialMessage(OpcUa_MessageContext* c, const Bytes& in)
{
    OpcUa_EncodeableType* type = nullptr;
    void* message = nullptr;
    if (OpcUa_IsBad(codec::Decode(c, in, [&](OpcUa_Decoder* d) { return d->ReadMessage(d, &type, &message); })))
        return;
    Bytes first;
    OpcUa_StatusCode st = codec::Encode(c, [&](OpcUa_Encoder* e) { return e->WriteMessage(e, message, type); }, &first);
    OpcUa_EncodeableObject_Delete(type, &message);
    Check(st == OpcUa_Good, "a decoded message encodes");
    type = nullptr;
    Check(codec::Decode(c, first, [&](OpcUa_Decoder* d) { return d->ReadMessage(d, &type, &message); }) == OpcUa_Good,
          "an encoded message decodes");
    Bytes second;
    st = codec::Encode(c, [&](OpcUa_Encoder* e) { return e->WriteMessage(e, message, type); }, &second);
    OpcUa_EncodeableObject_Delete(type, &message);
    Check(st == OpcUa_Good && first == second, "message decode-encode is stable");
}

// First byte: the kind; the rest: the encoding.
void Roundtrip(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return;
    Bytes in(data + 1, data + size);
    for (const Pass& p : kPasses)
    {
        codec::StreamKindScope through(p.kind);
        bool tiny = p.tiny;
        OpcUa_MessageContext c;
        SetLimits(&c, tiny);
        switch (data[0] % 4)
        {
        case 0: DifferentialMessage(&c, in); break;
        case 1:
            Differential<OpcUa_Variant>(&c, in, &OpcUa_Decoder::ReadVariant, &OpcUa_Encoder::WriteVariant, OpcUa_Variant_Clear);
            break;
        case 2:
            Differential<OpcUa_DataValue>(&c, in, &OpcUa_Decoder::ReadDataValue, &OpcUa_Encoder::WriteDataValue,
                                          OpcUa_DataValue_Clear);
            break;
        default:
            Differential<OpcUa_DiagnosticInfo>(&c, in, &OpcUa_Decoder::ReadDiagnosticInfo,
                                               &OpcUa_Encoder::WriteDiagnosticInfo, OpcUa_DiagnosticInfo_Clear);
            break;
        }
    }
}

// ---- the encodeable-object helpers ----

// The structure type an input names in its first four bytes (little-endian):
// the known type of that data type id, else the known type at that value
// modulo their count.
const OpcUa_EncodeableType* PickType(const std::uint8_t* data)
{
    const OpcUa_UInt32 id = static_cast<OpcUa_UInt32>(data[0]) | static_cast<OpcUa_UInt32>(data[1]) << 8 |
                            static_cast<OpcUa_UInt32>(data[2]) << 16 | static_cast<OpcUa_UInt32>(data[3]) << 24;
    OpcUa_UInt32 count = 0;
    for (const OpcUa_EncodeableType* const* t = OpcUa_KnownTypes; *t != nullptr; ++t, ++count)
    {
        if ((*t)->TypeId == id) return *t;
    }
    return OpcUa_KnownTypes[id % count];
}

// One instance of a type in memory of its own (exactly its size, so that
// ASan sees a write past it).
class Instance
{
public:
    explicit Instance(const OpcUa_EncodeableType* type)
        : type_(type), p_(OpcUa_Memory_Alloc(type->AllocationSize))
    {
        Check(p_ != nullptr, "an instance is allocated");
        std::memset(p_, 0xA5, type->AllocationSize); // not initialised: the helper must do it
    }
    ~Instance()
    {
        if (type_->Clear != nullptr) type_->Clear(p_);
        OpcUa_Memory_Free(p_);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    void* get() { return p_; }

    // Whether the instance is in its type's initial state.
    bool IsInitial() const
    {
        const std::size_t n = type_->AllocationSize;
        Bytes fresh(static_cast<const std::uint8_t*>(p_), static_cast<const std::uint8_t*>(p_) + n);
        if (type_->Initialize != nullptr)
            type_->Initialize(fresh.data());
        else
            std::memset(fresh.data(), 0, n);
        return std::memcmp(fresh.data(), p_, n) == 0;
    }

private:
    const OpcUa_EncodeableType* type_;
    void* p_;
};

OpcUa_StatusCode HelperDecode(const OpcUa_EncodeableType* type, const Bytes& in, Instance* value)
{
    return codec::WithInput(in, [&](OpcUa_InputStream* stream) {
        return OpcUa_EncodeableObject_Decode(const_cast<OpcUa_EncodeableType*>(type), stream,
                                             Shared().Get()->NamespaceUris, value->get());
    });
}

OpcUa_StatusCode HelperEncode(const OpcUa_EncodeableType* type, Instance* value, Bytes* out)
{
    return codec::WithOutput([&](OpcUa_OutputStream* stream) {
        return OpcUa_EncodeableObject_Encode(const_cast<OpcUa_EncodeableType*>(type), value->get(),
                                             Shared().Get()->NamespaceUris, stream);
    }, out);
}

// Decodes through the helper: a failure leaves the instance initialised; a
// success encodes, and decode-encode-decode-encode is stable (after one
// round that may settle a form, as in Differential); clearing twice leaves
// it initialised.
void HelperRoundtrip(const OpcUa_EncodeableType* type, const Bytes& in)
{
    Instance value(type);
    if (OpcUa_IsBad(HelperDecode(type, in, &value)))
    {
        Check(value.IsInitial(), "a failed helper decode leaves the instance initialised");
        return;
    }
    Bytes encoded[3];
    for (int round = 0; round < 3; ++round)
    {
        Check(HelperEncode(type, &value, &encoded[round]) == OpcUa_Good, "a decoded instance encodes");
        if (round > 0 && encoded[round] == encoded[round - 1]) break;
        Check(round < 2, "helper decode-encode-decode-encode is stable");
        if (type->Clear != nullptr) type->Clear(value.get());
        Check(HelperDecode(type, encoded[round], &value) == OpcUa_Good, "an encoded instance decodes");
    }
    if (type->Clear != nullptr)
    {
        type->Clear(value.get());
        type->Clear(value.get());
    }
    Check(value.IsInitial(), "clearing twice leaves the instance initialised");
}

// The limits every message context starts with, tiny or as configured, for
// the helpers' own contexts; restored when it ends.
class ConfiguredLimits
{
public:
    explicit ConfiguredLimits(bool tiny) : saved_(OpcUa_ProxyStubConfiguration)
    {
        if (!tiny) return;
        OpcUa_ProxyStubConfiguration.iSerializer_MaxStringLength = 16;
        OpcUa_ProxyStubConfiguration.iSerializer_MaxByteStringLength = 16;
        OpcUa_ProxyStubConfiguration.iSerializer_MaxArrayLength = 8;
        OpcUa_ProxyStubConfiguration.iSerializer_MaxMessageSize = 512;
        OpcUa_ProxyStubConfiguration.iSerializer_MaxAlloc = 2048;
    }
    ~ConfiguredLimits() { OpcUa_ProxyStubConfiguration = saved_; }
    ConfiguredLimits(const ConfiguredLimits&) = delete;
    ConfiguredLimits& operator=(const ConfiguredLimits&) = delete;

private:
    OpcUa_StackConfiguration saved_;
};

// First four bytes: the structure type; the rest: its body. Every pass with
// the stack's type table filled as its start-up fills it, then once with it
// empty as a stopped stack leaves it (ExtensionObjects inside then stay
// bytes), which is also how the input leaves it.
void EncodeableObject(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return;
    const OpcUa_EncodeableType* type = PickType(data);
    Bytes in(data + 4, data + size);
    OpcUa_EncodeableTypeTable* table = &OpcUa_ProxyStub_g_EncodeableTypes;
    Check(OpcUa_EncodeableTypeTable_Create(table) == OpcUa_Good &&
              OpcUa_EncodeableTypeTable_AddTypes(table, const_cast<OpcUa_EncodeableType**>(OpcUa_KnownTypes)) ==
                  OpcUa_Good,
          "the stack's type table fills");
    for (const Pass& p : kPasses)
    {
        codec::StreamKindScope through(p.kind);
        ConfiguredLimits limits(p.tiny);
        HelperRoundtrip(type, in);
    }
    OpcUa_EncodeableTypeTable_Delete(table);
    HelperRoundtrip(type, in);
}

const Entry kTargets[] = {
    {"read_message", ReadMessage},
    {"read_variant", ReadVariant},
    {"read_extension_object", ReadExtensionObject},
    {"read_data_value", ReadDataValue},
    {"read_diagnostic_info", ReadDiagnosticInfo},
    {"read_node_id", ReadNodeId},
    {"stream_readers", StreamReaders},
    {"roundtrip", Roundtrip},
    {"encodeable_object", EncodeableObject},
    {nullptr, nullptr},
};

} // namespace

const Entry* Targets()
{
    return kTargets;
}

Target Find(const char* name)
{
    for (const Entry* e = kTargets; e->name != nullptr; ++e)
    {
        if (std::strcmp(e->name, name) == 0) return e->run;
    }
    return nullptr;
}

} // namespace fuzz
