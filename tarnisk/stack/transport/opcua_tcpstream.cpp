/*
 * Implements the TCP input and output streams of the UA TCP transport, filling each stream's
 * function table with the functions below. An input stream receives one chunk at a time through
 * DataReady or DataReadyFrom, a state machine that goes from New to Header (read the header and
 * classify it with CheckHeaderType) to Body (grow the buffer to the declared length and read the
 * rest) to Complete. After that, Read, GetRemaining and DetachBuffer consume the chunk from just
 * past the header. An output stream gathers written bytes in one chunk-sized buffer: Write flushes
 * full chunks of non-secure-channel streams, Flush patches the header and writes to the socket,
 * and Close sends the last chunk. Every entry point finds its record through the stream handle and
 * its sanity value, so both kinds share Close, Delete and the position and buffer functions.
 */
#include "opcua_tcpstream.h"

#include <cstring>

#include "opcua_memory.h"
#include "opcua_trace.h"

namespace
{

// Returns the output record only when the value at the handle matches the output sanity constant.
// A null stream, a null handle or an input stream gives nullptr, which callers either turn into
// BadInvalidArgument or answer by trying the input kind.
OpcUa_TcpOutputStream* GetOutput(OpcUa_Stream* pStream)
{
    if (pStream == nullptr || pStream->Handle == nullptr)
    {
        return nullptr;
    }
    auto* out = static_cast<OpcUa_TcpOutputStream*>(pStream->Handle);
    return out->SanityCheck == OpcUa_TcpOutputStream_SanityCheck ? out : nullptr;
}

// Stores v least significant byte first, so 0x00000100 becomes 00 01 00 00. GetUInt32 below
// reverses this, and both serve the length field at bytes 4 to 7 of a chunk header.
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

// Adapts OpcUa_P_Socket_Read to the read-source signature, so DataReady runs the same state
// machine as DataReadyFrom with the stream's own socket as the source.
OpcUa_StatusCode SocketSource(OpcUa_Void* pSource, OpcUa_Byte* target, OpcUa_UInt32 count, OpcUa_UInt32* pRead)
{
    return OpcUa_P_Socket_Read(static_cast<OpcUa_Socket>(pSource), target, count, pRead);
}

// Reads up to `wanted` bytes behind what the buffer holds. GoodCallAgain
// when the source has nothing now.
OpcUa_StatusCode ReadSocket(OpcUa_TcpInputStream* in, OpcUa_TcpStream_PfnReadSource* read, OpcUa_Void* source,
                            OpcUa_UInt32 wanted, OpcUa_UInt32* pRead)
{
    *pRead = 0;
    // Reads behind EndOfData, so the bytes kept from earlier partial reads stay in place and are
    // completed.
    OpcUa_StatusCode status = read(source, in->Buffer.Data + in->Buffer.EndOfData, wanted, pRead);
    // A source that reports more bytes than were asked for is refused before EndOfData moves.
    if (OpcUa_IsGood(status) && *pRead > wanted)
    {
        return OpcUa_BadInternalError;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpStream_DataReady: Read %u bytes.\n", *pRead);
    // A source with nothing to give now is not an error: GoodCallAgain is returned with EndOfData
    // unchanged, and the stream's state resumes on the next call.
    if (status == OpcUa_BadWouldBlock)
    {
        return OpcUa_GoodCallAgain;
    }
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    // A short read still returns Good; callers compare EndOfData with what they need and ask
    // again.
    in->Buffer.EndOfData += *pRead;
    return OpcUa_Good;
}

} // namespace

// Works like GetOutput, but for input records. Close, Delete, GetPosition and the others try this
// first and fall back to GetOutput, so the sanity value alone decides which kind a stream is.
OpcUa_TcpInputStream* OpcUa_TcpStream_GetInput(OpcUa_Stream* pStream)
{
    if (pStream == nullptr || pStream->Handle == nullptr)
    {
        return nullptr;
    }
    auto* in = static_cast<OpcUa_TcpInputStream*>(pStream->Handle);
    return in->SanityCheck == OpcUa_TcpInputStream_SanityCheck ? in : nullptr;
}

// Only sets up the record: no buffer is allocated until the first DataReady sees the state New
// that the memset left. BufferSize is the largest chunk the stream accepts, not an allocation
// size.
OpcUa_StatusCode OpcUa_TcpStream_CreateInput(OpcUa_Socket socket, OpcUa_UInt32 bufferSize,
                                             OpcUa_InputStream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    auto* in = static_cast<OpcUa_TcpInputStream*>(OpcUa_Memory_Alloc(sizeof(OpcUa_TcpInputStream)));
    OpcUa_ReturnErrorIfAllocFailed(in);
    std::memset(in, 0, sizeof(*in));
    in->SanityCheck = OpcUa_TcpInputStream_SanityCheck;
    in->Socket = socket;
    in->BufferSize = bufferSize;
    in->Stream.Type = OpcUa_StreamType_Input;
    in->Stream.Handle = in;
    in->Stream.GetPosition = OpcUa_TcpStream_GetPosition;
    in->Stream.SetPosition = OpcUa_TcpStream_SetPosition;
    in->Stream.GetChunkLength = OpcUa_TcpStream_GetChunkLength;
    in->Stream.DetachBuffer = OpcUa_TcpStream_DetachBuffer;
    in->Stream.AttachBuffer = OpcUa_TcpStream_AttachBuffer;
    in->Stream.Close = OpcUa_TcpStream_Close;
    in->Stream.Delete = OpcUa_TcpStream_Delete;
    in->Stream.Read = OpcUa_TcpStream_Read;
    in->Stream.GetRemaining = OpcUa_TcpStream_GetRemaining;
    *ppStream = &in->Stream;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_TcpStream_CreateOutput(OpcUa_Socket socket, OpcUa_TcpStream_MessageType eType,
                                              OpcUa_Byte** ppData, OpcUa_UInt32 chunkSize,
                                              OpcUa_TcpStream_PfnNotifyDisconnect* pfnDisconnect,
                                              OpcUa_Void* pDisconnectData, OpcUa_UInt32 maxChunkCount,
                                              OpcUa_OutputStream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    // Every type except SecureChannel gets a buffer here. A SecureChannel stream starts with no
    // data, so its Flush and Close send nothing until AttachBuffer gives it one.
    const bool own = eType != OpcUa_TcpStream_MessageType_SecureChannel;
    if (eType != OpcUa_TcpStream_MessageType_Unknown && eType != OpcUa_TcpStream_MessageType_Hello &&
        eType != OpcUa_TcpStream_MessageType_Acknowledge && eType != OpcUa_TcpStream_MessageType_Error &&
        eType != OpcUa_TcpStream_MessageType_SecureChannel)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Caller memory, when offered, must be real: a non-null ppData that points at null is refused.
    // SecureChannel streams do not use ppData.
    if (ppData != nullptr && *ppData == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // A chunkSize below OpcUa_TcpStream_HeaderLength is refused for buffered types, so their chunk
    // can hold a header.
    if (own && (chunkSize < OpcUa_TcpStream_HeaderLength))
    {
        return OpcUa_BadInvalidArgument;
    }
    // Without caller memory, the chunk lives in the same allocation right after the record (out +
    // 1), so the one OpcUa_Memory_Free in Delete releases both.
    OpcUa_UInt32 extra = (own && ppData == nullptr) ? chunkSize : 0;
    auto* out = static_cast<OpcUa_TcpOutputStream*>(OpcUa_Memory_Alloc(sizeof(OpcUa_TcpOutputStream) + extra));
    OpcUa_ReturnErrorIfAllocFailed(out);
    std::memset(out, 0, sizeof(*out));
    out->SanityCheck = OpcUa_TcpOutputStream_SanityCheck;
    out->MessageType = eType;
    out->Socket = socket;
    out->ChunkSize = chunkSize;
    // A MaxNoOfFlushes of 0 means Flush applies no chunk limit.
    out->MaxNoOfFlushes = maxChunkCount;
    out->NotifyDisconnect = pfnDisconnect;
    out->NotifyDisconnectData = pDisconnectData;
    if (own)
    {
        OpcUa_Byte* data = ppData != nullptr ? *ppData : reinterpret_cast<OpcUa_Byte*>(out + 1);
        (void)OpcUa_Buffer_Initialize(&out->Buffer, data, 0, chunkSize, chunkSize, OpcUa_False);
    }
    else
    {
        (void)OpcUa_Buffer_Initialize(&out->Buffer, nullptr, 0, chunkSize, chunkSize, OpcUa_False);
    }
    out->Stream.Type = OpcUa_StreamType_Output;
    out->Stream.Handle = out;
    out->Stream.GetPosition = OpcUa_TcpStream_GetPosition;
    out->Stream.SetPosition = OpcUa_TcpStream_SetPosition;
    out->Stream.GetChunkLength = OpcUa_TcpStream_GetChunkLength;
    out->Stream.DetachBuffer = OpcUa_TcpStream_DetachBuffer;
    out->Stream.AttachBuffer = OpcUa_TcpStream_AttachBuffer;
    out->Stream.Close = OpcUa_TcpStream_Close;
    out->Stream.Delete = OpcUa_TcpStream_Delete;
    out->Stream.Write = OpcUa_TcpStream_Write;
    out->Stream.Flush = OpcUa_TcpStream_Flush;

    // Hello, Acknowledge and Error streams start with four type letters and a four-byte
    // placeholder that Flush overwrites with the chunk length. Unknown streams get no header here,
    // yet Flush still rewrites bytes 3 to 7 of them, so the first eight bytes written to one take
    // the header's place.
    const char* head = nullptr;
    OpcUa_UInt32 placeholder = 0;
    switch (eType)
    {
    case OpcUa_TcpStream_MessageType_Hello: head = "HELF"; placeholder = 0xFFFFFFFF; break;
    case OpcUa_TcpStream_MessageType_Acknowledge: head = "ACKF"; placeholder = 0xAAAAAAAA; break;
    case OpcUa_TcpStream_MessageType_Error: head = "ERRF"; placeholder = 0; break;
    default: break;
    }
    if (head != nullptr)
    {
        OpcUa_Byte header[8];
        std::memcpy(header, head, 4);
        PutUInt32(header + 4, placeholder);
        (void)OpcUa_Buffer_Write(&out->Buffer, header, 8);
    }
    *ppStream = &out->Stream;
    return OpcUa_Good;
}

// Classifies the chunk from the bytes read so far and may be called again as more arrive. Each
// call resets MessageType to Unknown and State to Header, then returns GoodCallAgain below 4 bytes
// (type unknown) or below 8 bytes (type set, length not yet read).
OpcUa_StatusCode OpcUa_TcpStream_CheckHeaderType(OpcUa_TcpInputStream* in)
{
    OpcUa_ReturnErrorIfArgumentNull(in);
    const OpcUa_Byte* d = in->Buffer.Data;
    OpcUa_UInt32 have = in->Buffer.EndOfData;
    in->MessageType = OpcUa_TcpStream_MessageType_Unknown;
    in->State = OpcUa_TcpStream_ReadState_Header;
    if (have < 4)
    {
        return OpcUa_GoodCallAgain;
    }
    struct Word
    {
        char first;
        const char* text;
        OpcUa_UInt32 compare;
        OpcUa_TcpStream_MessageType type;
    };
    // Entries are matched on the first byte only, then `compare` bytes are checked. That is all
    // four letters for Hello and Acknowledge and three for the secure channel types, whose fourth
    // byte is the chunk letter. Error gets no check beyond its first byte.
    static const Word table[] = {
        {'H', "HELF", 4, OpcUa_TcpStream_MessageType_Hello},
        {'A', "ACKF", 4, OpcUa_TcpStream_MessageType_Acknowledge},
        {'E', "", 0, OpcUa_TcpStream_MessageType_Error},
        {'M', "MSG", 3, OpcUa_TcpStream_MessageType_SecureChannel},
        {'O', "OPN", 3, OpcUa_TcpStream_MessageType_SecureChannel},
        {'C', "CLO", 3, OpcUa_TcpStream_MessageType_SecureChannel},
    };
    const Word* match = nullptr;
    for (const Word& w : table)
    {
        if (d[0] == static_cast<OpcUa_Byte>(w.first))
        {
            match = &w;
            break;
        }
    }
    if (match == nullptr)
    {
        // An unknown first letter gives BadDecodingError, while a known first letter followed by
        // the wrong letters gives BadEncodingError.
        return OpcUa_BadDecodingError;
    }
    if (std::memcmp(d, match->text, match->compare) != 0)
    {
        return OpcUa_BadEncodingError;
    }
    in->IsAbort = OpcUa_False;
    // Hello, Acknowledge and Error are always treated as final, whatever their fourth byte. For
    // secure channel chunks, F means final, C intermediate, A final and abort, and any other
    // letter BadDecodingError; MSGC, for example, gives SecureChannel with IsFinal false.
    if (match->type != OpcUa_TcpStream_MessageType_SecureChannel)
    {
        in->IsFinal = OpcUa_True;
    }
    else if (d[3] == 'F')
    {
        in->IsFinal = OpcUa_True;
    }
    else if (d[3] == 'C')
    {
        in->IsFinal = OpcUa_False;
    }
    else if (d[3] == 'A')
    {
        in->IsFinal = OpcUa_True;
        in->IsAbort = OpcUa_True;
    }
    else
    {
        return OpcUa_BadDecodingError;
    }
    in->MessageType = match->type;
    if (have < 8)
    {
        return OpcUa_GoodCallAgain;
    }
    // The length is read little-endian, and Position 8 leaves readers just past the header.
    in->MessageLength = GetUInt32(d + 4);
    in->Buffer.Position = 8;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_TcpStream_DataReady(OpcUa_InputStream* pStream)
{
    OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream);
    if (in == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return OpcUa_TcpStream_DataReadyFrom(pStream, SocketSource, in->Socket);
}

// Advances one chunk's state machine as far as the available data allows and keeps its place in
// the record. The owner therefore calls it on each readable event until it returns Good (chunk
// complete); GoodCallAgain means wait for more. Example with an 8-byte header: a chunk declaring
// 100 bytes, where the header and then 50 body bytes arrive, leaves EndOfData at 58 and returns
// GoodCallAgain. The next call asks for the remaining 42 bytes.
OpcUa_StatusCode OpcUa_TcpStream_DataReadyFrom(OpcUa_InputStream* pStream, OpcUa_TcpStream_PfnReadSource* pfnRead,
                                               OpcUa_Void* pSource)
{
    OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream);
    // A closed stream, including one emptied by DetachBuffer, takes no more data.
    if (in == nullptr || in->Closed || pfnRead == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 wanted = 0;
    if (in->State == OpcUa_TcpStream_ReadState_New)
    {
        // The limit must at least hold a header, or no chunk could ever complete.
        if (in->BufferSize < OpcUa_TcpStream_HeaderLength)
        {
            return OpcUa_BadInvalidArgument;
        }
        // Room for the header only: its size field tells how much the chunk
        // needs. Reads fill the bytes in order and readers stop at the end
        // of data, so nothing is zeroed.
        auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(OpcUa_TcpStream_HeaderLength));
        OpcUa_ReturnErrorIfAllocFailed(data);
        (void)OpcUa_Buffer_Initialize(&in->Buffer, data, 0, OpcUa_TcpStream_HeaderLength, OpcUa_TcpStream_HeaderLength,
                                      OpcUa_True);
        in->State = OpcUa_TcpStream_ReadState_Header;
    }
    if (in->State == OpcUa_TcpStream_ReadState_Header)
    {
        // Asks only for the header's missing bytes, so no body byte is read before the body length
        // is known.
        wanted = OpcUa_TcpStream_HeaderLength - in->Buffer.EndOfData;
        OpcUa_UInt32 got = 0;
        OpcUa_StatusCode status = ReadSocket(in, pfnRead, pSource, wanted, &got);
        if (status != OpcUa_Good)
        {
            return status;
        }
        // While the header is incomplete, CheckHeaderType returns GoodCallAgain, which is passed
        // up with the state left at Header.
        status = OpcUa_TcpStream_CheckHeaderType(in);
        if (status != OpcUa_Good)
        {
            return status;
        }
        in->State = OpcUa_TcpStream_ReadState_Body;
        // A declared length shorter than the header bytes already held is refused.
        if (in->MessageLength < in->Buffer.EndOfData)
        {
            return OpcUa_BadInvalidArgument;
        }
    }
    if (in->State == OpcUa_TcpStream_ReadState_Body)
    {
        // A declared size beyond the buffer is refused before any body byte
        // is read, so a hostile size costs nothing.
        if (in->MessageLength > in->BufferSize)
        {
            return OpcUa_BadRequestTooLarge;
        }
        // The buffer grows once, to exactly the declared length, and the ReAlloc keeps the header
        // bytes already read.
        if (in->Buffer.Size < in->MessageLength)
        {
            auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_ReAlloc(in->Buffer.Data, in->MessageLength));
            OpcUa_ReturnErrorIfAllocFailed(data);
            in->Buffer.Data = data;
            in->Buffer.Size = in->MessageLength;
            in->Buffer.BlockSize = in->MessageLength;
            in->Buffer.MaxSize = in->MessageLength;
        }
        // wanted is 0 for a chunk that is only a header, which then completes at once.
        wanted = in->MessageLength - in->Buffer.EndOfData;
        if (wanted > 0)
        {
            OpcUa_UInt32 got = 0;
            OpcUa_StatusCode status = ReadSocket(in, pfnRead, pSource, wanted, &got);
            if (status != OpcUa_Good)
            {
                return status;
            }
            OpcUa_Trace(OpcUa_TraceLevel_Debug,
                        "OpcUa_TcpStream_DataReady: total %d bytes (%d last) of %d (w/o header) received.\n",
                        static_cast<int>(in->Buffer.EndOfData), static_cast<int>(got),
                        static_cast<int>(in->MessageLength - 8));
            if (in->Buffer.EndOfData < in->MessageLength)
            {
                return OpcUa_GoodCallAgain;
            }
        }
        in->State = OpcUa_TcpStream_ReadState_Complete;
        in->Buffer.Position = 8;
        return OpcUa_Good;
    }
    // Asking again for a completed chunk only rewinds Position to the first byte after the header.
    if (in->State == OpcUa_TcpStream_ReadState_Complete)
    {
        in->Buffer.Position = 8;
        return OpcUa_Good;
    }
    return OpcUa_BadInternalError;
}

// The ready-to-read callback and its data are ignored; bytes come straight from the received
// chunk. The function-table check refuses a stream whose Read slot holds another implementation.
OpcUa_StatusCode OpcUa_TcpStream_Read(OpcUa_InputStream* pStream, OpcUa_Byte* pTarget, OpcUa_UInt32* pCount,
                                      OpcUa_Stream_PfnOnReadyToRead*, OpcUa_Void*)
{
    OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream);
    if (in == nullptr || pTarget == nullptr || pCount == nullptr || pStream->Read != OpcUa_TcpStream_Read)
    {
        return OpcUa_BadInvalidArgument;
    }
    // A closed input stream still holds its chunk (until DetachBuffer takes
    // it): reading it is allowed.
    return OpcUa_Buffer_Read(&in->Buffer, pTarget, pCount);
}

// After a completed DataReady, Position is 8, so a 100-byte chunk reports 92 until reads move
// Position. Unlike Read, this refuses a closed stream.
OpcUa_StatusCode OpcUa_TcpStream_GetRemaining(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining)
{
    OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream);
    if (in == nullptr || pRemaining == nullptr || pStream->GetRemaining != OpcUa_TcpStream_GetRemaining)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (in->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    *pRemaining = in->Buffer.EndOfData - in->Buffer.Position;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_TcpStream_Write(OpcUa_OutputStream* pStream, const OpcUa_Byte* pBuffer, OpcUa_UInt32 count)
{
    OpcUa_TcpOutputStream* out = GetOutput(pStream);
    if (out == nullptr || pBuffer == nullptr || pStream->Write != OpcUa_TcpStream_Write)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (out->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    // The sum is taken in 64 bits so a huge count cannot wrap past the check. Example,
    // non-secure-channel stream with ChunkSize 64, Position 8 and count 100: 56 bytes fill the
    // chunk, the intermediate flush resets Position to 8, and 8 + 44 fits, so the final
    // Buffer_Write takes the last 44 bytes.
    while (static_cast<OpcUa_UInt64>(out->Buffer.Position) + count > out->ChunkSize)
    {
        // Secure channel streams never flush on their own: overflowing the chunk ends the write
        // with BadEndOfStream, and nothing of this call is written.
        if (out->MessageType == OpcUa_TcpStream_MessageType_SecureChannel)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error, "ERROR: automatic flush in secure channel message should not happen!");
            return OpcUa_BadEndOfStream;
        }
        OpcUa_UInt32 room = out->ChunkSize - out->Buffer.Position;
        OpcUa_ReturnErrorIfBad(OpcUa_Buffer_Write(&out->Buffer, pBuffer, room));
        pBuffer += room;
        count -= room;
        // A failing flush ends the write with its status, after the bytes that filled the chunk
        // were already taken.
        OpcUa_ReturnErrorIfBad(OpcUa_TcpStream_Flush(pStream, OpcUa_False));
    }
    return OpcUa_Buffer_Write(&out->Buffer, pBuffer, count);
}

OpcUa_StatusCode OpcUa_TcpStream_Flush(OpcUa_OutputStream* pStream, OpcUa_Boolean lastCall)
{
    OpcUa_TcpOutputStream* out = GetOutput(pStream);
    if (out == nullptr || pStream->Flush != OpcUa_TcpStream_Flush)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (out->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    // Intermediate chunks are limited to MaxNoOfFlushes - 1, while a last call is always allowed.
    // With a limit of 3, intermediate flushes at counts 0 and 1 pass, and the next is refused with
    // BadTcpMessageTooLarge.
    if (out->MaxNoOfFlushes != 0 && !lastCall && out->NoOfFlushes + 1 >= out->MaxNoOfFlushes)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error,
                    "OpcUa_TcpStream_Flush: Flush no. %u with %u max flushes and final flag %u -> Too many chunks!\n",
                    out->NoOfFlushes, out->MaxNoOfFlushes, lastCall);
        return OpcUa_BadTcpMessageTooLarge;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpStream_Flush: Flush no. %u with %u max flushes and final flag %u!\n",
                out->NoOfFlushes, out->MaxNoOfFlushes, lastCall);
    // An empty chunk, or a SecureChannel stream with no attached buffer, counts as success without
    // touching the socket or the flush count.
    if (out->Buffer.Data == nullptr || out->Buffer.Position == 0)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpStream_Flush: Empty tcp stream flush ignored.\n");
        return OpcUa_Good;
    }
    OpcUa_UInt32 length = out->Buffer.Position;
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpStream_Flush: Messagelength is %d!%s\n", static_cast<int>(length),
                lastCall ? " Last Call!" : "");
    // For every type but SecureChannel, the fourth header byte becomes the chunk letter: F on the
    // last call, C for intermediate Unknown chunks, while Hello, Acknowledge and Error keep
    // theirs. Bytes 4 to 7 get the chunk length, which is Position because the header is counted.
    if (out->MessageType != OpcUa_TcpStream_MessageType_SecureChannel)
    {
        if (lastCall)
        {
            out->Buffer.Data[3] = 'F';
        }
        else if (out->MessageType == OpcUa_TcpStream_MessageType_Unknown)
        {
            out->Buffer.Data[3] = 'C';
        }
        PutUInt32(out->Buffer.Data + 4, length);
    }
    OpcUa_Int32 written = OpcUa_P_Socket_Write(out->Socket, out->Buffer.Data, length, OpcUa_False);
    // A negative result from the socket is handled as a broken connection.
    if (written < 0)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_TcpStream_Flush: Error writing to socket: 0x%08X!\n",
                    OpcUa_P_Socket_GetLastError(out->Socket));
        // The disconnect callback runs before BadDisconnect is returned, so the owner learns of
        // the break from this path as well.
        if (out->NotifyDisconnect != nullptr)
        {
            out->NotifyDisconnect(out->NotifyDisconnectData);
        }
        return OpcUa_BadDisconnect;
    }
    // A partly written chunk still counts toward the chunk limit.
    out->NoOfFlushes++;
    // On a short write, the unsent bytes stay in the buffer between Position and EndOfData,
    // BadWouldBlock is returned, and the header is not reset.
    if (static_cast<OpcUa_UInt32>(written) < length)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpStream_Flush: Only %u bytes of %u written!\n",
                    static_cast<OpcUa_UInt32>(written), length);
        out->Buffer.EndOfData = length;
        out->Buffer.Position = static_cast<OpcUa_UInt32>(written);
        return OpcUa_BadWouldBlock;
    }
    if (lastCall)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpStream_Flush: Buffer emptied!\n");
        (void)OpcUa_Buffer_SetEmpty(&out->Buffer);
    }
    else if (out->MessageType != OpcUa_TcpStream_MessageType_SecureChannel)
    {
        // The next chunk reuses the header: only the chunk letter changes.
        out->Buffer.EndOfData = 8;
        out->Buffer.Position = 8;
    }
    else
    {
        (void)OpcUa_Buffer_SetEmpty(&out->Buffer);
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_TcpStream_Close(OpcUa_Stream* pStream)
{
    if (pStream == nullptr || pStream->Close != OpcUa_TcpStream_Close)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream))
    {
        if (in->Closed)
        {
            return OpcUa_BadInvalidState;
        }
        in->Closed = OpcUa_True;
        return OpcUa_Good;
    }
    OpcUa_TcpOutputStream* out = GetOutput(pStream);
    if (out == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (out->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    // Output streams send whatever is left as the last chunk. The stream is marked closed even
    // when that flush fails and the flush status is returned, so a second Close gives
    // BadInvalidState instead of retrying.
    if (out->Buffer.Data != nullptr && out->Buffer.Position > 0)
    {
        status = OpcUa_TcpStream_Flush(pStream, OpcUa_True);
    }
    out->Closed = OpcUa_True;
    return status;
}

OpcUa_Void OpcUa_TcpStream_Delete(OpcUa_Stream** ppStream)
{
    if (ppStream == nullptr || *ppStream == nullptr)
    {
        return;
    }
    OpcUa_Stream* stream = *ppStream;
    if (OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(stream))
    {
        // Every user closes input streams first; an open one is closed here
        // rather than leaked.
        OpcUa_Buffer_Clear(&in->Buffer);
        // The sanity value is cleared before the memory is freed, so the record no longer matches
        // either kind.
        in->SanityCheck = 0;
        OpcUa_Memory_Free(in);
    }
    else if (OpcUa_TcpOutputStream* out = GetOutput(stream))
    {
        OpcUa_Buffer_Clear(&out->Buffer);
        out->SanityCheck = 0;
        OpcUa_Memory_Free(out);
    }
    *ppStream = nullptr;
}

OpcUa_StatusCode OpcUa_TcpStream_GetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition)
{
    if (pStream == nullptr || pPosition == nullptr || pStream->GetPosition != OpcUa_TcpStream_GetPosition)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream))
    {
        if (in->Closed)
        {
            return OpcUa_BadInvalidState;
        }
        return OpcUa_Buffer_GetPosition(&in->Buffer, pPosition);
    }
    // Output positions count from the start of the chunk, header included: a fresh Hello stream
    // reports 8.
    if (OpcUa_TcpOutputStream* out = GetOutput(pStream))
    {
        if (out->Closed)
        {
            return OpcUa_BadInvalidState;
        }
        *pPosition = out->Buffer.Position;
        return OpcUa_Good;
    }
    return OpcUa_BadInvalidArgument;
}

OpcUa_StatusCode OpcUa_TcpStream_SetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position)
{
    if (pStream == nullptr || pStream->SetPosition != OpcUa_TcpStream_SetPosition)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream))
    {
        if (in->Closed)
        {
            return OpcUa_BadInvalidState;
        }
        return OpcUa_Buffer_SetPosition(&in->Buffer, position);
    }
    if (OpcUa_TcpOutputStream* out = GetOutput(pStream))
    {
        if (out->Closed)
        {
            return OpcUa_BadInvalidState;
        }
        return OpcUa_Buffer_SetPosition(&out->Buffer, position);
    }
    return OpcUa_BadInvalidArgument;
}

OpcUa_StatusCode OpcUa_TcpStream_GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength)
{
    if (pStream == nullptr || pLength == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Input streams report BufferSize, the accepted maximum, not the length of the chunk now held.
    // Unlike its neighbours, this does not check the function-table slot.
    if (OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream))
    {
        *pLength = in->BufferSize;
        return OpcUa_Good;
    }
    if (OpcUa_TcpOutputStream* out = GetOutput(pStream))
    {
        *pLength = out->ChunkSize;
        return OpcUa_Good;
    }
    return OpcUa_BadInvalidArgument;
}

OpcUa_StatusCode OpcUa_TcpStream_DetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer, OpcUa_Boolean* pMoreData)
{
    if (pStream == nullptr || pBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pMoreData != nullptr)
    {
        *pMoreData = OpcUa_False;
    }
    // The caller takes the received chunk together with its memory. The stream's buffer is zeroed,
    // its state goes back to New and it is closed, so DataReadyFrom refuses it from now on.
    // *pMoreData is always false.
    if (OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(pStream))
    {
        *pBuffer = in->Buffer;
        std::memset(&in->Buffer, 0, sizeof(in->Buffer));
        in->State = OpcUa_TcpStream_ReadState_New;
        in->Closed = OpcUa_True;
        return OpcUa_Good;
    }
    OpcUa_TcpOutputStream* out = GetOutput(pStream);
    if (out == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // An output stream with no data, such as an unattached SecureChannel stream, has nothing to
    // hand over. Otherwise the buffer is handed over whole, and the stream keeps an empty buffer
    // of the same chunk size until AttachBuffer.
    if (out->Buffer.Data == nullptr)
    {
        return OpcUa_BadNoData;
    }
    *pBuffer = out->Buffer;
    (void)OpcUa_Buffer_Initialize(&out->Buffer, nullptr, 0, out->ChunkSize, out->ChunkSize, OpcUa_False);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_TcpStream_AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer)
{
    if (pStream == nullptr || pBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (OpcUa_TcpStream_GetInput(pStream) != nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    OpcUa_TcpOutputStream* out = GetOutput(pStream);
    if (out == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The caller's buffer replaces the stream's; if positioning it fails, the old buffer is put
    // back and the caller keeps theirs. On success the old buffer is cleared and the caller's
    // record zeroed, because the stream now holds that memory.
    OpcUa_Buffer previous = out->Buffer;
    out->Buffer = *pBuffer;
    OpcUa_StatusCode status = OpcUa_Buffer_SetPosition(&out->Buffer, 0xFFFFFFFF);
    if (OpcUa_IsBad(status))
    {
        out->Buffer = previous;
        return status;
    }
    OpcUa_Buffer_Clear(&previous);
    std::memset(pBuffer, 0, sizeof(*pBuffer));
    return OpcUa_Good;
}
