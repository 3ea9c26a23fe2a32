// Arrays across threads: only the thread running a call gets temporaries;
// other threads (a plug-in's worker) own what they create, and ownership
// changes on several threads at once stay consistent. A plug-in whose code
// runs on any thread is not unloaded. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kv_host.h"
#include "libvk.h"
#include "libzek.h"
#include "plugin.h"

using kv::host::ArrayPtr;

namespace {

std::vector<vkArray> g_from_worker;

// During the call a worker thread builds arrays while the call's thread
// makes temporaries.
extern "C" void threads_entry(int, vkArray plhs[], int, const vkArray[]) {
  std::thread worker([] {
    for (int i = 0; i < 50; ++i) {
      vkArray c = vkCreateCellMatrix(1, 1);
      vkSetCell(c, 0, vkCreateString("from the worker"));
      g_from_worker.push_back(c);
    }
  });
  for (int i = 0; i < 200; ++i) vkCreateDoubleMatrix(2, 2, vkREAL);
  worker.join();
  plhs[0] = vkCreateDoubleScalar(1);
}

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
extern "C" void serial_entry(int, vkArray plhs[], int, const vkArray[]) {
  if (g_inside.fetch_add(1) != 0) ++g_overlaps;
  for (int i = 0; i < 100; ++i) vkDestroyArray(vkCreateString("x"));
  plhs[0] = vkCreateDoubleScalar(2);
  g_inside.fetch_sub(1);
}

TEST(HostThreadsTest, WorkerThreadArraysOutliveTheCall) {
  std::size_t start = kv::host::live_arrays();
  auto p = kv::host::add_linked_plugin("threads", threads_entry);
  std::vector<ArrayPtr> out = p->call(1, 0, nullptr);
  ASSERT_EQ(g_from_worker.size(), 50u);
  EXPECT_EQ(kv::host::live_arrays(), start + 1 + 100);  // output + worker's cells and texts
  std::thread cleaner([] {
    for (vkArray a : g_from_worker) vkDestroyArray(a);
  });
  cleaner.join();
  g_from_worker.clear();
  out.clear();
  kv::host::unload_plugin("threads");
  EXPECT_EQ(kv::host::live_arrays(), start);
}

TEST(HostThreadsTest, CallsFromSeveralThreadsAreSerialised) {
  std::size_t start = kv::host::live_arrays();
  auto p = kv::host::add_linked_plugin("serial", serial_entry);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([p] {
      for (int i = 0; i < 20; ++i) {
        std::vector<ArrayPtr> out = p->call(1, 0, nullptr);
        EXPECT_EQ(vkGetScalar(out[0].get()), 2.0);
        // Host-owned arrays made here are the caller's, not the call's.
        ArrayPtr mine(vkCreateString("caller"));
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(g_overlaps, 0);
  kv::host::unload_plugin("serial");
  EXPECT_EQ(kv::host::live_arrays(), start);
}

// The host runs a plug-in's code outside its commands too (an object's
// method or property access, through a call scope of the plug-in): while
// any such scope is open, on this thread or another, and whatever scope
// runs inside it, the plug-in is in use.
TEST(HostThreadsTest, AnOpenScopeOfThePluginOutsideItsCommandsRefusesTheUnload) {
  auto p = kv::host::add_linked_plugin("scoped", serial_entry);
  const auto refused = [] {
    try {
      kv::host::unload_plugin("scoped");
    } catch (const kv::host::HostError& e) {
      return e.identifier() == "Korvane:plugin:inUse";
    }
    return false;
  };
  {
    kv::host::CallScope method(p.get());
    EXPECT_TRUE(refused());
    kv::host::CallScope host(nullptr);  // the host's own code, called by the method
    EXPECT_TRUE(refused());
  }
  std::promise<void> opened, done;
  std::thread other([&] {
    kv::host::CallScope method(p.get());
    opened.set_value();
    done.get_future().wait();
  });
  opened.get_future().wait();
  EXPECT_TRUE(refused());
  done.set_value();
  other.join();
  kv::host::unload_plugin("scoped");
  EXPECT_TRUE(p->unloaded());
}

}  // namespace
