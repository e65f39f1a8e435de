// media_proxy, clear_proxies: making, finding and clearing player proxies.
#include "preview/proxy.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/process.hpp"
#include "base/tool_lookup.hpp"
#include "ffmpeg/known_media.hpp"
#include "ffmpeg/media_text.hpp"
#include "preview/media_server.hpp"
#include "preview/preview_data.hpp"
#include "preview/proxy_cache.hpp"

namespace quarlo {

namespace {

// Proxies of 540 lines take roughly 40 to 90 MB a minute of footage: this
// keeps an afternoon's worth of imports.
constexpr std::uint64_t kCacheLimitBytes = 4ULL << 30;
// The proxy is made at a lower priority than renders and the window.
constexpr int kProxyNiceness = 10;

struct ProxyJobs {
  std::mutex making;  // one proxy at a time: each one already keeps every core busy
  std::mutex mutex;   // guards the fields below
  std::map<std::string, std::string> ready;  // source -> its proxy, made or found this run
  std::set<std::string> writing;             // the unfinished file FFmpeg writes
  std::uint64_t clears = 0;                  // a proxy begun before a clear is not kept
  std::atomic<bool> cancel{false};

  bool in_use(const std::string& file) {
    std::lock_guard lock(mutex);
    if (writing.count(file) != 0) return true;
    for (const auto& [source, proxy] : ready) {
      if (proxy == file) return true;
    }
    return false;
  }
};

ProxyJobs& jobs() {
  // Never destroyed: a command worker may still be making a proxy at exit.
  static auto* state = new ProxyJobs();
  return *state;
}

void send(EventSink& events, const std::string& path, int percent) {
  try {
    events.emit("proxy-progress", Json{{"path", path}, {"percent", percent}});
  } catch (...) {
    // The page may be gone; the proxy is still finished and kept.
  }
}

struct SourceFacts {
  bool has_video = false;
  bool copy_audio = false;
  std::uint64_t duration_ms = 0;
};

// From the import's probe: whether there is a picture to proxy, whether
// the sound can be copied as it is, and the length for progress.
SourceFacts facts_of(const std::string& path) {
  SourceFacts facts;
  const auto text = known_media().probe_of(path);
  if (!text) return facts;
  const Json probe = Json::parse(*text, nullptr, false);
  if (!probe.is_object()) return facts;
  const Json format = probe.value("format", Json::object());
  if (format.is_object()) {
    const Json duration = format.value("duration", Json());
    double seconds = 0;
    if (duration.is_string()) seconds = std::strtod(duration.get_ref<const std::string&>().c_str(), nullptr);
    if (duration.is_number()) seconds = duration.get<double>();
    if (seconds > 0 && seconds < 1e9) facts.duration_ms = static_cast<std::uint64_t>(seconds * 1000.0);
  }
  const Json streams = probe.value("streams", Json::array());
  if (!streams.is_array()) return facts;
  bool seen_audio = false;
  for (const Json& stream : streams) {
    if (!stream.is_object()) continue;
    const std::string type = stream.value("codec_type", "");
    if (type == "video") {
      const Json disposition = stream.value("disposition", Json::object());
      const bool cover_art = disposition.is_object() && disposition.value("attached_pic", 0) == 1;
      if (!cover_art) facts.has_video = true;
    } else if (type == "audio" && !seen_audio) {
      seen_audio = true;
      const std::string codec = stream.value("codec_name", "");
      facts.copy_audio = codec == "aac" || codec == "mp3";
    }
  }
  return facts;
}

std::string proxy_error(const std::string& path, const std::string& reason) {
  return "could not make the player's copy of " + path + ": " + reason;
}

Result<Json> url_of_proxy(const std::string& source, const std::string& proxy) {
  {
    std::lock_guard lock(jobs().mutex);
    jobs().ready[source] = proxy;
  }
  known_media().remember_proxy(proxy);
  return media_url(proxy);
}

}  // namespace

const ProxyRecipe& proxy_recipe() {
  static const ProxyRecipe recipe{
      540,
      {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "fastdecode", "-g", "1", "-crf", "23", "-pix_fmt",
       "yuv420p"},
  };
  return recipe;
}

std::vector<std::string> proxy_ffmpeg_args(const std::string& source, const std::string& output, bool copy_audio,
                                           const ProxyRecipe& recipe) {
  const std::string side = std::to_string(recipe.max_height);
  // The shorter side becomes at most `max_height` (so a portrait phone clip
  // is as sharp as a landscape one); -2 keeps the shape with an even length.
  // Fast bilinear scaling costs a tenth less of the whole job than the
  // default bicubic, and the difference does not show at this size.
  const std::string scale = "scale=w='if(gt(iw,ih),-2,min(" + side + ",trunc(iw/2)*2))':h='if(gt(iw,ih),min(" + side +
                            ",trunc(ih/2)*2),-2)':flags=fast_bilinear";
  std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-v", "error", "-nostats", "-progress", "pipe:1", "-y",
      // Decoding without the loop filter costs a third less; the proxy is
      // only looked at, small, and every render reads the original.
      "-skip_loop_filter", "all", "-i", "file:" + source,
      "-map", "0:V:0", "-map", "0:a:0?", "-sn", "-dn", "-map_metadata", "-1",
      // Every source frame keeps its own time, so a frame step in the proxy
      // is a frame step in the original.
      "-vsync", "passthrough", "-vf", scale};
  args.insert(args.end(), recipe.video_codec_args.begin(), recipe.video_codec_args.end());
  if (copy_audio) {
    args.insert(args.end(), {"-c:a", "copy"});
  } else {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", "file:" + output});
  return args;
}

Result<Json> media_proxy(EventSink& events, const std::string& path) {
  if (!known_media().is_known(path)) return fail("not_imported", not_imported_error(path));
  const SourceFacts facts = facts_of(path);
  // Sound alone seeks at once: the original plays as it is.
  if (!facts.has_video) return media_url(path);
  auto stamp = stamp_source(path);
  if (!stamp) return fail("read_failed", "could not read " + path + ": " + stamp.error());
  const auto folder = proxy_cache_dir();
  if (!folder) return fail("no_folder", proxy_error(path, "neither XDG_CACHE_HOME nor HOME names a folder for the cache"));
  const ProxyCache cache(*folder, kCacheLimitBytes);

  // A proxy already made answers at once, even while another is being made.
  if (const auto found = cache.find(*stamp)) return url_of_proxy(path, *found);
  ProxyJobs& state = jobs();
  std::lock_guard making(state.making);
  if (const auto found = cache.find(*stamp)) return url_of_proxy(path, *found);

  // What a run that was killed while making a proxy left goes first.
  const auto in_use = [&](const std::string& file) { return state.in_use(file); };
  cache.trim(std::nullopt, in_use);
  std::uint64_t clears_at_start = 0;
  auto writing = cache.unfinished(*stamp);
  if (!writing) return fail("proxy_failed", proxy_error(path, writing.error()));
  const std::string& unfinished = writing->path;
  {
    std::lock_guard lock(state.mutex);
    state.writing.insert(unfinished);
    clears_at_start = state.clears;
    state.cancel = false;
  }
  auto done_writing = [&] {
    std::lock_guard lock(state.mutex);
    state.writing.erase(unfinished);
  };

  send(events, path, 0);
  LineAssembler lines;
  ProgressTracker progress(facts.duration_ms > 0 ? facts.duration_ms : 1);
  CaptureOptions options;
  options.cancel = &state.cancel;
  options.err_limit = 65536;
  options.on_output = [&](std::string_view bytes) {
    lines.feed(bytes, [&](std::string_view line) {
      if (const auto percent = progress.on_line(line); percent && *percent < 100 && facts.duration_ms > 0) {
        send(events, path, *percent);
      }
      return true;
    });
    return true;
  };
  // Made in the background: a render the user waits for comes first.
  SpawnOptions spawn{Stdio::Null, Stdio::Pipe, Stdio::Pipe};
  spawn.niceness = kProxyNiceness;
  auto run = run_and_capture(locate_tool("ffmpeg"), proxy_ffmpeg_args(path, unfinished, facts.copy_audio), spawn,
                             options);
  done_writing();
  const auto give_up = [&](const std::string& reason) -> Result<Json> {
    ::unlink(unfinished.c_str());
    return fail("proxy_failed", proxy_error(path, reason));
  };
  if (!run) return give_up("ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (run->cancelled) return give_up("the proxies were cleared");
  if (!run->status.success()) {
    const std::string reason = ffmpeg_reason(run->err, path);
    return give_up(reason.empty() ? "ffmpeg exited with " + run->status.describe() : reason);
  }
  {
    std::lock_guard lock(state.mutex);
    if (state.clears != clears_at_start) {
      ::unlink(unfinished.c_str());
      return fail("cancelled", proxy_error(path, "the proxies were cleared"));
    }
  }
  auto admitted = cache.admit(unfinished, *stamp, in_use);
  if (!admitted) return fail("proxy_failed", proxy_error(path, admitted.error()));
  send(events, path, 100);
  return url_of_proxy(path, *admitted);
}

Result<Json> clear_proxies() {
  ProxyJobs& state = jobs();
  const auto folder = proxy_cache_dir();
  {
    std::lock_guard lock(state.mutex);
    state.cancel = true;
    state.clears += 1;
    state.ready.clear();
  }
  if (!folder) return Json(0);
  // The file being written is left to its job, which removes it as it stops.
  const ProxyCache cache(*folder, kCacheLimitBytes);
  const std::uint64_t freed = cache.clear([&](const std::string& file) { return state.in_use(file); });
  return Json(freed);
}

std::optional<std::string> ready_proxy_of(const std::string& source) {
  std::lock_guard lock(jobs().mutex);
  const auto it = jobs().ready.find(source);
  if (it == jobs().ready.end() || ::access(it->second.c_str(), R_OK) != 0) return std::nullopt;
  return it->second;
}

}  // namespace quarlo
