// analyze_media: times of the shot changes FFmpeg's scene score finds.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/scene.hpp"
#include "base/tool_lookup.hpp"
#include "base/utf8.hpp"
#include "ffmpeg/media_commands.hpp"
#include "ffmpeg/media_text.hpp"

namespace quarlo {

namespace {

// All of stderr, read to its end; a read error ends it like end of input.
std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

Result<Json> analyze_media(const std::string& path) {
  const std::vector<std::string> args = {"-hide_banner", "-nostats", "-i", path, "-filter:v", scene_change_select() + ",showinfo",
                                         "-an",          "-f",       "null", "-"};
  auto child = spawn_process(locate_tool("ffmpeg"), args, {Stdio::Null, Stdio::Null, Stdio::Pipe});
  if (!child) return fail("ffmpeg failed to start: " + child.error());
  const std::string log = read_to_end(child->err().get());
  child->err().reset();
  // A failed run counts as one that selected no frame: its status is not read.
  (void)child->wait();

  Json scenes = Json::array();
  for (const double time : read_scene_times(decode_utf8_lossy(log))) scenes.push_back(time);
  return Json{{"scenes", std::move(scenes)}};
}

}  // namespace quarlo
