#pragma once
// media_proxy and clear_proxies: the player's proxy of an imported file, a
// small copy in which every frame is a key frame, so a seek or a frame step
// decodes one small picture instead of everything since the last key frame
// of the original. Renders never read it; they always read the original.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/events.hpp"

namespace quarlo {

// How the proxy is made, chosen by measurement against the original (seek
// time, memory while playing, CPU against one full decode, size a minute).
struct ProxyRecipe {
  int max_height = 540;  // the shorter side for portrait pictures
  std::vector<std::string> video_codec_args;
};

const ProxyRecipe& proxy_recipe();

// FFmpeg's arguments that write the proxy of `source` into `output` (an MP4,
// whatever its name), with machine-readable progress on stdout. The sound is
// copied when the web view plays it from an MP4 as it is (`copy_audio`),
// else encoded as AAC.
std::vector<std::string> proxy_ffmpeg_args(const std::string& source, const std::string& output, bool copy_audio,
                                           const ProxyRecipe& recipe = proxy_recipe());

// Makes (or finds in the cache) the proxy of an imported file and answers
// its player URL. Sends "proxy-progress" {path, percent} while it is made.
// One proxy is made at a time; a second call for the same file waits for
// the first and then finds it in the cache.
Result<Json> media_proxy(EventSink& events, const std::string& path);

// Stops the proxy being made, removes every proxy in the cache and answers
// the bytes freed. The page plays the originals again.
Result<Json> clear_proxies();

// The finished proxy this run made or found for `source`, if it is still
// there: the filmstrip reads it instead of the original.
std::optional<std::string> ready_proxy_of(const std::string& source);

}  // namespace quarlo
