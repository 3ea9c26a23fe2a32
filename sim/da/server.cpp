/*
 * Implements the per-client server object of a simulated OPC DA server: group creation and
 * removal, status, locale and error text, address-space browsing, item properties, public groups,
 * a shutdown connection point and a stub IPersistFile. Nearly every interface method first passes
 * through Gate, which asks the shared Core to admit the call, applies the core's fault settings
 * for that method name and checks the caller's apartment. The browse position, locale, client
 * name, private group map and public connection set are all guarded by the shared core_->mu.
 * Groups are removed by unlisting them under that lock and then releasing them after it is
 * dropped. CreateServer builds the object, queries the requested interface and then drops the
 * construction reference.
 */
#include "server.h"

#include <algorithm>

#include "group.h"

namespace kvsim::da {

namespace {

// Each enumerator holds a reference on every group it lists.
class EnumUnknown final : public kvwin::Enumerator<EnumUnknown, IEnumUnknown, IID_IEnumUnknown, ComRef<IUnknown>> {
 public:
  explicit EnumUnknown(const std::vector<IUnknown*>& items) : Enumerator({items.begin(), items.end()}, 0) {}
  // Each returned pointer gets its own AddRef, so the caller owns one reference per fetched item;
  // the conversion always succeeds.
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    return NextInto(
        celt, out, fetched,
        [](const ComRef<IUnknown>& item, IUnknown*& e) {
          e = item.get();
          e->AddRef();
          return true;
        },
        [](IUnknown*&) {});
  }
};

// Only exact entries of kLocales count, so the default locale constants are not matched here;
// GetErrorString accepts them separately and SetLocaleID maps them to 1033 first.
bool KnownLocale(LCID lcid) {
  return std::find(std::begin(kLocales), std::end(kLocales), lcid) != std::end(kLocales);
}

struct Property {
  DWORD id;
  const char16_t* description;
  VARTYPE vt;
};

// Builds the list in a fixed order: seven properties always, then units only if the item has
// units, the description always, and high/low EU only for analog items. A non-analog item without
// units gets 8 entries; an analog item with units gets 11. GetItemProperties uses this list to
// decide which ids are valid.
std::vector<Property> PropertiesOf(const Item& item) {
  std::vector<Property> props = {
      {OPC_PROP_CDT, u"Item Canonical DataType", VT_I2}, {OPC_PROP_VALUE, u"Item Value", item.vt},
      {OPC_PROP_QUALITY, u"Item Quality", VT_I2},        {OPC_PROP_TIME, u"Item Timestamp", VT_DATE},
      {OPC_PROP_RIGHTS, u"Item Access Rights", VT_I4},   {OPC_PROP_SCANRATE, u"Server Scan Rate", VT_R4},
      {OPC_PROP_EUTYPE, u"Item EU Type", VT_I4},
  };
  if (!item.units.empty()) props.push_back({OPC_PROP_UNIT, u"EU Units", VT_BSTR});
  props.push_back({OPC_PROP_DESC, u"Item Description", VT_BSTR});
  if (item.analog) {
    props.push_back({OPC_PROP_HIEU, u"High EU", VT_R8});
    props.push_back({OPC_PROP_LOEU, u"Low EU", VT_R8});
  }
  return props;
}

// Depth-first: a branch's own leaves come before the leaves of its sub-branches, and the recursion
// is as deep as the tree.
void CollectLeaves(const Branch& b, std::vector<const Item*>* out) {
  for (const Item* i : b.leaves) out->push_back(i);
  for (const auto& c : b.branches) CollectLeaves(*c, out);
}

}  // namespace

// Browsing starts at the root, and the server is registered in core_->servers under the lock.
// refs_ starts at 1; that construction reference is the one CreateServer drops.
Server::Server(std::shared_ptr<Core> core)
    : core_(std::move(core)), home_(kvwin::CurrentApartment()), shutdown_(new SinkPoint(IID_IOPCShutdown, core_->faults), false) {
  std::lock_guard lock(core_->mu);
  position_ = core_->space.Root();
  core_->servers.insert(this);
}

// Private groups are detached without force and unlisted under the lock. Any group that still
// names this server as owner gets a null owner, so no group keeps a pointer to the destroyed
// server. The groups are released only after the lock is dropped, so teardown triggered by a final
// release runs without core_->mu held.
Server::~Server() {
  std::vector<Group*> owned;
  {
    std::lock_guard lock(core_->mu);
    core_->servers.erase(this);
    // A client that goes away takes its private groups with it.
    for (auto& [h, g] : groups_) {
      g->Detach(false);
      owned.push_back(g);
    }
    groups_.clear();
    for (auto& [h, g] : core_->groups)
      if (g->owner == this) g->owner = nullptr;
  }
  for (Group* g : owned) g->Release();
  shutdown_->Close();
}

HRESULT Server::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The fault hooks run before any interface is matched, so an interface fault configured for a
  // given IID makes the request fail even for an interface this object implements.
  core_->faults->ThrowIfSet(riid);
  HRESULT fault = core_->faults->InterfaceResult(riid);
  if (FAILED(fault)) return fault;
  // IUnknown and IOPCServer share one pointer, and IPersist resolves through IPersistFile, so
  // every request for the same interface returns the same address.
  if (riid == IID_IUnknown || riid == IID_IOPCServer)
    *ppv = static_cast<IOPCServer*>(this);
  else if (riid == IID_IOPCCommon)
    *ppv = static_cast<IOPCCommon*>(this);
  else if (riid == IID_IOPCBrowseServerAddressSpace)
    *ppv = static_cast<IOPCBrowseServerAddressSpace*>(this);
  else if (riid == IID_IConnectionPointContainer)
    *ppv = static_cast<IConnectionPointContainer*>(this);
  else if (riid == IID_IOPCItemProperties)
    *ppv = static_cast<IOPCItemProperties*>(this);
  else if (riid == IID_IOPCServerPublicGroups)
    *ppv = static_cast<IOPCServerPublicGroups*>(this);
  else if (riid == IID_IPersistFile || riid == IID_IPersist)
    *ppv = static_cast<IPersistFile*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG Server::AddRef() { return ++refs_; }

ULONG Server::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// Enter runs first. The fault check for the method name is skipped only when the core is stopped,
// so it also runs when Enter refuses the call. Any result from Enter other than S_OK, even a
// success code, is returned to the caller, and the apartment check runs only after S_OK.
HRESULT Server::Gate(std::string_view method) {
  HRESULT hr = core_->Enter(method);
  if (!core_->Stopped()) core_->faults->ThrowIfSet(method);
  if (hr != S_OK) return hr;
  return kvwin::CheckCallerApartment(home_);
}

// Only this server's private groups are checked; public groups and other servers' groups never
// clash. Passing the group being renamed as except lets it keep its own name.
bool Server::NameTaken(std::u16string_view name, const Group* except) const {
  for (const auto& [h, g] : groups_)
    if (g != except && g->name == name) return true;
  return false;
}

// An existing entry with the same server handle is overwritten.
void Server::Adopt(Group* group) { groups_[group->hServer] = group; }

// The handle moves from the private map to the connection set, so GetStatus and the connection
// scopes of CreateGroupEnumerator still count the group for this server.
void Server::MakePublic(Group* group) {
  groups_.erase(group->hServer);
  publicConnections_.insert(group->hServer);
}

// Returns the first free name in the order Group1, Group2, and so on. With Group1 and Group3
// taken, the result is Group2. The caller must hold core_->mu because NameTaken reads groups_.
std::u16string Server::UniqueName() const {
  for (unsigned n = 1;; ++n) {
    std::u16string name = Widen("Group" + std::to_string(n));
    if (!NameTaken(name, nullptr)) return name;
  }
}

// ---------------------------------------------------------------------------
// IOPCServer

HRESULT Server::AddGroup(LPCWSTR name, BOOL active, DWORD requestedRate, OPCHANDLE hClientGroup, LONG* timeBias,
                         FLOAT* deadband, DWORD lcid, OPCHANDLE* hServerGroup, DWORD* revisedRate, REFIID riid,
                         LPUNKNOWN* group) {
  // The output is cleared before validation, so a caller that passes group sees null on every
  // failure.
  if (group) *group = nullptr;
  if (!group || !hServerGroup || !revisedRate) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCServer::AddGroup");
  if (hr != S_OK) return hr;
  // The negated comparison also rejects NaN. For example, -1 and 100.5 fail, while 0 and 100 pass.
  if (deadband && (!(*deadband >= 0.0f) || *deadband > 100.0f)) return E_INVALIDARG;
  std::u16string suffix;
  {
    // The rename suffix is read under the fault lock and before core_->mu is taken, so this method
    // never holds the two locks together.
    std::lock_guard f(core_->faults->mu);
    suffix = core_->faults->renameSuffix;
  }
  Group* created = nullptr;
  bool refused = false;
  DWORD revised = ReviseRate(requestedRate);
  {
    std::lock_guard lock(core_->mu);
    // A null or empty name gets a generated name. The suffix is appended afterwards, so the
    // duplicate check below applies to the final name.
    std::u16string groupName = name && *name ? std::u16string(name) : UniqueName();
    groupName += suffix;
    if (NameTaken(groupName, nullptr)) return OPC_E_DUPLICATENAME;
    created = new Group(core_, this, groupName, hClientGroup, revised, active, timeBias ? *timeBias : 0,
                        deadband ? *deadband : 0.0f, lcid);
    // The new group already holds this server as its owner. If it does not support riid, it is
    // never listed and is released after the lock is dropped.
    if (FAILED(created->QueryInterface(riid, reinterpret_cast<void**>(group)))) {
      refused = true;
    } else {
      groups_[created->hServer] = created;  // keeps the creation reference
      *hServerGroup = created->hServer;
      *revisedRate = revised;
    }
  }
  if (refused) {
    // This drops the only reference to the group, which was never published.
    created->Release();
    return E_NOINTERFACE;
  }
  core_->Kick();
  // Example: a requested rate of 150 revised to 200 gives OPC_S_UNSUPPORTEDRATE. A request of 0
  // always gives S_OK, whatever rate was chosen.
  return revised != requestedRate && requestedRate != 0 ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT Server::GetErrorString(HRESULT error, LCID locale, LPWSTR* text) {
  if (!text) return E_INVALIDARG;
  *text = nullptr;
  HRESULT hr = Gate("IOPCServer::GetErrorString");
  if (hr != S_OK) return hr;
  // Besides the listed locales, 0 and the two default constants are accepted. The locale does not
  // otherwise affect the text.
  if (!KnownLocale(locale) && locale != 0 && locale != LOCALE_SYSTEM_DEFAULT && locale != LOCALE_USER_DEFAULT)
    return E_INVALIDARG;
  std::u16string message = ErrorText(error);
  // An empty text means ErrorText has no message for this code, which is reported as E_INVALIDARG.
  if (message.empty()) return E_INVALIDARG;
  *text = TaskString(message);
  return *text ? S_OK : E_OUTOFMEMORY;
}

// Only private groups are searched, so a public group is not found here even if this server is
// connected to it. The first group with a matching name answers, and its QueryInterface adds the
// caller's reference.
HRESULT Server::GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) {
  if (!group) return E_INVALIDARG;
  *group = nullptr;
  if (!name) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCServer::GetGroupByName");
  if (hr != S_OK) return hr;
  std::lock_guard lock(core_->mu);
  for (auto& [h, g] : groups_)
    if (g->name == name) return g->QueryInterface(riid, reinterpret_cast<void**>(group));
  return E_INVALIDARG;
}

HRESULT Server::GetStatus(OPCSERVERSTATUS** status) {
  if (!status) return E_INVALIDARG;
  *status = nullptr;
  HRESULT hr = Gate("IOPCServer::GetStatus");
  if (hr != S_OK) return hr;
  // The struct is allocated before the lock is taken. If the vendor string cannot be allocated,
  // the struct is freed again so nothing leaks.
  auto* s = TaskArray<OPCSERVERSTATUS>(1);
  if (!s) return E_OUTOFMEMORY;
  std::lock_guard lock(core_->mu);
  const Status& st = *core_->status;
  s->szVendorInfo = TaskString(st.vendor);
  if (!s->szVendorInfo) {
    CoTaskMemFree(s);
    return E_OUTOFMEMORY;
  }
  s->ftStartTime = core_->startTime;
  s->ftCurrentTime = NowUtc();
  s->ftLastUpdateTime = lastUpdate;
  s->dwServerState = st.state;
  // Counts the private groups plus each connected public handle that is still in
  // core_->publicGroups. Example: 2 private groups and 3 connections, one of whose groups has been
  // removed, gives 4.
  DWORD count = DWORD(groups_.size());
  for (OPCHANDLE h : publicConnections_)
    for (auto& [name, g] : core_->publicGroups)
      if (g->hServer == h) ++count;
  s->dwGroupCount = count;
  s->dwBandWidth = st.bandwidth;
  s->wMajorVersion = st.major;
  s->wMinorVersion = st.minor;
  s->wBuildNumber = st.build;
  *status = s;
  return S_OK;
}

HRESULT Server::RemoveGroup(OPCHANDLE hServerGroup, BOOL force) {
  // Runs under core_->mu inside Remove. A handle that belongs to a public group gives
  // OPC_E_PUBLIC, so public groups can only be removed through RemovePublicGroup.
  return Remove("IOPCServer::RemoveGroup", force, [this, hServerGroup](Group** removed) {
    auto it = groups_.find(hServerGroup);
    if (it == groups_.end()) {
      for (auto& [name, g] : core_->publicGroups)
        if (g->hServer == hServerGroup) return OPC_E_PUBLIC;
      return E_INVALIDARG;
    }
    *removed = it->second;
    groups_.erase(it);
    return S_OK;
  });
}

HRESULT Server::Remove(std::string_view method, BOOL force, const std::function<HRESULT(Group**)>& take) {
  HRESULT hr = Gate(method);
  if (hr != S_OK) return hr;
  Group* removed = nullptr;
  bool inUse = false;
  {
    std::lock_guard lock(core_->mu);
    hr = take(&removed);
    if (hr != S_OK) return hr;
    // The list's own reference counts as one, so more than one means some client still holds the
    // group. This is measured before Detach and before the list's reference is released.
    inUse = removed->Refs() > 1;
    removed->Detach(force != FALSE);
  }
  removed->Release();
  // The group is unlisted and detached even when OPC_S_INUSE is returned.
  return inUse && !force ? OPC_S_INUSE : S_OK;
}

HRESULT Server::CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN* enumerator) {
  if (!enumerator) return E_INVALIDARG;
  *enumerator = nullptr;
  HRESULT hr = Gate("IOPCServer::CreateGroupEnumerator");
  if (hr != S_OK) return hr;
  // Relies on the scope enumerators being contiguous, from the private-connections value up to
  // OPC_ENUM_ALL.
  if (scope < OPC_ENUM_PRIVATE_CONNECTIONS || scope > OPC_ENUM_ALL) return E_INVALIDARG;
  if (riid != IID_IEnumString && riid != IID_IEnumUnknown) return E_NOINTERFACE;
  std::vector<Group*> found;
  {
    std::lock_guard lock(core_->mu);
    // Every private group counts as a connection, so both the private and the connection scopes
    // include all of them. Public groups are all included for PUBLIC and ALL, but only the ones
    // this server opened by name for the two connection scopes.
    bool priv = scope == OPC_ENUM_PRIVATE || scope == OPC_ENUM_PRIVATE_CONNECTIONS || scope == OPC_ENUM_ALL ||
                scope == OPC_ENUM_ALL_CONNECTIONS;
    bool allPublic = scope == OPC_ENUM_PUBLIC || scope == OPC_ENUM_ALL;
    bool connectedPublic = scope == OPC_ENUM_PUBLIC_CONNECTIONS || scope == OPC_ENUM_ALL_CONNECTIONS;
    if (priv)
      for (auto& [h, g] : groups_) found.push_back(g);
    for (auto& [name, g] : core_->publicGroups)
      if (allPublic || (connectedPublic && publicConnections_.count(g->hServer))) found.push_back(g);
    // The references taken under the lock keep each group alive after the lock is dropped.
    for (Group* g : found) g->AddRef();
  }
  std::vector<std::u16string> names;
  std::vector<IUnknown*> unknowns;
  for (Group* g : found) {
    {
      // Each name is read under the lock because group names are shared state guarded by
      // core_->mu.
      std::lock_guard lock(core_->mu);
      names.push_back(g->name);
    }
    unknowns.push_back(static_cast<IOPCGroupStateMgt*>(g));
  }
  if (riid == IID_IEnumString) {
    IEnumString* e = nullptr;
    hr = kvwin::CreateEnumString(names, &e);
    *enumerator = e;
  } else {
    *enumerator = new EnumUnknown(unknowns);
    hr = S_OK;
  }
  // The temporary references are dropped after the enumerator is built. S_FALSE still hands back a
  // valid, empty enumerator.
  for (Group* g : found) g->Release();
  if (FAILED(hr)) return hr;
  return found.empty() ? S_FALSE : S_OK;
}

// ---------------------------------------------------------------------------
// IOPCCommon

HRESULT Server::SetLocaleID(LCID lcid) {
  HRESULT hr = Gate("IOPCCommon::SetLocaleID");
  if (hr != S_OK) return hr;
  // The default constants become 1033 before validation, so lcid_ never stores a default constant.
  if (lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_USER_DEFAULT) lcid = 1033;
  if (!KnownLocale(lcid)) return E_INVALIDARG;
  std::lock_guard lock(core_->mu);
  lcid_ = lcid;
  return S_OK;
}

// Unlike most methods here, the output is not cleared when Gate refuses the call.
HRESULT Server::GetLocaleID(LCID* lcid) {
  if (!lcid) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCCommon::GetLocaleID");
  if (hr != S_OK) return hr;
  std::lock_guard lock(core_->mu);
  *lcid = lcid_;
  return S_OK;
}

HRESULT Server::QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) {
  if (!count || !lcids) return E_INVALIDARG;
  *count = 0;
  *lcids = nullptr;
  HRESULT hr = Gate("IOPCCommon::QueryAvailableLocaleIDs");
  if (hr != S_OK) return hr;
  // The caller owns the array and frees it with CoTaskMemFree.
  auto* out = TaskArray<LCID>(std::size(kLocales));
  if (!out) return E_OUTOFMEMORY;
  std::copy(std::begin(kLocales), std::end(kLocales), out);
  *count = DWORD(std::size(kLocales));
  *lcids = out;
  return S_OK;
}

// Unlike the IOPCServer overload, this overload takes no locale.
HRESULT Server::GetErrorString(HRESULT error, LPWSTR* text) {
  if (!text) return E_INVALIDARG;
  *text = nullptr;
  HRESULT hr = Gate("IOPCCommon::GetErrorString");
  if (hr != S_OK) return hr;
  std::u16string message = ErrorText(error);
  if (message.empty()) return E_INVALIDARG;
  *text = TaskString(message);
  return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT Server::SetClientName(LPCWSTR name) {
  HRESULT hr = Gate("IOPCCommon::SetClientName");
  if (hr != S_OK) return hr;
  std::lock_guard lock(core_->mu);
  // A null name is stored as an empty string.
  clientName_ = name ? name : u"";
  return S_OK;
}

// ---------------------------------------------------------------------------
// Browsing

HRESULT Server::QueryOrganization(OPCNAMESPACETYPE* type) {
  if (!type) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCBrowseServerAddressSpace::QueryOrganization");
  if (hr != S_OK) return hr;
  *type = core_->flat ? OPC_NS_FLAT : OPC_NS_HIERARCHIAL;
  return S_OK;
}

HRESULT Server::ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) {
  HRESULT hr = Gate("IOPCBrowseServerAddressSpace::ChangeBrowsePosition");
  if (hr != S_OK) return hr;
  // In a flat namespace, every direction fails with E_FAIL.
  if (core_->flat) return E_FAIL;
  bool rejectRoot;
  {
    std::lock_guard f(core_->faults->mu);
    rejectRoot = core_->faults->rejectBrowseToRoot;
  }
  std::lock_guard lock(core_->mu);
  switch (direction) {
    case OPC_BROWSE_UP:
      // Moving up from the root fails because the root has no parent.
      if (!position_->parent) return E_FAIL;
      position_ = position_->parent;
      return S_OK;
    case OPC_BROWSE_DOWN:
      if (!name || !*name) return E_INVALIDARG;
      // DOWN matches only direct child branches by short name. Leaves and deeper branches are not
      // reachable this way.
      for (auto& b : position_->branches)
        if (b->name == name) {
          position_ = b.get();
          return S_OK;
        }
      return E_INVALIDARG;
    case OPC_BROWSE_TO: {
      // A null or empty name is passed to FindBranch as empty, unless the fault setting rejects
      // it.
      if (rejectRoot && (!name || !*name)) return E_INVALIDARG;
      Branch* b = core_->space.FindBranch(name ? name : u"");
      if (!b) return E_INVALIDARG;
      position_ = b;
      return S_OK;
    }
  }
  // Reached only for a direction value outside the three cases.
  return E_INVALIDARG;
}

HRESULT Server::BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE dataTypeFilter, DWORD accessFilter,
                                 LPENUMSTRING* names) {
  if (!names) return E_INVALIDARG;
  *names = nullptr;
  HRESULT hr = Gate("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
  if (hr != S_OK) return hr;
  if (type != OPC_BRANCH && type != OPC_LEAF && type != OPC_FLAT) return E_INVALIDARG;
  std::u16string_view pattern = filter ? filter : u"";
  if (!ValidFilter(pattern)) return OPC_E_INVALIDFILTER;
  // VT_EMPTY disables the type filter. The access filter requires every requested bit: a filter of
  // 0 passes every item, and a readable|writable filter rejects a read-only item.
  auto leafMatches = [&](const Item& item, std::u16string_view text) {
    if (dataTypeFilter != VT_EMPTY && item.vt != dataTypeFilter) return false;
    if ((item.access & accessFilter) != accessFilter) return false;
    return MatchFilter(text, pattern);
  };
  std::vector<std::u16string> list;
  {
    std::lock_guard lock(core_->mu);
    // OPC_FLAT, or any type in a flat namespace, lists full item ids from the whole subtree. That
    // subtree starts at the root when the namespace is flat, and at the current position
    // otherwise. In a flat namespace, OPC_BRANCH yields an empty list.
    if (core_->flat || type == OPC_FLAT) {
      if (!(core_->flat && type == OPC_BRANCH)) {
        std::vector<const Item*> leaves;
        CollectLeaves(core_->flat ? *core_->space.Root() : *position_, &leaves);
        for (const Item* i : leaves)
          if (leafMatches(*i, i->id)) list.push_back(i->id);
      }
    } else if (type == OPC_BRANCH) {
      // Branches are matched by name filter only. The type and access filters apply to leaves
      // alone.
      for (auto& b : position_->branches)
        if (MatchFilter(b->name, pattern)) list.push_back(b->name);
    } else {
      // Leaves directly under the position are listed by short name, not by full id.
      for (const Item* i : position_->leaves)
        if (leafMatches(*i, i->name)) list.push_back(i->name);
    }
  }
  bool empty = list.empty();
  // The enumerator is created even for an empty list. S_FALSE marks that case.
  hr = kvwin::CreateEnumString(list, names);
  if (FAILED(hr)) return hr;
  return empty ? S_FALSE : S_OK;
}

HRESULT Server::GetItemID(LPWSTR itemDataId, LPWSTR* itemId) {
  if (!itemId) return E_INVALIDARG;
  *itemId = nullptr;
  HRESULT hr = Gate("IOPCBrowseServerAddressSpace::GetItemID");
  if (hr != S_OK) return hr;
  std::u16string_view name = itemDataId ? itemDataId : u"";
  std::u16string id;
  {
    std::lock_guard lock(core_->mu);
    // In a hierarchical space, an empty name gives the current position's id. A direct child's
    // name gives that child's id; if a leaf and a branch share a name, the leaf wins because it is
    // checked last.
    if (!core_->flat) {
      if (name.empty()) id = position_->id;
      for (auto& b : position_->branches)
        if (b->name == name) id = b->id;
      for (const Item* i : position_->leaves)
        if (i->name == name) id = i->id;
    }
    // Otherwise the name is accepted unchanged if it is a full item id, or, in a hierarchical
    // space, a full branch id.
    if (id.empty() && (core_->space.Find(name) || (!core_->flat && !name.empty() && core_->space.FindBranch(name))))
      id = std::u16string(name);
    // An empty id is allowed only when a hierarchical browse asks for the current position, whose
    // id may itself be empty.
    if (id.empty() && !(name.empty() && !core_->flat)) return E_INVALIDARG;
  }
  *itemId = TaskString(id);
  return *itemId ? S_OK : E_OUTOFMEMORY;
}

// This method is not gated and always reports E_NOTIMPL.
HRESULT Server::BrowseAccessPaths(LPCWSTR, LPENUMSTRING* paths) {
  if (paths) *paths = nullptr;
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------
// Connection points

HRESULT Server::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

HRESULT Server::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = Gate("IConnectionPointContainer::FindConnectionPoint");
  if (hr != S_OK) return hr;
  if (riid != IID_IOPCShutdown) return CONNECT_E_NOCONNECTION;
  // Every successful call hands out a new reference to the same shutdown point.
  shutdown_->AddRef();
  *out = shutdown_.get();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Item properties

HRESULT Server::QueryAvailableProperties(LPWSTR itemId, DWORD* count, DWORD** ids, LPWSTR** descriptions,
                                         VARTYPE** types) {
  if (!count || !ids || !descriptions || !types) return E_INVALIDARG;
  *count = 0;
  *ids = nullptr;
  *descriptions = nullptr;
  *types = nullptr;
  HRESULT hr = Gate("IOPCItemProperties::QueryAvailableProperties");
  if (hr != S_OK) return hr;
  // An empty or null id gives OPC_E_INVALIDITEMID, while an id that is not found gives
  // OPC_E_UNKNOWNITEMID.
  if (!itemId || !*itemId) return OPC_E_INVALIDITEMID;
  std::vector<Property> props;
  {
    std::lock_guard lock(core_->mu);
    Item* item = core_->space.Find(itemId);
    if (!item) {
      // A branch is a valid id without properties.
      if (!core_->flat && core_->space.FindBranch(itemId)) return S_OK;
      return OPC_E_UNKNOWNITEMID;
    }
    props = PropertiesOf(*item);
  }
  // The arrays are built from the copied list after the lock is dropped. Any failed allocation
  // returns E_OUTOFMEMORY, and the outputs stay null and zero.
  std::size_t n = props.size();
  auto* outIds = TaskArray<DWORD>(n);
  auto* outDesc = TaskArray<LPWSTR>(n);
  auto* outTypes = TaskArray<VARTYPE>(n);
  bool ok = outIds && outDesc && outTypes;
  for (std::size_t i = 0; ok && i < n; ++i) {
    outIds[i] = props[i].id;
    outTypes[i] = props[i].vt;
    ok = (outDesc[i] = TaskString(props[i].description)) != nullptr;
  }
  if (!ok) {
    for (std::size_t i = 0; outDesc && i < n; ++i) CoTaskMemFree(outDesc[i]);
    CoTaskMemFree(outIds);
    CoTaskMemFree(outDesc);
    CoTaskMemFree(outTypes);
    return E_OUTOFMEMORY;
  }
  *count = DWORD(n);
  *ids = outIds;
  *descriptions = outDesc;
  *types = outTypes;
  return S_OK;
}

HRESULT Server::GetItemProperties(LPWSTR itemId, DWORD count, DWORD* propertyIds, VARIANT** values,
                                  HRESULT** errors) {
  if (!values || !errors) return E_INVALIDARG;
  *values = nullptr;
  *errors = nullptr;
  // The outputs are cleared before this check, and a count of 0 counts as invalid input.
  if (!count || !propertyIds) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCItemProperties::GetItemProperties");
  if (hr != S_OK) return hr;
  if (!itemId || !*itemId) return OPC_E_INVALIDITEMID;
  // The arrays are allocated before the lock is taken and freed again if the item is unknown.
  auto* vals = TaskArray<VARIANT>(count);
  auto* errs = TaskArray<HRESULT>(count);
  if (!vals || !errs) {
    CoTaskMemFree(vals);
    CoTaskMemFree(errs);
    return E_OUTOFMEMORY;
  }
  bool anyFailed = false;
  {
    std::lock_guard lock(core_->mu);
    Item* item = core_->space.Find(itemId);
    if (!item) {
      CoTaskMemFree(vals);
      CoTaskMemFree(errs);
      return OPC_E_UNKNOWNITEMID;
    }
    auto props = PropertiesOf(*item);
    FILETIME now = NowUtc();
    Var sample;
    WORD quality;
    FILETIME stamp;
    // A single sample supplies the value, quality and timestamp, so all three describe the same
    // moment.
    core_->space.Sample(*item, now, &sample.v, &quality, &stamp);
    for (DWORD i = 0; i < count; ++i) {
      VARIANT& v = vals[i];
      VariantInit(&v);
      DWORD id = propertyIds[i];
      // An id is valid only if PropertiesOf lists it for this item. For example, requesting High
      // EU on a non-analog item gives OPC_E_INVALID_PID.
      bool listed = std::any_of(props.begin(), props.end(), [id](const Property& p) { return p.id == id; });
      errs[i] = S_OK;
      if (!listed) {
        errs[i] = OPC_E_INVALID_PID;
      } else if (id == OPC_PROP_CDT) {
        v.vt = VT_I2;
        v.iVal = SHORT(item->vt);
      } else if (id == OPC_PROP_VALUE) {
        // A failing value is checked in this order: an injected item fault first, then missing
        // read access, then failRead. Quality and timestamp are still returned when the value
        // fails.
        HRESULT fault = core_->faults->ItemResult(item->id);
        if (FAILED(fault)) errs[i] = fault;
        else if (!(item->access & OPC_READABLE)) errs[i] = OPC_E_BADRIGHTS;
        else if (item->failRead) errs[i] = E_FAIL;
        else VariantCopy(&v, &sample.v);
      } else if (id == OPC_PROP_QUALITY) {
        v.vt = VT_I2;
        v.iVal = SHORT(quality);
      } else if (id == OPC_PROP_TIME) {
        v.vt = VT_DATE;
        v.date = FileTimeToDate(stamp);
      } else if (id == OPC_PROP_RIGHTS) {
        v.vt = VT_I4;
        v.lVal = LONG(item->access);
      } else if (id == OPC_PROP_SCANRATE) {
        v.vt = VT_R4;
        v.fltVal = core_->status->scanRate;
      } else if (id == OPC_PROP_EUTYPE) {
        v.vt = VT_I4;
        v.lVal = item->analog ? OPC_ANALOG : OPC_NOENUM;
      } else if (id == OPC_PROP_UNIT || id == OPC_PROP_DESC) {
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString((id == OPC_PROP_UNIT ? item->units : item->description).c_str());
      } else if (id == OPC_PROP_HIEU || id == OPC_PROP_LOEU) {
        v.vt = VT_R8;
        v.dblVal = id == OPC_PROP_HIEU ? item->euHigh : item->euLow;
      }
      anyFailed |= FAILED(errs[i]);
    }
  }
  *values = vals;
  *errors = errs;
  // When some entries fail, the arrays are still returned with per-entry errors, and the method
  // returns S_FALSE.
  return anyFailed ? S_FALSE : S_OK;
}

HRESULT Server::LookupItemIDs(LPWSTR itemId, DWORD count, DWORD* propertyIds, LPWSTR** newItemIds,
                              HRESULT** errors) {
  if (!newItemIds || !errors) return E_INVALIDARG;
  *newItemIds = nullptr;
  *errors = nullptr;
  if (!count || !propertyIds) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCItemProperties::LookupItemIDs");
  if (hr != S_OK) return hr;
  if (!itemId || !*itemId) return OPC_E_INVALIDITEMID;
  {
    std::lock_guard lock(core_->mu);
    // The item must exist before any arrays are allocated.
    if (!core_->space.Find(itemId)) return OPC_E_UNKNOWNITEMID;
  }
  auto* ids = TaskArray<LPWSTR>(count);
  auto* errs = TaskArray<HRESULT>(count);
  if (!ids || !errs) {
    CoTaskMemFree(ids);
    CoTaskMemFree(errs);
    return E_OUTOFMEMORY;
  }
  // No property of these items is an item of its own (properties 1 to 6
  // never are): every id has no item id.
  for (DWORD i = 0; i < count; ++i) errs[i] = OPC_E_INVALID_PID;
  *newItemIds = ids;
  *errors = errs;
  // Every entry fails, so a successful call always ends in S_FALSE.
  return S_FALSE;
}

// ---------------------------------------------------------------------------
// Public groups

HRESULT Server::GetPublicGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) {
  if (!group) return E_INVALIDARG;
  *group = nullptr;
  if (!name) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCServerPublicGroups::GetPublicGroupByName");
  if (hr != S_OK) return hr;
  std::lock_guard lock(core_->mu);
  // Public groups are looked up by exact name in the core's list.
  auto it = core_->publicGroups.find(std::u16string_view(name));
  if (it == core_->publicGroups.end()) return OPC_E_NOTFOUND;
  hr = it->second->QueryInterface(riid, reinterpret_cast<void**>(group));
  if (FAILED(hr)) return E_NOINTERFACE;
  // The connection set ignores duplicates, so opening the same group several times counts it only
  // once in GetStatus.
  publicConnections_.insert(it->second->hServer);
  return S_OK;
}

HRESULT Server::RemovePublicGroup(OPCHANDLE hServerGroup, BOOL force) {
  return Remove("IOPCServerPublicGroups::RemovePublicGroup", force, [this, hServerGroup](Group** removed) {
    // The search covers every public group, not only those this server has opened. The list's
    // reference is handed to Remove.
    for (auto it = core_->publicGroups.begin(); it != core_->publicGroups.end(); ++it)
      if (it->second->hServer == hServerGroup) {
        *removed = it->second;
        core_->publicGroups.erase(it);
        return S_OK;
      }
    return E_INVALIDARG;
  });
}

// ---------------------------------------------------------------------------
// IPersistFile: the simulation has no configuration file.

HRESULT Server::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = core_->flat ? CLSID_SimDaFlatServer : CLSID_SimDaServer;
  return S_OK;
}
// There is never unsaved state, so the object always reports itself as clean.
HRESULT Server::IsDirty() { return S_FALSE; }
HRESULT Server::Load(LPCOLESTR, DWORD) { return E_NOTIMPL; }
HRESULT Server::Save(LPCOLESTR, BOOL) { return E_NOTIMPL; }
HRESULT Server::SaveCompleted(LPCOLESTR) { return E_NOTIMPL; }
HRESULT Server::GetCurFile(LPOLESTR* fileName) {
  if (fileName) *fileName = nullptr;
  return E_NOTIMPL;
}

HRESULT CreateServer(std::shared_ptr<Core> core, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A stopped core and an Activate call that Enter reports as disconnected both map to
  // CO_E_SERVER_EXEC_FAILURE. Any other result except S_OK is passed through unchanged.
  if (core->Stopped()) return CO_E_SERVER_EXEC_FAILURE;
  HRESULT gate = core->Enter("Activate");
  if (gate == RPC_E_DISCONNECTED) return CO_E_SERVER_EXEC_FAILURE;
  if (gate != S_OK) return gate;
  auto* server = new Server(std::move(core));
  HRESULT hr = server->QueryInterface(riid, out);
  // This drops the construction reference. On success the caller keeps the reference that
  // QueryInterface added; on failure the count reaches zero and the server is deleted.
  server->Release();
  return hr;
}

}  // namespace kvsim::da
