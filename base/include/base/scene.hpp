#pragma once
// The scene-change score above which a frame counts as a shot change. One
// value for every program that looks for shot changes, so the editor's scene
// analysis and the planner's cuts agree on what a shot change is.
#include <string>
#include <string_view>

namespace quarlo {

inline constexpr std::string_view kSceneChangeThreshold = "0.4";

// FFmpeg's select filter keeping the frames that start a new shot:
// select='gt(scene,0.4)'.
inline std::string scene_change_select() { return "select='gt(scene," + std::string(kSceneChangeThreshold) + ")'"; }

}  // namespace quarlo
