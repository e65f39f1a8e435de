// extract_audio / read_and_delete_temp_audio: the speech MP3 handed to the
// page for transcription, and its hand-off as Base64.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/join_path.hpp"
#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "base/tool_lookup.hpp"
#include "base/utf8.hpp"
#include "ffmpeg/media_commands.hpp"
#include "ffmpeg/media_limits.hpp"
#include "ffmpeg/media_text.hpp"

namespace quarlo {

namespace {

// The temporary MP3 has a predictable name, so it lives in a directory only
// this user can enter (TempFolder, mode 0700): nobody can plant a link there
// for FFmpeg's "-y" to follow. Only paths answered by extract_audio may be
// read and deleted. The directory goes away when the program ends.
class TempAudioFiles {
 public:
  ~TempAudioFiles() { remove_all(); }

  void remove_all() {
    std::lock_guard lock(mutex_);
    directory_.reset();
    answered_.clear();
  }

  Result<std::string> path_for_this_run() {
    std::lock_guard lock(mutex_);
    if (!directory_) {
      auto made = TempFolder::create("quarlo");
      if (!made) return made.failure();
      directory_.emplace(std::move(made).value());
    }
    return join_path(decode_utf8_lossy(directory_->path()), file_name());
  }

  void remember(const std::string& path) {
    std::lock_guard lock(mutex_);
    answered_.insert(path);
  }
  bool is_answered(const std::string& path) {
    std::lock_guard lock(mutex_);
    return answered_.count(path) != 0;
  }
  void forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    answered_.erase(path);
  }

 private:
  static std::string file_name() { return "quarlo_asr_" + std::to_string(::getpid()) + ".mp3"; }

  std::mutex mutex_;
  std::optional<TempFolder> directory_;
  std::set<std::string> answered_;
};

TempAudioFiles& temp_audio_files() {
  static TempAudioFiles files;
  return files;
}

Result<std::string> read_whole_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return os_failure(errno);
  std::string bytes;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (count == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

Result<Json> extract_audio(const std::string& path) {
  if (auto refused = non_regular_file_error(path)) return fail("bad_path", std::move(*refused));
  auto temp_path = temp_audio_files().path_for_this_run();
  if (!temp_path) return fail(write_failure_code(temp_path.failure(), "temp_failed"), "could not create a private temporary directory: " + temp_path.error());
  const std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y",  "-i",    path, "-vn", "-acodec",
                                         "libmp3lame",   "-ar",      "16000", "-ac", "1",  *temp_path};
  const auto limit = whole_file_limit(path);
  auto run = run_and_capture(locate_tool("ffmpeg"), args,
                             SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null, ProcessGroup::Own},
                             CaptureOptions({}, limit));
  if (!run) return fail("ffmpeg_missing", "ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (run->timed_out) return fail("timed_out", ran_too_long("audio extraction", limit));
  if (!run->status.success()) return fail("ffmpeg_failed", "audio extraction failed (ffmpeg exited " + run->status.describe() + ")");
  temp_audio_files().remember(*temp_path);
  return Json(*temp_path);
}

Result<Json> read_and_delete_temp_audio(const std::string& path) {
  TempAudioFiles& files = temp_audio_files();
  if (!files.is_answered(path)) {
    return fail("bad_path", "could not read " + path + ": not a temporary audio file of this session");
  }
  auto bytes = read_whole_file(path);
  if (!bytes) return fail("read_failed", "could not read " + path + ": " + bytes.error());
  // A file that cannot be deleted is still handed over; the next extraction
  // overwrites it and the program's exit removes it.
  ::unlink(path.c_str());
  files.forget(path);
  return Json(encode_base64(*bytes));
}

}  // namespace quarlo
