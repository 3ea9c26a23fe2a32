// qelutil: events, thread bases and local time stamps.
#include "qelutil.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>

#include "internal.h"
#include "kv_host.h"
#include "ryx.h"

namespace qelutil {

namespace {
// NaN and negative times are no time; very long ones (Inf included) are
// capped at about three years, which no clock arithmetic overflows.
std::chrono::steady_clock::duration toDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
  if (seconds > 1e8) seconds = 1e8;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

void QLEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void QLEvent::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool QLEvent::isSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool QLEvent::wait(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (seconds < 0 || seconds == INFINITY) {
    cv_.wait(lock, [this] { return set_; });
    return true;
  }
  return cv_.wait_for(lock, toDuration(seconds), [this] { return set_; });
}

WorkThread::~WorkThread() { stop(); }

namespace {
// What escaped a thread's run(): an exception thrown out of a thread would
// end the process, so it becomes a warning for the host instead.
std::pair<std::string, std::string> escapedFailure() {
  try {
    throw;
  } catch (const QLException& e) {
    return {e.getIdentifier(), e.getMessage()};
  } catch (const kv::host::HostError& e) {
    return {e.identifier(), e.what()};
  } catch (ryx::Exception* e) {
    std::pair<std::string, std::string> r{e->getIdentifier(), e->getTempStaticMessage()};
    delete e;
    return r;
  } catch (const std::exception& e) {
    return {"Korvane:thread:failed", e.what()};
  } catch (...) {
    return {"Korvane:thread:failed", "unknown failure"};
  }
}

// Blocks SIGINT on the calling thread while it lives, then restores the
// thread's mask. A thread created meanwhile inherits SIGINT blocked from its
// first instruction on: Ctrl-C goes to the host's thread, the one that can
// interrupt a running user callback, never to a worker.
class SigintBlocked {
 public:
  SigintBlocked() {
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &saved_);
  }
  ~SigintBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SigintBlocked(const SigintBlocked&) = delete;
  SigintBlocked& operator=(const SigintBlocked&) = delete;

 private:
  sigset_t saved_;
};
}  // namespace

bool WorkThread::start() {
  if (running_.load()) return false;
  join();  // a run that has ended: its thread is joined before the next
  if (thread_.joinable()) return false;
  stop_ = false;
  running_ = true;
  try {
    const SigintBlocked forTheNewThread;
    thread_ = std::thread([this] {
      try {
        run();
      } catch (...) {
        const auto failure = escapedFailure();
        kv::objsys::warnAnywhere(failure.first, "A worker thread failed: " + failure.second);
      }
      running_ = false;
    });
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  }
  return true;
}

void WorkThread::requestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

void WorkThread::stop() {
  requestStop();
  join();
}

void WorkThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WorkThread::waitForStop(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, toDuration(seconds), [this] { return stop_.load(); });
}

TimerThread::~TimerThread() { stop(); }

void TimerThread::run() {
  while (!waitForStop(period_)) onTimer();
}

namespace fcns::time {

namespace {
// Days from 1-Jan-1970 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
// Serial date number of 1-Jan-1970.
constexpr double kUnixEpochSerial = 719529.0;
}  // namespace

double toSerialDate(int year, int month, int day, int hour, int minute, double seconds) {
  // Months outside 1..12 carry into the year, as date vectors allow.
  long long y = year + (month - 1) / 12;
  int m = (month - 1) % 12;
  if (m < 0) {
    m += 12;
    --y;
  }
  const double days = static_cast<double>(daysFromCivil(y, static_cast<unsigned>(m + 1), 1)) + (day - 1);
  return kUnixEpochSerial + days + (hour * 3600.0 + minute * 60.0 + seconds) / 86400.0;
}

double getCurrentTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm local{};
  localtime_r(&secs, &local);
  const double frac = static_cast<double>(us % 1000000) / 1e6;
  return toSerialDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec + frac);
}

}  // namespace fcns::time

}  // namespace qelutil
