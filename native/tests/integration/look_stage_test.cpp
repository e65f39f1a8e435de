// quarlo-look-stage with the real FFmpeg: a look's per-pixel filters as a
// YUV table, against the same filters run by FFmpeg on the same frames.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/tool_lookup.hpp"
#include "media_support.hpp"

namespace quarlo::testing {
namespace {

// Peak signal-to-noise ratio in dB for each plane, read from FFmpeg's psnr summary.
struct Psnr {
  double y = 0, u = 0, v = 0;
};

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  // False when the file could not be opened or the write failed.
  return static_cast<bool>(file);
}

// The clip's first frames as packed yuv420p, plain or through `filter`.
void decode(const std::string& clip, const std::string& filter, const std::string& out) {
  // Eight frames. format=yuv420p before the filter gives it the same frames the stage reads, and
  // after it packs the result the same way; for "eq=saturation=0" the chain is
  // "format=yuv420p,eq=saturation=0,format=yuv420p".
  generate_clip({"-i", clip, "-frames:v", "8", "-vf", "format=yuv420p" + (filter.empty() ? "" : "," + filter + ",format=yuv420p"),
                 "-f", "rawvideo", out});
}

Psnr psnr(const std::string& a, const std::string& b) {
  // Raw input carries no header, so each file needs its format and size; 320x240 is the generated
  // clip's size.
  const std::vector<std::string> raw = {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "320x240"};
  std::vector<std::string> args = {"-hide_banner", "-nostdin"};
  for (const auto* file : {&a, &b}) {
    args.insert(args.end(), raw.begin(), raw.end());
    args.insert(args.end(), {"-i", *file});
  }
  // -f null - throws the video away; only the psnr summary printed to stderr is wanted.
  args.insert(args.end(), {"-lavfi", "psnr", "-f", "null", "-"});
  auto run = run_and_capture(locate_tool("ffmpeg"), args, {Stdio::Null, Stdio::Null, Stdio::Pipe});
  std::smatch match;
  // Without a summary line the failure is recorded and zeros are returned, so the caller's
  // threshold check fails too.
  if (!run.ok() || !std::regex_search(run->err, match, std::regex(R"(PSNR y:(\S+) u:(\S+) v:(\S+))"))) {
    ADD_FAILURE() << (run.ok() ? run->err : run.error());
    return {};
  }
  // Identical planes make FFmpeg print "inf"; 1000 passes any threshold used here.
  auto value = [](const std::string& text) { return text == "inf" ? 1000.0 : std::stod(text); };
  return {value(match[1]), value(match[2]), value(match[3])};
}

// The stage over `input`, with its cache in `cache`.
Result<CapturedRun> stage(const std::string& input, const std::string& cache, const std::vector<std::string>& args) {
  // The source file becomes the stage's stdin through a descriptor.
  UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  SpawnOptions options{Stdio::Descriptor, Stdio::Pipe, Stdio::Pipe};
  options.in_fd = in.get();
  // Running through env sets XDG_CACHE_HOME for the child alone, leaving this process's
  // environment untouched.
  std::vector<std::string> full = {"XDG_CACHE_HOME=" + cache, QUARLO_LOOK_STAGE_PATH};
  full.insert(full.end(), args.begin(), args.end());
  return run_and_capture("env", full, options);
}

class LookStage : public ::testing::Test {
 protected:
  // The clip is made once for the suite; CRF 8 keeps encoding loss small, and the BT.709 tags
  // match the --colorspace passed to the stage.
  static void SetUpTestSuite() {
    // Soft gradients with grain, tagged BT.709 like camera footage.
    generate_clip({"-f", "lavfi", "-i",
                         "gradients=s=320x240:r=30:d=1:c0=0x8a5a3c:c1=0x2f5f8f:c2=0xe8c8a0:c3=0x3a6a2a:c4=0x101418:n=5,"
                         "format=yuv420p,noise=alls=6:allf=t+u",
                         "-c:v", "libx264", "-preset", "ultrafast", "-crf", "8", "-colorspace", "bt709",
                         "-color_primaries", "bt709", "-color_trc", "bt709", scratch().file("clip.mp4")});
  }
  static ScratchDir& scratch() {
    // A function-local static, made on first call and shared by every test of the suite.
    static ScratchDir dir;
    return dir;
  }
};

// The per-pixel part of every look the editor offers.
TEST_F(LookStage, EveryLooksTableHoldsFortyFiveDbLumaAndFortyTwoDbChromaAgainstItsFilters) {
  const std::string clip = scratch().file("clip.mp4");
  const std::string source = scratch().file("source.yuv");
  decode(clip, "", source);
  // Each string is one look's filter chain; the stage's table result must come within 45 dB luma
  // and 42 dB chroma of FFmpeg running the chain itself.
  for (const std::string filter : {
           "curves=r='0/0 0.3/0.25 0.7/0.75 1/1':b='0/0.05 0.5/0.48 1/0.92',colorbalance=rs=-0.08:gs=0.02:bs=0.10:"
           "rm=0.04:gm=0.0:bm=-0.02:rh=0.10:gh=0.0:bh=-0.08,eq=contrast=1.08:saturation=1.05:brightness=0.01",
           "curves=all='0/0.07 0.5/0.5 1/0.93',eq=contrast=0.92:saturation=0.78:brightness=0.02,colorbalance=rs=0.06:"
           "gs=0.02:bs=-0.06:rm=0.04:gm=0.0:bm=-0.04",
           "eq=contrast=1.15:saturation=1.55:brightness=0.02,colorbalance=rs=0.03:gs=0.02:bs=0.0:rm=0.0:gm=0.0:bm=0.02",
           "eq=saturation=0:contrast=1.35:brightness=-0.02,curves=all='0/0 0.25/0.15 0.75/0.85 1/1'",
           "colorbalance=rs=0.12:gs=0.04:bs=-0.10:rm=0.10:gm=0.02:bm=-0.08:rh=0.08:gh=0.0:bh=-0.06,eq=contrast=1.04:"
           "saturation=1.10:brightness=0.02",
           "colorbalance=rs=-0.10:gs=0.02:bs=0.12:rm=-0.06:gm=0.0:bm=0.10:rh=-0.05:gh=0.0:bh=0.08,eq=contrast=1.05:"
           "saturation=1.02:brightness=-0.01",
       }) {
    // The same exact and staged files are overwritten for each look.
    const std::string exact = scratch().file("exact.yuv");
    decode(clip, filter, exact);
    // All looks share one cache folder.
    auto graded = stage(source, scratch().file("cache"), {"--size", "320x240", "--colorspace", "bt709", "--filter", filter});
    ASSERT_TRUE(graded.ok()) << graded.error();
    ASSERT_TRUE(graded->status.success()) << graded->err;
    const std::string staged = scratch().file("staged.yuv");
    ASSERT_TRUE(write_file(staged, graded->out));
    const Psnr db = psnr(staged, exact);
    EXPECT_TRUE(db.y >= 45 && db.u >= 42 && db.v >= 42) << filter << ": Y " << db.y << " U " << db.u << " V " << db.v;
  }
}

TEST_F(LookStage, ReusesItsCachedTableAndRefusesWhatIsNotALook) {
  const std::string source = scratch().file("source.yuv");
  decode(scratch().file("clip.mp4"), "", source);
  const std::string cache = scratch().file("cache-reuse");
  const std::vector<std::string> args = {"--size", "320x240", "--colorspace", "bt709", "--filter", "eq=saturation=0"};
  auto first = stage(source, cache, args);
  auto second = stage(source, cache, args);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(second->status.success()) << second->err;
  // The second run must give the same bytes, and the cache must still hold one entry: it reused
  // the first table rather than adding another.
  EXPECT_EQ(second->out, first->out);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache + "/quarlo/looks"), {}), 1);

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  for (const Case& c : {
           // Each refusal must exit 1 with exactly this stderr.
           Case{{"--size", "320x240", "--filter", "movie=/etc/passwd"},
                "quarlo-look-stage: could not bake the look: only curves, colorbalance and eq can be baked, not \"movie\"\n"},
           Case{{"--size", "320x240", "--colorspace", "bt709:range=pc", "--filter", "eq=saturation=0"},
                "quarlo-look-stage: could not bake the look: unknown colour matrix \"bt709:range=pc\"\n"},
           // The frames are 320 × 240; read as 320 × 250 the last one stops short.
           Case{{"--size", "320x250", "--colorspace", "bt709", "--filter", "eq=saturation=0"},
                "quarlo-look-stage: the input ended inside frame 8 (81600 of 120000 bytes)\n"},
       }) {
    auto run = stage(source, cache, c.args);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->status.code, 1);
    EXPECT_EQ(run->err, c.error);
  }
}

}  // namespace
}  // namespace quarlo::testing
