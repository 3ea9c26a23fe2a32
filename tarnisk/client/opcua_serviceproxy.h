// Service proxies of FindServers and GetEndpoints: typed calls over a
// channel. One rule for every service: the proxy fills a request record of
// its own with borrowed data (strings shallow-copied, records copied
// bitwise, arrays as count and pointer), sends it through the channel, and
// hands the response's fields to the caller.
//
// Synchronous proxies return the channel's Bad status unchanged (outputs
// untouched); for a ServiceFault they copy its header into *pResponseHeader
// and return the call's status (the fault's ServiceResult is in the header;
// the other outputs are untouched); for a response of another type
// BadUnknownResponse (the response released, outputs untouched); else the
// response header and every output field, which then belong to the caller
// (release with OpcUa_ResponseHeader_Clear, and each array element's Clear
// and OpcUa_Memory_Free of the array). The caller initialises its outputs.
//
// Checks, in argument order, before anything is sent: every pointer argument
// (the request header, strings, an array pointer whose count is above 0, the
// response header and every output) must not be NULL (BadInvalidArgument).
// Counts and values are not checked.
//
// Asynchronous proxies return once the request is handed to the connection;
// the callback runs on the network thread, receives the response (a
// ServiceFault as such) and owns it.
#pragma once

#include "opcua_channel.h"

[[nodiscard]] OpcUa_StatusCode OpcUa_ServiceProxy_FindServers(
    OpcUa_Channel hChannel, const OpcUa_RequestHeader* pRequestHeader, const OpcUa_String* pEndpointUrl,
    OpcUa_Int32 nNoOfLocaleIds, const OpcUa_String* pLocaleIds, OpcUa_Int32 nNoOfServerUris,
    const OpcUa_String* pServerUris, OpcUa_ResponseHeader* pResponseHeader, OpcUa_Int32* pNoOfServers,
    OpcUa_ApplicationDescription** pServers);

[[nodiscard]] OpcUa_StatusCode OpcUa_ServiceProxy_BeginFindServers(
    OpcUa_Channel hChannel, const OpcUa_RequestHeader* pRequestHeader, const OpcUa_String* pEndpointUrl,
    OpcUa_Int32 nNoOfLocaleIds, const OpcUa_String* pLocaleIds, OpcUa_Int32 nNoOfServerUris,
    const OpcUa_String* pServerUris, OpcUa_Channel_PfnRequestComplete* pCallback, OpcUa_Void* pCallbackData);

[[nodiscard]] OpcUa_StatusCode OpcUa_ServiceProxy_GetEndpoints(
    OpcUa_Channel hChannel, const OpcUa_RequestHeader* pRequestHeader, const OpcUa_String* pEndpointUrl,
    OpcUa_Int32 nNoOfLocaleIds, const OpcUa_String* pLocaleIds, OpcUa_Int32 nNoOfProfileUris,
    const OpcUa_String* pProfileUris, OpcUa_ResponseHeader* pResponseHeader, OpcUa_Int32* pNoOfEndpoints,
    OpcUa_EndpointDescription** pEndpoints);

[[nodiscard]] OpcUa_StatusCode OpcUa_ServiceProxy_BeginGetEndpoints(
    OpcUa_Channel hChannel, const OpcUa_RequestHeader* pRequestHeader, const OpcUa_String* pEndpointUrl,
    OpcUa_Int32 nNoOfLocaleIds, const OpcUa_String* pLocaleIds, OpcUa_Int32 nNoOfProfileUris,
    const OpcUa_String* pProfileUris, OpcUa_Channel_PfnRequestComplete* pCallback, OpcUa_Void* pCallbackData);
