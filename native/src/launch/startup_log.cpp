/*
 * Appends one timestamped line per stage to the file named by QUARLO_STARTUP_LOG. The file is
 * opened once, on the first call, and only an absolute path is accepted. When the variable is
 * unset or the open fails, every call returns at once.
 */
#include "launch/startup_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quarlo::launch {

void startup_mark(std::string_view stage) {
  static std::mutex mutex;
  static const int file = [] {
    const char* path = std::getenv("QUARLO_STARTUP_LOG");
    if (path == nullptr || path[0] != '/') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  if (file < 0) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // The fraction is zero-padded by adding 1000 and dropping the leading digit: 5007 µs gives "5"
  // and "1007" → "007", so "5.007".
  const std::string line = std::string(stage) + " " + std::to_string(micros / 1000) + "." +
                           std::to_string(1000 + micros % 1000).substr(1) + "\n";
  std::lock_guard lock(mutex);
  [[maybe_unused]] const auto written = ::write(file, line.data(), line.size());
}

}  // namespace quarlo::launch
