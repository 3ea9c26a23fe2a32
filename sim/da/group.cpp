/*
 * Implements one simulated OPC DA group: a COM object that keeps a map of item entries keyed by
 * server handle, each tied to an Item of the core's address space, with a per-entry cache and a
 * record of what was last sent. Client calls pass through Gate, then read or change the entries
 * under the shared core mutex and hand results back in CoTaskMem arrays. Synchronous reads and
 * writes act at once; asynchronous ones are queued on the core's due-ordered job list and later
 * turned into Delivery objects by CompleteJob, while Scan produces data-change Deliveries at the
 * group's update rate. Both paths build a shared Batch whose callback lambda copies it for each
 * sink before calling the client's IOPCDataCallback. The group registers itself in core->groups by
 * server handle so queued jobs can find it, and unregisters in its destructor.
 */
#include "group.h"

#include <algorithm>
#include <cmath>

#include "server.h"

namespace kvsim::da {

namespace {

// The values of one callback; each sink gets its own copy, since a client
// may change the arrays in place.
struct Batch {
  std::vector<OPCHANDLE> handles;
  std::vector<Var> values;
  std::vector<WORD> qualities;
  std::vector<FILETIME> stamps;
  std::vector<HRESULT> errors;
  // Appends one item across all five parallel arrays, so index i refers to the same item in each;
  // a null value leaves that slot VT_EMPTY, which is how failing items are reported.
  void Add(OPCHANDLE h, const VARIANT* v, WORD q, const FILETIME& t, HRESULT e) {
    handles.push_back(h);
    values.emplace_back();
    if (v) VariantCopy(&values.back().v, v);
    qualities.push_back(q);
    stamps.push_back(t);
    errors.push_back(e);
  }
};

// Wraps a batch in a Delivery whose call runs once per connected sink. Batch and faults are
// captured by shared_ptr, so the data lives as long as any pending delivery; readComplete selects
// OnReadComplete with the transaction id, otherwise OnDataChange is called.
Delivery DataDelivery(ComRef<SinkPoint> point, bool readComplete, DWORD transactionId, OPCHANDLE hGroup,
                      std::shared_ptr<Batch> batch, std::shared_ptr<Faults> faults) {
  Delivery d;
  d.point = std::move(point);
  d.call = [readComplete, transactionId, hGroup, batch, faults](IUnknown* sink) {
    std::size_t n = batch->handles.size();
    // Each sink gets fresh copies of the arrays and of every VARIANT, so one client changing them
    // in place cannot affect the next sink or the batch.
    std::vector<OPCHANDLE> handles = batch->handles;
    std::vector<VARIANT> values(n);
    std::vector<WORD> qualities = batch->qualities;
    std::vector<FILETIME> stamps = batch->stamps;
    std::vector<HRESULT> errors = batch->errors;
    HRESULT masterQuality = S_OK, masterError = S_OK;
    for (std::size_t i = 0; i < n; ++i) {
      VariantInit(&values[i]);
      VariantCopy(&values[i], &batch->values[i].v);
      // A master result turns S_FALSE as soon as any item has a non-good quality or a non-S_OK
      // error; qualities good, good, uncertain with all errors S_OK give masterQuality S_FALSE and
      // masterError S_OK.
      if ((qualities[i] & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) masterQuality = S_FALSE;
      if (errors[i] != S_OK) masterError = S_FALSE;
    }
    auto* cb = static_cast<IOPCDataCallback*>(sink);
    if (readComplete)
      cb->OnReadComplete(transactionId, hGroup, masterQuality, masterError, DWORD(n), handles.data(), values.data(),
                         qualities.data(), stamps.data(), errors.data());
    else
      cb->OnDataChange(transactionId, hGroup, masterQuality, masterError, DWORD(n), handles.data(), values.data(),
                       qualities.data(), stamps.data(), errors.data());
    // Only data changes are counted in faults->dataChangeItems, by number of items; read
    // completions are not counted.
    if (!readComplete) faults->dataChangeItems.fetch_add(n);
    // The VARIANT copies are owned by this call and cleared once the callback returns.
    for (auto& v : values) VariantClear(&v);
  };
  return d;
}

// Per-item outputs of a call; freed again when the call fails.
struct Outputs {
  HRESULT* errors = nullptr;
  bool Alloc(DWORD n) { return (errors = TaskArray<HRESULT>(n)) != nullptr; }
};

// What the attribute enumerator lists of one item.
struct ItemAttr {
  std::u16string path, id;
  bool active;
  OPCHANDLE hClient, hServer;
  DWORD access;
  VARTYPE requested, canonical;
  bool analog;
  double lo, hi;
};

// Item attribute enumerator over a snapshot of the group's items.
class AttributeEnum final
    : public kvwin::Enumerator<AttributeEnum, IEnumOPCItemAttributes, IID_IEnumOPCItemAttributes, ItemAttr> {
 public:
  // Starts at position 0 over a snapshot taken by CreateEnumerator; faults is kept so
  // InterfaceResult answers from the same fault settings as the group.
  AttributeEnum(std::vector<ItemAttr> attrs, std::shared_ptr<Faults> faults)
      : Enumerator(std::move(attrs), 0), faults_(std::move(faults)) {}
  HRESULT InterfaceResult(REFIID riid) const { return faults_->InterfaceResult(riid); }
  // Hands out up to celt attributes from the current position in one CoTaskMem array; the caller
  // owns it, its strings and EU arrays. With 3 items left and celt 5, n is 3, the position moves
  // to the end and S_FALSE is returned.
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, OPCITEMATTRIBUTES** items, ULONG* fetched) override {
    if (!items) return E_POINTER;
    *items = nullptr;
    if (fetched) *fetched = 0;
    std::lock_guard lock(mutex_);
    ULONG n = ULONG(std::min<std::size_t>(celt, items_.size() - pos_));
    auto* out = TaskArray<OPCITEMATTRIBUTES>(n);
    if (!out) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < n; ++i) {
      const ItemAttr& a = items_[pos_ + i];
      OPCITEMATTRIBUTES& o = out[i];
      o.szAccessPath = TaskString(a.path);
      o.szItemID = TaskString(a.id);
      o.bActive = a.active;
      o.hClient = a.hClient;
      o.hServer = a.hServer;
      o.dwAccessRights = a.access;
      o.vtRequestedDataType = a.requested;
      o.vtCanonicalDataType = a.canonical;
      // Analog items carry their engineering range as a two-element VT_R8 array holding lo then
      // hi; other items get OPC_NOENUM and an empty vEUInfo.
      o.dwEUType = a.analog ? OPC_ANALOG : OPC_NOENUM;
      VariantInit(&o.vEUInfo);
      if (a.analog) {
        SAFEARRAY* sa = SafeArrayCreateVector(VT_R8, 0, 2);
        // If the array cannot be created the item is still returned, with vEUInfo left VT_EMPTY.
        if (sa) {
          static_cast<double*>(sa->pvData)[0] = a.lo;
          static_cast<double*>(sa->pvData)[1] = a.hi;
          o.vEUInfo.vt = VT_ARRAY | VT_R8;
          o.vEUInfo.parray = sa;
        }
      }
    }
    // The position advances under the enumerator's lock, so concurrent Next calls hand out
    // disjoint ranges.
    pos_ += n;
    *items = out;
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }

 private:
  std::shared_ptr<Faults> faults_;
};

}  // namespace

// Rounds a requested rate up to a multiple of kMinRateMs (10): 5 becomes 10, 25 becomes 30, 40
// stays 40.
DWORD ReviseRate(DWORD requested) {
  if (requested < kMinRateMs) return kMinRateMs;
  // Near the DWORD maximum, rounding up would overflow, so the rate is rounded down instead:
  // 0xFFFFFFFF becomes 0xFFFFFFFA.
  if (requested > 0xFFFFFFFFu - kMinRateMs) return requested - requested % kMinRateMs;
  return (requested + kMinRateMs - 1) / kMinRateMs * kMinRateMs;
}

// Takes the next group server handle from the core and registers the group in core->groups under
// it, which is why the caller must hold core->mu; the reference count starts at 1, the creation
// reference.
Group::Group(std::shared_ptr<Core> core, Server* ownerServer, std::u16string groupName, OPCHANDLE client, DWORD r,
             BOOL a, LONG bias, FLOAT db, LCID l)
    : name(std::move(groupName)),
      hClient(client),
      hServer(core->nextGroupHandle++),
      rate(r),
      active(a != FALSE),
      timeBias(bias),
      deadband(db),
      lcid(l),
      owner(ownerServer),
      core_(std::move(core)),
      point_(new SinkPoint(IID_IOPCDataCallback, core_->faults), false) {
  core_->groups[hServer] = this;
  // The first scan is due at once.
  nextDue_ = std::chrono::steady_clock::now();
}

// Only reached through Release; it takes core->mu itself, so the last Release must not happen
// while that lock is held. Once unregistered, CompleteJob no longer finds the group for jobs still
// queued.
Group::~Group() {
  {
    std::lock_guard lock(core_->mu);
    core_->groups.erase(hServer);
  }
  // Closed after the group has left the map; deliveries may still hold the point through their own
  // ComRef.
  point_->Close();
}

// Fault injection runs first: ThrowIfSet, then a configured InterfaceResult, can fail the query
// before any interface is matched. Each supported interface is served by this object with one
// AddRef.
HRESULT Group::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  core_->faults->ThrowIfSet(riid);
  HRESULT fault = core_->faults->InterfaceResult(riid);
  if (FAILED(fault)) return fault;
  if (riid == IID_IUnknown || riid == IID_IOPCGroupStateMgt)
    *ppv = static_cast<IOPCGroupStateMgt*>(this);
  else if (riid == IID_IOPCPublicGroupStateMgt)
    *ppv = static_cast<IOPCPublicGroupStateMgt*>(this);
  else if (riid == IID_IOPCItemMgt)
    *ppv = static_cast<IOPCItemMgt*>(this);
  else if (riid == IID_IOPCSyncIO)
    *ppv = static_cast<IOPCSyncIO*>(this);
  else if (riid == IID_IOPCAsyncIO2)
    *ppv = static_cast<IOPCAsyncIO2*>(this);
  else if (riid == IID_IConnectionPointContainer)
    *ppv = static_cast<IConnectionPointContainer*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG Group::AddRef() { return ++refs_; }

// Deletes at zero; since the destructor is private, this is the only way a group is destroyed.
ULONG Group::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// Common entry check for client methods: a zombie group fails with E_FAIL, otherwise core->Enter
// decides the result, and callers go on only on exactly S_OK. Per-method fault throwing is skipped
// once the core is stopped.
HRESULT Group::Gate(std::string_view method) {
  {
    std::lock_guard lock(core_->mu);
    if (zombie) return E_FAIL;
  }
  const HRESULT hr = core_->Enter(method);
  if (!core_->Stopped()) core_->faults->ThrowIfSet(method);
  return hr;
}

// detached stops scans; force also sets zombie, so Gate fails every later call and CompleteJob
// drops the group's jobs. With owner cleared, SetName skips the duplicate-name check and
// MoveToPublic fails.
void Group::Detach(bool force) {
  detached = true;
  if (force) zombie = true;
  owner = nullptr;
}

// Null for an unknown handle, including handles of removed items; the pointer stays valid only
// while the entry is in the map.
Group::Entry* Group::FindEntry(OPCHANDLE h) {
  auto it = entries.find(h);
  return it == entries.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// IOPCGroupStateMgt

HRESULT Group::GetState(DWORD* updateRate, BOOL* isActive, LPWSTR* groupName, LONG* bias, FLOAT* db, DWORD* l,
                        OPCHANDLE* client, OPCHANDLE* server) {
  // groupName is cleared before anything is checked, so a caller that frees it after any failure
  // frees null.
  if (groupName) *groupName = nullptr;
  if (!updateRate || !isActive || !groupName || !bias || !db || !l || !client || !server) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCGroupStateMgt::GetState");
  if (hr != S_OK) return hr;
  std::lock_guard lock(core_->mu);
  // The name is allocated before any output is written, so on E_OUTOFMEMORY no output is changed.
  LPWSTR text = TaskString(name);
  if (!text) return E_OUTOFMEMORY;
  *updateRate = rate;
  *isActive = active ? TRUE : FALSE;
  *groupName = text;
  *bias = timeBias;
  *db = deadband;
  *l = lcid;
  *client = hClient;
  *server = hServer;
  return S_OK;
}

// Each non-null pointer updates one setting; null ones are left alone. Deadband and locale are
// checked before anything changes, so a rejected call changes nothing.
HRESULT Group::SetState(DWORD* requestedRate, DWORD* revisedRate, BOOL* newActive, LONG* bias, FLOAT* db, DWORD* l,
                        OPCHANDLE* client) {
  HRESULT hr = Gate("IOPCGroupStateMgt::SetState");
  if (hr != S_OK) return hr;
  // Written as !(db >= 0) so NaN is rejected too; the accepted range is 0 to 100 inclusive.
  if (db && (!(*db >= 0.0f) || *db > 100.0f)) return E_INVALIDARG;
  // A locale passes when it is listed in kLocales or is 0, LOCALE_SYSTEM_DEFAULT or
  // LOCALE_USER_DEFAULT.
  if (l && std::find(std::begin(kLocales), std::end(kLocales), *l) == std::end(kLocales) && *l != 0 &&
      *l != LOCALE_SYSTEM_DEFAULT && *l != LOCALE_USER_DEFAULT)
    return E_INVALIDARG;
  HRESULT result = S_OK;
  {
    std::lock_guard lock(core_->mu);
    if (requestedRate) {
      rate = ReviseRate(*requestedRate);
      // A revised rate is still applied but reported with OPC_S_UNSUPPORTEDRATE: a request of 25
      // stores 30 and returns that code. Resetting nextDue_ makes the next scan due at once.
      if (rate != *requestedRate) result = OPC_S_UNSUPPORTEDRATE;
      nextDue_ = std::chrono::steady_clock::now();
    }
    // revisedRate reports the current rate even when no new rate was requested.
    if (revisedRate) *revisedRate = rate;
    if (newActive) {
      bool a = *newActive != FALSE;
      if (a && !active) {
        // Activation sends every active item once.
        for (auto& [h, e] : entries) e.sent = false;
        nextDue_ = std::chrono::steady_clock::now();
      }
      active = a;
    }
    if (bias) timeBias = *bias;
    if (db) deadband = *db;
    if (l) lcid = *l;
    if (client) hClient = *client;
  }
  core_->Kick();
  return result;
}

// Null or empty names are rejected before Gate; a public group keeps its name.
HRESULT Group::SetName(LPCWSTR newName) {
  if (!newName || !*newName) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCGroupStateMgt::SetName");
  if (hr != S_OK) return hr;
  std::lock_guard lock(core_->mu);
  if (isPublic) return OPC_E_PUBLIC;
  if (owner && owner->NameTaken(newName, this)) return OPC_E_DUPLICATENAME;
  name = newName;
  return S_OK;
}

// Creates a new, inactive group with the same settings and items in the calling client's server
// object. The clone's item server handles are renumbered from 1, while client handles, requested
// types, active flags and access paths are copied; cache and sent state start fresh, so each
// active item is reported once the clone is activated.
HRESULT Group::CloneGroup(LPCWSTR newName, REFIID riid, LPUNKNOWN* group) {
  if (!group) return E_POINTER;
  *group = nullptr;
  HRESULT hr = Gate("IOPCGroupStateMgt::CloneGroup");
  if (hr != S_OK) return hr;
  Group* clone = nullptr;
  {
    std::lock_guard lock(core_->mu);
    // The clone belongs to the calling connection: the server object whose
    // client calls from this apartment (for a public group that may be
    // another connection than the one that published it); else the group's
    // own server object. Without either there is no client to own it.
    Server* target = owner;
    const kvwin::ApartmentRef caller = kvwin::CurrentApartment();
    for (Server* s : core_->servers) {
      if (s->Home().threadId == caller.threadId && s->Home().serial == caller.serial) {
        target = s;
        break;
      }
    }
    if (!target) return E_FAIL;
    // Without a name the target server supplies one through UniqueName; a given name the target
    // already uses fails with OPC_E_DUPLICATENAME.
    std::u16string cloneName = newName && *newName ? std::u16string(newName) : target->UniqueName();
    if (target->NameTaken(cloneName, nullptr)) return OPC_E_DUPLICATENAME;
    // Constructed under core->mu, as the constructor requires, since it registers itself in
    // core->groups.
    clone = new Group(core_, target, cloneName, hClient, rate, FALSE, timeBias, deadband, lcid);
    for (const auto& [h, e] : entries) {
      Entry copy;
      copy.hServer = clone->nextItem_++;
      copy.hClient = e.hClient;
      copy.item = e.item;
      copy.active = e.active;
      copy.requested = e.requested;
      copy.accessPath = e.accessPath;
      clone->entries[copy.hServer] = std::move(copy);
    }
    hr = clone->QueryInterface(riid, reinterpret_cast<void**>(group));
    if (SUCCEEDED(hr)) target->Adopt(clone);  // the server keeps the creation reference
  }
  // On a failed query the creation reference is dropped, which deletes the clone; any such failure
  // is reported as E_NOINTERFACE.
  if (FAILED(hr)) {
    clone->Release();  // outside the lock: its destructor takes it
    return E_NOINTERFACE;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// IOPCPublicGroupStateMgt

HRESULT Group::GetState(BOOL* pub) {
  if (!pub) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCPublicGroupStateMgt::GetState");
  if (hr != S_OK) return hr;
  std::lock_guard lock(core_->mu);
  *pub = isPublic ? TRUE : FALSE;
  return S_OK;
}

// Public group names are unique across the core's public list, and a group whose server object is
// gone cannot be published.
HRESULT Group::MoveToPublic() {
  HRESULT hr = Gate("IOPCPublicGroupStateMgt::MoveToPublic");
  if (hr != S_OK) return hr;
  std::lock_guard lock(core_->mu);
  if (isPublic) return OPC_E_PUBLIC;
  if (core_->publicGroups.count(name)) return OPC_E_DUPLICATENAME;
  if (!owner) return E_FAIL;
  // The server's reference moves to the public list.
  owner->MakePublic(this);
  core_->publicGroups[name] = this;
  isPublic = true;
  return S_OK;
}

// ---------------------------------------------------------------------------
// IOPCItemMgt

HRESULT Group::Validate(const OPCITEMDEF& def, OPCITEMRESULT* result, Item** item) {
  *result = OPCITEMRESULT{};
  *item = nullptr;
  // Null or empty IDs are rejected, then IDs that start or end with a dot or hold two dots in a
  // row: ".a", "a." and "a..b" give OPC_E_INVALIDITEMID. Syntax is checked before lookup, so a
  // malformed ID never yields OPC_E_UNKNOWNITEMID.
  if (!def.szItemID || !*def.szItemID) return OPC_E_INVALIDITEMID;
  std::u16string_view id(def.szItemID);
  if (id.front() == u'.' || id.back() == u'.' || id.find(u"..") != std::u16string_view::npos) return OPC_E_INVALIDITEMID;
  Item* found = core_->space.Find(id);
  if (!found) return OPC_E_UNKNOWNITEMID;
  HRESULT fault = core_->faults->ItemResult(id);
  if (FAILED(fault)) return fault;
  if (!CanRequest(found->vt, def.vtRequestedDataType)) return OPC_E_BADTYPE;
  // Canonical type and access rights are filled only on success; a failed definition keeps the
  // zeroed result, hServer included.
  result->vtCanonicalDataType = found->vt;
  result->dwAccessRights = found->access;
  *item = found;
  return S_OK;
}

HRESULT Group::AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) {
  return ValidateOrAdd("IOPCItemMgt::AddItems", true, count, items, results, errors);
}

// The blob flag is ignored.
HRESULT Group::ValidateItems(DWORD count, OPCITEMDEF* items, BOOL, OPCITEMRESULT** results, HRESULT** errors) {
  return ValidateOrAdd("IOPCItemMgt::ValidateItems", false, count, items, results, errors);
}

// Result arrays are allocated before the lock and freed on every early return, so the caller gets
// both arrays or neither. Each definition is validated on its own; a failing one makes the overall
// result S_FALSE but does not stop the rest.
HRESULT Group::ValidateOrAdd(std::string_view method, bool add, DWORD count, OPCITEMDEF* items,
                             OPCITEMRESULT** results, HRESULT** errors) {
  if (results) *results = nullptr;
  if (errors) *errors = nullptr;
  if (!count || !items || !results || !errors) return E_INVALIDARG;
  HRESULT hr = Gate(method);
  if (hr != S_OK) return hr;
  auto* res = TaskArray<OPCITEMRESULT>(count);
  auto* err = TaskArray<HRESULT>(count);
  if (!res || !err) {
    CoTaskMemFree(res);
    CoTaskMemFree(err);
    return E_OUTOFMEMORY;
  }
  bool anyFailed = false;
  {
    std::lock_guard lock(core_->mu);
    // A public group still accepts validation, but not additions.
    if (add && isPublic) {
      CoTaskMemFree(res);
      CoTaskMemFree(err);
      return OPC_E_PUBLIC;
    }
    for (DWORD i = 0; i < count; ++i) {
      Item* item;
      err[i] = Validate(items[i], &res[i], &item);
      if (FAILED(err[i])) {
        anyFailed = true;
        continue;
      }
      if (!add) continue;
      Entry e;
      // Server handles come from a per-group counter starting at 1, and removing an item does not
      // put its handle back.
      e.hServer = nextItem_++;
      e.hClient = items[i].hClient;
      e.item = item;
      // New entries start uncached and unsent, so the next scan reports them.
      e.active = items[i].bActive != FALSE;
      e.requested = items[i].vtRequestedDataType;
      if (items[i].szAccessPath) e.accessPath = items[i].szAccessPath;
      res[i].hServer = e.hServer;
      entries[e.hServer] = std::move(e);
    }
  }
  if (add) core_->Kick();
  *results = res;
  *errors = err;
  return anyFailed ? S_FALSE : S_OK;
}

namespace {
// Runs `op` on each handle under the core lock and hands out the per-item
// results; S_FALSE when any failed.
template <class Op>
HRESULT PerItem(std::mutex& mu, DWORD count, OPCHANDLE* handles, HRESULT** errors, Op op) {
  // errors is cleared before the arguments are checked, so on any failure the caller gets null. op
  // runs with mu held and must not take it again.
  if (errors) *errors = nullptr;
  if (!count || !handles || !errors) return E_INVALIDARG;
  auto* err = TaskArray<HRESULT>(count);
  if (!err) return E_OUTOFMEMORY;
  bool anyFailed = false;
  {
    std::lock_guard lock(mu);
    for (DWORD i = 0; i < count; ++i) {
      err[i] = op(i, handles[i]);
      anyFailed |= FAILED(err[i]);
    }
  }
  *errors = err;
  return anyFailed ? S_FALSE : S_OK;
}
}  // namespace

HRESULT Group::RemoveItems(DWORD count, OPCHANDLE* handles, HRESULT** errors) {
  if (errors) *errors = nullptr;
  HRESULT hr = Gate("IOPCItemMgt::RemoveItems");
  if (hr != S_OK) return hr;
  {
    std::lock_guard lock(core_->mu);
    if (isPublic) return OPC_E_PUBLIC;
  }
  return PerItem(core_->mu, count, handles, errors, [this](DWORD, OPCHANDLE h) {
    // Async jobs already queued with this handle skip it at completion, since CompleteJob looks
    // each entry up again.
    return entries.erase(h) ? S_OK : OPC_E_INVALIDHANDLE;
  });
}

HRESULT Group::SetActiveState(DWORD count, OPCHANDLE* handles, BOOL activeFlag, HRESULT** errors) {
  if (errors) *errors = nullptr;
  HRESULT hr = Gate("IOPCItemMgt::SetActiveState");
  if (hr != S_OK) return hr;
  bool a = activeFlag != FALSE;
  // Deactivation keeps cache and sent state; only a switch back to active clears sent.
  hr = PerItem(core_->mu, count, handles, errors, [this, a](DWORD, OPCHANDLE h) {
    Entry* e = FindEntry(h);
    if (!e) return OPC_E_INVALIDHANDLE;
    if (a && !e->active) e->sent = false;  // sent again once active
    e->active = a;
    return S_OK;
  });
  core_->Kick();
  return hr;
}

// clients is indexed in step with handles; a null clients array fails before Gate.
HRESULT Group::SetClientHandles(DWORD count, OPCHANDLE* handles, OPCHANDLE* clients, HRESULT** errors) {
  if (errors) *errors = nullptr;
  if (!clients) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCItemMgt::SetClientHandles");
  if (hr != S_OK) return hr;
  return PerItem(core_->mu, count, handles, errors, [this, clients](DWORD i, OPCHANDLE h) {
    Entry* e = FindEntry(h);
    if (!e) return OPC_E_INVALIDHANDLE;
    e->hClient = clients[i];
    return S_OK;
  });
}

HRESULT Group::SetDatatypes(DWORD count, OPCHANDLE* handles, VARTYPE* types, HRESULT** errors) {
  if (errors) *errors = nullptr;
  if (!types) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCItemMgt::SetDatatypes");
  if (hr != S_OK) return hr;
  return PerItem(core_->mu, count, handles, errors, [this, types](DWORD i, OPCHANDLE h) {
    Entry* e = FindEntry(h);
    if (!e) return OPC_E_INVALIDHANDLE;
    if (!CanRequest(e->item->vt, types[i])) return OPC_E_BADTYPE;
    // The item is reported again only when the type its values go out in
    // changes (VT_EMPTY is the canonical type). A client that names the
    // canonical type right after adding the item must not get the first
    // value twice when a scan sent it in between.
    auto sentAs = [e](VARTYPE vt) { return vt == VT_EMPTY ? e->item->vt : vt; };
    // With canonical type VT_R8, changing from VT_EMPTY to VT_R8 keeps sent as it is, while
    // VT_EMPTY to VT_I4 clears it.
    if (sentAs(types[i]) != sentAs(e->requested)) e->sent = false;
    e->requested = types[i];
    return S_OK;
  });
}

// Snapshots the entries under the lock, so later changes to the group do not show in the
// enumerator; an empty group still gets an enumerator, with S_FALSE.
HRESULT Group::CreateEnumerator(REFIID riid, LPUNKNOWN* enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  HRESULT hr = Gate("IOPCItemMgt::CreateEnumerator");
  if (hr != S_OK) return hr;
  if (riid != IID_IEnumOPCItemAttributes && riid != IID_IUnknown) return E_NOINTERFACE;
  std::vector<ItemAttr> attrs;
  {
    std::lock_guard lock(core_->mu);
    for (const auto& [h, e] : entries)
      attrs.push_back({e.accessPath, e.item->id, e.active, e.hClient, e.hServer, e.item->access, e.requested,
                       e.item->vt, e.item->analog, e.item->euLow, e.item->euHigh});
  }
  bool empty = attrs.empty();
  *enumerator = new AttributeEnum(std::move(attrs), core_->faults);
  return empty ? S_FALSE : S_OK;
}

// ---------------------------------------------------------------------------
// Reads and writes

HRESULT Group::ReadEntry(Entry& e, OPCDATASOURCE source, const FILETIME& now, VARIANT* value, WORD* quality,
                         FILETIME* stamp) {
  // Outputs are preset to an empty value, BAD quality and the given time, so every failure leaves
  // defined outputs. Checks run in order: injected item fault, read rights, failRead, then
  // sampling.
  VariantInit(value);
  *quality = OPC_QUALITY_BAD;
  *stamp = now;
  HRESULT fault = core_->faults->ItemResult(e.item->id);
  if (FAILED(fault)) return fault;
  if (!(e.item->access & OPC_READABLE)) return OPC_E_BADRIGHTS;
  if (e.item->failRead) return E_FAIL;
  bool live = active && e.active;
  // A device read, or the first read of an uncached entry, samples the address space and refreshes
  // the cache; a cache read otherwise returns the stored value.
  if (source == OPC_DS_DEVICE || !e.cached) {
    Var v;
    core_->space.Sample(*e.item, now, &v.v, &e.cacheQuality, &e.cacheStamp);
    e.cacheValue = v;
    e.cached = true;
  }
  // The value is converted to the entry's requested type on each read; if that fails, quality
  // stays BAD. A cache read of an item whose group or entry is inactive gets OUT_OF_SERVICE
  // quality, while a device read keeps the sampled quality.
  HRESULT hr = ConvertValue(e.cacheValue.v, e.requested, value);
  if (FAILED(hr)) return hr;
  *quality = source == OPC_DS_CACHE && !live ? OPC_QUALITY_OUT_OF_SERVICE : e.cacheQuality;
  *stamp = e.cacheStamp;
  return S_OK;
}

HRESULT Group::Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** itemValues,
                    HRESULT** errors) {
  if (itemValues) *itemValues = nullptr;
  if (errors) *errors = nullptr;
  if (!count || !handles || !itemValues || !errors) return E_INVALIDARG;
  if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCSyncIO::Read");
  if (hr != S_OK) return hr;
  auto* states = TaskArray<OPCITEMSTATE>(count);
  auto* err = TaskArray<HRESULT>(count);
  if (!states || !err) {
    CoTaskMemFree(states);
    CoTaskMemFree(err);
    return E_OUTOFMEMORY;
  }
  bool anyFailed = false;
  // All items in one call share this time, as sample time and as the stamp a failing item reports.
  FILETIME now = NowUtc();
  {
    std::lock_guard lock(core_->mu);
    for (DWORD i = 0; i < count; ++i) {
      VariantInit(&states[i].vDataValue);
      Entry* e = FindEntry(handles[i]);
      // An unknown handle leaves hClient 0 and an empty value in its state.
      if (!e) {
        err[i] = OPC_E_INVALIDHANDLE;
      } else {
        states[i].hClient = e->hClient;
        err[i] = ReadEntry(*e, source, now, &states[i].vDataValue, &states[i].wQuality, &states[i].ftTimeStamp);
      }
      anyFailed |= FAILED(err[i]);
    }
  }
  *itemValues = states;
  *errors = err;
  return anyFailed ? S_FALSE : S_OK;
}

// Writes go straight to the address space; the entry cache is not touched, so a cache read returns
// the old sample until a scan or device read refreshes it.
HRESULT Group::Write(DWORD count, OPCHANDLE* handles, VARIANT* values, HRESULT** errors) {
  if (errors) *errors = nullptr;
  if (!values) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCSyncIO::Write");
  if (hr != S_OK) return hr;
  FILETIME now = NowUtc();
  hr = PerItem(core_->mu, count, handles, errors, [this, values, &now](DWORD i, OPCHANDLE h) {
    Entry* e = FindEntry(h);
    if (!e) return OPC_E_INVALIDHANDLE;
    HRESULT fault = core_->faults->ItemResult(e->item->id);
    if (FAILED(fault)) return fault;
    return core_->space.Write(*e->item, values[i], now);
  });
  core_->Kick();
  return hr;
}

// ---------------------------------------------------------------------------
// Asynchronous I/O

HRESULT Group::QueueJob(AsyncJob job, DWORD* cancelId) {
  // Caller holds core->mu. The injected asyncDelay is read under the faults' own mutex and sets
  // when the job becomes due.
  DWORD delay;
  {
    std::lock_guard f(core_->faults->mu);
    delay = core_->faults->asyncDelay;
  }
  job.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
  job.hServerGroup = hServer;
  job.cancelId = core_->nextCancelId++;
  // Cancel ids skip 0 when the counter wraps; 0 is what cancelId holds when a call queues nothing.
  if (core_->nextCancelId == 0) core_->nextCancelId = 1;
  *cancelId = job.cancelId;
  // Kept in due order.
  auto it = core_->jobs.end();
  while (it != core_->jobs.begin() && std::prev(it)->due > job.due) --it;
  // Scanning back from the end places the job after every job with the same due time, so jobs with
  // equal delay complete in call order.
  core_->jobs.insert(it, std::move(job));
  return S_OK;
}

// Needs a connected sink. Handles are checked in one locked pass and the job is queued in a second
// one with only the accepted handles; items removed in between are skipped at completion.
HRESULT Group::Read(DWORD count, OPCHANDLE* handles, DWORD transactionId, DWORD* cancelId, HRESULT** errors) {
  if (errors) *errors = nullptr;
  if (cancelId) *cancelId = 0;
  if (!cancelId) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCAsyncIO2::Read");
  if (hr != S_OK) return hr;
  if (!point_->HasSinks()) return CONNECT_E_NOCONNECTION;
  AsyncJob job{AsyncJob::Read, 0, transactionId, 0, {}, {}, {}, OPC_DS_DEVICE};
  hr = PerItem(core_->mu, count, handles, errors, [this, &job](DWORD, OPCHANDLE h) {
    Entry* e = FindEntry(h);
    if (!e) return OPC_E_INVALIDHANDLE;
    // Refused at the call, as the custom interface does: the item cannot
    // be read at all.
    if (!(e->item->access & OPC_READABLE)) return OPC_E_BADRIGHTS;
    job.items.push_back(h);
    return S_OK;
  });
  // When every handle fails, PerItem returns S_FALSE with no items: nothing is queued, cancelId
  // stays 0 and no callback follows.
  if (FAILED(hr) || job.items.empty()) return hr;
  {
    std::lock_guard lock(core_->mu);
    QueueJob(std::move(job), cancelId);
  }
  core_->Kick();
  return hr;
}

HRESULT Group::Write(DWORD count, OPCHANDLE* handles, VARIANT* values, DWORD transactionId, DWORD* cancelId,
                     HRESULT** errors) {
  if (errors) *errors = nullptr;
  if (cancelId) *cancelId = 0;
  if (!cancelId || !values) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCAsyncIO2::Write");
  if (hr != S_OK) return hr;
  if (!point_->HasSinks()) return CONNECT_E_NOCONNECTION;
  AsyncJob job{AsyncJob::Write, 0, transactionId, 0, {}, {}, {}, OPC_DS_DEVICE};
  hr = PerItem(core_->mu, count, handles, errors, [this, &job, values](DWORD i, OPCHANDLE h) {
    Entry* e = FindEntry(h);
    if (!e) return OPC_E_INVALIDHANDLE;
    if (!(e->item->access & OPC_WRITEABLE)) return OPC_E_BADRIGHTS;
    job.items.push_back(h);
    job.values.emplace_back();
    // Values are deep-copied into the job, since the client's array is only valid during the call.
    VariantCopy(&job.values.back().v, &values[i]);
    return S_OK;
  });
  if (FAILED(hr) || job.items.empty()) return hr;
  {
    std::lock_guard lock(core_->mu);
    QueueJob(std::move(job), cancelId);
  }
  core_->Kick();
  return hr;
}

HRESULT Group::Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) {
  if (cancelId) *cancelId = 0;
  if (!cancelId || (source != OPC_DS_CACHE && source != OPC_DS_DEVICE)) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCAsyncIO2::Refresh2");
  if (hr != S_OK) return hr;
  if (!point_->HasSinks()) return CONNECT_E_NOCONNECTION;
  {
    std::lock_guard lock(core_->mu);
    // A refresh needs an active group with at least one active item; otherwise E_FAIL and nothing
    // is queued.
    if (!active) return E_FAIL;
    bool anyActive = false;
    for (const auto& [h, e] : entries) anyActive |= e.active;
    if (!anyActive) return E_FAIL;
    // The refresh job lists no items; CompleteJob reads whatever entries are active at completion
    // time, from the requested source.
    QueueJob(AsyncJob{AsyncJob::Refresh, 0, transactionId, 0, {}, {}, {}, source}, cancelId);
  }
  core_->Kick();
  return S_OK;
}

// Turns a pending job of this group into a Cancel job due now and moves it to the front of the
// queue, so the confirmation goes through the same delivery path. An id not in the queue, or one
// already cancelled, gives E_FAIL.
HRESULT Group::Cancel2(DWORD cancelId) {
  HRESULT hr = Gate("IOPCAsyncIO2::Cancel2");
  if (hr != S_OK) return hr;
  {
    std::lock_guard lock(core_->mu);
    auto it = std::find_if(core_->jobs.begin(), core_->jobs.end(), [&](const AsyncJob& j) {
      return j.cancelId == cancelId && j.hServerGroup == hServer && j.kind != AsyncJob::Cancel;
    });
    if (it == core_->jobs.end()) return E_FAIL;
    // The confirmation goes out like a completion, in the client's apartment.
    it->kind = AsyncJob::Cancel;
    it->due = std::chrono::steady_clock::now();
    AsyncJob cancel = std::move(*it);
    core_->jobs.erase(it);
    core_->jobs.push_front(std::move(cancel));
  }
  core_->Kick();
  return S_OK;
}

HRESULT Group::SetEnable(BOOL enable) {
  HRESULT hr = Gate("IOPCAsyncIO2::SetEnable");
  if (hr != S_OK) return hr;
  if (!point_->HasSinks()) return CONNECT_E_NOCONNECTION;
  {
    std::lock_guard lock(core_->mu);
    bool e = enable != FALSE;
    // Re-enabling after a disable clears sent for every entry, so the next scan, made due now,
    // sends all active items again.
    if (e && !enabled)
      for (auto& [h, entry] : entries) entry.sent = false;
    enabled = e;
    nextDue_ = std::chrono::steady_clock::now();
  }
  core_->Kick();
  return S_OK;
}

HRESULT Group::GetEnable(BOOL* enable) {
  if (!enable) return E_INVALIDARG;
  HRESULT hr = Gate("IOPCAsyncIO2::GetEnable");
  if (hr != S_OK) return hr;
  // Like SetEnable, the state can only be read while a sink is connected.
  if (!point_->HasSinks()) return CONNECT_E_NOCONNECTION;
  std::lock_guard lock(core_->mu);
  *enable = enabled ? TRUE : FALSE;
  return S_OK;
}

HRESULT Group::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}

HRESULT Group::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT hr = Gate("IConnectionPointContainer::FindConnectionPoint");
  if (hr != S_OK) return hr;
  if (riid != IID_IOPCDataCallback) return CONNECT_E_NOCONNECTION;
  // The caller receives the reference taken by this AddRef.
  point_->AddRef();
  *out = point_.get();
  return S_OK;
}

// ---------------------------------------------------------------------------
// Timer thread

void Group::Scan(std::chrono::steady_clock::time_point now, const FILETIME& utc, std::vector<Delivery>* out) {
  // Caller holds core->mu. A detached, zombie or inactive group pushes its due time forward
  // without reading anything.
  auto period = std::chrono::milliseconds(rate);
  if (detached || zombie || !active) {
    nextDue_ = now + period;
    return;
  }
  if (now < nextDue_) return;
  // Due times advance by whole periods to keep a steady cadence, but a scan that falls behind
  // restarts from now instead of catching up: with rate 100 and due 1000, now 1050 gives 1100,
  // while now 1350 gives 1450.
  nextDue_ += period;
  if (nextDue_ <= now) nextDue_ = now + period;
  // The cache follows the device at the update rate whether or not anyone
  // listens; changes are only sent (and remembered as sent) to a listener.
  bool send = enabled && point_->HasSinks();
  auto batch = std::make_shared<Batch>();
  for (auto& [h, e] : entries) {
    // Inactive and unreadable items are neither sampled nor reported.
    if (!e.active || !(e.item->access & OPC_READABLE)) continue;
    Var value;
    WORD quality;
    FILETIME stamp;
    HRESULT hr = ReadEntry(e, OPC_DS_DEVICE, utc, &value.v, &quality, &stamp);
    // Without a listener the cache is refreshed but sent state is untouched, so later changes are
    // measured against what was last actually delivered.
    if (!send) continue;
    if (FAILED(hr)) {
      // A failing item is reported once for each error it starts failing
      // with, a value it had before included; when it reads again, its value
      // goes out as a change.
      if (!e.sent || e.sentError != hr) batch->Add(e.hClient, nullptr, OPC_QUALITY_BAD, utc, hr);
      // An item failing with E_FAIL on three scans is reported once; switching to another error
      // reports it again.
      e.sent = true;
      e.sentError = hr;
      continue;
    }
    // A first send, a recovery from an error or a quality change counts as a change whatever the
    // value.
    bool changed = !e.sent || e.sentError != S_OK || quality != e.sentQuality;
    if (!changed) {
      double a, b;
      // The deadband applies only to analog items with a positive deadband and numeric values:
      // deadband 10 over range 0 to 200 gives a threshold of 20, so 50 to 65 is not sent but 50 to
      // 71 is. Otherwise any value difference counts.
      if (e.item->analog && deadband > 0 && NumberOf(e.cacheValue.v, &a) && NumberOf(e.sentValue.v, &b))
        changed = std::fabs(a - b) > deadband / 100.0 * (e.item->euHigh - e.item->euLow);
      else
        changed = !SameValue(e.cacheValue.v, e.sentValue.v);
    }
    if (!changed) continue;
    e.sent = true;
    e.sentError = S_OK;
    // The unconverted cache value is kept for later comparisons, while the batch carries the value
    // converted to the requested type.
    e.sentValue = e.cacheValue;
    e.sentQuality = quality;
    batch->Add(e.hClient, &value.v, quality, stamp, S_OK);
  }
  if (batch->handles.empty()) return;
  if (owner) owner->lastUpdate = utc;
  // One delivery per scan, tagged with the group's client handle and transaction 0; nothing goes
  // out when no item changed.
  out->push_back(DataDelivery(Point(), false, 0, hClient, std::move(batch), core_->faults));
}

// Turns a due job into a delivery for its group's connection point, returning false when the group
// is gone or zombie or there is nothing to send. The group is looked up again by server handle,
// since it may have been released after queuing.
bool CompleteJob(Core& core, const AsyncJob& job, std::vector<Delivery>* out) {
  auto it = core.groups.find(job.hServerGroup);
  if (it == core.groups.end() || it->second->zombie) return false;
  Group* g = it->second;
  FILETIME now = NowUtc();
  if (job.kind == AsyncJob::Cancel) {
    DWORD trans = job.transactionId;
    OPCHANDLE hGroup = g->hClient;
    // The Cancel job's transaction id is confirmed through OnCancelComplete.
    out->push_back(Delivery{g->Point(), [trans, hGroup](IUnknown* sink) {
                              static_cast<IOPCDataCallback*>(sink)->OnCancelComplete(trans, hGroup);
                            }});
    return true;
  }
  if (job.kind == AsyncJob::Write) {
    auto handles = std::make_shared<std::vector<OPCHANDLE>>();
    auto errors = std::make_shared<std::vector<HRESULT>>();
    for (std::size_t i = 0; i < job.items.size(); ++i) {
      Group::Entry* e = g->FindEntry(job.items[i]);
      if (!e) continue;  // removed meanwhile
      // An injected item fault replaces the write; the per-item result goes out with the item's
      // current client handle.
      HRESULT hr = core.faults->ItemResult(e->item->id);
      if (SUCCEEDED(hr)) hr = core.space.Write(*e->item, job.values[i].v, now);
      handles->push_back(e->hClient);
      errors->push_back(hr);
    }
    if (handles->empty()) return false;
    DWORD trans = job.transactionId;
    OPCHANDLE hGroup = g->hClient;
    out->push_back(Delivery{g->Point(), [trans, hGroup, handles, errors](IUnknown* sink) {
                              std::vector<OPCHANDLE> h = *handles;
                              std::vector<HRESULT> e = *errors;
                              HRESULT master = S_OK;
                              // The master result is S_FALSE as soon as any item's result is not
                              // S_OK.
                              for (HRESULT x : e)
                                if (x != S_OK) master = S_FALSE;
                              static_cast<IOPCDataCallback*>(sink)->OnWriteComplete(trans, hGroup, master,
                                                                                    DWORD(h.size()), h.data(),
                                                                                    e.data());
                            }});
    return true;
  }
  auto batch = std::make_shared<Batch>();
  // Every read result, failed ones included, is added with its error and the quality ReadEntry
  // left.
  auto readOne = [&](Group::Entry& e, OPCDATASOURCE source) {
    Var value;
    WORD quality;
    FILETIME stamp;
    HRESULT hr = g->ReadEntry(e, source, now, &value.v, &quality, &stamp);
    batch->Add(e.hClient, &value.v, quality, stamp, hr);
  };
  // Async reads are device reads of the listed items that still exist; refreshes cover all active
  // items, read from the job's source.
  if (job.kind == AsyncJob::Read) {
    for (OPCHANDLE h : job.items)
      if (Group::Entry* e = g->FindEntry(h)) readOne(*e, OPC_DS_DEVICE);
  } else {
    for (auto& [h, e] : g->entries)
      if (e.active) readOne(e, job.source);
  }
  // A read whose items were all removed meanwhile sends no callback.
  if (batch->handles.empty()) return false;
  out->push_back(DataDelivery(g->Point(), job.kind == AsyncJob::Read, job.transactionId, g->hClient, batch, core.faults));
  return true;
}

}  // namespace kvsim::da
