/*
 * Tests the sign-in throttle, which counts failed sign-ins per e-mail on one client, per client
 * address, and per e-mail across clients, and asks a wait of anyone past the free failures. A
 * success from a client trusts that e-mail there, which exempts it from the client's lock and the
 * e-mail's wider ceiling until its own failures or age end the trust. Loopback addresses can be
 * merged into one client, and the tables stay bounded by max_entries.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "throttle.hpp"

namespace localcloud {
namespace {

using namespace std::chrono_literals;

// Small limits so a few calls cross them: 3 failures per e-mail on one client, 10 per address, 6
// per e-mail across clients, and waits of 30 to 60 s.
ThrottleRules small_rules() {
  ThrottleRules rules;
  rules.free_failures_per_email = 3;
  rules.free_failures_per_address = 10;
  rules.free_failures_per_email_anywhere = 6;
  rules.first_wait = 30s;
  rules.longest_wait = 60s;
  rules.max_entries = 100;
  return rules;
}

TEST(SignInThrottle, GuessesFromOneClientDoNotLockTheOwnerOutElsewhere) {
  SignInThrottle throttle(small_rules());
  const auto now = SignInThrottle::Clock::now();
  // Four failures pass the three free ones, but only for this client.
  for (int i = 0; i < 4; ++i) throttle.failed("owner@example.com", "10.0.0.9", now);
  EXPECT_TRUE(throttle.wait("owner@example.com", "10.0.0.9", now));
  EXPECT_FALSE(throttle.wait("owner@example.com", "10.0.0.1", now));
  // Past the higher per-e-mail ceiling (guesses from many clients) it holds everywhere.
  for (int i = 0; i < 3; ++i) throttle.failed("owner@example.com", "10.0.1." + std::to_string(i), now);
  EXPECT_TRUE(throttle.wait("owner@example.com", "10.0.0.1", now));
  EXPECT_EQ(*throttle.wait("owner@example.com", "10.0.0.1", now), 30s);
  // The first wait is 30 s, so 31 s later nothing holds.
  EXPECT_FALSE(throttle.wait("owner@example.com", "10.0.0.1", now + 31s));
}

TEST(SignInThrottle, LoopbackAddressesAreOneClient) {
  SignInThrottle throttle(small_rules());
  const auto now = SignInThrottle::Clock::now();
  // Eleven failures from eleven different 127.x addresses pass the 10 per address only if they all
  // count as one client.
  for (int i = 0; i < 11; ++i)
    throttle.failed("user" + std::to_string(i) + "@example.com", "127.0." + std::to_string(i) + ".5", now);
  for (const char* address : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(throttle.wait_for_client(address, now)) << address;
  EXPECT_FALSE(throttle.wait_for_client("10.0.0.1", now));
  // A v4-mapped address is reduced to its plain IPv4 form.
  EXPECT_EQ(throttle.client_of("::ffff:10.1.2.3"), "10.1.2.3");

  ThrottleRules apart = small_rules();
  apart.loopback_is_one_client = false;
  SignInThrottle told_apart(apart);
  // With loopback told apart, each 127.0.0.x address holds at most one failure, far below the 10.
  for (int i = 0; i < 11; ++i) told_apart.failed("u@example.com", "127.0.0." + std::to_string(i), now);
  EXPECT_FALSE(told_apart.wait_for_client("127.0.0.1", now));
}

// An e-mail that signed in from a client before is held back only by its
// own failures there: not by the client's lock (a flood from the same
// machine) nor by the e-mail's ceiling across clients.
TEST(SignInThrottle, AnEmailTrustedFromItsClientIsHeldBackOnlyByItsOwnFailures) {
  SignInThrottle throttle(small_rules());
  const auto now = SignInThrottle::Clock::now();
  throttle.succeeded("owner@example.com", "127.0.0.1", now);
  for (int i = 0; i < 11; ++i) throttle.failed("bot" + std::to_string(i) + "@example.com", "127.0.0.9", now);
  for (int i = 0; i < 7; ++i) throttle.failed("owner@example.com", "10.0.2." + std::to_string(i), now);
  ASSERT_TRUE(throttle.wait_for_client("127.0.0.1", now));
  EXPECT_TRUE(throttle.wait("newcomer@example.com", "127.0.0.1", now));
  EXPECT_TRUE(throttle.wait("owner@example.com", "10.0.0.1", now));
  EXPECT_TRUE(throttle.trusted("owner@example.com", "::1", now));
  EXPECT_FALSE(throttle.wait("owner@example.com", "::1", now));
  EXPECT_FALSE(throttle.trusted("owner@example.com", "10.0.0.1", now));

  struct Case {
    const char* what;
    int failures_since;
    std::chrono::hours later;
    bool trusted;
  } cases[] = {
      {"two typos since", 2, 0h, true},
      {"three wrong passwords since", 3, 0h, false},
      {"a month and a day later", 0, 31 * 24h, false},
  };
  for (const auto& k : cases) {
    SignInThrottle t(small_rules());
    t.succeeded("owner@example.com", "127.0.0.1", now);
    const auto then = now + k.later;
    // failed_client counts a refusal against the address alone, with no e-mail; 11 of them lock
    // the client.
    for (int i = 0; i < 11; ++i) t.failed_client("127.0.0.1", then);
    for (int i = 0; i < k.failures_since; ++i) t.failed("owner@example.com", "127.0.0.1", then);
    EXPECT_EQ(t.trusted("owner@example.com", "127.0.0.1", then), k.trusted) << k.what;
    EXPECT_EQ(t.wait("owner@example.com", "127.0.0.1", then).has_value(), !k.trusted) << k.what;
  }
  // A right password again forgives the failures and trusts anew.
  SignInThrottle t(small_rules());
  for (int i = 0; i < 3; ++i) t.failed("owner@example.com", "127.0.0.1", now);
  t.succeeded("owner@example.com", "127.0.0.1", now);
  EXPECT_TRUE(t.trusted("owner@example.com", "127.0.0.1", now));
}

TEST(SignInThrottle, RefusalsCountAgainstTheClientAndMemoryStaysBounded) {
  SignInThrottle throttle(small_rules());
  const auto now = SignInThrottle::Clock::now();
  for (int i = 0; i < 11; ++i) throttle.failed_client("10.0.0.7", now);
  // The 11 refusals pass the 10 per address, so even an e-mail never seen before waits there.
  EXPECT_TRUE(throttle.wait("anyone@example.com", "10.0.0.7", now));
  // Many distinct (long) e-mails from many addresses: each table keeps its cap.
  for (int i = 0; i < 5000; ++i)
    throttle.failed(std::string(300, 'x') + std::to_string(i) + "@example.com", "10.1." + std::to_string(i % 250) + "." +
                    std::to_string(i / 250), now + std::chrono::milliseconds(i));
  for (int i = 0; i < 500; ++i)
    throttle.succeeded(std::to_string(i) + "@example.com", "10.3.0.1", now + std::chrono::milliseconds(i));
  // At most 4 × 100 entries in all, though 5000 failures and 500 successes were recorded.
  EXPECT_LE(throttle.entries(), 4u * 100u);
  // 499 was the last trust recorded, so it is one of the newest and must remain.
  EXPECT_TRUE(throttle.trusted("499@example.com", "10.3.0.1", now + 1s));
  // The newest counts survive the trimming.
  EXPECT_FALSE(throttle.wait("fresh@example.com", "10.2.0.1", now));
}

}  // namespace
}  // namespace localcloud
