// The real program under abuse: files it leaves readable by others, a kill
// -9 in the middle of writes, a stop while long work runs, and an upload
// that decompresses into hours of sound.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "spawn.hpp"
#include "store.hpp"
#include "util.hpp"

namespace localcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Binds to port 0 on loopback so the kernel picks an unused port, then reads back which one it
// chose.
int free_port() {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);
  return ntohs(address.sin_port);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Peak and current resident memory of a process, in KiB.
std::pair<long, long> memory_kib(pid_t pid) {
  // VmHWM is the peak resident size and VmRSS the current one; stol skips the spaces after the
  // six-character label and stops at the "kB" unit.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long peak = 0, now = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
  }
  return {peak, now};
}

// quarlo-localcloud started as a child of the test on a data folder.
class RunningCloud {
 public:
  // The child execs the built binary with --port and --data-dir and exits 127 only when exec
  // fails. The parent polls /health every 50 ms for up to 15 s, then reads the public key from the
  // data folder.
  explicit RunningCloud(std::filesystem::path data) : data_(std::move(data)), port_(free_port()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      ::execl(QUARLO_LOCALCLOUD_BIN, QUARLO_LOCALCLOUD_BIN, "--port", port.c_str(), "--data-dir", data_.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = client().Get("/health");
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(50ms);
    }
    key_ = read_text(data_ / "public-key");
  }
  // SIGKILL here means a failed assertion never leaves the program running after the test.
  ~RunningCloud() { stop(SIGKILL); }
  RunningCloud(const RunningCloud&) = delete;
  RunningCloud& operator=(const RunningCloud&) = delete;

  // Sends the signal and waits (up to `wait`) for the program to end; its exit status, or nothing.
  std::optional<int> stop(int signal, std::chrono::milliseconds wait = 10s) {
    // pid_ is zero once reaped, so a second stop, such as the destructor's, does nothing.
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    const auto until = std::chrono::steady_clock::now() + wait;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return std::nullopt;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2, 0);
    // A long read timeout leaves room for slow analysis and transcription answers.
    c.set_read_timeout(120, 0);
    return c;
  }
  httplib::Headers key_headers(const std::string& bearer = {}) const {
    // With no bearer, the public key doubles as the bearer token.
    return {{"apikey", key_}, {"Authorization", "Bearer " + (bearer.empty() ? key_ : bearer)}};
  }
  std::string sign_up(const std::string& email) {
    auto r = client().Post("/auth/v1/signup", key_headers(), json{{"email", email}, {"password", "secret-pass"}}.dump(),
                           "application/json");
    EXPECT_TRUE(r && r->status == 200);
    // A failed request gives an empty token after EXPECT_TRUE has recorded the failure, so the
    // test carries on.
    return r ? json::parse(r->body)["access_token"].get<std::string>() : std::string();
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path data_;
  int port_;
  pid_t pid_ = 0;
  std::string key_;
};

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // random_hex draws from libsodium, so initialisation must succeed before the folder is named.
    ASSERT_GE(sodium_init(), 0);
    dir_ = std::filesystem::temp_directory_path() / ("localcloud-real-" + random_hex(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("QUARLO_FFPROBE");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(RealProgram, DatabaseJournalAndSecretsAreOwnerOnlyWhateverTheFolderMode) {
  const auto shared = dir_ / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  // A database left readable by an older version is narrowed too.
  std::ofstream(shared / "localcloud.sqlite3").close();
  ::chmod((shared / "localcloud.sqlite3").c_str(), 0644);
  {
    RunningCloud cloud(shared);
    // Signing up makes the program write, so the -wal and -shm files exist to be checked.
    cloud.sign_up("modes@example.com");
    for (const char* name : {"localcloud.sqlite3", "localcloud.sqlite3-wal", "localcloud.sqlite3-shm", "jwt-secret",
                             "public-key"}) {
      struct stat st {};
      ASSERT_EQ(::stat((shared / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600) << name;
    }
  }
  // The same without the program's own umask: the store alone keeps them private.
  const auto library = dir_ / "library";
  std::filesystem::create_directories(library);
  ::chmod(library.c_str(), 0755);
  // Opened in the test's own process, under the test's umask rather than the program's.
  auto store = Store::open((library / "db.sqlite3").string());
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store.value()->create_user("a@example.com", "hash", "{}"));
  for (const char* name : {"db.sqlite3", "db.sqlite3-wal", "db.sqlite3-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((library / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600) << name;
  }
}

TEST_F(RealProgram, AKillDuringAnInsertBurstLeavesWholeRequestsAndASoundDatabase) {
  const auto data = dir_ / "data";
  constexpr int kRows = 40;
  {
    RunningCloud cloud(data);
    const std::string token = cloud.sign_up("burst@example.com");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        auto c = cloud.client();
        // A short timeout lets each writer notice the dead program quickly; its first failed Post
        // ends its loop.
        c.set_read_timeout(2, 0);
        for (int batch = 0; !stop; ++batch) {
          json rows = json::array();
          for (int i = 0; i < kRows; ++i)
            rows.push_back({{"name", "w" + std::to_string(w) + "-b" + std::to_string(batch) + "-" + std::to_string(i)}});
          if (!c.Post("/rest/v1/projects", cloud.key_headers(token), rows.dump(), "application/json")) break;
        }
      });
    std::this_thread::sleep_for(1500ms);
    // The kill comes before stop is set, so requests are still in flight when the program dies.
    cloud.stop(SIGKILL);
    stop = true;
    for (auto& t : writers) t.join();
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((data / "localcloud.sqlite3").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, Store::DbCloser> db(raw);
  std::string integrity;
  sqlite3_exec(
      db.get(), "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "";
        return 0;
      },
      &integrity, nullptr);
  // A sound database answers integrity_check with a single row reading "ok".
  EXPECT_EQ(integrity, "ok");
  std::map<std::string, int> batches;
  sqlite3_exec(
      db.get(), "SELECT name FROM projects",
      [](void* out, int, char** values, char**) {
        const std::string name = values[0];
        (*static_cast<std::map<std::string, int>*>(out))[name.substr(0, name.rfind('-'))]++;
        return 0;
      },
      &batches, nullptr);
  EXPECT_FALSE(batches.empty());
  // Every request that left any row must have left all 40: a partly stored batch shows as a
  // smaller count.
  for (const auto& [batch, rows] : batches) EXPECT_EQ(rows, kRows) << batch;
  // And the program starts again on what was left.
  RunningCloud again(data);
  auto health = again.client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(RealProgram, StopsPromptlyWhileLongWorkRunsAndLeavesNoChild) {
  const auto script = dir_ / "sleeper";
  // The script writes its own process id, then becomes sleep 120 through exec, so the recorded id
  // is the sleeping process.
  std::ofstream(script) << "#!/bin/sh\necho $$ > \"" << (dir_ / "sleeper.pid").string() << "\"\nexec sleep 120\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::setenv("QUARLO_FFPROBE", script.c_str(), 1);
  std::ofstream(dir_ / "clip.mp4") << "not really a video";
  RunningCloud cloud(dir_ / "data");
  const std::string token = cloud.sign_up("stop@example.com");
  auto plan = std::async(std::launch::async, [&] {
    return cloud.client().Post("/api/prompt/plan", httplib::Headers{{"Authorization", "Bearer " + token}},
                               json{{"command", "zoom in"}, {"mediaId", (dir_ / "clip.mp4").string()}}.dump(),
                               "application/json");
  });
  pid_t child = 0;
  // Waits up to 250 × 20 ms = 5 s for the program to start the script.
  for (int i = 0; i < 250 && child == 0; ++i) {
    std::ifstream(dir_ / "sleeper.pid") >> child;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(child, 0);
  // SIGTERM must end the program within the default 10 s, and by a normal exit rather than a
  // signal.
  const auto status = cloud.stop(SIGTERM);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program";
  EXPECT_TRUE(WIFEXITED(*status));
  plan.wait();
  // Signal 0 only tests whether the process exists; ESRCH means the sleeper is gone with the
  // program.
  EXPECT_TRUE(::kill(child, 0) != 0 && errno == ESRCH);
}

TEST_F(RealProgram, ACompressedHoursLongUploadIsRefusedWithoutHoldingItsSound) {
  // 3 hours of silence: 2 MB of FLAC, 345 MB once decoded to 16 kHz samples.
  const auto bomb = dir_ / "silence.flac";
  auto made = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "anullsrc=r=16000:cl=mono", "-t", "10800", "-c:a", "flac", bomb.string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  RunningCloud cloud(dir_ / "data");
  const std::string token = cloud.sign_up("bomb@example.com");
  const long resident_before = memory_kib(cloud.pid()).second;
  httplib::MultipartFormDataItems form = {{"audio", read_text(bomb), "audio.flac", "audio/flac"},
                                          {"mediaId", "/home/someone/clip.mp4", "", ""}};
  auto answer = cloud.client().Post("/api/transcribe", httplib::Headers{{"Authorization", "Bearer " + token}}, form);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 422);
  EXPECT_EQ(json::parse(answer->body)["message"],
            "The recording is longer than 2 hours, the longest that can be transcribed offline.");
  const long peak_after = memory_kib(cloud.pid()).first;
  // Peak resident memory may grow by under 100 × 1024 KiB = 100 MiB over the resident size before
  // the upload, far below the decoded sound, so the length must be refused while streaming.
  EXPECT_LT(peak_after - resident_before, 100 * 1024)
      << "peak grew from " << resident_before << " KiB to " << peak_after << " KiB";
}

}  // namespace
}  // namespace localcloud
