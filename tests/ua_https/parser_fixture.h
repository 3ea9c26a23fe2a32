// Feeds an HTTPS input stream from bytes in memory, delivery by delivery,
// the way read events deliver what the network has: each DataReady call
// gets one delivery (or the rest of it), then the source would block.
#pragma once

#include <string>
#include <vector>

#include "opcua_httpsstream.h"

namespace uahttps {

struct Source
{
    std::vector<std::string> deliveries;
    size_t index = 0;
    size_t offset = 0;
    bool pending = false; // report bytes still buffered (as TLS does)
    int calls = 0;

    static OpcUa_StatusCode Receive(OpcUa_Void* context, OpcUa_Byte* buffer, OpcUa_UInt32 size, OpcUa_UInt32* pnRead)
    {
        auto* self = static_cast<Source*>(context);
        ++self->calls;
        *pnRead = 0;
        if (self->index >= self->deliveries.size())
        {
            return OpcUa_BadWouldBlock;
        }
        const std::string& d = self->deliveries[self->index];
        size_t n = d.size() - self->offset;
        n = n < size ? n : size;
        memcpy(buffer, d.data() + self->offset, n);
        self->offset += n;
        *pnRead = static_cast<OpcUa_UInt32>(n);
        bool more = self->offset < d.size();
        if (!more)
        {
            ++self->index;
            self->offset = 0;
        }
        return (more && self->pending) ? OpcUa_GoodCallAgain : OpcUa_Good;
    }
};

struct Result
{
    OpcUa_StatusCode status = OpcUa_Good;
    OpcUa_UInt32 httpStatus = 0;
    std::string body;
};

// Runs read events until the stream completes, fails, or the deliveries
// are used up (then the last GoodCallAgain is the result).
inline Result Parse(std::vector<std::string> deliveries, OpcUa_UInt32 type = OpcUa_HttpsStream_MessageType_Response)
{
    Result r;
    Source source;
    source.deliveries = std::move(deliveries);
    OpcUa_InputStream* stream = nullptr;
    if (OpcUa_HttpsStream_CreateInput(nullptr, type, &stream) != OpcUa_Good)
    {
        r.status = OpcUa_Bad;
        return r;
    }
    // Each read event takes at most one receive buffer of plain bytes.
    size_t total = 0;
    for (const std::string& d : source.deliveries)
    {
        total += d.size() / 65536 + 2;
    }
    for (size_t events = 0; events < total; ++events)
    {
        r.status = OpcUa_HttpsStream_DataReadyFrom(stream, Source::Receive, &source);
        if (r.status != OpcUa_GoodCallAgain)
        {
            break;
        }
    }
    if (r.status == OpcUa_Good)
    {
        if (type == OpcUa_HttpsStream_MessageType_Response)
        {
            (void)OpcUa_HttpsStream_GetStatusCode(stream, &r.httpStatus);
        }
        OpcUa_UInt32 length = 0;
        (void)OpcUa_HttpsStream_GetBodyLength(stream, &length);
        r.body.resize(length);
        OpcUa_UInt32 count = length;
        if (OpcUa_Stream_Read(stream, reinterpret_cast<OpcUa_Byte*>(r.body.data()), &count, nullptr, nullptr) !=
                OpcUa_Good ||
            count != length)
        {
            r.status = OpcUa_BadDecodingError;
        }
    }
    OpcUa_Stream_Delete(&stream);
    return r;
}

inline Result Parse(const std::string& whole)
{
    return Parse(std::vector<std::string>{whole});
}

// A response head with a Content-Length and the body.
inline std::string Response(const std::string& body, const std::string& extra = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A chunked response of the given chunks ("" entries are not allowed).
inline std::string Chunked(const std::vector<std::string>& chunks, const std::string& trailer = "")
{
    std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char line[32];
    for (const std::string& c : chunks)
    {
        snprintf(line, sizeof(line), "%zX\r\n", c.size());
        s += line + c + "\r\n";
    }
    return s + "0\r\n" + trailer + "\r\n";
}

} // namespace uahttps
