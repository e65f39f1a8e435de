/*
 * Tests the text helpers used around FFmpeg runs. LineAssembler turns output chunks of any size
 * into lines. ProgressTracker turns out_time_ms lines into rising percentages, and
 * parse_progress_value and progress_percent are pinned beside it. read_scene_times keeps frame
 * times that carry a scene score, and encode_base64 pads its output. WorkWatch decides whether a
 * progress line shows new work, and FfmpegLogKeeper keeps a bounded view of a log. The helpers
 * assemble and track drive the public calls the way a reader would and collect results for
 * comparison.
 */
#include "ffmpeg/media_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quarlo {
namespace {

// Feeds every chunk to one LineAssembler and then calls finish. The collector always returns true,
// so feeding never stops early and every line reaches the vector.
std::vector<std::string> assemble(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  auto collect = [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  LineAssembler assembler;
  for (const auto& chunk : chunks) assembler.feed(chunk, collect);
  // finish emits the text left after the last line feed; the case "a\nlast" below shows that
  // without it only "a" would come out.
  assembler.finish(collect);
  return lines;
}

TEST(LineAssembler, JoinsLinesSplitAcrossChunksAndDropsCarriageReturns) {
  using Lines = std::vector<std::string>;
  // The number is split mid-value across two chunks, so the assembler must carry the partial line
  // "out_time_ms=25" from one feed call to the next.
  EXPECT_EQ(assemble({"out_time_ms=25", "04000\nprogress=continue\n"}),
            (Lines{"out_time_ms=2504000", "progress=continue"}));
  // Trace: "a\r" then "\n" gives "a", with the \r dropped because a line feed follows it. "b\r\n"
  // gives "b". The final lone "\n" ends an empty line, hence the third entry "".
  EXPECT_EQ(assemble({"a\r", "\nb\r\n", "\n"}), (Lines{"a", "b", ""}));
  // Text after the last line feed still forms a line; a final "\n" adds none.
  EXPECT_EQ(assemble({"a\nlast"}), (Lines{"a", "last"}));
  EXPECT_EQ(assemble({"a\n"}), (Lines{"a"}));
  // Empty chunks produce no lines at all, not even an empty one, so finish emits nothing when no
  // text is pending.
  EXPECT_EQ(assemble({"", ""}), Lines{});
  // A lone carriage return inside a line is kept.
  EXPECT_EQ(assemble({"x\ry\n"}), (Lines{"x\ry"}));
}

TEST(LineAssembler, StopsWhenTheReaderAsksTo) {
  LineAssembler assembler;
  std::vector<std::string> seen;
  // The reader returns false on "two", so feed stops there and returns false, and "three" is never
  // delivered.
  const bool went_on = assembler.feed("one\ntwo\nthree\n", [&seen](std::string_view line) {
    seen.emplace_back(line);
    return line != "two";
  });
  EXPECT_FALSE(went_on);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(ProgressValue, ReadsOnlyUnsignedDecimalNumbers) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // Accepted: blanks around the digits and one leading plus. Rejected: minus, inner spaces,
  // fractions, trailing letters, empty or blank text, a bare or doubled sign, and anything past
  // UINT64_MAX.
  const Case cases[] = {
      {"2504000", 2504000},
      {"  42\t", 42},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"N/A", std::nullopt},
      {"-5000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"12 34", std::nullopt},
      {"5x", std::nullopt},
      {"1.5", std::nullopt},
  };
  // The streamed text names the failing case in the failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_progress_value(c.text), c.value) << '"' << c.text << '"';
}

TEST(ProgressPercent, DividesFirstCapsAndRoundsHalvesAwayFromZero) {
  // Trace: 2504000 µs is 2504 ms, and 2504 * 100 / 10000 = 25.04, which rounds to 25. Likewise
  // 2505000 gives 25.05, still 25, while 9995000 gives 99.95, which rounds to 100.
  EXPECT_EQ(progress_percent(2504000, 10000), 25);
  EXPECT_EQ(progress_percent(2505000, 10000), 25);
  EXPECT_EQ(progress_percent(9995000, 10000), 100);
  EXPECT_EQ(progress_percent(1250000, 10000), 13);  // 12.5 exactly: away from zero, not to even
  EXPECT_EQ(progress_percent(1249999, 10000), 12);  // microseconds below a whole millisecond are dropped
  // 2500 % of the total is capped at 100.
  EXPECT_EQ(progress_percent(25000000, 10000), 100);
  // Even UINT64_MAX microseconds over a 1 ms total comes back as 100, not a wrapped small value.
  EXPECT_EQ(progress_percent(UINT64_MAX, 1), 100);
  EXPECT_EQ(progress_percent(0, 10000), 0);
}

// Runs one tracker over the lines and keeps, in order, only the percentages it chose to report.
std::vector<int> track(std::uint64_t total_ms, const std::vector<std::string_view>& lines) {
  ProgressTracker tracker(total_ms);
  std::vector<int> sent;
  for (const auto line : lines) {
    if (const auto percent = tracker.on_line(line)) sent.push_back(*percent);
  }
  return sent;
}

TEST(ProgressTracker, ReportsOnlyRisingPercentagesOfOutTimeLines) {
  using Sent = std::vector<int>;
  // 25.05 % rounds to 25 again, which is no rise, so only 25 and then 100 are reported.
  EXPECT_EQ(track(10000, {"out_time_ms=2504000", "out_time_ms=2505000", "out_time_ms=9995000"}), (Sent{25, 100}));
  // Only the last line reports. A reading of 0 is not reported, N/A, negative and empty values
  // give nothing, and blanks around 5000000 are allowed, giving 50.
  EXPECT_EQ(track(10000, {"out_time_ms=0", "out_time_ms=N/A", "out_time_ms=-5000", "out_time_ms=",
                          "out_time_ms= 5000000 "}),
            (Sent{50}));
  // The key must match exactly: out_time_us, other keys, upper case and a leading space are all
  // ignored.
  EXPECT_EQ(track(10000, {"out_time_us=5000000", "progress=end", "OUT_TIME_MS=5000000", " out_time_ms=5000000"}),
            Sent{});
  // The drop to 30 is not reported, and 70 is reported because it is above 60.
  EXPECT_EQ(track(10000, {"out_time_ms=6000000", "out_time_ms=3000000", "out_time_ms=7000000"}), (Sent{60, 70}));
  // A total of 0 ms reports nothing.
  EXPECT_EQ(track(0, {"out_time_ms=5000000"}), Sent{});
  // 5000 ms of a 1000 ms total caps at 100, and the later 9000000 is not reported because it gives
  // 100 again.
  EXPECT_EQ(track(1000, {"out_time_ms=5000000", "out_time_ms=9000000"}), (Sent{100}));
}

// Only a frame header followed by its score counts; anything else FFmpeg or
// a file could put on a line (a tag echoed, a lone score, a header whose
// time does not read) adds no time.
TEST(SceneTimes, ReadFramesThatCarryAScoreAndNothingElse) {
  // Trace: frame 25 gives 1, and frame 30 gives 12.345 despite \r\n. The title line, the extra
  // score and the combined line add nothing. NOPTS and the 400-digit time do not read, frame 33
  // has no score, and frame 34's .25 pairs with the unterminated last line.
  const std::string printout =
      "frame:25   pts:12800   pts_time:1\n"
      "lavfi.scene_score=0.912\n"
      "frame:30   pts:25600   pts_time:12.345\r\n"
      "lavfi.scene_score=1.000\r\n"
      "    title           : pts_time:3.5\n"
      "lavfi.scene_score=1\n"                  // a second score for the same frame
      "pts_time:4 lavfi.scene_score=1\n"
      "frame:31   pts:NOPTS   pts_time:NOPTS\n"
      "lavfi.scene_score=0.5\n"
      "frame:32   pts:1       pts_time:" + std::string(400, '9') + "\n"
      "lavfi.scene_score=0.5\n"
      "frame:33   pts:1       pts_time:5.5\n"  // a header without its score
      "frame:34   pts:1       pts_time:.25\n"
      "lavfi.scene_score=0.7";                  // last line without a line feed
  EXPECT_EQ(read_scene_times(printout), (std::vector<double>{1, 12.345, 0.25}));
  EXPECT_TRUE(read_scene_times("").empty());
  // showinfo's own log line has pts_time but no frame header and no score line after it, so
  // nothing is read.
  EXPECT_TRUE(read_scene_times("[Parsed_showinfo_1 @ 0x5] n:   0 pts:  25600 pts_time:12.345\n").empty());
}

TEST(Base64, PadsToFourCharactersWithoutLineBreaks) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("a"), "YQ==");
  EXPECT_EQ(encode_base64("ab"), "YWI=");
  EXPECT_EQ(encode_base64("abc"), "YWJj");
  // The expected text contains + and /, which pins the standard alphabet rather than a URL-safe
  // one.
  EXPECT_EQ(encode_base64(std::string_view("\xFB\xFF\0", 3)), "+/8A");
  const std::string long_text(300, 'x');
  EXPECT_EQ(encode_base64(long_text).find('\n'), std::string::npos);
  // 300 bytes are 100 groups of three, each becoming four characters: 400 in all, with no line
  // feeds inserted.
  EXPECT_EQ(encode_base64(long_text).size(), 400u);
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

TEST(WorkWatch, SeesWorkOnlyWhenACounterRisesOrTheRenderEnds) {
  // frame, out_time_ms and total_size count as work only when their value rises above the last one
  // seen. Zero starting values, fps, speed, the out_time_us alias, repeats and drops do not count,
  // while progress=end does.
  WorkWatch watch;
  const struct {
    const char* line;
    bool work;
  } lines[] = {
      {"frame=0", false},           {"out_time_ms=0", false},      {"frame=12", true},
      {"fps=24.5", false},          {"speed=0.5x", false},          {"out_time_ms=480000", true},
      {"out_time_us=480000", false},  // the same time under its other name
      {"total_size=4096", true},    {"progress=continue", false},
      // A stuck FFmpeg repeats its last block: nothing in it is work.
      {"frame=12", false},          {"out_time_ms=480000", false},  {"total_size=4096", false},
      {"out_time_ms=N/A", false},   {"frame=11", false},            {"progress=end", true},
  };
  for (const auto& l : lines) EXPECT_EQ(watch.shows_work(l.line), l.work) << l.line;
}

TEST(FfmpegLogKeeper, KeepsTheFirstErrorsAboveTheLastLines) {
  // Judging by the expected output, the arguments are the tail length (3), the number of early
  // error lines kept (2) and a per-line byte cut (45).
  FfmpegLogKeeper log(3, 2, 45);
  log.add("Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'damaged.mp4':");
  log.add("[h264 @ 0x1] Invalid NAL unit size (1 > 0).");
  log.add("[h264 @ 0x1] Error splitting the input into NAL units.");
  log.add("[h264 @ 0x1] Invalid NAL unit size (2 > 0).");  // a third error: not kept
  for (int i = 0; i < 5; ++i) log.add("[libx264 @ 0x2] frame I:1 size: " + std::to_string(i));
  // An ellipsis marks each gap: one for the dropped first line above the errors, and one for the
  // third error plus sizes 0 and 1 between the errors and the three-line tail.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "…",
                             "[h264 @ 0x1] Invalid NAL unit size (1 > 0).",
                             "[h264 @ 0x1] Error splitting the input into N",  // cut at 45 bytes
                             "…",
                             "[libx264 @ 0x2] frame I:1 size: 2",
                             "[libx264 @ 0x2] frame I:1 size: 3",
                             "[libx264 @ 0x2] frame I:1 size: 4",
                         }));
}

TEST(FfmpegLogKeeper, ShowsAnErrorAmongTheLastLinesOnceAndAShortLogWhole) {
  FfmpegLogKeeper log(3, 2, 100);
  log.add("one");
  log.add("Invalid data found when processing input");
  log.add("three");
  // With only three lines, all of them fit in the tail, so the error shows once and there is no
  // ellipsis.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"one", "Invalid data found when processing input", "three"}));
  log.add("four");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Invalid data found when processing input", "three", "four"}));
  log.add("five");
  // With five lines, the error sits above the three-line tail with a gap mark before it.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"…", "Invalid data found when processing input", "three", "four", "five"}));
  // Cut in the middle of a character: the rest is replaced, never passed on broken.
  FfmpegLogKeeper cut(2, 1, 4);
  // The 4-byte cut lands inside the two-byte character at the end; the test checks only that one
  // line comes out.
  cut.add("abc\xc3\xa9");
  EXPECT_EQ(cut.lines().size(), 1u);
}

}  // namespace
}  // namespace quarlo
