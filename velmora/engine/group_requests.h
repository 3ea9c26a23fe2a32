// The request records of groups and items, and the server thread's own
// state of each group it created on the server.
//
// Ownership: a group's COM interfaces live only on the server thread, in a
// ServerGroup held by the thread's context under the group's handle (the
// key of the group in its client's group map). The host-side group object
// (CGroup) holds no COM pointer: a request names its group by handle, so a
// handler that finishes after its poster gave up (and perhaps after the
// group object is gone) touches nothing freed. The thread releases every
// ServerGroup when it ends.
//
// Records follow the posting protocol of request.h. Every output is plain
// data owned by the record; VARIANTs in a record are cleared by its
// destructor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opc_server.h"
#include "request.h"

// Message numbers of the group and item requests.
namespace msg {
inline constexpr UINT kReadAsync = 1025;
inline constexpr UINT kWriteAsync = 1026;
inline constexpr UINT kRead = 1027;
inline constexpr UINT kWrite = 1028;
inline constexpr UINT kCancelAsync = 1029;
inline constexpr UINT kRefresh = 1030;
inline constexpr UINT kRemoveGroup = 1034;
inline constexpr UINT kAddGroup = 1035;
inline constexpr UINT kAddItems = 1040;
inline constexpr UINT kSetSubscription = 1043;
inline constexpr UINT kSetGroupState = 1045;
inline constexpr UINT kSetItemActive = 1046;
inline constexpr UINT kSetItemDataType = 1047;
inline constexpr UINT kRemoveItems = 1048;
inline constexpr UINT kAddPublicGroup = 1050;
inline constexpr UINT kEnumerateItems = 1051;
inline constexpr UINT kMakePublic = 1052;
inline constexpr UINT kCloneGroup = 1053;
inline constexpr UINT kSetGroupName = 1056;
inline constexpr UINT kSetClientHandles = 1057;
}  // namespace msg

// One group as the server thread holds it.
struct ServerGroup {
  ComPtr<IUnknown> unknown;
  ComPtr<IOPCGroupStateMgt> state;
  ComPtr<IOPCPublicGroupStateMgt> publicState;  // null: no public groups
  ComPtr<IOPCItemMgt> items;
  ComPtr<IOPCSyncIO> syncIO;
  ComPtr<IOPCAsyncIO2> asyncIO;
  ComPtr<IConnectionPoint> dataPoint;  // the data-callback advise, if any
  DWORD cookie = 0;
  OPCHANDLE serverHandle = 0;
  bool isPublic = false;
  ~ServerGroup();  // unadvises, then releases in reverse order
};

using ServerGroups = std::map<DWORD, std::unique_ptr<ServerGroup>>;

// The group state a server reports.
struct GroupState {
  DWORD updateRate = 0;  // milliseconds
  BOOL active = TRUE;
  std::string name;
  LONG timeBias = 0;
  FLOAT deadband = 0;
  OPCHANDLE serverHandle = 0;
};

// An item of a server group as the server lists it.
struct ServerItem {
  std::string itemId;
  BOOL active = TRUE;
  OPCHANDLE serverHandle = 0;
  DWORD accessRights = 0;
  VARTYPE requested = VT_EMPTY;
  VARTYPE canonical = VT_EMPTY;
};

// Group requests (kRemoveGroup, kAddGroup, kSetSubscription, kSetGroupState,
// kAddPublicGroup..kCloneGroup, kSetGroupName, kSetClientHandles).
struct GroupRequest : Request {
  GroupRequest(DWORD groupHandle, const char* family) : Request(family), group(groupHandle) {}
  DWORD group;  // the group's handle in its client
  // Inputs.
  std::string name;
  bool isPrivate = true;  // kRemoveGroup: private groups are removed from the server
  DWORD sourceGroup = 0;  // kCloneGroup: the group cloned
  // kAddGroup: the requested state.
  double updateRateSeconds = 0.5;
  BOOL active = TRUE;
  LONG timeBias = 0;
  FLOAT deadband = 0;
  BOOL subscription = TRUE;  // kAddGroup SetEnable, kSetSubscription
  // kSetGroupState: what changes (null-like flags for what does not).
  bool changeRate = false, changeActive = false, changeBias = false, changeDeadband = false;
  DWORD rateMs = 0;
  std::string failText;  // kSetGroupState: the text of an E_FAIL failure
  // kSetClientHandles: one pair per item.
  std::vector<OPCHANDLE> serverHandles, clientHandles;
  // Outputs.
  GroupState state;
  bool callbackAdvised = true;   // kAddGroup, kAddPublicGroup, kCloneGroup
  bool havePublicState = false;  // the server offers IOPCPublicGroupStateMgt
  std::vector<ServerItem> serverItems;  // kEnumerateItems
};

// Item requests (kAddItems, kSetItemActive, kSetItemDataType, kRemoveItems): one item.
struct ItemRequest : Request {
  ItemRequest(DWORD groupHandle, const char* family) : Request(family), group(groupHandle) {}
  DWORD group;
  std::string itemId;
  OPCHANDLE clientHandle = 0;
  OPCHANDLE serverHandle = 0;  // kSetItemActive..kRemoveItems in; kAddItems out
  VARTYPE requested = VT_EMPTY;
  BOOL active = TRUE;
  bool isPrivate = true;  // kRemoveItems: items of public groups stay
  // Outputs of kAddItems.
  VARTYPE canonical = VT_EMPTY;
  DWORD accessRights = 0;
};

// One item state of a synchronous read.
struct ItemState {
  ItemState() { VariantInit(&value); }
  ~ItemState() { VariantClear(&value); }
  ItemState(const ItemState&) = delete;
  ItemState& operator=(const ItemState&) = delete;
  ItemState(ItemState&& o) noexcept : clientHandle(o.clientHandle), stamp(o.stamp), quality(o.quality) {
    value = o.value;
    VariantInit(&o.value);
  }
  OPCHANDLE clientHandle = 0;
  FILETIME stamp{};  // UTC
  WORD quality = 0;
  VARIANT value;
};

// I/O requests (kReadAsync..kRefresh).
struct IoRequest : Request {
  IoRequest(DWORD groupHandle, const char* family) : Request(family), group(groupHandle) {}
  ~IoRequest() override {
    for (auto& v : values) VariantClear(&v);
  }
  DWORD group;
  std::vector<OPCHANDLE> handles;  // item server handles; kCancelAsync: cancel ids
  std::vector<VARIANT> values;     // writes, one per handle (owned)
  DWORD transactionId = 0;
  OPCDATASOURCE source = OPC_DS_CACHE;
  // Outputs.
  DWORD cancelId = 0;
  std::vector<HRESULT> itemErrors;  // one per handle (S_OK when not given)
  std::vector<ItemState> states;    // kRead
};
