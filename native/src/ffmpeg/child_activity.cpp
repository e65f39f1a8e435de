/*
 * Samples a child's processor time and system-call I/O from /proc to tell whether it is busy while
 * printing nothing. The pid overload of worked() throttles reading to once per kSampleEvery,
 * parses /proc/PID/stat and /proc/PID/io into an ActivitySample, and hands it to the sample
 * overload. That overload compares the sample with the previous one kept in last_ and sampled_at_.
 * The first sample only sets the baseline, so a watch needs two readings before it can report
 * work.
 */
#include "ffmpeg/child_activity.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace quarlo {
namespace {

std::optional<std::uint64_t> read_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole token must be digits; an empty or partly numeric token gives nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Grows by more than `step` since `before`; a counter that could not be read
// either time shows nothing.
bool grew(const std::optional<std::uint64_t>& before, const std::optional<std::uint64_t>& now, std::uint64_t step) {
  // Example: before 100 ticks, now 102, step 2 gives true; a missing reading on either side gives
  // false.
  return before && now && *now >= *before + step;
}

}  // namespace

std::optional<std::uint64_t> read_cpu_ticks(std::string_view stat_text) {
  // The command name in parentheses may hold spaces and ")": fields are
  // counted after its last ")". utime and stime are fields 14 and 15, the
  // 12th and 13th after the name.
  const std::size_t name_end = stat_text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(name_end + 1);
  std::optional<std::uint64_t> user;
  // Field 3 is the state right after the name; each pass skips spaces and takes the next token, so
  // text that ends before field 15 gives nullopt.
  for (int field = 3; field <= 15; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(value.size());
    if (field == 14) user = read_number(value);
    if (field == 15) {
      const auto system = read_number(value);
      if (!user || !system) return std::nullopt;
      return *user + *system;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_io_bytes(std::string_view io_text) {
  std::optional<std::uint64_t> total;
  while (!io_text.empty()) {
    const std::size_t end = io_text.find('\n');
    const std::string_view line = io_text.substr(0, end);
    io_text.remove_prefix(end == std::string_view::npos ? io_text.size() : end + 1);
    for (std::string_view key : {"rchar: ", "wchar: "}) {
      if (!line.starts_with(key)) continue;
      // Either key alone gives a total, and a value that does not read is skipped. Example:
      // "rchar: 100" and "wchar: 50" give 150.
      if (const auto value = read_number(line.substr(key.size()))) total = total.value_or(0) + *value;
    }
  }
  return total;
}

bool ActivityWatch::worked(pid_t pid, Clock::time_point now) {
  // A call within kSampleEvery of the last sample returns false without reading /proc.
  if (sampled_at_ && now - *sampled_at_ < kSampleEvery) return false;
  const std::string base = "/proc/" + std::to_string(pid) + "/";
  ActivitySample sample;
  if (const auto stat = read_small_file(base + "stat")) sample.cpu_ticks = read_cpu_ticks(*stat);
  if (const auto io = read_small_file(base + "io")) sample.io_bytes = read_io_bytes(*io);
  return worked(sample, now);
}

bool ActivityWatch::worked(const ActivitySample& sample, Clock::time_point now) {
  const bool first = !sampled_at_;
  const bool busy = !first && (grew(last_.cpu_ticks, sample.cpu_ticks, kBusyTicksPerSample) ||
                               grew(last_.io_bytes, sample.io_bytes, kBusyBytesPerSample));
  // The new sample replaces the old even when a counter is missing, so that counter cannot show
  // growth on the next call either.
  sampled_at_ = now;
  last_ = sample;
  return busy;
}

}  // namespace quarlo
