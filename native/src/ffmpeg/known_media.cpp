/*
 * Keeps one list of paths whose index is the id, plus a set of rendered paths and a map of stored
 * probe text, all guarded by one mutex. Paths are appended once and never removed, so an id stays
 * valid for the whole run.
 */
#include "ffmpeg/known_media.hpp"

#include <algorithm>

namespace quarlo {

// A linear search keeps each path once. Callers must already hold mutex_, since this method does
// not lock.
void KnownMedia::remember(const std::string& path) {
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
}

void KnownMedia::remember_imported(const std::string& path, std::string probe) {
  std::lock_guard lock(mutex_);
  remember(path);
  probes_[path] = std::move(probe);
}

void KnownMedia::remember_rendered(const std::string& path) {
  std::lock_guard lock(mutex_);
  remember(path);
  rendered_.insert(path);
  probes_.erase(path);  // a new render replaces whatever was probed there
}

void KnownMedia::remember_proxy(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A proxy gets an id but is neither rendered nor probed.
  remember(path);
}

std::optional<std::string> KnownMedia::probe_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = probes_.find(path);
  if (it == probes_.end()) return std::nullopt;
  return it->second;
}

// Relies on id_of's own lock; taking mutex_ here as well would deadlock, because std::mutex is not
// recursive.
bool KnownMedia::is_known(const std::string& path) const { return id_of(path).has_value(); }

bool KnownMedia::is_rendered(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return rendered_.count(path) != 0;
}

std::optional<std::size_t> KnownMedia::id_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find(paths_.begin(), paths_.end(), path);
  if (it == paths_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - paths_.begin());
}

std::optional<std::string> KnownMedia::path_of(std::size_t id) const {
  std::lock_guard lock(mutex_);
  if (id >= paths_.size()) return std::nullopt;
  return paths_[id];
}

KnownMedia& known_media() {
  // Never destroyed: listener threads may still ask while the program exits.
  static auto* media = new KnownMedia();
  return *media;
}

std::string not_imported_error(const std::string& path) { return "not an imported file: " + path; }

}  // namespace quarlo
