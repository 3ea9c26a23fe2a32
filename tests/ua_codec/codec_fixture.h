// Shared helpers of the codec tests, fuzz drivers and benchmarks: encode
// through a fresh encoder into a memory stream, decode from bytes through a
// fresh decoder, hex conversion, and a message context over the stack's
// type table.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "opcua_decoder.h"
#include "opcua_encoder.h"
#include "opcua_memory.h"
#include "opcua_memorystream.h"
#include "opcua_messagecontext.h"
#include "opcua_types.h"

namespace codec
{

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    for (char c : hex)
    {
        int v = nibble(c);
        if (v < 0) continue; // spaces allowed
        if (hi < 0) { hi = v; continue; }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
        hi = -1;
    }
    return out;
}

inline std::string ToHex(const Bytes& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t x : b)
    {
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

// The stack's type table and a message context with the configured limits.
class Context
{
public:
    Context()
    {
        (void)OpcUa_EncodeableTypeTable_Create(&table_);
        (void)OpcUa_EncodeableTypeTable_AddTypes(&table_, const_cast<OpcUa_EncodeableType**>(OpcUa_KnownTypes));
        OpcUa_StringTable_Initialize(&namespaces_);
        const OpcUa_CharA* uris[] = {"http://opcfoundation.org/UA/", "urn:test:ns1", nullptr};
        (void)OpcUa_StringTable_AddStrings(&namespaces_, uris, OpcUa_False);
        OpcUa_MessageContext_Initialize(&context_);
        context_.KnownTypes = &table_;
        context_.NamespaceUris = &namespaces_;
    }
    ~Context()
    {
        OpcUa_EncodeableTypeTable_Delete(&table_);
        OpcUa_StringTable_Clear(&namespaces_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    OpcUa_MessageContext* Get() { return &context_; }
    OpcUa_EncodeableTypeTable* Types() { return &table_; }

private:
    OpcUa_EncodeableTypeTable table_{};
    OpcUa_StringTable namespaces_{};
    OpcUa_MessageContext context_{};
};

// A stream that passes Read and Write on to a memory stream (its Handle)
// through functions of its own, as a transport stream would: the codec then
// takes its general path instead of the one for memory streams. It cannot
// seek.
inline OpcUa_StatusCode PassRead(OpcUa_Stream* s, OpcUa_Byte* buffer, OpcUa_UInt32* count,
                                 OpcUa_Stream_PfnOnReadyToRead* callback, OpcUa_Void* data)
{
    auto* inner = static_cast<OpcUa_Stream*>(s->Handle);
    return inner->Read(inner, buffer, count, callback, data);
}

inline OpcUa_StatusCode PassWrite(OpcUa_Stream* s, const OpcUa_Byte* buffer, OpcUa_UInt32 count)
{
    auto* inner = static_cast<OpcUa_Stream*>(s->Handle);
    return inner->Write(inner, buffer, count);
}

inline OpcUa_StatusCode PassRemaining(OpcUa_Stream* s, OpcUa_UInt32* remaining)
{
    auto* inner = static_cast<OpcUa_Stream*>(s->Handle);
    return inner->GetRemaining(inner, remaining);
}

// Whether Encode and Decode go through a PassThrough stream.
inline bool& UsePassThrough()
{
    static bool use = false;
    return use;
}

// Whether a PassThrough input stream tells how many bytes it still holds, as
// the secure input stream does; otherwise it cannot tell.
inline bool& PassThroughTellsRemaining()
{
    static bool tells = false;
    return tells;
}

// The three kinds of input the decoder meets: a memory stream read in place,
// a plain stream that only reads, and a plain stream that also tells how
// many bytes it still holds.
enum class StreamKind
{
    Memory,
    Plain,
    Telling
};

inline const char* StreamKindName(StreamKind k)
{
    return k == StreamKind::Memory ? "Memory" : k == StreamKind::Plain ? "Plain" : "Telling";
}

// How test names and messages show a kind.
inline void PrintTo(StreamKind k, std::ostream* os)
{
    *os << StreamKindName(k);
}

// Routes Encode and Decode through streams of one kind while it lives.
class StreamKindScope
{
public:
    explicit StreamKindScope(StreamKind k)
    {
        UsePassThrough() = k != StreamKind::Memory;
        PassThroughTellsRemaining() = k == StreamKind::Telling;
    }
    ~StreamKindScope()
    {
        UsePassThrough() = false;
        PassThroughTellsRemaining() = false;
    }
    StreamKindScope(const StreamKindScope&) = delete;
    StreamKindScope& operator=(const StreamKindScope&) = delete;
};

inline OpcUa_Stream PassThrough(OpcUa_Stream* inner)
{
    OpcUa_Stream s;
    std::memset(&s, 0, sizeof(s));
    s.Type = inner->Type;
    s.Handle = inner;
    s.Read = inner->Read != nullptr ? PassRead : nullptr;
    s.Write = inner->Write != nullptr ? PassWrite : nullptr;
    s.GetRemaining = inner->GetRemaining != nullptr && PassThroughTellsRemaining() ? PassRemaining : nullptr;
    return s;
}

// Runs `write` on an output stream of the kind StreamKindScope chose (over a
// memory stream); the bytes written go to *out. Returns write's status (or
// the set-up's failure).
inline OpcUa_StatusCode WithOutput(const std::function<OpcUa_StatusCode(OpcUa_OutputStream*)>& write, Bytes* out)
{
    out->clear();
    OpcUa_Stream* stream = nullptr;
    OpcUa_StatusCode st = OpcUa_MemoryStream_CreateWriteable(4096, 0, &stream);
    if (OpcUa_IsBad(st)) return st;
    OpcUa_Stream outer = PassThrough(stream);
    st = write(UsePassThrough() ? &outer : stream);
    OpcUa_Byte* data = nullptr;
    OpcUa_UInt32 length = 0;
    if (!OpcUa_IsBad(OpcUa_Stream_Close(stream)) && !OpcUa_IsBad(OpcUa_MemoryStream_GetData(stream, &data, &length)) &&
        data != nullptr)
    {
        out->assign(data, data + length);
    }
    OpcUa_Stream_Delete(&stream);
    return st;
}

// Runs `write` on an opened encoder over WithOutput's stream.
inline OpcUa_StatusCode Encode(OpcUa_MessageContext* ctx, const std::function<OpcUa_StatusCode(OpcUa_Encoder*)>& write,
                               Bytes* out)
{
    return WithOutput([&](OpcUa_OutputStream* stream) {
        OpcUa_Encoder* factory = nullptr;
        OpcUa_Encoder* e = nullptr;
        OpcUa_StatusCode st = OpcUa_BinaryEncoder_Create(&factory);
        if (!OpcUa_IsBad(st)) st = factory->Open(factory, stream, ctx, &e);
        if (!OpcUa_IsBad(st)) st = write(e);
        OpcUa_Encoder_Close(factory, &e);
        OpcUa_Encoder_Delete(&factory);
        return st;
    }, out);
}

// Runs `read` on an input stream of the kind StreamKindScope chose, over an
// exact-size heap copy of `bytes` (so that reading past the end is caught);
// *consumed (when given) receives the stream position afterwards.
inline OpcUa_StatusCode WithInput(const Bytes& bytes, const std::function<OpcUa_StatusCode(OpcUa_InputStream*)>& read,
                                  OpcUa_UInt32* consumed = nullptr)
{
    auto* copy = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(bytes.empty() ? 1 : static_cast<OpcUa_UInt32>(bytes.size())));
    if (copy == nullptr) return OpcUa_BadOutOfMemory;
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    OpcUa_Stream* stream = nullptr;
    // The stream owns the copy, also when its creation fails.
    OpcUa_StatusCode st = OpcUa_MemoryStream_CreateReadable(copy, static_cast<OpcUa_UInt32>(bytes.size()), OpcUa_True, &stream);
    if (OpcUa_IsBad(st)) return st;
    OpcUa_Stream outer = PassThrough(stream);
    st = read(UsePassThrough() ? &outer : stream);
    if (consumed != nullptr) (void)OpcUa_Stream_GetPosition(stream, consumed);
    OpcUa_Stream_Delete(&stream);
    return st;
}

// Runs `read` on an opened decoder over WithInput's stream.
inline OpcUa_StatusCode Decode(OpcUa_MessageContext* ctx, const Bytes& bytes,
                               const std::function<OpcUa_StatusCode(OpcUa_Decoder*)>& read,
                               OpcUa_UInt32* consumed = nullptr)
{
    return WithInput(bytes, [&](OpcUa_InputStream* stream) {
        OpcUa_Decoder* factory = nullptr;
        OpcUa_Decoder* d = nullptr;
        OpcUa_StatusCode st = OpcUa_BinaryDecoder_Create(&factory);
        if (!OpcUa_IsBad(st)) st = factory->Open(factory, stream, ctx, &d);
        if (!OpcUa_IsBad(st)) st = read(d);
        OpcUa_Decoder_Close(factory, &d);
        OpcUa_Decoder_Delete(&factory);
        return st;
    }, consumed);
}

} // namespace codec
