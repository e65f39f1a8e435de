// Reading a child's processor time and traffic from /proc, and telling a
// quiet child that works from one that is stuck.
#include <gtest/gtest.h>

#include "ffmpeg/child_activity.hpp"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

TEST(ChildActivity, ReadsProcessorTimeAndTrafficFromProcText) {
  // A command name with spaces and ")" must not shift the fields.
  EXPECT_EQ(read_cpu_ticks("4711 (ff) mpeg x) R 1 4711 4711 0 -1 4194304 10 0 0 0 1234 56 0 0 20 0 9 0 100 1 1"),
            1290u);
  EXPECT_EQ(read_cpu_ticks("4711 (ffmpeg) S 1 2 3"), std::nullopt);
  EXPECT_EQ(read_cpu_ticks("no name here"), std::nullopt);
  EXPECT_EQ(read_io_bytes("rchar: 1000\nwchar: 24\nsyscr: 5\nsyscw: 3\nread_bytes: 0\nwrite_bytes: 4096\n"), 1024u);
  EXPECT_EQ(read_io_bytes("syscr: 5\n"), std::nullopt);
}

TEST(ChildActivity, OnlyProcessorTimeOrRealTrafficCountsAsWork) {
  const auto start = std::chrono::steady_clock::time_point{};
  const struct {
    const char* what;
    ActivitySample after;
    bool worked;
  } cases[] = {
      {"nothing moved", {100, 5000}, false},
      {"one tick, as an idle wake-up costs", {101, 5000}, false},
      {"busy on the processor", {102, 5000}, true},
      {"progress lines alone", {100, 5000 + 600}, false},
      {"moving the file's data", {100, 5000 + 1024 * 1024}, true},
      {"nothing readable", {std::nullopt, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ActivityWatch watch;
    EXPECT_FALSE(watch.worked(ActivitySample{100, 5000}, start)) << "the first sample is only the baseline";
    EXPECT_EQ(watch.worked(c.after, start + 1s), c.worked);
  }
}

}  // namespace
}  // namespace quarlo
