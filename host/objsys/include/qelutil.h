// The host's in-house framework library qelutil: critical sections, time
// stamps and the thread, event and exception bases that plug-ins build on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qelutil {

// A recursive lock: the thread that holds it may enter again; each enter is
// matched by one leave. Safe from any thread.
class QLCriticalSection {
 public:
  QLCriticalSection() = default;
  QLCriticalSection(const QLCriticalSection&) = delete;
  QLCriticalSection& operator=(const QLCriticalSection&) = delete;

  void enter() { mutex_.lock(); }
  void leave() { mutex_.unlock(); }
  // Enters when free (or already held by this thread); true when entered.
  bool tryEnter() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Scoped holder: enters in the constructor, leaves in the destructor.
class QLAutoCriticalSection {
 public:
  explicit QLAutoCriticalSection(QLCriticalSection& cs) : cs_(cs) { cs_.enter(); }
  explicit QLAutoCriticalSection(QLCriticalSection* cs) : QLAutoCriticalSection(*cs) {}
  ~QLAutoCriticalSection() { cs_.leave(); }
  QLAutoCriticalSection(const QLAutoCriticalSection&) = delete;
  QLAutoCriticalSection& operator=(const QLAutoCriticalSection&) = delete;

 private:
  QLCriticalSection& cs_;
};

// Base of the framework's exceptions: an identifier ("family:operation:reason")
// and a message. Thrown by value, caught by reference.
class QLException {
 public:
  QLException(std::string identifier, std::string message)
      : identifier_(std::move(identifier)), message_(std::move(message)) {}
  virtual ~QLException() = default;
  const std::string& getIdentifier() const noexcept { return identifier_; }
  const std::string& getMessage() const noexcept { return message_; }
  const char* what() const noexcept { return message_.c_str(); }

 private:
  std::string identifier_;
  std::string message_;
};

// A settable event (manual reset): any thread may set, reset and wait.
class IEvent {
 public:
  virtual ~IEvent() = default;
  virtual void set() = 0;
  virtual void reset() = 0;
  virtual bool isSet() const = 0;
  // Waits until set or until `seconds` passed (negative or +Inf: no limit;
  // NaN: no waiting); true when set.
  virtual bool wait(double seconds) = 0;
};

// The framework's event: IEvent over a mutex and a condition variable.
class QLEvent : public IEvent {
 public:
  explicit QLEvent(bool initiallySet = false) : set_(initiallySet) {}
  void set() override;
  void reset() override;
  bool isSet() const override;
  bool wait(double seconds) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_;
};

// A thread that runs run() once. start() launches it (again once an earlier
// run has ended); join() waits for the end. The destructor of a derived
// class must call join() (or stop()) before its own members go, since run()
// may still use them; the base destructor joins as a last resort.
// stopRequested() tells run() to finish. An exception that escapes run()
// becomes a host warning with its identifier ("Korvane:thread:failed" when
// it has none).
// The thread runs with SIGINT blocked: Ctrl-C belongs to the host's thread.
class WorkThread {
 public:
  WorkThread() = default;
  virtual ~WorkThread();
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;

  // Starts the thread; false when it already runs or could not start.
  bool start();
  // Asks run() to finish and waits for it.
  void stop();
  void join();
  bool isRunning() const { return running_.load(); }
  bool stopRequested() const { return stop_.load(); }

 protected:
  virtual void run() = 0;
  // Wakes a waitForStop() sleeper.
  void requestStop();
  // Sleeps up to `seconds` or until stop is requested; true when stop was.
  bool waitForStop(double seconds);

 private:
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A thread that calls onTimer() every period seconds until stopped (a
// period that is not positive ticks without pause; Inf never ticks).
class TimerThread : public WorkThread {
 public:
  explicit TimerThread(double periodSeconds) : period_(periodSeconds) {}
  ~TimerThread() override;
  double getPeriod() const { return period_; }

 protected:
  virtual void onTimer() = 0;

 private:
  void run() override;
  double period_;
};

namespace fcns::time {
// Now, in local time, as a serial date number (days since year 0, with the
// time of day as the fraction; 1-Jan-2000 00:00 is 730486).
double getCurrentTimestamp();
// The serial date number of a local calendar time.
double toSerialDate(int year, int month, int day, int hour, int minute, double seconds);
}  // namespace fcns::time

}  // namespace qelutil
