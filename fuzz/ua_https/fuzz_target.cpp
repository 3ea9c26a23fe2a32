// Feeds the HTTPS input stream from arbitrary bytes, in two ways (one
// delivery, and many small ones), and checks that both agree.
#include "fuzz_target.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "opcua_httpsstream.h"
#include "opcua_p_memory.h"

namespace {

struct Source
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
    std::size_t step;      // bytes per delivery, 0: all at once
    std::size_t delivered; // of the current delivery
};

OpcUa_StatusCode Receive(OpcUa_Void* context, OpcUa_Byte* buffer, OpcUa_UInt32 size, OpcUa_UInt32* pnRead)
{
    auto* s = static_cast<Source*>(context);
    *pnRead = 0;
    std::size_t limit = s->size - s->offset;
    if (s->step != 0)
    {
        if (s->delivered >= s->step)
        {
            s->delivered = 0;
            return OpcUa_BadWouldBlock; // this read event is over
        }
        limit = std::min(limit, s->step - s->delivered);
    }
    if (limit == 0)
    {
        return OpcUa_BadWouldBlock;
    }
    const std::size_t n = std::min<std::size_t>(limit, size);
    std::memcpy(buffer, s->data + s->offset, n);
    s->offset += n;
    s->delivered += n;
    *pnRead = static_cast<OpcUa_UInt32>(n);
    // Within a delivery more bytes are "already buffered".
    return (s->step != 0 && s->delivered < s->step && s->offset < s->size) ? OpcUa_GoodCallAgain : OpcUa_Good;
}

struct Outcome
{
    OpcUa_StatusCode status = OpcUa_Good;
    OpcUa_UInt32 http = 0;
    std::string body;
};

Outcome Run(const std::uint8_t* data, std::size_t size, std::size_t step)
{
    Outcome o;
    Source source{data, size, 0, step, 0};
    OpcUa_InputStream* stream = nullptr;
    o.status = OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &stream);
    if (OpcUa_IsBad(o.status))
    {
        return o;
    }
    // Read events until the bytes are used up (each event may take a whole
    // receive buffer), bounded.
    for (std::size_t events = 0; events < 2 * size + 8; ++events)
    {
        const std::size_t before = source.offset;
        o.status = OpcUa_HttpsStream_DataReadyFrom(stream, Receive, &source);
        if (o.status != OpcUa_GoodCallAgain || (source.offset == before && source.offset == size))
        {
            break;
        }
    }
    if (o.status == OpcUa_Good)
    {
        (void)OpcUa_HttpsStream_GetStatusCode(stream, &o.http);
        OpcUa_UInt32 length = 0;
        if (OpcUa_HttpsStream_GetBodyLength(stream, &length) != OpcUa_Good)
        {
            std::abort();
        }
        o.body.resize(length);
        OpcUa_UInt32 count = length;
        if (OpcUa_Stream_Read(stream, reinterpret_cast<OpcUa_Byte*>(o.body.data()), &count, nullptr, nullptr) !=
                OpcUa_Good ||
            count != length)
        {
            std::abort();
        }
        // Nothing more, and the same bytes again from the start.
        OpcUa_Byte extra = 0;
        count = 1;
        // A chunked body reports a read past its last chunk as a syntax error.
        const OpcUa_StatusCode past = OpcUa_Stream_Read(stream, &extra, &count, nullptr, nullptr);
        if ((past != OpcUa_BadEndOfStream && past != OpcUa_BadSyntaxError) || count != 0)
        {
            std::abort();
        }
        if (length > 0)
        {
            std::string again(length, '\0');
            count = length;
            if (OpcUa_Stream_SetPosition(stream, 0) != OpcUa_Good ||
                OpcUa_Stream_Read(stream, reinterpret_cast<OpcUa_Byte*>(again.data()), &count, nullptr, nullptr) !=
                    OpcUa_Good ||
                again != o.body)
            {
                std::abort();
            }
        }
    }
    OpcUa_Stream_Delete(&stream);
    return o;
}

} // namespace

namespace fuzz {

void HttpsResponse(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
    {
        return;
    }
    const std::size_t step = 1 + data[0] % 37;
    const std::uint8_t failAt = data[1];
    data += 2;
    size -= 2;
    const Outcome whole = Run(data, size, 0);
    const Outcome split = Run(data, size, step);
    // The split can only differ by still waiting where the whole input
    // failed at once: never in the result of a complete message.
    const bool sameEnd = whole.status == split.status ||
                         (split.status == OpcUa_GoodCallAgain && OpcUa_IsBad(whole.status)) ||
                         (whole.status == OpcUa_GoodCallAgain && OpcUa_IsBad(split.status));
    if (!sameEnd || (whole.status == OpcUa_Good && (whole.http != split.http || whole.body != split.body)))
    {
        std::abort();
    }
    if (failAt != 0)
    {
        OpcUa_P_Memory_SetFailingAllocation(failAt);
        (void)Run(data, size, step);
        OpcUa_P_Memory_SetFailingAllocation(0);
    }
}

} // namespace fuzz
