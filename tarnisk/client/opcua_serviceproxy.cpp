/*
 * Implements the synchronous and asynchronous FindServers and GetEndpoints proxies over a channel.
 * Each proxy initialises a request record in its own frame and lets FillRequest fill it with the
 * caller's header, URL and arrays without copying their contents. A synchronous proxy then checks
 * its output pointers before Invoke sends the record through OpcUa_Channel_InvokeService and sorts
 * the reply into a Bad status, a ServiceFault, a foreign type or the expected response. For the
 * expected response, Invoke moves the fields into the caller's outputs. BeginInvoke only hands the
 * record to OpcUa_Channel_BeginInvokeService. Nothing here clears the request record, since all it
 * holds is the caller's.
 */
#include "opcua_serviceproxy.h"

#include "opcua_memory.h"

namespace {

// Compared with the TypeId of the type the channel returns, to recognise a reply that is then read
// as an OpcUa_ServiceFault.
constexpr OpcUa_UInt32 kServiceFaultTypeId = 395;

// The request of FindServers and of GetEndpoints have one shape: header,
// EndpointUrl, LocaleIds, then one more string array.
template <typename Request>
OpcUa_StatusCode FillRequest(Request& request, const OpcUa_RequestHeader* header, const OpcUa_String* endpointUrl,
                             OpcUa_Int32 nLocales, const OpcUa_String* locales, OpcUa_Int32 nUris,
                             const OpcUa_String* uris, OpcUa_Int32 Request::*countField,
                             OpcUa_String* Request::*arrayField)
{
    // Every check returns BadInvalidArgument before the request is written. An array pointer is
    // required only when its count is above 0, so a count of 0 or -1 with a NULL pointer passes
    // and is stored unchanged.
    OpcUa_ReturnErrorIfArgumentNull(header);
    OpcUa_ReturnErrorIfArgumentNull(endpointUrl);
    if (nLocales > 0) OpcUa_ReturnErrorIfArgumentNull(locales);
    if (nUris > 0) OpcUa_ReturnErrorIfArgumentNull(uris);
    // Bitwise copy: whatever the header points to stays the caller's and must outlive the call.
    request.RequestHeader = *header;
    // A shallow copy rather than a copy of the text; since the request is never cleared here, the
    // proxy never releases the caller's URL.
    OpcUa_ReturnErrorIfBad(OpcUa_String_ShallowCopy(&request.EndpointUrl, endpointUrl));
    request.NoOfLocaleIds = nLocales;
    // The const_cast only fits the borrowed array into the request's field; nothing in this file
    // writes through it.
    request.LocaleIds = const_cast<OpcUa_String*>(locales);
    // The member pointers pick the service's third array: NoOfServerUris and ServerUris for
    // FindServers, NoOfProfileUris and ProfileUris for GetEndpoints.
    request.*countField = nUris;
    request.*arrayField = const_cast<OpcUa_String*>(uris);
    return OpcUa_Good;
}

// Steps 5 to 9 of every synchronous proxy: send, then sort the answer into
// fault, foreign type or the expected response.
template <typename Response, typename Element>
OpcUa_StatusCode Invoke(OpcUa_Channel channel, const char* name, OpcUa_Void* request,
                        const OpcUa_EncodeableType& requestType, const OpcUa_EncodeableType& responseType,
                        OpcUa_ResponseHeader* responseHeader, OpcUa_Int32* pCount, Element** ppArray,
                        OpcUa_Int32 Response::*countField, Element* Response::*arrayField)
{
    // Both stay NULL unless the channel fills them, which the check below relies on.
    OpcUa_Void* response = nullptr;
    OpcUa_EncodeableType* type = nullptr;
    OpcUa_StatusCode status = OpcUa_Channel_InvokeService(channel, name, request,
                                                          const_cast<OpcUa_EncodeableType*>(&requestType), &response,
                                                          &type);
    // A Bad channel status goes back unchanged, with every output untouched.
    if (OpcUa_IsBad(status)) return status;
    // A Good status without both a response and its type cannot be sorted, so whatever came back
    // is released and BadUnknownResponse returned.
    if (response == nullptr || type == nullptr)
    {
        OpcUa_EncodeableObject_Delete(type, &response);
        return OpcUa_BadUnknownResponse;
    }
    // A fault carries only a header. It moves bitwise into *responseHeader, so the parts it owns
    // now belong to the caller. For that reason the block is freed without clearing it, and the
    // count and array outputs stay untouched.
    if (type->TypeId == kServiceFaultTypeId)
    {
        *responseHeader = static_cast<OpcUa_ServiceFault*>(response)->ResponseHeader;
        OpcUa_Memory_Free(response);
        return OpcUa_StatusCode_Success(status);
    }
    // Any type other than the expected one is released whole and the outputs stay untouched.
    if (OpcUa_EncodeableType_Compare(&responseType, type) != 0)
    {
        OpcUa_EncodeableObject_Delete(type, &response);
        return OpcUa_BadUnknownResponse;
    }
    // The header, count and array pointer move bitwise to the caller, who now owns what they point
    // to. Freeing only the outer block keeps those parts alive.
    auto* typed = static_cast<Response*>(response);
    *responseHeader = typed->ResponseHeader;
    *pCount = typed->*countField;
    *ppArray = typed->*arrayField;
    OpcUa_Memory_Free(response);
    return OpcUa_StatusCode_Success(status);
}

// Asynchronous counterpart of Invoke: the reply goes to callback with callbackData, not back to
// this frame.
OpcUa_StatusCode BeginInvoke(OpcUa_Channel channel, const char* name, OpcUa_Void* request,
                             const OpcUa_EncodeableType& requestType, OpcUa_Channel_PfnRequestComplete* callback,
                             OpcUa_Void* callbackData)
{
    OpcUa_StatusCode status = OpcUa_Channel_BeginInvokeService(
        channel, name, request, const_cast<OpcUa_EncodeableType*>(&requestType), callback, callbackData);
    // A Bad status is returned unchanged; any other goes through OpcUa_StatusCode_Success, as in
    // Invoke's successful paths.
    return OpcUa_IsBad(status) ? status : OpcUa_StatusCode_Success(status);
}

}  // namespace

// Inputs are checked and filled first, then the three outputs. A NULL output is therefore reported
// only after every input has passed, and before anything is sent.
OpcUa_StatusCode OpcUa_ServiceProxy_FindServers(OpcUa_Channel hChannel, const OpcUa_RequestHeader* pRequestHeader,
                                                const OpcUa_String* pEndpointUrl, OpcUa_Int32 nNoOfLocaleIds,
                                                const OpcUa_String* pLocaleIds, OpcUa_Int32 nNoOfServerUris,
                                                const OpcUa_String* pServerUris, OpcUa_ResponseHeader* pResponseHeader,
                                                OpcUa_Int32* pNoOfServers, OpcUa_ApplicationDescription** pServers)
{
    // Initialised first so that the fields FillRequest does not set hold defined values.
    OpcUa_FindServersRequest request;
    OpcUa_FindServersRequest_Initialize(&request);
    OpcUa_ReturnErrorIfBad(FillRequest(request, pRequestHeader, pEndpointUrl, nNoOfLocaleIds, pLocaleIds,
                                       nNoOfServerUris, pServerUris, &OpcUa_FindServersRequest::NoOfServerUris,
                                       &OpcUa_FindServersRequest::ServerUris));
    OpcUa_ReturnErrorIfArgumentNull(pResponseHeader);
    OpcUa_ReturnErrorIfArgumentNull(pNoOfServers);
    OpcUa_ReturnErrorIfArgumentNull(pServers);
    // On success *pNoOfServers and *pServers take the response's NoOfServers and Servers, and the
    // caller releases them.
    return Invoke(hChannel, "FindServers", &request, OpcUa_FindServersRequest_EncodeableType,
                  OpcUa_FindServersResponse_EncodeableType, pResponseHeader, pNoOfServers, pServers,
                  &OpcUa_FindServersResponse::NoOfServers, &OpcUa_FindServersResponse::Servers);
}

// Same input checks as FindServers but no output checks, since the reply goes to pCallback.
OpcUa_StatusCode OpcUa_ServiceProxy_BeginFindServers(OpcUa_Channel hChannel, const OpcUa_RequestHeader* pRequestHeader,
                                                     const OpcUa_String* pEndpointUrl, OpcUa_Int32 nNoOfLocaleIds,
                                                     const OpcUa_String* pLocaleIds, OpcUa_Int32 nNoOfServerUris,
                                                     const OpcUa_String* pServerUris,
                                                     OpcUa_Channel_PfnRequestComplete* pCallback,
                                                     OpcUa_Void* pCallbackData)
{
    // The record lives only in this frame.
    OpcUa_FindServersRequest request;
    OpcUa_FindServersRequest_Initialize(&request);
    OpcUa_ReturnErrorIfBad(FillRequest(request, pRequestHeader, pEndpointUrl, nNoOfLocaleIds, pLocaleIds,
                                       nNoOfServerUris, pServerUris, &OpcUa_FindServersRequest::NoOfServerUris,
                                       &OpcUa_FindServersRequest::ServerUris));
    return BeginInvoke(hChannel, "FindServers", &request, OpcUa_FindServersRequest_EncodeableType, pCallback,
                       pCallbackData);
}

// Same shape as FindServers, with ProfileUris as the third request array and Endpoints as the
// returned array.
OpcUa_StatusCode OpcUa_ServiceProxy_GetEndpoints(OpcUa_Channel hChannel, const OpcUa_RequestHeader* pRequestHeader,
                                                 const OpcUa_String* pEndpointUrl, OpcUa_Int32 nNoOfLocaleIds,
                                                 const OpcUa_String* pLocaleIds, OpcUa_Int32 nNoOfProfileUris,
                                                 const OpcUa_String* pProfileUris,
                                                 OpcUa_ResponseHeader* pResponseHeader, OpcUa_Int32* pNoOfEndpoints,
                                                 OpcUa_EndpointDescription** pEndpoints)
{
    OpcUa_GetEndpointsRequest request;
    OpcUa_GetEndpointsRequest_Initialize(&request);
    OpcUa_ReturnErrorIfBad(FillRequest(request, pRequestHeader, pEndpointUrl, nNoOfLocaleIds, pLocaleIds,
                                       nNoOfProfileUris, pProfileUris, &OpcUa_GetEndpointsRequest::NoOfProfileUris,
                                       &OpcUa_GetEndpointsRequest::ProfileUris));
    OpcUa_ReturnErrorIfArgumentNull(pResponseHeader);
    OpcUa_ReturnErrorIfArgumentNull(pNoOfEndpoints);
    OpcUa_ReturnErrorIfArgumentNull(pEndpoints);
    // On success *pNoOfEndpoints and *pEndpoints take the response's NoOfEndpoints and Endpoints.
    return Invoke(hChannel, "GetEndpoints", &request, OpcUa_GetEndpointsRequest_EncodeableType,
                  OpcUa_GetEndpointsResponse_EncodeableType, pResponseHeader, pNoOfEndpoints, pEndpoints,
                  &OpcUa_GetEndpointsResponse::NoOfEndpoints, &OpcUa_GetEndpointsResponse::Endpoints);
}

// Asynchronous GetEndpoints, shaped like BeginFindServers.
OpcUa_StatusCode OpcUa_ServiceProxy_BeginGetEndpoints(OpcUa_Channel hChannel,
                                                      const OpcUa_RequestHeader* pRequestHeader,
                                                      const OpcUa_String* pEndpointUrl, OpcUa_Int32 nNoOfLocaleIds,
                                                      const OpcUa_String* pLocaleIds, OpcUa_Int32 nNoOfProfileUris,
                                                      const OpcUa_String* pProfileUris,
                                                      OpcUa_Channel_PfnRequestComplete* pCallback,
                                                      OpcUa_Void* pCallbackData)
{
    OpcUa_GetEndpointsRequest request;
    OpcUa_GetEndpointsRequest_Initialize(&request);
    OpcUa_ReturnErrorIfBad(FillRequest(request, pRequestHeader, pEndpointUrl, nNoOfLocaleIds, pLocaleIds,
                                       nNoOfProfileUris, pProfileUris, &OpcUa_GetEndpointsRequest::NoOfProfileUris,
                                       &OpcUa_GetEndpointsRequest::ProfileUris));
    return BeginInvoke(hChannel, "GetEndpoints", &request, OpcUa_GetEndpointsRequest_EncodeableType, pCallback,
                       pCallbackData);
}
