// COPCServer: the connection to one OPC DA server, and COPCCommon, the
// client side of a host's OPC server enumerator (IOPCServerList).
//
// A client's COPCServer is created, used and destroyed on that client's
// server thread only, inside its single-threaded apartment: every pointer
// it holds belongs to that apartment. The "opcserverinfo" command makes a
// short-lived one on the host thread (after CoInitialize there) only to
// list a host's servers. No locks.
//
// Interface pointers are owned (released by release() and the destructor);
// strings the server returns are freed with the task allocator.
#pragma once

#include <string>
#include <vector>

#include "converter.h"
#include "opcda.h"
#include "request.h"
#include "opccomn.h"

// The interfaces asked for at connect, in this order; bit i of the
// missing-interface mask is set when the server answered E_NOINTERFACE for
// entry i.
enum ServerInterface : int {
  kItfUnknown = 0,
  kItfCommon,
  kItfServer,
  kItfBrowse,
  kItfConnectionPoints,
  kItfItemProperties,
  kItfPublicGroups,
  kItfPersistFile,
  kItfCount
};

class COPCCommon : public CConverter {
 public:
  COPCCommon();
  ~COPCCommon() override;
  COPCCommon(const COPCCommon&) = delete;
  COPCCommon& operator=(const COPCCommon&) = delete;

  // The host name (empty: this machine); set before any creation.
  void setHost(const std::string& host) { host_ = host; }
  const std::string& host() const { return host_; }

  // The enumerator, created on the host on first need; null when it could
  // not be created without a failing interface entry (then the caller falls
  // back to the local registry). Throws COPCException (system text) when an
  // interface entry failed.
  IOPCServerList* getServerList();
  // Creates the enumerator when absent. Returns the activation result.
  [[nodiscard]] HRESULT createServerList();
  // Enumerates the OPC DA 2.0 server classes into the class enumerator.
  // Throws COPCException("Null pointer ") without a list and with the system
  // text for a failure other than E_FAIL (which is accepted).
  [[nodiscard]] HRESULT enumServerClasses();

 protected:
  IOPCServerList* serverList_ = nullptr;
  IEnumGUID* classes_ = nullptr;
  std::string host_;
};

class COPCServer : public COPCCommon {
 public:
  COPCServer() = default;
  ~COPCServer() override;

  // Activates the server `progId` on the host with the eight interfaces.
  // Interfaces held from an earlier connection are released first. A
  // non-negative result means the object exists (CO_S_NOTALLINTERFACES when
  // some are missing: see missingMask()). On failure every interface is
  // released and `error` holds ("opc:function:clsiderror" or
  // "opc:function:serveritf", text).
  [[nodiscard]] HRESULT createInstance(const std::string& progId, ErrorPair& error);
  // Releases every server interface; the object may connect again.
  void release();
  // The server's class id: through the host's enumerator, else the local
  // registry (GUID_NULL when that fails too, which activation then reports).
  [[nodiscard]] HRESULT resolveClsid(const std::string& progId, CLSID* clsid, ErrorPair& error);

  // Reads locale, status and public group names. Throws COPCException on a
  // failed GetLocaleID/GetStatus (the server's text, else "Failed to get
  // server status.") and a bare HRESULT (as COPCException(hr)) when the
  // group enumerator fails.
  [[nodiscard]] HRESULT refreshStatus();

  // Lists the OPC DA 2.0 servers of the host into progIds()/descriptions().
  // Throws COPCException when the enumerator cannot be created or asked;
  // returns the last enumeration result (S_FALSE at a normal end).
  [[nodiscard]] HRESULT enumerateServers();

  // Interface pointers (null when missing or not connected); owned here.
  IUnknown* unknown() const { return itf_[kItfUnknown]; }
  IOPCCommon* common() const { return static_cast<IOPCCommon*>(itf_[kItfCommon]); }
  IOPCServer* server() const { return static_cast<IOPCServer*>(itf_[kItfServer]); }
  IOPCBrowseServerAddressSpace* browse() const { return static_cast<IOPCBrowseServerAddressSpace*>(itf_[kItfBrowse]); }
  IConnectionPointContainer* connectionPoints() const {
    return static_cast<IConnectionPointContainer*>(itf_[kItfConnectionPoints]);
  }
  IOPCItemProperties* itemProperties() const { return static_cast<IOPCItemProperties*>(itf_[kItfItemProperties]); }
  IOPCServerPublicGroups* publicGroups() const { return static_cast<IOPCServerPublicGroups*>(itf_[kItfPublicGroups]); }

  BYTE missingMask() const { return missing_; }
  const std::vector<std::string>& progIds() const { return progIds_; }
  const std::vector<std::string>& descriptions() const { return descriptions_; }
  const std::vector<std::string>& publicGroupNames() const { return publicGroups_; }

  // Status texts of the last refresh.
  const std::string& vendorInfo() const { return vendor_; }
  const std::string& softwareVersion() const { return version_; }
  const std::string& startTime() const { return startTime_; }
  const std::string& currentTime() const { return currentTime_; }
  const std::string& lastUpdateTime() const { return lastUpdate_; }
  DWORD serverState() const { return state_; }
  double bandwidth() const { return bandwidth_; }
  LCID localeId() const { return locale_; }

  // "yyyy-MM-dd HH:mm:ss" local text of a UTC FILETIME ("" when it does not
  // convert).
  static std::string localTimeText(const FILETIME& utc, LCID lcid);

 private:
  IUnknown* itf_[kItfCount] = {};
  BYTE missing_ = 0;
  std::string progId_;
  std::vector<std::string> progIds_, descriptions_, publicGroups_;
  std::string vendor_, version_, startTime_, currentTime_, lastUpdate_;
  DWORD state_ = 0;
  double bandwidth_ = 0;
  LCID locale_ = LOCALE_SYSTEM_DEFAULT;
};

// Frees a task-memory wide string on scope exit.
struct TaskString {
  LPWSTR p = nullptr;
  TaskString() = default;
  TaskString(const TaskString&) = delete;
  TaskString& operator=(const TaskString&) = delete;
  ~TaskString() { CoTaskMemFree(p); }
  LPWSTR* out() { return &p; }
};

// A COM reference released on scope exit.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  void reset() {
    if (p) {
      T* old = p;
      p = nullptr;
      old->Release();
    }
  }
  T** out() {
    reset();
    return &p;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};
