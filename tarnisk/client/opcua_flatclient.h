// The flat session client: plain functions over one session record that open
// a session with an anonymous user, browse, read, write, call history reads,
// create a subscription with monitored items, publish, and close again. They
// take and return flat records (zero-terminated texts, numbers, flat nodes)
// where the stack's structures would be clumsy.
//
// Every function returns a status: the proxy's when it is not Good, else the
// response's ServiceResult. Requests carry a copy of the session's
// authentication token, the current time and the caller's timeout as
// TimeoutHint (0xFFFFFFFF where noted).
//
// Ownership: every array handed out (results, flat nodes, item ids) belongs
// to the caller. Stack structures are released with their type's Clear for
// each element and OpcUa_Memory_Free for the block; flat nodes with
// OpcUa_Client_FreeFlatNodes; plain number arrays with OpcUa_Memory_Free.
#pragma once

#include "opcua_client.h"

// Status of a session open that found no endpoint with security None
// offering the wanted user token type.
inline constexpr OpcUa_StatusCode OpcUa_Client_BadNoMatchingEndpoint = 0x80200000;

struct OpcUa_Client_Session
{
    OpcUa_Client_Context Context;
    OpcUa_NodeId  AuthenticationToken;        // from CreateSession
    OpcUa_Double  RevisedSessionTimeout;
    OpcUa_UInt32  SubscriptionId;             // of the subscription this client created
    OpcUa_UInt32  AcknowledgeSubscriptionId;  // whose notifications the next Publish acknowledges
    OpcUa_UInt32* AvailableSequenceNumbers;   // owned, from the last Publish
    OpcUa_Int32   NoOfAvailableSequenceNumbers;
};

// The flat form of a NodeId. IdText holds the string identifier, the GUID
// text ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}") or the opaque bytes, always
// followed by a zero; IdLength is the number of those bytes, so opaque
// identifiers holding zero bytes survive. A caller building a node by hand
// may leave IdLength 0: the text up to its terminator is then taken.
struct OpcUa_Client_FlatNode
{
    OpcUa_CharA* DisplayName;   // owned; set only by the flat browse
    OpcUa_CharA* IdText;        // owned
    OpcUa_UInt32 Numeric;
    OpcUa_UInt32 NamespaceIndex;
    OpcUa_Int32  IdType;        // 0 numeric, 1 string, 2 GUID, 3 opaque
    OpcUa_Int32  NodeClass;     // 1 Object, 2 Variable
    OpcUa_Int32  IdLength;
};

struct OpcUa_Client_UserTokenChoice
{
    OpcUa_String PolicyId;
    OpcUa_String SecurityPolicyUri;
    OpcUa_Int32  TokenType;     // the user token type wanted (0 anonymous)
};

// ---- flat nodes ----
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_NodeIdToFlat(const OpcUa_NodeId* pNodeId, OpcUa_Client_FlatNode* pFlat);
// BadInvalidArgument for an unknown IdType or a GUID text that does not read.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_FlatToNodeId(const OpcUa_Client_FlatNode* pFlat, OpcUa_NodeId* pNodeId);
OpcUa_Void OpcUa_Client_FlatNode_Clear(OpcUa_Client_FlatNode* pFlat);
// Clears every node and frees the block. NULL: nothing.
OpcUa_Void OpcUa_Client_FreeFlatNodes(OpcUa_Client_FlatNode* pNodes, OpcUa_Int32 count);

// ---- session life ----
// Starts the stack, opens a session (OpenSession) and activates it with an
// anonymous identity token. A failed open has already stopped everything and
// returns at once.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_Open(const OpcUa_CharA* sUrl, const OpcUa_CharA* sLocaleId,
                                                 const OpcUa_CharA* sSessionName, const OpcUa_CharA* sApplicationName,
                                                 const OpcUa_CharA* sApplicationUri, OpcUa_Int32 userTokenType,
                                                 OpcUa_Client_Session* pSession);
// Connects, creates the session and picks from the server's endpoints the
// first with security policy None and in it the first user token policy of
// the wanted type (into *pChoice). None: the session is closed, the channel
// gone, and BadNoMatchingEndpoint returned.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_OpenSession(const OpcUa_CharA* sUrl, const OpcUa_CharA* sSessionName,
                                                        const OpcUa_CharA* sApplicationName,
                                                        const OpcUa_CharA* sApplicationUri,
                                                        OpcUa_Client_Session* pSession, OpcUa_Int32 nNetworkTimeout,
                                                        OpcUa_Client_UserTokenChoice* pChoice);
// Copies the URL into the context and connects a channel with security None.
// GetEndpoints and FindServers on the connected channel are
// OpcUa_Client_GetEndpoints and OpcUa_Client_FindServers (opcua_client.h).
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_Connect(const OpcUa_CharA* sUrl, OpcUa_Int32 nNetworkTimeout,
                                                    OpcUa_Client_Context* pContext);
// CreateSession on a connected channel for the endpoint URL given as bytes
// and length (below 4096, not terminated). On success the authentication
// token (the old one cleared) and the revised timeout are written, and the
// endpoints go to the caller; on failure the outputs keep what they held.
// BadInvalidArgument for NULL arguments or a length out of range.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_CreateSession(
    OpcUa_Channel hChannel, const OpcUa_CharA* pUrl, OpcUa_Int32 urlLength, const OpcUa_CharA* sSessionName,
    const OpcUa_CharA* sApplicationName, const OpcUa_CharA* sApplicationUri, OpcUa_NodeId* pAuthenticationToken,
    OpcUa_Double* pRevisedSessionTimeout, OpcUa_Int32* pNoOfEndpoints, OpcUa_EndpointDescription** ppEndpoints);
// True when a policy of the wanted type is found; its PolicyId and
// SecurityPolicyUri are copied into the choice (the caller clears them).
OpcUa_Boolean OpcUa_Client_FindUserTokenPolicy(const OpcUa_UserTokenPolicy* pPolicies, OpcUa_Int32 count,
                                               OpcUa_Client_UserTokenChoice* pChoice);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_CreateAnonymousIdentityToken(const OpcUa_String* pPolicyId,
                                                                         OpcUa_ExtensionObject* pToken);
// Activates the session with an anonymous identity token of the policy id.
// The second argument is not used.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_ActivateAnonymous(OpcUa_Client_Session* pSession, OpcUa_Void* pIgnored,
                                                              const OpcUa_CharA* sLocaleId,
                                                              const OpcUa_String* pPolicyId);
// ActivateSession on the session's channel for the given authentication
// token, with the user identity token and one locale id.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_ActivateSession(const OpcUa_CharA* sLocaleId,
                                                            OpcUa_Client_Session* pSession,
                                                            const OpcUa_NodeId* pAuthenticationToken,
                                                            const OpcUa_ExtensionObject* pUserIdentityToken);
// CloseSession (deleting its subscriptions) of the session the token names,
// on the channel; the token is cleared in every case.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_CloseSessionRequest(OpcUa_Channel hChannel,
                                                                OpcUa_NodeId* pAuthenticationToken);
// CloseSession, then the channel goes. Returns Good.
OpcUa_StatusCode OpcUa_Client_CloseSession(OpcUa_Client_Session* pSession);
// Deletes the client's subscription, closes the session, drops the channel
// and stops the stack; frees the kept sequence numbers. Returns Good.
OpcUa_StatusCode OpcUa_Client_Close(OpcUa_Client_Session* pSession, OpcUa_UInt32 timeout);
OpcUa_Void OpcUa_Client_DisconnectChannel(OpcUa_Client_Context* pContext);

// ---- services on the session ----
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_Browse(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                   OpcUa_Int32 nNodes, const OpcUa_BrowseDescription* pNodes,
                                                   OpcUa_Int32* pNoOfResults, OpcUa_BrowseResult** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_Read(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                 OpcUa_Int32 nNodes, const OpcUa_ReadValueId* pNodes,
                                                 OpcUa_Int32* pNoOfResults, OpcUa_DataValue** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_Write(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                  OpcUa_Int32 nNodes, const OpcUa_WriteValue* pNodes,
                                                  OpcUa_Int32* pNoOfResults, OpcUa_StatusCode** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_HistoryReadRaw(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                           const OpcUa_ReadRawModifiedDetails* pDetails,
                                                           OpcUa_Int32 nNodes, const OpcUa_HistoryReadValueId* pNodes,
                                                           OpcUa_Int32* pNoOfResults,
                                                           OpcUa_HistoryReadResult** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_HistoryReadAtTime(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                              const OpcUa_ReadAtTimeDetails* pDetails,
                                                              OpcUa_Int32 nNodes,
                                                              const OpcUa_HistoryReadValueId* pNodes,
                                                              OpcUa_Int32* pNoOfResults,
                                                              OpcUa_HistoryReadResult** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_HistoryReadProcessed(OpcUa_UInt32 timeout,
                                                                 OpcUa_Client_Session* pSession,
                                                                 const OpcUa_ReadProcessedDetails* pDetails,
                                                                 OpcUa_Int32 nNodes,
                                                                 const OpcUa_HistoryReadValueId* pNodes,
                                                                 OpcUa_Int32* pNoOfResults,
                                                                 OpcUa_HistoryReadResult** ppResults);
// A subscription with the caller's publishing interval (lifetime count
// 0xFFFFFFFF, keep-alive count 0, one notification per publish, enabled).
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_CreateSubscription(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                               OpcUa_Double publishingInterval,
                                                               OpcUa_UInt32* pSubscriptionId);
// One reporting item per node (client handles 1, 2, ...), sampling 0,
// unbounded queue, a StatusValueTimestamp data change filter. The request's
// TimeoutHint is always 0xFFFFFFFF: the time-out argument is not used.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_CreateMonitoredItems(OpcUa_UInt32 timeout,
                                                                 OpcUa_Client_Session* pSession,
                                                                 OpcUa_UInt32 subscriptionId, OpcUa_Int32 nItems,
                                                                 const OpcUa_ReadValueId* pItems,
                                                                 OpcUa_Int32* pNoOfResults,
                                                                 OpcUa_MonitoredItemCreateResult** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_DeleteMonitoredItems(OpcUa_UInt32 timeout,
                                                                 OpcUa_Client_Session* pSession,
                                                                 OpcUa_UInt32 subscriptionId, OpcUa_Int32 nItems,
                                                                 const OpcUa_UInt32* pItemIds,
                                                                 OpcUa_Int32* pNoOfResults,
                                                                 OpcUa_StatusCode** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_DeleteSubscription(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                               OpcUa_UInt32 subscriptionId);
// Publish acknowledging the given sequence numbers of one subscription; the
// response's fields go to the caller (any output may be NULL to release it
// at once).
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_PublishWithAcks(
    OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession, OpcUa_UInt32 subscriptionId, OpcUa_Int32 nAcks,
    const OpcUa_UInt32* pSequenceNumbers, OpcUa_UInt32* pSubscriptionId, OpcUa_Int32* pNoOfAvailable,
    OpcUa_UInt32** ppAvailable, OpcUa_Boolean* pMoreNotifications, OpcUa_NotificationMessage* pMessage,
    OpcUa_Int32* pNoOfResults, OpcUa_StatusCode** ppResults);
// Publish acknowledging the session's AvailableSequenceNumbers for its
// AcknowledgeSubscriptionId; keeps the new available numbers and (unless the
// status is Bad or Uncertain) the answering subscription as the next to
// acknowledge. The notification message goes to the caller (may be NULL).
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_Publish(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                    OpcUa_NotificationMessage* pMessage);

// ---- flat forms ----
// The Objects and Variables below a node by hierarchical references
// (HasNotifier and HasEventSource left out), as flat nodes with DisplayName
// and NodeClass. A Bad browse result gives its status and no nodes.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_BrowseFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                       const OpcUa_Client_FlatNode* pNode, OpcUa_Int32* pNoOfNodes,
                                                       OpcUa_Client_FlatNode** ppNodes);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_ReadFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                     OpcUa_Int32 nNodes, const OpcUa_Client_FlatNode* pNodes,
                                                     OpcUa_UInt32 attributeId, OpcUa_Int32* pNoOfResults,
                                                     OpcUa_DataValue** ppResults);
// Writes pValues[i] into the Value of node i.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_WriteFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                      OpcUa_Int32 nNodes, const OpcUa_Client_FlatNode* pNodes,
                                                      const OpcUa_DataValue* pValues, OpcUa_Int32* pNoOfResults,
                                                      OpcUa_StatusCode** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_HistoryReadRawFlat(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                               const OpcUa_ReadRawModifiedDetails* pDetails,
                                                               OpcUa_Int32 nNodes,
                                                               const OpcUa_Client_FlatNode* pNodes,
                                                               OpcUa_Int32* pNoOfResults,
                                                               OpcUa_HistoryReadResult** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_HistoryReadAtTimeFlat(OpcUa_UInt32 timeout,
                                                                  OpcUa_Client_Session* pSession,
                                                                  const OpcUa_ReadAtTimeDetails* pDetails,
                                                                  OpcUa_Int32 nNodes,
                                                                  const OpcUa_Client_FlatNode* pNodes,
                                                                  OpcUa_Int32* pNoOfResults,
                                                                  OpcUa_HistoryReadResult** ppResults);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_HistoryReadProcessedFlat(OpcUa_UInt32 timeout,
                                                                     OpcUa_Client_Session* pSession,
                                                                     const OpcUa_ReadProcessedDetails* pDetails,
                                                                     OpcUa_Int32 nNodes,
                                                                     const OpcUa_Client_FlatNode* pNodes,
                                                                     OpcUa_Int32* pNoOfResults,
                                                                     OpcUa_HistoryReadResult** ppResults);
// Monitors the Value of each node in the session's subscription. The item
// ids and the status codes of the results come back as two arrays of
// *pCount numbers, both owned by the caller (OpcUa_Memory_Free).
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_MonitorNodes(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                         OpcUa_Int32 nNodes, const OpcUa_Client_FlatNode* pNodes,
                                                         OpcUa_Int32* pCount, OpcUa_UInt32** ppItemIds,
                                                         OpcUa_UInt32** ppStatusCodes);
// A subscription into the session's SubscriptionId.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_CreateSubscriptionWithInterval(OpcUa_UInt32 timeout,
                                                                           OpcUa_Client_Session* pSession,
                                                                           OpcUa_Double publishingInterval);
// A subscription (interval 0) with one item on the server's State (node
// 2259). Returns the item's status code (or the failure of a call on the
// way); the item's id goes to *pItemId (may be NULL), and the subscription
// becomes the one Publish acknowledges.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_MonitorServerState(OpcUa_UInt32 timeout, OpcUa_Client_Session* pSession,
                                                               OpcUa_UInt32* pItemId);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_DeleteMonitoredItemsFlat(OpcUa_UInt32 timeout,
                                                                     OpcUa_Client_Session* pSession,
                                                                     OpcUa_UInt32 subscriptionId, OpcUa_Int32 nItems,
                                                                     const OpcUa_UInt32* pItemIds);
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_DeleteSubscriptionFlat(OpcUa_UInt32 timeout,
                                                                   OpcUa_Client_Session* pSession,
                                                                   OpcUa_UInt32 subscriptionId);

// A request header for the session: a copy of its token, the time now and
// the timeout hint. The caller clears it.
[[nodiscard]] OpcUa_StatusCode OpcUa_Client_InitRequestHeader(const OpcUa_Client_Session* pSession,
                                                              OpcUa_UInt32 timeoutHint,
                                                              OpcUa_RequestHeader* pHeader);
