// The connection interface's dispatch functions, the UA TCP connection's
// argument checks and the recognition of UA TCP headers.
#include "transport_fixture.h"

#include <cstring>

#include "opcua_memory.h"
#include "opcua_tcpstream.h"

namespace uatcp {
namespace {

// The loop runs every dispatch function twice: once with a null record and once with a
// zero-initialized record whose function slots are all empty. Each call must come back with
// BadInvalidArgument rather than call through an empty slot.
TEST(ConnectionInterface, DispatchRefusesNullRecordAndEmptySlot)
{
    OpcUa_Connection empty{};
    for (OpcUa_Connection* c : {static_cast<OpcUa_Connection*>(nullptr), &empty})
    {
        OpcUa_Stream* stream = nullptr;
        OpcUa_UInt32 size = 0;
        EXPECT_EQ(OpcUa_Connection_Connect(c, nullptr, nullptr, 0, nullptr, nullptr), OpcUa_BadInvalidArgument);
        EXPECT_EQ(OpcUa_Connection_Disconnect(c, OpcUa_True), OpcUa_BadInvalidArgument);
        EXPECT_EQ(OpcUa_Connection_BeginSendRequest(c, &stream), OpcUa_BadInvalidArgument);
        EXPECT_EQ(OpcUa_Connection_EndSendRequest(c, &stream, 0, nullptr, nullptr), OpcUa_BadInvalidArgument);
        EXPECT_EQ(OpcUa_Connection_AbortSendRequest(c, OpcUa_Bad, nullptr, &stream), OpcUa_BadInvalidArgument);
        EXPECT_EQ(OpcUa_Connection_GetReceiveBufferSize(c, &size), OpcUa_BadInvalidArgument);
        EXPECT_EQ(OpcUa_Connection_AddToSendQueue(c, nullptr, 0), OpcUa_BadInvalidArgument);
    }
    // Delete takes the address of the caller's pointer. Both a pointer that holds null and a null
    // address must be accepted; the test shows this only by not crashing.
    OpcUa_Connection* none = nullptr;
    OpcUa_Connection_Delete(&none);
    OpcUa_Connection_Delete(nullptr);
}

TEST(TcpConnection, ConnectChecksItsRecordAndTheUrl)
{
    OpcUa_Connection* tcp = nullptr;
    // Every check below runs against this freshly created, unconnected record, before any socket
    // exists.
    ASSERT_EQ(OpcUa_TcpConnection_Create(&tcp), OpcUa_Good);
    Events events;
    OpcUa_String url;
    OpcUa_String_Initialize(&url);
    (void)OpcUa_String_AttachReadOnly(&url, "opc.tcp://127.0.0.1:1");
    OpcUa_ConnectSecurityParameters parameters{};
    // A record whose Connect slot holds another function.
    OpcUa_Connection foreign = *tcp;
    // The copy keeps all of the TCP record's other slots. OpcUa_TcpConnection_Connect must still
    // refuse it, because the record's Connect slot is not its own function.
    foreign.Connect = OpcUa_SecureConnection_Connect;
    EXPECT_EQ(OpcUa_TcpConnection_Connect(&foreign, &url, &parameters, 0, Events::OnNotify, &events),
              OpcUa_BadInvalidArgument);
    // A valid record without a notify callback is refused too, so the callback is required before
    // anything is sent.
    EXPECT_EQ(OpcUa_TcpConnection_Connect(tcp, &url, &parameters, 0, nullptr, &events), OpcUa_BadInvalidArgument);
    // An endpoint URL longer than a Hello may carry.
    std::string longUrl = "opc.tcp://127.0.0.1:1/" + std::string(5000, 'a');
    OpcUa_String sLong;
    OpcUa_String_Initialize(&sLong);
    (void)OpcUa_String_AttachReadOnly(&sLong, longUrl.c_str());
    // This call goes through the record's own Connect slot. The URL's 5022 bytes are refused
    // before any connect is tried.
    EXPECT_EQ(tcp->Connect(tcp, &sLong, &parameters, 0, Events::OnNotify, &events), OpcUa_BadInvalidArgument);
    // Not connected: no stream, and Disconnect is refused.
    OpcUa_Stream* stream = nullptr;
    EXPECT_EQ(OpcUa_Connection_BeginSendRequest(tcp, &stream), OpcUa_BadConnectionClosed);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(OpcUa_Connection_Disconnect(tcp, OpcUa_True), OpcUa_BadInvalidState);
    // Delete also sets the caller's pointer to null, which the next line checks.
    OpcUa_Connection_Delete(&tcp);
    EXPECT_EQ(tcp, nullptr);
}

// Header recognition over the bytes that have arrived.
struct HeaderCase
{
    // These are the raw bytes that have arrived. Rows contain embedded zeros, so the length below
    // says how many count, not a terminator.
    const char* bytes;
    size_t length;
    // This is the result CheckHeaderType must return for these bytes.
    OpcUa_StatusCode status;
    // The expected type, final and abort fields are compared only when the status is Good or
    // GoodCallAgain.
    OpcUa_TcpStream_MessageType type;
    bool final;
    bool abort;
};

TEST(TcpStream, HeaderRecognition)
{
    // The table has six well-formed headers, three rows with a wrong type word or chunk letter,
    // and two short inputs. With 3 bytes nothing is known yet. With 6 bytes, the type and flags
    // already follow from the first four bytes, but the size is still incomplete, so the status is
    // GoodCallAgain.
    const HeaderCase cases[] = {
        {"HELF\x20\0\0\0", 8, OpcUa_Good, OpcUa_TcpStream_MessageType_Hello, true, false},
        {"ACKF\x1c\0\0\0", 8, OpcUa_Good, OpcUa_TcpStream_MessageType_Acknowledge, true, false},
        {"Exyz\x10\0\0\0", 8, OpcUa_Good, OpcUa_TcpStream_MessageType_Error, true, false},
        {"MSGF\x20\0\0\0", 8, OpcUa_Good, OpcUa_TcpStream_MessageType_SecureChannel, true, false},
        {"OPNC\x20\0\0\0", 8, OpcUa_Good, OpcUa_TcpStream_MessageType_SecureChannel, false, false},
        {"CLOA\x20\0\0\0", 8, OpcUa_Good, OpcUa_TcpStream_MessageType_SecureChannel, true, true},
        {"HELx\x20\0\0\0", 8, OpcUa_BadEncodingError, OpcUa_TcpStream_MessageType_Unknown, false, false},
        {"XSGF\x20\0\0\0", 8, OpcUa_BadDecodingError, OpcUa_TcpStream_MessageType_Unknown, false, false},
        {"MSGZ\x20\0\0\0", 8, OpcUa_BadDecodingError, OpcUa_TcpStream_MessageType_Unknown, false, false},
        {"MSG", 3, OpcUa_GoodCallAgain, OpcUa_TcpStream_MessageType_Unknown, false, false},
        {"MSGF\x20\0", 6, OpcUa_GoodCallAgain, OpcUa_TcpStream_MessageType_SecureChannel, true, false},
    };
    for (const HeaderCase& c : cases)
    {
        OpcUa_Stream* stream = nullptr;
        ASSERT_EQ(OpcUa_TcpStream_CreateInput(nullptr, 64, &stream), OpcUa_Good);
        OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(stream);
        auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(64));
        // Only the first c.length bytes are copied and given as the data length. CheckHeaderType
        // therefore sees exactly what has arrived, not the whole 64-byte allocation.
        std::memcpy(data, c.bytes, c.length);
        ASSERT_EQ(OpcUa_Buffer_Initialize(&in->Buffer, data, static_cast<OpcUa_UInt32>(c.length), 64, 64, OpcUa_True),
                  OpcUa_Good);
        // The four type bytes are streamed into the failure message so that a failing row can be
        // identified. The 3-byte row's fourth byte is its literal's terminating null.
        EXPECT_EQ(OpcUa_TcpStream_CheckHeaderType(in), c.status) << std::string(c.bytes, 4);
        // GoodCallAgain rows are checked too, because the 6-byte row expects type and flags to be
        // set before the size is complete.
        if (OpcUa_IsGood(c.status) || c.status == OpcUa_GoodCallAgain)
        {
            EXPECT_EQ(in->MessageType, c.type) << std::string(c.bytes, 4);
            EXPECT_EQ(static_cast<bool>(in->IsFinal), c.final) << std::string(c.bytes, 4);
            EXPECT_EQ(static_cast<bool>(in->IsAbort), c.abort) << std::string(c.bytes, 4);
        }
        // Each good row has zeros in bytes 5 to 7. The length therefore equals byte 4 alone; for
        // example, 0x20 gives 32.
        if (c.status == OpcUa_Good)
        {
            EXPECT_EQ(in->MessageLength, static_cast<std::uint8_t>(c.bytes[4]));
        }
        (void)OpcUa_Stream_Close(stream);
        OpcUa_Stream_Delete(&stream);
    }
}

// A closed input stream keeps its chunk until DetachBuffer takes it, and
// reads it; the connection's own input stream is one at a time and goes
// with the connection.
TEST(TcpStream, ClosedInputStreamIsReadAndTheConnectionsStreamIsItsOwn)
{
    OpcUa_Stream* stream = nullptr;
    ASSERT_EQ(OpcUa_TcpStream_CreateInput(nullptr, 64, &stream), OpcUa_Good);
    OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(stream);
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(64));
    // This is a 12-byte chunk: an 8-byte header whose size field is 0x0c (12), then the four
    // payload bytes "abcd".
    std::memcpy(data, "MSGF\x0c\0\0\0abcd", 12);
    ASSERT_EQ(OpcUa_Buffer_Initialize(&in->Buffer, data, 12, 64, 64, OpcUa_True), OpcUa_Good);
    // The position is set past the header, as if the header had already been read, so the reads
    // below start at the payload.
    in->Buffer.Position = 8;
    // Close does not drop the buffer: the read after it still returns the remaining four bytes.
    ASSERT_EQ(OpcUa_Stream_Close(stream), OpcUa_Good);
    OpcUa_Byte out[8] = {};
    // On entry, count is the room in out; on return it is the number of bytes read. Here 8 are
    // asked for and 4 delivered.
    OpcUa_UInt32 count = 8;
    EXPECT_EQ(OpcUa_Stream_Read(stream, out, &count, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
    count = 8;
    // Once the payload is consumed, a further read reports BadEndOfStream instead of succeeding
    // with zero bytes.
    EXPECT_EQ(OpcUa_Stream_Read(stream, out, &count, nullptr, nullptr), OpcUa_BadEndOfStream);
    OpcUa_Stream_Delete(&stream);

    OpcUa_Connection* connection = nullptr;
    ASSERT_EQ(OpcUa_TcpConnection_Create(&connection), OpcUa_Good);
    OpcUa_InputStream* current = nullptr;
    EXPECT_EQ(OpcUa_TcpConnection_CreateInputStream(connection, &current), OpcUa_Good);
    EXPECT_NE(current, nullptr);
    OpcUa_InputStream* second = nullptr;
    // While the first stream exists, a second request is refused with BadInvalidState and its
    // out-pointer stays null.
    EXPECT_EQ(OpcUa_TcpConnection_CreateInputStream(connection, &second), OpcUa_BadInvalidState);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(OpcUa_TcpConnection_CreateInputStream(nullptr, &second), OpcUa_BadInvalidArgument);
    // Already disconnected: nothing to report.
    EXPECT_EQ(OpcUa_TcpConnection_DisconnectEventHandler(connection, nullptr), OpcUa_Good);
    EXPECT_EQ(OpcUa_TcpConnection_DisconnectEventHandler(nullptr, nullptr), OpcUa_BadInvalidArgument);
    OpcUa_Connection_Delete(&connection); // frees the stream too
}

TEST(TcpStream, OutputStreamKindsAndClosedStreams)
{
    OpcUa_Stream* hello = nullptr;
    ASSERT_EQ(OpcUa_TcpStream_CreateOutput(nullptr, OpcUa_TcpStream_MessageType_Hello, nullptr, 8192, nullptr, nullptr,
                                           0, &hello),
              OpcUa_Good);
    OpcUa_UInt32 position = 0;
    ASSERT_EQ(OpcUa_Stream_GetPosition(hello, &position), OpcUa_Good);
    EXPECT_EQ(position, 8u); // "HELF" and the size placeholder
    OpcUa_Stream_Delete(&hello);

    OpcUa_Stream* odd = nullptr;
    // Seven is not one of the listed message types, so creation is refused and odd stays null.
    EXPECT_EQ(OpcUa_TcpStream_CreateOutput(nullptr, static_cast<OpcUa_TcpStream_MessageType>(7), nullptr, 8192, nullptr,
                                           nullptr, 0, &odd),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(odd, nullptr);

    // A message stream writes no automatic chunk: the secure stream cuts.
    OpcUa_Stream* message = nullptr;
    ASSERT_EQ(OpcUa_TcpStream_CreateOutput(nullptr, OpcUa_TcpStream_MessageType_SecureChannel, nullptr, 16, nullptr,
                                           nullptr, 0, &message),
              OpcUa_Good);
    Bytes big(32, 1);
    // The 32 bytes do not fit a stream created with 16. The write fails with BadEndOfStream
    // instead of sending a chunk and carrying on.
    EXPECT_EQ(OpcUa_Stream_Write(message, big.data(), 32), OpcUa_BadEndOfStream);
    EXPECT_EQ(OpcUa_Stream_Close(message), OpcUa_Good); // empty: nothing to send
    // Once closed, the stream refuses both a second Close and any Write with BadInvalidState.
    EXPECT_EQ(OpcUa_Stream_Close(message), OpcUa_BadInvalidState);
    EXPECT_EQ(OpcUa_Stream_Write(message, big.data(), 1), OpcUa_BadInvalidState);
    OpcUa_Stream_Delete(&message);
}

} // namespace
} // namespace uatcp
