// run_plan / export_file, cancel_render, render_progress and render_log: one
// FFmpeg render at a time on the worker RenderState owns, which reports
// progress events, stops its own child on cancel or when it stalls, and
// checks the output before calling the render done. Its end comes as
// render-done or render-error, and before either as render-ended with a
// stable code ("done", "cancelled", "stalled", "incomplete", "disk_full",
// "not_writable", "ffmpeg_missing", "ffmpeg_failed", "save_failed",
// "failed") that the page decides by.
//
// FFmpeg never writes the user's file itself: it writes a hidden file beside
// it, and only a render that passed the output check replaces the target
// (and the subtitles beside it) by renaming. A failed, stalled or cancelled
// render removes its hidden file and leaves an existing target as it was.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "base/process.hpp"
#include "base/random_token.hpp"
#include "base/tool_lookup.hpp"
#include "base/utf8.hpp"
#include "ffmpeg/child_activity.hpp"
#include "ffmpeg/known_media.hpp"
#include "ffmpeg/media_commands.hpp"
#include "ffmpeg/media_text.hpp"
#include "ffmpeg/render_files.hpp"

namespace quarlo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 8192;
constexpr std::size_t kLogLines = 20;
constexpr std::size_t kLogFirstErrors = 10;
constexpr std::size_t kLogLineBytes = 2000;
// How often the worker looks at its cancel flag and the stall clock while
// FFmpeg is quiet.
constexpr int kPollMilliseconds = 100;

struct RenderWork {
  std::vector<std::string> args;
  std::uint64_t total_ms = 0;
  std::optional<std::string> target;  // the user's file; none for "-" or the null muxer
  std::optional<std::string> output;  // the hidden file FFmpeg writes instead
  std::optional<std::string> private_ass;  // removed once the render has ended
  std::optional<std::string> srt_content;
  RenderState* state = nullptr;
  EventSink* events = nullptr;
};

bool contains(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

// FFmpeg's null muxer opens no file: there is nothing to check or remove.
bool writes_nothing(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-f" && args[i + 1] == "null") return true;
  }
  return false;
}

// The runner depends on these: progress on stdout, FFmpeg's stderr as a
// log rather than a ticker, stdin left alone (quarlo-cmd's stdin carries
// the next commands), and leave to write over the hidden file the runner
// made for it.
std::vector<std::string> with_runner_flags(std::vector<std::string> args) {
  std::vector<std::string> flags;
  if (!contains(args, "-y") && !contains(args, "-n")) flags.push_back("-y");
  if (!contains(args, "-nostdin")) flags.push_back("-nostdin");
  if (!contains(args, "-nostats") && !contains(args, "-stats")) flags.push_back("-nostats");
  if (!contains(args, "-progress")) {
    flags.push_back("-progress");
    flags.push_back("pipe:1");
  }
  args.insert(args.begin(), flags.begin(), flags.end());
  return args;
}

void send(EventSink& events, std::string_view event, const Json& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
    // The page may be gone; the render still ends cleanly.
  }
}

// The last lines of FFmpeg's stderr and the first errors before them, each
// cut to a sane length.
struct LogTail : FfmpegLogKeeper {
  LogTail() : FfmpegLogKeeper(kLogLines, kLogFirstErrors, kLogLineBytes) {}
};

// Why a render ended without a video: a stable code the page decides by,
// beside the message the render-error event has always carried.
struct RenderFailure {
  std::string code;
  std::string message;
};

RenderFailure failure(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// FFmpeg tells only in its log why it could not write the output.
std::string ffmpeg_failure_code(const std::vector<std::string>& log) {
  static constexpr std::string_view kDiskFull[] = {"No space left on device", "Disk quota exceeded"};
  static constexpr std::string_view kNotWritable[] = {"Permission denied", "Read-only file system",
                                                      "Operation not permitted"};
  for (const std::string& line : log) {
    for (std::string_view text : kDiskFull) {
      if (line.find(text) != std::string::npos) return "disk_full";
    }
    for (std::string_view text : kNotWritable) {
      if (line.find(text) != std::string::npos) return "not_writable";
    }
  }
  return "ffmpeg_failed";
}

std::string save_failure_code(int error) {
  if (error == ENOSPC || error == EDQUOT) return "disk_full";
  if (error == EACCES || error == EPERM || error == EROFS) return "not_writable";
  return "save_failed";
}

std::string stall_message(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration<double>(limit).count();
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string("render stopped: ffmpeg made no progress for ") + text + (seconds == 1 ? " second" : " seconds");
}

// Runs FFmpeg to its end, sending rising percentages. Answers why it
// failed, or nullopt when FFmpeg exited with code 0.
std::optional<RenderFailure> run_ffmpeg(const RenderWork& work, const std::stop_token& cancel) {
  RenderState& state = *work.state;
  // Cancelled before anything ran: nothing to start, nothing to stop.
  if (cancel.stop_requested()) return failure("cancelled", "render cancelled");
  auto started = spawn_process(locate_tool("ffmpeg"), work.args, {Stdio::Inherit, Stdio::Pipe, Stdio::Pipe});
  if (!started) {
    return failure("ffmpeg_missing", "ffmpeg failed to start: " + started.error() + ". Is FFmpeg installed?");
  }
  ChildProcess& child = started.value();
  state.set_child_pid(static_cast<std::uint32_t>(child.pid()));

  if (!child.out()) {
    // Nothing to read progress from: stop FFmpeg rather than leave it
    // running unobserved, and reap it so no zombie remains.
    child.send_signal(SIGKILL);
    (void)child.wait();
    return failure("ffmpeg_failed", "no ffmpeg stdout");
  }

  const RenderLimits limits = state.limits();
  std::optional<RenderFailure> message;
  ProgressTracker progress(work.total_ms);
  WorkWatch work_watch;
  ActivityWatch activity;
  Clock::time_point last_work = Clock::now();
  std::optional<Clock::time_point> kill_at;  // set once FFmpeg has been asked to stop
  bool killed = false;
  LogTail log;

  auto on_out_line = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    if (work_watch.shows_work(line)) last_work = Clock::now();
    if (const auto percent = progress.on_line(line)) {
      state.set_percent(*percent);
      send(*work.events, "render-progress", *percent);
    }
    return true;
  };
  auto on_err_line = [&](std::string_view line) {
    log.add(line);
    return true;
  };
  LineAssembler out_lines;
  LineAssembler err_lines;

  auto stop_child = [&](Clock::time_point now) {
    child.send_signal(SIGTERM);
    kill_at = now + limits.kill_grace;
  };

  while (child.out() || child.err()) {
    const auto now = Clock::now();
    // Quiet is not stuck: an encoder flushing its look-ahead or the muxer
    // moving the index to the front works for a long time without a
    // progress line, and only a child that also uses no processor time and
    // moves no data is stopped.
    if (!kill_at && activity.worked(child.pid(), now)) last_work = now;
    if (!kill_at) {
      if (cancel.stop_requested()) {
        stop_child(now);
      } else if (now - last_work >= limits.stall_limit) {
        message = failure("stalled", stall_message(limits.stall_limit));
        stop_child(now);
      }
    } else if (!killed && now >= *kill_at) {
      // FFmpeg finishing its encoders after a stop can take minutes at 4K;
      // its output is discarded anyway.
      child.send_signal(SIGKILL);
      killed = true;
    }

    std::array<pollfd, 2> polled{};
    std::array<UniqueFd*, 2> sources{};
    nfds_t count = 0;
    for (UniqueFd* fd : {&child.out(), &child.err()}) {
      if (!*fd) continue;
      polled[count] = pollfd{fd->get(), POLLIN, 0};
      sources[count] = fd;
      ++count;
    }
    if (::poll(polled.data(), count, kPollMilliseconds) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      UniqueFd& fd = *sources[k];
      const bool is_out = &fd == &child.out();
      char buffer[kReadChunkBytes];
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // End of input (or a read error, which ends reading the same way).
        if (is_out) {
          out_lines.finish(on_out_line);
        } else {
          err_lines.finish(on_err_line);
        }
        fd.reset();
        continue;
      }
      const std::string_view chunk(buffer, static_cast<std::size_t>(got));
      // A progress line that is not UTF-8 ends the reading of stdout; closing
      // it gives an FFmpeg that goes on writing a broken pipe, not a full one.
      if (is_out ? !out_lines.feed(chunk, on_out_line) : !err_lines.feed(chunk, on_err_line)) fd.reset();
    }
  }
  state.set_log(log.lines());

  auto status = child.wait();
  if (message) return message;
  if (!status) return failure("ffmpeg_failed", status.error());
  if (!status->success()) {
    return failure(ffmpeg_failure_code(log.lines()), "render failed (ffmpeg exited " + status->describe() + ")");
  }
  return std::nullopt;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

RenderFailure incomplete(const std::string& what) {
  return failure("incomplete", "the rendered video is incomplete (" + what + "); the source file may be damaged");
}

double read_seconds(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::strtod(value.get_ref<const std::string&>().c_str(), nullptr);
  return 0;
}

// FFmpeg can exit 0 having written less than it was asked for (a source cut
// short after its index, a range past the last frame): the output must hold
// a picture, and be as long as the plan when its length is known.
std::optional<RenderFailure> check_output(const std::string& output, std::uint64_t total_ms) {
  const std::vector<std::string> args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", output};
  auto run = run_and_capture(locate_tool("ffprobe"), args, SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!run) {
    return failure("ffmpeg_missing", "could not check the rendered video: ffprobe failed to start: " + run.error());
  }
  const Json probe = run->status.success() ? Json::parse(run->out, nullptr, false) : Json();
  if (!probe.is_object()) return incomplete("no picture");

  const Json* video = nullptr;
  if (const auto streams = probe.find("streams"); streams != probe.end() && streams->is_array()) {
    for (const Json& stream : *streams) {
      if (!stream.is_object() || stream.value("codec_type", "") != "video") continue;
      const auto disposition = stream.find("disposition");
      const bool still_picture = disposition != stream.end() && disposition->is_object() &&
                                 disposition->value("attached_pic", 0) == 1;
      if (!still_picture) {
        video = &stream;
        break;
      }
    }
  }
  if (video == nullptr) return incomplete("no picture");
  if (total_ms == 0) return std::nullopt;

  double seconds = 0;
  if (const auto duration = video->find("duration"); duration != video->end()) {
    seconds = read_seconds(*duration);
  } else if (const auto format = probe.find("format"); format != probe.end() && format->is_object()) {
    seconds = read_seconds(format->value("duration", Json()));
  }
  const double expected = static_cast<double>(total_ms) / 1000.0;
  const double tolerance = std::max(0.02 * expected, 0.25);
  if (!std::isfinite(seconds) || std::abs(seconds - expected) > tolerance) {
    return incomplete(seconds_text(std::isfinite(seconds) ? seconds : 0) + " of " + seconds_text(expected));
  }
  return std::nullopt;
}

void remove_file(const std::optional<std::string>& path) {
  if (path) ::unlink(path->c_str());
}

// Puts the checked render in the user's place: the subtitles first (their
// hidden copy is already written), then the video. Renames within one
// folder replace the old files whole or not at all.
std::optional<RenderFailure> replace_target(const RenderWork& work, const std::optional<std::string>& srt_temp) {
  if (srt_temp) apply_user_file_mode(*srt_temp);
  apply_user_file_mode(*work.output);
  if (srt_temp && ::rename(srt_temp->c_str(), subtitle_path_beside(*work.target).c_str()) != 0) {
    const int error = errno;
    return failure(save_failure_code(error), "could not write subtitles: " + os_error_text(error));
  }
  if (::rename(work.output->c_str(), work.target->c_str()) != 0) {
    const int error = errno;
    return failure(save_failure_code(error), "could not save the video: " + os_error_text(error));
  }
  return std::nullopt;
}

void run_render_worker(const RenderWork& work, const std::stop_token& cancel) noexcept {
  RenderState& state = *work.state;
  std::optional<RenderFailure> message;
  std::optional<std::string> srt_temp;
  try {
    message = run_ffmpeg(work, cancel);
    state.set_child_pid(std::nullopt);
    if (!message && work.output && !cancel.stop_requested()) message = check_output(*work.output, work.total_ms);
    if (!message && work.target && work.srt_content && !cancel.stop_requested()) {
      auto made = hidden_file_beside(subtitle_path_beside(*work.target));
      auto written = made ? write_text_file(*made, *work.srt_content) : Result<Unit>(fail(made.error()));
      if (made) srt_temp = *made;
      if (!written) message = failure("save_failed", "could not write subtitles: " + written.error());
    }
  } catch (const std::exception& error) {
    message = failure("failed", error.what());
  }
  state.set_child_pid(std::nullopt);
  if (work.private_ass) ::unlink(work.private_ass->c_str());

  state.finish([&](bool cancelled) {
    // Cancel wins even over an FFmpeg that had just finished: the user
    // asked for no video, and gets none.
    if (cancelled && !message) message = failure("cancelled", "render cancelled");
    if (!message && work.target) message = replace_target(work, srt_temp);
    if (message) {
      remove_file(work.output);
      remove_file(srt_temp);
      // render-ended comes first, so render-done or render-error stays the
      // last event of a render. A cancel is the user's wish whatever FFmpeg
      // said as it stopped.
      const std::string code = cancelled ? "cancelled" : message->code;
      send(*work.events, "render-ended",
           Json{{"outcome", code == "cancelled" ? "cancelled" : "failed"}, {"code", code}, {"message", message->message}});
      send(*work.events, "render-error", message->message);
    } else {
      // Only now may the player serve it: it is whole and checked.
      if (work.target) known_media().remember_rendered(*work.target);
      state.set_percent(100);
      send(*work.events, "render-progress", 100);
      send(*work.events, "render-ended", Json{{"outcome", "done"}, {"code", "done"}, {"message", ""}});
      send(*work.events, "render-done", nullptr);
    }
  });
}

}  // namespace

Result<Json> start_render(CommandContext& context, RenderArgs args) {
  auto work = std::make_shared<RenderWork>();
  if (!args.args.empty() && args.args.back() != "-" && !writes_nothing(args.args)) work->target = args.args.back();
  work->total_ms = args.total_ms;
  work->srt_content = std::move(args.srt_content);
  work->state = &context.render;
  work->events = &context.events;

  // Runs only when no render is running, so a refused call writes nothing.
  auto prepare = [&]() -> Result<Unit> {
    if (args.ass_path && args.ass_content) {
      // The page may only name a subtitle file this program handed out for
      // the purpose: any other path would let it overwrite any file.
      if (!is_private_subtitle_path(*args.ass_path)) {
        return fail("could not write captions: " + *args.ass_path + " is not a path from subtitle_temp_path");
      }
      auto written = write_text_file(*args.ass_path, *args.ass_content);
      if (!written) return fail("could not write captions: " + written.error());
      work->private_ass = *args.ass_path;
    }
    if (work->target) {
      if (contains(args.args, "-n") && identify_file(*work->target)) {
        return fail("could not save the video: " + os_error_text(EEXIST));
      }
      auto hidden = hidden_file_beside(*work->target);
      if (!hidden) {
        if (work->private_ass) ::unlink(work->private_ass->c_str());
        return fail("could not save the video: " + hidden.error());
      }
      work->output = *hidden;
      args.args.back() = *hidden;
    }
    work->args = with_runner_flags(std::move(args.args));
    context.render.set_percent(0);
    context.render.set_log({});
    return Unit{};
  };
  auto started =
      context.render.start(prepare, [work](const std::stop_token& cancel) { run_render_worker(*work, cancel); });
  if (!started) {
    remove_file(work->output);
    return fail(started.error());
  }
  return Json(nullptr);
}

Result<Json> cancel_render(CommandContext& context) {
  context.render.cancel();
  return Json(nullptr);
}

Result<Json> render_progress(CommandContext& context) { return Json(context.render.percent()); }

Result<Json> render_log(CommandContext& context) { return Json(context.render.log()); }

Result<Json> subtitle_temp_path() {
  auto path = fresh_private_subtitle_path();
  if (!path) return fail("could not create a private temporary folder: " + path.error());
  return Json(*path);
}

}  // namespace quarlo
