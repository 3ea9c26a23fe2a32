// Lifetime: tells engine code that runs a user's callback on the host thread
// whether the object it works for still exists once the callback returns.
//
// A Start or Stop callback runs inside the operation that raised it (stop,
// the disconnect clean-up, a group's destruction) and may do anything a user
// may do, "reset" included, which destroys every client with its groups and
// items at once. The operation watches each object it still needs before
// the callback and touches none whose watch has ended afterwards.
//
// Host thread only: the objects are created and destroyed there.
#pragma once

#include <atomic>
#include <memory>

class Lifetime {
 public:
  class Watch {
   public:
    // True once the watched object has been destroyed.
    [[nodiscard]] bool ended() const { return token_.expired(); }

   private:
    friend class Lifetime;
    explicit Watch(const std::shared_ptr<const char>& token) : token_(token) {}
    std::weak_ptr<const char> token_;
  };

  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  // A watch that ends when this Lifetime (a member of the watched object) is
  // destroyed.
  [[nodiscard]] Watch watch() const { return Watch(token_); }

 private:
  std::shared_ptr<const char> token_ = std::make_shared<const char>('\0');
};

// HostWait: marks a wait of the host thread that asks the host's interrupt
// state (a request to the server, a disconnect's wait for its thread, the
// log file writer's wait).
//
// Asking the interrupt state runs the script's SIGINT handler, which may
// call any command of this plug-in before the wait goes on. The rule for
// what such a handler may do to the objects a waiting call works on:
//   - the state the wait reads after the handler returns is held by the
//     wait itself (the request record, the log file writer through its
//     shared_ptr), so "start", "stop", "disconnect", "additem",
//     "clonegroup" or a new LogFileName change the object and the waiting
//     call then ends on what it finds;
//   - a deletion of a client, group or item waits for the end of the host
//     call that uses the object (the host's object system defers it), also
//     this plug-in's own deletion of an item the server refuses when a
//     handler's connect puts the groups back on the server. A wait in the
//     destructor of an object the script deletes runs outside every host
//     call, where the handler's deletions take effect at once: such a wait
//     (an item's or a group's removal from the server) touches nothing but
//     its request record afterwards;
//   - "reset", which destroys every object at once and cannot wait, fails
//     with "opc:reset:busy" while any wait of this kind is in progress.
// What the handler does came after the waiting call began, and stands: a
// waiting call that finds its work taken over or reversed by the handler
// ends at once, without undoing it or touching what the handler replaced,
// and the events come in the order things happened:
//   - a start inside a stop's wait for its file waits for that file, raises
//     the stop's Stop event, then its own Start: the group logs; the stop
//     ends there (a start also raises the queued Stop of a run the server
//     thread ended at RecordsToAcquire first, see CGroup::startLogging);
//   - a stop (or a disconnect) inside a start's wait for the last run's
//     file ends the start before it logs; a start there takes it over;
//   - a disconnect inside a connect's wait for its server ends the connect
//     without connecting; a connect there takes it over;
//   - a connect inside a disconnect completes that disconnect, then
//     connects anew: the client stays connected; a disconnect there takes
//     it over.
//
// The waits of a group for its records (wait, getdata) are not of this
// kind: they run the host's event loop, whose callbacks and the handler
// may do anything, "reset" included; the loop notices the group's end.
//
// Host thread only; the counts are atomic for the test seams
// velmora_HostWaitsInProgress and velmora_HostWaitsBegun, read from other
// threads.
class HostWait {
 public:
  HostWait() {
    count_.fetch_add(1, std::memory_order_relaxed);
    begun_.fetch_add(1, std::memory_order_relaxed);
  }
  ~HostWait() { count_.fetch_sub(1, std::memory_order_relaxed); }
  HostWait(const HostWait&) = delete;
  HostWait& operator=(const HostWait&) = delete;

  // True while a wait of this kind runs on the host thread.
  [[nodiscard]] static bool any() { return inProgress() > 0; }
  // The number of such waits on the host thread's stack now. Any thread.
  [[nodiscard]] static int inProgress() { return count_.load(std::memory_order_relaxed); }
  // The number of such waits begun in the process so far. Any thread.
  [[nodiscard]] static long long begun() { return begun_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<int> count_{0};
  static inline std::atomic<long long> begun_{0};
};
