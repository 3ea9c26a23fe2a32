/*
 * Provides the IOPCServerList object for one host, answering category, class-detail and ProgID
 * queries from the kvwin class registry of that host. Each method first clears its out parameters
 * and then asks the shared Faults object whether an injected error applies, so tests can make any
 * call fail. CreateServerList refuses creation while a failed activation result is set, then hands
 * out the requested interface. The Faults object is shared by every list created for the host, so
 * an injected error affects them all at once.
 */
#include "core.h"

namespace kvsim::da {

namespace {

// The OPC server enumerator of one host.
class ServerList final : public kvwin::SingleInterface<ServerList, IOPCServerList, IID_IOPCServerList> {
 public:
  ServerList(std::u16string host, std::shared_ptr<Faults> faults) : host_(std::move(host)), faults_(std::move(faults)) {}
  // Forwards to the shared Faults, which yields the result set for this IID or S_OK when none is
  // set.
  HRESULT InterfaceResult(REFIID riid) const { return faults_->InterfaceResult(riid); }
  HRESULT STDMETHODCALLTYPE EnumClassesOfCategories(ULONG implementedCount, CATID* implemented, ULONG requiredCount,
                                                    CATID* required, IEnumGUID** classes) override {
    if (!classes) return E_INVALIDARG;
    *classes = nullptr;
    HRESULT hr = Injected("IOPCServerList::EnumClassesOfCategories");
    if (hr != S_OK) return hr;
    // A count of ULONG(-1) means "any category".
    std::vector<CATID> impl, req;
    // Both a zero count and ULONG(-1) leave the vector empty, so the registry query gets the same
    // input for either.
    if (implementedCount != 0xFFFFFFFFu) {
      if (implementedCount && !implemented) return E_INVALIDARG;
      impl.assign(implemented, implemented + implementedCount);
    }
    if (requiredCount != 0xFFFFFFFFu) {
      if (requiredCount && !required) return E_INVALIDARG;
      req.assign(required, required + requiredCount);
    }
    std::vector<CLSID> found;
    hr = kvwin::ClassesOfCategories(host_, impl, req, &found);
    if (FAILED(hr)) return hr;
    return kvwin::CreateEnumGUID(found, classes);
  }
  HRESULT STDMETHODCALLTYPE GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) override {
    if (!progId || !userType) return E_INVALIDARG;
    *progId = nullptr;
    *userType = nullptr;
    HRESULT hr = Injected("IOPCServerList::GetClassDetails");
    if (hr != S_OK) return hr;
    {
      std::lock_guard lock(faults_->mu);
      // The per-CLSID failures are checked after the method-wide error, so an error injected for
      // the whole method wins.
      for (const auto& [id, failure] : faults_->classDetails)
        if (id == clsid) return failure;
    }
    std::u16string prog, type;
    hr = kvwin::ClassDetails(host_, clsid, &prog, &type);
    if (FAILED(hr)) return hr;
    *progId = TaskString(prog);
    *userType = TaskString(type);
    // If either allocation fails, both strings are freed and nulled, so the caller never receives
    // one string without the other.
    if (!*progId || !*userType) {
      CoTaskMemFree(*progId);
      CoTaskMemFree(*userType);
      *progId = *userType = nullptr;
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) override {
    if (!clsid) return E_INVALIDARG;
    *clsid = CLSID_NULL;
    if (!progId) return E_INVALIDARG;
    HRESULT hr = Injected("IOPCServerList::CLSIDFromProgID");
    if (hr != S_OK) return hr;
    // Text starting with a brace is parsed as a GUID string, not looked up as a ProgID in the
    // registry.
    if (progId[0] == u'{') return IIDFromString(progId, clsid);
    return kvwin::ProgIdToClsid(host_, progId, clsid);
  }

 private:
  // Looks up an error injected for this method name, returning S_OK when none is set; it takes the
  // Faults mutex itself, so callers must not hold it.
  HRESULT Injected(std::string_view method) {
    std::lock_guard lock(faults_->mu);
    auto it = faults_->errors.find(method);
    return it == faults_->errors.end() ? S_OK : it->second;
  }
  std::u16string host_;
  std::shared_ptr<Faults> faults_;
};

}  // namespace

HRESULT CreateServerList(std::u16string host, std::shared_ptr<Faults> faults, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  {
    std::lock_guard lock(faults->mu);
    if (FAILED(faults->activation)) return faults->activation;
  }
  auto* list = new ServerList(std::move(host), std::move(faults));
  HRESULT hr = list->QueryInterface(riid, out);
  // The reference added by QueryInterface is what the caller keeps; this releases the one taken at
  // creation, so a failed QueryInterface leaves no object behind.
  list->Release();
  return hr;
}

}  // namespace kvsim::da
