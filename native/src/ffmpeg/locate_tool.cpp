/*
 * Finds an FFmpeg tool by trying, in order, the folder named by QUALRO_FFMPEG_DIR, then the folder
 * holding this executable, and finally the bare name. A candidate wins as soon as any entry exists
 * at that path; whether it can run is not checked.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ffmpeg/process.hpp"
#include "ffmpeg/probe.hpp"

namespace quarlo {

namespace {

std::string join_path(const std::string& directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string joined = directory;
  // Example: "/opt/bin" and "ffmpeg" give "/opt/bin/ffmpeg", and so does "/opt/bin/".
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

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
    // readlink adds no terminator and truncates silently. A result that fills the buffer may be
    // cut short, so the buffer doubles (256, 512, …) and the call repeats.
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
  // Trailing slashes go first, so "/usr/bin/" gives "/usr"; the root itself has no parent.
  if (trimmed.empty() || trimmed == "/") return std::nullopt;
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string();  // a bare name: its parent is ""
  if (slash == 0) return std::string("/");
  return trimmed.substr(0, slash);
}

}  // namespace

std::string locate_tool(std::string_view tool) {
  // The variable is skipped when utf8_error_description reports a problem with its value.
  if (const char* dir = std::getenv("QUALRO_FFMPEG_DIR"); dir != nullptr && !utf8_error_description(dir)) {
    const std::string candidate = join_path(dir, tool);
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

}  // namespace quarlo
