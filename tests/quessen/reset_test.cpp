// "reset" when a client's worker is still busy: the plug-in's own client
// table driven directly, since through the entry point every worker in the
// table is idle between commands. The busy worker's disconnect times out;
// it is abandoned and removed (no replacement), the clients below it are
// already gone and the ones above it stay for the next "reset".
#include <gtest/gtest.h>

#include <chrono>

#include "hda_plugin.h"
#include "kv_host.h"
#include "kvsim/hda_sim.h"

using namespace quessen;

namespace {

std::string RaisedBy(void (*fn)()) {
  try {
    fn();
  } catch (const kv::host::HostError& e) {
    return e.identifier();
  }
  return "";
}

HdaClient* ConnectedClient() {
  HdaClient* client = startClient();
  EXPECT_NE(client, nullptr);
  // The worker thread starts apart; a bound far above its start-up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!client->ready() && std::chrono::steady_clock::now() < deadline) Sleep(1);
  EXPECT_TRUE(client->ready());
  const int id = addClient(client);
  Posted<ConnectRequest> request(std::make_unique<ConnectRequest>());
  request->host = u"localhost";
  request->serverId = u"Kvsim.HdaServer.1";
  postAndWait(id, client, kMsgConnect, request, "connect");
  EXPECT_EQ(request->result, S_OK);
  client->connected = client->hasServer();
  return client;
}

TEST(HdaReset, ABusyWorkerIsAbandonedAndTheRestStays) {
  ASSERT_EQ(kvsim::InstallHdaServers(u""), S_OK);
  auto sim = kvsim::FindHdaSimulation(u"");
  sim->ClearFaults();
  for (int i = 0; i < 3; ++i) ConnectedClient();
  EXPECT_EQ(sim->ConnectionCount(), 3u);

  // Client 1 is busy in a server call that does not return.
  sim->BlockMethod("IOPCHDA_Server::GetHistorianStatus");
  HdaClient* busy = clientTable()[1];
  busy->timeout = 0.1;
  auto* status = new StatusRequest;
  ASSERT_TRUE(busy->post(kMsgStatus, status));
  ASSERT_TRUE(sim->WaitForBlockedCalls("IOPCHDA_Server::GetHistorianStatus", 1, 60000));
  status->giveUp();  // the host does not wait for it

  EXPECT_EQ(RaisedBy(&resetAll), "opc:hda:Zek:Timeout");
  ASSERT_EQ(clientTable().size(), 1u);
  EXPECT_EQ(clientTable().begin()->first, 2);

  sim->ReleaseMethod("IOPCHDA_Server::GetHistorianStatus");
  EXPECT_EQ(RaisedBy(&resetAll), "");
  EXPECT_TRUE(clientTable().empty());
  // The abandoned worker finishes its call, frees its request and ends.
  EXPECT_TRUE(departedWorkersEnded(10000));
  EXPECT_EQ(sim->ConnectionCount(), 0u);
  kvsim::UninstallHdaServers(u"");
}

}  // namespace
