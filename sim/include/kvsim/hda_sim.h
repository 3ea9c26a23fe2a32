// Simulated OPC HDA 1.2 historian, registered in the COM stand-in's class
// registry beside the simulated DA servers, with the controls tests use to
// make it misbehave and to watch what a client does with it.
//
// One historian class (kSimHdaProgId, category CATID_OPCHDAServer10) is
// installed per host; InstallExtraHdaClasses adds more classes of the same
// category (for server lists longer than one enumerator batch), each
// activating the host's one simulation. Every CoCreateInstanceEx gives a new
// server object (a client connection) onto the same history.
//
// Apartments: every server, browser and enumerator object belongs to the
// apartment of the thread that created it. A method called from another
// thread is carried into that apartment (kvwin::CallInApartment) and runs
// there, as a call through a proxy of an out-of-process server would; once
// that apartment has ended such a call fails with RPC_E_DISCONNECTED. The
// call log records the thread the call was made on. AddRef and Release are
// answered on any thread; a call in progress holds its object, so a client
// that releases its last reference from another thread meanwhile does not
// pull the object away under the call (it goes when the call returns). The
// historian calls no client object.
//
// History. Every item has one raw value every kHdaStep (10 s) from
// kHdaHistoryStart (2026-12-01 00:00:00 UTC) for kHdaSampleCount (360)
// samples, sample i at kHdaHistoryStart + i * kHdaStep, quality
// OPC_QUALITY_GOOD | OPCHDA_RAW unless said otherwise:
//   Signals.Ramp      VT_R8   i
//   Signals.Sine      VT_R8   100 * sin(2 * pi * i / 36)
//   Signals.Step      VT_I4   ((i / 6) % 4) * 10          (stepped)
//   Signals.Bool      VT_BOOL (i / 3) % 2 == 1            (stepped)
//   Signals.Text      VT_BSTR "Text <i>"                  (stepped)
//   Types.Int1        VT_I1   (i % 256) - 128
//   Types.UInt1       VT_UI1  i % 256
//   Types.Int2        VT_I2   100 * i - 18000
//   Types.UInt2       VT_UI2  60000 + i
//   Types.Int4        VT_I4   -1000 * i
//   Types.UInt4       VT_UI4  4000000000 + i
//   Types.Int8        VT_I8   -5000000000 - i
//   Types.UInt8       VT_UI8  18000000000000000000 + i
//   Types.Real4       VT_R4   i + 0.25
//   Types.Currency    VT_CY   12.3456 + i  (int64 123456 + 10000 * i)
//   Types.Date        VT_DATE the sample's own time as a COM date
//   Types.Mixed       i % 4: 0 VT_EMPTY, 1 and 2 VT_R8 i + 0.5, 3 VT_I4 i
//   Types.Unconvertible VT_ERROR (scode E_FAIL): VariantChangeType turns it
//                     into no other type
//   Arrays.Real8      VT_ARRAY|VT_R8   [i, i + 0.5, i + 1]
//   Arrays.Int4       VT_ARRAY|VT_I4   [i, -i]
//   Arrays.Text       VT_ARRAY|VT_BSTR ["a<i>", "b<i>"]
//   Arrays.Empty      VT_ARRAY|VT_R8   []
//   Quality.Varied    VT_R8   i; quality by i % 3: GOOD, UNCERTAIN, BAD (each
//                     | OPCHDA_RAW); no samples for 120 <= i < 240
//   Quality.NoData    VT_R8   no samples at all
//   Errors.ReadFails  VT_R8   every read answers E_FAIL for the item
// The tree shown by the browser is configurable; by default it has one
// branch per first part of the ids above ("Signals", "Types", ...) with the
// items as leaves (leaf name: the last part; item id: the whole id).
//
// Reads (IOPCHDA_SyncRead):
// - ReadRaw: the samples with start <= t < end (end < start: the same span
//   walked backwards, end < t <= start); bounds adds the sample at or before
//   the first time and the one at or after the last (a missing bound is a
//   VT_EMPTY value of quality OPCHDA_NOBOUND). numValues 0 is no limit; a
//   result cut by numValues or by MaxReturnValues carries OPC_S_MOREDATA.
//   An item without values: error OPC_S_NODATA, dwCount 0.
// - ReadAtTime: per time the sample there (RAW), else for numeric items
//   that are not stepped the linear interpolation of its neighbours, else
//   the previous sample (both INTERPOLATED); outside the history VT_EMPTY of
//   quality OPCHDA_NODATA.
// - ReadProcessed: intervals [s, s + interval) from start (interval 0: one
//   interval for the whole span), time stamp s, quality OPC_QUALITY_GOOD |
//   OPCHDA_CALCULATED (INTERPOLATED for OPCHDA_INTERPOLATIVE). Aggregates:
//   INTERPOLATIVE (value at s as ReadAtTime), TOTAL (sum of value times the
//   seconds each sample holds within the interval, samples held until the
//   next one), AVERAGE (mean of the samples), COUNT (VT_I4 number of
//   samples), MINIMUM and MAXIMUM (VT_R8), MINIMUMACTUALTIME and
//   MAXIMUMACTUALTIME (time stamp: the sample's own), START and END (the
//   first and last sample, their own type), RANGE and DELTA (VT_R8, max -
//   min and last - first). An interval without samples: VT_EMPTY of quality
//   OPCHDA_NODATA (COUNT: 0). Numeric aggregates of a text, array or error
//   item: OPC_E_NOT_AVAIL for the item; an aggregate id not offered:
//   OPC_E_INVALIDAGGREGATE.
// - ReadModified: the edits recorded for the span: Signals.Ramp samples 10
//   and 11 replaced (old values 1000.0 and 1100.0, user "operator") and 12
//   insert-replaced (1200.0, "engineer"); Signals.Step sample 6 replaced
//   (VT_R8 5.5), 7 replaced (VT_I4 7) and 8 deleted (VT_I4 8), user
//   "operator". Modification time: kHdaModificationTime. Other items:
//   OPC_S_NODATA.
// - ReadAttribute: every attribute holds from kHdaHistoryStart; the value
//   in force at the start time is returned with that time (or with
//   kHdaHistoryStart when the span starts before it), followed by each
//   change inside the span. Signals.Ramp's OPCHDA_DESCRIPTION changes from
//   "Ramp" to "Ramp (recalibrated)" at kHdaHistoryStart + 30 min.
// Per-call result: S_OK, S_FALSE when an item failed, or the call's own
// failure. Reads need start and end (FILETIMEs, or the texts NOW, NOW-<n>S,
// NOW+<n>M, H or D with bString TRUE).
//
// Method names used by the controls and the call log:
// "IOPCHDA_Server::<method>" (also "IOPCHDA_Server::QueryInterface"),
// "IOPCHDA_SyncRead::<method>", "IOPCHDA_Browser::<method>".
//
// Every control is safe to call from any thread; a switch stays set until
// cleared (ClearFaults clears them all) and lasts across Stop/Start.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvwin/fault.h"
#include "opchda.h"

namespace kvsim {

inline constexpr CLSID CLSID_SimHdaServer = {
    0x6B2F1C40, 0x8E1D, 0x4C6A, {0x9F, 0x3B, 0x2A, 0x7D, 0x5E, 0x9C, 0x1B, 0x10}};
inline constexpr std::u16string_view kSimHdaProgId = u"Kvsim.HdaServer.1";

// The history's time line, in FILETIME units (100 ns since 1601, UTC).
inline constexpr ULONGLONG kHdaHistoryStart = 134405568000000000ull;  // 2026-12-01 00:00:00 UTC
inline constexpr ULONGLONG kHdaStep = 100000000ull;                   // 10 s
inline constexpr DWORD kHdaSampleCount = 360;
inline constexpr ULONGLONG kHdaHistoryEnd = kHdaHistoryStart + (kHdaSampleCount - 1) * kHdaStep;  // last sample
// When the recorded edits were made: one hour after the last sample.
inline constexpr ULONGLONG kHdaModificationTime = kHdaHistoryEnd + 36000000000ull;
inline constexpr double kHdaHistoryStartDate = 46357.0;  // kHdaHistoryStart as a COM date

inline FILETIME HdaTime(ULONGLONG ticks) {
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}
// Time of sample i.
inline FILETIME HdaSampleTime(long long i) {
  return HdaTime(static_cast<ULONGLONG>(static_cast<long long>(kHdaHistoryStart) + i * static_cast<long long>(kHdaStep)));
}

// Registers the historian class on a host ("" is this machine; another
// name becomes a simulated remote host), together with what
// InstallDaServers registers there (the server enumerator among it).
// Installing again keeps the running simulation.
HRESULT InstallHdaServers(std::u16string_view host = u"");
// Stops the host's historian and unregisters its classes (the enumerator
// and the DA servers stay).
void UninstallHdaServers(std::u16string_view host = u"");
// Adds `count` more historian classes to the host (ProgIDs
// "Kvsim.HdaServer.Extra<n>.1", n from 1), all in CATID_OPCHDAServer10 and
// all activating the host's one simulation; a second call replaces the
// first. 0 removes them.
HRESULT InstallExtraHdaClasses(std::u16string_view host, DWORD count);
// CLSID of extra class n (1-based).
CLSID ExtraHdaClassId(DWORD n);
// IOPCServerList::GetClassDetails of the host's enumerator fails with `hr`
// for that one class (S_OK clears).
void InjectClassDetailsError(std::u16string_view host, REFCLSID clsid, HRESULT hr);

class HdaSimulation;
// The host's simulation; null when it is not installed.
std::shared_ptr<HdaSimulation> FindHdaSimulation(std::u16string_view host = u"");

// One method call as the historian saw it.
struct HdaCall {
  std::string method;         // "IOPCHDA_SyncRead::ReadRaw"
  DWORD threadId = 0;         // the thread the call was made on
  DWORD apartmentThread = 0;  // the thread of the object's apartment (0: the MTA)
  HRESULT result = S_OK;      // what the call returned (once finished)
  bool finished = false;
  // The arguments that matter for checking a client, as text:
  // QueryInterface "IOPCHDA_SyncRead" (or the IID); GetItemHandles
  // "count=2 ids=A,B"; ReleaseItemHandles "count=2"; ReadRaw "items=2
  // numValues=0 bounds=1"; ReadProcessed "items=2 interval=600000000
  // aggregates=3,3" (interval in 100 ns); ReadAtTime "items=1 times=3";
  // ReadModified "items=1 numValues=0"; ReadAttribute "handle=5
  // attributes=2,13"; GetEnum "type=1"; ChangeBrowsePosition "direction=2
  // name=Signals"; GetItemID "node=Ramp". Empty for the others.
  std::string detail;
};

// What the historian handed out through its interfaces since the counters
// were last reset: task-memory blocks (arrays, texts, times), BSTRs and
// SAFEARRAYs (inside values). Whether the client gave them back shows in
// kvwin::fault::CountLiveAllocations.
struct HdaHandedOut {
  std::uint64_t taskBlocks = 0;
  std::uint64_t bstrs = 0;
  std::uint64_t safeArrays = 0;
};

class HdaSimulation {
 public:
  struct State;
  explicit HdaSimulation(std::shared_ptr<State> state);

  // -- The server process.
  // Disconnects every object (their methods return RPC_E_DISCONNECTED,
  // blocked calls included) and refuses activation
  // (CO_E_SERVER_EXEC_FAILURE) until Start.
  void Stop();
  // A fresh process: new start time, no open handles.
  void Start();
  bool Running() const;

  // -- Faults. `times`: kAlways, or how many calls the fault hits before
  // it clears itself.
  static constexpr int kAlways = -1;
  // Activation fails with `hr`: every code a client maps (E_ACCESSDENIED,
  // RPC_S_SERVER_UNAVAILABLE, CLASS_E_NOAGGREGATION, REGDB_E_READREGDB,
  // REGDB_E_CLASSNOTREG, E_OUTOFMEMORY, E_INVALIDARG, E_NOINTERFACE, E_FAIL,
  // ...). A success code (CO_S_NOTALLINTERFACES) gives that code with no
  // interface at all. S_OK: activation works again.
  void FailActivation(HRESULT hr, int times = kAlways);
  // QueryInterface for `iid` fails with `hr` (E_NOINTERFACE: the server
  // lacks IOPCHDA_SyncRead, say). S_OK restores it.
  void SetInterfaceResult(REFIID iid, HRESULT hr, int times = kAlways);
  // The method answers `hr`. A failure code: without doing anything, every
  // out-pointer null. A success code (S_FALSE, OPC_S_NODATA, ...): after
  // doing its work, in place of its own success code. S_OK clears.
  void InjectError(std::string_view method, HRESULT hr, int times = kAlways);
  // Reads answer `hr` for the item (S_OK clears).
  void SetItemReadError(std::u16string_view itemId, HRESULT hr);
  // The method waits `ms` before it runs (0 clears).
  void DelayMethod(std::string_view method, DWORD ms);
  // Calls of the method block, before doing anything, until ReleaseMethod,
  // ClearFaults or Stop (which makes them answer RPC_E_DISCONNECTED).
  void BlockMethod(std::string_view method);
  void ReleaseMethod(std::string_view method);
  // Waits until at least `count` calls are blocked in the method; false
  // when `timeoutMs` passed first.
  bool WaitForBlockedCalls(std::string_view method, std::size_t count, DWORD timeoutMs);
  void ClearFaults();

  // -- Status (GetHistorianStatus).
  void SetServerStatus(OPCHDA_SERVERSTATUS status);
  // nullopt: the text is handed out as a null pointer.
  void SetStatusText(std::optional<std::u16string> text);
  void SetVendorInfo(std::optional<std::u16string> text);
  void SetVersion(WORD major, WORD minor, WORD build);
  // Cap of values per item and call (0: none).
  void SetMaxReturnValues(DWORD max);
  // The current time reported (nullopt: the clock) and the start time
  // reported (nullopt: when the process started).
  void SetReportedTimes(std::optional<FILETIME> current, std::optional<FILETIME> start);
  // Whether the two times are handed out at all (false: null pointers).
  void ReportTimes(bool current, bool start);

  // -- What the server offers.
  // Aggregate ids GetAggregates lists and ReadProcessed accepts, in that
  // order; any of the ones documented above. Empty: none (count 0).
  // Default: all of them.
  void SetAggregates(std::vector<DWORD> ids);
  // Attribute ids GetItemAttributes lists and ReadAttribute accepts; any of
  // OPCHDA_DATA_TYPE, DESCRIPTION, ENG_UNITS, STEPPED, ARCHIVING,
  // NORMAL_MAXIMUM, NORMAL_MINIMUM, ITEMID (the default, in this order).
  void SetAttributes(std::vector<DWORD> ids);

  // -- Browse tree. Paths are branch ids: names joined with '.', "" the root.
  // Back to the default tree.
  void ResetBrowseTree();
  // An empty tree (the root alone).
  void ClearBrowseTree();
  // Adds the branch and any missing branch above it.
  void AddBrowseBranch(std::u16string_view path);
  // Adds a leaf `name` with item id `itemId` under the branch (added when
  // missing). The item id need not be one of the history's.
  void AddBrowseLeaf(std::u16string_view branchPath, std::u16string_view name, std::u16string_view itemId);
  // ChangeBrowsePosition DOWN into (or DIRECT to) the branch fails with
  // E_FAIL.
  void RefuseBrowseDown(std::u16string_view path, bool refuse);
  // Adds branch `name` under `parentPath` whose DOWN leads to the branch
  // `targetPath` (an ancestor makes a cycle); UP from there comes back.
  void AddLinkBranch(std::u16string_view parentPath, std::u16string_view name, std::u16string_view targetPath);
  // GetEnum(type) at the branch answers `hr`: S_OK or S_FALSE with the
  // branch's (possibly empty) enumerator, a failure with none. S_OK
  // as `hr` clears.
  void SetEnumResult(std::u16string_view path, OPCHDA_BROWSETYPE type, HRESULT hr);
  // What GetEnum answers where nothing is there: S_FALSE (default) or S_OK
  // with an empty enumerator, or a failure code with none.
  void SetEmptyEnumResult(HRESULT hr);

  // -- Observation.
  // The newest kCallLogLimit calls, oldest first; older calls are dropped
  // as new ones arrive, so a long run stays bounded. The counts and waits
  // below see the same calls.
  static constexpr std::size_t kCallLogLimit = 10000;
  std::vector<HdaCall> CallLog() const;
  void ClearCallLog();
  // Calls of the method logged so far (started ones included).
  std::size_t CallCount(std::string_view method) const;
  // Waits until at least `count` calls of the method have finished.
  bool WaitForCalls(std::string_view method, std::size_t count, DWORD timeoutMs) const;
  std::size_t ConnectionCount() const;  // live server objects
  std::size_t BrowserCount() const;     // live browser objects
  // Item handles taken with GetItemHandles and not given back with
  // ReleaseItemHandles, on live server objects.
  std::size_t OpenItemHandles() const;
  // Item handles whose server object went away without giving them back
  // (since the counters were reset).
  std::size_t AbandonedItemHandles() const;
  HdaHandedOut HandedOut() const;
  // Zeroes HandedOut and AbandonedItemHandles.
  void ResetCounters();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kvsim
