/*
 * Creates a chain of owner-only folders, and picks a per-user cache path under XDG_CACHE_HOME or
 * else HOME.
 */
#include "base/user_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/process.hpp"

namespace quarlo {

Result<Unit> make_private_folders(const std::string& path) {
  // Starting at index 1 keeps a leading slash from giving an empty prefix: "/a/b" makes "/a", then
  // "/a/b".
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  // Existing entries are accepted as found, so this confirms the last one really is a folder.
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(path + " is not a folder");
  return Unit{};
}

std::optional<std::string> user_cache_folder(std::string_view name) {
  const auto under = [&](const char* base, std::string_view middle) {
    std::string folder = base;
    if (folder.back() != '/') folder += '/';
    return folder + std::string(middle) + std::string(name);
  };
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only absolute values count; a relative one falls through to HOME.
  if (xdg != nullptr && xdg[0] == '/') return under(xdg, "quarlo/");
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return under(home, ".cache/quarlo/");
  return std::nullopt;
}

}  // namespace quarlo
