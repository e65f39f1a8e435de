#pragma once
// The state of the render runner that outlives one command call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace quarlo {

// Time limits of the render runner; tests shorten them.
struct RenderLimits {
  // A render whose FFmpeg reports no progress for this long is stopped.
  std::chrono::milliseconds stall_limit{30000};
  // How long a stopped FFmpeg may take to end before it is killed outright.
  std::chrono::milliseconds kill_grace{3000};
};

// The only state shared between the command thread and the render worker,
// and the owner of that worker: at most one render runs, and destroying the
// state stops it and waits for its thread. Each field has its own lock, held
// for exactly one read or one write.
class RenderState {
 public:
  explicit RenderState(RenderLimits limits = {});
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;
  ~RenderState();

  const RenderLimits& limits() const { return limits_; }

  std::uint8_t percent() const;
  void set_percent(std::uint8_t value);
  // The running FFmpeg's id, for reading only: the worker alone signals and
  // reaps its child, so no signal can reach a process id that was reused.
  std::optional<std::uint32_t> child_pid() const;
  void set_child_pid(std::optional<std::uint32_t> pid);
  // The last lines of the last render's FFmpeg error output.
  std::vector<std::string> log() const;
  void set_log(std::vector<std::string> lines);

  // Unless a render is running: runs `prepare` (its error refuses the
  // render), then `work` on a new worker thread, whose stop token is the
  // render's cancel flag. `work` must end with finish().
  Result<Unit> start(const std::function<Result<Unit>()>& prepare, std::function<void(std::stop_token)> work);
  // Asks the running render to stop; does nothing when none runs or the
  // running one has already sent its last event.
  void cancel();
  // Called once by the worker to send its last event: `send_last` gets
  // whether a cancel arrived. A cancel either lands before this (and the
  // render reports it) or after it (and finds nothing to stop), never in
  // between. `send_last` must not call back into this state's render calls.
  void finish(const std::function<void(bool cancelled)>& send_last);

 private:
  RenderLimits limits_;
  mutable std::mutex percent_mutex_;
  std::uint8_t percent_ = 0;
  mutable std::mutex child_pid_mutex_;
  std::optional<std::uint32_t> child_pid_;
  mutable std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::mutex worker_mutex_;
  bool running_ = false;
  std::stop_source cancel_flag_;  // the running render's, shared with its worker
  std::jthread worker_;
};

}  // namespace quarlo
