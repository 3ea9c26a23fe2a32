/*
 * Fills and empties the message context that encoders and decoders receive. Initialize zeroes the
 * whole record, which leaves NamespaceUris and KnownTypes NULL and AlwaysCheckLengths zero, then
 * copies the five serializer limits from the global proxy-stub configuration.
 */
#include "opcua_messagecontext.h"

#include <cstring>

#include "opcua_configuration.h"

OpcUa_Void OpcUa_MessageContext_Initialize(OpcUa_MessageContext* pContext)
{
    if (pContext == nullptr)
    {
        return;
    }
    std::memset(pContext, 0, sizeof(*pContext));
    // The limits are read on each call, so a context initialised after the configuration changes
    // gets the new values.
    pContext->MaxArrayLength = OpcUa_ProxyStubConfiguration.iSerializer_MaxArrayLength;
    pContext->MaxStringLength = OpcUa_ProxyStubConfiguration.iSerializer_MaxStringLength;
    pContext->MaxByteStringLength = OpcUa_ProxyStubConfiguration.iSerializer_MaxByteStringLength;
    pContext->MaxMessageSize = OpcUa_ProxyStubConfiguration.iSerializer_MaxMessageSize;
    pContext->MaxAlloc = OpcUa_ProxyStubConfiguration.iSerializer_MaxAlloc;
}

OpcUa_Void OpcUa_MessageContext_Clear(OpcUa_MessageContext* pContext)
{
    if (pContext != nullptr)
    {
        std::memset(pContext, 0, sizeof(*pContext));
    }
}
