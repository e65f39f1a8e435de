/*
 * Holds the table of every page command and the list of error codes, both as constexpr arrays, and
 * answers lookups, decoding, runs and the description from them. Each entry pairs a name with a
 * decoder that turns the JSON argument object into one CommandArgs alternative and a body that
 * reads that alternative back through std::get, so an entry's decoder and body must agree on it.
 * run_command decodes before it runs and gives every error a code. describe_commands walks both
 * arrays in order, so the table's order is the description's order.
 */
#include "bridge/command_registry.hpp"

#include <array>
#include <utility>

#include "desktop/file_manager.hpp"
#include "ffmpeg/look_lut.hpp"
#include "ffmpeg/media_commands.hpp"
#include "preview/media_server.hpp"
#include "preview/preview_commands.hpp"
#include "preview/proxy.hpp"

namespace quarlo {

namespace {

using Touches = std::span<const std::string_view>;
using Keys = std::span<const CommandArgKey>;

// These touch and key lists have static storage, so the spans the entries hold over them stay
// valid for the whole run; one list may be shared by several entries.
constexpr std::string_view kMediaFile[] = {"media file"};
constexpr std::string_view kMediaFileTemp[] = {"media file", "temporary files"};
constexpr std::string_view kTemp[] = {"temporary files"};
constexpr std::string_view kRender[] = {"render state"};
constexpr std::string_view kRenderOutput[] = {"render state", "media file", "output file", "temporary files",
                                              "media server"};
constexpr std::string_view kServer[] = {"media server"};
constexpr std::string_view kDesktop[] = {"desktop"};
constexpr std::string_view kServices[] = {"local services"};
constexpr std::string_view kProxies[] = {"media file", "proxy cache", "media server"};
constexpr std::string_view kProxyCache[] = {"proxy cache"};

// A key whose third field is false is optional; left out, the field defaults to required. Within
// this file the key lists are read only by describe_commands, while the decode_* functions named
// in each entry do the decoding.
constexpr CommandArgKey kPathKeys[] = {{"path", "path"}};
constexpr CommandArgKey kRenderKeys[] = {{"args", "string list"},
                                         {"totalMs", "integer"},
                                         {"assPath", "path", false},
                                         {"assContent", "string", false},
                                         {"srtContent", "string", false},
                                         {"stagedArgs", "string list", false},
                                         {"stageDecoder", "string list", false},
                                         {"stageArgs", "string list", false}};
// The smart render keeps the plain render's args, totalMs and caption keys, has none of the staged
// keys, and adds the source path, the planner strings, frameRate and pictureOutputs, all required.
constexpr CommandArgKey kSmartRenderKeys[] = {{"args", "string list"},
                                              {"totalMs", "integer"},
                                              {"assPath", "path", false},
                                              {"assContent", "string", false},
                                              {"srtContent", "string", false},
                                              {"source", "path"},
                                              {"plannerGraph", "string"},
                                              {"plannerVideo", "string"},
                                              {"plannerAudio", "string"},
                                              {"frameRate", "string"},
                                              {"pictureOutputs", "integer"}};
constexpr CommandArgKey kThumbnailKeys[] = {
    {"path", "path"}, {"count", "integer"}, {"height", "integer"}, {"fromMs", "integer", false}, {"toMs", "integer", false}};
constexpr CommandArgKey kWaveformKeys[] = {
    {"path", "path"}, {"buckets", "integer"}, {"fromMs", "integer", false}, {"toMs", "integer", false}};
constexpr CommandArgKey kLookKeys[] = {{"filter", "string"}};

// Relies on the entry's decoder having produced PathArgs; with any other alternative std::get
// throws std::bad_variant_access.
const std::string& path_of(CommandArgs& args) { return std::get<PathArgs>(args).path; }

// export_file is a second name for run_plan. The render's output becomes
// playable and revealable once it has passed its check.
Result<Json> run_render(CommandContext& context, CommandArgs& args) {
  // Moves the decoded RenderArgs into start_render, leaving `args` moved-from. All three render
  // entries share this body, so each of their decoders, decode_smart_render_args included, has to
  // yield RenderArgs or std::get throws.
  return start_render(context.render, context.events, std::move(std::get<RenderArgs>(args)));
}

// std::to_array deduces the entry count, so a new command needs only a new row here. Lookup
// matches names in table order, so with a repeated name only the first row would ever run.
constexpr auto kRegistry = std::to_array<CommandEntry>({
    {"import_media", decode_path_args, [](CommandContext&, CommandArgs& a) { return import_media(path_of(a)); },
     CommandThread::worker, Touches(kMediaFile), Keys(kPathKeys)},
    // Decodes the whole file: on a worker, so the window stays responsive while the timeline waits for it.
    {"analyze_media", decode_path_args, [](CommandContext&, CommandArgs& a) { return analyze_media(path_of(a)); },
     CommandThread::worker, Touches(kMediaFile), Keys(kPathKeys)},
    {"extract_audio", decode_path_args, [](CommandContext&, CommandArgs& a) { return extract_audio(path_of(a)); },
     CommandThread::worker, Touches(kMediaFileTemp), Keys(kPathKeys)},
    {"read_and_delete_temp_audio", decode_path_args,
     [](CommandContext&, CommandArgs& a) { return read_and_delete_temp_audio(path_of(a)); }, CommandThread::main,
     Touches(kTemp), Keys(kPathKeys)},
    {"run_plan", decode_render_args, run_render, CommandThread::main, Touches(kRenderOutput), Keys(kRenderKeys)},
    {"export_file", decode_render_args, run_render, CommandThread::main, Touches(kRenderOutput), Keys(kRenderKeys)},
    // A cut-only edit: copies the source's untouched stretches; `args` is the
    // render it falls back to when copying cannot be exact.
    {"run_smart_plan", decode_smart_render_args, run_render, CommandThread::main, Touches(kRenderOutput),
     Keys(kSmartRenderKeys)},
    {"cancel_render", decode_no_args, [](CommandContext& c, CommandArgs&) { return cancel_render(c.render); },
     CommandThread::main, Touches(kRender), Keys()},
    {"render_progress", decode_no_args, [](CommandContext& c, CommandArgs&) { return render_progress(c.render); },
     CommandThread::main, Touches(kRender), Keys()},
    {"render_log", decode_no_args, [](CommandContext& c, CommandArgs&) { return render_log(c.render); },
     CommandThread::main, Touches(kRender), Keys()},
    {"import_log", decode_no_args, [](CommandContext&, CommandArgs&) { return import_log(); }, CommandThread::main,
     Touches(kMediaFile), Keys()},
    {"subtitle_temp_path", decode_no_args, [](CommandContext&, CommandArgs&) { return subtitle_temp_path(); },
     CommandThread::main, Touches(kTemp), Keys()},
    {"media_url", decode_path_args, [](CommandContext&, CommandArgs& a) { return media_url(path_of(a)); },
     CommandThread::main, Touches(kServer), Keys(kPathKeys)},
    {"media_thumbnails", decode_thumbnail_args,
     [](CommandContext&, CommandArgs& a) { return media_thumbnails(std::get<ThumbnailArgs>(a)); },
     CommandThread::worker, Touches(kMediaFile), Keys(kThumbnailKeys)},
    {"media_waveform", decode_waveform_args,
     [](CommandContext&, CommandArgs& a) { return media_waveform(std::get<WaveformArgs>(a)); },
     CommandThread::worker, Touches(kMediaFile), Keys(kWaveformKeys)},
    {"media_proxy", decode_path_args,
     [](CommandContext& c, CommandArgs& a) { return media_proxy(c.events, path_of(a)); }, CommandThread::worker,
     Touches(kProxies), Keys(kPathKeys)},
    {"clear_proxies", decode_no_args, [](CommandContext&, CommandArgs&) { return clear_proxies(); },
     CommandThread::worker, Touches(kProxyCache), Keys()},
    {"show_in_folder", decode_path_args,
     [](CommandContext& c, CommandArgs& a) { return show_in_folder(c.file_manager, path_of(a)); },
     CommandThread::main, Touches(kDesktop), Keys(kPathKeys)},
    {"service_check", decode_no_args,
     [](CommandContext& c, CommandArgs&) -> Result<Json> {
       // With no check installed the body does not fail: it answers the fixed object {"state":
       // "external"}, so the page still gets a reply.
       return c.service_check ? c.service_check() : Json{{"state", "external"}};
     },
     CommandThread::worker, Touches(kServices), Keys()},
    {"bake_look_lut", decode_look_lut_args,
     [](CommandContext&, CommandArgs& a) { return bake_look_lut(std::get<LookLutArgs>(a)); }, CommandThread::worker,
     Touches(kTemp), Keys(kLookKeys)},
    {"look_preview_lut", decode_look_lut_args,
     [](CommandContext&, CommandArgs& a) { return look_preview_lut(std::get<LookLutArgs>(a)); }, CommandThread::worker,
     Touches(), Keys(kLookKeys)},
});

// The codes the page may decide by; is_command_error_code accepts only these exact strings,
// compared case-sensitively.
constexpr auto kErrorCodes = std::to_array<CommandErrorCode>({
    {"malformed", "the invocation itself is not a command call"},
    {"refused", "the invocation does not carry this run's key"},
    {"unknown_command", "no command or shell operation has that name"},
    {"not_allowed", "the window may not use that shell operation"},
    {"bad_args", "an argument is missing or of the wrong type"},
    {"bad_path", "the command may not use that path (not a regular file, or not one it handed out)"},
    {"not_found", "the file is not there"},
    {"not_imported", "the file was not imported in this run"},
    {"unreadable", "FFprobe or FFmpeg cannot read the file"},
    {"still_writing", "the file is still growing (a recording, download or copy)"},
    {"read_failed", "the file could not be read"},
    {"busy", "a render is already running"},
    {"ffmpeg_missing", "FFmpeg or FFprobe could not be started"},
    {"ffmpeg_failed", "FFmpeg ended with a failure"},
    {"timed_out", "the tool ran longer than the file allows"},
    {"disk_full", "the disk or the user's quota is full"},
    {"not_writable", "the folder may not be written to"},
    {"save_failed", "the render's output or captions could not be prepared"},
    {"temp_failed", "a temporary file or folder could not be made"},
    {"no_folder", "no folder for the cache could be found or made"},
    {"bad_look", "the look's filter is not one the program bakes"},
    {"proxy_failed", "the player's proxy could not be made"},
    {"cancelled", "the work was stopped before it ended"},
    {"desktop_failed", "the desktop could not show the file"},
    {"server_failed", "the media listener could not start"},
    {"failed", "any other failure"},
});

}  // namespace

// The span views the static table directly, so callers see the same twenty-one entries for the
// whole run.
std::span<const CommandEntry> command_registry() { return kRegistry; }

std::span<const CommandErrorCode> command_error_codes() { return kErrorCodes; }

bool is_command_error_code(std::string_view code) {
  // A plain linear scan; an unlisted or empty code answers false.
  for (const CommandErrorCode& entry : kErrorCodes) {
    if (entry.code == code) return true;
  }
  return false;
}

// A linear scan over the twenty-one entries; the pointer returned points into the static table and
// stays valid, and an unknown or empty name gives nullptr.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kRegistry) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

// An unknown name answers false, the same as a main-thread command, so callers that need to tell
// them apart check is_command first.
bool runs_in_background(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  return entry != nullptr && entry->thread == CommandThread::worker;
}

std::optional<Result<CommandArgs>> decode_command_args(std::string_view name, const Json& args) {
  const CommandEntry* entry = find_command(name);
  // nullopt, rather than an error, keeps an unknown name apart from bad arguments, so a caller can
  // answer unknown_command for it.
  if (entry == nullptr) return std::nullopt;
  return entry->decode(entry->name, args);
}

std::optional<Result<Json>> run_command(CommandContext& context, std::string_view name, const Json& args) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return std::nullopt;
  auto decoded = entry->decode(entry->name, args);
  // The decoder's message is kept and its code becomes "bad_args", and the body never runs; for
  // example, import_media with no path fails here before import_media is called.
  if (!decoded) return Result<Json>(fail("bad_args", decoded.error()));
  auto result = entry->run(context, decoded.value());
  // A body error that already names a code, such as "busy", passes through unchanged; one with an
  // empty code is rewrapped with "failed" and the same message. A success passes through as it is.
  if (!result && result.error_code().empty()) return Result<Json>(fail("failed", result.error()));
  return result;
}

Json describe_commands() {
  Json commands = Json::array();
  for (const CommandEntry& entry : kRegistry) {
    Json keys = Json::array();
    for (const CommandArgKey& key : entry.keys) {
      keys.push_back({{"key", key.key}, {"type", key.type}, {"required", key.required}});
    }
    Json touches = Json::array();
    for (std::string_view touch : entry.touches) {
      // Empty touch strings are skipped, and look_preview_lut, whose list is empty, is described
      // with "touches": [].
      if (!touch.empty()) touches.push_back(touch);
    }
    commands.push_back({{"name", entry.name},
                        {"thread", entry.thread == CommandThread::worker ? "worker" : "main"},
                        {"touches", std::move(touches)},
                        {"args", std::move(keys)}});
  }
  // Error codes follow the commands, in the order of kErrorCodes.
  Json errors = Json::array();
  for (const CommandErrorCode& entry : kErrorCodes) errors.push_back({{"code", entry.code}, {"meaning", entry.meaning}});
  return Json{{"commands", std::move(commands)}, {"errors", std::move(errors)}};
}

}  // namespace quarlo
