// The real host against the real quarlo-localcloud: start detached, find it
// running, stop it, and remember its port for the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "launch/local_cloud.hpp"

namespace quarlo::launch {
namespace {

// Each test gets a data folder under the temp directory, named with a random number.
// prepare_data_dir creates it. TearDown sends SIGKILL to any cloud the test found but did not
// stop, then removes the folder.
class PosixHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quarlo-launch-" + std::to_string(std::random_device{}()));
    data_ = (dir_ / "data").string();
  }
  void TearDown() override {
    // pid_ is positive only between a look that found the cloud and a successful stop.
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string data_;
  long pid_ = 0;
};

TEST_F(PosixHost, StartsFindsStopsAndRemembersThePort) {
  const auto host = posix_local_cloud_host();
  ASSERT_TRUE(host->is_program(QUARLO_LOCALCLOUD_PROGRAM));
  EXPECT_FALSE(host->is_program(data_)) << "a missing path is no program";
  ASSERT_TRUE(host->prepare_data_dir(data_));
  // prepare_data_dir creates the lease file and leaves the folder with owner read, write and
  // execute, and nothing for anyone else.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_) / kLeaseName));
  EXPECT_EQ(std::filesystem::status(data_).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_FALSE(host->look(data_).running);

  // Port 0 lets the local cloud choose its port. The chosen port comes back in started.port and
  // must match what look reports.
  const auto started = host->start(QUARLO_LOCALCLOUD_PROGRAM, {"--port", "0", "--data-dir", data_}, data_);
  ASSERT_EQ(started.status, StartStatus::answering) << started.detail;
  const CloudLook look = host->look(data_);
  ASSERT_TRUE(look.running);
  pid_ = look.running->pid;
  EXPECT_EQ(look.running->port, started.port);
  EXPECT_EQ(look.running->version, QUARLO_VERSION);
  // port_free must report false while the cloud listens on its port.
  EXPECT_FALSE(host->port_free(started.port));

  const auto config = host->read_config(QUARLO_LOCALCLOUD_PROGRAM, started.port, data_);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->backend_url, "http://127.0.0.1:" + std::to_string(started.port));
  EXPECT_FALSE(config->backend_public_key.empty());

  // A second start on the same folder steps aside for the running one.
  EXPECT_EQ(host->start(QUARLO_LOCALCLOUD_PROGRAM, {"--port", "0", "--data-dir", data_}, data_).status,
            StartStatus::already_serving);

  ASSERT_TRUE(host->stop(pid_));
  // Cleared so TearDown does not kill a pid that has already been stopped.
  pid_ = 0;
  const CloudLook after = host->look(data_);
  EXPECT_FALSE(after.running);
  // After the stop, look still reports the last port, so the next start can try it again.
  EXPECT_EQ(after.last_port, started.port);
}

// stop must refuse this test's own pid, which is not a local cloud.
TEST_F(PosixHost, RefusesToStopAProcessThatIsNoLocalCloud) {
  const auto host = posix_local_cloud_host();
  EXPECT_FALSE(host->stop(static_cast<long>(::getpid())));
}

}  // namespace
}  // namespace quarlo::launch
