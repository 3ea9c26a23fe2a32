// CGroup: life, items, server group operations, reads and writes.
#include "opcda_group.h"

#include <cmath>

#include "libzek.h"
#include "opc_exception.h"
#include "opcda_client.h"
#include "qelzek.h"
#include "transactions.h"
#include "velmora_ids.h"

namespace {

// Process-wide counter that gives each group its serial at construction, starting at 1. The serial
// is the owner key under which the group's asynchronous transactions are filed
// (transactions::insert, ofOwner, eraseOwner), so each group's must differ. It is atomic so groups
// built on different threads never share one.
std::atomic<std::uint64_t> g_serial{1};

// Sets its flag for the life of the guard and restores the old value.
struct Applying {
  // Keeps the earlier value, not false, so guards can nest. When applyState runs inside another
  // Applying, the inner guard puts the flag back to true and the outer guard's work is still
  // treated as defaults.
  explicit Applying(bool& f) : flag(f), old(f) { flag = true; }
  ~Applying() { flag = old; }
  bool& flag;
  bool old;
};

// An empty pair means no error, so nothing is warned.
void warnPair(const ErrorPair& p) {
  if (!p.empty()) qelzek::fcns::warn(p.id.c_str(), p.text.c_str());
}


// ---- The group's checks -------------------------------------------------------
//
// "Active", "Subscription" and "UpdateRate" are read-only while the group
// logs; their checks refuse such a change themselves before anything goes
// to the server (CGroup::refuseWhileLogging).

class CCheckGroupActive : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckGroupActive(CGroup* g) : g_(g) {}
  // Refuses the change first when the group logs; otherwise a nonzero value is passed to the
  // server as active. When the group is not yet on the server, setServerActive sends nothing.
  void check(RYInterface*, const char* property, const RYValue& v) override {
    g_->refuseWhileLogging(property);
    g_->setServerActive(v.asInt() != 0);
  }

 private:
  // The group whose attach added this check.
  CGroup* g_;
};

class CCheckDeadbandPercent : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckDeadbandPercent(CGroup* g) : g_(g) {}
  // Unlike "Active", "Subscription" and "UpdateRate", the deadband is not refused while the group
  // logs.
  void check(RYInterface*, const char*, const RYValue& v) override { g_->setServerDeadband(v.asDouble()); }

 private:
  CGroup* g_;
};

class CCheckTimeBias : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckTimeBias(CGroup* g) : g_(g) {}
  void check(RYInterface*, const char*, const RYValue& v) override {
    // Worked cases: 90.5 is refused because it differs from its floor; -2147483648 and 2147483647
    // pass; 2147483648, Inf and NaN are refused. A value that passes is a whole number, so the
    // LONG cast below keeps it exactly.
    const double d = v.asDouble();
    // Checked before any conversion: NaN and values outside 32 bits never
    // reach the cast.
    if (!std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0 || d != std::floor(d))
      CKvConversions::raise(velmora_ids::kSetServerTimeBiasInvalidValue, velmora_texts::kPropertyValueMust);
    g_->setServerTimeBias(static_cast<LONG>(d));
  }

 private:
  CGroup* g_;
};

class CCheckSubscription : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckSubscription(CGroup* g) : g_(g) {}
  void check(RYInterface*, const char* property, const RYValue& v) override {
    g_->refuseWhileLogging(property);
    // Only the low byte decides: 1 turns it on, but 256 gives 256 & 0xFF = 0 and so turns it off.
    g_->setServerSubscription((v.asInt() & 0xFF) != 0);
  }

 private:
  CGroup* g_;
};

class CCheckUpdateRate : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckUpdateRate(CGroup* g) : g_(g) {}
  void check(RYInterface*, const char* property, const RYValue& v) override {
    g_->refuseWhileLogging(property);
    // Seconds, as the property holds them; setServerUpdateRate converts them to milliseconds for
    // the request.
    g_->setServerUpdateRate(v.asDouble());
  }

 private:
  CGroup* g_;
};

class CCheckGroupName : public qelobjsys::IPropCheckFcn {
 public:
  explicit CCheckGroupName(CGroup* g) : g_(g) {}
  void check(RYInterface*, const char*, const RYValue& v) override {
    // A public group's name cannot be changed, so the check raises before anything is sent to the
    // server.
    if (g_->isPublic())
      CKvConversions::raise(velmora_ids::kSetServerGroupNamePublicGroup,
                            velmora_texts::kNamePropertyPublic);
    g_->setServerGroupName(v.asString());
  }

 private:
  CGroup* g_;
};

}  // namespace

// Each group takes the next serial. Serials are never reused, so transactions left by a deleted
// group can never match a new one.
CGroup::CGroup() : serial_(g_serial.fetch_add(1)) {}

CGroup::~CGroup() {
  // Pending callback events for this object are flushed before the Stop event below joins them.
  qelobjsys::MCallbackEvent::flushEvents(self_, "", false);
  // The Stop event of a group that goes, with the warning that it is being
  // deleted.
  stopLogging();
  // A cancel is sent only when this group still owns transactions and the server can take it.
  // cancelAsync({}) cancels all of them. Any raise is caught, because a destructor must not let it
  // escape.
  if (client_ && isConnected() && onServer_ && !transactions::ofOwner(serial_).empty()) {
    try {
      cancelAsync({});
    } catch (...) {
      // The group goes all the same; its transactions are erased below.
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The items are detached before the maps are cleared, so none of them is left pointing at a
    // group that is being destroyed.
    for (auto& [h, item] : items_) item->detachFromGroup();
    items_.clear();
    itemItfs_.clear();
    completed_.clear();
  }
  // Taking the group out of the client's map comes before the server group is removed, so
  // withGroup stops finding it while removeServerGroup waits.
  if (client_) {
    // Out of the client's map first: the callback sink no longer finds it.
    client_->unregisterGroup(handle_);
    (void)removeServerGroup();  // a give-up leaves the request to the thread
  }
  // The transactions are erased whether or not the cancel above ran or succeeded.
  transactions::eraseOwner(serial_);
  if (oops_) vkDestroyArray(oops_);
  delete container_;
}

// When a name is given, it is stored without going through the checks, and the log file name gets
// its default.
void CGroup::attach(const std::string* name, COpcda* client, RYInterface* self) {
  if (name) {
    container_->setPropValue("Name", name->c_str(), false);
    logFileName_ = "opcdatalog.olf";
  }
  client_ = client;
  self_ = self;
  container_->addCheckFcn("Active", new CCheckGroupActive(this));
  container_->addCheckFcn("DeadbandPercent", new CCheckDeadbandPercent(this));
  container_->addCheckFcn("TimeBias", new CCheckTimeBias(this));
  container_->addCheckFcn("Subscription", new CCheckSubscription(this));
  container_->addCheckFcn("UpdateRate", new CCheckUpdateRate(this));
  container_->addCheckFcn("Name", new CCheckGroupName(this));
  // The checks are added before this line. While applyingDefaults_ is set, refuseWhileLogging lets
  // every change through and skipServer keeps it off the server. Clearing it here makes every
  // later property set go through both.
  applyingDefaults_ = false;
}

// False without a client, so callers need no separate null test of client_.
bool CGroup::isConnected() const { return client_ && client_->isConnected(); }

// Raises only when the group logs and no defaults are being applied. For "Active" the text reads
// "Property 'Active' is read-only whileLogging."
void CGroup::refuseWhileLogging(const char* property) const {
  if (applyingDefaults_ || !isLogging()) return;
  raise(velmora_ids::kPropertyReadOnly, std::string("Property '") + property + "' is read-only whileLogging.");
}

bool CGroup::isPublic() const { return container_->getPropValueAsInt("GroupType") == 1; }

std::string CGroup::name() const { return container_->getPropValueAsString("Name"); }

void CGroup::setParent(const vkArray_tag* clientHandle) {
  // A null handle leaves "Parent" as it was. setChild below always writes, even a null array.
  if (clientHandle) container_->setPropValue("Parent", RYValue::fromArray(clientHandle), false);
}

void CGroup::setChild(const vkArray_tag* itemHandles) {
  container_->setPropValue("Item", RYValue::fromArray(itemHandles), false);
}

void CGroup::setOops(const vkArray_tag* array) {
  // The copy is made before the old array is destroyed, so passing the array this group already
  // holds still works. A null argument clears it.
  vkArray copy = array ? vkDuplicateArray(array) : nullptr;
  if (copy) zekMakeArrayPersistent(copy);
  if (oops_) vkDestroyArray(oops_);
  oops_ = copy;
}

std::string CGroup::logFileName() const { return logFileName_; }

void CGroup::setLogFileName(const std::string& name) {
  // Worked cases: "run.csv" is kept; "data.v1/log" has its last dot at index 4 and its slash at 7,
  // so it becomes "data.v1/log.olf"; "log." counts as having an extension and is kept.
  if (name.empty()) raise(velmora_ids::kLogFileNameInvalid, velmora_texts::kLogfilenamePropertyEmpty);
  // A name without an extension gets ".olf"; a "." in a folder name
  // ("data.v1/log") is no extension.
  const std::size_t slash = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  logFileName_ = hasExtension ? name : name + ".olf";
}

// ---------------------------------------------------------------------------
// Items

OPCHANDLE CGroup::addItem(CItem* item, RYInterface* itemInterface) {
  // Handles come from a counter that only grows, so a removed item's handle is never given out
  // again. Both maps are filled under mu_ so that they always hold the same keys.
  std::lock_guard<std::mutex> lock(mu_);
  const OPCHANDLE h = nextItem_++;
  items_[h] = item;
  itemItfs_[h] = itemInterface;
  item->setClientHandle(h);
  return h;
}

// Only the map entries go; the item object itself is not touched.
void CGroup::removeItem(OPCHANDLE clientHandle) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.erase(clientHandle);
  itemItfs_.erase(clientHandle);
}

// Returns a snapshot in handle order, so callers can loop without holding mu_ while callbacks
// remove or destroy items.
std::vector<CItem*> CGroup::items() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CItem*> out;
  for (const auto& [h, item] : items_) out.push_back(item);
  return out;
}

std::vector<RYInterface*> CGroup::itemInterfaces() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RYInterface*> out;
  for (const auto& [h, itf] : itemItfs_) out.push_back(itf);
  return out;
}

// Takes no lock of its own and reads items_ directly, so it is called with mu_ already held.
CItem* CGroup::findItemLocked(OPCHANDLE clientHandle) const {
  auto it = items_.find(clientHandle);
  return it == items_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Server group operations

template <class T>
void CGroup::postAndWait(UINT message, std::unique_ptr<T>& record, const char* internalErrorId) {
  // A failed post raises with the system text for GetLastError. Otherwise the call waits up to the
  // client's "Timeout".
  if (!client_ || !client_->post(message, record.get())) raise(internalErrorId, lastErrorText(GetLastError()));
  wait(record, client_->getTimeout());
}

void CGroup::applyState(const GroupState& s, bool setActive) {
  Applying applying(applyingDefaults_);
  container_->setPropValue("UpdateRate", s.updateRate / 1000.0, false);
  container_->setPropValue("DeadbandPercent", static_cast<double>(s.deadband), false);
  container_->setPropValue("TimeBias", static_cast<double>(s.timeBias), false);
  if (setActive) container_->setPropValue("Active", s.active ? "on" : "off", false);
}

// With no connection the group exists only locally and an empty pair is returned. Otherwise the
// request is built from the current properties, and afterwards every item is added to the server
// again. The first error met is the one returned.
ErrorPair CGroup::createServerGroup(const std::string* name) {
  ErrorPair pair;
  {
    Applying applying(applyingDefaults_);
    container_->setPropValue("GroupType", "private", false);
  }
  if (!isConnected()) return pair;
  auto r = makeRequest<GroupRequest>(velmora_ids::kFunctionNoMemory, velmora_ids::kFunctionInternalError, handle_, "opc:addgroup");
  r->name = name ? *name : this->name();
  r->updateRateSeconds = container_->getPropValueAsDouble("UpdateRate");
  r->active = container_->getPropValueAsInt("Active") != 0;
  r->timeBias = static_cast<LONG>(container_->getPropValueAsDouble("TimeBias"));
  r->deadband = static_cast<FLOAT>(container_->getPropValueAsDouble("DeadbandPercent"));
  r->subscription = container_->getPropValueAsInt("Subscription") != 0;
  // The script's SIGINT handler, run inside a wait below, may end the
  // connection and connect again, which puts this group and its items on
  // the new connection: what is left of this one's work is then dropped.
  const std::uint64_t connection = client_->connection();
  postAndWait(msg::kAddGroup, r, velmora_ids::kFunctionInternalError);
  // The connection changed during the wait, so this connection's result is dropped.
  if (client_->connection() != connection) return pair;
  if (FAILED(r->hr)) {
    pair = r->error;
    // The server gave no error of its own, so the generic add-group error is used.
    if (pair.empty()) pair.set(velmora_ids::kAddGroupServerError, velmora_texts::kFailedAddGroup);
    return pair;
  }
  onServer_ = true;
  havePublicState_ = r->havePublicState;
  dataCallback_ = r->callbackAdvised;
  {
    Applying applying(applyingDefaults_);
    container_->setPropValue("UpdateRate", r->state.updateRate / 1000.0, false);
    // The name is updated only when the server returned a different, non-empty one.
    if (!r->state.name.empty() && r->state.name != r->name) container_->setPropValue("Name", r->state.name.c_str(), false);
  }
  // The request is released before the items' own requests are made.
  r.reset();
  // The items again, over a copy of the map: a refused item is destroyed,
  // and its destruction erases it from the map.
  std::vector<std::pair<CItem*, RYInterface*>> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [h, item] : items_) copy.emplace_back(item, itemItfs_[h]);
  }
  for (auto& [item, itf] : copy) {
    // Stops once a handler run inside an item's wait has changed the connection.
    if (client_->connection() != connection) break;
    ErrorPair p = item->addToServer(item->itemId(), item->requestedType(), item->isActive());
    if (p.empty()) continue;
    // A refused item stays marked as not on the server. An item without a host interface remains
    // in the group in that state.
    item->setOnServer(false);
    if (pair.empty()) pair = p;
    if (!itf) continue;
    // The item leaves the group now, and is destroyed once no running call
    // uses it: this may be the connect of a SIGINT handler run inside a
    // wait further up (a read, a disconnect) that still holds the item.
    removeItem(item->clientHandle());
    itf->destroy(RYDatabaseClient::getUserClient());
  }
  return pair;
}

// Adds an existing public group by name. The server's state, including "Active", replaces the
// properties, and then the group's server items are listed into items.
ErrorPair CGroup::addPublicGroup(const std::string& name, std::vector<ServerItem>* items) {
  ErrorPair pair;
  {
    Applying applying(applyingDefaults_);
    container_->setPropValue("GroupType", "public", false);
  }
  auto r = makeRequest<GroupRequest>(velmora_ids::kFunctionNoMemory, velmora_ids::kFunctionInternalError, handle_,
                                     "opc:addpublicgroup");
  r->name = name;
  r->subscription = container_->getPropValueAsInt("Subscription") != 0;
  postAndWait(msg::kAddPublicGroup, r, velmora_ids::kFunctionInternalError);
  if (FAILED(r->hr)) {
    pair = r->error;
    if (pair.empty()) pair.set(velmora_ids::kAddPublicGroupServerError, velmora_texts::kFailedAddPublic);
    return pair;
  }
  onServer_ = true;
  havePublicState_ = r->havePublicState;
  dataCallback_ = r->callbackAdvised;
  applyState(r->state, true);
  r.reset();
  return enumerateServerItems(items);
}

// Sources the clone from the given group's handle; a clone is always private (see copyProperties).
ErrorPair CGroup::cloneGroup(CGroup* source, std::vector<ServerItem>* items) {
  ErrorPair pair;
  auto r = makeRequest<GroupRequest>(velmora_ids::kFunctionNoMemory, velmora_ids::kFunctionInternalError, handle_, "opc:clonegroup");
  r->name = name();
  r->sourceGroup = source->handle();
  r->subscription = container_->getPropValueAsInt("Subscription") != 0;
  postAndWait(msg::kCloneGroup, r, velmora_ids::kFunctionInternalError);
  if (FAILED(r->hr)) {
    pair = r->error;
    if (pair.empty()) pair.set(velmora_ids::kCloneGroupServerError, velmora_texts::kErrorOccurredWhilstCloning);
    return pair;
  }
  onServer_ = true;
  havePublicState_ = r->havePublicState;
  dataCallback_ = r->callbackAdvised;
  // Forced off before applyState, so the clone's "Active" property reads "off" whatever the
  // source's state was.
  r->state.active = FALSE;  // a clone starts inactive
  applyState(r->state, true);
  r.reset();
  return enumerateServerItems(items);
}

// With a null items the listed server items are thrown away, and only the error counts.
ErrorPair CGroup::enumerateServerItems(std::vector<ServerItem>* items) {
  ErrorPair pair;
  auto r = makeRequest<GroupRequest>(velmora_ids::kFunctionNoMemory, velmora_ids::kFunctionInternalError, handle_, "opc:function");
  postAndWait(msg::kEnumerateItems, r, velmora_ids::kFunctionInternalError);
  if (FAILED(r->hr)) {
    pair = r->error;
    if (pair.empty()) pair.set(velmora_ids::kFunctionServer, velmora_texts::kErrorCreating1);
    return pair;
  }
  if (items) *items = std::move(r->serverItems);
  return pair;
}

// Unlike the calls above it never raises: a failed post, a give-up or a server failure comes back
// as an error pair.
ErrorPair CGroup::setServerClientHandles(const std::vector<OPCHANDLE>& serverHandles,
                                         const std::vector<OPCHANDLE>& clientHandles) {
  ErrorPair pair;
  auto r = makeRequest<GroupRequest>(velmora_ids::kFunctionNoMemory, velmora_ids::kFunctionInternalError, handle_,
                                     "opc:addpublicgroup");
  r->serverHandles = serverHandles;
  r->clientHandles = clientHandles;
  if (!client_ || !client_->post(msg::kSetClientHandles, r.get())) {
    pair.set(velmora_ids::kFunctionInternalError, lastErrorText(GetLastError()));
    return pair;
  }
  // waitQuietly reports kSignalled, kTimedOut or kInterrupted instead of raising.
  const DWORD w = waitQuietly(r, client_->getTimeout());
  if (w == kTimedOut) pair.set(request_text::kTimeoutId, request_text::kTimeout);
  else if (w == kInterrupted) pair.set(request_text::kCtrlCId, request_text::kCtrlC);
  else if (FAILED(r->hr)) pair = r->error;
  return pair;
}

void CGroup::makePublic() {
  // Only servers that offered the public-state interface when the group was added support this.
  if (!havePublicState_) raise(velmora_ids::kMakePublicNotSupported, velmora_texts::kServerDoesSupport);
  auto r = makeRequest<GroupRequest>(velmora_ids::kFunctionNoMemory, velmora_ids::kFunctionInternalError, handle_, "opc:makepublic");
  r->subscription = container_->getPropValueAsInt("Subscription") != 0;
  postAndWait(msg::kMakePublic, r, velmora_ids::kFunctionInternalError);
  if (FAILED(r->hr)) {
    ErrorPair p = r->error;
    if (p.empty()) p.set(velmora_ids::kMakePublicServerError, velmora_texts::kErrorOccurredWhilst);
    // The request is released before raise, which does not return.
    r.reset();
    raise(p);
  }
  applyState(r->state, true);
  r.reset();
  {
    Applying applying(applyingDefaults_);
    container_->setPropValue("GroupType", "public", false);
  }
  // After the change each item reads its scan rate again.
  for (CItem* item : items()) item->readScanRate();
}

// kSignalled means either that nothing was waited for or that the server answered. Any other
// result means the wait gave up, and onDisconnect then stops talking to the server.
DWORD CGroup::removeServerGroup() {
  if (!isConnected() || !onServer_) return kSignalled;
  // Never raises once posted: it runs from the destructor.
  std::unique_ptr<GroupRequest> r(new (std::nothrow) GroupRequest(handle_, "opc:removerservergroup"));
  if (!r) {
    qelzek::fcns::warn(velmora_ids::kRemoverServerGroupNoMemory, request_text::kNoMemory);
    return kSignalled;
  }
  if (!r->valid()) {
    qelzek::fcns::warn(velmora_ids::kRemoverServerGroupInternalError, request_text::kNoEvent);
    return kSignalled;
  }
  r->isPrivate = !isPublic();
  if (!client_->post(msg::kRemoveGroup, r.get())) {
    const DWORD error = GetLastError();
    // A server thread that no longer takes requests has ended the
    // connection (a server shutdown): the group is gone with it.
    if (error != ERROR_INVALID_THREAD_ID)
      qelzek::fcns::warn(velmora_ids::kRemoverServerGroupInternalError, lastErrorText(error).c_str());
    return kSignalled;
  }
  // Cleared before the wait, so a wait that gives up never leads to a second removal being posted.
  onServer_ = false;
  const DWORD w = waitQuietly(r, client_->getTimeout());
  if (w != kSignalled) return w;  // quietly left to the thread
  // A request the thread could not carry out (the connection ended first)
  // has removed nothing to tell about.
  if (SUCCEEDED(r->hr)) warnPair(r->error);
  return kSignalled;
}

void CGroup::copyProperties(CGroup* source) {
  // Everything is copied under the guard, so none of it reaches the server or is refused while
  // logging. The clone is private whatever the source was.
  Applying applying(applyingDefaults_);
  qelobjsys::PropertyContainer* from = source->getPropertyContainer();
  container_->setPropValue("GroupType", "private", false);
  for (const char* name : {"DataChangeFcn", "CancelAsyncFcn", "WriteAsyncFcn", "ReadAsyncFcn", "RecordsAcquiredFcn"})
    container_->setPropValue(name, from->getPropValue(name), false);
  // The count, not the records: the clone's RecordsAvailable counts its
  // own, empty, list.
  acquired_ = source->acquired_.load();
  for (const char* name : {"RecordsAcquiredFcnCount", "RecordsToAcquire"})
    container_->setPropValue(name, from->getPropValue(name), false);
  logFileName_ = source->logFileName();
  for (const char* name : {"LogToDiskMode", "LoggingMode"}) container_->setPropValue(name, from->getPropValue(name), false);
}

// Ids are built from the family; for example, "opc:setservergroupactive" gives
// "opc:setservergroupactive:internalerror". A bare E_FAIL raises the caller's text, and any other
// code raises that HRESULT's message.
void CGroup::setGroupState(std::unique_ptr<GroupRequest> r, const char* family, const char* failText) {
  r->failText = failText;
  const std::string internal = std::string(family) + ":internalerror";
  postAndWait(msg::kSetGroupState, r, internal.c_str());
  if (FAILED(r->hr)) {
    const std::string text = r->hr == E_FAIL ? std::string(failText) : COPCException::messageOf(r->hr);
    const std::string id = std::string(family) + ":servererror";
    r.reset();
    raise(id, text);
  }
}

namespace {
// The property is kept locally and nothing is sent when there is no connection, while defaults are
// being applied, or while the group is not on the server.
bool skipServer(const CGroup& g, bool applying) { return !g.isConnected() || applying || !g.onServer(); }
}  // namespace

void CGroup::setServerActive(bool active) {
  if (skipServer(*this, applyingDefaults_)) return;
  constexpr const char* kFamily = "opc:setservergroupactive";
  auto r = makeRequest<GroupRequest>(velmora_ids::kSetServerGroupActiveNoMemory, velmora_ids::kSetServerGroupActiveInternalError,
                                     handle_, kFamily);
  r->changeActive = true;
  r->active = active ? TRUE : FALSE;
  setGroupState(std::move(r), kFamily, "Failed to set Active property for server group.");
}

void CGroup::setServerDeadband(double percent) {
  if (skipServer(*this, applyingDefaults_)) return;
  constexpr const char* kFamily = "opc:setserverdeadband";
  auto r = makeRequest<GroupRequest>(velmora_ids::kSetServerDeadbandNoMemory, velmora_ids::kSetServerDeadbandInternalError, handle_,
                                     kFamily);
  r->changeDeadband = true;
  r->deadband = static_cast<FLOAT>(percent);
  setGroupState(std::move(r), kFamily, "Failed to set Deadband Percent property for server group.");
}

void CGroup::setServerTimeBias(LONG minutes) {
  if (skipServer(*this, applyingDefaults_)) return;
  constexpr const char* kFamily = "opc:setservertimebias";
  auto r = makeRequest<GroupRequest>(velmora_ids::kSetServerTimeBiasNoMemory, velmora_ids::kSetServerTimeBiasInternalError, handle_,
                                     kFamily);
  r->changeBias = true;
  r->timeBias = minutes;
  setGroupState(std::move(r), kFamily, "Failed to set Time Bias property for server group.");
}

void CGroup::setServerUpdateRate(double seconds) {
  if (skipServer(*this, applyingDefaults_)) return;
  constexpr const char* kFamily = "opc:setserverupdaterate";
  auto r = makeRequest<GroupRequest>(velmora_ids::kSetServerUpdateRateNoMemory, velmora_ids::kSetServerUpdateRateInternalError,
                                     handle_, kFamily);
  r->changeRate = true;
  const double ms = seconds * 1000.0;
  // Worked cases: 0.25 s gives 250 ms; 0.0015 s gives 1.5, cut to 1 ms; 5,000,000 s exceeds the
  // DWORD range and gives 0xFFFFFFFF; negative values and NaN fail both tests and give 0.
  r->rateMs = ms >= 4294967295.0 ? 0xFFFFFFFFu : (ms > 0 ? static_cast<DWORD>(ms) : 0);
  setGroupState(std::move(r), kFamily, "Failed to set UpdateRate property for server group.");
}

void CGroup::setServerGroupName(const std::string& name) {
  if (skipServer(*this, applyingDefaults_)) return;
  auto r = makeRequest<GroupRequest>(velmora_ids::kSetServerGroupNameNoMemory, velmora_ids::kSetServerGroupNameInternalError,
                                     handle_, "opc:setservergroupname");
  r->name = name;
  postAndWait(msg::kSetGroupName, r, velmora_ids::kSetServerGroupNameInternalError);
  // The server's own error pair is raised, after the request has been released.
  if (FAILED(r->hr)) {
    ErrorPair p = r->error;
    r.reset();
    raise(p);
  }
}

void CGroup::setServerSubscription(bool on) {
  if (skipServer(*this, applyingDefaults_)) return;
  auto r = makeRequest<GroupRequest>(velmora_ids::kSetSubscriptionNoMemory, velmora_ids::kSetSubscriptionInternalError, handle_,
                                     "opc:setsubscription");
  r->subscription = on ? TRUE : FALSE;
  postAndWait(msg::kSetSubscription, r, velmora_ids::kSetSubscriptionInternalError);
  if (FAILED(r->hr)) {
    ErrorPair p = r->error;
    r.reset();
    raise(p);
  }
}

// The connection is ending. Pending transactions are cancelled, the items removed and then the
// server group, and the group is finally forgotten. serverAnswers is both in and out: once a wait
// gives up, no later step talks to the server. interrupted records a user interrupt in any wait.
void CGroup::onDisconnect(bool& serverAnswers, bool& interrupted) {
  const auto answered = [&](DWORD w) {
    if (w == kInterrupted) interrupted = true;
    // Overwritten on each step, so a give-up makes it false and the steps that follow skip the
    // server.
    serverAnswers = w == kSignalled;
  };
  // The script's SIGINT handler, run inside a wait of this clean-up, may
  // end the connection itself and connect again: the group then stands on
  // the new connection, and nothing more is done here.
  const std::uint64_t connection = client_ ? client_->connection() : 0;
  // Called only inside the block below, where isConnected has already shown that client_ is set.
  const auto ended = [&] { return client_->connection() != connection; };
  if (serverAnswers && isConnected() && onServer_) {
    if (!transactions::ofOwner(serial_).empty()) {
      try {
        // A give-up is told as the items' removal tells it.
        const DWORD w = postCancel({});
        if (w == kTimedOut) qelzek::fcns::warn(request_text::kTimeoutId, request_text::kTimeout);
        else if (w == kInterrupted) qelzek::fcns::warn(request_text::kCtrlCId, request_text::kCtrlC);
        answered(w);
      } catch (...) {
        // Not posted (the thread has stopped taking requests): the
        // connection ends all the same; the transactions go below.
        serverAnswers = false;
      }
      if (ended()) return;
    }
    for (CItem* item : items()) {
      if (serverAnswers) answered(item->removeFromServer());
      if (ended()) return;
    }
    if (serverAnswers) answered(removeServerGroup());
    if (ended()) return;
  }
  forgetServerGroup();
}

// Clears only local state; nothing is sent to the server.
void CGroup::forgetServerGroup() {
  onServer_ = false;
  transactions::eraseOwner(serial_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    completed_.clear();
    for (auto& [h, item] : items_) item->setOnServer(false);
  }
  // Last: the Stop callback (of logging a callback started again) may
  // destroy this group.
  stopLogging();
}

// ---------------------------------------------------------------------------
// Reads and writes

void CGroup::purge() {
  // Erases the transactions of completed asynchronous requests. Each asynchronous call and cancel
  // does this first.
  std::lock_guard<std::mutex> lock(mu_);
  while (!completed_.empty()) {
    transactions::erase(completed_.back());
    completed_.pop_back();
  }
}

// Handles are in the same order as items, so itemErrors[i] answers for items[i].
std::vector<OPCHANDLE> CGroup::serverHandlesOf(const std::vector<CItem*>& items) const {
  std::vector<OPCHANDLE> handles;
  handles.reserve(items.size());
  for (CItem* item : items) handles.push_back(item->serverHandle());
  return handles;
}

// Worked case: 3 errors with 1 failure give the someFailed text plus one line per failure,
// "\n\t<item id> returned '<message>'". When no item of that index is known, the server handle's
// number stands in the line instead.
std::string CGroup::itemMessage(const IoRequest& r, const std::vector<CItem*>& items, const char* allFailed,
                                const char* someFailed, bool* allFailedOut) const {
  std::size_t failed = 0;
  for (HRESULT e : r.itemErrors) failed += FAILED(e) ? 1 : 0;
  const bool all = failed == r.itemErrors.size();
  *allFailedOut = all;
  std::string text = all ? allFailed : someFailed;
  for (std::size_t i = 0; i < r.itemErrors.size(); ++i) {
    if (!FAILED(r.itemErrors[i])) continue;
    // The item the handle belongs to; the handle number when none does.
    std::string name = i < items.size() && items[i] ? items[i]->itemId()
                                                     : std::to_string(i < r.handles.size() ? r.handles[i] : 0);
    text += "\n\t" + name + " returned '" + COPCException::messageOf(r.itemErrors[i]) + "'";
  }
  return text;
}

namespace {

// A null allFailed makes runIo skip the per-item check; read reports failures per item in its own
// result instead.
constexpr CGroup::IoTexts kRead{"opc:read", "Error reading items.", nullptr, nullptr};
constexpr CGroup::IoTexts kWrite{"opc:write", "Error writing to items.", "Error writing to items.",
                                 "One or more items could not be written."};
constexpr CGroup::IoTexts kReadAsync{"opc:readasync", "Error reading items.", "Error reading items.",
                                     "Item(s) returned had undefined value, quality and timestamp."};
constexpr CGroup::IoTexts kWriteAsync{"opc:writeasync", "Error writing to items.", "Error writing to items.",
                                      "One or more items could not be written."};
constexpr CGroup::IoTexts kRefresh{"opc:refresh", "Error reading items.", nullptr, nullptr};

// The values move into the request and the caller's vector is left empty, so each VARIANT has
// exactly one owner.
std::vector<VARIANT> takeValues(std::vector<VARIANT>& values) {
  std::vector<VARIANT> out = std::move(values);
  values.clear();
  return out;
}

}  // namespace

// Error ids come from the family: "opc:read" gives "opc:read:nomemory" and
// "opc:read:internalerror".
std::unique_ptr<IoRequest> CGroup::newIoRequest(const IoTexts& t, const std::vector<CItem*>& items) {
  const std::string family = t.family;
  auto r = makeRequest<IoRequest>((family + ":nomemory").c_str(), (family + ":internalerror").c_str(), handle_,
                                  t.family);
  r->handles = serverHandlesOf(items);
  return r;
}

// The transaction is filed before posting, so a completion that arrives early finds its owner.
// Every failure path forgets it before raising. Item failures only warn, unless all items failed.
void CGroup::runIo(UINT message, std::unique_ptr<IoRequest>& r, const std::vector<CItem*>& items, const IoTexts& t,
                   DWORD transaction) {
  const std::string family = t.family;
  // A transaction that cannot complete leaves no entry behind (a later
  // "cancel all" would send its cancel id 0).
  auto forget = [transaction] {
    if (transaction) transactions::erase(transaction);
  };
  if (transaction) {
    r->transactionId = transaction;
    transactions::insert(transaction, serial_);
  }
  if (!client_ || !client_->post(message, r.get())) {
    forget();
    raise(family + ":internalerror", lastErrorText(GetLastError()));
  }
  const DWORD w = waitQuietly(r, client_->getTimeout());
  if (w != kSignalled) {
    forget();
    raiseGaveUp(w);
  }
  if (FAILED(r->hr)) {
    forget();
    ErrorPair p = r->error;
    if (p.empty()) p.set(family + ":servererror", t.failText);
    r.reset();
    raise(p);
  }
  if (!t.allFailed) return;
  bool any = false;
  for (HRESULT e : r->itemErrors) any |= FAILED(e);
  if (!any) return;
  bool all = false;
  const std::string text = itemMessage(*r, items, t.allFailed, t.someFailed, &all);
  r.reset();
  // No item will answer, so the transaction is dropped before the raise.
  if (all) {
    forget();
    raise(family + ":failed", text);
  }
  qelzek::fcns::warn((family + ":failed").c_str(), text.c_str());
}

vkArray CGroup::read(const std::vector<CItem*>& requested, bool fromCache) {
  // An empty request means every item of the group, in handle order.
  const std::vector<CItem*> list = requested.empty() ? items() : requested;
  auto r = newIoRequest(kRead, list);
  r->source = fromCache ? OPC_DS_CACHE : OPC_DS_DEVICE;
  runIo(msg::kRead, r, list, kRead, 0);
  const char* fields[] = {"ItemID", "Value", "Quality", "TimeStamp", "Error"};
  vkArray s = vkCreateStructMatrix(list.size(), 1, 5, fields);
  bool warnedFailed = false, warnedEmpty = false;
  // The locale is taken from the client's fixed locale index.
  const LCID lcid = localeIndexToLcid(COpcda::getLocaleIndex());
  for (std::size_t i = 0; i < list.size(); ++i) {
    CItem* item = list[i];
    vkSetFieldByNumber(s, i, 0, vkCreateString(item->itemId().c_str()));
    // An item with no error entry counts as E_FAIL.
    const HRESULT e = i < r->itemErrors.size() ? r->itemErrors[i] : E_FAIL;
    // A failed item gets an empty "Quality" and the error message; one warning covers all such
    // items.
    if (e != S_OK || i >= r->states.size()) {
      vkSetFieldByNumber(s, i, 2, vkCreateString(""));
      vkSetFieldByNumber(s, i, 4, vkCreateString(COPCException::messageOf(e).c_str()));
      if (!warnedFailed) {
        warnedFailed = true;
        qelzek::fcns::warn(velmora_ids::kReadFailed, velmora_texts::kItemsReturnedHad);
      }
      continue;
    }
    ItemState& st = r->states[i];
    FILETIME local = st.stamp;
    // When the conversion to local time fails, the stamp is used as the server sent it.
    if (!fileTimeToLocal(st.stamp, &local)) local = st.stamp;
    const std::string quality = qualityText(st.quality).narrow();
    vkSetFieldByNumber(s, i, 2, vkCreateString(quality.c_str()));
    vkSetFieldByNumber(s, i, 3, fileTimeToDateVector(local));
    // The item's cache receives the same value, quality and local time that the result shows.
    item->updateCache(st.value, quality, st.quality, local);
    vkSetFieldByNumber(s, i, 4, vkCreateString(""));
    // An empty value converts to nothing: "Value" stays empty.
    vkArray value = st.value.vt == VT_EMPTY ? nullptr : variantToArray(&st.value, lcid);
    if (value) {
      vkSetFieldByNumber(s, i, 1, value);
    } else if (!warnedEmpty) {
      warnedEmpty = true;
      qelzek::fcns::warn(velmora_ids::kReadEmptyValue, velmora_texts::kOneMoreItemsInvalid);
    }
  }
  return s;
}

void CGroup::write(const std::vector<CItem*>& requested, std::vector<VARIANT>& values) {
  const std::vector<CItem*> list = requested.empty() ? items() : requested;
  auto r = newIoRequest(kWrite, list);
  // The values go into the request; values is empty after the call.
  r->values = takeValues(values);
  runIo(msg::kWrite, r, list, kWrite, 0);
}

DWORD CGroup::readAsync(const std::vector<CItem*>& requested) {
  purge();
  const std::vector<CItem*> list = requested.empty() ? items() : requested;
  auto r = newIoRequest(kReadAsync, list);
  // The id is returned so the caller can match the completion event or cancel it later.
  const DWORD id = transactions::next();
  runIo(msg::kReadAsync, r, list, kReadAsync, id);
  return id;
}

DWORD CGroup::writeAsync(const std::vector<CItem*>& requested, std::vector<VARIANT>& values) {
  purge();
  const std::vector<CItem*> list = requested.empty() ? items() : requested;
  auto r = newIoRequest(kWriteAsync, list);
  r->values = takeValues(values);
  const DWORD id = transactions::next();
  runIo(msg::kWriteAsync, r, list, kWriteAsync, id);
  return id;
}

void CGroup::refresh(bool fromCache) {
  purge();
  // Refresh uses no item list, so no handles are sent; its transaction id is not returned to the
  // caller.
  auto r = newIoRequest(kRefresh, {});
  r->source = fromCache ? OPC_DS_CACHE : OPC_DS_DEVICE;
  runIo(msg::kRefresh, r, {}, kRefresh, transactions::next());
}

void CGroup::cancelAsync(const std::vector<DWORD>& ids) {
  // A disconnected group has nothing to cancel. A post failure raises, and a give-up raises too.
  if (!isConnected()) return;
  const DWORD w = postCancel(ids);
  if (w != kSignalled) raiseGaveUp(w);
}

// With empty ids, every transaction owned by this group is cancelled. Ids that are unknown, or
// owned by another group, are skipped. Entries are erased only when the server answered.
DWORD CGroup::postCancel(const std::vector<DWORD>& ids) {
  purge();
  auto r = makeRequest<IoRequest>(velmora_ids::kCancelAsyncNoMemory, velmora_ids::kCancelAsyncInternalError, handle_,
                                  "opc:cancelasync");
  std::vector<DWORD> cancelled;
  if (ids.empty()) {
    for (const auto& [id, cancelId] : transactions::ofOwner(serial_)) {
      cancelled.push_back(id);
      r->handles.push_back(cancelId);
    }
  } else {
    for (DWORD id : ids) {
      DWORD cancelId = 0;
      if (!transactions::cancelIdOf(id, serial_, &cancelId)) continue;
      cancelled.push_back(id);
      r->handles.push_back(cancelId);
    }
  }
  if (!client_ || !client_->post(msg::kCancelAsync, r.get()))
    raise(velmora_ids::kCancelAsyncInternalError, lastErrorText(GetLastError()));
  const DWORD w = waitQuietly(r, client_->getTimeout());
  if (w == kSignalled)
    for (DWORD id : cancelled) transactions::erase(id);
  return w;
}

std::vector<VARIANT> CGroup::packWriteValues(const vkArray_tag* values, const std::vector<CItem*>& items) {
  // values must be a cell with one element per item, in the order of items.
  if (!values || !vkIsCell(values)) raise(velmora_ids::kFunctionDataTypeMismatch, velmora_texts::kDatatypeMismatch);
  const std::size_t n = vkGetNumberOfElements(values);
  // One value per item: a count that differs would pair values with the
  // wrong items' data types.
  if (n != items.size())
    raise(velmora_ids::kFunctionValueCount, velmora_texts::kNumberValuesMust);
  std::vector<VARIANT> out(n);
  for (auto& v : out) VariantInit(&v);
  // On any raise below, this guard clears every VARIANT filled so far. Setting v to null at the
  // end hands them whole to the caller.
  struct Clear {
    std::vector<VARIANT>* v;
    ~Clear() {
      if (v)
        for (auto& x : *v) VariantClear(&x);
    }
  } clear{&out};
  for (std::size_t i = 0; i < n; ++i) {
    const vkArray_tag* element = vkGetCell(values, i);
    if (element && vkIsComplex(element)) raise(velmora_ids::kFunctionComplex, velmora_texts::kComplexNumbersSupported);
    // A nested cell may hold only character arrays.
    if (element && vkIsCell(element)) {
      const std::size_t m = vkGetNumberOfElements(element);
      for (std::size_t k = 0; k < m; ++k) {
        const vkArray_tag* e = vkGetCell(element, k);
        if (!e || !vkIsChar(e)) raise(velmora_ids::kFunctionDataTypeMismatch, velmora_texts::kDatatypeMismatch);
      }
    }
    bool failed = true;
    try {
      // Converts to the item's requested type; a true return means the conversion failed.
      failed = arrayToVariant(&out[i], items[i]->requestedType(), element);
    } catch (const ComSupportError&) {
      raise(velmora_ids::kFunctionNoMemory, request_text::kNoMemory);
    }
    if (failed) raise(velmora_ids::kFunctionDataTypeMismatch, velmora_texts::kDatatypeMismatch);
  }
  clear.v = nullptr;
  return out;
}
