#pragma once
// The files this run may show to the page: those import_media probed and
// those a render wrote. The preview commands and the media listener answer
// for these paths only, so the page cannot make the program read, serve or
// reveal any other file. Thread-safe: the listener asks from its own threads.
// It sits with the import and render code that fills it; the preview code,
// a floor above, only reads it.
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quarlo {

class KnownMedia {
 public:
  // `probe` is FFprobe's JSON text for the file, kept so the preview
  // commands need not probe it again.
  void remember_imported(const std::string& path, std::string probe);
  void remember_rendered(const std::string& path);
  // A player proxy of an imported file: served for playing, never revealed.
  void remember_proxy(const std::string& path);
  bool is_known(const std::string& path) const;  // imported or rendered
  bool is_rendered(const std::string& path) const;
  std::optional<std::string> probe_of(const std::string& path) const;

  // A small stable number per known path, for URLs that must not carry the
  // path itself; nullopt for unknown paths.
  std::optional<std::size_t> id_of(const std::string& path) const;
  std::optional<std::string> path_of(std::size_t id) const;

 private:
  void remember(const std::string& path);

  mutable std::mutex mutex_;
  std::vector<std::string> paths_;  // index = id
  std::set<std::string> rendered_;
  std::map<std::string, std::string> probes_;
};

KnownMedia& known_media();

// "not an imported file: {path}"
std::string not_imported_error(const std::string& path);

}  // namespace quarlo
