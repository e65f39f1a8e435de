/*
 * Runs jobs on a fixed set of worker threads while each caller blocks in run until its own job
 * ends. One mutex guards the queue, the running set, the stopping flag and each task's done and
 * error; the cancel flag is atomic so a job reads it without the lock.
 */
#include "work_pool.hpp"

#include <chrono>

namespace localcloud {

WorkPool::WorkPool(std::size_t workers, std::size_t waiting_limit) : waiting_limit_(waiting_limit) {
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  // Without stop first, workers would wait on wake_ forever and join would never return.
  stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void WorkPool::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& task : queue_) task->cancel = true;
  for (auto& task : running_) task->cancel = true;
  wake_.notify_all();
}

WorkPool::Load WorkPool::load() const {
  std::lock_guard lock(mutex_);
  return {running_.size(), queue_.size()};
}

bool WorkPool::run(const Job& job, const std::function<bool()>& abandoned) {
  auto task = std::make_shared<Task>();
  task->job = &job;
  std::unique_lock lock(mutex_);
  if (stopping_ || queue_.size() >= waiting_limit_) return false;
  queue_.push_back(task);
  wake_.notify_one();
  while (!task->done) {
    // Wakes at least every 100 ms so abandoned is polled even when no job finishes.
    finished_.wait_for(lock, std::chrono::milliseconds(100));
    if (task->done) break;
    if (!task->cancel && abandoned) {
      // abandoned runs unlocked so a slow check holds up no worker or other caller.
      lock.unlock();
      const bool gone = abandoned();
      lock.lock();
      if (gone) task->cancel = true;
    }
  }
  if (task->error) std::rethrow_exception(task->error);
  return true;
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // While stopping, workers still drain the queue, so every waiting caller gets an answer.
    if (queue_.empty()) {
      if (stopping_) return;
      continue;
    }
    auto task = queue_.front();
    queue_.pop_front();
    running_.insert(task);
    lock.unlock();
    // A job cancelled while it waited still runs, and ends at once.
    try {
      (*task->job)(task->cancel);
    } catch (...) {
      task->error = std::current_exception();
    }
    lock.lock();
    running_.erase(task);
    task->done = true;
    finished_.notify_all();
  }
}

}  // namespace localcloud
