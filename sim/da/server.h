// The server object of the simulated DA server (one per client connection).
#pragma once

#include "core.h"

namespace kvsim::da {

class Server final : public IOPCServer,
                     public IOPCCommon,
                     public IOPCBrowseServerAddressSpace,
                     public IConnectionPointContainer,
                     public IOPCItemProperties,
                     public IOPCServerPublicGroups,
                     public IPersistFile {
 public:
  explicit Server(std::shared_ptr<Core> core);

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IOPCServer
  HRESULT STDMETHODCALLTYPE AddGroup(LPCWSTR name, BOOL active, DWORD requestedUpdateRate, OPCHANDLE hClientGroup,
                                     LONG* timeBias, FLOAT* percentDeadband, DWORD lcid, OPCHANDLE* hServerGroup,
                                     DWORD* revisedUpdateRate, REFIID riid, LPUNKNOWN* group) override;
  HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT error, LCID locale, LPWSTR* text) override;
  HRESULT STDMETHODCALLTYPE GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) override;
  HRESULT STDMETHODCALLTYPE GetStatus(OPCSERVERSTATUS** status) override;
  HRESULT STDMETHODCALLTYPE RemoveGroup(OPCHANDLE hServerGroup, BOOL force) override;
  HRESULT STDMETHODCALLTYPE CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN* enumerator) override;
  // IOPCCommon
  HRESULT STDMETHODCALLTYPE SetLocaleID(LCID lcid) override;
  HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* lcid) override;
  HRESULT STDMETHODCALLTYPE QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) override;
  HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT error, LPWSTR* text) override;
  HRESULT STDMETHODCALLTYPE SetClientName(LPCWSTR name) override;
  // IOPCBrowseServerAddressSpace
  HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE* type) override;
  HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE dataTypeFilter,
                                             DWORD accessRightsFilter, LPENUMSTRING* names) override;
  HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR itemDataId, LPWSTR* itemId) override;
  HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR itemId, LPENUMSTRING* paths) override;
  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
  // IOPCItemProperties
  HRESULT STDMETHODCALLTYPE QueryAvailableProperties(LPWSTR itemId, DWORD* count, DWORD** propertyIds,
                                                     LPWSTR** descriptions, VARTYPE** dataTypes) override;
  HRESULT STDMETHODCALLTYPE GetItemProperties(LPWSTR itemId, DWORD count, DWORD* propertyIds, VARIANT** values,
                                              HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE LookupItemIDs(LPWSTR itemId, DWORD count, DWORD* propertyIds, LPWSTR** newItemIds,
                                          HRESULT** errors) override;
  // IOPCServerPublicGroups
  HRESULT STDMETHODCALLTYPE GetPublicGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) override;
  HRESULT STDMETHODCALLTYPE RemovePublicGroup(OPCHANDLE hServerGroup, BOOL force) override;
  // IPersistFile
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
  HRESULT STDMETHODCALLTYPE IsDirty() override;
  HRESULT STDMETHODCALLTYPE Load(LPCOLESTR fileName, DWORD mode) override;
  HRESULT STDMETHODCALLTYPE Save(LPCOLESTR fileName, BOOL remember) override;
  HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR fileName) override;
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* fileName) override;

  // -- For groups and the core; caller holds core->mu.
  ComRef<SinkPoint> ShutdownPoint() const { return ComRef<SinkPoint>(shutdown_.get()); }
  // A private group's name is taken on this server (other than `except`).
  bool NameTaken(std::u16string_view name, const Group* except) const;
  // Adopts a new private group (takes over the creation reference).
  void Adopt(Group* group);
  // The group became public: its reference moves to the public list.
  void MakePublic(Group* group);
  std::u16string UniqueName() const;
  FILETIME lastUpdate{};

 private:
  ~Server();
  HRESULT Gate(std::string_view method);
  // RemoveGroup and RemovePublicGroup: `take` (run under core->mu) unlists
  // the group and hands it over, or returns why not; the group is then
  // detached and released.
  HRESULT Remove(std::string_view method, BOOL force, const std::function<HRESULT(Group**)>& take);
  std::shared_ptr<Core> core_;
  const kvwin::ApartmentRef home_;  // where the client activated this object

 public:
  const kvwin::ApartmentRef& Home() const { return home_; }

 private:
  std::atomic<ULONG> refs_{1};
  ComRef<SinkPoint> shutdown_;
  // Guarded by core_->mu.
  LCID lcid_ = 1033;
  std::u16string clientName_;
  Branch* position_;
  std::map<OPCHANDLE, Group*> groups_;   // private groups, referenced
  std::set<OPCHANDLE> publicConnections_;
};

}  // namespace kvsim::da
