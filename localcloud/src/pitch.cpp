#include "pitch.hpp"

#include <algorithm>
#include <cmath>

namespace localcloud {

namespace {
constexpr double kLowestHz = 60;
constexpr double kHighestHz = 400;
constexpr std::size_t kFrame = PitchMeter::kRate * 30 / 1000;  // 30 ms: two periods of the lowest voice
constexpr std::size_t kHop = PitchMeter::kRate * 20 / 1000;
constexpr std::size_t kLongestLag = static_cast<std::size_t>(PitchMeter::kRate / kLowestHz) + 1;
// Quieter than this (RMS of 16-bit samples, about -50 dB FS) is no voice.
constexpr double kQuietRms = 100;
}  // namespace

double frame_pitch(const std::int16_t* x, std::size_t length, int rate) {
  double energy = 0;
  for (std::size_t i = 0; i < length; ++i) energy += static_cast<double>(x[i]) * x[i];
  if (std::sqrt(energy / static_cast<double>(length)) < kQuietRms) return 0;
  const auto shortest = static_cast<std::size_t>(rate / kHighestHz);
  const auto longest = static_cast<std::size_t>(rate / kLowestHz) + 1;
  // The cumulative-mean-normalised difference of the frame against itself
  // shifted by each lag; the first clear dip is the period.
  std::vector<double> d(longest + 1, 1);
  double running = 0;
  for (std::size_t lag = 1; lag <= longest; ++lag) {
    double sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const double diff = static_cast<double>(x[i]) - x[i + lag];
      sum += diff * diff;
    }
    running += sum;
    d[lag] = running > 0 ? sum * static_cast<double>(lag) / running : 1;
  }
  constexpr double kDip = 0.2;
  for (std::size_t lag = shortest; lag < longest; ++lag) {
    if (d[lag] >= kDip) continue;
    while (lag + 1 < longest && d[lag + 1] < d[lag]) ++lag;
    // Between samples: the bottom of the parabola through the dip.
    const double a = d[lag - 1], b = d[lag], c = d[lag + 1];
    const double bend = a - 2 * b + c;
    const double shift = bend > 0 ? std::clamp(0.5 * (a - c) / bend, -0.5, 0.5) : 0;
    return rate / (static_cast<double>(lag) + shift);
  }
  return 0;
}

PitchMeter::PitchMeter(double window_ms)
    : window_samples_(std::max<std::size_t>(kHop, static_cast<std::size_t>(window_ms * kRate / 1000))),
      window_end_(window_samples_) {}

void PitchMeter::close_window() {
  if (voiced_.empty()) {
    windows_.push_back(0);
  } else {
    auto middle = voiced_.begin() + static_cast<long>(voiced_.size() / 2);
    std::nth_element(voiced_.begin(), middle, voiced_.end());
    windows_.push_back(*middle);
  }
  voiced_.clear();
  window_end_ += window_samples_;
}

void PitchMeter::frame_at(std::size_t start) {
  // A frame belongs to the window its middle falls in.
  while (start + kFrame / 2 >= window_end_) close_window();
  const double hz = frame_pitch(buffer_.data() + (start - buffer_start_), kFrame, kRate);
  if (hz > 0) voiced_.push_back(hz);
}

void PitchMeter::feed(const std::int16_t* samples, std::size_t count) {
  buffer_.insert(buffer_.end(), samples, samples + count);
  while (next_frame_ + kFrame + kLongestLag + 1 <= buffer_start_ + buffer_.size()) {
    frame_at(next_frame_);
    next_frame_ += kHop;
  }
  // Keep only what the next frame still reads.
  const std::size_t drop = next_frame_ - buffer_start_;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(drop));
  buffer_start_ = next_frame_;
}

std::vector<double> PitchMeter::finish() {
  const std::size_t total = buffer_start_ + buffer_.size();
  // The last frames, with silence after the end standing in for the lags.
  buffer_.resize(buffer_.size() + kFrame + kLongestLag + 1, 0);
  for (; next_frame_ + kFrame <= total; next_frame_ += kHop) frame_at(next_frame_);
  while (window_end_ - window_samples_ < total) close_window();
  return std::move(windows_);
}

}  // namespace localcloud
