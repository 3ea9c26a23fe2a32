/*
 * Implements the exchange the service proxies share. OpcUa_ServiceProxy_Exchange sends a request
 * and sorts the reply into a Bad status, a ServiceFault, a foreign type or the expected response,
 * which it hands back whole rather than field by field. OpcUa_ServiceProxy_BeginExchange only
 * passes the request on to the channel.
 */
#include "opcua_serviceproxy_rule.h"

#include "opcua_memory.h"

namespace {

// Compared with the returned type's TypeId to recognise a ServiceFault reply.
constexpr OpcUa_UInt32 kServiceFaultTypeId = 395;

}  // namespace

OpcUa_StatusCode OpcUa_ServiceProxy_Exchange(OpcUa_Channel hChannel, const OpcUa_CharA* sName, OpcUa_Void* pRequest,
                                             const OpcUa_EncodeableType* pRequestType,
                                             const OpcUa_EncodeableType* pResponseType,
                                             OpcUa_ResponseHeader* pResponseHeader, OpcUa_Void** ppResponse)
{
    *ppResponse = nullptr;
    OpcUa_Void* response = nullptr;
    OpcUa_EncodeableType* type = nullptr;
    OpcUa_StatusCode status = OpcUa_Channel_InvokeService(hChannel, sName, pRequest,
                                                          const_cast<OpcUa_EncodeableType*>(pRequestType), &response,
                                                          &type);
    if (OpcUa_IsBad(status)) return status;
    // A Good status without both a response and its type is released as BadUnknownResponse.
    if (response == nullptr || type == nullptr)
    {
        OpcUa_EncodeableObject_Delete(type, &response);
        return OpcUa_BadUnknownResponse;
    }
    if (type->TypeId == kServiceFaultTypeId)
    {
        *pResponseHeader = static_cast<OpcUa_ServiceFault*>(response)->ResponseHeader;
        // Only the block is freed, because the header's owned parts moved bitwise to the caller.
        OpcUa_Memory_Free(response);
        return OpcUa_StatusCode_Success(status);
    }
    // A foreign type is deleted whole, leaving *ppResponse NULL.
    if (OpcUa_EncodeableType_Compare(pResponseType, type) != 0)
    {
        OpcUa_EncodeableObject_Delete(type, &response);
        return OpcUa_BadUnknownResponse;
    }
    // Every response record begins with its ResponseHeader.
    *pResponseHeader = *static_cast<OpcUa_ResponseHeader*>(response);
    *ppResponse = response;
    return OpcUa_StatusCode_Success(status);
}

OpcUa_StatusCode OpcUa_ServiceProxy_BeginExchange(OpcUa_Channel hChannel, const OpcUa_CharA* sName,
                                                  OpcUa_Void* pRequest, const OpcUa_EncodeableType* pRequestType,
                                                  OpcUa_Channel_PfnRequestComplete* pCallback,
                                                  OpcUa_Void* pCallbackData)
{
    OpcUa_StatusCode status = OpcUa_Channel_BeginInvokeService(
        hChannel, sName, pRequest, const_cast<OpcUa_EncodeableType*>(pRequestType), pCallback, pCallbackData);
    return OpcUa_IsBad(status) ? status : OpcUa_StatusCode_Success(status);
}
