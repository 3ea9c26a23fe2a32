// COPCDataCallback: the COM object an OPC DA server calls back, one per
// server thread (so one per connected client). It lives in the thread's
// apartment and every call arrives there, between requests.
//
// It turns callbacks into updates of the item caches, user callback events
// queued to the host (serviceEvent(false): the host runs them when it waits
// or processes events), entries of the client's event log and the
// bookkeeping of asynchronous transactions. It reaches the client only
// through the ServerLink, under the client's group lock, so a client that
// detached or a group that left the map is simply not found. It never calls
// a host function that assumes the host thread and never raises: every
// method returns S_OK.
//
// Everything a callback hands on is copied out under those locks and handed
// over after they are released: the host events and warnings (HostWork),
// and a logging group's records, which the group's log file writer writes
// on its own thread (CGroup::logRecords), so no callback and no request of
// the client waits on the disk.
#pragma once

#include <atomic>
#include <memory>

#include "opcda.h"

class ServerLink;

class COPCDataCallback final : public IOPCShutdown, public IOPCDataCallback {
 public:
  explicit COPCDataCallback(std::shared_ptr<ServerLink> link);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;

  // Posts the notice to the thread (message kShutdown); a failed post queues a
  // warning and still returns S_OK.
  HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR reason) override;

  HRESULT STDMETHODCALLTYPE OnDataChange(DWORD transactionId, OPCHANDLE hGroup, HRESULT masterQuality,
                                         HRESULT masterError, DWORD count, OPCHANDLE* hClientItems, VARIANT* values,
                                         WORD* qualities, FILETIME* timeStamps, HRESULT* errors) override;
  HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD transactionId, OPCHANDLE hGroup, HRESULT masterQuality,
                                           HRESULT masterError, DWORD count, OPCHANDLE* hClientItems,
                                           VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                           HRESULT* errors) override;
  HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD transactionId, OPCHANDLE hGroup, HRESULT masterError, DWORD count,
                                            OPCHANDLE* hClientItems, HRESULT* errors) override;
  HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD transactionId, OPCHANDLE hGroup) override;

  IUnknown* unknown() { return static_cast<IOPCShutdown*>(this); }

 private:
  ~COPCDataCallback() = default;
  HRESULT onValues(bool read, DWORD transactionId, OPCHANDLE hGroup, DWORD count, OPCHANDLE* hClientItems,
                   VARIANT* values, WORD* qualities, FILETIME* timeStamps, HRESULT* errors);
  std::shared_ptr<ServerLink> link_;
  std::atomic<ULONG> refs_{1};
};
