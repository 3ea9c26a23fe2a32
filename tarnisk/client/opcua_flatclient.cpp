/*
 * Runs OPC UA client sessions over the stack's service proxies and converts between NodeIds and
 * flat node records. OpcUa_Client_Open starts the stack, connects a channel, creates a session,
 * looks up a user token policy on the first endpoint with security None, and activates the session
 * with an anonymous token. Every service call builds a Header carrying the session's
 * authentication token, calls one proxy, drops the diagnostics, and returns Outcome: the proxy's
 * status, or the ServiceResult when that status is Good. The flat forms turn flat nodes into
 * NodeIds held by a NodeIds object, copy them into request items as borrowed contents, and call
 * the session services. The OpcUa_Client_Session fields SubscriptionId, AcknowledgeSubscriptionId
 * and AvailableSequenceNumbers tie the subscription, monitoring and Publish calls together.
 * OpcUa_Client_Close deletes the subscription, closes the session, drops the channel and stops the
 * stack.
 */
#include "opcua_flatclient.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "opcua_datetime.h"
#include "opcua_guid.h"
#include "opcua_memory.h"
#include "opcua_p_cryptofactory.h"
#include "opcua_proxystub.h"
#include "opcua_serviceproxy.h"

namespace {

// All bits set. This is the TimeoutHint of CreateSession, ActivateSession, CloseSession and
// CreateMonitoredItems, which take no time-out of their own.
constexpr OpcUa_UInt32 kNoTimeout = 0xFFFFFFFFu;
// These numeric ids are written only into Identifier.Numeric. The NodeIds that receive them keep
// the namespace and identifier type their Initialize gave them.
constexpr OpcUa_UInt32 kAttributeValue = 13;
constexpr OpcUa_UInt32 kHierarchicalReferences = 33;
constexpr OpcUa_UInt32 kHasEventSource = 36;
constexpr OpcUa_UInt32 kHasNotifier = 48;
constexpr OpcUa_UInt32 kServerState = 2259;
constexpr OpcUa_Int32 kTimestampsServer = 1;
constexpr OpcUa_Int32 kTimestampsBoth = 2;
constexpr OpcUa_Int32 kMonitoringReporting = 2;
constexpr OpcUa_Int32 kTriggerStatusValueTimestamp = 2;
constexpr OpcUa_Int32 kApplicationClient = 1;

// A request header with a copy of the token (none: NULL), the time now and
// the timeout hint; on failure the header holds nothing to clear.
OpcUa_StatusCode InitHeader(const OpcUa_NodeId* token, OpcUa_UInt32 timeoutHint, OpcUa_RequestHeader* pHeader)
{
    // Initialize comes first, so the destructor of Header can clear the header even when the token
    // copy below fails.
    OpcUa_RequestHeader_Initialize(pHeader);
    // The token copy is the only allocation here. If it fails, the header is returned as
    // initialized, with nothing to clear.
    if (token != nullptr) OpcUa_ReturnErrorIfBad(OpcUa_NodeId_CopyTo(token, &pHeader->AuthenticationToken));
    // The timestamp is taken when the header is built, not when the request is sent.
    pHeader->Timestamp = OpcUa_DateTime_UtcNow();
    // No diagnostics are asked for. The diagnostic arrays the proxies return are still freed after
    // every call.
    pHeader->ReturnDiagnostics = 0;
    pHeader->TimeoutHint = timeoutHint;
    return OpcUa_Good;
}

// The request header of one call; clears its token copy when it goes.
class Header
{
 public:
    // A NULL session gives a header with no token, just as a NULL token does.
    Header(const OpcUa_Client_Session* session, OpcUa_UInt32 timeoutHint)
        : Header(session != nullptr ? &session->AuthenticationToken : nullptr, timeoutHint)
    {
    }
    // A header carrying a copy of the given token (none: NULL).
    Header(const OpcUa_NodeId* token, OpcUa_UInt32 timeoutHint)
    {
        // A constructor cannot return a status, so it is stored here. Callers check status()
        // before they pass get() to a proxy.
        status_ = InitHeader(token, timeoutHint, &header_);
    }
    // Runs on every path out of a call, including early returns after a failed InitHeader, because
    // the header was initialized first.
    ~Header() { OpcUa_RequestHeader_Clear(&header_); }
    // A copy would share the token copy, and both destructors would clear it.
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;

    OpcUa_StatusCode status() const { return status_; }
    const OpcUa_RequestHeader* get() const { return &header_; }

 private:
    OpcUa_RequestHeader header_{};
    OpcUa_StatusCode status_ = OpcUa_Good;
};

// The response header of one call, cleared when it goes.
struct ResponseHeader
{
    // The proxy fills this header. The destructor releases whatever the proxy put into it, on
    // every return path.
    OpcUa_ResponseHeader value{};
    ResponseHeader() { OpcUa_ResponseHeader_Initialize(&value); }
    ~ResponseHeader() { OpcUa_ResponseHeader_Clear(&value); }
    ResponseHeader(const ResponseHeader&) = delete;
    ResponseHeader& operator=(const ResponseHeader&) = delete;
};

// The proxy's status when not Good, else the service result.
OpcUa_StatusCode Outcome(OpcUa_StatusCode status, const OpcUa_ResponseHeader& header)
{
    // A transport or proxy failure wins over the ServiceResult. For example, status BadTimeout
    // gives BadTimeout; status Good with ServiceResult BadSessionIdInvalid gives
    // BadSessionIdInvalid.
    return status != OpcUa_Good ? status : header.ServiceResult;
}

// Clears each of count elements, then frees the block. With NULL elements the loop is skipped, and
// with a count of 0 or less nothing is cleared. Used for the arrays the proxies hand back.
template <typename T, void (*Clear)(T*)>
OpcUa_Void FreeArray(T* elements, OpcUa_Int32 count)
{
    for (OpcUa_Int32 i = 0; elements != nullptr && i < count; ++i) Clear(&elements[i]);
    OpcUa_Memory_Free(elements);
}

// Every service call here throws its diagnostic infos away through this.
OpcUa_Void FreeDiagnostics(OpcUa_DiagnosticInfo* infos, OpcUa_Int32 count)
{
    FreeArray<OpcUa_DiagnosticInfo, OpcUa_DiagnosticInfo_Clear>(infos, count);
}

// A zeroed block of count elements, each initialised (NULL for none).
template <typename T, void (*Init)(T*)>
T* NewArray(OpcUa_Int32 count)
{
    // A count of zero or less gives NULL. Callers tell this apart from a failed allocation by also
    // testing count > 0.
    if (count <= 0) return nullptr;
    // The elements are initialized one by one rather than zeroed, so each type's Initialize sets
    // its own defaults.
    auto* block = static_cast<T*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(sizeof(T) * count)));
    if (block == nullptr) return nullptr;
    for (OpcUa_Int32 i = 0; i < count; ++i) Init(&block[i]);
    return block;
}

// A copy of a string as an owned zero-terminated text (NULL on no memory).
OpcUa_CharA* CopyText(const OpcUa_CharA* data, std::size_t length)
{
    // Allocates length + 1 bytes, so even an empty text gets a block. A NULL return therefore
    // means only that memory ran out, which is what NodeIdToFlat tests.
    auto* text = static_cast<OpcUa_CharA*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(length + 1)));
    if (text == nullptr) return nullptr;
    // When length is 0 nothing is copied, so data may be NULL in that case.
    if (length > 0) std::memcpy(text, data, length);
    text[length] = '\0';
    return text;
}

// Attaches the caller's text as read-only. A NULL text becomes the empty literal, so a missing
// name reaches the request as an empty string.
OpcUa_StatusCode AttachText(OpcUa_String* target, const OpcUa_CharA* text)
{
    return OpcUa_String_AttachReadOnly(target, text != nullptr ? text : "");
}

// The flat nodes' NodeIds, cleared when they go.
class NodeIds
{
 public:
    // The array allocation can fail here. Fill reports that failure, since a constructor cannot.
    explicit NodeIds(OpcUa_Int32 count) : ids_(NewArray<OpcUa_NodeId, OpcUa_NodeId_Initialize>(count)), count_(count) {}
    // Elements that Fill never reached are still in their initialized state, so clearing all count
    // elements covers partial fills.
    ~NodeIds() { FreeArray<OpcUa_NodeId, OpcUa_NodeId_Clear>(ids_, count_); }
    NodeIds(const NodeIds&) = delete;
    NodeIds& operator=(const NodeIds&) = delete;

    // Converts node by node and stops at the first failure. The NodeIds converted before it are
    // freed by the destructor.
    OpcUa_StatusCode Fill(const OpcUa_Client_FlatNode* nodes)
    {
        // A count of 0 accepts a NULL node array. A positive count with a NULL array is
        // BadInvalidArgument.
        if (count_ > 0 && nodes == nullptr) return OpcUa_BadInvalidArgument;
        if (count_ > 0 && ids_ == nullptr) return OpcUa_BadOutOfMemory;
        for (OpcUa_Int32 i = 0; i < count_; ++i) OpcUa_ReturnErrorIfBad(OpcUa_Client_FlatToNodeId(&nodes[i], &ids_[i]));
        return OpcUa_Good;
    }
    // There is no bounds check. Callers index only 0 to count-1, after Fill has returned Good.
    OpcUa_NodeId& operator[](OpcUa_Int32 i) { return ids_[i]; }

 private:
    OpcUa_NodeId* ids_;
    OpcUa_Int32 count_;
};

// Runs every HistoryRead variant. Only the details record and its encodeable type differ between
// them.
template <typename Details>
OpcUa_StatusCode HistoryRead(OpcUa_UInt32 timeout, OpcUa_Client_Session* session, const OpcUa_EncodeableType& type,
                             const Details* details, OpcUa_Int32 nNodes, const OpcUa_HistoryReadValueId* nodes,
                             OpcUa_Int32* pNoOfResults, OpcUa_HistoryReadResult** ppResults)
{
    OpcUa_ReturnErrorIfArgumentNull(session);
    OpcUa_ReturnErrorIfArgumentNull(details);
    // The request borrows the details: a shallow extension object around the
    // caller's record, never cleared here.
    OpcUa_ExtensionObject extension;
    // The extension object is initialized and then only points at the caller's data, so no path
    // here clears it.
    OpcUa_ExtensionObject_Initialize(&extension);
    extension.Encoding = 3;
    // The TypeId carries the type's binary encoding id, and the body points at the caller's
    // details and type.
    extension.TypeId.NodeId.Identifier.Numeric = type.BinaryEncodingTypeId;
    extension.Body.EncodeableObject.Object = const_cast<Details*>(details);
    extension.Body.EncodeableObject.Type = const_cast<OpcUa_EncodeableType*>(&type);
    // The header is built after the extension, so a failed header needs no cleanup of the borrowed
    // extension.
    Header header(session, timeout);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_Int32 nDiags = 0;
    OpcUa_DiagnosticInfo* diags = nullptr;
    // Asks for both timestamps and does not release continuation points. The results array goes
    // straight to the caller.
    OpcUa_StatusCode status = OpcUa_ServiceProxy_HistoryRead(
        session->Context.Channel, header.get(), &extension, kTimestampsBoth, OpcUa_False, nNodes, nodes,
        &response.value, pNoOfResults, ppResults, &nDiags, &diags);
    // Diagnostics are dropped, and only the status survives.
    FreeDiagnostics(diags, nDiags);
    return Outcome(status, response.value);
}

template <typename Details>
OpcUa_StatusCode HistoryReadFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* session,
                                 const OpcUa_EncodeableType& type, const Details* details, OpcUa_Int32 nNodes,
                                 const OpcUa_Client_FlatNode* nodes, OpcUa_Int32* pNoOfResults,
                                 OpcUa_HistoryReadResult** ppResults)
{
    // The NodeIds object owns the converted ids until this function returns, which is after the
    // proxy call.
    NodeIds ids(nNodes);
    OpcUa_ReturnErrorIfBad(ids.Fill(nodes));
    OpcUa_HistoryReadValueId* items = NewArray<OpcUa_HistoryReadValueId, OpcUa_HistoryReadValueId_Initialize>(nNodes);
    // When the item block fails, ids is still freed by its destructor.
    if (nNodes > 0 && items == nullptr) return OpcUa_BadOutOfMemory;
    // A struct copy, so the item shares the NodeId's contents with ids.
    for (OpcUa_Int32 i = 0; i < nNodes; ++i) items[i].NodeId = ids[i];  // borrowed
    OpcUa_StatusCode status = HistoryRead(timeout, session, type, details, nNodes, items, pNoOfResults, ppResults);
    // Only the block is freed, not each item. Clearing items would free the NodeIds that ids also
    // clears.
    OpcUa_Memory_Free(items);
    return status;
}

}  // namespace

// ---- flat nodes ----

OpcUa_StatusCode OpcUa_Client_NodeIdToFlat(const OpcUa_NodeId* pNodeId, OpcUa_Client_FlatNode* pFlat)
{
    // Builds the flat form of a NodeId. IdType is 0 for numeric, 1 for string, 2 for Guid and 3
    // for any other kind. On failure the record holds only what OpcUa_Client_FlatNode_Clear can
    // release.
    OpcUa_ReturnErrorIfArgumentNull(pNodeId);
    OpcUa_ReturnErrorIfArgumentNull(pFlat);
    // Zeroing makes IdText and DisplayName start as NULL, so a record left behind by a failure can
    // still be cleared.
    std::memset(pFlat, 0, sizeof(*pFlat));
    // NodeClass starts at 1. BrowseFlat overwrites it with the node class of the reference.
    pFlat->NodeClass = 1;
    pFlat->NamespaceIndex = pNodeId->NamespaceIndex;
    switch (pNodeId->IdentifierType)
    {
    case OpcUa_IdentifierType_Numeric:
        pFlat->IdType = 0;
        pFlat->Numeric = pNodeId->Identifier.Numeric;
        // Numeric ids return here because they have no IdText. The check at the end would
        // otherwise report BadOutOfMemory.
        return OpcUa_Good;
    case OpcUa_IdentifierType_String:
    {
        pFlat->IdType = 1;
        const OpcUa_CharA* raw = OpcUa_String_GetRawString(&pNodeId->Identifier.String);
        std::size_t length = OpcUa_String_StrSize(&pNodeId->Identifier.String);
        // A NULL raw string copies nothing and leaves an empty text. IdLength still takes the
        // StrSize value.
        pFlat->IdText = CopyText(raw, raw != nullptr ? length : 0);
        pFlat->IdLength = static_cast<OpcUa_Int32>(length);
        break;
    }
    case OpcUa_IdentifierType_Guid:
    {
        pFlat->IdType = 2;
        // A NULL Guid pointer flattens as the null Guid.
        const OpcUa_Guid& g = pNodeId->Identifier.Guid != nullptr ? *pNodeId->Identifier.Guid : OpcUa_Guid_Null;
        OpcUa_CharA text[39];
        // Brace, 8 digits, hyphen, 4, hyphen, 4, hyphen, 4, hyphen, 12, brace:
        // 1+8+1+4+1+4+1+4+1+12+1 = 38 characters, plus the terminator, fits text[39].
        std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                      static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                      g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        pFlat->IdText = CopyText(text, 38);
        pFlat->IdLength = 38;
        break;
    }
    default:
    {
        // Opaque ids and any other identifier type land here as IdType 3, with their bytes copied
        // raw.
        pFlat->IdType = 3;
        const OpcUa_ByteString& b = pNodeId->Identifier.ByteString;
        // A negative ByteString length is treated as empty. The bytes may contain zeros, so
        // IdLength, not the terminator, gives their length.
        std::size_t length = b.Length > 0 ? static_cast<std::size_t>(b.Length) : 0;
        pFlat->IdText = CopyText(reinterpret_cast<const OpcUa_CharA*>(b.Data), length);
        pFlat->IdLength = static_cast<OpcUa_Int32>(length);
        break;
    }
    }
    // CopyText returns NULL only when memory runs out, so this single test covers all three text
    // cases.
    return pFlat->IdText != nullptr ? OpcUa_Good : OpcUa_BadOutOfMemory;
}

OpcUa_StatusCode OpcUa_Client_FlatToNodeId(const OpcUa_Client_FlatNode* pFlat, OpcUa_NodeId* pNodeId)
{
    // Rebuilds a NodeId from a flat node. The NodeId owns what it allocates and is cleared by the
    // caller; on failure it is left holding nothing.
    OpcUa_ReturnErrorIfArgumentNull(pFlat);
    OpcUa_ReturnErrorIfArgumentNull(pNodeId);
    OpcUa_NodeId_Initialize(pNodeId);
    // A namespace index above 65535 is refused before anything is allocated.
    if (pFlat->NamespaceIndex > 0xFFFF) return OpcUa_BadInvalidArgument;
    pNodeId->NamespaceIndex = static_cast<OpcUa_UInt16>(pFlat->NamespaceIndex);
    const OpcUa_CharA* text = pFlat->IdText != nullptr ? pFlat->IdText : "";
    // A positive IdLength wins. Otherwise the text is measured: IdLength 0 with IdText "abc" gives
    // 3, and a NULL IdText gives 0.
    std::size_t length = pFlat->IdLength > 0 ? static_cast<std::size_t>(pFlat->IdLength) : std::strlen(text);
    switch (pFlat->IdType)
    {
    case 0:
        // IdentifierType is not set, so it keeps the value NodeId_Initialize gave it.
        pNodeId->Identifier.Numeric = pFlat->Numeric;
        return OpcUa_Good;
    case 1:
    {
        pNodeId->IdentifierType = OpcUa_IdentifierType_String;
        // The text is copied and then attached with ownership, so the NodeId does not depend on
        // the flat record's lifetime.
        OpcUa_CharA* copy = CopyText(text, length);
        if (copy == nullptr) return OpcUa_BadOutOfMemory;
        OpcUa_StatusCode status = OpcUa_String_AttachWithOwnership(&pNodeId->Identifier.String, copy);
        // On a failed attach the copy is freed and the NodeId reset, so the caller holds nothing
        // to clear.
        if (OpcUa_IsBad(status))
        {
            OpcUa_Memory_Free(copy);
            OpcUa_NodeId_Initialize(pNodeId);
        }
        return status;
    }
    case 2:
    {
        auto* guid = static_cast<OpcUa_Guid*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Guid)));
        if (guid == nullptr) return OpcUa_BadOutOfMemory;
        // A leading brace, as NodeIdToFlat writes it, is skipped before parsing. Parsing reads the
        // text, not length.
        OpcUa_StatusCode status = OpcUa_Guid_FromString(text[0] == '{' ? text + 1 : text, guid);
        if (OpcUa_IsBad(status))
        {
            OpcUa_Memory_Free(guid);
            return status;
        }
        // Type and pointer are set only after a good parse, so a parse failure leaves the
        // initialized NodeId behind.
        pNodeId->IdentifierType = OpcUa_IdentifierType_Guid;
        pNodeId->Identifier.Guid = guid;
        return OpcUa_Good;
    }
    case 3:
    {
        pNodeId->IdentifierType = OpcUa_IdentifierType_Opaque;
        // An empty opaque id keeps no byte block.
        if (length == 0) return OpcUa_Good;
        auto* bytes = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(length)));
        if (bytes == nullptr) return OpcUa_BadOutOfMemory;
        // Exactly length bytes are copied from the text, so with a positive IdLength the text need
        // not be terminated.
        std::memcpy(bytes, text, length);
        pNodeId->Identifier.ByteString.Data = bytes;
        pNodeId->Identifier.ByteString.Length = static_cast<OpcUa_Int32>(length);
        return OpcUa_Good;
    }
    default:
        // An unknown IdType leaves the NodeId initialized, with only its namespace index set.
        return OpcUa_BadInvalidArgument;
    }
}

OpcUa_Void OpcUa_Client_FlatNode_Clear(OpcUa_Client_FlatNode* pFlat)
{
    // NULL does nothing. Because the record is zeroed afterwards, clearing it a second time frees
    // nothing twice.
    if (pFlat == nullptr) return;
    OpcUa_Memory_Free(pFlat->DisplayName);
    OpcUa_Memory_Free(pFlat->IdText);
    std::memset(pFlat, 0, sizeof(*pFlat));
}

OpcUa_Void OpcUa_Client_FreeFlatNodes(OpcUa_Client_FlatNode* pNodes, OpcUa_Int32 count)
{
    // Releases the block that BrowseFlat hands out, together with both texts of each record.
    FreeArray<OpcUa_Client_FlatNode, OpcUa_Client_FlatNode_Clear>(pNodes, count);
}

OpcUa_StatusCode OpcUa_Client_InitRequestHeader(const OpcUa_Client_Session* pSession, OpcUa_UInt32 timeoutHint,
                                                OpcUa_RequestHeader* pHeader)
{
    // The public form of InitHeader. The caller owns the header and clears it.
    OpcUa_ReturnErrorIfArgumentNull(pHeader);
    return InitHeader(pSession != nullptr ? &pSession->AuthenticationToken : nullptr, timeoutHint, pHeader);
}

// ---- session life ----

OpcUa_StatusCode OpcUa_Client_Connect(const OpcUa_CharA* sUrl, OpcUa_Int32 nNetworkTimeout,
                                      OpcUa_Client_Context* pContext)
{
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_ReturnErrorIfArgumentNull(pContext);
    std::size_t length = std::strlen(sUrl);
    // Url holds at most 4095 bytes. CreateSession copies the URL into a 4096-byte buffer and needs
    // one byte more for the terminator.
    if (length >= OpcUa_Client_TextSize) return OpcUa_BadInvalidArgument;
    // Stored without a terminator, and UrlLength gives the length. Later calls pass the pair, not
    // a C string.
    std::memcpy(pContext->Url, sUrl, length);
    pContext->UrlLength = static_cast<OpcUa_Int32>(length);
    // The terminated caller text, not the stored copy, goes to the channel.
    return OpcUa_Client_ConnectChannel(sUrl, nNetworkTimeout, pContext);
}

OpcUa_Void OpcUa_Client_DisconnectChannel(OpcUa_Client_Context* pContext)
{
    // Returns early without a channel, so repeated calls after the channel is gone do nothing.
    if (pContext == nullptr || pContext->Channel == nullptr) return;
    (void)OpcUa_Channel_Disconnect(pContext->Channel);
    // The result of Disconnect is ignored, so the channel is deleted even when the disconnect
    // fails.
    OpcUa_Channel_Delete(&pContext->Channel);
}

OpcUa_StatusCode OpcUa_Client_CreateSession(OpcUa_Channel hChannel, const OpcUa_CharA* pUrl, OpcUa_Int32 urlLength,
                                            const OpcUa_CharA* sSessionName, const OpcUa_CharA* sApplicationName,
                                            const OpcUa_CharA* sApplicationUri, OpcUa_NodeId* pAuthenticationToken,
                                            OpcUa_Double* pRevisedSessionTimeout, OpcUa_Int32* pNoOfEndpoints,
                                            OpcUa_EndpointDescription** ppEndpoints)
{
    // On success only the authentication token and the revised timeout are kept, and the server's
    // endpoints go to the caller. Every other part of the response is released here.
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(pUrl);
    OpcUa_ReturnErrorIfArgumentNull(pAuthenticationToken);
    OpcUa_ReturnErrorIfArgumentNull(pRevisedSessionTimeout);
    OpcUa_ReturnErrorIfArgumentNull(pNoOfEndpoints);
    OpcUa_ReturnErrorIfArgumentNull(ppEndpoints);
    // The same 4095-byte limit as in Connect, so url[urlLength] below stays inside the buffer.
    if (urlLength < 0 || static_cast<OpcUa_UInt32>(urlLength) >= OpcUa_Client_TextSize) return OpcUa_BadInvalidArgument;
    OpcUa_ApplicationDescription client;
    OpcUa_ApplicationDescription_Initialize(&client);
    // The client description only points at the caller's texts. The product URI reuses the
    // application URI.
    OpcUa_ReturnErrorIfBad(AttachText(&client.ApplicationUri, sApplicationUri));
    OpcUa_ReturnErrorIfBad(AttachText(&client.ProductUri, sApplicationUri));
    OpcUa_ReturnErrorIfBad(AttachText(&client.ApplicationName.Text, sApplicationName));
    client.ApplicationType = kApplicationClient;
    OpcUa_String serverUri;
    OpcUa_String endpointUrl;
    OpcUa_String sessionName;
    (void)OpcUa_String_Initialize(&serverUri);
    (void)OpcUa_String_Initialize(&endpointUrl);
    (void)OpcUa_String_Initialize(&sessionName);
    // The server URI is sent as an empty string.
    OpcUa_ReturnErrorIfBad(AttachText(&serverUri, ""));
    // The channel's URL is not terminated, so a terminated local copy is made before attaching it.
    OpcUa_CharA url[OpcUa_Client_TextSize];
    std::memcpy(url, pUrl, static_cast<std::size_t>(urlLength));
    url[urlLength] = '\0';
    OpcUa_ReturnErrorIfBad(AttachText(&endpointUrl, url));
    OpcUa_ReturnErrorIfBad(AttachText(&sessionName, sSessionName));

    // The client nonce: as many random bytes as a Basic256 symmetric key.
    OpcUa_CryptoProvider provider;
    // The provider is created only to draw random bytes for the client nonce, and it is deleted
    // right after.
    OpcUa_ReturnErrorIfBad(OpcUa_P_CryptoProvider_Create(OpcUa_SecurityPolicy_Basic256, &provider));
    OpcUa_Key key{};
    // The first call, with length -1, is used only to learn the key length. The code then
    // allocates that many bytes.
    OpcUa_StatusCode status = provider.GenerateKey(&provider, -1, &key);
    OpcUa_ByteString nonce{0, nullptr};
    if (OpcUa_IsGood(status))
    {
        nonce.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(key.Key.Length)));
        key.Key.Data = nonce.Data;
        // The second call writes the random bytes into the nonce buffer through key.Key.Data.
        status = nonce.Data != nullptr ? provider.GenerateKey(&provider, key.Key.Length, &key) : OpcUa_BadOutOfMemory;
        nonce.Length = key.Key.Length;
    }
    (void)OpcUa_P_CryptoProvider_Delete(&provider);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Memory_Free(nonce.Data);
        return status;
    }

    // There is no token yet, because the session is only being created.
    Header header(static_cast<const OpcUa_NodeId*>(nullptr), kNoTimeout);
    ResponseHeader response;
    // No client certificate is sent.
    OpcUa_ByteString noCertificate{0, nullptr};
    OpcUa_NodeId sessionId;
    OpcUa_NodeId_Initialize(&sessionId);
    OpcUa_NodeId token;
    OpcUa_NodeId_Initialize(&token);
    OpcUa_Double revised = 0;
    OpcUa_ByteString serverNonce{0, nullptr};
    OpcUa_ByteString serverCertificate{0, nullptr};
    OpcUa_Int32 nCertificates = 0;
    OpcUa_SignedSoftwareCertificate* certificates = nullptr;
    OpcUa_SignatureData signature;
    OpcUa_SignatureData_Initialize(&signature);
    OpcUa_UInt32 maxRequest = 0;
    // The requested session timeout is the largest double, and the server revises it. The session
    // id, server nonce, certificate, software certificates and signature are received only to be
    // freed below.
    status = OpcUa_ServiceProxy_CreateSession(
        hChannel, header.get(), &client, &serverUri, &endpointUrl, &sessionName, &nonce,
        &noCertificate, std::numeric_limits<OpcUa_Double>::max(), 0, &response.value, &sessionId, &token, &revised,
        &serverNonce, &serverCertificate, pNoOfEndpoints, ppEndpoints, &nCertificates, &certificates, &signature,
        &maxRequest);
    // Everything received except the token, the revised timeout and the endpoints is released
    // before the status is looked at.
    OpcUa_Memory_Free(nonce.Data);
    OpcUa_NodeId_Clear(&sessionId);
    OpcUa_ByteString_Clear(&serverNonce);
    OpcUa_ByteString_Clear(&serverCertificate);
    FreeArray<OpcUa_SignedSoftwareCertificate, OpcUa_SignedSoftwareCertificate_Clear>(certificates, nCertificates);
    OpcUa_SignatureData_Clear(&signature);
    status = Outcome(status, response.value);
    if (OpcUa_IsBad(status))
    {
        // On failure the new token is dropped, and the caller's token and timeout stay as they
        // were.
        OpcUa_NodeId_Clear(&token);
        return status;
    }
    // The caller's old token is cleared before the struct copy moves ownership of the new one. The
    // field must therefore hold an initialized or zeroed NodeId.
    OpcUa_NodeId_Clear(pAuthenticationToken);
    *pAuthenticationToken = token;
    *pRevisedSessionTimeout = revised;
    return status;
}

OpcUa_Boolean OpcUa_Client_FindUserTokenPolicy(const OpcUa_UserTokenPolicy* pPolicies, OpcUa_Int32 count,
                                               OpcUa_Client_UserTokenChoice* pChoice)
{
    // Picks the first policy whose TokenType equals pChoice->TokenType and copies its policy id
    // and security policy URI into the choice.
    if (pChoice == nullptr) return OpcUa_False;
    // Both strings are initialized before the search, so the caller can clear them whatever the
    // result is.
    OpcUa_String_Initialize(&pChoice->PolicyId);
    OpcUa_String_Initialize(&pChoice->SecurityPolicyUri);
    for (OpcUa_Int32 i = 0; pPolicies != nullptr && i < count; ++i)
    {
        if (pPolicies[i].TokenType != pChoice->TokenType) continue;
        // A failed copy returns false and may leave a partial copy, which the caller's clear
        // releases.
        if (OpcUa_IsBad(OpcUa_String_StrnCpy(&pChoice->PolicyId, &pPolicies[i].PolicyId, OpcUa_String_All)) ||
            OpcUa_IsBad(OpcUa_String_StrnCpy(&pChoice->SecurityPolicyUri, &pPolicies[i].SecurityPolicyUri,
                                             OpcUa_String_All)))
            return OpcUa_False;
        return OpcUa_True;
    }
    // No policies, a count of 0 or less, or no matching token type all give false.
    return OpcUa_False;
}

OpcUa_StatusCode OpcUa_Client_OpenSession(const OpcUa_CharA* sUrl, const OpcUa_CharA* sSessionName,
                                          const OpcUa_CharA* sApplicationName, const OpcUa_CharA* sApplicationUri,
                                          OpcUa_Client_Session* pSession, OpcUa_Int32 nNetworkTimeout,
                                          OpcUa_Client_UserTokenChoice* pChoice)
{
    // On success the channel is connected, the session is created, and the chosen token policy is
    // in pChoice. Any failure closes what was opened, but leaves the stack running.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    OpcUa_ReturnErrorIfArgumentNull(pChoice);
    // Fills pSession->Context: the URL copy and the connected channel.
    OpcUa_ReturnErrorIfBad(OpcUa_Client_Connect(sUrl, nNetworkTimeout, &pSession->Context));
    OpcUa_Int32 nEndpoints = 0;
    OpcUa_EndpointDescription* endpoints = nullptr;
    OpcUa_StatusCode status = OpcUa_Client_CreateSession(
        pSession->Context.Channel, pSession->Context.Url, pSession->Context.UrlLength, sSessionName, sApplicationName,
        sApplicationUri, &pSession->AuthenticationToken, &pSession->RevisedSessionTimeout, &nEndpoints, &endpoints);
    if (OpcUa_IsBad(status))
    {
        // The endpoint array is freed even on failure, whatever the proxy left in it.
        FreeArray<OpcUa_EndpointDescription, OpcUa_EndpointDescription_Clear>(endpoints, nEndpoints);
        OpcUa_Client_DisconnectChannel(&pSession->Context);
        return status;
    }
    OpcUa_Boolean found = OpcUa_False;
    // Only the first endpoint whose security policy is None is inspected. Later None endpoints are
    // not tried, even when its token search fails.
    for (OpcUa_Int32 i = 0; i < nEndpoints; ++i)
    {
        const OpcUa_CharA* policy = OpcUa_String_GetRawString(&endpoints[i].SecurityPolicyUri);
        if (policy == nullptr || std::strcmp(policy, OpcUa_SecurityPolicy_None) != 0) continue;
        found = OpcUa_Client_FindUserTokenPolicy(endpoints[i].UserIdentityTokens, endpoints[i].NoOfUserIdentityTokens,
                                                 pChoice);
        break;
    }
    FreeArray<OpcUa_EndpointDescription, OpcUa_EndpointDescription_Clear>(endpoints, nEndpoints);
    // No None endpoint, or no matching token type on it: the session is closed, which also clears
    // its token, the channel is dropped, and BadNoMatchingEndpoint is returned.
    if (!found)
    {
        (void)OpcUa_Client_CloseSessionRequest(pSession->Context.Channel, &pSession->AuthenticationToken);
        OpcUa_Client_DisconnectChannel(&pSession->Context);
        return OpcUa_Client_BadNoMatchingEndpoint;
    }
    // This is CreateSession's status, which is Good here.
    return status;
}

OpcUa_StatusCode OpcUa_Client_CreateAnonymousIdentityToken(const OpcUa_String* pPolicyId,
                                                           OpcUa_ExtensionObject* pToken)
{
    // Builds an extension object that owns a new anonymous identity token with a copy of the
    // policy id. The caller clears it after use.
    OpcUa_ReturnErrorIfArgumentNull(pPolicyId);
    OpcUa_ReturnErrorIfArgumentNull(pToken);
    OpcUa_Void* object = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_EncodeableObject_CreateExtension(&OpcUa_AnonymousIdentityToken_EncodeableType, pToken,
                                                                  &object));
    auto* token = static_cast<OpcUa_AnonymousIdentityToken*>(object);
    OpcUa_StatusCode status = OpcUa_String_StrnCpy(&token->PolicyId, pPolicyId, OpcUa_String_All);
    // A failed copy clears the extension, so on failure the caller holds nothing.
    if (OpcUa_IsBad(status)) OpcUa_ExtensionObject_Clear(pToken);
    return status;
}

OpcUa_StatusCode OpcUa_Client_ActivateSession(const OpcUa_CharA* sLocaleId, OpcUa_Client_Session* pSession,
                                              const OpcUa_NodeId* pAuthenticationToken,
                                              const OpcUa_ExtensionObject* pUserIdentityToken)
{
    // Activates with an empty client signature, one empty software certificate, one locale and the
    // given identity token. The server nonce, the per-certificate results and the diagnostics are
    // all discarded.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    OpcUa_ReturnErrorIfArgumentNull(pAuthenticationToken);
    OpcUa_ReturnErrorIfArgumentNull(pUserIdentityToken);
    Header header(pAuthenticationToken, kNoTimeout);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_SignatureData clientSignature;
    OpcUa_SignatureData_Initialize(&clientSignature);
    OpcUa_SignedSoftwareCertificate certificate;
    OpcUa_SignedSoftwareCertificate_Initialize(&certificate);
    OpcUa_String locale;
    (void)OpcUa_String_Initialize(&locale);
    // A NULL locale is sent as an empty string.
    OpcUa_ReturnErrorIfBad(AttachText(&locale, sLocaleId));
    OpcUa_SignatureData tokenSignature;
    OpcUa_SignatureData_Initialize(&tokenSignature);
    OpcUa_ByteString serverNonce{0, nullptr};
    OpcUa_Int32 nResults = 0;
    OpcUa_StatusCode* results = nullptr;
    OpcUa_Int32 nDiags = 0;
    OpcUa_DiagnosticInfo* diags = nullptr;
    OpcUa_StatusCode status = OpcUa_ServiceProxy_ActivateSession(
        pSession->Context.Channel, header.get(), &clientSignature, 1, &certificate, 1, &locale, pUserIdentityToken,
        &tokenSignature, &response.value, &serverNonce, &nResults, &results, &nDiags, &diags);
    OpcUa_ByteString_Clear(&serverNonce);
    // The status codes own nothing, so freeing the block is enough.
    OpcUa_Memory_Free(results);
    FreeDiagnostics(diags, nDiags);
    return Outcome(status, response.value);
}

OpcUa_StatusCode OpcUa_Client_ActivateAnonymous(OpcUa_Client_Session* pSession, OpcUa_Void* pIgnored,
                                                const OpcUa_CharA* sLocaleId, const OpcUa_String* pPolicyId)
{
    (void)pIgnored;
    // pIgnored is never read.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    OpcUa_ExtensionObject token;
    OpcUa_ReturnErrorIfBad(OpcUa_Client_CreateAnonymousIdentityToken(pPolicyId, &token));
    OpcUa_StatusCode status =
        OpcUa_Client_ActivateSession(sLocaleId, pSession, &pSession->AuthenticationToken, &token);
    // The token is cleared after activation, whatever the outcome.
    OpcUa_ExtensionObject_Clear(&token);
    return status;
}

OpcUa_StatusCode OpcUa_Client_Open(const OpcUa_CharA* sUrl, const OpcUa_CharA* sLocaleId,
                                   const OpcUa_CharA* sSessionName, const OpcUa_CharA* sApplicationName,
                                   const OpcUa_CharA* sApplicationUri, OpcUa_Int32 userTokenType,
                                   OpcUa_Client_Session* pSession)
{
    // Starts the stack, opens the session and activates it anonymously. userTokenType only selects
    // which policy's id is looked up.
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    // The stack starts before the session is zeroed, so a failed start leaves the caller's session
    // untouched.
    OpcUa_ReturnErrorIfBad(OpcUa_Client_StartStack());
    // Zeroing gives a NULL channel, an empty token, SubscriptionId 0 and no sequence numbers.
    // Close relies on these when the session was only partly used.
    std::memset(pSession, 0, sizeof(*pSession));
    OpcUa_Client_UserTokenChoice choice{};
    choice.TokenType = userTokenType;
    OpcUa_StatusCode status = OpcUa_Client_OpenSession(sUrl, sSessionName, sApplicationName, sApplicationUri, pSession,
                                                       -1, &choice);
    if (OpcUa_IsBad(status))
    {
        // The stack is gone: nothing is left to activate.
        OpcUa_String_Clear(&choice.PolicyId);
        OpcUa_String_Clear(&choice.SecurityPolicyUri);
        OpcUa_NodeId_Clear(&pSession->AuthenticationToken);
        OpcUa_Client_StopStack();
        return status;
    }
    // A failed activation returns its status but leaves the session, channel and stack open. The
    // caller still calls OpcUa_Client_Close.
    status = OpcUa_Client_ActivateAnonymous(pSession, nullptr, sLocaleId, &choice.PolicyId);
    OpcUa_String_Clear(&choice.PolicyId);
    OpcUa_String_Clear(&choice.SecurityPolicyUri);
    return status;
}

OpcUa_StatusCode OpcUa_Client_CloseSessionRequest(OpcUa_Channel hChannel, OpcUa_NodeId* pAuthenticationToken)
{
    // Sends CloseSession with DeleteSubscriptions true.
    OpcUa_ReturnErrorIfArgumentNull(pAuthenticationToken);
    // The header copies the token first, and then the caller's token is cleared. This way the
    // token is gone even when the header or the request fails.
    Header header(pAuthenticationToken, kNoTimeout);
    OpcUa_NodeId_Clear(pAuthenticationToken);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_StatusCode status = OpcUa_ServiceProxy_CloseSession(hChannel, header.get(), OpcUa_True, &response.value);
    return Outcome(status, response.value);
}

OpcUa_StatusCode OpcUa_Client_CloseSession(OpcUa_Client_Session* pSession)
{
    // Closes the session and drops the channel, but does not stop the stack or free the sequence
    // numbers. Always returns Good.
    if (pSession == nullptr) return OpcUa_Good;
    (void)OpcUa_Client_CloseSessionRequest(pSession->Context.Channel, &pSession->AuthenticationToken);
    OpcUa_Client_DisconnectChannel(&pSession->Context);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Client_Close(OpcUa_Client_Session* pSession, OpcUa_UInt32 timeout)
{
    // Always returns Good. Every failure on the way is ignored so that the rest of the teardown
    // still runs.
    if (pSession == nullptr) return OpcUa_Good;
    // The subscription is deleted while the session still exists, which is why this comes before
    // CloseSessionRequest.
    if (pSession->SubscriptionId != 0)
        (void)OpcUa_Client_DeleteSubscription(timeout, pSession, pSession->SubscriptionId);
    pSession->SubscriptionId = 0;
    (void)OpcUa_Client_CloseSessionRequest(pSession->Context.Channel, &pSession->AuthenticationToken);
    OpcUa_Client_DisconnectChannel(&pSession->Context);
    OpcUa_Memory_Free(pSession->AvailableSequenceNumbers);
    pSession->AvailableSequenceNumbers = nullptr;
    pSession->NoOfAvailableSequenceNumbers = 0;
    // The stack stops last, after every request that needs it.
    OpcUa_Client_StopStack();
    return OpcUa_Good;
}

// ---- services on the session ----

OpcUa_StatusCode OpcUa_Client_Browse(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession, OpcUa_Int32 nNodes,
                                     const OpcUa_BrowseDescription* pNodes, OpcUa_Int32* pNoOfResults,
                                     OpcUa_BrowseResult** ppResults)
{
    // Browses the given descriptions with an empty view. The results array goes to the caller, who
    // clears each element and frees the block.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    Header header(pSession, timeout);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_ViewDescription view;
    OpcUa_ViewDescription_Initialize(&view);
    OpcUa_Int32 nDiags = 0;
    OpcUa_DiagnosticInfo* diags = nullptr;
    OpcUa_StatusCode status = OpcUa_ServiceProxy_Browse(pSession->Context.Channel, header.get(), &view, 0, nNodes,
                                                        pNodes, &response.value, pNoOfResults, ppResults, &nDiags,
                                                        &diags);
    FreeDiagnostics(diags, nDiags);
    return Outcome(status, response.value);
}

OpcUa_StatusCode OpcUa_Client_Read(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession, OpcUa_Int32 nNodes,
                                   const OpcUa_ReadValueId* pNodes, OpcUa_Int32* pNoOfResults,
                                   OpcUa_DataValue** ppResults)
{
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    Header header(pSession, timeout);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_Int32 nDiags = 0;
    OpcUa_DiagnosticInfo* diags = nullptr;
    // Reads with a max age of 0.0 and asks for server timestamps only.
    OpcUa_StatusCode status =
        OpcUa_ServiceProxy_Read(pSession->Context.Channel, header.get(), 0.0, kTimestampsServer, nNodes, pNodes,
                                &response.value, pNoOfResults, ppResults, &nDiags, &diags);
    FreeDiagnostics(diags, nDiags);
    return Outcome(status, response.value);
}

OpcUa_StatusCode OpcUa_Client_Write(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession, OpcUa_Int32 nNodes,
                                    const OpcUa_WriteValue* pNodes, OpcUa_Int32* pNoOfResults,
                                    OpcUa_StatusCode** ppResults)
{
    // Writes the given values. The per-item status codes go to the caller, and the diagnostics are
    // dropped.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    Header header(pSession, timeout);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_Int32 nDiags = 0;
    OpcUa_DiagnosticInfo* diags = nullptr;
    OpcUa_StatusCode status = OpcUa_ServiceProxy_Write(pSession->Context.Channel, header.get(), nNodes, pNodes,
                                                       &response.value, pNoOfResults, ppResults, &nDiags, &diags);
    FreeDiagnostics(diags, nDiags);
    return Outcome(status, response.value);
}

OpcUa_StatusCode OpcUa_Client_HistoryReadRaw(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                             const OpcUa_ReadRawModifiedDetails* pDetails, OpcUa_Int32 nNodes,
                                             const OpcUa_HistoryReadValueId* pNodes, OpcUa_Int32* pNoOfResults,
                                             OpcUa_HistoryReadResult** ppResults)
{
    // These three calls differ only in the details type handed to HistoryRead.
    return HistoryRead(timeout, pSession, OpcUa_ReadRawModifiedDetails_EncodeableType, pDetails, nNodes, pNodes,
                       pNoOfResults, ppResults);
}

OpcUa_StatusCode OpcUa_Client_HistoryReadAtTime(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                const OpcUa_ReadAtTimeDetails* pDetails, OpcUa_Int32 nNodes,
                                                const OpcUa_HistoryReadValueId* pNodes, OpcUa_Int32* pNoOfResults,
                                                OpcUa_HistoryReadResult** ppResults)
{
    return HistoryRead(timeout, pSession, OpcUa_ReadAtTimeDetails_EncodeableType, pDetails, nNodes, pNodes,
                       pNoOfResults, ppResults);
}

OpcUa_StatusCode OpcUa_Client_HistoryReadProcessed(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                   const OpcUa_ReadProcessedDetails* pDetails, OpcUa_Int32 nNodes,
                                                   const OpcUa_HistoryReadValueId* pNodes, OpcUa_Int32* pNoOfResults,
                                                   OpcUa_HistoryReadResult** ppResults)
{
    return HistoryRead(timeout, pSession, OpcUa_ReadProcessedDetails_EncodeableType, pDetails, nNodes, pNodes,
                       pNoOfResults, ppResults);
}

OpcUa_StatusCode OpcUa_Client_CreateSubscription(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                 OpcUa_Double publishingInterval, OpcUa_UInt32* pSubscriptionId)
{
    // The subscription id goes to the caller. The revised interval, lifetime and keep-alive count
    // are read and then discarded.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    OpcUa_ReturnErrorIfArgumentNull(pSubscriptionId);
    Header header(pSession, timeout);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_Double revisedInterval = 0;
    OpcUa_UInt32 revisedLifetime = 0;
    OpcUa_UInt32 revisedKeepAlive = 0;
    OpcUa_StatusCode status = OpcUa_ServiceProxy_CreateSubscription(
        pSession->Context.Channel, header.get(), publishingInterval, 0xFFFFFFFFu, 0, 1, OpcUa_True, 0, &response.value,
        pSubscriptionId, &revisedInterval, &revisedLifetime, &revisedKeepAlive);
    return Outcome(status, response.value);
}

OpcUa_StatusCode OpcUa_Client_CreateMonitoredItems(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                   OpcUa_UInt32 subscriptionId,
                                                   OpcUa_Int32 nItems, const OpcUa_ReadValueId* pItems,
                                                   OpcUa_Int32* pNoOfResults,
                                                   OpcUa_MonitoredItemCreateResult** ppResults)
{
    // The request always carries TimeoutHint 0xFFFFFFFF; the time-out is not used.
    (void)timeout;
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    // A NULL item array is accepted only when there are no items.
    if (nItems > 0) OpcUa_ReturnErrorIfArgumentNull(pItems);
    // One filter shared by every item, borrowed by the request.
    OpcUa_DataChangeFilter filter;
    // A single filter on the stack, shared by every request, must outlive the proxy call, so it is
    // declared before the loop.
    OpcUa_DataChangeFilter_Initialize(&filter);
    filter.Trigger = kTriggerStatusValueTimestamp;
    filter.DeadbandType = 0;
    OpcUa_MonitoredItemCreateRequest* requests =
        NewArray<OpcUa_MonitoredItemCreateRequest, OpcUa_MonitoredItemCreateRequest_Initialize>(nItems);
    if (nItems > 0 && requests == nullptr) return OpcUa_BadOutOfMemory;
    for (OpcUa_Int32 i = 0; i < nItems; ++i)
    {
        OpcUa_MonitoredItemCreateRequest& r = requests[i];
        // A struct copy, so each request shares the caller's NodeId and other contents.
        r.ItemToMonitor = pItems[i];  // shares the caller's contents
        r.MonitoringMode = kMonitoringReporting;
        // Client handles run from 1 in item order. For example, the third item gets handle 3.
        r.RequestedParameters.ClientHandle = static_cast<OpcUa_UInt32>(i) + 1;
        r.RequestedParameters.SamplingInterval = 0;
        // Asks for the largest queue, with the oldest entries discarded.
        r.RequestedParameters.QueueSize = 0xFFFFFFFFu;
        r.RequestedParameters.DiscardOldest = OpcUa_True;
        r.RequestedParameters.Filter.Encoding = 3;
        r.RequestedParameters.Filter.TypeId.NodeId.Identifier.Numeric =
            OpcUa_DataChangeFilter_EncodeableType.BinaryEncodingTypeId;
        r.RequestedParameters.Filter.Body.EncodeableObject.Object = &filter;
        r.RequestedParameters.Filter.Body.EncodeableObject.Type =
            const_cast<OpcUa_EncodeableType*>(&OpcUa_DataChangeFilter_EncodeableType);
    }
    // The header is built after the request block, so a failed header still reaches the free at
    // the end.
    Header header(pSession, kNoTimeout);
    OpcUa_StatusCode status = header.status();
    ResponseHeader response;
    if (OpcUa_IsGood(status))
    {
        OpcUa_Int32 nDiags = 0;
        OpcUa_DiagnosticInfo* diags = nullptr;
        status = OpcUa_ServiceProxy_CreateMonitoredItems(pSession->Context.Channel, header.get(), subscriptionId,
                                                         kTimestampsServer, nItems, requests, &response.value,
                                                         pNoOfResults, ppResults, &nDiags, &diags);
        FreeDiagnostics(diags, nDiags);
        status = Outcome(status, response.value);
    }
    // A plain free, because clearing the requests would release the caller's contents and the
    // stack-held filter.
    OpcUa_Memory_Free(requests);  // borrowed contents only
    return status;
}

OpcUa_StatusCode OpcUa_Client_DeleteMonitoredItems(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                   OpcUa_UInt32 subscriptionId, OpcUa_Int32 nItems,
                                                   const OpcUa_UInt32* pItemIds, OpcUa_Int32* pNoOfResults,
                                                   OpcUa_StatusCode** ppResults)
{
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    // Deletes the given items from subscriptionId. The per-item status codes go to the caller.
    Header header(pSession, timeout);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_Int32 nDiags = 0;
    OpcUa_DiagnosticInfo* diags = nullptr;
    OpcUa_StatusCode status =
        OpcUa_ServiceProxy_DeleteMonitoredItems(pSession->Context.Channel, header.get(), subscriptionId, nItems,
                                                pItemIds, &response.value, pNoOfResults, ppResults, &nDiags, &diags);
    FreeDiagnostics(diags, nDiags);
    return Outcome(status, response.value);
}

OpcUa_StatusCode OpcUa_Client_DeleteSubscription(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                 OpcUa_UInt32 subscriptionId)
{
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    Header header(pSession, timeout);
    OpcUa_ReturnErrorIfBad(header.status());
    ResponseHeader response;
    OpcUa_Int32 nResults = 0;
    OpcUa_StatusCode* results = nullptr;
    OpcUa_Int32 nDiags = 0;
    OpcUa_DiagnosticInfo* diags = nullptr;
    OpcUa_StatusCode status =
        OpcUa_ServiceProxy_DeleteSubscriptions(pSession->Context.Channel, header.get(), 1, &subscriptionId,
                                               &response.value, &nResults, &results, &nDiags, &diags);
    FreeDiagnostics(diags, nDiags);
    status = Outcome(status, response.value);
    // The per-subscription result replaces a Good outcome. For example, ServiceResult Good with
    // results[0] BadSubscriptionIdInvalid returns BadSubscriptionIdInvalid.
    if (OpcUa_IsGood(status) && nResults > 0) status = results[0];
    OpcUa_Memory_Free(results);
    return status;
}

OpcUa_StatusCode OpcUa_Client_PublishWithAcks(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                              OpcUa_UInt32 subscriptionId, OpcUa_Int32 nAcks,
                                              const OpcUa_UInt32* pSequenceNumbers, OpcUa_UInt32* pSubscriptionId,
                                              OpcUa_Int32* pNoOfAvailable, OpcUa_UInt32** ppAvailable,
                                              OpcUa_Boolean* pMoreNotifications, OpcUa_NotificationMessage* pMessage,
                                              OpcUa_Int32* pNoOfResults, OpcUa_StatusCode** ppResults)
{
    // Each pointer pair that is given receives its output; whatever is not asked for is released
    // here. Every acknowledgement names the same subscriptionId.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    if (nAcks > 0) OpcUa_ReturnErrorIfArgumentNull(pSequenceNumbers);
    OpcUa_SubscriptionAcknowledgement* acks =
        NewArray<OpcUa_SubscriptionAcknowledgement, OpcUa_SubscriptionAcknowledgement_Initialize>(nAcks);
    if (nAcks > 0 && acks == nullptr) return OpcUa_BadOutOfMemory;
    for (OpcUa_Int32 i = 0; i < nAcks; ++i)
    {
        acks[i].SubscriptionId = subscriptionId;
        acks[i].SequenceNumber = pSequenceNumbers[i];
    }
    // Built after the acknowledgements, so a failed header still frees them below.
    Header header(pSession, timeout);
    OpcUa_StatusCode status = header.status();
    ResponseHeader response;
    OpcUa_UInt32 subscription = 0;
    OpcUa_Int32 nAvailable = 0;
    OpcUa_UInt32* available = nullptr;
    OpcUa_Boolean more = OpcUa_False;
    OpcUa_NotificationMessage message;
    OpcUa_NotificationMessage_Initialize(&message);
    OpcUa_Int32 nResults = 0;
    OpcUa_StatusCode* results = nullptr;
    OpcUa_Int32 nDiags = 0;
    OpcUa_DiagnosticInfo* diags = nullptr;
    // The proxy is skipped when the header failed, so the outputs are then handed out as 0, NULL
    // or an empty message.
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_ServiceProxy_Publish(pSession->Context.Channel, header.get(), nAcks, acks, &response.value,
                                            &subscription, &nAvailable, &available, &more, &message, &nResults,
                                            &results, &nDiags, &diags);
        status = Outcome(status, response.value);
    }
    OpcUa_Memory_Free(acks);
    FreeDiagnostics(diags, nDiags);
    // Hand out what the caller asked for, release the rest.
    if (pSubscriptionId != nullptr) *pSubscriptionId = subscription;
    if (pMoreNotifications != nullptr) *pMoreNotifications = more;
    // The count and the array are handed out only as a pair. When either pointer is NULL, the
    // array is freed.
    if (pNoOfAvailable != nullptr && ppAvailable != nullptr)
    {
        *pNoOfAvailable = nAvailable;
        *ppAvailable = available;
    }
    else
        OpcUa_Memory_Free(available);
    // The message is moved by struct copy, and the caller clears it.
    if (pMessage != nullptr)
        *pMessage = message;
    else
        OpcUa_NotificationMessage_Clear(&message);
    if (pNoOfResults != nullptr && ppResults != nullptr)
    {
        *pNoOfResults = nResults;
        *ppResults = results;
    }
    else
        OpcUa_Memory_Free(results);
    return status;
}

OpcUa_StatusCode OpcUa_Client_Publish(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                      OpcUa_NotificationMessage* pMessage)
{
    // Publishes with the session's stored acknowledgements and stores the reply's list of
    // available sequence numbers in their place. A reply listing 5 and 6 makes the next call
    // acknowledge 5 and 6.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    OpcUa_UInt32 subscription = 0;
    OpcUa_Int32 nAvailable = 0;
    OpcUa_UInt32* available = nullptr;
    // The acknowledgements go to AcknowledgeSubscriptionId. The more-notifications flag and the
    // per-acknowledgement results are not asked for, so PublishWithAcks frees them.
    OpcUa_StatusCode status = OpcUa_Client_PublishWithAcks(
        timeout, pSession, pSession->AcknowledgeSubscriptionId, pSession->NoOfAvailableSequenceNumbers,
        pSession->AvailableSequenceNumbers, &subscription, &nAvailable, &available, nullptr, pMessage, nullptr,
        nullptr);
    // The old list is freed only after the call that sent it, and the new list replaces it even
    // when the status is bad.
    OpcUa_Memory_Free(pSession->AvailableSequenceNumbers);
    pSession->AvailableSequenceNumbers = available;
    // No list means a count of 0, so the next call sends no acknowledgements.
    pSession->NoOfAvailableSequenceNumbers = available != nullptr ? nAvailable : 0;
    // The acknowledged subscription changes only on a status that is neither bad nor uncertain.
    if (!OpcUa_IsBad(status) && !OpcUa_IsUncertain(status)) pSession->AcknowledgeSubscriptionId = subscription;
    return status;
}

// ---- flat forms ----

OpcUa_StatusCode OpcUa_Client_BrowseFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                         const OpcUa_Client_FlatNode* pNode, OpcUa_Int32* pNoOfNodes,
                                         OpcUa_Client_FlatNode** ppNodes)
{
    // Browses one node and hands out its hierarchical children as flat nodes with display names
    // and node classes. The caller frees them with OpcUa_Client_FreeFlatNodes.
    OpcUa_ReturnErrorIfArgumentNull(pNode);
    OpcUa_ReturnErrorIfArgumentNull(pNoOfNodes);
    OpcUa_ReturnErrorIfArgumentNull(ppNodes);
    *pNoOfNodes = 0;
    *ppNodes = nullptr;
    OpcUa_BrowseDescription description;
    OpcUa_BrowseDescription_Initialize(&description);
    // The converted NodeId is owned by the description and freed by the clear after the browse.
    OpcUa_ReturnErrorIfBad(OpcUa_Client_FlatToNodeId(pNode, &description.NodeId));
    description.BrowseDirection = 0;
    // Hierarchical references and their subtypes are followed. The direction and the two masks are
    // fixed values.
    description.ReferenceTypeId.Identifier.Numeric = kHierarchicalReferences;
    description.IncludeSubtypes = OpcUa_True;
    description.NodeClassMask = 3;
    description.ResultMask = 29;
    OpcUa_Int32 nResults = 0;
    OpcUa_BrowseResult* results = nullptr;
    OpcUa_StatusCode status = OpcUa_Client_Browse(timeout, pSession, 1, &description, &nResults, &results);
    OpcUa_BrowseDescription_Clear(&description);
    // A bad status of the browsed node itself becomes the call's status.
    if (OpcUa_IsGood(status) && nResults > 0 && OpcUa_IsBad(results[0].StatusCode)) status = results[0].StatusCode;
    if (OpcUa_IsGood(status) && nResults > 0)
    {
        const OpcUa_BrowseResult& result = results[0];
        // One record per reference is allocated before filtering. The block may therefore be
        // larger than the count handed out.
        OpcUa_Client_FlatNode* nodes =
            result.NoOfReferences > 0
                ? static_cast<OpcUa_Client_FlatNode*>(
                      OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(sizeof(OpcUa_Client_FlatNode) * result.NoOfReferences)))
                : nullptr;
        if (result.NoOfReferences > 0 && nodes == nullptr) status = OpcUa_BadOutOfMemory;
        OpcUa_Int32 kept = 0;
        for (OpcUa_Int32 i = 0; OpcUa_IsGood(status) && i < result.NoOfReferences; ++i)
        {
            const OpcUa_ReferenceDescription& ref = result.References[i];
            // HasNotifier and HasEventSource references in namespace 0 are skipped. If every
            // reference is skipped, a block with count 0 is handed out.
            if (ref.ReferenceTypeId.NamespaceIndex == 0 &&
                ref.ReferenceTypeId.IdentifierType == OpcUa_IdentifierType_Numeric &&
                (ref.ReferenceTypeId.Identifier.Numeric == kHasNotifier ||
                 ref.ReferenceTypeId.Identifier.Numeric == kHasEventSource))
                continue;
            OpcUa_Client_FlatNode& node = nodes[kept];
            status = OpcUa_Client_NodeIdToFlat(&ref.NodeId.NodeId, &node);
            if (OpcUa_IsBad(status))
            {
                // NodeIdToFlat zeroed the record, so clearing it releases any partial copy. The
                // record is not counted.
                OpcUa_Client_FlatNode_Clear(&node);
                break;
            }
            // kept is counted before the display name is copied. A record whose name copy fails is
            // still freed by FreeFlatNodes.
            ++kept;
            const OpcUa_CharA* name = OpcUa_String_GetRawString(&ref.DisplayName.Text);
            // A NULL display name gives an empty text.
            node.DisplayName = CopyText(name, name != nullptr ? std::strlen(name) : 0);
            node.NodeClass = ref.NodeClass;
            if (node.DisplayName == nullptr) status = OpcUa_BadOutOfMemory;
        }
        if (OpcUa_IsBad(status))
            OpcUa_Client_FreeFlatNodes(nodes, kept);
        else
        {
            *pNoOfNodes = kept;
            *ppNodes = nodes;
        }
    }
    // The browse results are released on every path. The flat nodes hold their own copies.
    FreeArray<OpcUa_BrowseResult, OpcUa_BrowseResult_Clear>(results, nResults);
    return status;
}

OpcUa_StatusCode OpcUa_Client_ReadFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession, OpcUa_Int32 nNodes,
                                       const OpcUa_Client_FlatNode* pNodes, OpcUa_UInt32 attributeId,
                                       OpcUa_Int32* pNoOfResults, OpcUa_DataValue** ppResults)
{
    // Reads one attribute, attributeId, from each flat node. The DataValues go to the caller.
    NodeIds ids(nNodes);
    OpcUa_ReturnErrorIfBad(ids.Fill(pNodes));
    OpcUa_ReadValueId* items = NewArray<OpcUa_ReadValueId, OpcUa_ReadValueId_Initialize>(nNodes);
    if (nNodes > 0 && items == nullptr) return OpcUa_BadOutOfMemory;
    for (OpcUa_Int32 i = 0; i < nNodes; ++i)
    {
        // Borrowed from ids, so the items are freed without clearing.
        items[i].NodeId = ids[i];  // borrowed
        items[i].AttributeId = attributeId;
    }
    OpcUa_StatusCode status = OpcUa_Client_Read(timeout, pSession, nNodes, items, pNoOfResults, ppResults);
    OpcUa_Memory_Free(items);
    return status;
}

OpcUa_StatusCode OpcUa_Client_WriteFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession, OpcUa_Int32 nNodes,
                                        const OpcUa_Client_FlatNode* pNodes, const OpcUa_DataValue* pValues,
                                        OpcUa_Int32* pNoOfResults, OpcUa_StatusCode** ppResults)
{
    // One value per node is required whenever there are nodes.
    if (nNodes > 0) OpcUa_ReturnErrorIfArgumentNull(pValues);
    NodeIds ids(nNodes);
    OpcUa_ReturnErrorIfBad(ids.Fill(pNodes));
    OpcUa_WriteValue* items = NewArray<OpcUa_WriteValue, OpcUa_WriteValue_Initialize>(nNodes);
    if (nNodes > 0 && items == nullptr) return OpcUa_BadOutOfMemory;
    for (OpcUa_Int32 i = 0; i < nNodes; ++i)
    {
        items[i].NodeId = ids[i];       // borrowed
        items[i].AttributeId = kAttributeValue;
        // The caller's value is borrowed. Freeing the items without clearing leaves both the
        // values and the ids untouched.
        items[i].Value = pValues[i];    // borrowed
    }
    OpcUa_StatusCode status = OpcUa_Client_Write(timeout, pSession, nNodes, items, pNoOfResults, ppResults);
    OpcUa_Memory_Free(items);
    return status;
}

OpcUa_StatusCode OpcUa_Client_HistoryReadRawFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                 const OpcUa_ReadRawModifiedDetails* pDetails, OpcUa_Int32 nNodes,
                                                 const OpcUa_Client_FlatNode* pNodes, OpcUa_Int32* pNoOfResults,
                                                 OpcUa_HistoryReadResult** ppResults)
{
    // These three differ only in the details type passed to HistoryReadFlat.
    return HistoryReadFlat(timeout, pSession, OpcUa_ReadRawModifiedDetails_EncodeableType, pDetails, nNodes, pNodes,
                           pNoOfResults, ppResults);
}

OpcUa_StatusCode OpcUa_Client_HistoryReadAtTimeFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                    const OpcUa_ReadAtTimeDetails* pDetails, OpcUa_Int32 nNodes,
                                                    const OpcUa_Client_FlatNode* pNodes, OpcUa_Int32* pNoOfResults,
                                                    OpcUa_HistoryReadResult** ppResults)
{
    return HistoryReadFlat(timeout, pSession, OpcUa_ReadAtTimeDetails_EncodeableType, pDetails, nNodes, pNodes,
                           pNoOfResults, ppResults);
}

OpcUa_StatusCode OpcUa_Client_HistoryReadProcessedFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                       const OpcUa_ReadProcessedDetails* pDetails, OpcUa_Int32 nNodes,
                                                       const OpcUa_Client_FlatNode* pNodes,
                                                       OpcUa_Int32* pNoOfResults, OpcUa_HistoryReadResult** ppResults)
{
    return HistoryReadFlat(timeout, pSession, OpcUa_ReadProcessedDetails_EncodeableType, pDetails, nNodes, pNodes,
                           pNoOfResults, ppResults);
}

OpcUa_StatusCode OpcUa_Client_MonitorNodes(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                           OpcUa_Int32 nNodes, const OpcUa_Client_FlatNode* pNodes,
                                           OpcUa_Int32* pCount, OpcUa_UInt32** ppItemIds,
                                           OpcUa_UInt32** ppStatusCodes)
{
    // Adds value monitoring for each node to the session's subscription. The item ids and per-item
    // status codes are handed out as two arrays, both of the returned count.
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    OpcUa_ReturnErrorIfArgumentNull(pCount);
    OpcUa_ReturnErrorIfArgumentNull(ppItemIds);
    OpcUa_ReturnErrorIfArgumentNull(ppStatusCodes);
    *pCount = 0;
    *ppItemIds = nullptr;
    *ppStatusCodes = nullptr;
    NodeIds ids(nNodes);
    OpcUa_ReturnErrorIfBad(ids.Fill(pNodes));
    OpcUa_ReadValueId* items = NewArray<OpcUa_ReadValueId, OpcUa_ReadValueId_Initialize>(nNodes);
    if (nNodes > 0 && items == nullptr) return OpcUa_BadOutOfMemory;
    for (OpcUa_Int32 i = 0; i < nNodes; ++i)
    {
        items[i].NodeId = ids[i];  // borrowed
        items[i].AttributeId = kAttributeValue;
    }
    OpcUa_Int32 nResults = 0;
    OpcUa_MonitoredItemCreateResult* results = nullptr;
    OpcUa_StatusCode status =
        OpcUa_Client_CreateMonitoredItems(timeout, pSession, pSession->SubscriptionId, nNodes, items, &nResults,
                                          &results);
    OpcUa_Memory_Free(items);
    // Nothing is handed out unless the call is good and returned results.
    if (OpcUa_IsGood(status) && nResults > 0)
    {
        auto bytes = static_cast<OpcUa_UInt32>(sizeof(OpcUa_UInt32) * nResults);
        auto* itemIds = static_cast<OpcUa_UInt32*>(OpcUa_Memory_Alloc(bytes));
        auto* codes = static_cast<OpcUa_UInt32*>(OpcUa_Memory_Alloc(bytes));
        // Either both arrays are handed out or neither is.
        if (itemIds == nullptr || codes == nullptr)
        {
            OpcUa_Memory_Free(itemIds);
            OpcUa_Memory_Free(codes);
            status = OpcUa_BadOutOfMemory;
        }
        else
        {
            for (OpcUa_Int32 i = 0; i < nResults; ++i)
            {
                itemIds[i] = results[i].MonitoredItemId;
                codes[i] = results[i].StatusCode;
            }
            *pCount = nResults;
            *ppItemIds = itemIds;
            *ppStatusCodes = codes;
        }
    }
    // The create results are released in every case. Only their ids and codes were copied.
    FreeArray<OpcUa_MonitoredItemCreateResult, OpcUa_MonitoredItemCreateResult_Clear>(results, nResults);
    return status;
}

OpcUa_StatusCode OpcUa_Client_CreateSubscriptionWithInterval(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                             OpcUa_Double publishingInterval)
{
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    // The new id overwrites pSession->SubscriptionId. An earlier subscription is not deleted here.
    return OpcUa_Client_CreateSubscription(timeout, pSession, publishingInterval, &pSession->SubscriptionId);
}

OpcUa_StatusCode OpcUa_Client_MonitorServerState(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                 OpcUa_UInt32* pItemId)
{
    OpcUa_ReturnErrorIfArgumentNull(pSession);
    // Creates the session's subscription with a requested publishing interval of 0.0, then
    // monitors the server state's value in it.
    OpcUa_ReturnErrorIfBad(OpcUa_Client_CreateSubscriptionWithInterval(timeout, pSession, 0.0));
    OpcUa_ReadValueId item;
    OpcUa_ReadValueId_Initialize(&item);
    // A numeric id in namespace 0, from the initialized ReadValueId.
    item.NodeId.Identifier.Numeric = kServerState;
    item.AttributeId = kAttributeValue;
    OpcUa_Int32 nResults = 0;
    OpcUa_MonitoredItemCreateResult* results = nullptr;
    OpcUa_StatusCode status =
        OpcUa_Client_CreateMonitoredItems(timeout, pSession, pSession->SubscriptionId, 1, &item, &nResults, &results);
    if (OpcUa_IsGood(status))
    {
        // A good reply with no results is reported as BadUnknownResponse.
        if (nResults < 1)
            status = OpcUa_BadUnknownResponse;
        else
        {
            // The item's own status becomes the result.
            status = results[0].StatusCode;
            if (pItemId != nullptr) *pItemId = results[0].MonitoredItemId;
            // Set whenever a result came back, whatever its status, so the next Publish
            // acknowledges to this subscription.
            pSession->AcknowledgeSubscriptionId = pSession->SubscriptionId;
        }
    }
    FreeArray<OpcUa_MonitoredItemCreateResult, OpcUa_MonitoredItemCreateResult_Clear>(results, nResults);
    return status;
}

OpcUa_StatusCode OpcUa_Client_DeleteMonitoredItemsFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                       OpcUa_UInt32 subscriptionId, OpcUa_Int32 nItems,
                                                       const OpcUa_UInt32* pItemIds)
{
    // Folds the per-item results into one status and releases them.
    OpcUa_Int32 nResults = 0;
    OpcUa_StatusCode* results = nullptr;
    OpcUa_StatusCode status =
        OpcUa_Client_DeleteMonitoredItems(timeout, pSession, subscriptionId, nItems, pItemIds, &nResults, &results);
    // The loop stops at the first bad item status. For example, results Good and
    // BadMonitoredItemIdInvalid return BadMonitoredItemIdInvalid.
    for (OpcUa_Int32 i = 0; OpcUa_IsGood(status) && i < nResults; ++i)
        if (OpcUa_IsBad(results[i])) status = results[i];
    OpcUa_Memory_Free(results);
    return status;
}

OpcUa_StatusCode OpcUa_Client_DeleteSubscriptionFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                     OpcUa_UInt32 subscriptionId)
{
    OpcUa_StatusCode status = OpcUa_Client_DeleteSubscription(timeout, pSession, subscriptionId);
    // A bad status short-circuits before pSession is read, so a NULL session returns
    // DeleteSubscription's error. The session's id is reset only when it names the deleted
    // subscription.
    if (OpcUa_IsGood(status) && pSession->SubscriptionId == subscriptionId) pSession->SubscriptionId = 0;
    return status;
}
