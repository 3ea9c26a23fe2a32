// The HTTPS output stream on the wire: requests written to a loopback peer
// with Content-Length up to one body buffer and chunked above it, byte for
// byte, including a last buffer filled to its end.
#include "../ua_socket/socket_fixture.h"

#include "opcua_httpsstream.h"
#include "opcua_memory.h"

#include <cstring>

namespace {

using uasock::FakeTransport;
using HttpsWire = uasock::ManagerFixture;

// Pattern gives a fixed byte sequence that the index alone decides: byte i is (i*131 + i/256) mod
// 256. For example, byte 1 is 131 and byte 256 is 1, not 0. So a run of bytes that is shifted,
// repeated or dropped at a 256-byte step still shows up when the results are compared.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
    {
        s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
    }
    return s;
}

// Expected builds the exact bytes the peer must receive. A body of up to 262144 bytes (one body
// buffer) goes under Content-Length. A larger body is split into chunks of 262144 bytes, then the
// final zero chunk. For example, 262145 bytes give "40000" with 262144 bytes, then "1" with one
// byte. 524288 bytes give two full "40000" chunks, so the last buffer is filled to its end. An
// empty body gives "Content-Length: 0".
std::string Expected(const std::string& path, const std::string& body)
{
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: h:1\r\n";
    if (body.size() <= 262144)
    {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string s = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 262144)
    {
        const size_t n = std::min<size_t>(262144, body.size() - at);
        char line[16];
        // %zX writes the size in upper-case hex without leading zeros. The largest chunk, 262144,
        // is "40000", so five digits, CRLF and the terminator fit easily in 16 bytes.
        snprintf(line, sizeof(line), "%zX\r\n", n);
        s += line + body.substr(at, n) + "\r\n";
    }
    return s + "0\r\n\r\n";
}

TEST_F(HttpsWire, RequestsUseContentLengthUpToOneBufferAndChunksAbove)
{
    // Every request in the loop below goes over this single connection. Each one must therefore be
    // read off the peer exactly, or the next request's bytes would start misaligned.
    OpcUa_Socket s = Connect(t, listener.Url());
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // A short path, and one whose header block is far longer than the room
    // kept in front of a body buffer.
    for (const std::string& path : {std::string("/p"), std::string("/").append(4000, 'q')})
    for (size_t size : {size_t{0}, size_t{100}, size_t{262144}, size_t{262145}, size_t{524288}, size_t{700000}})
    {
        // The size and the path length label any failure with the case that caused it. Sizes
        // 262144 and 262145 sit on either side of the switch from Content-Length to chunked.
        // 700000 ends in a partial chunk of 175712 bytes.
        SCOPED_TRACE(size);
        SCOPED_TRACE(path.size());
        const std::string body = Pattern(size);
        OpcUa_OutputStream* stream = nullptr;
        ASSERT_EQ(OpcUa_HttpsStream_CreateRequest(s, "POST", path.c_str(), nullptr, nullptr, &stream), OpcUa_Good);
        ASSERT_EQ(OpcUa_HttpsStream_SetHeader(stream, "Host", "h:1"), OpcUa_Good);
        // Written in uneven pieces, as an encoder does.
        for (size_t at = 0; at < size; at += 10007)
        {
            ASSERT_EQ(OpcUa_Stream_Write(stream, reinterpret_cast<const OpcUa_Byte*>(body.data()) + at,
                                         static_cast<OpcUa_UInt32>(std::min<size_t>(10007, size - at))),
                      OpcUa_Good);
        }
        // The peer reads while the stream is sent, so nothing is left over.
        const std::string expected = Expected(path, body);
        std::string received(expected.size(), '\0');
        // ReadExactly reads expected.size() bytes, neither more nor fewer, on its own thread. This
        // keeps the socket draining while Close sends, and leaves nothing unread for the next
        // request.
        std::thread reader([&] { EXPECT_TRUE(uasock::ReadExactly(peer, received.data(), received.size())); });
        // Close either sends everything (Good) or returns BadWouldBlock when the non-blocking
        // socket stops accepting bytes.
        OpcUa_StatusCode status = OpcUa_Stream_Close(stream);
        std::string rest;
        if (status == OpcUa_BadWouldBlock)
        {
            // What the socket did not take yet stays in the stream's buffers.
            OpcUa_Buffer b;
            // Each remaining buffer is detached in turn and sent from Position up to EndOfData.
            // The loop yields whenever the socket takes zero bytes, and the buffer is cleared once
            // it is fully sent.
            while (OpcUa_Stream_DetachBuffer(stream, &b, nullptr) == OpcUa_Good)
            {
                for (OpcUa_UInt32 at = b.Position; at < b.EndOfData;)
                {
                    OpcUa_Int32 n = OpcUa_P_Socket_Write(s, b.Data + at, b.EndOfData - at, OpcUa_False);
                    ASSERT_GE(n, 0);
                    at += static_cast<OpcUa_UInt32>(n);
                    if (n == 0)
                    {
                        std::this_thread::yield();
                    }
                }
                OpcUa_Buffer_Clear(&b);
            }
        }
        else
        {
            EXPECT_EQ(status, OpcUa_Good);
        }
        reader.join();
        EXPECT_TRUE(received == expected);
        // A stream that has been closed once cannot be closed again.
        EXPECT_EQ(OpcUa_Stream_Close(stream), OpcUa_BadInvalidState);
        OpcUa_Stream_Delete(&stream);
    }
    close(peer);
}

// A buffer attached in place of the body buffer is sent as the body;
// buffers of another layout are refused and change nothing.
TEST_F(HttpsWire, AttachedBodyBufferIsSentAsTheBody)
{
    OpcUa_Socket s = Connect(t, listener.Url());
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    OpcUa_OutputStream* stream = nullptr;
    ASSERT_EQ(OpcUa_HttpsStream_CreateRequest(s, "POST", "/p", nullptr, nullptr, &stream), OpcUa_Good);
    ASSERT_EQ(OpcUa_HttpsStream_SetHeader(stream, "Host", "h:1"), OpcUa_Good);
    ASSERT_EQ(OpcUa_Stream_Write(stream, reinterpret_cast<const OpcUa_Byte*>("old"), 3), OpcUa_Good);

    OpcUa_Buffer small{};
    auto* few = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(1000));
    ASSERT_EQ(OpcUa_Buffer_Initialize(&small, few, 500, 1000, 1000, OpcUa_True), OpcUa_Good);
    // A 1000-byte buffer positioned at 500 does not have the body buffer's layout. It is refused,
    // and ownership stays with the caller, who clears it below.
    EXPECT_EQ(OpcUa_Stream_AttachBuffer(stream, &small), OpcUa_BadInvalidArgument);
    EXPECT_EQ(small.Data, few); // still the caller's
    OpcUa_Buffer_Clear(&small);

    const std::string body = Pattern(1000);
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(OpcUa_HttpsStream_BodyBufferAllocation));
    // The body is placed after the HeaderBufferSize bytes kept free in front of it, which is where
    // the stream's own body buffers put their data.
    std::memcpy(data + OpcUa_HttpsStream_HeaderBufferSize, body.data(), body.size());
    OpcUa_Buffer b{};
    ASSERT_EQ(OpcUa_Buffer_Initialize(&b, data, OpcUa_HttpsStream_HeaderBufferSize + 1000,
                                      OpcUa_HttpsStream_BodyBufferAllocation, OpcUa_HttpsStream_BodyBufferAllocation,
                                      OpcUa_True),
              OpcUa_Good);
    // The three "old" bytes written earlier do not appear in Expected: the attached buffer
    // replaces the body written so far.
    ASSERT_EQ(OpcUa_Stream_AttachBuffer(stream, &b), OpcUa_Good);
    // After it is taken over, the caller's Buffer no longer points at the data, so the stream
    // alone frees it.
    EXPECT_EQ(b.Data, nullptr); // taken over

    const std::string expected = Expected("/p", body);
    std::string received(expected.size(), '\0');
    std::thread reader([&] { EXPECT_TRUE(uasock::ReadExactly(peer, received.data(), received.size())); });
    EXPECT_EQ(OpcUa_Stream_Close(stream), OpcUa_Good);
    reader.join();
    EXPECT_TRUE(received == expected);
    OpcUa_Stream_Delete(&stream);
    close(peer);

    OpcUa_InputStream* input = nullptr;
    ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &input), OpcUa_Good);
    OpcUa_Buffer any{};
    // Input streams do not accept attached buffers at all, whatever the buffer's layout.
    EXPECT_EQ(OpcUa_Stream_AttachBuffer(input, &any), OpcUa_BadNotSupported);
    OpcUa_Stream_Delete(&input);
}

TEST(HttpsOutputStream, LimitsOfTheHeaderBlockAndTheBody)
{
    OpcUa_OutputStream* stream = nullptr;
    const std::string longUri(OpcUa_HttpsStream_MaxHeaderBufferSize, 'u');
    // A URI as long as the whole maximum header block leaves no room for the method and version.
    // The request is refused with BadEndOfStream, and no stream is handed out.
    EXPECT_EQ(OpcUa_HttpsStream_CreateRequest(nullptr, "POST", longUri.c_str(), nullptr, nullptr, &stream),
              OpcUa_BadEndOfStream);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(OpcUa_HttpsStream_CreateRequest(nullptr, "", "/", nullptr, nullptr, &stream), OpcUa_BadInvalidArgument);
    ASSERT_EQ(OpcUa_HttpsStream_CreateRequest(nullptr, "POST", "/", nullptr, nullptr, &stream), OpcUa_Good);
    EXPECT_EQ(OpcUa_HttpsStream_SetHeader(stream, "X", std::string(OpcUa_HttpsStream_MaxHeaderBufferSize, 'v').c_str()),
              OpcUa_BadEndOfStream);
    // This stream was created without a socket, and a Flush on it is refused with
    // BadInvalidArgument.
    EXPECT_EQ(OpcUa_Stream_Flush(stream, OpcUa_False), OpcUa_BadInvalidArgument);
    // 200 body buffers at most.
    const std::string block(262144, 'b');
    OpcUa_StatusCode status = OpcUa_Good;
    int written = 0;
    // written is incremented even on the iteration that fails, so ending at 201 with
    // BadEncodingLimitsExceeded means the first 200 full buffers were accepted and the 201st was
    // refused.
    for (; written < 201 && status == OpcUa_Good; ++written)
    {
        status = OpcUa_Stream_Write(stream, reinterpret_cast<const OpcUa_Byte*>(block.data()), 262144);
    }
    EXPECT_EQ(status, OpcUa_BadEncodingLimitsExceeded);
    EXPECT_EQ(written, 201);
    OpcUa_Stream_Delete(&stream);
    EXPECT_EQ(OpcUa_HttpsStream_CreateResponse(nullptr, 99, "x", nullptr, nullptr, nullptr, &stream),
              OpcUa_BadInvalidArgument);
}

} // namespace
