// quarlo-cmd end to end: JSON lines in, JSON lines out, with real FFprobe and
// with scripted stand-ins for it.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/tool_lookup.hpp"
#include "media_support.hpp"
#include "protocol/events.hpp"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder under the temp directory, named with the process id and the test's
// name, so concurrent test processes and different tests in one process work in separate places.
class QuarloCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarlo-cmd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears anything an earlier run with the same pid and test name left behind,
    // so every test starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps TearDown from throwing when removal fails; a leftover folder
    // is tolerated rather than failing the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs quarlo-cmd over `input`, with environment entries replaced (a value
  // of nullopt removes the variable), and returns its stdout lines.
  std::vector<std::string> run(const std::string& input,
                               const testing::EnvironmentChanges& env_changes = {}) {
    // The requests are written to a file whose path is handed to start_quarlo_cmd, so the whole
    // input is in place before the child starts and the test only has to read its stdout.
    const fs::path input_file = dir_ / "input.jsonl";
    std::ofstream(input_file, std::ios::binary) << input;

    std::string output;
    auto child = testing::start_quarlo_cmd(env_changes, input_file.string());
    // EXPECT rather than ASSERT because the ASSERT macros can only return from void functions; a
    // failed start is recorded and yields no lines, which each caller's size check then reports.
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child.ok()) return {};
    char buffer[65536];
    ssize_t got;
    // Reads until end of file (0) or an error (negative). The output is collected whole before
    // splitting, so a line that arrives over two reads is rejoined.
    while ((got = ::read(child->out().get(), buffer, sizeof buffer)) > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    }
    child->out().reset();
    auto status = child->wait();
    // The process must end successfully even when requests were bad: malformed or refused lines
    // are answered, not fatal.
    EXPECT_TRUE(status.ok() && status->success())
        << "quarlo-cmd ended with " << (status.ok() ? status->describe() : status.error());

    std::vector<std::string> lines;
    std::istringstream stream(output);
    // getline drops each newline, so every entry is one JSON message without its terminator; a
    // last line lacking a newline still counts.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  static std::string import_line(const std::string& path) {
    // One newline-terminated import_media request for `path`; Json escapes spaces, quotes and
    // non-ASCII names so they arrive intact.
    return Json{{"command", "import_media"}, {"args", {{"path", path}}}}.dump() + "\n";
  }

  // An executable stand-in for ffprobe in its own folder; returns the folder.
  fs::path stub_ffprobe(const std::string& script_body) {
    // Every scripted ffprobe goes to the same tools folder, so a second call overwrites the first
    // script; the case loop below relies on this to swap scripts.
    const fs::path folder = dir_ / "tools";
    fs::create_directories(folder);
    const fs::path script = folder / "ffprobe";
    std::ofstream(script, std::ios::binary) << "#!/bin/sh\n" << script_body << "\n";
    // owner_all makes the script readable, writable and executable by the owner, enough for
    // quarlo-cmd to run it.
    fs::permissions(script, fs::perms::owner_all);
    return folder;
  }

  static std::string error_of(const std::string& line) {
    const Json message = Json::parse(line, nullptr, false);
    // Parses without throwing (third argument false); a line that is not an object with "error"
    // gives a text starting "(no error) ", which can never match the "malformed request: " prefix,
    // so the check fails with the line shown.
    return message.is_object() && message.contains("error") ? message["error"].get<std::string>() : "(no error) " + line;
  }

  fs::path dir_;
};

// Nine lines go in and eight answers come out: one of the four malformed inputs gets no answer,
// and the others are answered in the order they were sent.
TEST_F(QuarloCmd, AnswersEachLineInOrderAndSurvivesBadLines) {
  const auto lines = run(
      "{\"command\":\"import_media\"}\n"
      "{\"command\":\"open_window\",\"args\":{}}\n"
      "this is not json\n"
      "\n"
      "[\"import_media\"]\n"
      "{\"args\":{}}\n"
      "{\"command\":\"render_progress\"}\n"
      "{\"command\":\"cancel_render\",\"args\":null}\n"
      "{\"command\":\"run_plan\",\"args\":{\"args\":[\"-version\"],\"totalMs\":12300.5}}\n");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0],
            R"({"code":"bad_args","error":"invalid args `path` for command `import_media`: command import_media missing required key path"})");
  EXPECT_EQ(lines[1], R"({"code":"unknown_command","error":"Command open_window not found"})");
  EXPECT_EQ(error_of(lines[2]).rfind("malformed request: ", 0), 0u) << lines[2];
  EXPECT_EQ(error_of(lines[3]).rfind("malformed request: ", 0), 0u) << lines[3];
  EXPECT_EQ(error_of(lines[4]).rfind("malformed request: ", 0), 0u) << lines[4];
  // With no render running, render_progress answers 0, and cancel_render accepts null args and
  // answers null.
  EXPECT_EQ(lines[5], R"({"reply":0})");
  EXPECT_EQ(lines[6], R"({"reply":null})");
  // totalMs must be an unsigned whole number, so 12300.5 is refused; the text names the key, the
  // command and the type expected.
  EXPECT_EQ(lines[7],
            R"({"code":"bad_args","error":"invalid args `totalMs` for command `run_plan`: invalid type: floating point `12300.5`, expected u64"})");
}

// The clip is made with one second of x264 video and AAC audio, then probed directly with the same
// options quarlo-cmd uses; the reply string must equal that stdout exactly.
TEST_F(QuarloCmd, ImportAnswersFfprobeOutputByteForByte) {
  // A name with spaces, quotes and Arabic shows the path goes through untouched.
  const fs::path clip = dir_ / "clip \"ملف\" 1.mp4";
  auto made = run_and_capture("ffmpeg",
                              {"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "testsrc=duration=1:size=128x72:rate=25", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                               "-shortest", clip.string()},
                              SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Pipe});
  ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->err : made.error());

  auto direct = run_and_capture(
      "ffprobe", {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", clip.string()},
      SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Null});
  ASSERT_TRUE(direct.ok() && direct->status.success());

  // With QUALRO_FFMPEG_DIR removed, quarlo-cmd has to find ffprobe without a configured folder, as
  // the direct run above did.
  const auto lines = run(import_line(clip.string()), {{"QUALRO_FFMPEG_DIR", std::nullopt}});
  ASSERT_EQ(lines.size(), 1u);
  const Json reply = Json::parse(lines[0]);
  ASSERT_TRUE(reply.contains("reply")) << lines[0];
  EXPECT_EQ(reply["reply"].get<std::string>(), direct->out);
  // Confirms the probe saw the audio stream too, so the comparison covers more than a video-only
  // answer.
  EXPECT_NE(direct->out.find("\"codec_type\": \"audio\""), std::string::npos);
}

// The same ffprobe exit status maps to different codes depending on whether the path exists.
TEST_F(QuarloCmd, ImportReportsAFileFfprobeCannotOpen) {
  const auto lines = run(import_line((dir_ / "missing.mp4").string()), {{"QUALRO_FFMPEG_DIR", std::nullopt}});
  ASSERT_EQ(lines.size(), 1u);
  // The file is gone: the code says so, which the page offers to locate.
  EXPECT_EQ(lines[0], R"({"code":"not_found","error":"ffprobe exited with exit status: 1"})");
  // There but not media: the same text, another code.
  const fs::path garbage = dir_ / "garbage.mp4";
  std::ofstream(garbage) << "not a video";
  const auto unreadable = run(import_line(garbage.string()), {{"QUALRO_FFMPEG_DIR", std::nullopt}});
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0], R"({"code":"unreadable","error":"ffprobe exited with exit status: 1"})");
}

// Both the configured folder and PATH point at an empty folder, so no ffprobe can be started; that
// failure becomes ffmpeg_missing with the system's error text and a hint.
TEST_F(QuarloCmd, ImportWithoutAnyFfprobeSaysSo) {
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const auto lines =
      run(import_line("/nowhere/a.mp4"), {{"QUALRO_FFMPEG_DIR", empty.string()}, {"PATH", empty.string()}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"x({"code":"ffmpeg_missing","error":"ffprobe failed to start: No such file or directory (os error 2). Is FFmpeg installed?"})x");
}

TEST_F(QuarloCmd, ImportUsesTheFfprobeInTheConfiguredFolder) {
  // The stand-in echoes its arguments, one per line: the exact argument list.
  const fs::path folder = stub_ffprobe("printf '%s\\n' \"$@\"");
  const auto lines = run(import_line("/my clip.mov"), {{"QUALRO_FFMPEG_DIR", folder.string()}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            (Json{{"reply", "-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n/my clip.mov\n"}}.dump()));
}

// Each case is a script body and the exact line expected. Invalid UTF-8: in {"a":"ok\377"} the
// bytes before \377 are indices 0 to 7, so the bad byte is at 8. In {}\342\202 the three-byte
// sequence starting at index 2 has only two bytes.
TEST_F(QuarloCmd, ImportReportsHowAScriptedFfprobeFailed) {
  const struct {
    const char* script;
    const char* expected_line;
  } cases[] = {
      {"printf '{\"a\":\"ok\\377\"}'", R"({"code":"unreadable","error":"invalid utf-8 sequence of 1 bytes from index 8"})"},
      {"printf '{}\\342\\202'", R"({"code":"unreadable","error":"incomplete utf-8 byte sequence from index 2"})"},
      {"echo '{}'; exit 2", R"({"code":"not_found","error":"ffprobe exited with exit status: 2"})"},
      {"kill -KILL $$", R"x({"code":"not_found","error":"ffprobe exited with signal: 9 (SIGKILL)"})x"},
      // Much stderr noise alongside the answer: still answered, noise dropped.
      {"head -c 500000 /dev/zero >&2; printf '{}'", R"({"reply":"{}"})"},
      // stdin is empty rather than our own input.
      {"cat; printf '{}'", R"({"reply":"{}"})"},
      {"exec 0<&-", R"({"reply":""})"},
  };
  // One quarlo-cmd run per case; exit 2 still gives not_found although the script printed output,
  // and 500000 bytes of stderr, more than a pipe buffer holds, must be drained for the answer to
  // arrive.
  for (const auto& c : cases) {
    const fs::path folder = stub_ffprobe(c.script);
    const auto lines = run(import_line("/nowhere/a.mp4"), {{"QUALRO_FFMPEG_DIR", folder.string()}});
    // The script's text is streamed into the failure message so a failing case can be identified.
    ASSERT_EQ(lines.size(), 1u) << c.script;
    EXPECT_EQ(lines[0], c.expected_line) << c.script;
  }
}

// The input holds only the run_plan line, so quarlo-cmd reaches end of input while the render
// runs; render-done as the last line shows it waited instead of exiting.
TEST_F(QuarloCmd, EndOfInputWaitsForStartedRendersToFinish) {
  const fs::path output = dir_ / "out.mp4";
  const Json render_args = {"-hide_banner", "-nostdin", "-y",  "-f",   "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=25",
                            "-c:v",         "libx264",  "-pix_fmt", "yuv420p", output.string()};
  const std::string input =
      Json{{"command", "run_plan"}, {"args", {{"args", render_args}, {"totalMs", 1000}}}}.dump() + "\n";
  const auto lines = run(input, {{"QUALRO_FFMPEG_DIR", std::nullopt}});
  // At least the reply and render-done; progress events may come between them, which is why lines
  // carrying "event" are left out of the replies.
  ASSERT_GE(lines.size(), 2u);
  std::vector<std::string> replies;
  for (const auto& line : lines) {
    const Json message = Json::parse(line);
    if (!message.contains("event")) replies.push_back(line);
  }
  EXPECT_EQ(replies, std::vector<std::string>{R"({"reply":null})"});
  EXPECT_EQ(lines.back(), R"({"event":"render-done","payload":null})");
  // The output file exists only if FFmpeg was allowed to finish rather than stopped at end of
  // input.
  EXPECT_TRUE(fs::exists(output));
}

// std::system runs a shell command, so the clip path is single-quoted to stay one word.
TEST_F(QuarloCmd, EndingLeavesNoPrivateAudioFolderBehind) {
  const fs::path clip = dir_ / "speech.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=duration=1 -f lavfi -i color=size=64x48:duration=1 "
                         "-shortest '" + clip.string() + "'").c_str()),
            0);
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const auto lines = run(Json{{"command", "extract_audio"}, {"args", {{"path", clip.string()}}}}.dump() + "\n",
                         {{"TMPDIR", tmp.string()}, {"QUALRO_FFMPEG_DIR", std::nullopt}});
  ASSERT_EQ(lines.size(), 1u);
  const Json reply = Json::parse(lines[0]);
  ASSERT_TRUE(reply.contains("reply")) << lines[0];
  EXPECT_EQ(fs::path(reply["reply"].get<std::string>()).parent_path().parent_path(), tmp);
  // Checked after quarlo-cmd has exited: tmp must hold nothing at all.
  EXPECT_TRUE(fs::is_empty(tmp)) << "the MP3 and its private folder are removed when quarlo-cmd ends";
}

// The children of `parent` whose program is `name`, from the process table.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    // Only numeric entries in /proc are processes.
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process that ended between the listing and this read gives no line and is skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces, so split at the last ')'.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // close + 2 skips ") ", leaving "state ppid ...". For "1234 (ff mpeg) S 1000 ..." the name is
    // "ff mpeg", state S, ppid 1000.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(id));
  }
  return found;
}

TEST_F(QuarloCmd, ARenderingFfmpegDiesWhenQuarloCmdIsKilledOutright) {
  // Orphans come to this test process, so the FFmpeg left behind is ours to
  // wait for (and to clean up should it live on).
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::ReplySession session({{"QUALRO_FFMPEG_DIR", std::nullopt}});
  const fs::path output = dir_ / "long.mp4";
  // Ten minutes of 720p at x264's slowest: far from done when it is killed.
  const Json args = {"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=1280x720:rate=30:duration=600", "-c:v", "libx264", "-preset", "veryslow",
                     "-progress", "pipe:1", output.string()};
  // totalMs 600000 matches the 600-second source.
  ASSERT_TRUE(session.call("run_plan", {{"args", args}, {"totalMs", 600000}}).contains("reply"));
  std::vector<pid_t> ffmpeg;
  // Polls up to 200 × 50 ms, ten seconds, for the render's FFmpeg to appear as a child of
  // quarlo-cmd.
  for (int i = 0; i < 200 && ffmpeg.empty(); ++i) {
    ffmpeg = children_named(session.pid(), "ffmpeg");
    if (ffmpeg.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ffmpeg.size(), 1u) << "the render's FFmpeg never started";
  // Let it get into its work.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // SIGKILL gives quarlo-cmd no chance to run any code, so FFmpeg's end cannot come from cleanup
  // done as it exits.
  ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    // waitpid succeeds only once FFmpeg is this process's child and has ended; until then it
    // returns something else and the loop sleeps 20 ms, for at most five seconds.
    if (::waitpid(ffmpeg[0], &raw, WNOHANG) == ffmpeg[0]) {
      status = raw;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // If FFmpeg is still alive it is killed and reaped here so no encoder outlives the test, then
  // the assertion fails.
  if (!status) {
    ::kill(ffmpeg[0], SIGKILL);
    ::waitpid(ffmpeg[0], nullptr, 0);
  }
  ASSERT_TRUE(status) << "FFmpeg outlived quarlo-cmd";
  // It must have died of SIGKILL in particular, not ended on its own.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

}  // namespace
}  // namespace quarlo
