// The media listener over real HTTP on loopback: ranges, and how it holds up
// against clients that send slowly, open many connections or go quiet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "preview/media_listener.hpp"
#include "media_support.hpp"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScratchDir;

// One parsed HTTP answer; header() returns "" for an absent header, so tests compare a missing
// Content-Range with "".
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// One client connection, spoken to byte by byte.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connect_to(port);
  }
  // A socket made beforehand (e.g. owned by another user), then connected.
  RawClient(UniqueFd socket, int port) : fd_(std::move(socket)) { connect_to(port); }

  // MSG_NOSIGNAL makes a write to a connection the listener already closed fail with an error
  // instead of raising SIGPIPE. The result is true only when every byte went out in this one call.
  bool send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads one answer; a HEAD answer has no body whatever its length says.
  std::optional<Answer> answer(bool to_head = false, std::chrono::milliseconds limit = 5000ms) {
    // One deadline covers both the head and the body, so a slow body cannot stretch the wait past
    // `limit`.
    const auto deadline = Clock::now() + limit;
    std::size_t end;
    // pending_ may already hold bytes from an earlier read, even a whole pipelined answer, so it
    // is searched before reading more.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(deadline)) return std::nullopt;
    }
    Answer answer;
    std::istringstream head(pending_.substr(0, end));
    // Only the head and its blank line are removed; what follows is the body or the next answer.
    pending_.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    // A status line such as "HTTP/1.1 206 Partial Content" holds the code in characters 9 to 11,
    // here 206.
    answer.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts at the first non-space after the colon, so "Content-Length: 100" stores
      // "100" under "content-length".
      answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // For HEAD, the length header describes the body a GET would get. Reading that many bytes
    // would swallow the next answer, so zero is used.
    const std::size_t length = to_head ? 0 : std::stoul(answer.header("content-length"));
    while (pending_.size() < length) {
      if (!read_more(deadline)) return std::nullopt;
    }
    answer.body = pending_.substr(0, length);
    // Leftover bytes stay in pending_ for the next answer() call on this connection.
    pending_.erase(0, length);
    return answer;
  }

  // True once the listener has closed the connection (within `limit`).
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Each pass waits at most the time left; a poll timeout loops back to the deadline check,
    // which then ends the loop.
    while (Clock::now() < deadline) {
      pollfd polled{fd_.get(), POLLIN, 0};
      const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (::poll(&polled, 1, std::max(wait, 0)) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      // recv returning 0 (orderly close) or an error (such as a reset) both count as closed. Data
      // that arrives instead is kept in pending_, not dropped.
      if (got <= 0) return true;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
    return false;
  }

 private:
  void connect_to(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // IPv4 loopback only: the listener is reached on 127.0.0.1.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  bool read_more(Clock::time_point deadline) {
    const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd polled{fd_.get(), POLLIN, 0};
    // Returns false when the deadline has passed, when poll times out or fails, or (below) at end
    // of stream; callers then return nullopt.
    if (wait <= 0 || ::poll(&polled, 1, wait) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  UniqueFd fd_;
  std::string pending_;
};

// Builds a complete request head: the request line, Host, the caller's extra lines (each already
// ending in CRLF) and the blank line that ends the head.
std::string request(const std::string& method, const std::string& path, int port, const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Serves "/file" (1000 bytes) and "/empty"; everything else is 404.
class MediaListenerHttp : public ::testing::Test {
 protected:
  void start(ListenerLimits limits = {}) {
    // The byte pattern repeats every 251 bytes, so a body taken from the wrong offset, say bytes
    // 10-19 instead of 0-9, does not compare equal.
    for (int i = 0; i < 1000; ++i) bytes_.push_back(static_cast<char>(i % 251));
    std::ofstream(dir_.file("file"), std::ios::binary) << bytes_;
    // An empty file, for the ranges that must be unsatisfiable at size 0.
    std::ofstream(dir_.file("empty"), std::ios::binary);
    auto port = listener_.start(limits, [this](const RequestHead& head) -> std::variant<int, ServedFile> {
      // The handler only picks the file and its size; range handling, HEAD and the other status
      // codes are left to the listener.
      if (head.path != "/file" && head.path != "/empty") return 404;
      const std::string path = dir_.file(head.path.substr(1));
      ServedFile file{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0, "video/mp4", ""};
      // The size comes from bytes_ rather than from the descriptor.
      file.size = head.path == "/file" ? bytes_.size() : 0;
      return file;
    });
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  // Each call opens a fresh connection, so these requests never share keep-alive state.
  std::optional<Answer> get(const std::string& path, const std::string& extra = "") {
    RawClient client(port_);
    client.send(request("GET", path, port_, extra));
    return client.answer();
  }

  ScratchDir dir_;
  std::string bytes_;
  MediaListener listener_;
  int port_ = 0;
};

TEST_F(MediaListenerHttp, OneRangeIsAPartAPlaceOutsideTheFileIs416AndAnythingElseTheWholeFile) {
  start();
  struct Case {
    std::string path;
    std::string range;  // "" for no Range header
    int status;
    std::string content_range;
    std::size_t first;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"/file", "", 200, "", 0, 1000},
      {"/file", "bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"/file", "bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"/file", "bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"/file", "bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"/file", "bytes=0-99999999999999999999999", 206, "bytes 0-999/1000", 0, 1000},
      {"/file", "bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"/file", "bytes=-2000", 206, "bytes 0-999/1000", 0, 1000},
      {"/file", "bytes=-0", 416, "bytes */1000", 0, 0},
      {"/file", "bytes=1000-", 416, "bytes */1000", 0, 0},
      {"/file", "bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"/file", "bytes=99999999999999999999999-", 416, "bytes */1000", 0, 0},
      {"/file", "bytes=0-1,5-9", 200, "", 0, 1000},
      {"/file", "bytes=0-0,2000-3000", 200, "", 0, 1000},
      {"/file", "bytes=9-5", 200, "", 0, 1000},
      {"/file", "bytes=x-5", 200, "", 0, 1000},
      {"/file", "bytes=", 200, "", 0, 1000},
      {"/file", "items=0-9", 200, "", 0, 1000},
      {"/empty", "", 200, "", 0, 0},
      {"/empty", "bytes=0-", 416, "bytes */0", 0, 0},
      {"/empty", "bytes=-5", 416, "bytes */0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    const auto answer = get(c.path, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("content-range"), c.content_range);
    EXPECT_EQ(answer->header("accept-ranges"), "bytes");
    // The expected body for /empty is always empty, and substr(0, 0) of it stays empty.
    const std::string& whole = c.path == "/file" ? bytes_ : std::string();
    EXPECT_EQ(answer->body, whole.substr(c.first, c.length));
  }

  // HEAD: the same head, no body; an If-Range we cannot match means the whole file.
  RawClient client(port_);
  // The HEAD and the GET share one connection. If the HEAD answer carried its 100 bytes, answer()
  // would read them as the next head and the GET check would fail.
  client.send(request("HEAD", "/file", port_, "Range: bytes=0-99\r\n"));
  auto head = client.answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  EXPECT_EQ(head->header("content-length"), "100");
  // "abc" is an entity tag the listener cannot match, so the range is ignored and the whole file
  // comes back with 200.
  client.send(request("GET", "/file", port_, "Range: bytes=0-99\r\nIf-Range: \"abc\"\r\n"));
  auto conditional = client.answer();
  ASSERT_TRUE(conditional) << "the HEAD answer carried no body to skip";
  EXPECT_EQ(conditional->status, 200);
  EXPECT_EQ(conditional->body, bytes_);

  for (const auto& [method, status] : std::vector<std::pair<std::string, int>>{{"POST", 405}, {"GET", 404}}) {
    RawClient other(port_);
    // POST on a served path gives 405, and GET on an unserved path gives 404; neither has a body.
    other.send(request(method, method == "GET" ? "/nothing" : "/file", port_));
    auto refused = other.answer();
    ASSERT_TRUE(refused) << method;
    EXPECT_EQ(refused->status, status) << method;
    EXPECT_EQ(refused->body, "") << method;
  }
  RawClient garbled(port_);
  // The garbage still ends with a blank line, so the listener has a whole head to reject with 400.
  garbled.send("this is not http\r\n\r\n");
  auto bad = garbled.answer();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(MediaListenerHttp, AHeadThatTricklesInIsCutOffAtItsDeadlineWhileOthersAreServed) {
  ListenerLimits limits;
  // The whole head must arrive within about one second; the checks below accept a cut-off between
  // 0.9 and 3.0 s even though lines keep arriving.
  limits.head_time = 1000ms;
  start(limits);
  RawClient slow(port_);
  const auto started = Clock::now();
  slow.send("GET /file HTTP/1.1\r\n");
  std::optional<double> closed_after;
  // At most 25 lines of about 200 ms each, about five seconds in all. A listener that restarted
  // the deadline on each line would leave closed_after empty.
  for (int line = 0; line < 25 && !closed_after; ++line) {
    // One header line every 200 ms: never quiet for long, never finished.
    slow.send("X-Slow-" + std::to_string(line) + ": 1\r\n");
    // While the slow head is still open, a second client must be answered, so waiting on one head
    // does not stall the listener.
    if (line == 2) {
      const auto answer = get("/file", "Range: bytes=0-9\r\n");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 206);
    }
    // closed_within also serves as the 200 ms pause between lines.
    if (slow.closed_within(200ms)) closed_after = seconds_since(started);
  }
  ASSERT_TRUE(closed_after) << "the trickling client was never cut off";
  // The cut-off comes no sooner than about head_time and not far beyond it.
  EXPECT_GE(*closed_after, 0.9);
  EXPECT_LE(*closed_after, 3.0);
}

TEST_F(MediaListenerHttp, OneClientCannotTakeEveryConnection) {
  // setfsuid to another account needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "opening connections as another user account needs root";
  ListenerLimits limits;
  limits.connections_per_client = 4;
  limits.head_time = 5000ms;
  start(limits);
  // Another account's program (another user on the same machine) opens
  // twelve connections and sends nothing on them. A socket belongs to the
  // file-system user of the thread that makes it.
  std::vector<RawClient> flood;
  ::setfsuid(65534);
  // The sockets are made while the thread's file-system user is an account other than root, so
  // they count for that account.
  std::vector<UniqueFd> sockets;
  for (int i = 0; i < 12; ++i) sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(0);
  // setfsuid returns the previous file-system user and does not accept -1, so this call reads the
  // current value without changing it; 0 means root is back before any client connects.
  ASSERT_EQ(::setfsuid(-1), 0) << "the thread's own file-system user is back";
  for (auto& socket : sockets) flood.emplace_back(std::move(socket), port_);

  int refused = 0;
  // Pointers into `flood` stay valid because nothing is added to it after this point.
  std::vector<RawClient*> held;
  for (auto& client : flood) {
    // A connection over the per-client limit is closed at once, while one within it stays open and
    // silent.
    if (client.closed_within(300ms)) {
      ++refused;
    } else {
      held.push_back(&client);
    }
  }
  // Twelve connections against a limit of 4 for that account leave 4 held and 8 refused.
  EXPECT_EQ(refused, 8);
  // The user's own player is served meanwhile, on as many connections at once.
  std::vector<RawClient> player;
  // These connections are made as root, counted apart from the flood's account, so all 4 are
  // served while the flood still holds its 4.
  for (int i = 0; i < 4; ++i) player.emplace_back(port_);
  for (auto& client : player) client.send(request("GET", "/file", port_, "Range: bytes=10-19\r\n"));
  for (auto& client : player) {
    const auto answer = client.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 206);
    EXPECT_EQ(answer->body, bytes_.substr(10, 10));
  }
  // The connections the flood still holds are answered as usual.
  ASSERT_EQ(held.size(), 4u);
  // A held connection is not penalised: a request sent on it now gets a normal answer.
  ASSERT_TRUE(held.front()->send(request("GET", "/file", port_)));
  const auto answer = held.front()->answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(MediaListenerHttp, AQuietKeptAliveConnectionIsClosedWhileOthersAreServed) {
  ListenerLimits limits;
  // A connection with no new request for one second after its last answer is closed.
  limits.idle_time = 1000ms;
  start(limits);
  RawClient kept(port_);
  // Two requests on one connection, the second sent before the first is read.
  kept.send(request("GET", "/file", port_, "Range: bytes=0-9\r\n") + request("GET", "/file", port_));
  const auto first = kept.answer();
  const auto second = kept.answer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, bytes_.substr(0, 10));
  EXPECT_EQ(second->body, bytes_);
  // Idle time counts from here, after the last answer was read.
  const auto quiet_since = Clock::now();

  const auto fresh = get("/file", "Range: bytes=-1\r\n");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 206);
  // Still open half a second in, so the later close comes from idle time and not from the earlier
  // answers.
  EXPECT_FALSE(kept.closed_within(500ms)) << "closed before its idle time";
  ASSERT_TRUE(kept.closed_within(2500ms));
  // The idle close came no sooner than about idle_time after the connection went quiet.
  EXPECT_GE(seconds_since(quiet_since), 0.9);

  // "Connection: close" and HTTP/1.0 end the connection after the answer.
  RawClient closing(port_);
  closing.send(request("GET", "/file", port_, "Connection: close\r\n"));
  ASSERT_TRUE(closing.answer());
  EXPECT_TRUE(closing.closed_within(500ms));
  RawClient old(port_);
  // An HTTP/1.0 request without keep-alive must be closed after its one answer, like Connection:
  // close.
  old.send("GET /empty HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.answer());
  EXPECT_TRUE(old.closed_within(500ms));
}

}  // namespace
}  // namespace quarlo
