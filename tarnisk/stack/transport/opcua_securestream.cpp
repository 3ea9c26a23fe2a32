/*
 * Frames secure conversation messages into chunks over a transport stream, and gathers received
 * chunks back into one readable message. An output stream fills a single chunk buffer up to a
 * computed body room. Each flush stamps the sequence number and size, adds padding and a
 * signature, encrypts through the secure crypto layer, and hands the buffer to the transport or to
 * the channel's output queue; a non-final flush then writes a fresh header for the next chunk. An
 * input stream takes chunks from AppendInput, decrypts, verifies and unpads each one before
 * storing it, and its reads walk the stored buffers in order. The channel's write mutex is taken
 * at a message's first flush and held until its last.
 */
#include "opcua_securestream.h"

#include <cstring>

#include "opcua_decoder.h"
#include "opcua_memory.h"
#include "opcua_securecrypto.h"
#include "opcua_tcpstream.h"
#include "opcua_trace.h"

namespace
{

// Longest policy URI and certificate fields accepted in an OPN header.
constexpr OpcUa_Int32 kMaxPolicyUriLength = 500;
constexpr OpcUa_Int32 kMaxCertificateLength = 5000;

// Little-endian, the lowest byte first, as every integer in the chunk headers is stored; GetUInt32
// reverses it. For example, 0x00000118 is stored as 18 01 00 00.
void PutUInt32(OpcUa_Byte* p, OpcUa_UInt32 v)
{
    p[0] = static_cast<OpcUa_Byte>(v);
    p[1] = static_cast<OpcUa_Byte>(v >> 8);
    p[2] = static_cast<OpcUa_Byte>(v >> 16);
    p[3] = static_cast<OpcUa_Byte>(v >> 24);
}

OpcUa_UInt32 GetUInt32(const OpcUa_Byte* p)
{
    return static_cast<OpcUa_UInt32>(p[0]) | (static_cast<OpcUa_UInt32>(p[1]) << 8) |
           (static_cast<OpcUa_UInt32>(p[2]) << 16) | (static_cast<OpcUa_UInt32>(p[3]) << 24);
}

OpcUa_StatusCode WriteUInt32(OpcUa_Buffer* b, OpcUa_UInt32 v)
{
    OpcUa_Byte raw[4];
    PutUInt32(raw, v);
    return OpcUa_Buffer_Write(b, raw, 4);
}

// A length-prefixed field: four length bytes, then the data. A negative length, such as -1 for a
// null field, is cast to 0xFFFFFFFF and writes only the prefix.
OpcUa_StatusCode WriteBytes(OpcUa_Buffer* b, const OpcUa_Byte* data, OpcUa_Int32 length)
{
    OpcUa_ReturnErrorIfBad(WriteUInt32(b, static_cast<OpcUa_UInt32>(length)));
    if (length > 0)
    {
        return OpcUa_Buffer_Write(b, data, static_cast<OpcUa_UInt32>(length));
    }
    return OpcUa_Good;
}

OpcUa_SecureStream* Get(OpcUa_Stream* pStream)
{
    return OpcUa_SecureStream_Get(pStream);
}

// Allocates the stream record and its slots.
OpcUa_SecureStream* NewStream(OpcUa_UInt32 maxBuffers, bool output)
{
    auto* ss = static_cast<OpcUa_SecureStream*>(OpcUa_Memory_Alloc(sizeof(OpcUa_SecureStream)));
    if (ss == nullptr)
    {
        return nullptr;
    }
    // Every count, flag, pointer and position starts at zero, so a half-built record can go to
    // FreeStream: a null transport and an unheld write mutex are both skipped there.
    std::memset(ss, 0, sizeof(*ss));
    ss->Buffers = static_cast<OpcUa_Buffer*>(OpcUa_Memory_Alloc(maxBuffers * sizeof(OpcUa_Buffer)));
    if (ss->Buffers == nullptr)
    {
        OpcUa_Memory_Free(ss);
        return nullptr;
    }
    std::memset(ss->Buffers, 0, maxBuffers * sizeof(OpcUa_Buffer));
    // The marker OpcUa_SecureStream_Get compares before it accepts a handle as a secure stream.
    ss->SanityCheck = OpcUa_SecureStream_SanityCheck;
    ss->nMaxBuffers = maxBuffers;
    OpcUa_Key_Initialize(&ss->OwnPublicKey);
    OpcUa_Key_Initialize(&ss->PeerPublicKey);
    ss->Stream.Handle = ss;
    ss->Stream.GetPosition = OpcUa_SecureStream_GetPosition;
    ss->Stream.SetPosition = OpcUa_SecureStream_SetPosition;
    ss->Stream.GetChunkLength = OpcUa_SecureStream_GetChunkLength;
    ss->Stream.DetachBuffer = OpcUa_SecureStream_DetachBuffer;
    ss->Stream.Close = OpcUa_SecureStream_Close;
    ss->Stream.Delete = OpcUa_SecureStream_Delete;
    // Output streams get write, flush and attach slots; input streams get read and remaining. A
    // slot left unset stays null from the memset above.
    if (output)
    {
        ss->Stream.Type = OpcUa_StreamType_Output;
        ss->Stream.AttachBuffer = OpcUa_SecureStream_AttachBuffer;
        ss->Stream.Write = OpcUa_SecureStream_Write;
        ss->Stream.Flush = OpcUa_SecureStream_Flush;
    }
    else
    {
        ss->Stream.Type = OpcUa_StreamType_Input;
        ss->Stream.Read = OpcUa_SecureStream_Read;
        ss->Stream.GetRemaining = OpcUa_SecureStream_GetRemaining;
    }
    return ss;
}

void FreeStream(OpcUa_SecureStream* ss)
{
    // The write mutex is released here if a message was abandoned between its first flush and its
    // last, for example after a failed non-final flush.
    if (ss->HoldsWriteMutex && ss->SecureChannel != nullptr)
    {
        (void)ss->SecureChannel->UnlockWriteMutex(ss->SecureChannel);
        ss->HoldsWriteMutex = OpcUa_False;
    }
    OpcUa_Key_Clear(&ss->OwnPublicKey);
    OpcUa_Key_Clear(&ss->PeerPublicKey);
    if (ss->TransportStream != nullptr)
    {
        if (ss->TransportStream->Type == OpcUa_StreamType_Input)
        {
            // Only a TCP input stream that is still open is closed before deletion; any other
            // transport stream is deleted without a close.
            if (OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(ss->TransportStream); in != nullptr && !in->Closed)
            {
                (void)OpcUa_Stream_Close(ss->TransportStream);
            }
        }
        OpcUa_Stream_Delete(&ss->TransportStream);
    }
    for (OpcUa_UInt32 i = 0; i < ss->nMaxBuffers; ++i)
    {
        OpcUa_Buffer_Clear(&ss->Buffers[i]);
    }
    OpcUa_Memory_Free(ss->Buffers);
    // The marker is cleared before the free, so this record's handle no longer passes Get.
    ss->SanityCheck = 0;
    OpcUa_Memory_Free(ss);
}

// A chunk buffer is a fresh heap block of the transport's chunk length, the most one chunk may
// occupy on the wire.
OpcUa_StatusCode NewChunkBuffer(OpcUa_Buffer* b, OpcUa_UInt32 length)
{
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(length));
    OpcUa_ReturnErrorIfAllocFailed(data);
    return OpcUa_Buffer_Initialize(b, data, 0, length, length, OpcUa_True);
}

// Writes the 24-byte symmetric header: 8 bytes of message type, chunk type and size placeholder,
// then channel id, token id, a zero sequence-number placeholder and the request id. The buffer is
// emptied first, so a reused buffer starts clean. HeaderEnd becomes 24, and PrepareForSending
// later fills the size at offset 4 and the sequence number at HeaderEnd - 8.
OpcUa_StatusCode WriteSymmetricHeader(OpcUa_SecureStream* ss, OpcUa_UInt32 tokenId)
{
    OpcUa_Buffer* b = &ss->Buffers[0];
    (void)OpcUa_Buffer_SetEmpty(b);
    const char* head = ss->eMessageType == OpcUa_SecureStream_MessageType_CloseSecureChannel ? "CLOF0000" : "MSGF0000";
    OpcUa_ReturnErrorIfBad(OpcUa_Buffer_Write(b, reinterpret_cast<const OpcUa_Byte*>(head), 8));
    OpcUa_ReturnErrorIfBad(WriteUInt32(b, ss->SecureChannelId));
    OpcUa_ReturnErrorIfBad(WriteUInt32(b, tokenId));
    OpcUa_ReturnErrorIfBad(WriteUInt32(b, 0));
    OpcUa_ReturnErrorIfBad(WriteUInt32(b, ss->RequestId));
    ss->HeaderEnd = b->Position;
    return OpcUa_Good;
}

// Pad count n so that sequence header, body, padding, padding-size byte(s) and signature fill
// whole plain blocks. Example: 100 bytes from the sequence number, signature 20, block 16: (0 +
// 100 + 20 + 1) % 16 = 9, so n = 7 and 100 + 8 + 20 = 128 = 8 blocks.
OpcUa_UInt32 PaddingCount(const OpcUa_SecureStream* ss, OpcUa_UInt32 bytesFromSequence)
{
    OpcUa_UInt32 extra = ss->CipherBlock > 256 ? 1 : 0;
    OpcUa_UInt32 r = (extra + bytesFromSequence + ss->SignatureSize + 1) % ss->PlainBlock;
    return r == 0 ? 0 : ss->PlainBlock - r;
}

// Finishes the chunk in the buffer: token id, sequence number, size,
// padding, signature, encryption.
OpcUa_StatusCode PrepareForSending(OpcUa_SecureStream* ss, OpcUa_Key* pSigningKey, OpcUa_Key* pEncryptionKey,
                                   OpcUa_Key* pIV, OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 tokenId)
{
    const bool symmetric = ss->eKind != OpcUa_SecureStream_Kind_OpenSecureChannel;
    OpcUa_Buffer* b = &ss->Buffers[0];
    if (symmetric && !ss->SecureChannel->IsOpen(ss->SecureChannel))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning,
                    "OpcUa_SecureStream_PrepareForSending: SecureStream belongs to closed secure channel!\n");
        return OpcUa_BadSecureChannelClosed;
    }
    OpcUa_UInt32 sequence = ss->SecureChannel->GetNextSequenceNumber(ss->SecureChannel);
    // s is where the sequence header starts: HeaderEnd minus sequence number and request id. For
    // the 24-byte symmetric header s = 16, and the token id sits just before it at 12. Padding
    // arithmetic and encryption both start at s.
    OpcUa_UInt32 s = ss->HeaderEnd - 8;
    if (symmetric)
    {
        // The token id is written again because the security set may have been renewed since the
        // header was written. An OpenSecureChannel header carries no token id.
        PutUInt32(b->Data + s - 4, tokenId);
    }
    PutUInt32(b->Data + s, sequence);
    OpcUa_UInt32 end = b->EndOfData;
    // Without security only the size (the whole chunk, end) and the sequence number are stamped;
    // no padding or signature is added.
    switch (ss->SecurityMode)
    {
    case OpcUa_SecurityMode_None:
        PutUInt32(b->Data + 4, end);
        return OpcUa_Good;
    case OpcUa_SecurityMode_Sign:
    case OpcUa_SecurityMode_SignAndEncrypt:
        break;
    default:
        return OpcUa_Bad;
    }
    // For Sign the size counts the signature that is appended after the data.
    OpcUa_UInt32 size = end + ss->SignatureSize;
    if (ss->SecurityMode == OpcUa_SecurityMode_SignAndEncrypt)
    {
        OpcUa_UInt32 n = PaddingCount(ss, end - s);
        OpcUa_UInt32 padBytes = n + 1 + (ss->CipherBlock > 256 ? 1 : 0);
        if (static_cast<OpcUa_UInt64>(end) + padBytes + ss->SignatureSize > b->Size)
        {
            return OpcUa_BadEncodingLimitsExceeded;
        }
        // Writes n + 1 bytes of the count's low byte: n padding bytes plus the padding-size byte.
        // Above a 256-byte cipher block, one more byte holds the count's high byte.
        std::memset(b->Data + end, static_cast<int>(n & 0xFF), n + 1);
        if (ss->CipherBlock > 256)
        {
            b->Data[end + n + 1] = static_cast<OpcUa_Byte>(n >> 8);
        }
        end += padBytes;
        b->EndOfData = end;
        b->Position = end;
        // The wire size counts cipher blocks, not plain blocks. Example: s = 16 with 128 plain
        // bytes from s and 16-byte blocks gives 16 + 8 * 16 = 144. With RSA blocks of 214 plain
        // and 256 cipher, 428 plain bytes become 16 + 2 * 256 = 528.
        size = s + ((end + ss->SignatureSize - s) / ss->PlainBlock) * ss->CipherBlock;
    }
    else if (static_cast<OpcUa_UInt64>(end) + ss->SignatureSize > b->Size)
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    // The size is stamped before signing because the signature covers every byte from offset 0,
    // header included; changing the size afterwards would break verification.
    PutUInt32(b->Data + 4, size);
    OpcUa_ReturnErrorIfBad(OpcUa_SecureCrypto_Sign(pProvider, symmetric, b->Data, end,
                                                   symmetric ? pSigningKey : ss->PrivateKey, b->Data + end,
                                                   ss->SignatureSize));
    end += ss->SignatureSize;
    b->EndOfData = end;
    b->Position = end;
    if (ss->SecurityMode != OpcUa_SecurityMode_SignAndEncrypt)
    {
        return OpcUa_Good;
    }
    // Encrypt into a separate buffer: RSA ciphertext blocks are longer than
    // their plaintext blocks, so encrypting in place would overwrite
    // plaintext not yet read. The result is copied back only when it fits.
    OpcUa_UInt32 room = b->Size - s;
    auto* cipher = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(room));
    OpcUa_ReturnErrorIfAllocFailed(cipher);
    OpcUa_UInt32 outLength = 0;
    OpcUa_StatusCode status = OpcUa_SecureCrypto_Encrypt(pProvider, symmetric, b->Data + s, end - s,
                                                         symmetric ? pEncryptionKey : &ss->PeerPublicKey,
                                                         symmetric ? pIV : nullptr, cipher, room, &outLength);
    // The ciphertext must end exactly where the stamped size says; any other length leaves the
    // header wrong, so the chunk is refused.
    if (OpcUa_IsGood(status) && (outLength > room || s + outLength != size))
    {
        status = OpcUa_BadEncodingLimitsExceeded;
    }
    if (OpcUa_IsGood(status))
    {
        std::memcpy(b->Data + s, cipher, outLength);
        b->EndOfData = s + outLength;
        b->Position = b->EndOfData;
    }
    OpcUa_Memory_Free(cipher);
    return status;
}

// Writes the header of the next chunk of a message into a fresh or emptied
// chunk buffer.
OpcUa_StatusCode BeginNextChunk(OpcUa_SecureStream* ss, bool bufferMoved)
{
    OpcUa_UInt32 length = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_Stream_GetChunkLength(ss->TransportStream, &length));
    if (bufferMoved || ss->Buffers[0].Data == nullptr)
    {
        std::memset(&ss->Buffers[0], 0, sizeof(OpcUa_Buffer));
        OpcUa_ReturnErrorIfBad(NewChunkBuffer(&ss->Buffers[0], length));
    }
    OpcUa_UInt32 tokenId = 0;
    OpcUa_ReturnErrorIfBad(ss->SecureChannel->GetCurrentSecuritySet(ss->SecureChannel, &tokenId, nullptr, nullptr, nullptr));
    (void)ss->SecureChannel->ReleaseSecuritySet(ss->SecureChannel, tokenId);
    OpcUa_ReturnErrorIfBad(WriteSymmetricHeader(ss, tokenId));
    // The new chunk counts as final until a later non-final flush changes this byte to 'C'.
    ss->Buffers[0].Data[3] = 'F';
    return OpcUa_Good;
}

// Hands the finished chunk to the transport or queues it behind data that
// still waits. *pMoved: the buffer now belongs to the channel's queue.
OpcUa_StatusCode SendChunk(OpcUa_SecureStream* ss, OpcUa_Boolean lastCall, bool* pMoved)
{
    *pMoved = false;
    OpcUa_SecureChannel* channel = ss->SecureChannel;
    OpcUa_Buffer* b = &ss->Buffers[0];
    {
        OpcUa_MutexHolder lock(channel->Mutex);
        if (channel->TransportConnection == nullptr)
        {
            return OpcUa_BadDisconnect;
        }
        // While an earlier asynchronous write is still pending, the chunk is appended at the tail
        // of the queue instead of being written, which keeps chunks in order.
        if (channel->OutputPending)
        {
            auto* node = static_cast<OpcUa_BufferList*>(OpcUa_Memory_Alloc(sizeof(OpcUa_BufferList)));
            if (node == nullptr)
            {
                return OpcUa_BadOutOfMemory;
            }
            OpcUa_Trace(OpcUa_TraceLevel_Debug,
                        "OpcUa_SecureStream_Flush: Async write in progress; appending buffer 0x%08X!\n",
                        static_cast<OpcUa_UInt32>(reinterpret_cast<uintptr_t>(b->Data)));
            // Position 0 makes whoever drains the queue send the whole buffer. The slot is then
            // zeroed and *pMoved set, because the queue node now owns the data.
            node->Buffer = *b;
            node->Buffer.Position = 0;
            node->pNext = nullptr;
            OpcUa_BufferList** tail = &channel->OutputQueue;
            while (*tail != nullptr)
            {
                tail = &(*tail)->pNext;
            }
            *tail = node;
            std::memset(b, 0, sizeof(*b));
            *pMoved = true;
            return OpcUa_Good;
        }
    }

    // The transport is written with the channel's mutex released: a broken
    // socket reports to the connection layers above, which take their own
    // mutexes.
    OpcUa_StatusCode status = OpcUa_Stream_AttachBuffer(ss->TransportStream, b);
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    status = OpcUa_Stream_Flush(ss->TransportStream, lastCall);
    OpcUa_Buffer back{};
    // The buffer is detached whatever the flush returned, so its memory goes back either to this
    // stream or to the queue.
    OpcUa_StatusCode detach = OpcUa_Stream_DetachBuffer(ss->TransportStream, &back, nullptr);
    if (OpcUa_IsBad(detach))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error,
                    "OpcUa_SecureStream_Flush: Could not detach buffer back from transport stream! Status 0x%0X!\n",
                    detach);
        return OpcUa_IsBad(status) ? status : detach;
    }
    // A partly written buffer is pushed at the head of the queue, ahead of anything appended
    // since, with its position where the transport stopped. OutputPending then sends later chunks
    // to the tail.
    if (status == OpcUa_BadWouldBlock)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_SecureStream_Flush: Buffer not completely written; storing buffer 0x%08X!\n",
                    static_cast<OpcUa_UInt32>(reinterpret_cast<uintptr_t>(back.Data)));
        auto* node = static_cast<OpcUa_BufferList*>(OpcUa_Memory_Alloc(sizeof(OpcUa_BufferList)));
        if (node == nullptr)
        {
            OpcUa_Buffer_Clear(&back);
            return OpcUa_BadOutOfMemory;
        }
        node->Buffer = back;
        {
            OpcUa_MutexHolder lock(channel->Mutex);
            node->pNext = channel->OutputQueue;
            channel->OutputQueue = node;
            channel->OutputPending = OpcUa_True;
        }
        *pMoved = true;
        return OpcUa_Good;
    }
    *b = back;
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_SecureStream_Flush: Could not flush transport stream! Status 0x%0X!\n",
                    status);
    }
    return status;
}

// BodyRoom depends on HeaderEnd, so this must run after the header has been written.
OpcUa_StatusCode SetChunkBodySize(OpcUa_SecureStream* ss)
{
    OpcUa_UInt32 length = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_Stream_GetChunkLength(ss->TransportStream, &length));
    return OpcUa_SecureStream_ComputeBodyRoom(ss->SecurityMode, length, ss->HeaderEnd, ss->PlainBlock, ss->CipherBlock,
                                              ss->SignatureSize, &ss->BodyRoom);
}

// The public keys of an asymmetrically secured chunk: the block sizes come
// from the key it is encrypted with, the signature size from the key that
// verifies its signature.
OpcUa_StatusCode LoadAsymmetricKeys(OpcUa_SecureStream* ss, OpcUa_CryptoProvider* pProvider,
                                    OpcUa_ByteString* pEncryptingCertificate, OpcUa_Key* pEncryptingKey,
                                    OpcUa_ByteString* pSigningCertificate, OpcUa_Key* pSigningKey)
{
    OpcUa_ReturnErrorIfBad(OpcUa_SecureCrypto_GetPublicKey(pProvider, pEncryptingCertificate, pEncryptingKey));
    OpcUa_ReturnErrorIfBad(
        OpcUa_SecureCrypto_GetAsymmetricBlockSizes(pProvider, pEncryptingKey, &ss->PlainBlock, &ss->CipherBlock));
    OpcUa_ReturnErrorIfBad(OpcUa_SecureCrypto_GetPublicKey(pProvider, pSigningCertificate, pSigningKey));
    return OpcUa_SecureCrypto_GetAsymmetricSignatureSize(pProvider, pSigningKey, &ss->SignatureSize);
}

} // namespace

OpcUa_SecureStream* OpcUa_SecureStream_Get(OpcUa_Stream* pStream)
{
    if (pStream == nullptr || pStream->Handle == nullptr)
    {
        return nullptr;
    }
    auto* ss = static_cast<OpcUa_SecureStream*>(pStream->Handle);
    return ss->SanityCheck == OpcUa_SecureStream_SanityCheck ? ss : nullptr;
}

// Gives the buffer position at which body writing must stop, leaving space for signature, padding
// size and block rounding. A chunk length of 0 means no limit. Example for SignAndEncrypt: L =
// 8192, headerEnd 24, block 16, signature 20: p = 16, b = 511, room = 16 + 511 * 16 = 8192, result
// 8192 - 20 - 1 = 8171.
OpcUa_StatusCode OpcUa_SecureStream_ComputeBodyRoom(OpcUa_UInt32 securityMode, OpcUa_UInt32 chunkLength,
                                                    OpcUa_UInt32 headerEnd, OpcUa_UInt32 plainBlock,
                                                    OpcUa_UInt32 cipherBlock, OpcUa_UInt32 signatureSize,
                                                    OpcUa_UInt32* pRoom)
{
    OpcUa_ReturnErrorIfArgumentNull(pRoom);
    OpcUa_UInt32 L = chunkLength == 0 ? 0xFFFFFFFFu : chunkLength;
    switch (securityMode)
    {
    case OpcUa_SecurityMode_None:
        *pRoom = L;
        return OpcUa_Good;
    case OpcUa_SecurityMode_Sign:
        // Signing needs space for the header and the signature; with L = 8192 and a 20-byte
        // signature the body may run to position 8172.
        if (signatureSize >= L || headerEnd + signatureSize > L)
        {
            return OpcUa_BadUnexpectedError;
        }
        *pRoom = L - signatureSize;
        return OpcUa_Good;
    case OpcUa_SecurityMode_SignAndEncrypt:
    {
        // A headerEnd below 9 leaves no place for the 8-byte sequence header from which encryption
        // starts; zero block sizes would divide by zero.
        if (headerEnd < 9 || headerEnd >= L || plainBlock == 0 || cipherBlock == 0)
        {
            return OpcUa_BadUnexpectedError;
        }
        OpcUa_UInt32 p = headerEnd - 8;
        OpcUa_UInt32 b = (L - p) / cipherBlock;
        OpcUa_UInt64 padBytes = 1 + (cipherBlock > 256 ? 1 : 0);
        OpcUa_UInt64 room = static_cast<OpcUa_UInt64>(p) + static_cast<OpcUa_UInt64>(b) * plainBlock;
        // At least one cipher block must fit, and after rounding there must be space for header,
        // signature and padding-size bytes; otherwise no body byte fits.
        if (b == 0 || room < headerEnd + signatureSize + padBytes)
        {
            return OpcUa_BadUnexpectedError;
        }
        *pRoom = static_cast<OpcUa_UInt32>(room - signatureSize - padBytes);
        return OpcUa_Good;
    }
    default:
        return OpcUa_BadSecurityModeRejected;
    }
}

// Takes ownership of the transport stream: it is deleted on every failure, including rejected
// arguments, and belongs to the new stream on success. Only Message and CloseSecureChannel types
// are accepted here; OpenSecureChannel has its own constructor.
OpcUa_StatusCode OpcUa_SecureStream_CreateOutput(OpcUa_Stream* pTransportStream,
                                                 OpcUa_SecureStream_MessageType eMessageType, OpcUa_UInt32 requestId,
                                                 OpcUa_SecureChannel* pChannel, OpcUa_OutputStream** ppStream)
{
    if (ppStream != nullptr)
    {
        *ppStream = nullptr;
    }
    if (pTransportStream == nullptr || pChannel == nullptr || ppStream == nullptr ||
        (eMessageType != OpcUa_SecureStream_MessageType_Message &&
         eMessageType != OpcUa_SecureStream_MessageType_CloseSecureChannel))
    {
        OpcUa_Stream_Delete(&pTransportStream);
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_SecureStream* ss = NewStream(1, true);
    if (ss == nullptr)
    {
        OpcUa_Stream_Delete(&pTransportStream);
        return OpcUa_BadOutOfMemory;
    }
    ss->TransportStream = pTransportStream;
    ss->SecureChannel = pChannel;
    ss->RequestId = requestId;
    ss->eKind = OpcUa_SecureStream_Kind_SymmetricOutput;
    ss->eMessageType = eMessageType;
    OpcUa_UInt32 tokenId = 0;
    OpcUa_CryptoProvider* provider = nullptr;
    // The current security set supplies the token id for the first header and the provider for the
    // sizes. It is released before any buffer work, and a failure here frees the stream, which
    // deletes the transport.
    OpcUa_StatusCode status = pChannel->GetCurrentSecuritySet(pChannel, &tokenId, nullptr, nullptr, &provider);
    if (OpcUa_IsBad(status))
    {
        FreeStream(ss);
        return status;
    }
    ss->SecureChannelId = pChannel->SecureChannelId;
    ss->SecurityMode = pChannel->SecurityMode;
    ss->PlainBlock = 1;
    ss->CipherBlock = 1;
    ss->SignatureSize = 0;
    // Without security the neutral 1/1/0 sizes stay, so no provider call is made.
    if (ss->SecurityMode != OpcUa_SecurityMode_None)
    {
        status = OpcUa_SecureCrypto_GetSymmetricBlockSizes(provider, &ss->PlainBlock, &ss->CipherBlock);
        if (OpcUa_IsGood(status))
        {
            status = OpcUa_SecureCrypto_GetSymmetricSignatureSize(provider, &ss->SignatureSize);
        }
    }
    (void)pChannel->ReleaseSecuritySet(pChannel, tokenId);
    OpcUa_UInt32 length = 0;
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_Stream_GetChunkLength(pTransportStream, &length);
    }
    if (OpcUa_IsGood(status))
    {
        status = NewChunkBuffer(&ss->Buffers[0], length);
    }
    if (OpcUa_IsGood(status))
    {
        ss->nBuffers = 1;
        status = WriteSymmetricHeader(ss, tokenId);
    }
    if (OpcUa_IsGood(status))
    {
        // The room depends on where encryption starts: computed once the
        // header is there.
        status = SetChunkBodySize(ss);
    }
    if (OpcUa_IsBad(status))
    {
        FreeStream(ss);
        return status;
    }
    *ppStream = &ss->Stream;
    return OpcUa_Good;
}

// Builds the single-chunk OpenSecureChannel request stream. Like CreateOutput, it deletes the
// transport stream on any failure. The certificates, thumbprint and private key are borrowed, so
// they must outlive the stream. For None only the policy URI is needed.
OpcUa_StatusCode OpcUa_SecureStream_CreateOpenSecureChannelOutput(
    OpcUa_Stream* pTransportStream, OpcUa_SecureChannel* pChannel, OpcUa_UInt32 requestId,
    OpcUa_String* pSecurityPolicyUri, OpcUa_UInt32 securityMode, OpcUa_CryptoProvider* pProvider,
    OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pSenderCertificate, OpcUa_Key* pClientPrivateKey,
    OpcUa_ByteString* pServerCertificate, OpcUa_ByteString* pReceiverThumbprint, OpcUa_OutputStream** ppStream)
{
    if (ppStream != nullptr)
    {
        *ppStream = nullptr;
    }
    const bool secured = securityMode != OpcUa_SecurityMode_None;
    if (securityMode == OpcUa_SecurityMode_Invalid || pTransportStream == nullptr || pChannel == nullptr ||
        pSecurityPolicyUri == nullptr || ppStream == nullptr || (secured && pProvider == nullptr) ||
        (secured && (pClientCertificate == nullptr || pSenderCertificate == nullptr || pClientPrivateKey == nullptr ||
                     pServerCertificate == nullptr || pReceiverThumbprint == nullptr)))
    {
        OpcUa_Stream_Delete(&pTransportStream);
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_SecureStream* ss = NewStream(1, true);
    if (ss == nullptr)
    {
        OpcUa_Stream_Delete(&pTransportStream);
        return OpcUa_BadOutOfMemory;
    }
    ss->TransportStream = pTransportStream;
    ss->SecureChannel = pChannel;
    ss->RequestId = requestId;
    ss->eKind = OpcUa_SecureStream_Kind_OpenSecureChannel;
    ss->eMessageType = OpcUa_SecureStream_MessageType_OpenSecureChannel;
    ss->Provider = pProvider;
    ss->SecurityMode = securityMode;
    ss->ServerCertificate = pServerCertificate;
    ss->PrivateKey = pClientPrivateKey;
    {
        // The channel id is read under the channel mutex; it may still be 0 before the server has
        // assigned one.
        OpcUa_MutexHolder lock(pChannel->Mutex);
        ss->SecureChannelId = pChannel->SecureChannelId;
    }
    ss->PlainBlock = 1;
    ss->CipherBlock = 1;
    OpcUa_StatusCode status = OpcUa_Good;
    if (secured)
    {
        // Encrypted for the server, signed by us.
        status = LoadAsymmetricKeys(ss, pProvider, pServerCertificate, &ss->PeerPublicKey, pClientCertificate,
                                    &ss->OwnPublicKey);
    }
    OpcUa_UInt32 length = 0;
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_Stream_GetChunkLength(pTransportStream, &length);
    }
    if (OpcUa_IsGood(status))
    {
        status = NewChunkBuffer(&ss->Buffers[0], length);
    }
    if (OpcUa_IsGood(status))
    {
        ss->nBuffers = 1;
        OpcUa_Buffer* b = &ss->Buffers[0];
        // Asymmetric header: type and size placeholder, channel id, policy URI, sender
        // certificate, receiver thumbprint, then the sequence header. Its length varies with the
        // certificate, so HeaderEnd is recorded after it is written.
        status = OpcUa_Buffer_Write(b, reinterpret_cast<const OpcUa_Byte*>("OPNF0000"), 8);
        if (OpcUa_IsGood(status)) status = WriteUInt32(b, ss->SecureChannelId);
        if (OpcUa_IsGood(status))
        {
            OpcUa_UInt32 n = OpcUa_String_StrSize(pSecurityPolicyUri);
            status = WriteBytes(b, reinterpret_cast<const OpcUa_Byte*>(OpcUa_String_GetRawString(pSecurityPolicyUri)),
                                static_cast<OpcUa_Int32>(n));
        }
        if (OpcUa_IsGood(status))
        {
            // Without security, the certificate and thumbprint go out as null fields: a length of
            // -1 and no bytes.
            status = secured ? WriteBytes(b, pSenderCertificate->Data, pSenderCertificate->Length) : WriteUInt32(b, 0xFFFFFFFF);
        }
        if (OpcUa_IsGood(status))
        {
            status = secured ? WriteBytes(b, pReceiverThumbprint->Data, pReceiverThumbprint->Length) : WriteUInt32(b, 0xFFFFFFFF);
        }
        // The sequence-number placeholder, filled by PrepareForSending at HeaderEnd - 8.
        if (OpcUa_IsGood(status)) status = WriteUInt32(b, 0);
        if (OpcUa_IsGood(status)) status = WriteUInt32(b, requestId);
        if (OpcUa_IsGood(status))
        {
            ss->HeaderEnd = b->Position;
            status = SetChunkBodySize(ss);
        }
    }
    if (OpcUa_IsBad(status))
    {
        FreeStream(ss);
        return status;
    }
    *ppStream = &ss->Stream;
    return OpcUa_Good;
}

// Fills the chunk up to BodyRoom, then flushes a non-final chunk and continues in the next one.
// Example: BodyRoom 8171, position 8160, 30 bytes: 11 bytes are written, the chunk is flushed and
// a new header begun, then the remaining 19 bytes go into the new chunk.
OpcUa_StatusCode OpcUa_SecureStream_Write(OpcUa_OutputStream* pStream, const OpcUa_Byte* pBuffer, OpcUa_UInt32 count)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pStream->Write != OpcUa_SecureStream_Write || (pBuffer == nullptr && count > 0))
    {
        return OpcUa_BadInvalidArgument;
    }
    if (ss->IsClosed)
    {
        return OpcUa_BadInvalidState;
    }
    for (;;)
    {
        OpcUa_Buffer* b = &ss->Buffers[0];
        // Once Position has reached BodyRoom the room is 0, so the next byte triggers a flush
        // first.
        OpcUa_UInt32 room = ss->BodyRoom > b->Position ? ss->BodyRoom - b->Position : 0;
        if (count <= room)
        {
            return count == 0 ? OpcUa_Good : OpcUa_Buffer_Write(b, pBuffer, count);
        }
        if (room > 0)
        {
            OpcUa_ReturnErrorIfBad(OpcUa_Buffer_Write(b, pBuffer, room));
            pBuffer += room;
            count -= room;
        }
        OpcUa_ReturnErrorIfBad(OpcUa_SecureStream_Flush(pStream, OpcUa_False));
    }
}

OpcUa_StatusCode OpcUa_SecureStream_Flush(OpcUa_OutputStream* pStream, OpcUa_Boolean lastCall)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pStream->Flush != OpcUa_SecureStream_Flush)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (ss->IsClosed)
    {
        return OpcUa_BadInvalidState;
    }
    OpcUa_Buffer* b = &ss->Buffers[0];
    // An empty or missing buffer has nothing to send; success is returned without taking the write
    // mutex.
    if (b->Data == nullptr || b->EndOfData == 0)
    {
        return OpcUa_Good;
    }
    OpcUa_SecureChannel* channel = ss->SecureChannel;
    const bool symmetric = ss->eKind != OpcUa_SecureStream_Kind_OpenSecureChannel;
    // A non-final flush marks the chunk as intermediate. For OpenSecureChannel a non-final flush
    // means the request outgrew one chunk, which is refused.
    if (!lastCall)
    {
        if (!symmetric)
        {
            // OpenSecureChannel requests travel as one chunk.
            return OpcUa_BadRequestTooLarge;
        }
        b->Data[3] = 'C';
    }
    // Taken once per message and kept across its chunks; only a last flush, successful or failed,
    // releases it.
    if (!ss->HoldsWriteMutex)
    {
        (void)channel->LockWriteMutex(channel);
        ss->HoldsWriteMutex = OpcUa_True;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    bool hasTransport = false;
    {
        OpcUa_MutexHolder lock(channel->Mutex);
        hasTransport = channel->TransportConnection != nullptr;
    }
    if (!hasTransport)
    {
        status = OpcUa_BadNotConnected;
    }
    if (OpcUa_IsGood(status))
    {
        if (symmetric)
        {
            OpcUa_UInt32 tokenId = 0;
            OpcUa_SecurityKeyset* sending = nullptr;
            OpcUa_CryptoProvider* provider = nullptr;
            // The sending keyset of the current security set supplies the signing key, encryption
            // key and IV; the set is released as soon as the chunk has been prepared.
            status = channel->GetCurrentSecuritySet(channel, &tokenId, nullptr, &sending, &provider);
            if (OpcUa_IsGood(status))
            {
                status = PrepareForSending(ss, sending != nullptr ? &sending->SigningKey : nullptr,
                                           sending != nullptr ? &sending->EncryptionKey : nullptr,
                                           sending != nullptr ? &sending->InitializationVector : nullptr, provider,
                                           tokenId);
                (void)channel->ReleaseSecuritySet(channel, tokenId);
            }
        }
        else
        {
            status = PrepareForSending(ss, nullptr, nullptr, nullptr, ss->Provider, 0);
        }
    }
    bool moved = false;
    if (OpcUa_IsGood(status))
    {
        status = SendChunk(ss, lastCall, &moved);
    }
    // If a non-final flush fails, the write mutex stays held and the message is left unfinished;
    // FreeStream releases the mutex when the stream is deleted.
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_SecureStream_Flush: Flush %u failed with 0x%08X! %s\n",
                    ss->uFlushNumber, status, lastCall ? "(Last)" : "");
        if (lastCall && ss->HoldsWriteMutex)
        {
            ss->HoldsWriteMutex = OpcUa_False;
            (void)channel->UnlockWriteMutex(channel);
        }
        return status;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureStream_Flush: Flush number %u! %s\n", ss->uFlushNumber,
                lastCall ? "(Last)" : "");
    ss->uFlushNumber++;
    // Only after a successful non-final flush is the next chunk's header written, into a new
    // buffer if the old one moved to the queue.
    if (!lastCall)
    {
        // A buffer handed to the queue belongs to the queue now: the next
        // chunk gets a buffer of its own.
        status = BeginNextChunk(ss, moved);
        return status;
    }
    // After the last chunk, a buffer still owned by the stream is emptied rather than freed;
    // FreeStream releases it.
    if (!moved)
    {
        (void)OpcUa_Buffer_SetEmpty(b);
    }
    ss->HoldsWriteMutex = OpcUa_False;
    (void)channel->UnlockWriteMutex(channel);
    return OpcUa_Good;
}

// Turns the message in progress into an abort chunk: the body is dropped and replaced by a status
// code and a reason. Only symmetric output streams that are still open qualify. If the last buffer
// moved to the queue, a new chunk buffer and header are made first.
OpcUa_StatusCode OpcUa_SecureStream_MakeAbort(OpcUa_Stream* pStream, OpcUa_StatusCode uStatus,
                                              const OpcUa_String* sReason)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || ss->eKind != OpcUa_SecureStream_Kind_SymmetricOutput || ss->IsClosed)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Buffer* b = &ss->Buffers[0];
    if (b->Data == nullptr)
    {
        OpcUa_UInt32 length = 0;
        OpcUa_ReturnErrorIfBad(OpcUa_Stream_GetChunkLength(ss->TransportStream, &length));
        OpcUa_ReturnErrorIfBad(NewChunkBuffer(b, length));
        OpcUa_UInt32 tokenId = 0;
        OpcUa_ReturnErrorIfBad(ss->SecureChannel->GetCurrentSecuritySet(ss->SecureChannel, &tokenId, nullptr, nullptr, nullptr));
        (void)ss->SecureChannel->ReleaseSecuritySet(ss->SecureChannel, tokenId);
        OpcUa_ReturnErrorIfBad(WriteSymmetricHeader(ss, tokenId));
    }
    // The chunk type becomes 'A', and position and end reset to HeaderEnd, discarding any body
    // already written.
    b->Data[3] = 'A';
    b->Position = ss->HeaderEnd;
    b->EndOfData = ss->HeaderEnd;
    ss->eKind = OpcUa_SecureStream_Kind_Abort;
    OpcUa_ReturnErrorIfBad(WriteUInt32(b, uStatus));
    const char* text = (sReason != nullptr && !OpcUa_String_IsEmpty(sReason)) ? OpcUa_String_GetRawString(sReason) : "Error";
    OpcUa_UInt32 n = static_cast<OpcUa_UInt32>(std::strlen(text));
    // The reason is cut to fit before BodyRoom after its 4-byte length prefix. Example: BodyRoom
    // 8171 and position 28 after the status leave 8139 bytes.
    OpcUa_UInt32 room = ss->BodyRoom > b->Position + 4 ? ss->BodyRoom - b->Position - 4 : 0;
    if (n > room)
    {
        n = room;
    }
    return WriteBytes(b, reinterpret_cast<const OpcUa_Byte*>(text), static_cast<OpcUa_Int32>(n));
}

// ---- input ----

OpcUa_StatusCode OpcUa_SecureStream_CreateInput(OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 securityMode,
                                                OpcUa_UInt32 maxChunks, OpcUa_InputStream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    // An input stream holds at most maxChunks chunk buffers and has no transport until
    // AppendInput. A secured mode needs a provider for its block and signature sizes.
    if (maxChunks == 0 || (pProvider == nullptr && securityMode != OpcUa_SecurityMode_None))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_SecureStream* ss = NewStream(maxChunks, false);
    OpcUa_ReturnErrorIfAllocFailed(ss);
    ss->eKind = OpcUa_SecureStream_Kind_SymmetricInput;
    ss->Stream.AttachBuffer = OpcUa_SecureStream_AttachBuffer; // answers BadNotSupported
    ss->SecurityMode = securityMode;
    ss->PlainBlock = 1;
    ss->CipherBlock = 1;
    OpcUa_StatusCode status = OpcUa_Good;
    if (securityMode != OpcUa_SecurityMode_None)
    {
        status = OpcUa_SecureCrypto_GetSymmetricBlockSizes(pProvider, &ss->PlainBlock, &ss->CipherBlock);
        if (OpcUa_IsGood(status))
        {
            status = OpcUa_SecureCrypto_GetSymmetricSignatureSize(pProvider, &ss->SignatureSize);
        }
    }
    if (OpcUa_IsBad(status))
    {
        FreeStream(ss);
        return status;
    }
    *ppStream = &ss->Stream;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureStream_CreateOpenSecureChannelInput(OpcUa_CryptoProvider* pProvider,
                                                                 OpcUa_UInt32 securityMode,
                                                                 OpcUa_ByteString* pOwnCertificate,
                                                                 OpcUa_Key* pOwnPrivateKey,
                                                                 OpcUa_ByteString* pSenderCertificate,
                                                                 OpcUa_ByteString* pReceivedThumbprint,
                                                                 OpcUa_UInt32 maxChunks, OpcUa_InputStream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    const bool secured = securityMode != OpcUa_SecurityMode_None;
    if (maxChunks == 0 || (secured && (pProvider == nullptr || pOwnCertificate == nullptr || pOwnPrivateKey == nullptr ||
                                       pSenderCertificate == nullptr || pReceivedThumbprint == nullptr)))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_SecureStream* ss = NewStream(maxChunks, false);
    OpcUa_ReturnErrorIfAllocFailed(ss);
    ss->eKind = OpcUa_SecureStream_Kind_OpenSecureChannel;
    ss->SecurityMode = securityMode;
    ss->Provider = pProvider;
    ss->PlainBlock = 1;
    ss->CipherBlock = 1;
    ss->OwnCertificate = pOwnCertificate;
    ss->PrivateKey = pOwnPrivateKey;
    ss->ServerCertificate = pSenderCertificate;
    ss->ReceivedThumbprint = pReceivedThumbprint;
    OpcUa_StatusCode status = OpcUa_Good;
    // The block sizes come from our own key, because the request was encrypted for us. The
    // signature size comes from the sender's key, because the sender signed. All certificate and
    // key pointers are borrowed.
    if (secured)
    {
        // Encrypted for us, signed by the sender.
        status = LoadAsymmetricKeys(ss, pProvider, pOwnCertificate, &ss->OwnPublicKey, pSenderCertificate,
                                    &ss->PeerPublicKey);
    }
    if (OpcUa_IsBad(status))
    {
        FreeStream(ss);
        return status;
    }
    *ppStream = &ss->Stream;
    return OpcUa_Good;
}

namespace
{

// Decrypts a buffer from its position to its end of data, in place (the
// plaintext is never longer than the ciphertext).
OpcUa_StatusCode DecryptBuffer(OpcUa_CryptoProvider* provider, bool symmetric, OpcUa_Key* key, OpcUa_Key* iv,
                               OpcUa_UInt32 cipherBlock, OpcUa_Buffer* b)
{
    if (cipherBlock == 0)
    {
        return OpcUa_BadInternalError;
    }
    const OpcUa_UInt32 length = b->EndOfData - b->Position;
    // The decrypted result is copied back over the ciphertext, so an output longer than the input
    // is refused.
    const OpcUa_UInt32 room = length + cipherBlock;
    auto* plain = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(room));
    OpcUa_UInt32 outLength = 0;
    OpcUa_StatusCode status =
        plain == nullptr ? OpcUa_BadOutOfMemory
                         : OpcUa_SecureCrypto_Decrypt(provider, symmetric, b->Data + b->Position, length, key, iv, plain,
                                                      room, &outLength);
    if (OpcUa_IsGood(status) && outLength > length)
    {
        status = OpcUa_BadSecurityChecksFailed;
    }
    if (OpcUa_IsGood(status))
    {
        std::memcpy(b->Data + b->Position, plain, outLength);
        b->EndOfData = b->Position + outLength;
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "SecureStream->DecryptInputBuffer: Could not decrypt message!\n");
    }
    OpcUa_Memory_Free(plain);
    return status;
}

// The chunk of a transport stream that cannot hand its buffer over: copied
// from its first byte in reads of 4096 bytes, both positions then where the
// transport stream stood.
OpcUa_StatusCode CopyChunk(OpcUa_Stream* transport, OpcUa_Buffer* chunk)
{
    OpcUa_UInt32 chunkLength = 0;
    OpcUa_UInt32 position = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_Stream_GetPosition(transport, &position));
    if (OpcUa_IsBad(OpcUa_Stream_GetChunkLength(transport, &chunkLength)) || chunkLength == 0)
    {
        chunkLength = 4096;
    }
    // Rewinds to byte 0 so the copy holds the whole chunk, including headers already read. The old
    // position is then restored and becomes the copy's position, so parsing resumes where the
    // transport's reader stood.
    OpcUa_ReturnErrorIfBad(OpcUa_Stream_SetPosition(transport, 0));
    OpcUa_ReturnErrorIfBad(OpcUa_Buffer_Initialize(chunk, nullptr, 0, chunkLength, 0, OpcUa_True));
    OpcUa_StatusCode status = OpcUa_Good;
    for (;;)
    {
        OpcUa_Byte piece[4096];
        OpcUa_UInt32 count = sizeof(piece);
        status = OpcUa_Stream_Read(transport, piece, &count, nullptr, nullptr);
        if (count > 0 && (OpcUa_IsGood(status) || status == OpcUa_BadEndOfStream))
        {
            const OpcUa_StatusCode written = OpcUa_Buffer_Write(chunk, piece, count);
            if (OpcUa_IsBad(written))
            {
                status = written;
                break;
            }
        }
        // Running out of data ends the copy normally; any other failure, or a read of zero bytes,
        // stops it with that status.
        if (status == OpcUa_BadEndOfStream)
        {
            status = OpcUa_Good;
            break;
        }
        if (OpcUa_IsBad(status) || count == 0)
        {
            break;
        }
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_Stream_SetPosition(transport, position);
    }
    // A saved position beyond the copied bytes means the chunk was shorter than what had already
    // been read.
    if (OpcUa_IsGood(status) && position > chunk->EndOfData)
    {
        status = OpcUa_BadEndOfStream;
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Buffer_Clear(chunk);
        return status;
    }
    chunk->Position = position;
    return OpcUa_Good;
}

} // namespace

// Ciphertext length for a plaintext length: whole plain blocks rounded up, times the cipher block.
// Example: 300 bytes with RSA blocks of 214 plain and 256 cipher give 2 * 256 = 512. A result
// above 32 bits is refused. The IV parameter is unused.
OpcUa_StatusCode OpcUa_SecureStream_EncryptData(OpcUa_UInt32 length, OpcUa_CryptoProvider* pProvider, OpcUa_Key* pKey,
                                                OpcUa_Boolean bSymmetric, OpcUa_Key*, OpcUa_UInt32* pOutLength)
{
    if (pProvider == nullptr || pOutLength == nullptr || (!bSymmetric && pKey == nullptr))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 plain = 0;
    OpcUa_UInt32 cipher = 0;
    OpcUa_ReturnErrorIfBad(bSymmetric ? OpcUa_SecureCrypto_GetSymmetricBlockSizes(pProvider, &plain, &cipher)
                                      : OpcUa_SecureCrypto_GetAsymmetricBlockSizes(pProvider, pKey, &plain, &cipher));
    if (plain == 0)
    {
        return OpcUa_BadInternalError;
    }
    const OpcUa_UInt64 blocks = (static_cast<OpcUa_UInt64>(length) + plain - 1) / plain;
    if (blocks * cipher > 0xFFFFFFFFu)
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    *pOutLength = static_cast<OpcUa_UInt32>(blocks * cipher);
    return OpcUa_Good;
}

// Length after appending the signature, checked so the sum cannot pass 0xFFFFFFFF.
OpcUa_StatusCode OpcUa_SecureStream_SignData(OpcUa_UInt32 length, OpcUa_CryptoProvider* pProvider, OpcUa_Key* pKey,
                                             OpcUa_Boolean bSymmetric, OpcUa_UInt32* pOutLength)
{
    if (pProvider == nullptr || pOutLength == nullptr || (!bSymmetric && pKey == nullptr))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 size = 0;
    OpcUa_ReturnErrorIfBad(bSymmetric ? OpcUa_SecureCrypto_GetSymmetricSignatureSize(pProvider, &size)
                                      : OpcUa_SecureCrypto_GetAsymmetricSignatureSize(pProvider, pKey, &size));
    if (length > 0xFFFFFFFFu - size)
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    *pOutLength = length + size;
    return OpcUa_Good;
}

// Decrypts every stored chunk in place, each from its own position to its end; the first failure
// stops the loop and leaves later chunks untouched.
OpcUa_StatusCode OpcUa_SecureStream_DecryptInputBuffers(OpcUa_Stream* pStream, OpcUa_CryptoProvider* pProvider,
                                                        OpcUa_Key* pKey, OpcUa_Boolean bSymmetric, OpcUa_Key* pIV)
{
    OpcUa_SecureStream* ss = OpcUa_SecureStream_Get(pStream);
    if (ss == nullptr || pProvider == nullptr || pStream->Type != OpcUa_StreamType_Input)
    {
        return OpcUa_BadInvalidArgument;
    }
    for (OpcUa_UInt32 i = 0; i < ss->nBuffers; ++i)
    {
        OpcUa_ReturnErrorIfBad(DecryptBuffer(pProvider, bSymmetric, pKey, pIV, ss->CipherBlock, &ss->Buffers[i]));
    }
    return OpcUa_Good;
}

// Takes ownership of the transport stream (the caller's pointer is cleared) and replaces the
// previous one. Its chunk is detached or copied, then decrypted, verified and unpadded according
// to the mode. The 8-byte sequence header is read, and the chunk is stored as the next buffer.
// Every chunk of a message must carry the first chunk's request id.
OpcUa_StatusCode OpcUa_SecureStream_AppendInput(OpcUa_InputStream** ppTransportStream, OpcUa_InputStream* pSecureStream,
                                                OpcUa_Key* pVerificationKey, OpcUa_Key* pDecryptionKey, OpcUa_Key* pIV,
                                                OpcUa_CryptoProvider* pProvider)
{
    OpcUa_SecureStream* ss = Get(pSecureStream);
    if (ss == nullptr || ppTransportStream == nullptr || *ppTransportStream == nullptr ||
        pSecureStream->Type != OpcUa_StreamType_Input)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (ss->TransportStream != nullptr)
    {
        if (OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(ss->TransportStream); in != nullptr && !in->Closed)
        {
            (void)OpcUa_Stream_Close(ss->TransportStream);
        }
        OpcUa_Stream_Delete(&ss->TransportStream);
    }
    ss->TransportStream = *ppTransportStream;
    *ppTransportStream = nullptr;

    OpcUa_Buffer chunk{};
    OpcUa_StatusCode status = OpcUa_Stream_DetachBuffer(ss->TransportStream, &chunk, nullptr);
    // Transports that cannot hand over their buffer answer BadNotSupported; their bytes are copied
    // instead.
    if (status == OpcUa_BadNotSupported)
    {
        status = CopyChunk(ss->TransportStream, &chunk);
    }
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    // The chunk limit is checked only after the chunk is taken, so the rejected chunk's buffer is
    // cleared here.
    if (ss->nBuffers >= ss->nMaxBuffers)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning,
                    "OpcUa_SecureStream_AppendInput: %u max chunks per message exceeded! Close connection!\n",
                    ss->nMaxBuffers);
        OpcUa_Buffer_Clear(&chunk);
        return OpcUa_BadEncodingLimitsExceeded;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureStream_AppendInput: Appending buffer at index %u with data 0x%p!\n",
                ss->nBuffers, static_cast<void*>(chunk.Data));
    const bool symmetric = ss->eKind != OpcUa_SecureStream_Kind_OpenSecureChannel;
    // An OpenSecureChannel stream uses the provider it was created with; a symmetric stream uses
    // the provider passed in with each chunk.
    OpcUa_CryptoProvider* provider = symmetric ? pProvider : ss->Provider;
    switch (ss->SecurityMode)
    {
    case OpcUa_SecurityMode_None:
        break;
    case OpcUa_SecurityMode_Sign:
    case OpcUa_SecurityMode_SignAndEncrypt:
    {
        if (ss->SecurityMode == OpcUa_SecurityMode_SignAndEncrypt)
        {
            if (!symmetric)
            {
                // For an encrypted OpenSecureChannel chunk, the sender's thumbprint must start
                // with the thumbprint of our own certificate before anything is decrypted.
                OpcUa_ByteString thumb;
                OpcUa_ByteString_Initialize(&thumb);
                status = OpcUa_SecureCrypto_GetThumbprint(provider, ss->OwnCertificate, &thumb);
                if (OpcUa_IsGood(status) && thumb.Length < 1)
                {
                    status = OpcUa_Bad;
                }
                if (OpcUa_IsGood(status) &&
                    (ss->ReceivedThumbprint == nullptr || ss->ReceivedThumbprint->Length < thumb.Length ||
                     std::memcmp(ss->ReceivedThumbprint->Data, thumb.Data, static_cast<size_t>(thumb.Length)) != 0))
                {
                    OpcUa_Trace(OpcUa_TraceLevel_Info,
                                "OpcUa_SecureStream_AppendInput: Receiver certificate thumbprints do not match!\n");
                    status = OpcUa_BadCertificateRevoked;
                }
                OpcUa_ByteString_Clear(&thumb);
            }
            if (OpcUa_IsGood(status))
            {
                // Decryption starts at the chunk's position, that is after the security header,
                // which travels unencrypted.
                status = DecryptBuffer(provider, symmetric, symmetric ? pDecryptionKey : ss->PrivateKey,
                                       symmetric ? pIV : nullptr, ss->CipherBlock, &chunk);
            }
        }
        if (OpcUa_IsGood(status))
        {
            // Verification: the signature is the last signature-size bytes;
            // it covers everything from the message header on.
            if (chunk.EndOfData < chunk.Position + ss->SignatureSize)
            {
                status = OpcUa_BadInvalidArgument;
            }
            else
            {
                // The signed region runs from offset 0 to the start of the signature. After a good
                // check the signature is cut off, so the padding bytes come last.
                OpcUa_UInt32 signedLength = chunk.EndOfData - ss->SignatureSize;
                status = OpcUa_SecureCrypto_Verify(provider, symmetric, chunk.Data, signedLength,
                                                   symmetric ? pVerificationKey : &ss->PeerPublicKey,
                                                   chunk.Data + signedLength, ss->SignatureSize);
                // A signature that does not match is a failed security
                // check; any other failure of the primitive stays as it is.
                if (status == OpcUa_BadSignatureInvalid)
                {
                    status = OpcUa_BadSecurityChecksFailed;
                }
                if (OpcUa_IsGood(status))
                {
                    chunk.EndOfData = signedLength;
                }
            }
        }
        if (OpcUa_IsGood(status) && ss->SecurityMode == OpcUa_SecurityMode_SignAndEncrypt)
        {
            // Above a 256-byte cipher block the padding count takes two bytes, the high byte last;
            // otherwise one byte.
            const bool extra = ss->CipherBlock > 256;
            if (chunk.EndOfData < chunk.Position + 1 + (extra ? 1 : 0))
            {
                status = OpcUa_BadInvalidArgument;
            }
            else
            {
                OpcUa_UInt32 last = chunk.EndOfData - 1;
                OpcUa_UInt32 n = chunk.Data[last];
                OpcUa_UInt32 sizeBytes = 1;
                if (extra)
                {
                    n = (static_cast<OpcUa_UInt32>(chunk.Data[last]) << 8) | chunk.Data[last - 1];
                    sizeBytes = 2;
                }
                OpcUa_UInt32 firstPad = last + 1 - sizeBytes;
                // The padding plus the 8-byte sequence header must fit between the chunk's
                // position and the first size byte; a larger count means the chunk is malformed.
                if (static_cast<OpcUa_UInt64>(chunk.Position) + n + 8 > firstPad)
                {
                    status = OpcUa_BadInvalidArgument;
                }
                else
                {
                    // Every padding byte holds the low byte of the count.
                    for (OpcUa_UInt32 i = firstPad - n; i < firstPad; ++i)
                    {
                        if (chunk.Data[i] != static_cast<OpcUa_Byte>(n & 0xFF))
                        {
                            status = OpcUa_BadSecurityChecksFailed;
                            break;
                        }
                    }
                    if (OpcUa_IsGood(status) && !extra && chunk.Data[firstPad] != static_cast<OpcUa_Byte>(n))
                    {
                        status = OpcUa_BadSecurityChecksFailed;
                    }
                    // Padding and size bytes are cut off, leaving sequence header and body.
                    chunk.EndOfData = firstPad - n;
                }
            }
        }
        break;
    }
    default:
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_SecureStream_AppendInput: Invalid message security mode requested!\n");
        status = OpcUa_BadInvalidArgument;
        break;
    }
    // Every mode must leave at least the 8-byte sequence header.
    if (OpcUa_IsGood(status) && chunk.EndOfData < chunk.Position + 8)
    {
        status = OpcUa_BadDecodingError;
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Buffer_Clear(&chunk);
        return status;
    }
    OpcUa_UInt32 sequence = GetUInt32(chunk.Data + chunk.Position);
    OpcUa_UInt32 requestId = GetUInt32(chunk.Data + chunk.Position + 4);
    chunk.Position += 8;
    // The stored buffer is read-only from here on; its readable data starts after the sequence
    // header.
    chunk.MaxSize = 0;
    ss->LastSequenceNumber = sequence;
    ss->LastRequestId = requestId;
    // The first chunk fixes the message's request id; each later chunk is compared with it.
    if (ss->nBuffers == 0)
    {
        ss->RequestId = requestId;
    }
    else if (requestId != ss->RequestId)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureStream_AppendInput: Streams RID %u does not match received one: %u\n",
                    ss->RequestId, requestId);
        OpcUa_Buffer_Clear(&chunk);
        return OpcUa_BadRequestHeaderInvalid;
    }
    ss->Buffers[ss->nBuffers] = chunk;
    ss->nCurrentReadBuffer = ss->nBuffers;
    ss->nBuffers++;
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureStream_AppendInput: appended chunk with SN %u, RID %u\n", sequence,
                requestId);
    return OpcUa_Good;
}

// Consumes 8 bytes from the transport stream: the 4-byte type, which is matched on its first three
// characters only, and the size, which is read and dropped. The chunk-type character is not
// checked.
OpcUa_StatusCode OpcUa_SecureStream_CheckInputHeaderType(OpcUa_InputStream* pTransportStream,
                                                         OpcUa_SecureStream_InputType* pType)
{
    if (pTransportStream == nullptr || pType == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Byte type[4];
    OpcUa_UInt32 count = 4;
    OpcUa_ReturnErrorIfBad(OpcUa_Stream_Read(pTransportStream, type, &count, nullptr, nullptr));
    if (count != 4)
    {
        return OpcUa_BadDecodingError;
    }
    OpcUa_UInt32 size = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_UInt32_BinaryDecode(&size, pTransportStream));
    if (std::memcmp(type, "MSG", 3) == 0)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "SecureStream - CheckInputHeaderType - Common Service\n");
        *pType = OpcUa_SecureStream_InputType_Message;
    }
    else if (std::memcmp(type, "OPN", 3) == 0)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "SecureStream - CheckInputHeaderType - OpenSecureChannel Service\n");
        *pType = OpcUa_SecureStream_InputType_OpenSecureChannel;
    }
    else if (std::memcmp(type, "CLO", 3) == 0)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "SecureStream - CheckInputHeaderType - CloseSecureChannel Service\n");
        *pType = OpcUa_SecureStream_InputType_CloseSecureChannel;
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "SecureStream - CheckInputHeaderType - Unknown Service\n");
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureStream_DecodeSymmetricSecurityHeader(OpcUa_InputStream* pStream, OpcUa_UInt32* pChannelId,
                                                                  OpcUa_UInt32* pTokenId)
{
    if (pChannelId == nullptr || pTokenId == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Reads the channel id, then the token id, in wire order, straight after the 8-byte message
    // header.
    OpcUa_ReturnErrorIfBad(OpcUa_UInt32_BinaryDecode(pChannelId, pStream));
    return OpcUa_UInt32_BinaryDecode(pTokenId, pStream);
}

OpcUa_StatusCode OpcUa_SecureStream_DecodeAsymmetricSecurityHeader(OpcUa_InputStream* pStream, OpcUa_UInt32* pChannelId,
                                                                   OpcUa_String* pPolicyUri,
                                                                   OpcUa_ByteString* pSenderCertificate,
                                                                   OpcUa_ByteString* pReceiverThumbprint)
{
    if (pChannelId == nullptr || pPolicyUri == nullptr || pSenderCertificate == nullptr || pReceiverThumbprint == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Decoding stops at the first field that fails or exceeds its limit; fields already decoded
    // stay in the caller's variables.
    OpcUa_ReturnErrorIfBad(OpcUa_UInt32_BinaryDecode(pChannelId, pStream));
    OpcUa_ReturnErrorIfBad(OpcUa_String_BinaryDecode(pPolicyUri, kMaxPolicyUriLength, pStream));
    OpcUa_ReturnErrorIfBad(OpcUa_ByteString_BinaryDecode(pSenderCertificate, kMaxCertificateLength, pStream));
    return OpcUa_ByteString_BinaryDecode(pReceiverThumbprint, kMaxCertificateLength, pStream);
}

OpcUa_StatusCode OpcUa_SecureStream_DecodeSequenceHeader(OpcUa_InputStream* pStream, OpcUa_UInt32* pSequenceNumber,
                                                         OpcUa_UInt32* pRequestId)
{
    if (pSequenceNumber == nullptr || pRequestId == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_ReturnErrorIfBad(OpcUa_UInt32_BinaryDecode(pSequenceNumber, pStream));
    return OpcUa_UInt32_BinaryDecode(pRequestId, pStream);
}

OpcUa_StatusCode OpcUa_SecureStream_Rewind(OpcUa_InputStream* pStream)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pStream->Type != OpcUa_StreamType_Input)
    {
        return OpcUa_BadInvalidArgument;
    }
    ss->nCurrentReadBuffer = 0;
    ss->nAbsolutePosition = 0;
    return OpcUa_Good;
}

// The unread bytes from the current buffer to the last one, capped at 0xFFFFFFFF.
OpcUa_UInt32 OpcUa_SecureStream_Remaining(OpcUa_InputStream* pStream)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pStream->Type != OpcUa_StreamType_Input)
    {
        return 0;
    }
    OpcUa_UInt64 total = 0;
    for (OpcUa_UInt32 i = ss->nCurrentReadBuffer; i < ss->nBuffers; ++i)
    {
        total += ss->Buffers[i].EndOfData - ss->Buffers[i].Position;
    }
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<OpcUa_UInt32>(total);
}

OpcUa_StatusCode OpcUa_SecureStream_GetRemaining(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pRemaining == nullptr || pStream->Type != OpcUa_StreamType_Input ||
        pStream->GetRemaining != OpcUa_SecureStream_GetRemaining)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (ss->IsClosed)
    {
        return OpcUa_BadInvalidState;
    }
    *pRemaining = OpcUa_SecureStream_Remaining(pStream);
    return OpcUa_Good;
}

OpcUa_UInt32 OpcUa_SecureStream_ChunkCount(OpcUa_InputStream* pStream)
{
    OpcUa_SecureStream* ss = Get(pStream);
    return ss != nullptr ? ss->nBuffers : 0;
}

namespace
{

// Copies (or, with a NULL target, skips) up to *pCount bytes across the
// chunk buffers.
OpcUa_StatusCode Walk(OpcUa_SecureStream* ss, OpcUa_Byte* pTarget, OpcUa_UInt32* pCount)
{
    // Reads run on into the next buffer when one ends. Example: 10 and 5 bytes left in two buffers
    // with 12 wanted: 10 are taken, the walk advances, 2 more are taken, giving 12.
    OpcUa_UInt32 wanted = *pCount;
    OpcUa_UInt32 done = 0;
    while (done < wanted)
    {
        if (ss->nCurrentReadBuffer >= ss->nBuffers)
        {
            break;
        }
        OpcUa_Buffer* b = &ss->Buffers[ss->nCurrentReadBuffer];
        OpcUa_UInt32 avail = b->EndOfData - b->Position;
        OpcUa_UInt32 take = wanted - done < avail ? wanted - done : avail;
        if (take < wanted - done)
        {
            if (pTarget != nullptr)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug,
                            "OpcUa_SecureStream_Read: end of buffer reached: %u requested, %u available in buffer; need to skip)!\n",
                            wanted - done, avail);
            }
            else
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug,
                            "OpcUa_SecureStream_Skip: end of buffer reached: %u requested, %u available in buffer; need to skip)!\n",
                            wanted - done, avail);
            }
        }
        if (take > 0)
        {
            if (pTarget != nullptr)
            {
                std::memcpy(pTarget + done, b->Data + b->Position, take);
            }
            b->Position += take;
            done += take;
        }
        if (done < wanted)
        {
            // On the last stored buffer the walk stops short and returns BadEndOfStream with
            // *pCount set to the bytes actually moved.
            if (ss->nCurrentReadBuffer + 1 >= ss->nBuffers)
            {
                break;
            }
            ss->nCurrentReadBuffer++;
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureStream_Read: Buffer skip to index %u of %u!\n",
                        ss->nCurrentReadBuffer, ss->nBuffers);
        }
    }
    *pCount = done;
    ss->nAbsolutePosition += done;
    return done < wanted ? OpcUa_BadEndOfStream : OpcUa_Good;
}

} // namespace

// Reads never wait: the ready-to-read callback and its data are ignored.
OpcUa_StatusCode OpcUa_SecureStream_Read(OpcUa_InputStream* pStream, OpcUa_Byte* pTarget, OpcUa_UInt32* pCount,
                                         OpcUa_Stream_PfnOnReadyToRead*, OpcUa_Void*)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pTarget == nullptr || pCount == nullptr || pStream->Read != OpcUa_SecureStream_Read)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (ss->IsClosed)
    {
        return OpcUa_BadInvalidState;
    }
    return Walk(ss, pTarget, pCount);
}

OpcUa_StatusCode OpcUa_SecureStream_Close(OpcUa_Stream* pStream)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pStream->Close != OpcUa_SecureStream_Close)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (ss->IsClosed)
    {
        return OpcUa_BadInvalidState;
    }
    // An output stream sends its last chunk on close. The stream counts as closed even if that
    // flush fails, so later calls answer BadInvalidState.
    OpcUa_StatusCode status = OpcUa_Good;
    if (pStream->Type == OpcUa_StreamType_Output)
    {
        status = OpcUa_SecureStream_Flush(pStream, OpcUa_True);
    }
    ss->IsClosed = OpcUa_True;
    return status;
}

OpcUa_Void OpcUa_SecureStream_Delete(OpcUa_Stream** ppStream)
{
    if (ppStream == nullptr || *ppStream == nullptr)
    {
        return;
    }
    OpcUa_SecureStream* ss = Get(*ppStream);
    if (ss != nullptr)
    {
        FreeStream(ss);
    }
    *ppStream = nullptr;
}

OpcUa_StatusCode OpcUa_SecureStream_GetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pPosition == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pPosition = pStream->Type == OpcUa_StreamType_Input ? ss->nAbsolutePosition : ss->Buffers[0].Position;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureStream_SetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pStream->Type == OpcUa_StreamType_Output)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureStream_SetPosition: Owner tried to seek in output stream!\n");
        return OpcUa_BadInvalidState;
    }
    if (ss->IsClosed)
    {
        return OpcUa_BadInvalidState;
    }
    // Moving forward skips through Walk. Moving back works only within the first buffer; any other
    // backward seek is refused.
    if (position >= ss->nAbsolutePosition)
    {
        OpcUa_UInt32 count = position - ss->nAbsolutePosition;
        return Walk(ss, nullptr, &count);
    }
    OpcUa_UInt32 back = ss->nAbsolutePosition - position;
    if (ss->nCurrentReadBuffer == 0 && ss->nBuffers > 0 && ss->Buffers[0].Position >= back)
    {
        ss->Buffers[0].Position -= back;
        ss->nAbsolutePosition = position;
        return OpcUa_Good;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureStream_SetPosition: Owner tried to seek backward! Not supported!\n");
    return OpcUa_BadInvalidArgument;
}

OpcUa_StatusCode OpcUa_SecureStream_GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pLength == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // For input this is the unread total; for output, the bytes still free before BodyRoom in the
    // current chunk.
    if (pStream->Type == OpcUa_StreamType_Input)
    {
        *pLength = OpcUa_SecureStream_Remaining(pStream);
        return OpcUa_Good;
    }
    *pLength = ss->BodyRoom > ss->Buffers[0].Position ? ss->BodyRoom - ss->Buffers[0].Position : 0;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureStream_DetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer, OpcUa_Boolean* pMoreData)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Hands over the first buffer that holds data and zeroes its slot. *pMoreData tells whether
    // any later slot still holds data.
    for (OpcUa_UInt32 i = 0; i < ss->nMaxBuffers; ++i)
    {
        if (ss->Buffers[i].Data != nullptr)
        {
            *pBuffer = ss->Buffers[i];
            std::memset(&ss->Buffers[i], 0, sizeof(OpcUa_Buffer));
            if (pMoreData != nullptr)
            {
                *pMoreData = OpcUa_False;
                for (OpcUa_UInt32 j = i + 1; j < ss->nMaxBuffers; ++j)
                {
                    if (ss->Buffers[j].Data != nullptr)
                    {
                        *pMoreData = OpcUa_True;
                        break;
                    }
                }
            }
            return OpcUa_Good;
        }
    }
    return OpcUa_BadNotFound;
}

OpcUa_StatusCode OpcUa_SecureStream_AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer)
{
    OpcUa_SecureStream* ss = Get(pStream);
    if (ss == nullptr || pBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pStream->Type != OpcUa_StreamType_Output)
    {
        return OpcUa_BadNotSupported;
    }
    // Output only. The current chunk buffer is cleared and the given one takes its place; zeroing
    // the caller's record moves ownership to this stream.
    OpcUa_Buffer_Clear(&ss->Buffers[0]);
    ss->Buffers[0] = *pBuffer;
    std::memset(pBuffer, 0, sizeof(*pBuffer));
    return OpcUa_Good;
}
