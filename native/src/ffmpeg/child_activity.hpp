#pragma once
// Whether a child process is working even when it reports nothing: x265
// flushing its look-ahead and the MP4 muxer's "+faststart" pass can run for
// tens of seconds after the last progress line, busy on the processor or the
// disk. Read from /proc, which a process may read for its own children.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarlo {

// User plus system time in clock ticks, from the text of /proc/PID/stat;
// nullopt when the text does not read.
std::optional<std::uint64_t> read_cpu_ticks(std::string_view stat_text);
// Bytes read plus bytes written through system calls (rchar + wchar), from
// the text of /proc/PID/io; nullopt when neither field is there.
std::optional<std::uint64_t> read_io_bytes(std::string_view io_text);

struct ActivitySample {
  std::optional<std::uint64_t> cpu_ticks;
  std::optional<std::uint64_t> io_bytes;
};

// What a child used since the previous sample counts as work when it is
// more than an idle process uses: a couple of clock ticks of processor time
// per second, or more input and output than progress lines alone make.
class ActivityWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSampleEvery{1000};
  static constexpr std::uint64_t kBusyTicksPerSample = 2;
  static constexpr std::uint64_t kBusyBytesPerSample = 64 * 1024;

  // Reads /proc for `pid` at most once per kSampleEvery; true when the
  // child did work since the last reading.
  bool worked(pid_t pid, Clock::time_point now);
  // The same decision on given samples (what worked() reads from /proc).
  bool worked(const ActivitySample& sample, Clock::time_point now);

 private:
  std::optional<Clock::time_point> sampled_at_;
  ActivitySample last_;
};

}  // namespace quarlo
