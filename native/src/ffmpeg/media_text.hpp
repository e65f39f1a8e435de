#pragma once
// Pure readers and writers for the text that passes between FFmpeg, the
// media commands and the page: progress lines, the scene-change printout
// and Base64. No processes, files or state beyond what a caller owns.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// Cuts a byte stream that arrives in arbitrary chunks into lines at "\n",
// dropping a "\r" right before it. Only the unfinished line is kept.
class LineAssembler {
 public:
  // Calls on_line(std::string_view) for each line completed by `bytes`.
  // Stops early, returning false, when on_line returns false.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t newline = bytes.find('\n', start);
      if (newline == std::string_view::npos) {
        pending_.append(bytes.substr(start));
        return true;
      }
      pending_.append(bytes.substr(start, newline - start));
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      const bool go_on = on_line(std::string_view(pending_));
      pending_.clear();
      if (!go_on) return false;
      start = newline + 1;
    }
  }

  // At end of input: text after the last "\n" still forms a last line.
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    if (pending_.empty()) return true;
    const bool go_on = on_line(std::string_view(pending_));
    pending_.clear();
    return go_on;
  }

 private:
  std::string pending_;
};

// The value of a progress line: surrounding white space removed, then an
// optional "+" and one or more digits that fit 64 bits. Anything else
// (N/A, negative, empty, overflow) gives nullopt.
std::optional<std::uint64_t> parse_progress_value(std::string_view value);

// Whole percentage of `total_ms` reached at `out_time_us` microseconds:
// whole milliseconds / total * 100 in double precision, capped at 100,
// halves rounded away from zero. `total_ms` must be above 0.
std::uint8_t progress_percent(std::uint64_t out_time_us, std::uint64_t total_ms);

// Turns FFmpeg's "-progress" lines into the percentages worth reporting:
// only "out_time_ms=" lines count, and only a rise is reported.
class ProgressTracker {
 public:
  explicit ProgressTracker(std::uint64_t total_ms) : total_ms_(total_ms) {}
  std::optional<std::uint8_t> on_line(std::string_view line);
  std::uint8_t last_sent() const { return last_sent_; }

 private:
  std::uint64_t total_ms_;
  std::uint8_t last_sent_ = 0;
};

// Tells work being done from a stuck FFmpeg, which keeps repeating its last
// progress block: a line shows work when it raises the output time, the
// frame count or the bytes written, or reports the end.
class WorkWatch {
 public:
  bool shows_work(std::string_view line);

 private:
  std::uint64_t out_time_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
};

// FFmpeg's stderr as kept for a failed render's details: the last lines,
// and before them the first lines that report an error. A damaged file's
// decoder says why in its first complaints; the last lines are often the
// encoder's closing statistics. Each line is cut to `line_bytes` and read
// as UTF-8, invalid bytes replaced.
class FfmpegLogKeeper {
 public:
  FfmpegLogKeeper(std::size_t last_lines, std::size_t first_errors, std::size_t line_bytes)
      : last_lines_(last_lines), first_errors_(first_errors), line_bytes_(line_bytes) {}
  void add(std::string_view line);
  // The kept first errors that are not among the last lines, "…" where
  // lines were left out between them, then the last lines.
  std::vector<std::string> lines() const;

 private:
  struct Numbered {
    std::uint64_t number;
    std::string text;
  };
  std::size_t last_lines_;
  std::size_t first_errors_;
  std::size_t line_bytes_;
  std::uint64_t count_ = 0;
  std::vector<Numbered> errors_;
  std::vector<Numbered> last_;  // a ring of at most last_lines_
};

// Presentation times of the frames FFmpeg's `metadata=print:key=lavfi.scene_score`
// wrote out: a "frame:N pts:P pts_time:T" header followed by its
// "lavfi.scene_score=" line. T is the run of digits and "." after
// " pts_time:"; a header whose time does not read (or is not finite) counts
// for nothing. Lines are cut as LineAssembler cuts them.
std::vector<double> read_scene_times(std::string_view printout);

// RFC 4648 standard alphabet, "=" padding, no line breaks.
std::string encode_base64(std::string_view bytes);

}  // namespace quarlo
