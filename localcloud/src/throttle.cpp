#include "throttle.hpp"

#include <algorithm>

namespace localcloud {

std::optional<std::chrono::seconds> SignInThrottle::wait(const std::string& email, const std::string& address,
                                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Clock::time_point until{};
  if (auto e = by_email_.find(email); e != by_email_.end()) until = std::max(until, e->second.locked_until);
  if (auto a = by_address_.find(address); a != by_address_.end()) until = std::max(until, a->second.locked_until);
  if (until <= now) return std::nullopt;
  // Whole seconds, rounded up, as Retry-After wants them.
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void SignInThrottle::failed(const std::string& email, const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  count(by_email_, email, rules_.free_failures_per_email, now);
  count(by_address_, address, rules_.free_failures_per_address, now);
}

void SignInThrottle::succeeded(const std::string& email) {
  std::lock_guard lock(mutex_);
  by_email_.erase(email);
}

void SignInThrottle::count(std::unordered_map<std::string, Count>& map, const std::string& key, int free,
                           Clock::time_point now) {
  if (map.size() > 10000) forget_old(map, now);
  Count& c = map[key];
  if (c.failures == 0 || now - c.first > rules_.window) c = Count{0, now, {}};
  ++c.failures;
  if (c.failures <= free) return;
  const int doublings = std::min(c.failures - free - 1, 16);
  const auto wait = std::min<std::chrono::seconds>(rules_.first_wait * (1 << doublings), rules_.longest_wait);
  c.locked_until = now + wait;
}

void SignInThrottle::forget_old(std::unordered_map<std::string, Count>& map, Clock::time_point now) {
  std::erase_if(map, [&](const auto& entry) {
    return now - entry.second.first > rules_.window && entry.second.locked_until <= now;
  });
}

}  // namespace localcloud
