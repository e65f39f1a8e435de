#pragma once
// The HTTP side of media_url: a small HTTP/1.1 listener that answers GET and
// HEAD with a file or a part of it. Written here rather than taken from a
// general server because a player needs it to keep answering while another
// program on the machine misbehaves: every request head has a deadline (a
// client trickling header lines cannot hold a connection), a kept-alive
// connection that goes quiet is closed, a client that stops reading is let go,
// one client (one user account, on loopback) can hold only so many
// connections, and each connection has its own thread rather than a slot in
// a small shared pool.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/process.hpp"
#include "base/result.hpp"

namespace quarlo {

struct ListenerLimits {
  // From a connection's start, or a kept-alive request's first byte, to the
  // end of its request head.
  std::chrono::milliseconds head_time{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_time{5'000};
  // How long an answer may wait for the client to take more bytes.
  std::chrono::milliseconds send_stall{30'000};
  std::size_t connections_per_client = 16;
  std::size_t connections = 128;
};

// One Range header against a file of `size` bytes.
struct RangeAnswer {
  enum Kind { whole, part, unsatisfiable };
  Kind kind = whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
// One satisfiable range is a part; a range past the end (or "-0") is
// unsatisfiable; no header, a malformed one, another unit and several ranges
// all mean the whole file.
RangeAnswer answer_range(std::string_view header, std::uint64_t size);

struct RequestHead {
  std::string method;  // "GET" or "HEAD": others are answered 405 before lookup
  std::string path;    // the target as sent
  std::string host;
  std::string peer_address;  // "127.0.0.1"
  int local_port = 0;        // the listener's own port, as a Host naming it carries
  std::optional<std::string> range;
  bool if_range = false;
  std::string origin;  // the Origin field of a cross-origin (CORS) request; "" without one
};

// What to answer: a file opened for reading, or a status with no body.
struct ServedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::string content_type;
  // The origin whose pages may read the answer (Access-Control-Allow-Origin); "" for none.
  std::string allowed_origin;
};
using MediaLookup = std::function<std::variant<int, ServedFile>(const RequestHead&)>;

class MediaListener {
 public:
  MediaListener() = default;
  MediaListener(const MediaListener&) = delete;
  MediaListener& operator=(const MediaListener&) = delete;
  ~MediaListener();

  // Listens on 127.0.0.1 on a free port; answers that port.
  Result<int> start(ListenerLimits limits, MediaLookup lookup);
  // Stops listening, cuts every open connection and waits for their threads.
  void stop();

 private:
  void accept_loop();
  void serve_connection(int fd, const std::string& peer_address);
  void release(int fd, const std::string& client);

  ListenerLimits limits_;
  MediaLookup lookup_;
  int port_ = 0;
  UniqueFd listener_;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable all_closed_;
  bool stopping_ = false;
  std::map<std::string, std::size_t> per_client_;
  std::set<int> open_;
};

}  // namespace quarlo
