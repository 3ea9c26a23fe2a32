// COM: IUnknown and the standard interfaces the plug-ins and the simulated
// servers use, apartments, task memory, activation through a class registry
// of our own, and helpers for implementing servers (enumerators, calls into a
// client's apartment, the apartment rule). Connection points are the
// servers' own (the simulated servers deliver each callback in the sink's
// apartment).
//
// Apartments. CoInitializeEx makes the calling thread a single-threaded
// apartment (STA) or joins the multithreaded one (MTA). An object that lives
// in an STA is only ever called on that apartment's thread: a server that
// wants to call such an object from one of its own threads captures the
// apartment with kvwin::CurrentApartment() when it is handed the object and
// calls through kvwin::CallInApartment(). The call is then delivered by the
// apartment thread's message pump (GetMessageW, PeekMessageW with PM_REMOVE),
// on that thread, between the messages it processes, never while a message
// handler runs. A call from within the apartment is made directly.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvwin/base.h"
#include "kvwin/guid.h"

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IEnumString = {0x00000101, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IEnumUnknown = {0x00000100, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IEnumGUID = {0x0002E000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

struct IMalloc : IUnknown {
  virtual void* STDMETHODCALLTYPE Alloc(SIZE_T cb) = 0;
  virtual void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) = 0;
  virtual void STDMETHODCALLTYPE Free(void* pv) = 0;
  virtual SIZE_T STDMETHODCALLTYPE GetSize(void* pv) = 0;
  virtual int STDMETHODCALLTYPE DidAlloc(void* pv) = 0;
  virtual void STDMETHODCALLTYPE HeapMinimize() = 0;
};
using LPMALLOC = IMalloc*;

// Opaque here: automation objects are passed around, never invoked.
struct IDispatch : IUnknown {};

struct IEnumString : IUnknown {
  // Up to `celt` strings (task memory, the caller frees each with
  // CoTaskMemFree); S_OK when celt were returned, S_FALSE when fewer.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, LPOLESTR* rgelt, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumString** out) = 0;
};
using LPENUMSTRING = IEnumString*;

struct IEnumGUID : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, GUID* rgelt, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumGUID** out) = 0;
};
using IEnumCLSID = IEnumGUID;
using IEnumCATID = IEnumGUID;

struct IEnumUnknown : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** rgelt, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumUnknown** out) = 0;
};

struct IPersist : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) = 0;
};
struct IPersistFile : IPersist {
  virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
  virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR fileName, DWORD mode) = 0;
  virtual HRESULT STDMETHODCALLTYPE Save(LPCOLESTR fileName, BOOL remember) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR fileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* fileName) = 0;
};

struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};
struct IEnumConnections : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, CONNECTDATA* rgcd, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** out) = 0;
};
struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IConnectionPoint** rgcp, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** out) = 0;
};
struct IConnectionPoint : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  // CONNECT_E_CANNOTCONNECT when the sink lacks the interface,
  // CONNECT_E_ADVISELIMIT when no more sinks are taken.
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) = 0;
  // CONNECT_E_NOCONNECTION for a cookie that is not advised.
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) = 0;
};
struct IConnectionPointContainer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
  // CONNECT_E_NOCONNECTION (and *out null) for an interface without one.
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) = 0;
};

// ---------------------------------------------------------------------------
// Apartments

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// S_OK for the first initialisation of the thread, S_FALSE for a nested one
// of the same kind (each needs its CoUninitialize), RPC_E_CHANGED_MODE when
// the thread is already in the other kind (not counted).
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
// Single-threaded apartment.
HRESULT CoInitialize(LPVOID reserved);
// Undoes one successful CoInitialize(Ex). The last one ends the apartment:
// calls still waiting to enter it fail with RPC_E_DISCONNECTED.
void CoUninitialize();

// ---------------------------------------------------------------------------
// Task memory (the allocator COM hands memory across interfaces with)

// Null for a failed (or injected failing) allocation. A size of 0 gives a
// valid, unique block.
LPVOID CoTaskMemAlloc(SIZE_T cb);
// A null pv allocates; a size of 0 frees pv and returns null; on failure
// null is returned and pv stays valid.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
// Null is accepted.
void CoTaskMemFree(LPVOID pv);
// The process task allocator (its AddRef and Release do not count).
// dwMemContext must be 1 (MEMCTX_TASK), else E_INVALIDARG with *out null.
HRESULT CoGetMalloc(DWORD memContext, LPMALLOC* out);

// ---------------------------------------------------------------------------
// Activation

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

struct COAUTHINFO;
struct COSERVERINFO {
  DWORD dwReserved1;
  LPWSTR pwszName;  // host; null or a local name means this machine
  COAUTHINFO* pAuthInfo;
  DWORD dwReserved2;
};
struct MULTI_QI {
  const IID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};

// Creates an object of the class on the host named in serverInfo (this
// machine when serverInfo or its name is null, "", "localhost", "127.0.0.1",
// "::1" or the machine's own name) and asks it for each interface of `results`.
// Results: S_OK when every entry got its interface; CO_S_NOTALLINTERFACES
// when some did (each entry's hr says which: S_OK with pItf set, or
// E_NOINTERFACE with pItf null); E_NOINTERFACE when none did. Failures leave
// every entry's pItf null and its hr the failure: CO_E_NOTINITIALIZED without
// CoInitialize(Ex) on the calling thread; E_INVALIDARG for no entries, a null
// pIID or a context without a server bit; CLASS_E_NOAGGREGATION with an
// outer object; RPC_S_SERVER_UNAVAILABLE for an unknown host;
// REGDB_E_CLASSNOTREG for a class not registered on that host; or the
// factory's failure. A factory that answers a success code other than S_OK
// without an object (a faulty server) makes that code the result, every
// entry null with E_NOINTERFACE.
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD clsctx, COSERVERINFO* serverInfo, DWORD count,
                           MULTI_QI* results);
// Local-host form with one interface.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, LPVOID* out);
// Local registry: ProgID (case-insensitive) or braced CLSID text to CLSID.
// CO_E_CLASSSTRING for an unknown ProgID or a null text.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// Local registry: the class's ProgID as task memory (the caller frees it).
// REGDB_E_CLASSNOTREG for an unknown class or one without a ProgID.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// Standard component category of OPC DA 2.0 servers lives with the OPC
// declarations; categories here are plain GUIDs.

namespace kvwin {

// ---------------------------------------------------------------------------
// Class registry (what the Windows registry and the service control manager
// do for activation). Hosts: the local host is always present; other hosts
// exist once registered. Host names compare case-insensitively.

using ClassFactoryFn = std::function<HRESULT(REFIID riid, void** out)>;

struct ClassRegistration {
  CLSID clsid{};
  std::u16string progId;        // may be empty
  std::u16string userTypeName;  // description shown by server browsers
  std::vector<CATID> categories;
  ClassFactoryFn factory;  // must give a new object with one reference
};

// Registers (or replaces) a class on a host ("" is the local host; another
// name is added as a host if absent). E_INVALIDARG without a factory.
HRESULT RegisterComClass(std::u16string_view host, ClassRegistration reg);
// REGDB_E_CLASSNOTREG when it was not registered there.
HRESULT UnregisterComClass(std::u16string_view host, REFCLSID clsid);
// Adds a remote host with no classes; removing it drops its classes. The
// local host cannot be removed.
void RegisterHost(std::u16string_view host);
void UnregisterHost(std::u16string_view host);
bool IsLocalHostName(std::u16string_view host);
// Looks a ProgID up on a host. RPC_S_SERVER_UNAVAILABLE for an unknown host,
// CO_E_CLASSSTRING for an unknown ProgID.
HRESULT ProgIdToClsid(std::u16string_view host, std::u16string_view progId, CLSID* clsid);
// ProgID and description of a class on a host; REGDB_E_CLASSNOTREG or
// RPC_S_SERVER_UNAVAILABLE.
HRESULT ClassDetails(std::u16string_view host, REFCLSID clsid, std::u16string* progId, std::u16string* userTypeName);
// Classes of the host that belong to any of `implemented` (all classes when
// it is empty) and to every one of `required`, in registration order.
HRESULT ClassesOfCategories(std::u16string_view host, const std::vector<CATID>& implemented,
                            const std::vector<CATID>& required, std::vector<CLSID>* out);

// ---------------------------------------------------------------------------
// Apartment calls

struct ApartmentRef {
  DWORD threadId = 0;        // 0: the multithreaded apartment (or none)
  std::uint64_t serial = 0;  // which apartment on that thread
};
// The calling thread's apartment: its thread for an STA, else the MTA.
ApartmentRef CurrentApartment();
// Runs `call` in the apartment and returns its result. In the MTA, or from
// the apartment's own thread, the call is direct. Into another thread's STA
// the call waits in that thread's queue until its pump runs it (see above);
// a caller that is itself an STA runs calls into its own apartment while it
// waits, so two apartments calling each other do not deadlock. Returns
// RPC_E_DISCONNECTED when the apartment has ended (or ends before running
// the call) and RPC_E_TIMEOUT when `timeoutMs` pass before the call starts; a
// call that has started is always waited for.
HRESULT CallInApartment(const ApartmentRef& apartment, const std::function<HRESULT()>& call,
                        DWORD timeoutMs = 0xFFFFFFFFu);

// The apartment rule for a direct call on an object that lives in `home`
// (the apartment of the thread that created it): S_OK from the object's own
// single-threaded apartment thread, or for an object of the multithreaded
// apartment from any thread in an apartment; CO_E_NOTINITIALIZED from a
// thread that is in no apartment; RPC_E_WRONG_THREAD from any other thread
// (an object of a single-threaded apartment is only called there) and
// RPC_E_DISCONNECTED once that apartment has ended. Server objects call it
// at the top of each method, so a caller that bypasses its apartment fails
// as it would on Windows.
HRESULT CheckCallerApartment(const ApartmentRef& home);

// Runs the calls waiting to enter the calling thread's single-threaded
// apartment, on this thread, and returns whether it ran any. Does nothing
// on a thread that is not a single-threaded apartment. The caller must hold
// no lock that those calls may take.
bool RunIncomingCalls();

// Waits as a caller waits inside a COM call that has left its apartment: on
// `cv` with `lock` held (as std::condition_variable::wait_until) until
// `done()` holds or `deadline` passes, and returns done(). A caller that is
// a single-threaded apartment keeps taking the calls made into it meanwhile,
// with `lock` released while they run, as the channel's modal loop does on
// Windows: a server that calls back into a caller waiting on it (a shutdown
// notice while a read is blocked) reaches it. Such a caller looks for
// incoming calls every few milliseconds; `cv` need not be told of them.
template <class Pred>
bool WaitInOutgoingCall(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::steady_clock::time_point deadline, Pred done) {
  if (CurrentApartment().threadId == 0) {
    if (deadline != std::chrono::steady_clock::time_point::max()) return cv.wait_until(lock, deadline, done);
    cv.wait(lock, done);
    return true;
  }
  constexpr auto kSlice = std::chrono::milliseconds(5);
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    lock.unlock();
    RunIncomingCalls();
    lock.lock();
    cv.wait_until(lock, deadline - now > kSlice ? now + kSlice : deadline, done);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Server-side helpers

// A new enumerator over copies of the strings / GUIDs, one reference.
HRESULT CreateEnumString(const std::vector<std::u16string>& items, IEnumString** out);
HRESULT CreateEnumGUID(const std::vector<GUID>& items, IEnumGUID** out);

// A reference-counted server object offering one interface `Iid` (and
// IUnknown), created with one reference. `Derived` may declare
// `HRESULT InterfaceResult(REFIID)` to fail a QueryInterface for an
// interface it does offer (a fault seam); the default lets every one pass.
template <class Derived, class Interface, const IID& Iid>
class SingleInterface : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, Iid)) return E_NOINTERFACE;
    HRESULT hr = static_cast<Derived*>(this)->InterfaceResult(riid);
    if (FAILED(hr)) return hr;
    *ppv = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT InterfaceResult(REFIID) const { return S_OK; }

 protected:
  SingleInterface() = default;
  // A copy starts with one reference of its own.
  SingleInterface(const SingleInterface&) : Interface() {}
  SingleInterface& operator=(const SingleInterface&) = delete;
  virtual ~SingleInterface() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// The common part of an enumerator (IEnumString, IEnumUnknown and the like)
// over a snapshot of items: Skip, Reset and Clone, with the cursor under a
// lock. `Derived` writes Next, reading items_ and pos_ with mutex_ held;
// Clone copies the Derived object (items and cursor) under that lock.
template <class Derived, class Interface, const IID& Iid, class Item>
class Enumerator : public SingleInterface<Derived, Interface, Iid> {
 public:
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t left = items_.size() - pos_;
    pos_ += std::min<std::size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Interface** out) override {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    *out = new Derived(static_cast<const Derived&>(*this));
    return S_OK;
  }

 protected:
  Enumerator(std::vector<Item> items, std::size_t pos) : items_(std::move(items)), pos_(pos) {}
  // Copied under other.mutex_ (Clone holds it).
  Enumerator(const Enumerator& other)
      : SingleInterface<Derived, Interface, Iid>(other), items_(other.items_), pos_(other.pos_) {}

  // Next into the caller's array: up to `celt` items from the cursor, each
  // made with `copy(item, elem)`. When a copy fails (no memory), the copies
  // made so far are freed with `drop`, the cursor stays and the call returns
  // E_OUTOFMEMORY.
  template <class Elem, class Copy, class Drop>
  HRESULT NextInto(ULONG celt, Elem* out, ULONG* fetched, Copy copy, Drop drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG n = 0;
    for (; n < celt && pos_ < items_.size(); ++n, ++pos_) {
      if (!copy(items_[pos_], out[n])) {
        for (ULONG i = 0; i < n; ++i) drop(out[i]);
        pos_ -= n;
        if (fetched) *fetched = 0;
        return E_OUTOFMEMORY;
      }
    }
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }

  std::mutex mutex_;
  std::vector<Item> items_;
  std::size_t pos_;
};

}  // namespace kvwin
