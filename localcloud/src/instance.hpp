#pragma once
// One serving local cloud per data folder, and its way of ending when the
// desktop program that started it has gone.
//
// The serving process holds an exclusive lock on <data>/localcloud.lock for
// its whole life and writes {pid, port, version} into it once it listens, so
// a starter can tell a live instance (lock held) from a record left behind
// (lock free; its port is still worth trying again).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "clock.hpp"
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

// Whether the desktop program's lease has gone stale: the file has not
// changed (nor appeared or gone) for `idle`, as the times given to it count.
class LeaseIdleness {
 public:
  LeaseIdleness(std::string lease_path, std::chrono::seconds idle, std::chrono::steady_clock::time_point now);
  // Looks at the lease at `now`: true once it has stayed as it was for `idle`.
  bool stale(std::chrono::steady_clock::time_point now);

 private:
  std::string lease_path_;
  std::chrono::seconds idle_;
  long long seen_;
  std::chrono::steady_clock::time_point unchanged_since_;
};

// Calls `stop` once the lease file has not changed for `idle` of this
// process's running time, looking twice a second. The wait is measured on
// the clock's monotonic time, so a machine that sleeps and wakes does not
// count the sleep as idle time.
class IdleWatch {
 public:
  IdleWatch(std::string lease_path, std::chrono::seconds idle, std::function<void()> stop,
            const Clock& clock = system_clock());
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  ~IdleWatch();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace localcloud
