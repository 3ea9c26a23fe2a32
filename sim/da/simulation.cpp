// Installation of the simulated servers in the class registry and the
// controls of a running simulation.
#include "core.h"
#include "group.h"
#include "kvsim/hda_sim.h"
#include "kvwin/files.h"
#include "server.h"

#include <filesystem>
#include <fstream>

namespace kvsim {

using namespace da;

// Holds what a simulation keeps across restarts: host key, flavour, faults and status live as long
// as the State, while core is replaced on every Start.
struct DaSimulation::State {
  std::u16string host;
  bool flat = false;
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  std::shared_ptr<Status> status = std::make_shared<Status>();
  mutable std::mutex mu;
  std::shared_ptr<Core> core;  // the current run (stopped ones stay with their objects)
  bool running = false;

  // Returns a copy of the pointer taken under mu, so callers can use the run without holding mu
  // and without it being destroyed mid-use.
  std::shared_ptr<Core> Current() const {
    std::lock_guard lock(mu);
    return core;
  }
};

namespace {

// A host always gets both a normal and a flat simulation; the server list has its own Faults,
// apart from either simulation's.
struct HostEntry {
  std::shared_ptr<DaSimulation> normal, flat;
  std::shared_ptr<DaSimulation::State> normalState, flatState;
  std::shared_ptr<Faults> listFaults = std::make_shared<Faults>();
};

// Stops every simulation when the library unloads, before the stand-in's
// threads go.
struct Hosts {
  std::mutex mu;
  std::map<std::u16string, HostEntry> map;
  // Stops both simulations of every host still installed when the static Hosts is destroyed.
  ~Hosts() {
    for (auto& [name, entry] : map) {
      entry.normal->Stop();
      entry.flat->Stop();
    }
  }
};

// Function-local static, built on first use by any of the install, find or inject functions.
Hosts& AllHosts() {
  static Hosts hosts;
  return hosts;
}

// Local host names all map to the empty key, and only ASCII letters are lowercased, so "PLANT-A"
// and "plant-a" share one entry.
std::u16string HostKey(std::u16string_view host) {
  if (kvwin::IsLocalHostName(host)) return u"";
  std::u16string key(host);
  for (auto& c : key)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return key;
}

// The factory holds only a weak_ptr, so the class registry does not keep the State alive; once it
// is gone, activation returns CO_E_SERVER_EXEC_FAILURE.
HRESULT RegisterServer(const std::u16string& host, const std::shared_ptr<DaSimulation::State>& state) {
  kvwin::ClassRegistration reg;
  reg.clsid = state->flat ? CLSID_SimDaFlatServer : CLSID_SimDaServer;
  reg.progId = std::u16string(state->flat ? kSimDaFlatProgId : kSimDaProgId);
  reg.userTypeName = state->flat ? u"Korvane Simulated OPC DA Server (flat)" : u"Korvane Simulated OPC DA Server";
  reg.categories = {CATID_OPCDAServer20};
  std::weak_ptr<DaSimulation::State> weak = state;
  reg.factory = [weak](REFIID riid, void** out) -> HRESULT {
    if (out) *out = nullptr;
    auto st = weak.lock();
    if (!st) return CO_E_SERVER_EXEC_FAILURE;
    {
      std::lock_guard lock(st->faults->mu);
      // A failed activation result is checked before the running flag, so an injected failure
      // shows even on a stopped simulation.
      if (FAILED(st->faults->activation)) return st->faults->activation;
    }
    std::shared_ptr<Core> core;
    {
      std::lock_guard lock(st->mu);
      // The core is copied under the lock and the server is created after it is released, so
      // CreateServer never runs with st->mu held.
      if (!st->running) return CO_E_SERVER_EXEC_FAILURE;
      core = st->core;
    }
    return CreateServer(std::move(core), riid, out);
  };
  return kvwin::RegisterComClass(host, std::move(reg));
}

}  // namespace

// The first call for a host creates and starts both simulations; later calls reuse the entry and
// only register the classes again. A failed server registration returns at once, so the server
// list is not registered, but the entry stays in the map.
HRESULT InstallDaServers(std::u16string_view hostName) {
  std::u16string host = HostKey(hostName);
  Hosts& hosts = AllHosts();
  std::lock_guard lock(hosts.mu);
  auto it = hosts.map.find(host);
  if (it == hosts.map.end()) {
    HostEntry entry;
    for (bool flat : {false, true}) {
      auto state = std::make_shared<DaSimulation::State>();
      state->host = host;
      state->flat = flat;
      auto sim = std::make_shared<DaSimulation>(state);
      sim->Start();
      (flat ? entry.flat : entry.normal) = sim;
      (flat ? entry.flatState : entry.normalState) = state;
    }
    it = hosts.map.emplace(host, std::move(entry)).first;
  }
  HostEntry& entry = it->second;
  for (const auto& state : {entry.normalState, entry.flatState}) {
    HRESULT hr = RegisterServer(host, state);
    if (FAILED(hr)) return hr;
  }
  kvwin::ClassRegistration list;
  list.clsid = CLSID_OpcServerList;
  list.progId = u"OPC.ServerList.1";
  list.userTypeName = u"OpcServerList Class";
  std::shared_ptr<Faults> listFaults = entry.listFaults;
  // The factory captures the host key and the list's Faults by value, so it keeps working from the
  // same Faults that the inject functions change.
  list.factory = [host, listFaults](REFIID riid, void** out) { return CreateServerList(host, listFaults, riid, out); };
  return kvwin::RegisterComClass(host, std::move(list));
}

// Creates system32 under the mapped root and an empty opcenum.exe there; an existing file is left
// as it is.
HRESULT InstallCoreComponents(const std::string& systemRoot) {
  const std::filesystem::path folder = kvwin::MapWindowsPath((systemRoot + "\\system32").c_str());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return E_FAIL;
  const std::filesystem::path enumerator = folder / "opcenum.exe";
  if (std::filesystem::exists(enumerator, ec)) return S_OK;
  std::ofstream file(enumerator);
  return file ? S_OK : E_FAIL;
}

// The entry is moved out under the lock, and unregistration and Stop run after the lock is
// released; unregistration results are ignored.
void UninstallDaServers(std::u16string_view hostName) {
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
  (void)kvwin::UnregisterComClass(host, CLSID_SimDaServer);
  (void)kvwin::UnregisterComClass(host, CLSID_SimDaFlatServer);
  (void)kvwin::UnregisterComClass(host, CLSID_OpcServerList);
  entry.normal->Stop();
  entry.flat->Stop();
}

// Any CLSID other than the two simulated servers, the server list included, yields nullptr.
std::shared_ptr<DaSimulation> FindDaSimulation(std::u16string_view hostName, REFCLSID clsid) {
  Hosts& hosts = AllHosts();
  std::lock_guard lock(hosts.mu);
  auto it = hosts.map.find(HostKey(hostName));
  if (it == hosts.map.end()) return nullptr;
  if (clsid == CLSID_SimDaServer) return it->second.normal;
  if (clsid == CLSID_SimDaFlatServer) return it->second.flat;
  return nullptr;
}

// S_OK removes the error for the method; a host that is not installed is silently ignored.
// hosts.mu is taken before the Faults mutex here, as in the other inject functions.
void InjectServerListError(std::u16string_view hostName, std::string_view method, HRESULT hr) {
  Hosts& hosts = AllHosts();
  std::lock_guard lock(hosts.mu);
  auto it = hosts.map.find(HostKey(hostName));
  if (it == hosts.map.end()) return;
  Faults& f = *it->second.listFaults;
  std::lock_guard flock(f.mu);
  if (hr == S_OK)
    f.errors.erase(std::string(method));
  else
    f.errors[std::string(method)] = hr;
}

// At most one entry per CLSID is kept: an old one is replaced, and S_OK only removes it.
void InjectClassDetailsError(std::u16string_view hostName, REFCLSID clsid, HRESULT hr) {
  Hosts& hosts = AllHosts();
  std::lock_guard lock(hosts.mu);
  auto it = hosts.map.find(HostKey(hostName));
  if (it == hosts.map.end()) return;
  Faults& f = *it->second.listFaults;
  std::lock_guard flock(f.mu);
  std::erase_if(f.classDetails, [&](const auto& e) { return e.first == clsid; });
  if (hr != S_OK) f.classDetails.emplace_back(clsid, hr);
}

// Any value is stored, but only a failed one blocks creation in CreateServerList, so S_OK lets it
// work again.
void FailServerListActivation(std::u16string_view hostName, HRESULT hr) {
  Hosts& hosts = AllHosts();
  std::lock_guard lock(hosts.mu);
  auto it = hosts.map.find(HostKey(hostName));
  if (it == hosts.map.end()) return;
  std::lock_guard flock(it->second.listFaults->mu);
  it->second.listFaults->activation = hr;
}

// ---------------------------------------------------------------------------

DaSimulation::DaSimulation(std::shared_ptr<State> state) : state_(std::move(state)) {}

// running is cleared first, so the factory refuses new servers at once; the stopped core stays in
// the State and is stopped outside the lock.
void DaSimulation::Stop(std::u16string_view reason) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(state_->mu);
    state_->running = false;
    core = state_->core;
  }
  if (core) core->Stop(reason);
}

// A no-op while running. Each start builds a fresh Core sharing the same faults and status, and
// the previous core is stopped only after the lock is released.
void DaSimulation::Start() {
  std::shared_ptr<Core> old;
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) return;
    old = std::move(state_->core);
    state_->core = std::make_shared<Core>(state_->faults, state_->flat, state_->status);
    state_->running = true;
  }
  if (old) old->Stop(u"");
}

bool DaSimulation::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

// Only notifies the current run; running stays true and the factory still creates servers.
void DaSimulation::RequestShutdown(std::u16string_view reason) {
  if (auto core = state_->Current()) core->NotifyShutdown(reason);
}

namespace {
// A value-initialized value removes the key, so InjectError with S_OK or DelayMethod with 0 clears
// the entry.
template <class Map, class Value>
void SetOrClear(Faults& f, Map& map, std::string_view key, Value value) {
  std::lock_guard lock(f.mu);
  if (value == Value{})
    map.erase(std::string(key));
  else
    map[std::string(key)] = value;
}
// Keeps at most one entry per IID: the old one is removed, and a new one is added unless hr is
// S_OK.
void SetIid(Faults& f, std::vector<std::pair<IID, HRESULT>>& list, REFIID iid, HRESULT hr) {
  std::lock_guard lock(f.mu);
  std::erase_if(list, [&](const auto& e) { return e.first == iid; });
  if (hr != S_OK) list.emplace_back(iid, hr);
}
}  // namespace

void DaSimulation::SetInterfaceResult(REFIID iid, HRESULT hr) { SetIid(*state_->faults, state_->faults->interfaces, iid, hr); }
// Read through Faults::AdviseResult; a failed value makes SinkPoint::Advise return it before
// asking the sink for the interface.
void DaSimulation::RefuseAdvise(REFIID iid, HRESULT hr) { SetIid(*state_->faults, state_->faults->advise, iid, hr); }

// Faults::ThrowIfSet throws ServerFault for every method name in this set.
void DaSimulation::ThrowInMethod(std::string_view method, bool raise) {
  Faults& f = *state_->faults;
  std::lock_guard lock(f.mu);
  if (raise)
    f.throwing.insert(std::string(method));
  else
    f.throwing.erase(std::string(method));
}

void DaSimulation::ThrowInQueryInterface(REFIID iid, bool raise) {
  Faults& f = *state_->faults;
  std::lock_guard lock(f.mu);
  std::erase_if(f.throwingInterfaces, [&](const IID& i) { return i == iid; });
  if (raise) f.throwingInterfaces.push_back(iid);
}

// Read by the registered factory before it checks the running flag; S_OK allows activation again.
void DaSimulation::FailActivation(HRESULT hr) {
  std::lock_guard lock(state_->faults->mu);
  state_->faults->activation = hr;
}

void DaSimulation::InjectError(std::string_view method, HRESULT hr) {
  SetOrClear(*state_->faults, state_->faults->errors, method, hr);
}

void DaSimulation::SetItemError(std::u16string_view itemId, HRESULT hr) {
  Faults& f = *state_->faults;
  std::lock_guard lock(f.mu);
  if (hr == S_OK)
    f.items.erase(std::u16string(itemId));
  else
    f.items[std::u16string(itemId)] = hr;
}

void DaSimulation::DelayMethod(std::string_view method, DWORD ms) {
  SetOrClear(*state_->faults, state_->faults->delays, method, ms);
}

// notify_all runs after the lock is released, waking threads waiting on cv so they can see the
// hang set change.
void DaSimulation::HangMethod(std::string_view method, bool hang) {
  Faults& f = *state_->faults;
  {
    std::lock_guard lock(f.mu);
    if (hang)
      f.hangs.insert(std::string(method));
    else
      f.hangs.erase(std::string(method));
  }
  f.cv.notify_all();
}

void DaSimulation::RenameGroupsOnCreate(std::u16string_view suffix) {
  std::lock_guard lock(state_->faults->mu);
  state_->faults->renameSuffix = std::u16string(suffix);
}

void DaSimulation::RejectBrowseToRoot(bool reject) {
  std::lock_guard lock(state_->faults->mu);
  state_->faults->rejectBrowseToRoot = reject;
}

void DaSimulation::SetAsyncDelay(DWORD ms) {
  std::lock_guard lock(state_->faults->mu);
  state_->faults->asyncDelay = ms;
}

// The flag is set under the Faults mutex; the current run, if any, is then kicked.
void DaSimulation::HoldAsync(bool hold) {
  {
    std::lock_guard lock(state_->faults->mu);
    state_->faults->holdAsync = hold;
  }
  if (auto core = state_->Current()) core->Kick();
}

// Resets every injected fault, but not the call log or the callback counters. The notification
// wakes threads waiting on cv, and the kick goes to the current run.
void DaSimulation::ClearFaults() {
  Faults& f = *state_->faults;
  {
    std::lock_guard lock(f.mu);
    f.errors.clear();
    f.delays.clear();
    f.hangs.clear();
    f.throwing.clear();
    f.interfaces.clear();
    f.throwingInterfaces.clear();
    f.advise.clear();
    f.items.clear();
    f.activation = S_OK;
    f.renameSuffix.clear();
    f.asyncDelay = 0;
    f.holdAsync = false;
    f.rejectBrowseToRoot = false;
  }
  f.cv.notify_all();
  if (auto core = state_->Current()) core->Kick();
}

namespace {
// Status is shared with the current run, so a change is made under that run's mutex; with no run,
// it is made without a lock.
template <class Fn>
void WithStatus(DaSimulation::State& st, Fn fn) {
  auto core = st.Current();
  if (core) {
    std::lock_guard lock(core->mu);
    fn(*st.status);
  } else {
    fn(*st.status);
  }
}
}  // namespace

void DaSimulation::SetServerState(OPCSERVERSTATE s) {
  WithStatus(*state_, [s](Status& st) { st.state = s; });
}
void DaSimulation::SetVendorInfo(std::u16string_view vendor) {
  WithStatus(*state_, [vendor](Status& st) { st.vendor = std::u16string(vendor); });
}
void DaSimulation::SetVersion(WORD major, WORD minor, WORD build) {
  WithStatus(*state_, [=](Status& st) {
    st.major = major;
    st.minor = minor;
    st.build = build;
  });
}
void DaSimulation::SetBandwidth(DWORD bandwidth) {
  WithStatus(*state_, [bandwidth](Status& st) { st.bandwidth = bandwidth; });
}
void DaSimulation::SetScanRate(FLOAT ms) {
  WithStatus(*state_, [ms](Status& st) { st.scanRate = ms; });
}

// The item's timestamp is set to now along with the quality; the kick comes after the lock is
// released.
HRESULT DaSimulation::SetItemQuality(std::u16string_view itemId, WORD quality) {
  auto core = state_->Current();
  if (!core) return E_FAIL;
  {
    std::lock_guard lock(core->mu);
    Item* item = core->space.Find(itemId);
    if (!item) return OPC_E_UNKNOWNITEMID;
    item->quality = quality;
    item->stamp = NowUtc();
  }
  core->Kick();
  return S_OK;
}

// Only items whose source is Register can be set here, others get OPC_E_BADRIGHTS; the run is
// kicked even when Write fails.
HRESULT DaSimulation::SetItemValue(std::u16string_view itemId, const VARIANT& value) {
  auto core = state_->Current();
  if (!core) return E_FAIL;
  HRESULT hr;
  {
    std::lock_guard lock(core->mu);
    Item* item = core->space.Find(itemId);
    if (!item) return OPC_E_UNKNOWNITEMID;
    if (item->source != Source::Register) return OPC_E_BADRIGHTS;
    hr = core->space.Write(*item, value, NowUtc());
  }
  core->Kick();
  return hr;
}

// value is initialized before any failure return, so the caller can always clear it; quality is
// left untouched on failure, and the sample's timestamp is discarded.
HRESULT DaSimulation::GetItemValue(std::u16string_view itemId, VARIANT* value, WORD* quality) {
  if (!value || !quality) return E_POINTER;
  VariantInit(value);
  auto core = state_->Current();
  if (!core) return E_FAIL;
  std::lock_guard lock(core->mu);
  Item* item = core->space.Find(itemId);
  if (!item) return OPC_E_UNKNOWNITEMID;
  FILETIME stamp;
  core->space.Sample(*item, NowUtc(), value, quality, &stamp);
  return S_OK;
}

// Counts only the current run's servers; servers of stopped runs are not included.
std::size_t DaSimulation::ConnectionCount() const {
  auto core = state_->Current();
  if (!core) return 0;
  std::lock_guard lock(core->mu);
  return core->servers.size();
}

std::vector<DaSimulation::Call> DaSimulation::Calls() const {
  std::lock_guard lock(state_->faults->mu);
  return {state_->faults->calls.begin(), state_->faults->calls.end()};
}

// These counters are read without a lock, and they count across runs because all runs share the
// same Faults.
std::uint64_t DaSimulation::UndeliveredCallbacks() const { return state_->faults->undelivered.load(); }
std::uint64_t DaSimulation::FailedCallbacks() const { return state_->faults->failedCallbacks.load(); }
std::uint64_t DaSimulation::DataChangeItems() const { return state_->faults->dataChangeItems.load(); }

void DaSimulation::ClearCalls() {
  std::lock_guard lock(state_->faults->mu);
  state_->faults->calls.clear();
}

std::size_t DaSimulation::GroupCount() const {
  auto core = state_->Current();
  if (!core) return 0;
  std::lock_guard lock(core->mu);
  return core->groups.size();
}

}  // namespace kvsim
