// Starting children: no shell, no leaked descriptors, both pipes drained,
// and the tool lookup order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ffmpeg/process.hpp"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

// Standard input reads as null while standard output and standard error both come back as pipes;
// most tests here use this mix.
const SpawnOptions kCaptureBoth{Stdio::Null, Stdio::Pipe, Stdio::Pipe};

CapturedRun run_shell(const std::string& script, SpawnOptions options = kCaptureBoth) {
  auto run = run_and_capture("sh", {"-c", script}, options);
  EXPECT_TRUE(run.ok()) << run.error();
  // On failure the EXPECT has already recorded it, so an empty CapturedRun is returned and later
  // content checks fail instead of reading a missing value.
  return run.ok() ? std::move(run).value() : CapturedRun{};
}

TEST(SpawnProcess, MissingProgramGivesTheSystemText) {
  // One bare name that has to be searched for and one absolute path; both must give the same
  // system error text.
  for (const std::string program : {"quarlo-no-such-program", "/nonexistent/dir/ffprobe"}) {
    auto child = spawn_process(program, {}, kCaptureBoth);
    ASSERT_FALSE(child.ok()) << program;
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }
}

TEST(SpawnProcess, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // Quotes, globs, variables and semicolons stay literal: nothing interprets them.
  const std::vector<std::string> args = {"a b", "*", "$HOME", "x; echo injected", "", "ملف"};
  // The format string comes first and printf reuses it for each argument, so every argument prints
  // as its own bracketed line and the empty one prints as "[]".
  auto run = run_and_capture("printf", [&] {
    std::vector<std::string> all = {"[%s]\\n"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }(), kCaptureBoth);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "[a b]\n[*]\n[$HOME]\n[x; echo injected]\n[]\n[ملف]\n");
}

TEST(SpawnProcess, ReportsHowTheChildEnded) {
  EXPECT_EQ(run_shell("exit 3").status.describe(), "exit status: 3");
  // Inside sh -c, $$ is the shell itself, so the shell dies from its own SIGTERM.
  EXPECT_EQ(run_shell("kill -TERM $$").status.describe(), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(run_shell("true").status.success());
}

TEST(SpawnProcess, DrainsBothPipesWithoutDeadlock) {
  // Far more than a pipe buffer on stderr before anything on stdout: reading
  // one stream to its end before the other would hang here.
  const CapturedRun run = run_shell("head -c 1048576 /dev/zero >&2; head -c 300000 /dev/zero; echo end >&2");
  EXPECT_EQ(run.out.size(), 300000u);
  // 1048576 zero bytes plus the 4 bytes of "end\n".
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
  // The trailing true keeps the shell alive while ls runs, so $$ still names the shell and the
  // list holds only the descriptors the shell inherited.
  const CapturedRun run = run_shell("ls /proc/$$/fd; true");
  ::close(stray);
  EXPECT_EQ(run.out, "0\n1\n2\n");
}

TEST(SpawnProcess, ChildStartsWithDefaultBrokenPipeHandling) {
  // We ignore SIGPIPE; the child must not inherit that.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const CapturedRun run = run_shell("grep SigIgn /proc/$$/status");
  std::signal(SIGPIPE, previous);
  // The SigIgn line looks like "SigIgn:\t<hex mask>"; stoull skips the tab and reads the rest as
  // base 16.
  const auto mask = std::stoull(run.out.substr(run.out.find(':') + 1), nullptr, 16);
  // Signal n is bit n-1 of the mask, so this bit is clear only if SIGPIPE is not ignored in the
  // child.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << run.out;
}

TEST(SpawnProcess, DestructorReapsARunningChild) {
  pid_t pid = -1;
  {
    auto child = spawn_process("sleep", {"0.2"}, SpawnOptions{});
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->pid();
  }
  // errno is cleared so the check reads only what kill set; kill(pid, 0) still succeeds on an
  // unreaped zombie, so ESRCH means the destructor waited for it.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);  // no zombie left behind
}

class LocateTool : public testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test runs going at the same time from sharing a folder.
    root_ = fs::temp_directory_path() / ("quarlo-locate-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "with");
    fs::create_directories(root_ / "without");
    std::ofstream(root_ / "with" / tool_);
    // The tool is placed beside the running test binary, and TearDown removes it again.
    beside_exe_ = fs::read_symlink("/proc/self/exe").parent_path() / tool_;
    const char* saved = std::getenv("QUALRO_FFMPEG_DIR");
    if (saved != nullptr) saved_ = saved;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove(beside_exe_, ignored);
    if (saved_) {
      ::setenv("QUALRO_FFMPEG_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("QUALRO_FFMPEG_DIR");
    }
  }
  const std::string tool_ = "quarlo-test-tool-" + std::to_string(::getpid());
  fs::path root_;
  fs::path beside_exe_;
  std::optional<std::string> saved_;
};

TEST_F(LocateTool, TriesTheVariableThenTheExecutableFolderThenTheBareName) {
  ::unsetenv("QUALRO_FFMPEG_DIR");
  EXPECT_EQ(locate_tool(tool_), tool_);

  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "with").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "with" / tool_).string());
  ::setenv("QUALRO_FFMPEG_DIR", ((root_ / "with").string() + "/").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "with" / tool_).string());

  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "without").c_str(), 1);
  // The folder lacks the tool and nothing sits beside the executable yet, so only the bare name
  // remains.
  EXPECT_EQ(locate_tool(tool_), tool_);

  // Creating the file beside the executable makes the second place in the order win over the bare
  // name.
  std::ofstream(beside_exe_).put('x');
  EXPECT_EQ(locate_tool(tool_), beside_exe_.string());
  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "with").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "with" / tool_).string());  // the variable still wins
}

TEST_F(LocateTool, FollowsSymbolicLinksAndSkipsNonUtf8Values) {
  fs::create_symlink(root_ / "with", root_ / "link");
  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "link").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), (root_ / "link" / tool_).string());

  // The link points nowhere, so the tool counts as absent and lookup falls back to the bare name.
  fs::create_symlink(root_ / "nowhere", root_ / "without" / tool_);  // dangling: does not exist
  ::setenv("QUALRO_FFMPEG_DIR", (root_ / "without").c_str(), 1);
  EXPECT_EQ(locate_tool(tool_), tool_);

  // A folder whose name is not UTF-8 is never used, even though it holds the tool.
  const fs::path latin1 = root_ / "caf\xe9";
  fs::create_directories(latin1);
  std::ofstream(latin1 / tool_);
  ::setenv("QUALRO_FFMPEG_DIR", latin1.c_str(), 1);
  // The lookup ignores this folder even though the tool is in it, so only the bare name is
  // returned.
  EXPECT_EQ(locate_tool(tool_), tool_);
}

}  // namespace
}  // namespace quarlo
