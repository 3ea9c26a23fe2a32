// Drives the quessen plug-in through the host's loader, as the host calls
// it, against the simulated historian of this process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "kv_host.h"
#include "kvsim/da_sim.h"
#include "kvsim/hda_sim.h"
#include "libvk.h"
#include "plugin.h"

namespace hdatest {

using kv::host::ArrayPtr;

inline vkArray S(const char* text) { return vkCreateString(text); }
inline vkArray D(double v) { return vkCreateDoubleScalar(v); }
inline vkArray L(bool v) { return vkCreateLogicalScalar(v); }
inline vkArray Cell(std::initializer_list<const char*> texts) {
  vkArray c = vkCreateCellMatrix(1, texts.size());
  std::size_t i = 0;
  for (const char* t : texts) vkSetCell(c, i++, vkCreateString(t));
  return c;
}

// Polls `done` until it holds or 60 s pass (far above what any worker
// needs to end, even on a loaded machine); whether it holds.
inline bool PollUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::string Text(const vkArray_tag* a) {
  if (!a) return "(null)";
  char buf[1024];
  return vkGetString(a, buf, sizeof buf) == 0 ? std::string(buf) : "(not text)";
}

// Local serial date number of a FILETIME of the history (the test pins
// no zone; the plug-in and this use the same one).
double Serial(const FILETIME& utc);

struct Raised {
  std::string id;
  std::string message;
};

class HdaPluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Calls the plug-in with a command and further inputs (taken over).
  std::vector<ArrayPtr> Call(const char* command, std::vector<vkArray> inputs = {}, int nlhs = 1);
  // The identifier (and message) a call raises; "" when it returns.
  Raised Fails(const char* command, std::vector<vkArray> inputs = {}, int nlhs = 1);
  // A new client id, connected to the local historian unless told not to.
  double NewClient(bool connect = true);

  std::shared_ptr<kvsim::HdaSimulation> sim_;
};

}  // namespace hdatest
