// Task memory, activation, ProgID lookups, enumerators and connection points.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"
#include "kvwin/com.h"
#include "kvwin/text.h"

namespace kvwin::detail {
// CallerInitialized gates activation below with CO_E_NOTINITIALIZED, and FindFactory maps a host
// name and CLSID to the factory that builds the object.
bool CallerInitialized();
HRESULT FindFactory(std::u16string_view host, REFCLSID clsid, ClassFactoryFn* factory);
}  // namespace kvwin::detail

// ---------------------------------------------------------------------------
// Task memory: a 16-byte header holds the size, so IMalloc::GetSize answers.

namespace {
// The requested size is stored at the start of the header; the caller's pointer lies kHeader bytes
// into the malloc block.
constexpr std::size_t kHeader = 16;

void* TaskAlloc(SIZE_T cb) {
  // Rejecting sizes above SIZE_MAX - kHeader stops cb + kHeader from wrapping to a small
  // allocation.
  if (kvwin::detail::AllocationShouldFail() || cb > (SIZE_MAX - kHeader)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(cb + kHeader));
  if (!block) return nullptr;
  // The requested size is recorded, not the size malloc handed back, so GetSize and Realloc copy
  // exactly what the caller asked for.
  std::memcpy(block, &cb, sizeof cb);
  ++kvwin::detail::g_liveTaskBlocks;
  return block + kHeader;
}

unsigned char* BlockOf(void* pv) { return static_cast<unsigned char*>(pv) - kHeader; }

SIZE_T TaskSize(void* pv) {
  // A null pointer gives (SIZE_T)-1 rather than reading a header.
  if (!pv) return static_cast<SIZE_T>(-1);
  SIZE_T cb;
  std::memcpy(&cb, BlockOf(pv), sizeof cb);
  return cb;
}

// A single static allocator: AddRef and Release return constants and keep no count, so the object
// is never deleted.
class TaskMalloc final : public IMalloc {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMalloc)) {
      *ppv = static_cast<IMalloc*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  void* STDMETHODCALLTYPE Alloc(SIZE_T cb) override { return CoTaskMemAlloc(cb); }
  void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) override { return CoTaskMemRealloc(pv, cb); }
  void STDMETHODCALLTYPE Free(void* pv) override { CoTaskMemFree(pv); }
  SIZE_T STDMETHODCALLTYPE GetSize(void* pv) override { return TaskSize(pv); }
  // A non-null pointer answers -1 because the header carries no mark of its owner; null answers 0.
  int STDMETHODCALLTYPE DidAlloc(void* pv) override { return pv ? -1 : 0; }  // -1: cannot tell
  void STDMETHODCALLTYPE HeapMinimize() override {}
};

TaskMalloc g_taskMalloc;
}  // namespace

LPVOID CoTaskMemAlloc(SIZE_T cb) { return TaskAlloc(cb); }

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  // A null pointer behaves as a plain allocation.
  if (!pv) return TaskAlloc(cb);
  if (cb == 0) {  // a size of 0 frees the block, as on Windows
    CoTaskMemFree(pv);
    return nullptr;
  }
  void* fresh = TaskAlloc(cb);
  if (!fresh) return nullptr;  // the old block stays valid
  SIZE_T old = TaskSize(pv);
  // Copies the smaller of the old and new sizes: growing 10 bytes to 40 copies 10, shrinking to 4
  // copies 4.
  std::memcpy(fresh, pv, old < cb ? old : cb);
  CoTaskMemFree(pv);
  return fresh;
}

void CoTaskMemFree(LPVOID pv) {
  if (!pv) return;
  --kvwin::detail::g_liveTaskBlocks;
  std::free(BlockOf(pv));
}

HRESULT CoGetMalloc(DWORD memContext, LPMALLOC* out) {
  // A null out pointer is not written; any other context than 1 clears *out and fails.
  if (!out) return E_INVALIDARG;
  if (memContext != 1) {
    *out = nullptr;
    return E_INVALIDARG;
  }
  *out = &g_taskMalloc;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Activation

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD clsctx, COSERVERINFO* serverInfo, DWORD count,
                           MULTI_QI* results) {
  // With no entries or no array there is nothing to fill, so results stay untouched.
  if (count == 0 || !results) return E_INVALIDARG;
  // An injected fault is checked before every argument test and answers with null interfaces whose
  // hr is S_OK, leaving the error only in the return value.
  if (HRESULT fault = kvwin::detail::ActivationFault(clsid); fault != S_OK) {
    for (DWORD i = 0; i < count; ++i) {
      results[i].pItf = nullptr;
      results[i].hr = S_OK;
    }
    return fault;
  }
  // Clears every entry and stamps it with the same error, which is also returned.
  auto failAll = [&](HRESULT hr) {
    for (DWORD i = 0; i < count; ++i) {
      results[i].pItf = nullptr;
      results[i].hr = hr;
    }
    return hr;
  };
  // All requested IIDs are checked before the context, initialisation and aggregation tests, in
  // that order.
  for (DWORD i = 0; i < count; ++i)
    if (!results[i].pIID) return failAll(E_INVALIDARG);
  if (!(clsctx & CLSCTX_ALL)) return failAll(E_INVALIDARG);
  if (!kvwin::detail::CallerInitialized()) return failAll(CO_E_NOTINITIALIZED);
  if (outer) return failAll(CLASS_E_NOAGGREGATION);
  // Without server info the host is empty, the key the registry uses for this machine.
  std::u16string host = serverInfo && serverInfo->pwszName ? std::u16string(serverInfo->pwszName) : std::u16string();
  kvwin::ClassFactoryFn factory;
  HRESULT hr = kvwin::detail::FindFactory(host, clsid, &factory);
  if (FAILED(hr)) return failAll(hr);
  IUnknown* unknown = nullptr;
  try {
    // Only IUnknown is asked of the factory, and a thrown exception becomes
    // CO_E_SERVER_EXEC_FAILURE instead of crossing the call.
    hr = factory(IID_IUnknown, reinterpret_cast<void**>(&unknown));
  } catch (...) {
    hr = CO_E_SERVER_EXEC_FAILURE;
  }
  if (FAILED(hr)) return failAll(hr);
  if (!unknown) {
    // A server that answers a success code without an object (a faulty
    // one, or a simulation of one) passes its code on with no interfaces.
    if (hr == S_OK) return failAll(CO_E_SERVER_EXEC_FAILURE);
    for (DWORD i = 0; i < count; ++i) {
      results[i].pItf = nullptr;
      results[i].hr = E_NOINTERFACE;
    }
    return hr;
  }
  DWORD got = 0;
  for (DWORD i = 0; i < count; ++i) {
    void* p = nullptr;
    // Each entry is queried separately: success with a pointer gives S_OK, a failed query keeps
    // its own code, and success with a null pointer records E_NOINTERFACE.
    HRESULT qi = unknown->QueryInterface(*results[i].pIID, &p);
    results[i].pItf = SUCCEEDED(qi) ? static_cast<IUnknown*>(p) : nullptr;
    results[i].hr = SUCCEEDED(qi) && p ? S_OK : (FAILED(qi) ? qi : E_NOINTERFACE);
    if (results[i].pItf) ++got;
  }
  // The factory's reference is dropped; each filled entry holds the reference its own
  // QueryInterface took.
  unknown->Release();
  if (got == count) return S_OK;
  // With 3 requested and 2 found the result is CO_S_NOTALLINTERFACES; none found gives
  // E_NOINTERFACE.
  return got == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, LPVOID* out) {
  if (!out) return E_POINTER;
  MULTI_QI qi{&riid, nullptr, S_OK};
  // *out is written on every path, null when nothing was obtained.
  HRESULT hr = CoCreateInstanceEx(clsid, outer, clsctx, nullptr, 1, &qi);
  *out = qi.pItf;
  // A success code from CoCreateInstanceEx still yields the entry's own code, so a server
  // answering a success code without an object comes back as E_NOINTERFACE.
  return FAILED(hr) ? hr : qi.hr;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  // Braced text is parsed as a GUID; anything else, null included, goes through the ProgID lookup,
  // which answers CO_E_CLASSSTRING for null.
  if (text && text[0] == u'{') return IIDFromString(text, clsid);
  return CLSIDFromProgID(text, clsid);
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  *clsid = CLSID_NULL;
  if (!progId) return CO_E_CLASSSTRING;
  if (progId[0] == u'{') return IIDFromString(progId, clsid);
  // The empty host selects the local machine's registrations.
  return kvwin::ProgIdToClsid(u"", progId, clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (!progId) return E_INVALIDARG;
  *progId = nullptr;
  std::u16string name;
  HRESULT hr = kvwin::ClassDetails(u"", clsid, &name, nullptr);
  // Every lookup failure and an empty name are both reported as REGDB_E_CLASSNOTREG.
  if (FAILED(hr)) return REGDB_E_CLASSNOTREG;
  if (name.empty()) return REGDB_E_CLASSNOTREG;
  // The name is copied into task memory with its terminator; the caller frees it with
  // CoTaskMemFree.
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
  *progId = out;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Enumerators

namespace {

// The string and GUID forms differ in how the caller's copy of an element is
// made (`Copy`, false on no memory) and freed again (`Drop`).
template <class Interface, class Elem, class Stored, const IID& Iid>
class ListEnum final : public kvwin::Enumerator<ListEnum<Interface, Elem, Stored, Iid>, Interface, Iid, Stored> {
 public:
  // The enumerator keeps its own copy of the items and starts at position 0.
  explicit ListEnum(std::vector<Stored> items) : ListEnum::Enumerator(std::move(items), 0) {}
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, Elem* out, ULONG* fetched) override {
    // A fetched count may be omitted only when at most one element is asked for.
    if (!out || (celt > 1 && !fetched)) return E_POINTER;
    // Copy and Drop are wrapped in lambdas so the overload matching Stored and Elem is chosen for
    // each instantiation.
    return this->NextInto(
        celt, out, fetched, [](const Stored& item, Elem& e) { return Copy(item, e); }, [](Elem& e) { Drop(e); });
  }

 private:
  static bool Copy(const std::u16string& s, LPOLESTR& out) {
    // Each string handed out is a separate task-memory block the caller must free.
    out = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
    if (!out) return false;
    std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(OLECHAR));
    return true;
  }
  static void Drop(LPOLESTR& s) {
    CoTaskMemFree(s);
    s = nullptr;
  }
  static bool Copy(const GUID& g, GUID& out) {
    out = g;
    return true;
  }
  static void Drop(GUID&) {}
};

using StringEnum = ListEnum<IEnumString, LPOLESTR, std::u16string, IID_IEnumString>;
using GuidEnum = ListEnum<IEnumGUID, GUID, GUID, IID_IEnumGUID>;

}  // namespace

namespace kvwin {

HRESULT CreateEnumString(const std::vector<std::u16string>& items, IEnumString** out) {
  if (!out) return E_POINTER;
  *out = new StringEnum(items);
  return S_OK;
}

HRESULT CreateEnumGUID(const std::vector<GUID>& items, IEnumGUID** out) {
  if (!out) return E_POINTER;
  *out = new GuidEnum(items);
  return S_OK;
}

}  // namespace kvwin
