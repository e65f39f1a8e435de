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
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/process.hpp"
#include "base/random_token.hpp"
#include "base/temp_folder.hpp"
#include "base/tool_lookup.hpp"
#include "base/utf8.hpp"
#include "ffmpeg/child_activity.hpp"
#include "ffmpeg/known_media.hpp"
#include "ffmpeg/media_commands.hpp"
#include "ffmpeg/media_text.hpp"
#include "ffmpeg/render_files.hpp"
#include "ffmpeg/smart_render.hpp"

namespace quarlo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLogLines = 20;
constexpr std::size_t kLogFirstErrors = 10;
constexpr std::size_t kLogLineBytes = 2000;
// How often the worker looks at its cancel flag and the stall clock while
// FFmpeg is quiet.
constexpr int kPollMilliseconds = 100;

struct RenderWork {
  std::vector<std::string> args;
  std::uint64_t total_ms = 0;
  std::optional<SmartRenderArgs> smart;
  std::optional<LookStageArgs> look_stage;  // its args with the runner's flags and the hidden output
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

// The stretch of the render's percentage one FFmpeg run of it covers.
struct ProgressBand {
  std::uint8_t from = 0;
  std::uint8_t to = 100;
};

// Runs FFmpeg to its end, sending rising percentages. Answers why it
// failed, or nullopt when FFmpeg exited with code 0.
// `stdin_fd`, when given, is what FFmpeg reads as pipe:0.
std::optional<RenderFailure> run_ffmpeg(const RenderWork& work, const std::vector<std::string>& args,
                                        std::uint64_t total_ms, ProgressBand band, const std::stop_token& cancel,
                                        int stdin_fd = -1) {
  RenderState& state = *work.state;
  // Cancelled before anything ran: nothing to start, nothing to stop.
  if (cancel.stop_requested()) return failure("cancelled", "render cancelled");
  SpawnOptions options{stdin_fd >= 0 ? Stdio::Descriptor : Stdio::Inherit, Stdio::Pipe, Stdio::Pipe};
  options.in_fd = stdin_fd;
  auto started = spawn_process(locate_tool("ffmpeg"), args, options);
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
  ProgressTracker progress(total_ms);
  std::uint8_t last_percent = band.from;
  WorkWatch work_watch;
  ActivityWatch activity;
  Clock::time_point last_work = Clock::now();
  std::optional<Clock::time_point> kill_at;  // set once FFmpeg has been asked to stop
  bool killed = false;
  LogTail log;

  auto on_out_line = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    if (work_watch.shows_work(line)) last_work = Clock::now();
    if (const auto step_percent = progress.on_line(line)) {
      const auto percent = static_cast<std::uint8_t>(band.from + (band.to - band.from) * *step_percent / 100);
      if (percent > last_percent) {
        last_percent = percent;
        state.set_percent(percent);
        send(*work.events, "render-progress", percent);
      }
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

  ChildReader reader;
  // A progress line that is not UTF-8 ends the reading of stdout; closing it
  // gives an FFmpeg that goes on writing a broken pipe, not a full one.
  reader.on_out = [&](std::string_view chunk) {
    return out_lines.feed(chunk, on_out_line) ? ReadOn::more : ReadOn::close_stream;
  };
  reader.on_err = [&](std::string_view chunk) {
    return err_lines.feed(chunk, on_err_line) ? ReadOn::more : ReadOn::close_stream;
  };
  // The watchdog, between reads: FFmpeg is read to the end of its output
  // even once stopped, so its last words reach the log.
  reader.before_wait = [&]() -> std::optional<int> {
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
    return kPollMilliseconds;
  };
  // A read error ends reading just as the end of the output does.
  (void)read_child_output(child, reader);
  // Text after the last line break still forms a last line.
  out_lines.finish(on_out_line);
  err_lines.finish(on_err_line);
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

// ---- Smart render: copy what the edit leaves untouched ----
//
// How the pieces are joined was chosen by measurement. One concat-demuxer
// run copies every piece straight out of its file (the source for copied
// GOPs, a small MP4 per re-encoded run), so nothing is written twice and no
// intermediate Annex B or MPEG-TS file is needed; it keeps the parameter
// sets of the first file, which is why a re-encoded piece whose parameter
// sets differ from the source's in any byte makes the render fall back.
// A copied stretch starts at its key frame's presentation time (rounded up
// to the microsecond, so the seek never lands a GOP early) and ends at the
// decoding time of the packet after its last frame (rounded down): on a
// source with B-frames the two clocks differ, so the stretch's length is
// given explicitly, from the output frame count, instead of being left to
// the in- and out-points, which would make the next piece start early.
// Copies end inside a GOP too (wherever every packet decoded so far is a
// frame shown), so only the frames from a cut to the next key frame are
// re-encoded.

struct SmartStep {
  enum class Kind { done, failed, fall_back } kind = Kind::fall_back;
  RenderFailure failure;
  std::string note;  // the reason for falling back, or what was copied
};

SmartStep fall_back(std::string reason) { return {SmartStep::Kind::fall_back, {}, std::move(reason)}; }

struct ProbedSource {
  int stream_index = 0;
  std::string codec;
  Rational time_base;
  std::string frame_rate;
  std::string pix_fmt;
  std::string field_order;
  std::string extradata_hash;
  std::vector<std::pair<std::string, std::string>> colour;  // FFmpeg option, value
  bool attached_picture = false;
  std::int64_t start_us = 0;
  std::vector<VideoPacket> packets;
};

// "0.021333" (FFprobe's six decimals) in whole microseconds.
std::int64_t microseconds_of(const std::string& seconds) {
  const bool negative = seconds.starts_with('-');
  const std::string digits = negative ? seconds.substr(1) : seconds;
  const auto dot = digits.find('.');
  std::string fraction = dot == std::string::npos ? "" : digits.substr(dot + 1);
  fraction.resize(6, '0');
  const std::int64_t value =
      std::strtoll(digits.substr(0, dot).c_str(), nullptr, 10) * 1000000 + std::strtoll(fraction.c_str(), nullptr, 10);
  return negative ? -value : value;
}

Result<Json> probe_json(const std::vector<std::string>& args) {
  auto run = run_and_capture(locate_tool("ffprobe"), args, SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!run) return fail("ffprobe failed to start: " + run.error());
  if (!run->status.success()) return fail("ffprobe could not read the file");
  Json probe = Json::parse(run->out, nullptr, false);
  if (!probe.is_object()) return fail("ffprobe's answer could not be read");
  return probe;
}

Result<ProbedSource> probe_source(const std::string& path) {
  // The packet list is asked for apart: with -show_data_hash in the same
  // run, FFprobe hashes every packet's data, which costs seconds on a long file.
  auto probe = probe_json({"-v", "error", "-select_streams", "v:0", "-show_data_hash", "MD5", "-show_entries",
                           "stream=index,codec_name,time_base,r_frame_rate,pix_fmt,field_order,color_range,color_space,"
                           "color_transfer,color_primaries,extradata_hash:stream_disposition=attached_pic:format=start_"
                           "time",
                           "-of", "json", path});
  if (!probe) return fail(probe.error());
  auto packet_probe = probe_json({"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts,flags", "-of", "json", path});
  if (!packet_probe) return fail(packet_probe.error());
  const Json& streams = (*probe)["streams"];
  if (!streams.is_array() || streams.empty() || !streams[0].is_object()) return fail("the file has no video stream");
  const Json& stream = streams[0];
  ProbedSource source;
  source.stream_index = stream.value("index", 0);
  source.codec = stream.value("codec_name", "");
  source.frame_rate = stream.value("r_frame_rate", "");
  source.pix_fmt = stream.value("pix_fmt", "");
  source.field_order = stream.value("field_order", "");
  source.extradata_hash = stream.value("extradata_hash", "");
  const auto time_base = parse_rational(stream.value("time_base", ""));
  if (!time_base) return fail("the video has no usable time base");
  source.time_base = *time_base;
  if (const auto disposition = stream.find("disposition"); disposition != stream.end() && disposition->is_object()) {
    source.attached_picture = disposition->value("attached_pic", 0) == 1;
  }
  for (const auto& [key, option] : {std::pair{"color_range", "-color_range"}, std::pair{"color_space", "-colorspace"},
                                    std::pair{"color_transfer", "-color_trc"},
                                    std::pair{"color_primaries", "-color_primaries"}}) {
    const std::string value = stream.value(key, "");
    if (!value.empty() && value != "unknown") source.colour.emplace_back(option, value);
  }
  if (const auto format = probe->find("format"); format != probe->end() && format->is_object()) {
    source.start_us = microseconds_of(format->value("start_time", "0"));
  }
  const Json& packets = (*packet_probe)["packets"];
  if (!packets.is_array()) return fail("the video's packets could not be read");
  source.packets.reserve(packets.size());
  for (const Json& packet : packets) {
    if (!packet.is_object() || !packet.contains("pts") || !packet.contains("dts") || !packet["pts"].is_number_integer() ||
        !packet["dts"].is_number_integer()) {
      return fail("some of the video's frames have no timestamps");
    }
    source.packets.push_back({packet["pts"].get<std::int64_t>(), packet["dts"].get<std::int64_t>(),
                              packet.value("flags", "").starts_with('K')});
  }
  return source;
}

std::optional<std::string> read_start_of_file(const std::string& path, std::size_t bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(bytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(bytes));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

// Frames a file's first video stream holds, and the hash of its parameter sets.
Result<std::pair<std::int64_t, std::string>> piece_facts(const std::string& path) {
  auto probe = probe_json({"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_data_hash", "MD5",
                           "-show_entries", "stream=nb_read_packets,extradata_hash", "-of", "json", path});
  if (!probe) return fail(probe.error());
  const Json& streams = (*probe)["streams"];
  if (!streams.is_array() || streams.empty()) return fail("no video");
  const std::int64_t count = std::strtoll(streams[0].value("nb_read_packets", "0").c_str(), nullptr, 10);
  return std::pair{count, streams[0].value("extradata_hash", "")};
}

// One frame's duration in `time_base` ticks; nullopt where it is not a whole number.
std::optional<std::int64_t> ticks_in_frame(Rational time_base, Rational rate) {
  const std::int64_t numerator = time_base.den * rate.den;
  const std::int64_t denominator = time_base.num * rate.num;
  if (denominator == 0 || numerator % denominator != 0) return std::nullopt;
  return numerator / denominator;
}

// A join-list entry: the file from its key frame at `inpoint_us` to the
// packet at `outpoint` (none: to the end), lasting `duration_us`.
std::string concat_entry(const std::string& path, std::int64_t inpoint_us, std::optional<std::int64_t> outpoint,
                         Rational time_base, std::int64_t duration_us) {
  std::string entry = concat_file_line(path) + "inpoint " + microseconds_text(inpoint_us) + "\n";
  if (outpoint) entry += "outpoint " + microseconds_text(ticks_to_microseconds(*outpoint, time_base, false)) + "\n";
  return entry + "duration " + microseconds_text(duration_us) + "\n";
}

// Re-encoded frames are kept close to the source: quantisers above this are
// not used, whatever rate factor the source was made with.
constexpr int kReencodeQpMax = 16;

// `scratch` is a folder only this render uses.
SmartStep try_smart(const RenderWork& work, const TempFolder& scratch, const std::stop_token& cancel) {
  const SmartRenderArgs& smart = *work.smart;
  if (!work.output) return fall_back("the render writes no file");
  if (smart.source.find_first_of("\r\n") != std::string::npos) return fall_back("the file's name holds a line break");
  const auto rate = parse_rational(smart.frame_rate);
  if (!rate) return fall_back("the export's frame rate " + smart.frame_rate + " is not a fraction");
  auto probed = probe_source(smart.source);
  if (!probed) return fall_back(probed.error());
  const ProbedSource& source = *probed;
  if (source.attached_picture) return fall_back("the file's first picture stream is a cover image");
  // The join matches streams by their place in each file, and a re-encoded
  // piece holds the picture alone.
  if (source.stream_index != 0) return fall_back("the picture is not the file's first stream");
  if (source.codec != "h264") return fall_back("the video is " + source.codec + "; only H.264 video is copied");
  if (source.field_order != "progressive" && source.field_order != "unknown" && !source.field_order.empty()) {
    return fall_back("the video is interlaced");
  }
  const auto source_rate = parse_rational(source.frame_rate);
  if (!source_rate || source_rate->num != rate->num || source_rate->den != rate->den) {
    return fall_back("the video's frame rate " + source.frame_rate + " is not the export's " + smart.frame_rate);
  }
  const Rational tb = source.time_base;
  const auto frame_ticks_fit = ticks_in_frame(tb, *rate);
  if (!frame_ticks_fit) return fall_back("the frame rate does not fit the video's time base");
  const std::int64_t frame_ticks = *frame_ticks_fit;
  auto frames = analyse_packets(source.packets, frame_ticks);
  if (!frames) return fall_back(frames.error());
  const auto head = read_start_of_file(smart.source, 4 << 20);
  const auto options = head ? find_x264_options(*head) : std::nullopt;
  if (!options) return fall_back("the video was not encoded by x264, so its parameter sets cannot be reproduced");
  auto x264_params = x264_params_from_options(*options, kReencodeQpMax);
  if (!x264_params) return fall_back(x264_params.error());

  // The planner: the exact job's own graph with a stand-in picture that
  // carries each source frame's index at that frame's timestamp (as FFmpeg
  // shifts them by the file's start), so the output says which source frame
  // every output frame shows, repeats included; its sound is the final sound.
  const std::int64_t first_pts = frames->pts.front() + microseconds_to_ticks(-source.start_us, tb);
  const std::string indexes_file = scratch.file("indexes.yuv");
  const std::string sound_file = scratch.file("sound.m4a");
  const std::string pictures_file = scratch.file("pictures.yuv");
  if (auto written = write_text_file(pictures_file, index_pictures(static_cast<std::int64_t>(frames->pts.size())));
      !written) {
    return fall_back("could not write the stand-in pictures: " + written.error());
  }
  const std::string picture_size = std::to_string(kIndexPictureSize) + "x" + std::to_string(kIndexPictureSize);
  const std::vector<std::string> planner = {
      "-hide_banner", "-nostdin", "-y", "-nostats", "-progress", "pipe:1", "-i", smart.source, "-f", "rawvideo",
      "-pix_fmt", "yuv420p", "-s", picture_size, "-framerate", smart.frame_rate, "-i", pictures_file, "-filter_complex",
      index_picture_source(tb, first_pts, frame_ticks, smart.picture_outputs) + ";" + smart.planner_graph,
      "-map", smart.planner_video, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-fps_mode", "cfr", indexes_file, "-map",
      smart.planner_audio, "-c:a", "aac", "-b:a", "192k", sound_file};
  if (auto failed = run_ffmpeg(work, planner, work.total_ms, {0, 30}, cancel)) {
    if (failed->code == "cancelled" || failed->code == "stalled" || cancel.stop_requested()) {
      return {SmartStep::Kind::failed, *failed, ""};
    }
    return fall_back("the sound could not be made: " + failed->message);
  }
  std::ifstream indexes_in(indexes_file, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(indexes_in)), std::istreambuf_iterator<char>());
  const std::vector<std::int64_t> slots = read_frame_indexes(raw);
  if (slots.empty()) return fall_back("the edit shows no frames");
  for (const std::int64_t slot : slots) {
    if (slot < 0 || slot >= static_cast<std::int64_t>(frames->pts.size())) {
      return fall_back("the edit shows a frame the video does not have");
    }
  }
  const std::vector<SmartPiece> pieces = plan_pieces(*frames, slots);
  std::int64_t copied = 0;
  std::int64_t encoded_pieces = 0;
  for (const SmartPiece& piece : pieces) {
    if (piece.copy) {
      copied += piece.frames();
    } else {
      ++encoded_pieces;
    }
  }
  if (copied == 0) return fall_back("no key frame lies inside a kept range");

  // The re-encoded pieces, all in one encoder run (see plan_reencode).
  const ReencodeRun reencode = plan_reencode(*frames, pieces, *rate);
  const std::string encoded_file = scratch.file("reencoded.mp4");
  std::optional<SourceFrames> encoded;
  Rational encoded_tb;
  if (!reencode.stretches.empty()) {
    std::string decode_list = "ffconcat version 1.0\n";
    for (const ReencodeStretch& stretch : reencode.stretches) {
      decode_list += concat_entry(smart.source, ticks_to_microseconds(frames->pts[stretch.key], tb, true),
                                  frames->copy_end_dts[stretch.decode_last], tb,
                                  ticks_to_microseconds((stretch.decode_last - stretch.key + 1) * frame_ticks, tb, true));
    }
    const std::string decode_file = scratch.file("reencode.ffconcat");
    if (auto written = write_text_file(decode_file, decode_list); !written) {
      return fall_back("could not write the list of stretches to re-encode: " + written.error());
    }
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y", "-nostats", "-progress", "pipe:1", "-f", "concat",
                                     "-safe", "0", "-i", decode_file, "-map", "0:v:0", "-an", "-sn", "-dn",
                                     "-filter:v", reencode.filter, "-c:v", "libx264",
                                     // What the source's settings leave open (which partitions
                                     // are searched) at the fastest: it never shows in the
                                     // parameter sets, and the quantiser cap keeps the quality.
                                     "-preset", "ultrafast", "-x264-params", *x264_params,
                                     "-force_key_frames", reencode.key_frames, "-forced-idr", "1"};
    if (!source.pix_fmt.empty()) args.insert(args.end(), {"-pix_fmt", source.pix_fmt});
    for (const auto& [option, value] : source.colour) args.insert(args.end(), {option, value});
    // The source's own time base where MP4 can hold it, so nothing is rounded at the join.
    if (tb.num == 1) args.insert(args.end(), {"-video_track_timescale", std::to_string(tb.den)});
    args.insert(args.end(), {"-r", smart.frame_rate, "-fps_mode", "passthrough", "-frames:v",
                             std::to_string(reencode.frames), "-f", "mp4", encoded_file});
    const auto encode_ms = static_cast<std::uint64_t>(ticks_to_microseconds(reencode.frames * frame_ticks, tb, true) / 1000);
    if (auto failed = run_ffmpeg(work, args, encode_ms, {30, 80}, cancel)) {
      if (failed->code == "cancelled" || failed->code == "stalled" || cancel.stop_requested()) {
        return {SmartStep::Kind::failed, *failed, ""};
      }
      return fall_back("the re-encoded stretches could not be made: " + failed->message);
    }
    // The run splits back into the pieces only if each starts a closed GOP
    // of its own and the parameter sets are the source's.
    auto made = probe_source(encoded_file);
    if (!made) return fall_back("the re-encoded stretches could not be read: " + made.error());
    if (made->extradata_hash != source.extradata_hash || made->extradata_hash.empty()) {
      return fall_back("the re-encoded frames' parameter sets differ from the video's");
    }
    encoded_tb = made->time_base;
    const std::int64_t encoded_ticks = ticks_in_frame(encoded_tb, *rate).value_or(0);
    auto analysed = analyse_packets(made->packets, encoded_ticks);
    if (!analysed) return fall_back("the re-encoded stretches cannot be joined: " + analysed.error());
    if (static_cast<std::int64_t>(analysed->pts.size()) != reencode.frames) {
      return fall_back("the re-encoded stretches hold " + std::to_string(analysed->pts.size()) + " frames instead of " +
                       std::to_string(reencode.frames));
    }
    for (const ReencodeStretch& stretch : reencode.stretches) {
      const std::int64_t last = stretch.output_first + pieces[stretch.piece].frames() - 1;
      if (analysed->gop_length[stretch.output_first] == 0 || !analysed->copy_can_end[last]) {
        return fall_back("a re-encoded stretch does not start with a key frame of its own");
      }
    }
    encoded = std::move(*analysed);
  }

  // The join list. Each piece starts at its first output frame's time,
  // rounded to the microsecond from the exact frame count, so rounding never
  // adds up across pieces.
  std::string list = "ffconcat version 1.0\n";
  std::int64_t output_frames = 0;
  const auto output_us = [&](std::int64_t frame_count) {
    const std::int64_t ticks = static_cast<std::int64_t>(frame_count) * frame_ticks;
    const std::int64_t numerator = ticks * tb.num * 1000000;
    return static_cast<std::int64_t>((numerator + tb.den / 2) / tb.den);
  };
  std::size_t next_stretch = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const SmartPiece& piece = pieces[i];
    const std::int64_t duration = output_us(output_frames + piece.frames()) - output_us(output_frames);
    output_frames += piece.frames();
    if (piece.copy) {
      list += concat_entry(smart.source, ticks_to_microseconds(frames->pts[piece.first], tb, true),
                           frames->copy_end_dts[piece.last], tb, duration);
      continue;
    }
    const std::int64_t first = reencode.stretches[next_stretch++].output_first;
    list += concat_entry(encoded_file, ticks_to_microseconds(encoded->pts[first], encoded_tb, true),
                         encoded->copy_end_dts[first + piece.frames() - 1], encoded_tb, duration);
  }
  const std::string list_file = scratch.file("pieces.ffconcat");
  if (auto written = write_text_file(list_file, list); !written) return fall_back("could not write the join list: " + written.error());
  // -copyts: without it FFmpeg moves every input by its start time, and the
  // join list's start time is that of the first file's earliest stream,
  // which is the sound's (its encoder delay) when the first piece is copied
  // from the source: the picture came out a frame late.
  const std::vector<std::string> join = {"-hide_banner", "-nostdin", "-y", "-nostats", "-progress", "pipe:1",
                                         "-copyts", "-f", "concat", "-safe", "0", "-i", list_file, "-i", sound_file,
                                         "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags", "+faststart",
                                         *work.output};
  if (auto failed = run_ffmpeg(work, join, work.total_ms, {80, 99}, cancel)) {
    if (failed->code == "cancelled" || failed->code == "stalled" || cancel.stop_requested()) {
      return {SmartStep::Kind::failed, *failed, ""};
    }
    return fall_back("the pieces could not be joined: " + failed->message);
  }
  auto joined = piece_facts(*work.output);
  if (!joined || joined->first != static_cast<std::int64_t>(slots.size())) {
    return fall_back("the joined video does not hold the edit's " + std::to_string(slots.size()) + " frames");
  }
  return {SmartStep::Kind::done, {},
          "smart render: copied " + std::to_string(copied) + " of " + std::to_string(slots.size()) +
              " frames, re-encoded " + std::to_string(static_cast<std::int64_t>(slots.size()) - copied) + " in " +
              std::to_string(encoded_pieces) + (encoded_pieces == 1 ? " stretch" : " stretches")};
}

// A smart render, or the fallback job when the edit cannot be copied
// exactly; the log says which, and why.
std::optional<RenderFailure> run_smart(const RenderWork& work, const std::stop_token& cancel) {
  SmartStep step;
  if (auto scratch = TempFolder::create("quarlo-smart")) {
    step = try_smart(work, *scratch, cancel);
  } else {
    step = fall_back("no temporary folder could be made: " + scratch.error());
  }
  RenderState& state = *work.state;
  if (step.kind == SmartStep::Kind::failed) return step.failure;
  if (step.kind == SmartStep::Kind::done) {
    state.set_log({step.note});
    return std::nullopt;
  }
  auto failure = run_ffmpeg(work, work.args, work.total_ms, {state.percent(), 100}, cancel);
  std::vector<std::string> log = state.log();
  log.insert(log.begin(), "smart render not used: " + step.note + "; re-encoded instead");
  state.set_log(std::move(log));
  return failure;
}

// quarlo-look-stage beside the program, or in lib/quarlo/ where the package
// installs the program's helpers; nullopt when neither holds it.
std::optional<std::string> look_stage_program() {
  const auto dir = own_executable_dir();
  if (!dir) return std::nullopt;
  for (const std::string& candidate : helper_program_candidates(*dir, "quarlo-look-stage")) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Ends an upstream child of a graded run: its own exit status when it has
// already ended, else it is killed (its reader is gone, or the run is over).
std::optional<ExitStatus> end_upstream(ChildProcess& child) {
  if (auto ended = child.wait_for(std::chrono::milliseconds(0)); ended && *ended) return **ended;
  (void)child.kill_and_wait();
  return std::nullopt;
}

// The fast job with its graded picture made outside FFmpeg's filters: a
// decoding FFmpeg writes raw frames into a pipe, quarlo-look-stage grades
// them through the look's YUV table into a second pipe, and the encoding
// FFmpeg reads that as pipe:0. Pipes rather than named files: a child that
// dies closes its end, so no other child can wait forever to open one.
// Progress, stalls and cancel are the encoder's; the decoder and the stage
// go when it ends (it may end before they have written everything, once
// its trims have what they need).
std::optional<RenderFailure> run_staged(const RenderWork& work, const std::string& stage_program,
                                        const std::stop_token& cancel) {
  const LookStageArgs& staged = *work.look_stage;
  int decoded[2];
  int graded[2];
  if (::pipe2(decoded, O_CLOEXEC) != 0) return failure("failed", "could not make a pipe: " + os_error_text(errno));
  UniqueFd decoded_read(decoded[0]);
  UniqueFd decoded_write(decoded[1]);
  if (::pipe2(graded, O_CLOEXEC) != 0) return failure("failed", "could not make a pipe: " + os_error_text(errno));
  UniqueFd graded_read(graded[0]);
  UniqueFd graded_write(graded[1]);

  std::vector<std::string> decoder_args = staged.decoder;
  decoder_args.emplace_back("pipe:1");
  SpawnOptions decoder_options{Stdio::Null, Stdio::Descriptor, Stdio::Null};
  decoder_options.out_fd = decoded_write.get();
  auto decoder = spawn_process(locate_tool("ffmpeg"), decoder_args, decoder_options);
  if (!decoder) return failure("ffmpeg_missing", "ffmpeg failed to start: " + decoder.error() + ". Is FFmpeg installed?");
  decoded_write.reset();
  SpawnOptions stage_options{Stdio::Descriptor, Stdio::Descriptor, Stdio::Null};
  stage_options.in_fd = decoded_read.get();
  stage_options.out_fd = graded_write.get();
  auto stage = spawn_process(stage_program, staged.stage, stage_options);
  if (!stage) {
    (void)decoder->kill_and_wait();
    return failure("failed", "the look stage failed to start: " + stage.error());
  }
  decoded_read.reset();
  graded_write.reset();

  auto encoded = run_ffmpeg(work, staged.args, work.total_ms, {}, cancel, graded_read.get());
  graded_read.reset();
  const auto stage_status = end_upstream(*stage);
  const auto decoder_status = end_upstream(*decoder);
  // The stage tells a reader that went away (the encoder ended first) by
  // the code 3; any other failure of its own is the render's. A stage that
  // saw its input end while the decoder failed lost its frames there.
  static constexpr std::string_view kOwnCauses[] = {"cancelled", "stalled", "disk_full", "not_writable", "ffmpeg_missing"};
  if (encoded) {
    for (std::string_view code : kOwnCauses) {
      if (encoded->code == code) return encoded;
    }
  }
  constexpr int kStageReaderGone = 3;
  if (stage_status && !stage_status->success() && !(stage_status->exited && stage_status->code == kStageReaderGone)) {
    return failure("failed", "render failed (the look stage exited " + stage_status->describe() + ")");
  }
  if (stage_status && stage_status->success() && decoder_status && !decoder_status->success()) {
    return failure("ffmpeg_failed", "render failed (the decoding ffmpeg exited " + decoder_status->describe() + ")");
  }
  return encoded;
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
    // Without the look stage installed, the job's own graph grades the picture.
    const auto stage_program = work.look_stage ? look_stage_program() : std::nullopt;
    if (work.smart) message = run_smart(work, cancel);
    else if (stage_program) message = run_staged(work, *stage_program, cancel);
    else message = run_ffmpeg(work, work.args, work.total_ms, {}, cancel);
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

Result<Json> start_render(RenderState& render, EventSink& events, RenderArgs args) {
  auto work = std::make_shared<RenderWork>();
  if (!args.args.empty() && args.args.back() != "-" && !writes_nothing(args.args)) work->target = args.args.back();
  work->total_ms = args.total_ms;
  work->smart = std::move(args.smart);
  work->srt_content = std::move(args.srt_content);
  work->state = &render;
  work->events = &events;

  // Runs only when no render is running, so a refused call writes nothing.
  auto prepare = [&]() -> Result<Unit> {
    if (args.ass_path && args.ass_content) {
      // The page may only name a subtitle file this program handed out for
      // the purpose: any other path would let it overwrite any file.
      if (!is_private_subtitle_path(*args.ass_path)) {
        return fail("bad_path", "could not write captions: " + *args.ass_path + " is not a path from subtitle_temp_path");
      }
      auto written = write_text_file(*args.ass_path, *args.ass_content);
      if (!written) return fail(write_failure_code(written.failure(), "save_failed"), "could not write captions: " + written.error());
      work->private_ass = *args.ass_path;
    }
    if (work->target) {
      if (contains(args.args, "-n") && identify_file(*work->target)) {
        return fail("save_failed", "could not save the video: " + os_error_text(EEXIST));
      }
      auto hidden = hidden_file_beside(*work->target);
      if (!hidden) {
        if (work->private_ass) ::unlink(work->private_ass->c_str());
        return fail(write_failure_code(hidden.failure(), "save_failed"), "could not save the video: " + hidden.error());
      }
      work->output = *hidden;
      args.args.back() = *hidden;
      if (args.look_stage) args.look_stage->args.back() = *hidden;
    }
    work->args = with_runner_flags(std::move(args.args));
    if (args.look_stage) {
      args.look_stage->args = with_runner_flags(std::move(args.look_stage->args));
      work->look_stage = std::move(args.look_stage);
    }
    render.set_percent(0);
    render.set_log({});
    return Unit{};
  };
  auto started =
      render.start(prepare, [work](const std::stop_token& cancel) { run_render_worker(*work, cancel); });
  if (!started) {
    remove_file(work->output);
    return started.failure();
  }
  return Json(nullptr);
}

Result<Json> cancel_render(RenderState& render) {
  render.cancel();
  return Json(nullptr);
}

Result<Json> render_progress(const RenderState& render) { return Json(render.percent()); }

Result<Json> render_log(const RenderState& render) { return Json(render.log()); }

Result<Json> subtitle_temp_path() {
  auto path = fresh_private_subtitle_path();
  if (!path) return fail(write_failure_code(path.failure(), "temp_failed"), "could not create a private temporary folder: " + path.error());
  return Json(*path);
}

}  // namespace quarlo
