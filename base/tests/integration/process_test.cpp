// Starting children: no shell, no leaked descriptors, both pipes drained,
// input fed, time limits kept, no zombie left; and the tool lookup order.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "base/tool_lookup.hpp"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

const SpawnOptions kCaptureBoth{Stdio::Null, Stdio::Pipe, Stdio::Pipe};

CapturedRun run_shell(const std::string& script, SpawnOptions options = kCaptureBoth) {
  auto run = run_and_capture("sh", {"-c", script}, options);
  EXPECT_TRUE(run.ok()) << run.error();
  return run.ok() ? std::move(run).value() : CapturedRun{};
}

TEST(SpawnProcess, MissingProgramGivesTheSystemText) {
  for (const std::string program : {"quarlo-no-such-program", "/nonexistent/dir/ffprobe"}) {
    auto child = spawn_process(program, {}, kCaptureBoth);
    ASSERT_FALSE(child.ok()) << program;
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }
}

TEST(SpawnProcess, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // Quotes, globs, variables and semicolons stay literal: nothing interprets them.
  const std::vector<std::string> args = {"a b", "*", "$HOME", "x; echo injected", "", "ملف"};
  auto run = run_and_capture("printf", [&] {
    std::vector<std::string> all = {"[%s]\\n"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }(), kCaptureBoth);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "[a b]\n[*]\n[$HOME]\n[x; echo injected]\n[]\n[ملف]\n");
}

TEST(SpawnProcess, ABackgroundChildRunsNicerThanThisProgram) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  SpawnOptions options = kCaptureBoth;
  options.niceness = 10;
  // `nice` without arguments prints the niceness it runs with.
  EXPECT_EQ(run_shell("nice", options).out, std::to_string(std::min(own + 10, 19)) + "\n");
  EXPECT_EQ(run_shell("nice").out, std::to_string(own) + "\n");
}

TEST(SpawnProcess, AChildOutlivesTheThreadThatStartedIt) {
  // The kernel's "parent died" signal follows the thread that forked, so a
  // worker thread that starts a child and ends must not take the child along.
  std::optional<ChildProcess> child;
  std::thread([&child] {
    auto started = spawn_process("sleep", {"30"}, {});
    if (started) child.emplace(std::move(started).value());
  }).join();
  ASSERT_TRUE(child);
  auto ended = child->wait_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_FALSE(ended->has_value()) << "ended with " << (*ended)->describe();
  EXPECT_EQ(child->kill_and_wait()->signal, SIGKILL);
}

TEST(SpawnProcess, ReportsHowTheChildEnded) {
  EXPECT_EQ(run_shell("exit 3").status.describe(), "exit status: 3");
  EXPECT_EQ(run_shell("kill -TERM $$").status.describe(), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(run_shell("true").status.success());
}

TEST(SpawnProcess, DrainsBothPipesWithoutDeadlock) {
  // Far more than a pipe buffer on stderr before anything on stdout: reading
  // one stream to its end before the other would hang here.
  const CapturedRun run = run_shell("head -c 1048576 /dev/zero >&2; head -c 300000 /dev/zero; echo end >&2");
  EXPECT_EQ(run.out.size(), 300000u);
  EXPECT_EQ(run.err.size(), 1048576u + 4);
  EXPECT_TRUE(run.status.success());
}

TEST(SpawnProcess, NullStdinReadsAsEndOfInput) {
  const CapturedRun run = run_shell("cat; echo done");
  EXPECT_EQ(run.out, "done\n");
}

TEST(SpawnProcess, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const CapturedRun run = run_shell("ls /proc/$$/fd; true");
  ::close(stray);
  EXPECT_EQ(run.out, "0\n1\n2\n");
}

TEST(SpawnProcess, ChildStartsWithDefaultBrokenPipeHandling) {
  // We ignore SIGPIPE; the child must not inherit that.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const CapturedRun run = run_shell("grep SigIgn /proc/$$/status");
  std::signal(SIGPIPE, previous);
  const auto mask = std::stoull(run.out.substr(run.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << run.out;
}

TEST(SpawnProcess, DestructorReapsARunningChild) {
  pid_t pid = -1;
  {
    auto child = spawn_process("sleep", {"0.2"}, SpawnOptions{});
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->pid();
  }
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);  // no zombie left behind
}

TEST(SpawnProcess, FeedsInputLargerThanAPipeWhileReadingOutput) {
  // cat echoes as it reads: writing all input before reading would deadlock.
  const std::string input(1 << 20, 'q');
  auto run = run_and_capture("cat", {}, {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe}, {input, std::nullopt});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out.size(), input.size());
  EXPECT_TRUE(run->status.success());

  // A child that reads nothing ends its input early; that is not an error.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto early = run_and_capture("true", {}, {Stdio::Pipe, Stdio::Null, Stdio::Null}, {input, std::nullopt});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_TRUE(early->status.success());
}

TEST(SpawnProcess, TimeLimitKillsAndReapsAChildThatRunsOn) {
  using namespace std::chrono_literals;
  // Output first, then a hang with the pipes still open; the limit must
  // still end the run and keep what was read.
  auto run = run_and_capture("sh", {"-c", "echo started; exec sleep 30"}, kCaptureBoth, {{}, 300ms});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(run->out, "started\n");

  // The same limit on a quick child changes nothing.
  auto quick = run_and_capture("sh", {"-c", "echo done; exit 4"}, kCaptureBoth, {{}, 30s});
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->status.describe(), "exit status: 4");
  EXPECT_EQ(quick->out, "done\n");
}

// True once `pid` is gone or a zombie waiting for its new parent.
bool ended_soon(pid_t pid) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    if (!(stat >> pid_text >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SpawnProcess, LimitsEndTheWholeGroupOfAChildWithItsOwnGroup) {
  using namespace std::chrono_literals;
  // The grandchild holds stdout open and would outlive a kill of the child alone.
  const std::string script = "sleep 30 & echo $!; wait";
  const SpawnOptions grouped{Stdio::Null, Stdio::Pipe, Stdio::Pipe, ProcessGroup::Own};
  struct Case {
    const char* name;
    CaptureOptions options;
    bool cancel_later;
  };
  std::atomic<bool> cancel{false};
  Case cases[] = {{"time limit", {{}, 300ms}, false}, {"cancel flag", {}, true}};
  cases[1].options.cancel = &cancel;
  for (Case& each : cases) {
    SCOPED_TRACE(each.name);
    cancel = false;
    std::thread raiser;
    if (each.cancel_later) {
      raiser = std::thread([&cancel] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
      });
    }
    auto run = run_and_capture("sh", {"-c", script}, grouped, each.options);
    if (raiser.joinable()) raiser.join();
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->timed_out, !each.cancel_later);
    EXPECT_EQ(run->cancelled, each.cancel_later);
    EXPECT_EQ(run->status.describe(), "signal: 9 (SIGKILL)");
    const pid_t grandchild = std::atoi(run->out.c_str());
    ASSERT_GT(grandchild, 0) << run->out;
    EXPECT_TRUE(ended_soon(grandchild));
  }
}

TEST(SpawnProcess, HandsOutputOverAsItArrivesAndStopsWhenAsked) {
  std::string received;
  CaptureOptions streaming;
  streaming.on_output = [&received](std::string_view bytes) {
    received.append(bytes);
    return true;
  };
  auto run = run_and_capture("sh", {"-c", "printf abc; printf def >&2; printf ghi"}, kCaptureBoth, streaming);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(received, "abcghi");
  EXPECT_EQ(run->out, "") << "handed-over output is not collected as well";
  EXPECT_EQ(run->err, "def");
  EXPECT_FALSE(run->stopped);
  EXPECT_TRUE(run->status.success());

  // Endless output: answering false ends the child.
  int chunks = 0;
  streaming.on_output = [&chunks](std::string_view) { return ++chunks < 3; };
  auto endless = run_and_capture("yes", {}, kCaptureBoth, streaming);
  ASSERT_TRUE(endless.ok()) << endless.error();
  EXPECT_TRUE(endless->stopped);
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(endless->status.describe(), "signal: 9 (SIGKILL)");
}

TEST(SpawnProcess, ACancelScopeStopsRunsStartedOnItsThread) {
  std::atomic<bool> stop{false};
  CaptureOptions streaming;
  // Raised once the child is surely running.
  streaming.on_output = [&stop](std::string_view) {
    stop = true;
    return true;
  };
  {
    const CancelScope scope(stop);
    auto run = run_and_capture("sh", {"-c", "echo started; exec sleep 30"}, kCaptureBoth, streaming);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->cancelled);
    EXPECT_EQ(run->status.describe(), "signal: 9 (SIGKILL)");
  }
  // Once the scope has gone its raised flag no longer counts.
  auto after = run_and_capture("sh", {"-c", "exit 3"}, kCaptureBoth);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_FALSE(after->cancelled);
  EXPECT_EQ(after->status.describe(), "exit status: 3");
}

TEST(ReadChildOutput, FeedsInputHandsOverBothStreamsAndStopsWhenAsked) {
  // One stream closed on request; the other is still read to its end.
  auto echo = spawn_process("sh", {"-c", "cat; printf late >&2"}, {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  ASSERT_TRUE(echo.ok()) << echo.error();
  std::string out, err;
  ChildReader reader;
  reader.input = "fed";
  reader.on_out = [&out](std::string_view chunk) {
    out.append(chunk);
    return ReadOn::close_stream;
  };
  reader.on_err = [&err](std::string_view chunk) {
    err.append(chunk);
    return ReadOn::more;
  };
  auto read = read_child_output(*echo, reader);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, ReadEnd::closed);
  EXPECT_EQ(out, "fed");
  EXPECT_EQ(err, "late");
  EXPECT_TRUE(echo->wait()->success());

  // Endless output: before_wait ends the loop; the child is the caller's to stop.
  auto endless = spawn_process("yes", {}, kCaptureBoth);
  ASSERT_TRUE(endless.ok()) << endless.error();
  int waits = 0;
  ChildReader watchdog;
  watchdog.on_out = [](std::string_view) { return ReadOn::more; };
  watchdog.before_wait = [&waits]() -> std::optional<int> {
    if (++waits > 3) return std::nullopt;
    return 100;
  };
  auto stopped = read_child_output(*endless, watchdog);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, ReadEnd::stopped);
  EXPECT_EQ(waits, 4);
  EXPECT_FALSE(endless->reaped());
  EXPECT_EQ(endless->kill_and_wait()->describe(), "signal: 9 (SIGKILL)");
}

TEST(SpawnProcess, KeepsTheEndOfALongErrorOutput) {
  CaptureOptions limited;
  limited.err_limit = 100;
  auto run = run_and_capture("sh", {"-c", "i=0; while [ $i -lt 500 ]; do echo noise >&2; i=$((i+1)); done; echo why >&2"},
                             kCaptureBoth, limited);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_LE(run->err.size(), 200u);
  EXPECT_GE(run->err.size(), 100u);
  EXPECT_TRUE(run->err.ends_with("noise\nwhy\n")) << run->err;
}

TEST(SpawnProcess, WritesToAGivenDescriptorAndCanLeadASession) {
  const fs::path log = fs::temp_directory_path() / ("quarlo-spawn-log-" + std::to_string(::getpid()));
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SpawnOptions detached{Stdio::Null, Stdio::Descriptor, Stdio::Descriptor, ProcessGroup::Session};
  detached.out_fd = fd;
  detached.err_fd = fd;
  // Fields 5 and 6 of the stat line: process group and session.
  auto run = run_and_capture("sh", {"-c", "echo $$ $(cut -d' ' -f5,6 /proc/$$/stat); echo to-err >&2"}, detached);
  ::close(fd);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->status.success());
  std::ifstream in(log);
  std::string pid, group, session, second;
  in >> pid >> group >> session >> second;
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(second, "to-err");
  fs::remove(log);
}

TEST(ChildProcess, WaitForKillAndAbandon) {
  using namespace std::chrono_literals;
  auto child = spawn_process("sleep", {"30"}, SpawnOptions{});
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  auto still = child->wait_for(50ms);
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_FALSE(still->has_value());
  auto killed = child->kill_and_wait();
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_EQ(killed->describe(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: no zombie holds the pid

  auto quick = spawn_process("sh", {"-c", "exit 7"}, SpawnOptions{});
  ASSERT_TRUE(quick.ok()) << quick.error();
  auto ended = quick->wait_for(10s);
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_EQ((*ended)->describe(), "exit status: 7");

  // Abandoning returns at once; the reaper collects the child in the background.
  auto left = spawn_process("sleep", {"30"}, SpawnOptions{});
  ASSERT_TRUE(left.ok()) << left.error();
  const pid_t left_pid = left->pid();
  const auto before = std::chrono::steady_clock::now();
  left->abandon(true);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(left_pid, 0) == -1 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

class LocateTool : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quarlo-locate-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "with");
    fs::create_directories(root_ / "without");
    std::ofstream(root_ / "with" / tool_);
    beside_exe_ = fs::read_symlink("/proc/self/exe").parent_path() / tool_;
    for (const char* variable : kVariables) {
      if (const char* saved = std::getenv(variable)) saved_[variable] = saved;
      ::unsetenv(variable);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove(beside_exe_, ignored);
    for (const char* variable : kVariables) {
      if (const auto saved = saved_.find(variable); saved != saved_.end()) {
        ::setenv(variable, saved->second.c_str(), 1);
      } else {
        ::unsetenv(variable);
      }
    }
  }
  static constexpr const char* kVariables[] = {"QUARLO_FFMPEG_DIR", "QUALRO_FFMPEG_DIR"};
  const std::string tool_ = "quarlo-test-tool-" + std::to_string(::getpid());
  fs::path root_;
  fs::path beside_exe_;
  std::map<std::string, std::string> saved_;
};

TEST_F(LocateTool, TriesTheVariableThenTheExecutableFolderThenTheBareName) {
  ::unsetenv("QUALRO_FFMPEG_DIR");
  EXPECT_EQ(locate_tool(tool_), tool_);

  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "with").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "with" / tool_).string());
  ::setenv("QUALRO_FFMPEG_DIR", ((root_ / "with").string() + "/").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "with" / tool_).string());

  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "without").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), tool_);

  std::ofstream(beside_exe_).put('x');
  EXPECT_EQ(locate_tool(tool_), beside_exe_.string());
  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "with").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "with" / tool_).string());  // the variable still wins
}

TEST_F(LocateTool, FollowsSymbolicLinksAndSkipsNonUtf8Values) {
  fs::create_symlink(root_ / "with", root_ / "link");
  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "link").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "link" / tool_).string());

  fs::create_symlink(root_ / "nowhere", root_ / "without" / tool_);  // dangling: does not exist
  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "without").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), tool_);

  // A folder whose name is not UTF-8 is never used, even though it holds the tool.
  const fs::path latin1 = root_ / "caf\xe9";
  fs::create_directories(latin1);
  std::ofstream(latin1 / tool_);
  ::setenv("QUALRO_FFMPEG_DIR", latin1.c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), tool_);
}

TEST_F(LocateTool, TheProductSpellingWinsOverTheOlderOne) {
  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "with").c_str(), 1);
  ::setenv("QUARLO_FFMPEG_DIR", (root_ / "without").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), tool_);  // the older spelling is not consulted at all
  ::unsetenv("QUALRO_FFMPEG_DIR");
  ::setenv("QUARLO_FFMPEG_DIR", (root_ / "with").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "with" / tool_).string());
  // A value that is not UTF-8 counts as unset, so the older spelling applies.
  ::setenv("QUARLO_FFMPEG_DIR", (root_ / "caf\xe9").c_str(), 1);
  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "with").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "with" / tool_).string());
}

}  // namespace
}  // namespace quarlo
