// The five history reads: readRaw, readAtTime, readProcessed, readModified
// and readItemAttribute (see hda_plugin.h).
#include "hda_args.h"
#include "hda_ids.h"
#include "hda_plugin.h"
#include "libzek.h"

namespace quessen {

namespace {

// The length limit that typeCode hands to args::text when it reads a data type name.
constexpr std::size_t kMaxTypeNameUnits = 128;

// Which read-HRESULTs a command maps to an error; the others go on to the
// outputs.
struct ReadErrorMap {
  const char* notImplemented;  // E_NOTIMPL
  const char* failed;          // E_FAIL
  const char* invalidHandle;   // OPC_E_INVALIDHANDLE
  const char* maxExceeded;     // OPC_E_MAXEXCEEDED
  bool anyFailure;             // every other negative HRESULT is `failed` too
};

// A null entry in a map lets that HRESULT through to the outputs, so readRaw and readProcessed
// pass on E_NOTIMPL, and readAtTime and readModified pass on OPC_E_MAXEXCEEDED. All four send
// E_FAIL to "ReadRawFailed".
constexpr ReadErrorMap kRawMap{nullptr, ids::kReadRawFailed, nullptr, ids::kMaxExceeded, false};
constexpr ReadErrorMap kAtTimeMap{ids::kNotImplemented, ids::kReadRawFailed, nullptr, nullptr, false};
constexpr ReadErrorMap kProcessedMap{nullptr, ids::kReadRawFailed, nullptr, ids::kMaxExceeded, false};
constexpr ReadErrorMap kModifiedMap{ids::kNotImplemented, ids::kReadRawFailed, nullptr, nullptr, false};
// An attribute read that fails in an unmapped way has no outputs to give.
constexpr ReadErrorMap kAttributeMap{nullptr, ids::kReadAttributeFailed, ids::kInvalidHandle, ids::kMaxExceeded,
                                     true};

// RPC_E_SERVERFAULT and E_INVALIDARG raise the same identifier for every command, whatever the
// map. The other four cases take their identifier from the map. When no identifier is found, it
// returns and the caller goes on to the values.
void raiseReadError(HRESULT hr, const ReadErrorMap& map) {
  const char* id = nullptr;
  switch (hr) {
    case E_NOTIMPL: id = map.notImplemented; break;
    case E_FAIL: id = map.failed; break;
    case RPC_E_SERVERFAULT: id = ids::kServerFault; break;
    case E_INVALIDARG: id = ids::kInvalidArgument; break;
    case OPC_E_INVALIDHANDLE: id = map.invalidHandle; break;
    case OPC_E_MAXEXCEEDED: id = map.maxExceeded; break;
    default: break;
  }
  // Only kAttributeMap sets anyFailure. So only readItemAttribute turns an unlisted failure, such
  // as E_OUTOFMEMORY, into "ReadAttributeFailed". A success code like S_FALSE never raises here.
  if (!id && map.anyFailure && FAILED(hr)) id = map.failed;
  if (id) zekErrMsgIdAndTxt(id, "%s", "");
}

// The common start of every read: two outputs, the input count, the client
// and its connection.
HdaClient* readClient(const char* command, int nlhs, int nrhs, int expected, const vkArray prhs[], int& id,
                      const char* threadIdError) {
  // The output count is checked before the input count, so a call with one output fails with
  // "InsufficientOutputs" even when its inputs are also wrong.
  if (nlhs < 2) zekErrMsgIdAndTxt(ids::kInsufficientOutputs, "%s", "");
  args::requireCount(command, nrhs, expected);
  // lookupClient raises for an unknown or busy client before the id is read from the same input. A
  // client with no server is then reported as not connected ahead of a missing worker.
  HdaClient* client = lookupClient(prhs[1]);
  id = args::clientId(prhs[1]);
  if (!client->hasServer()) zekErrMsgIdAndTxt(ids::kClientNotConnected, "%s", "");
  // A thread id of 0 is a client without a worker. The caller passes its own spelling of this
  // error, so readModified raises its separate identifier.
  if (client->threadId() == 0) zekErrMsgIdAndTxt(threadIdError, "%s", "");
  return client;
}

// Turns the user's type name into the VARTYPE that buildItemResult and buildReadResult convert the
// values to. readRaw takes no type name and uses kStructForm instead.
VARTYPE typeCode(const char* command, const vkArray_tag* a) {
  return typeNameToVartype(args::text(command, "the data type name", a, kMaxTypeNameUnits));
}

// Both times are built with the string flag FALSE and no text, so they carry only the FILETIME
// from args::time. The start is parsed first, so a bad start is reported before a bad end.
void fillSpan(ReadRequestBase& r, const char* command, const vkArray_tag* start, const vkArray_tag* end) {
  r.start = OPCHDA_TIME{FALSE, nullptr, args::time(command, "the start time", start)};
  r.end = OPCHDA_TIME{FALSE, nullptr, args::time(command, "the end time", end)};
}

// After the wait: the handle look-up, the read's HRESULT, and the values.
template <class T>
void checkRead(const T& r, const ReadErrorMap& map, const char* noItemsId) {
  // Checks run in a fixed order: handle look-up first, then the read's HRESULT, then the values. A
  // read whose HRESULT passed unmapped but left values null raises the command's no-items
  // identifier.
  if (FAILED(r.handleResult)) zekErrMsgIdAndTxt(ids::kGetItemHandlesFailed, "%s", "");
  raiseReadError(r.readResult, map);
  if (!r.values) zekErrMsgIdAndTxt(noItemsId, "%s", "");
}

// The ReadResults only borrows the request's arrays. They stay valid because the caller's Posted
// still owns the request until after buildReadResult returns.
template <class T>
void buildItemResult(int nlhs, vkArray plhs[], VARTYPE code, const T& r) {
  ReadResults results;
  results.count = static_cast<DWORD>(r.itemIds.size());
  results.itemIds = &r.itemIds;
  results.handleErrors = r.handleErrors;
  results.readErrors = r.readErrors;
  results.items = r.values;
  buildReadResult(nlhs, plhs, code, results);
}

// The status of an item of readModified and readItemAttribute: the
// handle error when negative, else the read error; 0x4004D001 for values of
// several types.
DWORD itemStatus(const ReadRequestBase& r, std::size_t i, const ValueColumn& column, VARTYPE reference) {
  // A negative handle error wins over the read error, and mixed value types override both. For
  // example, a handle error of E_FAIL and a read error of S_OK give 0x80004005. The result is cast
  // to DWORD, so failures show as values above 0x7FFFFFFF.
  HRESULT hr = S_OK;
  if (r.handleErrors && r.handleErrors[i] < 0)
    hr = r.handleErrors[i];
  else if (r.readErrors)
    hr = r.readErrors[i];
  if (hasMixedTypes(column, reference)) hr = kMixedTypes;
  return static_cast<DWORD>(hr);
}

}  // namespace

// The inputs are the client, item ids, start, end, bounds flag and time-out. Every input is parsed
// before posting, so a bad one raises while the unique_ptr still frees the request.
void handleReadRaw(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  const char* cmd = "readRaw";
  int id = 0;
  HdaClient* client = readClient(cmd, nlhs, nrhs, 7, prhs, id, ids::kInvalidThreadID);
  auto request = std::make_unique<ReadRawRequest>();
  request->itemIds = args::itemIds(cmd, prhs[2], ids::kReadNoItems);
  fillSpan(*request, cmd, prhs[3], prhs[4]);
  request->bounds = args::flag(cmd, "the bounds flag", prhs[5]) ? TRUE : FALSE;
  // waitForWorker uses the client's time-out, so it must be stored before postAndWait.
  client->timeout = args::timeout(cmd, prhs[6]);
  // From here on the request is freed by Posted. After a time-out or interrupt raised in
  // postAndWait, the destructor gives the record up to the worker instead of deleting it.
  Posted<ReadRawRequest> posted(std::move(request));
  postAndWait(id, client, kMsgReadRaw, posted, ids::kInvalidThreadID);
  checkRead(*posted, kRawMap, ids::kReadNoItems);
  buildItemResult(nlhs, plhs, kStructForm, *posted);
}

void handleReadAtTime(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  const char* cmd = "readAtTime";
  int id = 0;
  HdaClient* client = readClient(cmd, nlhs, nrhs, 6, prhs, id, ids::kInvalidThreadID);
  auto request = std::make_unique<ReadAtTimeRequest>();
  request->itemIds = args::itemIds(cmd, prhs[2], ids::kReadNoItems);
  request->timestamps = args::times(cmd, "the time stamps", prhs[3]);
  const VARTYPE code = typeCode(cmd, prhs[4]);
  client->timeout = args::timeout(cmd, prhs[5]);
  Posted<ReadAtTimeRequest> posted(std::move(request));
  postAndWait(id, client, kMsgReadAtTime, posted, ids::kInvalidThreadID);
  checkRead(*posted, kAtTimeMap, ids::kReadNoItems);
  buildItemResult(nlhs, plhs, code, *posted);
}

void handleReadProcessed(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  const char* cmd = "readProcessed";
  int id = 0;
  HdaClient* client = readClient(cmd, nlhs, nrhs, 9, prhs, id, ids::kInvalidThreadID);
  auto request = std::make_unique<ReadProcessedRequest>();
  request->itemIds = args::itemIds(cmd, prhs[2], ids::kReadNoItems);
  fillSpan(*request, cmd, prhs[3], prhs[4]);
  // The bounds keep the interval within LONG and the aggregate id within DWORD, so both casts hold
  // the parsed value.
  request->intervalSeconds = static_cast<LONG>(args::integer(cmd, "the resample interval", prhs[5], 0, 2147483647.0));
  request->aggregate = static_cast<DWORD>(args::integer(cmd, "the aggregate id", prhs[6], 0, 4294967295.0));
  const VARTYPE code = typeCode(cmd, prhs[7]);
  client->timeout = args::timeout(cmd, prhs[8]);
  Posted<ReadProcessedRequest> posted(std::move(request));
  postAndWait(id, client, kMsgReadProcessed, posted, ids::kInvalidThreadID);
  checkRead(*posted, kProcessedMap, ids::kReadNoItems);
  buildItemResult(nlhs, plhs, code, *posted);
}

void handleReadModified(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  const char* cmd = "readModified";
  int id = 0;
  // readModified raises its own identifiers for a missing worker and for no items, both here and
  // in checkRead.
  HdaClient* client = readClient(cmd, nlhs, nrhs, 6, prhs, id, ids::kReadModifiedInvalidThreadID);
  auto request = std::make_unique<ReadModifiedRequest>();
  request->itemIds = args::itemIds(cmd, prhs[2], ids::kReadModifiedReadNoItems);
  fillSpan(*request, cmd, prhs[3], prhs[4]);
  client->timeout = args::timeout(cmd, prhs[5]);
  Posted<ReadModifiedRequest> posted(std::move(request));
  postAndWait(id, client, kMsgReadModified, posted, ids::kReadModifiedInvalidThreadID);
  const ReadModifiedRequest& r = *posted;
  checkRead(r, kModifiedMap, ids::kReadModifiedReadNoItems);

  const std::size_t n = r.itemIds.size();
  static const char* kFields[] = {"ItemID", "Timestamp", "Quality", "Value", "ModificationTime", "EditType"};
  // One row per requested item. An item without values gets only its ItemID, and the other five
  // fields stay unset.
  vkArray s = vkCreateStructMatrix(n, 1, 6, kFields);
  std::vector<DWORD> status(n);
  for (std::size_t i = 0; i < n; ++i) {
    const OPCHDA_MODIFIEDITEM& item = r.values[i];
    // dwCount is trusted only when pvDataValues is non-null. A null value array gives count 0, and
    // the item's row is skipped below.
    const ValueColumn column{item.pvDataValues ? item.dwCount : 0, item.pvDataValues};
    const VARTYPE reference = columnValueType(column);
    status[i] = itemStatus(r, i, column, reference);
    vkSetFieldByNumber(s, i, 0, wideToHostString(r.itemIds[i].c_str(), r.itemIds[i].size()));
    if (column.count == 0) continue;
    const DWORD count = column.count;
    // Timestamps and modification times are passed with the full count. Qualities and edit types
    // drop to 0 rows when their array is null.
    vkSetFieldByNumber(s, i, 1, localSerialColumn(item.pftTimeStamps, count));
    vkSetFieldByNumber(s, i, 2, uint32Column(item.pdwQualities, item.pdwQualities ? count : 0));
    vkSetFieldByNumber(s, i, 3, convertValues(count, 0, {column}, reference, false));
    vkSetFieldByNumber(s, i, 4, localSerialColumn(item.pftModificationTime, count));
    // Edit types are read as DWORDs, one per value, into a uint32 column.
    vkSetFieldByNumber(s, i, 5,
                       uint32Column(reinterpret_cast<const DWORD*>(item.pEditType), item.pEditType ? count : 0));
  }
  // The first output is an n-by-1 uint32 column of itemStatus codes, in the order of the item ids.
  plhs[0] = uint32Column(status.data(), n);
  plhs[1] = s;
}

void handleReadItemAttribute(int nlhs, vkArray plhs[], int nrhs, const vkArray prhs[]) {
  const char* cmd = "readItemAttribute";
  int id = 0;
  HdaClient* client = readClient(cmd, nlhs, nrhs, 7, prhs, id, ids::kInvalidThreadID);
  auto request = std::make_unique<ReadAttributeRequest>();
  // Only the first item's attribute is read.
  request->itemIds = args::itemIds(cmd, prhs[2], ids::kReadNoItems);
  // Keeping one id matches ReadAttributeRequest's destructor, which frees exactly one attribute
  // record.
  request->itemIds.resize(1);
  fillSpan(*request, cmd, prhs[3], prhs[4]);
  request->attributeId = static_cast<DWORD>(args::integer(cmd, "the attribute id", prhs[5], 0, 4294967295.0));
  client->timeout = args::timeout(cmd, prhs[6]);
  Posted<ReadAttributeRequest> posted(std::move(request));
  postAndWait(id, client, kMsgReadAttribute, posted, ids::kInvalidThreadID);
  const ReadAttributeRequest& r = *posted;
  checkRead(r, kAttributeMap, ids::kReadNoItems);

  // checkRead has already raised if values is null, so the first record exists here.
  const OPCHDA_ATTRIBUTE& attribute = r.values[0];
  const ValueColumn column{attribute.vAttributeValues ? attribute.dwNumValues : 0, attribute.vAttributeValues};
  const VARTYPE reference = columnValueType(column);
  const DWORD status = itemStatus(r, 0, column, reference);
  static const char* kFields[] = {"ItemID", "AttributeID", "Timestamp", "Value"};
  vkArray s = vkCreateStructMatrix(1, 1, 4, kFields);
  // Without values, the struct stays empty, but the status output is still returned.
  if (column.count > 0) {
    vkSetFieldByNumber(s, 0, 0, wideToHostString(r.itemIds[0].c_str(), r.itemIds[0].size()));
    // The AttributeID shown is the one the server put in the record, not the requested
    // attributeId.
    vkSetFieldByNumber(s, 0, 1, vkCreateDoubleScalar(attribute.dwAttributeID));
    vkSetFieldByNumber(s, 0, 2, localSerialColumn(attribute.ftTimeStamps, column.count));
    vkSetFieldByNumber(s, 0, 3, convertValues(column.count, 0, {column}, reference, false));
  }
  plhs[0] = uint32Column(&status, 1);
  plhs[1] = s;
}

}  // namespace quessen
