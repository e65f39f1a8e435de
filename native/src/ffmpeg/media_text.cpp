/*
 * Reads FFmpeg's "-progress" key=value lines and its scene-score printout, and keeps a bounded
 * copy of its stderr. ProgressTracker and WorkWatch both read values through parse_progress_value.
 * read_scene_times feeds its text through a LineAssembler, carrying a frame's time from its header
 * line to the score line after it. FfmpegLogKeeper numbers every line, so lines() can merge its
 * early errors with its ring of last lines and mark the gaps.
 */
#include "ffmpeg/media_text.hpp"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "base/utf8.hpp"

namespace quarlo {

namespace {

constexpr std::string_view kOutTimeKey = "out_time_ms=";
constexpr std::string_view kFrameHeader = "frame:";
constexpr std::string_view kPtsTimeMarker = " pts_time:";
constexpr std::string_view kSceneScoreKey = "lavfi.scene_score=";

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

// Reads a run of digits and dots as a double; a run with more than one dot,
// no digit, or a dot alone does not read. Runs too long for a double read as
// infinity (or 0 when they only underflow), as a decimal reader would.
std::optional<double> read_decimal_run(std::string_view run) {
  if (run.empty()) return std::nullopt;
  double value = 0;
  // The fixed format accepts no sign or exponent, so only digits and dots are read.
  const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
  if (error == std::errc::result_out_of_range) {
    // The part before the dot decides: any nonzero digit there means overflow, otherwise the run
    // only underflowed.
    const std::string_view whole = run.substr(0, run.find('.'));
    const bool large = whole.find_first_not_of('0') != std::string_view::npos;
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  // A partial read, e.g. "1.2.3" stopping at its second dot, does not count.
  if (error != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_progress_value(std::string_view value) {
  value = trim(value);
  // from_chars does not take a "+"; for an unsigned type it also rejects "-".
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

std::uint8_t progress_percent(std::uint64_t out_time_us, std::uint64_t total_ms) {
  // Truncated to whole milliseconds: 1234567 µs → 1234 ms; with total 5000 that is 24.68, rounded
  // to 25.
  const std::uint64_t reached_ms = out_time_us / 1000;
  double ratio = static_cast<double>(reached_ms) / static_cast<double>(total_ms) * 100.0;
  if (ratio > 100.0) ratio = 100.0;
  return static_cast<std::uint8_t>(std::round(ratio));
}

std::optional<std::uint8_t> ProgressTracker::on_line(std::string_view line) {
  // A total of 0 turns reporting off, which also keeps progress_percent from dividing by zero. The
  // value is passed on as microseconds.
  if (total_ms_ == 0 || !line.starts_with(kOutTimeKey)) return std::nullopt;
  const auto out_time_us = parse_progress_value(line.substr(kOutTimeKey.size()));
  if (!out_time_us) return std::nullopt;
  const std::uint8_t percent = progress_percent(*out_time_us, total_ms_);
  // last_sent_ starts at 0, so 0 % is never reported.
  if (percent <= last_sent_) return std::nullopt;
  last_sent_ = percent;
  return percent;
}

bool WorkWatch::shows_work(std::string_view line) {
  if (line == "progress=end") return true;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view key = line.substr(0, equals);
  std::uint64_t* highest = nullptr;
  if (key == "out_time_ms" || key == "out_time_us") {
    highest = &out_time_;
  } else if (key == "frame") {
    highest = &frames_;
  } else if (key == "total_size") {
    highest = &bytes_;
  } else {
    return false;
  }
  const auto value = parse_progress_value(line.substr(equals + 1));
  // A value that does not read, or one no higher than before (a repeated block), shows no work.
  if (!value || *value <= *highest) return false;
  *highest = *value;
  return true;
}

std::vector<double> read_scene_times(std::string_view printout) {
  std::vector<double> times;
  // The time of the frame whose entries follow; none once it was used or
  // when its header did not read.
  std::optional<double> frame_time;
  auto read_line = [&](std::string_view line) {
    if (line.starts_with(kFrameHeader)) {
      // A new header drops an unused time, so a score line pairs only with its own frame.
      frame_time.reset();
      const std::size_t marker = line.find(kPtsTimeMarker);
      if (marker == std::string_view::npos) return true;
      const std::string_view rest = line.substr(marker + kPtsTimeMarker.size());
      // E.g. "pts_time:12.5 x" reads "12.5".
      frame_time = read_decimal_run(rest.substr(0, rest.find_first_not_of("0123456789.")));
      if (frame_time && !std::isfinite(*frame_time)) frame_time.reset();
    } else if (line.starts_with(kSceneScoreKey) && frame_time) {
      times.push_back(*frame_time);
      // Each header yields at most one time.
      frame_time.reset();
    }
    return true;
  };
  LineAssembler lines;
  lines.feed(printout, read_line);
  // Text after the last newline still forms a line.
  lines.finish(read_line);
  return times;
}

std::string encode_base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  // g_base64_encode allocates; the unique_ptr frees it with g_free once copied.
  const std::unique_ptr<gchar, decltype(&g_free)> encoded(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
  return std::string(encoded.get());
}

namespace {

// What FFmpeg's demuxers and decoders write when the input is at fault.
bool reports_error(std::string_view line) {
  // Leaving out the first letter matches both "Error" and "error", "Invalid" and "invalid".
  for (std::string_view word : {"rror", "nvalid", "corrupt", "partial file", "missing", "truncat"}) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

void FfmpegLogKeeper::add(std::string_view line) {
  if (line.size() > line_bytes_) line = line.substr(0, line_bytes_);
  Numbered numbered{count_++, decode_utf8_lossy(line)};
  // Only the first first_errors_ matching lines are kept; lines() skips those that also fall in
  // the ring.
  if (errors_.size() < first_errors_ && reports_error(line)) errors_.push_back(numbered);
  // With no last lines kept, nothing goes into the ring, and no modulo by zero is reached.
  if (last_lines_ == 0) return;
  if (last_.size() < last_lines_) {
    last_.push_back(std::move(numbered));
  } else {
    last_[numbered.number % last_lines_] = std::move(numbered);
  }
}

std::vector<std::string> FfmpegLogKeeper::lines() const {
  std::vector<std::string> lines;
  // The number of the oldest line in the ring, e.g. count 10 with 3 kept gives 7.
  const std::uint64_t first_last = count_ - last_.size();
  std::uint64_t next = 0;  // the number of the line that would follow without a gap
  for (const Numbered& error : errors_) {
    // Errors are stored in ascending order, so the first one inside the ring ends the loop.
    if (error.number >= first_last) break;
    if (error.number != next) lines.emplace_back("…");
    lines.push_back(error.text);
    next = error.number + 1;
  }
  // A "…" before the last lines appears only after shown errors, and only when lines lie between
  // them.
  if (!lines.empty() && next != first_last) lines.emplace_back("…");
  for (std::uint64_t n = first_last; n < count_; ++n) lines.push_back(last_[n % last_lines_].text);
  return lines;
}

}  // namespace quarlo
