// DataLogWriter: the log file's own writing thread.
#include "log_writer.h"

#include "qelzek.h"
#include "velmora_ids.h"

DataLogWriter::DataLogWriter(std::FILE* file) : file_(file), thread_([this] { run(); }) {}

DataLogWriter::~DataLogWriter() {
  finish();
  wait();
}

void DataLogWriter::append(RecordSetPtr set) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finishing_) return;
    queue_.push_back(std::move(set));
  }
  wake_.notify_one();
}

void DataLogWriter::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finishing_ = true;
  }
  wake_.notify_one();
}

void DataLogWriter::wait() {
  if (thread_.joinable()) thread_.join();
}

bool DataLogWriter::done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

void DataLogWriter::run() {
  bool diskFailed = false;
  for (;;) {
    RecordSetPtr set;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
      if (queue_.empty()) break;  // finishing, all written
      set = std::move(queue_.front());
      queue_.pop_front();
    }
    // The disk is written with no lock held.
    if (diskFailed || !set) continue;
    bool convFailed = false, written = false;
    try {
      written = datalog::writeBlock(file_, *set, &convFailed);
    } catch (...) {
      // No memory for the block's text: nothing escapes this thread (that
      // would end the process); it counts as a failed write.
    }
    if (!written) {
      // A full disk: warn once and write no more; memory logging goes on.
      diskFailed = true;
      qelzek::fcns::warn(velmora_ids::kLoggingDiskWriteFailed,
                         velmora_texts::kDataWrittenLog, false);
    }
    if (convFailed) qelzek::fcns::warn(datalog::kConversionFailedId, datalog::kConversionFailedText, false);
  }
  if (std::fclose(file_) != 0) qelzek::fcns::warn(velmora_ids::kStopCloseFile, velmora_texts::kLogfileClosed, false);
  file_ = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
}
