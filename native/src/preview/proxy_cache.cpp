#include "preview/proxy_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <vector>

#include "base/name_hash.hpp"
#include "base/process.hpp"
#include "base/user_folders.hpp"

namespace quarlo {

namespace {

constexpr std::string_view kProxyPrefix = "proxy-";
constexpr std::string_view kProxySuffix = ".mp4";
constexpr std::string_view kUnfinishedPrefix = "unfinished-";
constexpr std::int64_t kStaleUnfinishedSec = 24 * 60 * 60;

std::string path_part(const SourceStamp& source) { return name_hash(source.path); }

std::string stamp_part(const SourceStamp& source) {
  return name_hash(std::to_string(source.size) + ":" + std::to_string(source.modified_ns));
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct CachedFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::int64_t used_ns = 0;  // the file's modification time, refreshed on use
  bool finished = false;
};

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::vector<CachedFile> list_files(const std::string& folder) {
  std::vector<CachedFile> files;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const bool finished = starts_with(name, kProxyPrefix) && ends_with(name, kProxySuffix);
    if (!finished && !starts_with(name, kUnfinishedPrefix)) continue;
    CachedFile file;
    file.name = std::string(name);
    file.path = folder + "/" + file.name;
    struct stat info {};
    if (::lstat(file.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    file.size = static_cast<std::uint64_t>(info.st_size);
    file.used_ns = nanoseconds(info.st_mtim);
    file.finished = finished;
    files.push_back(std::move(file));
  }
  ::closedir(dir);
  return files;
}

bool is_busy(const std::function<bool(const std::string&)>& in_use, const std::string& path) {
  return in_use && in_use(path);
}

// Removes an unfinished file that nobody writes: its writer (this run or
// another) holds it locked until it is done with it. The lock is held while
// the file goes, so a writer that locks it afterwards sees it was removed.
// With `stale_too`, also one whose writer cannot be told (no locks on this
// file system) that has not changed for a day.
bool remove_if_left_over(const CachedFile& file, std::int64_t now_ns, bool stale_too) {
  const UniqueFd held(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0) return ::unlink(file.path.c_str()) == 0;
  const bool writer_unknown = !held || errno != EWOULDBLOCK;
  const bool stale = now_ns - file.used_ns > kStaleUnfinishedSec * 1'000'000'000;
  return stale_too && writer_unknown && stale && ::unlink(file.path.c_str()) == 0;
}

}  // namespace

Result<SourceStamp> stamp_source(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return SourceStamp{path, static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim)};
}

std::string ProxyCache::proxy_path(const SourceStamp& source) const {
  return folder_ + "/" + std::string(kProxyPrefix) + path_part(source) + "-" + stamp_part(source) +
         std::string(kProxySuffix);
}

std::optional<std::string> ProxyCache::find(const SourceStamp& source) const {
  const std::string wanted = proxy_path(source);
  const std::string same_source = std::string(kProxyPrefix) + path_part(source) + "-";
  std::optional<std::string> found;
  for (const CachedFile& file : list_files(folder_)) {
    if (!file.finished || !starts_with(file.name, same_source)) continue;
    if (file.path == wanted) {
      found = file.path;
    } else {
      ::unlink(file.path.c_str());  // made from an earlier state of the file
    }
  }
  if (found) ::utimensat(AT_FDCWD, found->c_str(), nullptr, 0);  // now: used last
  return found;
}

Result<UnfinishedProxy> ProxyCache::unfinished(const SourceStamp& source) const {
  if (auto made = make_private_folders(folder_); !made) return fail(made.error());
  // Another run may take the new file for a left-over between its creation
  // and the lock and remove it: then the lock holds a removed file, and a
  // new one is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = folder_ + "/" + std::string(kUnfinishedPrefix) + path_part(source) + "-XXXXXX.mp4";
    UniqueFd file(::mkostemps(pattern.data(), static_cast<int>(kProxySuffix.size()), O_CLOEXEC));  // mode 0600
    if (!file) return fail(os_error_text(errno));
    // Held by another run: it is removing this file; wait for it to let go.
    // A file system without locks still gets its proxy (a left-over there goes after a day).
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) (void)::flock(file.get(), LOCK_EX);
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && info.st_nlink == 0) continue;
    return UnfinishedProxy{std::move(pattern), std::move(file)};
  }
  return fail("the cache folder keeps removing new files");
}

Result<std::string> ProxyCache::admit(const std::string& written, const SourceStamp& source,
                                      const std::function<bool(const std::string&)>& in_use) const {
  const std::string target = proxy_path(source);
  if (::rename(written.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(written.c_str());
    return fail(os_error_text(error));
  }
  ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);
  find(source);  // removes proxies of earlier states of the same file
  trim(target, in_use);
  return target;
}

void ProxyCache::trim(const std::optional<std::string>& keep,
                      const std::function<bool(const std::string&)>& in_use) const {
  std::vector<CachedFile> files = list_files(folder_);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t total = 0;
  std::vector<CachedFile> removable;
  for (CachedFile& file : files) {
    if (!file.finished) {
      if (!is_busy(in_use, file.path)) remove_if_left_over(file, nanoseconds(now), true);
      continue;
    }
    total += file.size;
    if ((!keep || file.path != *keep) && !is_busy(in_use, file.path)) removable.push_back(std::move(file));
  }
  std::sort(removable.begin(), removable.end(),
            [](const CachedFile& a, const CachedFile& b) { return a.used_ns < b.used_ns; });
  for (const CachedFile& file : removable) {
    if (total <= limit_) break;
    if (::unlink(file.path.c_str()) == 0) total -= file.size;
  }
}

std::uint64_t ProxyCache::usage() const {
  std::uint64_t total = 0;
  for (const CachedFile& file : list_files(folder_)) {
    if (file.finished) total += file.size;
  }
  return total;
}

std::uint64_t ProxyCache::clear(const std::function<bool(const std::string&)>& in_use) const {
  std::uint64_t freed = 0;
  for (const CachedFile& file : list_files(folder_)) {
    if (is_busy(in_use, file.path)) continue;
    // Another run may be writing an unfinished one: that run keeps it.
    const bool removed = file.finished ? ::unlink(file.path.c_str()) == 0 : remove_if_left_over(file, 0, false);
    if (removed) freed += file.size;
  }
  return freed;
}

std::optional<std::string> proxy_cache_dir() { return user_cache_folder("proxies"); }

}  // namespace quarlo
