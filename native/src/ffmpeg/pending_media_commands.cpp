// Placeholders for command bodies still being built; each is removed from
// here as its real body lands.
#include "ffmpeg/media_commands.hpp"

namespace quarlo {

namespace {
Result<Json> not_implemented(const char* name) { return fail(std::string(name) + " is not implemented yet"); }
}  // namespace

Result<Json> analyze_media(const std::string&) { return not_implemented("analyze_media"); }
Result<Json> extract_audio(const std::string&) { return not_implemented("extract_audio"); }
Result<Json> read_and_delete_temp_audio(const std::string&) { return not_implemented("read_and_delete_temp_audio"); }
Result<Json> start_render(CommandContext&, RenderArgs) { return not_implemented("run_plan"); }
Result<Json> cancel_render(CommandContext&) { return not_implemented("cancel_render"); }
Result<Json> render_progress(CommandContext& context) { return Json(context.render.percent()); }

}  // namespace quarlo
