// extract_audio / read_and_delete_temp_audio and analyze_media with the real
// FFmpeg on generated clips.
#include <glib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ffmpeg/media_commands.hpp"
#include "media_support.hpp"

namespace quarlo::testing {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// g_base64_decode returns a new buffer that must be freed with g_free, so its bytes are copied
// into the string first.
std::string decode_base64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string decoded(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return decoded;
}

class MediaClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One scratch folder for the whole suite, made here and deleted in TearDownTestSuite, so the
    // clips are generated once.
    scratch_ = new ScratchDir();
    generate_clip({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "2", "-c:v", "libx264", "-preset",
                   "ultrafast", "-c:a", "aac", "-shortest", with_sound()});
    generate_clip({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v", "libx264", "-preset",
                   "ultrafast", silent()});
    // Black, then white from 1.0 s, then black again from 2.0 s: two hard cuts.
    generate_clip({"-f", "lavfi", "-i", "color=c=black:size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                   "color=c=white:size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
                   "color=c=black:size=160x120:rate=25:duration=1", "-filter_complex",
                   "[0:v][1:v][2:v]concat=n=3:v=1:a=0", "-c:v", "libx264", "-preset", "ultrafast", two_cuts()});
    // The same cuts in a file whose tags and name read like frame times:
    // FFmpeg echoes both into its log.
    generate_clip({"-i", two_cuts(), "-c", "copy", "-metadata", "title=pts_time:0.5", "-metadata",
                   "comment=frame:3 pts:1 pts_time:2.5", hostile_two_cuts()});
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  static std::string with_sound() { return scratch_->file("with sound.mp4"); }
  static std::string silent() { return scratch_->file("silent.mp4"); }
  static std::string two_cuts() { return scratch_->file("two-cuts.mp4"); }
  // The file name, title and comment hold text shaped like frame times and scene scores, so
  // analysis reading FFmpeg's log must not be misled by them.
  static std::string hostile_two_cuts() { return scratch_->file("pts_time:1.5 lavfi.scene_score=1.mp4"); }

  static ScratchDir* scratch_;
};

ScratchDir* MediaClips::scratch_ = nullptr;

TEST_F(MediaClips, ExtractsSpeechAudioIntoAPrivateDirectoryAndHandsItOverOnce) {
  auto extracted = extract_audio(with_sound());
  ASSERT_TRUE(extracted.ok()) << extracted.error();
  const std::string path = extracted->get<std::string>();
  const std::filesystem::path file(path);
  // The name carries this process's id, and the folder must be mode 0700 and owned by the
  // effective user.
  EXPECT_EQ(file.filename().string(), "quarlo_asr_" + std::to_string(::getpid()) + ".mp3");
  struct stat folder {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());

  auto probe = run_and_capture(locate_tool("ffprobe"),
                               {"-v", "quiet", "-print_format", "json", "-show_streams", path},
                               {Stdio::Null, Stdio::Pipe, Stdio::Null});
  ASSERT_TRUE(probe.ok()) << probe.error();
  const Json streams = Json::parse(probe->out)["streams"];
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["codec_name"], "mp3");
  // ffprobe reports sample_rate as a string but channels as a number.
  EXPECT_EQ(streams[0]["sample_rate"], "16000");
  EXPECT_EQ(streams[0]["channels"], 1);

  // A second extraction of the run answers the same path.
  auto again = extract_audio(with_sound());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->get<std::string>(), path);

  const std::string bytes = read_file(path);
  ASSERT_FALSE(bytes.empty());
  // Answers the file's bytes in base64 and removes the file.
  auto handed = read_and_delete_temp_audio(path);
  ASSERT_TRUE(handed.ok()) << handed.error();
  EXPECT_EQ(decode_base64(handed->get<std::string>()), bytes);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Handed over once: the path is no longer one to read.
  auto twice = read_and_delete_temp_audio(path);
  ASSERT_FALSE(twice.ok());
  // The path is refused once it has been handed over, with the same text as for a file never
  // extracted.
  EXPECT_EQ(twice.error(), "could not read " + path + ": not a temporary audio file of this session");
}

TEST_F(MediaClips, ExtractionOfAFileWithoutSoundFailsWithFFmpegsStatus) {
  auto extracted = extract_audio(silent());
  ASSERT_FALSE(extracted.ok());
  // The clip has no audio stream, so FFmpeg exits with status 1 and that status is reported.
  EXPECT_EQ(extracted.error(), "audio extraction failed (ffmpeg exited exit status: 1)");
}

TEST_F(MediaClips, ReadAndDeleteTouchesNoFileItDidNotExtract) {
  // The name follows the extraction pattern but with another pid; it is refused and left
  // untouched.
  const std::string foreign = scratch_->file("quarlo_asr_1.mp3");
  std::ofstream(foreign) << "not yours";
  auto answer = read_and_delete_temp_audio(foreign);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "could not read " + foreign + ": not a temporary audio file of this session");
  EXPECT_EQ(read_file(foreign), "not yours");

  // A path naming the same file another way is not the answered text either.
  auto extracted = extract_audio(with_sound());
  ASSERT_TRUE(extracted.ok()) << extracted.error();
  const std::string path = extracted->get<std::string>();
  const std::filesystem::path file(path);
  const std::string detour = (file.parent_path() / "." / file.filename()).string();
  EXPECT_FALSE(read_and_delete_temp_audio(detour).ok());
  // The refused path must not have removed the file, and the exact answered path still works.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(read_and_delete_temp_audio(path).ok());
}

TEST_F(MediaClips, SceneAnalysisFindsBothHardCutsWithinAFrame) {
  auto answer = analyze_media(two_cuts());
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  const Json& scenes = (*answer)["scenes"];
  ASSERT_EQ(scenes.size(), 2u) << *answer;
  // One frame at 25 fps is 0.04 s; the cuts sit at frames 25 and 50.
  const double frame = 1.0 / 25;
  EXPECT_NEAR(scenes[0].get<double>(), 1.0, frame);
  EXPECT_NEAR(scenes[1].get<double>(), 2.0, frame);
  // The dump shows the times come out exactly as 1.0 and 2.0.
  EXPECT_EQ(scenes.dump(), "[1.0,2.0]");

  auto hostile = analyze_media(hostile_two_cuts());
  ASSERT_TRUE(hostile.ok()) << hostile.error();
  // The same cuts are found in the file whose name and tags imitate log text.
  EXPECT_EQ(hostile->dump(), R"({"scenes":[1.0,2.0]})");
}

TEST_F(MediaClips, SceneAnalysisOfAMissingFileFindsNothingWithoutFailing) {
  auto answer = analyze_media(scratch_->file("missing.mp4"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // A missing file answers an empty list rather than an error; a clip with no cuts does the same.
  EXPECT_EQ(answer->dump(), R"({"scenes":[]})");
  EXPECT_EQ(analyze_media(with_sound())->dump(), R"({"scenes":[]})");
}

}  // namespace
}  // namespace quarlo::testing
