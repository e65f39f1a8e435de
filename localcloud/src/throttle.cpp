/*
 * Counts failed sign-ins under three keys, all guarded by one mutex: a hash of client plus e-mail,
 * a hash of the e-mail alone, and the client itself. `failed` adds one to each key. `wait` answers
 * with the latest lock among the three, or only the pair's own lock when `trusted_locked` holds.
 * `succeeded` clears the pair's count and records it in `trusted_`. `make_room` runs before any
 * key is added, so no table grows past `max_entries`.
 */
#include "throttle.hpp"

#include <algorithm>

#include "util.hpp"

namespace localcloud {

namespace {
// Any "127." address, "::1" and an IPv4-mapped "::ffff:127." address all count as this machine.
bool is_loopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}
}  // namespace

std::string SignInThrottle::client_of(const std::string& address) const {
  if (rules_.loopback_is_one_client && is_loopback(address)) return "loopback";
  // IPv4 written inside IPv6 is the same client.
  if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) return address.substr(7);
  return address;
}

// E-mails are at most a few hundred bytes when they get here, but the key
// stays a fixed size whatever they are.
std::string SignInThrottle::email_key(const std::string& email) const { return sha256_hex(email).substr(0, 32); }

// The newline keeps the client and the e-mail apart inside the hashed text; each pair gets a fixed
// 32-hex-digit key.
std::string SignInThrottle::pair_key(const std::string& email, const std::string& address) const {
  return sha256_hex(client_of(address) + '\n' + email).substr(0, 32);
}

// A key never seen gives the clock's epoch, which is never after `now`, so it reads as unlocked.
SignInThrottle::Clock::time_point SignInThrottle::locked_until(const Table& table, const std::string& key) {
  const auto found = table.find(key);
  return found == table.end() ? Clock::time_point{} : found->second.locked_until;
}

std::optional<std::chrono::seconds> SignInThrottle::wait(const std::string& email, const std::string& address,
                                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::string pair = pair_key(email, address);
  const auto until = trusted_locked(pair, now)
                         ? locked_until(by_pair_, pair)
                         : std::max({locked_until(by_pair_, pair), locked_until(by_email_, email_key(email)),
                                     locked_until(by_address_, client_of(address))});
  // For example, a lock ending 2.1 s from now answers 3 s.
  if (until <= now) return std::nullopt;
  // Whole seconds, rounded up, as Retry-After wants them.
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

std::optional<std::chrono::seconds> SignInThrottle::wait_for_client(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto until = locked_until(by_address_, client_of(address));
  if (until <= now) return std::nullopt;
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void SignInThrottle::failed(const std::string& email, const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // One failure counts against all three keys, each with its own free allowance.
  count(by_pair_, pair_key(email, address), rules_.free_failures_per_email, now);
  count(by_email_, email_key(email), rules_.free_failures_per_email_anywhere, now);
  count(by_address_, client_of(address), rules_.free_failures_per_address, now);
}

void SignInThrottle::failed_client(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  count(by_address_, client_of(address), rules_.free_failures_per_address, now);
}

void SignInThrottle::succeeded(const std::string& email, const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::string pair = pair_key(email, address);
  // Only the pair's count is erased; the e-mail's and the client's counts and locks stay.
  by_pair_.erase(pair);
  make_room(trusted_, pair, now);
  // `first` holds the time of this success, and `trusted_for` is measured from it.
  trusted_[pair] = Count{0, now, {}};
}

bool SignInThrottle::trusted(const std::string& email, const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return trusted_locked(pair_key(email, address), now);
}

bool SignInThrottle::trusted_locked(const std::string& pair, Clock::time_point now) const {
  const auto found = trusted_.find(pair);
  if (found == trusted_.end() || now - found->second.first > rules_.trusted_for) return false;
  // Failures since the last success (a success forgets them).
  const auto failing = by_pair_.find(pair);
  // Trusted when there is no failure record, when the record is older than `window`, or when it
  // holds at most `trusted_failures` failures (2 by default).
  return failing == by_pair_.end() || now - failing->second.first > rules_.window ||
         failing->second.failures <= rules_.trusted_failures;
}

std::size_t SignInThrottle::entries() {
  std::lock_guard lock(mutex_);
  return by_pair_.size() + by_email_.size() + by_address_.size() + trusted_.size();
}

void SignInThrottle::make_room(Table& table, const std::string& key, Clock::time_point now) {
  // A key already present is updated in place, so eviction only happens when a new key would push
  // the table past `max_entries`.
  if (table.size() >= rules_.max_entries && !table.count(key)) {
    // Forget what has expired; when nothing has, the entry first counted longest ago.
    const auto kept_for = &table == &trusted_ ? std::chrono::duration_cast<Clock::duration>(rules_.trusted_for)
                                              : std::chrono::duration_cast<Clock::duration>(rules_.window);
    std::erase_if(table, [&](const auto& entry) {
      // Entries in `trusted_` expire after `trusted_for` and the others after `window`; an entry
      // still locked survives this sweep.
      return now - entry.second.first > kept_for && entry.second.locked_until <= now;
    });
    if (table.size() >= rules_.max_entries) {
      // If nothing had expired, the one entry with the earliest `first` goes, even if it is
      // locked.
      const auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.first < b.second.first;
      });
      table.erase(oldest);
    }
  }
}

void SignInThrottle::count(Table& table, const std::string& key, int free, Clock::time_point now) {
  make_room(table, key, now);
  Count& c = table[key];
  // A fresh window restarts the count but keeps `locked_until`, so a lock in force outlasts the
  // reset.
  if (c.failures == 0 || now - c.first > rules_.window) c = Count{0, now, c.locked_until};
  ++c.failures;
  if (c.failures <= free) return;
  // With defaults (5 free, 30 s first wait), failure 6 waits 30 s, 7 waits 60 s and 8 waits 120 s.
  // The cap of 16 doublings keeps the shift from overflowing, and `longest_wait` caps the wait at
  // 15 min.
  const int doublings = std::min(c.failures - free - 1, 16);
  const auto wait = std::min<std::chrono::seconds>(rules_.first_wait * (1 << doublings), rules_.longest_wait);
  c.locked_until = std::max(c.locked_until, now + wait);
}

}  // namespace localcloud
