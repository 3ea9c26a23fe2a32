// The HTTPS message stream: output streams that send one HTTP message when
// closed, input streams that parse one from the bytes a socket delivers.
#include "opcua_httpsstream.h"

#include <cstdio>
#include <strings.h>

#include <cstring>

#include "opcua_memory.h"
#include "opcua_trace.h"

namespace {

// Tag written into OutputStream::Check. HandleOf treats a stream handle as an output record only
// when this value is found there. The input tag differs, so an input record is never taken for an
// output one.
constexpr OpcUa_UInt32 kOutputCheck = 0x83514D85;
// Tag written into InputStream::Check and tested by HandleOf in the same way as the output tag.
constexpr OpcUa_UInt32 kInputCheck = 0xB4155377;

// A body buffer: room for the header block or a chunk-size line in front,
// the body, and the end of the last chunk ("\r\n0\r\n\r\n") behind it, so a
// completely filled last buffer still takes its 7 closing bytes.
constexpr OpcUa_UInt32 kFront = OpcUa_HttpsStream_HeaderBufferSize;
constexpr OpcUa_UInt32 kTail = 7;
// OutputWrite fills a buffer only up to kFront plus the body size. The last kTail bytes are
// therefore written only by PrepareChunk, which appends the chunk end behind the body.
constexpr OpcUa_UInt32 kBodyAlloc = kFront + OpcUa_HttpsStream_BodyBufferSize + kTail;
// Ties the header's allocation constant to this layout, so the build fails if one changes without
// the other.
static_assert(kBodyAlloc == OpcUa_HttpsStream_BodyBufferAllocation);

// The most bytes a message may take in receive buffers.
constexpr OpcUa_UInt32 kInputCap = OpcUa_HttpsStream_ReceiveBufferSize * OpcUa_HttpsStream_MaxReceiveBuffers;

// The record behind an output stream's Handle. Text of the start line and header lines gathers in
// Header. Payload gathers in a run of body buffers, and OutputFlush frames them in place and sends
// them in order.
struct OutputStream
{
    // Compared by HandleOf before the record is used, and set to 0 by OutputDelete before the
    // record is freed.
    OpcUa_UInt32                     Check;
    // The stream handed to callers. Its Handle points back at this record, and its function
    // pointers are this file's output functions, which CheckedOutput also compares.
    OpcUa_Stream                     Base;
    // Request or Response. It selects RequestLine or StatusLine, and which rules OutputFlush
    // applies when refusing a body.
    OpcUa_UInt32                     MessageType;
    OpcUa_Socket                     Socket;
    // Set by OutputClose after its flush. From then on, Write, Flush, positioning and AttachBuffer
    // return BadInvalidState.
    OpcUa_Boolean                    Closed;
    // Passed to Disconnect by SendChunk. Only OpcUa_HttpsStream_CreateResponse sets it, and the
    // callback fires only when both it and Disconnect are non-null.
    OpcUa_Void*                      DisconnectData;
    OpcUa_HttpsStream_PfnDisconnect* Disconnect;
    OpcUa_HttpsRequestLine           RequestLine;
    OpcUa_HttpsStatusLine            StatusLine;
    // Grows from empty up to OpcUa_HttpsStream_MaxHeaderBufferSize. It receives the serialised
    // start line, any extra header text, the SetHeader lines, and finally the length line with the
    // blank line from OutputFlush. PrepareChunk then copies it in front of body buffer 0.
    OpcUa_Buffer                     Header;
    // Incremented once for every SendChunk call made by OutputFlush, whether the send completed or
    // blocked.
    OpcUa_UInt32                     ChunksFlushed;
    // Index of the body buffer OutputWrite is filling; slots 0 through Current hold allocated
    // buffers. A value above 0 at flush time makes the message chunked.
    OpcUa_UInt32                     Current;
    // Each allocated slot has the layout of NewBodyBuffer: a front room, the body from kFront, and
    // room for the chunk end. Unused slots stay zeroed, with null Data.
    OpcUa_Buffer                     Body[OpcUa_HttpsStream_MaxBodyBuffers];
};

// The chunked-body reader: one byte-driven machine used twice, once while
// the bytes arrive (to find the end and check the framing) and once by Read
// (to deliver the data), so both see exactly the same chunks.
enum class ChunkState : OpcUa_UInt32
{
    Size,      // hex digits of a size line
    SizeTail,  // blanks or a chunk extension up to the "\r"
    SizeLf,    // the "\n" of a size line
    Data,      // chunk data
    DataCr,    // the "\r" after the data
    DataLf,    // the "\n" after the data
    Trailer,   // trailer lines after the last chunk, up to an empty one
    TrailerLf, // the "\n" of a trailer line
    // Terminal state: ChunkWalk's loop stops here and leaves any further bytes unconsumed.
    Done
};

// A zeroed reader, as produced by the memset in Parse and in ResetReader, is the starting state:
// Size is the first enumerator and so has value 0, and all counters start at 0. State persists
// between calls, so a size line, a chunk or a CRLF may be split across reads and buffers.
struct ChunkReader
{
    ChunkState   State;
    OpcUa_UInt32 Size;      // value of the size line being read
    OpcUa_UInt32 Digits;    // hex digits seen in it
    OpcUa_UInt32 Line;      // characters of the size or trailer line so far
    OpcUa_UInt32 Remaining; // data bytes of the current chunk not yet passed
    OpcUa_Boolean Last;     // the size line read was 0
};

// Value of one hex digit, for example 'b' or 'B' gives 11, and -1 for any other byte, which
// ChunkWalk uses to find the end of the digits.
int HexValue(OpcUa_Byte c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

// Who walks the chunks: DataReady as the bytes arrive, or Read; each traces
// its own steps.
enum class ChunkSide
{
    // Arrival is the scan in ScanChunks, which traces each completed chunk. Read is InputRead,
    // which traces data takes that fall short of the request.
    Arrival,
    Read
};

// Walks bytes p[0, n) through the reader. Data bytes are handed to `sink`
// (may be NULL), at most `maxData` of them; *pUsed is the bytes consumed.
// Good (all consumed, or maxData reached, or Done), or the framing failure.
template <typename Sink>
OpcUa_StatusCode ChunkWalk(ChunkReader* r, ChunkSide side, const OpcUa_Byte* p, OpcUa_UInt32 n, OpcUa_UInt32 maxData,
                           OpcUa_UInt32* pUsed, Sink&& sink)
{
    // Count of consumed bytes, which becomes *pUsed. Bytes are consumed one at a time except in
    // Data, where a whole run is taken at once.
    OpcUa_UInt32 i = 0;
    // Ends when the input is used up or the last chunk and its trailer are done. Bytes behind the
    // final CRLF stay unconsumed and are not counted in *pUsed.
    while (i < n && r->State != ChunkState::Done)
    {
        const OpcUa_Byte c = p[i];
        switch (r->State)
        {
        case ChunkState::Size:
        {
            // Example: for the size line "1F\r\n", '1' makes Size 1 and 'F' makes Size 31. The
            // '\r' is not a digit, so the next step moves to SizeTail.
            int v = HexValue(c);
            // The overflow test is done in 64 bits before Size is updated, so a long run of digits
            // cannot wrap the 32-bit Size past the cap.
            if (v >= 0)
            {
                // Bounded: a chunk can never be larger than a whole message.
                if (static_cast<OpcUa_UInt64>(r->Size) * 16 + static_cast<OpcUa_UInt32>(v) > kInputCap)
                {
                    OpcUa_Trace(OpcUa_TraceLevel_Warning,
                                "OpcUa_HttpsStream_ReadChunkLength: Chunk size could not be read!\n");
                    return OpcUa_BadRequestHeaderInvalid;
                }
                r->Size = r->Size * 16 + static_cast<OpcUa_UInt32>(v);
                ++r->Digits;
                // Line also counts digits, so an overlong size line fails the MaxLineLength test
                // at the end of the loop.
                ++r->Line;
                ++i;
                break;
            }
            // A size line needs at least one digit, and only a CR, a ';' starting an extension, a
            // space or a tab may end the digits. For example, "\r\n" with no digits fails, and so
            // does "1G".
            if (r->Digits == 0 || (c != '\r' && c != ';' && c != ' ' && c != '\t'))
            {
                OpcUa_Trace(OpcUa_TraceLevel_Warning,
                            "OpcUa_HttpsStream_ReadChunkLength: Chunk size could not be read!\n");
                return OpcUa_BadRequestHeaderInvalid;
            }
            // i is not advanced, so the byte that ended the digits is looked at again in SizeTail.
            // A '\r' there moves straight on to SizeLf.
            r->State = ChunkState::SizeTail;
            break; // the same byte again in SizeTail
        }
        case ChunkState::SizeTail:
            // Anything up to the CR, whether blanks or an extension, is skipped unchecked except
            // that a bare LF is refused. The skipped bytes still count towards the line limit.
            if (c == '\r')
            {
                r->State = ChunkState::SizeLf;
            }
            else if (c == '\n')
            {
                return OpcUa_BadRequestHeaderInvalid;
            }
            ++r->Line;
            ++i;
            break;
        case ChunkState::SizeLf:
            // The CR must be followed directly by LF. Any other byte fails the framing.
            if (c != '\n')
            {
                return OpcUa_BadRequestHeaderInvalid;
            }
            ++i;
            // Line starts again at 0, so data bytes never count towards the line limit and the
            // trailer starts with an empty count.
            r->Line = 0;
            // A size of 0 marks the last chunk. Only trailer lines follow it, and no data.
            if (r->Size == 0)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_ReadChunkLength: zero chunk detected.\n");
                r->Last = OpcUa_True;
                r->State = ChunkState::Trailer;
            }
            else
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_ReadChunkLength: chunk length is %i.\n",
                            static_cast<OpcUa_Int32>(r->Size));
                // Remaining counts down as data is passed. When it reaches 0, the chunk's closing
                // CRLF is expected.
                r->Remaining = r->Size;
                r->State = ChunkState::Data;
            }
            break;
        case ChunkState::Data:
        {
            // Read has taken all it asked for, so the walk stops before the data and the reader
            // stays there for the next call. Arrival passes 0xFFFFFFFF, more than kInputCap, so
            // its maxData never reaches 0.
            if (maxData == 0)
            {
                *pUsed = i;
                return OpcUa_Good;
            }
            // The take is the smallest of the input left, the chunk's Remaining and maxData. For
            // example, with 100 input bytes left, 40 remaining in the chunk and 1000 wanted, it
            // takes 40 and then expects the CRLF.
            OpcUa_UInt32 take = n - i;
            if (take > r->Remaining)
            {
                take = r->Remaining;
            }
            if (take > maxData)
            {
                take = maxData;
            }
            else if (side == ChunkSide::Read && take < maxData)
            {
                // The request goes on behind this chunk's data or behind
                // this buffer's bytes.
                if (take == r->Remaining)
                {
                    OpcUa_Trace(OpcUa_TraceLevel_Debug,
                                "OpcUa_HttpsStream_Read: end of chunk reached: %u requested, %u available in chunk; need to skip)!\n",
                                maxData, take);
                }
                else
                {
                    OpcUa_Trace(OpcUa_TraceLevel_Debug,
                                "OpcUa_HttpsStream_Read: end of buffer reached: %u requested, %u available in buffer; need to skip)!\n",
                                maxData, take);
                }
            }
            // Hands over one contiguous run of data bytes. The arrival sink only adds up the
            // count, while the Read sink copies the bytes into the caller's buffer.
            sink(p + i, take);
            maxData -= take;
            r->Remaining -= take;
            i += take;
            // The data is complete only when Remaining reaches 0. A take cut short by maxData or
            // by the input's end leaves the state in Data.
            if (r->Remaining == 0)
            {
                r->State = ChunkState::DataCr;
            }
            break;
        }
        case ChunkState::DataCr:
            if (c != '\r')
            {
                return OpcUa_BadRequestHeaderInvalid;
            }
            r->State = ChunkState::DataLf;
            ++i;
            break;
        case ChunkState::DataLf:
            if (c != '\n')
            {
                return OpcUa_BadRequestHeaderInvalid;
            }
            if (side == ChunkSide::Arrival)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_DataReady: Chunk of size %i (+2 delimiter) bytes complete.\n",
                            static_cast<OpcUa_Int32>(r->Size));
            }
            // Resets the counters for the next size line. Digits must be reset because the Size
            // state refuses a line without digits.
            r->State = ChunkState::Size;
            r->Size = 0;
            r->Digits = 0;
            r->Line = 0;
            ++i;
            break;
        case ChunkState::Trailer:
            // Trailer lines are skipped without parsing. Line counts their characters, so a CR
            // seen with Line still 0 marks the empty line that ends the message.
            if (c == '\r')
            {
                r->State = ChunkState::TrailerLf;
            }
            else
            {
                ++r->Line;
            }
            ++i;
            break;
        case ChunkState::TrailerLf:
            if (c != '\n')
            {
                return OpcUa_BadRequestHeaderInvalid;
            }
            ++i;
            r->State = r->Line == 0 ? ChunkState::Done : ChunkState::Trailer;
            r->Line = 0;
            break;
        case ChunkState::Done:
            break;
        }
        // Checked after every step. It applies to size lines, since digits and tail both count,
        // and to trailer lines. Data and its CRLF never raise Line.
        if (r->Line >= OpcUa_HttpsStream_MaxLineLength)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning,
                        "OpcUa_HttpsStream_ReadLine: Error reading HTTP protocol line. %u character read.\n", r->Line);
            return OpcUa_BadDecodingError;
        }
    }
    *pUsed = i;
    return OpcUa_Good;
}

// The record behind an input stream's Handle. Received bytes are collected into the receive
// buffers and parsed in place. The head is always in buffer 0, and the body runs from BodyStart in
// buffer 0 on through the later buffers. Read later walks the same bytes again.
struct InputStream
{
    OpcUa_UInt32                 Check;
    OpcUa_Stream                 Base;
    OpcUa_UInt32                 MessageType;
    // Set from the parsed request line, or lazily by OpcUa_HttpsStream_ParseMethod. ProcessHeaders
    // consults it when no length header is present.
    OpcUa_UInt32                 Method;
    OpcUa_Socket                 Socket;
    // Set by InputClose or InputDetachBuffer. DataReadyFrom, Read and positioning then refuse the
    // stream.
    OpcUa_Boolean                Closed;
    // Moves from New to StartLine and Headers, then HeadersComplete, Body and Complete. Only
    // Complete allows Read, SetPosition and GetBodyLength.
    OpcUa_UInt32                 ParseState;
    OpcUa_HttpsRequestLine       RequestLine;
    OpcUa_HttpsStatusLine        StatusLine;
    // Created on the first DataReadyFrom call, and replaced when an interim response is skipped.
    // It stays null before then, which GetHeader and SetHeader test for.
    OpcUa_HttpsHeaderCollection* Headers;
    OpcUa_Int32                  BodyLength;   // Content-Length, -1 chunked
    OpcUa_Boolean                HaveLength;   // a Content-Length or Transfer-Encoding was seen
    // Once the head is parsed, this is the offset of the body's first byte. SkipInterim moves the
    // bytes behind it to offset 0.
    OpcUa_UInt32                 LineStart;    // next line of the head in buffer 0
    // Header lines counted against OpcUa_HttpsStream_MaxHeaders. It is reset when an interim
    // response is dropped.
    OpcUa_UInt32                 HeaderCount;
    OpcUa_UInt32                 BodyStart;    // offset in buffer 0 where the body begins
    // Buffers 0 through Current are allocated. ProvideRoom adds the next one only in the Body
    // state, and only once the current buffer is full.
    OpcUa_UInt32                 Current;      // the buffer bytes are received into
    // For Content-Length, this counts body bytes received, including those behind the head in
    // buffer 0. For chunked bodies, it counts chunk data bytes only, without the framing.
    OpcUa_UInt32                 Received;     // body bytes received (Content-Length)
    ChunkReader                  Scan;         // chunked: the arrival-side reader
    // Resume point of the arrival scan, so each received byte is walked once however the reads
    // split the data.
    OpcUa_UInt32                 ScanBuffer;   // and its place
    OpcUa_UInt32                 ScanOffset;
    ChunkReader                  Reader;       // chunked: the Read-side reader
    OpcUa_UInt32                 ReadBuffer;   // Read's place
    OpcUa_UInt32                 ReadOffset;
    // Reported by InputGetPosition and reset by ResetReader. Read never lets it exceed TotalBody.
    OpcUa_UInt32                 BytesRead;    // body bytes delivered by Read
    // Set by Complete. It equals the Content-Length, or the sum of all chunk data sizes, and is 0
    // for a message without a body.
    OpcUa_UInt32                 TotalBody;    // body bytes of the complete message
    // Buffer 0 is allocated by DataReadyFrom and the rest by ProvideRoom, each with
    // OpcUa_HttpsStream_ReceiveBufferSize bytes. Unused slots stay zeroed.
    OpcUa_Buffer                 Buffers[OpcUa_HttpsStream_MaxReceiveBuffers];
};

// Both record types keep Check as their first member, so the tag is read at the same offset
// whichever record Handle points to. A null stream, a null Handle or a tag mismatch yields null.
template <typename T>
T* HandleOf(OpcUa_Stream* stream, OpcUa_UInt32 check)
{
    if (stream == nullptr || stream->Handle == nullptr)
    {
        return nullptr;
    }
    auto* record = static_cast<T*>(stream->Handle);
    return record->Check == check ? record : nullptr;
}

OutputStream* Output(OpcUa_Stream* stream)
{
    return HandleOf<OutputStream>(stream, kOutputCheck);
}

InputStream* Input(OpcUa_Stream* stream)
{
    return HandleOf<InputStream>(stream, kInputCheck);
}

// An empty text is skipped without calling OpcUa_Buffer_Write. The text must not be null, since
// its length is taken with strlen.
OpcUa_StatusCode AppendText(OpcUa_Buffer* buffer, const OpcUa_CharA* text)
{
    const auto n = static_cast<OpcUa_UInt32>(std::strlen(text));
    return n == 0 ? OpcUa_Good : OpcUa_Buffer_Write(buffer, reinterpret_cast<const OpcUa_Byte*>(text), n);
}

// ---- Output ------------------------------------------------------------------

OpcUa_StatusCode NewBodyBuffer(OpcUa_Buffer* buffer)
{
    // Allocates the front room, the body room and the chunk-end room in one block of kBodyAlloc
    // bytes.
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(kBodyAlloc));
    OpcUa_ReturnErrorIfAllocFailed(data);
    OpcUa_StatusCode status = OpcUa_Buffer_Initialize(buffer, data, kFront, kBodyAlloc, kBodyAlloc, OpcUa_True);
    if (OpcUa_IsBad(status))
    {
        // The block is freed here when initialisation fails, and the failure is returned.
        OpcUa_Memory_Free(data);
        return status;
    }
    // The body starts at kFront. OutputWrite, SetPosition and PrepareChunk all take the body
    // length as EndOfData - kFront.
    buffer->Position = kFront;
    return OpcUa_Good;
}

OpcUa_StatusCode OutputGetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition);
OpcUa_StatusCode OutputSetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position);
OpcUa_StatusCode GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength);
OpcUa_StatusCode OutputDetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer, OpcUa_Boolean* pMoreData);
OpcUa_StatusCode AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer);
OpcUa_StatusCode OutputClose(OpcUa_Stream* pStream);
OpcUa_Void OutputDelete(OpcUa_Stream** ppStream);
OpcUa_StatusCode OutputWrite(OpcUa_Stream* pStream, const OpcUa_Byte* buffer, OpcUa_UInt32 count);
OpcUa_StatusCode OutputFlush(OpcUa_Stream* pStream, OpcUa_Boolean lastCall);

// slotHolds is the caller's check that the stream's own function pointer for the operation is the
// function being run. A stream whose table entry was replaced is refused, like a stream without an
// output record.
OutputStream* CheckedOutput(OpcUa_Stream* stream, bool slotHolds)
{
    OutputStream* s = Output(stream);
    return (s != nullptr && slotHolds) ? s : nullptr;
}

// Builds a zeroed output record with its function table. Header starts without data and grows as
// text is appended, and only body buffer 0 is allocated up front. On failure, everything already
// set up is released through OutputDelete.
OpcUa_StatusCode CreateOutput(OpcUa_Socket socket, OpcUa_UInt32 type, OpcUa_HttpsStream_PfnDisconnect* disconnect,
                              OutputStream** ppOut)
{
    *ppOut = nullptr;
    auto* s = static_cast<OutputStream*>(OpcUa_Memory_Alloc(sizeof(OutputStream)));
    OpcUa_ReturnErrorIfAllocFailed(s);
    // Zeroing leaves the unused body slots with null Data, which OutputDelete, OutputDetachBuffer
    // and OutputFlush test.
    std::memset(s, 0, sizeof(*s));
    // Must be set before any failure path, because OutputDelete finds the record through this tag.
    s->Check = kOutputCheck;
    s->MessageType = type;
    s->Socket = socket;
    s->Disconnect = disconnect;
    OpcUa_HttpsRequestLine_Initialize(&s->RequestLine);
    OpcUa_HttpsStatusLine_Initialize(&s->StatusLine);
    s->Base.Type = OpcUa_StreamType_Output;
    s->Base.Handle = s;
    s->Base.GetPosition = OutputGetPosition;
    s->Base.SetPosition = OutputSetPosition;
    s->Base.GetChunkLength = GetChunkLength;
    s->Base.DetachBuffer = OutputDetachBuffer;
    s->Base.AttachBuffer = AttachBuffer;
    s->Base.Close = OutputClose;
    s->Base.Delete = OutputDelete;
    s->Base.Write = OutputWrite;
    s->Base.Flush = OutputFlush;
    OpcUa_StatusCode status =
        OpcUa_Buffer_Initialize(&s->Header, nullptr, 0, OpcUa_HttpsStream_HeaderBufferSize,
                                OpcUa_HttpsStream_MaxHeaderBufferSize, OpcUa_True);
    if (OpcUa_IsGood(status))
    {
        status = NewBodyBuffer(&s->Body[0]);
    }
    if (OpcUa_IsBad(status))
    {
        // OutputDelete takes a stream pointer and nulls it. A local copy is passed, so the nulling
        // touches nothing the caller holds.
        OpcUa_Stream* base = &s->Base;
        OutputDelete(&base);
        return status;
    }
    *ppOut = s;
    return OpcUa_Good;
}

OpcUa_StatusCode OutputGetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition)
{
    // Refuses a closed stream. An open one reports position 0, whatever has been written.
    OutputStream* s = CheckedOutput(pStream, pStream != nullptr && pStream->GetPosition == OutputGetPosition);
    if (s == nullptr || pPosition == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    *pPosition = 0;
    return OpcUa_Good;
}

OpcUa_StatusCode OutputSetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position)
{
    OutputStream* s = CheckedOutput(pStream, pStream != nullptr && pStream->SetPosition == OutputSetPosition);
    OpcUa_ReturnErrorIfArgumentNull(s);
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    // Positions count body bytes of body buffer 0.
    if (s->Current != 0 || position > s->Body[0].EndOfData - kFront)
    {
        return OpcUa_BadNotSupported;
    }
    // Positions are body offsets in buffer 0. For example, with 10 body bytes written, position 4
    // puts Position at kFront + 4, while position 11 is refused as BadNotSupported.
    s->Body[0].Position = kFront + position;
    return OpcUa_Good;
}

// Shared by both stream kinds and accepts either record. It reports a length of 0.
OpcUa_StatusCode GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength)
{
    if ((Output(pStream) == nullptr && Input(pStream) == nullptr) || pLength == nullptr ||
        pStream->GetChunkLength != GetChunkLength)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pLength = 0;
    return OpcUa_Good;
}

// Shared by both stream kinds, but only output streams take a buffer; input streams get
// BadNotSupported after the argument checks. The accepted buffer replaces the one being filled and
// takes its ownership.
OpcUa_StatusCode AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer)
{
    if ((Output(pStream) == nullptr && Input(pStream) == nullptr) || pBuffer == nullptr ||
        pStream->AttachBuffer != AttachBuffer)
    {
        return OpcUa_BadInvalidArgument;
    }
    OutputStream* s = Output(pStream);
    if (s == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    // Only a buffer laid out as a body buffer can be framed in place; any
    // other leaves the stream as it was.
    if (pBuffer->Data == nullptr || pBuffer->Size < kBodyAlloc || pBuffer->EndOfData < kFront ||
        pBuffer->EndOfData > kFront + OpcUa_HttpsStream_BodyBufferSize)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The old buffer is kept aside so it can be cleared only after the new one is in place.
    OpcUa_Buffer replaced = s->Body[s->Current];
    s->Body[s->Current] = *pBuffer;
    // Its body is treated as already written, so further Write calls append behind it.
    s->Body[s->Current].Position = s->Body[s->Current].EndOfData;
    // The caller's copy is zeroed so it no longer refers to the Data block the stream now owns.
    std::memset(pBuffer, 0, sizeof(*pBuffer));
    OpcUa_Buffer_Clear(&replaced);
    s->Body[0].Position = s->Body[0].EndOfData;
    return OpcUa_Good;
}

// Hands out the first body buffer that still has unsent bytes, that is, Position before EndOfData,
// and gives the caller its ownership. After Write, Position equals EndOfData, so buffers qualify
// only once PrepareChunk has framed them or a send was cut short.
OpcUa_StatusCode OutputDetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer, OpcUa_Boolean* pMoreData)
{
    OutputStream* s = CheckedOutput(pStream, pStream != nullptr && pStream->DetachBuffer == OutputDetachBuffer);
    if (s == nullptr || pBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    for (OpcUa_UInt32 i = 0; i <= s->Current; ++i)
    {
        OpcUa_Buffer* b = &s->Body[i];
        if (b->Data != nullptr && b->EndOfData > b->Position)
        {
            *pBuffer = *b;
            // The slot is zeroed so OutputDelete and later sends skip it, and the caller's copy
            // becomes the only owner.
            std::memset(b, 0, sizeof(*b));
            if (pMoreData != nullptr)
            {
                *pMoreData = i < s->Current ? OpcUa_True : OpcUa_False;
            }
            return OpcUa_Good;
        }
    }
    return OpcUa_BadNoData;
}

// Copies the bytes into body buffers, opening a new buffer whenever the current one is full. For
// example, with 10 bytes of room left and count 25, 10 bytes go into the current buffer and 15
// into a fresh one.
OpcUa_StatusCode OutputWrite(OpcUa_Stream* pStream, const OpcUa_Byte* buffer, OpcUa_UInt32 count)
{
    OutputStream* s = CheckedOutput(pStream, pStream != nullptr && pStream->Write == OutputWrite);
    // A null source is allowed only with count 0, which writes nothing.
    if (s == nullptr || (buffer == nullptr && count > 0))
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    while (count > 0)
    {
        OpcUa_Buffer* b = &s->Body[s->Current];
        // Room ends at kFront plus the body size, which keeps the kTail bytes behind the body free
        // for PrepareChunk.
        const OpcUa_UInt32 room = kFront + OpcUa_HttpsStream_BodyBufferSize - b->EndOfData;
        if (room == 0)
        {
            // When all MaxBodyBuffers are full, the call fails. Bytes copied earlier in the same
            // call stay in the buffers.
            if (s->Current + 1 >= OpcUa_HttpsStream_MaxBodyBuffers)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_HttpsStream_Write: Message too long!\n");
                return OpcUa_BadEncodingLimitsExceeded;
            }
            // Current moves on only after the new buffer exists, so a failed allocation leaves the
            // stream as it was.
            OpcUa_ReturnErrorIfBad(NewBodyBuffer(&s->Body[s->Current + 1]));
            ++s->Current;
            continue;
        }
        const OpcUa_UInt32 take = count < room ? count : room;
        std::memcpy(b->Data + b->EndOfData, buffer, take);
        b->EndOfData += take;
        b->Position = b->EndOfData;
        buffer += take;
        count -= take;
    }
    return OpcUa_Good;
}

// Writes the buffer from its position; GoodCallAgain... see Flush.
OpcUa_StatusCode SendChunk(OutputStream* s, OpcUa_Buffer* b)
{
    const OpcUa_UInt32 length = b->EndOfData - b->Position;
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_SendChunk: Sending block of %d bytes!\n",
                static_cast<int>(length));
    if (s->Socket == nullptr)
    {
        return OpcUa_BadInvalidState;
    }
    OpcUa_Int32 written = OpcUa_P_Socket_Write(s->Socket, b->Data + b->Position, length, OpcUa_False);
    if (written < 0)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_HttpsStream_SendChunk: Error writing to socket: 0x%08X!\n",
                    static_cast<unsigned>(written));
        // The disconnect callback runs only when both the function and its data were given, which
        // only response streams can have.
        if (s->Disconnect != nullptr && s->DisconnectData != nullptr)
        {
            s->Disconnect(s->DisconnectData);
        }
        return OpcUa_BadDisconnect;
    }
    if (static_cast<OpcUa_UInt32>(written) == length)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_SendChunk: Buffer emptied!\n");
        // Position and EndOfData both return to 0 while Data stays allocated, so the buffer no
        // longer counts as holding unsent bytes.
        b->Position = 0;
        b->EndOfData = 0;
        return OpcUa_Good;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_SendChunk: Only %u bytes of %u written!\n",
                static_cast<OpcUa_UInt32>(written), length);
    // Example: with 1000 bytes to send and 300 written, Position advances by 300, and the
    // remaining 700 bytes are what a detached buffer still holds.
    b->Position += static_cast<OpcUa_UInt32>(written);
    return OpcUa_BadWouldBlock;
}

// A header block longer than the room kept in front of the body (a long
// request URI or host): the first body buffer is rebuilt with a front of
// exactly `front` bytes, so the block still ends where the body begins.
// Only such requests pay for the copy.
OpcUa_StatusCode WidenFront(OpcUa_Buffer* b, OpcUa_UInt32 front)
{
    const OpcUa_UInt32 length = b->EndOfData - kFront;
    const OpcUa_UInt32 size = front + length + kTail;
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(size));
    OpcUa_ReturnErrorIfAllocFailed(data);
    std::memcpy(data + front, b->Data + kFront, length);
    // The old block is freed only after the body has been copied out of it.
    OpcUa_Memory_Free(b->Data);
    b->Data = data;
    b->Size = size;
    b->BlockSize = size;
    b->MaxSize = size;
    b->EndOfData = front + length;
    b->Position = b->EndOfData;
    return OpcUa_Good;
}

// Places the framing around body buffer `index`: the header block (first)
// or the chunk-size line (later) before the body, the chunk end after it.
OpcUa_StatusCode PrepareChunk(OutputStream* s, OpcUa_UInt32 index, bool chunked)
{
    OpcUa_Buffer* b = &s->Body[index];
    const OpcUa_UInt32 length = b->EndOfData - kFront;
    OpcUa_UInt32 start = kFront;
    if (index == 0)
    {
        // The whole header text, including the length line and blank line that OutputFlush
        // appended just before.
        const OpcUa_UInt32 header = s->Header.EndOfData;
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_PrepareChunk: HTTP header length is %u.\n", header);
        if (header > kFront)
        {
            OpcUa_ReturnErrorIfBad(WidenFront(b, header));
        }
        // The front is kFront, or the header length after WidenFront. Example: with kFront 512 and
        // a header of 120 bytes, start is 392 and the header ends at offset 512, where the body
        // begins.
        const OpcUa_UInt32 front = b->EndOfData - length;
        start = front - header;
        std::memcpy(b->Data + start, s->Header.Data, header);
    }
    else
    {
        // "%X\r\n" for a 32-bit length takes at most 8 hex digits plus CRLF, so 10 characters and
        // the NUL fit.
        OpcUa_CharA line[16];
        const int n = std::snprintf(line, sizeof(line), "%X\r\n", length);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_SerializeChunkHeader: Chunk length is %u.\n", length);
        // Example: a body of 4096 bytes gives "1000\r\n", 6 bytes, which start at kFront - 6.
        start = kFront - static_cast<OpcUa_UInt32>(n);
        std::memcpy(b->Data + start, line, static_cast<size_t>(n));
    }
    if (chunked)
    {
        // The last buffer in use closes the message with the zero chunk and the empty trailer.
        // Earlier buffers only end their own chunk.
        const OpcUa_CharA* end = index == s->Current ? "\r\n0\r\n\r\n" : "\r\n";
        const auto n = static_cast<OpcUa_UInt32>(std::strlen(end));
        // Fits because Write never fills past kFront plus the body size, leaving the 7 bytes of
        // kTail. A widened buffer also allocates kTail behind its body.
        std::memcpy(b->Data + b->EndOfData, end, n);
        b->EndOfData += n;
    }
    // The send starts at the framing's first byte and runs to the new EndOfData.
    b->Position = start;
    return OpcUa_Good;
}

// Only the final call, with lastCall true, is supported. A HEAD request or a status that cannot
// carry a body is refused. Otherwise the length header is completed, each buffer is framed and
// sent in order, and BadWouldBlock is returned when the socket took only part of the bytes.
OpcUa_StatusCode OutputFlush(OpcUa_Stream* pStream, OpcUa_Boolean lastCall)
{
    OutputStream* s = CheckedOutput(pStream, pStream != nullptr && pStream->Flush == OutputFlush);
    if (s == nullptr || !lastCall)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    if (s->MessageType == OpcUa_HttpsStream_MessageType_Request)
    {
        const OpcUa_CharA* method = OpcUa_String_GetRawString(&s->RequestLine.Method);
        if (method != nullptr && std::strcmp(method, "HEAD") == 0)
        {
            return OpcUa_BadInvalidState;
        }
    }
    else
    {
        const OpcUa_UInt32 code = s->StatusLine.StatusCode;
        // 1xx, 204 and 304 responses carry no body in HTTP, so they are not flushed through a body
        // path.
        if ((code >= 100 && code <= 199) || code == 204 || code == 304)
        {
            return OpcUa_BadInvalidState;
        }
    }
    // More than one body buffer means the total is not known from one buffer, so Transfer-Encoding
    // chunked is used. A single buffer gets Content-Length.
    const bool chunked = s->Current > 0;
    OpcUa_StatusCode status = OpcUa_Good;
    // Body buffer 0 has no data once OutputDetachBuffer handed it out; then no length line is
    // appended.
    if (s->Body[0].Data != nullptr)
    {
        // The longest text, the chunked header with its blank line and an 8-digit size line, takes
        // 40 characters, within the 64 bytes.
        OpcUa_CharA line[64];
        if (chunked)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_Flush: Message consists of %u chunks.\n",
                        s->Current + 1);
            // Example: 300 body bytes in buffer 0 give "Transfer-Encoding:
            // chunked\r\n\r\n12C\r\n". The first chunk's size line rides along with the header.
            std::snprintf(line, sizeof(line), "Transfer-Encoding: chunked\r\n\r\n%X\r\n",
                          s->Body[0].EndOfData - kFront);
        }
        else
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_Flush: Message consists of 1 chunk.\n");
            // Example: 300 body bytes give "Content-Length: 300\r\n\r\n".
            std::snprintf(line, sizeof(line), "Content-Length: %u\r\n\r\n", s->Body[0].EndOfData - kFront);
        }
        status = AppendText(&s->Header, line);
    }
    bool blocked = false;
    for (OpcUa_UInt32 i = 0; i <= s->Current && OpcUa_IsGood(status); ++i)
    {
        if (s->Body[i].Data == nullptr)
        {
            continue;
        }
        status = PrepareChunk(s, i, chunked);
        // Once a send has blocked, later buffers are still framed, so each holds its final bytes
        // for DetachBuffer. They are not sent, because the bytes must leave in order.
        if (OpcUa_IsBad(status) || blocked)
        {
            continue;
        }
        status = SendChunk(s, &s->Body[i]);
        ++s->ChunksFlushed;
        if (status == OpcUa_BadWouldBlock)
        {
            blocked = true;
            // A blocked send is not a failure. The loop goes on framing, and the call later
            // reports BadWouldBlock.
            status = OpcUa_Good;
        }
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_HttpsStream_Flush: could not flush stream. (0x%08X)\n", status);
        return status;
    }
    if (blocked)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_Flush: send would block\n");
        return OpcUa_BadWouldBlock;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_Flush: All chunks send successfully!\n");
    return OpcUa_Good;
}

OpcUa_StatusCode OutputClose(OpcUa_Stream* pStream)
{
    // Flushes, then marks the stream closed even when the flush failed or blocked, and returns the
    // flush's status. A second Close returns BadInvalidState.
    OutputStream* s = CheckedOutput(pStream, pStream != nullptr && pStream->Close == OutputClose);
    OpcUa_ReturnErrorIfArgumentNull(s);
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    OpcUa_StatusCode status = OutputFlush(pStream, OpcUa_True);
    s->Closed = OpcUa_True;
    return status;
}

// Does nothing for a null pointer or for a stream that is not an output record. Otherwise it
// releases every held buffer, the header text and both lines, then frees the record and nulls the
// caller's pointer.
OpcUa_Void OutputDelete(OpcUa_Stream** ppStream)
{
    if (ppStream == nullptr)
    {
        return;
    }
    OutputStream* s = Output(*ppStream);
    if (s == nullptr)
    {
        return;
    }
    for (OpcUa_Buffer& b : s->Body)
    {
        if (b.Data != nullptr)
        {
            OpcUa_Buffer_Clear(&b);
        }
    }
    OpcUa_Buffer_Clear(&s->Header);
    OpcUa_HttpsRequestLine_Clear(&s->RequestLine);
    OpcUa_HttpsStatusLine_Clear(&s->StatusLine);
    s->Check = 0;
    OpcUa_Memory_Free(s);
    *ppStream = nullptr;
}

// ---- Input -------------------------------------------------------------------

OpcUa_StatusCode InputGetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition);
OpcUa_StatusCode InputSetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position);
OpcUa_StatusCode InputDetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer, OpcUa_Boolean* pMoreData);
OpcUa_StatusCode InputClose(OpcUa_Stream* pStream);
OpcUa_Void InputDelete(OpcUa_Stream** ppStream);
OpcUa_StatusCode InputRead(OpcUa_Stream* pStream, OpcUa_Byte* buffer, OpcUa_UInt32* pCount,
                           OpcUa_Stream_PfnOnReadyToRead* callback, OpcUa_Void* callbackData);

// Receive function used by OpcUa_HttpsStream_DataReady. The context is the input record itself,
// and a stream without a socket yields BadInvalidState with no bytes.
OpcUa_StatusCode SocketReceive(OpcUa_Void* context, OpcUa_Byte* buffer, OpcUa_UInt32 size, OpcUa_UInt32* pnRead)
{
    auto* s = static_cast<InputStream*>(context);
    if (s->Socket == nullptr)
    {
        *pnRead = 0;
        return OpcUa_BadInvalidState;
    }
    return OpcUa_P_Socket_Read(s->Socket, buffer, size, pnRead);
}

// Rewinds Read to the body's start.
void ResetReader(InputStream* s)
{
    std::memset(&s->Reader, 0, sizeof(s->Reader));
    s->ReadBuffer = 0;
    s->ReadOffset = s->BodyStart;
    s->BytesRead = 0;
}

// Strict unsigned decimal no larger than the input cap.
bool ParseLength(const OpcUa_String* value, OpcUa_UInt32* pLength)
{
    const OpcUa_CharA* text = OpcUa_String_GetRawString(value);
    const OpcUa_UInt32 n = OpcUa_String_StrSize(value);
    if (text == nullptr || n == 0)
    {
        return false;
    }
    OpcUa_UInt64 v = 0;
    for (OpcUa_UInt32 i = 0; i < n; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
        {
            return false;
        }
        v = v * 10 + static_cast<OpcUa_UInt32>(text[i] - '0');
        if (v > kInputCap)
        {
            return false;
        }
    }
    *pLength = static_cast<OpcUa_UInt32>(v);
    return true;
}

// Interprets the received headers: the body length.
OpcUa_StatusCode ProcessHeaders(InputStream* s)
{
    OpcUa_StatusCode status = OpcUa_Good;
    // The loop stops at the first failure. Names are matched without regard to case, and every
    // other header is passed over.
    for (OpcUa_ListElement* e = s->Headers->firstElement; e != nullptr && OpcUa_IsGood(status); e = e->nextElement)
    {
        auto* h = static_cast<OpcUa_HttpsHeader*>(e->data);
        const OpcUa_CharA* name = OpcUa_String_GetRawString(&h->Name);
        const bool length = name != nullptr && strcasecmp(name, "Content-Length") == 0;
        const bool encoding = name != nullptr && strcasecmp(name, "Transfer-Encoding") == 0;
        if (!length && !encoding)
        {
            continue;
        }
        if (OpcUa_String_StrSize(&h->Value) == 0)
        {
            // An empty value is a syntax error, unless a length header was already seen, which
            // yields BadInternalError instead.
            status = s->HaveLength ? OpcUa_BadInternalError : OpcUa_BadSyntaxError;
        }
        else if (s->HaveLength)
        {
            // At most one of Content-Length and Transfer-Encoding is allowed, and only once. For
            // example, two Content-Length lines, even with equal values, are refused.
            status = OpcUa_BadRequestHeaderInvalid; // both, or one of them twice
        }
        else if (length)
        {
            OpcUa_UInt32 value = 0;
            if (!ParseLength(&h->Value, &value))
            {
                status = OpcUa_BadRequestHeaderInvalid;
            }
            else
            {
                s->BodyLength = static_cast<OpcUa_Int32>(value);
                s->HaveLength = OpcUa_True;
            }
        }
        else
        {
            // Any non-empty Transfer-Encoding value is taken as chunked and marked by a body
            // length of -1.
            s->BodyLength = -1;
            s->HaveLength = OpcUa_True;
        }
    }
    if (OpcUa_IsGood(status) && !s->HaveLength)
    {
        const OpcUa_UInt32 code = s->StatusLine.StatusCode;
        if (s->MessageType == OpcUa_HttpsStream_MessageType_Response)
        {
            // Statuses that never carry a body need no length.
            if (!((code >= 100 && code <= 199) || code == 204 || code == 304))
            {
                status = OpcUa_BadSyntaxError;
            }
        }
        else if (s->Method != OpcUa_HttpsStream_Method_Get && s->Method != OpcUa_HttpsStream_Method_Options)
        {
            status = OpcUa_BadSyntaxError;
        }
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_HttpsStream_ProcessHeaders: Error during HTTP header parsing!\n");
    }
    return status;
}

// Exact, case-sensitive match against the four supported names. Any other name, or a null string,
// gives Unknown.
OpcUa_UInt32 MethodOf(const OpcUa_String* method)
{
    const OpcUa_CharA* m = OpcUa_String_GetRawString(method);
    if (m == nullptr)
    {
        return OpcUa_HttpsStream_Method_Unknown;
    }
    if (std::strcmp(m, "POST") == 0)
    {
        return OpcUa_HttpsStream_Method_Post;
    }
    if (std::strcmp(m, "GET") == 0)
    {
        return OpcUa_HttpsStream_Method_Get;
    }
    if (std::strcmp(m, "HEAD") == 0)
    {
        return OpcUa_HttpsStream_Method_Head;
    }
    if (std::strcmp(m, "OPTIONS") == 0)
    {
        return OpcUa_HttpsStream_Method_Options;
    }
    return OpcUa_HttpsStream_Method_Unknown;
}

// Parses the start line and the headers from buffer 0. GoodCallAgain when
// a line is still incomplete.
OpcUa_StatusCode ParseHead(InputStream* s)
{
    OpcUa_Buffer* b = &s->Buffers[0];
    const auto* data = reinterpret_cast<const OpcUa_CharA*>(b->Data);
    while (s->ParseState == OpcUa_HttpsStream_ParseState_StartLine ||
           s->ParseState == OpcUa_HttpsStream_ParseState_Headers)
    {
        const OpcUa_UInt32 start = s->LineStart;
        OpcUa_UInt32 end = start;
        // The scan looks for LF only. The CR is checked afterwards, once the line end is found.
        while (end < b->EndOfData && data[end] != '\n')
        {
            ++end;
        }
        const bool complete = end < b->EndOfData;
        // The line without its "\r\n"; a bare "\n" is not a line end.
        OpcUa_UInt32 length = end - start;
        // Example: "Host: x\n" is refused because its LF does not follow a CR. A lone "\n" has
        // length 0 and is refused too.
        if (complete && (length == 0 || data[end - 1] != '\r'))
        {
            return OpcUa_BadDecodingError;
        }
        // A "\r" at the end of what has arrived may be the line end's first
        // half: it is not counted, so that a line is judged the same
        // wherever the reads split it.
        if (complete || (length > 0 && data[end - 1] == '\r'))
        {
            --length;
        }
        // Checked before the line is complete, so an endless line fails as soon as it crosses the
        // limit instead of filling the buffer.
        if (length >= OpcUa_HttpsStream_MaxLineLength)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning,
                        "OpcUa_HttpsStream_ReadLine: Error reading HTTP protocol line. %u character read.\n", length);
            return OpcUa_BadDecodingError;
        }
        if (!complete)
        {
            return OpcUa_GoodCallAgain;
        }
        // Moves past the LF, so the next line, or the body, starts here.
        s->LineStart = end + 1;
        if (s->ParseState == OpcUa_HttpsStream_ParseState_StartLine)
        {
            if (length == 0)
            {
                // Empty lines before the start line are passed over.
                if (s->LineStart > OpcUa_HttpsStream_MaxHeaderBlock)
                {
                    // Limits how many blank lines may come before the start line.
                    return OpcUa_BadEncodingLimitsExceeded;
                }
                continue;
            }
            OpcUa_StatusCode status;
            if (s->MessageType == OpcUa_HttpsStream_MessageType_Request)
            {
                status = OpcUa_HttpsRequestLine_Parse(data + start, length, &s->RequestLine);
                if (OpcUa_IsGood(status))
                {
                    s->Method = MethodOf(&s->RequestLine.Method);
                    // Only POST and HEAD requests are accepted. Any other method, including GET,
                    // fails with BadHttpMethodNotAllowed.
                    if (s->Method != OpcUa_HttpsStream_Method_Post && s->Method != OpcUa_HttpsStream_Method_Head)
                    {
                        OpcUa_Trace(OpcUa_TraceLevel_Warning,
                                    "OpcUa_HttpsStream_CheckRequestLine: Unsupported request method!\n");
                        status = OpcUa_BadHttpMethodNotAllowed;
                    }
                }
            }
            else
            {
                status = OpcUa_HttpsStatusLine_Parse(data + start, length, &s->StatusLine);
            }
            OpcUa_ReturnErrorIfBad(status);
            s->ParseState = OpcUa_HttpsStream_ParseState_Headers;
            continue;
        }
        if (length == 0)
        {
            // The blank line ends the head, and LineStart already points at the first body byte.
            s->ParseState = OpcUa_HttpsStream_ParseState_HeadersComplete;
            break;
        }
        // Measured as the offset where this header line starts, that is, the bytes of the head
        // before it.
        if (start > OpcUa_HttpsStream_MaxHeaderBlock)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning,
                        "OpcUa_HttpsStream_DataReady: Length of received HTTP header block exceeds configured maximum.\n");
            return OpcUa_BadEncodingLimitsExceeded;
        }
        if (++s->HeaderCount > OpcUa_HttpsStream_MaxHeaders)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning,
                        "OpcUa_HttpsStream_DataReady: Number of received HTTP headers exceeds configured maximum.\n");
            return OpcUa_BadEncodingLimitsExceeded;
        }
        OpcUa_HttpsHeader* header = nullptr;
        // The header line is parsed and handed to the collection. Either failure ends the parse.
        OpcUa_ReturnErrorIfBad(OpcUa_HttpsHeader_Parse(data + start, length, &header));
        OpcUa_ReturnErrorIfBad(OpcUa_HttpsHeaderCollection_AddHeader(s->Headers, header));
    }
    return OpcUa_Good;
}

// Records the body size and rewinds the Read side, so Read starts at the body's first byte.
void Complete(InputStream* s, OpcUa_UInt32 bodyBytes)
{
    s->ParseState = OpcUa_HttpsStream_ParseState_Complete;
    s->TotalBody = bodyBytes;
    ResetReader(s);
}

// Where the arrival-side reader waits for more bytes: inside a chunk, or
// inside a size line.
void TraceChunkProgress(const ChunkReader* r)
{
    OpcUa_UInt32 missing = 0;
    switch (r->State)
    {
    case ChunkState::Data:
        missing = r->Remaining + 2;
        break;
    case ChunkState::DataCr:
        missing = 2;
        break;
    case ChunkState::DataLf:
        missing = 1;
        break;
    case ChunkState::Size:
    case ChunkState::SizeTail:
    case ChunkState::SizeLf:
        if (r->Line > 0)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_ReadChunkLength: Chunk size line not complete!\n");
        }
        return;
    default:
        return;
    }
    const auto size = static_cast<OpcUa_Int32>(r->Size);
    OpcUa_Trace(OpcUa_TraceLevel_Debug,
                "OpcUa_HttpsStream_DataReady: Chunk of size %i (+2 delimiter) bytes, %i bytes received. (%u bytes remaining)\n",
                size, size + 2 - static_cast<OpcUa_Int32>(missing), missing);
}

// Scans the chunked body received so far. Good when the last chunk and the
// trailer are complete, GoodCallAgain while more is needed.
OpcUa_StatusCode ScanChunks(InputStream* s)
{
    const OpcUa_Buffer* current = &s->Buffers[s->Current];
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_DataReady: %i body bytes in buffer.\n",
                static_cast<OpcUa_Int32>(current->EndOfData - (s->Current == 0 ? s->BodyStart : 0)));
    while (s->ScanBuffer <= s->Current)
    {
        OpcUa_Buffer* b = &s->Buffers[s->ScanBuffer];
        const OpcUa_UInt32 available = b->EndOfData - s->ScanOffset;
        OpcUa_UInt32 used = 0;
        OpcUa_UInt32 data = 0;
        // The limit of 0xFFFFFFFF never binds, since no message may be longer than kInputCap. The
        // sink only counts data bytes.
        OpcUa_ReturnErrorIfBad(ChunkWalk(&s->Scan, ChunkSide::Arrival, b->Data + s->ScanOffset, available, 0xFFFFFFFFu, &used,
                                         [&](const OpcUa_Byte*, OpcUa_UInt32 n) { data += n; }));
        s->Received += data;
        s->ScanOffset += used;
        if (s->Scan.State == ChunkState::Done)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_DataReady: Data in %u buffers complete.\n",
                        s->Current + 1);
            Complete(s, s->Received);
            return OpcUa_Good;
        }
        // A buffer that is not yet full is still the one ProvideRoom fills, so the scan waits
        // there for its next bytes. It moves on only from a full buffer with a later one behind
        // it.
        if (s->ScanOffset < OpcUa_HttpsStream_ReceiveBufferSize || s->ScanBuffer == s->Current)
        {
            break; // waits for more bytes in this buffer
        }
        ++s->ScanBuffer;
        s->ScanOffset = 0;
    }
    TraceChunkProgress(&s->Scan);
    return OpcUa_GoodCallAgain;
}

// The receive buffer bytes go into next, and how many to ask for. Bad when
// the message would need more than the buffers allow.
OpcUa_StatusCode ProvideRoom(InputStream* s, OpcUa_UInt32* pAsk)
{
    OpcUa_Buffer* b = &s->Buffers[s->Current];
    if (s->ParseState == OpcUa_HttpsStream_ParseState_Body && b->EndOfData == OpcUa_HttpsStream_ReceiveBufferSize)
    {
        if (s->Current + 1 >= OpcUa_HttpsStream_MaxReceiveBuffers)
        {
            return OpcUa_BadRequestTooLarge;
        }
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_DataReady: Preparing new buffer of size %u.\n",
                    OpcUa_HttpsStream_ReceiveBufferSize);
        // The buffer is set up without data first, then given its block. If the allocation fails,
        // the half-made buffer is cleared and Current is left unchanged.
        OpcUa_ReturnErrorIfBad(OpcUa_Buffer_Initialize(&s->Buffers[s->Current + 1], nullptr, 0,
                                                       OpcUa_HttpsStream_ReceiveBufferSize,
                                                       OpcUa_HttpsStream_ReceiveBufferSize, OpcUa_True));
        auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(OpcUa_HttpsStream_ReceiveBufferSize));
        if (data == nullptr)
        {
            OpcUa_Buffer_Clear(&s->Buffers[s->Current + 1]);
            return OpcUa_BadOutOfMemory;
        }
        s->Buffers[s->Current + 1].Data = data;
        s->Buffers[s->Current + 1].Size = OpcUa_HttpsStream_ReceiveBufferSize;
        ++s->Current;
        b = &s->Buffers[s->Current];
    }
    OpcUa_UInt32 room = OpcUa_HttpsStream_ReceiveBufferSize - b->EndOfData;
    if (s->ParseState == OpcUa_HttpsStream_ParseState_Body && s->BodyLength > 0)
    {
        // Content-Length: never read past the message.
        const OpcUa_UInt32 left = static_cast<OpcUa_UInt32>(s->BodyLength) - s->Received;
        room = left < room ? left : room;
    }
    // During the head, room reaches 0 only when buffer 0 is full without the head having ended.
    if (room == 0)
    {
        // The head filled buffer 0 without ending: the limits have already
        // refused such input, so this is a message that cannot fit.
        return OpcUa_BadRequestTooLarge;
    }
    *pAsk = room;
    return OpcUa_Good;
}

// Statuses whose responses never carry a body, whatever their headers say.
bool WithoutBody(const InputStream* s)
{
    const OpcUa_UInt32 code = s->StatusLine.StatusCode;
    return s->MessageType == OpcUa_HttpsStream_MessageType_Response &&
           ((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// An interim response (100 Continue, 102 Processing, 103 Early Hints) only
// announces the final one, which follows on the same connection: its head
// is dropped and the bytes behind it are parsed as a new response. 101
// (a protocol switch nobody asked for) stays final and fails the request.
bool Interim(const InputStream* s)
{
    const OpcUa_UInt32 code = s->StatusLine.StatusCode;
    return s->MessageType == OpcUa_HttpsStream_MessageType_Response && code >= 100 && code <= 199 && code != 101;
}

// Drops the interim response's head. The bytes behind it move to the front of buffer 0 so the next
// start line begins at offset 0, and the parse starts again with a fresh header collection.
OpcUa_StatusCode SkipInterim(InputStream* s)
{
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_DataReady: Interim response %u skipped.\n",
                s->StatusLine.StatusCode);
    // The head is always in buffer 0: buffers are added for bodies only.
    OpcUa_Buffer* b = &s->Buffers[0];
    const OpcUa_UInt32 rest = b->EndOfData - s->LineStart;
    // memmove is needed because source and target overlap within the same buffer.
    std::memmove(b->Data, b->Data + s->LineStart, rest);
    b->EndOfData = rest;
    s->LineStart = 0;
    s->HeaderCount = 0;
    OpcUa_HttpsStatusLine_Clear(&s->StatusLine);
    OpcUa_HttpsHeaderCollection_Delete(&s->Headers);
    s->ParseState = OpcUa_HttpsStream_ParseState_StartLine;
    return OpcUa_HttpsHeaderCollection_Create(&s->Headers);
}

// Moves the parse on with what has been received.
OpcUa_StatusCode Parse(InputStream* s, OpcUa_UInt32 received)
{
    if (s->ParseState == OpcUa_HttpsStream_ParseState_New)
    {
        s->ParseState = OpcUa_HttpsStream_ParseState_StartLine;
    }
    while (s->ParseState == OpcUa_HttpsStream_ParseState_StartLine ||
           s->ParseState == OpcUa_HttpsStream_ParseState_Headers)
    {
        OpcUa_StatusCode status = ParseHead(s);
        // GoodCallAgain, meaning a head line is still incomplete, and failures are both passed
        // straight back to the caller.
        if (status != OpcUa_Good)
        {
            return status;
        }
        // After an interim head is dropped, the loop parses the bytes behind it as the next
        // response's head.
        if (s->ParseState == OpcUa_HttpsStream_ParseState_HeadersComplete && Interim(s))
        {
            OpcUa_ReturnErrorIfBad(SkipInterim(s));
        }
    }
    if (s->ParseState == OpcUa_HttpsStream_ParseState_HeadersComplete)
    {
        OpcUa_ReturnErrorIfBad(ProcessHeaders(s));
        s->BodyStart = s->LineStart;
        s->ScanBuffer = 0;
        s->ScanOffset = s->BodyStart;
        std::memset(&s->Scan, 0, sizeof(s->Scan));
        // Cases that complete at once with an empty body: no length header, which ProcessHeaders
        // allows only for bodiless messages; a length of 0; or a status that never carries a body.
        if (!s->HaveLength || s->BodyLength == 0 || WithoutBody(s))
        {
            Complete(s, 0);
            return OpcUa_Good;
        }
        s->ParseState = OpcUa_HttpsStream_ParseState_Body;
        if (s->BodyLength > 0)
        {
            // Bytes already received behind the head belong to the body.
            OpcUa_UInt32 behind = s->Buffers[0].EndOfData - s->BodyStart;
            // Bytes beyond the Content-Length belong to a next message and are not counted. For
            // example, with 600 bytes in buffer 0, the body at 200 and BodyLength 1000, Received
            // becomes 400.
            if (behind > static_cast<OpcUa_UInt32>(s->BodyLength))
            {
                behind = static_cast<OpcUa_UInt32>(s->BodyLength);
            }
            s->Received = behind;
            // The newly received bytes are already counted in behind, so they must not be added a
            // second time.
            received = 0;
        }
    }
    if (s->ParseState == OpcUa_HttpsStream_ParseState_Body)
    {
        if (s->BodyLength < 0)
        {
            // The scan keeps its own place and walks every byte from BodyStart onward, so received
            // is not needed here.
            return ScanChunks(s);
        }
        s->Received += received;
        if (s->Received < static_cast<OpcUa_UInt32>(s->BodyLength))
        {
            return OpcUa_GoodCallAgain;
        }
        Complete(s, static_cast<OpcUa_UInt32>(s->BodyLength));
        return OpcUa_Good;
    }
    return s->ParseState == OpcUa_HttpsStream_ParseState_Complete ? OpcUa_Good : OpcUa_BadInternalError;
}

// Builds a zeroed input record with its function table. Receive buffers and the header collection
// are created later, on the first DataReadyFrom call.
OpcUa_StatusCode CreateInputRecord(OpcUa_Socket socket, OpcUa_UInt32 type, InputStream** ppOut)
{
    *ppOut = nullptr;
    auto* s = static_cast<InputStream*>(OpcUa_Memory_Alloc(sizeof(InputStream)));
    OpcUa_ReturnErrorIfAllocFailed(s);
    std::memset(s, 0, sizeof(*s));
    s->Check = kInputCheck;
    s->MessageType = type;
    s->Socket = socket;
    OpcUa_HttpsRequestLine_Initialize(&s->RequestLine);
    OpcUa_HttpsStatusLine_Initialize(&s->StatusLine);
    s->Base.Type = OpcUa_StreamType_Input;
    s->Base.Handle = s;
    s->Base.GetPosition = InputGetPosition;
    s->Base.SetPosition = InputSetPosition;
    s->Base.GetChunkLength = GetChunkLength;
    s->Base.DetachBuffer = InputDetachBuffer;
    s->Base.AttachBuffer = AttachBuffer;
    s->Base.Close = InputClose;
    s->Base.Delete = InputDelete;
    s->Base.Read = InputRead;
    *ppOut = s;
    return OpcUa_Good;
}

// Reports body bytes delivered by Read since the last rewind.
OpcUa_StatusCode InputGetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition)
{
    InputStream* s = Input(pStream);
    if (s == nullptr || pPosition == nullptr || pStream->GetPosition != InputGetPosition)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    *pPosition = s->BytesRead;
    return OpcUa_Good;
}

// A position is reached by rewinding and reading into a scratch block until it is reached, so the
// cost grows with the position. Example: position 10000 takes reads of 4096, 4096 and 1808 bytes.
// A position equal to the body size is allowed.
OpcUa_StatusCode InputSetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position)
{
    InputStream* s = Input(pStream);
    if (s == nullptr || pStream->SetPosition != InputSetPosition)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Closed || s->ParseState != OpcUa_HttpsStream_ParseState_Complete)
    {
        return OpcUa_BadInvalidState;
    }
    if (position > s->TotalBody)
    {
        return OpcUa_BadEndOfStream;
    }
    // Body positions are reached by reading from the start again.
    ResetReader(s);
    OpcUa_Byte scratch[4096];
    while (s->BytesRead < position)
    {
        OpcUa_UInt32 n = position - s->BytesRead;
        n = n < sizeof(scratch) ? n : static_cast<OpcUa_UInt32>(sizeof(scratch));
        OpcUa_ReturnErrorIfBad(InputRead(pStream, scratch, &n, nullptr, nullptr));
    }
    return OpcUa_Good;
}

// Hands out receive buffer 0, which holds the head and the body's start, and reports no more data.
// It drops the headers and both lines, then marks the stream closed and resets its parse state.
// Any later receive buffers stay with the record until InputDelete.
OpcUa_StatusCode InputDetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer, OpcUa_Boolean* pMoreData)
{
    InputStream* s = Input(pStream);
    if (s == nullptr || pBuffer == nullptr || pStream->DetachBuffer != InputDetachBuffer)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Buffers[0].Data == nullptr)
    {
        return OpcUa_BadNoData;
    }
    *pBuffer = s->Buffers[0];
    // The slot is zeroed so InputDelete does not release the block the caller now owns.
    std::memset(&s->Buffers[0], 0, sizeof(s->Buffers[0]));
    if (pMoreData != nullptr)
    {
        *pMoreData = OpcUa_False;
    }
    OpcUa_HttpsHeaderCollection_Delete(&s->Headers);
    OpcUa_HttpsStatusLine_Clear(&s->StatusLine);
    OpcUa_HttpsRequestLine_Clear(&s->RequestLine);
    s->ParseState = OpcUa_HttpsStream_ParseState_New;
    s->Closed = OpcUa_True;
    return OpcUa_Good;
}

OpcUa_StatusCode InputClose(OpcUa_Stream* pStream)
{
    // Only marks the stream closed. Buffers and headers remain until InputDelete, but reads,
    // positioning and further receives are refused.
    InputStream* s = Input(pStream);
    if (s == nullptr || pStream->Close != InputClose)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    s->Closed = OpcUa_True;
    return OpcUa_Good;
}

// Does nothing for a null pointer or for a stream that is not an input record. Otherwise it
// releases the lines, the headers and every receive buffer, then frees the record and nulls the
// caller's pointer.
OpcUa_Void InputDelete(OpcUa_Stream** ppStream)
{
    if (ppStream == nullptr)
    {
        return;
    }
    InputStream* s = Input(*ppStream);
    if (s == nullptr)
    {
        return;
    }
    OpcUa_HttpsRequestLine_Clear(&s->RequestLine);
    OpcUa_HttpsStatusLine_Clear(&s->StatusLine);
    OpcUa_HttpsHeaderCollection_Delete(&s->Headers);
    for (OpcUa_Buffer& b : s->Buffers)
    {
        if (b.Data != nullptr)
        {
            OpcUa_Buffer_Clear(&b);
        }
    }
    s->Check = 0;
    OpcUa_Memory_Free(s);
    *ppStream = nullptr;
}

// Copies body bytes synchronously, ignoring the callback arguments. Chunked bodies go through the
// Read-side reader, which drops the framing, while Content-Length bodies are copied directly.
// *pCount returns the bytes delivered. Example: with TotalBody 100, 90 already read and 20 asked,
// 10 are delivered and BadEndOfStream is returned.
OpcUa_StatusCode InputRead(OpcUa_Stream* pStream, OpcUa_Byte* buffer, OpcUa_UInt32* pCount,
                           OpcUa_Stream_PfnOnReadyToRead*, OpcUa_Void*)
{
    InputStream* s = Input(pStream);
    if (s == nullptr || pCount == nullptr || (buffer == nullptr && *pCount > 0) || pStream->Read != InputRead)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Closed || s->ParseState != OpcUa_HttpsStream_ParseState_Complete)
    {
        *pCount = 0;
        return OpcUa_BadInvalidState;
    }
    OpcUa_UInt32 wanted = *pCount;
    // The request is capped at what is left of the body. Bytes of a next message that share buffer
    // 0 can therefore never be delivered.
    const OpcUa_UInt32 left = s->TotalBody - s->BytesRead;
    if (wanted > left)
    {
        wanted = left;
    }
    OpcUa_UInt32 delivered = 0;
    while (delivered < wanted && s->ReadBuffer <= s->Current)
    {
        OpcUa_Buffer* b = &s->Buffers[s->ReadBuffer];
        const OpcUa_UInt32 available = b->EndOfData - s->ReadOffset;
        OpcUa_UInt32 used = 0;
        if (s->BodyLength < 0)
        {
            // Framing was checked on arrival; the walk cannot fail here.
            (void)ChunkWalk(&s->Reader, ChunkSide::Read, b->Data + s->ReadOffset, available, wanted - delivered, &used,
                            [&](const OpcUa_Byte* p, OpcUa_UInt32 n) {
                                std::memcpy(buffer + delivered, p, n);
                                delivered += n;
                            });
        }
        else
        {
            // For Content-Length bodies, the bytes run straight from ReadOffset, which starts at
            // BodyStart in buffer 0 and at 0 in later buffers.
            used = wanted - delivered < available ? wanted - delivered : available;
            if (used < wanted - delivered)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug,
                            "OpcUa_HttpsStream_Read: end of buffer reached: %u requested, %u available in buffer; need to skip)!\n",
                            wanted - delivered, available);
            }
            std::memcpy(buffer + delivered, b->Data + s->ReadOffset, used);
            delivered += used;
        }
        s->ReadOffset += used;
        // An exhausted buffer with a later one behind it moves Read there. A walk that consumed
        // nothing, such as one at the message end, stops the loop.
        if (s->ReadOffset == b->EndOfData && s->ReadBuffer < s->Current)
        {
            ++s->ReadBuffer;
            s->ReadOffset = 0;
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_Read: Buffer skip to index %u of %u!\n", s->ReadBuffer,
                        s->Current + 1);
        }
        else if (used == 0)
        {
            break;
        }
    }
    s->BytesRead += delivered;
    // Compared with the caller's original count, not with the capped one, so a request running
    // past the body end is reported as short.
    const bool shortRead = delivered < *pCount;
    *pCount = delivered;
    if (!shortRead)
    {
        return OpcUa_Good;
    }
    // A chunked body ends at its last (zero) chunk, which has no data to
    // give: reading into it is a syntax error of the request for more.
    if (s->BodyLength < 0)
    {
        return OpcUa_BadSyntaxError;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_HttpsStream_Read: End of Stream reached! Buffer %u of %u!\n",
                s->ReadBuffer, s->Current + 1);
    return OpcUa_BadEndOfStream;
}

// Ends the creation of an output stream whose start line was serialised with
// `status`: appends the extra header lines, then hands the stream out on
// Good or deletes it and returns the failure.
OpcUa_StatusCode FinishOutput(OutputStream* s, OpcUa_StatusCode status, const OpcUa_CharA* sHeaders,
                              OpcUa_OutputStream** ppStream)
{
    OpcUa_Stream* base = &s->Base;
    if (OpcUa_IsGood(status) && sHeaders != nullptr)
    {
        status = AppendText(&s->Header, sHeaders);
    }
    if (OpcUa_IsBad(status))
    {
        OutputDelete(&base);
        return status;
    }
    *ppStream = base;
    return OpcUa_Good;
}

} // namespace

// ---- Creation ------------------------------------------------------------------

OpcUa_StatusCode OpcUa_HttpsStream_CreateOutput(OpcUa_Socket hSocket, OpcUa_UInt32 uMessageType, const OpcUa_CharA*,
                                                OpcUa_HttpsStream_PfnDisconnect* pfnDisconnect,
                                                OpcUa_OutputStream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    if (uMessageType != OpcUa_HttpsStream_MessageType_Request && uMessageType != OpcUa_HttpsStream_MessageType_Response)
    {
        return OpcUa_BadInvalidArgument;
    }
    OutputStream* s = nullptr;
    OpcUa_ReturnErrorIfBad(CreateOutput(hSocket, uMessageType, pfnDisconnect, &s));
    OpcUa_Stream* base = &s->Base;
    OpcUa_StatusCode status = OpcUa_Good;
    if (uMessageType == OpcUa_HttpsStream_MessageType_Request)
    {
        status = OpcUa_String_AttachCopy(&s->RequestLine.Version, "HTTP/1.1");
    }
    else
    {
        status = OpcUa_String_AttachCopy(&s->StatusLine.Version, "HTTP/1.1");
        s->StatusLine.StatusCode = 200;
    }
    if (OpcUa_IsBad(status))
    {
        OutputDelete(&base);
        return status;
    }
    *ppStream = base;
    return OpcUa_Good;
}

// Works for request streams of either kind. A missing URI clears pUri and still returns Good.
// Without bCopy, the stream's own string is attached read-only, so it must not be used after the
// stream's request line is cleared.
OpcUa_StatusCode OpcUa_HttpsStream_GetRequestUri(OpcUa_Stream* pStream, OpcUa_Boolean bCopy, OpcUa_String* pUri)
{
    OpcUa_ReturnErrorIfArgumentNull(pUri);
    OpcUa_HttpsRequestLine* line = nullptr;
    if (OutputStream* o = Output(pStream); o != nullptr && o->MessageType == OpcUa_HttpsStream_MessageType_Request)
    {
        line = &o->RequestLine;
    }
    else if (InputStream* i = Input(pStream); i != nullptr && i->MessageType == OpcUa_HttpsStream_MessageType_Request)
    {
        line = &i->RequestLine;
    }
    if (line == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    const OpcUa_CharA* uri = OpcUa_String_GetRawString(&line->RequestUri);
    if (uri == nullptr)
    {
        OpcUa_String_Clear(pUri);
        return OpcUa_Good;
    }
    return bCopy ? OpcUa_String_AttachCopy(pUri, uri) : OpcUa_String_AttachReadOnly(pUri, uri);
}

// Output streams only. It returns the RequestLine or StatusLine that matches the message type, for
// the caller to change in place.
OpcUa_StatusCode OpcUa_HttpsStream_GetStartLine(OpcUa_Stream* pStream, OpcUa_Void** ppStartLine)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStartLine);
    OutputStream* o = Output(pStream);
    OpcUa_ReturnErrorIfArgumentNull(o);
    *ppStartLine = o->MessageType == OpcUa_HttpsStream_MessageType_Request ? static_cast<OpcUa_Void*>(&o->RequestLine)
                                                                             : static_cast<OpcUa_Void*>(&o->StatusLine);
    return OpcUa_Good;
}

// Copies method and URI, serialises the request line into Header, then appends sHeaders. SetHeader
// may add more lines before OutputFlush appends the length line and the blank line.
OpcUa_StatusCode OpcUa_HttpsStream_CreateRequest(OpcUa_Socket hSocket, const OpcUa_CharA* sMethod,
                                                 const OpcUa_CharA* sRequestUri, const OpcUa_CharA* sHeaders,
                                                 OpcUa_HttpsStream_PfnDisconnect* pfnDisconnect,
                                                 OpcUa_OutputStream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    if (sMethod == nullptr || sMethod[0] == '\0' || sRequestUri == nullptr || sRequestUri[0] == '\0')
    {
        return OpcUa_BadInvalidArgument;
    }
    OutputStream* s = nullptr;
    OpcUa_ReturnErrorIfBad(CreateOutput(hSocket, OpcUa_HttpsStream_MessageType_Request, pfnDisconnect, &s));
    OpcUa_StatusCode status = OpcUa_String_AttachCopy(&s->RequestLine.Method, sMethod);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_String_AttachCopy(&s->RequestLine.RequestUri, sRequestUri);
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_HttpsRequestLine_Serialize(&s->RequestLine, &s->Header);
    }
    return FinishOutput(s, status, sHeaders, ppStream);
}

// The status must have three digits, from 100 to 999. A null or empty reason leaves Reason unset.
// DisconnectData is stored here so a failed send can call the disconnect callback.
OpcUa_StatusCode OpcUa_HttpsStream_CreateResponse(OpcUa_Socket hSocket, OpcUa_UInt32 uStatus,
                                                  const OpcUa_CharA* sReason, const OpcUa_CharA* sHeaders,
                                                  OpcUa_Void* pDisconnectData,
                                                  OpcUa_HttpsStream_PfnDisconnect* pfnDisconnect,
                                                  OpcUa_OutputStream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    if (uStatus < 100 || uStatus > 999)
    {
        return OpcUa_BadInvalidArgument;
    }
    OutputStream* s = nullptr;
    OpcUa_ReturnErrorIfBad(CreateOutput(hSocket, OpcUa_HttpsStream_MessageType_Response, pfnDisconnect, &s));
    s->StatusLine.StatusCode = uStatus;
    s->DisconnectData = pDisconnectData;
    OpcUa_StatusCode status = OpcUa_Good;
    if (sReason != nullptr && sReason[0] != '\0')
    {
        status = OpcUa_String_AttachCopy(&s->StatusLine.Reason, sReason);
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_HttpsStatusLine_Serialize(&s->StatusLine, &s->Header);
    }
    return FinishOutput(s, status, sHeaders, ppStream);
}

// Creates the input record only. Its buffers appear on the first DataReadyFrom call.
OpcUa_StatusCode OpcUa_HttpsStream_CreateInput(OpcUa_Socket hSocket, OpcUa_UInt32 uMessageType,
                                               OpcUa_InputStream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    if (uMessageType != OpcUa_HttpsStream_MessageType_Request &&
        uMessageType != OpcUa_HttpsStream_MessageType_Response)
    {
        return OpcUa_BadInvalidArgument;
    }
    InputStream* s = nullptr;
    OpcUa_ReturnErrorIfBad(CreateInputRecord(hSocket, uMessageType, &s));
    *ppStream = &s->Base;
    return OpcUa_Good;
}

// ---- Parsing ---------------------------------------------------------------------

OpcUa_StatusCode OpcUa_HttpsStream_DataReadyFrom(OpcUa_InputStream* pStream, OpcUa_HttpsStream_PfnReceive* pfnReceive,
                                                 OpcUa_Void* pContext)
{
    InputStream* s = Input(pStream);
    if (s == nullptr || pfnReceive == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    if (s->ParseState == OpcUa_HttpsStream_ParseState_Complete)
    {
        return OpcUa_Good;
    }
    // The first call creates buffer 0 and the header collection. If either fails, buffer 0 is
    // released and zeroed again, so a later call can retry.
    if (s->ParseState == OpcUa_HttpsStream_ParseState_New && s->Buffers[0].Data == nullptr)
    {
        auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(OpcUa_HttpsStream_ReceiveBufferSize));
        OpcUa_ReturnErrorIfAllocFailed(data);
        OpcUa_StatusCode status = OpcUa_Buffer_Initialize(&s->Buffers[0], data, 0, OpcUa_HttpsStream_ReceiveBufferSize,
                                                          OpcUa_HttpsStream_ReceiveBufferSize, OpcUa_True);
        if (OpcUa_IsGood(status))
        {
            status = OpcUa_HttpsHeaderCollection_Create(&s->Headers);
        }
        if (OpcUa_IsBad(status))
        {
            OpcUa_Memory_Free(data);
            std::memset(&s->Buffers[0], 0, sizeof(s->Buffers[0]));
            return status;
        }
    }
    for (;;)
    {
        OpcUa_UInt32 ask = 0;
        OpcUa_ReturnErrorIfBad(ProvideRoom(s, &ask));
        OpcUa_Buffer* b = &s->Buffers[s->Current];
        OpcUa_UInt32 n = 0;
        // Bytes land directly behind those already in the current buffer, at most ask of them.
        OpcUa_StatusCode received = pfnReceive(pContext, b->Data + b->EndOfData, ask, &n);
        if (received == OpcUa_BadWouldBlock)
        {
            // Nothing now: the socket manager reports the next bytes.
            return OpcUa_GoodCallAgain;
        }
        if (OpcUa_IsBad(received))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_Receive: Read from socket failed with 0x%08X\n",
                        received);
            return received;
        }
        // A receiver reporting more bytes than asked would have written past the room, so the call
        // fails.
        if (n > ask)
        {
            return OpcUa_BadInternalError;
        }
        b->EndOfData += n;
        if (received == OpcUa_GoodCallAgain)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug,
                        "OpcUa_HttpsStream_DataReady: Received %u of %u requested bytes. More bytes available.\n", n, ask);
        }
        else
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsStream_DataReady: Received %u of %u requested bytes.\n", n,
                        ask);
        }
        // Good or a failure ends the call. Only GoodCallAgain can lead to another read.
        OpcUa_StatusCode status = Parse(s, n);
        if (status != OpcUa_GoodCallAgain)
        {
            return status;
        }
        // Only bytes already buffered (by TLS) are read again at once; the
        // rest arrives with the next read event.
        if (received != OpcUa_GoodCallAgain)
        {
            return OpcUa_GoodCallAgain;
        }
    }
}

// Receives straight from the stream's own socket, through SocketReceive with the record as
// context.
OpcUa_StatusCode OpcUa_HttpsStream_DataReady(OpcUa_InputStream* pStream)
{
    InputStream* s = Input(pStream);
    OpcUa_ReturnErrorIfArgumentNull(s);
    return OpcUa_HttpsStream_DataReadyFrom(pStream, SocketReceive, s);
}

// ---- Accessors -------------------------------------------------------------------

OpcUa_StatusCode OpcUa_HttpsStream_GetMessageType(OpcUa_Stream* pStream, OpcUa_UInt32* pType)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    if (OutputStream* o = Output(pStream))
    {
        *pType = o->MessageType;
        return OpcUa_Good;
    }
    if (InputStream* i = Input(pStream))
    {
        *pType = i->MessageType;
        return OpcUa_Good;
    }
    return OpcUa_BadInvalidArgument;
}

// Response streams only. For an input stream the code is meaningful only once the status line is
// parsed.
OpcUa_StatusCode OpcUa_HttpsStream_GetStatusCode(OpcUa_Stream* pStream, OpcUa_UInt32* pStatus)
{
    OpcUa_ReturnErrorIfArgumentNull(pStatus);
    if (OutputStream* o = Output(pStream); o != nullptr && o->MessageType == OpcUa_HttpsStream_MessageType_Response)
    {
        *pStatus = o->StatusLine.StatusCode;
        return OpcUa_Good;
    }
    if (InputStream* i = Input(pStream); i != nullptr && i->MessageType == OpcUa_HttpsStream_MessageType_Response)
    {
        *pStatus = i->StatusLine.StatusCode;
        return OpcUa_Good;
    }
    return OpcUa_BadInvalidArgument;
}

// Output streams report Unknown. For input streams the method is computed from the parsed request
// line on first need and kept.
OpcUa_StatusCode OpcUa_HttpsStream_ParseMethod(OpcUa_Stream* pStream, OpcUa_UInt32* pMethod)
{
    OpcUa_ReturnErrorIfArgumentNull(pMethod);
    *pMethod = OpcUa_HttpsStream_Method_Unknown;
    if (Output(pStream) != nullptr)
    {
        return OpcUa_Good;
    }
    InputStream* s = Input(pStream);
    OpcUa_ReturnErrorIfArgumentNull(s);
    if (s->Method == OpcUa_HttpsStream_Method_Unknown)
    {
        s->Method = MethodOf(&s->RequestLine.Method);
    }
    *pMethod = s->Method;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_HttpsStream_GetParseState(OpcUa_Stream* pStream, OpcUa_UInt32* pState)
{
    InputStream* s = Input(pStream);
    if (s == nullptr || pState == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pState = s->ParseState;
    return OpcUa_Good;
}

// Input streams only. Before the first DataReadyFrom there is no collection, so the value is
// cleared and GoodNoData returned.
OpcUa_StatusCode OpcUa_HttpsStream_GetHeader(OpcUa_Stream* pStream, const OpcUa_CharA* sName, OpcUa_Boolean bCopy,
                                             OpcUa_String* pValue)
{
    if (Output(pStream) != nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    InputStream* s = Input(pStream);
    if (s == nullptr || pValue == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->Headers == nullptr)
    {
        (void)OpcUa_String_Clear(pValue);
        return OpcUa_GoodNoData;
    }
    return OpcUa_HttpsHeaderCollection_GetValue(s->Headers, sName, bCopy, pValue);
}

// On output streams, the header is appended to Header as "name: value\r\n", for example
// "Content-Type: text/xml\r\n". It must come before OutputFlush, which ends the head. On input
// streams, the parsed collection is changed instead.
OpcUa_StatusCode OpcUa_HttpsStream_SetHeader(OpcUa_Stream* pStream, const OpcUa_CharA* sName, const OpcUa_CharA* sValue)
{
    if (sName == nullptr || sName[0] == '\0' || sValue == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (OutputStream* o = Output(pStream))
    {
        OpcUa_ReturnErrorIfBad(AppendText(&o->Header, sName));
        OpcUa_ReturnErrorIfBad(AppendText(&o->Header, ": "));
        OpcUa_ReturnErrorIfBad(AppendText(&o->Header, sValue));
        return AppendText(&o->Header, "\r\n");
    }
    InputStream* s = Input(pStream);
    if (s == nullptr || s->Headers == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return OpcUa_HttpsHeaderCollection_SetValue(s->Headers, sName, sValue);
}

OpcUa_StatusCode OpcUa_HttpsStream_SetSocket(OpcUa_Stream* pStream, OpcUa_Socket hSocket)
{
    if (OutputStream* o = Output(pStream))
    {
        o->Socket = hSocket;
        return OpcUa_Good;
    }
    if (InputStream* i = Input(pStream))
    {
        i->Socket = hSocket;
        return OpcUa_Good;
    }
    return OpcUa_BadInvalidArgument;
}

OpcUa_StatusCode OpcUa_HttpsStream_GetSocket(OpcUa_Stream* pStream, OpcUa_Socket* phSocket)
{
    OpcUa_ReturnErrorIfArgumentNull(phSocket);
    if (OutputStream* o = Output(pStream))
    {
        *phSocket = o->Socket;
        return OpcUa_Good;
    }
    if (InputStream* i = Input(pStream))
    {
        *phSocket = i->Socket;
        return OpcUa_Good;
    }
    return OpcUa_BadInvalidArgument;
}

// For chunked bodies, this is the sum of the chunk data sizes, without size lines, CRLFs or
// trailer.
OpcUa_StatusCode OpcUa_HttpsStream_GetBodyLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength)
{
    InputStream* s = Input(pStream);
    if (s == nullptr || pLength == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->ParseState != OpcUa_HttpsStream_ParseState_Complete)
    {
        return OpcUa_BadInvalidState;
    }
    *pLength = s->TotalBody;
    return OpcUa_Good;
}

// The default follows the version: HTTP/1.0 closes unless a "keep-alive" token is present, and any
// other version keeps the connection unless a "close" token is present. Tokens are split at
// commas, trimmed of blanks and compared without regard to case. Example: "Upgrade, Close" under
// HTTP/1.1 gives false.
OpcUa_StatusCode OpcUa_HttpsStream_KeepsConnection(OpcUa_Stream* pStream, OpcUa_Boolean* pKeep)
{
    InputStream* s = Input(pStream);
    if (s == nullptr || pKeep == nullptr || s->MessageType != OpcUa_HttpsStream_MessageType_Response)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (s->ParseState != OpcUa_HttpsStream_ParseState_Complete)
    {
        return OpcUa_BadInvalidState;
    }
    const OpcUa_CharA* version = OpcUa_String_GetRawString(&s->StatusLine.Version);
    // A response without a version is treated like a version other than HTTP/1.0.
    bool keep = version == nullptr || std::strcmp(version, "HTTP/1.0") != 0;
    // The header is a comma-separated list of tokens.
    const OpcUa_CharA* wanted = keep ? "close" : "keep-alive";
    OpcUa_String value;
    (void)OpcUa_String_Initialize(&value);
    if (s->Headers != nullptr &&
        OpcUa_HttpsHeaderCollection_GetValue(s->Headers, "Connection", OpcUa_False, &value) == OpcUa_Good)
    {
        const OpcUa_CharA* text = OpcUa_String_GetRawString(&value);
        const OpcUa_UInt32 n = OpcUa_String_StrSize(&value);
        const size_t length = std::strlen(wanted);
        for (OpcUa_UInt32 i = 0; text != nullptr && i < n;)
        {
            // Skips the blanks and commas before a token.
            while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == ','))
            {
                ++i;
            }
            OpcUa_UInt32 end = i;
            while (end < n && text[end] != ',')
            {
                ++end;
            }
            OpcUa_UInt32 last = end;
            // Trims blanks at the token's end, so "close " still matches.
            while (last > i && (text[last - 1] == ' ' || text[last - 1] == '\t'))
            {
                --last;
            }
            if (last - i == length && strncasecmp(text + i, wanted, length) == 0)
            {
                // One matching token reverses the default. The loop stops there, so repeated
                // tokens cannot reverse it back.
                keep = !keep;
                break;
            }
            i = end;
        }
    }
    (void)OpcUa_String_Clear(&value);
    *pKeep = keep ? OpcUa_True : OpcUa_False;
    return OpcUa_Good;
}
