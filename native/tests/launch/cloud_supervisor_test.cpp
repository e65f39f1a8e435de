// The local cloud dies, or a stranger takes its port: the real host and the
// real quarlo-localcloud, supervised. The program starts it again (on the
// same port when it is free) and never takes a stranger for its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include "launch/cloud_supervisor.hpp"
#include "launch/instance_proof.hpp"

namespace quarlo::launch {
namespace {

using namespace std::chrono_literals;

class Supervised : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quarlo-supervised-" + std::to_string(std::random_device{}()));
    request_.program_candidates = {QUARLO_LOCALCLOUD_PROGRAM};
    request_.data_dir = (dir_ / "data").string();
    request_.version = QUARLO_VERSION;
    request_.idle_exit_seconds = 0;
  }
  void TearDown() override {
    // Whatever instance is left holds the folder: end it.
    const auto host = posix_local_cloud_host();
    if (const auto look = host->look(request_.data_dir); look.running) (void)host->stop(look.running->pid);
    std::filesystem::remove_all(dir_);
  }

  LocalCloudReady open() {
    const auto host = posix_local_cloud_host();
    auto opened = open_local_cloud(*host, request_);
    EXPECT_TRUE(std::holds_alternative<LocalCloudReady>(opened));
    return std::get<LocalCloudReady>(opened);
  }

  void kill_instance() {
    const auto host = posix_local_cloud_host();
    const auto look = host->look(request_.data_dir);
    ASSERT_TRUE(look.running);
    ::kill(static_cast<pid_t>(look.running->pid), SIGKILL);
    // Gone once the folder's lock is free.
    for (int i = 0; i < 100 && host->look(request_.data_dir).running; ++i) std::this_thread::sleep_for(50ms);
  }

  std::filesystem::path dir_;
  LocalCloudRequest request_;
};

nlohmann::json wait_until_ready(CloudSupervisor& supervisor, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  nlohmann::json answer;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = supervisor.check_now();
    if (answer["state"] == "ready") return answer;
    std::this_thread::sleep_for(100ms);
  }
  return answer;
}

TEST_F(Supervised, AnInstanceThatDiedIsStartedAgainOnItsPort) {
  const LocalCloudReady first = open();
  CloudSupervisor supervisor(posix_local_cloud_host(), request_, first, {500ms, 100ms, 2000ms});
  EXPECT_EQ(supervisor.check_now()["state"], "ready");
  kill_instance();
  EXPECT_EQ(supervisor.check_now()["state"], "reconnecting");
  const auto again = wait_until_ready(supervisor, 15s);
  ASSERT_EQ(again["state"], "ready") << again;
  EXPECT_EQ(again["port"], first.port) << "the page's addresses stay valid";
  EXPECT_EQ(again["serviceBaseUrl"], first.config.service_base_url);
}

// Answers /health as the local cloud does, but knows no secret; records
// every request that reaches it.
class Impostor {
 public:
  explicit Impostor(int port) {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) { note(request, response); });
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) { note(request, response); });
    // The program's own checks leave connections in TIME_WAIT on the port.
    server_.set_socket_options([](socket_t socket) {
      const int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = server_.bind_to_port("127.0.0.1", port);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Impostor() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  std::set<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  bool saw_credentials() {
    std::lock_guard lock(mutex_);
    return saw_credentials_;
  }

 private:
  void note(const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      paths_.insert(request.path);
      if (request.has_header("Authorization") || request.has_header("apikey") || !request.body.empty()) {
        saw_credentials_ = true;
      }
    }
    response.set_content(R"({"status":"ok","service":"quarlo-localcloud","version":")" + std::string(QUARLO_VERSION) +
                             R"(","proof":"0000"})",
                         "application/json");
  }

  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> paths_;
  bool saw_credentials_ = false;
};

TEST_F(Supervised, AStrangerOnTheRememberedPortGetsNothingAndTheServicesMove) {
  const LocalCloudReady first = open();
  std::atomic<int> moved_to{0};
  // Only the page's check looks: the stranger must get the port first.
  CloudSupervisor supervisor(posix_local_cloud_host(), request_, first, {60000ms, 100ms, 2000ms});
  supervisor.on_moved([&moved_to](const LocalCloudReady& ready) { moved_to = ready.port; });
  kill_instance();
  Impostor impostor(first.port);
  ASSERT_TRUE(impostor.bound());

  const auto host = posix_local_cloud_host();
  EXPECT_FALSE(host->is_own_instance(first.port, request_.data_dir));
  EXPECT_EQ(supervisor.check_now()["state"], "reconnecting") << "the page sends nothing meanwhile";
  const auto again = wait_until_ready(supervisor, 20s);
  ASSERT_EQ(again["state"], "ready") << again;
  EXPECT_NE(again["port"], first.port);
  EXPECT_EQ(moved_to.load(), again["port"].get<int>());
  EXPECT_TRUE(host->is_own_instance(again["port"], request_.data_dir));
  // The stranger was only ever asked to prove itself.
  EXPECT_EQ(impostor.paths(), std::set<std::string>{"/health"});
  EXPECT_FALSE(impostor.saw_credentials());
}

TEST(InstanceProof, MatchesTheLocalCloudsHmac) {
  // The same secret and challenge as the local cloud's own test.
  EXPECT_EQ(expected_health_proof("0123456789abcdef0123456789abcdef", "00ff"),
            "7b55c4457d4f07b51a9a4d1e6c47649d76656d820d7edd4979dd0d252109e81e");
  EXPECT_TRUE(proves_instance("0123456789abcdef0123456789abcdef", "00ff",
                              "7b55c4457d4f07b51a9a4d1e6c47649d76656d820d7edd4979dd0d252109e81e"));
  EXPECT_FALSE(proves_instance("0123456789abcdef0123456789abcdef", "00ff", "0000"));
  EXPECT_FALSE(proves_instance("0123456789abcdef0123456789abcdef", "00fe",
                               "7b55c4457d4f07b51a9a4d1e6c47649d76656d820d7edd4979dd0d252109e81e"));
}

}  // namespace
}  // namespace quarlo::launch
