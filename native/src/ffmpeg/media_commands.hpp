#pragma once
// Bodies of the media commands. Arguments arrive already decoded; each body
// answers one JSON value or one line of user-facing error text.
#include <string>

#include "base/result.hpp"
#include "ffmpeg/render_state.hpp"
#include "protocol/args.hpp"
#include "protocol/events.hpp"

namespace quarlo {

Result<Json> import_media(const std::string& path);
Result<Json> analyze_media(const std::string& path);
Result<Json> extract_audio(const std::string& path);
Result<Json> read_and_delete_temp_audio(const std::string& path);
// run_plan and export_file share this one implementation.
// The render runs on `render`'s worker and reports through `events`.
Result<Json> start_render(RenderState& render, EventSink& events, RenderArgs args);
Result<Json> cancel_render(RenderState& render);
Result<Json> render_progress(const RenderState& render);
// The last lines of the last render's FFmpeg error output.
Result<Json> render_log(const RenderState& render);
// A fresh subtitle path in a private folder; the runner deletes the file
// after a render that used it.
Result<Json> subtitle_temp_path();
// FFprobe's own reasons for the last import_media that failed; [] after one
// that succeeded.
Result<Json> import_log();

}  // namespace quarlo
