// The exchange every generated service proxy makes (see the generated
// opcua_serviceproxy.h for the rule the callers see).
#pragma once

#include "opcua_channel.h"

// Sends the request and sorts the answer. A Bad channel status comes back
// unchanged with *ppResponse NULL. A ServiceFault has its header copied into
// *pResponseHeader, its block freed, *ppResponse NULL, and the call's status
// (low 16 bits cleared) returned. A response of another type than
// pResponseType (or none at all) is released and BadUnknownResponse
// returned. Else the response's header is copied into *pResponseHeader and
// *ppResponse is the response, whose fields the caller takes before freeing
// its block with OpcUa_Memory_Free (not clearing it).
[[nodiscard]] OpcUa_StatusCode OpcUa_ServiceProxy_Exchange(OpcUa_Channel hChannel, const OpcUa_CharA* sName,
                                                           OpcUa_Void* pRequest,
                                                           const OpcUa_EncodeableType* pRequestType,
                                                           const OpcUa_EncodeableType* pResponseType,
                                                           OpcUa_ResponseHeader* pResponseHeader,
                                                           OpcUa_Void** ppResponse);

// Hands the request to the channel; a Bad status comes back unchanged, any
// other with its low 16 bits cleared.
[[nodiscard]] OpcUa_StatusCode OpcUa_ServiceProxy_BeginExchange(OpcUa_Channel hChannel, const OpcUa_CharA* sName,
                                                                OpcUa_Void* pRequest,
                                                                const OpcUa_EncodeableType* pRequestType,
                                                                OpcUa_Channel_PfnRequestComplete* pCallback,
                                                                OpcUa_Void* pCallbackData);
