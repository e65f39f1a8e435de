#pragma once
// Commands that let the page show the footage: a playable URL for a file,
// a filmstrip of pictures, the peak levels of the soundtrack, and revealing
// a rendered file in the desktop's file manager. They answer only for files
// this run imported or rendered (KnownMedia).
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "protocol/args.hpp"
#include "protocol/events.hpp"

namespace quarlo {

// [{timeSec, dataUrl}]: one JPEG picture per equal slice of the video, from
// the key frame at or before the slice's centre, `height` pixels high and as
// wide as the display aspect (rotation and pixel shape applied) makes it.
// An empty array when the file has no video.
Result<Json> media_thumbnails(const ThumbnailArgs& args);

// [level]: the peak absolute sample level (0 to 1) of each equal slice of
// the first audio stream; an empty array when the file has no audio.
Result<Json> media_waveform(const WaveformArgs& args);

// What the desktop does to reveal a file; the GIO one lives with the shell.
class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual Result<Unit> show_item(const std::string& path) = 0;
};

// Reveals a file this run rendered; refuses every other path.
Result<Json> show_in_folder(FileManager* file_manager, const std::string& path);

}  // namespace quarlo
