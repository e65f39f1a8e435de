#pragma once
// A small pool for the long work (media analysis, transcription), kept apart
// from the threads that serve HTTP so that quick routes such as /health keep
// answering. It takes only as many jobs as it can start soon; the caller
// answers "busy" for the rest.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace localcloud {

class WorkPool {
 public:
  // A job sees the cancel flag raised when its client goes away or the
  // service stops; it must end soon after.
  using Job = std::function<void(const std::atomic<bool>& cancel)>;

  WorkPool(std::size_t workers, std::size_t waiting_limit);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs the job on a worker and waits for it. `abandoned` is polled while
  // waiting; when it answers true the job is cancelled (and still waited
  // for, so whatever it refers to stays alive). False when the pool is full
  // or stopping: the job never ran. An exception the job let escape is
  // thrown again here, on the caller's thread, so the worker lives on.
  bool run(const Job& job, const std::function<bool()>& abandoned);

  // Cancels every job, running or waiting, and refuses new ones.
  void stop();

  // How full the pool is: jobs on a worker now, and jobs queued for one.
  struct Load {
    std::size_t running = 0;
    std::size_t waiting = 0;
    bool operator==(const Load&) const = default;
  };
  Load load() const;

 private:
  struct Task {
    const Job* job;
    std::atomic<bool> cancel{false};
    bool done = false;
    std::exception_ptr error;
  };
  void work();

  std::size_t waiting_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::set<std::shared_ptr<Task>> running_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace localcloud
