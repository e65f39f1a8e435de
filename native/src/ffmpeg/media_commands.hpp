#pragma once
// Bodies of the media commands. Arguments arrive already decoded; each body
// answers one JSON value or one line of user-facing error text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/commands.hpp"

namespace quarlo {

struct RenderArgs {
  std::vector<std::string> args;
  std::uint64_t total_ms = 0;
  std::optional<std::string> ass_path;
  std::optional<std::string> ass_content;
};

Result<Json> import_media(const std::string& path);
Result<Json> analyze_media(const std::string& path);
Result<Json> extract_audio(const std::string& path);
Result<Json> read_and_delete_temp_audio(const std::string& path);
// run_plan and export_file share this one implementation.
Result<Json> start_render(CommandContext& context, RenderArgs args);
Result<Json> cancel_render(CommandContext& context);
Result<Json> render_progress(CommandContext& context);

// Removes the private folder of the temporary MP3 and forgets its paths; for
// programs that end without running static destructors.
void remove_temporary_audio();

}  // namespace quarlo
