#include "base/tool_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/join_path.hpp"
#include "base/utf8.hpp"

namespace quarlo {

namespace {

// Any kind of entry counts; symbolic links are followed.
bool entry_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The executable's path as the system reports it, not resolved further.
std::optional<std::string> own_executable_path() {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> parent_directory(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed == "/") return std::nullopt;
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string();  // a bare name: its parent is ""
  if (slash == 0) return std::string("/");
  return trimmed.substr(0, slash);
}

// The folder the user named for the tools, if any. The product's own
// spelling wins; the older one keeps existing set-ups working.
std::optional<std::string> chosen_tool_directory() {
  for (const char* variable : {"QUARLO_FFMPEG_DIR", "QUALRO_FFMPEG_DIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::string locate_tool(std::string_view tool) {
  if (const auto directory = chosen_tool_directory()) {
    const std::string candidate = join_path(*directory, tool);
    if (entry_exists(candidate)) return candidate;
  }
  if (const auto executable = own_executable_path()) {
    if (const auto directory = parent_directory(*executable)) {
      const std::string candidate = join_path(*directory, tool);
      if (entry_exists(candidate)) return candidate;
    }
  }
  return std::string(tool);
}

std::vector<std::string> helper_program_candidates(const std::string& executable_dir, std::string_view program) {
  const std::filesystem::path dir(executable_dir);
  return {(dir / program).lexically_normal().string(),
          (dir / ".." / "lib" / "quarlo" / program).lexically_normal().string()};
}

std::optional<std::string> own_executable_dir() {
  const auto executable = own_executable_path();
  return executable ? parent_directory(*executable) : std::nullopt;
}

}  // namespace quarlo
