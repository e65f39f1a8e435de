// The HTTP request path of the local cloud: request line, headers, framing,
// body limits, admission and every route, on bytes as a client would send
// them. Any exception escaping, crash or sanitizer report is a finding.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "http_guard.hpp"
#include "service.hpp"
#include "store.hpp"

namespace {

struct World {
  std::unique_ptr<localcloud::Store> store;
  std::unique_ptr<localcloud::Service> service;
  localcloud::GuardedServer server;

  World() {
    if (sodium_init() < 0) std::abort();
    const auto dir = std::filesystem::temp_directory_path() / "quarlo-localcloud-fuzz";
    std::filesystem::create_directories(dir);
    auto opened = localcloud::Store::open((dir / "fuzz.sqlite3").string());
    if (!opened) std::abort();
    store = std::move(opened.value());
    localcloud::ServiceOptions options;
    // Fixed values so the seeds can carry a key that opens the routes.
    options.jwt_secret = "fuzzing-secret-0123456789abcdef0123456789abcdef";
    options.public_key = "fuzz-key";
    options.json_body_limit = 64u << 10;
    options.upload_body_limit = 256u << 10;
    service = std::make_unique<localcloud::Service>(*store, options);
    service->install(server);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  world.server.serve_bytes(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
