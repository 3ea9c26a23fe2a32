// Test client of the simulated DA server: activation, a recording callback
// sink and a message pump that waits on conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvsim/da_sim.h"
#include "kvwin/threads.h"

#include <atomic>

namespace kvsim::test {

// Runs the calling thread's pump until `done` holds or `timeoutMs` pass.
inline bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 60000) {
  // The deadline is fixed once, so pumping time counts against the whole budget and is never
  // extended by a busy queue.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    MSG msg;
    // Each pass removes every queued message before testing `done`, so a condition set by
    // message-driven work is seen on that same pass.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    if (done()) return true;
    // Each wait lasts at most 50 ms, so `done` is rechecked even when no message arrives; with a
    // 120 ms budget the waits run about 50, 50 and 20 ms before false is returned.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(std::min<long long>(left.count(), 50)), QS_ALLINPUT);
  }
}

// Holds one COM reference to a T and releases it when destroyed or reset; copying is deleted so
// two holders never release the same reference.
template <class T>
struct Ptr {
  T* p = nullptr;
  Ptr() = default;
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  ~Ptr() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T* operator->() const { return p; }
  // Releases any held reference before handing out the slot, so reusing a Ptr as an out-parameter
  // does not keep the old interface alive.
  T** out() {
    reset();
    return &p;
  }
  void** vout() { return reinterpret_cast<void**>(out()); }
  LPUNKNOWN* uout() { return reinterpret_cast<LPUNKNOWN*>(out()); }
};

// One item's report within a callback; `value` is the sink's own copy and is cleared when the sink
// is destroyed.
struct ItemValue {
  OPCHANDLE hClient;
  VARIANT value;
  WORD quality;
  FILETIME stamp;
  HRESULT error;
};

// One callback as the sink saw it.
struct Event {
  // `kind` has no default, so every producer (Record, ShutdownRequest) sets it explicitly.
  enum Kind { DataChange, ReadComplete, WriteComplete, CancelComplete, Shutdown } kind;
  DWORD transactionId = 0;
  OPCHANDLE hGroup = 0;
  DWORD thread = 0;
  std::vector<ItemValue> items;
  std::u16string reason;
  // Returns the first item whose client handle matches, or null; the pointer stays valid only
  // while this Event and its `items` are unchanged.
  const ItemValue* Find(OPCHANDLE h) const {
    for (const auto& i : items)
      if (i.hClient == h) return &i;
    return nullptr;
  }
};

// IOPCDataCallback and IOPCShutdown that record every call.
class Sink final : public IOPCDataCallback, public IOPCShutdown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is answered through the IOPCDataCallback base, so every request for IUnknown yields
    // the same pointer.
    if (riid == IID_IUnknown || riid == IID_IOPCDataCallback)
      *ppv = static_cast<IOPCDataCallback*>(this);
    else if (riid == IID_IOPCShutdown)
      *ppv = static_cast<IOPCShutdown*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    CheckThread();
    // The count starts at 1 (refs_ below), which is the creator's reference that the tests release
    // themselves.
    return ++refs_;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    CheckThread();
    ULONG n = --refs_;
    // The destructor is private, so a Sink must be heap-allocated and is destroyed only here, when
    // the last reference goes.
    if (n == 0) delete this;
    return n;
  }
  // When set, AddRef and Release on any other thread are counted: an object
  // of a single-threaded apartment is only touched on its own thread.
  std::atomic<DWORD> homeThread{0};
  // Stays 0 while `homeThread` is 0, because CheckThread counts only when a home thread has been
  // set.
  std::atomic<int> foreignRefCalls{0};
  HRESULT STDMETHODCALLTYPE OnDataChange(DWORD trans, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD count,
                                         OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* stamps,
                                         HRESULT* errors) override {
    return Record(Event::DataChange, trans, hGroup, count, handles, values, qualities, stamps, errors);
  }
  HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD trans, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD count,
                                           OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* stamps,
                                           HRESULT* errors) override {
    return Record(Event::ReadComplete, trans, hGroup, count, handles, values, qualities, stamps, errors);
  }
  HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD trans, OPCHANDLE hGroup, HRESULT, DWORD count, OPCHANDLE* handles,
                                            HRESULT* errors) override {
    // Write completions carry no values, qualities or stamps; Record accepts nulls for those three
    // arrays.
    return Record(Event::WriteComplete, trans, hGroup, count, handles, nullptr, nullptr, nullptr, errors);
  }
  HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD trans, OPCHANDLE hGroup) override {
    // A count of 0 keeps Record from reading the null handle and error arrays.
    return Record(Event::CancelComplete, trans, hGroup, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR reason) override {
    Event e;
    e.kind = Event::Shutdown;
    e.thread = GetCurrentThreadId();
    e.reason = reason ? reason : u"";
    return Keep(std::move(e));
  }
  // Runs inside each callback before the event is recorded (set before
  // advising).
  std::function<void(const Event&)> onEvent;

  // Returns a snapshot copy taken under the lock, so callers can iterate while callbacks keep
  // arriving.
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t Count(Event::Kind kind) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
  }
  // Waits (pumping) for the first event after `from` that matches.
  bool WaitFor(const std::function<bool(const Event&)>& match, Event* out = nullptr, std::size_t from = 0,
               DWORD timeoutMs = 60000) {
    // The whole range from `from` is rescanned on each pump pass, so an event recorded before the
    // call still matches unless `from` skips past it.
    return PumpUntil(
        [&] {
          std::lock_guard lock(mu_);
          for (std::size_t i = from; i < events_.size(); ++i)
            if (match(events_[i])) {
              // The match is copied out while the lock is held, so it cannot change underneath the
              // copy.
              if (out) *out = events_[i];
              return true;
            }
          return false;
        },
        timeoutMs);
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  ~Sink() {
    // Frees the values Record copied; the events vector itself is destroyed with the object.
    for (auto& e : events_)
      for (auto& i : e.items) VariantClear(&i.value);
  }
  HRESULT Record(Event::Kind kind, DWORD trans, OPCHANDLE hGroup, DWORD count, OPCHANDLE* handles, VARIANT* values,
                 WORD* qualities, FILETIME* stamps, HRESULT* errors) {
    Event e;
    e.kind = kind;
    e.transactionId = trans;
    e.hGroup = hGroup;
    e.thread = GetCurrentThreadId();
    // `errors` is read for every item, so each caller with a nonzero count must supply it;
    // qualities and stamps default to 0 and an empty FILETIME when absent.
    for (DWORD i = 0; i < count; ++i) {
      ItemValue v{handles[i], {}, qualities ? qualities[i] : WORD(0), stamps ? stamps[i] : FILETIME{}, errors[i]};
      VariantInit(&v.value);
      // The value is copied, so it remains usable after the callback returns.
      if (values) VariantCopy(&v.value, &values[i]);
      e.items.push_back(v);
    }
    return Keep(std::move(e));
  }
  void CheckThread() {
    DWORD home = homeThread.load();
    // Counts an AddRef or Release made on any thread other than the recorded home thread.
    if (home && home != GetCurrentThreadId()) ++foreignRefCalls;
  }
  HRESULT Keep(Event e) {
    // onEvent runs before the lock is taken and before the event is stored, so a handler may call
    // Size or Events without deadlocking, and it sees a count that excludes the event it is
    // handling.
    if (onEvent) onEvent(e);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
  mutable std::mutex mu_;
  std::vector<Event> events_;
};


// Holds no resources, so the caller has nothing to clear afterwards.
inline VARIANT R8(double x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}

inline double AsDouble(const VARIANT& v) {
  VARIANT d;
  VariantInit(&d);
  // A value that cannot be converted fails the current test; the result is whatever `d` then
  // holds.
  EXPECT_EQ(VariantChangeType(&d, &v, 0, VT_R8), S_OK);
  return d.dblVal;
}

// A client connection with the interfaces the engine asks for at connect.
struct Connection {
  Ptr<IUnknown> unknown;
  Ptr<IOPCCommon> common;
  Ptr<IOPCServer> server;
  Ptr<IOPCBrowseServerAddressSpace> browse;
  Ptr<IConnectionPointContainer> cpc;
  Ptr<IOPCItemProperties> props;
  Ptr<IOPCServerPublicGroups> publics;
  Ptr<IPersistFile> persist;
  // Per-interface results of the last Connect, kept in the same order as `iids`.
  HRESULT entries[8] = {};

  // Releases the interfaces in the reverse of their declaration order, ending with IUnknown.
  void Reset() {
    persist.reset();
    publics.reset();
    props.reset();
    cpc.reset();
    browse.reset();
    server.reset();
    common.reset();
    unknown.reset();
  }

  HRESULT Connect(const char16_t* host = nullptr, REFCLSID clsid = CLSID_SimDaServer) {
    const IID* iids[8] = {&IID_IUnknown, &IID_IOPCCommon, &IID_IOPCServer, &IID_IOPCBrowseServerAddressSpace,
                          &IID_IConnectionPointContainer, &IID_IOPCItemProperties, &IID_IOPCServerPublicGroups,
                          &IID_IPersistFile};
    MULTI_QI qi[8];
    for (int i = 0; i < 8; ++i) qi[i] = MULTI_QI{iids[i], nullptr, S_OK};
    // Only a non-null host is passed to activation; with a null host, no server info is given.
    COSERVERINFO info{0, const_cast<LPWSTR>(host), nullptr, 0};
    HRESULT hr = CoCreateInstanceEx(clsid, nullptr, 0x17, host ? &info : nullptr, 8, qi);
    // Slots that failed to resolve stay null, so only `entries` shows which interfaces are
    // present.
    unknown.p = qi[0].pItf;
    common.p = static_cast<IOPCCommon*>(qi[1].pItf);
    server.p = static_cast<IOPCServer*>(qi[2].pItf);
    browse.p = static_cast<IOPCBrowseServerAddressSpace*>(qi[3].pItf);
    cpc.p = static_cast<IConnectionPointContainer*>(qi[4].pItf);
    props.p = static_cast<IOPCItemProperties*>(qi[5].pItf);
    publics.p = static_cast<IOPCServerPublicGroups*>(qi[6].pItf);
    persist.p = static_cast<IPersistFile*>(qi[7].pItf);
    for (int i = 0; i < 8; ++i) entries[i] = qi[i].hr;
    return hr;
  }
};

// A group's interfaces and its data-callback advise.
struct Group {
  Ptr<IOPCGroupStateMgt> state;
  Ptr<IOPCItemMgt> items;
  Ptr<IOPCSyncIO> sync;
  Ptr<IOPCAsyncIO2> async;
  Ptr<IConnectionPoint> point;
  OPCHANDLE hServer = 0;
  DWORD revised = 0;
  DWORD cookie = 0;

  HRESULT Add(IOPCServer* server, const char16_t* name, DWORD rate, BOOL active = TRUE, FLOAT deadband = 0,
              OPCHANDLE hClient = 77) {
    LONG bias = 0;
    HRESULT hr = server->AddGroup(name, active, rate, hClient, &bias, &deadband, 1033, &hServer, &revised,
                                  IID_IOPCGroupStateMgt, reinterpret_cast<LPUNKNOWN*>(state.out()));
    // On failure Attach is skipped, so items, sync and async stay null.
    if (FAILED(hr)) return hr;
    Attach();
    return hr;
  }
  void Attach() {
    // Lookup results are not checked; a missing interface leaves its Ptr null.
    state->QueryInterface(IID_IOPCItemMgt, items.vout());
    state->QueryInterface(IID_IOPCSyncIO, sync.vout());
    state->QueryInterface(IID_IOPCAsyncIO2, async.vout());
  }
  HRESULT Advise(IUnknown* sink) {
    Ptr<IConnectionPointContainer> cpc;
    HRESULT hr = state->QueryInterface(IID_IConnectionPointContainer, cpc.vout());
    if (FAILED(hr)) return hr;
    // `point` and `cookie` record only the latest advise, which is the one Unadvise revokes.
    hr = cpc->FindConnectionPoint(IID_IOPCDataCallback, point.out());
    if (FAILED(hr)) return hr;
    return point->Advise(sink, &cookie);
  }
  HRESULT Unadvise() { return point->Unadvise(cookie); }
  void Reset() {
    point.reset();
    async.reset();
    sync.reset();
    items.reset();
    state.reset();
  }
  // Adds one item; returns its per-item result and server handle.
  HRESULT AddItem(const char16_t* id, OPCHANDLE hClient, OPCHANDLE* hServerItem, VARTYPE vt = VT_EMPTY,
                  BOOL active = TRUE, VARTYPE* canonical = nullptr) {
    OPCITEMDEF def{nullptr, const_cast<LPWSTR>(id), active, hClient, 0, nullptr, vt, 0};
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = items->AddItems(1, &def, &results, &errors);
    // Only a failed call returns early; otherwise the result is the item's own error, even when
    // the overall call reports partial success.
    if (FAILED(hr)) return hr;
    HRESULT item = errors[0];
    if (hServerItem) *hServerItem = results[0].hServer;
    if (canonical) *canonical = results[0].vtCanonicalDataType;
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return item;
  }
  HRESULT Read(OPCHANDLE h, VARIANT* value, WORD* quality = nullptr, OPCDATASOURCE source = OPC_DS_DEVICE) {
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = sync->Read(source, 1, &h, &states, &errors);
    if (FAILED(hr)) return hr;
    HRESULT item = errors[0];
    VariantInit(value);
    *value = states[0].vDataValue;
    if (quality) *quality = states[0].wQuality;
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    return item;
  }
  HRESULT Write(OPCHANDLE h, VARIANT value) {
    HRESULT* errors = nullptr;
    // `value` is passed by value, so ownership stays with the caller; R8 values need no clearing.
    HRESULT hr = sync->Write(1, &h, &value, &errors);
    if (FAILED(hr)) return hr;
    HRESULT item = errors[0];
    CoTaskMemFree(errors);
    return item;
  }
};

}  // namespace kvsim::test
