/*
 * Supplies one shared clock that reads the machine's Unix-seconds time and its monotonic steady
 * time.
 */
#include "clock.hpp"

#include "util.hpp"

namespace localcloud {

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t unix_seconds() const override { return now_seconds(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  // Built once, on the first call; every later call returns this same object.
  static const SystemClock clock;
  return clock;
}

}  // namespace localcloud
