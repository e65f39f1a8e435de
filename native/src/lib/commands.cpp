/*
 * Dispatches a named page command. decode_command_args both recognises the name and checks its
 * arguments. The decoded variant's alternative selects the handler, and the name chooses among
 * commands that share an argument shape. A name counts as a command when decoding it with a null
 * argument object gives any result, even a failing one.
 */
#include "lib/commands.hpp"

#include <system_error>
#include <utility>

#include "ffmpeg/known_media.hpp"
#include "ffmpeg/look_lut.hpp"
#include "ffmpeg/media_commands.hpp"
#include "preview/media_server.hpp"
#include "preview/preview_commands.hpp"
#include "protocol/args.hpp"

namespace quarlo {

bool runs_in_background(std::string_view name) { return name == "media_thumbnails" || name == "media_waveform"; }
bool is_command(std::string_view name) { return decode_command_args(name, Json()).has_value(); }

std::optional<Result<Json>> run_command(CommandContext& context, std::string_view name, const Json& args) {
  auto decoded = decode_command_args(name, args);
  if (!decoded) return std::nullopt;
  // A known command whose arguments fail to decode returns that error, not nullopt.
  if (!decoded->ok()) return Result<Json>(fail(decoded->error()));
  CommandArgs& call = decoded->value();

  if (auto* path_args = std::get_if<PathArgs>(&call)) {
    const std::string& path = path_args->path;
    if (name == "import_media") return import_media(path);
    if (name == "analyze_media") return analyze_media(path);
    if (name == "extract_audio") return extract_audio(path);
    if (name == "media_url") return media_url(path);
    if (name == "show_in_folder") return show_in_folder(context.file_manager, path);
    // Any PathArgs command not named above reaches this line.
    return read_and_delete_temp_audio(path);
  }
  if (auto* render_args = std::get_if<RenderArgs>(&call)) {
    // export_file is a second name for run_plan. The job's last argument
    // is its output file, which the player may then play and reveal.
    std::string output = render_args->args.empty() ? std::string() : render_args->args.back();
    auto started = start_render(context, std::move(*render_args));
    // The output is recorded only when the render actually started and the job names a file.
    if (started && !output.empty()) known_media().remember_rendered(output);
    return started;
  }
  if (auto* thumbnail_args = std::get_if<ThumbnailArgs>(&call)) return media_thumbnails(*thumbnail_args);
  if (auto* waveform_args = std::get_if<WaveformArgs>(&call)) return media_waveform(*waveform_args);
  if (auto* look_args = std::get_if<LookLutArgs>(&call)) return bake_look_lut(*look_args);
  if (name == "cancel_render") return cancel_render(context);
  if (name == "render_log") return render_log(context);
  if (name == "import_log") return import_log();
  if (name == "subtitle_temp_path") return subtitle_temp_path();
  // Any remaining decoded command with no argument shape of its own ends here.
  return render_progress(context);
}

}  // namespace quarlo
