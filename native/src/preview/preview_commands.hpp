#pragma once
// Commands that let the page show the footage: a filmstrip of pictures and
// the peak levels of the soundtrack. They answer only for files this run
// imported or rendered (KnownMedia).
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

}  // namespace quarlo
