/*
 * Makes a directory owner-only and tightens everything already inside it: missing parents are
 * created first with default modes, the directory is made at 0700 or checked to be a real
 * directory, then nftw walks the tree without following links, resetting folders to 0700 and other
 * entries to 0600.
 */
#include "launch/private_storage.hpp"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/process.hpp"

namespace quarlo::launch {
namespace {

int make_private(const char* path, const struct stat* info, int kind, struct FTW*) {
  // Links are skipped because chmod would follow one and change its target.
  if (kind == FTW_SL || kind == FTW_SLN) return 0;
  const mode_t wanted = S_ISDIR(info->st_mode) ? 0700 : 0600;
  if ((info->st_mode & 07777) != wanted) ::chmod(path, wanted);
  return 0;
}

}  // namespace

Result<Unit> make_private_tree(const std::string& dir) {
  std::error_code error;
  const std::filesystem::path path(dir);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail(os_error_text(errno));
  // lstat rather than stat, so a link standing where the directory should be fails with ENOTDIR.
  if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error_text(errno));
  if (::nftw(dir.c_str(), make_private, 16, FTW_PHYS) != 0) return fail(os_error_text(errno));
  return Unit{};
}

}  // namespace quarlo::launch
