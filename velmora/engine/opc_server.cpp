// COPCCommon and COPCServer.
#include "opc_server.h"

#include "opc_exception.h"
#include "velmora_ids.h"

namespace {

// The order follows ServerInterface: entry i is the interface whose E_NOINTERFACE answer sets bit
// i of missing_. kInterfaceLabels is parallel to it.
const IID* const kInterfaceIds[kItfCount] = {
    &IID_IUnknown,
    &IID_IOPCCommon,
    &IID_IOPCServer,
    &IID_IOPCBrowseServerAddressSpace,
    &IID_IConnectionPointContainer,
    &IID_IOPCItemProperties,
    &IID_IOPCServerPublicGroups,
    &IID_IPersistFile,
};

const char* const kInterfaceLabels[kItfCount] = {
    "IUnknown", "IOPCCommon", "IOPCServer", "IOPCBrowseSA", "IConnPtContainer", "IOPCItemProps", "IOPCPublicGroups",
    "IPersistFile",
};

// Every activation context is allowed, so the same call serves this machine and a remote host.
constexpr DWORD kAllContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                               CLSCTX_REMOTE_SERVER;  // 0x17

std::string systemText(HRESULT hr) { return CStringParser::systemMessage(hr).narrow(); }

// The halves are combined before comparing. For example, high 1 with low 0 is 0x100000000, which
// is above high 0 with low 0xFFFFFFFF; comparing the low halves first would order them the other
// way.
ULONGLONG asInteger(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

// ---------------------------------------------------------------------------
// COPCCommon

COPCCommon::COPCCommon() = default;

COPCCommon::~COPCCommon() {
  if (classes_) classes_->Release();
  if (serverList_) serverList_->Release();
}

// Null means creation failed with no failing entry. An entry that failed makes createServerList
// throw.
IOPCServerList* COPCCommon::getServerList() {
  if (!serverList_) (void)createServerList();
  return serverList_;
}

// Once the enumerator exists, the call returns S_OK without activating again.
HRESULT COPCCommon::createServerList() {
  if (serverList_) return S_OK;
  SharedBstr hostName(host_.c_str());
  // An empty host passes a null server name, which activates on this machine.
  COSERVERINFO info{0, host_.empty() ? nullptr : const_cast<LPWSTR>(hostName.wide()), nullptr, 0};
  // Only the second entry is kept. The IUnknown entry is released by the loop below.
  MULTI_QI qi[2] = {{&IID_IUnknown, nullptr, S_OK}, {&IID_IOPCServerList, nullptr, S_OK}};
  HRESULT hr = CoCreateInstanceEx(CLSID_OpcServerList, nullptr, kAllContexts, &info, 2, qi);
  if (SUCCEEDED(hr)) {
    serverList_ = static_cast<IOPCServerList*>(qi[1].pItf);
    // Clearing the entry hands ownership to serverList_, so the release loop skips it.
    qi[1].pItf = nullptr;
  }
  for (auto& entry : qi)
    if (entry.pItf) entry.pItf->Release();
  // The first entry with a failed HRESULT becomes the exception's system text. With no failing
  // entry, the code is returned and the caller falls back to the local registry.
  if (FAILED(hr) || !serverList_) {
    for (const auto& entry : qi)
      if (FAILED(entry.hr)) throw COPCException(systemText(entry.hr).c_str());
    // No failing entry: no list, and the ProgID is looked up locally.
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  return hr;
}

HRESULT COPCCommon::enumServerClasses() {
  if (!serverList_) throw COPCException("Null pointer ");
  CATID category = CATID_OPCDAServer20;
  IEnumGUID* found = nullptr;
  // The same category is passed as both implemented and required.
  HRESULT hr = serverList_->EnumClassesOfCategories(1, &category, 1, &category, &found);
  // E_FAIL is kept like success: the old enumerator is released and replaced by found, which may
  // be null.
  if (SUCCEEDED(hr) || hr == E_FAIL) {
    if (classes_) classes_->Release();
    classes_ = found;
    return hr;
  }
  if (found) found->Release();
  throw COPCException(systemText(hr).c_str());
}

// ---------------------------------------------------------------------------
// COPCServer

COPCServer::~COPCServer() { release(); }

// Each slot is nulled before its Release, so the array never holds a pointer that is being
// released.
void COPCServer::release() {
  for (auto& p : itf_) {
    IUnknown* old = p;
    p = nullptr;
    if (old) old->Release();
  }
}

HRESULT COPCServer::resolveClsid(const std::string& progId, CLSID* clsid, ErrorPair& error) {
  *clsid = GUID_NULL;
  SharedBstr wide(progId.c_str());
  // getServerList may throw COPCException when an activation entry failed.
  if (IOPCServerList* list = getServerList()) {
    HRESULT hr = list->CLSIDFromProgID(wide.wide(), clsid);
    if (FAILED(hr)) error.set(velmora_ids::kFunctionClsidError, velmora_texts::kOpcServerFound);
    return hr;
  }
  // Without an enumerator the local registry answers; a failed lookup leaves
  // GUID_NULL, and the activation reports it.
  if (FAILED(CLSIDFromProgID(wide.wide(), clsid))) *clsid = GUID_NULL;
  // The local path always succeeds. A GUID_NULL result is reported later by CoCreateInstanceEx.
  return S_OK;
}

HRESULT COPCServer::createInstance(const std::string& progId, ErrorPair& error) {
  // A failure of resolveClsid returns before missing_ is reset.
  release();
  progId_ = progId;
  CLSID clsid;
  HRESULT hr = resolveClsid(progId, &clsid, error);
  if (FAILED(hr)) return hr;
  missing_ = 0;
  SharedBstr hostName(host_.c_str());
  COSERVERINFO info{0, host_.empty() ? nullptr : const_cast<LPWSTR>(hostName.wide()), nullptr, 0};
  MULTI_QI qi[kItfCount];
  for (int i = 0; i < kItfCount; ++i) qi[i] = MULTI_QI{kInterfaceIds[i], nullptr, S_OK};
  hr = CoCreateInstanceEx(clsid, nullptr, kAllContexts, &info, kItfCount, qi);
  if (FAILED(hr)) {
    for (auto& entry : qi)
      if (entry.pItf) entry.pItf->Release();
    error.set(velmora_ids::kFunctionServerItf, systemText(hr));
    return hr;
  }
  // Ownership moves into itf_ first, so the release() calls on the failure paths free every
  // interface returned.
  for (int i = 0; i < kItfCount; ++i) itf_[i] = qi[i].pItf;
  for (int i = 0; i < kItfCount; ++i) {
    if (itf_[i]) continue;
    // For example, a server lacking only IPersistFile (entry 7) gives a mask of 0x80, and
    // activation returns CO_S_NOTALLINTERFACES.
    if (qi[i].hr == E_NOINTERFACE) {
      missing_ = static_cast<BYTE>(missing_ | (1u << i));
    } else if (FAILED(qi[i].hr)) {
      COPCException e(qi[i].hr, kInterfaceLabels[i]);
      release();
      error.set(velmora_ids::kFunctionServerItf, progId + " " + e.getMessage());
      return E_FAIL;
    }
  }
  // The engine cannot work without these two: fail instead of calling
  // through a null pointer later.
  if (!itf_[kItfServer] || !itf_[kItfCommon]) {
    const char* label = !itf_[kItfServer] ? kInterfaceLabels[kItfServer] : kInterfaceLabels[kItfCommon];
    COPCException e(E_NOINTERFACE, label);
    release();
    error.set(velmora_ids::kFunctionServerItf, progId + " " + e.getMessage());
    return E_NOINTERFACE;
  }
  return hr;
}

std::string COPCServer::localTimeText(const FILETIME& utc, LCID lcid) {
  WCHAR date[64] = {};
  WCHAR time[64] = {};
  // Each buffer holds 64 wide characters. A zero result means the time did not convert, and "" is
  // returned.
  if (fileTimeToLocalTexts(utc, lcid, date, time, 64, 64) == 0) return {};
  return toNarrow(date) + " " + toNarrow(time);
}

HRESULT COPCServer::refreshStatus() {
  IOPCCommon* common = this->common();
  IOPCServer* server = this->server();
  if (!common || !server) throw COPCException(E_NOINTERFACE);
  OPCSERVERSTATUS* status = nullptr;
  // The locale is read first because it formats the three time texts below.
  HRESULT hr = common->GetLocaleID(&locale_);
  if (SUCCEEDED(hr)) hr = server->GetStatus(&status);
  if (FAILED(hr) || !status) {
    // A success without a status block is treated as E_FAIL so that the server can still be asked
    // for an error text.
    if (SUCCEEDED(hr)) hr = E_FAIL;
    TaskString text;
    if (SUCCEEDED(common->GetErrorString(hr, text.out())) && text.p) throw COPCException(text.p);
    throw COPCException("Failed to get server status.");
  }
  vendor_ = toNarrow(status->szVendorInfo);
  state_ = static_cast<DWORD>(status->dwServerState);
  version_ = std::to_string(status->wMajorVersion) + "." + std::to_string(status->wMinorVersion) + "." +
             std::to_string(status->wBuildNumber);
  startTime_ = localTimeText(status->ftStartTime, locale_);
  currentTime_ = localTimeText(status->ftCurrentTime, locale_);
  // A server that never sent data reports zero; compare whole 64-bit times.
  lastUpdate_ = asInteger(status->ftLastUpdateTime) > asInteger(status->ftStartTime)
                    ? localTimeText(status->ftLastUpdateTime, locale_)
                    : std::string();
  // A bandwidth above 100 leaves the value from the previous refresh.
  if (status->dwBandWidth <= 100) bandwidth_ = status->dwBandWidth;
  // Both the vendor string and the status block come from the task allocator. They are freed only
  // after their values are copied.
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
  IOPCServerPublicGroups* groups = publicGroups();
  // Without the public-groups interface, the names from the previous refresh stay and the status
  // result is returned.
  if (!groups) return hr;
  publicGroups_.clear();
  ComPtr<IEnumString> names;
  HRESULT e = server->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IID_IEnumString, reinterpret_cast<LPUNKNOWN*>(names.out()));
  if (FAILED(e)) throw COPCException(e);
  if (!names) return e;
  for (;;) {
    LPOLESTR batch[16] = {};
    ULONG fetched = 0;
    e = names->Next(16, batch, &fetched);
    // fetched is clamped to the batch size so that the loop never reads past batch.
    if (fetched > 16) fetched = 16;
    for (ULONG i = 0; i < fetched; ++i) {
      publicGroups_.push_back(toNarrow(batch[i]));
      CoTaskMemFree(batch[i]);
    }
    // S_FALSE (a short batch) or zero fetched ends the loop, so a normal end returns S_FALSE.
    if (e != S_OK || fetched == 0) break;
  }
  return e;
}

HRESULT COPCServer::enumerateServers() {
  // The lists are cleared first, so any early return leaves them empty.
  progIds_.clear();
  descriptions_.clear();
  HRESULT hr = createServerList();
  if (SUCCEEDED(hr)) hr = enumServerClasses();
  // When there is no class enumerator, for example after a failed createServerList, the result is
  // S_OK with empty lists.
  if (!classes_) return S_OK;
  for (;;) {
    GUID batch[16];
    ULONG fetched = 0;
    hr = classes_->Next(16, batch, &fetched);
    if (FAILED(hr) || fetched == 0) break;  // nothing fetched ends it, also with S_OK
    if (fetched > 16) fetched = 16;
    for (ULONG i = 0; i < fetched; ++i) {
      TaskString progId, userType;
      HRESULT details = serverList_->GetClassDetails(batch[i], progId.out(), userType.out());
      // A class whose details cannot be read is skipped (what came back is
      // freed all the same).
      if (FAILED(details) || !progId.p) continue;
      progIds_.push_back(toNarrow(progId.p));
      descriptions_.push_back(toNarrow(userType.p));
    }
    // A short batch comes with S_FALSE. It is stored and then ends the loop.
    if (hr != S_OK) break;
  }
  // A loop ending on an empty S_OK batch is reported as S_FALSE as well, so every normal end reads
  // S_FALSE.
  return hr == S_OK ? S_FALSE : hr;
}
