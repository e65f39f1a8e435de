// run_plan / export_file, cancel_render and render_progress: one FFmpeg
// render at a time on a detached worker thread that reports progress events.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ffmpeg/media_commands.hpp"
#include "ffmpeg/media_text.hpp"
#include "ffmpeg/process.hpp"

namespace quarlo {

namespace {

constexpr std::size_t kReadChunkBytes = 8192;

// True from the moment a render is accepted until its worker has cleared
// child_pid and is about to send its last event. child_pid alone cannot say
// this: it is still none while the worker is starting FFmpeg.
std::atomic<bool> render_in_progress{false};

struct RenderWork {
  std::vector<std::string> args;
  std::uint64_t total_ms = 0;
  RenderState* state = nullptr;
  EventSink* events = nullptr;
};

// Written whole before FFmpeg starts, since FFmpeg's subtitles filter reads it.
Result<Unit> write_captions(const std::string& path, const std::string& content) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return fail(os_error_text(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::write(file.get(), content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (count == 0) return fail("failed to write whole buffer");
    written += static_cast<std::size_t>(count);
  }
  // A failed close can be the first report of a failed write (e.g. on NFS).
  if (::close(file.release()) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return Unit{};
}

void send(EventSink& events, std::string_view event, const Json& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
    // The page may be gone; the render still ends cleanly.
  }
}

// Runs FFmpeg to its end, sending rising percentages. Answers the
// render-error message, or nullopt when FFmpeg exited with code 0.
std::optional<std::string> render(const RenderWork& work) {
  auto started = spawn_process(locate_tool("ffmpeg"), work.args, {Stdio::Inherit, Stdio::Pipe, Stdio::Null});
  if (!started) return "ffmpeg failed to start: " + started.error() + ". Is FFmpeg installed?";
  ChildProcess& child = started.value();
  work.state->set_child_pid(static_cast<std::uint32_t>(child.pid()));

  if (!child.out()) {
    // Nothing to read progress from: stop FFmpeg rather than leave it
    // running unobserved, and reap it so no zombie remains.
    ::kill(child.pid(), SIGKILL);
    (void)child.wait();
    return std::string("no ffmpeg stdout");
  }

  ProgressTracker progress(work.total_ms);
  auto on_line = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    if (const auto percent = progress.on_line(line)) {
      work.state->set_percent(*percent);
      send(*work.events, "render-progress", *percent);
    }
    return true;
  };
  LineAssembler lines;
  char buffer[kReadChunkBytes];
  for (;;) {
    const ssize_t count = ::read(child.out().get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 0) {
      lines.finish(on_line);
      break;
    }
    if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(count)), on_line)) break;
  }
  // Closing first means an FFmpeg we stopped reading early gets a broken
  // pipe instead of blocking on a full one.
  child.out().reset();

  auto status = child.wait();
  if (!status) return status.error();
  if (!status->success()) return "render failed (ffmpeg exited " + status->describe() + ")";
  work.state->set_percent(100);
  send(*work.events, "render-progress", 100);
  return std::nullopt;
}

void run_render_worker(RenderWork work) noexcept {
  std::optional<std::string> message;
  try {
    message = render(work);
  } catch (const std::exception& error) {
    message = std::string(error.what());
  }
  RenderState& state = *work.state;
  EventSink& events = *work.events;
  state.set_child_pid(std::nullopt);
  // Released before the last event so a caller that starts the next render
  // as soon as it sees this one end is not refused.
  render_in_progress.store(false);
  if (message) {
    send(events, "render-error", *message);
  } else {
    send(events, "render-done", nullptr);
  }
}

}  // namespace

Result<Json> start_render(CommandContext& context, RenderArgs args) {
  bool idle = false;
  if (!render_in_progress.compare_exchange_strong(idle, true)) {
    // child_pid holds a single id; a second render would make it lie.
    return fail("a render is already running");
  }
  if (args.ass_path && args.ass_content) {
    auto written = write_captions(*args.ass_path, *args.ass_content);
    if (!written) {
      render_in_progress.store(false);
      return fail("could not write captions: " + written.error());
    }
  }
  context.render.set_percent(0);
  try {
    std::thread(run_render_worker, RenderWork{std::move(args.args), args.total_ms, &context.render, &context.events})
        .detach();
  } catch (const std::system_error& error) {
    render_in_progress.store(false);
    return fail("could not start the render: " + os_error_text(error.code().value()));
  }
  return Json(nullptr);
}

Result<Json> cancel_render(CommandContext& context) {
  const auto pid = context.render.child_pid();
  if (!pid) return Json(nullptr);
  // The system's own kill, never a shell; its outcome does not matter.
  auto signaller = spawn_process("kill", {"-TERM", std::to_string(*pid)}, {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit});
  if (!signaller) return fail(signaller.error());
  (void)signaller->wait();
  return Json(nullptr);
}

Result<Json> render_progress(CommandContext& context) { return Json(context.render.percent()); }

}  // namespace quarlo
