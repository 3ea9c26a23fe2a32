// OPC Historical Data Access 1.2 custom interfaces: the server, the browser,
// synchronous and asynchronous reads, updates and annotations, playback and
// the data callback, with their structures, enumerations, identifiers and
// result codes.
//
// Memory: every array or text an interface method hands out is task memory
// (CoTaskMemAlloc) that the caller frees. Records handed out in arrays
// (OPCHDA_ITEM, OPCHDA_ATTRIBUTE, OPCHDA_MODIFIEDITEM, OPCHDA_ANNOTATION)
// hold further task-memory arrays that the caller frees too, VARIANTs inside
// them cleared with VariantClear first, texts inside them freed one by one.
// On a failure (negative HRESULT) the server hands nothing out and sets the
// out-pointers to null. Arrays passed to a client's callback belong to the
// server and are valid only during the call.
//
// Times are UTC FILETIMEs. An OPCHDA_TIME with bString TRUE carries a
// relative time text ("NOW-1H") instead; the server then writes the FILETIME
// it resolved the text to back into the record.
#pragma once

#include "kvwin/oleauto.h"
#include "kvwin/wintime.h"
#include "opccomn.h"
#include "opcda.h"
#include "opcerror.h"

// ---------------------------------------------------------------------------
// Enumerations

enum OPCHDA_SERVERSTATUS : DWORD { OPCHDA_UP = 1, OPCHDA_DOWN = 2, OPCHDA_INDETERMINATE = 3 };

enum OPCHDA_BROWSEDIRECTION : DWORD { OPCHDA_BROWSE_UP = 1, OPCHDA_BROWSE_DOWN = 2, OPCHDA_BROWSE_DIRECT = 3 };

// OPCHDA_FLAT: fully qualified ids of every item below the position;
// OPCHDA_ITEMS: the items the filters of CreateBrowse select.
enum OPCHDA_BROWSETYPE : DWORD { OPCHDA_BRANCH = 1, OPCHDA_LEAF = 2, OPCHDA_FLAT = 3, OPCHDA_ITEMS = 4 };

enum OPCHDA_ANNOTATIONCAPABILITIES : DWORD { OPCHDA_READANNOTATIONCAP = 0x01, OPCHDA_INSERTANNOTATIONCAP = 0x02 };

enum OPCHDA_UPDATECAPABILITIES : DWORD {
  OPCHDA_INSERTCAP = 0x01,
  OPCHDA_REPLACECAP = 0x02,
  OPCHDA_INSERTREPLACECAP = 0x04,
  OPCHDA_DELETERAWCAP = 0x08,
  OPCHDA_DELETEATTIMECAP = 0x10,
};

// Comparison of an attribute filter of CreateBrowse.
enum OPCHDA_OPERATORCODES : DWORD {
  OPCHDA_EQUAL = 1,
  OPCHDA_LESS = 2,
  OPCHDA_LESSEQUAL = 3,
  OPCHDA_GREATER = 4,
  OPCHDA_GREATEREQUAL = 5,
  OPCHDA_NOTEQUAL = 6,
};

// How a value of the history came to be (ReadModified).
enum OPCHDA_EDITTYPE : DWORD { OPCHDA_INSERT = 1, OPCHDA_REPLACE = 2, OPCHDA_INSERTREPLACE = 3, OPCHDA_DELETE = 4 };

// Standard aggregates of ReadProcessed; servers may offer more with ids of
// their own (0x80000000 and up by convention).
enum OPCHDA_AGGREGATE : DWORD {
  OPCHDA_NOAGGREGATE = 0,
  OPCHDA_INTERPOLATIVE = 1,
  OPCHDA_TOTAL = 2,
  OPCHDA_AVERAGE = 3,
  OPCHDA_TIMEAVERAGE = 4,
  OPCHDA_COUNT = 5,
  OPCHDA_STDEV = 6,
  OPCHDA_MINIMUMACTUALTIME = 7,
  OPCHDA_MINIMUM = 8,
  OPCHDA_MAXIMUMACTUALTIME = 9,
  OPCHDA_MAXIMUM = 10,
  OPCHDA_START = 11,
  OPCHDA_END = 12,
  OPCHDA_DELTA = 13,
  OPCHDA_REGSLOPE = 14,
  OPCHDA_REGCONST = 15,
  OPCHDA_REGDEV = 16,
  OPCHDA_VARIANCE = 17,
  OPCHDA_RANGE = 18,
  OPCHDA_DURATIONGOOD = 19,
  OPCHDA_DURATIONBAD = 20,
  OPCHDA_PERCENTGOOD = 21,
  OPCHDA_PERCENTBAD = 22,
  OPCHDA_WORSTQUALITY = 23,
  OPCHDA_ANNOTATIONS = 24,
};

// ---------------------------------------------------------------------------
// Item attribute ids (GetItemAttributes, ReadAttribute, CreateBrowse filters)

inline constexpr DWORD OPCHDA_DATA_TYPE = 0x01;          // VT_I2: the item's VARTYPE
inline constexpr DWORD OPCHDA_DESCRIPTION = 0x02;        // VT_BSTR
inline constexpr DWORD OPCHDA_ENG_UNITS = 0x03;          // VT_BSTR
inline constexpr DWORD OPCHDA_STEPPED = 0x04;            // VT_BOOL
inline constexpr DWORD OPCHDA_ARCHIVING = 0x05;          // VT_BOOL
inline constexpr DWORD OPCHDA_DERIVE_EQUATION = 0x06;    // VT_BSTR
inline constexpr DWORD OPCHDA_NODE_NAME = 0x07;          // VT_BSTR
inline constexpr DWORD OPCHDA_PROCESS_NAME = 0x08;       // VT_BSTR
inline constexpr DWORD OPCHDA_SOURCE_NAME = 0x09;        // VT_BSTR
inline constexpr DWORD OPCHDA_SOURCE_TYPE = 0x0A;        // VT_BSTR
inline constexpr DWORD OPCHDA_NORMAL_MAXIMUM = 0x0B;     // VT_R8
inline constexpr DWORD OPCHDA_NORMAL_MINIMUM = 0x0C;     // VT_R8
inline constexpr DWORD OPCHDA_ITEMID = 0x0D;             // VT_BSTR
inline constexpr DWORD OPCHDA_MAX_TIME_INT = 0x0E;       // VT_CY
inline constexpr DWORD OPCHDA_MIN_TIME_INT = 0x0F;       // VT_CY
inline constexpr DWORD OPCHDA_EXCEPTION_DEV = 0x10;      // VT_R8
inline constexpr DWORD OPCHDA_EXCEPTION_DEV_TYPE = 0x11; // VT_I2
inline constexpr DWORD OPCHDA_HIGH_ENTRY_LIMIT = 0x12;   // VT_R8
inline constexpr DWORD OPCHDA_LOW_ENTRY_LIMIT = 0x13;    // VT_R8

// ---------------------------------------------------------------------------
// Quality of a history value: the OPC DA quality word in the low 16 bits,
// these historian flags in the high 16 bits.

inline constexpr DWORD OPCHDA_EXTRADATA = 0x00010000;
inline constexpr DWORD OPCHDA_INTERPOLATED = 0x00020000;
inline constexpr DWORD OPCHDA_RAW = 0x00040000;
inline constexpr DWORD OPCHDA_CALCULATED = 0x00080000;
inline constexpr DWORD OPCHDA_NOBOUND = 0x00100000;
inline constexpr DWORD OPCHDA_NODATA = 0x00200000;
inline constexpr DWORD OPCHDA_DATALOST = 0x00400000;
inline constexpr DWORD OPCHDA_CONVERSION = 0x00800000;
inline constexpr DWORD OPCHDA_PARTIAL = 0x01000000;

// ---------------------------------------------------------------------------
// Result codes (facility ITF, 0x1001 and up)

inline constexpr HRESULT OPC_E_MAXEXCEEDED = static_cast<HRESULT>(0xC0041001u);       // more values than the server returns at once
inline constexpr HRESULT OPC_S_NODATA = 0x40041002;                                   // no data in the interval
inline constexpr HRESULT OPC_S_MOREDATA = 0x40041003;                                 // more data than returned
inline constexpr HRESULT OPC_E_INVALIDAGGREGATE = static_cast<HRESULT>(0xC0041004u);  // aggregate not supported
inline constexpr HRESULT OPC_S_CURRENTVALUE = 0x40041005;                             // the current value, no history
inline constexpr HRESULT OPC_S_EXTRADATA = 0x40041006;                                // extra values were returned
inline constexpr HRESULT OPC_W_NOFILTER = static_cast<HRESULT>(0x80041007u);          // filters were ignored
inline constexpr HRESULT OPC_E_UNKNOWNATTRID = static_cast<HRESULT>(0xC0041008u);     // attribute not supported
inline constexpr HRESULT OPC_E_NOT_AVAIL = static_cast<HRESULT>(0xC0041009u);         // aggregate not available for the item
inline constexpr HRESULT OPC_E_INVALIDDATATYPE = static_cast<HRESULT>(0xC004100Au);   // filter type does not match
inline constexpr HRESULT OPC_E_DATAEXISTS = static_cast<HRESULT>(0xC004100Bu);        // insert: a value is there
inline constexpr HRESULT OPC_E_INVALIDATTRID = static_cast<HRESULT>(0xC004100Cu);     // attribute id not valid
inline constexpr HRESULT OPC_E_NODATAEXISTS = static_cast<HRESULT>(0xC004100Du);      // replace/delete: no value there
inline constexpr HRESULT OPC_S_INSERTED = 0x4004100E;                                 // insert-replace inserted
inline constexpr HRESULT OPC_S_REPLACED = 0x4004100F;                                 // insert-replace replaced

// ---------------------------------------------------------------------------
// Structures

struct OPCHDA_TIME {
  BOOL bString;    // TRUE: szTime holds the time as text
  LPWSTR szTime;   // relative time text, or null
  FILETIME ftTime; // UTC
};

// Values of one item (ReadRaw, ReadProcessed, ReadAtTime): dwCount entries
// in each of the three arrays.
struct OPCHDA_ITEM {
  OPCHANDLE hClient;
  DWORD haAggregate;  // OPCHDA_NOAGGREGATE for raw and at-time reads
  DWORD dwCount;
  FILETIME* pftTimeStamps;
  DWORD* pdwQualities;
  VARIANT* pvDataValues;
};

// Values of one item attribute over time (ReadAttribute).
struct OPCHDA_ATTRIBUTE {
  OPCHANDLE hClient;
  DWORD dwNumValues;
  DWORD dwAttributeID;
  FILETIME* ftTimeStamps;
  VARIANT* vAttributeValues;
};

// Modified values of one item (ReadModified): dwCount entries in each array.
struct OPCHDA_MODIFIEDITEM {
  OPCHANDLE hClient;
  DWORD dwCount;
  FILETIME* pftTimeStamps;
  DWORD* pdwQualities;
  VARIANT* pvDataValues;
  FILETIME* pftModificationTime;
  OPCHDA_EDITTYPE* pEditType;
  LPWSTR* szUser;
};

// Annotations of one item: dwNumValues entries in each array.
struct OPCHDA_ANNOTATION {
  OPCHANDLE hClient;
  DWORD dwNumValues;
  FILETIME* ftTimeStamps;
  LPWSTR* szAnnotation;
  FILETIME* ftAnnotationTime;
  LPWSTR* szUser;
};

// ---------------------------------------------------------------------------
// Identifiers

namespace kvopc {
// The OPC HDA interface ids differ only in their first field.
constexpr IID HdaIid(DWORD first) { return {first, 0xDEE0, 0x11D2, {0xA5, 0xE5, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}}; }
}  // namespace kvopc
inline constexpr IID IID_IOPCHDA_Server = kvopc::HdaIid(0x1F1217B0);
inline constexpr IID IID_IOPCHDA_Browser = kvopc::HdaIid(0x1F1217B1);
inline constexpr IID IID_IOPCHDA_SyncRead = kvopc::HdaIid(0x1F1217B2);
inline constexpr IID IID_IOPCHDA_SyncUpdate = kvopc::HdaIid(0x1F1217B3);
inline constexpr IID IID_IOPCHDA_SyncAnnotations = kvopc::HdaIid(0x1F1217B4);
inline constexpr IID IID_IOPCHDA_AsyncRead = kvopc::HdaIid(0x1F1217B5);
inline constexpr IID IID_IOPCHDA_AsyncUpdate = kvopc::HdaIid(0x1F1217B6);
inline constexpr IID IID_IOPCHDA_AsyncAnnotations = kvopc::HdaIid(0x1F1217B7);
inline constexpr IID IID_IOPCHDA_Playback = kvopc::HdaIid(0x1F1217B8);
inline constexpr IID IID_IOPCHDA_DataCallback = kvopc::HdaIid(0x1F1217B9);

// Component category of OPC Historical Data Access 1.0 servers.
inline constexpr CATID CATID_OPCHDAServer10 = {
    0x7DE5B060, 0xE089, 0x11D2, {0xA5, 0xE6, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}};

// ---------------------------------------------------------------------------
// Server object

struct IOPCHDA_Browser;

struct IOPCHDA_Server : IUnknown {
  // The attributes the server keeps for its items: *count entries in each
  // array, texts task memory.
  virtual HRESULT STDMETHODCALLTYPE GetItemAttributes(DWORD* count, DWORD** attributeIds, LPWSTR** names,
                                                      LPWSTR** descriptions, VARTYPE** dataTypes) = 0;
  // The aggregates ReadProcessed computes; *count may be 0 (arrays null).
  virtual HRESULT STDMETHODCALLTYPE GetAggregates(DWORD* count, DWORD** aggregateIds, LPWSTR** names,
                                                  LPWSTR** descriptions) = 0;
  // Times are task memory, null when the server does not keep them; the
  // status text and vendor text may be null.
  virtual HRESULT STDMETHODCALLTYPE GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME** currentTime,
                                                       FILETIME** startTime, WORD* majorVersion, WORD* minorVersion,
                                                       WORD* buildNumber, DWORD* maxReturnValues,
                                                       LPWSTR* statusText, LPWSTR* vendorInfo) = 0;
  // Server handles for item ids. S_FALSE when some item failed: its error
  // (OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID) says why and its handle is 0.
  virtual HRESULT STDMETHODCALLTYPE GetItemHandles(DWORD count, LPWSTR* itemIds, OPCHANDLE* clientHandles,
                                                   OPCHANDLE** serverHandles, HRESULT** errors) = 0;
  // S_FALSE when some handle was not valid (OPC_E_INVALIDHANDLE).
  virtual HRESULT STDMETHODCALLTYPE ReleaseItemHandles(DWORD count, OPCHANDLE* serverHandles, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE ValidateItemIDs(DWORD count, LPWSTR* itemIds, HRESULT** errors) = 0;
  // A browser positioned at the root. Count 0: no filters (the three
  // filter arrays may be null and *errors is null).
  virtual HRESULT STDMETHODCALLTYPE CreateBrowse(DWORD count, DWORD* attributeIds, OPCHDA_OPERATORCODES* operators,
                                                 VARIANT* filters, IOPCHDA_Browser** browser, HRESULT** errors) = 0;
};

struct IOPCHDA_Browser : IUnknown {
  // Names at the current position. S_FALSE (with an enumerator, possibly
  // empty) when nothing is there for that type.
  virtual HRESULT STDMETHODCALLTYPE GetEnum(OPCHDA_BROWSETYPE type, LPENUMSTRING* names) = 0;
  // UP ignores the text; DOWN names a branch at the position; DIRECT takes
  // a fully qualified branch id ("" is the root). E_FAIL when the move is
  // not possible; the position then stays.
  virtual HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION direction, LPCWSTR name) = 0;
  // Fully qualified id of a name at the current position.
  virtual HRESULT STDMETHODCALLTYPE GetItemID(LPCWSTR node, LPWSTR* itemId) = 0;
  // Fully qualified id of the current position ("" at the root).
  virtual HRESULT STDMETHODCALLTYPE GetBranchPosition(LPWSTR* branchPosition) = 0;
};

// ---------------------------------------------------------------------------
// Synchronous access

struct IOPCHDA_SyncRead : IUnknown {
  // Raw values between the two times (end before start reads backwards).
  // numValues 0: no limit. With bounds, the values at or before the start
  // and at or after the end are included too. S_FALSE when some item
  // failed; OPC_S_NODATA per item without values; OPC_S_MOREDATA when
  // numValues cut the result.
  virtual HRESULT STDMETHODCALLTYPE ReadRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                                            BOOL bounds, DWORD numItems, OPCHANDLE* serverHandles,
                                            OPCHDA_ITEM** itemValues, HRESULT** errors) = 0;
  // One aggregate value per resample interval (a FILETIME duration; 0 means
  // one interval for the whole span) and item; aggregates[i] for item i.
  virtual HRESULT STDMETHODCALLTYPE ReadProcessed(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                                  FILETIME resampleInterval, DWORD numItems,
                                                  OPCHANDLE* serverHandles, DWORD* aggregates,
                                                  OPCHDA_ITEM** itemValues, HRESULT** errors) = 0;
  // Interpolated values at the given times.
  virtual HRESULT STDMETHODCALLTYPE ReadAtTime(DWORD numTimeStamps, FILETIME* timeStamps, DWORD numItems,
                                               OPCHANDLE* serverHandles, OPCHDA_ITEM** itemValues,
                                               HRESULT** errors) = 0;
  // Values that were changed in the span, with when, how and by whom.
  virtual HRESULT STDMETHODCALLTYPE ReadModified(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues,
                                                 DWORD numItems, OPCHANDLE* serverHandles,
                                                 OPCHDA_MODIFIEDITEM** itemValues, HRESULT** errors) = 0;
  // History of attributes of one item; one record per attribute id.
  virtual HRESULT STDMETHODCALLTYPE ReadAttribute(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, OPCHANDLE serverHandle,
                                                  DWORD numAttributes, DWORD* attributeIds,
                                                  OPCHDA_ATTRIBUTE** attributeValues, HRESULT** errors) = 0;
};

struct IOPCHDA_SyncUpdate : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryCapabilities(OPCHDA_UPDATECAPABILITIES* capabilities) = 0;
  virtual HRESULT STDMETHODCALLTYPE Insert(DWORD numItems, OPCHANDLE* serverHandles, FILETIME* timeStamps,
                                           VARIANT* values, DWORD* qualities, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Replace(DWORD numItems, OPCHANDLE* serverHandles, FILETIME* timeStamps,
                                            VARIANT* values, DWORD* qualities, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE InsertReplace(DWORD numItems, OPCHANDLE* serverHandles, FILETIME* timeStamps,
                                                  VARIANT* values, DWORD* qualities, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numItems,
                                              OPCHANDLE* serverHandles, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAtTime(DWORD numItems, OPCHANDLE* serverHandles, FILETIME* timeStamps,
                                                 HRESULT** errors) = 0;
};

struct IOPCHDA_SyncAnnotations : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryCapabilities(OPCHDA_ANNOTATIONCAPABILITIES* capabilities) = 0;
  virtual HRESULT STDMETHODCALLTYPE Read(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numItems,
                                         OPCHANDLE* serverHandles, OPCHDA_ANNOTATION** annotationValues,
                                         HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Insert(DWORD numItems, OPCHANDLE* serverHandles, FILETIME* timeStamps,
                                           OPCHDA_ANNOTATION* annotationValues, HRESULT** errors) = 0;
};

// ---------------------------------------------------------------------------
// Asynchronous access: results arrive through the client's
// IOPCHDA_DataCallback (advised on the server's connection point) with the
// transaction id; *cancelId names the request for Cancel.

struct IOPCHDA_AsyncRead : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ReadRaw(DWORD transactionId, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                            DWORD numValues, BOOL bounds, DWORD numItems, OPCHANDLE* serverHandles,
                                            DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE AdviseRaw(DWORD transactionId, OPCHDA_TIME* startTime, FILETIME updateInterval,
                                              DWORD numItems, OPCHANDLE* serverHandles, DWORD* cancelId,
                                              HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadProcessed(DWORD transactionId, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                                  FILETIME resampleInterval, DWORD numItems, OPCHANDLE* serverHandles,
                                                  DWORD* aggregates, DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE AdviseProcessed(DWORD transactionId, OPCHDA_TIME* startTime,
                                                    FILETIME resampleInterval, DWORD numItems,
                                                    OPCHANDLE* serverHandles, DWORD* aggregates, DWORD numIntervals,
                                                    DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadAtTime(DWORD transactionId, DWORD numTimeStamps, FILETIME* timeStamps,
                                               DWORD numItems, OPCHANDLE* serverHandles, DWORD* cancelId,
                                               HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadModified(DWORD transactionId, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                                 DWORD numValues, DWORD numItems, OPCHANDLE* serverHandles,
                                                 DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadAttribute(DWORD transactionId, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                                  OPCHANDLE serverHandle, DWORD numAttributes, DWORD* attributeIds,
                                                  DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel(DWORD cancelId) = 0;
};

struct IOPCHDA_AsyncUpdate : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryCapabilities(OPCHDA_UPDATECAPABILITIES* capabilities) = 0;
  virtual HRESULT STDMETHODCALLTYPE Insert(DWORD transactionId, DWORD numItems, OPCHANDLE* serverHandles,
                                           FILETIME* timeStamps, VARIANT* values, DWORD* qualities, DWORD* cancelId,
                                           HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Replace(DWORD transactionId, DWORD numItems, OPCHANDLE* serverHandles,
                                            FILETIME* timeStamps, VARIANT* values, DWORD* qualities, DWORD* cancelId,
                                            HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE InsertReplace(DWORD transactionId, DWORD numItems, OPCHANDLE* serverHandles,
                                                  FILETIME* timeStamps, VARIANT* values, DWORD* qualities,
                                                  DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteRaw(DWORD transactionId, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                              DWORD numItems, OPCHANDLE* serverHandles, DWORD* cancelId,
                                              HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAtTime(DWORD transactionId, DWORD numItems, OPCHANDLE* serverHandles,
                                                 FILETIME* timeStamps, DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel(DWORD cancelId) = 0;
};

struct IOPCHDA_AsyncAnnotations : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryCapabilities(OPCHDA_ANNOTATIONCAPABILITIES* capabilities) = 0;
  virtual HRESULT STDMETHODCALLTYPE Read(DWORD transactionId, OPCHDA_TIME* startTime, OPCHDA_TIME* endTime,
                                         DWORD numItems, OPCHANDLE* serverHandles, DWORD* cancelId,
                                         HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Insert(DWORD transactionId, DWORD numItems, OPCHANDLE* serverHandles,
                                           FILETIME* timeStamps, OPCHDA_ANNOTATION* annotationValues,
                                           DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel(DWORD cancelId) = 0;
};

struct IOPCHDA_Playback : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ReadRawWithUpdate(DWORD transactionId, OPCHDA_TIME* startTime,
                                                      OPCHDA_TIME* endTime, DWORD numValues, FILETIME updateDuration,
                                                      FILETIME updateInterval, DWORD numItems,
                                                      OPCHANDLE* serverHandles, DWORD* cancelId,
                                                      HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadProcessedWithUpdate(DWORD transactionId, OPCHDA_TIME* startTime,
                                                            OPCHDA_TIME* endTime, FILETIME resampleInterval,
                                                            DWORD numIntervals, FILETIME updateInterval,
                                                            DWORD numItems, OPCHANDLE* serverHandles,
                                                            DWORD* aggregates, DWORD* cancelId, HRESULT** errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel(DWORD cancelId) = 0;
};

// Client side: results of asynchronous requests, delivered in the advising
// client's apartment.
struct IOPCHDA_DataCallback : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnDataChange(DWORD transactionId, HRESULT status, DWORD numItems,
                                                 OPCHDA_ITEM* itemValues, HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD transactionId, HRESULT status, DWORD numItems,
                                                   OPCHDA_ITEM* itemValues, HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnReadModifiedComplete(DWORD transactionId, HRESULT status, DWORD numItems,
                                                           OPCHDA_MODIFIEDITEM* itemValues, HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnReadAttributeComplete(DWORD transactionId, HRESULT status, OPCHANDLE hClient,
                                                            DWORD numItems, OPCHDA_ATTRIBUTE* attributeValues,
                                                            HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnReadAnnotations(DWORD transactionId, HRESULT status, DWORD numItems,
                                                      OPCHDA_ANNOTATION* annotationValues, HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInsertAnnotations(DWORD transactionId, HRESULT status, DWORD count,
                                                        OPCHANDLE* clientHandles, HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnPlayback(DWORD transactionId, HRESULT status, DWORD numItems,
                                               OPCHDA_ITEM** itemValues, HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnUpdateComplete(DWORD transactionId, HRESULT status, DWORD count,
                                                     OPCHANDLE* clientHandles, HRESULT* errors) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD cancelId) = 0;
};
