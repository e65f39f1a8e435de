// media_thumbnails, media_waveform, media_url and show_in_folder through
// quarlo-cmd, on clips FFmpeg generates, and the media listener over real HTTP.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg/media_text.hpp"
#include "preview/preview_data.hpp"
#include "media_support.hpp"

namespace quarlo {
namespace {

using testing::generate_clip;
using testing::ScratchDir;

using CmdSession = testing::ReplySession;

// Decodes standard base64 by packing each recognised character's 6-bit index into `buffer` and
// emitting a byte whenever at least 8 bits are pending, so four characters (24 bits) give three
// bytes. Characters outside the alphabet, such as '=' padding or line breaks, are skipped rather
// than rejected.
std::string decode_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto index = alphabet.find(c);
    if (index == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<int>(index);
    bits += 6;
    // After a byte is emitted, `bits` drops back to the count still pending (0, 2 or 4), and the
    // shift takes the top 8 of those; the mask throws away the older bits still held higher up in
    // `buffer`.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// Returns the raw JPEG bytes of one thumbnail, expecting its `dataUrl` to be a base64 JPEG data
// URL; a wrong prefix only records a failure, and the remainder is decoded anyway.
std::string picture_of(const Json& thumbnail) {
  const std::string url = thumbnail.at("dataUrl").get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  return decode_base64(url.substr(prefix.size()));
}

// Average brightness (0–255) of a JPEG, decoded by FFmpeg.
double mean_luma(const ScratchDir& dir, const std::string& jpeg) {
  // Every call writes to the same file in `dir`, so each picture overwrites the previous one;
  // calls must not overlap.
  const std::string file = dir.file("picture.jpg");
  std::ofstream(file, std::ios::binary) << jpeg;
  // FFmpeg turns the picture into raw 8-bit grey, one byte per pixel, on stdout; the mean of those
  // bytes is the brightness.
  auto run = run_and_capture(locate_tool("ffmpeg"),
                             {"-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                             {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  EXPECT_TRUE(run.ok() && run->status.success());
  // A failed or empty decode gives -1, which lies outside every expected range, so the checks that
  // use it fail.
  if (!run || run->out.empty()) return -1;
  double sum = 0;
  for (unsigned char c : run->out) sum += c;
  return sum / static_cast<double>(run->out.size());
}

// Builds every generated clip once per suite into one shared scratch directory. `MediaListener`
// inherits these hooks, so its suite builds its own fresh set.
class PreviewCommands : public ::testing::Test {
 protected:
  // Each `generate_clip` call asserts on its own, so a clip that FFmpeg cannot make fails the
  // suite setup instead of leaving a missing file for the tests to trip over.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // 8 s, 320×180, a key frame every second, with a 440 Hz tone.
    generate_clip({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=10:duration=8", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10",
                   "-c:a", "aac", "-shortest", dir_->file("landscape.mp4")});
    // A phone clip: stored landscape, shown portrait through rotation metadata.
    generate_clip({"-i", dir_->file("landscape.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90",
                   dir_->file("portrait.mp4")});
    // Wide pixels: 200×100 stored, 400×100 shown.
    generate_clip({"-f", "lavfi", "-i", "testsrc2=size=200x100:rate=10:duration=2,setsar=2", "-c:v", "libx264",
                   "-preset", "ultrafast", dir_->file("wide-pixels.mp4")});
    // Brightness rises by 25 each second; every frame is a key frame, so a
    // picture shows exactly which second it came from.
    generate_clip({"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=8,geq=lum='20+25*floor(T)':cb=128:cr=128",
                   "-c:v", "libx264", "-preset", "ultrafast", "-g", "1", "-pix_fmt", "yuv420p",
                   dir_->file("steps.mp4")});
    // Sound only: silent for 2 s, then a 0.5 tone for 2 s (exact PCM samples).
    generate_clip({"-f", "lavfi", "-i", "aevalsrc='if(lt(t,2),0,0.5*sin(2*PI*440*t))':s=8000:d=4", "-c:a",
                   "pcm_s16le", dir_->file("half-tone.wav")});
    // Two seconds of stereo digital silence, so every waveform bucket of it must be exactly 0.
    generate_clip({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=stereo", "-t", "2", "-c:a", "pcm_s16le",
                   dir_->file("silence.wav")});
    // A video with no sound stream, for the waveform's empty answer.
    generate_clip({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=2", "-c:v", "libx264", "-preset",
                   "ultrafast", dir_->file("no-audio.mp4")});
    // Music with cover art: a 64×48 white picture attached to 2 s of sound.
    generate_clip({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-f", "lavfi", "-i",
                   "color=c=white:s=64x48:d=1", "-map", "0:a", "-map", "1:v", "-frames:v", "1", "-c:a", "aac",
                   "-c:v", "png", "-disposition:v:0", "attached_pic", dir_->file("cover.m4a")});
  }
  // Deleting the directory object removes every clip with it, including those the tests write
  // there themselves.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A path inside the shared scratch directory; it only names the file and does not check that it
  // exists.
  static std::string clip(const std::string& name) { return dir_->file(name); }

  // Every new session must import a file before preview commands accept it. The ASSERT only leaves
  // this helper, so the calling test goes on after a failed import.
  void import(CmdSession& session, const std::string& path) {
    const Json answer = session.call("import_media", {{"path", path}});
    ASSERT_TRUE(answer.contains("reply")) << answer.dump();
  }

  // A raw pointer because it is created and destroyed in the static suite hooks rather than per
  // test.
  static ScratchDir* dir_;
};

ScratchDir* PreviewCommands::dir_ = nullptr;

// Each case's expected width follows from the shape the clip is shown in, and each time is the
// centre of one of `count` equal slices of the clip.
TEST_F(PreviewCommands, ThumbnailsHaveTheDisplayShapeAndTheSliceCentres) {
  struct Case {
    std::string clip;
    int count;
    int height;
    int width;  // expected
    std::vector<double> times;
  };
  // Landscape: 320×180 at height 90 gives 160, and 8 s in four slices of 2 s gives centres 1, 3, 5
  // and 7. Portrait shows 180×320, so height 320 gives 180, with two 4 s slices centred at 2 and
  // 6. Wide pixels show 400×100. At height 33, 33×320/180 ≈ 58.7 and the expected width is 58.
  const std::vector<Case> cases = {
      {"landscape.mp4", 4, 90, 160, {1, 3, 5, 7}},
      {"portrait.mp4", 2, 320, 180, {2, 6}},  // rotation applied
      {"wide-pixels.mp4", 1, 100, 400, {1}},  // pixel shape applied
      {"landscape.mp4", 1, 33, 58, {4}},      // odd height kept; width even
  };
  // One session serves all cases, so landscape.mp4 is imported twice, and a repeated import must
  // also answer with a reply.
  CmdSession session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip + " at height " + std::to_string(c.height));
    import(session, clip(c.clip));
    const Json thumbnails =
        session.reply("media_thumbnails", {{"path", clip(c.clip)}, {"count", c.count}, {"height", c.height}});
    ASSERT_EQ(thumbnails.size(), static_cast<std::size_t>(c.count));
    for (std::size_t i = 0; i < thumbnails.size(); ++i) {
      // An exact comparison, because the times are computed centres and not the timestamps of the
      // decoded frames.
      EXPECT_DOUBLE_EQ(thumbnails[i].at("timeSec").get<double>(), c.times[i]);
      const auto size = jpeg_size(picture_of(thumbnails[i]));
      ASSERT_TRUE(size);
      EXPECT_EQ(size->height, c.height);
      EXPECT_EQ(size->width, c.width);
    }
  }
}

// Each thumbnail's brightness must match the second its slice centre lies in, both in a plain MP4
// and in a transport stream whose timestamps wrap around.
TEST_F(PreviewCommands, EachThumbnailShowsItsOwnMoment) {
  // The same seconds as a broadcast recording whose 33-bit clock wraps 3.3 s
  // in, with a key frame each second: such a file cannot be sought by time.
  const std::string wrapping = dir_->file("steps-wrap.ts");
  // 2^33 ticks of a 90 kHz clock is about 95443.7 s; starting 3.3 s short of that makes the
  // stream's clock wrap 3.3 s into the clip.
  generate_clip({"-i", clip("steps.mp4"), "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-f", "mpegts",
                 "-output_ts_offset", std::to_string(8589934592.0 / 90000.0 - 3.3), wrapping});
  CmdSession session;
  // The same eight seconds in two containers: the plain file, seekable by time, and the wrapping
  // one, which is not.
  for (const std::string& path : {clip("steps.mp4"), wrapping}) {
    SCOPED_TRACE(path);
    import(session, path);
    const Json thumbnails = session.reply("media_thumbnails", {{"path", path}, {"count", 8}, {"height", 32}});
    ASSERT_EQ(thumbnails.size(), 8u);
    for (int second = 0; second < 8; ++second) {
      // Slice centres are at second + 0.5, inside second `second`. The JPEG
      // uses the full 0–255 range where the video used 16–235.
      const double expected = (20 + 25 * second - 16) * 255.0 / 219.0;
      // Tolerance 6 on the 0–255 scale. For example, second 0 expects (20 − 16)×255/219 ≈ 4.7 and
      // second 7 expects (195 − 16)×255/219 ≈ 208.4, so neighbouring seconds, about 29 apart,
      // cannot be confused.
      EXPECT_NEAR(mean_luma(*dir_, picture_of(thumbnails[second])), expected, 6) << "second " << second;
    }
  }
}

// With `fromMs` and `toMs` the slices divide only that stretch, while the times reported are still
// positions in the file.
TEST_F(PreviewCommands, AZoomedTimelineGetsTheDetailOfItsStretch) {
  CmdSession session;
  import(session, clip("steps.mp4"));
  import(session, clip("half-tone.wav"));
  // Four pictures over 2–4 s: two from second 2, two from second 3, with the file's times.
  const Json thumbnails =
      session.reply("media_thumbnails", {{"path", clip("steps.mp4")}, {"count", 4}, {"height", 32}, {"fromMs", 2000}, {"toMs", 4000}});
  ASSERT_EQ(thumbnails.size(), 4u);
  // 2–4 s in four slices of 0.5 s puts the centres 0.25 s inside each half second.
  const std::vector<double> times = {2.25, 2.75, 3.25, 3.75};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(thumbnails[i].at("timeSec").get<double>(), times[i]);
    // Truncation gives the whole second each centre falls in: 2.25 and 2.75 expect (70 −
    // 16)×255/219 ≈ 62.9, and 3.25 and 3.75 expect ≈ 92.0.
    const int second = static_cast<int>(times[i]);
    EXPECT_NEAR(mean_luma(*dir_, picture_of(thumbnails[i])), (20 + 25 * second - 16) * 255.0 / 219.0, 6) << i;
  }
  // A stretch past the end, or ending before it starts, has no pictures or peaks; one running past the end ends there.
  EXPECT_EQ(session.reply("media_waveform", {{"path", clip("half-tone.wav")}, {"buckets", 2}, {"fromMs", 3000}, {"toMs", 1000}}),
            Json::array());
  // 9–9.5 s lies wholly past the 8 s clip, so there is nothing to show and the answer is an empty
  // array rather than an error.
  EXPECT_EQ(session.reply("media_thumbnails", {{"path", clip("steps.mp4")}, {"count", 2}, {"height", 32}, {"fromMs", 9000}, {"toMs", 9500}}),
            Json::array());
  // 7–12 s is cut to 7–8 s, so two slices of 0.5 s are centred at 7.25 and 7.75.
  const Json tail =
      session.reply("media_thumbnails", {{"path", clip("steps.mp4")}, {"count", 2}, {"height", 32}, {"fromMs", 7000}, {"toMs", 12000}});
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_DOUBLE_EQ(tail[1].at("timeSec").get<double>(), 7.75);

  // The waveform of 1.5–2.5 s: silent, then the tone, in two buckets.
  const Json levels =
      session.reply("media_waveform", {{"path", clip("half-tone.wav")}, {"buckets", 2}, {"fromMs", 1500}, {"toMs", 2500}});
  // 1.5–2.0 s is all silence and 2.0–2.5 s all tone, so each bucket's peak is either 0 or the
  // tone's amplitude of 0.5.
  ASSERT_EQ(levels.size(), 2u);
  // Exactly 0, because the silent samples are exact zeros in 16-bit PCM.
  EXPECT_EQ(levels[0], 0.0);
  EXPECT_NEAR(levels[1].get<double>(), 0.5, 0.01);
}

// Reads the big-endian 32-bit size at the start of an MP4 box. It needs four readable bytes at
// `at` and handles only the plain 32-bit size form.
std::uint32_t box_size(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) | static_cast<unsigned char>(bytes[at + 3]);
}

// Moves the MP4's user data (where FFmpeg stores a cover picture) to the
// front of its index, as phones and downloaders write it: the cover then
// comes first among the file's video streams. Sizes are unchanged, so every
// offset in the index still holds.
std::string cover_stored_first(const std::string& mp4) {
  // Walks the top-level boxes by their sizes until one is named moov; each box's type follows its
  // 4-byte size.
  std::size_t moov = 0;
  while (moov + 8 <= mp4.size() && mp4.compare(moov + 4, 4, "moov") != 0) moov += box_size(mp4, moov);
  // With no moov box, the file is returned unchanged.
  if (moov + 8 > mp4.size()) return mp4;
  // `end` is one past the moov box. Its size stays right after rebuilding, because the same child
  // boxes are only reordered.
  const std::size_t end = moov + box_size(mp4, moov);
  std::string user_data;
  std::string others;
  // Splits moov's children into the user-data box and everything else, keeping the order of the
  // others.
  for (std::size_t at = moov + 8; at + 8 <= end; at += box_size(mp4, at)) {
    (mp4.compare(at + 4, 4, "udta") == 0 ? user_data : others) += mp4.substr(at, box_size(mp4, at));
  }
  // The first child that remains is taken as the movie header and kept first, with the user data
  // placed right after it.
  const std::size_t header = box_size(others, 0);  // mvhd stays first
  // The rebuilt file is everything before moov, moov's own 8-byte header, the reordered children,
  // and everything after moov.
  return mp4.substr(0, moov + 8) + others.substr(0, header) + user_data + others.substr(header) + mp4.substr(end);
}

// A cover whose track comes first in the index must not be taken for the video: the thumbnails
// have to come from the rising-brightness steps.
TEST_F(PreviewCommands, ThumbnailsShowTheVideoNotACoverPictureStoredFirst) {
  generate_clip({"-f", "lavfi", "-i", "color=c=white:s=64x64", "-frames:v", "1", dir_->file("cover.png")});
  // The video is copied as it is, and the white picture is encoded as MJPEG and marked as an
  // attached picture.
  generate_clip({"-i", dir_->file("steps.mp4"), "-i", dir_->file("cover.png"), "-map", "0:v", "-map", "1:v", "-c:v:0",
                 "copy", "-c:v:1", "mjpeg", "-disposition:v:1", "attached_pic", dir_->file("with-cover.mp4")});
  // The whole file is read into memory so its boxes can be reordered as one string.
  std::stringstream whole;
  whole << std::ifstream(dir_->file("with-cover.mp4"), std::ios::binary).rdbuf();
  std::ofstream(dir_->file("cover-first.mp4"), std::ios::binary) << cover_stored_first(whole.str());

  CmdSession session;
  import(session, clip("cover-first.mp4"));
  // Two slices of the 8 s video are centred at 2 and 6 s.
  const Json thumbnails =
      session.reply("media_thumbnails", {{"path", clip("cover-first.mp4")}, {"count", 2}, {"height", 32}});
  ASSERT_EQ(thumbnails.size(), 2u);
  // Seconds 2 and 6 of the rising steps, not the white cover.
  for (int i = 0; i < 2; ++i) {
    // For i = 0 and i = 1 the seconds are 2 and 6, expecting ≈ 62.9 and (170 − 16)×255/219 ≈
    // 179.3; the white cover would be near 255.
    EXPECT_NEAR(mean_luma(*dir_, picture_of(thumbnails[i])), (20 + 25 * (2 + 4 * i) - 16) * 255.0 / 219.0, 6);
  }
}

// A waveform is one peak level per equal slice, 0 for silence and about 0.5 for the half-amplitude
// tone, an empty array for a file without sound, and as many values as asked for even when that is
// more than the clip has room for.
TEST_F(PreviewCommands, WaveformPeaksPerSlice) {
  CmdSession session;
  // Every file is imported up front, because the session refuses preview commands for files it has
  // not imported.
  for (const char* name : {"half-tone.wav", "silence.wav", "no-audio.mp4", "landscape.mp4"}) import(session, clip(name));

  // Four 1 s buckets over the 4 s file: two silent, then two of the tone.
  const Json half = session.reply("media_waveform", {{"path", clip("half-tone.wav")}, {"buckets", 4}});
  ASSERT_EQ(half.size(), 4u);
  EXPECT_EQ(half[0], 0.0);
  EXPECT_EQ(half[1], 0.0);
  EXPECT_NEAR(half[2].get<double>(), 0.5, 0.01);
  EXPECT_NEAR(half[3].get<double>(), 0.5, 0.01);

  // Exact zeros, compared as whole JSON arrays.
  EXPECT_EQ(session.reply("media_waveform", {{"path", clip("silence.wav")}, {"buckets", 3}}),
            Json::parse("[0, 0, 0]"));
  // No audio stream gives an empty array rather than a row of zeros.
  EXPECT_EQ(session.reply("media_waveform", {{"path", clip("no-audio.mp4")}, {"buckets", 5}}), Json::array());
  // More slices than a short clip has room for still answers every slice.
  EXPECT_EQ(session.reply("media_waveform", {{"path", clip("landscape.mp4")}, {"buckets", 10000}}).size(), 10000u);
  // A file with no video has no filmstrip.
  EXPECT_EQ(session.reply("media_thumbnails", {{"path", clip("half-tone.wav")}, {"count", 3}, {"height", 90}}),
            Json::array());
}

// A sound file whose only video is its cover gives a single thumbnail of that cover, however many
// are asked for.
TEST_F(PreviewCommands, ASoundFileWithACoverGivesItsCoverOnce) {
  CmdSession session;
  import(session, clip("cover.m4a"));
  // Six are requested, yet only one may come back.
  const Json thumbnails = session.reply("media_thumbnails", {{"path", clip("cover.m4a")}, {"count", 6}, {"height", 96}});
  ASSERT_EQ(thumbnails.size(), 1u);
  const auto size = jpeg_size(picture_of(thumbnails[0]));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->height, 96);
  // The cover is 64×48 (4:3), so height 96 gives width 128.
  EXPECT_EQ(size->width, 128);
  EXPECT_GT(mean_luma(*dir_, picture_of(thumbnails[0])), 240);
}

// Argument errors are checked against their full text, and in a fresh session every file is
// refused until it has been imported, or, for `show_in_folder`, rendered.
TEST_F(PreviewCommands, RefusesBadArgumentsAndFilesNotImported) {
  CmdSession session;
  const std::string landscape = clip("landscape.mp4");
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The ranges under test: `count` from 1 to 240, `height` from 32 to 360 and `buckets` from 1 to
  // 10000, each probed just past its edge.
  const std::vector<Case> cases = {
      {"media_thumbnails", {{"path", landscape}, {"count", 0}, {"height", 90}},
       "invalid args `count` for command `media_thumbnails`: invalid value: integer `0`, expected an integer from 1 to 240"},
      {"media_thumbnails", {{"path", landscape}, {"count", 241}, {"height", 90}},
       "invalid args `count` for command `media_thumbnails`: invalid value: integer `241`, expected an integer from 1 to 240"},
      {"media_thumbnails", {{"path", landscape}, {"count", 3}, {"height", 361}},
       "invalid args `height` for command `media_thumbnails`: invalid value: integer `361`, expected an integer from 32 to 360"},
      {"media_thumbnails", {{"path", landscape}, {"count", 2.5}, {"height", 90}},
       "invalid args `count` for command `media_thumbnails`: invalid type: floating point `2.5`, expected u64"},
      {"media_thumbnails", {{"path", landscape}, {"count", 3}},
       "invalid args `height` for command `media_thumbnails`: command media_thumbnails missing required key height"},
      {"media_waveform", {{"path", landscape}, {"buckets", 10001}},
       "invalid args `buckets` for command `media_waveform`: invalid value: integer `10001`, expected an integer from 1 to 10000"},
      {"media_waveform", {{"buckets", 10}},
       "invalid args `path` for command `media_waveform`: command media_waveform missing required key path"},
      {"media_url", {{"path", 7}}, "invalid args `path` for command `media_url`: invalid type: integer `7`, expected a string"},
      // Nothing imported yet in this session.
      {"media_thumbnails", {{"path", landscape}, {"count", 3}, {"height", 90}}, "not an imported file: " + landscape},
      {"media_waveform", {{"path", landscape}, {"buckets", 10}}, "not an imported file: " + landscape},
      {"media_url", {{"path", landscape}}, "not an imported file: " + landscape},
      {"show_in_folder", {{"path", landscape}}, "not a rendered file: " + landscape},
  };
  // Each case is sent to the same session in order; none of them imports anything, so the later
  // cases still see nothing imported.
  for (const Case& c : cases) EXPECT_EQ(session.error(c.command, c.args), c.error) << c.args.dump();

  // An import that failed does not open the door either.
  const std::string text_file = dir_->file("notes.mp4");
  // A text file with a video name, so the import fails on its content and not on its extension.
  std::ofstream(text_file) << "not a video";
  // Only an error is required here; its wording is not checked.
  EXPECT_TRUE(session.call("import_media", {{"path", text_file}}).contains("error"));
  EXPECT_EQ(session.error("media_url", {{"path", text_file}}), "not an imported file: " + text_file);
}

// A file that was readable when imported but was later overwritten with text must make both
// commands fail with an error that names its path.
TEST_F(PreviewCommands, AFileThatTurnedUnreadableIsNamedInTheError) {
  ScratchDir own;
  const std::string path = own.file("clip.mp4");
  std::filesystem::copy_file(clip("landscape.mp4"), path);
  CmdSession session;
  import(session, path);
  // Truncates the imported file in place, so the path stays the same but its content is no longer
  // a video.
  std::ofstream(path, std::ios::trunc) << "garbage, not a video any more";
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"media_thumbnails", {{"path", path}, {"count", 2}, {"height", 90}}},
           {"media_waveform", {{"path", path}, {"buckets", 10}}}}) {
    const std::string error = session.error(command, args);
    // `rfind` with position 0 only matches at the start, so this checks that the error begins with
    // "could not read <path>: ", whatever reason follows.
    EXPECT_EQ(error.rfind("could not read " + path + ": ", 0), 0u) << error;
  }
}

// A recording still in progress probes as 0 s long (Matroska), unreadable
// (MP4 with its index at the end) or shorter than it will be (fragmented
// MP4): each is refused as still being written, and imports once the writer
// has finished.
TEST_F(PreviewCommands, AFileStillBeingWrittenIsSaidToBeSoAndImportsOnceFinished) {
  struct Case {
    std::string name;
    std::vector<std::string> muxer_args;
  };
  // Three layouts of an unfinished recording: Matroska with short clusters, plain MP4 and
  // fragmented MP4.
  const std::vector<Case> cases = {
      {"recording.mkv", {"-cluster_time_limit", "500"}},
      {"recording.mp4", {}},
      {"fragmented.mp4", {"-movflags", "frag_keyframe+empty_moov"}},
  };
  ScratchDir own;
  CmdSession session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = own.file(c.name);
    // `-re` makes FFmpeg read its 60 s source in real time, so the file keeps growing for about a
    // minute unless it is stopped; `-flush_packets 1` pushes data to disk as it goes.
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x180:rate=30:duration=60", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-g", "15", "-flush_packets", "1"};
    args.insert(args.end(), c.muxer_args.begin(), c.muxer_args.end());
    args.push_back(path);
    // The writer is started with its standard streams discarded.
    auto writer = spawn_process(locate_tool("ffmpeg"), args, {Stdio::Null, Stdio::Null, Stdio::Null, ProcessGroup::Own});
    ASSERT_TRUE(writer.ok()) << writer.error();
    // Under way: some bytes are out, more are coming.
    const auto size_now = [&path] {
      std::error_code missing;
      const auto size = std::filesystem::file_size(path, missing);
      return missing ? 0 : size;
    };
    // Waits up to 150 × 100 ms = 15 s for 100000 bytes, so that the file exists and holds real
    // data before the first import.
    for (int i = 0; i < 150 && size_now() < 100000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The error names the path and says it is still being written, rather than giving a read
    // failure.
    EXPECT_EQ(session.error("import_media", {{"path", path}}), "still being written: " + path);

    writer->send_signal(SIGINT);  // FFmpeg finishes the file properly
    ASSERT_TRUE(writer->wait().ok());
    const Json answer = session.call("import_media", {{"path", path}});
    ASSERT_TRUE(answer.contains("reply")) << answer.dump();
    // The reply is a string that itself holds the probe result as JSON, so it is parsed a second
    // time.
    const Json probe = Json::parse(answer.at("reply").get<std::string>());
    // The duration is given as a string and must be over 1 s once the writer has finished the
    // file.
    EXPECT_GT(std::stod(probe.at("format").at("duration").get<std::string>()), 1.0);
  }
}

// The listener, through a real HTTP client.
class MediaListener : public PreviewCommands {
 protected:
  // The parts of a media URL.
  struct Address {
    std::string host;
    int port = 0;
    std::string path;  // "/{token}/{id}.mp4"
  };
  // Local addresses (as /proc/net/tcp* spells them) of the sockets listening on `port`.
  static std::vector<std::string> listening_addresses(const char* table, int port) {
    // Each data row holds a slot number, local and remote addresses as hex "address:port", and a
    // hex state; reading stops at the first four fields.
    std::ifstream in(table);
    std::string line;
    // The header row is skipped so it cannot be mistaken for a socket.
    std::getline(in, line);  // the column names
    std::vector<std::string> found;
    char wanted_port[8];
    // Ports are printed as four uppercase hex digits; 8080, for example, becomes "1F90".
    std::snprintf(wanted_port, sizeof wanted_port, "%04X", port);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.find(':');
      // State 0A is a listening socket. Only the address part before the colon is kept.
      if (state == "0A" && local.substr(colon + 1) == wanted_port) found.push_back(local.substr(0, colon));
    }
    return found;
  }
  // The kernel prints the network-order address as a host integer.
  static std::string ip_hex(std::uint32_t network_order) {
    // Eight hex digits plus the terminator.
    char text[9];
    // On a little-endian machine, htonl(INADDR_LOOPBACK) prints as 0100007F, the same spelling
    // /proc/net/tcp uses for 127.0.0.1.
    std::snprintf(text, sizeof text, "%08X", network_order);
    return text;
  }
  static Address split(const std::string& url) {
    const std::string scheme = "http://";
    EXPECT_EQ(url.rfind(scheme, 0), 0u) << url;
    // The colon is searched for after the scheme, so the one in "http:" is skipped.
    const auto colon = url.find(':', scheme.size());
    // The path starts at the first slash after the port and runs to the end of the URL.
    const auto slash = url.find('/', colon);
    return {url.substr(scheme.size(), colon - scheme.size()), std::stoi(url.substr(colon + 1, slash - colon - 1)),
            url.substr(slash)};
  }
  // The file's full bytes, for comparing against what the listener sends.
  static std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
};

// The listener must send whole files and byte ranges of imported files, allow cross-origin reads
// from the program's own page only, and refuse other paths, other hosts and methods other than
// GET.
TEST_F(MediaListener, ServesWholeFilesAndByteRangesOfImportedFilesOnly) {
  CmdSession session;
  const std::string path = clip("landscape.mp4");
  import(session, path);
  // `media_url` answers with a string URL on the loopback address.
  const std::string url = session.reply("media_url", {{"path", path}}).get<std::string>();
  const Address address = split(url);
  EXPECT_EQ(address.host, "127.0.0.1");
  // Asking again for the same file must give the same URL.
  EXPECT_EQ(session.reply("media_url", {{"path", path}}).get<std::string>(), url) << "one URL per file";
  const std::string bytes = file_bytes(path);

  httplib::Client client(address.host, address.port);
  auto whole = client.Get(address.path.c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(whole->body, bytes);

  // An inclusive range: bytes 100–199 are 100 bytes, and Content-Range reports the total size
  // after the slash.
  auto part = client.Get(address.path.c_str(), {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // For example, with a file of N bytes the header must read "bytes 100-199/N".
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/" + std::to_string(bytes.size()));
  EXPECT_EQ(part->body, bytes.substr(100, 100));

  // A suffix range: the last 10 bytes of the file.
  auto tail = client.Get(address.path.c_str(), {{"Range", "bytes=-10"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, bytes.substr(bytes.size() - 10));

  // The program's own page may read the pictures (a look is drawn from them); no other origin may.
  EXPECT_FALSE(whole->has_header("Access-Control-Allow-Origin"));
  struct OriginCase {
    const char* origin;
    const char* allowed;
  };
  // Only the exact origin is allowed; a lookalike host, another local port and "null" all get no
  // header, which httplib reports as an empty string.
  for (const OriginCase& c : {OriginCase{"quarlo://localhost", "quarlo://localhost"}, OriginCase{"http://127.0.0.1:9", ""},
                              OriginCase{"null", ""}, OriginCase{"quarlo://localhost.example", ""}}) {
    auto answer = client.Get(address.path.c_str(), {{"Origin", c.origin}, {"Range", "bytes=0-9"}});
    ASSERT_TRUE(answer) << c.origin;
    EXPECT_EQ(answer->status, 206) << c.origin;
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), c.allowed) << c.origin;
  }

  // The token is the first path segment, between the leading slash and the next one.
  const std::string token = address.path.substr(1, address.path.find('/', 1) - 1);
  std::string wrong_token = token;
  // Changing the first character guarantees a token that differs from the real one in exactly one
  // place.
  wrong_token[0] = wrong_token[0] == 'a' ? 'b' : 'a';
  // Refused: a wrong token, an id not handed out in this session, dot-dot segments, a bare token,
  // the root, and an escape attempt through the id segment.
  for (const std::string& refused : std::vector<std::string>{"/" + wrong_token + "/0.mp4", "/" + token + "/1.mp4", "/" + token + "/../0.mp4",
                                     "/" + token, "/", "/" + token + "/0/../../etc/passwd"}) {
    auto answer = client.Get(refused.c_str());
    ASSERT_TRUE(answer) << refused;
    EXPECT_EQ(answer->status, 404) << refused;
    // A refused request may carry a body, but never the MP4's bytes; "ftyp" is the first box name
    // of an MP4 file.
    EXPECT_TRUE(answer->body.empty() || answer->body.find("ftyp") == std::string::npos) << refused;
  }
  // A name that merely resolves to us (as a rebinding page would use).
  auto other_host = client.Get(address.path.c_str(), {{"Host", "attacker.example:" + std::to_string(address.port)}});
  // The right path on the right port, but with a Host header naming some other name, must be
  // forbidden.
  ASSERT_TRUE(other_host);
  EXPECT_EQ(other_host->status, 403);
  // Any status but 200: a POST must never deliver the file.
  auto posted = client.Post(address.path.c_str(), "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_NE(posted->status, 200);
}

TEST_F(MediaListener, ListensOnLoopbackOnly) {
  CmdSession session;
  import(session, clip("landscape.mp4"));
  const Address address = split(session.reply("media_url", {{"path", clip("landscape.mp4")}}).get<std::string>());
  ifaddrs* interfaces = nullptr;
  // Lists the machine's interfaces; the list has to be freed with `freeifaddrs`.
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  std::vector<std::string> outside;
  for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, and those that are not IPv4, are skipped.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) outside.push_back(text);
  }
  ::freeifaddrs(interfaces);
  // The bound address itself, so the check holds on a machine with no other
  // interface to try: one IPv4 listener on 127.0.0.1, none on IPv6.
  EXPECT_EQ(listening_addresses("/proc/net/tcp", address.port),
            std::vector<std::string>{ip_hex(htonl(INADDR_LOOPBACK))});
  // No IPv6 socket may listen on the port, not even one that also accepts IPv4.
  EXPECT_EQ(listening_addresses("/proc/net/tcp6", address.port), std::vector<std::string>{});
  // Each outside address gets a 2 s connection timeout, and a request through it must not come
  // back at all.
  for (const std::string& host : outside) {
    httplib::Client client(host, address.port);
    client.set_connection_timeout(2);
    EXPECT_FALSE(client.Get(address.path.c_str())) << "reachable on " << host;
  }
}

// A render's output counts as neither imported nor rendered until the render has run; after that,
// `media_url` and thumbnails both accept it.
TEST_F(MediaListener, ARenderedOutputCanBePlayedAndShownButOnlyOnceRendered) {
  ScratchDir own;
  const std::string output = own.file("result.mp4");
  CmdSession session;
  // Before the render, the output is refused like any other file that was never imported.
  EXPECT_EQ(session.error("media_url", {{"path", output}}), "not an imported file: " + output);
  // `totalMs` is the render's expected length, which its progress percentage is measured against.
  const Json started = session.call(
      "run_plan", {{"args", {"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10:duration=1",
                             "-c:v", "libx264", "-preset", "ultrafast", "-progress", "pipe:1", output}},
                   {"totalMs", 1000}});
  ASSERT_TRUE(started.contains("reply")) << started.dump();
  // Wait for the render's last event line.
  for (int i = 0; i < 200; ++i) {
    // Polls up to 200 times at 50 ms, about 10 s, until the progress reaches 100.
    const Json progress = session.reply("render_progress", Json::object());
    if (progress == 100) break;
    ::usleep(50 * 1000);
  }
  // Once the render has finished, the output is accepted without an explicit import.
  const Json url = session.reply("media_url", {{"path", output}});
  EXPECT_TRUE(url.is_string());
  // The 1 s output gives one thumbnail.
  EXPECT_EQ(session.reply("media_thumbnails", {{"path", output}, {"count", 1}, {"height", 90}}).size(), 1u);
}

}  // namespace
}  // namespace quarlo
