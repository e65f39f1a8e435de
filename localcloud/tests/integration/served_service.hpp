#pragma once
// What the HTTP-level tests set up before each case: a fresh data folder with
// its secrets and database, and a Service answering on a loopback port from
// a thread of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "http_guard.hpp"
#include "secrets.hpp"
#include "service.hpp"
#include "store.hpp"
#include "util.hpp"

namespace localcloud::testing {

// A new folder named `prefix` + random letters, with its secrets and store.
// Fails the calling test (use under ASSERT_NO_FATAL_FAILURE) when either
// cannot be made.
inline void open_data_folder(const std::string& prefix, std::filesystem::path& dir, Secrets& secrets,
                             std::unique_ptr<Store>& store) {
  ASSERT_GE(sodium_init(), 0);
  dir = std::filesystem::temp_directory_path() / (prefix + random_hex(6));
  auto made_secrets = load_or_create_secrets(dir.string());
  ASSERT_TRUE(made_secrets) << made_secrets.error();
  secrets = made_secrets.value();
  auto opened = Store::open((dir / "db.sqlite3").string());
  ASSERT_TRUE(opened) << opened.error();
  store = std::move(opened.value());
}

// Options signing with the folder's secrets; the rest as the test sets it.
inline ServiceOptions signed_options(const Secrets& secrets) {
  ServiceOptions options;
  options.jwt_secret = secrets.jwt_secret;
  options.public_key = secrets.public_key;
  return options;
}

// Installs `service` on `server` and serves on a free loopback port from
// `thread`; returns once it answers. The port goes to `port`.
inline void serve(Service& service, GuardedServer& server, std::thread& thread, int& port) {
  service.install(server);
  port = server.bind_any("127.0.0.1");
  ASSERT_GT(port, 0);
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Stops what serve() started and removes the data folder.
inline void stop_serving(GuardedServer& server, std::thread& thread, const std::filesystem::path& dir) {
  server.stop();
  if (thread.joinable()) thread.join();
  std::filesystem::remove_all(dir);
}

// The public key as apikey, and a bearer token (the key itself when none).
inline httplib::Headers key_headers(const Secrets& secrets, const std::string& bearer = {}) {
  return {{"apikey", secrets.public_key}, {"Authorization", "Bearer " + (bearer.empty() ? secrets.public_key : bearer)}};
}

}  // namespace localcloud::testing
