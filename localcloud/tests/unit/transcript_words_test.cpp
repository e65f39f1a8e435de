/*
 * Tests for the transcriber's word handling and speech segmentation. clean_word strips recogniser
 * markup, filler_marks flags filler words from word timings, and speech_stretches splits 16 kHz
 * samples at long pauses. tone_pattern builds synthetic audio from alternating loud and quiet
 * parts, so expected boundaries can be worked out from the part lengths.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "transcriber.hpp"

namespace localcloud {
namespace {

TEST(TranscriptWords, FillersAndSilencesAreNotWordsAndAlternatesLoseTheirMark) {
  // Tokens in angle brackets, square brackets or ++…++ become empty. A trailing "(2)" alternate
  // marker is stripped, and apostrophes inside a word are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"hello", "hello"}, {"read(2)", "read"}, {"<s>", ""},      {"</s>", ""},
      {"<sil>", ""},      {"[NOISE]", ""},     {"++UH++", ""},   {"don't", "don't"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(clean_word(raw), shown) << raw;
}

// "like" is a filler only where it is one; the times are what the
// recogniser gives (ms), a gap of 150 ms or more being a pause.
TEST(TranscriptWords, LikeIsAFillerBetweenPausesOrRepeatedButNotAsAWord) {
  struct Case {
    const char* said;
    std::vector<Word> words;
    std::vector<bool> fillers;
  };
  const Case cases[] = {
      {"I like it", {{"i", 0, 200}, {"like", 200, 500}, {"it", 520, 700}}, {false, false, false}},
      {"it was, like, huge",
       {{"it", 0, 150}, {"was", 150, 400}, {"like", 700, 950}, {"huge", 1300, 1700}},
       {false, false, true, false}},
      {"it was like huge (no pauses)",
       {{"it", 0, 150}, {"was", 150, 400}, {"like", 420, 650}, {"huge", 660, 1000}},
       {false, false, false, false}},
      {"like like that", {{"like", 0, 250}, {"like", 260, 500}, {"that", 520, 800}}, {true, false, false}},
      {"so like like, you know",
       {{"so", 0, 200}, {"like", 500, 700}, {"like", 710, 900}, {"you", 1200, 1300}, {"know", 1300, 1600}},
       {false, true, true, false, false}},
      {"Like, what is this", {{"like", 300, 550}, {"what", 900, 1100}, {"is", 1100, 1200}, {"this", 1200, 1500}},
       {true, false, false, false}},
      {"the one I like. (end)", {{"the", 0, 100}, {"one", 100, 300}, {"i", 300, 400}, {"like", 400, 700}},
       {false, false, false, false}},
      {"I ... like it (a pause before only)", {{"i", 0, 200}, {"like", 900, 1100}, {"it", 1110, 1300}},
       {false, false, false}},
      {"things I like. Then", {{"i", 0, 200}, {"like", 200, 500}, {"then", 1500, 1800}}, {false, false, false}},
      {"um like so", {{"um", 0, 300}, {"like", 310, 500}, {"so", 900, 1100}}, {true, true, false}},
      {"uh, er, hmm", {{"uh", 0, 300}, {"er", 600, 800}, {"hmm", 1000, 1300}}, {true, true, true}},
  };
  // filler_marks returns one flag per word, in input order.
  for (const auto& c : cases) EXPECT_EQ(filler_marks(c.words), c.fillers) << c.said;
}

// Each (seconds, loud) part adds seconds*16000 samples. Loud parts are a 300 Hz sine at amplitude
// 8000, restarting its phase at each part. Quiet parts are a deterministic pattern in -10..10.
std::vector<std::int16_t> tone_pattern(std::initializer_list<std::pair<double, bool>> parts) {
  std::vector<std::int16_t> samples;
  for (const auto& [seconds, loud] : parts)
    for (int i = 0; i < static_cast<int>(seconds * 16000); ++i)
      samples.push_back(loud ? static_cast<std::int16_t>(8000 * std::sin(i * 2 * M_PI * 300 / 16000))
                             : static_cast<std::int16_t>((i * 7919) % 21 - 10));  // faint hiss
  return samples;
}

TEST(SpeechStretches, SplitAtLongPausesOnlyAndKeepSourcePositions) {
  // 1 s quiet, 2 s sound, 0.2 s pause (kept inside), 1 s sound, 1.5 s pause, 1 s sound.
  const auto samples = tone_pattern({{1, false}, {2, true}, {0.2, false}, {1, true}, {1.5, false}, {1, true}});
  // The parts start at 0, 1, 3, 3.2, 4.2 and 5.7 s. The 0.2 s gap stays inside the first stretch,
  // while the 1.5 s gap splits the audio.
  const auto stretches = speech_stretches(samples);
  ASSERT_EQ(stretches.size(), 2u);
  // Padded by 200 ms of context, measured in samples of the whole input.
  EXPECT_NEAR(stretches[0].first / 16.0, 800, 20);
  EXPECT_NEAR(stretches[0].second / 16.0, 4400, 20);
  EXPECT_NEAR(stretches[1].first / 16.0, 5500, 20);
  EXPECT_NEAR(stretches[1].second / 16.0, 6700, 20);
}

TEST(SpeechStretches, VeryLongSpeechIsCutIntoUtterancesThatStillCoverIt) {
  const auto samples = tone_pattern({{70, true}});
  const auto stretches = speech_stretches(samples);
  ASSERT_GE(stretches.size(), 3u);
  EXPECT_EQ(stretches.front().first, 0u);
  // Stretch ends fall on multiples of 160 samples (10 ms at 16 kHz). Here that is 1,120,000, since
  // 70 s divides evenly.
  EXPECT_EQ(stretches.back().second, samples.size() / 160 * 160);
  // Cut pieces meet exactly, with no gap or overlap.
  for (std::size_t i = 1; i < stretches.size(); ++i) EXPECT_EQ(stretches[i].first, stretches[i - 1].second);
  // At most 25 s each, so 70 s needs at least three pieces.
  for (const auto& [a, b] : stretches) EXPECT_LE(b - a, 25u * 16000);
}

TEST(SpeechStretches, SilenceAloneHasNoSpeech) {
  EXPECT_TRUE(speech_stretches(tone_pattern({{3, false}})).empty());
  // Empty input yields no stretches rather than an error.
  EXPECT_TRUE(speech_stretches({}).empty());
}

}  // namespace
}  // namespace localcloud
