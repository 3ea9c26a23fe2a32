// OpcUa_SecureStream: the secure conversation chunks over a transport stream.
//
// Output: takes the encoded bytes of one request, cuts them into chunks that
// fit the transport's chunk length, gives each chunk its headers, sequence
// number, padding and signature, encrypts it as the mode asks, and hands it
// to the transport stream (or, while earlier data wait, to the channel's
// output queue). Holds the channel's write mutex from its first flush to its
// last, so chunks of different messages never interleave.
//
// Input: collects the chunks of one response, checks and strips their
// security and reads the message across all chunks as one stream.
//
// Symmetric chunk (MSG, CLO): "MSG"/"CLO", chunk letter, UInt32 size,
// channel id, token id, sequence number, request id, body, footer.
// Asymmetric (OPN): "OPN", letter, size, channel id, policy URI (String),
// sender certificate, receiver thumbprint (ByteStrings), sequence number,
// request id, body, footer. Footer: None none; Sign the signature;
// SignAndEncrypt padding (n + 1 bytes of n, one more byte of n >> 8 when the
// cipher block exceeds 256) then the signature; encryption covers the
// sequence number to the end of the signature.
#pragma once

#include "opcua_key.h"
#include "opcua_securechannel.h"
#include "opcua_stream.h"

inline constexpr OpcUa_UInt32 OpcUa_SecureStream_SanityCheck = 0x725BED4F;

// What a stream carries.
enum OpcUa_SecureStream_Kind : OpcUa_UInt32
{
    OpcUa_SecureStream_Kind_SymmetricInput = 0,
    OpcUa_SecureStream_Kind_SymmetricOutput = 1,
    OpcUa_SecureStream_Kind_OpenSecureChannel = 2,
    OpcUa_SecureStream_Kind_Abort = 3
};

// Message kinds of output streams.
enum OpcUa_SecureStream_MessageType : OpcUa_UInt32
{
    OpcUa_SecureStream_MessageType_Message = 1,           // MSG
    OpcUa_SecureStream_MessageType_OpenSecureChannel = 2, // OPN
    OpcUa_SecureStream_MessageType_CloseSecureChannel = 3 // CLO
};

// Message kinds of received chunks.
enum OpcUa_SecureStream_InputType : OpcUa_UInt32
{
    OpcUa_SecureStream_InputType_OpenSecureChannel = 0,
    OpcUa_SecureStream_InputType_CloseSecureChannel = 1,
    OpcUa_SecureStream_InputType_Message = 2
};

struct OpcUa_SecureStream
{
    OpcUa_UInt32                   SanityCheck;
    OpcUa_UInt32                   uFlushNumber;        // chunks sent
    OpcUa_Stream*                  TransportStream;     // owned
    OpcUa_Boolean                  IsClosed;
    OpcUa_Boolean                  HoldsWriteMutex;
    OpcUa_Buffer*                  Buffers;
    OpcUa_UInt32                   nBuffers;
    OpcUa_UInt32                   nMaxBuffers;
    OpcUa_UInt32                   nCurrentReadBuffer;
    OpcUa_UInt32                   nAbsolutePosition;   // bytes read (input)
    OpcUa_UInt32                   RequestId;
    OpcUa_UInt32                   SecureChannelId;
    OpcUa_SecureChannel*           SecureChannel;
    OpcUa_CryptoProvider*          Provider;            // OPN streams (borrowed)
    OpcUa_SecureStream_Kind        eKind;
    OpcUa_SecureStream_MessageType eMessageType;
    // OPN streams: the peer's certificate (borrowed), our private key
    // (borrowed), the two public keys (owned), the received thumbprint
    // (borrowed, input).
    OpcUa_ByteString*              ServerCertificate;
    OpcUa_Key*                     PrivateKey;
    OpcUa_Key                      OwnPublicKey;
    OpcUa_Key                      PeerPublicKey;
    OpcUa_ByteString*              OwnCertificate;
    OpcUa_ByteString*              ReceivedThumbprint;
    OpcUa_UInt32                   SecurityMode;
    OpcUa_UInt32                   BodyRoom;            // highest position the body may reach
    OpcUa_UInt32                   HeaderEnd;           // position after the sequence header
    OpcUa_UInt32                   PlainBlock;
    OpcUa_UInt32                   CipherBlock;
    OpcUa_UInt32                   SignatureSize;
    OpcUa_UInt32                   LastSequenceNumber;  // input: of the chunk appended last
    OpcUa_UInt32                   LastRequestId;       // input: of the chunk appended last
    OpcUa_Stream                   Stream;              // Stream.Handle points here
};

// The record behind a secure stream, or NULL.
OpcUa_SecureStream* OpcUa_SecureStream_Get(OpcUa_Stream* pStream);

// ---- output ----

// A MSG (kind Message) or CLO output stream for `requestId` over the
// transport output stream (which the secure stream owns from here on, also
// when this fails). BadInvalidArgument, BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_CreateOutput(OpcUa_Stream* pTransportStream,
                                                               OpcUa_SecureStream_MessageType eMessageType,
                                                               OpcUa_UInt32 requestId,
                                                               OpcUa_SecureChannel* pChannel,
                                                               OpcUa_OutputStream** ppStream);
// An OPN output stream. securityMode is the OPN's (None, or SignAndEncrypt
// for every secured policy). Secured: client certificate, the sender
// certificate written to the header, private key, server certificate and
// thumbprint are required.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_CreateOpenSecureChannelOutput(
    OpcUa_Stream* pTransportStream, OpcUa_SecureChannel* pChannel, OpcUa_UInt32 requestId,
    OpcUa_String* pSecurityPolicyUri, OpcUa_UInt32 securityMode, OpcUa_CryptoProvider* pProvider,
    OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pSenderCertificate, OpcUa_Key* pClientPrivateKey,
    OpcUa_ByteString* pServerCertificate, OpcUa_ByteString* pReceiverThumbprint, OpcUa_OutputStream** ppStream);

// Turns a stream that has sent chunks into an abort chunk with (status,
// reason) as its body; the next Close sends it.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_MakeAbort(OpcUa_Stream* pStream, OpcUa_StatusCode uStatus,
                                                            const OpcUa_String* sReason);

// ---- input ----

// A symmetric (MSG, CLO) input stream of at most maxChunks chunks.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_CreateInput(OpcUa_CryptoProvider* pProvider,
                                                              OpcUa_UInt32 securityMode, OpcUa_UInt32 maxChunks,
                                                              OpcUa_InputStream** ppStream);
// An OPN input stream. Secured modes take the own certificate and private
// key (decryption, thumbprint check) and the sender's certificate
// (signature check).
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_CreateOpenSecureChannelInput(
    OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 securityMode, OpcUa_ByteString* pOwnCertificate,
    OpcUa_Key* pOwnPrivateKey, OpcUa_ByteString* pSenderCertificate, OpcUa_ByteString* pReceivedThumbprint,
    OpcUa_UInt32 maxChunks, OpcUa_InputStream** ppStream);

// Appends the chunk of the transport input stream (positioned after the
// security header; taken from the caller: *ppTransportStream NULL) to the
// secure stream: chunk limit (BadEncodingLimitsExceeded), thumbprint,
// decryption, signature (BadSecurityChecksFailed), padding, then the
// sequence header: the request id must match the first chunk's
// (BadRequestHeaderInvalid). LastSequenceNumber and LastRequestId are set
// once the sequence header is read (also when the request id mismatches).
// The chunk buffer is taken over from the transport stream; one that cannot
// hand it over (DetachBuffer BadNotSupported) is copied instead.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_AppendInput(OpcUa_InputStream** ppTransportStream,
                                                              OpcUa_InputStream* pSecureStream,
                                                              OpcUa_Key* pVerificationKey,
                                                              OpcUa_Key* pDecryptionKey, OpcUa_Key* pIV,
                                                              OpcUa_CryptoProvider* pProvider);

// Header readers over a transport input stream at its position.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_CheckInputHeaderType(OpcUa_InputStream* pTransportStream,
                                                                       OpcUa_SecureStream_InputType* pType);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_DecodeSymmetricSecurityHeader(OpcUa_InputStream* pStream,
                                                                                OpcUa_UInt32* pChannelId,
                                                                                OpcUa_UInt32* pTokenId);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_DecodeAsymmetricSecurityHeader(OpcUa_InputStream* pStream,
                                                                                 OpcUa_UInt32* pChannelId,
                                                                                 OpcUa_String* pPolicyUri,
                                                                                 OpcUa_ByteString* pSenderCertificate,
                                                                                 OpcUa_ByteString* pReceiverThumbprint);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_DecodeSequenceHeader(OpcUa_InputStream* pStream,
                                                                       OpcUa_UInt32* pSequenceNumber,
                                                                       OpcUa_UInt32* pRequestId);

// Makes the first chunk current again, so the decoder reads the body from
// its first byte.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_Rewind(OpcUa_InputStream* pStream);
// Bytes an input stream still holds from its position to the end of its
// last chunk.
OpcUa_UInt32 OpcUa_SecureStream_Remaining(OpcUa_InputStream* pStream);
// GetRemaining slot of input streams: OpcUa_SecureStream_Remaining, so the
// decoder checks declared lengths against the bytes really there.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_GetRemaining(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining);
// Chunks an input stream holds.
OpcUa_UInt32 OpcUa_SecureStream_ChunkCount(OpcUa_InputStream* pStream);

// Slot functions.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_Read(OpcUa_InputStream* pStream, OpcUa_Byte* pTarget,
                                                       OpcUa_UInt32* pCount, OpcUa_Stream_PfnOnReadyToRead* pfn,
                                                       OpcUa_Void* pData);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_Write(OpcUa_OutputStream* pStream, const OpcUa_Byte* pBuffer,
                                                        OpcUa_UInt32 count);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_Flush(OpcUa_OutputStream* pStream, OpcUa_Boolean lastCall);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_Close(OpcUa_Stream* pStream);
OpcUa_Void OpcUa_SecureStream_Delete(OpcUa_Stream** ppStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_GetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_SetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_DetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer,
                                                               OpcUa_Boolean* pMoreData);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer);

// Body room of a chunk of length L (OpcUa_SecureStream_SetChunkBodySize's
// rule), exposed for tests: None L; Sign L - signature; SignAndEncrypt
// p + ((L - p) / cipher) * plain - signature - padding bytes, p = header
// end - 8.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_ComputeBodyRoom(OpcUa_UInt32 securityMode, OpcUa_UInt32 chunkLength,
                                                                  OpcUa_UInt32 headerEnd, OpcUa_UInt32 plainBlock,
                                                                  OpcUa_UInt32 cipherBlock,
                                                                  OpcUa_UInt32 signatureSize, OpcUa_UInt32* pRoom);

// ---- sizes and whole-message steps ----

// The ciphertext length of `length` bytes under the provider's symmetric
// cipher, or its asymmetric one with the public key `pKey` (whole blocks).
// BadInvalidArgument; the provider's failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_EncryptData(OpcUa_UInt32 length, OpcUa_CryptoProvider* pProvider,
                                                              OpcUa_Key* pKey, OpcUa_Boolean bSymmetric,
                                                              OpcUa_Key* pIV, OpcUa_UInt32* pOutLength);
// `length` plus the signature length of the provider (symmetric, or
// asymmetric with the key `pKey`). BadInvalidArgument; the provider's failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_SignData(OpcUa_UInt32 length, OpcUa_CryptoProvider* pProvider,
                                                           OpcUa_Key* pKey, OpcUa_Boolean bSymmetric,
                                                           OpcUa_UInt32* pOutLength);
// Decrypts every chunk buffer of an input stream in turn, each from its
// position to its end of data, in place. The first failure is returned
// (the buffers before it stay decrypted).
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureStream_DecryptInputBuffers(OpcUa_Stream* pStream,
                                                                      OpcUa_CryptoProvider* pProvider, OpcUa_Key* pKey,
                                                                      OpcUa_Boolean bSymmetric, OpcUa_Key* pIV);
