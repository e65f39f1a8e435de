/*
 * Keeps one serving process per data folder and notices when the desktop program's lease stops
 * changing. InstanceLock::acquire opens the lock file and takes a non-blocking exclusive flock,
 * which lasts until the destructor closes the descriptor; publish then overwrites the file with a
 * one-line JSON record. LeaseIdleness compares the lease's modification time in nanoseconds
 * between calls and tracks how long it has stayed the same. IdleWatch runs one LeaseIdleness on
 * its own thread and calls the stop callback once the lease is stale.
 */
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
  // O_NOFOLLOW refuses a symbolic link planted at the lock path, and mode 0600 limits a newly
  // created file to its owner.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return Outcome::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    // EWOULDBLOCK from a non-blocking flock means another process holds the lock. The descriptor
    // has already been closed, so `into` is left untouched.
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
  // The file is truncated first, so a shorter record leaves no tail of an older, longer one.
  // pwrite at offset 0 does not depend on the file position.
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
  // A missing lease reads as 0. Its appearing or vanishing therefore counts as a change, just like
  // a new modification time.
  return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

}  // namespace

LeaseIdleness::LeaseIdleness(std::string lease_path, std::chrono::seconds idle,
                             std::chrono::steady_clock::time_point now)
    : lease_path_(std::move(lease_path)), idle_(idle), seen_(lease_stamp(lease_path_)), unchanged_since_(now) {}

bool LeaseIdleness::stale(std::chrono::steady_clock::time_point now) {
  const long long stamp = lease_stamp(lease_path_);
  // Any change restarts the idle count from `now`. The call that sees the change always answers
  // false.
  if (stamp != seen_) {
    seen_ = stamp;
    unchanged_since_ = now;
    return false;
  }
  return now - unchanged_since_ >= idle_;
}

IdleWatch::IdleWatch(std::string lease_path, std::chrono::seconds idle, std::function<void()> stop,
                     const Clock& clock) {
  // The Clock is captured by reference, so it must outlive the watch.
  thread_ = std::thread([this, idleness = LeaseIdleness(std::move(lease_path), idle, clock.steady()),
                         stop = std::move(stop), &clock]() mutable {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; })) {
      if (idleness.stale(clock.steady())) {
        // The mutex is released before stop() runs, so a destructor that wants to set done_ is not
        // held up while stop works. The thread returns afterwards, so stop is called at most once.
        lock.unlock();
        stop();
        return;
      }
    }
  });
}

IdleWatch::~IdleWatch() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace localcloud
