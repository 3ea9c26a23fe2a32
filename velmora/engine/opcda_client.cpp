// COpcda: connect, disconnect, the server queries and the event log.
#include "opcda_client.h"

#include <chrono>
#include <cmath>

#include "libpw.h"
#include "libzek.h"
#include "event_records.h"
#include "opc_exception.h"
#include "opcda_checks.h"
#include "opcda_group.h"
#include "velmora_ids.h"

namespace {

constexpr const char* kStatusConnected = "connected";
constexpr const char* kStatusDisconnected = "disconnected";

// Narrow helpers for host arrays.
vkArray structOf(vkSize rows, std::initializer_list<const char*> fields) {
  std::vector<const char*> names(fields);
  return vkCreateStructMatrix(rows, 1, static_cast<int>(names.size()), names.data());
}

vkArray textCell(const std::vector<std::string>& texts, bool row) {
  vkArray c = row ? vkCreateCellMatrix(1, texts.size()) : vkCreateCellMatrix(texts.size(), 1);
  for (std::size_t i = 0; i < texts.size(); ++i) vkSetCell(c, i, vkCreateString(texts[i].c_str()));
  return c;
}

// The browse tree below `node` as an N-by-1 structure array.
vkArray treeToArray(const NamespaceNode& node) {
  vkArray s = structOf(node.children.size(), {"Name", "FullyQualifiedID", "NodeType", "Nodes"});
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const NamespaceNode& child = *node.children[i];
    vkSetFieldByNumber(s, i, 0, vkCreateString(child.name.c_str()));
    vkSetFieldByNumber(s, i, 1, vkCreateString(child.itemId.c_str()));
    const bool branch = child.kind == NamespaceNode::kBranch;
    vkSetFieldByNumber(s, i, 2, vkCreateString(branch ? "branch" : "leaf"));
    if (branch && !child.children.empty()) vkSetFieldByNumber(s, i, 3, treeToArray(child));
  }
  return s;
}

// The host value of one item property.
vkArray propertyValue(DWORD id, VARIANT& value, HRESULT result) {
  VARIANT v;
  VariantInit(&v);
  vkArray out = nullptr;
  switch (id) {
    case 1:  // canonical data type
      if (SUCCEEDED(VariantChangeType(&v, &value, 0, VT_I4)))
        out = vkCreateString(CStringParser::canonicalTypeName(static_cast<VARTYPE>(v.lVal)));
      break;
    case 3:  // quality
      if (SUCCEEDED(VariantChangeType(&v, &value, 0, VT_I4)))
        out = vkCreateString(CStringParser::qualityText(static_cast<DWORD>(v.lVal)).narrow());
      break;
    case 5:  // access rights
      if (SUCCEEDED(VariantChangeType(&v, &value, 0, VT_I4)))
        out = vkCreateString(CStringParser::accessRightsName(static_cast<DWORD>(v.lVal)));
      break;
    case 6:  // scan rate, milliseconds -> seconds
      if (SUCCEEDED(VariantChangeType(&v, &value, 0, VT_R4))) out = vkCreateDoubleScalar(v.fltVal / 1000.0);
      break;
    case 4: {  // time stamp -> local date vector
      SYSTEMTIME st;
      FILETIME ft, local;
      if (SUCCEEDED(VariantChangeType(&v, &value, 0, VT_DATE)) && VariantTimeToSystemTime(v.date, &st) &&
          SystemTimeToFileTime(&st, &ft) && CConverter::fileTimeToLocal(ft, &local))
        out = CConverter::fileTimeToDateVector(local);
      break;
    }
    default:
      // Other values convert with locale 0, as they come.
      if (SUCCEEDED(result)) out = CConverter::variantToArray(&value, 0);
      break;
  }
  VariantClear(&v);
  return out ? out : vkCreateDoubleMatrix(0, 0, vkREAL);
}

}  // namespace

COpcda::COpcda() = default;

COpcda::~COpcda() {
  qelobjsys::MCallbackEvent::flushEvents(self_, "", false);
  {
    // Groups go before their client, except one whose destruction is under
    // way further up the stack (its Stop callback destroyed the client): it
    // must not reach back to this client.
    std::lock_guard<std::mutex> lock(groupsMu_);
    for (const auto& [handle, group] : groups_) group->detachFromClient();
    groups_.clear();
  }
  if (link_) {
    // A thread still serving (the schema disconnects first; this is the
    // last resort) is told to end and frees its own state.
    link_->detach();
    (void)link_->post(msg::kDisconnect, 0, nullptr);
  }
  forgetThread();
  timer_.reset();
  eventLog_.clear();
  if (oops_) vkDestroyArray(oops_);
  delete container_;
}

void COpcda::addCheckFcns(const std::string& host, const std::string& serverId, RYInterface* self) {
  container_->setPropValue("Host", host.c_str(), false);
  container_->setPropValue("ServerID", serverId.c_str(), false);
  serverId_ = serverId;
  name_ = host + "/" + serverId;
  container_->setPropValue("Name", name_.c_str(), false);
  self_ = self;
  container_->addListener("EventLogMax", new CListenEvLogMax(this));
  container_->addCheckFcn("Host", new CCheckHost(this));
  container_->addCheckFcn("LocaleID", new CCheckLocaleID(this));
}

void COpcda::setOops(const vkArray_tag* array) {
  vkArray copy = array ? vkDuplicateArray(array) : nullptr;
  if (copy) zekMakeArrayPersistent(copy);
  if (oops_) vkDestroyArray(oops_);
  oops_ = copy;
  if (!timer_ && self_) {
    timer_ = std::make_unique<qelobjsys::TimerEventManager>(container_->getProperty("TimerFcn"),
                                                            container_->getProperty("TimerPeriod"), self_, "opcda");
  }
}

void COpcda::setChild(const vkArray_tag* value) { container_->setPropValue("Group", RYValue::fromArray(value), false); }

double COpcda::getTimeout() const { return container_->getPropValueAsDouble("Timeout"); }

void COpcda::setStatus(bool connected) {
  connected_ = connected;
  container_->setPropValue("Status", connected ? kStatusConnected : kStatusDisconnected, false);
}

void COpcda::onServerDisconnected() { setStatus(false); }

void COpcda::stopLoggingOfGroups(HostWork& later) {
  // Under the map's lock: a group the host thread deletes meanwhile waits
  // in its destructor until its stop here is done.
  std::lock_guard<std::mutex> lock(groupsMu_);
  for (const auto& [handle, group] : groups_) group->stopLogging(&later);
}

void COpcda::onServerShutdown(const std::string& reason) {
  setStatus(false);
  auto* info = new CShutDownEvent(reason, qelutil::fcns::time::getCurrentTimestamp());
  queueEvent(container_, "ShutdownFcn", self_, info, "opcda", true, false);
  appendEvent(info);
}

DWORD COpcda::registerGroup(CGroup* group) {
  std::lock_guard<std::mutex> lock(groupsMu_);
  const DWORD handle = nextGroup_++;
  groups_[handle] = group;
  group->setHandle(handle);
  return handle;
}

void COpcda::unregisterGroup(DWORD handle) {
  std::lock_guard<std::mutex> lock(groupsMu_);
  groups_.erase(handle);
}

std::vector<DWORD> COpcda::groupHandles() const {
  std::lock_guard<std::mutex> lock(groupsMu_);
  std::vector<DWORD> out;
  for (const auto& [h, g] : groups_) out.push_back(h);
  return out;
}

CGroup* COpcda::findGroup(DWORD handle) const {
  std::lock_guard<std::mutex> lock(groupsMu_);
  auto it = groups_.find(handle);
  return it == groups_.end() ? nullptr : it->second;
}

bool COpcda::post(UINT message, Request* record) {
  if (!link_) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  return link_->post(message, 0, record);
}

void COpcda::forgetThread() {
  if (thread_) CloseHandle(thread_);
  thread_ = nullptr;
  link_.reset();
  ++connections_;
}

// ---------------------------------------------------------------------------
// Connect and disconnect

void COpcda::connect() {
  if (connected_) {
    // Connected, unless a disconnect of this connection waits further up
    // the stack (this connect is then the script's SIGINT handler's, or a
    // Stop callback's, inside it): that disconnect is done here first, and
    // this connect then makes a new connection, which the waiting
    // disconnect leaves standing.
    if (!link_ || disconnecting_ != link_.get()) return;
    const Lifetime::Watch self = life_.watch();
    disconnect();
    // Its Stop callbacks may have ended the client or connected it.
    if (self.ended() || connected_) return;
  }
  // A thread left from a connection the server ended is gone or going.
  if (link_) link_->detach();
  forgetThread();
  auto link = std::make_shared<ServerLink>(this);
  auto start = makeRequest<StartRequest>(velmora_ids::kFunctionNoMemory, velmora_ids::kFunctionInternalError);
  start->link = link;
  start->host = container_->getPropValueAsString("Host");
  start->progId = container_->getPropValueAsString("ServerID");
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, server_thread::run, start.get(), 0, &threadId);
  if (!thread) raise(velmora_ids::kFunctionInternalError, lastErrorText(GetLastError()));
  link->setThreadId(threadId);
  SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  const std::uint64_t disconnects = disconnects_;
  try {
    wait(start, getTimeout());
  } catch (...) {
    // The start record is the thread's now; it ends on its own without
    // touching this client.
    link->detach();
    CloseHandle(thread);
    throw;
  }
  if (link_ || disconnects_ != disconnects) {
    // The script's SIGINT handler, run inside the wait, connected this
    // client itself, or disconnected it: what it did came last and stands,
    // whatever this one's start came to. This one's thread, no longer
    // listened to, is told to disconnect and end.
    link->detach();
    if (SUCCEEDED(start->hr)) (void)link->post(msg::kDisconnect, 0, nullptr);
    CloseHandle(thread);
    return;
  }
  if (FAILED(start->hr)) {
    link->detach();
    CloseHandle(thread);
    setStatus(false);
    ErrorPair e = start->error;
    if (e.empty()) e.set(velmora_ids::kDaConnectServerError, velmora_texts::kErrorConnectingServer);
    start.reset();
    raise(e);
  }
  thread_ = thread;
  link_ = link;
  ++connections_;
  serverState_ = start->serverState;
  mask_ = start->missingMask;
  locales_ = start->locales;
  start.reset();
  if (serverState_ >= 1 && serverState_ <= 5) {
    container_->setPropValue("Status", kStatusConnected, false);
    if (const char* warning = serverStateWarning(serverState_); warning && *warning)
      qelzek::fcns::warn(velmora_ids::kFunctionServerStatus, warning);
  }
  connected_ = true;
  if (timer_) timer_->start();
  // The groups made while disconnected (or before a shutdown) go to the
  // server with their items; whatever fails is told in one warning.
  // A group still logging (a connect from a Stop callback of the last
  // disconnect) stops here, and its Stop callback may delete groups or end
  // the client: each group is looked up by its handle when its turn comes.
  const Lifetime::Watch self = life_.watch();
  bool failed = false;
  for (DWORD handle : groupHandles()) {
    if (CGroup* group = findGroup(handle)) group->forgetServerGroup();
    if (self.ended() || link_ != link) return;
    if (CGroup* group = findGroup(handle); group && !group->createServerGroup(nullptr).id.empty()) failed = true;
  }
  if (failed) qelzek::fcns::warn(velmora_ids::kFunctionAddFailed, velmora_texts::kOneMoreItems);
}

void COpcda::disconnect() {
  ++disconnects_;
  if (!link_) {
    setStatus(false);
    return;
  }
  // The groups' clean-up first, while the thread still serves it: logging
  // stops (its Stop event runs here, before this returns), pending
  // transactions are cancelled, items and groups leave the server. Once a
  // request of it goes unanswered, the rest asks the server nothing.
  //
  // A Stop callback may do anything: "reset" destroys this client and its
  // groups, a disconnect of its own ends this connection (and a connect
  // after it makes a new one, which stays). Either way nothing is left for
  // this disconnect to do, and nothing of it may be touched any more. A
  // group the callback deleted leaves the map when it is destroyed, so each
  // is looked up by its handle when its turn comes.
  const Lifetime::Watch self = life_.watch();
  const std::shared_ptr<ServerLink> connection = link_;
  // Marks this connection's disconnect as under way for the connects of
  // the handler and of the Stop callbacks run inside it, until it ends
  // (unless the client has ended meanwhile). The mark is a connection held
  // here meanwhile: no other connection has its address.
  const ServerLink* const outer = disconnecting_;
  disconnecting_ = connection.get();
  struct Unmark {
    COpcda* client;
    const Lifetime::Watch& self;
    const ServerLink* outer;
    ~Unmark() {
      if (!self.ended()) client->disconnecting_ = outer;
    }
  } unmark{this, self, outer};
  bool serverAnswers = true;
  bool interrupted = false;
  for (DWORD handle : groupHandles()) {
    if (CGroup* group = findGroup(handle)) group->stopLogging();
    if (self.ended() || link_ != connection) return;
    if (CGroup* group = findGroup(handle)) group->onDisconnect(serverAnswers, interrupted);
    // Its clean-up ends with a stop of logging that a callback started again.
    if (self.ended() || link_ != connection) return;
  }
  auto record = makeRequest<ServerRequest>(velmora_ids::kDisconnectNoMemory, velmora_ids::kDisconnectInternalError, "opc:disconnect");
  Request* posted = nullptr;
  if (link_->post(msg::kDisconnect, 0, record.get())) {
    posted = record.release();  // the protocol's now
  } else if (GetLastError() != ERROR_INVALID_THREAD_ID) {
    raise(velmora_ids::kDisconnectInternalError, lastErrorText(GetLastError()));
  }
  // Without a post the thread has stopped taking requests: a server
  // shutdown ended the connection and the thread is ending on its own.
  const double timeout = getTimeout();
  const bool unlimited = isInf(timeout);
  const double limitMs = unlimited ? 0.0 : (timeout + 2.0) * 1000.0;
  const auto start = std::chrono::steady_clock::now();
  // A Ctrl-C during the clean-up gives up on the thread as well.
  {
    const HostWait waiting;
    while (!interrupted && WaitForSingleObject(thread_, 10) == WAIT_TIMEOUT) {
      const bool pending = pwInterruptState::IsInterruptPending();
      // The script's SIGINT handler, run by the interrupt state, may have
      // ended this connection itself (a disconnect of its own, then maybe a
      // connect): the thread waited for is then no longer this client's.
      if (self.ended() || link_ != connection) break;
      // Ctrl-C gives up on the thread as the limit does.
      if (pending) {
        pwInterruptState::SetInterruptPending(false);
        break;
      }
      double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!unlimited && elapsed >= limitMs) break;
    }
  }
  if (self.ended() || link_ != connection) {
    // Disconnected by the handler, which ended the thread or gave it up:
    // only this disconnect's own record is left to settle.
    if (posted && posted->giveUp()) delete posted;
    return;
  }
  // Decided by whether the thread still runs, not by the time spent.
  const bool ended = WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0;
  ErrorPair failure;
  if (posted && posted->giveUp()) {
    std::unique_ptr<Request> owned(posted);
    // RPC_E_DISCONNECTED: the thread ended (a server shutdown) before it
    // came to the disconnect; the client is disconnected, as asked.
    if (FAILED(owned->hr) && owned->hr != RPC_E_DISCONNECTED) {
      failure = owned->error;
      if (failure.empty()) failure.set(velmora_ids::kDisconnectServer, hresultMessage(owned->hr));
    }
  }
  if (!ended) {
    // Abandoned, never terminated: the thread frees its own state when (if)
    // it ends.
    link_->detach();
    failure.set(velmora_ids::kDisconnectFailed, velmora_texts::kFailedDisconnectFrom);
  }
  forgetThread();
  setStatus(false);
  if (timer_) timer_->stop();
  const bool cleanupFailed = cleanupError_.exchange(false);
  // The warnings are this disconnect's also when a Stop callback of the
  // groups' last clean-up (a group that a callback started logging again)
  // destroys the client.
  forgetServerGroups();
  if (!failure.empty()) qelzek::fcns::warn(failure.id.c_str(), failure.text.c_str());
  if (cleanupFailed) qelzek::fcns::warn(velmora_ids::kDisconnectInternalError, velmora_texts::kErrorOccurredWhile);
}

void COpcda::forgetServerGroups() {
  const Lifetime::Watch self = life_.watch();
  for (DWORD handle : groupHandles()) {
    if (CGroup* group = findGroup(handle)) group->forgetServerGroup();
    // A callback's connect has put the groups on a new connection.
    if (self.ended() || link_) return;
  }
}

template <class T>
void COpcda::postAndWait(UINT message, std::unique_ptr<T>& record, const char* internalErrorId) {
  if (!link_ || !link_->post(message, 0, record.get())) raise(internalErrorId, lastErrorText(GetLastError()));
  wait(record, getTimeout());
}

// ---------------------------------------------------------------------------
// Server queries

vkArray COpcda::getNamespace(const NamespaceBrowseOptions& options) {
  auto r = makeRequest<NamespaceRequest>(velmora_ids::kGetNamespaceNoMemory, velmora_ids::kGetNamespaceInternalError);
  r->options = options;
  postAndWait(msg::kNamespace, r, velmora_ids::kGetNamespaceInternalError);
  if (FAILED(r->hr)) raise(r->error);
  if (r->root.children.empty()) return nullptr;
  return treeToArray(r->root);
}

vkArray COpcda::serverItemProps(const std::string& itemId, const std::vector<DWORD>& ids) {
  auto r = makeRequest<ItemPropsRequest>(velmora_ids::kServerItemPropsNoMemory, velmora_ids::kServerItemPropsInternalError,
                                         "opc:serveritemprops");
  r->itemId = itemId;
  r->requested = ids;
  postAndWait(msg::kItemProps, r, velmora_ids::kServerItemPropsInternalError);
  if (FAILED(r->hr)) raise(r->error);
  // Pairs (position of the request, position in the server's list).
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  bool missing = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t j = 0;
    while (j < r->availableIds.size() && r->availableIds[j] != ids[i]) ++j;
    if (j < r->availableIds.size()) matches.emplace_back(i, j);
    else missing = true;
  }
  if (matches.empty())
    raise(velmora_ids::kServerItemPropsUndefinedPropIds, velmora_texts::kNoneRequestedPropids);
  if (missing)
    qelzek::fcns::warn(velmora_ids::kServerItemPropsUndefinedPropIds, velmora_texts::kSomeRequestedPropids);
  vkArray s = structOf(matches.size(), {"PropID", "PropDescription", "PropValue", "PropItemID"});
  for (std::size_t k = 0; k < matches.size(); ++k) {
    auto [i, j] = matches[k];
    const DWORD id = ids[i];
    vkSetFieldByNumber(s, k, 0, vkCreateDoubleScalar(id));
    vkSetFieldByNumber(s, k, 1, vkCreateString(j < r->descriptions.size() ? r->descriptions[j].c_str() : ""));
    const bool haveValue = i < r->values.size();
    VARIANT empty;
    VariantInit(&empty);
    vkSetFieldByNumber(s, k, 2,
                       propertyValue(id, haveValue ? r->values[i] : empty,
                                     i < r->valueErrors.size() ? r->valueErrors[i] : E_FAIL));
    const bool haveItemId = i < r->itemIdErrors.size() && SUCCEEDED(r->itemIdErrors[i]) && i < r->propItemIds.size();
    vkSetFieldByNumber(s, k, 3, vkCreateString(haveItemId ? r->propItemIds[i].c_str() : ""));
  }
  return s;
}

vkArray COpcda::serverItemPropIds(const std::string& itemId) {
  auto r = makeRequest<ItemPropsRequest>(velmora_ids::kServerItemPropIdsNoMemory, velmora_ids::kServerItemPropIdsInternalError,
                                         "opc:serveritempropids");
  r->itemId = itemId;
  postAndWait(msg::kItemPropIds, r, velmora_ids::kServerItemPropIdsInternalError);
  if (FAILED(r->hr)) raise(r->error);
  vkArray column = vkCreateDoubleMatrix(r->availableIds.size(), 1, vkREAL);
  double* data = vkGetPr(column);
  for (std::size_t i = 0; i < r->availableIds.size(); ++i) data[i] = r->availableIds[i];
  return column;
}

vkArray COpcda::opcServerInfo() {
  auto r = makeRequest<ServerRequest>(velmora_ids::kOpcServerInfoNoMemory, velmora_ids::kOpcServerInfoInternalError,
                                      "opc:opcserverinfo");
  postAndWait(msg::kServerInfo, r, velmora_ids::kOpcServerInfoInternalError);
  if (FAILED(r->hr)) raise(r->error);
  vkArray s = structOf(1, {"Bandwidth", "CurrentTime", "LastUpdateTime", "PublicGroups", "ServerStatus",
                           "SoftwareVersion", "StartTime", "SupportedInterfaces", "VendorInfo"});
  vkSetFieldByNumber(s, 0, 0, vkCreateDoubleScalar(r->bandwidth));
  vkSetFieldByNumber(s, 0, 1, vkCreateString(r->currentTime.c_str()));
  vkSetFieldByNumber(s, 0, 2, vkCreateString(r->lastUpdateTime.c_str()));
  std::vector<std::string> groups;
  for (const auto& g : r->publicGroups)
    if (!g.empty()) groups.push_back(g);
  if (groups.empty()) groups.emplace_back();
  vkSetFieldByNumber(s, 0, 3, textCell(groups, true));
  vkSetFieldByNumber(s, 0, 4, vkCreateString(r->serverState.c_str()));
  vkSetFieldByNumber(s, 0, 5, vkCreateString(r->softwareVersion.c_str()));
  vkSetFieldByNumber(s, 0, 6, vkCreateString(r->startTime.c_str()));
  static const char* const kNames[] = {"IOPCCommon",         "IOPCServer",         "IOPCBrowseServerAddressSpace",
                                       "IConnectionPointContainer", "IOPCItemProperties", "IOPCServerPublicGroups",
                                       "IPersistFile"};
  std::vector<std::string> supported;
  for (int bit = 1; bit <= 7; ++bit)
    if (!(r->missingMask & (1u << bit))) supported.push_back(kNames[bit - 1]);
  vkSetFieldByNumber(s, 0, 7, textCell(supported, false));
  vkSetFieldByNumber(s, 0, 8, vkCreateString(r->vendorInfo.c_str()));
  return s;
}

void COpcda::setServerLocaleId(LCID locale) {
  if (!connected_) return;
  auto r = makeRequest<ServerRequest>(velmora_ids::kSetServerLocaleIdNoMemory, velmora_ids::kSetServerLocaleIdInternalError,
                                      "opc:setserverlocaleid");
  r->locale = locale;
  postAndWait(msg::kSetLocale, r, velmora_ids::kSetServerLocaleIdInternalError);
  if (FAILED(r->hr)) {
    std::string text = r->hr == E_FAIL ? "Failed to set LocaleID for client." : r->error.text;
    raise(velmora_ids::kSetServerLocaleIdServerError, text);
  }
}

void COpcda::removePublicGroup(const std::string& name) {
  if (!connected_) return;
  auto r = makeRequest<PublicGroupRequest>(velmora_ids::kRemoverServerGroupNoMemory, velmora_ids::kRemoverServerGroupInternalError);
  r->name = name;
  postAndWait(msg::kRemovePublicGroup, r, velmora_ids::kRemoverServerGroupInternalError);
  if (FAILED(r->hr)) raise(r->error);
  if (!r->error.empty()) qelzek::fcns::warn(r->error.id.c_str(), r->error.text.c_str());
}

// ---------------------------------------------------------------------------
// Event log

vkArray COpcda::getEventLog() const { return eventLog_.convertToKorvaneArray(); }

void COpcda::setEventLogMax(double value) {
  if (value < static_cast<double>(eventLog_.getNumberLogged()))
    qelzek::fcns::warn(velmora_ids::kEventLogEventLogMaxExceeded,
                       velmora_texts::kNumberEventsEventlog);
  if (isInf(value) || value >= 4294967295.0) eventLog_.setMaxToLog(0xFFFFFFFFu);
  else eventLog_.setMaxToLog(value > 0 ? static_cast<std::uint32_t>(value) : 0u);
}
