/*
 * Supplies the pure helpers behind the filmstrip and waveform commands: the times at which
 * pictures are taken, the cutting of FFmpeg's concatenated JPEG output into pictures and the
 * reading of their size, the concat list that makes FFmpeg decode one moment per entry, running
 * peak levels of a sample stream, and the last line of FFmpeg's error output. split_jpeg_stream
 * depends on end_of_picture walking each picture's markers. A PeakLevels object is fed samples in
 * any number of calls and then asked for buckets.
 */
#include "preview/preview_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quarlo {

std::vector<double> slice_centres(double duration_sec, std::size_t count) {
  std::vector<double> centres;
  centres.reserve(count);
  const double duration = std::isfinite(duration_sec) && duration_sec > 0 ? duration_sec : 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    // Example: a 10 s duration with count 4 gives 1.25, 3.75, 6.25 and 8.75; a NaN, infinite or
    // non-positive duration gives count zeros.
    centres.push_back(duration * (static_cast<double>(i) + 0.5) / static_cast<double>(count));
  }
  return centres;
}

std::vector<double> slice_centres_between(double duration_sec, double from_sec, double to_sec, std::size_t count) {
  // Example: duration 10, from 8, to 20 holds end at 10, and count 2 gives 8.5 and 9.5. A NaN `to`
  // makes end NaN, which the negated comparison below rejects.
  const double end = std::isfinite(duration_sec) && duration_sec > 0 ? std::min(to_sec, duration_sec) : 0.0;
  if (!std::isfinite(from_sec) || from_sec < 0 || !(end > from_sec)) return {};
  std::vector<double> centres = slice_centres(end - from_sec, count);
  for (double& centre : centres) centre += from_sec;
  return centres;
}

namespace {

unsigned char byte_at(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// Only TEM and the restart markers RST0 to RST7 carry no length field.
bool has_no_length(unsigned char marker) { return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7); }

// The end of the picture that starts at `start` (just past its end marker),
// or npos when it is cut short or malformed.
std::size_t end_of_picture(std::string_view bytes, std::size_t start) {
  // The caller has already checked that the start marker FF D8 is at `start`.
  std::size_t p = start + 2;  // past the start marker
  const std::size_t size = bytes.size();
  for (;;) {
    if (p >= size || byte_at(bytes, p) != 0xff) return std::string_view::npos;
    while (p < size && byte_at(bytes, p) == 0xff) ++p;  // fill bytes
    if (p >= size) return std::string_view::npos;
    const unsigned char marker = byte_at(bytes, p++);
    if (marker == 0xd9) return p;
    if (has_no_length(marker)) continue;
    if (p + 1 >= size) return std::string_view::npos;
    const std::size_t length = (std::size_t(byte_at(bytes, p)) << 8) | byte_at(bytes, p + 1);
    if (length < 2) return std::string_view::npos;
    // The length counts its own two bytes, so p lands on the next marker; a length running past
    // the end is caught by the bounds check at the top of the loop.
    p += length;
    // Only a start-of-scan segment is followed by entropy-coded data.
    if (marker != 0xda) continue;
    // Entropy-coded data: a 0xFF is followed by a stuffed 0x00 or a restart
    // marker; anything else is the next real marker.
    while (p < size) {
      if (byte_at(bytes, p) != 0xff) {
        ++p;
        continue;
      }
      if (p + 1 >= size) return std::string_view::npos;
      const unsigned char next = byte_at(bytes, p + 1);
      if (next == 0x00 || (next >= 0xd0 && next <= 0xd7)) {
        p += 2;
        continue;
      }
      // p is left on the 0xFF, which the outer loop reads as the next marker.
      break;
    }
  }
}

}  // namespace

std::vector<std::string_view> split_jpeg_stream(std::string_view bytes) {
  std::vector<std::string_view> pictures;
  std::size_t pos = 0;
  // Any bytes that do not begin with FF D8 end the split, including bytes between pictures.
  while (pos + 1 < bytes.size() && byte_at(bytes, pos) == 0xff && byte_at(bytes, pos + 1) == 0xd8) {
    const std::size_t end = end_of_picture(bytes, pos);
    if (end == std::string_view::npos) break;
    pictures.push_back(bytes.substr(pos, end - pos));
    pos = end;
  }
  return pictures;
}

std::optional<PictureSize> jpeg_size(std::string_view jpeg) {
  if (jpeg.size() < 4 || byte_at(jpeg, 0) != 0xff || byte_at(jpeg, 1) != 0xd8) return std::nullopt;
  std::size_t p = 2;
  // Four bytes are needed to read a marker and its length.
  while (p + 3 < jpeg.size()) {
    if (byte_at(jpeg, p) != 0xff) return std::nullopt;
    const unsigned char marker = byte_at(jpeg, p + 1);
    if (marker == 0xff) {
      ++p;
      continue;
    }
    p += 2;
    if (has_no_length(marker)) continue;
    const std::size_t length = (std::size_t(byte_at(jpeg, p)) << 8) | byte_at(jpeg, p + 1);
    // SOF0 to SOF15, leaving out DHT (C4), JPG (C8) and DAC (CC). After the length come the
    // precision byte, then the height and width, two bytes each.
    const bool frame_header = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame_header) {
      if (p + 6 >= jpeg.size()) return std::nullopt;
      PictureSize size;
      size.height = (byte_at(jpeg, p + 3) << 8) | byte_at(jpeg, p + 4);
      size.width = (byte_at(jpeg, p + 5) << 8) | byte_at(jpeg, p + 6);
      return size;
    }
    // Reaching the scan with no frame header seen means there is no size to give.
    if (marker == 0xda || length < 2) return std::nullopt;
    p += length;
  }
  return std::nullopt;
}

std::optional<std::string> concat_list(std::string_view path, const std::vector<double>& times_sec,
                                       bool quick_reopen) {
  // Each entry takes exactly one line, so a name with a line break cannot be written.
  if (path.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  // Inside single quotes everything is literal; a quote itself is closed,
  // escaped and reopened. "file:" keeps a name with a colon from being
  // taken for another protocol.
  std::string quoted = "'file:";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  std::string list = "ffconcat version 1.0\n";
  char line[96];
  for (std::size_t i = 0; i < times_sec.size(); ++i) {
    const double time = times_sec[i];
    list += "file " + quoted + "\n";
    // Opening the file again for each entry need not decode pictures just
    // to learn what the streams hold: the first open already did.
    if (quick_reopen && i > 0) list += "option probesize 32\noption analyzeduration 0\n";
    // Example: a time of 2.5 writes "inpoint 2.500000" and "outpoint 2.501000".
    std::snprintf(line, sizeof line, "inpoint %.6f\noutpoint %.6f\n", time, time + 0.001);
    list += line;
  }
  return list;
}

void PeakLevels::feed(const float* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float level = std::fabs(samples[i]);
    // NaN never raises the peak.
    if (level > block_peak_) block_peak_ = level;
    ++total_;
    // close_block may double block_size_ partway through this loop, so later samples fill larger
    // blocks.
    if (++in_block_ == block_size_) close_block();
  }
}

void PeakLevels::close_block() {
  blocks_.push_back(block_peak_);
  block_peak_ = 0;
  in_block_ = 0;
  if (blocks_.size() < max_blocks_) return;
  // Too many blocks (always an even number here): merge neighbours.
  const std::size_t merged = blocks_.size() / 2;
  // Example: with max_blocks_ 4, the peaks [0.1, 0.5, 0.3, 0.2] become [0.5, 0.3] and the block
  // size goes from 1 to 2.
  for (std::size_t i = 0; i < merged; ++i) blocks_[i] = std::max(blocks_[2 * i], blocks_[2 * i + 1]);
  blocks_.resize(merged);
  block_size_ *= 2;
}

std::vector<double> PeakLevels::buckets(std::size_t count) const {
  std::vector<double> levels(count, 0.0);
  if (total_ == 0 || count == 0) return levels;
  std::vector<float> all = blocks_;
  // The open, partly filled block counts as the last block.
  if (in_block_ > 0) all.push_back(block_peak_);
  const auto block_of = [&](std::uint64_t sample) {
    return std::min<std::uint64_t>(sample / block_size_, all.size() - 1);
  };
  for (std::size_t i = 0; i < count; ++i) {
    // Example: total_ 10 with count 4 gives the slices [0,2), [2,5), [5,7) and [7,10). When count
    // exceeds total_, an empty slice takes its single block's level.
    const std::uint64_t start = total_ * i / count;
    const std::uint64_t end = total_ * (i + 1) / count;  // exclusive
    const std::uint64_t first = block_of(start);
    const std::uint64_t last = end > start ? block_of(end - 1) : first;
    float peak = 0;
    for (std::uint64_t b = first; b <= last; ++b) peak = std::max(peak, all[b]);
    const double clipped = std::min(1.0, static_cast<double>(peak));
    // The level is kept to four decimal places.
    levels[i] = std::round(clipped * 10000.0) / 10000.0;
  }
  return levels;
}

std::string ffmpeg_reason(std::string_view stderr_text, std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', start);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string_view line = stderr_text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) last = line;
    start = end + 1;
  }
  // The "file:" form is tried first, because the proxy and concat inputs are given to FFmpeg with
  // that prefix.
  for (const std::string& prefix : {"file:" + std::string(path) + ": ", std::string(path) + ": "}) {
    if (last.substr(0, prefix.size()) == prefix) {
      last.remove_prefix(prefix.size());
      break;
    }
  }
  // Empty when the output holds no non-empty line.
  return std::string(last);
}

}  // namespace quarlo
