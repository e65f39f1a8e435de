#include "lib/commands.hpp"

#include <system_error>
#include <utility>

#include "ffmpeg/media_commands.hpp"
#include "lib/args.hpp"
#include "preview/known_media.hpp"
#include "preview/media_server.hpp"

namespace quarlo {

RenderState::RenderState(RenderLimits limits) : limits_(limits) {}

RenderState::~RenderState() {
  std::jthread worker;
  {
    std::lock_guard lock(worker_mutex_);
    if (running_) cancel_flag_.request_stop();
    worker = std::move(worker_);
  }
  // Joined without the lock: the worker takes it once more to finish.
  if (worker.joinable()) worker.join();
}

std::uint8_t RenderState::percent() const {
  std::lock_guard lock(percent_mutex_);
  return percent_;
}

void RenderState::set_percent(std::uint8_t value) {
  std::lock_guard lock(percent_mutex_);
  percent_ = value;
}

std::optional<std::uint32_t> RenderState::child_pid() const {
  std::lock_guard lock(child_pid_mutex_);
  return child_pid_;
}

void RenderState::set_child_pid(std::optional<std::uint32_t> pid) {
  std::lock_guard lock(child_pid_mutex_);
  child_pid_ = pid;
}

std::vector<std::string> RenderState::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

void RenderState::set_log(std::vector<std::string> lines) {
  std::lock_guard lock(log_mutex_);
  log_ = std::move(lines);
}

Result<Unit> RenderState::start(const std::function<Result<Unit>()>& prepare,
                                std::function<void(std::stop_token)> work) {
  std::lock_guard lock(worker_mutex_);
  // child_pid holds a single id; a second render would make it lie.
  if (running_) return fail("a render is already running");
  if (auto prepared = prepare(); !prepared) return prepared;
  // The last worker has sent its last event and is only returning.
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = std::jthread(std::move(work));
    cancel_flag_ = worker_.get_stop_source();
  } catch (const std::system_error& error) {
    return fail("could not start the render: " + std::string(error.what()));
  }
  running_ = true;
  return Unit{};
}

void RenderState::cancel() {
  std::lock_guard lock(worker_mutex_);
  if (running_) cancel_flag_.request_stop();
}

void RenderState::finish(const std::function<void(bool cancelled)>& send_last) {
  std::lock_guard lock(worker_mutex_);
  // Sent under the lock so a cancel cannot slip between deciding the end
  // and reporting it; event sinks only queue or write a line, never block
  // on the command thread.
  send_last(cancel_flag_.stop_requested());
  running_ = false;
}

bool is_command(std::string_view name) { return decode_command_args(name, Json()).has_value(); }

std::optional<Result<Json>> run_command(CommandContext& context, std::string_view name, const Json& args) {
  auto decoded = decode_command_args(name, args);
  if (!decoded) return std::nullopt;
  if (!decoded->ok()) return Result<Json>(fail(decoded->error()));
  CommandArgs& call = decoded->value();

  if (auto* path_args = std::get_if<PathArgs>(&call)) {
    const std::string& path = path_args->path;
    if (name == "import_media") return import_media(path);
    if (name == "analyze_media") return analyze_media(path);
    if (name == "extract_audio") return extract_audio(path);
    if (name == "media_url") return media_url(path);
    if (name == "show_in_folder") return show_in_folder(context.file_manager, path);
    return read_and_delete_temp_audio(path);
  }
  if (auto* render_args = std::get_if<RenderArgs>(&call)) {
    // export_file is a second name for run_plan. The job's last argument
    // is its output file, which the player may then play and reveal.
    std::string output = render_args->args.empty() ? std::string() : render_args->args.back();
    auto started = start_render(context, std::move(*render_args));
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
  return render_progress(context);
}

}  // namespace quarlo
