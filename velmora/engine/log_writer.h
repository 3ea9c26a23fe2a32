// DataLogWriter: writes a logging group's record sets to its open log file
// on a thread of its own, so neither the server thread's data-change
// callback nor any request of the client waits on the disk.
//
// Sets are written whole, in the order they were appended (the callback's
// order, the same as the group's record list). A write that fails (a full
// disk) warns once, "opc:logging:diskwritefailed", and the sets after it are
// dropped; a value that cannot be converted warns "opc:fileconversion:failed"
// for its set; a file that cannot be closed warns "opc:stop:closefile".
// Warnings are issued from the writer's thread (the host takes them on its
// thread).
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "data_log.h"

class DataLogWriter {
 public:
  // Takes the open file; it is closed by the writer.
  explicit DataLogWriter(std::FILE* file);
  // Finishes and waits (see finish, wait).
  ~DataLogWriter();
  DataLogWriter(const DataLogWriter&) = delete;
  DataLogWriter& operator=(const DataLogWriter&) = delete;

  // Queues a set behind those already queued. Never waits on the disk. Any
  // thread; ignored once finish was called.
  void append(RecordSetPtr set);
  // Asks the writer to write what is queued, close the file and end. Never
  // waits. Any thread; idempotent.
  void finish();
  // Waits until the writer has ended after finish (the file is then closed
  // and complete). Not on the writer's own thread.
  void wait();
  // True once the file is closed (after finish). Any thread.
  bool done() const;

 private:
  void run();

  std::FILE* file_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<RecordSetPtr> queue_;  // guarded by mu_
  bool finishing_ = false;          // guarded by mu_
  bool done_ = false;               // guarded by mu_
  std::thread thread_;
};
