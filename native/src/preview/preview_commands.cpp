// media_thumbnails and media_waveform.
#include "preview/preview_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "base/tool_lookup.hpp"
#include "ffmpeg/known_media.hpp"
#include "ffmpeg/media_limits.hpp"
#include "ffmpeg/media_text.hpp"
#include "ffmpeg/render_files.hpp"
#include "preview/preview_data.hpp"
#include "preview/proxy.hpp"

namespace quarlo {

namespace {

std::string read_error(const std::string& path, const std::string& reason) {
  return "could not read " + path + ": " + reason;
}

// ffmpeg reads "file:" names literally, whatever characters they hold.
std::string file_url(const std::string& path) { return "file:" + path; }

double number_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return std::strtod(it->get_ref<const std::string&>().c_str(), nullptr);
  return 0;
}

struct StreamFacts {
  bool has_video = false;  // a moving picture, not cover art
  bool has_audio = false;
  // The picture's index among the video streams: a cover picture may come first.
  int video_stream = 0;
  bool has_cover = false;  // an attached picture (a music file's cover art)
  double video_duration_sec = 0;
  double start_sec = 0;
  // False for MPEG transport and program streams: their timestamps wrap and
  // jump, so seeking by time can land nowhere.
  bool seekable = true;
};

bool is_mpeg_stream(const std::string& format_names) {
  std::size_t from = 0;
  while (from <= format_names.size()) {
    const std::size_t comma = std::min(format_names.find(',', from), format_names.size());
    const std::string_view name(format_names.data() + from, comma - from);
    if (name == "mpegts" || name == "mpeg") return true;
    from = comma + 1;
  }
  return false;
}

StreamFacts facts_from_probe(const Json& probe) {
  StreamFacts facts;
  const Json format = probe.value("format", Json::object());
  if (format.is_object()) {
    facts.start_sec = number_field(format, "start_time");
    facts.seekable = !is_mpeg_stream(format.value("format_name", ""));
  }
  const double format_duration = format.is_object() ? number_field(format, "duration") : 0;
  const Json streams = probe.value("streams", Json::array());
  if (streams.is_array()) {
    int video_streams = 0;
    for (const Json& stream : streams) {
      if (!stream.is_object()) continue;
      const std::string type = stream.value("codec_type", "");
      if (type == "audio") facts.has_audio = true;
      if (type != "video" || facts.has_video) continue;
      const int index = video_streams++;
      const Json disposition = stream.value("disposition", Json::object());
      if (disposition.is_object() && disposition.value("attached_pic", 0) == 1) {
        facts.has_cover = true;
        continue;
      }
      facts.has_video = true;
      facts.video_stream = index;
      facts.video_duration_sec = number_field(stream, "duration");
    }
  }
  if (facts.video_duration_sec <= 0) facts.video_duration_sec = format_duration;
  return facts;
}

// The import's probe when there was one; a rendered file is probed here.
Result<StreamFacts> probe_streams(const std::string& path) {
  if (const auto probe_text = known_media().probe_of(path)) {
    const Json probe = Json::parse(*probe_text, nullptr, false);
    if (probe.is_object()) return facts_from_probe(probe);
  }
  const std::vector<std::string> args = {
      "-v", "error", "-print_format", "json", "-show_entries",
      "format=duration,start_time,format_name:stream=codec_type,duration:stream_disposition=attached_pic",
      file_url(path)};
  auto run = run_and_capture(locate_tool("ffprobe"), args, {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!run) return fail("ffmpeg_missing", "ffprobe failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) {
    const std::string reason = ffmpeg_reason(run->err, path);
    return fail("unreadable", read_error(path, reason.empty() ? "ffprobe exited with " + run->status.describe() : reason));
  }
  const Json probe = Json::parse(run->out, nullptr, false);
  if (!probe.is_object()) return fail("unreadable", read_error(path, "ffprobe answered no JSON"));
  return facts_from_probe(probe);
}

std::string ffmpeg_failure(const std::string& path, const CapturedRun& run) {
  const std::string reason = ffmpeg_reason(run.err, path);
  return read_error(path, reason.empty() ? "ffmpeg exited with " + run.status.describe() : reason);
}

Result<CapturedRun> run_thumbnail_ffmpeg(const ThumbnailArgs& args, int video_stream,
                                         const std::vector<double>& seek_points, bool quick_reopen) {
  const auto list_text = concat_list(args.path, seek_points, quick_reopen);
  if (!list_text) return fail("bad_path", read_error(args.path, "the name holds a line break"));
  auto folder = TempFolder::create("quarlo-list");
  const std::string list = folder ? folder->file("pictures.ffconcat") : std::string();
  auto written = folder ? write_text_file(list, *list_text) : Result<Unit>(folder.failure());
  if (!written) {
    return fail(write_failure_code(written.failure(), "temp_failed"), "could not write a temporary file: " + written.error());
  }

  const std::string height = std::to_string(args.height);
  // The concat reader opens the file once per picture at the key frame at
  // or before its time; decoding only key frames makes each entry one
  // picture, whatever the distance between key frames. FFmpeg turns the
  // picture upright itself; "dar" then carries the pixel shape. Pictures
  // are numbered 0, 1, 2… in 1/25 s steps, in the encoder's time base too,
  // since their own times repeat from entry to entry.
  const std::string filters = "settb=1/25,setpts=N,scale=w='max(2,trunc(" + height + "*dar/2)*2)':h=" + height +
                              ",setsar=1";
  // The concat reader drops the streams' dispositions, so a cover picture
  // stored first is told apart by its index, not by "V".
  const std::string video_map = "0:v:" + std::to_string(video_stream);
  const std::vector<std::string> ffmpeg_args = {
      "-v", "error", "-nostdin", "-threads", "1", "-skip_frame", "nokey", "-f", "concat", "-safe", "0",
      "-protocol_whitelist", "file", "-i", list, "-map", video_map, "-an", "-sn", "-dn", "-vsync",
      "passthrough", "-vf", filters, "-enc_time_base", "1/25", "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "5", "-"};
  auto run = run_and_capture(locate_tool("ffmpeg"), ffmpeg_args, {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!run) return fail("ffmpeg_missing", "ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  return run;
}

// The times of the key frames of a file's picture, in order, from the first.
Result<std::vector<double>> key_frame_times(const std::string& path, int video_stream) {
  const std::vector<std::string> args = {"-v", "error", "-select_streams", "v:" + std::to_string(video_stream),
                                         "-skip_frame", "nokey", "-show_entries", "frame=best_effort_timestamp_time",
                                         "-of", "csv=p=0", file_url(path)};
  auto run = run_and_capture(locate_tool("ffprobe"), args, {Stdio::Null, Stdio::Pipe, Stdio::Pipe}, CaptureOptions({}, kProbeLimit * 4));
  if (!run) return fail("ffprobe failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) return fail(read_error(path, "ffprobe exited with " + run->status.describe()));
  std::vector<double> times;
  std::size_t from = 0;
  while (from < run->out.size()) {
    const std::size_t end = std::min(run->out.find('\n', from), run->out.size());
    const std::string_view line(run->out.data() + from, end - from);
    double value = 0;
    const auto parsed = std::from_chars(line.data(), line.data() + line.size(), value);
    // A frame without a time keeps its place in the count with the time before it.
    if (parsed.ec == std::errc() && std::isfinite(value)) {
      times.push_back(value);
    } else if (!line.empty() && line != ",") {
      times.push_back(times.empty() ? 0 : times.back());
    }
    from = end + 1;
  }
  if (!times.empty()) {
    const double first = times.front();
    for (double& time : times) time -= first;
  }
  return times;
}

// Thumbnails of a file that cannot be sought in: its key frames are listed in
// one pass and those nearest each slice's centre decoded in a second, both in
// file order, so a timestamp wrap or jump cannot lose them. Answers one
// picture per centre.
Result<std::vector<std::string>> thumbnails_in_order(const ThumbnailArgs& args, int video_stream,
                                                     const std::vector<double>& centres) {
  auto times = key_frame_times(args.path, video_stream);
  if (!times) return fail(times.error());
  if (times->empty()) return fail(read_error(args.path, "no picture could be decoded"));
  // For each centre, the last key frame at or before it.
  std::vector<std::size_t> chosen;
  for (double centre : centres) {
    const auto after = std::upper_bound(times->begin(), times->end(), centre);
    chosen.push_back(after == times->begin() ? 0 : static_cast<std::size_t>(after - times->begin() - 1));
  }
  std::vector<std::size_t> wanted = chosen;
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::string select;
  for (std::size_t index : wanted) select += (select.empty() ? "" : "+") + ("eq(n\\," + std::to_string(index) + ")");
  const std::string height = std::to_string(args.height);
  const std::vector<std::string> ffmpeg_args = {
      "-v", "error", "-nostdin", "-threads", "1", "-skip_frame", "nokey", "-i", file_url(args.path), "-map",
      "0:v:" + std::to_string(video_stream), "-an", "-sn", "-dn", "-vsync", "passthrough", "-vf",
      "select='" + select + "',scale=w='max(2,trunc(" + height + "*dar/2)*2)':h=" + height + ",setsar=1", "-f",
      "image2pipe", "-c:v", "mjpeg", "-q:v", "5", "-"};
  auto run = run_and_capture(locate_tool("ffmpeg"), ffmpeg_args, {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!run) return fail("ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) return fail(ffmpeg_failure(args.path, *run));
  const auto pictures = split_jpeg_stream(run->out);
  if (pictures.empty()) return fail(read_error(args.path, "no picture could be decoded"));
  std::vector<std::string> answer;
  for (std::size_t index : chosen) {
    const auto position = static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), index) - wanted.begin());
    answer.emplace_back(pictures[std::min(position, pictures.size() - 1)]);
  }
  return answer;
}

// A sound file's cover picture at the asked height, shown upright and square-pixelled like the thumbnails.
Result<std::string> cover_picture(const ThumbnailArgs& args) {
  const std::string height = std::to_string(args.height);
  const std::vector<std::string> ffmpeg_args = {
      "-v", "error", "-nostdin", "-i", file_url(args.path), "-map", "0:v:0", "-an", "-sn", "-dn", "-frames:v", "1",
      "-vf", "scale=w='max(2,trunc(" + height + "*dar/2)*2)':h=" + height + ",setsar=1", "-f", "image2pipe", "-c:v",
      "mjpeg", "-q:v", "3", "-"};
  auto run = run_and_capture(locate_tool("ffmpeg"), ffmpeg_args, {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!run) return fail("ffmpeg_missing", "ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) return fail("unreadable", ffmpeg_failure(args.path, *run));
  const auto pictures = split_jpeg_stream(run->out);
  if (pictures.empty()) return fail("unreadable", read_error(args.path, "no picture could be decoded"));
  return std::string(pictures.front());
}

double seconds_of(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// Milliseconds as FFmpeg reads a time: "12.345".
std::string ms_as_seconds_text(std::uint64_t ms) {
  std::string fraction = std::to_string(ms % 1000);
  return std::to_string(ms / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

template <typename PictureOf>
Json thumbnails_answer(const std::vector<double>& centres, PictureOf picture_of) {
  Json answer = Json::array();
  for (std::size_t i = 0; i < centres.size(); ++i) {
    answer.push_back(Json{{"timeSec", std::round(centres[i] * 1000.0) / 1000.0},
                          {"dataUrl", "data:image/jpeg;base64," + encode_base64(picture_of(i))}});
  }
  return answer;
}

}  // namespace

Result<Json> media_thumbnails(const ThumbnailArgs& original) {
  if (!known_media().is_known(original.path)) return fail("not_imported", not_imported_error(original.path));
  auto facts = probe_streams(original.path);
  if (!facts) return facts.failure();
  if (!facts->has_video) {
    // A sound file renders over its cover (or a dark frame): the cover is its one picture.
    if (!facts->has_cover) return Json::array();
    auto cover = cover_picture(original);
    if (!cover) return cover.failure();
    return Json::array({Json{{"timeSec", 0.0}, {"dataUrl", "data:image/jpeg;base64," + encode_base64(*cover)}}});
  }
  // The player's proxy, once made, has every frame as a key frame: each
  // picture is then the frame at its slice's centre, decoded small. Its
  // times start at 0 whatever the original's first time was.
  ThumbnailArgs args = original;
  if (auto proxy = ready_proxy_of(original.path)) {
    args.path = std::move(*proxy);
    facts->start_sec = 0;
  }

  // A zoomed timeline asks for the stretch it shows: the slices then divide that stretch.
  const std::vector<double> centres =
      args.span ? slice_centres_between(facts->video_duration_sec, seconds_of(args.span->from_ms.value_or(0)),
                                        args.span->to_ms ? seconds_of(*args.span->to_ms) : facts->video_duration_sec,
                                        args.count)
                : slice_centres(facts->video_duration_sec, args.count);
  if (centres.empty()) return Json::array();
  if (!facts->seekable && args.path == original.path) {
    auto pictures = thumbnails_in_order(args, facts->video_stream, centres);
    if (!pictures) return fail(pictures.error());
    return thumbnails_answer(centres, [&](std::size_t i) { return std::string_view((*pictures)[i]); });
  }
  std::vector<double> seek_points;
  seek_points.reserve(centres.size());
  for (double centre : centres) seek_points.push_back(facts->start_sec + centre);
  auto run = run_thumbnail_ffmpeg(args, facts->video_stream, seek_points, true);
  // The quick re-opening relies on every entry finding its streams from the
  // file's header; a format that needs more probing gets a second, slower try.
  if (run && (!run->status.success() || split_jpeg_stream(run->out).size() < seek_points.size())) {
    auto slow = run_thumbnail_ffmpeg(args, facts->video_stream, seek_points, false);
    if (slow && slow->status.success()) run = std::move(slow);
  }
  if (!run) return run.failure();
  if (!run->status.success()) return fail("unreadable", ffmpeg_failure(args.path, *run));
  const auto pictures = split_jpeg_stream(run->out);
  if (pictures.empty()) return fail("unreadable", read_error(args.path, "no picture could be decoded"));

  // An entry past the last key frame may bring no picture: the last one stands in.
  return thumbnails_answer(centres, [&](std::size_t i) { return pictures[std::min(i, pictures.size() - 1)]; });
}

Result<Json> media_waveform(const WaveformArgs& args) {
  if (!known_media().is_known(args.path)) return fail("not_imported", not_imported_error(args.path));
  auto facts = probe_streams(args.path);
  if (!facts) return facts.failure();
  if (!facts->has_audio) return Json::array();

  // 16-bit samples, every channel kept: mixing channels down could hide a
  // peak that only one channel has.
  std::vector<std::string> ffmpeg_args = {"-v", "error", "-nostdin"};
  if (args.span) {
    // Only the stretch a zoomed timeline shows: its buckets divide that stretch.
    const std::uint64_t from_ms = args.span->from_ms.value_or(0);
    if (args.span->to_ms && *args.span->to_ms <= from_ms) return Json::array();
    ffmpeg_args.insert(ffmpeg_args.end(), {"-ss", ms_as_seconds_text(from_ms)});
    if (args.span->to_ms) ffmpeg_args.insert(ffmpeg_args.end(), {"-t", ms_as_seconds_text(*args.span->to_ms - from_ms)});
  }
  ffmpeg_args.insert(ffmpeg_args.end(), {"-i", file_url(args.path), "-map", "0:a:0", "-vn", "-sn", "-dn", "-f", "s16le",
                                         "-c:a", "pcm_s16le", "-"});
  PeakLevels levels;
  std::string carry;  // an odd byte left between reads
  std::vector<float> samples;
  auto on_output = [&](std::string_view bytes) {
    std::string_view data = bytes;
    std::string joined;
    if (!carry.empty()) {
      joined = carry;
      joined.append(bytes);
      data = joined;
      carry.clear();
    }
    const std::size_t count = data.size() / 2;
    samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto low = static_cast<unsigned char>(data[2 * i]);
      const auto high = static_cast<unsigned char>(data[2 * i + 1]);
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
      samples[i] = static_cast<float>(value) / 32768.0f;
    }
    levels.feed(samples.data(), count);
    if (data.size() % 2 != 0) carry.assign(1, data.back());
  };
  // The samples are handed over as they arrive, so a long soundtrack never
  // sits in memory whole.
  CaptureOptions streaming;
  streaming.on_output = [&](std::string_view bytes) {
    on_output(bytes);
    return true;
  };
  streaming.err_limit = 65536;
  auto run = run_and_capture(locate_tool("ffmpeg"), ffmpeg_args, {Stdio::Null, Stdio::Pipe, Stdio::Pipe}, streaming);
  if (!run) return fail("ffmpeg_missing", "ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) return fail("unreadable", ffmpeg_failure(args.path, *run));
  Json answer = Json::array();
  for (double level : levels.buckets(args.buckets)) answer.push_back(level);
  return answer;
}

}  // namespace quarlo
