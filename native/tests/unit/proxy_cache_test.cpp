// The player proxies' folder: keying by path, size and modification time,
// the size limit with least-recently-used removal, clearing, and the
// FFmpeg arguments that make a proxy.
#include "preview/proxy_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "preview/proxy.hpp"

namespace quarlo {
namespace {

namespace fs = std::filesystem;

// Each test gets its own mkdtemp root, removed in TearDown. The proxies folder lies two levels
// below that root and is not created here, so the cache itself must make it.
class ProxyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarlo-proxy-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ + "/cache/proxies";  // made on first use
  }
  void TearDown() override { fs::remove_all(root_); }

  // A proxy of `bytes` bytes for `source`, as if FFmpeg had written it, last
  // used `age_sec` seconds ago.
  std::string put(const ProxyCache& cache, const SourceStamp& source, std::size_t bytes, int age_sec = 0) {
    // This follows the write order the cache expects: take an unfinished path, write the bytes,
    // admit the file under the source's key, then back-date it to stage the use order.
    auto unfinished = cache.unfinished(source);
    EXPECT_TRUE(unfinished.ok()) << unfinished.error();
    std::ofstream(unfinished->path, std::ios::binary) << std::string(bytes, 'p');
    auto admitted = cache.admit(unfinished->path, source);
    EXPECT_TRUE(admitted.ok()) << admitted.error();
    set_age(*admitted, age_sec);
    return *admitted;
  }

  // Back-dating the write time is how these tests set which proxy counts as least recently used.
  static void set_age(const std::string& file, int age_sec) {
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age_sec);
    fs::last_write_time(file, when);
  }

  // Sorted, so the comparison does not depend on directory order.
  static std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::string folder_;
};

TEST_F(ProxyCacheTest, KeyedByPathSizeAndModificationTime) {
  // 1 << 20 is a 1 MiB limit, large enough that nothing is evicted in this test.
  const ProxyCache cache(folder_, 1 << 20);
  const SourceStamp clip{"/videos/clip.mp4", 1000, 111};
  const std::string name = fs::path(cache.proxy_path(clip)).filename().string();
  EXPECT_EQ(name.rfind("proxy-", 0), 0u) << name;
  EXPECT_EQ(fs::path(cache.proxy_path(clip)).parent_path().string(), folder_);
  EXPECT_EQ(cache.proxy_path(clip), cache.proxy_path(SourceStamp{"/videos/clip.mp4", 1000, 111}));
  // Changing any one of path, size or modification time must give a different proxy path.
  for (const SourceStamp& other : {SourceStamp{"/videos/clip2.mp4", 1000, 111}, SourceStamp{"/videos/clip.mp4", 1001, 111},
                                   SourceStamp{"/videos/clip.mp4", 1000, 112}}) {
    EXPECT_NE(cache.proxy_path(other), cache.proxy_path(clip)) << other.path << " " << other.size << " " << other.modified_ns;
  }

  EXPECT_EQ(cache.find(clip), std::nullopt);
  const std::string made = put(cache, clip, 10);
  EXPECT_EQ(made, cache.proxy_path(clip));
  EXPECT_EQ(cache.find(clip), made);
  EXPECT_EQ(cache.find(SourceStamp{"/videos/clip2.mp4", 1000, 111}), std::nullopt);
}

TEST_F(ProxyCacheTest, AChangedSourceNoLongerFindsItsProxyAndTheOldOneGoes) {
  const std::string source = root_ + "/clip.mp4";
  std::ofstream(source) << "first take";
  // stamp_source reads size and modification time from the real file.
  auto before = stamp_source(source);
  ASSERT_TRUE(before.ok()) << before.error();
  const ProxyCache cache(folder_, 1 << 20);
  const std::string old_proxy = put(cache, *before, 10);
  const std::string other = put(cache, SourceStamp{root_ + "/other.mp4", 5, 5}, 10);

  std::ofstream(source) << "a longer second take";
  auto after = stamp_source(source);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(after->size, before->size);
  // By the time the new stamp has been looked up, the proxy of the file's earlier stamp is gone,
  // while the other path's proxy is still there.
  EXPECT_EQ(cache.find(*after), std::nullopt);
  EXPECT_FALSE(fs::exists(old_proxy)) << "a proxy of the file's earlier state stays";
  EXPECT_TRUE(fs::exists(other)) << "another file's proxy went too";

  // Same size, only the time changed: still a new key.
  const std::string second = put(cache, *after, 10);
  // UTIME_OMIT leaves the access time as it is. The modification time moves to a whole second 60 s
  // later, so the size stays while modified_ns changes.
  const timespec times[2] = {{0, UTIME_OMIT}, {after->modified_ns / 1'000'000'000 + 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  auto touched = stamp_source(source);
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(touched->size, after->size);
  EXPECT_EQ(cache.find(*touched), std::nullopt);
  EXPECT_FALSE(fs::exists(second));

  EXPECT_FALSE(stamp_source(root_ + "/missing.mp4").ok());
  // A directory is refused with its own error.
  EXPECT_EQ(stamp_source(root_).error(), "not a regular file");
}

TEST_F(ProxyCacheTest, OverTheLimitTheLeastRecentlyUsedGoFirst) {
  // The limit is 250 bytes, so two 100-byte proxies (200) fit and a third forces one out.
  const ProxyCache cache(folder_, 250);
  const SourceStamp a{"/v/a.mp4", 1, 1}, b{"/v/b.mp4", 1, 1}, c{"/v/c.mp4", 1, 1}, d{"/v/d.mp4", 1, 1};
  // The ages of 400 s and 300 s make a older than b until find refreshes a.
  put(cache, a, 100, 400);
  put(cache, b, 100, 300);
  EXPECT_EQ(cache.usage(), 200u);
  // Using a makes it the most recent; b is now the oldest.
  ASSERT_TRUE(cache.find(a));
  put(cache, c, 100, 0);
  EXPECT_FALSE(cache.find(b)) << "the least recently used proxy stays";
  EXPECT_TRUE(fs::exists(cache.proxy_path(a)));
  EXPECT_TRUE(fs::exists(cache.proxy_path(c)));
  // usage sums the sizes of the remaining proxies, a and c: 200.
  EXPECT_EQ(cache.usage(), 200u);

  // A proxy in use (playing now) is kept even when it is the oldest; the
  // new one is kept even when it alone is over the limit.
  set_age(cache.proxy_path(a), 900);
  auto unfinished = cache.unfinished(d);
  ASSERT_TRUE(unfinished.ok());
  std::ofstream(unfinished->path, std::ios::binary) << std::string(300, 'p');
  const std::string playing = cache.proxy_path(a);
  // The callback marks files in use. Admitting 300 bytes next to a's 100 goes over 250, so c is
  // removed, a stays because it is in use, and d stays though alone it exceeds the limit.
  ASSERT_TRUE(cache.admit(unfinished->path, d, [&](const std::string& file) { return file == playing; }).ok());
  EXPECT_TRUE(fs::exists(playing));
  EXPECT_TRUE(fs::exists(cache.proxy_path(d)));
  EXPECT_FALSE(fs::exists(cache.proxy_path(c)));
}

TEST_F(ProxyCacheTest, ClearRemovesAllButWhatIsBeingWritten) {
  const ProxyCache cache(folder_, 1 << 20);
  put(cache, SourceStamp{"/v/a.mp4", 1, 1}, 100);
  put(cache, SourceStamp{"/v/b.mp4", 1, 1}, 50);
  auto writing = cache.unfinished(SourceStamp{"/v/c.mp4", 1, 1});
  auto left_over = cache.unfinished(SourceStamp{"/v/d.mp4", 1, 1});
  ASSERT_TRUE(writing.ok() && left_over.ok());
  std::ofstream(left_over->path) << "xyz";
  left_over->lock.reset();  // its writer ended
  std::ofstream(folder_ + "/notes.txt") << "not ours";

  // The file this run writes is named; one another run writes is known by its lock.
  const std::string writing_name = fs::path(writing->path).filename().string();
  // 153 = 100 + 50 + the 3 bytes of the unfinished file whose lock was released. The file named by
  // the callback and the unrelated notes.txt stay.
  EXPECT_EQ(cache.clear([&](const std::string& file) { return file == writing->path; }), 153u);
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"notes.txt", writing_name}));
  // Without the callback, the file still being written stays, since its writer still holds the
  // lock.
  EXPECT_EQ(cache.clear(), 0u);
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"notes.txt", writing_name}));
  EXPECT_EQ(cache.usage(), 0u);
  // Clearing a folder that was never created removes nothing and reports 0.
  EXPECT_EQ(ProxyCache(root_ + "/never-made", 1).clear(), 0u);
}

TEST_F(ProxyCacheTest, UnfinishedFilesAreNeverTakenForProxiesAndLeftOversGo) {
  const ProxyCache cache(folder_, 1 << 20);
  const SourceStamp clip{"/v/a.mp4", 1, 1};
  auto writing = cache.unfinished(clip);
  auto crashed = cache.unfinished(clip);
  ASSERT_TRUE(writing.ok() && crashed.ok());
  // Two writers of the same clip get distinct unfinished paths.
  EXPECT_NE(writing->path, crashed->path);
  // The folder the cache creates is open to its owner only.
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(cache.find(clip), std::nullopt);
  // A run killed while writing lets go of its lock; a live one, however old its file, keeps it.
  crashed->lock.reset();
  // Aging the live file by two days shows that age alone does not get a locked file removed.
  set_age(writing->path, 2 * 24 * 3600);
  cache.trim();
  EXPECT_TRUE(fs::exists(writing->path)) << "a file a live run is writing went";
  EXPECT_FALSE(fs::exists(crashed->path)) << "a killed run's half-written file stayed";
  EXPECT_EQ(cache.find(clip), std::nullopt);
}

TEST(ProxyFfmpegArgs, AllIntraSmallCopyWithTheSoundCopiedOrEncoded) {
  const ProxyRecipe recipe{540, {"-c:v", "libx264", "-g", "1"}};
  const std::vector<std::string> expected_head = {
      "-hide_banner", "-nostdin", "-v", "error", "-nostats", "-progress", "pipe:1", "-y", "-skip_loop_filter", "all",
      "-i", "file:/v/a:b.mp4", "-map", "0:V:0", "-map", "0:a:0?", "-sn", "-dn", "-map_metadata", "-1",
      "-vsync", "passthrough", "-vf",
      "scale=w='if(gt(iw,ih),-2,min(540,trunc(iw/2)*2))':h='if(gt(iw,ih),min(540,trunc(ih/2)*2),-2)':flags=fast_bilinear",
      "-c:v", "libx264", "-g", "1"};
  const std::vector<std::string> tail = {"-movflags", "+faststart", "-f", "mp4", "file:/c/p.mp4"};
  auto with = [&](std::vector<std::string> audio) {
    std::vector<std::string> all = expected_head;
    all.insert(all.end(), audio.begin(), audio.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // With the flag true the sound is copied; false encodes it to AAC at 128k. For a 1920x1080
  // source the scale gives w=-2 and h=min(540,1080)=540.
  EXPECT_EQ(proxy_ffmpeg_args("/v/a:b.mp4", "/c/p.mp4", true, recipe), with({"-c:a", "copy"}));
  EXPECT_EQ(proxy_ffmpeg_args("/v/a:b.mp4", "/c/p.mp4", false, recipe), with({"-c:a", "aac", "-b:a", "128k"}));
  // The chosen recipe makes every frame a key frame.
  const auto& chosen = proxy_recipe().video_codec_args;
  // -g 1 means every frame is a key frame.
  const auto gop = std::find(chosen.begin(), chosen.end(), "-g");
  ASSERT_NE(gop, chosen.end());
  EXPECT_EQ(*(gop + 1), "1");
}

TEST(ProxyCacheDir, FromXdgCacheHomeElseHome) {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // The saved values are restored at the end so that later tests see the original environment.
  const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(proxy_cache_dir(), "/x/cache/quarlo/proxies");
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_CACHE_HOME is ignored and HOME/.cache is used instead; with neither set there
  // is no folder.
  EXPECT_EQ(proxy_cache_dir(), "/home/u/.cache/quarlo/proxies");
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(proxy_cache_dir(), std::nullopt);
  if (xdg) ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quarlo
