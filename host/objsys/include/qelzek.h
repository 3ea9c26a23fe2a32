// The host's in-house library qelzek: warnings and errors with identifiers,
// version texts, date vectors and the bounded event log.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "libvk.h"
#include "qelutil.h"

namespace qelobjsys {
class MCallbackEventInfo;
}

namespace qelzek {

// A failure with an identifier and a text; the host reports it as a host
// error with that identifier when it reaches the host.
class QLGeneralException : public qelutil::QLException {
 public:
  QLGeneralException(const char* identifier, const char* text)
      : QLException(identifier ? identifier : "", text ? text : "") {}
};

namespace fcns {

// Issues a host warning. On the host thread it is issued at once; from any
// other thread it is queued and issued on the host thread when the host next
// processes events. `flag` is accepted for compatibility and not used.
void warn(const char* identifier, const char* text, bool flag = false);

// Raises a host error; does not return. Off the host thread it cannot reach
// the host: it reports the error on stderr and throws QLGeneralException with
// the same identifier and text, for the thread's own handler.
[[noreturn]] void error(const char* identifier, const char* text, bool flag = false);

// Version texts: the product's ("" for an unknown product) and the host's.
std::string getProductVersionStr(const char* product);
std::string getKorvaneVersionStr();
void setProductVersionStr(const char* product, const char* version);

namespace time {
// A 1-by-6 double row [year month day hour minute seconds] from a serial
// date number (fractional seconds kept); all NaN for a number that is not
// finite or lies beyond a billion days.
vkArray createTimeArray(double serialDate);
}  // namespace time

}  // namespace fcns

// A bounded log of event records, oldest first: appending beyond the maximum
// drops the oldest. The log shares each record with the event queue.
// Any thread.
class MEventInfoLog {
 public:
  explicit MEventInfoLog(std::uint32_t maxToLog = 1000);
  ~MEventInfoLog();
  MEventInfoLog(const MEventInfoLog&) = delete;
  MEventInfoLog& operator=(const MEventInfoLog&) = delete;

  // Lowers or raises the maximum (0xFFFFFFFF: no limit); keeps the newest.
  void setMaxToLog(std::uint32_t maxToLog);
  std::uint32_t getMaxToLog() const;
  void append(qelobjsys::MCallbackEventInfo* info);  // null is ignored
  void clear();
  std::uint32_t getNumberLogged() const;
  // An N-by-1 structure array with the fields "Type" and "Data" (the
  // record's structure), oldest first; a 0-by-1 structure array when empty.
  vkArray convertToKorvaneArray() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t max_;
  std::deque<qelobjsys::MCallbackEventInfo*> events_;
};

}  // namespace qelzek
