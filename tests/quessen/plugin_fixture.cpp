#include "plugin_fixture.h"

#include "hda_time.h"
#include "libpw.h"

namespace hdatest {

double Serial(const FILETIME& utc) { return quessen::utcFileTimeToLocalSerial(utc); }

void HdaPluginTest::SetUp() {
  ASSERT_EQ(kvsim::InstallHdaServers(u""), S_OK);
  sim_ = kvsim::FindHdaSimulation(u"");
  ASSERT_TRUE(sim_);
  sim_->ClearFaults();
  sim_->ClearCallLog();
  sim_->ResetBrowseTree();
  sim_->ResetCounters();
}

void HdaPluginTest::TearDown() {
  // Blocked calls go first, so that "reset" ends every worker. A worker a
  // test abandoned ends on its own once its call returns; the plug-in stays
  // locked until then, and the test waits for it rather than leave it
  // running into the process's exit.
  sim_->ClearFaults();
  Call("reset");
  auto locked = [] {
    auto p = kv::host::find_plugin("quessen");
    return p && p->locked();
  };
  EXPECT_TRUE(PollUntil([&] {
    if (!locked()) return true;
    Call("reset");
    return false;
  }));
  EXPECT_FALSE(locked());
  pwInterruptState::SetInterruptPending(false);
  // Texts taken from the inputs are freed also when a command raises.
  EXPECT_EQ(kv::host::live_blocks(), 0u);
}

std::vector<ArrayPtr> HdaPluginTest::Call(const char* command, std::vector<vkArray> inputs, int nlhs) {
  std::vector<ArrayPtr> owned;
  owned.emplace_back(vkCreateString(command));
  for (vkArray a : inputs) owned.emplace_back(a);
  std::vector<vkArray> in;
  for (auto& a : owned) in.push_back(a.get());
  return kv::host::load_plugin("quessen")->call(nlhs, static_cast<int>(in.size()), in.data());
}

Raised HdaPluginTest::Fails(const char* command, std::vector<vkArray> inputs, int nlhs) {
  try {
    Call(command, std::move(inputs), nlhs);
  } catch (const kv::host::HostError& e) {
    return {e.identifier(), e.what()};
  }
  return {"", ""};
}

double HdaPluginTest::NewClient(bool connect) {
  auto out = Call("createClient");
  const double id = static_cast<double>(*static_cast<long long*>(vkGetData(out[0].get())));
  if (connect) Call("connect", {D(id), S("localhost"), S("Kvsim.HdaServer.1"), D(10)}, 0);
  return id;
}

}  // namespace hdatest
