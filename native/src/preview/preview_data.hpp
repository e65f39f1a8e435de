#pragma once
// Pure pieces of the filmstrip and waveform commands: where the pictures are
// taken, how FFmpeg's JPEG stream is cut into pictures, the list FFmpeg's
// concat reader takes, and the running peak levels of a sound stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// The centre of each of `count` equal slices of [0, duration), in seconds.
std::vector<double> slice_centres(double duration_sec, std::size_t count);

// The same over [from, to) of a file `duration_sec` long, in the file's
// seconds: `to` is held to the file's end; nothing when `from` is past it.
std::vector<double> slice_centres_between(double duration_sec, double from_sec, double to_sec, std::size_t count);

// Cuts a run of concatenated baseline JPEG pictures (FFmpeg's mjpeg pipe)
// into whole pictures by walking their markers, not by searching bytes.
// A trailing incomplete picture is dropped.
std::vector<std::string_view> split_jpeg_stream(std::string_view bytes);

// Width and height from a JPEG's frame header; nullopt when there is none.
struct PictureSize {
  int width = 0;
  int height = 0;
};
std::optional<PictureSize> jpeg_size(std::string_view jpeg);

// An FFmpeg concat list that opens `path` once per time and keeps only a
// moment from each: with key-frame-only decoding, one picture per entry.
// `quick_reopen` skips probing the streams again after the first entry.
// nullopt when the path cannot be written in such a list (a line break).
std::optional<std::string> concat_list(std::string_view path, const std::vector<double>& times_sec,
                                       bool quick_reopen);

// The peak absolute level of each of `buckets` equal slices of a stream of
// samples, fed in pieces of any size. Memory stays bounded for any length:
// peaks are kept per block, and blocks double in size whenever too many
// have gathered, so a slice boundary is off by less than one block.
class PeakLevels {
 public:
  // `max_blocks` is rounded up to an even number of at least 2.
  explicit PeakLevels(std::size_t max_blocks = std::size_t(1) << 20)
      : max_blocks_(max_blocks < 2 ? 2 : max_blocks + max_blocks % 2) {}
  void feed(const float* samples, std::size_t count);
  // Levels from 0 to 1 (louder samples are clipped to 1); all zeros when
  // nothing was fed.
  std::vector<double> buckets(std::size_t count) const;
  std::uint64_t samples_seen() const { return total_; }

 private:
  void close_block();

  std::size_t max_blocks_;
  std::uint64_t block_size_ = 1;
  std::uint64_t in_block_ = 0;
  float block_peak_ = 0;
  std::vector<float> blocks_;
  std::uint64_t total_ = 0;
};

// The last non-empty line of FFmpeg's error output, without the
// "{path}: " FFmpeg puts in front of errors about the input.
std::string ffmpeg_reason(std::string_view stderr_text, std::string_view path);

}  // namespace quarlo
