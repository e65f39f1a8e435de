#pragma once
// Helpers for the media command tests: an event recorder, generated clips,
// a scratch directory and quarlo-cmd driven one request at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/tool_lookup.hpp"
#include "bridge/command_registry.hpp"
#include "ffmpeg/media_text.hpp"

extern char** environ;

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

// Sets XDG_CACHE_HOME for this process while it lives.
class CacheHome {
 public:
  explicit CacheHome(const std::string& folder) {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) before_ = old;
    ::setenv("XDG_CACHE_HOME", folder.c_str(), 1);
  }
  ~CacheHome() {
    if (before_) {
      ::setenv("XDG_CACHE_HOME", before_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  CacheHome(const CacheHome&) = delete;
  CacheHome& operator=(const CacheHome&) = delete;

 private:
  std::optional<std::string> before_;
};

// Variables to set for a child (a value) or to take away (nullopt).
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// quarlo-cmd in our environment with `changes` applied. Its stdin is
// `input_file` or, when none is named, a pipe from us; its stdout a pipe to
// us; its stderr ours. The child is reaped when the object goes.
inline Result<ChildProcess> start_quarlo_cmd(const EnvironmentChanges& changes = {},
                                             const std::optional<std::string>& input_file = std::nullopt) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (changes.count(variable.substr(0, variable.find('='))) == 0) variables.push_back(variable);
  }
  for (const auto& [name, value] : changes) {
    if (value) variables.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if ((!input_file && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd to_cmd(in[1]), cmd_in(in[0]), from_cmd(out[0]), cmd_out(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_file) {
    posix_spawn_file_actions_addopen(&actions, 0, input_file->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, cmd_in.get(), 0);
  }
  posix_spawn_file_actions_adddup2(&actions, cmd_out.get(), 1);
  std::string program = QUARLO_CMD_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(os_error_text(spawned));
  return ChildProcess(pid, std::move(to_cmd), std::move(from_cmd), UniqueFd());
}

// One quarlo-cmd kept running (with `changes` to its environment), so the
// media listener it starts stays up between calls. Events sent before an
// answer are kept in `events` until the next call.
class ReplySession {
 public:
  explicit ReplySession(const EnvironmentChanges& changes = {}) : child_(start_quarlo_cmd(changes)) {
    EXPECT_TRUE(child_.ok()) << child_.error();
    if (!child_.ok()) return;
    to_child_ = ::fdopen(child_->in().release(), "w");
    from_child_ = ::fdopen(child_->out().release(), "r");
  }
  // Closing its input ends quarlo-cmd; child_ then reaps it.
  ~ReplySession() {
    if (to_child_ != nullptr) std::fclose(to_child_);
    if (from_child_ != nullptr) std::fclose(from_child_);
  }
  ReplySession(const ReplySession&) = delete;
  ReplySession& operator=(const ReplySession&) = delete;

  // {"reply": …} or {"error": …}
  Json call(const std::string& command, const Json& args) {
    events.clear();
    const std::string line = Json{{"command", command}, {"args", args}}.dump() + "\n";
    std::fputs(line.c_str(), to_child_);
    std::fflush(to_child_);
    // Events may come between: the answer is the next reply or error.
    for (;;) {
      std::string answer;
      char buffer[65536];
      while (std::fgets(buffer, sizeof buffer, from_child_) != nullptr) {
        answer += buffer;
        if (!answer.empty() && answer.back() == '\n') break;
      }
      if (answer.empty()) return Json();
      Json message = Json::parse(answer, nullptr, false);
      if (!message.is_object() || !message.contains("event")) return message;
      events.push_back(std::move(message));
    }
  }

  Json reply(const std::string& command, const Json& args) {
    const Json answer = call(command, args);
    EXPECT_TRUE(answer.contains("reply")) << command << ": " << answer.dump();
    return answer.value("reply", Json());
  }

  std::string error(const std::string& command, const Json& args) {
    const Json answer = call(command, args);
    EXPECT_TRUE(answer.contains("error")) << command << ": " << answer.dump().substr(0, 300);
    return answer.value("error", "");
  }

  std::vector<Json> events;
  pid_t pid() const { return child_.ok() ? child_->pid() : -1; }

 private:
  Result<ChildProcess> child_;
  FILE* to_child_ = nullptr;
  FILE* from_child_ = nullptr;
};

inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// quarlo-cmd as a child, fed one request at a time. finish() reads its
// output until the process has ended, so whatever any render of that run
// could still send is in the lines it answers: a late event cannot slip past.
class CmdSession {
 public:
  CmdSession() : child_(spawn_process(QUARLO_CMD_PATH, {}, {Stdio::Pipe, Stdio::Pipe, Stdio::Null})) {
    EXPECT_TRUE(child_.ok()) << child_.error();
  }

  void send(const Json& request) {
    const std::string line = request.dump() + "\n";
    std::size_t written = 0;
    while (child_.ok() && written < line.size()) {
      const ssize_t count = ::write(child_->in().get(), line.data() + written, line.size() - written);
      if (count < 0 && errno == EINTR) continue;
      ASSERT_GT(count, 0) << "quarlo-cmd stopped reading";
      written += static_cast<std::size_t>(count);
    }
  }

  // Reads until a line with `event` arrives; false when the output ends or
  // a minute passes first.
  bool wait_for_event(std::string_view event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (std::size_t seen = 0;; ) {
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen].value("event", "") == event) return true;
      }
      if (std::chrono::steady_clock::now() > deadline || !read_some(1000)) return false;
    }
  }

  // Ends the input, reads to the end of the output and waits for the exit.
  std::vector<Json> finish() {
    if (!child_.ok()) return lines_;
    child_->in().reset();
    while (read_some(-1)) {
    }
    auto status = child_->wait();
    EXPECT_TRUE(status.ok() && status->success()) << (status.ok() ? status->describe() : status.error());
    return lines_;
  }

 private:
  // False at the end of the output.
  bool read_some(int timeout_ms) {
    pollfd polled{child_->out().get(), POLLIN, 0};
    if (::poll(&polled, 1, timeout_ms) <= 0) return polled.fd >= 0;
    char buffer[4096];
    const ssize_t count = ::read(child_->out().get(), buffer, sizeof buffer);
    if (count <= 0) return count < 0 && errno == EINTR;
    lines_assembler_.feed(std::string_view(buffer, static_cast<std::size_t>(count)), [this](std::string_view line) {
      lines_.push_back(Json::parse(line, nullptr, false));
      return true;
    });
    return true;
  }

  Result<ChildProcess> child_;
  LineAssembler lines_assembler_;
  std::vector<Json> lines_;
};

inline std::vector<Json> events_in(const std::vector<Json>& lines) {
  std::vector<Json> events;
  for (const auto& line : lines) {
    if (line.contains("event")) events.push_back(line);
  }
  return events;
}

}  // namespace quarlo::testing
