#pragma once
// Slows down password guessing: failed sign-ins are counted per e-mail and
// per client address; past a few, that e-mail (or address) is refused for a
// while, the wait doubling with each further failure.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace localcloud {

struct ThrottleRules {
  int free_failures_per_email = 5;
  int free_failures_per_address = 30;
  std::chrono::seconds window{15 * 60};  // failures older than this are forgotten
  std::chrono::seconds first_wait{30};
  std::chrono::seconds longest_wait{15 * 60};
};

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SignInThrottle(ThrottleRules rules = {}) : rules_(rules) {}

  // How long the caller must wait before this sign-in may be tried; nothing
  // when it may go ahead.
  std::optional<std::chrono::seconds> wait(const std::string& email, const std::string& address,
                                           Clock::time_point now = Clock::now());
  void failed(const std::string& email, const std::string& address, Clock::time_point now = Clock::now());
  // A right password forgives the e-mail's failures (not the address's).
  void succeeded(const std::string& email);

 private:
  struct Count {
    int failures = 0;
    Clock::time_point first{};
    Clock::time_point locked_until{};
  };
  void count(std::unordered_map<std::string, Count>& map, const std::string& key, int free, Clock::time_point now);
  void forget_old(std::unordered_map<std::string, Count>& map, Clock::time_point now);

  ThrottleRules rules_;
  std::mutex mutex_;
  std::unordered_map<std::string, Count> by_email_;
  std::unordered_map<std::string, Count> by_address_;
};

}  // namespace localcloud
