#include "bridge/command_threads.hpp"

#include <system_error>
#include <utility>

#include "base/process.hpp"

namespace quarlo {

CommandThreads::~CommandThreads() { stop(); }

bool CommandThreads::start(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  // Threads that have ended are joined here, so the list holds no more than
  // the commands still running. Each set `done` as its last step under the
  // lock, so joining it takes no time.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  Worker& worker = workers_.emplace_back();
  try {
    worker.thread = std::thread([this, &worker, work = std::move(work)] {
      {
        const CancelScope scope(stopping_);
        work();
      }
      std::lock_guard done_lock(mutex_);
      worker.done = true;
    });
  } catch (const std::system_error&) {
    workers_.pop_back();
    return false;
  }
  return true;
}

void CommandThreads::stop() {
  stopping_ = true;
  std::list<Worker> running;
  {
    std::lock_guard lock(mutex_);
    running.splice(running.end(), workers_);
  }
  // Each thread still finds its entry: moving nodes between lists keeps them.
  for (Worker& worker : running) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace quarlo
