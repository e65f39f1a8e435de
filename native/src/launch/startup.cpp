#include "launch/startup.hpp"

#include <unistd.h>

#include <filesystem>

namespace quarlo::launch {
namespace {

std::string executable_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : executable.parent_path().string();
}

LaunchSettings resolve() {
  const EnvironmentLookup environment = process_environment();
  const PageSettings given = load_page_settings(environment, user_config_dir(environment));
  const auto host = posix_local_cloud_host();
  return resolve_launch_settings(given, *host, local_cloud_request(environment, executable_dir(), QUARLO_VERSION));
}

}  // namespace

Startup::Startup(std::optional<std::string> open_path)
    : open_path_(std::move(open_path)), pending_(std::async(std::launch::async, resolve)) {}

Startup::~Startup() {
  // A start that is still running finishes first: its child must not be left half-made.
  if (pending_.valid()) pending_.wait();
}

const nlohmann::json& Startup::page_settings() {
  if (!page_) {
    LaunchSettings launch = pending_.get();
    if (launch.lease_path) lease_ = std::make_unique<LeaseKeeper>(*launch.lease_path, launch.lease_touch_seconds);
    if (open_path_) launch.page["openPath"] = *open_path_;
    page_ = std::move(launch.page);
  }
  return *page_;
}

std::string working_directory() {
  std::error_code error;
  const auto current = std::filesystem::current_path(error);
  return error ? std::string("/") : current.string();
}

}  // namespace quarlo::launch
