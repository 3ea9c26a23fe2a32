// Test support: pins the process time zone (TZ) for the life of the object
// and restores the previous setting, so local-time tests do not depend on
// the machine's zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace kvtest {

class PinnedZone {
 public:
  explicit PinnedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~PinnedZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  PinnedZone(const PinnedZone&) = delete;
  PinnedZone& operator=(const PinnedZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace kvtest
