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
//
// A file whose writes block (a pipe nobody reads, a hung network share)
// holds nobody for long: the queue holds at most Limits::maxQueuedRecords
// records (the set that does not fit, and every set after it, is dropped,
// reported by the caller of append with the same one warning), and the
// host's wait for the writer ends on Ctrl-C or when a write has not returned
// within Limits::writeSeconds, again with that one warning. The thread is
// then left to end alone: it writes nothing more and closes the file once
// the blocked write returns.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "data_log.h"
#include "kvwin/win32.h"

class DataLogWriter {
 public:
  struct Limits {
    // Records waiting for the file at most.
    std::size_t maxQueuedRecords = 100000;
    // A write (or the close) that has not returned after this many seconds
    // is taken as hung: far above any write of one set to a working file.
    double writeSeconds = 300;
  };
  // The default limits; writeSeconds as setTestWriteSeconds last set it.
  static Limits defaultLimits();
  // A test seam: replaces the default writeSeconds with `seconds` (0
  // restores 300), so that a test gives up on a pipe nobody reads within a
  // second. Reached only through the plug-in's exported
  // velmora_SetTestLogWriteLimit. Any thread.
  static void setTestWriteSeconds(unsigned seconds);
  // True once every writer thread given up on (see wait) has ended: until
  // then such a thread may still run this library's code, so the plug-in
  // stays locked. Host thread.
  [[nodiscard]] static bool departedEnded();

  // Starts the writer of the open `file`, which it takes in every case.
  // Null when its thread cannot be created; the file is then closed.
  [[nodiscard]] static std::unique_ptr<DataLogWriter> start(std::FILE* file, Limits limits = defaultLimits());
  // Finishes and waits (see finish, wait).
  ~DataLogWriter();
  DataLogWriter(const DataLogWriter&) = delete;
  DataLogWriter& operator=(const DataLogWriter&) = delete;

  enum class Queued {
    kQueued,
    // Not queued: finish was called, or the file already lost sets and that
    // was reported.
    kDropped,
    // Not queued, the first set the file loses (the queue is full): the
    // caller issues "opc:logging:diskwritefailed" once, with no lock held.
    kDroppedReport,
  };
  // Queues a set behind those already queued. Never waits on the disk. Any
  // thread.
  [[nodiscard]] Queued append(RecordSetPtr set);
  // Asks the writer to write what is queued, close the file and end. Never
  // waits. Any thread; idempotent.
  void finish();
  // Waits until the writer has ended after finish (the file is then closed
  // and complete). Host thread only (it honours the host's interrupt). Gives
  // up when the user interrupts (the interrupt is then cleared) or a write
  // has been running for longer than Limits::writeSeconds: the file then
  // counts as failed, "opc:logging:diskwritefailed" is issued unless the
  // file's failure was reported already, and the thread ends alone. Returns
  // at once after a wait that gave up. Re-entrant: the script's SIGINT
  // handler, run by the interrupt state, may wait for this writer too (see
  // HostWait in lifetime.h); whatever that wait settled, this one then
  // returns. The caller holds the writer for the whole wait (a shared_ptr:
  // the handler may replace the group's writer).
  void wait();
  // True once the writer has ended or been given up. Any thread.
  bool settled() const;
  // True while a write (or the close) has been running for longer than
  // Limits::writeSeconds: a wait would give up at once. Any thread.
  bool stalled() const;

 private:
  struct State;
  DataLogWriter(std::shared_ptr<State> state, HANDLE thread);
  static DWORD threadMain(LPVOID param);
  static void run(State& state);
  // Stops waiting for the thread (see wait). False when the thread had
  // written everything already: nothing was given up.
  bool abandon();

  std::shared_ptr<State> state_;  // shared with the thread
  HANDLE thread_;                 // null once ended or given up; host thread only
};
