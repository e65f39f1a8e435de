/*
 * Tests PitchMeter, which takes samples through feed() and returns one fundamental frequency per
 * window from finish(), with 0 for a window it finds unvoiced. The synthetic voice helper gives
 * tones whose pitch is known. The tests also show that splitting the same stream into arbitrary
 * pieces does not change the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pitch.hpp"

namespace localcloud {
namespace {

// A voiced sound: a fundamental with falling harmonics, as a voice has.
std::vector<std::int16_t> voice(double hz, double seconds, double level = 6000) {
  // The sample count is the duration times the meter's rate, for example 1 s times kRate.
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * PitchMeter::kRate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / PitchMeter::kRate;
    double v = 0;
    // Six harmonics at amplitude 1/h sum to at most 2.45, so the peak is 6000 × 2.45 / 2 ≈ 7350,
    // well within int16.
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * hz * h * t) / h;
    samples[i] = static_cast<std::int16_t>(level * v / 2);
  }
  return samples;
}

TEST(PitchMeter, FindsTheFundamentalOfVoicedSoundAndNothingInQuietOrNoise) {
  for (double hz : {85.0, 120.0, 180.0, 250.0, 350.0}) {
    const auto sound = voice(hz, 1);
    PitchMeter meter;
    meter.feed(sound.data(), sound.size());
    const auto windows = meter.finish();
    // One second gives ten windows, and each must lie within 2% of the tone, for example 85 ± 1.7
    // Hz.
    ASSERT_EQ(windows.size(), 10u) << hz;
    for (std::size_t w = 0; w < windows.size(); ++w) EXPECT_NEAR(windows[w], hz, hz * 0.02) << hz << " window " << w;
  }
  std::vector<std::int16_t> quiet(8000, 0), noise(8000);
  std::uint32_t seed = 12345;
  for (auto& s : noise) {
    // A fixed-seed linear congruential generator makes the noise the same on every run; the next
    // line maps it to the range −8000 to 7999.
    seed = seed * 1664525 + 1013904223;
    s = static_cast<std::int16_t>(static_cast<int>(seed >> 16) % 16000 - 8000);
  }
  for (const auto* sound : {&quiet, &noise}) {
    PitchMeter meter;
    meter.feed(sound->data(), sound->size());
    int voiced = 0;
    for (double hz : meter.finish()) voiced += hz > 0;
    EXPECT_LE(voiced, 1);
  }
}

TEST(PitchMeter, AStreamInOddPiecesGivesTheSameWindowsAsOneBlock) {
  // 0.5 s at 110 Hz, 0.3 s of quiet, 0.45 s at 220 Hz: 13 windows of 100 ms.
  std::vector<std::int16_t> sound = voice(110, 0.5);
  sound.resize(sound.size() + 2400, 0);
  const auto high = voice(220, 0.45);
  sound.insert(sound.end(), high.begin(), high.end());
  PitchMeter whole;
  whole.feed(sound.data(), sound.size());
  const auto expected = whole.finish();
  PitchMeter pieces;
  // Piece sizes run 1, 4, 13, 40, 121, 364, 96, and so on, and the min() trims the last piece to
  // the samples left.
  for (std::size_t at = 0, step = 1; at < sound.size(); at += step, step = step * 3 % 997 + 1)
    pieces.feed(sound.data() + at, std::min(step, sound.size() - at));
  EXPECT_EQ(pieces.finish(), expected);
  ASSERT_EQ(expected.size(), 13u);
  EXPECT_NEAR(expected[2], 110, 2);
  // Window 6 covers 600–700 ms, which lies inside the quiet gap from 500 to 800 ms.
  EXPECT_EQ(expected[6], 0);
  EXPECT_NEAR(expected[10], 220, 4);
}

}  // namespace
}  // namespace localcloud
