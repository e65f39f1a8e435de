/*
 * Serves files over HTTP/1.1 on a loopback port chosen by the system. An accept thread hands each
 * connection to a detached thread of its own, which reads request heads, asks the lookup for a
 * file or a status, and answers GET or HEAD with the whole file or one byte range. The mutex
 * guards the stopping flag, the set of open descriptors and a count per client. A client is named
 * by the uid that /proc/net/tcp gives for its socket, or by its address when no entry is found.
 * stop shuts the listener and every open socket down, then waits until each connection thread has
 * taken itself off the set.
 */
#include "preview/media_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace quarlo {

namespace {

using Clock = std::chrono::steady_clock;

// A head that still lacks its blank line once the buffer passes this many bytes is answered 431
// and the connection is dropped.
constexpr std::size_t kMaxHead = 16 * 1024;
// Bytes read from the file and sent per round in send_file_part.
constexpr std::size_t kChunk = 64 * 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Digits only; a number too large for 64 bits reads as the largest one, which
// is past the end of any file.
std::optional<std::uint64_t> read_number(std::string_view digits) {
  // Every character must be a digit, so "+5", " 5" and "" are refused.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "99999999999999999999" gives UINT64_MAX, which answer_range then treats as past the end.
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int milliseconds_until(Clock::time_point deadline) {
  // Rounded up, so a deadline 0.4 ms away gives 1, not 0. The clamp keeps a passed deadline at 0
  // and a distant one within int for poll.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int timeout = milliseconds_until(deadline);
    // Zero means the deadline has passed, so poll is never given 0 or a negative (endless)
    // timeout.
    if (timeout == 0) return false;
    pollfd polled{fd, events, 0};
    const int ready = ::poll(&polled, 1, timeout);
    // Any event counts as ready, POLLHUP and POLLERR included; the recv or send that follows then
    // fails on it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Appends what the client sent next; false at the deadline, its end or an error.
bool read_more(int fd, std::string& pending, Clock::time_point deadline) {
  if (!wait_ready(fd, POLLIN, deadline)) return false;
  char buffer[4096];
  ssize_t got;
  do { got = ::recv(fd, buffer, sizeof buffer, 0); } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  pending.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// Sends all of `bytes`; gives up when the client takes nothing for `stall`.
bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds stall) {
  while (!bytes.empty()) {
    // The stall limit restarts with each send that makes progress, so a slow but steady client is
    // not cut off however long the whole transfer takes.
    if (!wait_ready(fd, POLLOUT, Clock::now() + stall)) return false;
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE; MSG_DONTWAIT keeps a full
    // socket buffer from blocking past the stall.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      // EAGAIN after a ready poll simply polls again, with a fresh stall.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool send_file_part(int connection, int file, std::uint64_t offset, std::uint64_t length,
                    std::chrono::milliseconds stall) {
  std::vector<char> buffer(kChunk);
  while (length > 0) {
    // At most one chunk per round: 200000 bytes go as 65536, 65536, 65536 and 3392.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    ssize_t got;
    do { got = ::pread(file, buffer.data(), wanted, static_cast<off_t>(offset)); } while (got < 0 && errno == EINTR);
    // The file shrank or failed: the length already sent cannot be kept.
    if (got <= 0) return false;
    if (!send_all(connection, {buffer.data(), static_cast<std::size_t>(got)}, stall)) return false;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// An answer without a body: refusals and errors.
std::string bare_answer(int status, bool closing) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (status == 405) text += "Allow: GET, HEAD\r\n";
  text += "Content-Length: 0\r\nCache-Control: no-store\r\n";
  if (closing) text += "Connection: close\r\n";
  return text + "\r\n";
}

// The head's parts; nullopt for anything this listener does not read.
struct ParsedHead {
  RequestHead request;
  // Starts true for HTTP/1.1; HTTP/1.0 or a close token turns it off.
  bool keep_alive = true;
  // Set by any non-zero Content-Length or any Transfer-Encoding. The body is never read, so such a
  // request ends the connection after its answer.
  bool has_body = false;
};

std::optional<ParsedHead> parse_head(std::string_view head) {
  std::vector<std::string_view> lines;
  // Splits on LF and drops a trailing CR, so bare-LF lines are read too; the head passed in
  // already stops before its blank line.
  while (!head.empty()) {
    const auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  if (lines.empty()) return std::nullopt;
  ParsedHead parsed;
  const std::string_view start = lines.front();
  const auto first_space = start.find(' ');
  // Method and path lie between the first and last spaces, so "GET / HTTP/1.1" gives "GET" and
  // "/", while a line with only one space is refused.
  const auto last_space = start.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
  parsed.request.method = std::string(start.substr(0, first_space));
  parsed.request.path = std::string(start.substr(first_space + 1, last_space - first_space - 1));
  const std::string_view version = start.substr(last_space + 1);
  if (version == "HTTP/1.0") {
    parsed.keep_alive = false;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }
  if (parsed.request.method.empty() || parsed.request.path.empty()) return std::nullopt;
  bool seen_range = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const auto colon = lines[i].find(':');
    // A line without a colon, or with an empty name, refuses the whole head with 400.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = trim(lines[i].substr(colon + 1));
    if (same_name(name, "Host")) {
      parsed.request.host = std::string(value);
    } else if (same_name(name, "Range")) {
      // Two Range fields make neither meaningful: the whole file then.
      parsed.request.range = seen_range ? std::string() : std::string(value);
      seen_range = true;
    } else if (same_name(name, "Origin")) {
      parsed.request.origin = std::string(value);
    } else if (same_name(name, "If-Range")) {
      parsed.request.if_range = true;
    } else if (same_name(name, "Connection")) {
      std::string lower(value);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // For HTTP/1.0, a keep-alive token turns reuse back on even when close also appears.
      if (lower.find("close") != std::string::npos) parsed.keep_alive = false;
      if (lower.find("keep-alive") != std::string::npos && version == "HTTP/1.0") parsed.keep_alive = true;
    } else if (same_name(name, "Content-Length")) {
      if (value != "0") parsed.has_body = true;
    } else if (same_name(name, "Transfer-Encoding")) {
      parsed.has_body = true;
    }
  }
  return parsed;
}

// "0100007F:1F90", as /proc/net/tcp writes an IPv4 socket address.
std::string proc_net_address(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
  return text;
}

// Who the client is. Everything on loopback comes from 127.0.0.1, so the
// address says little; the user account that owns the other end of the
// connection (from the system's socket table) is what separates another
// user's program from the user's own web view.
std::string client_of(const sockaddr_in& peer, const sockaddr_in& local) {
  const std::string peer_text = proc_net_address(peer);
  const std::string local_text = proc_net_address(local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, remote, state, queues, timer, retransmits, uid;
    // The eighth field is the owning uid. The heading line splits as well, but its fields never
    // equal an address.
    if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    // The peer's entry lists the peer as its local address and this listener as its remote one.
    if (own == peer_text && remote == local_text) return "user " + uid;
  }
  // With no matching entry, peers from the same address share one count.
  char address[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return std::string("address ") + address;
}

}  // namespace

// Reads a single "bytes=first-last" or "bytes=-suffix" spec against a file of `size` bytes. A
// default answer, returned for malformed input as well, is served as the whole file. With a size
// of 1000: "bytes=100-" gives 100-999, "bytes=-300" gives 700-999, "bytes=-5000" gives 0-999,
// "bytes=900-2000" gives 900-999, and "bytes=1000-" is unsatisfiable.
RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view unit = "bytes=";
  header = trim(header);
  if (header.size() < unit.size() || !same_name(header.substr(0, unit.size()), unit)) return {};
  const std::string_view spec = trim(header.substr(unit.size()));
  // Several ranges are answered with the whole file, which a client must accept.
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));
  RangeAnswer answer;
  if (first_text.empty()) {
    // A suffix: the last N bytes.
    const auto length = read_number(last_text);
    if (!length) return {};
    if (*length == 0 || size == 0) return {RangeAnswer::unsatisfiable};
    answer.first = size - std::min(*length, size);
    answer.last = size - 1;
  } else {
    const auto first = read_number(first_text);
    if (!first) return {};
    std::uint64_t last = UINT64_MAX;
    if (!last_text.empty()) {
      const auto given = read_number(last_text);
      // "bytes=500-100" therefore gets the whole file, not a 416.
      if (!given || *given < *first) return {};  // malformed: ignored
      last = *given;
    }
    if (*first >= size) return {RangeAnswer::unsatisfiable};
    answer.first = *first;
    answer.last = std::min(last, size - 1);
  }
  answer.kind = RangeAnswer::part;
  return answer;
}

MediaListener::~MediaListener() { stop(); }

Result<int> MediaListener::start(ListenerLimits limits, MediaLookup lookup) {
  limits_ = limits;
  lookup_ = std::move(lookup);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("could not start the media listener: " + os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail("could not start the media listener: " + os_error_text(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("could not start the media listener: " + os_error_text(errno));
  }
  listener_ = std::move(fd);
  port_ = static_cast<int>(ntohs(address.sin_port));
  accept_thread_ = std::thread([this] { accept_loop(); });
  return port_;
}

// Runs once: the flag set under the lock makes later calls return at once, and a stop before any
// start finds no listener and does the same.
void MediaListener::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !listener_) return;
    stopping_ = true;
    // Wakes the accept loop's poll.
    ::shutdown(listener_.get(), SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock lock(mutex_);
  // A descriptor still listed has not been closed yet (its thread closes it
  // only after taking it off the list), so these never hit another file.
  for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  // Connection threads are detached, so this wait keeps them from outliving the object they use.
  all_closed_.wait(lock, [this] { return open_.empty(); });
  listener_.reset();
}

void MediaListener::accept_loop() {
  sockaddr_in local{};
  socklen_t local_length = sizeof local;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local), &local_length);
  while (true) {
    pollfd polled{listener_.get(), POLLIN, 0};
    // A poll error other than EINTR ends the loop for good; stop still joins it.
    if (::poll(&polled, 1, -1) < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    UniqueFd connection(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (!connection) {
      // Out of descriptors: give the open connections a moment to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    const std::string client = client_of(peer, local);
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    const int fd = connection.get();
    {
      std::lock_guard lock(mutex_);
      // operator[] adds a zero count for a new client, and the refusal branch erases it again, so
      // refused clients leave no entries.
      std::size_t& held = per_client_[client];
      // Over a limit the connection is closed unanswered; the client's own
      // earlier connections go on.
      if (stopping_ || open_.size() >= limits_.connections || held >= limits_.connections_per_client) {
        if (held == 0) per_client_.erase(client);
        continue;
      }
      ++held;
      open_.insert(fd);
    }
    // From here the descriptor is closed only after it leaves the list.
    connection.release();
    // Creating the thread can throw std::system_error; the descriptor is then taken off the list
    // and closed here instead.
    try {
      std::thread([this, fd, client, peer_address = std::string(address)] {
        serve_connection(fd, peer_address);
        release(fd, client);
        ::close(fd);
      }).detach();
    } catch (const std::system_error&) {
      release(fd, client);
      ::close(fd);
    }
  }
}

// Removes the descriptor from the open set and lowers the client's count, erasing it at zero, then
// wakes stop's wait.
void MediaListener::release(int fd, const std::string& client) {
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  if (auto found = per_client_.find(client); found != per_client_.end() && --found->second == 0) {
    per_client_.erase(found);
  }
  all_closed_.notify_all();
}

// Answers requests one after another on a single connection. Each head must arrive within
// head_time, and a kept-alive connection must begin its next request within idle_time. Any failure
// to read, send or parse ends the connection, after which the calling thread releases and closes
// it.
void MediaListener::serve_connection(int fd, const std::string& peer_address) {
  std::string pending;
  bool first = true;
  while (true) {
    Clock::time_point deadline = Clock::now() + limits_.head_time;
    // Bytes left over from the last request, such as a pipelined next head, skip the idle wait.
    if (!first && pending.empty()) {
      // Kept alive: the next request must start within the idle time, and
      // then its head has the usual time to arrive.
      if (!read_more(fd, pending, Clock::now() + limits_.idle_time)) return;
      deadline = Clock::now() + limits_.head_time;
    }
    first = false;
    std::size_t head_end;
    // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives the head without its blank line, and pending keeps
    // any bytes after it for the next round.
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each further read, so the buffer can exceed kMaxHead by at most one read of
      // up to 4096 bytes.
      if (pending.size() > kMaxHead) {
        (void)send_all(fd, bare_answer(431, true), limits_.send_stall);
        return;
      }
      if (!read_more(fd, pending, deadline)) return;
    }
    const std::string head = pending.substr(0, head_end);
    pending.erase(0, head_end + 4);
    auto parsed = parse_head(head);
    if (!parsed) {
      (void)send_all(fd, bare_answer(400, true), limits_.send_stall);
      return;
    }
    RequestHead& request = parsed->request;
    request.peer_address = peer_address;
    request.local_port = port_;
    if (request.method != "GET" && request.method != "HEAD") {
      // Its body is not read, so the connection cannot go on.
      (void)send_all(fd, bare_answer(405, true), limits_.send_stall);
      return;
    }
    // A request with a body is answered and then the connection closes, since the unread body
    // would be taken for the next head.
    const bool keep_alive = parsed->keep_alive && !parsed->has_body;
    // The lookup answers either with a status, sent without a body, or with an open file and its
    // size, type and allowed origin.
    auto found = lookup_(request);
    if (const int* status = std::get_if<int>(&found)) {
      if (!send_all(fd, bare_answer(*status, !keep_alive), limits_.send_stall) || !keep_alive) return;
      continue;
    }
    const ServedFile& file = std::get<ServedFile>(found);
    // Without validators of our own, an If-Range can never match: the
    // whole file then.
    const RangeAnswer range = request.range && !request.if_range ? answer_range(*request.range, file.size)
                                                                 : RangeAnswer{};
    const std::string size_text = std::to_string(file.size);
    std::string answer;
    std::uint64_t offset = 0;
    // Whole file by default; for a 1000-byte file, "bytes=100-199" instead sends offset 100 and
    // length 100 under 206, since both ends are inclusive.
    std::uint64_t length = file.size;
    // A 416 carries the file's size in Content-Range, and because length is 0, GET sends no body
    // either.
    if (range.kind == RangeAnswer::unsatisfiable) {
      answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + size_text +
               "\r\nContent-Length: 0\r\n";
      length = 0;
    } else {
      const int status = range.kind == RangeAnswer::part ? 206 : 200;
      answer = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
      if (range.kind == RangeAnswer::part) {
        offset = range.first;
        length = range.last - range.first + 1;
        answer += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                  size_text + "\r\n";
      }
      answer += "Content-Type: " + file.content_type + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    }
    answer += "Accept-Ranges: bytes\r\nCache-Control: no-store\r\n";
    if (!file.allowed_origin.empty()) {
      // Range and Content-Range are read by the page's media stack, not by its scripts: nothing to expose.
      answer += "Access-Control-Allow-Origin: " + file.allowed_origin + "\r\nVary: Origin\r\n";
    }
    if (!keep_alive) answer += "Connection: close\r\n";
    answer += "\r\n";
    if (!send_all(fd, answer, limits_.send_stall)) return;
    // HEAD gets the same head, with its Content-Length, but no body.
    if (request.method == "GET" && !send_file_part(fd, file.fd.get(), offset, length, limits_.send_stall)) return;
    if (!keep_alive) return;
  }
}

}  // namespace quarlo
