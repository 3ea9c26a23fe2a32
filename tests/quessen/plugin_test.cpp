// The quessen plug-in end to end against the simulated historian: the
// command table, client ids, the main road of every command, the worker
// thread making every COM call, time-out, Ctrl-C and reconnection, the
// HRESULT maps, browse limits, and that every read gives back its handles
// and the server's memory.
#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <cmath>
#include <set>
#include <thread>

#include "kvwin/fault.h"
#include "kvwin/win32.h"
#include "libpw.h"
#include "plugin_fixture.h"

using namespace hdatest;

namespace {

// Ids of this process's threads.
std::set<long> Threads() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    closedir(d);
  }
  return ids;
}

// Threads started since `before` that still run. Threads of earlier tests
// that end meanwhile do not count either way.
std::size_t NewThreads(const std::set<long>& before) {
  std::size_t n = 0;
  for (long id : Threads()) n += before.count(id) == 0;
  return n;
}

// Waits for the threads started since `before` to end.
bool NoNewThreads(const std::set<long>& before) {
  return PollUntil([&] { return NewThreads(before) == 0; });
}

long long IdOf(const std::vector<ArrayPtr>& out) { return *static_cast<long long*>(vkGetData(out[0].get())); }

double HistoryStart() { return Serial(kvsim::HdaSampleTime(0)); }
double SampleSerial(long long i) { return Serial(kvsim::HdaSampleTime(i)); }

TEST_F(HdaPluginTest, CommandNamesAreCaseSensitive) {
  for (const char* name : {"Reset", "CONNECT", "createclient", "nosuch"}) {
    Raised r = Fails(name);
    EXPECT_EQ(r.id, "opc:hda:Zek:ArgumentInvalid");
    EXPECT_EQ(r.message, std::string("Unknown function call: ") + name + ".");
  }
  // A name with a format directive is text, not a format.
  EXPECT_EQ(Fails("%s%s%n").message, "Unknown function call: %s%s%n.");
}

TEST_F(HdaPluginTest, ClientIdsCountFromTheLargest) {
  std::vector<long long> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(IdOf(Call("createClient")));
  EXPECT_EQ(ids, (std::vector<long long>{0, 1, 2, 3, 4, 5}));
  for (double id : {1, 2, 3, 4}) Call("deleteClient", {D(id)}, 0);
  EXPECT_EQ(IdOf(Call("createClient")), 6);  // {0, 5} -> 6
  Call("deleteClient", {D(6)}, 0);
  EXPECT_EQ(IdOf(Call("createClient")), 6);
  EXPECT_EQ(Fails("deleteClient", {D(5.9)}).id, "");  // ids are truncated
  EXPECT_EQ(Fails("deleteClient", {D(5)}).id, "opc:hda:Zek:InvalidClientObject");
}

TEST_F(HdaPluginTest, InputsAreChecked) {
  const double id = NewClient();
  struct Case {
    const char* command;
    std::vector<vkArray> inputs;
    int nlhs;
    const char* id;
  };
  std::vector<Case> cases;
  cases.push_back({"getStatus", {D(id)}, 1, "opc:hda:Zek:IncorrectArguments"});
  cases.push_back({"getStatus", {D(42), D(1)}, 1, "opc:hda:Zek:InvalidClientObject"});
  cases.push_back({"getStatus", {D(NAN), D(1)}, 1, "opc:hda:Zek:InvalidClientObject"});
  cases.push_back({"getStatus", {D(1e300), D(1)}, 1, "opc:hda:Zek:InvalidClientObject"});
  cases.push_back({"getStatus", {S("0"), D(1)}, 1, "opc:hda:Zek:InvalidClientObject"});
  cases.push_back({"getStatus", {D(id), D(-1)}, 1, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"getStatus", {D(id), D(-INFINITY)}, 1, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"getStatus", {D(id), D(NAN)}, 1, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"getStatus", {D(id), D(0)}, 1, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"connect", {D(id), D(1), S("x"), D(1)}, 0, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"getNamespace", {D(id), S(""), D(-2147483649.0), D(5)}, 1, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"getNamespace", {D(id), S(""), D(NAN), D(5)}, 1, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"readRaw", {D(id), Cell({"Signals.Ramp"}), D(1), D(2), L(false), D(5)}, 1,
                   "opc:hda:Zek:InsufficientOutputs"});
  cases.push_back({"readRaw", {D(id), Cell({}), D(HistoryStart()), D(HistoryStart() + 1), L(false), D(5)}, 2,
                   "opc:hda:Zek:ReadNoItems"});
  cases.push_back({"readModified", {D(id), Cell({}), D(HistoryStart()), D(HistoryStart() + 1), D(5)}, 2,
                   "opc:zekHdaReadModified:ReadNoItems"});
  cases.push_back({"readRaw", {D(id), S("Signals.Ramp"), D(HistoryStart()), D(HistoryStart() + 1), L(false), D(5)},
                   2, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"readRaw", {D(id), Cell({"Signals.Ramp"}), D(NAN), D(HistoryStart()), L(false), D(5)}, 2,
                   "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"readRaw", {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(HistoryStart()), S("x"), D(5)},
                   2, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"readAtTime", {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(5)}, 2,
                   "opc:hda:Zek:IncorrectArguments"});
  cases.push_back({"readProcessed",
                   {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(HistoryStart() + 0.01), D(-60), D(3),
                    S("double"), D(5)},
                   2, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"readProcessed",
                   {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(HistoryStart() + 0.01), D(60), D(-3),
                    S("double"), D(5)},
                   2, "opc:hda:Zek:InvalidArgument"});
  cases.push_back({"readItemAttribute",
                   {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(HistoryStart() + 0.01), D(5e9), D(5)}, 2,
                   "opc:hda:Zek:InvalidArgument"});
  for (auto& c : cases) EXPECT_EQ(Fails(c.command, c.inputs, c.nlhs).id, c.id) << c.command;
  // The client is still usable after all of these.
  EXPECT_EQ(Fails("getStatus", {D(id), D(5)}).id, "");
}

TEST_F(HdaPluginTest, ServerListStatusAttributesAndAggregates) {
  const double id = NewClient(false);
  auto list = Call("getServerList", {D(id), S("localhost"), D(5)});
  const vkArray_tag* s = list[0].get();
  ASSERT_EQ(vkGetM(s), 1u);
  EXPECT_EQ(Text(vkGetField(s, 0, "ServerID")), "Kvsim.HdaServer.1");
  EXPECT_EQ(Text(vkGetField(s, 0, "Host")), "localhost");
  EXPECT_EQ(Text(vkGetField(s, 0, "HDASpecification")), "HDA1");
  EXPECT_EQ(Fails("getStatus", {D(id), D(5)}).id, "opc:hda:Zek:ClientNotConnected");
  EXPECT_EQ(sim_->CallCount("IOPCHDA_Server::GetHistorianStatus"), 0u);

  Call("connect", {D(id), S("localhost"), S("Kvsim.HdaServer.1"), D(5)}, 0);
  sim_->SetVersion(2, 3, 4);
  sim_->SetStatusText(std::nullopt);  // null texts become ""
  sim_->SetVendorInfo(u"Kvsim");
  sim_->ReportTimes(false, true);
  auto status = Call("getStatus", {D(id), D(5)});
  const vkArray_tag* st = status[0].get();
  EXPECT_EQ(*static_cast<long long*>(vkGetData(vkGetField(st, 0, "MinorVersion"))), 3);
  EXPECT_EQ(vkGetNumberOfElements(vkGetField(st, 0, "Status")), 0u);
  EXPECT_EQ(Text(vkGetField(st, 0, "VendorInfo")), "Kvsim");
  EXPECT_EQ(Text(vkGetField(st, 0, "CurrentServerTime")), "Not supported");
  EXPECT_EQ(Text(vkGetField(st, 0, "ServerStartTime")).size(), 19u);

  auto attributes = Call("getItemAttributes", {D(id), D(5)});
  EXPECT_EQ(vkGetM(attributes[0].get()), 8u);
  EXPECT_EQ(*static_cast<long long*>(vkGetData(vkGetField(attributes[0].get(), 1, "ID"))), OPCHDA_DESCRIPTION);
  sim_->SetAggregates({});
  auto none = Call("getAggregateTypes", {D(id), D(5)});
  EXPECT_EQ(vkGetM(none[0].get()), 0u);
  EXPECT_EQ(vkGetNumberOfFields(none[0].get()), 3);
  sim_->SetAggregates({OPCHDA_AVERAGE, OPCHDA_MAXIMUM});
  auto aggregates = Call("getAggregateTypes", {D(id), D(5)});
  ASSERT_EQ(vkGetM(aggregates[0].get()), 2u);
  EXPECT_EQ(*static_cast<long long*>(vkGetData(vkGetField(aggregates[0].get(), 1, "ID"))), OPCHDA_MAXIMUM);

  // S_FALSE is a failure; what the server handed out is still given back.
  const auto before = kvwin::fault::CountLiveAllocations();
  sim_->InjectError("IOPCHDA_Server::GetHistorianStatus", S_FALSE);
  EXPECT_EQ(Fails("getStatus", {D(id), D(5)}).id, "opc:hda:Zek:GetStatusFailed");
  sim_->InjectError("IOPCHDA_Server::GetItemAttributes", E_FAIL);
  EXPECT_EQ(Fails("getItemAttributes", {D(id), D(5)}).id, "opc:hda:Zek:GetAttributesFailed");
  sim_->InjectError("IOPCHDA_Server::GetAggregates", S_FALSE);
  EXPECT_EQ(Fails("getAggregateTypes", {D(id), D(5)}).id, "opc:hda:Zek:GetAggregatesFailed");
  EXPECT_EQ(kvwin::fault::CountLiveAllocations(), before);
}

TEST_F(HdaPluginTest, EveryServerCallRunsOnTheClientsWorker) {
  const double a = NewClient();
  const double b = NewClient();
  Call("getStatus", {D(a), D(5)});
  Call("getStatus", {D(b), D(5)});
  Call("readRaw", {D(a), Cell({"Signals.Ramp"}), D(HistoryStart()), D(SampleSerial(3)), L(false), D(5)}, 2);
  Call("getNamespace", {D(b), S(""), D(1), D(5)});
  std::set<DWORD> threads;
  for (const kvsim::HdaCall& call : sim_->CallLog()) {
    EXPECT_NE(call.threadId, GetCurrentThreadId()) << call.method;
    threads.insert(call.threadId);
  }
  EXPECT_EQ(threads.size(), 2u);
}

TEST_F(HdaPluginTest, ReadsReturnTheHistory) {
  const double id = NewClient();
  const double t0 = HistoryStart();
  const auto before = kvwin::fault::CountLiveAllocations();

  auto raw = Call("readRaw", {D(id), Cell({"Signals.Ramp", "Types.Int4", "Quality.NoData"}), D(t0),
                              D(SampleSerial(5)), L(true), D(5)}, 2);
  EXPECT_EQ(vkGetM(raw[0].get()), 3u);
  const vkArray_tag* s = raw[1].get();
  const vkArray_tag* ramp = vkGetField(s, 0, "Value");
  // Bounds: the sample at the start and the one at or after the end.
  ASSERT_EQ(vkGetM(ramp), 6u);
  EXPECT_EQ(vkGetPr(ramp)[5], 5);
  EXPECT_NEAR(vkGetPr(vkGetField(s, 0, "Timestamp"))[1], SampleSerial(1), 1e-8);
  EXPECT_EQ(static_cast<DWORD*>(vkGetData(vkGetField(s, 0, "Quality")))[0], OPC_QUALITY_GOOD | OPCHDA_RAW);
  EXPECT_EQ(vkGetClassID(vkGetField(s, 1, "Value")), vkINT32_CLASS);
  // Without data the bounds are empty values marked as such.
  EXPECT_EQ(static_cast<DWORD*>(vkGetData(vkGetField(s, 2, "Quality")))[0] & OPCHDA_NOBOUND, OPCHDA_NOBOUND);
  EXPECT_EQ(sim_->OpenItemHandles(), 0u);

  auto processed = Call("readProcessed", {D(id), Cell({"Signals.Ramp", "Signals.Step"}), D(t0),
                                          D(t0 + 120.0 / 86400), D(60.9), D(OPCHDA_AVERAGE), S("double"), D(5)}, 5);
  const vkArray_tag* v = processed[2].get();
  ASSERT_EQ(vkGetM(v), 2u);  // 60.9 s is taken as 60 s
  EXPECT_DOUBLE_EQ(vkGetPr(v)[0], 2.5);  // mean of samples 0..5
  EXPECT_NEAR(vkGetPr(processed[4].get())[1], SampleSerial(6), 1e-8);
  EXPECT_EQ(sim_->OpenItemHandles(), 0u);

  auto atTime = Call("readAtTime", {D(id), Cell({"Signals.Ramp", "Types.UInt4"}), D(SampleSerial(2)), S("uint32"),
                                    D(5)}, 3);
  EXPECT_EQ(vkGetClassID(atTime[2].get()), vkUINT32_CLASS);
  EXPECT_EQ(static_cast<DWORD*>(vkGetData(atTime[2].get()))[1], 4000000002u);

  auto cells = Call("readAtTime", {D(id), Cell({"Signals.Text", "Types.Unconvertible"}), D(SampleSerial(4)),
                                   S("cell"), D(5)}, 3);
  EXPECT_EQ(Text(vkGetCell(cells[2].get(), 0)), "Text 4");

  auto cy = Call("readRaw", {D(id), Cell({"Types.Currency", "Types.Mixed", "Types.Unconvertible", "Quality.NoData"}),
                             D(t0), D(SampleSerial(4)), D(0), D(5)}, 2);
  EXPECT_EQ(static_cast<DWORD*>(vkGetData(cy[0].get()))[3], static_cast<DWORD>(OPC_S_NODATA));
  EXPECT_EQ(vkGetField(cy[1].get(), 3, "Value"), nullptr);
  EXPECT_DOUBLE_EQ(vkGetPr(vkGetField(cy[1].get(), 0, "Value"))[0], 12.3456);
  EXPECT_EQ(static_cast<DWORD*>(vkGetData(cy[0].get()))[1], 0x4004D001u);
  EXPECT_TRUE(std::isnan(vkGetPr(vkGetField(cy[1].get(), 2, "Value"))[0]));

  auto modified = Call("readModified", {D(id), Cell({"Signals.Step", "Signals.Ramp"}), D(t0),
                                        D(SampleSerial(20)), D(5)}, 2);
  EXPECT_EQ(static_cast<DWORD*>(vkGetData(modified[0].get()))[0], 0x4004D001u);  // R8, I4, I4
  const vkArray_tag* m = modified[1].get();
  EXPECT_EQ(vkGetClassID(vkGetField(m, 0, "Value")), vkINT32_CLASS);
  EXPECT_EQ(vkGetM(vkGetField(m, 1, "EditType")), 3u);

  auto attribute = Call("readItemAttribute", {D(id), Cell({"Signals.Ramp", "Signals.Sine", "x"}), D(t0),
                                              D(t0 + 1.0 / 24), D(OPCHDA_DESCRIPTION), D(5)}, 2);
  const vkArray_tag* a = attribute[1].get();
  EXPECT_EQ(Text(vkGetField(a, 0, "ItemID")), "Signals.Ramp");
  const vkArray_tag* texts = vkGetField(a, 0, "Value");
  ASSERT_TRUE(vkIsCell(texts));
  EXPECT_EQ(Text(vkGetCell(texts, 1)), "Ramp (recalibrated)");

  EXPECT_EQ(sim_->OpenItemHandles(), 0u);
  EXPECT_EQ(kvwin::fault::CountLiveAllocations(), before);

  // What the server was asked: the interval in whole seconds as 100 ns
  // units, one aggregate for every item, the attribute of the first item.
  auto detailOf = [&](const std::string& method) {
    std::string last;
    for (const kvsim::HdaCall& c : sim_->CallLog())
      if (c.method == method) last = c.detail;
    return last;
  };
  EXPECT_NE(detailOf("IOPCHDA_SyncRead::ReadAttribute").find("attributes=2"), std::string::npos);
  EXPECT_EQ(detailOf("IOPCHDA_Server::GetItemHandles"), "count=1 ids=Signals.Ramp");
  std::string asked;
  for (const kvsim::HdaCall& c : sim_->CallLog())
    if (c.method == "IOPCHDA_SyncRead::ReadProcessed" && asked.empty()) asked = c.detail;
  EXPECT_EQ(asked, "items=2 interval=600000000 aggregates=3,3");
}

TEST_F(HdaPluginTest, ReadErrorsAreMapped) {
  const double id = NewClient();
  const double t0 = HistoryStart();
  auto raw = [&] {
    return Fails("readRaw", {D(id), Cell({"Signals.Ramp"}), D(t0), D(SampleSerial(3)), D(0), D(5)}, 2).id;
  };
  auto atTime = [&] { return Fails("readAtTime", {D(id), Cell({"Signals.Ramp"}), D(t0), S("double"), D(5)}, 2).id; };
  auto attribute = [&] {
    return Fails("readItemAttribute", {D(id), Cell({"Signals.Ramp"}), D(t0), D(t0 + 0.01), D(2), D(5)}, 2).id;
  };
  struct Row {
    const char* method;
    HRESULT hr;
    std::function<std::string()> read;
    const char* id;
  };
  const Row rows[] = {
      {"IOPCHDA_SyncRead::ReadRaw", E_FAIL, raw, "opc:hda:Zek:ReadRawFailed"},
      {"IOPCHDA_SyncRead::ReadRaw", RPC_E_SERVERFAULT, raw, "opc:hda:Zek:ServerFault"},
      {"IOPCHDA_SyncRead::ReadRaw", E_INVALIDARG, raw, "opc:hda:Zek:InvalidArgument"},
      {"IOPCHDA_SyncRead::ReadRaw", OPC_E_MAXEXCEEDED, raw, "opc:hda:Zek:MaxExceeded"},
      {"IOPCHDA_SyncRead::ReadRaw", E_NOTIMPL, raw, "opc:hda:Zek:ReadNoItems"},  // unmapped: no values
      {"IOPCHDA_SyncRead::ReadAtTime", E_NOTIMPL, atTime, "opc:hda:Zek:NotImplemented"},
      {"IOPCHDA_SyncRead::ReadAttribute", OPC_E_INVALIDHANDLE, attribute, "opc:hda:Zek:InvalidHandle"},
      {"IOPCHDA_SyncRead::ReadAttribute", E_ACCESSDENIED, attribute, "opc:hda:Zek:ReadAttributeFailed"},
      {"IOPCHDA_Server::GetItemHandles", E_FAIL, raw, "opc:hda:Zek:GetItemHandlesFailed"},
  };
  for (const Row& row : rows) {
    sim_->InjectError(row.method, row.hr, 1);
    EXPECT_EQ(row.read(), row.id) << row.method << " " << std::hex << row.hr;
  }
  EXPECT_EQ(sim_->OpenItemHandles(), 0u);
  // A rejected handle look-up makes no read call.
  EXPECT_EQ(sim_->CallCount("IOPCHDA_SyncRead::ReadRaw"), 5u);

  // After E_FAIL the reader is asked for again.
  EXPECT_EQ(atTime(), "");
  const std::size_t queries = sim_->CallCount("IOPCHDA_Server::QueryInterface");
  sim_->InjectError("IOPCHDA_SyncRead::ReadAtTime", E_FAIL, 1);
  EXPECT_EQ(atTime(), "opc:hda:Zek:ReadRawFailed");
  EXPECT_EQ(atTime(), "");
  EXPECT_EQ(sim_->CallCount("IOPCHDA_Server::QueryInterface"), queries + 1);
}

TEST_F(HdaPluginTest, Browse) {
  const double id = NewClient();
  auto top = Call("getNamespace", {D(id), S(""), D(1), D(5)});
  const vkArray_tag* t = top[0].get();
  ASSERT_GT(vkGetM(t), 2u);
  EXPECT_EQ(Text(vkGetField(t, 0, "Name")), "Signals");
  EXPECT_EQ(vkGetField(t, 0, "Nodes"), nullptr);  // not descended
  // A negative level count lists the top level as 1 does.
  for (double levels : {-1.0, -7.9, -2147483648.0}) {
    auto negative = Call("getNamespace", {D(id), S(""), D(levels), D(5)});
    ASSERT_EQ(vkGetM(negative[0].get()), vkGetM(t)) << levels;
    for (std::size_t i = 0; i < vkGetM(t); ++i) {
      EXPECT_EQ(Text(vkGetField(negative[0].get(), i, "Name")), Text(vkGetField(t, i, "Name")));
      EXPECT_EQ(vkGetField(negative[0].get(), i, "Nodes"), nullptr);
    }
  }

  auto all = Call("getNamespace", {D(id), S(""), D(0), D(5)});
  const vkArray_tag* signals = vkGetField(all[0].get(), 0, "Nodes");
  ASSERT_NE(signals, nullptr);
  EXPECT_EQ(Text(vkGetField(signals, 0, "FullyQualifiedID")), "Signals.Ramp");
  EXPECT_EQ(Text(vkGetField(signals, 0, "NodeType")), "leaf");

  sim_->AddBrowseBranch(u"Lonely");
  EXPECT_EQ(Call("getNamespace", {D(id), S("Lonely"), D(0), D(5)})[0].get(), nullptr);

  sim_->RefuseBrowseDown(u"Types", true);
  Raised refused = Fails("getNamespace", {D(id), S(""), D(0), D(5)});
  EXPECT_EQ(refused.id, "opc:hda:Zek:ChangeBrowsePositionFailed");
  EXPECT_EQ(refused.message, "Types");
  sim_->RefuseBrowseDown(u"Types", false);

  // A branch that leads back to its ancestor is listed, not walked for ever.
  sim_->AddLinkBranch(u"Signals", u"Loop", u"Signals");
  // Its ids never repeat, so the walk goes down to the depth cap: thousands
  // of calls, given a bound a loaded machine cannot reach.
  auto cyclic = Call("getNamespace", {D(id), S(""), D(0), D(120)});
  EXPECT_GT(vkGetM(cyclic[0].get()), 2u);

  sim_->InjectError("IOPCHDA_Server::CreateBrowse", E_OUTOFMEMORY, 1);
  EXPECT_EQ(Fails("getNamespace", {D(id), S(""), D(0), D(5)}).id, "opc:hda:Zek:NamespaceBrowseFailed");
  EXPECT_EQ(sim_->BrowserCount(), 0u);
}

TEST_F(HdaPluginTest, ConnectErrorsAreMapped) {
  const double id = NewClient(false);
  Raised unknown = Fails("connect", {D(id), S("localhost"), S("No.Such.Server%s"), D(5)}, 0);
  EXPECT_EQ(unknown.id, "opc:hda:Zek:ProgIDNotFound");
  EXPECT_EQ(unknown.message, "No.Such.Server%s");
  struct Row {
    HRESULT hr;
    const char* id;
    const char* message;
  };
  const Row rows[] = {
      {E_NOINTERFACE, "opc:hda:Zek:NoInterfaces", ""},
      {E_FAIL, "opc:hda:Zek:ConnectFailed", ""},
      {CLASS_E_NOAGGREGATION, "opc:hda:Zek:NoAggregation", ""},
      {REGDB_E_READREGDB, "opc:hda:Zek:RegistryReadError", ""},
      {REGDB_E_CLASSNOTREG, "opc:hda:Zek:ServerIDNotFound", "Kvsim.HdaServer.1"},
      {E_ACCESSDENIED, "opc:hda:Zek:AccessDenied", "localhost"},
      {E_OUTOFMEMORY, "opc:hda:Zek:InsufficientMemory", ""},
      {E_INVALIDARG, "opc:hda:Zek:InvalidArgument", ""},
      {RPC_S_SERVER_UNAVAILABLE, "opc:hda:Zek:RPCServerUnavailable", "localhost"},
      {static_cast<HRESULT>(0x80041234u), "opc:hda:Zek:UnhandledException", "connectClient [HR = 0x80041234]"},
      // Success without an interface.
      {CO_S_NOTALLINTERFACES, "opc:hda:Zek:ConnectFailed", ""},
  };
  for (const Row& row : rows) {
    sim_->FailActivation(row.hr, 1);
    Raised r = Fails("connect", {D(id), S("localhost"), S("Kvsim.HdaServer.1"), D(5)}, 0);
    EXPECT_EQ(r.id, row.id) << std::hex << row.hr;
    EXPECT_EQ(r.message, row.message) << std::hex << row.hr;
  }
  // Connecting again replaces the connection instead of keeping the old one.
  Call("connect", {D(id), S("localhost"), S("Kvsim.HdaServer.1"), D(5)}, 0);
  Call("readRaw", {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(SampleSerial(1)), L(false), D(5)}, 2);
  Call("connect", {D(id), S("localhost"), S("Kvsim.HdaServer.1"), D(5)}, 0);
  EXPECT_EQ(sim_->ConnectionCount(), 1u);
  Call("readRaw", {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(SampleSerial(1)), L(false), D(5)}, 2);
  Call("disconnect", {D(id)}, 0);
  EXPECT_EQ(sim_->ConnectionCount(), 0u);
  EXPECT_EQ(Fails("readRaw", {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(SampleSerial(1)), L(false), D(5)},
                  2).id,
            "opc:hda:Zek:ClientNotConnected");
}

TEST_F(HdaPluginTest, ServerListInBatchesAndEmpty) {
  const double id = NewClient(false);
  ASSERT_EQ(kvsim::InstallExtraHdaClasses(u"", 299), S_OK);
  auto many = Call("getServerList", {D(id), S(""), D(10)});
  EXPECT_EQ(vkGetM(many[0].get()), 300u);
  ASSERT_EQ(kvsim::InstallExtraHdaClasses(u"", 0), S_OK);
  kvsim::UninstallHdaServers(u"");
  auto none = Call("getServerList", {D(id), S(""), D(10)});
  EXPECT_EQ(vkGetM(none[0].get()), 0u);
  EXPECT_EQ(vkGetNumberOfFields(none[0].get()), 4);
  ASSERT_EQ(kvsim::InstallHdaServers(u""), S_OK);
  sim_ = kvsim::FindHdaSimulation(u"");

  kvsim::InjectServerListError(u"", "IOPCServerList::EnumClassesOfCategories", E_FAIL);
  EXPECT_EQ(vkGetM(Call("getServerList", {D(id), S(""), D(10)})[0].get()), 0u);
  kvsim::InjectServerListError(u"", "IOPCServerList::EnumClassesOfCategories", S_OK);
  struct Row {
    HRESULT hr;
    const char* id;
    const char* message;
  };
  const Row rows[] = {
      {E_NOINTERFACE, "opc:hda:Zek:NoInterfaces", ""},
      {E_FAIL, "opc:hda:Zek:Failed", "GetServerList"},
      {CLASS_E_NOAGGREGATION, "opc:hda:Zek:NoAggregation", ""},
      {REGDB_E_READREGDB, "opc:hda:Zek:RegistryReadError", "GetServerList"},
      {REGDB_E_CLASSNOTREG, "opc:hda:Zek:ClassNotRegistered", ""},
      {E_ACCESSDENIED, "opc:hda:Zek:AccessDenied", ""},
      {E_OUTOFMEMORY, "opc:hda:Zek:InsufficientMemory", "GetServerList"},
      {E_INVALIDARG, "opc:hda:Zek:InvalidArgument", "GetServerList"},
      {RPC_S_SERVER_UNAVAILABLE, "opc:hda:Zek:RPCServerUnavailable", ""},
      {static_cast<HRESULT>(0x8004F005u), "opc:hda:Zek:UnhandledException", "GetServerList [HR = 0x8004f005]"},
      {static_cast<HRESULT>(0x80041234u), "opc:hda:Zek:UnhandledException", "GetServerList [HR = 0x80041234]"},
  };
  for (const Row& row : rows) {
    kvsim::FailServerListActivation(u"", row.hr);
    Raised r = Fails("getServerList", {D(id), S(""), D(10)});
    EXPECT_EQ(r.id, row.id) << std::hex << row.hr;
    EXPECT_EQ(r.message, row.message);
  }
  kvsim::FailServerListActivation(u"", S_OK);
}

TEST_F(HdaPluginTest, TimeoutReplacesTheClientAndTheOldWorkerFinishes) {
  const double id = NewClient();
  sim_->BlockMethod("IOPCHDA_SyncRead::ReadRaw");
  // The replacement reconnects within the same time-out: it is short, but
  // not so short that a loaded machine misses the reconnection.
  EXPECT_EQ(Fails("readRaw", {D(id), Cell({"Signals.Ramp"}), D(HistoryStart()), D(SampleSerial(9)), L(false),
                              D(1)}, 2).id,
            "opc:hda:Zek:Timeout");
  // The replacement is connected to the same server and answers.
  EXPECT_EQ(sim_->ConnectionCount(), 2u);
  EXPECT_EQ(Fails("getStatus", {D(id), D(5)}).id, "");
  sim_->ReleaseMethod("IOPCHDA_SyncRead::ReadRaw");
  ASSERT_TRUE(sim_->WaitForCalls("IOPCHDA_SyncRead::ReadRaw", 1, 60000));
  // The old worker gave its handles back, released its server and ended.
  EXPECT_TRUE(PollUntil([&] { return sim_->ConnectionCount() == 1; }));
  EXPECT_EQ(sim_->ConnectionCount(), 1u);
  EXPECT_EQ(sim_->OpenItemHandles(), 0u);
}

TEST_F(HdaPluginTest, StaysLoadedWhileAnAbandonedWorkerRuns) {
  // A reset with no client unlocks the plug-in; the next client locks it
  // again.
  Call("reset", {}, 0);
  EXPECT_FALSE(kv::host::find_plugin("quessen")->locked());
  const std::set<long> baseline = Threads();
  const double id = NewClient();
  sim_->BlockMethod("IOPCHDA_Server::GetHistorianStatus");
  EXPECT_EQ(Fails("getStatus", {D(id), D(0.1)}).id, "opc:hda:Zek:Timeout");
  Call("reset", {}, 0);
  EXPECT_TRUE(kv::host::find_plugin("quessen")->locked());
  sim_->ReleaseMethod("IOPCHDA_Server::GetHistorianStatus");
  ASSERT_TRUE(sim_->WaitForCalls("IOPCHDA_Server::GetHistorianStatus", 1, 60000));
  // The abandoned worker ends on its own; then reset unlocks.
  EXPECT_TRUE(NoNewThreads(baseline));
  Call("reset", {}, 0);
  EXPECT_FALSE(kv::host::find_plugin("quessen")->locked());
}

TEST_F(HdaPluginTest, ProcessExitKeepsTheLibraryOfAnAbandonedWorker) {
  const std::set<long> baseline = Threads();
  const double id = NewClient();
  sim_->BlockMethod("IOPCHDA_Server::GetHistorianStatus");
  EXPECT_EQ(Fails("getStatus", {D(id), D(0.1)}).id, "opc:hda:Zek:Timeout");
  // What the host does at exit: the exit routine, then the library goes.
  // The abandoned worker still has to come back into the plug-in's code.
  kv::host::unload_all_plugins();
  sim_->ReleaseMethod("IOPCHDA_Server::GetHistorianStatus");
  ASSERT_TRUE(sim_->WaitForCalls("IOPCHDA_Server::GetHistorianStatus", 1, 60000));
  EXPECT_TRUE(NoNewThreads(baseline));
}

TEST_F(HdaPluginTest, AWorkerThatStartsTooLateEndsAndKeepsTheLibraryUntilThen) {
  Call("reset", {}, 0);
  auto plugin = kv::host::find_plugin("quessen");
  ASSERT_FALSE(plugin->locked());
  const std::set<long> baseline = Threads();
  // The system starts the worker only after "createClient" has given it up
  // (and could not post it a quit message: it had no queue yet).
  kvwin::fault::HoldThreadStarts(true);
  EXPECT_EQ(Fails("createClient").id, "opc:hda:Zek:CreateClientFailed");
  // Its code is still to run: the library must stay.
  EXPECT_TRUE(plugin->locked());
  kvwin::fault::HoldThreadStarts(false);
  // Once started it sees it was given up and ends rather than wait for a
  // message that never comes; then the plug-in unlocks.
  EXPECT_TRUE(NoNewThreads(baseline));
  Call("reset", {}, 0);
  EXPECT_FALSE(plugin->locked());
}

TEST_F(HdaPluginTest, ProcessExitResetsTheClientsLeftOpen) {
  // The host runs the exit routine from its own exit handler, after the
  // process has begun to destroy the library's statics: the routine must
  // still find the client table and the workers it let go of.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NewClient();
        NewClient(false);
        sim_->BlockMethod("IOPCHDA_Server::GetHistorianStatus");
        // Abandoned: its worker is still in the server call at exit.
        Fails("getStatus", {D(0), D(0.1)});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HdaPluginTest, ResetLeavesNoWorkerThread) {
  Call("reset", {}, 0);
  const std::set<long> baseline = Threads();
  for (int i = 0; i < 5; ++i) NewClient(i % 2 == 0);
  EXPECT_EQ(NewThreads(baseline), 5u);
  Call("reset", {}, 0);
  // Each worker has ended when reset returns; the system may take a moment
  // to take the thread off its list.
  EXPECT_TRUE(NoNewThreads(baseline));
}

TEST_F(HdaPluginTest, CtrlCReconnectsTheReplacementBeforeRaising) {
  const double id = NewClient();
  sim_->BlockMethod("IOPCHDA_Server::GetHistorianStatus");
  std::thread user([this] {
    if (sim_->WaitForBlockedCalls("IOPCHDA_Server::GetHistorianStatus", 1, 60000))
      pwInterruptState::SetInterruptPending(true);
  });
  Raised r = Fails("getStatus", {D(id), D(60)});
  user.join();
  EXPECT_EQ(r.id, "opc:hda:Zek:CtrlC");
  EXPECT_EQ(sim_->ConnectionCount(), 2u);
  sim_->ReleaseMethod("IOPCHDA_Server::GetHistorianStatus");
  EXPECT_EQ(Fails("getAggregateTypes", {D(id), D(5)}).id, "");
}

TEST_F(HdaPluginTest, ReconnectErrorsAreMapped) {
  const double id = NewClient();
  const double unconnected = NewClient(false);
  sim_->BlockMethod("IOPCHDA_Server::GetAggregates");
  struct Row {
    HRESULT hr;
    const char* id;
  };
  const Row rows[] = {
      {CO_S_NOTALLINTERFACES, "opc:hda:Zek:NotAllInterfaces"},
      {E_NOINTERFACE, "opc:hda:Zek:NoInterfaces"},
      {E_FAIL, "opc:hda:Zek:ReconnectFailed"},
      {CLASS_E_NOAGGREGATION, "opc:hda:Zek:NoAggregation"},
      {REGDB_E_READREGDB, "opc:hda:Zek:RegistryReadError"},
      {REGDB_E_CLASSNOTREG, "opc:hda:Zek:ClassNotRegistered"},
      {E_ACCESSDENIED, "opc:hda:Zek:AccessDenied"},
      {E_OUTOFMEMORY, "opc:hda:Zek:InsufficientMemory"},
      {E_INVALIDARG, "opc:hda:Zek:InvalidArgument"},
      {RPC_S_SERVER_UNAVAILABLE, "opc:hda:Zek:RPCServerUnavailable"},
      {static_cast<HRESULT>(0x80041234u), "opc:hda:Zek:UnhandledException"},
      {S_OK, "opc:hda:Zek:CtrlC"},
  };
  // The call is interrupted once it is blocked, not timed out: the
  // replacement's reconnection waits with the client's own time-out, and a
  // short one would race the reconnection on a loaded machine.
  std::size_t blocked = 0;
  auto interrupted = [&] {
    ++blocked;
    std::thread user([&] {
      if (sim_->WaitForBlockedCalls("IOPCHDA_Server::GetAggregates", blocked, 60000))
        pwInterruptState::SetInterruptPending(true);
    });
    Raised r = Fails("getAggregateTypes", {D(id), D(60)});
    user.join();
    return r;
  };
  for (const Row& row : rows) {
    if (row.hr != S_OK) sim_->FailActivation(row.hr, 1);
    EXPECT_EQ(interrupted().id, row.id) << std::hex << row.hr;
    // A failed reconnection leaves an unconnected client; connect it again.
    if (row.hr != S_OK) Call("connect", {D(id), S("localhost"), S("Kvsim.HdaServer.1"), D(5)}, 0);
  }
  // A ProgID the enumerator no longer knows is no mapped reconnection error.
  kvsim::InjectServerListError(u"", "IOPCServerList::CLSIDFromProgID", E_FAIL);
  Raised unknown = interrupted();
  kvsim::InjectServerListError(u"", "IOPCServerList::CLSIDFromProgID", S_OK);
  EXPECT_EQ(unknown.id, "opc:hda:Zek:UnhandledException");
  EXPECT_EQ(unknown.message, "abandonThreadReconnect [HR = 0x8004f005]");
  sim_->ReleaseMethod("IOPCHDA_Server::GetAggregates");
  // A client that was not connected is replaced without a connect.
  const std::size_t activations = sim_->CallCount("IOPCHDA_Server::GetHistorianStatus");
  EXPECT_EQ(Fails("getStatus", {D(unconnected), D(5)}).id, "opc:hda:Zek:ClientNotConnected");
  EXPECT_EQ(sim_->CallCount("IOPCHDA_Server::GetHistorianStatus"), activations);
}

TEST_F(HdaPluginTest, ResetDeletesEveryClient) {
  for (int i = 0; i < 3; ++i) NewClient();
  EXPECT_EQ(sim_->ConnectionCount(), 3u);
  Call("reset", {}, 0);
  EXPECT_EQ(sim_->ConnectionCount(), 0u);
  EXPECT_EQ(Fails("getStatus", {D(0), D(5)}).id, "opc:hda:Zek:InvalidClientObject");
  EXPECT_EQ(IdOf(Call("createClient")), 0);
  Call("reset", {}, 0);
  Call("reset", {}, 0);  // an empty table: nothing to do
}

}  // namespace
