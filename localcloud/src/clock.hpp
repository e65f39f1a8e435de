#pragma once
// Where the local cloud reads the time. The service, the HTTP guard and the
// idle watch each take one; the machine's clocks unless told otherwise, so
// a test can move time on by hand instead of waiting for it to pass.
#include <chrono>
#include <cstdint>

namespace localcloud {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch: what tokens carry and refresh windows are counted in.
  virtual std::int64_t unix_seconds() const = 0;
  // This process's monotonic time: idle times, deadlines, sign-in windows.
  virtual std::chrono::steady_clock::time_point steady() const = 0;
};

// The machine's clocks.
const Clock& system_clock();

}  // namespace localcloud
