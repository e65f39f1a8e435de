#pragma once
// The folder of player proxies: small all-intra copies of imported files
// that the player seeks in at once. One proxy per source file, named after
// the source's path and its size and modification time, so a source that
// changes never finds the old proxy. The folder has a size limit; the
// proxies used longest ago go first (a use refreshes the file's time).
// Only plain file operations: tested without FFmpeg.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quarlo {

// What names a source's proxy: the path as imported, its size and its
// modification time in nanoseconds.
struct SourceStamp {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

// The stamp of a regular file; the system's {reason} otherwise.
Result<SourceStamp> stamp_source(const std::string& path);

// A file FFmpeg writes a proxy into, locked (flock) for as long as this
// object lives: a file in the folder that nobody holds locked was left by a
// run that ended early (a crash, a killed program) and is removed.
struct UnfinishedProxy {
  std::string path;
  UniqueFd lock;
};

class ProxyCache {
 public:
  ProxyCache(std::string folder, std::uint64_t limit_bytes) : folder_(std::move(folder)), limit_(limit_bytes) {}

  const std::string& folder() const { return folder_; }

  // "{folder}/proxy-{path hash}-{stamp hash}.mp4"
  std::string proxy_path(const SourceStamp& source) const;

  // The finished proxy of this source, its time refreshed; nullopt when
  // there is none. Proxies of the same path with another stamp (the file
  // changed since) are removed.
  std::optional<std::string> find(const SourceStamp& source) const;

  // A fresh private file in the folder (made if missing) for FFmpeg to
  // write, named so it is never taken for a finished proxy, and locked.
  Result<UnfinishedProxy> unfinished(const SourceStamp& source) const;

  // Moves a written file into place as the proxy of `source`, then trims
  // the folder to its limit, keeping this proxy and those `in_use` names.
  Result<std::string> admit(const std::string& written, const SourceStamp& source,
                            const std::function<bool(const std::string&)>& in_use = {}) const;

  // Removes proxies, oldest use first, until the finished ones fit the
  // limit; never `keep` or those `in_use` names. Unfinished files left by a
  // run that ended early (nobody holds them locked) go at once; where the
  // file system cannot lock, once they are a day old.
  void trim(const std::optional<std::string>& keep = std::nullopt,
            const std::function<bool(const std::string&)>& in_use = {}) const;

  // Bytes the finished proxies take.
  std::uint64_t usage() const;

  // Removes every proxy except those `in_use` names, and the unfinished
  // files nobody is writing; answers the bytes freed.
  std::uint64_t clear(const std::function<bool(const std::string&)>& in_use = {}) const;

 private:
  std::string folder_;
  std::uint64_t limit_;
};

// Where proxies live: $XDG_CACHE_HOME/quarlo/proxies when that is an
// absolute path, else $HOME/.cache/quarlo/proxies; nullopt without either.
std::optional<std::string> proxy_cache_dir();

}  // namespace quarlo
