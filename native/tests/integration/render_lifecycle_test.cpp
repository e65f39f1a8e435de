// quarlo-cmd driven line by line, as the page drives the command table:
// cancels at every moment of a render, a render that stalls, the logs the
// page reads after a failure, and requests that must be refused before
// anything starts.
#include <poll.h>
#include <sys/stat.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "ffmpeg/media_text.hpp"
#include "media_support.hpp"

namespace quarlo::testing {
namespace {

using namespace std::chrono_literals;

// One quarlo-cmd process with a pipe to its stdin and one from its stdout.
class CmdSession {
 public:
  explicit CmdSession(const EnvironmentChanges& environment = {}) : child_(start_quarlo_cmd(environment)) {
    EXPECT_TRUE(child_.ok()) << child_.error();
    if (child_.ok()) {
      to_cmd_ = std::move(child_->in());
      from_cmd_ = std::move(child_->out());
    }
  }

  ~CmdSession() { to_cmd_.reset(); }

  void send(const Json& request) { send_raw(request.dump()); }

  void send_raw(const std::string& text) {
    const std::string line = text + "\n";
    ASSERT_EQ(::write(to_cmd_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next output line, or a null value when none came in time.
  Json next(std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !from_cmd_) return Json();
      pollfd polled{from_cmd_.get(), POLLIN, 0};
      if (::poll(&polled, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(from_cmd_.get(), buffer, sizeof buffer);
      if (got <= 0) {
        from_cmd_.reset();
        continue;
      }
      assembler_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), [this](std::string_view line) {
        lines_.push_back(Json::parse(line, nullptr, false));
        return true;
      });
    }
    Json line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // Reads up to and including the event that ends a render.
  Json until_render_end(std::vector<Json>* skipped = nullptr) {
    for (;;) {
      Json line = next();
      if (line.is_null()) return line;
      const std::string event = line.value("event", "");
      if (event == "render-done" || event == "render-error") return line;
      if (skipped != nullptr) skipped->push_back(line);
    }
  }

  // Closes stdin and answers quarlo-cmd's exit code (-1 for a signal).
  int finish() {
    to_cmd_.reset();
    if (!child_.ok()) return -1;
    auto status = child_->wait();
    return status.ok() && status->exited ? status->code : -1;
  }

 private:
  Result<ChildProcess> child_;
  UniqueFd to_cmd_;
  UniqueFd from_cmd_;
  LineAssembler assembler_;
  std::deque<Json> lines_;
};

Json call(std::string_view command, const Json& args = Json()) {
  Json request = {{"command", command}};
  if (!args.is_null()) request["args"] = args;
  return request;
}

TEST(RenderLifecycle, ACancelAtAnyMomentAfterRunPlanEndsTheRenderWithAnErrorAndNoFile) {
  ScratchDir scratch;
  const std::string output = scratch.file("cancelled.mp4");
  // About a second of real-time work, so without the cancel it would end done.
  const Json render = {{"args",
                        {"-hide_banner", "-y", "-re", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1",
                         "-c:v", "libx264", "-preset", "ultrafast", output}},
                       {"totalMs", 1000}};
  CmdSession session;
  for (int cycle = 0; cycle < 40; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    session.send(call("run_plan", render));
    ASSERT_EQ(session.next(), (Json{{"reply", nullptr}}));
    // Right away, or a little later, when FFmpeg may be starting or running.
    if (cycle % 4 != 0) std::this_thread::sleep_for(std::chrono::milliseconds(15 * (cycle % 4)));
    session.send(call("cancel_render"));
    std::vector<Json> before_end;
    const Json end = session.until_render_end(&before_end);
    ASSERT_EQ(end.value("event", ""), "render-error") << end;
    // The cancel's own answer comes before or after the end event.
    const bool answered = std::find(before_end.begin(), before_end.end(), Json{{"reply", nullptr}}) != before_end.end();
    if (!answered) {
      EXPECT_EQ(session.next(), (Json{{"reply", nullptr}}));
    }
    EXPECT_FALSE(std::filesystem::exists(output)) << "the partial video is removed";
  }
  // A cancel with nothing running does nothing, and quarlo-cmd then ends by itself.
  session.send(call("cancel_render"));
  EXPECT_EQ(session.next(), (Json{{"reply", nullptr}}));
  EXPECT_EQ(session.finish(), 0);
}

TEST(RenderLifecycle, ARenderWithoutProgressIsStoppedAndSaysSo) {
  ScratchDir scratch;
  // FFmpeg waits forever for a writer to open this input, the way it waits
  // on a range past a source's last frame.
  const std::string input = scratch.file("never.fifo");
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  const std::string output = scratch.file("stalled.mp4");
  CmdSession session(EnvironmentChanges{{"QUARLO_RENDER_STALL_SECONDS", "1"}});
  session.send(call("run_plan", {{"args", {"-hide_banner", "-y", "-f", "mpegts", "-i", input, output}}, {"totalMs", 5000}}));
  EXPECT_EQ(session.next(), (Json{{"reply", nullptr}}));
  std::vector<Json> before_end;
  const std::string message = "render stopped: ffmpeg made no progress for 1 second";
  EXPECT_EQ(session.until_render_end(&before_end), (Json{{"event", "render-error"}, {"payload", message}}));
  EXPECT_EQ(before_end, (std::vector<Json>{{{"event", "render-ended"},
                                            {"payload", {{"outcome", "failed"}, {"code", "stalled"}, {"message", message}}}}}))
      << Json(before_end);
  EXPECT_EQ(session.finish(), 0);
}

TEST(RenderLifecycle, AfterAFailureThePageCanReadFFmpegsAndFFprobesReasons) {
  ScratchDir scratch;
  const std::string text = scratch.file("notes.mp4");
  std::ofstream(text) << "not a video at all\n";
  const std::string missing = scratch.file("missing.mp4");

  CmdSession session;
  session.send(call("render_log"));
  EXPECT_EQ(session.next(), (Json{{"reply", Json::array()}}));

  session.send(call("run_plan", {{"args", {"-hide_banner", "-i", missing, scratch.file("out.mp4")}}, {"totalMs", 1000}}));
  EXPECT_EQ(session.next(), (Json{{"reply", nullptr}}));
  EXPECT_EQ(session.until_render_end(),
            (Json{{"event", "render-error"}, {"payload", "render failed (ffmpeg exited exit status: 1)"}}));
  session.send(call("render_log"));
  const Json log = session.next()["reply"];
  ASSERT_TRUE(log.is_array());
  EXPECT_LE(log.size(), 20u);
  EXPECT_TRUE(std::find(log.begin(), log.end(), missing + ": No such file or directory") != log.end()) << log;

  // The import's texts stay as they were; the codes and reasons tell the two apart.
  session.send(call("import_media", {{"path", text}}));
  EXPECT_EQ(session.next(), (Json{{"code", "unreadable"}, {"error", "ffprobe exited with exit status: 1"}}));
  session.send(call("import_log"));
  const Json reasons = session.next()["reply"];
  ASSERT_TRUE(reasons.is_array() && !reasons.empty()) << reasons;
  EXPECT_EQ(reasons.back(), text + ": Invalid data found when processing input");
  session.send(call("import_media", {{"path", missing}}));
  EXPECT_EQ(session.next(), (Json{{"code", "not_found"}, {"error", "ffprobe exited with exit status: 1"}}));
  session.send(call("import_log"));
  EXPECT_EQ(session.next(), (Json{{"reply", {missing + ": No such file or directory"}}}));
  EXPECT_EQ(session.finish(), 0);
}

TEST(RenderLifecycle, RefusedRequestsStartNothingAndQuarloCmdCarriesOn) {
  ScratchDir scratch;
  // Stand-ins that leave a mark when anything runs them.
  const std::string marker = scratch.file("ran");
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const std::string script = scratch.file(tool);
    std::ofstream(script) << "#!/bin/sh\ntouch '" << marker << "'\n";
    ::chmod(script.c_str(), 0700);
  }
  CmdSession session(EnvironmentChanges{{"QUALRO_FFMPEG_DIR", scratch.path()}});
  // Sent as text: a value nested 100,000 levels deep would exhaust this
  // test's own stack when copied.
  const std::string refused[] = {
      call("import_media", {{"path", "-report"}}).dump(),
      call("import_media", {{"path", "http://127.0.0.1:9/a.mp4"}}).dump(),
      call("analyze_media", {{"path", "concat:/a.mp4|/b.mp4"}}).dump(),
      call("extract_audio", {{"path", "relative/clip.mp4"}}).dump(),
      call("import_media", {{"path", std::string("/a.mp4\0-report", 14)}}).dump(),
      call("run_plan", {{"args", {"-i", "/a.mp4", "pipe:1"}}, {"totalMs", 1}}).dump(),
      call("export_file", {{"args", {"/o.mp4"}}, {"totalMs", 1}, {"assPath", "caps.ass"}, {"assContent", "x"}}).dump(),
      // 100,000 levels used to exhaust quarlo-cmd's stack.
      std::string(R"({"command":"import_media","args":{"path":)") + std::string(100000, '[') +
          std::string(100000, ']') + "}}",
  };
  for (const std::string& request : refused) {
    session.send_raw(request);
    const Json answer = session.next();
    ASSERT_TRUE(answer.contains("error")) << answer;
    const std::string error = answer["error"];
    EXPECT_TRUE(error.starts_with("invalid args `") || error == "malformed request: JSON nested deeper than 64 levels")
        << error;
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused request ran a tool";
  // An absolute path goes through as it is, to the stand-in.
  session.send(call("import_media", {{"path", "/a.mp4"}}));
  EXPECT_EQ(session.next(), (Json{{"reply", ""}}));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(session.finish(), 0);
}


// Whatever is in `folder` besides `keep`: a render must leave no hidden file.
std::vector<std::string> leftovers(const std::string& folder, const std::set<std::string>& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (keep.count(name) == 0) names.push_back(name);
  }
  return names;
}

std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string quiet_ffmpeg_dir() { return std::string(QUARLO_TEST_DATA_DIR) + "/quiet-ffmpeg"; }

// An encoder that writes no progress for three stall limits but keeps the
// processor busy is working, and its render ends done; one that sleeps
// through the limit is stopped.
TEST(RenderLifecycle, AQuietEncoderThatWorksIsLeftAloneAndOneThatSleepsIsStopped) {
  ScratchDir scratch;
  const std::string clip = scratch.file("clip.mp4");
  generate_clip({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-preset",
                 "ultrafast", clip});
  const struct {
    const char* mode;
    Json end;
  } cases[] = {
      {"busy", {{"event", "render-done"}, {"payload", nullptr}}},
      {"sleep", {{"event", "render-error"}, {"payload", "render stopped: ffmpeg made no progress for 1 second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string output = scratch.file(std::string(c.mode) + ".mp4");
    CmdSession session(EnvironmentChanges{{"QUARLO_RENDER_STALL_SECONDS", "1"},
                                          {"QUALRO_FFMPEG_DIR", quiet_ffmpeg_dir()},
                                          {"QUIET_MODE", c.mode},
                                          {"QUIET_SECONDS", "3"},
                                          {"QUIET_CLIP", clip}});
    const auto started = std::chrono::steady_clock::now();
    session.send(call("run_plan", {{"args", {"-i", clip, output}}, {"totalMs", 1000}}));
    // The reply and the first progress event may come in either order.
    std::vector<Json> before_end;
    EXPECT_EQ(session.until_render_end(&before_end), c.end);
    EXPECT_EQ(std::count(before_end.begin(), before_end.end(), Json{{"reply", nullptr}}), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(std::filesystem::exists(output), c.end["event"] == "render-done");
    EXPECT_EQ(leftovers(scratch.path(), {"clip.mp4", "busy.mp4"}), std::vector<std::string>());
    EXPECT_EQ(session.finish(), 0);
  }
}

// Every way a render can end, over a file of the target's name and over
// none: only a render that passed its check replaces the target (and the
// subtitles beside it); every other end leaves the old bytes and no
// hidden file. Each end also comes as render-ended with its own code.
TEST(RenderLifecycle, AnExportReplacesTheTargetOnlyWhenItSucceeds) {
  ScratchDir scratch;
  const std::string clip = scratch.file("clip.mp4");
  generate_clip({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-c:v", "libx264", "-preset",
                 "ultrafast", clip});
  const std::string old_video = "the user's earlier export";
  const std::string old_srt = "1\n00:00:00,000 --> 00:00:01,000\nold\n";
  const std::string new_srt = "1\n00:00:00,000 --> 00:00:01,000\nnew\n";
  enum class End { done, fails, check_fails, stalls, cancelled };
  const struct {
    const char* what;
    End end;
    const char* code;
  } cases[] = {
      {"success", End::done, "done"},
      {"ffmpeg fails", End::fails, "ffmpeg_failed"},
      {"the output check fails", End::check_fails, "incomplete"},
      {"ffmpeg stalls", End::stalls, "stalled"},
      {"the user cancels", End::cancelled, "cancelled"},
  };
  for (const auto& c : cases) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", over an existing file" : ", no file there"));
      ScratchDir folder;
      const std::string target = folder.file("export.mp4");
      const std::string srt = folder.file("export.srt");
      if (existing) {
        std::ofstream(target, std::ios::binary) << old_video;
        std::ofstream(srt, std::ios::binary) << old_srt;
      }
      EnvironmentChanges environment{{"QUARLO_RENDER_STALL_SECONDS", "1"}};
      std::vector<std::string> args = {"-hide_banner", "-i", clip, "-c", "copy", target};
      std::uint64_t total_ms = 1000;
      if (c.end == End::fails) args = {"-hide_banner", "-i", folder.file("missing.mp4"), target};
      if (c.end == End::check_fails) total_ms = 5000;  // a one-second video is not the five asked for
      if (c.end == End::stalls) {
        environment.insert({{"QUALRO_FFMPEG_DIR", quiet_ffmpeg_dir()}, {"QUIET_MODE", "sleep"}});
      }
      if (c.end == End::cancelled) {
        args = {"-hide_banner", "-re", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=5", target};
        total_ms = 5000;
      }
      CmdSession session(environment);
      session.send(call("run_plan", {{"args", args}, {"totalMs", total_ms}, {"srtContent", new_srt}}));
      if (c.end == End::cancelled) {
        std::this_thread::sleep_for(500ms);
        session.send(call("cancel_render"));
      }
      // Replies and progress events may come in either order; the cancel's
      // answer may even come after the end.
      std::vector<Json> before_end;
      const Json end = session.until_render_end(&before_end);
      EXPECT_EQ(end.value("event", ""), c.end == End::done ? "render-done" : "render-error") << end;
      const auto ended = std::find_if(before_end.begin(), before_end.end(),
                                      [](const Json& line) { return line.value("event", "") == "render-ended"; });
      ASSERT_NE(ended, before_end.end()) << "no render-ended before " << end;
      const Json& outcome = (*ended)["payload"];
      EXPECT_EQ(outcome.value("code", ""), c.code);
      EXPECT_EQ(outcome.value("outcome", ""),
                c.end == End::done ? "done" : (c.end == End::cancelled ? "cancelled" : "failed"));
      EXPECT_EQ(outcome.value("message", ""), c.end == End::done ? "" : end.value("payload", ""));
      const auto replies = std::count(before_end.begin(), before_end.end(), Json{{"reply", nullptr}});
      for (auto missing = (c.end == End::cancelled ? 2 : 1) - replies; missing > 0; --missing) {
        EXPECT_EQ(session.next(), (Json{{"reply", nullptr}}));
      }
      if (c.end == End::done) {
        EXPECT_EQ(file_bytes(target), file_bytes(clip));
        EXPECT_EQ(file_bytes(srt), new_srt);
      } else if (existing) {
        EXPECT_EQ(file_bytes(target), old_video);
        EXPECT_EQ(file_bytes(srt), old_srt);
      } else {
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_FALSE(std::filesystem::exists(srt));
      }
      const std::set<std::string> expected =
          c.end == End::done || existing ? std::set<std::string>{"export.mp4", "export.srt"} : std::set<std::string>{};
      EXPECT_EQ(leftovers(folder.path(), expected), std::vector<std::string>());
      // The player serves a render only once it has passed its check.
      session.send(call("media_url", {{"path", target}}));
      const Json served = session.next();
      EXPECT_EQ(served.contains("reply"), c.end == End::done) << served;
      EXPECT_EQ(session.finish(), 0);
    }
  }
}

// The page names the subtitle file; only one this program handed out may
// be written, so the bridge cannot be made to overwrite any other file.
TEST(RenderLifecycle, CaptionsGoOnlyToAPathFromSubtitleTempPath) {
  ScratchDir scratch;
  const std::string victim = scratch.file("profile");
  std::ofstream(victim) << "export PATH=/usr/bin\n";
  CmdSession session;
  const Json render = {{"args", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=0.2", "-f", "null", "-"}},
                       {"totalMs", 200},
                       {"assContent", "[Script Info]\n"}};
  for (const std::string& foreign : {victim, scratch.file("new.ass"), std::string("/tmp/../tmp/x.ass")}) {
    Json request = render;
    request["assPath"] = foreign;
    session.send(call("run_plan", request));
    const Json answer = session.next();
    EXPECT_EQ(answer, (Json{{"code", "bad_path"}, {"error", "could not write captions: " + foreign + " is not a path from subtitle_temp_path"}}));
  }
  EXPECT_EQ(file_bytes(victim), "export PATH=/usr/bin\n");
  EXPECT_FALSE(std::filesystem::exists(scratch.file("new.ass")));

  session.send(call("subtitle_temp_path"));
  const Json issued = session.next();
  ASSERT_TRUE(issued.contains("reply")) << issued;
  Json request = render;
  request["assPath"] = issued["reply"];
  session.send(call("run_plan", request));
  EXPECT_EQ(session.next(), (Json{{"reply", nullptr}}));
  EXPECT_EQ(session.until_render_end(), (Json{{"event", "render-done"}, {"payload", nullptr}}));
  EXPECT_EQ(session.finish(), 0);
}

// A FIFO (or any file that is not a regular file) would keep FFprobe or
// FFmpeg waiting for a writer forever: it is refused before anything starts.
TEST(RenderLifecycle, ANonRegularFileIsRefusedAtOnce) {
  ScratchDir scratch;
  const std::string fifo = scratch.file("never.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CmdSession session;
  const auto started = std::chrono::steady_clock::now();
  for (const char* command : {"import_media", "extract_audio", "analyze_media"}) {
    SCOPED_TRACE(command);
    session.send(call(command, {{"path", fifo}}));
    EXPECT_EQ(session.next(5s), (Json{{"code", "bad_path"}, {"error", "not a regular file: " + fifo}}));
  }
  session.send(call("import_media", {{"path", scratch.path()}}));
  EXPECT_EQ(session.next(5s), (Json{{"code", "bad_path"}, {"error", "not a regular file: " + scratch.path()}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace quarlo::testing
