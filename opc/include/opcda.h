// OPC Data Access 2.0 custom interfaces: server, groups, items, synchronous
// and asynchronous I/O, browsing, item properties and the data callback,
// with their structures, enumerations and identifiers.
//
// Memory: every array or text an interface method hands out is task memory
// (CoTaskMemAlloc) that the caller frees, also the VARIANTs inside (cleared
// with VariantClear before the array is freed). On a failure the server hands
// nothing out and sets the out-pointers to null. Arrays passed to a client's
// callback belong to the server and are valid only during the call.
#pragma once

#include "kvwin/oleauto.h"
#include "kvwin/wintime.h"
#include "opccomn.h"
#include "opcerror.h"

using OPCHANDLE = DWORD;

enum OPCDATASOURCE : DWORD { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
enum OPCBROWSETYPE : DWORD { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCNAMESPACETYPE : DWORD { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
enum OPCBROWSEDIRECTION : DWORD { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
enum OPCEUTYPE : DWORD { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };
enum OPCSERVERSTATE : DWORD {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5,
};
enum OPCENUMSCOPE : DWORD {
  OPC_ENUM_PRIVATE_CONNECTIONS = 1,
  OPC_ENUM_PUBLIC_CONNECTIONS = 2,
  OPC_ENUM_ALL_CONNECTIONS = 3,
  OPC_ENUM_PRIVATE = 4,
  OPC_ENUM_PUBLIC = 5,
  OPC_ENUM_ALL = 6,
};

// Access rights of an item.
inline constexpr DWORD OPC_READABLE = 1;
inline constexpr DWORD OPC_WRITEABLE = 2;

// Quality word: quality (bits 7-6), sub-status (bits 5-2), limit (bits 1-0).
inline constexpr WORD OPC_QUALITY_MASK = 0xC0;
inline constexpr WORD OPC_STATUS_MASK = 0xFC;
inline constexpr WORD OPC_LIMIT_MASK = 0x03;
inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;
inline constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
inline constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
inline constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr WORD OPC_QUALITY_WAITING_FOR_INITIAL_DATA = 0x20;
inline constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
inline constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
inline constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
inline constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;
inline constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;
inline constexpr WORD OPC_LIMIT_OK = 0x00;
inline constexpr WORD OPC_LIMIT_LOW = 0x01;
inline constexpr WORD OPC_LIMIT_HIGH = 0x02;
inline constexpr WORD OPC_LIMIT_CONST = 0x03;

// Item property ids.
inline constexpr DWORD OPC_PROP_CDT = 1;
inline constexpr DWORD OPC_PROP_VALUE = 2;
inline constexpr DWORD OPC_PROP_QUALITY = 3;
inline constexpr DWORD OPC_PROP_TIME = 4;
inline constexpr DWORD OPC_PROP_RIGHTS = 5;
inline constexpr DWORD OPC_PROP_SCANRATE = 6;
inline constexpr DWORD OPC_PROP_EUTYPE = 7;
inline constexpr DWORD OPC_PROP_EUINFO = 8;
inline constexpr DWORD OPC_PROP_UNIT = 100;
inline constexpr DWORD OPC_PROP_DESC = 101;
inline constexpr DWORD OPC_PROP_HIEU = 102;
inline constexpr DWORD OPC_PROP_LOEU = 103;

struct OPCITEMDEF {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  DWORD dwBlobSize;
  BYTE* pBlob;
  VARTYPE vtRequestedDataType;  // VT_EMPTY: the canonical type
  WORD wReserved;
};

struct OPCITEMRESULT {
  OPCHANDLE hServer;
  VARTYPE vtCanonicalDataType;
  WORD wReserved;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE* pBlob;
};

struct OPCITEMSTATE {
  OPCHANDLE hClient;
  FILETIME ftTimeStamp;  // UTC
  WORD wQuality;
  WORD wReserved;
  VARIANT vDataValue;
};

struct OPCITEMATTRIBUTES {
  LPWSTR szAccessPath;
  LPWSTR szItemID;
  BOOL bActive;
  OPCHANDLE hClient;
  OPCHANDLE hServer;
  DWORD dwAccessRights;
  DWORD dwBlobSize;
  BYTE* pBlob;
  VARTYPE vtRequestedDataType;
  VARTYPE vtCanonicalDataType;
  OPCEUTYPE dwEUType;
  VARIANT vEUInfo;  // analog: VT_ARRAY|VT_R8 [low, high]
};

struct OPCSERVERSTATUS {
  FILETIME ftStartTime;
  FILETIME ftCurrentTime;
  FILETIME ftLastUpdateTime;  // last data sent to this client; 0 when none yet
  OPCSERVERSTATE dwServerState;
  DWORD dwGroupCount;
  DWORD dwBandWidth;  // percent; 0xFFFFFFFF when not reported
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;
};

// ---------------------------------------------------------------------------
// Identifiers

namespace kvopc {
// The OPC DA interface ids differ only in their first field.
constexpr IID DaIid(DWORD first) { return {first, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}}; }
}  // namespace kvopc
inline constexpr IID IID_IOPCServer = kvopc::DaIid(0x39C13A4D);
inline constexpr IID IID_IOPCServerPublicGroups = kvopc::DaIid(0x39C13A4E);
inline constexpr IID IID_IOPCBrowseServerAddressSpace = kvopc::DaIid(0x39C13A4F);
inline constexpr IID IID_IOPCGroupStateMgt = kvopc::DaIid(0x39C13A50);
inline constexpr IID IID_IOPCPublicGroupStateMgt = kvopc::DaIid(0x39C13A51);
inline constexpr IID IID_IOPCSyncIO = kvopc::DaIid(0x39C13A52);
inline constexpr IID IID_IOPCItemMgt = kvopc::DaIid(0x39C13A54);
inline constexpr IID IID_IEnumOPCItemAttributes = kvopc::DaIid(0x39C13A55);
inline constexpr IID IID_IOPCDataCallback = kvopc::DaIid(0x39C13A70);
inline constexpr IID IID_IOPCAsyncIO2 = kvopc::DaIid(0x39C13A71);
inline constexpr IID IID_IOPCItemProperties = kvopc::DaIid(0x39C13A72);

// Component category of OPC Data Access 2.0 servers.
inline constexpr CATID CATID_OPCDAServer20 = {
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

// ---------------------------------------------------------------------------
// Server object

struct IOPCServer : IUnknown {
  // A null or empty name lets the server choose a unique one. Returns
  // OPC_S_UNSUPPORTEDRATE when the revised rate differs from the requested
  // one, OPC_E_DUPLICATENAME for a name the client already uses, E_INVALIDARG
  // for a deadband outside 0..100. Null time bias: the server's own bias.
  virtual HRESULT STDMETHODCALLTYPE AddGroup(LPCWSTR name, BOOL active, DWORD requestedUpdateRate, OPCHANDLE hClientGroup,
                                             LONG* timeBias, FLOAT* percentDeadband, DWORD lcid,
                                             OPCHANDLE* hServerGroup, DWORD* revisedUpdateRate, REFIID riid,
                                             LPUNKNOWN* group) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT error, LCID locale, LPWSTR* text) = 0;
  // Private groups of this client; E_INVALIDARG when there is none by that name.
  virtual HRESULT STDMETHODCALLTYPE GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStatus(OPCSERVERSTATUS** status) = 0;
  // OPC_S_INUSE when references to the group remain (it goes when they do);
  // with force the group stops at once. OPC_E_PUBLIC for a public group.
  virtual HRESULT STDMETHODCALLTYPE RemoveGroup(OPCHANDLE hServerGroup, BOOL force) = 0;
  // riid IID_IEnumString (names) or IID_IEnumUnknown (groups). S_FALSE with
  // an empty enumerator when nothing is in scope.
  virtual HRESULT STDMETHODCALLTYPE CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid, LPUNKNOWN* enumerator) = 0;
};

struct IOPCServerPublicGroups : IUnknown {
  // OPC_E_NOTFOUND for an unknown name.
  virtual HRESULT STDMETHODCALLTYPE GetPublicGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) = 0;
  // OPC_S_INUSE when references remain; E_INVALIDARG for an unknown handle.
  virtual HRESULT STDMETHODCALLTYPE RemovePublicGroup(OPCHANDLE hServerGroup, BOOL force) = 0;
};

struct IOPCBrowseServerAddressSpace : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE* type) = 0;
  // UP from the root or DOWN/TO a name that is not a branch: E_FAIL /
  // E_INVALIDARG. TO "" goes to the root.
  virtual HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) = 0;
  // Names at the current position (OPC_FLAT: fully qualified ids of every
  // item below it). Filter: '*' any run, '?' one character, '#' one digit.
  // S_FALSE with an empty enumerator when nothing matches.
  virtual HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE dataTypeFilter,
                                                     DWORD accessRightsFilter, LPENUMSTRING* names) = 0;
  // Fully qualified id of a name at the current position.
  virtual HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR itemDataId, LPWSTR* itemId) = 0;
  virtual HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR itemId, LPENUMSTRING* paths) = 0;
};

struct IOPCItemProperties : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryAvailableProperties(LPWSTR itemId, DWORD* count, DWORD** propertyIds,
                                                             LPWSTR** descriptions, VARTYPE** dataTypes) = 0;
  // Per property OPC_E_INVALID_PID for an id the item lacks; S_FALSE then.
  virtual HRESULT STDMETHODCALLTYPE GetItemProperties(LPWSTR itemId, DWORD count, DWORD* propertyIds,
                                                      VARIANT** values, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE LookupItemIDs(LPWSTR itemId, DWORD count, DWORD* propertyIds,
                                                  LPWSTR** newItemIds, HRESULT** errors) = 0;
};

// ---------------------------------------------------------------------------
// Group object

struct IOPCGroupStateMgt : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* updateRate, BOOL* active, LPWSTR* name, LONG* timeBias,
                                             FLOAT* percentDeadband, DWORD* lcid, OPCHANDLE* hClientGroup,
                                             OPCHANDLE* hServerGroup) = 0;
  // Null arguments leave their field unchanged.
  virtual HRESULT STDMETHODCALLTYPE SetState(DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, BOOL* active,
                                             LONG* timeBias, FLOAT* percentDeadband, DWORD* lcid,
                                             OPCHANDLE* hClientGroup) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetName(LPCWSTR name) = 0;
  // A private, inactive copy with the same items.
  virtual HRESULT STDMETHODCALLTYPE CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* group) = 0;
};

struct IOPCPublicGroupStateMgt : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetState(BOOL* isPublic) = 0;
  // OPC_E_DUPLICATENAME when a public group has the name, OPC_E_PUBLIC when
  // the group is public already.
  virtual HRESULT STDMETHODCALLTYPE MoveToPublic() = 0;
};

struct IOPCSyncIO : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* hServer,
                                         OPCITEMSTATE** itemValues, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(DWORD count, OPCHANDLE* hServer, VARIANT* values, HRESULT** errors) = 0;
};

struct IEnumOPCItemAttributes : IUnknown {
  // *items: task memory array of *fetched entries (texts and vEUInfo inside
  // are the caller's too). S_FALSE when fewer than celt were left.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, OPCITEMATTRIBUTES** items, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumOPCItemAttributes** out) = 0;
};

struct IOPCItemMgt : IUnknown {
  // S_FALSE when some item failed (see *errors). OPC_E_PUBLIC on a public group.
  virtual HRESULT STDMETHODCALLTYPE AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                                             HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate,
                                                  OPCITEMRESULT** results, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveItems(DWORD count, OPCHANDLE* hServer, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetActiveState(DWORD count, OPCHANDLE* hServer, BOOL active, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetClientHandles(DWORD count, OPCHANDLE* hServer, OPCHANDLE* hClient,
                                                     HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDatatypes(DWORD count, OPCHANDLE* hServer, VARTYPE* requestedTypes,
                                                 HRESULT** errors) = 0;
  // riid IID_IEnumOPCItemAttributes; S_FALSE with an empty enumerator when
  // the group has no items.
  virtual HRESULT STDMETHODCALLTYPE CreateEnumerator(REFIID riid, LPUNKNOWN* enumerator) = 0;
};

// Client side: data of a group, delivered in the advising client's apartment.
struct IOPCDataCallback : IUnknown {
  // Subscription updates carry transaction id 0; refresh answers the id
  // given to Refresh2.
  virtual HRESULT STDMETHODCALLTYPE OnDataChange(DWORD transactionId, OPCHANDLE hGroup, HRESULT masterQuality,
                                                 HRESULT masterError, DWORD count, OPCHANDLE* hClientItems,
                                                 VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                                 HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD transactionId, OPCHANDLE hGroup, HRESULT masterQuality,
                                                   HRESULT masterError, DWORD count, OPCHANDLE* hClientItems,
                                                   VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                                   HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD transactionId, OPCHANDLE hGroup, HRESULT masterError,
                                                    DWORD count, OPCHANDLE* hClientItems, HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD transactionId, OPCHANDLE hGroup) = 0;
};

struct IOPCAsyncIO2 : IUnknown {
  // Valid items are read from the device and answered by OnReadComplete;
  // *errors says which were not. CONNECT_E_NOCONNECTION without an advised
  // IOPCDataCallback.
  virtual HRESULT STDMETHODCALLTYPE Read(DWORD count, OPCHANDLE* hServer, DWORD transactionId, DWORD* cancelId,
                                         HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Write(DWORD count, OPCHANDLE* hServer, VARIANT* values, DWORD transactionId,
                                          DWORD* cancelId, HRESULT** errors) = 0;
  // Every active item, answered by OnDataChange with the transaction id.
  // E_FAIL for an inactive group or one without active items.
  virtual HRESULT STDMETHODCALLTYPE Refresh2(OPCDATASOURCE source, DWORD transactionId, DWORD* cancelId) = 0;
  // E_FAIL when the request has already completed.
  virtual HRESULT STDMETHODCALLTYPE Cancel2(DWORD cancelId) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEnable(BOOL enable) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEnable(BOOL* enable) = 0;
};
