#include "ffmpeg/render_state.hpp"

#include <system_error>
#include <utility>

namespace quarlo {

RenderState::RenderState(RenderLimits limits) : limits_(limits) {}

RenderState::~RenderState() {
  std::jthread worker;
  {
    std::lock_guard lock(worker_mutex_);
    if (running_) cancel_flag_.request_stop();
    worker = std::move(worker_);
  }
  // Joined without the lock: the worker takes it once more to finish.
  if (worker.joinable()) worker.join();
}

std::uint8_t RenderState::percent() const {
  std::lock_guard lock(percent_mutex_);
  return percent_;
}

void RenderState::set_percent(std::uint8_t value) {
  std::lock_guard lock(percent_mutex_);
  percent_ = value;
}

std::optional<std::uint32_t> RenderState::child_pid() const {
  std::lock_guard lock(child_pid_mutex_);
  return child_pid_;
}

void RenderState::set_child_pid(std::optional<std::uint32_t> pid) {
  std::lock_guard lock(child_pid_mutex_);
  child_pid_ = pid;
}

std::vector<std::string> RenderState::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

void RenderState::set_log(std::vector<std::string> lines) {
  std::lock_guard lock(log_mutex_);
  log_ = std::move(lines);
}

Result<Unit> RenderState::start(const std::function<Result<Unit>()>& prepare,
                                std::function<void(std::stop_token)> work) {
  std::lock_guard lock(worker_mutex_);
  // child_pid holds a single id; a second render would make it lie.
  if (running_) return fail("busy", "a render is already running");
  if (auto prepared = prepare(); !prepared) return prepared;
  // The last worker has sent its last event and is only returning.
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = std::jthread(std::move(work));
    cancel_flag_ = worker_.get_stop_source();
  } catch (const std::system_error& error) {
    return fail("failed", "could not start the render: " + std::string(error.what()));
  }
  running_ = true;
  return Unit{};
}

void RenderState::cancel() {
  std::lock_guard lock(worker_mutex_);
  if (running_) cancel_flag_.request_stop();
}

void RenderState::finish(const std::function<void(bool cancelled)>& send_last) {
  std::lock_guard lock(worker_mutex_);
  // Sent under the lock so a cancel cannot slip between deciding the end
  // and reporting it; event sinks only queue or write a line, never block
  // on the command thread.
  send_last(cancel_flag_.stop_requested());
  running_ = false;
}

}  // namespace quarlo
