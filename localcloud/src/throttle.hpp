#pragma once
// Slows down password guessing: failed sign-ins (and sign-ups for an e-mail
// that has an account) are counted per e-mail from one client, per e-mail
// from anywhere (a higher ceiling) and per client; past a few, that key is
// refused for a while, the wait doubling with each further failure. A guess
// at someone else's e-mail from another client does not keep its owner out
// until the per-e-mail ceiling. An e-mail that signed in from a client
// before (and has not failed there since, beyond a typo or two) is trusted
// from that client: only its own count holds it back, so a flood of bogus
// sign-ins from the same client (all of this machine is one) does not keep
// its owner out. The memory it takes is bounded whatever the input: keys
// are hashed and each table holds a fixed number of entries.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace localcloud {

struct ThrottleRules {
  int free_failures_per_email = 5;  // one e-mail from one client
  int free_failures_per_address = 30;
  std::chrono::seconds window{15 * 60};  // failures older than this are forgotten
  std::chrono::seconds first_wait{30};
  std::chrono::seconds longest_wait{15 * 60};
  // One e-mail from every client together.
  int free_failures_per_email_anywhere = 50;
  // Entries kept per table; past it the oldest are forgotten first.
  std::size_t max_entries = 10000;
  // Every 127.x address (and ::1) is this machine: one client, however many
  // loopback addresses it uses.
  bool loopback_is_one_client = true;
  // How long a right password (or the sign-up) keeps an e-mail trusted from
  // that client, and how many wrong ones since then it stays trusted through.
  std::chrono::hours trusted_for{30 * 24};
  int trusted_failures = 2;
};

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SignInThrottle(ThrottleRules rules = {}) : rules_(rules) {}

  // The client an address stands for (loopback folded into one).
  std::string client_of(const std::string& address) const;

  // How long the caller must wait before this sign-in may be tried; nothing
  // when it may go ahead.
  std::optional<std::chrono::seconds> wait(const std::string& email, const std::string& address,
                                           Clock::time_point now = Clock::now());
  // Only the client's own count (e.g. before a sign-up is looked at).
  std::optional<std::chrono::seconds> wait_for_client(const std::string& address, Clock::time_point now = Clock::now());
  void failed(const std::string& email, const std::string& address, Clock::time_point now = Clock::now());
  // Counts against the client alone (a refusal because it asked too much at once).
  void failed_client(const std::string& address, Clock::time_point now = Clock::now());
  // A right password (or a sign-up) forgives the e-mail's failures from this
  // client (not the client's, nor the e-mail's from elsewhere), and trusts
  // the e-mail from this client.
  void succeeded(const std::string& email, const std::string& address, Clock::time_point now = Clock::now());
  // Whether the e-mail is trusted from this client now.
  bool trusted(const std::string& email, const std::string& address, Clock::time_point now = Clock::now());

  // Entries held in all tables (for tests of the memory bound).
  std::size_t entries();

 private:
  struct Count {
    int failures = 0;
    Clock::time_point first{};
    Clock::time_point locked_until{};
  };
  using Table = std::unordered_map<std::string, Count>;
  void count(Table& table, const std::string& key, int free, Clock::time_point now);
  void make_room(Table& table, const std::string& key, Clock::time_point now);
  bool trusted_locked(const std::string& pair, Clock::time_point now) const;
  static Clock::time_point locked_until(const Table& table, const std::string& key);
  std::string email_key(const std::string& email) const;
  std::string pair_key(const std::string& email, const std::string& address) const;

  ThrottleRules rules_;
  std::mutex mutex_;
  Table by_pair_;
  Table by_email_;
  Table by_address_;
  // Pair key -> its last success (in `first`).
  Table trusted_;
};

}  // namespace localcloud
