// The simulated historian through the COM stand-in: the enumerator's HDA
// category, activation faults, status, attributes, aggregates, item
// handles, the browser, every read against the known history, the
// controls, apartments, memory balance and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "hda_client.h"

namespace kvsim::test {
namespace {

// FILETIME ticks are 100 ns, so one second is ten million ticks and 60 * kSecond, a one-minute
// interval, is 600000000.
constexpr ULONGLONG kSecond = 10000000ull;
// Quality every plain raw sample of a good item carries.
constexpr DWORD kRawGood = OPC_QUALITY_GOOD | OPCHDA_RAW;
// Preloaded into the atomic results; a value still equal to it means the worker's call has not
// come back yet.
constexpr HRESULT kNotYet = E_UNEXPECTED;  // a call that has not returned

// Seconds from the start of the simulated history to ticks; negatives wrap through the unsigned
// cast and so subtract, making T(-10) kHdaHistoryStart minus 100000000.
ULONGLONG T(double seconds) { return kHdaHistoryStart + static_cast<ULONGLONG>(static_cast<long long>(seconds * 1e7)); }

class HdaServerTest : public ::testing::Test {
 protected:
  // Order matters: the apartment first, then the servers, then fresh logs and counters, and the
  // memory baseline last so setup's own blocks are not counted.
  void SetUp() override {
    // Compared with 0 so S_FALSE, an apartment already open on this thread, also passes.
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    ASSERT_EQ(InstallHdaServers(u""), S_OK);
    sim = FindHdaSimulation(u"");
    ASSERT_TRUE(sim);
    sim->ClearCallLog();
    sim->ResetCounters();
    memory = MemoryBalance();
  }
  void TearDown() override {
    // The fixture's connection is dropped first, so its interfaces are gone before memory,
    // connections and browsers are counted.
    c.server.reset();
    c.reader.reset();
    memory.Check("whole test");
    EXPECT_EQ(sim->ConnectionCount(), 0u);
    EXPECT_EQ(sim->BrowserCount(), 0u);
    sim.reset();
    UninstallHdaServers(u"");
    UninstallDaServers(u"");
    CoUninitialize();
  }
  // Reads go through c.reader, so a connection without the SyncRead interface fails the test here.
  void Connect() {
    ASSERT_EQ(c.Connect(), S_OK);
    ASSERT_TRUE(c.reader.p);
  }
  // Handle of one item.
  OPCHANDLE H(const std::u16string& id) { return c.Handles({id})[0]; }

  // Simulation behind the installed servers, used to set faults and to read counters and the call
  // log.
  std::shared_ptr<HdaSimulation> sim;
  // Baseline that TearDown compares the whole test against.
  MemoryBalance memory;
  HdaConnection c;
};

// Reads batches of up to 8 until Next stops returning S_OK; the last short batch that comes with
// S_FALSE is still copied, and each string is freed after its copy. A null enumerator gives an
// empty list.
std::vector<std::u16string> Drain(IEnumString* e) {
  std::vector<std::u16string> out;
  if (!e) return out;
  LPOLESTR s[8];
  ULONG n = 0;
  HRESULT hr;
  do {
    hr = e->Next(8, s, &n);
    for (ULONG i = 0; i < n; ++i) {
      out.emplace_back(s[i]);
      CoTaskMemFree(s[i]);
    }
  } while (hr == S_OK);
  return out;
}

// Null becomes "(null)" so tests can tell a null string from an empty one; the text is freed
// either way.
std::u16string Taken(LPWSTR text) {
  std::u16string out = text ? text : u"(null)";
  CoTaskMemFree(text);
  return out;
}

// ---------------------------------------------------------------------------
// Enumerator and activation

TEST_F(HdaServerTest, EnumeratorListsThreeHundredHdaClassesInBatches) {
  // 299 extra classes plus the main server make 300, which a 128-entry buffer takes as 128, 128
  // and 44.
  ASSERT_EQ(InstallExtraHdaClasses(u"", 299), S_OK);
  Ptr<IOPCServerList> list;
  ASSERT_EQ(CoCreateInstance(CLSID_OpcServerList, nullptr, 0x17, IID_IOPCServerList, list.vout()), S_OK);
  CATID cat = CATID_OPCHDAServer10;
  Ptr<IEnumGUID> classes;
  // The HDA category is given both as the implemented and as the required category.
  ASSERT_EQ(list->EnumClassesOfCategories(1, &cat, 1, &cat, classes.out()), S_OK);
  std::vector<CLSID> all;
  std::vector<ULONG> batches;
  HRESULT hr;
  do {
    CLSID batch[128];
    ULONG n = 0;
    // Next returns S_OK for full batches and S_FALSE for the last, short one, which ends the loop
    // after it was kept.
    hr = classes->Next(128, batch, &n);
    batches.push_back(n);
    all.insert(all.end(), batch, batch + n);
  } while (hr == S_OK);
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_EQ(batches, (std::vector<ULONG>{128, 128, 44}));
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all[0], CLSID_SimHdaServer);  // the DA servers are not in the category
  EXPECT_EQ(all[299], ExtraHdaClassId(299));

  // Only the seventh extra class fails its details; its out strings must stay null, and the other
  // 299 count as ok.
  InjectClassDetailsError(u"", ExtraHdaClassId(7), E_ACCESSDENIED);
  int ok = 0;
  for (const CLSID& id : all) {
    LPOLESTR progId = nullptr, type = nullptr;
    HRESULT details = list->GetClassDetails(id, &progId, &type);
    if (id == ExtraHdaClassId(7)) {
      EXPECT_EQ(details, E_ACCESSDENIED);
      EXPECT_EQ(progId, nullptr);
      EXPECT_EQ(type, nullptr);
    } else if (details == S_OK) {
      ++ok;
    }
    CoTaskMemFree(progId);
    CoTaskMemFree(type);
  }
  EXPECT_EQ(ok, 299);
  // Setting S_OK takes the injected error away again.
  InjectClassDetailsError(u"", ExtraHdaClassId(7), S_OK);

  CLSID found;
  EXPECT_EQ(list->CLSIDFromProgID(u"Kvsim.HdaServer.1", &found), S_OK);
  EXPECT_EQ(found, CLSID_SimHdaServer);
  EXPECT_EQ(list->CLSIDFromProgID(u"Kvsim.HdaServer.Extra12.1", &found), S_OK);
  EXPECT_EQ(found, ExtraHdaClassId(12));
  // Every extra class activates the one simulation.
  HdaConnection extra;
  ASSERT_EQ(extra.Connect(nullptr, ExtraHdaClassId(12)), S_OK);
  EXPECT_EQ(sim->ConnectionCount(), 1u);
  // The extra connection is released before the extra classes are removed below.
  extra.server.reset();
  extra.reader.reset();
  // Installing zero extra classes removes the 299 added at the start.
  ASSERT_EQ(InstallExtraHdaClasses(u"", 0), S_OK);
}

TEST_F(HdaServerTest, ActivationFailsWithEachInjectedCode) {
  for (HRESULT hr : {E_ACCESSDENIED, RPC_S_SERVER_UNAVAILABLE, CLASS_E_NOAGGREGATION, REGDB_E_READREGDB,
                     REGDB_E_CLASSNOTREG, E_OUTOFMEMORY, E_INVALIDARG, E_NOINTERFACE, E_FAIL}) {
    // Each code makes the next activation fail with exactly that code and no interface.
    sim->FailActivation(hr);
    HdaConnection failed;
    EXPECT_EQ(failed.Connect(), hr) << std::hex << hr;
    EXPECT_EQ(failed.server.p, nullptr);
  }
  // A server answering success without an interface.
  sim->FailActivation(CO_S_NOTALLINTERFACES);
  HdaConnection bare;
  EXPECT_EQ(bare.Connect(), CO_S_NOTALLINTERFACES);
  EXPECT_EQ(bare.server.p, nullptr);
  EXPECT_EQ(sim->ConnectionCount(), 0u);
  // Once, then it works again.
  sim->FailActivation(E_ACCESSDENIED, 1);
  HdaConnection once;
  EXPECT_EQ(once.Connect(), E_ACCESSDENIED);
  EXPECT_EQ(once.Connect(), S_OK);
  EXPECT_EQ(sim->ConnectionCount(), 1u);
  // A stopped server refuses; its objects are disconnected.
  sim->Stop();
  OPCHDA_SERVERSTATUS st;
  FILETIME *now = nullptr, *start = nullptr;
  WORD a, b, d;
  DWORD mx;
  LPWSTR text = nullptr, vendor = nullptr;
  EXPECT_EQ(once.server->GetHistorianStatus(&st, &now, &start, &a, &b, &d, &mx, &text, &vendor), RPC_E_DISCONNECTED);
  HdaConnection stopped;
  EXPECT_EQ(stopped.Connect(), CO_E_SERVER_EXEC_FAILURE);
  sim->Start();
  EXPECT_EQ(stopped.Connect(), S_OK);
}

TEST_F(HdaServerTest, SyncReadCanBeMissingOrRefusedOnce) {
  Connect();
  // Without a count the forced result lasts, so both queries fail; with count 1 only the next one
  // does.
  sim->SetInterfaceResult(IID_IOPCHDA_SyncRead, E_NOINTERFACE);
  Ptr<IOPCHDA_SyncRead> reader;
  EXPECT_EQ(c.server->QueryInterface(IID_IOPCHDA_SyncRead, reader.vout()), E_NOINTERFACE);
  EXPECT_EQ(reader.p, nullptr);
  EXPECT_EQ(c.server->QueryInterface(IID_IOPCHDA_SyncRead, reader.vout()), E_NOINTERFACE);
  sim->SetInterfaceResult(IID_IOPCHDA_SyncRead, E_FAIL, 1);
  EXPECT_EQ(c.server->QueryInterface(IID_IOPCHDA_SyncRead, reader.vout()), E_FAIL);
  EXPECT_EQ(c.server->QueryInterface(IID_IOPCHDA_SyncRead, reader.vout()), S_OK);
  EXPECT_NE(reader.p, nullptr);
  // The server object does not hand out the browser interface; browsers come from CreateBrowse.
  EXPECT_EQ(c.server->QueryInterface(IID_IOPCHDA_Browser, reader.vout()), E_NOINTERFACE);
}

// ---------------------------------------------------------------------------
// Server

struct Status {
  // Set by every ReadStatus call; the other fields stay at their defaults when the call gives
  // nothing back.
  HRESULT hr;
  OPCHDA_SERVERSTATUS status{};
  // Record whether the server returned each time, since it may leave either one out.
  bool hasNow = false, hasStart = false;
  ULONGLONG now = 0, start = 0;
  WORD major = 0, minor = 0, build = 0;
  DWORD max = 0;
  std::u16string text, vendor;
};

// Copies every output, turns null strings into "(null)" through Taken and frees the time blocks.
Status ReadStatus(IOPCHDA_Server* server) {
  Status s;
  FILETIME *now = nullptr, *start = nullptr;
  LPWSTR text = nullptr, vendor = nullptr;
  s.hr = server->GetHistorianStatus(&s.status, &now, &start, &s.major, &s.minor, &s.build, &s.max, &text, &vendor);
  s.hasNow = now, s.hasStart = start;
  if (now) s.now = TicksOf(*now);
  if (start) s.start = TicksOf(*start);
  s.text = Taken(text);
  s.vendor = Taken(vendor);
  CoTaskMemFree(now);
  CoTaskMemFree(start);
  return s;
}

TEST_F(HdaServerTest, HistorianStatusFollowsItsControls) {
  Connect();
  Status s = ReadStatus(c.server.p);
  EXPECT_EQ(s.hr, S_OK);
  EXPECT_EQ(s.status, OPCHDA_UP);
  EXPECT_TRUE(s.hasNow && s.hasStart);
  EXPECT_LE(s.start, s.now);
  // Defaults: the server is up, says Running and caps reads at 10000 values.
  EXPECT_EQ(s.text, u"Running");
  EXPECT_EQ(s.max, 10000u);

  sim->SetServerStatus(OPCHDA_INDETERMINATE);
  sim->SetVersion(3, 4, 5);
  sim->SetMaxReturnValues(77);
  // The start time is set ten seconds before the history begins and is reported back as set.
  sim->SetReportedTimes(HdaTime(T(1)), HdaTime(T(-10)));
  // nullopt makes the server return a null status text, seen as "(null)".
  sim->SetStatusText(std::nullopt);
  sim->SetVendorInfo(u"Vendor X");
  s = ReadStatus(c.server.p);
  EXPECT_EQ(s.status, OPCHDA_INDETERMINATE);
  EXPECT_EQ((std::vector<WORD>{s.major, s.minor, s.build}), (std::vector<WORD>{3, 4, 5}));
  EXPECT_EQ(s.max, 77u);
  EXPECT_EQ(s.now, T(1));
  EXPECT_EQ(s.start, T(-10));
  EXPECT_EQ(s.text, u"(null)");
  EXPECT_EQ(s.vendor, u"Vendor X");

  // Leaves out the current time while still reporting the start time.
  sim->ReportTimes(false, true);
  sim->SetVendorInfo(std::nullopt);
  s = ReadStatus(c.server.p);
  EXPECT_FALSE(s.hasNow);
  EXPECT_TRUE(s.hasStart);
  EXPECT_EQ(s.vendor, u"(null)");

  // An injected success code comes with the outputs, a failure without.
  sim->InjectError("IOPCHDA_Server::GetHistorianStatus", S_FALSE, 1);
  s = ReadStatus(c.server.p);
  EXPECT_EQ(s.hr, S_FALSE);
  EXPECT_TRUE(s.hasStart);
  // Without a count the injected failure lasts until ClearFaults, and it nulls the outputs even
  // though vendor info is set.
  sim->InjectError("IOPCHDA_Server::GetHistorianStatus", E_FAIL);
  sim->SetVendorInfo(u"v");
  s = ReadStatus(c.server.p);
  EXPECT_EQ(s.hr, E_FAIL);
  EXPECT_FALSE(s.hasStart);
  EXPECT_EQ(s.vendor, u"(null)");
  EXPECT_EQ(ReadStatus(c.server.p).hr, E_FAIL);  // always, until cleared
  sim->ClearFaults();
  EXPECT_EQ(ReadStatus(c.server.p).hr, S_OK);
}

TEST_F(HdaServerTest, CallLogKeepsTheNewestCallsOnly) {
  Connect();
  // Fifty more calls than the log holds, so the oldest ones must be dropped.
  const std::size_t calls = HdaSimulation::kCallLogLimit + 50;
  for (std::size_t k = 0; k < calls; ++k) {
    Ptr<IOPCHDA_SyncRead> again;
    ASSERT_EQ(c.server->QueryInterface(IID_IOPCHDA_SyncRead, again.vout()), S_OK);
  }
  // The status call is the newest, so it is the log's last entry after trimming.
  ReadStatus(c.server.p);
  const auto log = sim->CallLog();
  EXPECT_EQ(log.size(), HdaSimulation::kCallLogLimit);
  EXPECT_EQ(log.back().method, "IOPCHDA_Server::GetHistorianStatus");
  EXPECT_TRUE(log.back().finished);
  EXPECT_EQ(sim->CallCount("IOPCHDA_Server::GetHistorianStatus"), 1u);
}

TEST_F(HdaServerTest, AttributesAndAggregatesAreListedAndCanBeNone) {
  Connect();
  DWORD n = 0;
  DWORD* ids = nullptr;
  LPWSTR *names = nullptr, *descs = nullptr;
  VARTYPE* types = nullptr;
  // Eight default attributes, from the data type, typed VT_I2, to the item id.
  ASSERT_EQ(c.server->GetItemAttributes(&n, &ids, &names, &descs, &types), S_OK);
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(ids[0], OPCHDA_DATA_TYPE);
  EXPECT_EQ(types[0], VT_I2);
  EXPECT_EQ(std::u16string(names[1]), u"Description");
  EXPECT_EQ(ids[7], OPCHDA_ITEMID);
  // Names and descriptions are separate blocks inside their arrays and are freed before the arrays
  // themselves.
  for (DWORD i = 0; i < n; ++i) CoTaskMemFree(names[i]), CoTaskMemFree(descs[i]);
  CoTaskMemFree(ids), CoTaskMemFree(names), CoTaskMemFree(descs), CoTaskMemFree(types);

  ASSERT_EQ(c.server->GetAggregates(&n, &ids, &names, &descs), S_OK);
  std::vector<DWORD> got(ids, ids + n);
  // The list may hold more, so each required aggregate is only looked up.
  for (DWORD required : {OPCHDA_INTERPOLATIVE, OPCHDA_AVERAGE, OPCHDA_MINIMUM, OPCHDA_MAXIMUM, OPCHDA_COUNT,
                         OPCHDA_TOTAL, OPCHDA_START, OPCHDA_END})
    EXPECT_NE(std::find(got.begin(), got.end(), required), got.end()) << required;
  for (DWORD i = 0; i < n; ++i) CoTaskMemFree(names[i]), CoTaskMemFree(descs[i]);
  CoTaskMemFree(ids), CoTaskMemFree(names), CoTaskMemFree(descs);

  // An empty list comes back as count 0 with null arrays, not as zero-length blocks.
  sim->SetAggregates({});
  ASSERT_EQ(c.server->GetAggregates(&n, &ids, &names, &descs), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(descs, nullptr);
  sim->SetAggregates({OPCHDA_AVERAGE, OPCHDA_COUNT});
  sim->SetAttributes({OPCHDA_DESCRIPTION});
  ASSERT_EQ(c.server->GetItemAttributes(&n, &ids, &names, &descs, &types), S_OK);
  EXPECT_EQ(n, 1u);
  for (DWORD i = 0; i < n; ++i) CoTaskMemFree(names[i]), CoTaskMemFree(descs[i]);
  CoTaskMemFree(ids), CoTaskMemFree(names), CoTaskMemFree(descs), CoTaskMemFree(types);
  // The full aggregate and attribute lists are put back at the end of the test.
  sim->SetAggregates({OPCHDA_INTERPOLATIVE, OPCHDA_TOTAL, OPCHDA_AVERAGE, OPCHDA_COUNT, OPCHDA_MINIMUMACTUALTIME,
                      OPCHDA_MINIMUM, OPCHDA_MAXIMUMACTUALTIME, OPCHDA_MAXIMUM, OPCHDA_START, OPCHDA_END,
                      OPCHDA_DELTA, OPCHDA_RANGE});
  sim->SetAttributes({OPCHDA_DATA_TYPE, OPCHDA_DESCRIPTION, OPCHDA_ENG_UNITS, OPCHDA_STEPPED, OPCHDA_ARCHIVING,
                      OPCHDA_NORMAL_MAXIMUM, OPCHDA_NORMAL_MINIMUM, OPCHDA_ITEMID});
}

TEST_F(HdaServerTest, ItemHandlesAreCountedUntilReleased) {
  Connect();
  std::vector<HRESULT> errs;
  // The unknown id and the empty id fail with different codes and handle 0; only the two valid ids
  // open handles.
  auto h = c.Handles({u"Signals.Ramp", u"No.Such", u"", u"Signals.Sine"}, &errs);
  EXPECT_EQ(errs, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID, S_OK}));
  EXPECT_NE(h[0], 0u);
  EXPECT_EQ(h[1], 0u);
  EXPECT_NE(h[0], h[3]);
  EXPECT_EQ(sim->OpenItemHandles(), 2u);

  HRESULT* e = nullptr;
  // 999999 was never issued, so the release gives S_FALSE with a per-handle error while the valid
  // handle is still released.
  std::vector<OPCHANDLE> release = {h[0], 999999};
  EXPECT_EQ(c.server->ReleaseItemHandles(2, release.data(), &e), S_FALSE);
  EXPECT_EQ(e[0], S_OK);
  EXPECT_EQ(e[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(e);
  EXPECT_EQ(sim->OpenItemHandles(), 1u);
  // A handle of another connection is not valid here.
  HdaConnection other;
  ASSERT_EQ(other.Connect(), S_OK);
  EXPECT_EQ(other.server->ReleaseItemHandles(1, &h[3], &e), S_FALSE);
  EXPECT_EQ(e[0], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(e);
  // A client that goes away without giving its handles back is caught.
  c.server.reset();
  c.reader.reset();
  EXPECT_EQ(sim->OpenItemHandles(), 0u);
  EXPECT_EQ(sim->AbandonedItemHandles(), 1u);
  sim->ResetCounters();
  EXPECT_EQ(sim->AbandonedItemHandles(), 0u);
}

// ---------------------------------------------------------------------------
// Browser

TEST_F(HdaServerTest, BrowsesTheDefaultTreeDownUpAndDirect) {
  Connect();
  Ptr<IOPCHDA_Browser> b;
  // Preset to a non-null value so the test sees the server set errors to null when no filters are
  // passed.
  HRESULT* errors = reinterpret_cast<HRESULT*>(1);
  ASSERT_EQ(c.server->CreateBrowse(0, nullptr, nullptr, nullptr, b.out(), &errors), S_OK);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(sim->BrowserCount(), 1u);

  Ptr<IEnumString> e;
  ASSERT_EQ(b->GetEnum(OPCHDA_BRANCH, e.out()), S_OK);
  EXPECT_EQ(Drain(e.p), (std::vector<std::u16string>{u"Signals", u"Types", u"Arrays", u"Quality", u"Errors"}));
  ASSERT_EQ(b->GetEnum(OPCHDA_LEAF, e.out()), S_FALSE);  // nothing there: an empty enumerator
  EXPECT_TRUE(Drain(e.p).empty());
  ASSERT_EQ(b->GetEnum(OPCHDA_FLAT, e.out()), S_OK);
  EXPECT_EQ(Drain(e.p).size(), 25u);

  EXPECT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_UP, u""), E_FAIL);
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, u"Signals"), S_OK);
  ASSERT_EQ(b->GetEnum(OPCHDA_LEAF, e.out()), S_OK);
  EXPECT_EQ(Drain(e.p), (std::vector<std::u16string>{u"Ramp", u"Sine", u"Step", u"Bool", u"Text"}));
  LPWSTR id = nullptr;
  ASSERT_EQ(b->GetItemID(u"Sine", &id), S_OK);
  EXPECT_EQ(Taken(id), u"Signals.Sine");
  EXPECT_EQ(b->GetItemID(u"Nope", &id), E_INVALIDARG);
  EXPECT_EQ(id, nullptr);
  ASSERT_EQ(b->GetBranchPosition(&id), S_OK);
  EXPECT_EQ(Taken(id), u"Signals");
  // A leaf name cannot be entered with DOWN.
  EXPECT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, u"Ramp"), E_INVALIDARG);  // a leaf
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_UP, u""), S_OK);
  ASSERT_EQ(b->GetBranchPosition(&id), S_OK);
  EXPECT_EQ(Taken(id), u"");

  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, u"Types"), S_OK);
  ASSERT_EQ(b->GetItemID(u"Currency", &id), S_OK);
  EXPECT_EQ(Taken(id), u"Types.Currency");
  EXPECT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, u"No.Branch"), E_INVALIDARG);
  // DIRECT with an empty path returns to the root, where GetItemID also names branches.
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, u""), S_OK);
  ASSERT_EQ(b->GetItemID(u"Arrays", &id), S_OK);  // a branch's id
  EXPECT_EQ(Taken(id), u"Arrays");
}

// Depth-first walk as a client does it: branches (descended), then leaves.
void Walk(IOPCHDA_Browser* b, int depth, int maxDepth, std::vector<std::u16string>* out) {
  Ptr<IEnumString> e;
  ASSERT_TRUE(SUCCEEDED(b->GetEnum(OPCHDA_BRANCH, e.out())));
  for (const auto& name : Drain(e.p)) {
    out->push_back(u"B:" + name);
    if (depth < maxDepth) {
      ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, name.c_str()), S_OK) << depth;
      Walk(b, depth + 1, maxDepth, out);
      ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_UP, u""), S_OK);
    }
  }
  ASSERT_TRUE(SUCCEEDED(b->GetEnum(OPCHDA_LEAF, e.out())));
  for (const auto& name : Drain(e.p)) {
    LPWSTR id = nullptr;
    ASSERT_EQ(b->GetItemID(name.c_str(), &id), S_OK);
    out->push_back(u"L:" + name + u"=" + Taken(id));
  }
}

TEST_F(HdaServerTest, ConfiguredTreeWithRefusedLinkedAndFailingBranches) {
  // Replaces the default tree; AddBrowseLeaf takes the branch path, the leaf name and the item id
  // it maps to, which need not be a known item.
  sim->ClearBrowseTree();
  sim->AddBrowseLeaf(u"Plant.Area1", u"Temp", u"Signals.Sine");
  sim->AddBrowseLeaf(u"Plant", u"Flow", u"Unknown.Item");
  sim->AddBrowseBranch(u"Plant.Empty");
  sim->AddBrowseBranch(u"Plant.Locked");
  sim->RefuseBrowseDown(u"Plant.Locked", true);
  Connect();
  Ptr<IOPCHDA_Browser> b;
  HRESULT* errors = nullptr;
  ASSERT_EQ(c.server->CreateBrowse(0, nullptr, nullptr, nullptr, b.out(), &errors), S_OK);

  std::vector<std::u16string> walked;
  // With maxDepth 1 the walk enters Plant but only lists Area1, Empty and Locked, so Temp under
  // Area1 is never reached and Locked's refusal is never hit.
  Walk(b.p, 0, 1, &walked);  // one level below the root
  EXPECT_EQ(walked, (std::vector<std::u16string>{u"B:Plant", u"B:Area1", u"B:Empty", u"B:Locked",
                                                 u"L:Flow=Unknown.Item"}));
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, u"Plant"), S_OK);
  // The refused branch fails both by DOWN and by DIRECT.
  EXPECT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, u"Locked"), E_FAIL);
  EXPECT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, u"Plant.Locked"), E_FAIL);
  LPWSTR pos = nullptr;
  ASSERT_EQ(b->GetBranchPosition(&pos), S_OK);
  EXPECT_EQ(Taken(pos), u"Plant");  // a refused move stays

  // A link back to an ancestor makes a cycle; UP retraces the way down.
  sim->AddLinkBranch(u"Plant.Area1", u"Back", u"Plant");
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, u"Area1"), S_OK);
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, u"Back"), S_OK);
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, u"Area1"), S_OK);
  ASSERT_EQ(b->GetBranchPosition(&pos), S_OK);
  EXPECT_EQ(Taken(pos), u"Plant.Area1.Back.Area1");
  Ptr<IEnumString> e;
  ASSERT_EQ(b->GetEnum(OPCHDA_LEAF, e.out()), S_OK);
  EXPECT_EQ(Drain(e.p), (std::vector<std::u16string>{u"Temp"}));
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_UP, u""), S_OK);
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_UP, u""), S_OK);
  ASSERT_EQ(b->GetBranchPosition(&pos), S_OK);
  EXPECT_EQ(Taken(pos), u"Plant.Area1");

  // Forced and empty enumeration results.
  sim->SetEnumResult(u"Plant", OPCHDA_BRANCH, E_FAIL);
  sim->SetEnumResult(u"Plant.Area1", OPCHDA_LEAF, S_FALSE);
  ASSERT_EQ(b->GetEnum(OPCHDA_LEAF, e.out()), S_FALSE);
  EXPECT_EQ(Drain(e.p).size(), 1u);
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, u"Plant"), S_OK);
  EXPECT_EQ(b->GetEnum(OPCHDA_BRANCH, e.out()), E_FAIL);
  EXPECT_EQ(e.p, nullptr);
  // SetEmptyEnumResult decides what an empty listing returns: S_OK here, then E_FAIL with a null
  // enumerator.
  sim->SetEmptyEnumResult(S_OK);
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, u"Empty"), S_OK);
  ASSERT_EQ(b->GetEnum(OPCHDA_LEAF, e.out()), S_OK);
  EXPECT_TRUE(Drain(e.p).empty());
  sim->SetEmptyEnumResult(E_FAIL);
  EXPECT_EQ(b->GetEnum(OPCHDA_BRANCH, e.out()), E_FAIL);
  EXPECT_EQ(e.p, nullptr);

  // A one-time failure nulls the preset out string, then the same call succeeds.
  sim->InjectError("IOPCHDA_Browser::GetItemID", E_FAIL, 1);
  ASSERT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, u"Plant"), S_OK);
  LPWSTR id = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(b->GetItemID(u"Flow", &id), E_FAIL);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(b->GetItemID(u"Flow", &id), S_OK);
  EXPECT_EQ(Taken(id), u"Unknown.Item");
  // Puts the default tree back.
  sim->ResetBrowseTree();
}

// ---------------------------------------------------------------------------
// Reads

std::vector<double> Numbers(const ItemRead& r) {
  std::vector<double> out;
  // Only the numeric conversions, so text and non-numeric values read as 0.
  for (const auto& v : r.values) out.push_back(v.number);
  return out;
}

TEST_F(HdaServerTest, ReadRawWithAndWithoutBoundsBothWays) {
  Connect();
  OPCHANDLE ramp = H(u"Signals.Ramp");
  std::vector<ItemRead> r;
  struct Case {
    const char* name;
    double start, end;
    bool bounds;
    std::vector<double> values;
  } cases[] = {
      {"forward", 0, 60, false, {0, 1, 2, 3, 4, 5}},
      {"forward, bounds at a sample", 0, 60, true, {0, 1, 2, 3, 4, 5, 6}},
      {"forward, bounds between samples", 5, 25, true, {0, 1, 2, 3}},
      {"backward", 25, 5, false, {2, 1}},
      {"backward, bounds", 25, 5, true, {3, 2, 1, 0}},
      {"one instant", 30, 30, false, {3}},
      {"last samples", 3580, 4000, false, {358, 359}},
  };
  // Ramp's sample k lies at k times 10 s with value k; forward reads include the start and exclude
  // the end, so 0 to 60 gives 0..5, and bounds add the sample at the end (6) or, between samples,
  // those around each end (0 and 3 for 5 to 25). Backward, 25 to 5 gives 2 and 1.
  for (const auto& tc : cases) {
    ASSERT_EQ(c.Raw({ramp}, T(tc.start), T(tc.end), tc.bounds, &r), S_OK) << tc.name;
    EXPECT_EQ(r[0].error, S_OK) << tc.name;
    EXPECT_EQ(Numbers(r[0]), tc.values) << tc.name;
    EXPECT_EQ(r[0].hClient, 100u);
    for (const auto& v : r[0].values) {
      EXPECT_EQ(v.quality, kRawGood) << tc.name;
      EXPECT_EQ(v.vt, VT_R8);
      // Ties each value to its sample: value k must sit at Sample(k).
      EXPECT_EQ(v.time, Sample(static_cast<long long>(v.number)));
    }
  }
  // Outside the history: no data, or a missing bound.
  ASSERT_EQ(c.Raw({ramp}, T(-100), T(-50), false, &r), S_OK);
  EXPECT_EQ(r[0].error, OPC_S_NODATA);
  EXPECT_TRUE(r[0].values.empty());
  ASSERT_EQ(c.Raw({ramp}, T(-100), T(-50), true, &r), S_OK);
  ASSERT_EQ(r[0].values.size(), 2u);
  EXPECT_EQ(r[0].values[0].quality, OPCHDA_NOBOUND);
  EXPECT_EQ(r[0].values[0].vt, VT_EMPTY);
  EXPECT_EQ(r[0].values[0].time, T(-100));
  EXPECT_EQ(r[0].values[1].number, 0);

  // Limits: numValues cuts with OPC_S_MOREDATA; the server's own cap too.
  ASSERT_EQ(c.Raw({ramp}, T(0), T(60), false, &r, 3), S_OK);
  EXPECT_EQ(r[0].error, OPC_S_MOREDATA);
  EXPECT_EQ(Numbers(r[0]), (std::vector<double>{0, 1, 2}));
  sim->SetMaxReturnValues(4);
  ASSERT_EQ(c.Raw({ramp}, T(0), T(60), false, &r), S_OK);
  EXPECT_EQ(r[0].values.size(), 4u);
  EXPECT_EQ(r[0].error, OPC_S_MOREDATA);
  EXPECT_EQ(c.Raw({ramp}, T(0), T(60), false, &r, 5), OPC_E_MAXEXCEEDED);
  sim->SetMaxReturnValues(10000);

  // Per-item errors: a failing item, an injected one, an unknown handle.
  sim->SetItemReadError(u"Signals.Sine", OPC_E_NOT_AVAIL);
  auto h = c.Handles({u"Errors.ReadFails", u"Signals.Sine", u"Quality.NoData"});
  h.push_back(424242);
  ASSERT_EQ(c.Raw(h, T(0), T(60), false, &r), S_FALSE);
  EXPECT_EQ(r[0].error, E_FAIL);
  EXPECT_EQ(r[1].error, OPC_E_NOT_AVAIL);
  EXPECT_EQ(r[2].error, OPC_S_NODATA);
  EXPECT_EQ(r[3].error, OPC_E_INVALIDHANDLE);
  for (const auto& item : r) EXPECT_TRUE(item.values.empty());
}

TEST_F(HdaServerTest, RawValuesOfEveryTypeAndQuality) {
  Connect();
  struct Case {
    const char16_t* id;
    VARTYPE vt;
    double number;
    std::u16string text;
  } cases[] = {
      {u"Signals.Ramp", VT_R8, 3, u""},
      {u"Signals.Sine", VT_R8, 50, u""},
      {u"Signals.Step", VT_I4, 0, u""},
      {u"Signals.Bool", VT_BOOL, -1, u""},
      {u"Signals.Text", VT_BSTR, 0, u"Text 3"},
      {u"Types.Int1", VT_I1, -125, u""},
      {u"Types.UInt1", VT_UI1, 3, u""},
      {u"Types.Int2", VT_I2, -17700, u""},
      {u"Types.UInt2", VT_UI2, 60003, u""},
      {u"Types.Int4", VT_I4, -3000, u""},
      {u"Types.UInt4", VT_UI4, 4000000003.0, u""},
      {u"Types.Int8", VT_I8, -5000000003.0, u""},
      {u"Types.UInt8", VT_UI8, 18000000000000000003.0, u""},
      {u"Types.Real4", VT_R4, 3.25, u""},
      {u"Types.Currency", VT_CY, 15.3456, u""},
      {u"Types.Date", VT_DATE, kHdaHistoryStartDate + 30.0 / 86400.0, u""},
      {u"Types.Mixed", VT_I4, 3, u""},
      {u"Types.Unconvertible", VT_ERROR, 0, u""},
      {u"Arrays.Real8", VT_ARRAY | VT_R8, 0, u""},
      {u"Arrays.Text", VT_ARRAY | VT_BSTR, 0, u""},
  };
  std::vector<ItemRead> r;
  // Each type is read at 30 s, sample 3; VT_BOOL true converts to -1 and the date is the history
  // start date plus 30 s counted in days.
  for (const auto& tc : cases) {
    OPCHANDLE h = H(tc.id);
    ASSERT_EQ(c.Raw({h}, T(30), T(40), false, &r), S_OK);
    // Every id has at least ten characters, so the label takes the first ten.
    ASSERT_EQ(r[0].values.size(), 1u) << std::string(tc.id, tc.id + 10);
    EXPECT_EQ(r[0].values[0].vt, tc.vt);
    // Relative tolerance 1e-12 plus 1e-9 absolute, so large integers like the UI8 value compare
    // within double rounding while zero still needs near-exact agreement.
    EXPECT_NEAR(r[0].values[0].number, tc.number, std::abs(tc.number) * 1e-12 + 1e-9);
    EXPECT_EQ(r[0].values[0].text, tc.text);
  }
  // The mixed item's first four values: EMPTY, R8, R8, I4.
  ASSERT_EQ(c.Raw({H(u"Types.Mixed")}, T(0), T(40), false, &r), S_OK);
  std::vector<VARTYPE> vts;
  for (const auto& v : r[0].values) vts.push_back(v.vt);
  EXPECT_EQ(vts, (std::vector<VARTYPE>{VT_EMPTY, VT_R8, VT_R8, VT_I4}));
  // VariantChangeType converts the error value to nothing else.
  OPCHDA_TIME s = At(T(30)), e = At(T(40));
  OPCHANDLE h = H(u"Types.Unconvertible");
  OPCHDA_ITEM* items = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(c.reader->ReadRaw(&s, &e, 0, FALSE, 1, &h, &items, &errors), S_OK);
  VARIANT d;
  VariantInit(&d);
  for (VARTYPE vt : {VT_R8, VT_I4, VT_BSTR, VT_BOOL, VT_DATE, VT_CY})
    EXPECT_TRUE(FAILED(VariantChangeType(&d, &items[0].pvDataValues[0], 0, vt))) << vt;
  TakeItems(items, errors, 1);
  // Array contents.
  ASSERT_EQ(c.reader->ReadRaw(&s, &e, 0, FALSE, 1, &(h = H(u"Arrays.Text")), &items, &errors), S_OK);
  SAFEARRAY* sa = items[0].pvDataValues[0].parray;
  // Two elements, and element 1 of sample 3 reads "b3".
  ASSERT_EQ(sa->rgsabound[0].cElements, 2u);
  EXPECT_EQ(std::u16string(static_cast<BSTR*>(sa->pvData)[1]), u"b3");
  TakeItems(items, errors, 1);
  // Qualities cycle, and a gap has no samples.
  ASSERT_EQ(c.Raw({H(u"Quality.Varied")}, T(0), T(30), false, &r), S_OK);
  ASSERT_EQ(r[0].values.size(), 3u);
  EXPECT_EQ(r[0].values[0].quality, kRawGood);
  EXPECT_EQ(r[0].values[1].quality, OPC_QUALITY_UNCERTAIN | OPCHDA_RAW);
  EXPECT_EQ(r[0].values[2].quality, OPC_QUALITY_BAD | OPCHDA_RAW);
  // 1150 to 2450 s would span samples 115 to 244, but only 115..119 and 240..244 come back, so
  // samples 120 to 239 form a gap.
  ASSERT_EQ(c.Raw({H(u"Quality.Varied")}, T(1150), T(2450), false, &r), S_OK);
  EXPECT_EQ(Numbers(r[0]), (std::vector<double>{115, 116, 117, 118, 119, 240, 241, 242, 243, 244}));
}

TEST_F(HdaServerTest, ReadProcessedEachAggregateOverOneMinuteIntervals) {
  Connect();
  OPCHANDLE ramp = H(u"Signals.Ramp");
  // Quality of every computed aggregate value here except interpolation.
  const DWORD calc = OPC_QUALITY_GOOD | OPCHDA_CALCULATED;
  struct Case {
    DWORD aggregate;
    std::vector<double> values;
    std::vector<ULONGLONG> times;
    DWORD quality;
  } cases[] = {
      {OPCHDA_INTERPOLATIVE, {0, 6}, {T(0), T(60)}, OPC_QUALITY_GOOD | OPCHDA_INTERPOLATED},
      {OPCHDA_TOTAL, {150, 510}, {T(0), T(60)}, calc},
      {OPCHDA_AVERAGE, {2.5, 8.5}, {T(0), T(60)}, calc},
      {OPCHDA_COUNT, {6, 6}, {T(0), T(60)}, calc},
      {OPCHDA_MINIMUM, {0, 6}, {T(0), T(60)}, calc},
      {OPCHDA_MAXIMUM, {5, 11}, {T(0), T(60)}, calc},
      {OPCHDA_MINIMUMACTUALTIME, {0, 6}, {T(0), T(60)}, calc},
      {OPCHDA_MAXIMUMACTUALTIME, {5, 11}, {T(50), T(110)}, calc},
      {OPCHDA_START, {0, 6}, {T(0), T(60)}, calc},
      {OPCHDA_END, {5, 11}, {T(0), T(60)}, calc},
      {OPCHDA_DELTA, {5, 5}, {T(0), T(60)}, calc},
      {OPCHDA_RANGE, {5, 5}, {T(0), T(60)}, calc},
  };
  std::vector<ItemRead> r;
  // Two one-minute intervals hold samples 0..5 and 6..11: average 2.5 and 8.5, total the average
  // times 60 s (150 and 510), delta last minus first and range max minus min (both 5);
  // MAXIMUMACTUALTIME stamps the maximum's own time, 50 s and 110 s, the others the interval
  // start.
  for (const auto& tc : cases) {
    ASSERT_EQ(c.Processed({ramp}, T(0), T(120), 60 * kSecond, tc.aggregate, &r), S_OK) << tc.aggregate;
    EXPECT_EQ(r[0].error, S_OK);
    EXPECT_EQ(r[0].aggregate, tc.aggregate);
    EXPECT_EQ(Numbers(r[0]), tc.values) << tc.aggregate;
    ASSERT_EQ(r[0].values.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(r[0].values[k].time, tc.times[k]) << tc.aggregate;
      EXPECT_EQ(r[0].values[k].quality, tc.quality) << tc.aggregate;
    }
  }
  // Interval 0: one interval over the whole span.
  ASSERT_EQ(c.Processed({ramp}, T(0), T(100), 0, OPCHDA_COUNT, &r), S_OK);
  EXPECT_EQ(Numbers(r[0]), (std::vector<double>{10}));
  // Too many intervals for the server, also without a configured cap.
  sim->SetMaxReturnValues(1);
  EXPECT_EQ(c.Processed({ramp}, T(0), T(120), 60 * kSecond, OPCHDA_COUNT, &r), OPC_E_MAXEXCEEDED);
  sim->SetMaxReturnValues(0);
  EXPECT_EQ(c.Processed({ramp}, T(0), T(3600), 1, OPCHDA_COUNT, &r), OPC_E_MAXEXCEEDED);
  ASSERT_EQ(c.Processed({ramp}, T(0), T(120), 60 * kSecond, OPCHDA_COUNT, &r), S_OK);
  sim->SetMaxReturnValues(10000);

  // Per item: unknown or unoffered aggregate, text item, no data.
  ASSERT_EQ(c.Processed({ramp}, T(0), T(120), 60 * kSecond, 999, &r), S_FALSE);
  EXPECT_EQ(r[0].error, OPC_E_INVALIDAGGREGATE);
  auto h = c.Handles({u"Signals.Text", u"Quality.Varied"});
  // Text can't be averaged; Quality.Varied's first interval holds the last samples before its gap
  // and the second falls inside the gap.
  ASSERT_EQ(c.Processed(h, T(1140), T(1260), 60 * kSecond, OPCHDA_AVERAGE, &r), S_FALSE);
  EXPECT_EQ(r[0].error, OPC_E_NOT_AVAIL);
  EXPECT_EQ(r[1].error, S_OK);
  ASSERT_EQ(r[1].values.size(), 2u);
  EXPECT_EQ(r[1].values[0].number, 116.5);  // samples 114..119
  EXPECT_EQ(r[1].values[1].vt, VT_EMPTY);   // the gap
  EXPECT_EQ(r[1].values[1].quality, OPCHDA_NODATA);
  // COUNT over the gap gives 0 per interval with S_OK, while MAXIMUM there reports OPC_S_NODATA.
  ASSERT_EQ(c.Processed(h, T(1200), T(1320), 60 * kSecond, OPCHDA_COUNT, &r), S_OK);
  EXPECT_EQ(Numbers(r[0]), (std::vector<double>{6, 6}));
  EXPECT_EQ(r[1].error, S_OK);
  EXPECT_EQ(Numbers(r[1]), (std::vector<double>{0, 0}));
  ASSERT_EQ(c.Processed({h[1]}, T(1200), T(1320), 60 * kSecond, OPCHDA_MAXIMUM, &r), S_OK);
  EXPECT_EQ(r[0].error, OPC_S_NODATA);
  // An aggregate left out of the offered list is refused like an unknown one; the full list is
  // restored after.
  sim->SetAggregates({OPCHDA_AVERAGE});
  ASSERT_EQ(c.Processed({ramp}, T(0), T(120), 60 * kSecond, OPCHDA_COUNT, &r), S_FALSE);
  EXPECT_EQ(r[0].error, OPC_E_INVALIDAGGREGATE);
  sim->SetAggregates({OPCHDA_INTERPOLATIVE, OPCHDA_TOTAL, OPCHDA_AVERAGE, OPCHDA_COUNT, OPCHDA_MINIMUMACTUALTIME,
                      OPCHDA_MINIMUM, OPCHDA_MAXIMUMACTUALTIME, OPCHDA_MAXIMUM, OPCHDA_START, OPCHDA_END,
                      OPCHDA_DELTA, OPCHDA_RANGE});
}

TEST_F(HdaServerTest, ReadAtTimeInterpolatesOrHoldsAndReportsNoData) {
  Connect();
  auto h = c.Handles({u"Signals.Ramp", u"Signals.Step", u"Types.Int4", u"Quality.NoData"});
  std::vector<ItemRead> r;
  // Times between samples, at a sample, before the history and after the last sample.
  ASSERT_EQ(c.AtTime(h, {T(5), T(10), T(65), T(-1), T(3590), T(3595)}, &r), S_OK);
  const DWORD interp = OPC_QUALITY_GOOD | OPCHDA_INTERPOLATED;
  // Ramp: linear between samples, raw at a sample, no data outside.
  EXPECT_EQ(Numbers(r[0]), (std::vector<double>{0.5, 1, 6.5, 0, 359, 0}));
  EXPECT_EQ(r[0].values[0].quality, interp);
  EXPECT_EQ(r[0].values[1].quality, kRawGood);
  EXPECT_EQ(r[0].values[3].vt, VT_EMPTY);
  EXPECT_EQ(r[0].values[3].quality, OPCHDA_NODATA);
  EXPECT_EQ(r[0].values[5].quality, OPCHDA_NODATA);
  EXPECT_EQ(r[0].values[3].time, T(-1));
  // Step holds the previous sample; Int4 interpolates in its own type.
  EXPECT_EQ(r[1].values[2].vt, VT_I4);
  EXPECT_EQ(r[1].values[2].number, 10);
  EXPECT_EQ(r[1].values[2].quality, interp);
  EXPECT_EQ(r[2].values[0].vt, VT_I4);
  // Int4's sample 3 is -3000, so at 5 s, midway between 0 and -1000, it gives -500 kept as VT_I4.
  EXPECT_EQ(r[2].values[0].number, -500);
  EXPECT_EQ(r[3].error, OPC_S_NODATA);
  // An item without data still returns one value per requested time.
  ASSERT_EQ(r[3].values.size(), 6u);
  sim->SetMaxReturnValues(2);
  // Three times for each item exceed a cap of 2.
  EXPECT_EQ(c.AtTime(h, {T(1), T(2), T(3)}, &r), OPC_E_MAXEXCEEDED);
  sim->SetMaxReturnValues(10000);
}

TEST_F(HdaServerTest, ReadModifiedGivesTheRecordedEdits) {
  Connect();
  auto h = c.Handles({u"Signals.Ramp", u"Signals.Step", u"Signals.Sine"});
  std::vector<ItemRead> r;
  ASSERT_EQ(c.Modified(h, T(0), T(3600), &r), S_OK);
  // Ramp carries three edits on samples 10, 11 and 12, with values 1000, 1100 and 1200, stamped at
  // the fixed modification time.
  ASSERT_EQ(r[0].values.size(), 3u);
  EXPECT_EQ(Numbers(r[0]), (std::vector<double>{1000, 1100, 1200}));
  EXPECT_EQ(r[0].values[0].time, Sample(10));
  EXPECT_EQ(r[0].values[2].time, Sample(12));
  EXPECT_EQ(r[0].values[0].modified, kHdaModificationTime);
  EXPECT_EQ(r[0].values[0].edit, OPCHDA_REPLACE);
  EXPECT_EQ(r[0].values[2].edit, OPCHDA_INSERTREPLACE);
  EXPECT_EQ(r[0].values[0].user, u"operator");
  EXPECT_EQ(r[0].values[2].user, u"engineer");
  std::vector<VARTYPE> vts;
  for (const auto& v : r[1].values) vts.push_back(v.vt);
  // Step's edits can change the type: an R8, then two I4, the last a delete.
  EXPECT_EQ(vts, (std::vector<VARTYPE>{VT_R8, VT_I4, VT_I4}));
  EXPECT_EQ(r[1].values[2].edit, OPCHDA_DELETE);
  EXPECT_EQ(r[2].error, OPC_S_NODATA);
  EXPECT_TRUE(r[2].values.empty());
  // Only the span's edits, backwards when asked so.
  ASSERT_EQ(c.Modified({h[0]}, T(115), T(95), &r), S_OK);
  EXPECT_EQ(Numbers(r[0]), (std::vector<double>{1100, 1000}));
}

TEST_F(HdaServerTest, ReadAttributeGivesTheValueInForceAndItsChanges) {
  Connect();
  OPCHANDLE ramp = H(u"Signals.Ramp");
  std::vector<ItemRead> r;
  // The unknown attribute id fails alone, so the call returns S_FALSE; the description holds
  // "Ramp" from the start and changes at 1800 s.
  ASSERT_EQ(c.Attribute(ramp, T(0), T(3600), {OPCHDA_DESCRIPTION, OPCHDA_ENG_UNITS, 999}, &r), S_FALSE);
  ASSERT_EQ(r[0].values.size(), 2u);
  EXPECT_EQ(r[0].aggregate, OPCHDA_DESCRIPTION);
  EXPECT_EQ(r[0].values[0].text, u"Ramp");
  EXPECT_EQ(r[0].values[0].time, T(0));
  EXPECT_EQ(r[0].values[1].text, u"Ramp (recalibrated)");
  EXPECT_EQ(r[0].values[1].time, T(1800));
  EXPECT_EQ(r[1].values[0].text, u"m");
  EXPECT_EQ(r[2].error, OPC_E_INVALIDATTRID);
  EXPECT_EQ(r[0].hClient, 100u);

  // A window opening after a change gives only the value in force, stamped at the window start.
  ASSERT_EQ(c.Attribute(ramp, T(2000), T(3000), {OPCHDA_DESCRIPTION, OPCHDA_DATA_TYPE}, &r), S_OK);
  ASSERT_EQ(r[0].values.size(), 1u);
  EXPECT_EQ(r[0].values[0].text, u"Ramp (recalibrated)");
  EXPECT_EQ(r[0].values[0].time, T(2000));
  EXPECT_EQ(r[1].values[0].vt, VT_I2);
  // The data type attribute is a VT_I2 whose number is the item's VARTYPE, so Ramp reads as VT_R8.
  EXPECT_EQ(r[1].values[0].number, VT_R8);
  ASSERT_EQ(c.Attribute(ramp, T(-100), T(10), {OPCHDA_DESCRIPTION}, &r), S_OK);
  EXPECT_EQ(r[0].values[0].time, T(0));  // from when it holds
  // A window wholly before the history finds no attribute value.
  ASSERT_EQ(c.Attribute(ramp, T(-100), T(-10), {OPCHDA_DESCRIPTION}, &r), S_OK);
  EXPECT_EQ(r[0].error, OPC_S_NODATA);
  // Text items have no engineering units.
  ASSERT_EQ(c.Attribute(H(u"Signals.Text"), T(0), T(10), {OPCHDA_ENG_UNITS}, &r), S_OK);
  EXPECT_EQ(r[0].error, OPC_S_NODATA);
  // An unknown handle fails the whole call, since this read has only one item.
  EXPECT_EQ(c.Attribute(4242, T(0), T(10), {OPCHDA_DESCRIPTION}, &r), OPC_E_INVALIDHANDLE);
}

TEST_F(HdaServerTest, RelativeTimeTextsAreResolvedAndWrittenBack) {
  Connect();
  // Now is fixed at 600 s, so NOW-1M resolves to 540 s and "now - 30s" to 570 s, lower case and
  // spaces included.
  sim->SetReportedTimes(HdaTime(T(600)), std::nullopt);
  OPCHANDLE h = H(u"Signals.Ramp");
  OPCHDA_TIME s{TRUE, const_cast<LPWSTR>(u"NOW-1M"), {}}, e{TRUE, const_cast<LPWSTR>(u"now - 30s"), {}};
  OPCHDA_ITEM* items = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(c.reader->ReadRaw(&s, &e, 0, FALSE, 1, &h, &items, &errors), S_OK);
  // The resolved times are written back into the caller's structures.
  EXPECT_EQ(TicksOf(s.ftTime), T(540));
  EXPECT_EQ(TicksOf(e.ftTime), T(570));
  // 540 to 570 s holds samples 54, 55 and 56; 570 itself is excluded.
  EXPECT_EQ(Numbers(TakeItems(items, errors, 1)[0]), (std::vector<double>{54, 55, 56}));
  // An unknown keyword, a missing offset, an unknown unit, offsets out of range and a wrong
  // operator each fail the whole call with null outputs.
  for (const char16_t* text : {u"YESTERDAY", u"NOW-", u"NOW+5X", u"NOW+999999999W", u"NOW-999999999W", u"NOW*1S"}) {
    OPCHDA_TIME bad{TRUE, const_cast<LPWSTR>(text), {}};
    EXPECT_EQ(c.reader->ReadRaw(&bad, &e, 0, FALSE, 1, &h, &items, &errors), E_INVALIDARG);
    EXPECT_EQ(items, nullptr);
  }
  // Text mode with no text is also invalid.
  OPCHDA_TIME none{TRUE, nullptr, {}};
  EXPECT_EQ(c.reader->ReadRaw(&s, &none, 0, FALSE, 1, &h, &items, &errors), E_INVALIDARG);
}

// ---------------------------------------------------------------------------
// Controls, apartments, memory

TEST_F(HdaServerTest, InjectedReadFailuresOnceOrAlways) {
  Connect();
  OPCHANDLE h = H(u"Signals.Ramp");
  std::vector<ItemRead> r;
  sim->InjectError("IOPCHDA_SyncRead::ReadAtTime", E_FAIL, 1);
  // Outputs are preset non-null to see that the failing call nulls them.
  OPCHDA_ITEM* items = reinterpret_cast<OPCHDA_ITEM*>(1);
  HRESULT* errors = reinterpret_cast<HRESULT*>(1);
  FILETIME t = HdaTime(T(0));
  EXPECT_EQ(c.reader->ReadAtTime(1, &t, 1, &h, &items, &errors), E_FAIL);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(c.AtTime({h}, {T(0)}, &r), S_OK);
  // Without a count the injected success code repeats on every call and still returns the values
  // of samples 0 and 1.
  sim->InjectError("IOPCHDA_SyncRead::ReadRaw", OPC_S_NODATA);
  EXPECT_EQ(c.Raw({h}, T(0), T(20), false, &r), OPC_S_NODATA);  // a success code keeps the values
  EXPECT_EQ(r[0].values.size(), 2u);
  EXPECT_EQ(c.Raw({h}, T(0), T(20), false, &r), OPC_S_NODATA);
  // Injecting S_OK takes the fault away.
  sim->InjectError("IOPCHDA_SyncRead::ReadRaw", S_OK);
  EXPECT_EQ(c.Raw({h}, T(0), T(20), false, &r), S_OK);
  // Count 2: the two direct calls fail, the third, through Handles, works.
  sim->InjectError("IOPCHDA_Server::GetItemHandles", E_INVALIDARG, 2);
  std::vector<HRESULT> errs;
  LPWSTR id = const_cast<LPWSTR>(u"Signals.Ramp");
  OPCHANDLE client = 1, *handles = reinterpret_cast<OPCHANDLE*>(1);
  EXPECT_EQ(c.server->GetItemHandles(1, &id, &client, &handles, &errors), E_INVALIDARG);
  EXPECT_EQ(handles, nullptr);
  EXPECT_EQ(c.server->GetItemHandles(1, &id, &client, &handles, &errors), E_INVALIDARG);
  EXPECT_NE(c.Handles({u"Signals.Ramp"})[0], 0u);
  // Four calls: the earlier H in this test, the two failures and the successful one.
  EXPECT_EQ(sim->CallCount("IOPCHDA_Server::GetItemHandles"), 4u);
}

// A thread with its own single-threaded apartment and connection.
class Worker {
 public:
  // The thread starts in the constructor with its own apartment and connection; body runs only if
  // Connect succeeds, and the connection is destroyed before CoUninitialize.
  explicit Worker(std::function<void(HdaConnection&)> body)
      : thread_([this, body] {
          CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
          id = GetCurrentThreadId();
          {
            HdaConnection c;
            if (c.Connect() == S_OK) body(c);
          }
          CoUninitialize();
        }) {}
  // Joining here makes a closing scope wait for the worker.
  ~Worker() { thread_.join(); }
  // Declared before thread_, so it is initialized before the thread starts and writes it.
  std::atomic<DWORD> id{0};

 private:
  std::thread thread_;
};

TEST_F(HdaServerTest, BlockedCallWaitsUntilReleasedOrStopped) {
  // The block is set before the worker starts, so its first ReadRaw stops inside the server.
  sim->BlockMethod("IOPCHDA_SyncRead::ReadRaw");
  std::atomic<HRESULT> first{kNotYet}, second{kNotYet};
  {
    Worker w([&](HdaConnection& c) {
      OPCHANDLE h = c.Handles({u"Signals.Ramp"})[0];
      std::vector<ItemRead> r;
      first = c.Raw({h}, T(0), T(20), false, &r);
      second = c.Raw({h}, T(0), T(20), false, &r);
      c.ReleaseHandles({h});
    });
    ASSERT_TRUE(sim->WaitForBlockedCalls("IOPCHDA_SyncRead::ReadRaw", 1, 60000));
    auto log = sim->CallLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "IOPCHDA_SyncRead::ReadRaw");
    EXPECT_FALSE(log.back().finished);
    // The log shows the call as started but unfinished, and the worker's result is still the
    // sentinel.
    EXPECT_EQ(first.load(), kNotYet);
    // Releasing lifts the block for the later call too, so both reads finish; leaving the scope
    // joins the worker.
    sim->ReleaseMethod("IOPCHDA_SyncRead::ReadRaw");
  }
  EXPECT_EQ(first.load(), S_OK);
  EXPECT_EQ(second.load(), S_OK);

  // The client lets go of its last reference while a call runs: the object
  // stays until the call has returned.
  std::atomic<IOPCHDA_Server*> server{nullptr};
  std::atomic<IOPCHDA_SyncRead*> reader{nullptr};
  first = kNotYet;
  sim->BlockMethod("IOPCHDA_SyncRead::ReadRaw");
  {
    Worker w([&](HdaConnection& c) {
      OPCHANDLE h = c.Handles({u"Signals.Ramp"})[0];
      // The worker hands its raw pointers over and nulls its own, so only the test thread releases
      // them, while the read is blocked.
      IOPCHDA_SyncRead* r = c.reader.p;
      server = c.server.p;
      c.server.p = nullptr;
      c.reader.p = nullptr;
      // reader is stored after server, so once the test thread sees reader, server is set too.
      reader = r;
      OPCHDA_TIME s = At(T(0)), e = At(T(20));
      OPCHDA_ITEM* items = nullptr;
      HRESULT* errors = nullptr;
      first = r->ReadRaw(&s, &e, 0, FALSE, 1, &h, &items, &errors);
      TakeItems(items, errors, 1);
    });
    ASSERT_TRUE(sim->WaitForBlockedCalls("IOPCHDA_SyncRead::ReadRaw", 1, 60000));
    while (!reader) std::this_thread::yield();
    server.load()->Release();
    reader.load()->Release();
    EXPECT_EQ(sim->ConnectionCount(), 1u);
    sim->ReleaseMethod("IOPCHDA_SyncRead::ReadRaw");
  }
  EXPECT_EQ(first.load(), S_OK);
  EXPECT_EQ(sim->ConnectionCount(), 0u);
  // The worker's handle was never released, so the closing connection counts it as abandoned.
  EXPECT_EQ(sim->AbandonedItemHandles(), 1u);

  sim->BlockMethod("IOPCHDA_Server::GetHistorianStatus");
  std::atomic<HRESULT> status{kNotYet};
  {
    Worker w([&](HdaConnection& c) { status = ReadStatus(c.server.p).hr; });
    ASSERT_TRUE(sim->WaitForBlockedCalls("IOPCHDA_Server::GetHistorianStatus", 1, 60000));
    // Stopping while the status call is blocked makes that call return disconnected.
    sim->Stop();
  }
  EXPECT_EQ(status.load(), RPC_E_DISCONNECTED);
  sim->Start();
  sim->ClearFaults();
  // A delayed call still returns normally; WaitForCalls counts two status calls, the one cut off
  // and this one.
  sim->DelayMethod("IOPCHDA_Server::GetHistorianStatus", 20);
  Connect();
  EXPECT_EQ(ReadStatus(c.server.p).hr, S_OK);
  EXPECT_TRUE(sim->WaitForCalls("IOPCHDA_Server::GetHistorianStatus", 2, 60000));
}

TEST_F(HdaServerTest, CallLogNamesTheCallingThreadOfEveryMethod) {
  DWORD worker = 0;
  {
    Worker w([&](HdaConnection& c) {
      OPCHANDLE h = c.Handles({u"Signals.Ramp"})[0];
      std::vector<ItemRead> r;
      c.Raw({h}, T(0), T(20), false, &r);
      c.ReleaseHandles({h});
    });
    while (!w.id) std::this_thread::yield();
    worker = w.id;
  }
  auto log = sim->CallLog();
  std::vector<std::string> methods;
  for (const auto& call : log) {
    methods.push_back(call.method);
    // Every call, from activation to release, ran on the worker, which is also its own apartment's
    // thread.
    EXPECT_EQ(call.threadId, worker) << call.method;
    EXPECT_TRUE(call.finished);
    EXPECT_EQ(call.apartmentThread, worker) << call.method;
  }
  for (const char* m : {"IClassFactory::CreateInstance", "IOPCHDA_Server::QueryInterface",
                        "IOPCHDA_Server::GetItemHandles", "IOPCHDA_SyncRead::ReadRaw",
                        "IOPCHDA_Server::ReleaseItemHandles", "IOPCHDA_Server::Release"})
    EXPECT_NE(std::find(methods.begin(), methods.end(), m), methods.end()) << m;
  EXPECT_EQ(sim->OpenItemHandles(), 0u);
  // The arguments a client test checks are logged with each call.
  std::vector<std::string> details;
  for (const auto& call : log)
    if (!call.detail.empty()) details.push_back(call.method + " " + call.detail);
  // Details are matched as whole strings, so the argument format is fixed.
  for (const char* d : {"IOPCHDA_Server::QueryInterface IOPCHDA_SyncRead",
                        "IOPCHDA_Server::GetItemHandles count=1 ids=Signals.Ramp",
                        "IOPCHDA_SyncRead::ReadRaw items=1 numValues=0 bounds=0",
                        "IOPCHDA_Server::ReleaseItemHandles count=1"})
    EXPECT_NE(std::find(details.begin(), details.end(), d), details.end()) << d;
  Connect();
  std::vector<ItemRead> r;
  sim->ClearCallLog();
  c.Processed(c.Handles({u"Signals.Ramp", u"Signals.Sine"}), T(0), T(120), 60 * kSecond, OPCHDA_COUNT, &r);
  // The processed read logs its item count, the interval in ticks and one aggregate per item.
  EXPECT_EQ(sim->CallLog().back().detail, "items=2 interval=600000000 aggregates=5,5");
}

TEST_F(HdaServerTest, CallsFromAnotherThreadRunInTheCreatingApartment) {
  // The worker creates the server, then pumps until told to end its
  // apartment; the test thread calls the worker's object meanwhile.
  std::atomic<IOPCHDA_Server*> shared{nullptr};
  std::atomic<bool> stop{false}, ended{false};
  DWORD workerId = 0;
  std::thread worker([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HdaConnection c;
    ASSERT_EQ(c.Connect(), S_OK);
    // The extra reference keeps the server alive for the test thread after the worker's connection
    // lets go.
    c.server->AddRef();
    shared = c.server.p;
    // The worker keeps pumping messages so the test thread's calls can be delivered into its
    // apartment.
    PumpUntil([&] { return stop.load(); }, 120000);
    c.server.reset();
    c.reader.reset();
    CoUninitialize();
    ended = true;
  });
  while (!shared) std::this_thread::yield();
  sim->ClearCallLog();
  EXPECT_EQ(ReadStatus(shared).hr, S_OK);
  auto log = sim->CallLog();
  ASSERT_EQ(log.size(), 1u);
  // The log keeps the calling thread apart from the apartment thread that ran the call.
  EXPECT_EQ(log[0].threadId, GetCurrentThreadId());
  EXPECT_NE(log[0].apartmentThread, GetCurrentThreadId());
  workerId = log[0].apartmentThread;
  // Only after stop does the worker end its apartment; ended tells the test thread it has done so.
  stop = true;
  while (!ended) std::this_thread::yield();
  worker.join();
  // The apartment has ended: the call cannot be delivered.
  EXPECT_EQ(ReadStatus(shared).hr, RPC_E_DISCONNECTED);
  EXPECT_NE(workerId, 0u);
  // Drops the reference the worker added.
  shared.load()->Release();
}

TEST_F(HdaServerTest, EveryCallHandsBackAllItsMemory) {
  Connect();
  // Counters start here, so HandedOut counts only this test's calls.
  sim->ResetCounters();
  std::vector<ItemRead> r;
  // Each step takes its own baseline, so a leak is named by the step that caused it.
  auto step = [&](const char* what, const std::function<void()>& call) {
    MemoryBalance m;
    call();
    m.Check(what);
  };
  step("status", [&] { ReadStatus(c.server.p); });
  auto h = c.Handles({u"Signals.Text", u"Arrays.Text", u"Arrays.Real8", u"Signals.Ramp"});
  EXPECT_EQ(sim->HandedOut().taskBlocks, 4u + 2u);  // 2 times, 2 texts; handles and errors
  step("raw", [&] { c.Raw(h, T(0), T(100), true, &r); });
  step("processed", [&] { c.Processed({h[3]}, T(0), T(100), 30 * kSecond, OPCHDA_AVERAGE, &r); });
  step("at time", [&] { c.AtTime(h, {T(1), T(2)}, &r); });
  step("modified", [&] { c.Modified(h, T(0), T(3600), &r); });
  step("attribute", [&] { c.Attribute(h[0], T(0), T(3600), {OPCHDA_DESCRIPTION, OPCHDA_ITEMID}, &r); });
  step("handles", [&] { c.ReleaseHandles(c.Handles({u"Signals.Sine"})); });
  HdaHandedOut out = sim->HandedOut();
  // The reads handed out BSTRs and SAFEARRAYs, and every step above still balanced, so all of them
  // were freed.
  EXPECT_GT(out.bstrs, 0u);
  EXPECT_GT(out.safeArrays, 0u);
  c.ReleaseHandles(h);
  // Failing allocations hand nothing out.
  step("no memory", [&] {
    // Allocation failures are turned on only around this one call and off again before the balance
    // check.
    kvwin::fault::FailAllocations(3);
    OPCHDA_TIME s = At(T(0)), e = At(T(100));
    OPCHDA_ITEM* items = reinterpret_cast<OPCHDA_ITEM*>(1);
    HRESULT* errors = nullptr;
    OPCHANDLE hh = 0;
    auto got = c.reader->ReadRaw(&s, &e, 0, FALSE, 1, &hh, &items, &errors);
    kvwin::fault::FailAllocations(0);
    EXPECT_EQ(got, E_OUTOFMEMORY);
    EXPECT_EQ(items, nullptr);
  });
}

// ---------------------------------------------------------------------------
// Bad arguments

TEST_F(HdaServerTest, BadArgumentsGiveErrorsAndNullOutputs) {
  Connect();
  OPCHANDLE h = H(u"Signals.Ramp");
  OPCHDA_TIME s = At(T(0)), e = At(T(60));
  FILETIME ft = HdaTime(T(0));
  DWORD agg = OPCHDA_AVERAGE, attr = OPCHDA_DESCRIPTION, n = 0;
  LPWSTR id = const_cast<LPWSTR>(u"Signals.Ramp");
  OPCHANDLE client = 1;
  // Out-pointers start non-null so a method that leaves them is caught.
  OPCHDA_ITEM* items;
  OPCHDA_MODIFIEDITEM* modified;
  OPCHDA_ATTRIBUTE* attrs;
  HRESULT* errors;
  OPCHANDLE* handles;
  DWORD* ids;
  LPWSTR *names, *descs;
  IOPCHDA_Browser* browser;
  // Every out-pointer is reset to 8 before each case, so a method that leaves one untouched fails
  // the nulled check.
  auto poison = [&] {
    items = reinterpret_cast<OPCHDA_ITEM*>(8);
    modified = reinterpret_cast<OPCHDA_MODIFIEDITEM*>(8);
    attrs = reinterpret_cast<OPCHDA_ATTRIBUTE*>(8);
    errors = reinterpret_cast<HRESULT*>(8);
    handles = reinterpret_cast<OPCHANDLE*>(8);
    ids = reinterpret_cast<DWORD*>(8);
    names = descs = reinterpret_cast<LPWSTR*>(8);
    browser = reinterpret_cast<IOPCHDA_Browser*>(8);
  };
  struct Case {
    const char* name;
    HRESULT expected;
    std::function<HRESULT()> call;
    std::function<bool()> nulled;
  };
  // Default check for read calls: both items and errors must be null.
  auto itemsNull = [&] { return !items && !errors; };
  auto IR = [&] { return c.reader.p; };
  auto SV = [&] { return c.server.p; };
  // Each case names the call, its expected code and which outputs must come back null; when an
  // out-pointer argument is itself null, only the others are checked.
  std::vector<Case> cases = {
      {"ReadRaw null start", E_INVALIDARG, [&] { return IR()->ReadRaw(nullptr, &e, 0, 0, 1, &h, &items, &errors); }, itemsNull},
      {"ReadRaw zero items", E_INVALIDARG, [&] { return IR()->ReadRaw(&s, &e, 0, 0, 0, &h, &items, &errors); }, itemsNull},
      {"ReadRaw null handles", E_INVALIDARG, [&] { return IR()->ReadRaw(&s, &e, 0, 0, 1, nullptr, &items, &errors); }, itemsNull},
      {"ReadRaw null errors", E_INVALIDARG, [&] { return IR()->ReadRaw(&s, &e, 0, 0, 1, &h, &items, nullptr); }, [&] { return !items; }},
      {"ReadProcessed null aggregates", E_INVALIDARG, [&] { return IR()->ReadProcessed(&s, &e, ft, 1, &h, nullptr, &items, &errors); }, itemsNull},
      {"ReadProcessed equal times", E_INVALIDARG, [&] { return IR()->ReadProcessed(&s, &s, ft, 1, &h, &agg, &items, &errors); }, itemsNull},
      {"ReadProcessed null items out", E_INVALIDARG, [&] { return IR()->ReadProcessed(&s, &e, ft, 1, &h, &agg, nullptr, &errors); }, [&] { return !errors; }},
      {"ReadAtTime zero times", E_INVALIDARG, [&] { return IR()->ReadAtTime(0, &ft, 1, &h, &items, &errors); }, itemsNull},
      {"ReadAtTime null times", E_INVALIDARG, [&] { return IR()->ReadAtTime(1, nullptr, 1, &h, &items, &errors); }, itemsNull},
      {"ReadModified zero items", E_INVALIDARG, [&] { return IR()->ReadModified(&s, &e, 0, 0, &h, &modified, &errors); }, [&] { return !modified && !errors; }},
      {"ReadAttribute zero ids", E_INVALIDARG, [&] { return IR()->ReadAttribute(&s, &e, h, 0, &attr, &attrs, &errors); }, [&] { return !attrs && !errors; }},
      {"ReadAttribute null ids", E_INVALIDARG, [&] { return IR()->ReadAttribute(&s, &e, h, 1, nullptr, &attrs, &errors); }, [&] { return !attrs && !errors; }},
      {"ReadAttribute unknown handle", OPC_E_INVALIDHANDLE, [&] { return IR()->ReadAttribute(&s, &e, 0, 1, &attr, &attrs, &errors); }, [&] { return !attrs && !errors; }},
      {"GetItemHandles zero count", E_INVALIDARG, [&] { return SV()->GetItemHandles(0, &id, &client, &handles, &errors); }, [&] { return !handles && !errors; }},
      {"GetItemHandles null ids", E_INVALIDARG, [&] { return SV()->GetItemHandles(1, nullptr, &client, &handles, &errors); }, [&] { return !handles && !errors; }},
      {"GetItemHandles null client handles", E_INVALIDARG, [&] { return SV()->GetItemHandles(1, &id, nullptr, &handles, &errors); }, [&] { return !handles && !errors; }},
      {"ReleaseItemHandles zero count", E_INVALIDARG, [&] { return SV()->ReleaseItemHandles(0, &h, &errors); }, [&] { return !errors; }},
      {"ReleaseItemHandles null handles", E_INVALIDARG, [&] { return SV()->ReleaseItemHandles(1, nullptr, &errors); }, [&] { return !errors; }},
      {"ValidateItemIDs zero count", E_INVALIDARG, [&] { return SV()->ValidateItemIDs(0, &id, &errors); }, [&] { return !errors; }},
      {"GetAggregates null count", E_INVALIDARG, [&] { return SV()->GetAggregates(nullptr, &ids, &names, &descs); }, [&] { return !ids && !names && !descs; }},
      {"GetItemAttributes null types", E_INVALIDARG, [&] { return SV()->GetItemAttributes(&n, &ids, &names, &descs, nullptr); }, [&] { return !ids && !names && !descs && n == 0; }},
      {"CreateBrowse null browser", E_INVALIDARG, [&] { return SV()->CreateBrowse(0, nullptr, nullptr, nullptr, nullptr, &errors); }, [&] { return !errors; }},
      {"CreateBrowse filters missing", E_INVALIDARG, [&] { return SV()->CreateBrowse(1, &attr, nullptr, nullptr, &browser, &errors); }, [&] { return !browser && !errors; }},
      {"GetHistorianStatus null status", E_INVALIDARG, [&] {
         FILETIME *a = reinterpret_cast<FILETIME*>(8), *b = reinterpret_cast<FILETIME*>(8);
         WORD w;
         DWORD d;
         LPWSTR t = reinterpret_cast<LPWSTR>(8), v = reinterpret_cast<LPWSTR>(8);
         // Its outputs are local, so any left non-null turns the result into E_UNEXPECTED and the
         // expected code matches only when all were cleared.
         HRESULT hr = SV()->GetHistorianStatus(nullptr, &a, &b, &w, &w, &w, &d, &t, &v);
         return a || b || t || v ? E_UNEXPECTED : hr;
       }, [] { return true; }},
  };
  for (auto& tc : cases) {
    poison();
    EXPECT_EQ(tc.call(), tc.expected) << tc.name;
    EXPECT_TRUE(tc.nulled()) << tc.name;
  }
  // Browser arguments.
  Ptr<IOPCHDA_Browser> b;
  HRESULT* none = nullptr;
  ASSERT_EQ(SV()->CreateBrowse(0, nullptr, nullptr, nullptr, b.out(), &none), S_OK);
  // Null outputs, an unknown browse type or direction and null names are each rejected.
  EXPECT_EQ(b->GetEnum(OPCHDA_BRANCH, nullptr), E_INVALIDARG);
  Ptr<IEnumString> en;
  EXPECT_EQ(b->GetEnum(static_cast<OPCHDA_BROWSETYPE>(9), en.out()), E_INVALIDARG);
  EXPECT_EQ(en.p, nullptr);
  EXPECT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, nullptr), E_INVALIDARG);
  EXPECT_EQ(b->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, nullptr), E_INVALIDARG);
  EXPECT_EQ(b->ChangeBrowsePosition(static_cast<OPCHDA_BROWSEDIRECTION>(7), u"x"), E_INVALIDARG);
  LPWSTR out = reinterpret_cast<LPWSTR>(8);
  EXPECT_EQ(b->GetItemID(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(b->GetBranchPosition(nullptr), E_INVALIDARG);
  // Filters are checked, then answered as not applied.
  OPCHDA_OPERATORCODES op = OPCHDA_EQUAL;
  VARIANT filter;
  VariantInit(&filter);
  DWORD filterIds[2] = {OPCHDA_DESCRIPTION, 999};
  OPCHDA_OPERATORCODES ops[2] = {op, op};
  VARIANT filters[2] = {filter, filter};
  Ptr<IOPCHDA_Browser> filtered;
  // Filters are checked per id: the known attribute gets OPC_W_NOFILTER, the unknown 999
  // OPC_E_INVALIDATTRID, and the browser is still created with S_FALSE.
  ASSERT_EQ(SV()->CreateBrowse(2, filterIds, ops, filters, filtered.out(), &errors), S_FALSE);
  EXPECT_EQ(errors[0], OPC_W_NOFILTER);
  EXPECT_EQ(errors[1], OPC_E_INVALIDATTRID);
  CoTaskMemFree(errors);
}

}  // namespace
}  // namespace kvsim::test
