/*
 * Implements the header's guards with stat(2): refusing paths that are not regular files,
 * snapshotting a file's size and nanosecond modification time, judging from two such snapshots
 * whether a file was still growing, and scaling a decode time limit from the duration in the probe
 * JSON that known_media kept. still_being_written_error expects a stamp from stamp_of taken just
 * before the tool ran, together with the steady-clock moment it was taken.
 */
#include "ffmpeg/media_limits.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "protocol/events.hpp"
#include "ffmpeg/known_media.hpp"

namespace quarlo {

std::optional<std::string> non_regular_file_error(const std::string& path) {
  struct stat info {};
  // A failed stat, such as a missing path, also gives nullopt, so the tool reports it in its own
  // words.
  if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  return "not a regular file: " + path;
}

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Seconds and nanoseconds are folded into one count, e.g. 2 s and 5 ns give 2000000005, so
  // equality compares size and time at full precision.
  return FileStamp{static_cast<long long>(info.st_size),
                   static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

std::optional<std::string> still_being_written_error(const std::string& path, const FileStamp& before,
                                                     std::chrono::steady_clock::time_point taken_at) {
  using namespace std::chrono;
  // Writers append at least this often; a file untouched for longer counts as finished.
  constexpr auto kQuietFor = seconds(3);
  constexpr auto kWatchFor = milliseconds(500);
  auto now = stamp_of(path);
  if (!now) return std::nullopt;  // gone: the tool's own error says so
  // An unchanged file last written more than 3 s ago counts as finished; otherwise it is looked at
  // again half a second after the stamp. A changed stamp goes straight to the error.
  if (*now == before) {
    // The modification time is wall-clock, so it is compared with system_clock; steady_clock only
    // times the wait.
    const long long now_ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const nanoseconds written_ago(now_ns - now->modified_ns);
    if (written_ago > kQuietFor) return std::nullopt;
    // Returns at once if the probe already took longer than the watch.
    std::this_thread::sleep_until(taken_at + kWatchFor);
    now = stamp_of(path);
    if (!now || *now == before) return std::nullopt;
  }
  return "still being written: " + path;
}

std::chrono::milliseconds whole_file_limit(const std::string& path) {
  using std::chrono::milliseconds;
  const auto probe = known_media().probe_of(path);
  if (!probe) return std::chrono::minutes(30);
  const Json info = Json::parse(*probe, nullptr, false);
  double seconds = 0;
  if (info.is_object()) {
    const auto format = info.find("format");
    if (format != info.end() && format->is_object()) {
      const Json duration = format->value("duration", Json());
      if (duration.is_string()) seconds = std::strtod(duration.get_ref<const std::string&>().c_str(), nullptr);
      if (duration.is_number()) seconds = duration.get<double>();
    }
  }
  // A missing duration, text that does not read (strtod gives 0), zero, negative or NaN falls back
  // to half an hour.
  if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::minutes(30);
  // E.g. 90 s of media gives 60000 + 90 × 4000 = 420000 ms (7 min); the 1e7 s cap keeps the
  // product within long long.
  return milliseconds(60000) + milliseconds(static_cast<long long>(std::min(seconds, 1e7) * 4000));
}

std::string ran_too_long(const std::string& tool, std::chrono::milliseconds limit) {
  return tool + " stopped: it ran longer than " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

}  // namespace quarlo
