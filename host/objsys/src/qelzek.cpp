// qelzek: warnings, errors, versions, date vectors and the event log.
#include "qelzek.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "internal.h"
#include "libzek.h"
#include "qelobjsys.h"

namespace qelzek {

namespace fcns {

void warn(const char* identifier, const char* text, bool) {
  kv::objsys::warnAnywhere(identifier != nullptr ? identifier : "", text != nullptr ? text : "");
}

void error(const char* identifier, const char* text, bool) {
  const char* id = identifier != nullptr ? identifier : "";
  const char* msg = text != nullptr ? text : "";
  kv::objsys::bindHostThreadIfUnbound();  // the first thread to raise is the host's
  if (!qelobjsys::fcns::isHostThread()) {
    // A host error cannot be raised on this thread: report it loudly and
    // hand it to the thread's own handler.
    std::fprintf(stderr, "korvane: host error raised off the host thread: %s: %s\n", id, msg);
    throw QLGeneralException(id, msg);
  }
  zekErrMsgIdAndTxt(id, "%s", msg);
}

namespace {
std::mutex versionMutex;
std::map<std::string, std::string>& versions() {
  static auto* v = new std::map<std::string, std::string>{{"opc", "1.0.0"}};
  return *v;
}
}  // namespace

std::string getProductVersionStr(const char* product) {
  std::lock_guard<std::mutex> lock(versionMutex);
  auto it = versions().find(product != nullptr ? product : "");
  return it == versions().end() ? "" : it->second;
}

std::string getKorvaneVersionStr() { return "1.0.0 (stand-in host)"; }

void setProductVersionStr(const char* product, const char* version) {
  std::lock_guard<std::mutex> lock(versionMutex);
  versions()[product != nullptr ? product : ""] = version != nullptr ? version : "";
}

namespace time {

vkArray createTimeArray(double serial) {
  vkArray a = vkCreateDoubleMatrix(1, 6, vkREAL);
  double* v = vkGetPr(a);
  // Beyond a billion days (millions of years) the calendar arithmetic would
  // overflow: such a date has no date vector.
  if (!std::isfinite(serial) || std::fabs(serial) > 1e9) {
    for (int i = 0; i < 6; ++i) v[i] = NAN;
    return a;
  }
  // Serial day 719529 is 1-Jan-1970; civil date from days since then.
  double day = std::floor(serial);
  double secs = (serial - day) * 86400.0;
  // Rounding to microseconds keeps 12:00:00 from reading 11:59:59.999999.
  secs = std::round(secs * 1e6) / 1e6;
  if (secs >= 86400.0) {
    secs -= 86400.0;
    day += 1;
  }
  long long z = static_cast<long long>(day) - 719529 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2);
  const double hour = std::floor(secs / 3600.0);
  const double minute = std::floor((secs - hour * 3600.0) / 60.0);
  v[0] = static_cast<double>(y);
  v[1] = static_cast<double>(m);
  v[2] = static_cast<double>(d);
  v[3] = hour;
  v[4] = minute;
  v[5] = secs - hour * 3600.0 - minute * 60.0;
  return a;
}

}  // namespace time

}  // namespace fcns

MEventInfoLog::MEventInfoLog(std::uint32_t maxToLog) : max_(maxToLog) {}

MEventInfoLog::~MEventInfoLog() { clear(); }

void MEventInfoLog::setMaxToLog(std::uint32_t maxToLog) {
  std::deque<qelobjsys::MCallbackEventInfo*> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    max_ = maxToLog;
    while (events_.size() > max_) {
      dropped.push_back(events_.front());
      events_.pop_front();
    }
  }
  for (auto* e : dropped) e->release();
}

std::uint32_t MEventInfoLog::getMaxToLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_;
}

void MEventInfoLog::append(qelobjsys::MCallbackEventInfo* info) {
  if (info == nullptr) return;
  info->retain();
  qelobjsys::MCallbackEventInfo* dropped = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (max_ == 0) {
      dropped = info;
    } else {
      events_.push_back(info);
      if (events_.size() > max_) {
        dropped = events_.front();
        events_.pop_front();
      }
    }
  }
  if (dropped != nullptr) dropped->release();
}

void MEventInfoLog::clear() {
  std::deque<qelobjsys::MCallbackEventInfo*> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(events_);
  }
  for (auto* e : all) e->release();
}

std::uint32_t MEventInfoLog::getNumberLogged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::uint32_t>(events_.size());
}

vkArray MEventInfoLog::convertToKorvaneArray() const {
  // Shares the records for the conversion, so that a concurrent append or
  // trim cannot free one while its structure is built.
  std::vector<qelobjsys::MCallbackEventInfo*> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* e : events_) {
      e->retain();
      snapshot.push_back(e);
    }
  }
  struct Release {
    std::vector<qelobjsys::MCallbackEventInfo*>& v;
    ~Release() {
      for (auto* e : v) e->release();
    }
  } release{snapshot};
  const char* fields[] = {"Type", "Data"};
  vkArray s = vkCreateStructMatrix(snapshot.size(), 1, 2, fields);
  try {
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      vkSetFieldByNumber(s, i, 0, vkCreateString(snapshot[i]->getEventType().c_str()));
      vkSetFieldByNumber(s, i, 1, snapshot[i]->toStruct());
    }
  } catch (...) {
    vkDestroyArray(s);
    throw;
  }
  return s;
}

}  // namespace qelzek
