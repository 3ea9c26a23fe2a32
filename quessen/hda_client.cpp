// HdaClient: the worker thread, its message loop and the COM calls it makes
// for each request (see hda_client.h).
#include "hda_client.h"

#include <algorithm>
#include <new>
#include <vector>

#include "com_ptr.h"
#include "hda_ids.h"
#include "kvwin/win32.h"

namespace quessen {

namespace {

constexpr int kWorkerDone = 1;
constexpr int kHostDone = 2;
constexpr DWORD kAllContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                               CLSCTX_REMOTE_SERVER;  // 0x17
constexpr DWORD kServerContexts = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;  // 0x15
constexpr ULONG kServerListBatch = 128;

COSERVERINFO serverInfo(const std::u16string& host) {
  return COSERVERINFO{0, const_cast<LPWSTR>(host.c_str()), nullptr, 0};
}

// The enumerator of a host's registered servers.
HRESULT createServerList(const std::u16string& host, ComPtr<IOPCServerList>& list) {
  COSERVERINFO info = serverInfo(host);
  MULTI_QI qi{&IID_IOPCServerList, nullptr, S_OK};
  const HRESULT hr = CoCreateInstanceEx(CLSID_OpcServerList, nullptr, kAllContexts, &info, 1, &qi);
  if (SUCCEEDED(hr)) list.reset(static_cast<IOPCServerList*>(qi.pItf));
  return hr;
}

bool isRequestMessage(UINT message) {
  return message >= kMsgConnect && message <= kMsgReadAttribute && message != kMsgDisconnect;
}

}  // namespace

// ---- Request records ---------------------------------------------------------

void freeTexts(LPWSTR* texts, DWORD count) {
  if (!texts) return;
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(texts[i]);
  CoTaskMemFree(texts);
}

namespace {
void clearValues(VARIANT* values, DWORD count) {
  if (!values) return;
  for (DWORD j = 0; j < count; ++j) VariantClear(&values[j]);
  CoTaskMemFree(values);
}
}  // namespace

void freeItems(OPCHDA_ITEM* items, DWORD count) {
  if (!items) return;
  for (DWORD i = 0; i < count; ++i) {
    CoTaskMemFree(items[i].pftTimeStamps);
    CoTaskMemFree(items[i].pdwQualities);
    clearValues(items[i].pvDataValues, items[i].dwCount);
  }
  CoTaskMemFree(items);
}

void freeModifiedItems(OPCHDA_MODIFIEDITEM* items, DWORD count) {
  if (!items) return;
  for (DWORD i = 0; i < count; ++i) {
    CoTaskMemFree(items[i].pftTimeStamps);
    CoTaskMemFree(items[i].pdwQualities);
    clearValues(items[i].pvDataValues, items[i].dwCount);
    CoTaskMemFree(items[i].pftModificationTime);
    CoTaskMemFree(items[i].pEditType);
    freeTexts(items[i].szUser, items[i].dwCount);
  }
  CoTaskMemFree(items);
}

void freeAttributes(OPCHDA_ATTRIBUTE* items, DWORD count) {
  if (!items) return;
  for (DWORD i = 0; i < count; ++i) {
    CoTaskMemFree(items[i].ftTimeStamps);
    clearValues(items[i].vAttributeValues, items[i].dwNumValues);
  }
  CoTaskMemFree(items);
}

StatusRequest::~StatusRequest() {
  CoTaskMemFree(currentTime);
  CoTaskMemFree(startTime);
  CoTaskMemFree(statusText);
  CoTaskMemFree(vendorInfo);
}

AttributesRequest::~AttributesRequest() {
  CoTaskMemFree(ids);
  freeTexts(names, count);
  freeTexts(descriptions, count);
  CoTaskMemFree(dataTypes);
}

AggregatesRequest::~AggregatesRequest() {
  CoTaskMemFree(ids);
  freeTexts(names, count);
  freeTexts(descriptions, count);
}

ReadRequestBase::~ReadRequestBase() {
  CoTaskMemFree(handleErrors);
  CoTaskMemFree(readErrors);
}

// ---- Thread ------------------------------------------------------------------

namespace {

// Handles of the workers the host let go of before they ended. A thread
// handle is signalled only once its thread has left the thread routine, so
// a signalled one can no longer run this library's code. Host thread only.
// Not a C++ static, for the exit hook's sake (see clientTable); freed when
// the library is unmapped, which happens only once the list is empty.
std::vector<HANDLE>* g_departed = nullptr;

__attribute__((destructor)) void freeDepartedWorkers() {
  delete g_departed;
  g_departed = nullptr;
}

std::vector<HANDLE>& departedWorkers() {
  if (!g_departed) g_departed = new std::vector<HANDLE>;
  return *g_departed;
}

}  // namespace

bool departedWorkersEnded(DWORD waitMs) {
  auto& handles = departedWorkers();
  const ULONGLONG deadline = GetTickCount64() + waitMs;
  for (auto it = handles.begin(); it != handles.end();) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (WaitForSingleObject(*it, left) == WAIT_OBJECT_0) {
      CloseHandle(*it);
      it = handles.erase(it);
    } else {
      ++it;
    }
  }
  return handles.empty();
}

cThread::~cThread() {
  if (handle_) CloseHandle(handle_);
}

bool cThread::start() {
  handle_ = CreateThread(nullptr, 0, &cThread::threadProc, this, 0, &threadId_);
  if (!handle_) threadId_ = 0;
  return handle_ != nullptr;
}

bool cThread::join(DWORD ms) { return handle_ && WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }

DWORD cThread::threadProc(LPVOID param) {
  // run() may free the object; nothing here touches it afterwards.
  return static_cast<cThread*>(param)->run();
}

// ---- Host side ------------------------------------------------------------------

HdaClient::~HdaClient() {
  // The worker releases its interfaces when it quits; these are left only
  // when its loop never ran.
  if (reader_) reader_->Release();
  if (server_) server_->Release();
}

bool HdaClient::post(UINT message, HdaRequest* request, DWORD retryMs) {
  if (threadId_ == 0) return false;
  const ULONGLONG deadline = GetTickCount64() + retryMs;
  for (;;) {
    if (PostThreadMessageW(threadId_, message, reinterpret_cast<WPARAM>(request), 0)) return true;
    // Only a worker that has not made its queue yet is worth waiting for.
    if (GetLastError() != ERROR_INVALID_THREAD_ID) return false;
    DWORD code = 0;
    if (!GetExitCodeThread(handle_, &code) || code != STILL_ACTIVE) return false;
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
}

void HdaClient::release(DWORD joinMs) {
  if (threadId_ == 0) {
    delete this;
    return;
  }
  if (join(joinMs))
    CloseHandle(handle_);
  else
    departedWorkers().push_back(handle_);
  handle_ = nullptr;
  if (letGo_.fetch_or(kHostDone, std::memory_order_acq_rel) & kWorkerDone) delete this;
}

// ---- Worker loop ---------------------------------------------------------------

DWORD HdaClient::run() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  MSG msg{};
  // Make the queue before announcing readiness, so posts from now on land.
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  ready_.store(true, std::memory_order_release);
  // A worker the host has given up ends: after its current request
  // (nothing queued behind it is for it but the quit message, which may not
  // have found room), or before its first one when the host gave it up
  // before its queue existed and so could post it no quit message.
  while (!abandoned()) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // -1: the queue cannot be read; 0: WM_QUIT. Either ends the loop as the
    // quit message does, rather than spinning.
    if (got == -1 || got == 0 || msg.message == kMsgQuit) break;
    serve(msg);
  }
  quit();
  // Nothing below may touch the object once the host has let go of it.
  if (letGo_.fetch_or(kWorkerDone, std::memory_order_acq_rel) & kHostDone) delete this;
  return 0;
}

void HdaClient::quit() {
  disconnectServer();
  CoUninitialize();
}

void HdaClient::serve(const MSG& msg) {
  HdaRequest* request = isRequestMessage(msg.message) ? reinterpret_cast<HdaRequest*>(msg.wParam) : nullptr;
  try {
    switch (msg.message) {
      case kMsgConnect:
        if (request) request->result = connectServer(static_cast<ConnectRequest&>(*request));
        break;
      case kMsgDisconnect: disconnectServer(); break;
      case kMsgStatus:
        if (request) request->result = getHistorianStatus(static_cast<StatusRequest&>(*request));
        break;
      case kMsgAttributes:
        if (request) request->result = getItemAttributes(static_cast<AttributesRequest&>(*request));
        break;
      case kMsgAggregates:
        if (request) request->result = getAggregates(static_cast<AggregatesRequest&>(*request));
        break;
      case kMsgServerList:
        if (request) request->result = getServerList(static_cast<ServerListRequest&>(*request));
        break;
      case kMsgBrowse:
        if (request) request->result = browseNamespace(static_cast<BrowseRequest&>(*request));
        break;
      case kMsgReadRaw:
        if (request) readRaw(static_cast<ReadRawRequest&>(*request));
        break;
      case kMsgReadAtTime:
        if (request) readAtTime(static_cast<ReadAtTimeRequest&>(*request));
        break;
      case kMsgReadProcessed:
        if (request) readProcessed(static_cast<ReadProcessedRequest&>(*request));
        break;
      case kMsgReadModified:
        if (request) readModified(static_cast<ReadModifiedRequest&>(*request));
        break;
      case kMsgReadAttribute:
        if (request) readAttribute(static_cast<ReadAttributeRequest&>(*request));
        break;
      default: break;  // unknown messages only complete
    }
  } catch (const std::bad_alloc&) {
    if (request) request->result = E_OUTOFMEMORY;
  }
  // The request is finished before the signal: once the host sees the
  // signal the record is its own again (or was freed here if it gave up).
  if (request) request->finish();
  signal.set();
}

// ---- Connection ------------------------------------------------------------------

HRESULT HdaClient::connectServer(ConnectRequest& r) {
  // A connected client connects afresh: the old server and reader go first,
  // so no read reaches the old server.
  disconnectServer();
  ComPtr<IOPCServerList> list;
  HRESULT hr = createServerList(r.host, list);
  if (FAILED(hr)) return hr;
  CLSID clsid{};
  const HRESULT lookup = list ? list->CLSIDFromProgID(r.serverId.c_str(), &clsid)
                              : CLSIDFromProgID(r.serverId.c_str(), &clsid);
  if (FAILED(lookup)) return kProgIdNotFound;
  COSERVERINFO info = serverInfo(r.host);
  MULTI_QI qi{&IID_IOPCHDA_Server, nullptr, S_OK};
  hr = CoCreateInstanceEx(clsid, nullptr, kServerContexts, &info, 1, &qi);
  if (SUCCEEDED(hr)) {
    server_ = static_cast<IOPCHDA_Server*>(qi.pItf);
    serverPresent_.store(server_ != nullptr, std::memory_order_release);
  }
  return hr;
}

void HdaClient::disconnectServer() {
  dropReader();
  if (server_) server_->Release();
  server_ = nullptr;
  serverPresent_.store(false, std::memory_order_release);
}

HRESULT HdaClient::getServerList(ServerListRequest& r) {
  ComPtr<IOPCServerList> list;
  HRESULT hr = createServerList(r.host, list);
  if (FAILED(hr)) return hr;
  // A success code without the interface (CO_S_NOTALLINTERFACES) is what
  // the host reports.
  if (!list) return hr != S_OK ? hr : E_NOINTERFACE;
  CATID category = CATID_OPCHDAServer10;
  ComPtr<IEnumGUID> classes;
  hr = list->EnumClassesOfCategories(1, &category, 1, &category, classes.put());
  if (FAILED(hr)) return hr == E_FAIL ? S_FALSE : hr;  // E_FAIL: no server of the category
  if (!classes) return S_FALSE;
  CLSID batch[kServerListBatch];
  do {
    ULONG fetched = 0;
    hr = classes->Next(kServerListBatch, batch, &fetched);
    if (FAILED(hr)) break;
    for (ULONG i = 0; i < fetched && i < kServerListBatch; ++i) {
      TaskMem<OLECHAR> progId, description;
      if (list->GetClassDetails(batch[i], progId.put(), description.put()) != S_OK) continue;
      r.servers.push_back({progId.get() ? std::u16string(progId.get()) : std::u16string(),
                           description.get() ? std::u16string(description.get()) : std::u16string()});
    }
  } while (hr == S_OK);
  return hr;
}

// ---- Status, attributes, aggregates ---------------------------------------------------
// What the server hands out stays in the request, whose destructor frees it
// on every path (also on S_FALSE, which the host treats as a failure).

HRESULT HdaClient::getHistorianStatus(StatusRequest& r) {
  if (!server_) return E_FAIL;
  return server_->GetHistorianStatus(&r.status, &r.currentTime, &r.startTime, &r.major, &r.minor, &r.build,
                                     &r.maxReturnValues, &r.statusText, &r.vendorInfo);
}

HRESULT HdaClient::getItemAttributes(AttributesRequest& r) {
  if (!server_) return E_FAIL;
  return server_->GetItemAttributes(&r.count, &r.ids, &r.names, &r.descriptions, &r.dataTypes);
}

HRESULT HdaClient::getAggregates(AggregatesRequest& r) {
  if (!server_) return E_FAIL;
  return server_->GetAggregates(&r.count, &r.ids, &r.names, &r.descriptions);
}

// ---- Browse ------------------------------------------------------------------------

HRESULT HdaClient::ensureReader() {
  if (reader_) return S_OK;
  if (!server_) return E_FAIL;
  return server_->QueryInterface(IID_IOPCHDA_SyncRead, reinterpret_cast<void**>(&reader_));
}

void HdaClient::dropReader() {
  if (reader_) reader_->Release();
  reader_ = nullptr;
}

HRESULT HdaClient::browseNamespace(BrowseRequest& r) {
  if (!server_) return E_FAIL;
  HRESULT hr = ensureReader();
  if (hr != S_OK) return hr;
  ComPtr<IOPCHDA_Browser> browser;
  TaskMem<HRESULT> errors;
  hr = server_->CreateBrowse(0, nullptr, nullptr, nullptr, browser.put(), errors.put());
  if (FAILED(hr)) return hr;
  if (!browser) return E_FAIL;
  if (browser->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, r.startNode.c_str()) != S_OK) {
    r.failingNode = r.startNode;
    return kBrowseStartFailed;
  }
  r.root = std::make_unique<BrowseNode>();
  r.root->itemId = r.startNode;
  std::vector<std::u16string> path{r.startNode};
  return browseBranch(*r.root, 1, r, browser.get(), path);
}

namespace {

// The next name of an enumerator, or false at its end.
bool nextName(IEnumString* names, std::u16string& out) {
  TaskMem<OLECHAR> name;
  ULONG fetched = 0;
  const HRESULT hr = names->Next(1, name.put(), &fetched);
  if (FAILED(hr) || fetched == 0) return false;
  out = name.get() ? std::u16string(name.get()) : std::u16string();
  return true;
}

std::u16string itemIdOf(IOPCHDA_Browser* browser, const std::u16string& name) {
  TaskMem<OLECHAR> id;
  if (FAILED(browser->GetItemID(name.c_str(), id.put())) || !id.get()) return std::u16string();
  return std::u16string(id.get());
}

}  // namespace

HRESULT HdaClient::browseBranch(BrowseNode& node, int level, BrowseRequest& r, IOPCHDA_Browser* browser,
                                std::vector<std::u16string>& path) {
  {
    ComPtr<IEnumString> branches;
    const HRESULT hr = browser->GetEnum(OPCHDA_BRANCH, branches.put());
    if (hr == E_FAIL) return kBrowseEnumFailed;
    std::u16string name;
    while (branches && nextName(branches.get(), name)) {
      auto child = std::make_unique<BrowseNode>();
      child->name = name;
      child->itemId = itemIdOf(browser, name);
      child->kind = BrowseNode::kBranch;
      BrowseNode& added = *child;
      node.children.push_back(std::move(child));
      const bool wanted = r.levels == 0 || level < r.levels;
      // A branch whose id is already on the way down is a cycle; the depth
      // cap bounds servers that invent ever new ids.
      const bool cycle = !added.itemId.empty() &&
                         std::find(path.begin(), path.end(), added.itemId) != path.end();
      if (!wanted || cycle || level >= kMaxBrowseDepth) continue;
      r.failingNode = name;
      if (browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, name.c_str()) != S_OK) return kBrowseDownFailed;
      path.push_back(added.itemId);
      const HRESULT sub = browseBranch(added, level + 1, r, browser, path);
      path.pop_back();
      if (sub != S_OK) return sub;
      if (browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, u"") != S_OK) return kBrowseUpFailed;
    }
  }
  ComPtr<IEnumString> leaves;
  if (browser->GetEnum(OPCHDA_LEAF, leaves.put()) == E_FAIL) return E_FAIL;
  std::u16string name;
  while (leaves && nextName(leaves.get(), name)) {
    auto child = std::make_unique<BrowseNode>();
    child->name = name;
    child->itemId = itemIdOf(browser, name);
    child->kind = BrowseNode::kLeaf;
    node.children.push_back(std::move(child));
  }
  return S_OK;
}

// ---- Reads -----------------------------------------------------------------------------

template <class Read>
void HdaClient::withItemHandles(ReadRequestBase& r, Read read) {
  if (!server_) {
    r.readResult = E_FAIL;
    return;
  }
  const DWORD count = static_cast<DWORD>(r.itemIds.size());
  std::vector<LPWSTR> ids(count);
  std::vector<OPCHANDLE> clientHandles(count);
  for (DWORD i = 0; i < count; ++i) {
    ids[i] = const_cast<LPWSTR>(r.itemIds[i].c_str());
    clientHandles[i] = i;
  }
  TaskMem<OPCHANDLE> serverHandles;
  r.handleResult = server_->GetItemHandles(count, ids.data(), clientHandles.data(), serverHandles.put(),
                                           &r.handleErrors);
  if (FAILED(r.handleResult)) return;
  r.readResult = ensureReader();
  if (r.readResult == S_OK) read(serverHandles.get());
  // Handles are given back after every read, so none stay open.
  if (serverHandles.get()) {
    std::vector<OPCHANDLE> open;
    for (DWORD i = 0; i < count; ++i)
      if (!r.handleErrors || r.handleErrors[i] >= 0) open.push_back(serverHandles[i]);
    if (!open.empty()) {
      TaskMem<HRESULT> errors;
      (void)server_->ReleaseItemHandles(static_cast<DWORD>(open.size()), open.data(), errors.put());
    }
  }
}

void HdaClient::readRaw(ReadRawRequest& r) {
  withItemHandles(r, [&](OPCHANDLE* handles) {
    r.readResult = reader_->ReadRaw(&r.start, &r.end, 0, r.bounds, static_cast<DWORD>(r.itemIds.size()), handles,
                                    &r.values, &r.readErrors);
  });
}

void HdaClient::readAtTime(ReadAtTimeRequest& r) {
  withItemHandles(r, [&](OPCHANDLE* handles) {
    r.readResult = reader_->ReadAtTime(static_cast<DWORD>(r.timestamps.size()), r.timestamps.data(),
                                       static_cast<DWORD>(r.itemIds.size()), handles, &r.values, &r.readErrors);
    if (r.readResult == E_FAIL) dropReader();
  });
}

void HdaClient::readProcessed(ReadProcessedRequest& r) {
  withItemHandles(r, [&](OPCHANDLE* handles) {
    const ULONGLONG ticks = static_cast<ULONGLONG>(r.intervalSeconds) * 10000000ULL;
    const FILETIME interval{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    std::vector<DWORD> aggregates(r.itemIds.size(), r.aggregate);
    r.readResult = reader_->ReadProcessed(&r.start, &r.end, interval, static_cast<DWORD>(r.itemIds.size()), handles,
                                          aggregates.data(), &r.values, &r.readErrors);
    if (r.readResult == E_FAIL) dropReader();
  });
}

void HdaClient::readModified(ReadModifiedRequest& r) {
  withItemHandles(r, [&](OPCHANDLE* handles) {
    r.readResult = reader_->ReadModified(&r.start, &r.end, 0, static_cast<DWORD>(r.itemIds.size()), handles,
                                         &r.values, &r.readErrors);
  });
}

void HdaClient::readAttribute(ReadAttributeRequest& r) {
  withItemHandles(r, [&](OPCHANDLE* handles) {
    r.readResult = reader_->ReadAttribute(&r.start, &r.end, handles ? handles[0] : 0, 1, &r.attributeId, &r.values,
                                          &r.readErrors);
    if (FAILED(r.readResult)) dropReader();
  });
}

}  // namespace quessen
