// The group object of the simulated DA server.
#pragma once

#include "core.h"

namespace kvsim::da {

class Group final : public IOPCGroupStateMgt,
                    public IOPCPublicGroupStateMgt,
                    public IOPCItemMgt,
                    public IOPCSyncIO,
                    public IOPCAsyncIO2,
                    public IConnectionPointContainer {
 public:
  struct Entry {
    OPCHANDLE hServer = 0, hClient = 0;
    Item* item = nullptr;
    bool active = true;
    VARTYPE requested = VT_EMPTY;
    std::u16string accessPath;
    // Cache (what the last scan or device read saw).
    bool cached = false;
    Var cacheValue;
    WORD cacheQuality = OPC_QUALITY_BAD;
    FILETIME cacheStamp{};
    // What the last data change sent: a value, or the error of a failing
    // item (sentError).
    bool sent = false;
    Var sentValue;
    WORD sentQuality = 0;
    HRESULT sentError = S_OK;
  };

  // Caller holds core->mu; the group is entered in core->groups.
  Group(std::shared_ptr<Core> core, Server* owner, std::u16string name, OPCHANDLE hClient, DWORD rate, BOOL active,
        LONG timeBias, FLOAT deadband, LCID lcid);

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IOPCGroupStateMgt
  HRESULT STDMETHODCALLTYPE GetState(DWORD* updateRate, BOOL* active, LPWSTR* name, LONG* timeBias,
                                     FLOAT* percentDeadband, DWORD* lcid, OPCHANDLE* hClientGroup,
                                     OPCHANDLE* hServerGroup) override;
  HRESULT STDMETHODCALLTYPE SetState(DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, BOOL* active,
                                     LONG* timeBias, FLOAT* percentDeadband, DWORD* lcid,
                                     OPCHANDLE* hClientGroup) override;
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* group) override;
  // IOPCPublicGroupStateMgt
  HRESULT STDMETHODCALLTYPE GetState(BOOL* isPublic) override;
  HRESULT STDMETHODCALLTYPE MoveToPublic() override;
  // IOPCItemMgt
  HRESULT STDMETHODCALLTYPE AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                                     HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate, OPCITEMRESULT** results,
                                          HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE RemoveItems(DWORD count, OPCHANDLE* hServer, HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE SetActiveState(DWORD count, OPCHANDLE* hServer, BOOL active, HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE SetClientHandles(DWORD count, OPCHANDLE* hServer, OPCHANDLE* hClient,
                                             HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE SetDatatypes(DWORD count, OPCHANDLE* hServer, VARTYPE* requestedTypes,
                                         HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE CreateEnumerator(REFIID riid, LPUNKNOWN* enumerator) override;
  // IOPCSyncIO
  HRESULT STDMETHODCALLTYPE Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* hServer, OPCITEMSTATE** itemValues,
                                 HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE Write(DWORD count, OPCHANDLE* hServer, VARIANT* values, HRESULT** errors) override;
  // IOPCAsyncIO2
  HRESULT STDMETHODCALLTYPE Read(DWORD count, OPCHANDLE* hServer, DWORD transactionId, DWORD* cancelId,
                                 HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE Write(DWORD count, OPCHANDLE* hServer, VARIANT* values, DWORD transactionId,
                                  DWORD* cancelId, HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) override;
  HRESULT STDMETHODCALLTYPE Cancel2(DWORD cancelId) override;
  HRESULT STDMETHODCALLTYPE SetEnable(BOOL enable) override;
  HRESULT STDMETHODCALLTYPE GetEnable(BOOL* enable) override;
  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;

  // -- Used by the server object and the timer thread; caller holds core->mu.
  // References held (the server's or public list's one included).
  ULONG Refs() const { return refs_.load(); }
  // A periodic scan when due: data change for changed active items.
  void Scan(std::chrono::steady_clock::time_point now, const FILETIME& utc, std::vector<Delivery>* out);
  std::chrono::steady_clock::time_point NextDue() const { return nextDue_; }
  // Device read or cache read of one entry into value/quality/stamp,
  // converted to the requested type; the per-item result.
  HRESULT ReadEntry(Entry& e, OPCDATASOURCE source, const FILETIME& now, VARIANT* value, WORD* quality,
                    FILETIME* stamp);
  Entry* FindEntry(OPCHANDLE h);
  ComRef<SinkPoint> Point() const { return ComRef<SinkPoint>(point_.get()); }
  // Server removed the group: no more scans; force also fails its methods.
  void Detach(bool force);

  std::u16string name;
  OPCHANDLE hClient, hServer;
  DWORD rate;
  bool active;
  LONG timeBias;
  FLOAT deadband;
  LCID lcid;
  bool enabled = true;
  bool isPublic = false;
  bool detached = false;  // removed from its server (no scans)
  bool zombie = false;    // removed with force: methods fail
  Server* owner;          // null once the server object is gone
  std::map<OPCHANDLE, Entry> entries;

 private:
  ~Group();
  HRESULT Gate(std::string_view method);
  // Validates one definition; fills the result. Caller holds core->mu.
  HRESULT Validate(const OPCITEMDEF& def, OPCITEMRESULT* result, Item** item);
  // AddItems and ValidateItems: validates each definition into new result
  // arrays; with `add`, also adds the valid ones to the group.
  HRESULT ValidateOrAdd(std::string_view method, bool add, DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                        HRESULT** errors);
  HRESULT QueueJob(AsyncJob job, DWORD* cancelId);
  std::shared_ptr<Core> core_;
  std::atomic<ULONG> refs_{1};
  ComRef<SinkPoint> point_;
  OPCHANDLE nextItem_ = 1;
  std::chrono::steady_clock::time_point nextDue_{};
};

// Fastest rate the server scans at; requested rates are revised up to a
// multiple of it.
inline constexpr DWORD kMinRateMs = 10;
DWORD ReviseRate(DWORD requested);

}  // namespace kvsim::da
