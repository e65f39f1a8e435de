/*
 * Manages the files around a render: it writes text whole without following a link at the path,
 * derives a ".srt" path beside an output, reserves a uniquely named hidden file beside a target,
 * and records a file's identity with lstat so later changes show. A process-wide umask, stored
 * once by set_user_umask, is applied later by apply_user_file_mode; -1 means none was set.
 * Subtitle paths come from a private folder, made under a mutex on first request, and contains
 * only recognises paths once that folder exists.
 */
#include "ffmpeg/render_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/process.hpp"
#include "base/random_token.hpp"
#include "base/temp_folder.hpp"
#include "base/utf8.hpp"
#include "ffmpeg/media_text.hpp"

namespace quarlo {

Result<Unit> write_text_file(const std::string& path, const std::string& content) {
  // O_NOFOLLOW: a link planted where the file goes must not redirect the write.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return os_failure(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::write(file.get(), content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // A zero-byte write with no error would otherwise loop forever.
    if (count == 0) return fail("failed to write whole buffer");
    written += static_cast<std::size_t>(count);
  }
  // A failed close can be the first report of a failed write (e.g. on NFS).
  if (::close(file.release()) != 0 && errno != EINTR) return os_failure(errno);
  return Unit{};
}

std::string subtitle_path_beside(const std::string& output) {
  const std::size_t name_start = output.rfind('/') + 1;  // npos + 1 == 0
  const std::size_t dot = output.rfind('.');
  // The dot must fall inside the last name: "/a.b/clip" has its dot at 2, before name_start 5, so
  // it becomes "/a.b/clip.srt".
  if (dot == std::string::npos || dot <= name_start) return output + ".srt";
  return output.substr(0, dot) + ".srt";
}

namespace {
// -1 means no mask was set, so apply_user_file_mode leaves files alone.
std::atomic<int> user_umask{-1};
}  // namespace

void set_user_umask(mode_t mask) { user_umask = static_cast<int>(mask & 0777); }

void apply_user_file_mode(const std::string& path) {
  const int mask = user_umask;
  // With a mask of 022, the mode becomes 0644.
  if (mask >= 0) ::chmod(path.c_str(), 0666 & ~static_cast<mode_t>(mask));
}

Result<std::string> hidden_file_beside(const std::string& path) {
  const std::size_t name_start = path.rfind('/') + 1;  // npos + 1 == 0
  const std::string folder = path.substr(0, name_start);
  const std::string name = path.substr(name_start);
  const std::size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".env" keeps ".env" as its stem.
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  // O_EXCL makes a name clash fail with EEXIST, and each attempt draws a new token; after 8
  // clashes, EEXIST is returned. The empty file stays on disk.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string hidden = folder + "." + stem + ".quarlo-" + random_token().substr(0, 12) + extension;
    UniqueFd file(::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (file) return hidden;
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

// Size and nanosecond mtime are compared too, so a rewrite in place differs even with the same
// inode.
bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::optional<FileIdentity> identify_file(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

namespace {

// The folder lives for the run of the program and goes, with whatever the
// runner left in it, when the program ends.
class PrivateSubtitleFolder {
 public:
  Result<std::string> fresh_path() {
    std::lock_guard lock(mutex_);
    // If creation fails, folder_ stays empty and the next call tries again.
    if (!folder_) {
      auto made = TempFolder::create("quarlo-subtitles");
      if (!made) return made.failure();
      // The page reads the path as text; a folder name that is not UTF-8
      // would come back different, so none is answered.
      if (!is_valid_utf8(made->path())) return fail("the temporary folder's name is not UTF-8");
      folder_.emplace(std::move(made).value());
    }
    // The counter keeps each path unique for the run: captions-1.ass, captions-2.ass.
    ++count_;
    return folder_->file("captions-" + std::to_string(count_) + ".ass");
  }

  bool contains(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!folder_) return false;
    const std::string& folder = folder_->path();
    // With the folder "/tmp/q", "/tmp/q/x" passes, but "/tmp/qx/y" and "/tmp/q/a/b" fail the
    // separator and nesting checks.
    if (path.size() <= folder.size() + 1) return false;
    return path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/' &&
           path.find('/', folder.size() + 1) == std::string::npos;
  }

 private:
  std::mutex mutex_;
  std::optional<TempFolder> folder_;
  unsigned long count_ = 0;
};

PrivateSubtitleFolder& private_subtitle_folder() {
  // The function-local static is built once, on first use, even under concurrent calls.
  static PrivateSubtitleFolder folder;
  return folder;
}

}  // namespace

Result<std::string> fresh_private_subtitle_path() { return private_subtitle_folder().fresh_path(); }

bool is_private_subtitle_path(const std::string& path) { return private_subtitle_folder().contains(path); }

}  // namespace quarlo
