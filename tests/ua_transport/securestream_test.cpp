// The secure streams and the secure channel without a network: chunks are
// captured by a transport stream double and fed back to the input side, so
// the layout, the limits and every security check can be seen byte by byte.
#include "transport_fixture.h"

#include <cstring>
#include <memory>

#include "opcua_memory.h"
#include "opcua_memorystream.h"
#include "opcua_securecrypto.h"
#include "opcua_securestream.h"

namespace uatcp {
namespace {

// Reads a little-endian 32-bit value at `at`; bytes 7C 00 00 00 give 124. The top byte is widened
// to uint32 before the shift, because a byte of 0x80 or more shifted left by 24 as int would
// overflow.
std::uint32_t U32(const Bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A transport output stream that keeps every chunk it is given.
struct Capture
{
    // The stream table handed to the secure stream as its transport; its Handle points back to
    // this Capture.
    OpcUa_Stream stream{};
    // The buffer the secure stream attached last; Flush copies from it.
    OpcUa_Buffer buffer{};
    // Returned by GetChunkLength; this is the size the secure output stream fills each chunk up
    // to.
    OpcUa_UInt32 chunkLength = 65536;
    // Holds one entry per Flush, that is, per chunk written.
    std::vector<Bytes> chunks;

    // Recovers the Capture inside the lambdas; this works because the constructor stores `this` in
    // Handle.
    static Capture* Of(OpcUa_Stream* s) { return static_cast<Capture*>(s->Handle); }
    explicit Capture(OpcUa_UInt32 length) : chunkLength(length)
    {
        stream.Type = OpcUa_StreamType_Output;
        stream.Handle = this;
        stream.GetChunkLength = [](OpcUa_Stream* s, OpcUa_UInt32* n) {
            *n = Of(s)->chunkLength;
            return OpcUa_Good;
        };
        // Takes the caller's buffer by copying the struct and zeroing the caller's, so the caller
        // no longer holds it.
        stream.AttachBuffer = [](OpcUa_Stream* s, OpcUa_Buffer* b) {
            Of(s)->buffer = *b;
            std::memset(b, 0, sizeof(*b));
            return OpcUa_Good;
        };
        // Hands the held buffer back and clears the copy here, so the same buffer is not returned
        // twice.
        stream.DetachBuffer = [](OpcUa_Stream* s, OpcUa_Buffer* b, OpcUa_Boolean*) {
            *b = Of(s)->buffer;
            std::memset(&Of(s)->buffer, 0, sizeof(OpcUa_Buffer));
            return OpcUa_Good;
        };
        // Each flush copies bytes 0 to EndOfData, the finished chunk, into chunks. The buffer
        // itself stays held here.
        stream.Flush = [](OpcUa_Stream* s, OpcUa_Boolean) {
            Capture* c = Of(s);
            c->chunks.emplace_back(c->buffer.Data, c->buffer.Data + c->buffer.EndOfData);
            return OpcUa_Good;
        };
        // Only clears the pointer: the Capture belongs to the test's stack frame, not to the
        // stream.
        stream.Delete = [](OpcUa_Stream** pp) { *pp = nullptr; };
    }
};

// A secure channel opened with a token and the key sets of a mode.
struct Channel
{
    OpcUa_SecureChannel* channel = nullptr;
    OpcUa_Connection transport{};
    OpcUa_CryptoProvider* provider = nullptr;
    OpcUa_SecurityKeyset* sending = nullptr;
    OpcUa_SecurityKeyset* receiving = nullptr;

    // Both ends use the same key sets: chunks are written with `sending` and read back with
    // `sending` too (see Append), so the fixed 32-byte nonces only need to yield valid keys.
    // Channel id 7 and token id 3 appear in every chunk header.
    Channel(const char* policy, OpcUa_UInt32 mode)
    {
        EXPECT_EQ(OpcUa_TcpSecureChannel_Create(&channel), OpcUa_Good);
        OpcUa_String uri;
        OpcUa_String_Initialize(&uri);
        (void)OpcUa_String_AttachReadOnly(&uri, policy);
        EXPECT_EQ(OpcUa_SecureCrypto_CreateProvider(&uri, &provider), OpcUa_Good);
        Bytes client(32, 0x11), server(32, 0x22);
        OpcUa_ByteString c{32, client.data()}, s{32, server.data()};
        // DeriveKeySets fills both key set pointers. Open takes them in the order receiving, then
        // sending.
        EXPECT_EQ(OpcUa_SecureConnection_DeriveKeySets(mode, provider, c, s, &sending, &receiving), OpcUa_Good);
        OpcUa_ChannelSecurityToken token;
        OpcUa_ChannelSecurityToken_Initialize(&token);
        token.ChannelId = 7;
        token.TokenId = 3;
        token.RevisedLifetime = 600000;
        EXPECT_EQ(channel->Open(channel, &transport, token, mode, nullptr, nullptr, receiving, sending, provider),
                  OpcUa_Good);
    }
    ~Channel() { (void)OpcUa_TcpSecureChannel_Delete(&channel); }
};

// Writes `body` as one message and returns the chunks.
std::vector<Bytes> Send(Channel& ch, const Bytes& body, OpcUa_UInt32 chunkLength = 65536,
                        OpcUa_StatusCode* pStatus = nullptr)
{
    Capture capture(chunkLength);
    OpcUa_Stream* stream = nullptr;
    // Request id 9 is written into every chunk's sequence header at offset 20.
    EXPECT_EQ(OpcUa_SecureStream_CreateOutput(&capture.stream, OpcUa_SecureStream_MessageType_Message, 9, ch.channel,
                                              &stream),
              OpcUa_Good);
    // Close is only reached after a good write; it flushes the last chunk, typed 'F'.
    OpcUa_StatusCode status = OpcUa_Stream_Write(stream, body.data(), static_cast<OpcUa_UInt32>(body.size()));
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_Stream_Close(stream);
    }
    OpcUa_Stream_Delete(&stream);
    // With pStatus given, the caller checks the status itself, so a failure a test expects is not
    // reported here.
    if (pStatus != nullptr)
    {
        *pStatus = status;
    }
    else
    {
        EXPECT_EQ(status, OpcUa_Good);
    }
    return capture.chunks;
}

// Appends one received symmetric chunk (positioned after its security
// header) to `input`, with the keys the sender used; with `copy` through a
// transport stream that cannot hand its buffer over.
OpcUa_StatusCode Append(Channel& ch, OpcUa_Stream* input, const Bytes& chunk, bool copy = false)
{
    // The chunk is copied into OpcUa_Memory_Alloc memory, which is handed to the readable stream
    // with OpcUa_True. The test's vector stays untouched.
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(chunk.size())));
    std::memcpy(data, chunk.data(), chunk.size());
    OpcUa_Stream* transport = nullptr;
    EXPECT_EQ(OpcUa_MemoryStream_CreateReadable(data, static_cast<OpcUa_UInt32>(chunk.size()), OpcUa_True, &transport),
              OpcUa_Good);
    // Offset 16 skips the message type and size (8 bytes), the channel id and the token id,
    // leaving the sequence header next.
    EXPECT_EQ(OpcUa_Stream_SetPosition(transport, 16), OpcUa_Good);
    if (copy)
    {
        // Refusing DetachBuffer stops AppendInput from taking the transport buffer over, so it
        // must copy the bytes.
        transport->DetachBuffer = [](OpcUa_Stream*, OpcUa_Buffer*, OpcUa_Boolean*) -> OpcUa_StatusCode {
            return OpcUa_BadNotSupported;
        };
    }
    // The chunk is verified and decrypted with the sending keys, since the same Channel produced
    // it.
    OpcUa_StatusCode status =
        OpcUa_SecureStream_AppendInput(&transport, input, &ch.sending->SigningKey, &ch.sending->EncryptionKey,
                                       &ch.sending->InitializationVector, ch.provider);
    OpcUa_Stream_Delete(&transport);
    return status;
}

Bytes ReadAll(OpcUa_Stream* input)
{
    // Rewind goes back to the first body byte. Remaining counts over all chunks, so one read gets
    // the whole message.
    EXPECT_EQ(OpcUa_SecureStream_Rewind(input), OpcUa_Good);
    Bytes out(OpcUa_SecureStream_Remaining(input));
    OpcUa_UInt32 n = static_cast<OpcUa_UInt32>(out.size());
    if (n > 0)
    {
        EXPECT_EQ(OpcUa_Stream_Read(input, out.data(), &n, nullptr, nullptr), OpcUa_Good);
    }
    // Trims the result to what was actually read.
    out.resize(n);
    return out;
}

// Byte i is i*7+3 modulo 256: 3, 10, 17 … 255 at i=36, then 6 at i=37. Since 7 is odd the sequence
// repeats only every 256 bytes, so a lost or shifted byte shows up in a comparison.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
    {
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return b;
}

TEST(SecureStream, NoneMessageOfOneHundredBytesIsOneChunkOf124)
{
    Channel ch(kPolicyNone, 1);
    std::vector<Bytes> chunks = Send(ch, Pattern(100));
    ASSERT_EQ(chunks.size(), 1u);
    const Bytes& c = chunks[0];
    // 124 is 24 header bytes plus the 100-byte body: type and size 8, channel id 4, token id 4,
    // sequence number 4, request id 4. Mode None adds no padding or signature.
    ASSERT_EQ(c.size(), 124u);
    EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "MSGF");
    EXPECT_EQ(U32(c, 4), 124u);
    EXPECT_EQ(U32(c, 8), 7u);   // channel id
    EXPECT_EQ(U32(c, 12), 3u);  // token id
    EXPECT_EQ(U32(c, 16), 51u); // first sequence number
    EXPECT_EQ(U32(c, 20), 9u);  // request id
    EXPECT_EQ(Bytes(c.begin() + 24, c.end()), Pattern(100));
}

TEST(SecureStream, LongBodyIsCutIntoChunksWithConsecutiveSequenceNumbers)
{
    // One run per mode: None, Sign with Basic256, and SignAndEncrypt with Basic128Rsa15.
    for (auto [policy, mode] : {std::pair{kPolicyNone, 1u}, {kPolicyBasic256, 2u}, {kPolicyBasic128Rsa15, 3u}})
    {
        Channel ch(policy, mode);
        Bytes body = Pattern(30000);
        // With None each 8192-byte chunk carries at most 8192 - 24 = 8168 body bytes, so 30000
        // bytes take at least four chunks. Signing and encryption only shrink that room.
        std::vector<Bytes> chunks = Send(ch, body, 8192);
        ASSERT_GE(chunks.size(), 4u);
        OpcUa_Stream* input = nullptr;
        // 257 is the most chunks this input accepts; the limit test below uses 2.
        ASSERT_EQ(OpcUa_SecureStream_CreateInput(ch.provider, mode, 257, &input), OpcUa_Good);
        for (size_t i = 0; i < chunks.size(); ++i)
        {
            // Byte 3 is the chunk type: 'C' on every chunk but the last, 'F' on the last.
            EXPECT_EQ(chunks[i][3], i + 1 < chunks.size() ? 'C' : 'F');
            EXPECT_LE(chunks[i].size(), 8192u);
            // Offset 4 holds the chunk's own total length, which must match what was flushed.
            EXPECT_EQ(U32(chunks[i], 4), chunks[i].size());
            if (mode == 3)
            {
                // Encrypted from the sequence number on: whole blocks.
                EXPECT_EQ((chunks[i].size() - 16) % 16, 0u);
            }
            // Every other chunk comes from a transport stream that is copied.
            ASSERT_EQ(Append(ch, input, chunks[i], i % 2 == 1), OpcUa_Good) << mode << " chunk " << i;
            // The sequence number grows by one per chunk from 51 and the request id stays 9,
            // matching what the input took from each appended chunk.
            EXPECT_EQ(OpcUa_SecureStream_Get(input)->LastSequenceNumber, 51 + i);
            EXPECT_EQ(OpcUa_SecureStream_Get(input)->LastRequestId, 9u);
        }
        EXPECT_EQ(ReadAll(input), body) << mode;
        OpcUa_Stream_Delete(&input);
    }
}

TEST(SecureStream, ChunksQueuedBehindPendingOutputKeepTheirOwnBuffers)
{
    Channel ch(kPolicyNone, 1);
    // With output pending, the channel queues finished chunks in OutputQueue instead of flushing
    // them, so Capture sees none.
    ch.channel->OutputPending = OpcUa_True;
    Bytes body = Pattern(20000);
    std::vector<Bytes> direct = Send(ch, body, 8192);
    EXPECT_TRUE(direct.empty());
    std::vector<Bytes> queued;
    for (OpcUa_BufferList* n = ch.channel->OutputQueue; n != nullptr; n = n->pNext)
    {
        queued.emplace_back(n->Buffer.Data, n->Buffer.Data + n->Buffer.EndOfData);
        // Each queued node must own its buffer; two nodes sharing data would mean a later chunk
        // overwrote an earlier one.
        for (OpcUa_BufferList* m = n->pNext; m != nullptr; m = m->pNext)
        {
            EXPECT_NE(n->Buffer.Data, m->Buffer.Data);
        }
    }
    // 20000 bytes in chunks of 8168 body bytes give three chunks.
    ASSERT_EQ(queued.size(), 3u);
    OpcUa_Stream* input = nullptr;
    ASSERT_EQ(OpcUa_SecureStream_CreateInput(ch.provider, 1, 257, &input), OpcUa_Good);
    for (const Bytes& c : queued)
    {
        ASSERT_EQ(Append(ch, input, c), OpcUa_Good);
    }
    EXPECT_EQ(ReadAll(input), body);
    OpcUa_Stream_Delete(&input);
}

TEST(SecureStream, SendingOnAClosedChannelFailsBeforeAnythingIsSent)
{
    Channel ch(kPolicyNone, 1);
    ASSERT_EQ(OpcUa_SecureChannel_Close(ch.channel), OpcUa_Good);
    OpcUa_StatusCode status = OpcUa_Good;
    std::vector<Bytes> chunks = Send(ch, Pattern(10), 65536, &status);
    // The channel was closed before the send, so nothing may reach the transport.
    EXPECT_EQ(status, OpcUa_BadSecureChannelClosed);
    EXPECT_TRUE(chunks.empty());
}

// The policy URI of the OPN header is written whole, its length in bytes,
// also when it holds multi-byte characters.
TEST(SecureStream, OpnHeaderCarriesAMultiBytePolicyUriWhole)
{
    Channel ch(kPolicyNone, 1);
    const std::string policy = std::string(kPolicyNone) + "\xC3\xA9\xE2\x82\xAC";
    OpcUa_String uri;
    OpcUa_String_Initialize(&uri);
    (void)OpcUa_String_AttachReadOnly(&uri, policy.c_str());
    Capture capture(65536);
    OpcUa_Stream* stream = nullptr;
    OpcUa_ByteString none;
    OpcUa_ByteString_Initialize(&none);
    // Request id 5, mode 1, empty certificate and thumbprint byte strings, and null keys: an OPN
    // chunk with no asymmetric security.
    ASSERT_EQ(OpcUa_SecureStream_CreateOpenSecureChannelOutput(&capture.stream, ch.channel, 5, &uri, 1, ch.provider,
                                                               &none, nullptr, nullptr, nullptr, &none, &stream),
              OpcUa_Good);
    const Bytes body(10, 1);
    ASSERT_EQ(OpcUa_Stream_Write(stream, body.data(), static_cast<OpcUa_UInt32>(body.size())), OpcUa_Good);
    ASSERT_EQ(OpcUa_Stream_Close(stream), OpcUa_Good);
    OpcUa_Stream_Delete(&stream);
    ASSERT_EQ(capture.chunks.size(), 1u);
    const Bytes& chunk = capture.chunks[0];
    // Offset 12 follows type, size and channel id. It holds the URI length in bytes, so
    // policy.size() counts each byte of the multi-byte characters.
    EXPECT_EQ(U32(chunk, 12), policy.size());
    EXPECT_EQ(std::string(chunk.begin() + 16, chunk.begin() + 16 + static_cast<std::ptrdiff_t>(policy.size())), policy);
}

// Sizes a sender reserves: ciphertext in whole blocks, signature behind.
TEST(SecureStream, EncryptedAndSignedSizes)
{
    // None leaves the length alone. Basic256 pads to 16-byte blocks (100 becomes 112, 96 stays
    // 96), and its signed length adds 20 (100 becomes 120, 96 becomes 116). Basic128Rsa15 turns 0
    // into 20.
    struct Case
    {
        const char* policy;
        OpcUa_UInt32 length;
        OpcUa_UInt32 encrypted;
        OpcUa_UInt32 signedLength;
    } cases[] = {
        {kPolicyNone, 100, 100, 100},
        {kPolicyBasic256, 100, 112, 120},
        {kPolicyBasic256, 96, 96, 116},
        {kPolicyBasic128Rsa15, 0, 0, 20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.policy);
        // Mode 1 is enough here: the sizes depend only on the provider created for the policy.
        Channel ch(c.policy, 1);
        OpcUa_UInt32 n = 0;
        // Called with null data pointers, so only the resulting length is asked for.
        EXPECT_EQ(OpcUa_SecureStream_EncryptData(c.length, ch.provider, nullptr, OpcUa_True, nullptr, &n), OpcUa_Good);
        EXPECT_EQ(n, c.encrypted);
        EXPECT_EQ(OpcUa_SecureStream_SignData(c.length, ch.provider, nullptr, OpcUa_True, &n), OpcUa_Good);
        EXPECT_EQ(n, c.signedLength);
        // With OpcUa_False as the fourth argument, the same size query is refused.
        EXPECT_EQ(OpcUa_SecureStream_SignData(c.length, ch.provider, nullptr, OpcUa_False, &n), OpcUa_BadInvalidArgument);
    }
}

// Every chunk buffer of an input stream decrypted in place; an input stream
// takes no attached buffer.
TEST(SecureStream, InputBuffersDecryptedInTurnAndNoBufferAttached)
{
    Channel ch(kPolicyBasic256, 3);
    OpcUa_Stream* input = nullptr;
    // A chunk limit of 4; only two buffers are used.
    ASSERT_EQ(OpcUa_SecureStream_CreateInput(ch.provider, 3, 4, &input), OpcUa_Good);
    OpcUa_SecureStream* ss = OpcUa_SecureStream_Get(input);
    const Bytes plain[2] = {Pattern(64), Pattern(32)};
    for (int i = 0; i < 2; ++i)
    {
        const OpcUa_UInt32 n = static_cast<OpcUa_UInt32>(plain[i].size());
        // Each buffer is 4 header bytes of 0xEE followed by the ciphertext. 64 and 32 are whole
        // AES blocks, so the encryption writes exactly n bytes.
        auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(4 + n));
        std::memset(data, 0xEE, 4); // a header the decryption leaves alone
        OpcUa_UInt32 written = 0;
        ASSERT_EQ(OpcUa_SecureCrypto_Encrypt(ch.provider, OpcUa_True, const_cast<OpcUa_Byte*>(plain[i].data()), n,
                                             &ch.sending->EncryptionKey, &ch.sending->InitializationVector, data + 4, n,
                                             &written),
                  OpcUa_Good);
        ASSERT_EQ(written, n);
        // The buffers are set directly into the stream with Position 4. Decryption must start at
        // Position and leave the bytes before it alone.
        ASSERT_EQ(OpcUa_Buffer_Initialize(&ss->Buffers[i], data, 4 + n, 4 + n, 4 + n, OpcUa_True), OpcUa_Good);
        ss->Buffers[i].Position = 4;
    }
    // Tells DecryptInputBuffers how many buffers to walk.
    ss->nBuffers = 2;
    ASSERT_EQ(OpcUa_SecureStream_DecryptInputBuffers(input, ch.provider, &ch.sending->EncryptionKey, OpcUa_True,
                                                     &ch.sending->InitializationVector),
              OpcUa_Good);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(Bytes(ss->Buffers[i].Data + 4, ss->Buffers[i].Data + ss->Buffers[i].EndOfData), plain[i]);
        EXPECT_EQ(ss->Buffers[i].Data[0], 0xEE);
    }
    OpcUa_Buffer other{};
    // Input streams are built only from appended chunks.
    EXPECT_EQ(OpcUa_Stream_AttachBuffer(input, &other), OpcUa_BadNotSupported);
    OpcUa_Stream_Delete(&input);
}

TEST(SecureStream, SeekingAnOutputStreamIsRefused)
{
    Channel ch(kPolicyNone, 1);
    Capture capture(65536);
    OpcUa_Stream* stream = nullptr;
    ASSERT_EQ(OpcUa_SecureStream_CreateOutput(&capture.stream, OpcUa_SecureStream_MessageType_Message, 1, ch.channel,
                                              &stream),
              OpcUa_Good);
    // Output streams only append, so any SetPosition, even to 0, is refused.
    EXPECT_EQ(OpcUa_Stream_SetPosition(stream, 0), OpcUa_BadInvalidState);
    OpcUa_Stream_Delete(&stream);
}

TEST(SecureStream, InputLimitsAndReadingAcrossChunks)
{
    Channel ch(kPolicyNone, 1);
    const Bytes body = Pattern(20000);
    std::vector<Bytes> chunks = Send(ch, body, 8192);
    ASSERT_EQ(chunks.size(), 3u);
    // The chunk limit is checked before anything else.
    OpcUa_Stream* small = nullptr;
    ASSERT_EQ(OpcUa_SecureStream_CreateInput(ch.provider, 1, 2, &small), OpcUa_Good);
    EXPECT_EQ(Append(ch, small, chunks[0]), OpcUa_Good);
    EXPECT_EQ(Append(ch, small, chunks[1]), OpcUa_Good);
    // The third chunk goes past the limit of 2.
    EXPECT_EQ(Append(ch, small, chunks[2]), OpcUa_BadEncodingLimitsExceeded);
    OpcUa_Stream_Delete(&small);

    OpcUa_Stream* input = nullptr;
    ASSERT_EQ(OpcUa_SecureStream_CreateInput(ch.provider, 1, 257, &input), OpcUa_Good);
    for (const Bytes& c : chunks)
    {
        ASSERT_EQ(Append(ch, input, c), OpcUa_Good);
    }
    ASSERT_EQ(OpcUa_SecureStream_Rewind(input), OpcUa_Good);
    // The number of body bytes in chunk 0 after Rewind; a full 8192-byte chunk less its 24 header
    // bytes gives 8168.
    OpcUa_UInt32 first = OpcUa_SecureStream_Get(input)->Buffers[0].EndOfData - OpcUa_SecureStream_Get(input)->Buffers[0].Position;
    // Reading first - 4 bytes leaves four in chunk 0, so the next read of ten must cross into
    // chunk 1.
    Bytes part(first - 4);
    OpcUa_UInt32 n = static_cast<OpcUa_UInt32>(part.size());
    ASSERT_EQ(OpcUa_Stream_Read(input, part.data(), &n, nullptr, nullptr), OpcUa_Good);
    // Back within the first chunk works.
    EXPECT_EQ(OpcUa_Stream_SetPosition(input, 10), OpcUa_Good);
    EXPECT_EQ(OpcUa_Stream_SetPosition(input, first - 4), OpcUa_Good);
    // Ten bytes: four from the first chunk, six from the second.
    Bytes ten(10);
    n = 10;
    ASSERT_EQ(OpcUa_Stream_Read(input, ten.data(), &n, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(ten, Bytes(body.begin() + (first - 4), body.begin() + (first + 6)));
    // Back into the first chunk is refused once the second is current.
    EXPECT_EQ(OpcUa_Stream_SetPosition(input, 0), OpcUa_BadInvalidArgument);
    OpcUa_UInt32 remaining = 0;
    ASSERT_EQ(OpcUa_Stream_GetRemaining(input, &remaining), OpcUa_Good);
    // With first = 8168 this is 20000 - 8174 = 11826 bytes.
    EXPECT_EQ(remaining, 20000u - (first + 6));
    Bytes rest(remaining + 5);
    n = static_cast<OpcUa_UInt32>(rest.size());
    // Asking for five bytes more than remain gives BadEndOfStream, but n still reports the bytes
    // actually read.
    EXPECT_EQ(OpcUa_Stream_Read(input, rest.data(), &n, nullptr, nullptr), OpcUa_BadEndOfStream);
    EXPECT_EQ(n, remaining);
    OpcUa_Stream_Delete(&input);
}

TEST(SecureStream, ChunkOfAnotherRequestIsRefused)
{
    Channel ch(kPolicyNone, 1);
    std::vector<Bytes> chunks = Send(ch, Pattern(20000), 8192);
    Bytes foreign = chunks[1];
    // Offset 20 is the low byte of the request id, so 9 becomes 8 in the second chunk. The input
    // holds the first chunk's id and refuses the mismatch.
    foreign[20] ^= 1; // request id
    OpcUa_Stream* input = nullptr;
    ASSERT_EQ(OpcUa_SecureStream_CreateInput(ch.provider, 1, 257, &input), OpcUa_Good);
    ASSERT_EQ(Append(ch, input, chunks[0]), OpcUa_Good);
    EXPECT_EQ(Append(ch, input, foreign), OpcUa_BadRequestHeaderInvalid);
    OpcUa_Stream_Delete(&input);
}

TEST(SecureStream, DecoderMeetsTheRealRemainingBytes)
{
    // A body that claims a 64 MiB byte string in a few bytes: refused by the
    // length check, not by an allocation.
    Channel ch(kPolicyNone, 1);
    // A four-byte NodeId (ReadRequest's binary id), then eight zero bytes;
    // written out, since GCC 12 warns falsely (-Warray-bounds) on growing a
    // four-element vector with resize.
    Bytes body = {0x01, 0x00, 0xA9, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    // Appends 0x04000000, which is 67108864, as the length prefix the decoder meets after the 12
    // skipped bytes. The body ends right after it.
    PutU32(body, 0x04000000);
    std::vector<Bytes> chunks = Send(ch, body);
    OpcUa_Stream* input = nullptr;
    ASSERT_EQ(OpcUa_SecureStream_CreateInput(ch.provider, 1, 257, &input), OpcUa_Good);
    ASSERT_EQ(Append(ch, input, chunks[0]), OpcUa_Good);
    ASSERT_EQ(OpcUa_SecureStream_Rewind(input), OpcUa_Good);
    OpcUa_ByteString big;
    OpcUa_ByteString_Initialize(&big);
    // Skips the NodeId and the eight zero bytes, leaving the read position on the length.
    Bytes skip(12);
    OpcUa_UInt32 n = 12;
    ASSERT_EQ(OpcUa_Stream_Read(input, skip.data(), &n, nullptr, nullptr), OpcUa_Good);
    OpcUa_StatusCode status = OpcUa_ByteString_BinaryDecode(&big, 0, input);
    EXPECT_TRUE(OpcUa_IsBad(status));
    // After the refusal no buffer is left in big.
    EXPECT_EQ(big.Data, nullptr);
    OpcUa_Stream_Delete(&input);
}

// ---- security checks of received chunks ----

struct Tamper
{
    // Names the instance and is printed by PrintTo.
    const char* name;
    // 2 for Sign, 3 for SignAndEncrypt.
    OpcUa_UInt32 mode;
    // Changes the sent chunk, or the channel's keys, before the chunk is appended.
    std::function<void(Channel&, Bytes&)> change;
    // The status Append must return.
    OpcUa_StatusCode expected;
};

void PrintTo(const Tamper& t, std::ostream* os)
{
    *os << t.name;
}

class SecuredChunk : public ::testing::TestWithParam<Tamper>
{
};

// Re-signs and re-encrypts a SignAndEncrypt chunk after `edit` changed its
// plaintext (from the sequence number on, signature removed).
void Reseal(Channel& ch, Bytes& chunk, const std::function<void(Bytes&)>& edit)
{
    // Decrypts everything from offset 16, the sequence header onward, with the sending keys. The
    // last 20 plaintext bytes are the signature and are dropped before edit sees the plaintext.
    OpcUa_Key* enc = &ch.sending->EncryptionKey;
    OpcUa_Key* iv = &ch.sending->InitializationVector;
    Bytes plain(chunk.size() - 16);
    OpcUa_UInt32 out = 0;
    ASSERT_EQ(OpcUa_SecureCrypto_Decrypt(ch.provider, OpcUa_True, chunk.data() + 16,
                                         static_cast<OpcUa_UInt32>(plain.size()), enc, iv, plain.data(),
                                         static_cast<OpcUa_UInt32>(plain.size()), &out),
              OpcUa_Good);
    plain.erase(plain.end() - 20, plain.end());
    // edit must keep the length: the result is encrypted back into the same chunk.size() - 16
    // bytes, and the size in the header is not rewritten.
    edit(plain);
    Bytes whole(chunk.begin(), chunk.begin() + 16);
    whole.insert(whole.end(), plain.begin(), plain.end());
    whole.resize(whole.size() + 20);
    // The new signature covers header and plaintext, everything but its own 20 bytes, and is
    // written into those last 20.
    ASSERT_EQ(OpcUa_SecureCrypto_Sign(ch.provider, OpcUa_True, whole.data(), static_cast<OpcUa_UInt32>(whole.size() - 20),
                                      &ch.sending->SigningKey, whole.data() + whole.size() - 20, 20),
              OpcUa_Good);
    // Encrypts from offset 16 over the old ciphertext in place, so the chunk keeps its size.
    ASSERT_EQ(OpcUa_SecureCrypto_Encrypt(ch.provider, OpcUa_True, whole.data() + 16,
                                         static_cast<OpcUa_UInt32>(whole.size() - 16), enc, iv, chunk.data() + 16,
                                         static_cast<OpcUa_UInt32>(chunk.size() - 16), &out),
              OpcUa_Good);
}

TEST_P(SecuredChunk, IsRefused)
{
    const Tamper& t = GetParam();
    Channel ch(kPolicyBasic256, t.mode);
    std::vector<Bytes> chunks = Send(ch, Pattern(200));
    ASSERT_EQ(chunks.size(), 1u);
    // Runs between sending and reading back, so it can alter the bytes or the keys Append uses.
    t.change(ch, chunks[0]);
    OpcUa_Stream* input = nullptr;
    ASSERT_EQ(OpcUa_SecureStream_CreateInput(ch.provider, t.mode, 257, &input), OpcUa_Good);
    EXPECT_EQ(Append(ch, input, chunks[0]), t.expected);
    OpcUa_Stream_Delete(&input);
}

// c[40] lies past the 24-byte header, inside the signed body. c.size() - 30 falls within the
// ciphertext, and cutting 5 bytes leaves a ciphertext that is no longer whole 16-byte blocks.
// Reseal keeps the signature valid, so only the padding checks can refuse those two chunks.
const Tamper kTampers[] = {
    {"Untouched", 3, [](Channel&, Bytes&) {}, OpcUa_Good},
    {"SignatureByteFlipped", 2, [](Channel&, Bytes& c) { c.back() ^= 0x01; }, OpcUa_BadSecurityChecksFailed},
    {"BodyByteFlippedUnderSignature", 2, [](Channel&, Bytes& c) { c[40] ^= 0x01; }, OpcUa_BadSecurityChecksFailed},
    {"CipherByteFlipped", 3, [](Channel&, Bytes& c) { c[c.size() - 30] ^= 0x01; }, OpcUa_BadSecurityChecksFailed},
    {"CipherTextCutShort", 3, [](Channel&, Bytes& c) { c.erase(c.end() - 5, c.end()); }, OpcUa_BadSecurityChecksFailed},
    {"PaddingByteWrong", 3, [](Channel& ch, Bytes& c) { Reseal(ch, c, [](Bytes& p) { p[p.size() - 2] ^= 0x40; }); }, OpcUa_BadSecurityChecksFailed},
    // The verification key is unusable: the primitive's own failure, not
    // a mismatch, comes back unchanged.
    {"VerifyPrimitiveFails", 2, [](Channel& ch, Bytes&) { ch.sending->SigningKey.Key.Length = 0; }, OpcUa_BadInvalidArgument},
    {"PaddingCountBeyondBody", 3, [](Channel& ch, Bytes& c) { Reseal(ch, c, [](Bytes& p) { p.back() = 0xF0; }); }, OpcUa_BadInvalidArgument},
};

// Each instance is named after its Tamper entry.
INSTANTIATE_TEST_SUITE_P(Table, SecuredChunk, ::testing::ValuesIn(kTampers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- OpenSecureChannel chunks with two key pairs ----

class OpnChunk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in the array itself, so the template must be writable; each
        // test gets its own folder.
        char a[] = "/tmp/kv-ua-opn-XXXXXX";
        dir_ = mkdtemp(a);
        ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/c' '" + dir_ + "/s'").c_str()), 0);
        // Both key pairs come from MakeClientCredentials; the one made in /s plays the server.
        client_ = MakeClientCredentials(dir_ + "/c");
        server_ = MakeClientCredentials(dir_ + "/s");
        ASSERT_FALSE(client_.certificate.empty());
        ASSERT_FALSE(server_.certificate.empty());
    }
    // Removes the folder and both key pairs after each test.
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // An OPN chunk signed with the client's key and encrypted for the
    // server, with a body that needs several RSA blocks.
    Bytes Seal(Channel& ch, const Bytes& body, OpcUa_ByteString* thumbprint)
    {
        Capture capture(65536);
        OpcUa_Stream* stream = nullptr;
        // Bs wraps the member vectors in place, so they must outlive the stream.
        OpcUa_ByteString clientCert = Bs(client_.certificate);
        OpcUa_ByteString serverCert = Bs(server_.certificate);
        OpcUa_Key key;
        OpcUa_Key_Initialize(&key);
        key.Type = OpcUa_Crypto_KeyType_Rsa_Private;
        key.Key = Bs(client_.privateKey);
        OpcUa_String uri;
        OpcUa_String_Initialize(&uri);
        (void)OpcUa_String_AttachReadOnly(&uri, kPolicyBasic256);
        // The thumbprint of the server certificate goes into the header and is returned to the
        // test, which hands it to the receiving side.
        EXPECT_EQ(OpcUa_SecureCrypto_GetThumbprint(ch.provider, &serverCert, thumbprint), OpcUa_Good);
        // Request id 5 and mode 3. The client certificate is passed twice on the sender side, the
        // client key signs, and the server certificate encrypts.
        EXPECT_EQ(OpcUa_SecureStream_CreateOpenSecureChannelOutput(&capture.stream, ch.channel, 5, &uri, 3, ch.provider,
                                                                   &clientCert, &clientCert, &key, &serverCert,
                                                                   thumbprint, &stream),
                  OpcUa_Good);
        EXPECT_EQ(OpcUa_Stream_Write(stream, body.data(), static_cast<OpcUa_UInt32>(body.size())), OpcUa_Good);
        EXPECT_EQ(OpcUa_Stream_Close(stream), OpcUa_Good);
        OpcUa_Stream_Delete(&stream);
        EXPECT_EQ(capture.chunks.size(), 1u);
        return capture.chunks.empty() ? Bytes() : capture.chunks[0];
    }

    // The server's side of it: position after the asymmetric header.
    OpcUa_StatusCode Open(Channel& ch, const Bytes& chunk, OpcUa_ByteString* receivedThumbprint, Bytes* body)
    {
        OpcUa_ByteString serverCert = Bs(server_.certificate);
        OpcUa_ByteString clientCert = Bs(client_.certificate);
        OpcUa_Key key;
        OpcUa_Key_Initialize(&key);
        key.Type = OpcUa_Crypto_KeyType_Rsa_Private;
        key.Key = Bs(server_.privateKey);
        OpcUa_Stream* input = nullptr;
        // The server side gets its own certificate and key, the client certificate it expects, and
        // the thumbprint it must match.
        EXPECT_EQ(OpcUa_SecureStream_CreateOpenSecureChannelInput(ch.provider, 3, &serverCert, &key, &clientCert,
                                                                  receivedThumbprint, 257, &input),
                  OpcUa_Good);
        auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(chunk.size())));
        std::memcpy(data, chunk.data(), chunk.size());
        OpcUa_Stream* transport = nullptr;
        EXPECT_EQ(OpcUa_MemoryStream_CreateReadable(data, static_cast<OpcUa_UInt32>(chunk.size()), OpcUa_True, &transport),
                  OpcUa_Good);
        // The asymmetric header starts at 12 with three Int32-prefixed fields: policy URI, sender
        // certificate and receiver thumbprint. A length of 0 or below skips only the 4 length
        // bytes; a 56-byte URI moves `at` from 12 to 72.
        size_t at = 12;
        for (int i = 0; i < 3; ++i)
        {
            std::int32_t n = static_cast<std::int32_t>(U32(chunk, at));
            at += 4 + (n > 0 ? static_cast<size_t>(n) : 0);
        }
        EXPECT_EQ(OpcUa_Stream_SetPosition(transport, static_cast<OpcUa_UInt32>(at)), OpcUa_Good);
        // No symmetric keys: the OPN chunk is checked with the key pairs given to the input.
        OpcUa_StatusCode status = OpcUa_SecureStream_AppendInput(&transport, input, nullptr, nullptr, nullptr, ch.provider);
        OpcUa_Stream_Delete(&transport);
        if (OpcUa_IsGood(status) && body != nullptr)
        {
            *body = ReadAll(input);
        }
        OpcUa_Stream_Delete(&input);
        return status;
    }

    static OpcUa_ByteString Bs(const Bytes& b)
    {
        // Points at the vector's bytes without copying, so the vector must live as long as the
        // byte string is used.
        return OpcUa_ByteString{static_cast<OpcUa_Int32>(b.size()), const_cast<OpcUa_Byte*>(b.data())};
    }

    std::string dir_;
    Credentials client_, server_;
};

TEST_F(OpnChunk, BodyOfSeveralRsaBlocksSurvivesEncryption)
{
    Channel ch(kPolicyBasic256, 3);
    OpcUa_ByteString thumbprint;
    OpcUa_ByteString_Initialize(&thumbprint);
    Bytes body = Pattern(900); // about five OAEP blocks of a 2048-bit key
    Bytes chunk = Seal(ch, body, &thumbprint);
    ASSERT_FALSE(chunk.empty());
    Bytes received;
    EXPECT_EQ(Open(ch, chunk, &thumbprint, &received), OpcUa_Good);
    EXPECT_EQ(received, body);
    OpcUa_ByteString_Clear(&thumbprint);
}

TEST_F(OpnChunk, FlippedSignatureAndForeignThumbprintAreRefused)
{
    Channel ch(kPolicyBasic256, 3);
    OpcUa_ByteString thumbprint;
    OpcUa_ByteString_Initialize(&thumbprint);
    Bytes chunk = Seal(ch, Pattern(300), &thumbprint);
    ASSERT_FALSE(chunk.empty());
    Bytes flipped = chunk;
    flipped[flipped.size() - 1] ^= 0x01;
    // The flipped last byte must be refused as a failed security check.
    EXPECT_EQ(Open(ch, flipped, &thumbprint, nullptr), OpcUa_BadSecurityChecksFailed);
    // The thumbprint given to Open no longer matches the one in the header, which is reported as
    // BadCertificateRevoked.
    thumbprint.Data[0] ^= 0x01;
    EXPECT_EQ(Open(ch, chunk, &thumbprint, nullptr), OpcUa_BadCertificateRevoked);
    OpcUa_ByteString_Clear(&thumbprint);
}

// ---- the channel record ----

TEST(SecureChannel, SequenceNumbersStartAt51AndWrapTo1)
{
    Channel ch(kPolicyNone, 1);
    EXPECT_EQ(OpcUa_TcpSecureChannel_GetNextSequenceNumber(ch.channel), 51u);
    EXPECT_EQ(OpcUa_TcpSecureChannel_GetNextSequenceNumber(ch.channel), 52u);
    // Setting the counter just below the maximum shows the wrap: the maximum itself is handed out,
    // then 1, never 0.
    ch.channel->SequenceNumber = OpcUa_SecureChannel_MaxSequenceNumber - 1;
    EXPECT_EQ(OpcUa_TcpSecureChannel_GetNextSequenceNumber(ch.channel), OpcUa_SecureChannel_MaxSequenceNumber);
    EXPECT_EQ(OpcUa_TcpSecureChannel_GetNextSequenceNumber(ch.channel), 1u);
    // A null channel gives 0.
    EXPECT_EQ(OpcUa_TcpSecureChannel_GetNextSequenceNumber(nullptr), 0u);
}

TEST(SecureChannel, ReceivedSequenceNumbersMustFollowOneAnother)
{
    struct Case
    {
        std::vector<OpcUa_UInt32> numbers;
        OpcUa_StatusCode last;
    };
    // Only the last call's status is compared. Gaps, repeats and steps back are refused. After a
    // number at or above the maximum, a restart up to 1023 is accepted and 1024 is not; from Max -
    // 1 no wrap is allowed; 0xFFFFFFFF followed by 0 is accepted.
    const Case cases[] = {
        {{5, 6, 7}, OpcUa_Good},
        {{5, 7}, OpcUa_BadSequenceNumberInvalid},
        {{5, 5}, OpcUa_BadSequenceNumberInvalid},
        {{5, 4}, OpcUa_BadSequenceNumberInvalid},
        {{OpcUa_SecureChannel_MaxSequenceNumber, 1}, OpcUa_Good},
        {{OpcUa_SecureChannel_MaxSequenceNumber + 100, 1023}, OpcUa_Good},
        {{OpcUa_SecureChannel_MaxSequenceNumber, 1024}, OpcUa_BadSequenceNumberInvalid},
        {{OpcUa_SecureChannel_MaxSequenceNumber - 1, 1}, OpcUa_BadSequenceNumberInvalid},
        {{0xFFFFFFFFu, 0}, OpcUa_Good},
    };
    for (const Case& c : cases)
    {
        // A fresh channel per case, so each sequence starts with nothing received.
        Channel ch(kPolicyNone, 1);
        OpcUa_StatusCode status = OpcUa_Good;
        for (OpcUa_UInt32 n : c.numbers)
        {
            status = OpcUa_TcpSecureChannel_CheckSequenceNumber(ch.channel, n);
        }
        EXPECT_EQ(status, c.last) << c.numbers[0] << " then " << c.numbers.back();
    }
}

TEST(SecureChannel, PreviousTokenStaysValidAfterRenew)
{
    Channel ch(kPolicyNone, 1);
    OpcUa_SecurityKeyset* sending = nullptr;
    OpcUa_SecurityKeyset* receiving = nullptr;
    Bytes nonce(1, 0);
    OpcUa_ByteString n{1, nonce.data()};
    // Key sets for the renewal from one-byte nonces, enough for mode None.
    ASSERT_EQ(OpcUa_SecureConnection_DeriveKeySets(1, ch.provider, n, n, &sending, &receiving), OpcUa_Good);
    // Placeholder sets in mode None: three one-byte keys of types 2, 2, 1.
    EXPECT_EQ(sending->SigningKey.Type, 2u);
    EXPECT_EQ(sending->EncryptionKey.Type, 2u);
    EXPECT_EQ(sending->InitializationVector.Type, 1u);
    EXPECT_EQ(sending->SigningKey.Key.Length, 1);
    OpcUa_ChannelSecurityToken token;
    OpcUa_ChannelSecurityToken_Initialize(&token);
    token.ChannelId = 7;
    token.TokenId = 4;
    // Token 4 becomes current, while token 3 stays known for incoming chunks.
    ASSERT_EQ(OpcUa_SecureChannel_Renew(ch.channel, &ch.transport, token, 1, nullptr, nullptr, receiving, sending,
                                        ch.provider),
              OpcUa_Good);
    OpcUa_SecurityKeyset* got = nullptr;
    // Token 3 still gives the key set from the first Open. Each GetSecuritySet is paired with
    // ReleaseSecuritySet for the same id.
    ASSERT_EQ(ch.channel->GetSecuritySet(ch.channel, 3, &got, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(got, ch.receiving);
    (void)ch.channel->ReleaseSecuritySet(ch.channel, 3);
    ASSERT_EQ(ch.channel->GetSecuritySet(ch.channel, 4, &got, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(got, receiving);
    (void)ch.channel->ReleaseSecuritySet(ch.channel, 4);
    // An id the channel never had is refused.
    EXPECT_EQ(ch.channel->GetSecuritySet(ch.channel, 5, &got, nullptr, nullptr), OpcUa_BadSecureChannelTokenUnknown);
    // The mutex was left free: another thread takes it at once.
    std::thread other([&] {
        OpcUa_Mutex_Lock(ch.channel->Mutex);
        OpcUa_Mutex_Unlock(ch.channel->Mutex);
    });
    other.join();
    // Until the renewed token is in force, sending uses the previous one.
    ch.channel->CurrentTokenActive = OpcUa_False;
    OpcUa_UInt32 tokenId = 0;
    ASSERT_EQ(ch.channel->GetCurrentSecuritySet(ch.channel, &tokenId, nullptr, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(tokenId, 3u);
    (void)ch.channel->ReleaseSecuritySet(ch.channel, tokenId);
    ch.receiving = nullptr; // owned by the channel now
}

TEST(SecureChannel, LifetimeClampAndBodyRoom)
{
    struct Clamp
    {
        OpcUa_UInt32 in, out;
    };
    // Values below 600000 are raised to 600000, values above 3600000 are lowered to it, and values
    // in between are kept.
    for (Clamp c : {Clamp{0, 600000}, {599999, 600000}, {600000, 600000}, {3600000, 3600000}, {3600001, 3600000}})
    {
        OpcUa_UInt32 out = 0;
        ASSERT_EQ(OpcUa_TcpSecureChannel_ClampLifetime(c.in, &out), OpcUa_Good);
        EXPECT_EQ(out, c.out) << c.in;
    }
    struct Room
    {
        OpcUa_UInt32 mode, length, headerEnd, plain, cipher, signature;
        OpcUa_StatusCode status;
        OpcUa_UInt32 room;
    };
    // Expected room is start + whole cipher blocks × plain block - signature - 1, where start is 8
    // bytes before headerEnd. For symmetric SignAndEncrypt: (65536 - 16) / 16 = 4095 blocks, so 16
    // + 4095×16 - 20 - 1 = 65515. Mode 1 keeps the length, mode 2 subtracts only the signature. A
    // headerEnd of 0, a length below headerEnd, or mode 4 gives the error shown.
    const Room rooms[] = {
        {1, 65536, 24, 1, 1, 0, OpcUa_Good, 65536},
        {2, 65536, 24, 1, 1, 20, OpcUa_Good, 65516},
        {3, 65536, 24, 16, 16, 20, OpcUa_Good, 16 + 4095 * 16 - 20 - 1},
        // A 2048-bit OAEP OPN: room for whole RSA blocks after the header.
        {3, 65536, 1100, 214, 256, 256, OpcUa_Good, 1092 + ((65536 - 1092) / 256) * 214 - 256 - 1},
        {3, 65536, 0, 16, 16, 20, OpcUa_BadUnexpectedError, 0},
        {3, 1000, 1100, 214, 256, 256, OpcUa_BadUnexpectedError, 0},
        {4, 65536, 24, 1, 1, 0, OpcUa_BadSecurityModeRejected, 0},
    };
    for (const Room& r : rooms)
    {
        OpcUa_UInt32 room = 0;
        // For the OPN row: (65536 - 1092) / 256 = 251 whole blocks, so 1092 + 251×214 - 256 - 1 =
        // 54549. The room is only compared when the status is good.
        EXPECT_EQ(OpcUa_SecureStream_ComputeBodyRoom(r.mode, r.length, r.headerEnd, r.plain, r.cipher, r.signature, &room),
                  r.status);
        if (OpcUa_IsGood(r.status))
        {
            EXPECT_EQ(room, r.room) << r.mode << " " << r.headerEnd;
        }
    }
}

} // namespace
} // namespace uatcp
