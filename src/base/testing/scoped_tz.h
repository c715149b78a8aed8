// Sets the TZ environment variable for a test's scope and restores it after.
//
// Times written with the host's zone offset depend on TZ; tests that check
// such texts set it explicitly. POSIX TZ strings ("UTC0", "EST5",
// "CET-1CEST,M3.5.0,M10.5.0/3") need no zone database. Not thread-safe: use it
// only while no other thread reads the local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace velmora::testtz {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace velmora::testtz
