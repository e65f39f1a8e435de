/*
 * Resolves the page's settings on a thread that the constructor starts. The first call that needs
 * them turns the result into the page JSON, a lease keeper when a lease path is given, and a
 * supervisor when a local cloud is used. ensure_resolved takes the future's value under the mutex,
 * and later calls see page_ already set and return. The supervisor's move callback rewrites the
 * service fields of page_ under the same mutex, then calls the registered callback outside it.
 */
#include "launch/startup.hpp"

#include <unistd.h>

#include <filesystem>

namespace quarlo::launch {
namespace {

std::string executable_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // When /proc/self/exe cannot be read, the current directory "." stands in for the program's
  // folder.
  return error ? std::string(".") : executable.parent_path().string();
}

std::pair<LaunchSettings, LocalCloudRequest> resolve() {
  const EnvironmentLookup environment = process_environment();
  const PageSettings given = load_page_settings(environment, user_config_dir(environment));
  const auto host = posix_local_cloud_host();
  LocalCloudRequest request = local_cloud_request(environment, executable_dir(), QUARLO_VERSION);
  LaunchSettings launch = resolve_launch_settings(given, *host, request);
  return {std::move(launch), std::move(request)};
}

void set_services(nlohmann::json& page, const LocalCloudReady& ready) {
  page["backendUrl"] = ready.config.backend_url;
  page["backendPublicKey"] = ready.config.backend_public_key;
  page["serviceBaseUrl"] = ready.config.service_base_url;
  // Only a page that already has a localCloud object gets the new port; the three service fields
  // are always replaced.
  if (page.contains("localCloud")) page["localCloud"]["port"] = ready.port;
}

}  // namespace

Startup::Startup(std::optional<std::string> open_path)
    : open_path_(std::move(open_path)), pending_(std::async(std::launch::async, resolve)) {}

Startup::~Startup() {
  // A start that is still running finishes first: its child must not be left half-made.
  if (pending_.valid()) pending_.wait();
}

void Startup::ensure_resolved() {
  std::lock_guard lock(mutex_);
  if (page_) return;
  auto [launch, request] = pending_.get();
  if (launch.lease_path) lease_ = std::make_unique<LeaseKeeper>(*launch.lease_path, launch.lease_touch_seconds);
  if (open_path_) launch.page["openPath"] = *open_path_;
  page_ = std::move(launch.page);
  if (launch.local_cloud) {
    supervisor_ = std::make_unique<CloudSupervisor>(posix_local_cloud_host(), std::move(request), *launch.local_cloud);
    supervisor_->on_moved([this](const LocalCloudReady& ready) {
      std::function<void()> moved;
      {
        std::lock_guard moved_lock(mutex_);
        set_services(*page_, ready);
        moved = moved_;
      }
      // The copy is called after the lock is released, so a callback that calls page_settings(),
      // which locks mutex_ again, does not deadlock.
      if (moved) moved();
    });
  }
}

nlohmann::json Startup::page_settings() {
  ensure_resolved();
  std::lock_guard lock(mutex_);
  return *page_;
}

nlohmann::json Startup::service_check() {
  ensure_resolved();
  // Without a supervisor no local cloud was started, so there is nothing to check.
  if (!supervisor_) return {{"state", "external"}};
  return supervisor_->check_now();
}

void Startup::on_services_moved(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  moved_ = std::move(callback);
}

std::string working_directory() {
  std::error_code error;
  const auto current = std::filesystem::current_path(error);
  // An unreadable current directory falls back to the root.
  return error ? std::string("/") : current.string();
}

}  // namespace quarlo::launch
