// Background command threads: stopping them ends the children their
// commands run and waits for every thread.
#include "bridge/command_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/process.hpp"

namespace quarlo {
namespace {

TEST(CommandThreads, StopCancelsTheChildrenOfRunningCommandsAndJoinsEveryThread) {
  constexpr int kCommands = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int children_running = 0;
  std::vector<CapturedRun> runs;

  CommandThreads threads;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(threads.start([&] {
      CaptureOptions watch;
      watch.on_output = [&](std::string_view) {
        std::lock_guard lock(mutex);
        ++children_running;
        changed.notify_all();
        return true;
      };
      auto run = run_and_capture("sh", {"-c", "echo started; exec sleep 30"}, {Stdio::Null, Stdio::Pipe, Stdio::Null},
                                 watch);
      std::lock_guard lock(mutex);
      if (run) runs.push_back(std::move(run).value());
    }));
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return children_running == kCommands; });
  }
  threads.stop();

  // Every thread has ended by now: each left its run behind, cancelled.
  std::lock_guard lock(mutex);
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kCommands));
  for (const CapturedRun& run : runs) {
    EXPECT_TRUE(run.cancelled);
    EXPECT_EQ(run.status.describe(), "signal: 9 (SIGKILL)");
  }
  EXPECT_FALSE(threads.start([] {})) << "a stopped owner starts nothing more";
}

TEST(CommandThreads, EndedThreadsAreJoinedAsNewOnesStart) {
  CommandThreads threads;
  std::atomic<int> finished{0};
  // Many short commands one after another: each start joins those that ended.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(threads.start([&finished] { ++finished; }));
  threads.stop();
  EXPECT_EQ(finished.load(), 200);
}

}  // namespace
}  // namespace quarlo
