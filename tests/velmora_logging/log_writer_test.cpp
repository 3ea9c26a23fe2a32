// The log file's writer thread: every queued set reaches the file whole and
// in order, also when the writer is only destroyed; a full disk warns once
// and the writer still drains its queue and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "converter.h"
#include "data_log.h"
#include "kv_host.h"
#include "log_writer.h"
#include "test_values.h"
#include "velmora_ids.h"

namespace {

using namespace logtest;

const double kMarch15 = CConverter::dateToSerial(2024, 3, 15, 14, 30, 5.25);

// Collects the host warnings (issued on the writer's thread).
struct Warnings {
  Warnings() {
    kv::host::set_warning_sink([this](const std::string& id, const std::string&) {
      std::lock_guard<std::mutex> lock(mu);
      ids.push_back(id);
    });
  }
  ~Warnings() { kv::host::set_warning_sink(nullptr); }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<std::string> ids;
};

RecordSetPtr numbered(int n) {
  // Appended, not "I" + text: GCC 12 warns falsely (-Wrestrict) on that form.
  std::string id = "I";
  id += std::to_string(n);
  return set(record(id, scalar<LONG>(VT_I4, n), kMarch15));
}

std::vector<std::string> itemIdsIn(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  datalog::ReadResult result = datalog::read(f, {});
  std::fclose(f);
  std::vector<std::string> ids;
  for (const auto& s : result.sets)
    for (const auto& r : *s) ids.push_back(r->itemId);
  return ids;
}

TEST(DataLogWriter, WritesEverySetInOrderHoweverItEnds) {
  constexpr int kSets = 2000;
  std::vector<std::string> expected;
  for (int i = 0; i < kSets; ++i) expected.push_back(std::string("I").append(std::to_string(i)));
  // Ended by finish and wait, then by the destructor alone; sets queued
  // after finish are not written.
  for (bool explicitFinish : {true, false}) {
    SCOPED_TRACE(explicitFinish ? "finish" : "destructor");
    const std::string path = testing::TempDir() + "writer_order.olf";
    Warnings warnings;
    {
      DataLogWriter writer(std::fopen(path.c_str(), "w"));
      for (int i = 0; i < kSets; ++i) writer.append(numbered(i));
      if (explicitFinish) {
        writer.finish();
        writer.finish();
        writer.append(numbered(kSets));
        writer.wait();
        EXPECT_TRUE(writer.done());
      }
    }
    EXPECT_EQ(itemIdsIn(path), expected);
    EXPECT_TRUE(warnings.taken().empty());
    std::remove(path.c_str());
  }
}

TEST(DataLogWriter, AFullDiskWarnsOnceAndTheWriterStillEnds) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  Warnings warnings;
  DataLogWriter writer(full);
  for (int i = 0; i < 50; ++i) writer.append(numbered(i));
  writer.finish();
  writer.wait();
  EXPECT_TRUE(writer.done());
  const std::vector<std::string> ids = warnings.taken();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), std::string(velmora_ids::kLoggingDiskWriteFailed)), 1) << ids.size();
}

}  // namespace
