#pragma once
// One serving local cloud per data folder, and its way of ending when the
// desktop program that started it has gone.
//
// The serving process holds an exclusive lock on <data>/localcloud.lock for
// its whole life and writes {pid, port, version} into it once it listens, so
// a starter can tell a live instance (lock held) from a record left behind
// (lock free; its port is still worth trying again).
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "result.hpp"

namespace localcloud {

inline constexpr const char* kInstanceLockName = "localcloud.lock";
// Touched by the desktop program while it runs.
inline constexpr const char* kDesktopLeaseName = "desktop.lease";

class InstanceLock {
 public:
  enum class Outcome { acquired, busy, failed };

  // Takes the lock without waiting; `busy` when another process holds it.
  static Outcome acquire(const std::string& data_dir, InstanceLock& into, std::string& error);

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Replaces the record with this process's pid, port and version.
  Result<Done> publish(int port, const std::string& version);

 private:
  int fd_ = -1;
};

// Calls `stop` once the lease file has not changed for `idle` of this
// process's running time. The wait is measured on the monotonic clock, so a
// machine that sleeps and wakes does not count the sleep as idle time.
class IdleWatch {
 public:
  IdleWatch(std::string lease_path, std::chrono::seconds idle, std::function<void()> stop);
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  ~IdleWatch();

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace localcloud
