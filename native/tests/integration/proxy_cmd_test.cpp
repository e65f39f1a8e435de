// media_proxy and clear_proxies through quarlo-cmd with the real FFmpeg: the
// proxy of a generated clip has every frame as a key frame, the source's
// length and frame count, 540 lines, and is served to the player; a second
// call finds it in the cache; clearing removes it. A proxy begun for a clip
// the user has left still finishes before the next one is made, and a run
// killed while making one leaves no FFmpeg behind and nothing the next run
// takes for a proxy.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg/media_commands.hpp"
#include "media_support.hpp"
#include "preview/proxy.hpp"

namespace quarlo {
namespace {

using testing::generate_clip;
using testing::ScratchDir;


Json probe(const std::string& path, const std::vector<std::string>& what) {
  std::vector<std::string> args = {"-v", "error", "-print_format", "json"};
  args.insert(args.end(), what.begin(), what.end());
  args.push_back(path);
  auto run = run_and_capture(locate_tool("ffprobe"), args, {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error());
  return run.ok() ? Json::parse(run->out, nullptr, false) : Json();
}

std::vector<std::string> proxies_in(const std::string& folder) {
  std::vector<std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The names in `folder` that start with `prefix`.
std::vector<std::string> named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& file : proxies_in(folder)) {
    const std::string name = std::filesystem::path(file).filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Processes whose command line names `text` (an FFmpeg writing into a folder).
std::vector<int> processes_naming(const std::string& text) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A clip whose proxy takes a few seconds to make: 10 s of 1280×720 at 30 fps with sound.
void generate_longer_clip(const std::string& path, const std::string& pattern) {
  generate_clip({"-f", "lavfi", "-i", pattern + "=size=1280x720:rate=30:duration=10", "-f", "lavfi", "-i",
                 "sine=frequency=330:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-c:a",
                 "aac", "-shortest", path});
}

TEST(ProxyCommands, MakesAnAllIntraProxyOnceAndClearsIt) {
  ScratchDir dir;
  const std::string clip = dir.file("clip.mp4");
  // 3 s of 1280×720 at 10 fps, a key frame every 2 s, with AAC sound.
  generate_clip({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=10:duration=3", "-f", "lavfi", "-i",
                 "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "20", "-c:a", "aac",
                 "-shortest", clip});
  const std::string folder = dir.file("cache/quarlo/proxies");
  testing::ReplySession session({{"XDG_CACHE_HOME", dir.file("cache")}});

  EXPECT_EQ(session.call("media_proxy", {{"path", clip}}).value("error", ""), "not an imported file: " + clip);
  ASSERT_TRUE(session.call("import_media", {{"path", clip}}).contains("reply"));

  const Json made = session.call("media_proxy", {{"path", clip}});
  ASSERT_TRUE(made.contains("reply")) << made.dump();
  const std::string url = made["reply"].get<std::string>();
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  std::vector<int> percents;
  for (const Json& event : session.events) {
    ASSERT_EQ(event["event"], "proxy-progress");
    EXPECT_EQ(event["payload"]["path"], clip);
    percents.push_back(event["payload"]["percent"].get<int>());
  }
  ASSERT_GE(percents.size(), 2u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

  const auto files = proxies_in(folder);
  ASSERT_EQ(files.size(), 1u);
  const std::string proxy = files.front();
  const std::uint64_t proxy_bytes = std::filesystem::file_size(proxy);
  const Json streams = probe(proxy, {"-show_entries", "stream=codec_type,codec_name,width,height,nb_frames"});
  ASSERT_EQ(streams["streams"].size(), 2u) << streams.dump();
  for (const Json& stream : streams["streams"]) {
    if (stream["codec_type"] == "video") {
      EXPECT_EQ(stream["height"], 540);
      EXPECT_EQ(stream["width"], 960);
      EXPECT_EQ(stream["nb_frames"], "30");
    } else {
      EXPECT_EQ(stream["codec_name"], "aac");  // copied
    }
  }
  const Json packets = probe(proxy, {"-select_streams", "v:0", "-show_entries", "packet=flags"});
  ASSERT_EQ(packets["packets"].size(), 30u);
  for (const Json& packet : packets["packets"]) {
    EXPECT_EQ(packet["flags"].get<std::string>().substr(0, 1), "K") << "a frame that is not a key frame";
  }
  const double proxy_sec = std::stod(probe(proxy, {"-show_entries", "format=duration"})["format"]["duration"].get<std::string>());
  const double clip_sec = std::stod(probe(clip, {"-show_entries", "format=duration"})["format"]["duration"].get<std::string>());
  EXPECT_NEAR(proxy_sec, clip_sec, 0.05);

  // The player gets it over the loopback listener.
  const auto after_scheme = url.substr(std::string("http://").size());
  httplib::Client client("127.0.0.1", std::stoi(after_scheme.substr(after_scheme.find(':') + 1)));
  const auto served = client.Get(after_scheme.substr(after_scheme.find('/')));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body.size(), proxy_bytes);

  // Asked again (a second import of the same file): found, not made again.
  const Json again = session.call("media_proxy", {{"path", clip}});
  EXPECT_EQ(again.value("reply", ""), url);
  EXPECT_TRUE(session.events.empty()) << session.events.size() << " progress events for a cached proxy";

  // The filmstrip still answers (now from the proxy).
  const Json thumbnails = session.call("media_thumbnails", {{"path", clip}, {"count", 3}, {"height", 36}});
  ASSERT_TRUE(thumbnails.contains("reply")) << thumbnails.dump();
  EXPECT_EQ(thumbnails["reply"].size(), 3u);

  const Json cleared = session.call("clear_proxies", Json());
  EXPECT_EQ(cleared.value("reply", std::uint64_t{0}), proxy_bytes);
  EXPECT_TRUE(proxies_in(folder).empty());
  const Json thumbnails_after = session.call("media_thumbnails", {{"path", clip}, {"count", 3}, {"height", 36}});
  EXPECT_TRUE(thumbnails_after.contains("reply")) << "the filmstrip kept reading a cleared proxy";
}

// The user imports clip A, then moves on to clip B while A's proxy is being
// made: A's still finishes (coming back to A, or importing it again, finds
// it at once), then B's is made; both are whole, nothing half-written stays.
TEST(ProxyCommands, AProxyForAClipNoLongerShownFinishesThenTheShownOneIsMade) {
  ScratchDir dir;
  const std::string a = dir.file("a.mp4");
  const std::string b = dir.file("b.mp4");
  generate_longer_clip(a, "testsrc2");
  generate_longer_clip(b, "smptehdbars");
  const testing::CacheHome home(dir.file("cache"));
  const std::string folder = dir.file("cache/quarlo/proxies");
  ASSERT_TRUE(import_media(a).ok());
  ASSERT_TRUE(import_media(b).ok());

  testing::RecordingSink events;
  Result<Json> made_a = fail("not run");
  std::thread making_a([&] { made_a = media_proxy(events, a); });
  ASSERT_TRUE(events.wait_for_event("proxy-progress"));
  // The player now shows B and asks for its proxy.
  const Result<Json> made_b = media_proxy(events, b);
  making_a.join();
  ASSERT_TRUE(made_a.ok()) << made_a.error();
  ASSERT_TRUE(made_b.ok()) << made_b.error();
  EXPECT_NE(made_a->get<std::string>(), made_b->get<std::string>());

  // A's progress reached 100 before B's began.
  std::vector<std::string> order;
  for (const auto& event : events.events()) {
    const std::string path = event.payload["path"].get<std::string>();
    const int percent = event.payload["percent"].get<int>();
    if (percent == 0 || percent == 100) order.push_back(path.substr(path.size() - 5) + " " + std::to_string(percent));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a.mp4 0", "a.mp4 100", "b.mp4 0", "b.mp4 100"}));
  EXPECT_EQ(named(folder, "proxy-").size(), 2u);
  EXPECT_TRUE(named(folder, "unfinished-").empty());
  for (const std::string& source : {a, b}) {
    const auto proxy = ready_proxy_of(source);
    ASSERT_TRUE(proxy.has_value()) << source;
    const Json format = probe(*proxy, {"-show_entries", "format=duration"});
    EXPECT_NEAR(std::stod(format["format"]["duration"].get<std::string>()), 10.0, 0.1) << source;
  }
  // Shown again: found, not made again.
  events.clear();
  const Result<Json> again = media_proxy(events, a);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *made_a);
  EXPECT_TRUE(events.events().empty());
}

// The program is killed (a crash, the session ends) while a proxy is made:
// its FFmpeg goes with it, the half-written file is never taken for a proxy,
// and the next run makes a whole one and removes the left-over.
TEST(ProxyCommands, AKilledRunLeavesNoFfmpegAndTheNextRunMakesAWholeProxy) {
  ScratchDir dir;
  const std::string clip = dir.file("clip.mp4");
  generate_longer_clip(clip, "testsrc2");
  const std::string folder = dir.file("cache/quarlo/proxies");
  const testing::EnvironmentChanges cache_home{{"XDG_CACHE_HOME", dir.file("cache")}};
  {
    auto cmd = testing::start_quarlo_cmd(cache_home);
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    FILE* to_cmd = ::fdopen(cmd->in().release(), "w");
    FILE* from_cmd = ::fdopen(cmd->out().release(), "r");
    ASSERT_TRUE(to_cmd != nullptr && from_cmd != nullptr);
    for (const char* command : {"import_media", "media_proxy"}) {
      std::fputs((Json{{"command", command}, {"args", {{"path", clip}}}}.dump() + "\n").c_str(), to_cmd);
    }
    std::fflush(to_cmd);
    // Killed once FFmpeg has written part of the proxy.
    bool under_way = false;
    char line[65536];
    while (!under_way && std::fgets(line, sizeof line, from_cmd) != nullptr) {
      const Json message = Json::parse(line, nullptr, false);
      under_way = message.is_object() && message.value("event", "") == "proxy-progress" &&
                  message["payload"].value("percent", 0) > 0;
    }
    ASSERT_TRUE(under_way) << "no progress before the end of quarlo-cmd's output";
    ASSERT_FALSE(processes_naming(folder).empty()) << "no FFmpeg writes into the cache";
    ASSERT_TRUE(cmd->kill_and_wait().ok());
    std::fclose(to_cmd);
    std::fclose(from_cmd);
  }
  // The kernel ends the FFmpeg it had started.
  for (int i = 0; i < 100 && !processes_naming(folder).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(processes_naming(folder).empty()) << "FFmpeg outlived the program that started it";
  EXPECT_TRUE(named(folder, "proxy-").empty()) << "a half-written proxy was admitted";
  EXPECT_EQ(named(folder, "unfinished-").size(), 1u);

  testing::ReplySession next(cache_home);
  ASSERT_TRUE(next.call("import_media", {{"path", clip}}).contains("reply"));
  const Json made = next.call("media_proxy", {{"path", clip}});
  ASSERT_TRUE(made.contains("reply")) << made.dump();
  ASSERT_EQ(named(folder, "proxy-").size(), 1u);
  EXPECT_TRUE(named(folder, "unfinished-").empty()) << "the killed run's file stayed";
  const Json packets = probe(folder + "/" + named(folder, "proxy-").front(), {"-select_streams", "v:0", "-count_packets",
                                                                               "-show_entries", "stream=nb_read_packets"});
  EXPECT_EQ(packets["streams"][0]["nb_read_packets"], "300");
}

}  // namespace
}  // namespace quarlo
