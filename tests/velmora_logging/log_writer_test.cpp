// The log file's writer thread: every queued set reaches the file whole and
// in order, also when the writer is only destroyed; a full disk warns once
// and the writer still drains its queue and ends; a file whose writes block
// neither holds a wait for longer than its bound or past Ctrl-C nor grows
// the queue without bound; a thread that cannot be made closes the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "converter.h"
#include "data_log.h"
#include "kv_host.h"
#include "kvwin/fault.h"
#include "libpw.h"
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

// A file name in the temporary folder that no other process uses: ctest runs
// the cases of this binary as processes of their own, side by side, and the
// sanitizer builds' runs of it may overlap.
std::string tempPath(const std::string& name) {
  return testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

// Clears a Ctrl-C the test left pending, also when an assertion ends it
// early, so that no later case of the binary meets it.
struct InterruptReset {
  ~InterruptReset() { pwInterruptState::SetInterruptPending(false); }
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
    const std::string path = tempPath("writer_order.olf");
    Warnings warnings;
    {
      auto writer = DataLogWriter::start(std::fopen(path.c_str(), "w"));
      ASSERT_NE(writer, nullptr);
      for (int i = 0; i < kSets; ++i) ASSERT_EQ(writer->append(numbered(i)), DataLogWriter::Queued::kQueued);
      if (explicitFinish) {
        writer->finish();
        writer->finish();
        EXPECT_EQ(writer->append(numbered(kSets)), DataLogWriter::Queued::kDropped);
        writer->wait();
        EXPECT_TRUE(writer->settled());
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
  auto writer = DataLogWriter::start(full);
  ASSERT_NE(writer, nullptr);
  for (int i = 0; i < 50; ++i) (void)writer->append(numbered(i));
  writer->finish();
  writer->wait();
  EXPECT_TRUE(writer->settled());
  const std::vector<std::string> ids = warnings.taken();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), std::string(velmora_ids::kLoggingDiskWriteFailed)), 1) << ids.size();
}

// A named pipe that nobody reads: a write to it blocks once it holds 4096
// bytes.
struct HeldPipe {
  HeldPipe() {
    std::remove(path.c_str());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // the writer's open then does not wait
    EXPECT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);
  }
  ~HeldPipe() {
    close(reader);
    std::remove(path.c_str());
  }
  std::FILE* file() const { return std::fopen(path.c_str(), "w"); }
  // Reads until every writer has closed the pipe: a writer given up on ends.
  void drainToEnd() const {
    fcntl(reader, F_SETFL, 0);
    char buf[65536];
    while (read(reader, buf, sizeof buf) > 0) {
    }
  }
  const std::string path = tempPath("held_pipe.olf");
  int reader = -1;
};

// Appends up to `sets` sets until the writer is held in a write for longer
// than its bound.
bool fillUntilStalled(DataLogWriter& writer, int sets = 400) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; !writer.stalled(); ++i) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (i < sets) (void)writer.append(numbered(i));
    std::this_thread::yield();
  }
  return true;
}

long diskWriteWarnings(Warnings& warnings) {
  const std::vector<std::string> ids = warnings.taken();
  return std::count(ids.begin(), ids.end(), std::string(velmora_ids::kLoggingDiskWriteFailed));
}

TEST(DataLogWriter, AWaitForAHeldWriteEndsOnItsBoundOrCtrlCWithOneWarning) {
  InterruptReset interruptReset;
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "ctrl-c" : "bound");
    HeldPipe pipe;
    Warnings warnings;
    {
      DataLogWriter::Limits limits;
      limits.writeSeconds = interrupt ? 3600 : 0.2;
      auto writer = DataLogWriter::start(pipe.file(), limits);
      ASSERT_NE(writer, nullptr);
      if (interrupt) {
        for (int i = 0; i < 400; ++i) (void)writer->append(numbered(i));
        pwInterruptState::SetInterruptPending(true);
      } else {
        ASSERT_TRUE(fillUntilStalled(*writer));
      }
      writer->finish();
      writer->wait();
      EXPECT_FALSE(pwInterruptState::IsInterruptPending());
      EXPECT_TRUE(writer->settled());
      EXPECT_EQ(writer->append(numbered(0)), DataLogWriter::Queued::kDropped);
      writer->wait();  // given up: returns at once
    }
    EXPECT_EQ(diskWriteWarnings(warnings), 1);
    // The thread, left alone, ends once its write returns, and reports
    // nothing more.
    pipe.drainToEnd();
    EXPECT_EQ(diskWriteWarnings(warnings), 1);
  }
}

// A Ctrl-C that comes once the writer has written everything gives nothing
// up: no warning, and the Ctrl-C stays pending for the call to take.
TEST(DataLogWriter, ACtrlCAfterTheLastWriteStaysPending) {
  InterruptReset interruptReset;
  static HeldPipe* pipe = nullptr;
  static DataLogWriter* asked = nullptr;
  HeldPipe held;
  Warnings warnings;
  auto writer = DataLogWriter::start(held.file());
  ASSERT_NE(writer, nullptr);
  for (int i = 0; i < 400; ++i) (void)writer->append(numbered(i));
  writer->finish();
  pipe = &held;
  asked = writer.get();
  // Asked between wait slices: the writer is let go and ends, then the
  // Ctrl-C comes.
  pwInterruptState::SetPoller([] {
    DataLogWriter* writer = std::exchange(asked, nullptr);
    if (writer == nullptr) return;
    pipe->drainToEnd();
    while (!writer->settled()) std::this_thread::yield();
    pwInterruptState::SetInterruptPending(true);
  });
  writer->wait();
  pwInterruptState::SetPoller(nullptr);
  EXPECT_EQ(asked, nullptr);
  EXPECT_TRUE(pwInterruptState::IsInterruptPending());
  EXPECT_EQ(diskWriteWarnings(warnings), 0);
}

TEST(DataLogWriter, AFullQueueDropsTheSetsBeyondItWithOneReport) {
  HeldPipe pipe;
  Warnings warnings;
  DataLogWriter::Limits limits;
  limits.maxQueuedRecords = 10;
  limits.writeSeconds = 0.2;
  auto writer = DataLogWriter::start(pipe.file(), limits);
  ASSERT_NE(writer, nullptr);
  // One set larger than the pipe holds the writer in its write.
  ASSERT_EQ(writer->append(set(record("Big", text(std::u16string(20000, u'x')), kMarch15))),
            DataLogWriter::Queued::kQueued);
  ASSERT_TRUE(fillUntilStalled(*writer, 0));
  std::vector<DataLogWriter::Queued> results;
  for (int i = 0; i < 30; ++i) results.push_back(writer->append(numbered(i)));
  using Q = DataLogWriter::Queued;
  EXPECT_EQ(std::count(results.begin(), results.begin() + 10, Q::kQueued), 10);
  EXPECT_EQ(results[10], Q::kDroppedReport);
  EXPECT_EQ(std::count(results.begin() + 11, results.end(), Q::kDropped), 19);
  writer->finish();
  writer->wait();
  // The caller of append reports the loss; the writer adds no second one.
  EXPECT_EQ(diskWriteWarnings(warnings), 0);
  writer.reset();
  pipe.drainToEnd();
}

TEST(DataLogWriter, AThreadThatCannotBeMadeClosesTheFile) {
  const std::string path = tempPath("no_thread.olf");
  auto fdsTo = [&path] {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
    }
    return n;
  };
  kvwin::fault::FailThreadCreations(1);
  auto writer = DataLogWriter::start(std::fopen(path.c_str(), "w"));
  kvwin::fault::FailThreadCreations(0);
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(fdsTo(), 0);
  std::remove(path.c_str());
}

}  // namespace
