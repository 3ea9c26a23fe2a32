// Installation of the simulated historian in the class registry and the
// controls of a running simulation.
#include <chrono>

#include "kvsim/da_sim.h"
#include "state.h"

namespace kvsim {

using namespace hda;

namespace {

// One per host key. sim and state share the same State. extraClasses records how many extra
// classes, numbered 1 to extraClasses, are registered, so those exact classes can be unregistered
// later.
struct HostEntry {
  std::shared_ptr<HdaSimulation> sim;
  std::shared_ptr<HdaSimulation::State> state;
  DWORD extraClasses = 0;
};

// Stops every simulation when the library unloads, so no call stays blocked.
struct Hosts {
  // Guards map; install, uninstall, the extra-class installer and Find all take it.
  std::mutex mu;
  std::map<std::u16string, HostEntry> map;
  ~Hosts() {
    for (auto& [name, entry] : map) entry.sim->Stop();
  }
};

// A function-local static is built on first use and destroyed at unload, where its destructor
// stops each simulation.
Hosts& AllHosts() {
  static Hosts hosts;
  return hosts;
}

// Every local name maps to "", so all spellings of this machine share one entry. Other names are
// lower-cased for ASCII letters only: "PLANT" and "plant" give the same key.
std::u16string HostKey(std::u16string_view host) {
  if (kvwin::IsLocalHostName(host)) return u"";
  std::u16string key(host);
  for (auto& c : key)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return key;
}

// Holds only a weak_ptr, so the class registry does not keep State alive. Once no host entry or
// object owns the State, activation fails with CO_E_SERVER_EXEC_FAILURE.
kvwin::ClassFactoryFn Factory(const std::shared_ptr<HdaSimulation::State>& state) {
  std::weak_ptr<HdaSimulation::State> weak = state;
  return [weak](REFIID riid, void** out) -> HRESULT {
    // Cleared first so the caller sees null on every failure path.
    if (out) *out = nullptr;
    auto st = weak.lock();
    if (!st) return CO_E_SERVER_EXEC_FAILURE;
    std::uint64_t serial = st->LogStart("IClassFactory::CreateInstance", GetCurrentThreadId(),
                                        kvwin::CurrentApartment().threadId);
    HRESULT hr = S_OK;
    {
      // The activation fault is consumed under mu. A positive times counts down and resets the
      // fault at zero, so times 2 fails two activations; any other times keeps it.
      std::lock_guard lock(st->mu);
      if (st->activation) {
        hr = st->activation->hr;
        if (st->activation->times > 0 && --st->activation->times == 0) st->activation.reset();
      }
    }
    // A success code other than S_OK is a server answering without an object.
    if (hr == S_OK) hr = CreateServer(st, riid, out);
    st->LogFinish(serial, hr);
    return hr;
  };
}

// The OPC HDA category lets enumerators that list HDA servers find the class. The result of the
// registry is returned unchanged.
HRESULT Register(const std::u16string& host, const CLSID& clsid, std::u16string progId, std::u16string userType,
                 const std::shared_ptr<HdaSimulation::State>& state) {
  kvwin::ClassRegistration reg;
  reg.clsid = clsid;
  reg.progId = std::move(progId);
  reg.userTypeName = std::move(userType);
  reg.categories = {CATID_OPCHDAServer10};
  reg.factory = Factory(state);
  return kvwin::RegisterComClass(host, std::move(reg));
}

}  // namespace

// For example, n 1 gives Data2 0x9000 and Data3 0x0001, while n 0x10002 gives Data2 0x9001 and
// Data3 0x0002; the other fields stay those of CLSID_SimHdaServer.
CLSID ExtraHdaClassId(DWORD n) {
  CLSID id = CLSID_SimHdaServer;
  id.Data2 = static_cast<WORD>(0x9000 + (n >> 16));
  id.Data3 = static_cast<WORD>(n & 0xFFFF);
  return id;
}

HRESULT InstallHdaServers(std::u16string_view hostName) {
  // When this fails, nothing HDA is registered.
  HRESULT hr = InstallDaServers(hostName);  // the enumerator of the host
  if (FAILED(hr)) return hr;
  std::u16string host = HostKey(hostName);
  Hosts& hosts = AllHosts();
  std::lock_guard lock(hosts.mu);
  auto it = hosts.map.find(host);
  // The first install creates and starts the simulation. A later install reuses the running one
  // and only registers again.
  if (it == hosts.map.end()) {
    HostEntry entry;
    entry.state = std::make_shared<HdaSimulation::State>();
    entry.state->host = host;
    entry.sim = std::make_shared<HdaSimulation>(entry.state);
    entry.sim->Start();
    it = hosts.map.emplace(host, std::move(entry)).first;
  }
  return Register(host, CLSID_SimHdaServer, std::u16string(kSimHdaProgId), u"Korvane Simulated OPC HDA Server",
                  it->second.state);
}

// An unknown host returns with nothing done. The entry is moved out under the lock; unregistering
// and Stop then run outside it. Unregister results are ignored.
void UninstallHdaServers(std::u16string_view hostName) {
  std::u16string host = HostKey(hostName);
  HostEntry entry;
  {
    Hosts& hosts = AllHosts();
    std::lock_guard lock(hosts.mu);
    auto it = hosts.map.find(host);
    if (it == hosts.map.end()) return;
    entry = std::move(it->second);
    hosts.map.erase(it);
  }
  (void)kvwin::UnregisterComClass(host, CLSID_SimHdaServer);
  for (DWORD n = 1; n <= entry.extraClasses; ++n) (void)kvwin::UnregisterComClass(host, ExtraHdaClassId(n));
  // Marks the run stopped and releases waiting calls, so methods of existing objects return
  // RPC_E_DISCONNECTED.
  entry.sim->Stop();
}

// Fails with REGDB_E_CLASSNOTREG unless the host is installed. Previous extras are removed and
// then 1 to count are registered, all sharing the host's State; a count of 0 only removes them. On
// a failure at n, extraClasses stays n - 1 so the ones registered can still be removed.
HRESULT InstallExtraHdaClasses(std::u16string_view hostName, DWORD count) {
  std::u16string host = HostKey(hostName);
  Hosts& hosts = AllHosts();
  std::lock_guard lock(hosts.mu);
  auto it = hosts.map.find(host);
  if (it == hosts.map.end()) return REGDB_E_CLASSNOTREG;
  HostEntry& entry = it->second;
  for (DWORD n = 1; n <= entry.extraClasses; ++n) (void)kvwin::UnregisterComClass(host, ExtraHdaClassId(n));
  entry.extraClasses = 0;
  for (DWORD n = 1; n <= count; ++n) {
    // For example, n 3 gives the ProgID "Kvsim.HdaServer.Extra3.1" and a type name ending in " 3".
    std::u16string number = da::Widen(std::to_string(n));
    HRESULT hr = Register(host, ExtraHdaClassId(n), u"Kvsim.HdaServer.Extra" + number + u".1",
                          u"Korvane Simulated OPC HDA Server " + number, entry.state);
    if (FAILED(hr)) return hr;
    entry.extraClasses = n;
  }
  return S_OK;
}

std::shared_ptr<HdaSimulation> FindHdaSimulation(std::u16string_view hostName) {
  Hosts& hosts = AllHosts();
  std::lock_guard lock(hosts.mu);
  auto it = hosts.map.find(HostKey(hostName));
  // The returned pointer keeps the simulation object alive even after the host is uninstalled.
  return it == hosts.map.end() ? nullptr : it->second.sim;
}

// ---------------------------------------------------------------------------

HdaSimulation::HdaSimulation(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Bumping releaseEpoch wakes calls waiting in a delay or a block; Enter then sees the stopped run
// and returns RPC_E_DISCONNECTED. run is kept, not reset.
void HdaSimulation::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->running = false;
    if (state_->run) state_->run->stopped = true;
    ++state_->releaseEpoch;
  }
  state_->cv.notify_all();
}

// Does nothing while running. Objects created earlier keep their old, stopped Run and stay
// disconnected after a restart.
void HdaSimulation::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->running) return;
  auto run = std::make_shared<Run>();
  run->startTime = da::NowUtc();
  state_->run = std::move(run);
  state_->running = true;
}

bool HdaSimulation::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

namespace {
// Changes state under mu, then notifies after unlocking so waiters in Enter and the Wait methods
// re-check their conditions.
template <class Fn>
void Locked(HdaSimulation::State& st, Fn fn) {
  {
    std::lock_guard lock(st.mu);
    fn();
  }
  st.cv.notify_all();
}
}  // namespace

// S_OK clears the fault; any other code is counted down by the class factory.
void HdaSimulation::FailActivation(HRESULT hr, int times) {
  Locked(*state_, [&] {
    if (hr == S_OK)
      state_->activation.reset();
    else
      state_->activation = Fault{hr, times};
  });
}

void HdaSimulation::SetInterfaceResult(REFIID iid, HRESULT hr, int times) {
  Locked(*state_, [&] {
    // Any earlier entry for the iid is removed first, so at most one entry exists per interface.
    std::erase_if(state_->interfaces, [&](const auto& e) { return e.first == iid; });
    if (hr != S_OK) state_->interfaces.emplace_back(iid, Fault{hr, times});
  });
}

void HdaSimulation::InjectError(std::string_view method, HRESULT hr, int times) {
  Locked(*state_, [&] {
    if (hr == S_OK)
      state_->errors.erase(std::string(method));
    else
      state_->errors[std::string(method)] = Fault{hr, times};
  });
}

void HdaSimulation::SetItemReadError(std::u16string_view itemId, HRESULT hr) {
  Locked(*state_, [&] {
    if (hr == S_OK)
      state_->itemErrors.erase(std::u16string(itemId));
    else
      state_->itemErrors[std::u16string(itemId)] = hr;
  });
}

void HdaSimulation::DelayMethod(std::string_view method, DWORD ms) {
  Locked(*state_, [&] {
    if (ms == 0)
      state_->delays.erase(std::string(method));
    else
      state_->delays[std::string(method)] = ms;
  });
}

// A set, so blocking a method twice is the same as blocking it once. Calls stay in Enter until
// ReleaseMethod, ClearFaults or Stop.
void HdaSimulation::BlockMethod(std::string_view method) {
  Locked(*state_, [&] { state_->blocked.insert(std::string(method)); });
}

void HdaSimulation::ReleaseMethod(std::string_view method) {
  Locked(*state_, [&] { state_->blocked.erase(std::string(method)); });
}

// Returns false on timeout. Because the waitingInBlock entry is created on a method's first block
// and never erased, even a count of 0 is met only after the method has blocked once.
bool HdaSimulation::WaitForBlockedCalls(std::string_view method, std::size_t count, DWORD timeoutMs) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = state_->waitingInBlock.find(method);
    return it != state_->waitingInBlock.end() && it->second >= count;
  });
}

void HdaSimulation::ClearFaults() {
  Locked(*state_, [&] {
    state_->activation.reset();
    state_->errors.clear();
    state_->interfaces.clear();
    state_->itemErrors.clear();
    state_->delays.clear();
    state_->blocked.clear();
    // Also releases calls already waiting in a delay or block, not just future ones. Status and
    // browse-tree settings are kept.
    ++state_->releaseEpoch;
  });
}

void HdaSimulation::SetServerStatus(OPCHDA_SERVERSTATUS status) {
  Locked(*state_, [&] { state_->status = status; });
}
void HdaSimulation::SetStatusText(std::optional<std::u16string> text) {
  Locked(*state_, [&] { state_->statusText = std::move(text); });
}
void HdaSimulation::SetVendorInfo(std::optional<std::u16string> text) {
  Locked(*state_, [&] { state_->vendorInfo = std::move(text); });
}
void HdaSimulation::SetVersion(WORD major, WORD minor, WORD build) {
  Locked(*state_, [&] {
    state_->major = major;
    state_->minor = minor;
    state_->build = build;
  });
}
void HdaSimulation::SetMaxReturnValues(DWORD max) {
  Locked(*state_, [&] { state_->maxReturnValues = max; });
}
void HdaSimulation::SetReportedTimes(std::optional<FILETIME> current, std::optional<FILETIME> start) {
  Locked(*state_, [&] {
    state_->currentTime = current;
    state_->startTime = start;
  });
}
void HdaSimulation::ReportTimes(bool current, bool start) {
  Locked(*state_, [&] {
    state_->reportCurrent = current;
    state_->reportStart = start;
  });
}

void HdaSimulation::SetAggregates(std::vector<DWORD> ids) {
  Locked(*state_, [&] { state_->aggregates = std::move(ids); });
}
void HdaSimulation::SetAttributes(std::vector<DWORD> ids) {
  Locked(*state_, [&] { state_->attributes = std::move(ids); });
}

// ---------------------------------------------------------------------------
// Browse tree

namespace {
// The branch at `path`, made with any missing branch on the way (real
// branches only). Caller holds mu.
TreeNode* MakeBranch(TreeNode* root, std::u16string_view path) {
  // Existing branches are reused and missing ones appended. For example, "A.B" on an empty root
  // creates A and then B under A; an empty path returns the root.
  TreeNode* node = root;
  for (const auto& name : SplitPath(path)) {
    TreeNode* child = node->Child(name, true);
    if (!child) {
      node->children.push_back(std::make_unique<TreeNode>());
      child = node->children.back().get();
      child->name = name;
    }
    node = child;
  }
  return node;
}
}  // namespace

void HdaSimulation::ResetBrowseTree() {
  Locked(*state_, [&] {
    state_->tree = DefaultTree();
    state_->emptyEnumResult = S_FALSE;
  });
}
void HdaSimulation::ClearBrowseTree() {
  Locked(*state_, [&] { state_->tree = std::make_unique<TreeNode>(); });
}
void HdaSimulation::AddBrowseBranch(std::u16string_view path) {
  Locked(*state_, [&] { MakeBranch(state_->tree.get(), path); });
}
// No duplicate check: a second leaf with the same name is appended beside the first.
void HdaSimulation::AddBrowseLeaf(std::u16string_view branchPath, std::u16string_view name,
                                  std::u16string_view itemId) {
  Locked(*state_, [&] {
    TreeNode* branch = MakeBranch(state_->tree.get(), branchPath);
    auto leaf = std::make_unique<TreeNode>();
    leaf->name = std::u16string(name);
    leaf->branch = false;
    leaf->itemId = std::u16string(itemId);
    branch->children.push_back(std::move(leaf));
  });
}
void HdaSimulation::RefuseBrowseDown(std::u16string_view path, bool refuse) {
  Locked(*state_, [&] {
    // Resolve follows links, so a path through a link sets the flag on its target. An unknown path
    // changes nothing.
    if (TreeNode* node = state_->Resolve(path)) node->refuseDown = refuse;
  });
}
void HdaSimulation::AddLinkBranch(std::u16string_view parentPath, std::u16string_view name,
                                  std::u16string_view targetPath) {
  Locked(*state_, [&] {
    TreeNode* parent = MakeBranch(state_->tree.get(), parentPath);
    auto link = std::make_unique<TreeNode>();
    link->name = std::u16string(name);
    link->isLink = true;
    // Stored as text and resolved at browse time, so the target need not exist yet.
    link->linkTarget = std::u16string(targetPath);
    parent->children.push_back(std::move(link));
  });
}
void HdaSimulation::SetEnumResult(std::u16string_view path, OPCHDA_BROWSETYPE type, HRESULT hr) {
  Locked(*state_, [&] {
    TreeNode* node = state_->Resolve(path);
    if (!node) return;
    if (hr == S_OK)
      node->enumResults.erase(type);
    else
      node->enumResults[type] = hr;
  });
}
void HdaSimulation::SetEmptyEnumResult(HRESULT hr) {
  Locked(*state_, [&] { state_->emptyEnumResult = hr; });
}

// ---------------------------------------------------------------------------
// Observation

std::vector<HdaCall> HdaSimulation::CallLog() const {
  std::lock_guard lock(state_->mu);
  return {state_->log.begin(), state_->log.end()};
}

// Both deques are cleared together to stay parallel. A call still running then finds no serial,
// and its finish is not recorded.
void HdaSimulation::ClearCallLog() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
  state_->logSerials.clear();
}

// Counts both started and finished calls, but only those still kept in the log.
std::size_t HdaSimulation::CallCount(std::string_view method) const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& c : state_->log)
    if (c.method == method) ++n;
  return n;
}

// Counts finished calls only and is woken by LogFinish; calls dropped past the log limit no longer
// count.
bool HdaSimulation::WaitForCalls(std::string_view method, std::size_t count, DWORD timeoutMs) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    std::size_t n = 0;
    for (const auto& c : state_->log)
      if (c.finished && c.method == method) ++n;
    return n >= count;
  });
}

std::size_t HdaSimulation::ConnectionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}
std::size_t HdaSimulation::BrowserCount() const {
  std::lock_guard lock(state_->mu);
  return state_->browsers;
}
std::size_t HdaSimulation::OpenItemHandles() const {
  std::lock_guard lock(state_->mu);
  return state_->openHandles;
}
std::size_t HdaSimulation::AbandonedItemHandles() const {
  std::lock_guard lock(state_->mu);
  return state_->abandonedHandles;
}
HdaHandedOut HdaSimulation::HandedOut() const {
  std::lock_guard lock(state_->mu);
  return state_->handedOut;
}
// Live counts (connections, browsers, open handles) reflect existing objects and are kept.
void HdaSimulation::ResetCounters() {
  std::lock_guard lock(state_->mu);
  state_->handedOut = {};
  state_->abandonedHandles = 0;
}

}  // namespace kvsim
