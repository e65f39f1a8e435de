#include "http_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace localcloud {

namespace {

using Steady = std::chrono::steady_clock;

// Follows a chunked body byte by byte as RFC 9112 writes it: hex sizes
// (no sign, no "0x"), extensions after ';', CR LF after each size line and
// after each chunk's data, then trailer lines and the closing CR LF.
class ChunkFraming {
 public:
  bool feed(std::string_view bytes) {
    for (const char c : bytes)
      if (!step(static_cast<unsigned char>(c))) return false;
    return true;
  }

 private:
  enum class State { size, extension, size_lf, data, data_cr, data_lf, trailer_start, trailer_name, trailer, trailer_lf,
                     end_lf, done };

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
  static bool is_tchar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

  bool step(unsigned char c) {
    switch (state_) {
      case State::size:
        if (hex(c) >= 0) {
          if (++digits_ > 15) return false;
          size_ = size_ * 16 + static_cast<std::uint64_t>(hex(c));
          return true;
        }
        if (digits_ == 0) return false;
        if (c == ';' || c == ' ' || c == '\t') return state_ = State::extension, true;
        if (c == '\r') return state_ = State::size_lf, true;
        return false;
      case State::extension:
        if (c == '\r') return state_ = State::size_lf, true;
        return !is_control(c);
      case State::size_lf:
        if (c != '\n') return false;
        state_ = size_ == 0 ? State::trailer_start : State::data;
        return true;
      case State::data:
        if (--size_ == 0) state_ = State::data_cr;
        return true;
      case State::data_cr:
        return c == '\r' ? (state_ = State::data_lf, true) : false;
      case State::data_lf:
        if (c != '\n') return false;
        state_ = State::size;
        digits_ = 0;
        return true;
      case State::trailer_start:
        if (c == '\r') return state_ = State::end_lf, true;
        return is_tchar(c) ? (state_ = State::trailer_name, true) : false;
      case State::trailer_name:
        if (c == ':') return state_ = State::trailer, true;
        return is_tchar(c);
      case State::trailer:
        if (c == '\r') return state_ = State::trailer_lf, true;
        return !is_control(c);
      case State::trailer_lf:
        return c == '\n' ? (state_ = State::trailer_start, true) : false;
      case State::end_lf:
        return c == '\n' ? (state_ = State::done, true) : false;
      case State::done:
        return false;
    }
    return false;
  }

  State state_ = State::size;
  std::uint64_t size_ = 0;
  int digits_ = 0;
};

// One client connection as the router reads it: the bytes come from the
// socket (or from memory, for fuzzing) through a buffer, and every read is
// held to the limits of the phase the request is in.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t sock, const HttpLimits& limits) : sock_(sock), limits_(limits) {}
  Connection(std::string input, std::string* output, const HttpLimits& limits)
      : limits_(limits), memory_input_(std::move(input)), memory_output_(output) {}

  bool in_memory() const { return memory_output_ != nullptr; }

  // Waits for the first byte of the next request; false when the client
  // went quiet, closed, or the server is stopping. When `give_up` says
  // another connection needs this thread, an idle kept-alive connection
  // gives it up at its next look and a new one that stays silent once it
  // has been silent for `silent_when_busy`.
  // Idle time is read from `clock`.
  bool wait_for_request(const std::function<bool()>& stopping, const std::function<bool()>& give_up, bool first,
                        const Clock& clock) {
    if (pos_ < buffer_.size()) return true;
    if (in_memory()) return memory_pos_ < memory_input_.size();
    const auto started = clock.steady();
    const auto deadline = started + limits_.idle_timeout;
    for (bool polled = false;; polled = true) {
      if (stopping()) return false;
      const auto left = deadline - clock.steady();
      if (left <= Steady::duration::zero()) return false;
      if (polled && (!first || clock.steady() - started >= limits_.silent_when_busy) && give_up()) {
        // A request that arrived meanwhile is served, not cut off.
        pollfd last{sock_, POLLIN, 0};
        return ::poll(&last, 1, 0) > 0;
      }
      pollfd p{sock_, POLLIN, 0};
      const int wait = static_cast<int>(
          std::min<long long>(50, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
      const int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) return true;
    }
  }

  void begin_request() {
    begun_ = true;
    written_at_request_ = written_;
    head_text_.clear();
    chunks_.reset();
    phase_ = Phase::head;
    head_bytes_ = 0;
    head_lines_ = 0;
    refusal_ = Refusal::none;
    head_deadline_ = Steady::now() + limits_.head_timeout;
    body_served_ = 0;
    body_cap_ = 0;
    body_expected_.reset();
    body_left_unread_ = false;
  }
  // The head was parsed; the body (if any) is now limited to `cap` bytes.
  // A chunked body's framing is checked as it is read.
  void begin_body(std::size_t cap, std::optional<std::size_t> expected, bool chunked = false) {
    if (chunked) chunks_.emplace();
    phase_ = Phase::body;
    body_cap_ = cap;
    body_expected_ = expected;
    const auto allowance = std::chrono::seconds(30 + static_cast<long long>(cap / (64u << 10)));
    body_deadline_ = Steady::now() + allowance;
  }
  void end_head() { phase_ = Phase::body; }
  void refuse(Refusal why) { refusal_ = why; }
  void leave_body_unread() { body_left_unread_ = true; }
  Refusal refusal() const { return refusal_; }
  const std::string& head_text() const { return head_text_; }

  // The connection can carry another request: the head was understood and
  // the body, if any, was read to its end.
  bool reusable() const {
    if (phase_ != Phase::body || refusal_ != Refusal::none || body_left_unread_) return false;
    if (body_expected_ && body_served_ != *body_expected_) return false;
    return true;
  }

  bool peer_closed() const {
    if (in_memory()) return false;
    pollfd p{sock_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
    char byte;
    return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Closes so that an answer sent before an unread body still reaches the
  // client: stop sending, drain what it still sends for a moment, then close.
  // A connection that ended between requests has nothing unread: it closes
  // at once.
  void finish() {
    if (in_memory() || sock_ == INVALID_SOCKET) return;
    if ((reusable() || !begun_) && pos_ == buffer_.size()) {
      ::close(sock_);
      sock_ = INVALID_SOCKET;
      return;
    }
    ::shutdown(sock_, SHUT_WR);
    const auto deadline = Steady::now() + std::chrono::milliseconds(500);
    std::size_t drained = 0;
    char sink[16384];
    while (drained < (4u << 20)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) break;
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(sock_, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
    ::close(sock_);
    sock_ = INVALID_SOCKET;
  }

  bool is_readable() const override { return pos_ < buffer_.size() || (in_memory() && memory_pos_ < memory_input_.size()); }
  bool is_writable() const override { return in_memory() || sock_ != INVALID_SOCKET; }

  ssize_t read(char* ptr, size_t size) override {
    if (refusal_ != Refusal::none || size == 0) return refusal_ == Refusal::none ? 0 : -1;
    if (phase_ == Phase::head) {
      if (head_bytes_ >= limits_.max_head_bytes) return refuse_read(Refusal::head_too_large);
      size = std::min(size, limits_.max_head_bytes - head_bytes_);
    } else {
      if (body_served_ >= body_cap_) return refuse_read(Refusal::body_too_large);
      size = std::min(size, body_cap_ - body_served_);
    }
    if (pos_ == buffer_.size()) {
      const ssize_t filled = fill();
      if (filled <= 0) return filled;
    }
    const std::size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    if (phase_ == Phase::head) {
      head_text_.append(ptr, n);
      head_bytes_ += n;
      head_lines_ += static_cast<std::size_t>(std::count(ptr, ptr + n, '\n'));
      // The request line, the headers and the blank line that ends them.
      if (head_lines_ > limits_.max_header_count + 2) return refuse_read(Refusal::head_too_large);
    } else {
      body_served_ += n;
      if (chunks_ && !chunks_->feed(std::string_view(ptr, n))) return refuse_read(Refusal::bad_framing);
    }
    return static_cast<ssize_t>(n);
  }

  // Whether any of an answer to the current request was sent.
  bool answered() const { return written_at_request_ != written_; }

  ssize_t write(const char* ptr, size_t size) override {
    written_ += size;
    if (in_memory()) {
      memory_output_->append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    std::size_t sent = 0;
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    while (sent < size) {
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return -1;
      pollfd p{sock_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  enum class Phase { head, body };

  ssize_t refuse_read(Refusal why) {
    refusal_ = why;
    return -1;
  }

  // Refills the buffer; 0 at the end of the input, -1 on a timeout or error.
  ssize_t fill() {
    buffer_.clear();
    pos_ = 0;
    if (in_memory()) {
      // Small pieces, as a network would deliver them.
      const std::size_t n = std::min<std::size_t>(4096, memory_input_.size() - memory_pos_);
      buffer_.assign(memory_input_.data() + memory_pos_, n);
      memory_pos_ += n;
      return static_cast<ssize_t>(n);
    }
    const auto deadline = phase_ == Phase::head
                              ? head_deadline_
                              : std::min(body_deadline_, Steady::now() + limits_.body_idle_timeout);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return refuse_read(phase_ == Phase::head ? Refusal::head_timeout : Refusal::body_timeout);
      pollfd p{sock_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return -1;
      if (r <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(sock_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buffer_.assign(chunk, static_cast<std::size_t>(n));
        return n;
      }
      if (n == 0) return 0;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void address_of(bool remote, std::string& ip, int& port) const {
    ip = "127.0.0.1";
    port = 0;
    if (in_memory()) return;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int rc = remote ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    if (*text) ip = text;
  }

  socket_t sock_ = INVALID_SOCKET;
  const HttpLimits& limits_;
  std::string memory_input_;
  std::size_t memory_pos_ = 0;
  std::string* memory_output_ = nullptr;

  std::string buffer_;
  std::size_t pos_ = 0;
  Phase phase_ = Phase::head;
  std::size_t head_bytes_ = 0;
  std::size_t head_lines_ = 0;
  Steady::time_point head_deadline_{};
  Steady::time_point body_deadline_{};
  std::size_t body_served_ = 0;
  std::size_t body_cap_ = 0;
  std::optional<std::size_t> body_expected_;
  bool body_left_unread_ = false;
  Refusal refusal_ = Refusal::none;
  std::size_t written_ = 0;
  std::size_t written_at_request_ = 0;
  std::string head_text_;
  std::optional<ChunkFraming> chunks_;
  bool begun_ = false;
};

thread_local Connection* t_connection = nullptr;

struct CurrentConnection {
  explicit CurrentConnection(Connection* c) { t_connection = c; }
  ~CurrentConnection() { t_connection = nullptr; }
  CurrentConnection(const CurrentConnection&) = delete;
  CurrentConnection& operator=(const CurrentConnection&) = delete;
};

constexpr const char* kInternalErrorBody =
    R"({"code":"internal_error","error":"internal_error","message":"The local cloud could not answer this request."})";

// One line on standard error; bytes a client chose are shown as '?', so
// the line cannot forge others.
void log_escaped(const std::string& what, const std::exception_ptr& error) {
  std::string reason = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  std::string line = "quarlo-localcloud: internal error answering " + what.substr(0, 200) + ": " + reason.substr(0, 200);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string lower_trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t");
  std::string out = s.substr(a, b - a + 1);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool head_is_well_formed(std::string_view head) {
  auto is_tchar = [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  };
  std::size_t hosts = 0;
  bool http11 = false;
  std::size_t at = 0;
  for (bool request_line = true;; request_line = false) {
    const auto cr = head.find('\r', at);
    if (cr == std::string_view::npos || cr + 1 >= head.size() || head[cr + 1] != '\n') return false;
    const std::string_view line = head.substr(at, cr - at);
    at = cr + 2;
    if (line.find('\n') != std::string_view::npos) return false;  // a bare LF
    if (request_line) {
      http11 = line.size() >= 8 && line.substr(line.size() - 8) == "HTTP/1.1";
      continue;
    }
    if (line.empty()) break;
    // Folded lines start with white space; a name is tokens up to the colon.
    std::size_t colon = 0;
    while (colon < line.size() && is_tchar(static_cast<unsigned char>(line[colon]))) ++colon;
    if (colon == 0 || colon >= line.size() || line[colon] != ':') return false;
    for (const char ch : line.substr(colon + 1)) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    hosts += name == "host";
  }
  if (at != head.size()) return false;
  return http11 ? hosts == 1 : hosts <= 1;
}

std::optional<std::size_t> parse_content_length(const std::string& text) {
  const std::string value = lower_trimmed(text);
  if (value.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The accepting thread hands each connection to the intake, which serves it
// on one of the server's own threads; so a connection is counted (and may be
// refused) the moment it is accepted, not once a thread is free.
class GuardedServer::Intake final : public httplib::TaskQueue {
 public:
  explicit Intake(GuardedServer& server) : server_(server) {
    {
      std::lock_guard lock(server_.intake_mutex_);
      server_.intake_stopping_ = false;
    }
    for (std::size_t i = 0; i < std::max<std::size_t>(1, server_.limits_.threads); ++i)
      threads_.emplace_back([this] { work(); });
  }
  ~Intake() override { shutdown(); }
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // `fn` is the library's call of process_and_close_socket for the new
  // socket: quick, it only counts and queues.
  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    {
      std::lock_guard lock(server_.intake_mutex_);
      server_.intake_stopping_ = true;
      for (const auto& waiting : server_.accepted_) {
        ::close(waiting.sock);
        server_.release_locked(waiting.address);
      }
      server_.waiting_ -= server_.accepted_.size();
      server_.accepted_.clear();
    }
    server_.intake_ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      Accepted next;
      {
        std::unique_lock lock(server_.intake_mutex_);
        ++server_.free_threads_;
        server_.intake_ready_.wait(lock, [this] { return server_.intake_stopping_ || !server_.accepted_.empty(); });
        --server_.free_threads_;
        if (server_.accepted_.empty()) return;
        next = std::move(server_.accepted_.front());
        server_.accepted_.pop_front();
        --server_.waiting_;
      }
      server_.serve_socket(next.sock);
      server_.release(next.address);
    }
  }

  GuardedServer& server_;
  std::vector<std::thread> threads_;
};

GuardedServer::GuardedServer(HttpLimits limits, const Clock& clock) : limits_(limits), clock_(clock) {
  new_task_queue = [this] { return new Intake(*this); };
  // The Keep-Alive header tells clients how long an idle connection lives.
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count()));
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return pre_route(req, res); });
  // The last resort for a handler that throws: that request is answered 500
  // and logged, and the service lives on.
  set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
    log_escaped(req.method + " " + req.path, error);
    res.status = 500;
    res.set_header("Connection", "close");
    res.set_content(kInternalErrorBody, "application/json");
  });
}

bool GuardedServer::bind(const std::string& host, int port) {
  if (!bind_to_port(host, port)) return false;
  ::listen(svr_sock_, SOMAXCONN);
  return true;
}

int GuardedServer::bind_any(const std::string& host) {
  const int port = bind_to_any_port(host);
  if (port > 0) ::listen(svr_sock_, SOMAXCONN);
  return port;
}

Refusal GuardedServer::current_refusal() { return t_connection ? t_connection->refusal() : Refusal::none; }

bool GuardedServer::client_gone() { return t_connection && t_connection->peer_closed(); }

httplib::Server::HandlerResponse GuardedServer::pre_route(const httplib::Request& req, httplib::Response& res) {
  Connection* conn = t_connection;
  if (conn) conn->end_head();
  auto refuse = [&](Refusal why, int status) {
    if (conn) {
      conn->refuse(why);
      conn->leave_body_unread();
    }
    res.status = status;
    // The unread body ends the connection; say so, so no client reuses it.
    res.set_header("Connection", "close");
    return HandlerResponse::Handled;
  };
  // A head another server could read differently is refused, not guessed at.
  if (conn && !head_is_well_formed(conn->head_text())) return refuse(Refusal::bad_head, 400);
  // Exactly one way of saying how long the body is; anything else could be
  // read differently by another server in front of this one.
  const std::size_t encodings = req.get_header_value_count("Transfer-Encoding");
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  bool chunked = false;
  if (encodings > 0) {
    if (encodings > 1 || lengths > 0 || lower_trimmed(req.get_header_value("Transfer-Encoding")) != "chunked")
      return refuse(Refusal::bad_framing, 400);
    chunked = true;
  }
  std::size_t length = 0;
  if (lengths > 0) {
    const auto first = parse_content_length(req.get_header_value("Content-Length"));
    if (!first) return refuse(Refusal::bad_framing, 400);
    for (std::size_t i = 1; i < lengths; ++i)
      if (parse_content_length(req.get_header_value("Content-Length", i)) != first)
        return refuse(Refusal::bad_framing, 400);
    length = *first;
  }
  const std::size_t limit = body_limit_ ? body_limit_(req) : (1u << 20);
  if (length > limit) return refuse(Refusal::body_too_large, 413);
  if (conn) {
    // Chunk framing takes a little room of its own.
    if (chunked) conn->begin_body(limit + (limit / 8) + 4096, std::nullopt, true);
    else conn->begin_body(length, length);
  }
  if (admission_ && admission_(req, res) == HandlerResponse::Handled) {
    if (chunked || length > 0) {
      if (conn) conn->leave_body_unread();
      res.set_header("Connection", "close");
    }
    return HandlerResponse::Handled;
  }
  return HandlerResponse::Unhandled;
}

void GuardedServer::release(const std::string& address) {
  std::lock_guard lock(intake_mutex_);
  release_locked(address);
}

void GuardedServer::release_locked(const std::string& address) {
  --open_;
  if (auto found = per_address_.find(address); found != per_address_.end() && --found->second == 0)
    per_address_.erase(found);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  std::string address;
  int port = 0;
  Connection(sock, limits_).get_remote_ip_and_port(address, port);
  {
    std::lock_guard lock(intake_mutex_);
    std::size_t& from_address = per_address_[address];
    if (!intake_stopping_ && open_ < limits_.max_connections && from_address < limits_.max_connections_per_address) {
      ++from_address;
      ++open_;
      ++waiting_;
      accepted_.push_back({sock, address});
      intake_ready_.notify_one();
      return true;
    }
    if (from_address == 0) per_address_.erase(address);
  }
  // Refused on the accepting thread: a short answer that fits the socket's
  // buffer, never a wait.
  static const std::string kBody =
      R"({"code":"busy","error":"busy","message":"The local cloud is busy; try again in a moment."})";
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  [[maybe_unused]] const auto sent = ::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_WR);
  ::close(sock);
  return true;
}

std::size_t GuardedServer::idle_connections() {
  std::lock_guard lock(idle_mutex_);
  return idle_since_.size();
}

bool GuardedServer::thread_wanted_from(Steady::time_point idle_since) {
  // Connections no free thread will take now.
  const std::size_t waiting = waiting_;
  const std::size_t free = free_threads_;
  if (waiting <= free) return false;
  const std::size_t short_by = waiting - free;
  // The longest idle give their threads up first, so a connection in steady
  // use is closed (and a request it sends at that moment lost) only when
  // every idle one has gone already.
  std::lock_guard lock(idle_mutex_);
  std::size_t idle_longer = 0;
  for (auto it = idle_since_.begin(); it != idle_since_.end() && *it < idle_since && idle_longer < short_by; ++it)
    ++idle_longer;
  return idle_longer < short_by;
}

void GuardedServer::serve_socket(socket_t sock) {
  Connection conn(sock, limits_);
  CurrentConnection current(&conn);
  for (std::size_t n = 0; n < limits_.max_requests_per_connection; ++n) {
    bool next = false;
    {
      const auto since = clock_.steady();
      std::multiset<Steady::time_point>::iterator mark;
      {
        std::lock_guard lock(idle_mutex_);
        mark = idle_since_.insert(since);
      }
      next = conn.wait_for_request([this] { return svr_sock_ == INVALID_SOCKET; },
                                   [this, since] { return thread_wanted_from(since); }, n == 0, clock_);
      std::lock_guard lock(idle_mutex_);
      idle_since_.erase(mark);
    }
    if (!next) break;
    conn.begin_request();
    bool closed = false;
    bool ok = false;
    try {
      ok = process_request(conn, n + 1 == limits_.max_requests_per_connection, closed, nullptr);
    } catch (...) {
      // Escaped the router (and its exception handler): answer if nothing
      // was sent yet for this request, then close.
      log_escaped("a request", std::current_exception());
      if (!conn.answered()) {
        static const std::string kFailed =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: " + std::to_string(std::strlen(kInternalErrorBody)) + "\r\n\r\n" + kInternalErrorBody;
        conn.write(kFailed.data(), kFailed.size());
      }
      ok = false;
    }
    if (!ok || closed || !conn.reusable()) break;
  }
  conn.finish();
}

std::string GuardedServer::serve_bytes(const std::string& bytes) {
  // Exceptions are left to escape here: a fuzzer must see them.
  std::string output;
  Connection conn(bytes, &output, limits_);
  CurrentConnection current(&conn);
  for (std::size_t n = 0; n < limits_.max_requests_per_connection; ++n) {
    if (!conn.wait_for_request([] { return false; }, [] { return false; }, n == 0, clock_)) break;
    conn.begin_request();
    bool closed = false;
    if (!process_request(conn, false, closed, nullptr) || closed || !conn.reusable()) break;
  }
  return output;
}

}  // namespace localcloud
