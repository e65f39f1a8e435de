// The render runner in this process with the real FFmpeg: events, state,
// cancel, captions and refusal of a second render.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ffmpeg/media_commands.hpp"
#include "media_support.hpp"

namespace quarlo::testing {
namespace {

using namespace std::chrono_literals;

// Runs commands in this process through run_command with a recording sink; every test shares one
// generated source clip.
class RenderRunner : public ::testing::Test {
 protected:
  // The clip is made once per suite: two seconds of 160x120 video at 25 frames per second plus a
  // sine tone, encoded as H.264 and AAC. Later cases rely on its two-second length.
  static void SetUpTestSuite() {
    // A raw pointer, so the directory and clip outlive each test and are deleted only in
    // TearDownTestSuite.
    scratch_ = new ScratchDir();
    generate_clip({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                   "-shortest", source()});
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static std::string source() { return scratch_->file("source.mp4"); }

  Result<Json> call(std::string_view command, const Json& args = Json()) {
    // An empty answer means run_command did not know the command. A known command's own failure
    // comes back as its Result unchanged.
    auto answer = run_command(context_, command, args);
    if (!answer) return fail("not a command");
    return std::move(*answer);
  }

  // A render of the clip at its own pace (-re), so FFmpeg reports progress
  // several times before it ends.
  Json paced_render(const std::string& output) const {
    // -re reads the input at its own speed, so the two-second clip takes about two seconds and
    // "-progress pipe:1" reports several times; totalMs 2000 matches the clip.
    return Json{{"args",
                 {"-hide_banner", "-nostdin", "-y", "-re", "-i", source(), "-c:v", "libx264", "-preset", "ultrafast",
                  "-c:a", "aac", "-progress", "pipe:1", output}},
                {"totalMs", 2000}};
  }

  // A render that only ends when stopped.
  static Json endless_render() {
    // A lavfi test source with no duration, sent to the null muxer, never ends on its own; tests
    // stop it with cancel_render.
    return Json{{"args",
                 {"-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-progress",
                  "pipe:1", "-f", "null", "-"}},
                {"totalMs", 10000}};
  }

  void wait_for_child() {
    // Polls up to 2000 times 5 ms, ten seconds in all, because run_plan can return before FFmpeg
    // has started.
    for (int i = 0; i < 2000 && !state_.child_pid(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(state_.child_pid().has_value()) << "FFmpeg never started";
  }

  static ScratchDir* scratch_;
  RenderState state_;
  RecordingSink sink_;
  // context_ is declared after state_ and sink_, so both exist before it is built from them.
  CommandContext context_{state_, sink_};
};

ScratchDir* RenderRunner::scratch_ = nullptr;

// Read without changing it, so no other thread ever runs with a different one.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The field is octal: "Umask:\t0022" gives 022, which is 18 decimal.
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  // A fallback value, so the test can go on after recording the failure.
  return 022;
}

TEST_F(RenderRunner, ReportsRisingProgressThenOneHundredAndDone) {
  const std::string output = scratch_->file("done.mp4");
  auto answer = call("run_plan", paced_render(output));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());

  const auto events = sink_.wait_for_render_end();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), (RecordedEvent{"render-done", nullptr}));
  // The last three events are fixed: a final 100, then render-ended with outcome and code "done"
  // and an empty message, then render-done.
  EXPECT_EQ(events[events.size() - 2],
            (RecordedEvent{"render-ended", {{"outcome", "done"}, {"code", "done"}, {"message", ""}}}));
  EXPECT_EQ(events[events.size() - 3], (RecordedEvent{"render-progress", 100}));
  const auto progress = progress_of(events);
  ASSERT_GE(progress.size(), 3u) << "expected progress while FFmpeg was running";
  // Each percentage up to the second-to-last must rise strictly; the last is not compared, since
  // the final 100 can follow a 100.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
  // No render-progress event carries 0.
  EXPECT_GE(progress.front(), 1);

  // After the end the runner holds no child, and render_progress reports the final 100.
  EXPECT_FALSE(state_.child_pid().has_value());
  EXPECT_EQ(*call("render_progress"), 100);
  EXPECT_TRUE(std::filesystem::file_size(output) > 0);
}

// A graded render whose picture comes from quarlo-look-stage, which the
// runner finds beside the program (the build puts it beside this test). The
// fallback `args` cannot run, so a render that succeeds took the stage's
// way; a stage that fails is named in the error.
TEST_F(RenderRunner, AGradedRenderReadsItsPictureFromTheLookStageAndNamesAStageThatFails) {
  const CacheHome cache(scratch_->file("cache"));
  // stageDecoder writes raw yuv420p frames of the source, and stageArgs gives the look stage its
  // size, colour space and filter. stagedArgs is an encoder that reads 160x120 raw frames at 25
  // fps from pipe:0 and takes the sound from the source. The fallback `args` reads missing.mp4.
  auto staged = [&](const std::string& output, const std::string& filter) {
    return Json{{"args", {"-hide_banner", "-nostdin", "-i", scratch_->file("missing.mp4"), output}},
                {"totalMs", 2000},
                {"stagedArgs",
                 {"-hide_banner", "-nostdin", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "160x120", "-framerate",
                  "25", "-i", "pipe:0", "-i", source(), "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
                  "ultrafast", "-c:a", "aac", "-progress", "pipe:1", output}},
                {"stageDecoder",
                 {"-hide_banner", "-nostdin", "-v", "error", "-i", source(), "-map", "0:v:0", "-fps_mode",
                  "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p"}},
                {"stageArgs", {"--size", "160x120", "--colorspace", "unknown", "--filter", filter}}};
  };
  const std::string output = scratch_->file("graded.mp4");
  ASSERT_TRUE(call("run_plan", staged(output, "eq=brightness=0.1")).ok());
  const auto events = sink_.wait_for_render_end();
  ASSERT_FALSE(events.empty());
  // On failure, the first event's payload is printed to show why.
  EXPECT_EQ(events.back(), (RecordedEvent{"render-done", nullptr})) << events.front().payload;
  EXPECT_FALSE(state_.child_pid().has_value());

  sink_.clear();
  // An unknown filter name makes the look stage exit with status 1. run_plan is still accepted,
  // and the failure arrives through events.
  ASSERT_TRUE(call("run_plan", staged(scratch_->file("never.mp4"), "nosuchfilter")).ok());
  // (The encoder may report its start before it finds no picture.)
  const std::string message = "render failed (the look stage exited exit status: 1)";
  const auto failed = sink_.wait_for_render_end();
  ASSERT_GE(failed.size(), 2u);
  // The code is "failed", not "ffmpeg_failed", and the message names the look stage rather than
  // ffmpeg.
  EXPECT_EQ(failed[failed.size() - 2].payload.dump(),
            Json({{"outcome", "failed"}, {"code", "failed"}, {"message", message}}).dump());
  EXPECT_EQ(failed.back().payload.dump(), Json(message).dump());
  // No output file is left from the failed staged render.
  EXPECT_FALSE(std::filesystem::exists(scratch_->file("never.mp4")));
}

TEST_F(RenderRunner, FFmpegFailureEndsWithItsExitStatusAndKeepsTheLastPercentage) {
  // The input does not exist, so FFmpeg exits with status 1 before reporting any progress.
  ASSERT_TRUE(call("run_plan", Json{{"args", {"-hide_banner", "-nostdin", "-i", scratch_->file("missing.mp4"),
                                              scratch_->file("never.mp4")}},
                                    {"totalMs", 1000}})
                  .ok());
  const auto events = sink_.wait_for_render_end();
  const std::string message = "render failed (ffmpeg exited exit status: 1)";
  // Exactly two events: render-ended with code ffmpeg_failed and the exit status in its message,
  // then render-error with the same message. There is no progress event and no final 100.
  EXPECT_EQ(events, (std::vector<RecordedEvent>{
                        {"render-ended", {{"outcome", "failed"}, {"code", "ffmpeg_failed"}, {"message", message}}},
                        {"render-error", message}}));
  // With no progress reported, the percentage stays at its last value, 0.
  EXPECT_EQ(*call("render_progress"), 0);
  EXPECT_FALSE(state_.child_pid().has_value());
}

TEST_F(RenderRunner, CancelStopsTheRenderWithExactlyOneError) {
  // With nothing running, cancel_render answers null; the single ending counted below shows it
  // sent no event either.
  EXPECT_TRUE(call("cancel_render")->is_null()) << "nothing running: a no-op";
  ASSERT_TRUE(call("export_file", endless_render()).ok());
  wait_for_child();
  // Kept so the test can check after the end that this exact process was reaped.
  const pid_t ffmpeg = static_cast<pid_t>(*state_.child_pid());

  auto cancelled = call("cancel_render");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());

  const auto events = sink_.wait_for_render_end();
  // Exactly one ending event, however the cancel and FFmpeg's own exit fall in time.
  const auto ends = std::count_if(events.begin(), events.end(), ends_render);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(events.back().name, "render-error");
  // The exit status text depends on how FFmpeg stopped, so only the prefix is checked.
  EXPECT_TRUE(events.back().payload.get<std::string>().starts_with("render failed (ffmpeg exited "))
      << events.back().payload;
  EXPECT_FALSE(state_.child_pid().has_value());
  // The worker reaped FFmpeg: it is no longer our child, not even a zombie.
  EXPECT_EQ(::waitpid(ffmpeg, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

}

TEST(RenderRunnerRun, CancelEndsTheRenderWithOneErrorAndNothingAfterIt) {
  // A whole quarlo-cmd run: its end is the end of every render it started,
  // so counting its lines leaves no time for a late event to hide in.
  CmdSession session;
  session.send(Json{{"command", "cancel_render"}});  // nothing running: a no-op
  session.send(Json{{"command", "export_file"},
                    {"args",
                     {{"args",
                       {"-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                        "-progress", "pipe:1", "-f", "null", "-"}},
                      {"totalMs", 10000}}}});
  // Waiting for the first progress makes sure FFmpeg is running before the cancel is sent.
  ASSERT_TRUE(session.wait_for_event("render-progress")) << "FFmpeg never reported progress";
  session.send(Json{{"command", "cancel_render"}});
  session.send(Json{{"command", "cancel_render"}});  // a second cancel sends nothing either
  // finish() returns after the whole run has ended, so any late event would already be among these
  // lines.
  const auto lines = session.finish();

  std::vector<Json> replies;
  for (const auto& line : lines) {
    if (!line.contains("event")) replies.push_back(line);
  }
  // All four commands answer null: the export_file and all three cancels.
  EXPECT_EQ(replies, std::vector<Json>(4, Json{{"reply", nullptr}}));
  const auto events = events_in(lines);
  ASSERT_FALSE(events.empty());
  const auto ends = std::count_if(events.begin(), events.end(), [](const Json& event) {
    return event["event"] == "render-done" || event["event"] == "render-error";
  });
  EXPECT_EQ(ends, 1);
  // The error must be the very last line; any event after it fails here.
  EXPECT_EQ(events.back()["event"], "render-error") << "nothing may follow the end of the render";
}

TEST_F(RenderRunner, RefusesASecondRenderWhileOneRuns) {
  const std::string captions = scratch_->file("second.ass");
  // An endless render, so the first render is still running during every refusal below.
  ASSERT_TRUE(call("run_plan", endless_render()).ok());
  // Refused even before FFmpeg has started, when child_pid is still none.
  Json second = endless_render();
  second["assPath"] = captions;
  second["assContent"] = "[Script Info]\n";
  // The refusal comes before any captions are handled, so assPath is never written.
  auto refused = call("run_plan", second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "a render is already running");
  EXPECT_EQ(refused.error_code(), "busy");
  EXPECT_FALSE(std::filesystem::exists(captions)) << "a refused call writes nothing";

  wait_for_child();
  const auto first_pid = state_.child_pid();
  // export_file meets the same busy check, and the running FFmpeg keeps its pid.
  EXPECT_FALSE(call("export_file", endless_render()).ok());
  EXPECT_EQ(state_.child_pid(), first_pid);

  ASSERT_TRUE(call("cancel_render").ok());
  const auto events = sink_.wait_for_render_end();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), ends_render), 1);

  // Once the render has ended the next one is accepted at once.
  sink_.clear();
  // A 0.1-second colour source into the null muxer ends on its own almost at once; totalMs 0 plans
  // no length.
  ASSERT_TRUE(call("run_plan", Json{{"args", {"-hide_banner", "-f", "lavfi", "-i", "color=size=16x16:duration=0.1", "-f", "null", "-"}}, {"totalMs", 0}}).ok());
  EXPECT_EQ(sink_.wait_for_render_end().back().name, "render-done");
}

TEST_F(RenderRunner, WritesCaptionsWholeBeforeStartingOnlyWhenBothAreGiven) {
  const Json quick_args = {"-hide_banner", "-f", "lavfi", "-i", "color=size=16x16:duration=0.1", "-f", "null", "-"};
  // subtitle_temp_path returns a fresh name in the private subtitle folder, the only kind of
  // captions path run_plan accepts.
  const std::string captions_path = call("subtitle_temp_path")->get<std::string>();
  std::string content = "[Script Info]\nTitle: caf\xC3\xA9\n";
  // Over 200000 bytes, so a writer that stopped after one partial write would leave the file
  // short.
  content += std::string(200000, 'x');  // more than one pipe-sized write

  // FFmpeg waits on its input meanwhile: the file is read before the
  // render ends and takes its private subtitles with it.
  const std::string fifo = scratch_->file("captions-wait.fifo");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so FFmpeg
  // keeps running while the file is inspected.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto answer = call("run_plan", Json{{"args", {"-hide_banner", "-f", "mpegts", "-i", fifo, "-f", "null", "-"}},
                                      {"totalMs", 0}, {"assPath", captions_path}, {"assContent", content}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  {
    // run_plan has already returned, so the captions must be complete now, while FFmpeg is still
    // waiting.
    std::ifstream written(captions_path, std::ios::binary);
    std::stringstream bytes;
    bytes << written.rdbuf();
    EXPECT_EQ(bytes.str(), content);
    struct stat info {};
    ASSERT_EQ(::stat(captions_path.c_str(), &info), 0);
    // An ordinary new file: readable and writable as the user's umask allows.
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~current_umask());
  }
  wait_for_child();
  ASSERT_TRUE(call("cancel_render").ok());
  EXPECT_EQ(sink_.wait_for_render_end().back().name, "render-error");
  // The cancelled render removed its private captions file.
  EXPECT_FALSE(std::filesystem::exists(captions_path));

  // Only one of the two: nothing is written, the render still runs.
  sink_.clear();
  const std::string lone_path = call("subtitle_temp_path")->get<std::string>();
  // A path with null content: nothing is written, and the render goes on as if neither were given.
  ASSERT_TRUE(call("run_plan", Json{{"args", quick_args}, {"totalMs", 0}, {"assPath", lone_path}, {"assContent", nullptr}})
                  .ok());
  EXPECT_EQ(sink_.wait_for_render_end().back().name, "render-done");
  EXPECT_FALSE(std::filesystem::exists(lone_path));
}

TEST_F(RenderRunner, RefusedCaptionsFailTheCallAndStartNothing) {
  // A marker value that a refused call must leave as it is.
  state_.set_percent(42);
  // A path outside the private folder, inside a folder that does not exist.
  const std::string foreign = scratch_->file("no-such-folder/out.ass");
  auto answer = call("run_plan", Json{{"args", {"-hide_banner", "-f", "lavfi", "-i", "color=size=16x16:duration=0.1", "-f", "null", "-"}},
                                      {"totalMs", 0},
                                      {"assPath", foreign},
                                      {"assContent", "x"}});
  ASSERT_FALSE(answer.ok());
  // The error comes from the path check, not from the missing folder.
  EXPECT_EQ(answer.error(), "could not write captions: " + foreign + " is not a path from subtitle_temp_path");
  // No event at all, because nothing was started.
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(state_.percent(), 42);

  // The failed call does not leave the runner thinking a render is running.
  ASSERT_TRUE(call("run_plan", Json{{"args", {"-hide_banner", "-f", "lavfi", "-i", "color=size=16x16:duration=0.1", "-f", "null", "-"}}, {"totalMs", 0}}).ok());
  EXPECT_EQ(sink_.wait_for_render_end().back().name, "render-done");
}

TEST(RenderRunnerRun, AFailedCallSendsNoEventEver) {
  ScratchDir scratch;
  CmdSession session;
  const std::string foreign = scratch.file("no-such-folder/out.ass");
  session.send(Json{{"command", "run_plan"},
                    {"args",
                     {{"args", {"-hide_banner", "-f", "lavfi", "-i", "color=size=16x16:duration=0.1", "-f", "null", "-"}},
                      {"totalMs", 0},
                      {"assPath", foreign},
                      {"assContent", "x"}}}});
  // The whole session output is the one error answer with code bad_path, with no event before or
  // after it.
  EXPECT_EQ(session.finish(), (std::vector<Json>{{{"code", "bad_path"}, {"error", "could not write captions: " + foreign +
                                                              " is not a path from subtitle_temp_path"}}}));
}

TEST_F(RenderRunner, LeavesNoDescriptorOrChildBehindAfterCancel) {
  // A snapshot taken before three full start-and-cancel rounds; a descriptor leaked in any round
  // shows up as a difference.
  const auto before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    sink_.clear();
    ASSERT_TRUE(call("run_plan", endless_render()).ok());
    wait_for_child();
    ASSERT_TRUE(call("cancel_render").ok());
    sink_.wait_for_render_end();
  }
  EXPECT_EQ(open_descriptors(), before);
  // With WNOHANG, waitpid(-1) returns -1 when this process has no child at all, running or zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child of this process is left";
}

TEST_F(RenderRunner, AnExitZeroIsDoneOnlyWhenTheOutputHoldsThePlannedPicture) {
  // With the 2.0-second source, a planned 2200 ms still counts as done, and a planned 3000 ms
  // fails as "2.0 s of 3.0 s". A plan of 0 skips the length check. An output with no video stream
  // fails as "no picture" even at the right length.
  const struct {
    const char* what;
    std::vector<std::string> tail;  // after "-i source"
    const char* output;
    std::uint64_t total_ms;
    Json last_event;
  } cases[] = {
      {"as long as planned", {"-c", "copy"}, "whole.mp4", 2000, {{"render-done", nullptr}}},
      {"within the tolerance", {"-c", "copy"}, "near.mp4", 2200, {{"render-done", nullptr}}},
      {"no length planned", {"-c", "copy"}, "any.mp4", 0, {{"render-done", nullptr}}},
      {"shorter than planned",
       {"-c", "copy"},
       "short.mp4",
       3000,
       {{"render-error", "the rendered video is incomplete (2.0 s of 3.0 s); the source file may be damaged"}}},
      {"sound only",
       {"-vn", "-c:a", "copy"},
       "sound.m4a",
       2000,
       {{"render-error", "the rendered video is incomplete (no picture); the source file may be damaged"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.clear();
    Json args = {"-hide_banner", "-y", "-i", source()};
    for (const auto& arg : c.tail) args.push_back(arg);
    args.push_back(scratch_->file(c.output));
    ASSERT_TRUE(call("run_plan", Json{{"args", args}, {"totalMs", c.total_ms}}).ok());
    const auto events = sink_.wait_for_render_end();
    // The one-key object names the event and holds its payload (read through
    // the object itself: a structured binding to items() would outlive its proxy).
    const auto only = c.last_event.begin();
    EXPECT_EQ(events.back(), (RecordedEvent{only.key(), only.value()}));
  }
}

TEST_F(RenderRunner, PrivateSubtitlesGoAfterTheRenderAndAnSrtStaysBesideTheVideo) {
  auto private_path = call("subtitle_temp_path");
  ASSERT_TRUE(private_path.ok()) << private_path.error();
  const std::string ass_path = private_path->get<std::string>();
  const std::filesystem::path folder = std::filesystem::path(ass_path).parent_path();
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // Only the owner may enter, write or list the subtitle folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_NE(call("subtitle_temp_path")->get<std::string>(), ass_path) << "each render gets a fresh name";

  const std::string output = scratch_->file("captioned.mp4");
  const std::string srt = "1\n00:00:00,000 --> 00:00:01,500\nمرحبا\n";
  // srtContent is written beside the output with the extension changed, so captioned.mp4 gives
  // captioned.srt.
  ASSERT_TRUE(call("run_plan", Json{{"args", {"-hide_banner", "-y", "-i", source(), "-c", "copy", output}},
                                    {"totalMs", 2000},
                                    {"assPath", ass_path},
                                    {"assContent", "[Script Info]\n"},
                                    {"srtContent", srt}})
                  .ok());
  EXPECT_EQ(sink_.wait_for_render_end().back().name, "render-done");
  // The private .ass file is removed once the render has ended.
  EXPECT_FALSE(std::filesystem::exists(ass_path));
  EXPECT_TRUE(std::filesystem::exists(folder)) << "the folder stays for the next render";
  std::ifstream written(scratch_->file("captioned.srt"), std::ios::binary);
  std::stringstream bytes;
  bytes << written.rdbuf();
  EXPECT_EQ(bytes.str(), srt);

  // A failed render removes its subtitles too, and writes no SRT.
  sink_.clear();
  const std::string failed_ass = call("subtitle_temp_path")->get<std::string>();
  // The missing input makes FFmpeg fail.
  ASSERT_TRUE(call("run_plan", Json{{"args", {"-hide_banner", "-i", scratch_->file("missing.mp4"), scratch_->file("failed.mp4")}},
                                    {"totalMs", 2000},
                                    {"assPath", failed_ass},
                                    {"assContent", "[Script Info]\n"},
                                    {"srtContent", srt}})
                  .ok());
  EXPECT_EQ(sink_.wait_for_render_end().back().name, "render-error");
  EXPECT_FALSE(std::filesystem::exists(failed_ass));
  // No SRT is written beside a failed output.
  EXPECT_FALSE(std::filesystem::exists(scratch_->file("failed.srt")));
}

TEST_F(RenderRunner, CaptionsAreNotWrittenThroughASymbolicLink) {
  const std::string target = scratch_->file("target.txt");
  std::ofstream(target) << "keep me";
  // Only this process can enter the private folder; a link there is still refused.
  const std::string link = call("subtitle_temp_path")->get<std::string>();
  // The symbolic link takes the place of the fresh captions file and points at target.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto answer = call("run_plan", Json{{"args", {"-f", "null", "-"}}, {"totalMs", 0}, {"assPath", link}, {"assContent", "x"}});
  ASSERT_FALSE(answer.ok());
  // Opening the captions file refuses to follow the link and fails with this error, so target
  // keeps its text.
  EXPECT_EQ(answer.error(), "could not write captions: Too many levels of symbolic links (os error 40)");
  std::ifstream kept(target);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(RenderRunner, CancelRemovesWhatFFmpegWroteButNotAFileItNeverTouched) {
  // FFmpeg writes a hidden file beside the target; a cancel removes it.
  const std::string partial = scratch_->file("partial.mp4");
  Json endless = endless_render();
  // A lavfi source with no duration, encoded into partial.mp4, runs until cancelled.
  endless["args"] = {"-hide_banner", "-y", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                     "-c:v", "libx264", "-preset", "ultrafast", partial};
  const auto files_here = [this] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_->path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const auto before = files_here();
  ASSERT_TRUE(call("run_plan", endless).ok());
  // After the first progress event, FFmpeg is producing output.
  ASSERT_TRUE(sink_.wait_for_event("render-progress"));
  // The target name itself does not exist yet while FFmpeg runs.
  EXPECT_FALSE(std::filesystem::exists(partial));
  const auto during = files_here();
  // Exactly one new entry appears in the folder while FFmpeg runs.
  ASSERT_EQ(during.size(), before.size() + 1);
  ASSERT_TRUE(call("cancel_render").ok());
  EXPECT_EQ(sink_.wait_for_render_end().back().name, "render-error");
  EXPECT_FALSE(std::filesystem::exists(partial));
  // After the cancel, the listing matches the one taken before the render.
  EXPECT_EQ(files_here(), before);

  // An earlier file FFmpeg has not reached yet (it waits on its input): kept.
  sink_.clear();
  const std::string fifo = scratch_->file("input.fifo");
  // FFmpeg blocks opening this FIFO, so it never gets as far as its output file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string earlier = scratch_->file("earlier.mp4");
  // An existing file at the output path, written before the render.
  std::ofstream(earlier) << "an earlier video";
  ASSERT_TRUE(call("run_plan", Json{{"args", {"-hide_banner", "-y", "-f", "mpegts", "-i", fifo, earlier}}, {"totalMs", 1000}})
                  .ok());
  wait_for_child();
  ASSERT_TRUE(call("cancel_render").ok());
  EXPECT_EQ(sink_.wait_for_render_end().back().name, "render-error");
  // The earlier file keeps its length: the cancel removed nothing that FFmpeg had not written.
  EXPECT_EQ(std::filesystem::file_size(earlier), std::string("an earlier video").size());
}

}  // namespace
}  // namespace quarlo::testing
