// Offline recognition of real recordings (Debian's pocketsphinx test data,
// with their reference texts) and of synthetic speech at a known offset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "spawn.hpp"
#include "transcriber.hpp"
#include "util.hpp"

namespace localcloud {
namespace {

// Reads the whole file as bytes; when the file cannot be opened, nothing is copied and the result
// is an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Recognition : public ::testing::Test {
 protected:
  // One transcriber and one scratch folder are shared by every test in the suite, so the model is
  // loaded once rather than per test.
  static void SetUpTestSuite() {
    transcriber_ = std::make_unique<Transcriber>(QUARLO_POCKETSPHINX_MODEL_DIR);
    dir_ = std::filesystem::temp_directory_path() / ("localcloud-speech-" + random_hex(6));
    std::filesystem::create_directories(dir_);
  }
  static void TearDownTestSuite() {
    // The transcriber is released before its scratch folder is deleted.
    transcriber_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The editor uploads 16 kHz mono MP3; make the same from any recording.
  static std::string as_mp3(const std::vector<std::string>& input_args, const std::string& name) {
    const auto out = (dir_ / (name + ".mp3")).string();
    // "-y" lets a later conversion overwrite a file of the same name without prompting.
    std::vector<std::string> args = {ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y"};
    args.insert(args.end(), input_args.begin(), input_args.end());
    // Output options must follow the caller's input arguments, because ffmpeg applies options to
    // the file named after them.
    args.insert(args.end(), {"-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "64k", out});
    auto run = run_process(args);
    // This is EXPECT rather than ASSERT because the function returns a value; on failure the test
    // still goes on, with the empty string read from the missing output.
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
    return read_file(out);
  }

  static inline std::unique_ptr<Transcriber> transcriber_;
  static inline std::filesystem::path dir_;
};

// Checks that each word has text and no markup characters, has a positive duration and does not
// start before the previous word ended, and ends no more than 50 ms past the audio.
void expect_well_formed(const std::vector<Word>& words, std::int64_t length_ms) {
  std::int64_t previous_end = 0;
  for (const auto& w : words) {
    EXPECT_FALSE(w.text.empty());
    EXPECT_EQ(w.text.find_first_of("<[(+"), std::string::npos) << w.text;
    EXPECT_LT(w.start_ms, w.end_ms) << w.text;
    EXPECT_GE(w.start_ms, previous_end) << w.text;
    EXPECT_LE(w.end_ms, length_ms + 50) << w.text;
    previous_end = w.end_ms;
  }
}

TEST_F(Recognition, RealRecordingsGiveTheirWordsInsideTheSpeech) {
  const std::filesystem::path data = QUARLO_POCKETSPHINX_TEST_DATA "/librivox";
  if (!std::filesystem::exists(data / "transcription")) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
  std::ifstream refs(data / "transcription");
  std::string line;
  int files = 0;
  while (std::getline(refs, line)) {
    // Each reference line ends with "(id)"; for example, "A B C (x-01)" gives the id "x-01" and
    // the words "A", "B" and "C".
    const auto open = line.rfind('(');
    const std::string id = line.substr(open + 1, line.rfind(')') - open - 1);
    std::set<std::string> reference;
    std::istringstream words_in(line.substr(0, open));
    for (std::string w; words_in >> w;)
      if (w[0] != '<') reference.insert(w);
    const std::string wav = (data / (id + ".wav")).string();
    auto samples = Transcriber::decode_audio(read_file(wav));
    ASSERT_TRUE(samples) << samples.error();
    // Treats the decoded samples as 16 per millisecond, so 48000 samples give 3000 ms.
    const auto length_ms = static_cast<std::int64_t>(samples->size() / 16);

    auto words = transcriber_->transcribe(as_mp3({"-i", wav}, id));
    ASSERT_TRUE(words) << words.error();
    ASSERT_FALSE(words->empty()) << id;
    expect_well_formed(words.value(), length_ms);
    std::size_t found = 0;
    // Counts the recognized words that occur in the reference set; the check below requires at
    // least half of them, so 4 of 8 passes and 3 of 8 fails.
    for (const auto& w : words.value()) found += reference.count(w.text);
    // Recognition is imperfect (its error rate is measured by the benchmark),
    // but most of what it hears must be words that were said.
    EXPECT_GE(found * 2, words->size()) << id;
    ++files;
  }
  // The reference file must list exactly five recordings.
  EXPECT_EQ(files, 5);
}

// Checks that word times count from the start of the uploaded file rather than from the start of
// the speech.
TEST_F(Recognition, WordTimesAreSourceTimesAfterALeadingPause) {
  const auto speech = (dir_ / "speech.wav").string();
  auto spoken = run_process({"espeak-ng", "-v", "en-us", "-s", "140", "-w", speech,
                             "hello world, this is a short test of the transcription"});
  if (!spoken || spoken->exit_code != 0) GTEST_SKIP() << "espeak-ng is not available";
  // 2.5 s of silence, the sentence, 1 s of silence.
  const std::string mp3 = as_mp3({"-i", speech, "-af", "adelay=2500:all=1,apad=pad_dur=1"}, "delayed");
  auto words = transcriber_->transcribe(mp3);
  ASSERT_TRUE(words) << words.error();
  ASSERT_GE(words->size(), 3u);
  // The sentence starts at 2500 ms; the bounds allow 200 ms early and 700 ms late.
  EXPECT_GE(words->front().start_ms, 2300);
  EXPECT_LE(words->front().start_ms, 3200);
  auto samples = Transcriber::decode_audio(mp3);
  ASSERT_TRUE(samples);
  expect_well_formed(words.value(), static_cast<std::int64_t>(samples->size() / 16));
  // One second of padding follows the speech, so the last word must end at least 700 ms before the
  // audio ends.
  EXPECT_LE(words->back().end_ms, static_cast<std::int64_t>(samples->size() / 16) - 700);
}

TEST_F(Recognition, SilenceHasNoWordsAndNonAudioIsAnError) {
  // Three seconds of digital silence, generated by ffmpeg's lavfi null source.
  auto quiet = transcriber_->transcribe(as_mp3({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "3"}, "quiet"));
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(quiet->empty());
  auto junk = transcriber_->transcribe("this is not audio at all");
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().find("could not be decoded"), std::string::npos);
}

}  // namespace
}  // namespace localcloud
