// media_proxy and clear_proxies through quarlo-cmd with the real FFmpeg: the
// proxy of a generated clip has every frame as a key frame, the source's
// length and frame count, 540 lines, and is served to the player; a second
// call finds it in the cache; clearing removes it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media_support.hpp"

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
  return files;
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

}  // namespace
}  // namespace quarlo
