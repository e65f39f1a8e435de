#pragma once
// The threads a windowed shell runs background commands on, owned rather
// than detached: stop() stops the child processes those commands run (their
// runs end as cancelled) and waits for every thread, so no command outlives
// the state it uses when the window closes.
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quarlo {

class CommandThreads {
 public:
  CommandThreads() = default;
  CommandThreads(const CommandThreads&) = delete;
  CommandThreads& operator=(const CommandThreads&) = delete;
  ~CommandThreads();

  // Runs `work` on a thread of its own. False when no thread could be
  // started, or after stop(): the caller then runs it itself or refuses it.
  bool start(std::function<void()> work);

  // Raises the flag every child run on these threads watches, then waits
  // for all of them. Later calls to start() are refused.
  void stop();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // set by the thread as it ends, under mutex_
  };

  std::mutex mutex_;
  std::list<Worker> workers_;  // a list: each thread keeps a reference to its own entry
  std::atomic<bool> stopping_{false};
};

}  // namespace quarlo
