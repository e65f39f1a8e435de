// analyze_media: times of the shot changes FFmpeg's scene score finds.
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/scene.hpp"
#include "base/tool_lookup.hpp"
#include "base/utf8.hpp"
#include "ffmpeg/media_commands.hpp"
#include "ffmpeg/media_limits.hpp"
#include "ffmpeg/media_text.hpp"

namespace quarlo {

Result<Json> analyze_media(const std::string& path) {
  // The selected frames' scores are printed to stdout, apart from FFmpeg's
  // log: the log echoes the file's tags and name, which anyone can write
  // to look like a frame's time.
  const std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-nostats", "-i", path, "-filter:v",
      scene_change_select() + ",metadata=print:key=lavfi.scene_score:file=-", "-an", "-f", "null", "-"};
  if (auto refused = non_regular_file_error(path)) return fail("bad_path", std::move(*refused));
  auto run = run_and_capture(locate_tool("ffmpeg"), args,
                             SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Null, ProcessGroup::Own},
                             CaptureOptions({}, whole_file_limit(path)));
  if (!run) return fail("ffmpeg_missing", "ffmpeg failed to start: " + run.error());
  // A failed or stopped run counts as one that selected no more frames: its
  // status is not read.
  Json scenes = Json::array();
  for (const double time : read_scene_times(decode_utf8_lossy(run->out))) scenes.push_back(time);
  return Json{{"scenes", std::move(scenes)}};
}

}  // namespace quarlo
