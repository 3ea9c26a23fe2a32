// The server thread against the simulated DA server: start-up in every
// server state and its failures, the time-out of a hanging activation and
// the thread's own clean-up, requests served one at a time in posting order
// on the thread itself, the browse (also given up part-way), item
// properties, server information, and records left in the queue at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "kv_host.h"
#include "kvwin/fault.h"
#include "kvsim/da_sim.h"
#include "server_thread.h"

namespace {

using kvsim::DaSimulation;

std::string raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const kv::host::HostError& e) {
    return e.identifier();
  }
  return "";
}

class ServerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kvsim::InstallDaServers(u""), S_OK);
    sim = kvsim::FindDaSimulation(u"", kvsim::CLSID_SimDaServer);
    flat = kvsim::FindDaSimulation(u"", kvsim::CLSID_SimDaFlatServer);
    liveBefore = Request::liveCount();
  }
  void TearDown() override {
    sim->ClearFaults();
    flat->ClearFaults();
    kvwin::fault::FailActivationWithoutEntries(CLSID_OpcServerList, S_OK);
    if (thread) {
      if (link->post(msg::kDisconnect, 0, nullptr)) {
      }
      EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
      CloseHandle(thread);
    }
    EXPECT_EQ(Request::liveCount(), liveBefore);
    EXPECT_EQ(sim->ConnectionCount(), 0u);
    sim.reset();
    flat.reset();
    kvsim::UninstallDaServers(u"");
  }

  // Starts a server thread for `progId`; returns the raised identifier ("" on
  // success). The start record's outputs land in `started`.
  std::string start(const std::string& progId, double timeout = 60, const std::string& host = "") {
    link = std::make_shared<ServerLink>(nullptr);
    auto s = std::make_unique<StartRequest>();
    s->link = link;
    s->host = host;
    s->progId = progId;
    DWORD id = 0;
    thread = CreateThread(nullptr, 0, server_thread::run, s.get(), 0, &id);
    link->setThreadId(id);
    threadId = id;
    std::string error = raised([&] { CKvConversions::wait(s, timeout); });
    if (error.empty() && FAILED(s->hr)) error = s->error.id;
    if (s) {
      startedState = s->serverState;
      startedMask = s->missingMask;
      startedText = s->error.text;
      startedWarnings = s->warnings.size();
    }
    return error;
  }

  // Posts a record and waits; "" or the identifier raised / reported.
  template <class T>
  std::string call(UINT message, std::unique_ptr<T>& r, double timeout = 60) {
    if (!link->post(message, 0, r.get())) return "post failed";
    std::string error = raised([&] { CKvConversions::wait(r, timeout); });
    if (error.empty() && FAILED(r->hr)) error = r->error.id;
    return error;
  }

  void stop() {
    auto r = std::make_unique<ServerRequest>("opc:disconnect");
    EXPECT_EQ(call(msg::kDisconnect, r), "");
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    thread = nullptr;
  }

  std::vector<DaSimulation::Call> callsOf(const DaSimulation& s, const std::string& method) {
    std::vector<DaSimulation::Call> out;
    for (const auto& c : s.Calls())
      if (c.method == method) out.push_back(c);
    return out;
  }

  std::shared_ptr<DaSimulation> sim, flat;
  std::shared_ptr<ServerLink> link;
  HANDLE thread = nullptr;
  DWORD threadId = 0;
  DWORD startedState = 0;
  BYTE startedMask = 0;
  std::string startedText;
  std::size_t startedWarnings = 0;
  long liveBefore = 0;
};

const std::string kProgId = "Kvsim.DaServer.1";
const std::string kFlatProgId = "Kvsim.DaFlatServer.1";

TEST_F(ServerThreadTest, StartsInEveryServerState) {
  for (int state = 1; state <= 6; ++state) {
    sim->SetServerState(static_cast<OPCSERVERSTATE>(state));
    ASSERT_EQ(start(kProgId), "") << state;
    EXPECT_EQ(startedState, static_cast<DWORD>(state));
    EXPECT_EQ(startedMask, 0);
    stop();
  }
}

TEST_F(ServerThreadTest, StartUpFailuresCarryTheirIdentifiers) {
  EXPECT_EQ(start("No.Such.Server"), "opc:function:clsiderror");
  EXPECT_EQ(startedText, "OPC Server not found on host.");
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;

  sim->InjectError("IOPCServer::GetStatus", E_ACCESSDENIED);
  EXPECT_EQ(start(kProgId), "opcda:connect:servererror");
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;
  sim->ClearFaults();

  // Without IOPCServer the engine cannot work: no call through a null
  // pointer, a clean failure.
  sim->SetInterfaceResult(IID_IOPCServer, E_NOINTERFACE);
  EXPECT_EQ(start(kProgId), "opc:function:serveritf");
  EXPECT_NE(startedText.find("IOPCServer"), std::string::npos) << startedText;
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;
  sim->ClearFaults();

  sim->SetInterfaceResult(IID_IOPCCommon, E_NOINTERFACE);
  EXPECT_EQ(start(kProgId), "opc:function:serveritf");
  EXPECT_NE(startedText.find("IOPCCommon"), std::string::npos) << startedText;
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;
  sim->ClearFaults();

  // An entry that fails otherwise than E_NOINTERFACE fails the connect with
  // the ProgID, the interface's label and the code's text.
  sim->SetInterfaceResult(IID_IOPCServer, E_ACCESSDENIED);
  EXPECT_EQ(start(kProgId), "opc:function:serveritf");
  EXPECT_EQ(startedText.rfind(kProgId + " IOPCServer: ", 0), 0u) << startedText;
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;
  sim->ClearFaults();
  EXPECT_EQ(sim->ConnectionCount(), 0u);

  EXPECT_EQ(start(kProgId, 60, "no-such-host"), "opcda:connect:servererror");
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;
}

TEST_F(ServerThreadTest, WithoutAnEnumeratorTheLocalRegistryAnswers) {
  // The enumerator fails to activate with no failing entry: the ProgID is
  // looked up locally.
  kvwin::fault::FailActivationWithoutEntries(CLSID_OpcServerList, E_FAIL);
  ASSERT_EQ(start(kProgId), "");
  stop();
  EXPECT_EQ(start("No.Such.Server"), "opc:function:serveritf");
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;
}

TEST_F(ServerThreadTest, RefusedShutdownAdviseStillConnectsWithAWarning) {
  sim->RefuseAdvise(IID_IOPCShutdown, E_ACCESSDENIED);
  ASSERT_EQ(start(kProgId), "");
  // The warning travelled back in the record and was issued by the poster,
  // on this thread, after its wait.
  EXPECT_EQ(startedWarnings, 0u);
  EXPECT_EQ(kv::host::last_warning().first, "opcda:connect:shutdown");
  EXPECT_NE(kv::host::last_warning().second.find("Shutdown callback will not work"), std::string::npos);
  stop();
}

TEST_F(ServerThreadTest, AConnectThatTimesOutIsCleanedUpByTheThreadAlone) {
  sim->HangMethod("Activate", true);
  EXPECT_EQ(start(kProgId, 0.1), "opc:function:timeout");
  EXPECT_EQ(Request::liveCount(), liveBefore + 1);  // the start record, now the thread's
  sim->HangMethod("Activate", false);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;
  EXPECT_EQ(Request::liveCount(), liveBefore);
  EXPECT_EQ(sim->ConnectionCount(), 0u);
}

TEST_F(ServerThreadTest, RequestsRunOneAtATimeInPostingOrderOnTheServerThread) {
  ASSERT_EQ(start(kProgId), "");
  sim->ClearCalls();
  // Posted back to back, then waited for: the first is slow, yet the order
  // holds.
  sim->DelayMethod("IOPCCommon::SetLocaleID", 50);
  auto a = std::make_unique<ServerRequest>("opc:setserverlocaleid");
  a->locale = 2057;
  auto b = std::make_unique<ItemPropsRequest>("opc:serveritempropids");
  b->itemId = "Random.Int4";
  auto c = std::make_unique<ServerRequest>("opc:opcserverinfo");
  ASSERT_TRUE(link->post(msg::kSetLocale, 0, a.get()));
  ASSERT_TRUE(link->post(msg::kItemPropIds, 0, b.get()));
  ASSERT_TRUE(link->post(msg::kServerInfo, 0, c.get()));
  CKvConversions::wait(a, 10);
  CKvConversions::wait(b, 10);
  CKvConversions::wait(c, 10);
  EXPECT_EQ(a->hr, S_OK);
  EXPECT_EQ(b->availableIds.size(), 8u);
  EXPECT_EQ(c->serverState, "Running");
  EXPECT_EQ(c->missingMask, 0);
  std::vector<std::string> order;
  std::set<DWORD> threads;
  for (const auto& call : sim->Calls()) {
    order.push_back(call.method);
    threads.insert(call.thread);
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "IOPCCommon::SetLocaleID");
  EXPECT_EQ(order[1], "IOPCItemProperties::QueryAvailableProperties");
  EXPECT_EQ(order[2], "IOPCCommon::GetLocaleID");
  EXPECT_EQ(threads, std::set<DWORD>{threadId});
  stop();
  // Start-up and disconnect too: every call on the server thread.
  for (const auto& call : sim->Calls()) EXPECT_EQ(call.thread, threadId) << call.method;
}

TEST_F(ServerThreadTest, ServerInformationKeepsTheConnectMaskAndNeverReactivates) {
  sim->SetInterfaceResult(IID_IOPCServerPublicGroups, E_NOINTERFACE);
  sim->SetInterfaceResult(IID_IPersistFile, E_NOINTERFACE);
  ASSERT_EQ(start(kProgId), "");
  EXPECT_EQ(startedMask, 0xC0);
  sim->ClearCalls();
  auto r = std::make_unique<ServerRequest>("opc:opcserverinfo");
  ASSERT_EQ(call(msg::kServerInfo, r), "");
  EXPECT_EQ(r->missingMask, 0xC0);
  EXPECT_TRUE(r->publicGroups.empty());
  EXPECT_TRUE(callsOf(*sim, "Activate").empty());
  EXPECT_EQ(sim->ConnectionCount(), 1u);
  stop();
}

TEST_F(ServerThreadTest, BrowsesHierarchicallyWithDepthStartAndFilters) {
  ASSERT_EQ(start(kProgId), "");
  auto browse = [&](NamespaceBrowseOptions o) {
    auto r = std::make_unique<NamespaceRequest>();
    r->options = o;
    EXPECT_EQ(call(msg::kNamespace, r), "");
    return r;
  };
  NamespaceBrowseOptions o;
  o.depth = 1;
  auto top = browse(o);
  ASSERT_FALSE(top->root.children.empty());
  for (const auto& n : top->root.children) EXPECT_TRUE(n->children.empty()) << n->name;

  o.depth = INFINITY;
  o.startItemId = "Deep";
  auto deep = browse(o);
  const NamespaceNode* n = &deep->root;
  int levels = 0;
  while (!n->children.empty() && n->children[0]->kind == NamespaceNode::kBranch) {
    n = n->children[0].get();
    ++levels;
  }
  EXPECT_EQ(levels, 8);
  ASSERT_EQ(n->children.size(), 1u);
  EXPECT_EQ(n->children[0]->kind, NamespaceNode::kLeaf);
  EXPECT_EQ(n->children[0]->itemId.substr(0, 5), "Deep.");

  o = NamespaceBrowseOptions{};
  o.startItemId = "Registers";
  o.dataType = VT_R8;
  auto doubles = browse(o);
  ASSERT_EQ(doubles->root.children.size(), 1u);
  EXPECT_EQ(doubles->root.children[0]->itemId, "Registers.Real8");

  o.dataType = VT_EMPTY;
  o.filter = "Int*";
  auto ints = browse(o);
  EXPECT_EQ(ints->root.children.size(), 4u);

  auto bad = std::make_unique<NamespaceRequest>();
  bad->options.startItemId = "No.Such.Branch";
  EXPECT_EQ(call(msg::kNamespace, bad), "opc:getnamespace:startitemidNotFound");

  // A server that refuses an empty start is browsed from where it is.
  sim->RejectBrowseToRoot(true);
  auto fromHere = browse(NamespaceBrowseOptions{});
  EXPECT_FALSE(fromHere->root.children.empty());
  stop();
}

TEST_F(ServerThreadTest, BrowsesAFlatServerAndRefusesAStartThere) {
  ASSERT_EQ(start(kFlatProgId), "");
  auto r = std::make_unique<NamespaceRequest>();
  ASSERT_EQ(call(msg::kNamespace, r), "");
  ASSERT_GT(r->root.children.size(), 50u);
  for (const auto& n : r->root.children) EXPECT_EQ(n->kind, NamespaceNode::kLeaf);
  auto s = std::make_unique<NamespaceRequest>();
  s->options.startItemId = "Random";
  EXPECT_EQ(call(msg::kNamespace, s), "opc:getnamespace:startitemidNotSupported");
  stop();
}

TEST_F(ServerThreadTest, AGivenUpBrowseStopsWithinOneServerCall) {
  ASSERT_EQ(start(kProgId), "");
  // Each name costs 20 ms: the whole tree would take many seconds.
  sim->DelayMethod("IOPCBrowseServerAddressSpace::GetItemID", 20);
  auto r = std::make_unique<NamespaceRequest>();
  EXPECT_EQ(call(msg::kNamespace, r, 0.1), "opc:function:timeout");
  sim->ClearCalls();
  // The next request is served as soon as the browse notices: at most one
  // more name is asked for after the give-up.
  auto next = std::make_unique<ItemPropsRequest>("opc:serveritempropids");
  next->itemId = "Random.Int4";
  ASSERT_EQ(call(msg::kItemPropIds, next), "");
  EXPECT_LE(callsOf(*sim, "IOPCBrowseServerAddressSpace::GetItemID").size(), 2u);
  stop();
}

TEST_F(ServerThreadTest, ItemPropertiesCarryOneEntryPerRequestedId) {
  ASSERT_EQ(start(kProgId), "");
  auto r = std::make_unique<ItemPropsRequest>("opc:serveritemprops");
  r->itemId = "Registers.Real8";
  r->requested = {1, 99, 6};
  ASSERT_EQ(call(msg::kItemProps, r), "");
  EXPECT_EQ(r->values.size(), 3u);
  EXPECT_EQ(r->valueErrors.size(), 3u);
  EXPECT_EQ(r->propItemIds.size(), 3u);
  EXPECT_EQ(r->itemIdErrors.size(), 3u);
  EXPECT_TRUE(FAILED(r->valueErrors[1]));
  EXPECT_EQ(r->values[2].vt, VT_R4);

  auto unknown = std::make_unique<ItemPropsRequest>("opc:serveritempropids");
  unknown->itemId = "No.Such.Item";
  EXPECT_EQ(call(msg::kItemPropIds, unknown), "opc:serveritempropids:servererror");
  auto branch = std::make_unique<ItemPropsRequest>("opc:serveritempropids");
  branch->itemId = "Random";  // a branch: valid, without properties
  EXPECT_EQ(call(msg::kItemPropIds, branch), "opc:serveritempropids:servererror");
  EXPECT_EQ(branch->hr, OPC_E_INVALIDITEMID);
  stop();
}

TEST_F(ServerThreadTest, RecordsLeftInTheQueueAtTheEndAreAnswered) {
  ASSERT_EQ(start(kProgId), "");
  sim->HangMethod("IOPCCommon::SetLocaleID", true);
  auto busy = std::make_unique<ServerRequest>("opc:setserverlocaleid");
  busy->locale = 1033;
  EXPECT_EQ(call(msg::kSetLocale, busy, 0.05), "opc:function:timeout");  // given up
  auto bye = std::make_unique<ServerRequest>("opc:disconnect");
  ASSERT_TRUE(link->post(msg::kDisconnect, 0, bye.get()));
  auto late = std::make_unique<ItemPropsRequest>("opc:serveritempropids");
  late->itemId = "Random.Int4";
  ASSERT_TRUE(link->post(msg::kItemPropIds, 0, late.get()));
  auto abandoned = new ItemPropsRequest("opc:serveritempropids");
  abandoned->itemId = "Random.Int4";
  ASSERT_TRUE(link->post(msg::kItemPropIds, 0, abandoned));
  EXPECT_FALSE(abandoned->giveUp());  // its poster gave up: the thread frees it
  sim->HangMethod("IOPCCommon::SetLocaleID", false);
  CKvConversions::wait(bye, 10);
  CKvConversions::wait(late, 10);
  EXPECT_EQ(late->hr, RPC_E_DISCONNECTED);
  EXPECT_EQ(late->error.id, "opc:serveritempropids:servererror");
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  thread = nullptr;
  // Posts to an ended thread fail at once, so nothing waits for ever.
  auto after = std::make_unique<ServerRequest>("opc:opcserverinfo");
  EXPECT_FALSE(link->post(msg::kServerInfo, 0, after.get()));
}

}  // namespace
