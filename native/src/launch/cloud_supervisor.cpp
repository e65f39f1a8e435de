/*
 * Keeps a local cloud instance running and reports where it listens. The constructor starts a
 * thread that loops in `run`: it waits `check_every` while healthy, or the current retry delay
 * otherwise, then checks the port still serves this data directory, restarting through
 * `open_local_cloud` with doubling back-off. `check_now` answers callers and can ask that thread
 * for an immediate restart. `mutex_` guards `healthy_`, `restart_asked_`, `ready_` and `moved_`,
 * while host calls run outside it.
 */
#include "launch/cloud_supervisor.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace quarlo::launch {

CloudSupervisor::CloudSupervisor(std::unique_ptr<LocalCloudHost> host, LocalCloudRequest request,
                                 LocalCloudReady ready, SupervisorTiming timing)
    : host_(std::move(host)), request_(std::move(request)), timing_(timing), ready_(std::move(ready)) {
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

CloudSupervisor::~CloudSupervisor() {
  // Ends the thread's current wait at once instead of at the end of its interval.
  thread_.request_stop();
  wake_.notify_all();
}

nlohmann::json CloudSupervisor::check_now() {
  int port = 0;
  {
    std::lock_guard lock(mutex_);
    // While unhealthy it reports reconnecting without probing; the thread is already retrying.
    if (!healthy_) return {{"state", "reconnecting"}};
    port = ready_.port;
  }
  if (!host_->is_own_instance(port, request_.data_dir)) {
    std::lock_guard lock(mutex_);
    healthy_ = false;
    restart_asked_ = true;
    wake_.notify_all();
    return {{"state", "reconnecting"}};
  }
  // `ready_` is read again under the lock, since a restart may have replaced it during the
  // unlocked check.
  std::lock_guard lock(mutex_);
  return {{"state", "ready"},
          {"port", ready_.port},
          {"backendUrl", ready_.config.backend_url},
          {"backendPublicKey", ready_.config.backend_public_key},
          {"serviceBaseUrl", ready_.config.service_base_url}};
}

void CloudSupervisor::on_moved(std::function<void(const LocalCloudReady&)> callback) {
  std::lock_guard lock(mutex_);
  moved_ = std::move(callback);
}

// Failure leaves `healthy_` false for `run` to retry. `moved_` is copied and called outside the
// lock, so the callback may call back into the supervisor; it fires only when the port changed.
bool CloudSupervisor::restart() {
  auto opened = open_local_cloud(*host_, request_);
  auto* ready = std::get_if<LocalCloudReady>(&opened);
  if (ready == nullptr) return false;
  std::function<void(const LocalCloudReady&)> moved;
  {
    std::lock_guard lock(mutex_);
    if (ready->port != ready_.port) moved = moved_;
    ready_ = *ready;
    healthy_ = true;
  }
  if (moved) moved(*ready);
  return true;
}

void CloudSupervisor::run(const std::stop_token& stop) {
  auto retry = timing_.first_retry;
  while (!stop.stop_requested()) {
    int port = 0;
    bool restart_now = false;
    {
      std::unique_lock lock(mutex_);
      const auto wait = healthy_ ? timing_.check_every : retry;
      // Wakes early on a restart request or a stop request.
      wake_.wait_for(lock, stop, wait, [this] { return restart_asked_; });
      if (stop.stop_requested()) return;
      // Unhealthy here means the previous restart failed and its retry delay has passed.
      restart_now = restart_asked_ || !healthy_;
      restart_asked_ = false;
      port = ready_.port;
    }
    if (!restart_now && host_->is_own_instance(port, request_.data_dir)) {
      retry = timing_.first_retry;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      healthy_ = false;
    }
    // Exited, silent, or a stranger on the port: a fresh start (on the same
    // port when it is free, else on a new one), backing off while it fails.
    if (restart()) {
      retry = timing_.first_retry;
    } else {
      // The delay doubles after each failure, capped: r, 2r, 4r … up to `longest_retry`.
      retry = std::min(retry * 2, timing_.longest_retry);
    }
  }
}

}  // namespace quarlo::launch
