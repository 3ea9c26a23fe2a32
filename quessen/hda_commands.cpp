// The client, connection, server-list, browse, status, attribute and
// aggregate commands (see hda_plugin.h).
#include "hda_args.h"
#include "hda_ids.h"
#include "hda_plugin.h"
#include "hda_time.h"
#include "libzek.h"

namespace quessen {

namespace {

// Longest texts the records hold, with the terminator.
constexpr std::size_t kMaxNameUnits = 512;
constexpr std::size_t kMaxNodeUnits = 1024;

vkArray int64Scalar(long long v) {
  vkArray a = vkCreateNumericMatrix(1, 1, vkINT64_CLASS, vkREAL);
  *static_cast<long long*>(vkGetData(a)) = v;
  return a;
}

// The common start of the commands that need a connected server.
HdaClient* connectedClient(const vkArray_tag* idInput, int& id) {
  HdaClient* client = lookupClient(idInput);
  id = args::clientId(idInput);
  if (!client->hasServer()) zekErrMsgIdAndTxt(ids::kClientNotConnected, "%s", "");
  return client;
}

}  // namespace

// ---- createClient, deleteClient, reset ----------------------------------------------

void handleCreateClient(int, vkArray plhs[], int nrhs, const vkArray[]) {
  args::requireCount("createClient", nrhs, 1);
  HdaClient* client = startClient();
  if (!client) zekErrMsgIdAndTxt(ids::kCreateClientFailed, "%s", "");
  // The command returns once the worker runs its loop; a worker that does
  // not get there in time is given up.
  const ULONGLONG deadline = GetTickCount64() + kReadyMs;
  while (!client->ready()) {
    if (GetTickCount64() >= deadline) {
      stopClient(client);
      lockWhileDeparted();
      zekErrMsgIdAndTxt(ids::kCreateClientFailed, "%s", "");
    }
    Sleep(1);
  }
  const int id = addClient(client);
  if (id < 0) {
    stopClient(client);
    lockWhileDeparted();
    zekErrMsgIdAndTxt(ids::kClientAdditionFailed, "%s", "");
  }
  // A worker runs this library's code: the host must not unload it, also
  // after a "reset" that unlocked it.
  keepLocked();
  plhs[0] = int64Scalar(id);
}

void handleDeleteClient(int, vkArray[], int nrhs, const vkArray prhs[]) {
  args::requireCount("deleteClient", nrhs, 2);
  HdaClient* client = lookupClient(prhs[1]);
  const int id = args::clientId(prhs[1]);
  if (client->threadId() == 0) zekErrMsgIdAndTxt(ids::kStopInvalidThreadId, "%s", "");
  clientTable().erase(id);
  stopClient(client);
}

void resetAll() {
  auto& table = clientTable();
  // Nothing is ended while a command still waits for one of the clients.
  for (const auto& [id, client] : table)
    if (client) requireIdle(client);
  while (!table.empty()) {
    const int id = table.begin()->first;
    HdaClient* client = table.begin()->second;
    if (!client) {
      table.erase(table.begin());
      zekErrMsgIdAndTxt(ids::kInvalidClientObject, "%s", "");
    }
    if (client->threadId() == 0) zekErrMsgIdAndTxt(ids::kStopInvalidThreadId, "%s", "");
    client->signal.reset();
    // A worker that has ended takes no disconnect: its client is removed
    // and stopped as "deleteClient" does, and the others still get theirs.
    if (client->post(kMsgDisconnect, nullptr)) {
      // A worker that does not answer the disconnect is abandoned and
      // removed, without a replacement: "reset" is ending every client.
      waitForWorker(id, OnGiveUp::kRemove);
    }
    table.erase(id);
    stopClient(client);
  }
  wantUnlock();
  // Workers let go of just now have usually ended within this wait; one
  // still in a server call keeps the plug-in locked until a later command
  // sees it ended.
  settleLock(kJoinMs);
}

void handleReset(int, vkArray[], int nrhs, const vkArray[]) {
  args::requireCount("reset", nrhs, 1);
  resetAll();
}

// ---- connect, disconnect ----------------------------------------------------------

void connectClient(int, vkArray[], int nrhs, const vkArray prhs[]) {
  args::requireCount("connect", nrhs, 5);
  HdaClient* client = lookupClient(prhs[1]);
  const int id = args::clientId(prhs[1]);
  const std::u16string host = args::text("connect", "the host name", prhs[2], kMaxNameUnits);
  const std::u16string serverId = args::text("connect", "the server id", prhs[3], kMaxNameUnits);
  const double timeout = args::timeout("connect", prhs[4]);
  client->host = host;
  client->serverId = serverId;
  client->timeout = timeout;
  auto request = std::make_unique<ConnectRequest>();
  request->host = host;
  request->serverId = serverId;
  Posted<ConnectRequest> posted(std::move(request));
  // The worker drops an earlier connection before it connects, so a failed
  // connect leaves the client not connected.
  client->connected = false;
  postAndWait(id, client, kMsgConnect, posted, ids::kInvalidThreadID);
  const HRESULT hr = posted->result;
  if (FAILED(hr)) raiseConnectError(hr, *client);
  if (!client->hasServer()) zekErrMsgIdAndTxt(ids::kConnectFailed, "%s", "");
  client->connected = true;
}

void handleDisconnect(int, vkArray[], int nrhs, const vkArray prhs[]) {
  args::requireCount("disconnect", nrhs, 2);
  HdaClient* client = lookupClient(prhs[1]);
  const int id = args::clientId(prhs[1]);
  if (client->threadId() == 0) zekErrMsgIdAndTxt(ids::kInvalidThreadID, "%s", "");
  postAndWait(id, client, kMsgDisconnect, ids::kInvalidThreadID);
  clientTable()[id]->connected = false;
}

// ---- getServerList --------------------------------------------------------------------

void GetServerList(int, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  args::requireCount("getServerList", nrhs, 4);
  HdaClient* client = lookupClient(prhs[1]);
  const int id = args::clientId(prhs[1]);
  auto request = std::make_unique<ServerListRequest>();
  request->host = args::text("getServerList", "the host name", prhs[2], kMaxNameUnits);
  client->timeout = args::timeout("getServerList", prhs[3]);
  Posted<ServerListRequest> posted(std::move(request));
  postAndWait(id, client, kMsgServerList, posted, ids::kInvalidThreadID);
  if (posted->result != S_OK && posted->result != S_FALSE) raiseServerListError(posted->result);
  static const char* kFields[] = {"Host", "ServerID", "ServerDescription", "HDASpecification"};
  const auto& servers = posted->servers;
  vkArray s = vkCreateStructMatrix(servers.size(), 1, 4, kFields);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    vkSetFieldByNumber(s, i, 0, wideToHostString(posted->host.c_str(), posted->host.size()));
    vkSetFieldByNumber(s, i, 1, wideToHostString(servers[i].progId.c_str(), servers[i].progId.size()));
    vkSetFieldByNumber(s, i, 2, wideToHostString(servers[i].description.c_str(), servers[i].description.size()));
    vkSetFieldByNumber(s, i, 3, vkCreateString("HDA1"));
  }
  plhs[0] = s;
}

// ---- getNamespace ------------------------------------------------------------------------

void handleGetNamespace(int, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  args::requireCount("getNamespace", nrhs, 5);
  int id = 0;
  HdaClient* client = connectedClient(prhs[1], id);
  auto request = std::make_unique<BrowseRequest>();
  request->startNode = args::text("getNamespace", "the start node", prhs[2], kMaxNodeUnits);
  // 0 descends into every branch; a negative count, like 1, lists the top
  // level only.
  request->levels =
      static_cast<int>(args::integer("getNamespace", "the levels", prhs[3], -2147483648.0, 2147483647.0));
  client->timeout = args::timeout("getNamespace", prhs[4]);
  Posted<BrowseRequest> posted(std::move(request));
  postAndWait(id, client, kMsgBrowse, posted, ids::kInvalidThreadID);
  const HRESULT hr = posted->result;
  const std::string failing = wideToNarrow(posted->failingNode.c_str(), posted->failingNode.size(), CP_ACP);
  switch (hr) {
    case S_OK: break;
    case kBrowseStartFailed:
    case kBrowseDownFailed: zekErrMsgIdAndTxt(ids::kChangeBrowsePositionFailed, "%s", failing.c_str());
    case kBrowseUpFailed: zekErrMsgIdAndTxt(ids::kChangeBrowsePositionToParentFailed, "%s", failing.c_str());
    case kBrowseEnumFailed: zekErrMsgIdAndTxt(ids::kGetEnumFailed, "%s", "");
    case E_INVALIDARG: zekErrMsgIdAndTxt(ids::kInvalidArgument, "%s", "getNamespace");
    default:
      // Every other failure of the browse is one too (E_FAIL included).
      if (FAILED(hr)) zekErrMsgIdAndTxt(ids::kNamespaceBrowseFailed, "%s", "");
      break;
  }
  if (posted->root && !posted->root->children.empty()) plhs[0] = buildNamespaceStruct(posted->root->children);
}

// ---- getStatus, getItemAttributes, getAggregateTypes --------------------------------------

namespace {

vkArray textOrEmpty(const WCHAR* text) { return wideToHostString(text); }

}  // namespace

void handleGetStatus(int, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  args::requireCount("getStatus", nrhs, 3);
  int id = 0;
  HdaClient* client = connectedClient(prhs[1], id);
  client->timeout = args::timeout("getStatus", prhs[2]);
  Posted<StatusRequest> posted(std::make_unique<StatusRequest>());
  postAndWait(id, client, kMsgStatus, posted, ids::kInvalidThreadID);
  if (posted->result != S_OK) zekErrMsgIdAndTxt(ids::kGetStatusFailed, "%s", "");
  static const char* kFields[] = {"MajorVersion", "MinorVersion",      "BuildNumber",     "Status",
                                  "CurrentServerTime", "ServerStartTime", "MaxReturnValues", "VendorInfo"};
  const StatusRequest& r = *posted;
  vkArray s = vkCreateStructMatrix(1, 1, 8, kFields);
  vkSetFieldByNumber(s, 0, 0, int64Scalar(r.major));
  vkSetFieldByNumber(s, 0, 1, int64Scalar(r.minor));
  vkSetFieldByNumber(s, 0, 2, int64Scalar(r.build));
  vkSetFieldByNumber(s, 0, 3, textOrEmpty(r.statusText));
  vkSetFieldByNumber(s, 0, 4, vkCreateString(localTimeText(r.currentTime).c_str()));
  vkSetFieldByNumber(s, 0, 5, vkCreateString(localTimeText(r.startTime).c_str()));
  vkSetFieldByNumber(s, 0, 6, int64Scalar(r.maxReturnValues));
  vkSetFieldByNumber(s, 0, 7, textOrEmpty(r.vendorInfo));
  plhs[0] = s;
}

void handleGetItemAttributes(int, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  args::requireCount("getItemAttributes", nrhs, 3);
  int id = 0;
  HdaClient* client = connectedClient(prhs[1], id);
  client->timeout = args::timeout("getItemAttributes", prhs[2]);
  Posted<AttributesRequest> posted(std::make_unique<AttributesRequest>());
  postAndWait(id, client, kMsgAttributes, posted, ids::kInvalidThreadID);
  if (posted->result != S_OK) zekErrMsgIdAndTxt(ids::kGetAttributesFailed, "%s", "");
  const AttributesRequest& r = *posted;
  const bool complete = r.ids && r.names && r.descriptions && r.dataTypes;
  const std::size_t n = complete ? r.count : 0;
  static const char* kFields[] = {"ID", "Name", "Description", "DataType"};
  vkArray s = vkCreateStructMatrix(n, 1, 4, kFields);
  for (std::size_t i = 0; i < n; ++i) {
    vkSetFieldByNumber(s, i, 0, int64Scalar(r.ids[i]));
    vkSetFieldByNumber(s, i, 1, textOrEmpty(r.names[i]));
    vkSetFieldByNumber(s, i, 2, textOrEmpty(r.descriptions[i]));
    vkSetFieldByNumber(s, i, 3, int64Scalar(r.dataTypes[i]));
  }
  plhs[0] = s;
}

void handleGetAggregateTypes(int, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  args::requireCount("getAggregateTypes", nrhs, 3);
  int id = 0;
  HdaClient* client = connectedClient(prhs[1], id);
  client->timeout = args::timeout("getAggregateTypes", prhs[2]);
  Posted<AggregatesRequest> posted(std::make_unique<AggregatesRequest>());
  postAndWait(id, client, kMsgAggregates, posted, ids::kInvalidThreadID);
  if (posted->result != S_OK) zekErrMsgIdAndTxt(ids::kGetAggregatesFailed, "%s", "");
  const AggregatesRequest& r = *posted;
  const bool complete = r.ids && r.names && r.descriptions;
  const std::size_t n = complete ? r.count : 0;
  static const char* kFields[] = {"ID", "Name", "Description"};
  vkArray s = vkCreateStructMatrix(n, 1, 3, kFields);
  for (std::size_t i = 0; i < n; ++i) {
    vkSetFieldByNumber(s, i, 0, int64Scalar(r.ids[i]));
    vkSetFieldByNumber(s, i, 1, textOrEmpty(r.names[i]));
    vkSetFieldByNumber(s, i, 2, textOrEmpty(r.descriptions[i]));
  }
  plhs[0] = s;
}

}  // namespace quessen
