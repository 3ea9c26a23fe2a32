// The client table, the wait for a worker, and the replacement of a worker
// that does not answer (see hda_plugin.h).
#include <climits>

#include "hda_args.h"
#include "hda_ids.h"
#include "hda_plugin.h"
#include "libzek.h"
#include "qelobjsys.h"

namespace quessen {

namespace {

// Not a C++ static: the host runs the exit hook, which walks the table, from
// its own exit handler, after the process has destroyed this library's
// statics. Freed when the library is unmapped (its unload, or the very end
// of the process), which comes after that.
std::map<int, HdaClient*>* g_clientTable = nullptr;

__attribute__((destructor)) void freeClientTable() {
  delete g_clientTable;
  g_clientTable = nullptr;
}

}  // namespace

std::map<int, HdaClient*>& clientTable() {
  if (!g_clientTable) g_clientTable = new std::map<int, HdaClient*>;
  return *g_clientTable;
}

int addClient(HdaClient* client) {
  auto& table = clientTable();
  int id = 0;
  if (!table.empty()) {
    const int largest = table.rbegin()->first;
    if (largest == INT_MAX) return -1;
    id = largest < 0 ? 0 : largest + 1;
  }
  return table.emplace(id, client).second ? id : -1;
}

bool findClient(int id) {
  auto it = clientTable().find(id);
  return it != clientTable().end() && it->second != nullptr;
}

HdaClient* lookupClient(const vkArray_tag* a) {
  const int id = args::clientId(a);
  if (!findClient(id)) zekErrMsgIdAndTxt(ids::kInvalidClientObject, "%s", "");
  HdaClient* client = clientTable()[id];
  requireIdle(client);
  return client;
}

void requireIdle(const HdaClient* client) {
  // A command reached from a host callback while a command waits for this
  // client would take the other's completion signal as its own, or free
  // the client under the wait.
  if (client->waits > 0)
    zekErrMsgIdAndTxt(ids::kBusy, "%s", "The client is busy with a command that has not ended yet.");
}

HdaClient* startClient() {
  auto* client = new HdaClient;
  if (!client->start()) {
    client->release(0);
    return nullptr;
  }
  return client;
}

void stopClient(HdaClient* client) {
  client->signal.reset();
  // Marked before the post: a worker that makes its queue only after the
  // post found none sees the mark before it waits for a message, and ends.
  client->markAbandoned();
  if (client->post(kMsgQuit, nullptr)) {
    client->release(kJoinMs);
  } else {
    // No queue to post to: the worker has not started its loop yet, or it
    // has ended. It is left to end on its own rather than freed under it.
    client->release(0);
  }
}

namespace {
bool g_unlockWanted = false;
}  // namespace

void keepLocked() {
  g_unlockWanted = false;
  if (!zekIsLocked()) zekLock();
}

void wantUnlock() { g_unlockWanted = true; }

void lockWhileDeparted() {
  if (zekIsLocked()) return;
  zekLock();
  g_unlockWanted = true;
  // Nothing was left running after all: as it was.
  settleLock(0);
}

void settleLock(DWORD waitMs) {
  if (!g_unlockWanted || !clientTable().empty()) return;
  // An abandoned worker returns into this library when its server call
  // ends: unloading the library under it would crash the host.
  if (!departedWorkersEnded(waitMs)) return;
  g_unlockWanted = false;
  if (zekIsLocked()) zekUnlock();
}

namespace {

class WaitFcn : public qelobjsys::IWaitCompleteFcn {
 public:
  explicit WaitFcn(HdaClient& client) : client_(client) {}
  bool isComplete() override { return client_.signal.testAndClearDone(); }

 private:
  HdaClient& client_;
};

}  // namespace

void waitForWorker(int id, OnGiveUp mode) {
  HdaClient* client = clientTable()[id];
  WaitFcn complete(*client);
  qelobjsys::fcns::WaitStatus status;
  {
    // Only around the wait itself: once it has ended the client may be
    // abandoned and freed.
    struct Waiting {
      HdaClient* c;
      ~Waiting() { --c->waits; }
    } waiting{client};
    ++client->waits;
    status = qelobjsys::fcns::waitAndProcessEvents(&complete, client->timeout, nullptr);
  }
  if (status != qelobjsys::fcns::WAIT_INTERRUPTED && status != qelobjsys::fcns::WAIT_TIMEOUT) {
    if (status == qelobjsys::fcns::WAIT_INVALID_OBJECT) zekErrMsgIdAndTxt(ids::kInvalidClientObject, "%s", "");
    return;
  }
  if (mode == OnGiveUp::kRemove)
    abandonAndRemove(id);
  else
    abandonThreadReconnect(id, mode == OnGiveUp::kReconnect);
  zekErrMsgIdAndTxt(status == qelobjsys::fcns::WAIT_TIMEOUT ? ids::kTimeout : ids::kCtrlC, "%s", "");
}

void postAndWait(int id, HdaClient* client, UINT message, const char* threadIdError, OnGiveUp mode) {
  client->signal.reset();
  if (!client->post(message, nullptr)) zekErrMsgIdAndTxt(threadIdError, "%s", "");
  waitForWorker(id, mode);
}

namespace {

// Tells an abandoned client's worker to quit after its current request and
// lets go of the client; the worker frees it when it ends. A quit message
// that finds no room is not needed: the abandoned worker ends after its
// current request anyway.
void abandon(HdaClient* old) {
  old->markAbandoned();
  old->signal.reset();
  (void)old->post(kMsgQuit, nullptr, 0);
  old->release(0);
}

}  // namespace

void abandonAndRemove(int id) {
  if (!findClient(id)) zekErrMsgIdAndTxt(ids::kInvalidClientObject, "%s", "");
  HdaClient* old = clientTable()[id];
  clientTable().erase(id);
  abandon(old);
}

void abandonThreadReconnect(int id, bool reconnect) {
  if (!findClient(id)) zekErrMsgIdAndTxt(ids::kInvalidClientObject, "%s", "");
  HdaClient* old = clientTable()[id];
  const bool wasConnected = old->connected;
  const std::u16string host = old->host;
  const std::u16string serverId = old->serverId;
  const double timeout = old->timeout;
  abandon(old);
  HdaClient* fresh = startClient();
  if (!fresh) {
    clientTable().erase(id);
    zekErrMsgIdAndTxt(ids::kReconnectFailed, "%s", "");
  }
  clientTable()[id] = fresh;
  fresh->host = host;
  fresh->serverId = serverId;
  fresh->timeout = timeout;
  if (!wasConnected || !reconnect) return;
  auto request = std::make_unique<ConnectRequest>();
  request->host = host;
  request->serverId = serverId;
  Posted<ConnectRequest> posted(std::move(request));
  // The fresh worker may not have its queue yet: post() retries until it has.
  postAndWait(id, fresh, kMsgConnect, posted, ids::kReconnectFailed, OnGiveUp::kReplace);
  const HRESULT hr = posted->result;
  if (hr != S_OK) raiseReconnectError(hr);
  if (!fresh->hasServer()) zekErrMsgIdAndTxt(ids::kReconnectFailed, "%s", "");
  fresh->connected = true;
}

// ---- HRESULT maps of the connection-type operations ----------------------------

namespace {

struct ConnectRow {
  HRESULT hr;
  const char* connect;
  const char* reconnect;
  const char* serverList;
  bool serverListText;  // "GetServerList" as the text
};

constexpr ConnectRow kConnectMap[] = {
    {CO_S_NOTALLINTERFACES, nullptr, ids::kNotAllInterfaces, ids::kNotAllInterfaces, false},
    {E_NOINTERFACE, ids::kNoInterfaces, ids::kNoInterfaces, ids::kNoInterfaces, false},
    {E_FAIL, ids::kConnectFailed, ids::kReconnectFailed, ids::kFailed, true},
    {CLASS_E_NOAGGREGATION, ids::kNoAggregation, ids::kNoAggregation, ids::kNoAggregation, false},
    {REGDB_E_READREGDB, ids::kRegistryReadError, ids::kRegistryReadError, ids::kRegistryReadError, true},
    {REGDB_E_CLASSNOTREG, ids::kServerIDNotFound, ids::kClassNotRegistered, ids::kClassNotRegistered, false},
    {kProgIdNotFound, ids::kProgIDNotFound, nullptr, nullptr, false},
    {E_ACCESSDENIED, ids::kAccessDenied, ids::kAccessDenied, ids::kAccessDenied, false},
    {E_OUTOFMEMORY, ids::kInsufficientMemory, ids::kInsufficientMemory, ids::kInsufficientMemory, true},
    {E_INVALIDARG, ids::kInvalidArgument, ids::kInvalidArgument, ids::kInvalidArgument, true},
    {RPC_S_SERVER_UNAVAILABLE, ids::kRPCServerUnavailable, ids::kRPCServerUnavailable, ids::kRPCServerUnavailable,
     false},
};

const ConnectRow* rowOf(HRESULT hr) {
  for (const ConnectRow& row : kConnectMap)
    if (row.hr == hr) return &row;
  return nullptr;
}

std::string narrow(const std::u16string& text) { return wideToNarrow(text.c_str(), text.size(), CP_THREAD_ACP); }

}  // namespace

void raiseConnectError(HRESULT hr, const HdaClient& client) {
  const ConnectRow* row = rowOf(hr);
  if (!row || !row->connect)
    zekErrMsgIdAndTxt(ids::kUnhandledException, "connectClient [HR = 0x%0x]", static_cast<unsigned>(hr));
  if (hr == REGDB_E_CLASSNOTREG || hr == kProgIdNotFound)
    zekErrMsgIdAndTxt(row->connect, "%s", narrow(client.serverId).c_str());
  if (hr == E_ACCESSDENIED || hr == RPC_S_SERVER_UNAVAILABLE)
    zekErrMsgIdAndTxt(row->connect, "%s", narrow(client.host).c_str());
  zekErrMsgIdAndTxt(row->connect, "%s", "");
}

void raiseReconnectError(HRESULT hr) {
  const ConnectRow* row = rowOf(hr);
  if (!row || !row->reconnect)
    zekErrMsgIdAndTxt(ids::kUnhandledException, "abandonThreadReconnect [HR = 0x%0x]", static_cast<unsigned>(hr));
  zekErrMsgIdAndTxt(row->reconnect, "%s", "");
}

void raiseServerListError(HRESULT hr) {
  const ConnectRow* row = rowOf(hr);
  if (!row || !row->serverList)
    zekErrMsgIdAndTxt(ids::kUnhandledException, "GetServerList [HR = 0x%0x]", static_cast<unsigned>(hr));
  zekErrMsgIdAndTxt(row->serverList, "%s", row->serverListText ? "GetServerList" : "");
}

}  // namespace quessen
