/*
 * Feeds arbitrary bytes to the TCP transport's input stream in fixed-size pieces and aborts
 * through Check on any broken invariant. Source hands out at most one piece per read event, and
 * NextChunk opens a fresh TCP input stream for each chunk, feeding it pieces until the chunk
 * completes or the bytes run out. TcpFraming checks each chunk's header state and body length.
 * SecureInputNone gathers SecureChannel chunks into one pending secure stream until a final chunk,
 * then decodes the message with process-wide decoder tables. Targets and Find expose both targets
 * through a NULL-ended table.
 */
#include "fuzz_targets.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opcua_decoder.h"
#include "opcua_memory.h"
#include "opcua_messagecontext.h"
#include "opcua_securestream.h"
#include "opcua_stringtable.h"
#include "opcua_tcpstream.h"
#include "opcua_types.h"

namespace transport_fuzz
{
namespace
{

// The receive buffer given to every TCP input stream, and the limit a complete chunk's length is
// checked against.
constexpr OpcUa_UInt32 kBufferSize = 8192;
// The number of chunks a pending secure stream is created to accept.
constexpr OpcUa_UInt32 kMaxChunks = 8;

void Check(bool condition, const char* what)
{
    if (!condition)
    {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Bytes arriving in pieces of a fixed size; BadWouldBlock once a read has
// used up what "arrived" for this event, so every piece boundary is an
// incomplete chunk the stream must keep.
struct Source
{
    // The input is borrowed and never copied.
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
    std::size_t piece = 1;
    // Reset to piece by NextPiece before each read event.
    std::size_t left = 0; // of the current piece

    static OpcUa_StatusCode Read(OpcUa_Void* p, OpcUa_Byte* target, OpcUa_UInt32 count, OpcUa_UInt32* pRead)
    {
        auto* s = static_cast<Source*>(p);
        *pRead = 0;
        // Returning BadWouldBlock when the piece is used up ends the read event, so a chunk split
        // across pieces must be kept until the next one.
        if (s->left == 0 || s->position == s->size)
        {
            return OpcUa_BadWouldBlock;
        }
        // Capped by the request, the rest of the piece and the rest of the input; for example
        // count 8192, left 3 and 10 bytes remaining give n = 3.
        std::size_t n = count;
        n = n < s->left ? n : s->left;
        n = n < s->size - s->position ? n : s->size - s->position;
        std::memcpy(target, s->data + s->position, n);
        s->position += n;
        s->left -= n;
        *pRead = static_cast<OpcUa_UInt32>(n);
        return OpcUa_Good;
    }
    bool Exhausted() const { return position == size; }
    void NextPiece() { left = piece; }
};

// The next complete chunk, or NULL (incomplete input or a framing error).
OpcUa_Stream* NextChunk(Source& source)
{
    OpcUa_Stream* stream = nullptr;
    Check(OpcUa_TcpStream_CreateInput(nullptr, kBufferSize, &stream) == OpcUa_Good, "create input stream");
    OpcUa_StatusCode status = OpcUa_GoodCallAgain;
    // Each iteration is a new read event with a fresh piece; input that runs out mid-chunk leaves
    // the status at GoodCallAgain and returns NULL.
    while (status == OpcUa_GoodCallAgain && !source.Exhausted())
    {
        source.NextPiece();
        status = OpcUa_TcpStream_DataReadyFrom(stream, Source::Read, &source);
    }
    if (status != OpcUa_Good)
    {
        (void)OpcUa_Stream_Close(stream);
        OpcUa_Stream_Delete(&stream);
        return nullptr;
    }
    OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(stream);
    // The 8-byte header is counted in MessageLength, so a complete chunk is at least 8 bytes long.
    Check(in->MessageLength >= 8 && in->MessageLength <= kBufferSize, "chunk size within the buffer");
    Check(in->Buffer.EndOfData == in->MessageLength, "chunk read exactly");
    Check(in->Buffer.Position == 8, "readers start after the header");
    Check(in->MessageType != OpcUa_TcpStream_MessageType_Unknown, "complete chunk has a type");
    return stream;
}

void TcpFraming(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return;
    }
    // The first byte only sets the piece size and is not fed to the stream; for example 200 gives
    // 200 % 64 + 1 = 9 bytes per piece.
    Source source{data + 1, size - 1};
    source.piece = data[0] % 64 + 1;
    // Stops at the first incomplete or malformed chunk.
    while (OpcUa_Stream* stream = NextChunk(source))
    {
        // Every body byte is readable, and no more.
        OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(stream);
        OpcUa_UInt32 remaining = 0;
        Check(OpcUa_Stream_GetRemaining(stream, &remaining) == OpcUa_Good, "remaining");
        Check(remaining == in->MessageLength - 8, "remaining is the body");
        // The body is at most kBufferSize - 8 bytes, so it fits this array.
        OpcUa_Byte body[kBufferSize];
        // Asking for one byte more than remains checks that the read stops at the end of the body.
        OpcUa_UInt32 n = remaining + 1;
        OpcUa_StatusCode status = OpcUa_Stream_Read(stream, body, &n, nullptr, nullptr);
        Check(n == remaining, "read the whole body");
        (void)status;
        (void)OpcUa_Stream_Close(stream);
        OpcUa_Stream_Delete(&stream);
    }
}

// Built once, by the static in DecodeMessage, and reused by every decode for the rest of the
// process.
struct Tables
{
    OpcUa_Decoder* decoder = nullptr;
    OpcUa_EncodeableTypeTable types{};
    OpcUa_StringTable namespaces{};
    Tables()
    {
        Check(OpcUa_BinaryDecoder_Create(&decoder) == OpcUa_Good, "decoder");
        Check(OpcUa_EncodeableTypeTable_Create(&types) == OpcUa_Good, "type table");
        Check(OpcUa_EncodeableTypeTable_AddTypes(&types, const_cast<OpcUa_EncodeableType**>(OpcUa_KnownTypes)) ==
                  OpcUa_Good,
              "known types");
        OpcUa_StringTable_Initialize(&namespaces);
    }
};

void DecodeMessage(OpcUa_Stream* secure)
{
    static Tables tables;
    // The stream is read from the start of the reassembled message body.
    Check(OpcUa_SecureStream_Rewind(secure) == OpcUa_Good, "rewind");
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.KnownTypes = &tables.types;
    context.NamespaceUris = &tables.namespaces;
    OpcUa_Decoder* decoder = nullptr;
    // Open yields a separate decoder for this stream; the shared decoder in the tables only acts
    // as the factory and is closed against at the end.
    Check(tables.decoder->Open(tables.decoder, secure, &context, &decoder) == OpcUa_Good, "open decoder");
    OpcUa_EncodeableType* type = nullptr;
    void* message = nullptr;
    if (OpcUa_IsGood(decoder->ReadMessage(decoder, &type, &message)))
    {
        // On success the message is cleared through its type and then freed.
        Check(type != nullptr && message != nullptr, "a decoded message has a type");
        type->Clear(message);
        OpcUa_Memory_Free(message);
    }
    else
    {
        Check(message == nullptr, "a failed read leaves no message");
    }
    OpcUa_Decoder_Close(tables.decoder, &decoder);
}

void SecureInputNone(const std::uint8_t* data, std::size_t size)
{
    // No leading control byte here: the whole input is chunks, delivered 4096 bytes at a time.
    Source source{data, size};
    source.piece = 4096;
    // Collects the chunks of the message in progress; it is created from the first chunk's header
    // type and deleted after the final chunk or on error.
    OpcUa_Stream* pending = nullptr;
    while (OpcUa_Stream* chunk = NextChunk(source))
    {
        OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(chunk);
        bool final = in->IsFinal;
        bool abort = in->IsAbort;
        OpcUa_StatusCode status = OpcUa_Good;
        if (in->MessageType == OpcUa_TcpStream_MessageType_SecureChannel)
        {
            (void)OpcUa_Stream_SetPosition(chunk, 0);
            OpcUa_SecureStream_InputType type;
            status = OpcUa_SecureStream_CheckInputHeaderType(chunk, &type);
            OpcUa_UInt32 channelId = 0, tokenId = 0;
            OpcUa_String policy;
            OpcUa_String_Initialize(&policy);
            OpcUa_ByteString sender, thumbprint;
            OpcUa_ByteString_Initialize(&sender);
            OpcUa_ByteString_Initialize(&thumbprint);
            if (OpcUa_IsGood(status) && type == OpcUa_SecureStream_InputType_OpenSecureChannel)
            {
                status = OpcUa_SecureStream_DecodeAsymmetricSecurityHeader(chunk, &channelId, &policy, &sender,
                                                                           &thumbprint);
                if (OpcUa_IsGood(status) && pending == nullptr)
                {
                    // A message opening with an asymmetric header gets an OpenSecureChannel input;
                    // later chunks are appended to the same stream.
                    status = OpcUa_SecureStream_CreateOpenSecureChannelInput(nullptr, 1, nullptr, nullptr, nullptr,
                                                                             nullptr, kMaxChunks, &pending);
                }
            }
            else if (OpcUa_IsGood(status))
            {
                // Every other valid header type is treated as symmetric.
                status = OpcUa_SecureStream_DecodeSymmetricSecurityHeader(chunk, &channelId, &tokenId);
                if (OpcUa_IsGood(status) && pending == nullptr)
                {
                    status = OpcUa_SecureStream_CreateInput(nullptr, 1, kMaxChunks, &pending);
                }
            }
            OpcUa_String_Clear(&policy);
            OpcUa_ByteString_Clear(&sender);
            OpcUa_ByteString_Clear(&thumbprint);
            if (OpcUa_IsGood(status))
            {
                // On success the secure stream takes ownership of the chunk and sets the pointer
                // to NULL.
                status = OpcUa_SecureStream_AppendInput(&chunk, pending, nullptr, nullptr, nullptr, nullptr);
                Check(chunk == nullptr, "the secure stream takes the chunk");
            }
            if (OpcUa_IsGood(status) && final)
            {
                OpcUa_UInt32 remaining = 0;
                Check(OpcUa_Stream_GetRemaining(pending, &remaining) == OpcUa_Good, "remaining");
                // An abort chunk carries a UInt32 code read from the start, not a message, so only
                // the code is decoded.
                if (abort)
                {
                    OpcUa_UInt32 code = 0;
                    (void)OpcUa_SecureStream_Rewind(pending);
                    (void)OpcUa_UInt32_BinaryDecode(&code, pending);
                }
                else
                {
                    DecodeMessage(pending);
                }
            }
            // Dropping pending after a final chunk lets the next chunk start a fresh message.
            if (OpcUa_IsBad(status) || final)
            {
                OpcUa_Stream_Delete(&pending);
            }
        }
        // Still set when the chunk is not a SecureChannel chunk or was not appended.
        if (chunk != nullptr)
        {
            (void)OpcUa_Stream_Close(chunk);
            OpcUa_Stream_Delete(&chunk);
        }
        // Any failure ends the run; chunks after it are not read.
        if (OpcUa_IsBad(status))
        {
            break;
        }
    }
    // Deletes a message left unfinished when the input ends.
    OpcUa_Stream_Delete(&pending);
}

const Entry kTargets[] = {
    {"tcp_framing", TcpFraming},
    {"secure_input_none", SecureInputNone},
    {nullptr, nullptr},
};

} // namespace

const Entry* Targets()
{
    return kTargets;
}

// A linear search comparing names with strcmp; the name must not be null.
Target Find(const char* name)
{
    for (const Entry* e = kTargets; e->name != nullptr; ++e)
    {
        if (std::strcmp(e->name, name) == 0)
        {
            return e->run;
        }
    }
    return nullptr;
}

} // namespace transport_fuzz
