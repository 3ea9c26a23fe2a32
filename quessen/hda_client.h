// HdaClient: one connection to one OPC HDA server, served by its own worker
// thread. The worker is a single-threaded COM apartment and makes every COM
// call to the server; the host thread hands it one request at a time as a
// thread message and waits for the client's completion signal.
//
// Threads and ownership:
// - Host thread: the public fields, posting, and the end of the object's
//   life (release()). It reads the server-present flag only between
//   requests.
// - Worker thread: the COM interfaces (server, synchronous reader), the
//   requests while it serves them. On the quit message it releases its
//   interfaces and leaves its apartment itself.
// - The object is freed by whichever side lets go of it last: release() on
//   the host after the quit message was posted, or the worker when its loop
//   ends. A worker that hangs in a server call therefore keeps its object
//   (and frees it when the call returns); the host never frees it under it
//   and never kills a thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "hda_requests.h"
#include "opchda.h"

namespace quessen {

// The client's "done" flag: set by the worker after each request, tested
// and cleared by the host's wait, reset by the host before every post.
class CompletionSignal {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = false;
  }
  bool testAndClearDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = done_;
    done_ = false;
    return was;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

// A thread running the object's run().
class cThread {
 public:
  cThread() = default;
  virtual ~cThread();
  cThread(const cThread&) = delete;
  cThread& operator=(const cThread&) = delete;

  // Starts the thread; false (thread id 0) when the system refuses one.
  [[nodiscard]] bool start();
  DWORD threadId() const { return threadId_; }
  // Waits at most `ms` for the thread to end; true when it has ended.
  bool join(DWORD ms);

 protected:
  virtual DWORD run() { return 0; }
  HANDLE handle_ = nullptr;
  DWORD threadId_ = 0;

 private:
  static DWORD threadProc(LPVOID param);
};

class HdaClient : public cThread {
 public:
  HdaClient() = default;
  ~HdaClient() override;

  // ---- Host thread -----------------------------------------------------------
  double timeout = 60.0;  // seconds
  std::u16string host = u"localhost";
  std::u16string serverId = u"OPC_SERVER";
  bool connected = false;
  CompletionSignal signal;
  // Waits in progress for this client's worker. The host runs its own
  // event handlers inside a wait, and one of them may call the plug-in
  // again; such a nested command must leave this client alone.
  int waits = 0;

  // True once the worker's message queue exists and its loop runs.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  // True once the host has stopped waiting for this worker; the worker then
  // ends after its current request, whether or not its quit message could
  // be queued.
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
  void markAbandoned() { abandoned_.store(true, std::memory_order_release); }
  // Whether the worker holds a server interface (read between requests).
  bool hasServer() const { return serverPresent_.load(std::memory_order_acquire); }

  // Posts a message. While the worker has no queue yet the post is retried
  // every millisecond for up to `retryMs` (as long as the thread runs).
  // False when the message could not be posted; the request then stays the
  // caller's.
  [[nodiscard]] bool post(UINT message, HdaRequest* request, DWORD retryMs = 5000);

  // Ends the host's use of the object: waits up to `joinMs` for the worker
  // to end (after the quit message was posted) and lets go of the object;
  // it is freed now, or by the worker when its loop ends. The thread handle
  // is closed once the worker is seen to have ended; until then it is kept
  // for departedWorkersEnded. The caller must not touch the object
  // afterwards.
  void release(DWORD joinMs);

 protected:
  DWORD run() override;

 private:
  void serve(const MSG& msg);
  void quit();
  HRESULT connectServer(ConnectRequest& r);
  void disconnectServer();
  HRESULT getServerList(ServerListRequest& r);
  HRESULT getHistorianStatus(StatusRequest& r);
  HRESULT getItemAttributes(AttributesRequest& r);
  HRESULT getAggregates(AggregatesRequest& r);
  HRESULT browseNamespace(BrowseRequest& r);
  HRESULT browseBranch(BrowseNode& node, int level, BrowseRequest& r, IOPCHDA_Browser* browser,
                       std::vector<std::u16string>& path);
  HRESULT ensureReader();
  void dropReader();
  void readRaw(ReadRawRequest& r);
  void readAtTime(ReadAtTimeRequest& r);
  void readProcessed(ReadProcessedRequest& r);
  void readModified(ReadModifiedRequest& r);
  void readAttribute(ReadAttributeRequest& r);
  template <class Read>
  void withItemHandles(ReadRequestBase& r, Read read);

  // Worker thread only.
  IOPCHDA_Server* server_ = nullptr;
  IOPCHDA_SyncRead* reader_ = nullptr;

  std::atomic<bool> ready_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> serverPresent_{false};
  // Who has let go of the object: kWorkerDone, kHostDone.
  std::atomic<int> letGo_{0};
};

// Host thread only. True once every worker that the host let go of before
// it ended (abandoned, or not ended within its release's wait) has ended,
// so that none can still run this library's code; waits at most `waitMs`
// for them. Workers of clients still in use are not counted.
[[nodiscard]] bool departedWorkersEnded(DWORD waitMs);

// The most levels a browse descends, whatever the levels asked for.
inline constexpr int kMaxBrowseDepth = 256;

}  // namespace quessen
