#include "ffmpeg/probe.hpp"

#include <cstdint>
#include <mutex>

#include "ffmpeg/media_commands.hpp"
#include "ffmpeg/media_text.hpp"
#include "ffmpeg/process.hpp"
#include "preview/known_media.hpp"

namespace quarlo {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

std::string invalid_sequence(std::size_t length, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
}

std::string incomplete_sequence(std::size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

// FFprobe's reasons for the last failed probe. The probe itself runs with
// "-v quiet", so they come from a second run that logs errors only.
class ImportLog {
 public:
  void set(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    lines_ = std::move(lines);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

ImportLog& import_log_lines() {
  static ImportLog log;
  return log;
}

std::vector<std::string> probe_reasons(const std::string& path) {
  auto run = run_and_capture(locate_tool("ffprobe"), {"-v", "error", path}, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Pipe});
  std::vector<std::string> lines;
  if (!run) return lines;
  LineAssembler assembler;
  auto keep = [&lines](std::string_view line) {
    if (!line.empty() && lines.size() < 20) lines.push_back(decode_utf8_lossy(line.substr(0, 2000)));
    return true;
  };
  assembler.feed(run->err, keep);
  assembler.finish(keep);
  return lines;
}

}  // namespace

std::optional<std::string> utf8_error_description(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < size) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    int width = 0;
    if (first >= 0xc2 && first <= 0xdf) {
      width = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
      width = 3;
    } else if (first >= 0xf0 && first <= 0xf4) {
      width = 4;
    } else {
      return invalid_sequence(1, start);  // stray continuation byte, overlong lead, or out of range
    }
    // The second byte's range depends on the lead byte: it rules out overlong
    // forms, UTF-16 surrogates and code points above U+10FFFF.
    if (start + 1 >= size) return incomplete_sequence(start);
    const unsigned char second = at(start + 1);
    bool second_ok = is_continuation(second);
    if (first == 0xe0) second_ok = second >= 0xa0 && second <= 0xbf;
    if (first == 0xed) second_ok = second >= 0x80 && second <= 0x9f;
    if (first == 0xf0) second_ok = second >= 0x90 && second <= 0xbf;
    if (first == 0xf4) second_ok = second >= 0x80 && second <= 0x8f;
    if (!second_ok) return invalid_sequence(1, start);
    for (int k = 2; k < width; ++k) {
      if (start + static_cast<std::size_t>(k) >= size) return incomplete_sequence(start);
      if (!is_continuation(at(start + static_cast<std::size_t>(k)))) {
        return invalid_sequence(static_cast<std::size_t>(k), start);
      }
    }
    i = start + static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

Result<Json> import_media(const std::string& path) {
  const std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path};
  // stdin is empty; stderr is read (so FFprobe never blocks on it) and dropped.
  auto run = run_and_capture(locate_tool("ffprobe"), args, SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!run) return fail("ffprobe failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) {
    import_log_lines().set(probe_reasons(path));
    return fail("ffprobe exited with " + run->status.describe());
  }
  import_log_lines().set({});
  if (auto problem = utf8_error_description(run->out)) return fail(std::move(*problem));
  known_media().remember_imported(path, run->out);  // the player may now show it
  return Json(std::move(run->out));
}

Result<Json> import_log() { return Json(import_log_lines().get()); }

}  // namespace quarlo
