#pragma once
// An HTTP server that holds up against hostile clients: it reads each
// connection itself, with a deadline for the request head, caps on the
// header count and size, a byte cap on the body that also holds for chunked
// and zero-padded lengths, and an admission check (e.g. the login) that runs
// after the head and before a single body byte is read. Requests that pass
// go to the ordinary router.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"

namespace localcloud {

struct HttpLimits {
  // Request line and headers must arrive within this, however slowly they trickle.
  std::chrono::milliseconds head_timeout{10000};
  // How long an idle kept-alive connection waits for its next request (and a
  // new one for its first); when connections wait and no thread is free,
  // idle ones are closed at once, longest idle first, and silent new ones
  // after `silent_when_busy`.
  std::chrono::milliseconds idle_timeout{5000};
  // Longest wait for the next body bytes once the body has started.
  std::chrono::milliseconds body_idle_timeout{10000};
  std::size_t max_header_count = 100;
  std::size_t max_head_bytes = 32u << 10;
  std::size_t max_requests_per_connection = 100;
  // Threads serving connections (kept apart from the pool of long work).
  std::size_t threads = 256;
  // Connections open at once (counted when accepted, waiting or served);
  // more are answered 503 straight away.
  std::size_t max_connections = 1024;
  // Connections open at once from one address.
  std::size_t max_connections_per_address = 512;
  std::chrono::milliseconds silent_when_busy{250};
};

// Why the guard refused a request; the error handler turns it into a status.
enum class Refusal { none, head_timeout, head_too_large, body_too_large, body_timeout, bad_framing, bad_head };

// The answer of the admission step for one request head.
struct Admission {
  // Largest body accepted for this request (bytes as sent).
  std::size_t body_limit = 0;
};

class GuardedServer : public httplib::Server {
 public:
  // Decides the body limit for a request from its head (path, headers).
  using BodyLimit = std::function<std::size_t(const httplib::Request&)>;

  // `clock` times how long connections sit idle between requests (which of
  // them gives its thread up first, and when one closes); the deadlines of
  // reads and writes bound real waits and keep the machine's clock.
  explicit GuardedServer(HttpLimits limits = {}, const Clock& clock = system_clock());

  void set_body_limit(BodyLimit limit) { body_limit_ = std::move(limit); }
  // Runs after the framing checks and before the body is read; answering
  // Handled refuses the request (its body is never read).
  void set_admission(HandlerWithResponse admission) { admission_ = std::move(admission); }

  // Binds with a listen queue fit for many clients at once.
  bool bind(const std::string& host, int port);
  int bind_any(const std::string& host);

  // For handlers and the error handler, on the thread serving the request:
  // why the guard refused it, and whether its client has gone away.
  static Refusal current_refusal();
  static bool client_gone();

  // The request parser and router on one connection's bytes, as a client
  // sent them; answers what the server wrote back. For fuzzing and tests.
  std::string serve_bytes(const std::string& bytes);

  const HttpLimits& limits() const { return limits_; }

  // Connections accepted and not yet closed, and those of them waiting for a thread.
  std::size_t open_connections() const { return open_; }
  std::size_t waiting_connections() const { return waiting_; }
  // Connections on a serving thread with no request under way: waiting for
  // their first or next one.
  std::size_t idle_connections();

 private:
  class Intake;
  struct Accepted {
    socket_t sock;
    std::string address;
  };
  // Runs on the accepting thread: counts the connection and queues it for a
  // serving thread, or refuses it at once.
  bool process_and_close_socket(socket_t sock) override;
  void serve_socket(socket_t sock);
  // Whether a connection idle since then should give its thread to one waiting.
  bool thread_wanted_from(std::chrono::steady_clock::time_point idle_since);
  void release(const std::string& address);
  void release_locked(const std::string& address);
  HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res);

  HttpLimits limits_;
  const Clock& clock_;
  BodyLimit body_limit_;
  HandlerWithResponse admission_;
  std::mutex intake_mutex_;
  std::condition_variable intake_ready_;
  std::deque<Accepted> accepted_;
  std::map<std::string, std::size_t> per_address_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> free_threads_{0};
  bool intake_stopping_ = false;
  // When each connection between requests went idle.
  std::mutex idle_mutex_;
  std::multiset<std::chrono::steady_clock::time_point> idle_since_;
};

// Whether a request head (request line, field lines, the blank line) is
// HTTP/1.1 as written: every line ends in CR LF; no folded lines; every field
// line is a name, a colon and a value without NUL, CR, LF or other control
// bytes; an HTTP/1.1 request names exactly one Host.
bool head_is_well_formed(std::string_view head);

// Parses a Content-Length value: digits only (leading zeros allowed), no
// overflow. Nothing when it is not a length.
std::optional<std::size_t> parse_content_length(const std::string& text);

}  // namespace localcloud
