// DataLogWriter: the log file's own writing thread.
#include "log_writer.h"

#include <chrono>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "libpw.h"
#include "lifetime.h"
#include "qelzek.h"
#include "velmora_ids.h"

namespace {

using Clock = std::chrono::steady_clock;

// The default write bound in seconds; 0: 300 (see setTestWriteSeconds).
std::atomic<unsigned> g_testWriteSeconds{0};

// Handles of writer threads given up on that may not have ended yet.
std::mutex g_departedMu;
std::vector<HANDLE> g_departed;  // guarded by g_departedMu

void warnDiskWriteFailed() {
  qelzek::fcns::warn(velmora_ids::kLoggingDiskWriteFailed, velmora_texts::kDataWrittenLog, false);
}

}  // namespace

struct DataLogWriter::State {
  State(std::FILE* f, Limits l) : file(f), limits(l) {}

  std::FILE* file;  // the writer thread's alone
  const Limits limits;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<RecordSetPtr> queue;        // guarded by mu
  std::size_t queuedRecords = 0;         // guarded by mu
  bool finishing = false;                // guarded by mu
  // The file lost a set (a failed write, a full queue): no more are taken.
  bool failed = false;                   // guarded by mu
  // "opc:logging:diskwritefailed" was issued for this file.
  bool reported = false;                 // guarded by mu
  // The host stopped waiting: nothing more is written or reported.
  bool abandoned = false;                // guarded by mu
  bool done = false;                     // guarded by mu
  std::optional<Clock::time_point> busySince;  // guarded by mu; while a write or the close runs

  // Marks the file failed; true when the caller is the one to report it.
  bool fail() {
    failed = true;
    if (reported || abandoned) return false;
    reported = true;
    return true;
  }
};

DataLogWriter::Limits DataLogWriter::defaultLimits() {
  Limits limits;
  if (const unsigned seconds = g_testWriteSeconds.load()) limits.writeSeconds = seconds;
  return limits;
}

void DataLogWriter::setTestWriteSeconds(unsigned seconds) { g_testWriteSeconds.store(seconds); }

bool DataLogWriter::departedEnded() {
  std::lock_guard<std::mutex> lock(g_departedMu);
  std::erase_if(g_departed, [](HANDLE h) {
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(h);
    return true;
  });
  return g_departed.empty();
}

std::unique_ptr<DataLogWriter> DataLogWriter::start(std::FILE* file, Limits limits) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> owned(file);
  if (!file) return nullptr;
  auto state = std::make_shared<State>(file, limits);
  // The thread's own reference to the state, handed over on success.
  auto param = std::make_unique<std::shared_ptr<State>>(state);
  HANDLE thread = CreateThread(nullptr, 0, &DataLogWriter::threadMain, param.get(), 0, nullptr);
  if (!thread) return nullptr;
  param.release();
  owned.release();
  return std::unique_ptr<DataLogWriter>(new DataLogWriter(std::move(state), thread));
}

DataLogWriter::DataLogWriter(std::shared_ptr<State> state, HANDLE thread)
    : state_(std::move(state)), thread_(thread) {}

DataLogWriter::~DataLogWriter() {
  finish();
  wait();
}

DataLogWriter::Queued DataLogWriter::append(RecordSetPtr set) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.finishing || s.failed || !set) return Queued::kDropped;
    // One set always fits, however large.
    if (!s.queue.empty() && s.queuedRecords + set->size() > s.limits.maxQueuedRecords)
      return s.fail() ? Queued::kDroppedReport : Queued::kDropped;
    s.queuedRecords += set->size();
    s.queue.push_back(std::move(set));
  }
  s.wake.notify_one();
  return Queued::kQueued;
}

void DataLogWriter::finish() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->finishing = true;
  }
  state_->wake.notify_one();
}

void DataLogWriter::wait() {
  // The interrupt state may run the script's SIGINT handler, and a command
  // of the handler may wait for this same writer (the "start" of a new run
  // waits for the last run's file): what that nested wait settled is not
  // settled again, so thread_ is read afresh after each ask.
  if (!thread_) return;
  const HostWait waiting;
  while (thread_) {
    const DWORD w = WaitForSingleObject(thread_, 10);
    if (w == WAIT_OBJECT_0) {
      CloseHandle(thread_);
      thread_ = nullptr;
      return;
    }
    const bool interrupted = pwInterruptState::IsInterruptPending();
    if (!thread_) return;
    if (interrupted) {
      pwInterruptState::SetInterruptPending(false);
      // A thread that has written everything meanwhile leaves nothing for
      // the Ctrl-C to give up: it stays pending, for the call to take.
      if (!abandon()) pwInterruptState::SetInterruptPending(true);
      return;
    }
    // A handle that cannot be waited for is given up rather than spun on.
    if (w != WAIT_TIMEOUT || stalled()) break;
  }
  if (thread_) abandon();
}

bool DataLogWriter::abandon() {
  bool report = false;
  bool gaveUp = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A thread that ended meanwhile wrote the file whole.
    gaveUp = !state_->done;
    if (gaveUp) {
      report = state_->fail();
      state_->abandoned = true;
      state_->queue.clear();
      state_->queuedRecords = 0;
    }
  }
  state_->wake.notify_one();
  {
    // Kept until the thread has ended: it may still be in this library.
    std::lock_guard<std::mutex> lock(g_departedMu);
    g_departed.push_back(thread_);
  }
  thread_ = nullptr;
  if (report) warnDiskWriteFailed();
  return gaveUp;
}

bool DataLogWriter::settled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done || state_->abandoned;
}

bool DataLogWriter::stalled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->busySince) return false;
  const std::chrono::duration<double> busy = Clock::now() - *state_->busySince;
  return busy.count() > state_->limits.writeSeconds;
}

DWORD DataLogWriter::threadMain(LPVOID param) {
  const std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(param));
  run(**state);
  return 0;
}

void DataLogWriter::run(State& s) {
  for (;;) {
    RecordSetPtr set;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.wake.wait(lock, [&s] { return s.finishing || s.abandoned || !s.queue.empty(); });
      if (s.queue.empty()) break;  // finishing or given up, all written
      set = std::move(s.queue.front());
      s.queue.pop_front();
      s.queuedRecords -= set->size();
      if (s.failed) continue;  // a failed file takes no more sets
      s.busySince = Clock::now();
    }
    // The disk is written with no lock held.
    bool convFailed = false, written = false;
    try {
      written = datalog::writeBlock(s.file, *set, &convFailed);
    } catch (...) {
      // No memory for the block's text: nothing escapes this thread (that
      // would end the process); it counts as a failed write.
    }
    bool reportWrite = false, reportConversion = false;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.busySince.reset();
      // A full disk: report once and write no more; memory logging goes on.
      if (!written) reportWrite = s.fail();
      reportConversion = convFailed && !s.abandoned;
    }
    if (reportWrite) warnDiskWriteFailed();
    if (reportConversion) qelzek::fcns::warn(datalog::kConversionFailedId, datalog::kConversionFailedText, false);
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.busySince = Clock::now();  // a close can hang as a write can
  }
  const bool closed = std::fclose(s.file) == 0;
  s.file = nullptr;
  bool reportClose;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.busySince.reset();
    reportClose = !closed && !s.abandoned;
    s.done = true;
  }
  if (reportClose) qelzek::fcns::warn(velmora_ids::kStopCloseFile, velmora_texts::kLogfileClosed, false);
}
