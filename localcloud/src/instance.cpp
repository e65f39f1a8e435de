#include "instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace localcloud {

InstanceLock::Outcome InstanceLock::acquire(const std::string& data_dir, InstanceLock& into, std::string& error) {
  const std::string path = data_dir + "/" + kInstanceLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return Outcome::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return Outcome::busy;
    error = "cannot lock " + path + ": " + std::strerror(code);
    return Outcome::failed;
  }
  into.fd_ = fd;
  return Outcome::acquired;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Done> InstanceLock::publish(int port, const std::string& version) {
  const std::string record =
      nlohmann::json{{"pid", static_cast<long>(::getpid())}, {"port", port}, {"version", version}}.dump() + "\n";
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    return fail(std::string("cannot write the instance record: ") + std::strerror(errno));
  }
  return Done{};
}

namespace {

// The lease's modification time in nanoseconds; 0 when it is missing.
long long lease_stamp(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

}  // namespace

IdleWatch::IdleWatch(std::string lease_path, std::chrono::seconds idle, std::function<void()> stop) {
  thread_ = std::thread([this, lease_path = std::move(lease_path), idle, stop = std::move(stop)] {
    using Clock = std::chrono::steady_clock;
    long long seen = lease_stamp(lease_path);
    auto idle_since = Clock::now();
    while (!done_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const long long now_seen = lease_stamp(lease_path);
      if (now_seen != seen) {
        seen = now_seen;
        idle_since = Clock::now();
      } else if (Clock::now() - idle_since >= idle) {
        stop();
        return;
      }
    }
  });
}

IdleWatch::~IdleWatch() {
  done_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace localcloud
