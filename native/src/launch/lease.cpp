/*
 * Keeps a lease file fresh from a thread of its own, touching it once at start and then every
 * touch_seconds until the keeper is destroyed.
 */
#include "launch/lease.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace quarlo::launch {
namespace {

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW refuses to touch through a symbolic link; futimens with null sets both times to
  // now.
  if (fd < 0) return;  // the local cloud then ends after its delay; nothing else depends on it
  ::futimens(fd, nullptr);
  ::close(fd);
}

}  // namespace

LeaseKeeper::LeaseKeeper(std::string path, int touch_seconds) {
  thread_ = std::thread([this, path = std::move(path), touch_seconds] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      touch(path);
      // The predicate makes a wake from the destructor end the wait at once and ignores spurious
      // wakes.
      wake_.wait_for(lock, std::chrono::seconds(touch_seconds), [this] { return stopping_; });
    }
  });
}

LeaseKeeper::~LeaseKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace quarlo::launch
