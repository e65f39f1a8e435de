#pragma once
// Helpers for the media command tests: an event recorder, generated clips
// and a scratch directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ffmpeg/process.hpp"
#include "lib/commands.hpp"

namespace quarlo::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
  bool operator==(const RecordedEvent&) const = default;
};

inline bool ends_render(const RecordedEvent& event) {
  return event.name == "render-done" || event.name == "render-error";
}

// Records events from any thread. The notification happens under the lock,
// so once a waiter has seen the last event the emitter no longer touches
// this object and the test may destroy it.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    changed_.notify_all();
  }

  // Waits (bounded, so a broken runner fails instead of hanging) until a
  // render has ended; returns everything recorded so far.
  std::vector<RecordedEvent> wait_for_render_end(std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    const bool ended = changed_.wait_for(lock, limit, [this] {
      for (const auto& event : events_) {
        if (ends_render(event)) return true;
      }
      return false;
    });
    EXPECT_TRUE(ended) << "the render never ended";
    return events_;
  }

  bool wait_for_event(std::string_view name, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& event : events_) {
        if (event.name == name) return true;
      }
      return false;
    });
  }

  std::vector<RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

inline std::vector<int> progress_of(const std::vector<RecordedEvent>& events) {
  std::vector<int> percentages;
  for (const auto& event : events) {
    if (event.name == "render-progress") percentages.push_back(event.payload.get<int>());
  }
  return percentages;
}

// A directory removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarlo-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the real ffmpeg to make a test clip; fails the test if it cannot.
inline void generate_clip(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  auto run = run_and_capture(locate_tool("ffmpeg"), full, {Stdio::Null, Stdio::Null, Stdio::Pipe});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status.success()) << run->err;
}

inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

}  // namespace quarlo::testing
