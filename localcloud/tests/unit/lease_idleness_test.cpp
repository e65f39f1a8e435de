// When the desktop program's lease counts as stale, with the times given by
// hand: no waiting, no thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "instance.hpp"
#include "util.hpp"

namespace localcloud {
namespace {

using namespace std::chrono_literals;

TEST(LeaseIdleness, StaleOnlyOnceTheLeaseStayedUnchangedForTheIdleTime) {
  const auto dir = std::filesystem::temp_directory_path() / ("localcloud-lease-" + random_hex(6));
  std::filesystem::create_directories(dir);
  const auto lease = dir / "desktop.lease";
  std::ofstream(lease).put('\n');
  const auto written = std::filesystem::last_write_time(lease);
  auto touch = [&](std::chrono::seconds later) { std::filesystem::last_write_time(lease, written + later); };

  const std::chrono::steady_clock::time_point start{};
  LeaseIdleness idleness(lease.string(), 10s, start);
  struct Step {
    std::chrono::seconds at;
    std::optional<std::chrono::seconds> touched;  // the lease's new time, before this look
    bool stale;
  } steps[] = {
      {0s, std::nullopt, false},  {9s, std::nullopt, false},
      {9s, 1s, false},                                // touched at 9 s: idle from there
      {18s, std::nullopt, false}, {18s, 2s, false},  // and again at 18 s
      {27s, std::nullopt, false}, {28s, std::nullopt, true},
  };
  for (const auto& step : steps) {
    if (step.touched) touch(*step.touched);
    EXPECT_EQ(idleness.stale(start + step.at), step.stale) << step.at.count() << " s";
  }

  // A lease that goes away is a change too; staying away, it goes stale.
  LeaseIdleness vanishing(lease.string(), 10s, start);
  std::filesystem::remove(lease);
  EXPECT_FALSE(vanishing.stale(start + 15s));
  EXPECT_FALSE(vanishing.stale(start + 24s));
  EXPECT_TRUE(vanishing.stale(start + 25s));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace localcloud
