// import_media: FFprobe's JSON text about a file, handed to the page as it is.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/tool_lookup.hpp"
#include "base/utf8.hpp"
#include "ffmpeg/known_media.hpp"
#include "ffmpeg/media_limits.hpp"
#include "ffmpeg/media_commands.hpp"
#include "ffmpeg/media_text.hpp"

namespace quarlo {

namespace {

// FFprobe's reasons for the last failed probe. The probe itself runs with
// "-v quiet", so they come from a second run that logs errors only.
class ImportLog {
 public:
  void set(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    lines_ = std::move(lines);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

ImportLog& import_log_lines() {
  static ImportLog log;
  return log;
}

std::vector<std::string> probe_reasons(const std::string& path) {
  auto run = run_and_capture(locate_tool("ffprobe"), {"-v", "error", path},
                             SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Pipe, ProcessGroup::Own},
                             CaptureOptions({}, kProbeLimit));
  std::vector<std::string> lines;
  if (!run) return lines;
  LineAssembler assembler;
  auto keep = [&lines](std::string_view line) {
    if (!line.empty() && lines.size() < 20) lines.push_back(decode_utf8_lossy(line.substr(0, 2000)));
    return true;
  };
  assembler.feed(run->err, keep);
  assembler.finish(keep);
  return lines;
}

}  // namespace

Result<Json> import_media(const std::string& path) {
  if (auto refused = non_regular_file_error(path)) return fail("bad_path", std::move(*refused));
  const auto stamp_taken_at = std::chrono::steady_clock::now();
  const std::optional<FileStamp> stamp = stamp_of(path);
  const std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path};
  // stdin is empty; stderr is read (so FFprobe never blocks on it) and dropped.
  auto run = run_and_capture(locate_tool("ffprobe"), args,
                             SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Pipe, ProcessGroup::Own},
                             CaptureOptions({}, kProbeLimit));
  if (!run) return fail("ffmpeg_missing", "ffprobe failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (run->timed_out) return fail("timed_out", ran_too_long("ffprobe", kProbeLimit));
  // Whatever FFprobe made of it, a file still growing would be read short.
  if (stamp) {
    if (auto growing = still_being_written_error(path, *stamp, stamp_taken_at)) {
      import_log_lines().set({});
      return fail("still_writing", std::move(*growing));
    }
  }
  if (!run->status.success()) {
    import_log_lines().set(probe_reasons(path));
    // The page offers to locate a file that has gone; FFprobe's exit says only that it failed.
    struct stat info {};
    const bool gone = ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
    return fail(gone ? "not_found" : "unreadable", "ffprobe exited with " + run->status.describe());
  }
  import_log_lines().set({});
  if (auto problem = utf8_error_description(run->out)) return fail("unreadable", std::move(*problem));
  known_media().remember_imported(path, run->out);  // the player may now show it
  return Json(std::move(run->out));
}

Result<Json> import_log() { return Json(import_log_lines().get()); }

}  // namespace quarlo
