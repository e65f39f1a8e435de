// One serving process per data folder, its instance record, its version on
// /health, and ending by itself once the desktop program's lease goes stale.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util.hpp"

// The process's environment, handed to posix_spawn so that each started server inherits the test
// runner's variables.
extern char** environ;

namespace localcloud {
namespace {

using Clock = std::chrono::steady_clock;

// Builds argv from the server binary followed by `extra`. The argv pointers point into `args`'
// strings, so `args` has to stay alive until posix_spawn returns. If the spawn fails, the EXPECT
// records it and the pid returned stays 0.
pid_t start_cloud(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {QUARLO_LOCALCLOUD_BIN};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Its output goes to /dev/null: a leftover instance must not hold the test runner's pipe open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn, unlike posix_spawnp, does no PATH search, so argv[0] must be a usable path to the
  // binary.
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code once the process ends within `limit`; none if it is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // A process killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
    // 137. This keeps signal deaths apart from ordinary exit codes below 128. Once waitpid has
    // reaped the child it cannot be waited for again, which is why tests call forget afterwards.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

nlohmann::json read_record(const std::filesystem::path& dir) {
  std::ifstream in(dir / "localcloud.lock");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing without exceptions turns a missing or half-written record into a discarded value, not
  // a throw, so callers can test is_object and keep polling.
  return nlohmann::json::parse(text, nullptr, false);
}

// Each test gets its own fresh data folder. `started_` lists every process that TearDown must
// still kill and reap.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium is initialised before anything else runs; a negative result means initialisation
    // failed.
    ASSERT_GE(sodium_init(), 0);
    dir_ = std::filesystem::temp_directory_path() / ("localcloud-instance-" + random_hex(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Only pids still listed are killed. Processes already reaped by wait_exit are removed first,
    // so their pid numbers, which may since have been reused, are never signalled.
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  pid_t serve(std::vector<std::string> extra = {}) {
    // The port and folder go in front of the caller's extras. Port 0 lets the server choose a free
    // port, which it then reports in its record.
    extra.insert(extra.begin(), {"--port", "0", "--data-dir", dir_.string()});
    const pid_t pid = start_cloud(extra);
    started_.push_back(pid);
    return pid;
  }
  // Waits for the record naming `pid` and answers its port.
  int wait_for_record(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const auto record = read_record(dir_);
      // Matching the pid skips a record left by some other process. A record with no port answers
      // 0, which callers treat as failure.
      if (record.is_object() && record.value("pid", 0L) == pid) return record.value("port", 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no instance record for " << pid;
    return 0;
  }
  void forget(pid_t pid) { std::erase(started_, pid); }

  std::filesystem::path dir_;
  std::vector<pid_t> started_;
};

TEST_F(Instance, RecordsItsPortAndAnswersItsVersionAndASecondOneForTheSameFolderStepsAside) {
  const pid_t first = serve();
  const int port = wait_for_record(first);
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  const auto health = client.Get("/health");
  ASSERT_TRUE(health);
  const auto body = nlohmann::json::parse(health->body);
  EXPECT_EQ(body["service"], "quarlo-localcloud");
  EXPECT_FALSE(body["version"].get<std::string>().empty());
  // The version on /health must match the version written in the record.
  EXPECT_EQ(read_record(dir_)["version"], body["version"]);

  const pid_t second = serve();
  // The second instance must end by itself within 20 s rather than serve the same folder.
  const auto second_code = wait_exit(second, std::chrono::seconds(20));
  ASSERT_TRUE(second_code) << "a second instance serves the same data folder";
  forget(second);
  EXPECT_EQ(second_code, 75);
  EXPECT_EQ(read_record(dir_)["pid"], first) << "the record still names the serving process";
  // The first instance keeps answering after the second has ended.
  EXPECT_TRUE(client.Get("/health"));
}

TEST_F(Instance, AFixedPortThatIsTakenEndsWithItsOwnCode) {
  // Another program listening, as plainly as most do.
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 on loopback takes a free port, and getsockname below reads back which one it
  // was.
  ASSERT_EQ(bind(blocker, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const pid_t pid = start_cloud({"--port", std::to_string(ntohs(address.sin_port)), "--data-dir", dir_.string()});
  started_.push_back(pid);
  const auto code = wait_exit(pid, std::chrono::seconds(20));
  // The blocker is closed only after the wait, so the port stays taken for the server's whole
  // startup.
  close(blocker);
  ASSERT_TRUE(code) << "it started on a port another program listens on";
  forget(pid);
  EXPECT_EQ(code, 69);
}

// Whether a touched lease keeps it serving is decided by LeaseIdleness
// (tested with times given by hand); here the program itself ends.
TEST_F(Instance, EndsByItselfOnceTheLeaseGoesStale) {
  // The lease is written once and never touched again, so with a short idle limit it goes stale
  // and the server should end with code 0.
  std::ofstream(dir_ / "desktop.lease").put('\n');
  const pid_t pid = serve({"--idle-exit", "1"});
  ASSERT_GT(wait_for_record(pid), 0);
  const auto code = wait_exit(pid, std::chrono::seconds(60));
  ASSERT_TRUE(code) << "still running with a stale lease";
  forget(pid);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace localcloud
