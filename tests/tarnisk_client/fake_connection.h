// A fake connection for channel tests: an OpcUa_Connection whose slots
// capture what the channel sends and let the test complete each request (or
// not) with any status and any encoded response, inline or later.
#pragma once

#include <functional>
#include <vector>

#include "opcua_channel.h"
#include "opcua_memory.h"
#include "opcua_memorystream.h"
#include "opcua_messagecontext.h"
#include "opcua_proxystub.h"

namespace fake {

using Bytes = std::vector<OpcUa_Byte>;

// Encodes a message (type id and body) with the stack's tables.
inline Bytes EncodeMessage(OpcUa_Void* message, const OpcUa_EncodeableType& type)
{
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.KnownTypes = &OpcUa_ProxyStub_g_EncodeableTypes;
    context.NamespaceUris = &OpcUa_ProxyStub_g_NamespaceUris;
    OpcUa_Encoder* factory = nullptr;
    OpcUa_Encoder* encoder = nullptr;
    OpcUa_Stream* stream = nullptr;
    Bytes out;
    if (OpcUa_IsBad(OpcUa_BinaryEncoder_Create(&factory))) return out;
    if (OpcUa_IsNotBad(OpcUa_MemoryStream_CreateWriteable(4096, 0, &stream)) &&
        OpcUa_IsNotBad(factory->Open(factory, stream, &context, &encoder)) &&
        OpcUa_IsNotBad(encoder->WriteMessage(encoder, message, const_cast<OpcUa_EncodeableType*>(&type))))
    {
        OpcUa_Encoder_Close(factory, &encoder);
        OpcUa_Byte* data = nullptr;
        OpcUa_UInt32 length = 0;
        if (OpcUa_IsNotBad(OpcUa_MemoryStream_Close(stream)) &&
            OpcUa_IsNotBad(OpcUa_MemoryStream_GetData(stream, &data, &length)))
            out.assign(data, data + length);
    }
    OpcUa_Encoder_Close(factory, &encoder);
    OpcUa_MemoryStream_Delete(&stream);
    OpcUa_Encoder_Delete(&factory);
    return out;
}

struct Connection
{
    OpcUa_Connection record{};
    // What the channel handed over for the last request.
    OpcUa_Connection_PfnOnResponse* callback = nullptr;
    OpcUa_Void* callbackData = nullptr;
    OpcUa_UInt32 timeout = 0;
    Bytes sent;
    int requests = 0;
    int aborts = 0;
    // Run inside EndSendRequest (the completion "arrives" at once); empty:
    // the test completes later.
    std::function<void(Connection&)> onSend;
    OpcUa_StatusCode disconnectResult = OpcUa_Good;

    Connection()
    {
        record.Handle = this;
        record.BeginSendRequest = BeginSend;
        record.EndSendRequest = EndSend;
        record.AbortSendRequest = Abort;
        record.Disconnect = Disconnect;
        record.Delete = Delete;
    }

    // Completes the pending request with the status and, when given, a
    // response stream over the bytes.
    OpcUa_StatusCode Complete(OpcUa_StatusCode status, const Bytes* response)
    {
        OpcUa_Stream* stream = nullptr;
        if (response != nullptr)
        {
            auto* copy = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(response->size()) + 1));
            std::copy(response->begin(), response->end(), copy);
            if (OpcUa_IsBad(OpcUa_MemoryStream_CreateReadable(copy, static_cast<OpcUa_UInt32>(response->size()), true,
                                                              &stream)))
                return OpcUa_BadOutOfMemory;
        }
        OpcUa_Connection_PfnOnResponse* cb = callback;
        OpcUa_Void* data = callbackData;
        callback = nullptr;
        OpcUa_StatusCode result = cb(&record, data, status, stream != nullptr ? &stream : nullptr);
        OpcUa_MemoryStream_Delete(&stream);
        return result;
    }

    static Connection* Self(OpcUa_Connection* c) { return static_cast<Connection*>(c->Handle); }

    static OpcUa_StatusCode BeginSend(OpcUa_Connection*, OpcUa_OutputStream** stream)
    {
        return OpcUa_MemoryStream_CreateWriteable(4096, 0, stream);
    }
    static OpcUa_StatusCode EndSend(OpcUa_Connection* c, OpcUa_OutputStream** stream, OpcUa_UInt32 timeout,
                                    OpcUa_Connection_PfnOnResponse* cb, OpcUa_Void* data)
    {
        Connection* self = Self(c);
        OpcUa_Byte* bytes = nullptr;
        OpcUa_UInt32 length = 0;
        if (OpcUa_IsNotBad(OpcUa_MemoryStream_Close(*stream)) &&
            OpcUa_IsNotBad(OpcUa_MemoryStream_GetData(*stream, &bytes, &length)))
            self->sent.assign(bytes, bytes + length);
        OpcUa_MemoryStream_Delete(stream);
        self->callback = cb;
        self->callbackData = data;
        self->timeout = timeout;
        ++self->requests;
        if (self->onSend) self->onSend(*self);
        return OpcUa_Good;
    }
    static OpcUa_StatusCode Abort(OpcUa_Connection* c, OpcUa_StatusCode, OpcUa_String*, OpcUa_OutputStream** stream)
    {
        ++Self(c)->aborts;
        OpcUa_MemoryStream_Delete(stream);
        return OpcUa_Good;
    }
    static OpcUa_StatusCode Disconnect(OpcUa_Connection* c, OpcUa_Boolean)
    {
        return Self(c)->disconnectResult;
    }
    static OpcUa_Void Delete(OpcUa_Connection** c)
    {
        // Like every connection, a pending request is completed when the
        // connection goes.
        Connection* self = Self(*c);
        if (self->callback != nullptr) (void)self->Complete(OpcUa_BadDisconnect, nullptr);
        *c = nullptr;
    }
};

}  // namespace fake
