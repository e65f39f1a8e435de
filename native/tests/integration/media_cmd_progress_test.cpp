// quarlo-cmd end to end: the progress reader against a scripted stand-in
// for ffmpeg (output real FFmpeg cannot be made to produce on demand), and
// the start failures when no FFmpeg can be found.
#include <fstream>

#include "ffmpeg/media_text.hpp"
#include "media_support.hpp"

namespace quarlo::testing {
namespace {

// One run's result: each stdout line parsed as JSON in arrival order, plus the exit code. The code
// stays -1 when the child could not be started or did not exit normally, for example when a signal
// killed it.
struct CmdOutput {
  std::vector<Json> lines;
  int exit_code = -1;
};

// Runs quarlo-cmd with `requests` as its whole input and `environment`
// overriding variables of ours; collects every output line.
CmdOutput run_quarlo_cmd(const std::vector<Json>& requests, const EnvironmentChanges& environment) {
  // The scratch directory lives until this function returns, which is after the child has been
  // waited on, so the input file exists for the whole run.
  ScratchDir scratch;
  const std::string input_path = scratch.file("input.jsonl");
  {
    // The stream is scoped so the requests are flushed and the file closed before the child
    // starts; the child then reads the complete input and reaches its end.
    std::ofstream input(input_path);
    for (const auto& request : requests) input << request.dump() << '\n';
  }
  CmdOutput output;
  auto child = start_quarlo_cmd(environment, input_path);
  EXPECT_TRUE(child.ok()) << child.error();
  if (!child.ok()) return output;

  // A read can end in the middle of a line. The assembler keeps the partial tail until the rest
  // arrives, and finish() hands over a last line that has no line feed.
  LineAssembler lines;
  auto keep = [&output](std::string_view line) {
    output.lines.push_back(Json::parse(line, nullptr, false));
    return true;
  };
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(child->out().get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried; end of output (0) or any other error ends the
    // loop.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(count)), keep);
  }
  lines.finish(keep);
  child->out().reset();
  // Only a normal exit sets a code. A failed wait or a death by signal leaves -1, which the tests'
  // check for 0 then reports.
  if (auto status = child->wait(); status.ok() && status->exited) output.exit_code = status->code;
  return output;
}

std::string scripted_ffmpeg_dir() { return std::string(QUARLO_TEST_DATA_DIR) + "/scripted-ffmpeg"; }

// One scripted run. `total_ms` is sent as totalMs, `progress` lists the render-progress payloads
// expected in order, and `last_event` is the event expected after render-ended.
struct ProgressCase {
  const char* what;
  std::uint64_t total_ms;
  std::vector<std::string> output;  // the stand-in's arguments: what it writes
  std::vector<int> progress;
  Json last_event;
};

TEST(QuarloCmdProgress, TurnsProgressLinesIntoRisingPercentages) {
  const Json done = {{"event", "render-done"}, {"payload", nullptr}};
  // With totalMs 10000, 2504000 gives 25, and 2505000 also rounds to 25 and is not sent again.
  // 9995000 rounds to 100. Zero, N/A, negative and empty values send nothing, while " 5000000 "
  // with spaces gives 50. Other keys and a zero total send no percentage, and values past the
  // total stop at 100. A successful run adds one more 100 even after a 100; a failing run keeps
  // only what it had sent.
  const ProgressCase cases[] = {
      {"rounding and repeats", 10000,
       {"out_time_ms=2504000\n", "out_time_ms=2505000\n", "out_time_ms=9995000\n", "progress=end\n"},
       {25, 100, 100}, done},
      {"values that do not read", 10000,
       {"out_time_ms=0\n", "out_time_ms=N/A\n", "out_time_ms=-5000\n", "out_time_ms=\n", "out_time_ms=  5000000 \n"},
       {50, 100}, done},
      {"other keys", 10000, {"out_time_us=5000000\n", "out_time=00:00:05.000000\n", "progress=continue\n"}, {100}, done},
      {"no total", 0, {"out_time_ms=5000000\n"}, {100}, done},
      {"past the total", 1000, {"out_time_ms=5000000\n", "out_time_ms=9000000\n"}, {100, 100}, done},
      {"a line split across two reads", 10000, {"out_time_ms=25", "pause", "04000\r\n"}, {25, 100}, done},
      {"a last line without a line feed", 10000, {"progress=continue\nout_time_ms=4000000"}, {40, 100}, done},
      {"a failing run keeps what it sent", 10000, {"out_time_ms=2000000\n", "exit=1"}, {20},
       {{"event", "render-error"}, {"payload", "render failed (ffmpeg exited exit status: 1)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "-": no output file, so nothing is checked after the stand-in exits.
    std::vector<std::string> args = c.output;
    args.push_back("-");
    const Json request = {{"command", "run_plan"}, {"args", {{"args", args}, {"totalMs", c.total_ms}}}};
    const CmdOutput run = run_quarlo_cmd({request}, {{"QUALRO_FFMPEG_DIR", scripted_ffmpeg_dir()}});
    EXPECT_EQ(run.exit_code, 0);
    std::vector<int> progress;
    std::vector<Json> endings;
    int replies = 0;
    // A line with a "reply" key answers the one request, render-progress events become
    // percentages, and anything else counts as an ending.
    for (const auto& line : run.lines) {
      if (line.contains("reply")) {
        ++replies;
        EXPECT_TRUE(line["reply"].is_null());
      } else if (line.value("event", "") == "render-progress") {
        // A progress event after any ending would be an event arriving after the render was
        // reported finished.
        EXPECT_TRUE(endings.empty()) << "progress after the end";
        progress.push_back(line["payload"].get<int>());
      } else {
        endings.push_back(line);
      }
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(progress, c.progress);
    // render-ended with its code, then the end event the page has always had.
    ASSERT_EQ(endings.size(), 2u) << Json(run.lines);
    EXPECT_EQ(endings[0]["event"], "render-ended");
    EXPECT_EQ(endings[1], c.last_event);
  }
}

// Both the FFmpeg directory and PATH point at an empty folder, so no executable can be found for
// any command.
TEST(QuarloCmdProgress, ReportsStartFailuresWhenNoFFmpegIsFound) {
  ScratchDir empty;
  const CmdOutput run = run_quarlo_cmd(
      {
          {{"command", "run_plan"}, {"args", {{"args", {"-f", "null", "-"}}, {"totalMs", 1000}}}},
          {{"command", "extract_audio"}, {"args", {{"path", "/clip.mp4"}}}},
          {{"command", "analyze_media"}, {"args", {{"path", "/clip.mp4"}}}},
          {{"command", "render_progress"}},
      },
      {{"QUALRO_FFMPEG_DIR", empty.path()}, {"PATH", empty.path()}});
  EXPECT_EQ(run.exit_code, 0);
  const std::string missing = "No such file or directory (os error 2)";
  std::vector<Json> answers;
  std::vector<Json> events;
  // Anything with an "event" key is an event; everything else is a direct answer, kept in output
  // order.
  for (const auto& line : run.lines) (line.contains("event") ? events : answers).push_back(line);
  // The answers pair with the four requests in turn. run_plan is accepted and fails later through
  // events. The two media commands fail at once with ffmpeg_missing, and only the first adds the
  // install hint. render_progress still answers 0.
  EXPECT_EQ(answers, (std::vector<Json>{
                         {{"reply", nullptr}},
                         {{"code", "ffmpeg_missing"}, {"error", "ffmpeg failed to start: " + missing + ". Is FFmpeg installed?"}},
                         {{"code", "ffmpeg_missing"}, {"error", "ffmpeg failed to start: " + missing}},
                         {{"reply", 0}},
                     }));
  const std::string message = "ffmpeg failed to start: " + missing + ". Is FFmpeg installed?";
  EXPECT_EQ(events, (std::vector<Json>{
                        {{"event", "render-ended"},
                         {"payload", {{"outcome", "failed"}, {"code", "ffmpeg_missing"}, {"message", message}}}},
                        {{"event", "render-error"}, {"payload", message}}}));
}

}  // namespace
}  // namespace quarlo::testing
