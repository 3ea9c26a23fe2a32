/*
 * Runs OPC UA discovery for a client. It starts the platform layer and proxy stub, opens a UA TCP
 * channel with security None, and issues GetEndpoints or FindServers. The answers are flattened
 * into record blocks that the caller releases with the matching Free function. Road ties one list
 * call's lifetime together: Start brings up the stack and the channel, and its destructor
 * disconnects, deletes the channel and stops the stack. Discover runs either proxy call through a
 * DiscoveryRequest and drops the returned array on any Bad outcome. A wait bound stored
 * process-wide by OpcUa_Client_SetWaitBound applies to every later ConnectChannel.
 */
#include "opcua_client.h"

#include <atomic>
#include <cstring>

#include "opcua_datetime.h"
#include "opcua_memory.h"
#include "opcua_p_startup.h"
#include "opcua_p_timer.h"
#include "opcua_proxystub.h"
#include "opcua_serviceproxy.h"

namespace {

// Set by a test seam from any thread, read by the next connect.
std::atomic<OpcUa_UInt32> g_waitBound{0};

// Servers of this application type are left out of FindServerList's result.
constexpr OpcUa_Int32 kDiscoveryServer = 3;
constexpr OpcUa_Int32 kRequestedLifetime = 3600000;
constexpr OpcUa_Int32 kSecurityModeNone = 1;

// The stack configuration handed to OpcUa_ProxyStub_Initialize by StartStack, with the secure
// listener's thread pool and the TCP listener's client threads turned off.
OpcUa_StackConfiguration DiscoveryConfiguration()
{
    OpcUa_StackConfiguration c;
    c.TraceEnabled = true;
    c.TraceLevel = 0;
    c.iSerializer_MaxAlloc = -1;
    c.iSerializer_MaxStringLength = -1;
    c.iSerializer_MaxByteStringLength = -1;
    c.iSerializer_MaxArrayLength = -1;
    c.iSerializer_MaxMessageSize = -1;
    c.bSecureListener_ThreadPool_Enabled = false;
    c.iSecureListener_ThreadPool_MinThreads = -1;
    c.iSecureListener_ThreadPool_MaxThreads = -1;
    c.iSecureListener_ThreadPool_MaxJobs = -1;
    c.bSecureListener_ThreadPool_BlockOnAdd = true;
    c.uSecureListener_ThreadPool_Timeout = 0xFFFFFFFFu;
    c.bTcpListener_ClientThreadsEnabled = false;
    c.iTcpListener_DefaultChunkSize = -1;
    c.iTcpConnection_DefaultChunkSize = -1;
    c.iTcpTransport_MaxMessageLength = -1;
    c.iTcpTransport_MaxChunkCount = -1;
    c.bTcpStream_ExpectWriteToBlock = true;
    return c;
}

// What the road of both commands shares: start, connect, build the header,
// then (after the service) tear everything down.
class Road
{
 public:
    // On success the stack is up and context_.Channel is connected. If the stack fails to start,
    // started_ stays false, so the destructor stops nothing. If the connect fails, ConnectChannel
    // has already deleted the channel and left it NULL, so the destructor only stops the stack.
    // The URL bytes are copied into context_.Url for the request's EndpointUrl; callers check the
    // length against OpcUa_Client_TextSize first. A network time-out of -1 becomes 0xFFFFFFFF, so
    // the channel's wait bound is what limits the connect.
    OpcUa_StatusCode Start(const OpcUa_CharA* url)
    {
        OpcUa_ReturnErrorIfBad(OpcUa_Client_StartStack());
        started_ = true;
        std::size_t length = std::strlen(url);
        std::memcpy(context_.Url, url, length);
        context_.UrlLength = static_cast<OpcUa_Int32>(length);
        return OpcUa_Client_ConnectChannel(url, -1, &context_);
    }

    // The teardown runs in reverse order of Start. The channel is disconnected and deleted before
    // the stack it depends on is stopped; the disconnect status is ignored because the channel is
    // freed either way.
    ~Road()
    {
        if (context_.Channel != nullptr)
        {
            (void)OpcUa_Channel_Disconnect(context_.Channel);
            OpcUa_Channel_Delete(&context_.Channel);
        }
        if (started_) OpcUa_Client_StopStack();
    }

    OpcUa_Client_Context context_{};

 private:
    bool started_ = false;
};

// What both discovery requests share: the request header (the time now,
// TimeoutHint 0xFFFFFFFF, no session), the EndpointUrl (a copy of the URL
// bytes), one locale id and the response header, all released with it.
struct DiscoveryRequest
{
    OpcUa_RequestHeader header;
    OpcUa_ResponseHeader response;
    OpcUa_String endpointUrl;
    OpcUa_String locale;

    DiscoveryRequest()
    {
        OpcUa_RequestHeader_Initialize(&header);
        header.Timestamp = OpcUa_DateTime_UtcNow();
        header.TimeoutHint = 0xFFFFFFFFu;
        OpcUa_ResponseHeader_Initialize(&response);
        OpcUa_String_Initialize(&endpointUrl);
        OpcUa_String_Initialize(&locale);
    }
    ~DiscoveryRequest()
    {
        OpcUa_String_Clear(&endpointUrl);
        OpcUa_String_Clear(&locale);
        OpcUa_ResponseHeader_Clear(&response);
        OpcUa_RequestHeader_Clear(&header);
    }
    DiscoveryRequest(const DiscoveryRequest&) = delete;
    DiscoveryRequest& operator=(const DiscoveryRequest&) = delete;

    // A negative URL length, or one past OpcUa_Client_TextSize, is refused before anything is
    // attached. A failed locale copy leaves endpointUrl attached, and the destructor clears it.
    OpcUa_StatusCode Make(const OpcUa_CharA* url, OpcUa_Int32 urlLength, const OpcUa_CharA* localeId)
    {
        if (urlLength < 0 || static_cast<OpcUa_UInt32>(urlLength) > OpcUa_Client_TextSize)
            return OpcUa_BadInvalidArgument;
        OpcUa_ReturnErrorIfBad(OpcUa_String_AttachToString(const_cast<OpcUa_CharA*>(url),
                                                           static_cast<OpcUa_UInt32>(urlLength), 0, true, true,
                                                           &endpointUrl));
        return OpcUa_String_AttachCopy(&locale, localeId);
    }

    // The proxy's status when it is not Good, else the service result.
    OpcUa_StatusCode Outcome(OpcUa_StatusCode status) const
    {
        return status == OpcUa_Good ? response.ServiceResult : status;
    }
};

// Clears each of the count elements and then frees the block; a NULL block is skipped, so it is
// safe on a result the proxy never filled.
template <typename Element>
void FreeArray(Element* elements, OpcUa_Int32 count, void (*clear)(Element*))
{
    if (elements == nullptr) return;
    for (OpcUa_Int32 i = 0; i < count; ++i) clear(&elements[i]);
    OpcUa_Memory_Free(elements);
}

// True when the first seven characters match "opc.tcp"; a string shorter than that is rejected
// before comparing.
bool IsUaTcp(const OpcUa_String& url)
{
    static const OpcUa_String scheme = {0, 7, const_cast<OpcUa_CharA*>("opc.tcp")};
    if (OpcUa_String_StrLen(&url) < 7) return false;
    return OpcUa_String_StrnCmp(&url, &scheme, 7, true) == 0;
}

// One discovery request on a connected channel through the proxy
// (GetEndpoints or FindServers, whose arguments are alike: one locale, no
// profile or server URIs). A Bad outcome hands out nothing.
template <typename Element, typename Proxy>
OpcUa_StatusCode Discover(Proxy proxy, void (*clear)(Element*), const OpcUa_CharA* sLocaleId, OpcUa_Channel hChannel,
                          const OpcUa_CharA* pUrl, OpcUa_Int32 urlLength, OpcUa_Int32* pCount, Element** ppElements)
{
    // The argument checks come before the outputs are reset, so a NULL argument leaves the
    // caller's outputs untouched.
    OpcUa_ReturnErrorIfArgumentNull(sLocaleId);
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(pUrl);
    OpcUa_ReturnErrorIfArgumentNull(pCount);
    OpcUa_ReturnErrorIfArgumentNull(ppElements);
    *pCount = 0;
    *ppElements = nullptr;
    DiscoveryRequest request;
    OpcUa_ReturnErrorIfBad(request.Make(pUrl, urlLength, sLocaleId));
    OpcUa_StatusCode status = request.Outcome(proxy(hChannel, &request.header, &request.endpointUrl, 1,
                                                    &request.locale, 0, nullptr, &request.response, pCount,
                                                    ppElements));
    // A proxy may hand out an array together with a Bad service result. It is freed here so that
    // the caller never receives a partial list.
    if (OpcUa_IsBad(status))
    {
        FreeArray(*ppElements, *pCount, clear);
        *pCount = 0;
        *ppElements = nullptr;
    }
    return status;
}

// Allocates the record block of `count` records, refusing one that would
// pass the documented limit before allocating anything.
template <typename Record>
OpcUa_StatusCode AllocateRecords(OpcUa_UInt64 count, Record** ppRecords)
{
    *ppRecords = nullptr;
    // The limit is checked by dividing the limit by the record size rather than multiplying count
    // by it, so a huge count cannot wrap the product. A refused count leaves *ppRecords NULL and
    // returns BadResponseTooLarge.
    if (count > OpcUa_Client_MaxRecordBlockSize / sizeof(Record)) return OpcUa_BadResponseTooLarge;
    *ppRecords = static_cast<Record*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(count * sizeof(Record))));
    return *ppRecords != nullptr ? OpcUa_Good : OpcUa_BadOutOfMemory;
}

}  // namespace

// The field is left empty when the text has no raw string, or when its size plus the terminator
// would not fit in OpcUa_Client_TextSize. A text of exactly OpcUa_Client_TextSize bytes therefore
// yields an empty field.
OpcUa_Void OpcUa_Client_CopyText(OpcUa_CharA* pField, const OpcUa_String* pText)
{
    pField[0] = 0;
    const OpcUa_CharA* raw = OpcUa_String_GetRawString(pText);
    OpcUa_UInt32 length = OpcUa_String_StrSize(pText);
    if (raw == nullptr || length >= OpcUa_Client_TextSize) return;
    std::memcpy(pField, raw, length);
    pField[length] = 0;
}

OpcUa_Void OpcUa_Client_SetWaitBound(OpcUa_UInt32 msecBound)
{
    // A value of 0 makes each later channel keep the default bound (30000 ms).
    g_waitBound.store(msecBound);
}

OpcUa_StatusCode OpcUa_Client_StartStack()
{
    OpcUa_StatusCode status = OpcUa_P_Initialize();
    if (OpcUa_IsBad(status))
    {
        // What the platform start-up began (the timer thread) is stopped, so
        // that the next call does not start a second one.
        OpcUa_P_Timer_Cleanup();
        (void)OpcUa_P_Clean();
        return status;
    }
    OpcUa_StackConfiguration configuration = DiscoveryConfiguration();
    // If proxy-stub initialization fails, the platform layer started just above is also cleaned
    // up. A failed StartStack thus leaves nothing running, and the caller must not call StopStack.
    status = OpcUa_ProxyStub_Initialize(&configuration);
    if (OpcUa_IsBad(status))
    {
        OpcUa_P_Timer_Cleanup();
        (void)OpcUa_P_Clean();
    }
    return status;
}

// Reverses StartStack: the proxy stub is cleared before the platform layer it runs on.
OpcUa_Void OpcUa_Client_StopStack()
{
    OpcUa_ProxyStub_Clear();
    (void)OpcUa_P_Clean();
}

OpcUa_StatusCode OpcUa_Client_ConnectChannel(const OpcUa_CharA* sUrl, OpcUa_Int32 nNetworkTimeout,
                                             OpcUa_Client_Context* pContext)
{
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_ReturnErrorIfArgumentNull(pContext);

    // The OpenSSL provider with its trust list. Security None reads no
    // certificate, so the directory is never opened and need not exist. The
    // record lives as long as the process: the connection's PKI provider
    // keeps its address after this call returns.
    static OpcUa_PkiConfiguration pki = [] {
        OpcUa_PkiConfiguration c{};
        c.strPkiType = const_cast<OpcUa_StringA>("OpenSSL");
        c.strTrustedCertificateListLocation = const_cast<OpcUa_StringA>("..\\PKI\\CA\\certs\\");
        return c;
    }();
    // The policy string is only needed for the connect call and is deleted on every path below.
    OpcUa_String* policy = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_String_CreateNewString(const_cast<OpcUa_CharA*>(OpcUa_SecurityPolicy_None),
                                                        static_cast<OpcUa_Int32>(std::strlen(OpcUa_SecurityPolicy_None)),
                                                        0, true, true, &policy));

    OpcUa_StatusCode status = OpcUa_Channel_Create(&pContext->Channel, OpcUa_Channel_SerializerType_Binary);
    if (OpcUa_IsBad(status))
    {
        OpcUa_String_Delete(&policy);
        return status;
    }
    // Each channel takes the bound stored at the time of its creation; later changes affect only
    // new channels.
    OpcUa_Channel_SetWaitBound(pContext->Channel, g_waitBound.load());
    OpcUa_Channel_SecurityTokenBlock* token = nullptr;
    status = OpcUa_Channel_Connect(pContext->Channel, sUrl, OpcUa_TransportProfile_UaTcp, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &pki, policy, kRequestedLifetime, kSecurityModeNone, &token,
                                   static_cast<OpcUa_UInt32>(nNetworkTimeout));
    // On failure the channel is deleted and pContext->Channel is set NULL, so the caller never
    // holds a half-connected channel. The token block belongs to the channel and is not freed
    // here.
    if (OpcUa_IsBad(status)) OpcUa_Channel_Delete(&pContext->Channel);
    OpcUa_String_Delete(&policy);
    return status;
}

OpcUa_StatusCode OpcUa_Client_GetEndpoints(const OpcUa_CharA* sLocaleId, OpcUa_Channel hChannel,
                                           const OpcUa_CharA* pUrl, OpcUa_Int32 urlLength,
                                           OpcUa_Int32* pNoOfEndpoints, OpcUa_EndpointDescription** ppEndpoints)
{
    return Discover(OpcUa_ServiceProxy_GetEndpoints, OpcUa_EndpointDescription_Clear, sLocaleId, hChannel, pUrl,
                    urlLength, pNoOfEndpoints, ppEndpoints);
}

OpcUa_StatusCode OpcUa_Client_FindServers(const OpcUa_CharA* sLocaleId, OpcUa_Channel hChannel,
                                          const OpcUa_CharA* pUrl, OpcUa_Int32 urlLength, OpcUa_Int32* pNoOfServers,
                                          OpcUa_ApplicationDescription** ppServers)
{
    return Discover(OpcUa_ServiceProxy_FindServers, OpcUa_ApplicationDescription_Clear, sLocaleId, hChannel, pUrl,
                    urlLength, pNoOfServers, ppServers);
}

OpcUa_StatusCode OpcUa_Client_GetEndpointList(const OpcUa_CharA* sUrl, const OpcUa_CharA* sLocaleId,
                                              OpcUa_Client_EndpointRecord** ppEndpoints, OpcUa_UInt64* pCount)
{
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_ReturnErrorIfArgumentNull(sLocaleId);
    OpcUa_ReturnErrorIfArgumentNull(ppEndpoints);
    OpcUa_ReturnErrorIfArgumentNull(pCount);
    // A URL longer than OpcUa_Client_TextSize is refused before the stack is started, because
    // Road::Start copies it into the context's fixed field.
    if (std::strlen(sUrl) > OpcUa_Client_TextSize) return OpcUa_BadInvalidArgument;

    Road road;
    OpcUa_ReturnErrorIfBad(road.Start(sUrl));

    OpcUa_Int32 count = 0;
    OpcUa_EndpointDescription* endpoints = nullptr;
    OpcUa_StatusCode status = OpcUa_Client_GetEndpoints(sLocaleId, road.context_.Channel, road.context_.Url,
                                                        road.context_.UrlLength, &count, &endpoints);
    // Records are built only for a Good, non-empty result. With zero endpoints the status is Good
    // and the outputs are not written.
    if (status == OpcUa_Good && count > 0)
    {
        OpcUa_Client_EndpointRecord* records = nullptr;
        status = AllocateRecords(static_cast<OpcUa_UInt64>(count), &records);
        for (OpcUa_Int32 i = 0; records != nullptr && i < count; ++i)
        {
            const OpcUa_EndpointDescription& e = endpoints[i];
            OpcUa_Client_EndpointRecord& r = records[i];
            OpcUa_Client_CopyText(r.ApplicationName, &e.Server.ApplicationName.Text);
            OpcUa_Client_CopyText(r.EndpointUrl, &e.EndpointUrl);
            OpcUa_Client_CopyText(r.SecurityPolicyUri, &e.SecurityPolicyUri);
            r.SecurityMode = e.SecurityMode;
            r.UserAuthTypes = 0;
            // Token types 0 to 2 each set one bit; other types are ignored. Example: tokens of
            // types 0 and 2 give 1 | 4 = 5.
            for (OpcUa_Int32 t = 0; t < e.NoOfUserIdentityTokens && e.UserIdentityTokens != nullptr; ++t)
            {
                OpcUa_Int32 type = e.UserIdentityTokens[t].TokenType;
                if (type >= 0 && type <= 2) r.UserAuthTypes |= static_cast<OpcUa_Byte>(1u << type);
            }
            r.ServerCertificate = nullptr;
            // A negative certificate length (a null byte string) counts as 0, so the record gets
            // no certificate.
            r.ServerCertificateLength = e.ServerCertificate.Length > 0 ? e.ServerCertificate.Length : 0;
            if (r.ServerCertificateLength > 0)
            {
                r.ServerCertificate =
                    static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(r.ServerCertificateLength)));
                // Only the records before i hold certificates, so exactly i of them are freed.
                // Record i has a NULL certificate and is freed with the block.
                if (r.ServerCertificate == nullptr)
                {
                    OpcUa_Client_FreeEndpointList(records, static_cast<OpcUa_UInt64>(i));
                    records = nullptr;
                    status = OpcUa_BadOutOfMemory;
                    break;
                }
                std::memcpy(r.ServerCertificate, e.ServerCertificate.Data,
                            static_cast<std::size_t>(r.ServerCertificateLength));
            }
        }
        if (records != nullptr)
        {
            *ppEndpoints = records;
            *pCount = static_cast<OpcUa_UInt64>(count);
        }
    }
    // The decoded endpoints are freed on every path, including when the copy fails, because each
    // record holds its own copy.
    FreeArray(endpoints, count, OpcUa_EndpointDescription_Clear);
    return status;
}

OpcUa_StatusCode OpcUa_Client_FindServerList(const OpcUa_CharA* sUrl, const OpcUa_CharA* sLocaleId,
                                             OpcUa_Client_ServerRecord** ppServers, OpcUa_UInt64* pCount)
{
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_ReturnErrorIfArgumentNull(sLocaleId);
    OpcUa_ReturnErrorIfArgumentNull(ppServers);
    OpcUa_ReturnErrorIfArgumentNull(pCount);
    if (std::strlen(sUrl) > OpcUa_Client_TextSize) return OpcUa_BadInvalidArgument;

    Road road;
    OpcUa_ReturnErrorIfBad(road.Start(sUrl));

    OpcUa_Int32 count = 0;
    OpcUa_ApplicationDescription* servers = nullptr;
    OpcUa_StatusCode status = OpcUa_Client_FindServers(sLocaleId, road.context_.Channel, road.context_.Url,
                                                       road.context_.UrlLength, &count, &servers);
    if (status == OpcUa_Good && count > 0)
    {
        // A first pass counts the non-discovery servers, so the block is sized exactly. Example: 3
        // servers, one of type 3, gives kept 2 and filled 2.
        OpcUa_UInt64 kept = 0;
        for (OpcUa_Int32 i = 0; i < count; ++i)
            if (servers[i].ApplicationType != kDiscoveryServer) ++kept;
        OpcUa_Client_ServerRecord* records = nullptr;
        // When every server is a discovery server, nothing is allocated and the status stays Good.
        // The caller then receives NULL and a count of 0.
        if (kept > 0) status = AllocateRecords(kept, &records);
        OpcUa_UInt64 filled = 0;
        for (OpcUa_Int32 i = 0; records != nullptr && i < count; ++i)
        {
            const OpcUa_ApplicationDescription& s = servers[i];
            if (s.ApplicationType == kDiscoveryServer) continue;
            OpcUa_Client_ServerRecord& r = records[filled++];
            OpcUa_Client_CopyText(r.ApplicationName, &s.ApplicationName.Text);
            // DiscoveryUrl takes the first opc.tcp URL of the server and stays empty when none
            // matches.
            r.DiscoveryUrl[0] = 0;
            for (OpcUa_Int32 u = 0; u < s.NoOfDiscoveryUrls && s.DiscoveryUrls != nullptr; ++u)
            {
                if (IsUaTcp(s.DiscoveryUrls[u]))
                {
                    OpcUa_Client_CopyText(r.DiscoveryUrl, &s.DiscoveryUrls[u]);
                    break;
                }
            }
        }
        // A failed allocation leaves records NULL and the status Bad, so the outputs stay
        // untouched.
        if (status == OpcUa_Good)
        {
            *ppServers = records;
            *pCount = filled;
        }
    }
    FreeArray(servers, count, OpcUa_ApplicationDescription_Clear);
    return status;
}

// Server records own no memory of their own, so one free releases them all.
OpcUa_Void OpcUa_Client_FreeServerList(OpcUa_Client_ServerRecord* pServers)
{
    OpcUa_Memory_Free(pServers);
}

// The count must be the one handed out with the list, so that every certificate copy is freed
// before the block.
OpcUa_Void OpcUa_Client_FreeEndpointList(OpcUa_Client_EndpointRecord* pEndpoints, OpcUa_UInt64 count)
{
    if (pEndpoints == nullptr) return;
    for (OpcUa_UInt64 i = 0; i < count; ++i) OpcUa_Memory_Free(pEndpoints[i].ServerCertificate);
    OpcUa_Memory_Free(pEndpoints);
}
