#pragma once
// A clock for tests that moves only when the test moves it. It starts at the
// machine's time, so tokens it dates look ordinary.
#include <atomic>
#include <chrono>

#include "clock.hpp"
#include "util.hpp"

namespace localcloud::testing {

class ManualClock final : public Clock {
 public:
  std::int64_t unix_seconds() const override { return unix_.load(); }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
  }
  void advance(std::chrono::seconds by) {
    unix_ += by.count();
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }

 private:
  std::atomic<std::int64_t> unix_{now_seconds()};
  std::atomic<std::chrono::steady_clock::rep> steady_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

}  // namespace localcloud::testing
