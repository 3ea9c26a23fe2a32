// The flat client road of the discovery commands: one complete OPC UA
// discovery exchange per call. Each call starts the platform and the stack,
// opens one channel to the URL with no security, sends one FindServers or
// GetEndpoints request, copies the answer into flat records, and tears
// everything down again; nothing persists between two calls.
//
// Texts in the records are NUL-terminated within their 4096-byte field; a
// text of 4096 bytes or more does not fit and leaves its field empty.
#pragma once

#include "opcua_channel.h"

inline constexpr OpcUa_UInt32 OpcUa_Client_TextSize = 4096;

// What the record block of one reply may cost at most (128 MiB). A record
// holds fixed 4096-byte texts, so a server's reply of small entries would
// otherwise cost hundreds of times its own size: 65,536 minimal endpoints in
// 3.3 MB would take about 807 MB. A reply whose records need more is refused
// with BadResponseTooLarge before anything is allocated; the limit holds
// 10,901 endpoint or 16,384 server records.
inline constexpr OpcUa_UInt32 OpcUa_Client_MaxRecordBlockSize = 128u * 1024u * 1024u;

// The client context of one command.
struct OpcUa_Client_Context
{
    OpcUa_Channel Channel;                       // NULL when none
    OpcUa_CharA   Url[OpcUa_Client_TextSize];    // not terminated
    OpcUa_Int32   UrlLength;
};

// One kept server of FindServers.
struct OpcUa_Client_ServerRecord
{
    OpcUa_CharA ApplicationName[OpcUa_Client_TextSize];  // UTF-8
    OpcUa_CharA DiscoveryUrl[OpcUa_Client_TextSize];     // the first "opc.tcp" URL (any case), else empty
};

// One endpoint of GetEndpoints.
struct OpcUa_Client_EndpointRecord
{
    OpcUa_CharA ApplicationName[OpcUa_Client_TextSize];  // UTF-8, of the endpoint's server
    OpcUa_Byte  UserAuthTypes;                           // 0x01 anonymous, 0x02 user name, 0x04 certificate
    OpcUa_CharA EndpointUrl[OpcUa_Client_TextSize];
    OpcUa_Int32 SecurityMode;                            // 1 None, 2 Sign, 3 SignAndEncrypt
    OpcUa_CharA SecurityPolicyUri[OpcUa_Client_TextSize];
    OpcUa_Byte* ServerCertificate;                       // owned copy; NULL when empty
    OpcUa_Int32 ServerCertificateLength;
};

// Starts the platform layer and the stack with the discovery commands' fixed
// configuration. On a failure everything started is stopped again, so the
// next start begins from nothing.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_StartStack();
// Stops the stack and the platform layer.
OpcUa_Void OpcUa_Client_StopStack();

// Bound of every wait of the channels this client creates (ms; 0: the
// channel's default of 30 s). A setting for tests, which shorten it.
OpcUa_Void OpcUa_Client_SetWaitBound(OpcUa_UInt32 msecBound);

// Creates a channel into pContext->Channel and connects it to the URL over UA
// TCP with security None and the "OpenSSL" PKI configuration whose trust
// list is "..\PKI\CA\certs\" (never read with security None, so the
// directory need not exist). A failed connect deletes the channel again
// (Channel NULL).
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_ConnectChannel(const OpcUa_CharA* sUrl, OpcUa_Int32 nNetworkTimeout,
                                                           OpcUa_Client_Context* pContext);

// The whole road of one command. The outputs must be NULL and 0 on entry;
// they are filled only when the status is Good and the answer holds
// elements (servers of type DiscoveryServer are left out, so the count may
// then be 0 with a block of none). BadInvalidArgument for NULL arguments and
// for a URL longer than 4096 bytes (nothing is started then);
// BadResponseTooLarge when the records would pass
// OpcUa_Client_MaxRecordBlockSize. The block is released with the matching
// Free function.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_FindServerList(const OpcUa_CharA* sUrl, const OpcUa_CharA* sLocaleId,
                                                           OpcUa_Client_ServerRecord** ppServers,
                                                           OpcUa_UInt64* pCount);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_GetEndpointList(const OpcUa_CharA* sUrl, const OpcUa_CharA* sLocaleId,
                                                            OpcUa_Client_EndpointRecord** ppEndpoints,
                                                            OpcUa_UInt64* pCount);

// GetEndpoints and FindServers on a connected channel (session-level, for
// callers that keep their channel): the URL as bytes and length (at most
// 4096, not terminated) is the request's EndpointUrl, the locale id text its
// one locale, TimeoutHint 0xFFFFFFFF. Returns the proxy's status when it is
// not Good, else the response's ServiceResult. The array and its count go
// to the caller (each element's Clear, then OpcUa_Memory_Free); on a Bad
// status nothing is handed out (NULL and 0). BadInvalidArgument for NULL
// arguments or a length out of range.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_GetEndpoints(const OpcUa_CharA* sLocaleId, OpcUa_Channel hChannel,
                                                         const OpcUa_CharA* pUrl, OpcUa_Int32 urlLength,
                                                         OpcUa_Int32* pNoOfEndpoints,
                                                         OpcUa_EndpointDescription** ppEndpoints);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_FindServers(const OpcUa_CharA* sLocaleId, OpcUa_Channel hChannel,
                                                        const OpcUa_CharA* pUrl, OpcUa_Int32 urlLength,
                                                        OpcUa_Int32* pNoOfServers,
                                                        OpcUa_ApplicationDescription** ppServers);

// Free a record block (and every certificate copy in it). NULL: nothing.
OpcUa_Void OpcUa_Client_FreeServerList(OpcUa_Client_ServerRecord* pServers);
OpcUa_Void OpcUa_Client_FreeEndpointList(OpcUa_Client_EndpointRecord* pEndpoints, OpcUa_UInt64 count);

// Copies a stack string into a text field: the text and a terminator when it
// is shorter than the field, else an empty field.
OpcUa_Void OpcUa_Client_CopyText(OpcUa_CharA* pField, const OpcUa_String* pText);
