#include "base/temp_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/join_path.hpp"
#include "base/process.hpp"

namespace quarlo {

std::string temp_root() {
  const char* variable = std::getenv("TMPDIR");
  std::string root = variable != nullptr ? variable : "";
  struct stat info {};
  // An unset, empty or stale TMPDIR (a removed or mistyped folder) would
  // only make every temporary file fail: /tmp serves instead.
  if (root.empty() || ::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

Result<TempFolder> TempFolder::create(std::string_view prefix) {
  const std::string pattern = join_path(temp_root(), std::string(prefix) + "-XXXXXX");
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return os_failure(errno);  // mode 0700
  return TempFolder(std::string(buffer.data()));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFolder::~TempFolder() { remove(); }

std::string TempFolder::file(std::string_view name) const { return join_path(path_, name); }

void TempFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;  // a folder someone else removed is gone all the same
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace quarlo
