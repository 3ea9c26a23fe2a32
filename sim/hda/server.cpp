// The historian's server object (one per client connection):
// IOPCHDA_Server and IOPCHDA_SyncRead over the history of history.h.
#include <algorithm>
#include <cstring>

#include "state.h"

namespace kvsim::hda {

namespace {

// Quality of a bound that has no sample on the needed side.
constexpr DWORD kNoBound = OPC_QUALITY_BAD | OPCHDA_NOBOUND;
// Same value as the no-data quality of history.cpp; reads compare against it to tell whether any
// value had data.
constexpr DWORD kNoData = OPC_QUALITY_BAD | OPCHDA_NODATA;

ULONGLONG Ticks(const FILETIME& ft) { return da::Ticks(ft); }

// Zeroed task memory for n elements; n == 0 gives null (and succeeds).
template <class T>
bool AllocArray(T** out, std::size_t n) {
  *out = nullptr;
  // A zero count gives a null pointer and success, so empty results carry null arrays.
  if (n == 0) return true;
  void* p = CoTaskMemAlloc(n * sizeof(T));
  if (!p) return false;
  std::memset(p, 0, n * sizeof(T));
  *out = static_cast<T*>(p);
  return true;
}

// Clears each of the n values before freeing the block; null is ignored.
void FreeValues(VARIANT* values, DWORD n) {
  if (!values) return;
  for (DWORD k = 0; k < n; ++k) VariantClear(&values[k]);
  CoTaskMemFree(values);
}

// Frees item records whose arrays may be partly filled; relies on zeroed memory, so unfilled
// pointers are null and unfilled values VT_EMPTY.
void FreeItems(OPCHDA_ITEM* items, DWORD n) {
  if (!items) return;
  for (DWORD i = 0; i < n; ++i) {
    CoTaskMemFree(items[i].pftTimeStamps);
    CoTaskMemFree(items[i].pdwQualities);
    FreeValues(items[i].pvDataValues, items[i].dwCount);
  }
  CoTaskMemFree(items);
}

// Like FreeItems, plus the modification arrays; user strings are freed one by one for dwCount
// entries.
void FreeModified(OPCHDA_MODIFIEDITEM* items, DWORD n) {
  if (!items) return;
  for (DWORD i = 0; i < n; ++i) {
    CoTaskMemFree(items[i].pftTimeStamps);
    CoTaskMemFree(items[i].pdwQualities);
    FreeValues(items[i].pvDataValues, items[i].dwCount);
    CoTaskMemFree(items[i].pftModificationTime);
    CoTaskMemFree(items[i].pEditType);
    if (items[i].szUser)
      for (DWORD k = 0; k < items[i].dwCount; ++k) CoTaskMemFree(items[i].szUser[k]);
    CoTaskMemFree(items[i].szUser);
  }
  CoTaskMemFree(items);
}

void FreeAttributes(OPCHDA_ATTRIBUTE* attrs, DWORD n) {
  if (!attrs) return;
  for (DWORD i = 0; i < n; ++i) {
    CoTaskMemFree(attrs[i].ftTimeStamps);
    FreeValues(attrs[i].vAttributeValues, attrs[i].dwNumValues);
  }
  CoTaskMemFree(attrs);
}

void FreeTexts(LPWSTR* texts, DWORD n) {
  if (!texts) return;
  for (DWORD k = 0; k < n; ++k) CoTaskMemFree(texts[k]);
  CoTaskMemFree(texts);
}

// Tallies what a result hands out, for State::CountHandedOut.
struct Tally {
  // Counts of task-memory blocks, BSTRs and SAFEARRAYs handed to the client.
  std::uint64_t blocks = 0, bstrs = 0, arrays = 0;
  void Block(const void* p) {
    if (p) ++blocks;
  }
  // Counts the value block itself and, for each value, whatever CountInside finds in it.
  void Values(const VARIANT* v, DWORD n) {
    Block(v);
    if (v)
      for (DWORD k = 0; k < n; ++k) CountInside(v[k], &bstrs, &arrays);
  }
  void Post(State& s) const { s.CountHandedOut(blocks, bstrs, arrays); }
};

// Copies samples into the three arrays of an item record.
bool FillValues(const std::vector<Sample>& samples, FILETIME** times, DWORD** qualities, VARIANT** values) {
  std::size_t n = samples.size();
  // A null qualities pointer skips that array; time stamps and values are always made, null for an
  // empty list.
  if (!AllocArray(times, n) || (qualities && !AllocArray(qualities, n)) || !AllocArray(values, n)) return false;
  for (std::size_t k = 0; k < n; ++k) {
    (*times)[k] = HdaTime(samples[k].time);
    if (qualities) (*qualities)[k] = samples[k].quality;
    // VariantCopy clears its destination first, so the zeroed slot is initialised explicitly.
    VariantInit(&(*values)[k]);
    if (FAILED(VariantCopy(&(*values)[k], &samples[k].value.v))) return false;
  }
  return true;
}

// The result of one item of a read.
struct ItemResult {
  // Zero for a handle that did not resolve.
  OPCHANDLE hClient = 0;
  // Only ReadProcessed sets this; raw and at-time reads report OPCHDA_NOAGGREGATE.
  DWORD aggregate = OPCHDA_NOAGGREGATE;
  HRESULT hr = S_OK;
  std::vector<Sample> values;
};

// Builds the item records and errors of a read; E_OUTOFMEMORY (nothing
// handed out) when memory runs out. S_FALSE when an item failed.
HRESULT HandOutItems(State& state, std::vector<ItemResult>& results, OPCHDA_ITEM** itemValues, HRESULT** errors) {
  DWORD n = static_cast<DWORD>(results.size());
  OPCHDA_ITEM* items = nullptr;
  HRESULT* errs = nullptr;
  // Failure of either allocation, or of any FillValues below, ends the loop with ok false.
  bool ok = AllocArray(&items, n) && AllocArray(&errs, n);
  bool anyFailed = false;
  for (DWORD i = 0; ok && i < n; ++i) {
    items[i].hClient = results[i].hClient;
    items[i].haAggregate = results[i].aggregate;
    errs[i] = results[i].hr;
    // Only failing codes make the call S_FALSE; OPC_S_NODATA and OPC_S_MOREDATA do not.
    anyFailed = anyFailed || FAILED(results[i].hr);
    ok = FillValues(results[i].values, &items[i].pftTimeStamps, &items[i].pdwQualities, &items[i].pvDataValues);
    // On a failure the values not copied stay VT_EMPTY (zeroed memory),
    // which FreeItems clears as well.
    items[i].dwCount = static_cast<DWORD>(results[i].values.size());
  }
  // On failure nothing is handed out and nothing counted.
  if (!ok) {
    FreeItems(items, n);
    CoTaskMemFree(errs);
    return E_OUTOFMEMORY;
  }
  // Counting happens only after everything was made, so the tally matches what the client owns.
  Tally t;
  t.Block(items);
  t.Block(errs);
  for (DWORD i = 0; i < n; ++i) {
    t.Block(items[i].pftTimeStamps);
    t.Block(items[i].pdwQualities);
    t.Values(items[i].pvDataValues, items[i].dwCount);
  }
  t.Post(state);
  *itemValues = items;
  *errors = errs;
  return anyFailed ? S_FALSE : S_OK;
}

// Resolves a time record: a FILETIME, or NOW with offsets of seconds (S),
// minutes (M), hours (H), days (D) or weeks (W), as in "NOW-1H+30M". The
// resolved time is written back.
HRESULT ResolveTime(OPCHDA_TIME* t, ULONGLONG now, ULONGLONG* out) {
  // A FILETIME is used as given and not written back.
  if (!t->bString) {
    *out = Ticks(t->ftTime);
    return S_OK;
  }
  if (!t->szTime) return E_INVALIDARG;
  std::u16string text;
  // Spaces are dropped and lower-case ASCII letters raised, so "now - 1h" reads as "NOW-1H".
  for (const char16_t* p = t->szTime; *p; ++p)
    if (*p != u' ') text += (*p >= u'a' && *p <= u'z') ? char16_t(*p - u'a' + u'A') : *p;
  // Only relative times are accepted as text; anything not starting with NOW is invalid.
  if (text.compare(0, 3, u"NOW") != 0) return E_INVALIDARG;
  long long value = static_cast<long long>(now);
  std::size_t k = 3;
  // Each term is a sign, 1 to 9 digits and a unit letter: "NOW-1H+30M" gives now - 36000000000 +
  // 18000000000 ticks, 30 minutes before now.
  while (k < text.size()) {
    char16_t sign = text[k++];
    if (sign != u'+' && sign != u'-') return E_INVALIDARG;
    long long n = 0;
    std::size_t digits = 0;
    // More than 9 digits leaves a digit where the unit belongs, which the switch refuses.
    for (; k < text.size() && text[k] >= u'0' && text[k] <= u'9' && digits < 9; ++k, ++digits) n = n * 10 + (text[k] - u'0');
    // A term needs a number and a unit after it.
    if (digits == 0 || k >= text.size()) return E_INVALIDARG;
    long long unit;
    switch (text[k++]) {
      // Units in 100 ns ticks: one second is 10000000.
      case u'S': unit = 10000000ll; break;
      case u'M': unit = 600000000ll; break;
      case u'H': unit = 36000000000ll; break;
      case u'D': unit = 864000000000ll; break;
      case u'W': unit = 6048000000000ll; break;
      default: return E_INVALIDARG;
    }
    // Offsets that leave the FILETIME range are refused before they overflow.
    constexpr long long kMax = 0x7FFFFFFFFFFFFFFFll;
    if (n > kMax / unit) return E_INVALIDARG;
    long long offset = n * unit;
    // A sum above the signed 64-bit maximum or a difference below zero is refused.
    if (sign == u'+' ? value > kMax - offset : value < offset) return E_INVALIDARG;
    value += sign == u'+' ? offset : -offset;
  }
  *out = static_cast<ULONGLONG>(value);
  // The resolved time is written back into the record as a FILETIME, so the client sees what NOW
  // was taken to be.
  t->ftTime = HdaTime(*out);
  return S_OK;
}

// Text for the log: known interfaces by name, others as GUID text.
std::string InterfaceName(REFIID iid) {
  if (iid == IID_IUnknown) return "IUnknown";
  if (iid == IID_IOPCHDA_Server) return "IOPCHDA_Server";
  if (iid == IID_IOPCHDA_SyncRead) return "IOPCHDA_SyncRead";
  OLECHAR text[40];
  // 40 characters hold the braced GUID text and its terminator; StringFromGUID2 returns 0
  // otherwise, giving an empty name.
  return StringFromGUID2(iid, text, 40) ? Narrow(text) : std::string();
}

// Comma-separated ids for the log; a null array logs as (null).
std::string JoinIds(LPWSTR* ids, DWORD count) {
  if (!ids) return "(null)";
  std::string out;
  for (DWORD k = 0; k < count; ++k) {
    if (k) out += ',';  // piece by piece: see JoinNumbers
    out += Narrow(ids[k]);
  }
  return out;
}

// A bound placeholder at time t with bad no-bound quality and an empty value.
Sample NoBound(ULONGLONG t) {
  Sample s;
  s.time = t;
  s.quality = kNoBound;
  return s;
}

// One client connection: both interfaces share one reference count and one handle map, whose
// entries point into the static item table.
class Server final : public IOPCHDA_Server, public IOPCHDA_SyncRead, public Bound {
 public:
  // Counts the connection; the destructor undoes it.
  Server(std::shared_ptr<State> state, std::shared_ptr<Run> run) : Bound(std::move(state), std::move(run)) {
    std::lock_guard lock(state_->mu);
    ++state_->connections;
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // A null ppv fails before anything is logged.
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return Invoke("IOPCHDA_Server::QueryInterface", [&]() -> HRESULT {
      void* itf = nullptr;
      // IUnknown always answers with the IOPCHDA_Server base, so every IUnknown query gives the
      // same pointer.
      if (riid == IID_IUnknown || riid == IID_IOPCHDA_Server)
        itf = static_cast<IOPCHDA_Server*>(this);
      else if (riid == IID_IOPCHDA_SyncRead)
        itf = static_cast<IOPCHDA_SyncRead*>(this);
      else
        return E_NOINTERFACE;
      // A fault configured for the interface refuses it even though it is supported; checked
      // before AddRef, so a refusal takes no reference.
      HRESULT fault = state_->InterfaceFault(riid);
      if (FAILED(fault)) return fault;
      AddRef();
      *ppv = itf;
      return S_OK;
    }, InterfaceName(riid));
  }
  // refs_ is atomic, so AddRef needs no lock.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Each Release is logged as a call of its own with S_OK, then the count drops and the object is
  // deleted at zero.
  ULONG STDMETHODCALLTYPE Release() override {
    std::uint64_t serial = state_->LogStart("IOPCHDA_Server::Release", GetCurrentThreadId(), apartment_.threadId);
    state_->LogFinish(serial, S_OK);
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // ------------------------------------------------------------------------
  // IOPCHDA_Server

  HRESULT STDMETHODCALLTYPE GetItemAttributes(DWORD* count, DWORD** ids, LPWSTR** names, LPWSTR** descriptions,
                                              VARTYPE** types) override {
    // Outputs are cleared first, so a failed call leaves null pointers and a zero count.
    if (count) *count = 0;
    for (void** p : {reinterpret_cast<void**>(ids), reinterpret_cast<void**>(names),
                     reinterpret_cast<void**>(descriptions), reinterpret_cast<void**>(types)})
      if (p) *p = nullptr;
    return Invoke("IOPCHDA_Server::GetItemAttributes", [&]() -> HRESULT {
      if (!count || !ids || !names || !descriptions || !types) return E_INVALIDARG;
      std::vector<const AttributeInfo*> offered;
      {
        std::lock_guard lock(state_->mu);
        // Offered attributes follow the configured order; configured ids the table lacks are
        // dropped.
        for (DWORD id : state_->attributes)
          if (const AttributeInfo* a = FindAttribute(id)) offered.push_back(a);
      }
      DWORD n = static_cast<DWORD>(offered.size());
      DWORD* i = nullptr;
      LPWSTR* nm = nullptr;
      LPWSTR* ds = nullptr;
      VARTYPE* vt = nullptr;
      // With nothing offered every array stays null and the call succeeds with count 0.
      bool ok = AllocArray(&i, n) && AllocArray(&nm, n) && AllocArray(&ds, n) && AllocArray(&vt, n);
      for (DWORD k = 0; ok && k < n; ++k) {
        i[k] = offered[k]->id;
        vt[k] = offered[k]->vt;
        nm[k] = da::TaskString(offered[k]->name);
        ds[k] = da::TaskString(offered[k]->description);
        // Any failed string stops the loop; unfilled entries stay null from zeroed memory.
        ok = nm[k] && ds[k];
      }
      // FreeTexts walks all n entries, freeing the strings made and ignoring nulls.
      if (!ok) {
        CoTaskMemFree(i);
        CoTaskMemFree(vt);
        FreeTexts(nm, n);
        FreeTexts(ds, n);
        return E_OUTOFMEMORY;
      }
      Tally t;
      t.Block(i), t.Block(nm), t.Block(ds), t.Block(vt);
      // One block per name and per description string.
      t.blocks += 2ull * n;
      t.Post(*state_);
      *count = n, *ids = i, *names = nm, *descriptions = ds, *types = vt;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetAggregates(DWORD* count, DWORD** ids, LPWSTR** names, LPWSTR** descriptions) override {
    if (count) *count = 0;
    if (ids) *ids = nullptr;
    if (names) *names = nullptr;
    if (descriptions) *descriptions = nullptr;
    return Invoke("IOPCHDA_Server::GetAggregates", [&]() -> HRESULT {
      if (!count || !ids || !names || !descriptions) return E_INVALIDARG;
      std::vector<const AggregateInfo*> offered;
      {
        std::lock_guard lock(state_->mu);
        // Configured order again; an id configured twice is offered twice, and ids the table lacks
        // are dropped.
        for (DWORD id : state_->aggregates)
          for (const auto& a : Aggregates())
            if (a.id == id) offered.push_back(&a);
      }
      DWORD n = static_cast<DWORD>(offered.size());
      DWORD* i = nullptr;
      LPWSTR* nm = nullptr;
      LPWSTR* ds = nullptr;
      bool ok = AllocArray(&i, n) && AllocArray(&nm, n) && AllocArray(&ds, n);
      for (DWORD k = 0; ok && k < n; ++k) {
        i[k] = offered[k]->id;
        nm[k] = da::TaskString(offered[k]->name);
        ds[k] = da::TaskString(offered[k]->description);
        ok = nm[k] && ds[k];
      }
      if (!ok) {
        CoTaskMemFree(i);
        FreeTexts(nm, n);
        FreeTexts(ds, n);
        return E_OUTOFMEMORY;
      }
      Tally t;
      t.Block(i), t.Block(nm), t.Block(ds);
      t.blocks += 2ull * n;
      t.Post(*state_);
      *count = n, *ids = i, *names = nm, *descriptions = ds;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME** currentTime,
                                               FILETIME** startTime, WORD* major, WORD* minor, WORD* build,
                                               DWORD* maxReturnValues, LPWSTR* statusText,
                                               LPWSTR* vendorInfo) override {
    if (currentTime) *currentTime = nullptr;
    if (startTime) *startTime = nullptr;
    if (statusText) *statusText = nullptr;
    if (vendorInfo) *vendorInfo = nullptr;
    return Invoke("IOPCHDA_Server::GetHistorianStatus", [&]() -> HRESULT {
      if (!status || !currentTime || !startTime || !major || !minor || !build || !maxReturnValues || !statusText ||
          !vendorInfo)
        return E_INVALIDARG;
      // The state is copied under the lock, and the lock is released before any allocation.
      std::unique_lock lock(state_->mu);
      // Configured current and start times override the clock and the run's start.
      FILETIME now = state_->currentTime ? *state_->currentTime : da::NowUtc();
      FILETIME started = state_->startTime ? *state_->startTime : run_->startTime;
      bool giveNow = state_->reportCurrent, giveStart = state_->reportStart;
      std::optional<std::u16string> text = state_->statusText, vendor = state_->vendorInfo;
      OPCHDA_SERVERSTATUS st = state_->status;
      WORD mj = state_->major, mn = state_->minor, bd = state_->build;
      DWORD mx = state_->maxReturnValues;
      lock.unlock();
      FILETIME* c = nullptr;
      FILETIME* s = nullptr;
      LPWSTR tx = nullptr;
      LPWSTR vd = nullptr;
      // Each output is made only when configured: a time not reported stays null, as does an
      // absent status or vendor text.
      bool ok = (!giveNow || AllocArray(&c, 1)) && (!giveStart || AllocArray(&s, 1)) &&
                (!text || (tx = da::TaskString(*text))) && (!vendor || (vd = da::TaskString(*vendor)));
      if (!ok) {
        CoTaskMemFree(c), CoTaskMemFree(s), CoTaskMemFree(tx), CoTaskMemFree(vd);
        return E_OUTOFMEMORY;
      }
      if (c) *c = now;
      if (s) *s = started;
      Tally t;
      t.Block(c), t.Block(s), t.Block(tx), t.Block(vd);
      t.Post(*state_);
      *status = st, *currentTime = c, *startTime = s, *major = mj, *minor = mn, *build = bd;
      *maxReturnValues = mx, *statusText = tx, *vendorInfo = vd;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetItemHandles(DWORD count, LPWSTR* itemIds, OPCHANDLE* clientHandles,
                                           OPCHANDLE** serverHandles, HRESULT** errors) override {
    if (serverHandles) *serverHandles = nullptr;
    if (errors) *errors = nullptr;
    return Invoke("IOPCHDA_Server::GetItemHandles", [&]() -> HRESULT {
      // An empty request is invalid, not an empty success.
      if (count == 0 || !itemIds || !clientHandles || !serverHandles || !errors) return E_INVALIDARG;
      OPCHANDLE* h = nullptr;
      HRESULT* e = nullptr;
      // CoTaskMemFree ignores null, so freeing h is enough when either allocation fails.
      if (!AllocArray(&h, count) || !AllocArray(&e, count)) {
        CoTaskMemFree(h);
        return E_OUTOFMEMORY;
      }
      bool anyFailed = false;
      std::size_t taken = 0;
      {
        std::lock_guard lock(state_->mu);
        for (DWORD k = 0; k < count; ++k) {
          const ItemDef* item = itemIds[k] ? FindItem(itemIds[k]) : nullptr;
          // A null or empty id is invalid and a well-formed id the table lacks is unknown; both
          // leave the handle 0.
          if (!itemIds[k] || !*itemIds[k]) {
            e[k] = OPC_E_INVALIDITEMID;
          } else if (!item) {
            e[k] = OPC_E_UNKNOWNITEMID;
          } else {
            // Handles come from a counter in the shared state, so they differ across connections,
            // while each connection keeps its own map; the same id asked twice gets two handles.
            h[k] = state_->nextHandle++;
            handles_[h[k]] = {item, clientHandles[k]};
            ++taken;
            e[k] = S_OK;
          }
          anyFailed = anyFailed || FAILED(e[k]);
        }
        // The shared open-handle count grows by the handles made here.
        state_->openHandles += taken;
      }
      Tally t;
      t.Block(h), t.Block(e);
      t.Post(*state_);
      *serverHandles = h;
      *errors = e;
      return anyFailed ? S_FALSE : S_OK;
    }, "count=" + std::to_string(count) + " ids=" + JoinIds(itemIds, count));
  }

  HRESULT STDMETHODCALLTYPE ReleaseItemHandles(DWORD count, OPCHANDLE* serverHandles, HRESULT** errors) override {
    if (errors) *errors = nullptr;
    return Invoke("IOPCHDA_Server::ReleaseItemHandles", [&]() -> HRESULT {
      if (count == 0 || !serverHandles || !errors) return E_INVALIDARG;
      HRESULT* e = nullptr;
      if (!AllocArray(&e, count)) return E_OUTOFMEMORY;
      bool anyFailed = false;
      {
        std::lock_guard lock(state_->mu);
        for (DWORD k = 0; k < count; ++k) {
          // A handle not held by this connection, or already released, fails for that entry only.
          if (handles_.erase(serverHandles[k])) {
            --state_->openHandles;
            e[k] = S_OK;
          } else {
            e[k] = OPC_E_INVALIDHANDLE;
            anyFailed = true;
          }
        }
      }
      // Wakes every waiter on the shared condition once the handle count has changed.
      state_->cv.notify_all();
      Tally t;
      t.Block(e);
      t.Post(*state_);
      *errors = e;
      return anyFailed ? S_FALSE : S_OK;
    }, "count=" + std::to_string(count));
  }

  HRESULT STDMETHODCALLTYPE ValidateItemIDs(DWORD count, LPWSTR* itemIds, HRESULT** errors) override {
    if (errors) *errors = nullptr;
    return Invoke("IOPCHDA_Server::ValidateItemIDs", [&]() -> HRESULT {
      if (count == 0 || !itemIds || !errors) return E_INVALIDARG;
      HRESULT* e = nullptr;
      if (!AllocArray(&e, count)) return E_OUTOFMEMORY;
      bool anyFailed = false;
      // Checks ids against the static table only, so no lock is taken and no handle is made.
      for (DWORD k = 0; k < count; ++k) {
        e[k] = !itemIds[k] || !*itemIds[k] ? OPC_E_INVALIDITEMID
               : FindItem(itemIds[k])      ? S_OK
                                           : OPC_E_UNKNOWNITEMID;
        anyFailed = anyFailed || FAILED(e[k]);
      }
      Tally t;
      t.Block(e);
      t.Post(*state_);
      *errors = e;
      return anyFailed ? S_FALSE : S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE CreateBrowse(DWORD count, DWORD* attributeIds, OPCHDA_OPERATORCODES* operators,
                                         VARIANT* filters, IOPCHDA_Browser** browser, HRESULT** errors) override {
    if (browser) *browser = nullptr;
    if (errors) *errors = nullptr;
    return Invoke("IOPCHDA_Server::CreateBrowse", [&]() -> HRESULT {
      if (!browser || !errors) return E_INVALIDARG;
      // A zero count needs no arrays; any other count needs all three.
      if (count && (!attributeIds || !operators || !filters)) return E_INVALIDARG;
      HRESULT* e = nullptr;
      if (!AllocArray(&e, count)) return E_OUTOFMEMORY;
      // Filters are checked but not applied: each known one is answered
      // OPC_W_NOFILTER.
      bool anyFailed = false;
      {
        std::lock_guard lock(state_->mu);
        for (DWORD k = 0; k < count; ++k) {
          // A filter counts as known when its attribute is configured and its operator lies in
          // OPCHDA_EQUAL to OPCHDA_NOTEQUAL.
          bool offered = std::find(state_->attributes.begin(), state_->attributes.end(), attributeIds[k]) !=
                         state_->attributes.end();
          e[k] = offered && operators[k] >= OPCHDA_EQUAL && operators[k] <= OPCHDA_NOTEQUAL ? OPC_W_NOFILTER
                                                                                             : OPC_E_INVALIDATTRID;
          anyFailed = true;
        }
      }
      Tally t;
      t.Block(e);
      t.Post(*state_);
      *browser = CreateBrowser(state_, run_);
      *errors = e;
      return anyFailed ? S_FALSE : S_OK;
    });
  }

  // ------------------------------------------------------------------------
  // IOPCHDA_SyncRead

  HRESULT STDMETHODCALLTYPE ReadRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues, BOOL bounds,
                                    DWORD numItems, OPCHANDLE* serverHandles, OPCHDA_ITEM** itemValues,
                                    HRESULT** errors) override {
    NullOut(itemValues, errors);
    return Invoke("IOPCHDA_SyncRead::ReadRaw", [&]() -> HRESULT {
      // The read needs both times and at least one handle.
      if (!startTime || !endTime || numItems == 0 || !serverHandles || !itemValues || !errors) return E_INVALIDARG;
      ULONGLONG s, e;
      // A bad time text makes the whole call invalid rather than one item.
      if (FAILED(ResolveTime(startTime, Now(), &s)) || FAILED(ResolveTime(endTime, Now(), &e))) return E_INVALIDARG;
      DWORD max = MaxReturnValues();
      // MaxReturnValues 0 means no cap; a request above a set cap is refused outright.
      if (max && numValues > max) return OPC_E_MAXEXCEEDED;
      // numValues 0 asks for everything, limited by the cap when one is set.
      std::size_t limit = numValues ? numValues : (max ? max : SIZE_MAX);
      std::vector<ItemResult> results(numItems);
      for (DWORD k = 0; k < numItems; ++k) {
        ItemResult& r = results[k];
        const ItemDef* item = Lookup(serverHandles[k], &r.hClient, &r.hr);
        if (!item) continue;
        bool forward = s <= e;
        std::vector<long long> idx;
        // Equal times ask only for a sample exactly at that time.
        if (s == e) {
          auto at = SampleAtOrBefore(*item, s);
          if (at && Ticks(HdaSampleTime(*at)) == s) idx.push_back(*at);
        } else if (forward) {
          idx = SamplesIn(*item, s, e);
        } else {
          // A reversed span covers e < t <= s, newest first: with s at sample 5's time and e at
          // sample 2's, indexes 3, 4, 5 come back as 5, 4, 3.
          idx = SamplesIn(*item, e + 1, s + 1);
          std::reverse(idx.begin(), idx.end());
        }
        for (long long i : idx) {
          r.values.emplace_back();
          // A failed allocation fails the whole call; the results are local, so nothing is handed
          // out.
          if (!SampleAt(*item, i, &r.values.back())) return E_OUTOFMEMORY;
        }
        if (bounds) {
          if (!AddBounds(*item, s, e, &r.values)) return E_OUTOFMEMORY;
        }
        // Bounds count toward the limit, so truncation can cut the end bound; the item then
        // reports OPC_S_MOREDATA.
        if (r.values.size() > limit) {
          r.values.resize(limit);
          r.hr = OPC_S_MOREDATA;
        }
        // An item with no values at all, bounds included, reports OPC_S_NODATA.
        if (r.values.empty()) r.hr = OPC_S_NODATA;
        // Applied last, so a configured item error replaces the codes set above.
        ApplyItemError(*item, &r);
      }
      return HandOutItems(*state_, results, itemValues, errors);
    }, "items=" + std::to_string(numItems) + " numValues=" + std::to_string(numValues) + " bounds=" + std::to_string(bounds));
  }

  HRESULT STDMETHODCALLTYPE ReadProcessed(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, FILETIME resampleInterval,
                                          DWORD numItems, OPCHANDLE* serverHandles, DWORD* aggregates,
                                          OPCHDA_ITEM** itemValues, HRESULT** errors) override {
    NullOut(itemValues, errors);
    return Invoke("IOPCHDA_SyncRead::ReadProcessed", [&]() -> HRESULT {
      if (!startTime || !endTime || numItems == 0 || !serverHandles || !aggregates || !itemValues || !errors)
        return E_INVALIDARG;
      ULONGLONG s, e;
      if (FAILED(ResolveTime(startTime, Now(), &s)) || FAILED(ResolveTime(endTime, Now(), &e))) return E_INVALIDARG;
      // A processed read needs a non-empty span.
      if (s == e) return E_INVALIDARG;
      ULONGLONG span = s < e ? e - s : s - e;
      ULONGLONG interval = Ticks(resampleInterval);
      // A zero or too long interval becomes one interval over the whole span.
      if (interval == 0 || interval > span) interval = span;
      // Rounds up: a 100 s span in 30 s intervals gives 4, the last only 10 s long.
      ULONGLONG count = span / interval + (span % interval != 0);
      // Without a configured cap the server still refuses what it could not
      // hold in memory.
      constexpr ULONGLONG kHardCap = 1000000;
      DWORD max = MaxReturnValues();
      if ((max && count > max) || count > kHardCap) return OPC_E_MAXEXCEEDED;
      std::vector<DWORD> offered;
      {
        std::lock_guard lock(state_->mu);
        // The configured list is copied so the item loop runs without the lock.
        offered = state_->aggregates;
      }
      std::vector<ItemResult> results(numItems);
      for (DWORD k = 0; k < numItems; ++k) {
        ItemResult& r = results[k];
        // The asked aggregate is echoed even when the handle fails.
        r.aggregate = aggregates[k];
        const ItemDef* item = Lookup(serverHandles[k], &r.hClient, &r.hr);
        if (!item) continue;
        // An aggregate must be both configured and computed by the simulation.
        if (std::find(offered.begin(), offered.end(), r.aggregate) == offered.end() ||
            !IsKnownAggregate(r.aggregate)) {
          r.hr = OPC_E_INVALIDAGGREGATE;
          continue;
        }
        // Aggregates other than COUNT, START and END on a non-numeric item give OPC_E_NOT_AVAIL
        // and no values.
        if (AggregateNeedsNumbers(r.aggregate) && !item->numeric) {
          r.hr = OPC_E_NOT_AVAIL;
          continue;
        }
        bool anyData = false;
        for (ULONGLONG j = 0; j < count; ++j) {
          ULONGLONG lo, hi;
          if (s < e) {
            // Forward intervals start at s; the last ends at e.
            lo = s + j * interval;
            hi = std::min(e, lo + interval);
          } else {
            // Backward intervals walk down from s, the last shortened so lo stops at e: with s =
            // 100 s, e = 0 and 30 s intervals they are [70, 100), [40, 70), [10, 40), [0, 10).
            hi = s - j * interval;
            lo = hi - std::min(hi - e, interval);
          }
          r.values.emplace_back();
          if (!Aggregate(*item, r.aggregate, lo, hi, &r.values.back())) return E_OUTOFMEMORY;
          // Interval results flagged exactly kNoData count as no data; COUNT never is.
          anyData = anyData || r.values.back().quality != kNoData;
        }
        // OPC_S_NODATA only when no interval had data.
        if (!anyData) r.hr = OPC_S_NODATA;
        ApplyItemError(*item, &r);
      }
      return HandOutItems(*state_, results, itemValues, errors);
    }, "items=" + std::to_string(numItems) + " interval=" + std::to_string(Ticks(resampleInterval)) + " aggregates=" + JoinNumbers(aggregates, numItems));
  }

  HRESULT STDMETHODCALLTYPE ReadAtTime(DWORD numTimeStamps, FILETIME* timeStamps, DWORD numItems,
                                       OPCHANDLE* serverHandles, OPCHDA_ITEM** itemValues, HRESULT** errors) override {
    NullOut(itemValues, errors);
    return Invoke("IOPCHDA_SyncRead::ReadAtTime", [&]() -> HRESULT {
      if (numTimeStamps == 0 || !timeStamps || numItems == 0 || !serverHandles || !itemValues || !errors)
        return E_INVALIDARG;
      DWORD max = MaxReturnValues();
      // The cap applies to the number of time stamps, the values per item.
      if (max && numTimeStamps > max) return OPC_E_MAXEXCEEDED;
      std::vector<ItemResult> results(numItems);
      for (DWORD k = 0; k < numItems; ++k) {
        ItemResult& r = results[k];
        const ItemDef* item = Lookup(serverHandles[k], &r.hClient, &r.hr);
        if (!item) continue;
        bool anyData = false;
        // One value per time stamp, in the order given, whether or not the times are sorted.
        for (DWORD j = 0; j < numTimeStamps; ++j) {
          r.values.emplace_back();
          if (!ValueAtTime(*item, Ticks(timeStamps[j]), &r.values.back())) return E_OUTOFMEMORY;
          anyData = anyData || r.values.back().quality != kNoData;
        }
        if (!anyData) r.hr = OPC_S_NODATA;
        ApplyItemError(*item, &r);
      }
      return HandOutItems(*state_, results, itemValues, errors);
    }, "items=" + std::to_string(numItems) + " times=" + std::to_string(numTimeStamps));
  }

  HRESULT STDMETHODCALLTYPE ReadModified(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                                         DWORD numItems, OPCHANDLE* serverHandles, OPCHDA_MODIFIEDITEM** itemValues,
                                         HRESULT** errors) override {
    NullOut(itemValues, errors);
    return Invoke("IOPCHDA_SyncRead::ReadModified", [&]() -> HRESULT {
      if (!startTime || !endTime || numItems == 0 || !serverHandles || !itemValues || !errors) return E_INVALIDARG;
      ULONGLONG s, e;
      if (FAILED(ResolveTime(startTime, Now(), &s)) || FAILED(ResolveTime(endTime, Now(), &e))) return E_INVALIDARG;
      DWORD max = MaxReturnValues();
      if (max && numValues > max) return OPC_E_MAXEXCEEDED;
      std::size_t limit = numValues ? numValues : (max ? max : SIZE_MAX);
      struct Result {
        ItemResult base;
        std::vector<const Edit*> edits;
      };
      std::vector<Result> results(numItems);
      for (DWORD k = 0; k < numItems; ++k) {
        ItemResult& r = results[k].base;
        const ItemDef* item = Lookup(serverHandles[k], &r.hClient, &r.hr);
        if (!item) continue;
        ULONGLONG lo = std::min(s, e), hi = std::max(s, e);
        for (const Edit& edit : EditsOf(*item)) {
          ULONGLONG t = Ticks(HdaSampleTime(edit.sample));
          // Edits belong by their sample's time: [lo, hi) forward, (lo, hi] backward and exactly s
          // for equal times, as in ReadRaw.
          bool in = s == e ? t == s : (s < e ? (t >= lo && t < hi) : (t > lo && t <= hi));
          if (in) results[k].edits.push_back(&edit);
        }
        // Backward reads give the newest edit first.
        if (s > e) std::reverse(results[k].edits.begin(), results[k].edits.end());
        if (results[k].edits.size() > limit) {
          results[k].edits.resize(limit);
          r.hr = OPC_S_MOREDATA;
        }
        if (results[k].edits.empty()) r.hr = OPC_S_NODATA;
        ApplyItemError(*item, &r);
        // A failing item error drops the edits, so its record is empty.
        if (FAILED(r.hr)) results[k].edits.clear();
      }
      OPCHDA_MODIFIEDITEM* items = nullptr;
      HRESULT* errs = nullptr;
      bool ok = AllocArray(&items, numItems) && AllocArray(&errs, numItems);
      bool anyFailed = false;
      Tally t;
      for (DWORD k = 0; ok && k < numItems; ++k) {
        const auto& edits = results[k].edits;
        OPCHDA_MODIFIEDITEM& m = items[k];
        m.hClient = results[k].base.hClient;
        errs[k] = results[k].base.hr;
        anyFailed = anyFailed || FAILED(errs[k]);
        std::size_t n = edits.size();
        // Empty edit lists give null arrays with count 0.
        ok = AllocArray(&m.pftTimeStamps, n) && AllocArray(&m.pdwQualities, n) && AllocArray(&m.pvDataValues, n) &&
             AllocArray(&m.pftModificationTime, n) && AllocArray(&m.pEditType, n) && AllocArray(&m.szUser, n);
        // Set before filling, so FreeModified clears whatever was made.
        m.dwCount = static_cast<DWORD>(n);
        for (std::size_t j = 0; ok && j < n; ++j) {
          const Edit& ed = *edits[j];
          m.pftTimeStamps[j] = HdaSampleTime(ed.sample);
          m.pdwQualities[j] = OPC_QUALITY_GOOD | OPCHDA_RAW;
          VARIANT& v = m.pvDataValues[j];
          // Integer edits are reported as VT_I4, all others as doubles; a delete edit still
          // carries its value.
          if (ed.vt == VT_I4)
            v.vt = VT_I4, v.lVal = static_cast<LONG>(ed.value);
          else
            v.vt = VT_R8, v.dblVal = ed.value;
          // Every edit shares one modification time.
          m.pftModificationTime[j] = HdaTime(kHdaModificationTime);
          m.pEditType[j] = ed.type;
          // A failed user string stops the loop; unset strings stay null, which CoTaskMemFree in
          // FreeModified ignores.
          m.szUser[j] = da::TaskString(ed.user);
          ok = m.szUser[j] != nullptr;
        }
        t.Block(m.pftTimeStamps), t.Block(m.pdwQualities), t.Values(m.pvDataValues, m.dwCount);
        t.Block(m.pftModificationTime), t.Block(m.pEditType), t.Block(m.szUser);
        // One block per user string; the tally is posted only if every record was made.
        t.blocks += m.dwCount;
      }
      if (!ok) {
        FreeModified(items, numItems);
        CoTaskMemFree(errs);
        return E_OUTOFMEMORY;
      }
      t.Block(items), t.Block(errs);
      t.Post(*state_);
      *itemValues = items;
      *errors = errs;
      return anyFailed ? S_FALSE : S_OK;
    }, "items=" + std::to_string(numItems) + " numValues=" + std::to_string(numValues));
  }

  HRESULT STDMETHODCALLTYPE ReadAttribute(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, OPCHANDLE serverHandle,
                                          DWORD numAttributes, DWORD* attributeIds, OPCHDA_ATTRIBUTE** attributeValues,
                                          HRESULT** errors) override {
    NullOut(attributeValues, errors);
    return Invoke("IOPCHDA_SyncRead::ReadAttribute", [&]() -> HRESULT {
      if (!startTime || !endTime || numAttributes == 0 || !attributeIds || !attributeValues || !errors)
        return E_INVALIDARG;
      ULONGLONG s, e;
      if (FAILED(ResolveTime(startTime, Now(), &s)) || FAILED(ResolveTime(endTime, Now(), &e))) return E_INVALIDARG;
      OPCHANDLE hClient = 0;
      HRESULT itemHr = S_OK;
      const ItemDef* item = Lookup(serverHandle, &hClient, &itemHr);
      // ReadAttribute takes one handle, so an unknown handle fails the whole call.
      if (!item) return OPC_E_INVALIDHANDLE;
      // The item's configured error, or E_FAIL for Errors.ReadFails, applies to every attribute
      // asked for.
      HRESULT itemError = ItemErrorOf(*item);
      std::vector<DWORD> offered;
      {
        std::lock_guard lock(state_->mu);
        offered = state_->attributes;
      }
      ULONGLONG lo = std::min(s, e), hi = std::max(s, e);
      std::vector<std::pair<HRESULT, std::vector<std::pair<ULONGLONG, Var>>>> results(numAttributes);
      for (DWORD k = 0; k < numAttributes; ++k) {
        auto& [hr, values] = results[k];
        // An attribute must be both configured and in the table.
        if (std::find(offered.begin(), offered.end(), attributeIds[k]) == offered.end() ||
            !FindAttribute(attributeIds[k])) {
          hr = OPC_E_INVALIDATTRID;
          continue;
        }
        if (FAILED(itemError)) {
          hr = itemError;
          continue;
        }
        std::vector<std::pair<ULONGLONG, Var>> history;
        if (!AttributeHistory(*item, attributeIds[k], &history)) return E_OUTOFMEMORY;
        // The value in force at the start of the span, then the changes in it.
        std::size_t first = 0;
        // first counts the changes at or before lo, so history[first - 1] is the value in force at
        // lo.
        for (std::size_t j = 0; j < history.size(); ++j)
          if (history[j].first <= lo) first = j + 1;
        // That value is reported with time stamp lo rather than its own: Ramp's description read
        // from 100 to 200 steps after the start gives "Ramp" at lo, then the recalibrated text at
        // step 180.
        if (first > 0) values.emplace_back(lo, history[first - 1].second);
        for (std::size_t j = first; j < history.size(); ++j)
          if (history[j].first > lo && (history[j].first < hi || (s == e && history[j].first == hi)))
            values.push_back(history[j]);
        // A reversed span lists the changes newest first, ending with the value in force at lo.
        if (s > e) std::reverse(values.begin(), values.end());
        // A success code from the item's configuration replaces S_OK when there are values.
        hr = values.empty() ? OPC_S_NODATA : (itemError != S_OK ? itemError : S_OK);
      }
      OPCHDA_ATTRIBUTE* attrs = nullptr;
      HRESULT* errs = nullptr;
      bool ok = AllocArray(&attrs, numAttributes) && AllocArray(&errs, numAttributes);
      bool anyFailed = false;
      Tally t;
      for (DWORD k = 0; ok && k < numAttributes; ++k) {
        auto& [hr, values] = results[k];
        OPCHDA_ATTRIBUTE& a = attrs[k];
        // Every record carries the same client handle, that of the single item.
        a.hClient = hClient;
        a.dwAttributeID = attributeIds[k];
        errs[k] = hr;
        anyFailed = anyFailed || FAILED(hr);
        std::size_t n = values.size();
        ok = AllocArray(&a.ftTimeStamps, n) && AllocArray(&a.vAttributeValues, n);
        a.dwNumValues = static_cast<DWORD>(n);  // FreeAttributes clears what was made
        for (std::size_t j = 0; ok && j < n; ++j) {
          a.ftTimeStamps[j] = HdaTime(values[j].first);
          ok = SUCCEEDED(VariantCopy(&a.vAttributeValues[j], &values[j].second.v));
        }
        t.Block(a.ftTimeStamps), t.Values(a.vAttributeValues, a.dwNumValues);
      }
      if (!ok) {
        FreeAttributes(attrs, numAttributes);
        CoTaskMemFree(errs);
        return E_OUTOFMEMORY;
      }
      t.Block(attrs), t.Block(errs);
      t.Post(*state_);
      *attributeValues = attrs;
      *errors = errs;
      return anyFailed ? S_FALSE : S_OK;
    }, "handle=" + std::to_string(serverHandle) + " attributes=" + JoinNumbers(attributeIds, numAttributes));
  }

 private:
  // Bound's hooks act on the same count as AddRef and Release, without logging.
  void Keep() override { ++refs_; }
  void Drop() override {
    if (--refs_ == 0) delete this;
  }
  // Handles still held at destruction leave the open count and are tallied as abandoned.
  ~Server() override {
    std::lock_guard lock(state_->mu);
    --state_->connections;
    state_->openHandles -= handles_.size();
    state_->abandonedHandles += handles_.size();
  }

  template <class T>
  static void NullOut(T** values, HRESULT** errors) {
    if (values) *values = nullptr;
    if (errors) *errors = nullptr;
  }

  // A configured current time also drives NOW in time texts.
  ULONGLONG Now() const {
    std::lock_guard lock(state_->mu);
    return da::Ticks(state_->currentTime ? *state_->currentTime : da::NowUtc());
  }

  // 0 means no cap.
  DWORD MaxReturnValues() const {
    std::lock_guard lock(state_->mu);
    return state_->maxReturnValues;
  }

  // The item of a handle of this connection; null with OPC_E_INVALIDHANDLE.
  const ItemDef* Lookup(OPCHANDLE h, OPCHANDLE* hClient, HRESULT* hr) {
    // The handle map is guarded by the shared lock; on success hr is left as it was, S_OK for a
    // fresh result.
    std::lock_guard lock(state_->mu);
    auto it = handles_.find(h);
    if (it == handles_.end()) {
      *hClient = 0;
      *hr = OPC_E_INVALIDHANDLE;
      return nullptr;
    }
    *hClient = it->second.hClient;
    return it->second.item;
  }

  HRESULT ItemErrorOf(const ItemDef& item) const {
    HRESULT hr = state_->ItemError(item.id);
    // Errors.ReadFails fails with E_FAIL unless a configured error other than S_OK replaces that.
    if (hr == S_OK && item.kind == Kind::ReadFails) hr = E_FAIL;
    return hr;
  }

  // A failing item error replaces the values; a success code other than
  // S_OK replaces the item's own code.
  void ApplyItemError(const ItemDef& item, ItemResult* r) const {
    HRESULT hr = ItemErrorOf(item);
    // S_OK leaves the item's own code, such as OPC_S_MOREDATA, in place.
    if (hr == S_OK) return;
    r->hr = hr;
    if (FAILED(hr)) r->values.clear();
  }

  // Bounding values of a raw read (see hda_sim.h).
  static bool AddBounds(const ItemDef& item, ULONGLONG s, ULONGLONG e, std::vector<Sample>* values) {
    bool forward = s <= e;
    // True when a sample exists exactly at t.
    auto exactly = [&](ULONGLONG t) {
      auto at = SampleAtOrBefore(item, t);
      return at && Ticks(HdaSampleTime(*at)) == t;
    };
    // Before the first value.
    if (!exactly(s)) {
      // When s is not itself a sample, the start bound is the nearest sample outside the span on
      // the s side, or a no-bound placeholder at s; when s is a sample the read already holds it.
      auto b = forward ? SampleAtOrBefore(item, s) : SampleAtOrAfter(item, s);
      Sample bound = NoBound(s);
      // SampleAt replaces the placeholder's time and quality, so a real bound carries its own time
      // stamp.
      if (b && !SampleAt(item, *b, &bound)) return false;
      values->insert(values->begin(), std::move(bound));
    }
    // After the last value.
    if (s != e) {
      // The end bound is the sample at or beyond e, away from the span, which the half-open read
      // left out; equal times get no end bound.
      auto b = forward ? SampleAtOrAfter(item, e) : SampleAtOrBefore(item, e);
      Sample bound = NoBound(e);
      if (b && !SampleAt(item, *b, &bound)) return false;
      values->push_back(std::move(bound));
    }
    return true;
  }

  struct Handle {
    const ItemDef* item;
    OPCHANDLE hClient;
  };
  // Starts at 1 for the creation reference.
  std::atomic<ULONG> refs_{1};
  std::map<OPCHANDLE, Handle> handles_;  // guarded by state_->mu
};

}  // namespace

HRESULT CreateServer(const std::shared_ptr<State>& state, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(state->mu);
    // A stopped simulation refuses new connections.
    if (!state->running) return CO_E_SERVER_EXEC_FAILURE;
    run = state->run;
  }
  auto* server = new Server(state, std::move(run));
  // The creation reference is handed over for IUnknown; anything else goes
  // through QueryInterface as a client's request would.
  if (riid == IID_IUnknown) {
    *out = static_cast<IOPCHDA_Server*>(server);
    return S_OK;
  }
  // QueryInterface takes its own reference and Release drops the creation one, so a refused
  // interface deletes the new object.
  HRESULT hr = server->QueryInterface(riid, out);
  server->Release();
  return hr;
}

}  // namespace kvsim::hda
