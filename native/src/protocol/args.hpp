#pragma once
// Decoding of command argument objects. Strict, in the manner of a typed JSON
// decoder: every mismatch is reported as one line of text naming the key, the
// command and what was wrong. Never throws, never runs a command body, so the
// decoding alone can be exercised (tests, fuzzing).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "protocol/events.hpp"

namespace quarlo {

// What a JSON value is, as a decoder names it in "invalid type" messages:
// "integer `5`", "floating point `1.5`", "string \"x\"", "boolean `true`",
// "sequence", "map", "null".
std::string describe_json_value(const Json& value);

// A double the way a JSON writer prints it: shortest round-trip digits,
// ".0" on whole numbers, an exponent only for very large or small magnitudes
// ("12300.5", "12300.0", "0.0001", "1e-7", "1.8446744073709552e19").
std::string format_float(double value);

// Single-key decoders. `args` is the argument object (or null / any other
// value, which has no keys). Errors are the full argument error text.
Result<std::string> decode_string_arg(std::string_view command, const Json& args, std::string_view key);
// A string that must also be a file path (protocol/paths.hpp): absolute, no NUL.
// Every command key that names a file decodes through this.
Result<std::string> decode_file_path_arg(std::string_view command, const Json& args, std::string_view key);
Result<std::optional<std::string>> decode_optional_string_arg(std::string_view command, const Json& args,
                                                              std::string_view key);
Result<std::uint64_t> decode_u64_arg(std::string_view command, const Json& args, std::string_view key);
// A whole number from `min` to `max`; outside that range the problem reads
// "invalid value: integer `N`, expected an integer from MIN to MAX".
Result<std::uint64_t> decode_u64_in_range_arg(std::string_view command, const Json& args, std::string_view key,
                                              std::uint64_t min, std::uint64_t max);
Result<std::vector<std::string>> decode_string_list_arg(std::string_view command, const Json& args,
                                                        std::string_view key);
// Absent or null reads as false.
Result<bool> decode_optional_bool_arg(std::string_view command, const Json& args, std::string_view key);
Result<std::uint32_t> decode_u32_arg(std::string_view command, const Json& args, std::string_view key);

struct NoArgs {};
struct PathArgs {
  std::string path;
};
// What a render that copies the untouched source needs beyond its fallback
// (the `args` of RenderArgs, run as they are when copying cannot be exact).
struct SmartRenderArgs {
  std::string source;
  // The exact job's filter graph for a stand-in picture: it reads the source's
  // sound as input 0 and the stand-in picture from the labels "[fi0]" ...
  std::string planner_graph;
  std::string planner_video;  // the graph's final labels
  std::string planner_audio;
  std::uint64_t picture_outputs = 0;  // how many "[fiN]" labels the graph reads
  std::string frame_rate;  // the output's rate, "num/den"
};
// A fast job whose graded picture comes from a look's YUV table instead of
// the look's filters: `decoder` (FFmpeg's arguments without the output)
// writes the source's raw frames, `stage` (quarlo-look-stage's arguments)
// grades them, and `args` is the encoder's run, reading them as pipe:0.
// The render falls back to RenderArgs::args when the stage is not installed.
struct LookStageArgs {
  std::vector<std::string> args;
  std::vector<std::string> decoder;
  std::vector<std::string> stage;
};
struct RenderArgs {
  std::vector<std::string> args;
  std::uint64_t total_ms = 0;
  std::optional<std::string> ass_path;
  std::optional<std::string> ass_content;
  // Written beside the output after a successful render.
  std::optional<std::string> srt_content;
  std::optional<SmartRenderArgs> smart;
  std::optional<LookStageArgs> look_stage;
};
// A stretch of a file's time, for a filmstrip or waveform of part of it: a
// zoomed timeline asks for the detail of what it shows. A missing end is the
// file's start or end; a stretch that ends before it starts shows nothing.
struct TimeSpanArg {
  std::optional<std::uint64_t> from_ms;
  std::optional<std::uint64_t> to_ms;
};
struct ThumbnailArgs {
  std::string path;
  std::uint64_t count = 0;   // 1 to 240
  std::uint64_t height = 0;  // 32 to 360 pixels
  std::optional<TimeSpanArg> span;  // the whole file without fromMs or toMs
};
struct WaveformArgs {
  std::string path;
  std::uint64_t buckets = 0;  // 1 to 10000
  std::optional<TimeSpanArg> span;
};
struct LookLutArgs {
  std::string filter;
};
using CommandArgs = std::variant<NoArgs, PathArgs, RenderArgs, ThumbnailArgs, WaveformArgs, LookLutArgs>;

// The decoders of the command registry (bridge/command_registry.hpp), one per argument
// shape. Each reads its keys in order; the first bad key fails the call.
// `command` names the command in error texts.
Result<CommandArgs> decode_no_args(std::string_view command, const Json& args);
Result<CommandArgs> decode_path_args(std::string_view command, const Json& args);
Result<CommandArgs> decode_render_args(std::string_view command, const Json& args);
Result<CommandArgs> decode_smart_render_args(std::string_view command, const Json& args);
Result<CommandArgs> decode_thumbnail_args(std::string_view command, const Json& args);
Result<CommandArgs> decode_waveform_args(std::string_view command, const Json& args);
Result<CommandArgs> decode_look_lut_args(std::string_view command, const Json& args);

// Options of the shell's file and message panels, decoded with the same
// rules and texts as command arguments. Keys the page may send but the
// panels do not use are ignored.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct OpenDialogOptions {
  bool multiple = false;
  std::vector<DialogFilter> filters;
};

struct SaveDialogOptions {
  std::optional<std::string> default_path;  // a file name or a path
  std::vector<DialogFilter> filters;
};

struct MessageDialogOptions {
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning" or "error"
};

Result<OpenDialogOptions> decode_open_dialog_options(std::string_view operation, const Json& args);
Result<SaveDialogOptions> decode_save_dialog_options(std::string_view operation, const Json& args);
Result<MessageDialogOptions> decode_message_dialog_options(std::string_view operation, const Json& args);

}  // namespace quarlo
