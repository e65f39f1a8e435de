#pragma once
// How high a voice is, frame by frame: a small YIN-style estimator over
// 8 kHz mono samples, fed as a stream so no recording is held whole. The
// planner reads it per window of the loudness measure, to hear which
// phrases are spoken with raised pitch.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace localcloud {

class PitchMeter {
 public:
  static constexpr int kRate = 8000;
  // `window_ms`: the pitch is answered once per window, as the median of
  // its voiced frames (0 when none was voiced).
  explicit PitchMeter(double window_ms = 100);
  void feed(const std::int16_t* samples, std::size_t count);
  // Closes the last, partial window.
  std::vector<double> finish();

 private:
  void frame_at(std::size_t start);
  void close_window();
  std::size_t window_samples_;
  std::vector<std::int16_t> buffer_;  // samples not yet behind every frame that needs them
  std::size_t buffer_start_ = 0;      // index of buffer_[0] in the whole stream
  std::size_t next_frame_ = 0;        // stream index where the next frame starts
  std::size_t window_end_;
  std::vector<double> voiced_;        // pitches of the open window's voiced frames
  std::vector<double> windows_;
};

// The pitch of one frame of `length` samples at `rate` Hz, looking for a
// period between 60 and 400 Hz in `samples` (which must hold `length` plus
// the longest period); 0 when the frame is not voiced.
double frame_pitch(const std::int16_t* samples, std::size_t length, int rate);

}  // namespace localcloud
