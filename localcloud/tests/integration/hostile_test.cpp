// Hostile and careless clients over real HTTP: odd bytes, slow or huge
// heads, bodies that lie about their length, media paths that never yield
// data, password guessing and refresh-token reuse.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "planner.hpp"
#include "secrets.hpp"
#include "manual_clock.hpp"
#include "served_service.hpp"
#include "service.hpp"
#include "spawn.hpp"
#include "store.hpp"
#include "util.hpp"
#include "work_pool.hpp"

namespace localcloud {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A connection to the server from a loopback source address (127.0.0.1 by
// default); -1 when it cannot be made.
int connect_from(int port, const char* source = "127.0.0.1") {
  // Binding to the chosen source before connecting makes the server see that address as the peer,
  // so the throttle and connection-count tests can act as several clients; on Linux every
  // 127.x.y.z address is local, so these binds need no setup.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Either failure closes the socket so no descriptor is left behind; callers read -1 as no
  // connection, and send_raw turns that into an empty answer, which status_of reports as 0.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// Reads one answer (head and Content-Length body) or until the peer closes.
std::string read_answer(int sock, std::chrono::milliseconds wait = 10s) {
  // The wait is split into whole seconds and microseconds for SO_RCVTIMEO, so 1500 ms becomes {1,
  // 500000}; when it runs out recv fails and the loop below ends with whatever had arrived.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
    // Stops once the head has ended and the announced body is all in, so a kept-alive connection
    // need not close: with the blank line at offset 100 and "Content-Length: 2", 106 bytes
    // suffice. The 16 skipped characters are "Content-Length: " itself. Without that header before
    // the blank line, reading goes on until the peer closes or the wait ends.
    const auto end = answer.find("\r\n\r\n");
    const auto length = answer.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos && length < end &&
        answer.size() >= end + 4 + std::strtoul(answer.c_str() + length + 16, nullptr, 10))
      break;
  }
  return answer;
}

// Sends raw bytes on a fresh connection and reads until the server closes
// it or the time runs out.
std::string send_raw(int port, const std::string& bytes, std::chrono::milliseconds wait = 10s,
                     const char* source = "127.0.0.1") {
  const int sock = connect_from(port, source);
  if (sock < 0) return {};
  // A send timeout as well, so a server that stops reading a huge request cannot hold the loop
  // below past the wait; a failed send ends sending, but the answer is still read.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before everything is sent
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[8192];
  // Unlike read_answer this reads on after a complete answer, until close or timeout, so a second
  // answer on the same connection shows up in the result; the framing test looks for exactly that.
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(sock);
  return answer;
}

// A password sign-in sent from the loopback address `source` on a connection of its own.
std::string password_sign_in(int port, const std::string& public_key, const std::string& email,
                             const std::string& password, const char* source) {
  // Sent by hand rather than through httplib so each attempt can come from its own loopback
  // source; "Connection: close" lets send_raw's read end when the server closes rather than at the
  // 30-second wait.
  const std::string body = json{{"email", email}, {"password", password}}.dump();
  return send_raw(port,
                  "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: localhost\r\napikey: " + public_key +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body,
                  30s, source);
}

int status_of(const std::string& answer) {
  // The answer must start with "HTTP/1.1 " and be longer than 12 characters so the status digits
  // at offset 9 are there: "HTTP/1.1 404 Not Found" gives 404. An empty or garbled answer gives 0,
  // which no expected status equals.
  return answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

json body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  // Parsing without exceptions turns a body that is not JSON into a discarded value, and a missing
  // head end gives null; both fail the is_object checks the tests make.
  return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
}

// Signal 0 only probes; ESRCH means no process of that id exists at all. A killed child not yet
// waited for is a zombie and still exists, so true here also shows the child was reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A stand-in for FFprobe that never answers: it notes its process id and sleeps.
std::string write_sleeper(const std::filesystem::path& dir) {
  const auto script = dir / "sleeper";
  // The script writes its own process id and then execs sleep, which keeps that id, so the file
  // names the very process that must later be killed.
  std::ofstream(script) << "#!/bin/sh\necho $$ > \"" << (dir / "sleeper.pid").string() << "\"\nexec sleep 60\n";
  // Setting owner read, write and execute makes the script runnable as a program.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script.string();
}

pid_t read_pid(const std::filesystem::path& file, std::chrono::milliseconds wait = 5s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    pid_t pid = 0;
    // Until the script has written a positive id the read fails or yields 0, so polling goes on
    // every 20 ms; 0 is returned once the wait has passed.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// Whether `condition` holds within a generous time; looked at every 10 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the first sleep, so one already true costs no wait; false comes
  // back only after the limit has passed.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each test gets its own data folder, store, service and server on a free port, with a manual
// clock, a one-worker pool and tight limits, so hostile cases end within seconds.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wrapped so that a failed assertion inside the helper aborts SetUp and the test body never
    // runs against a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(testing::open_data_folder("localcloud-hostile-", dir_, secrets_, store_));
    ServiceOptions options = testing::signed_options(secrets_);
    // A refresh token may be presented again for one second after its first use; the refresh test
    // steps the manual clock two seconds to get past that window.
    options.refresh_reuse_seconds = 1;
    // The throttle tests below count on three failed sign-ins per e-mail and six per address
    // before a 429; since the clock is manual, these windows never run out during a test.
    options.throttle = ThrottleRules{3, 6, std::chrono::seconds(600), std::chrono::seconds(30), std::chrono::seconds(60)};
    // analysis_limits() is called here in SetUp, after construction has finished, so the override
    // in HostileLongProbes takes effect; called from a constructor it would reach only this
    // class's version.
    planner_ = std::make_unique<Planner>(nullptr, analysis_limits());
    options.planner = planner_.get();
    options.work = &work_;
    options.clock = &clock_;
    // The service keeps pointers to the planner, pool and clock placed in options; those members
    // are declared before service_, so they are destroyed after it.
    service_ = std::make_unique<Service>(*store_, options);
    ASSERT_NO_FATAL_FAILURE(testing::serve(*service_, server_, thread_, port_));
  }
  // Media that never yields data is given up on this soon.
  virtual AnalysisLimits analysis_limits() const {
    // Limits of 1.5 seconds, so a prober that never answers is given up on well within the
    // 20-second client read timeout.
    return AnalysisLimits{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), 1.0, 10};
  }
  void TearDown() override {
    ::unsetenv("QUARLO_FFPROBE");
    work_.stop();
    testing::stop_serving(server_, thread_, dir_);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // Longer than any analysis limit in this fixture, so a slow but bounded plan is answered
    // before the client gives up.
    c.set_read_timeout(20, 0);
    return c;
  }
  bool healthy() const {
    auto c = client();
    // A short wait, so a hung server fails this check after five seconds instead of twenty.
    c.set_read_timeout(5, 0);
    auto r = c.Get("/health");
    return r && r->status == 200;
  }
  httplib::Headers key_headers(const std::string& bearer = {}) const { return testing::key_headers(secrets_, bearer); }
  json sign_up(const std::string& email) {
    auto r = client().Post("/auth/v1/signup", key_headers(), json{{"email", email}, {"password", "secret-pass"}}.dump(),
                           "application/json");
    // EXPECT rather than ASSERT, since fatal assertions need a function returning void and this
    // one returns the parsed answer.
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  httplib::Result sign_in(const std::string& email, const std::string& password) {
    return client().Post("/auth/v1/token?grant_type=password", key_headers(),
                         json{{"email", email}, {"password", password}}.dump(), "application/json");
  }
  httplib::Result refresh(const std::string& token) {
    return client().Post("/auth/v1/token?grant_type=refresh_token", key_headers(),
                         json{{"refresh_token", token}}.dump(), "application/json");
  }

  std::filesystem::path dir_;
  Secrets secrets_;
  std::unique_ptr<Store> store_;
  testing::ManualClock clock_;
  std::unique_ptr<Planner> planner_;
  WorkPool work_{1, 1};
  std::unique_ptr<Service> service_;
  // Positional limits for every fixture server; the slow-head test counts on the four threads
  // among them.
  GuardedServer server_{HttpLimits{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                   std::chrono::milliseconds(2000), 100, 32u << 10, 100, 4, 1024}};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Hostile, OddBytesHugeHeadsAndLyingLengthsGetJsonAnswersAndTheServerStaysUp) {
  // A real access token for the cases below that get past the login check and reach the column
  // parser and the planner.
  const std::string token = sign_up("odd@example.com")["access_token"];
  const std::string key = "apikey: " + secrets_.public_key + "\r\n";
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  std::string many_headers = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
  // 200,000 short header lines make a head of over two megabytes, which must end in 431 instead of
  // being held in memory.
  for (int i = 0; i < 200000; ++i) many_headers += "X-" + std::to_string(i) + ": y\r\n";
  many_headers += "\r\n";
  // Each chunk announces 100000 hex, which is 1,048,576 bytes, and carries exactly that, so three
  // well-framed chunks deliver 3 MiB; the 413 must come from size alone, not from bad framing.
  auto chunked = [](const std::string& head) {
    std::string body;
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 3; ++i) body += "100000\r\n" + chunk + "\r\n";
    return head + "Transfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* code;
  } cases[] = {
      {"odd byte in a path", "GET /%ff HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "not_found"},
      {"odd byte after a route", "GET /health%ff HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "not_found"},
      {"cut-off sequence under /api", "GET /api/x%c3 HTTP/1.1\r\nHost: localhost\r\n\r\n", 401, "unauthorized"},
      {"odd byte under /auth", "GET /auth/v1/x%ff HTTP/1.1\r\nHost: localhost\r\n" + key + "\r\n", 404, "not_found"},
      {"odd byte as a table", "GET /rest/v1/%ff HTTP/1.1\r\nHost: localhost\r\n" + key + "\r\n", 404, "PGRST205"},
      {"odd byte as a column", "GET /rest/v1/projects?select=%ff HTTP/1.1\r\nHost: localhost\r\n" + key + bearer + "\r\n", 400, "42703"},
      {"200,000 headers", many_headers, 431, "request_header_fields_too_large"},
      {"zero-padded length", "POST /auth/v1/signup HTTP/1.1\r\nHost: localhost\r\n" + key + "Content-Length: 000000000000000000000150000000\r\n\r\n",
       413, "request_too_large"},
      {"length and chunks at once", "POST /auth/v1/signup HTTP/1.1\r\nHost: localhost\r\n" + key +
       "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "bad_request"},
      {"unknown encoding", "POST /auth/v1/signup HTTP/1.1\r\nHost: localhost\r\n" + key + "Transfer-Encoding: gzip\r\n\r\n", 400,
       "bad_request"},
      {"3 MiB in chunks to sign-up", chunked("POST /auth/v1/signup HTTP/1.1\r\nHost: localhost\r\n" + key), 413, "request_too_large"},
      {"3 MiB in chunks to the planner", chunked("POST /api/prompt/plan HTTP/1.1\r\nHost: localhost\r\n" + bearer), 413,
       "request_too_large"},
  };
  // A fresh connection per case, so a refusal that closes one connection cannot spill into the
  // next case.
  for (const auto& k : cases) {
    const std::string answer = send_raw(port_, k.request);
    EXPECT_EQ(status_of(answer), k.status) << k.what << "\n" << answer.substr(0, 200);
    const json body = body_of(answer);
    // ASSERT because indexing a const json that is not an object throws; the first answer that is
    // not a JSON object stops the test with its case named.
    ASSERT_TRUE(body.is_object()) << k.what;
    EXPECT_EQ(body["code"], k.code) << k.what;
    // Checked after every case so a request that hangs or brings down the server is blamed on that
    // case.
    ASSERT_TRUE(healthy()) << "after: " << k.what;
  }
}

TEST_F(Hostile, TheKeyAndTheLoginAreCheckedBeforeTheBodyIsRead) {
  // Heads that announce big bodies which never come: a server reading the
  // body first would wait; these are answered at once.
  const std::string answers[] = {
      send_raw(port_, "POST /api/transcribe HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                      "Content-Length: 157286400\r\n\r\n--x\r\n", 3s),
      send_raw(port_, "POST /auth/v1/signup HTTP/1.1\r\nHost: localhost\r\nContent-Length: 900000\r\n\r\n{", 3s),
      send_raw(port_, "POST /api/prompt/plan HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer forged\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n4000\r\n", 3s),
  };
  // All three must give 401 within the 3-second wait; a server waiting for the announced
  // 157,286,400 bytes (150 MiB), 900,000 bytes or 0x4000-byte chunk would send nothing, and
  // status_of would give 0.
  for (const auto& answer : answers) {
    EXPECT_EQ(status_of(answer), 401) << answer.substr(0, 200);
    // The connection must close, since the rest of each announced body is left unread on it.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  }
}

TEST_F(Hostile, SlowHeadsAreCutOffWhileOthersAreServed) {
  // More trickling clients than the server has threads (4 here), each
  // sending one header line every 300 ms.
  std::vector<std::future<std::string>> slow;
  // Eight trickling clients against four server threads; if trickling heads held threads, the
  // health checks below would find none free.
  for (int i = 0; i < 8; ++i)
    slow.push_back(std::async(std::launch::async, [this] {
      const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::string();
      ::send(sock, "GET /health HTTP/1.1\r\nHost: localhost\r\n", 22, MSG_NOSIGNAL);
      // Fifteen lines at 300 ms would stretch the head over about 4.5 seconds unless the server
      // cuts it off; a failed send means the server has closed this connection, and trickling
      // stops.
      for (int line = 0; line < 15; ++line) {
        std::this_thread::sleep_for(300ms);
        if (::send(sock, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) <= 0) break;
      }
      // Five seconds to collect whatever the server sent before or while closing, which for a
      // cut-off head is the 408.
      timeval tv{5, 0};
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string answer;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
      ::close(sock);
      return answer;
    }));
  // The checks run at about 200, 700 and 1200 ms, while all eight slow heads are still arriving.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(healthy()) << "health check " << i;
    std::this_thread::sleep_for(500ms);
  }
  int timed_out = 0;
  // Only one 408 is required, so the test does not depend on which of the clients the server cuts
  // off first.
  for (auto& s : slow) timed_out += status_of(s.get()) == 408;
  EXPECT_GT(timed_out, 0);
}

TEST_F(Hostile, MediaThatNeverYieldsDataEndsInTimeAndLeavesNoChild) {
  const std::string token = sign_up("fifo@example.com")["access_token"];
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  auto plan = [&](const std::string& media) {
    return client().Post("/api/prompt/plan", bearer, json{{"command", "zoom in"}, {"mediaId", media}}.dump(),
                         "application/json");
  };
  // A FIFO, a folder and a missing file are all refused alike, at once,
  // without telling which exists.
  const auto fifo = dir_ / "never.mp4";
  // Opening a FIFO for reading blocks until a writer appears, so a server that tried to read it
  // would hang; an immediate 422 is expected instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::set<std::string> messages;
  // The FIFO, the data folder itself and a name that does not exist must all give the same 422.
  for (const std::string& media : {fifo.string(), dir_.string(), (dir_ / "missing.mp4").string()}) {
    auto r = plan(media);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << media;
    const std::string message = json::parse(r->body)["message"];
    // No message may contain the data folder's path.
    EXPECT_EQ(message.find(dir_.string()), std::string::npos);
    messages.insert(message);
  }
  // One shared message for all three, so the answer does not tell which kind of path was sent.
  EXPECT_EQ(messages.size(), 1u);

  // A regular file whose prober never answers: killed at its time limit and
  // reaped, while /health keeps answering.
  std::ofstream(dir_ / "clip.mp4") << "not really a video";
  ::setenv("QUARLO_FFPROBE", write_sleeper(dir_).c_str(), 1);
  // Run on another thread because this plan blocks until the 1.5-second limit runs out.
  auto slow = std::async(std::launch::async, [&] { return plan((dir_ / "clip.mp4").string()); });
  const pid_t child = read_pid(dir_ / "sleeper.pid");
  ASSERT_GT(child, 0);
  // /health is answered while the prober sleeps, so a running probe does not tie up the server.
  EXPECT_TRUE(healthy());
  auto answer = slow.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 422);
  EXPECT_EQ(json::parse(answer->body)["message"], "The media file took too long to analyse.");
  // By the time the 422 arrives the sleeper must be killed and reaped, neither left running nor a
  // zombie.
  EXPECT_TRUE(process_gone(child));
}

// Plans whose prober would run far longer than any wait below, so only a
// cancellation ends it in time.
class HostileLongProbes : public Hostile {
 protected:
  // Ten minutes per probe, far beyond eventually()'s 30-second limit, so the child can only end in
  // time through cancellation.
  AnalysisLimits analysis_limits() const override {
    return AnalysisLimits{std::chrono::milliseconds(600000), std::chrono::milliseconds(600000), 1.0, 10};
  }
};

TEST_F(HostileLongProbes, WorkItsClientAbandonsIsCancelledAndItsChildKilled) {
  const std::string token = sign_up("gone@example.com")["access_token"];
  std::ofstream(dir_ / "clip.mp4") << "not really a video";
  ::setenv("QUARLO_FFPROBE", write_sleeper(dir_).c_str(), 1);
  const std::string body = json{{"command", "zoom in"}, {"mediaId", (dir_ / "clip.mp4").string()}}.dump();
  // A raw socket the test can close while the request is in work; an httplib call would wait for
  // the answer.
  const int sock = connect_from(port_);
  ASSERT_GE(sock, 0);
  const std::string request = "POST /api/prompt/plan HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  // The client goes away while the prober runs.
  const pid_t child = read_pid(dir_ / "sleeper.pid");
  ASSERT_GT(child, 0);
  // The job must be running in the pool before the client leaves, or the close would test refusal
  // rather than cancellation.
  ASSERT_TRUE(eventually([&] { return work_.load().running == 1; }));
  ::close(sock);
  // Both the child's end and an empty pool are required; a default-constructed Load stands for
  // nothing running or waiting.
  EXPECT_TRUE(eventually([&] { return process_gone(child) && work_.load() == WorkPool::Load{}; }));
  EXPECT_TRUE(healthy());
}

TEST_F(Hostile, AFullPoolAnswersBusyAndServesWhatItTook) {
  const std::string token = sign_up("busy@example.com")["access_token"];
  std::ofstream(dir_ / "clip.mp4") << "not really a video";
  ::setenv("QUARLO_FFPROBE", write_sleeper(dir_).c_str(), 1);
  const std::string body = json{{"command", "zoom in"}, {"mediaId", (dir_ / "clip.mp4").string()}}.dump();
  const std::string request = "POST /api/prompt/plan HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // One job running and one waiting fill this pool; a third is told to come back.
  auto first = std::async(std::launch::async, [&] { return send_raw(port_, request); });
  // The first request must be running before the second is sent, so the second is the one that
  // waits.
  ASSERT_TRUE(eventually([&] { return work_.load() == WorkPool::Load{1, 0}; }));
  auto second = std::async(std::launch::async, [&] { return send_raw(port_, request); });
  // Now the pool holds one running and one waiting, and only then is the third request sent.
  ASSERT_TRUE(eventually([&] { return work_.load() == WorkPool::Load{1, 1}; }));
  const std::string third = send_raw(port_, request);
  // The third is turned away at once with 503, code "busy" and a Retry-After header rather than
  // queued.
  EXPECT_EQ(status_of(third), 503);
  EXPECT_EQ(body_of(third)["code"], "busy");
  EXPECT_NE(third.find("Retry-After: "), std::string::npos);
  EXPECT_TRUE(healthy());
  // Both taken jobs end with 422 once their 1.5-second analysis limit passes without an answer
  // from the sleeper.
  EXPECT_EQ(status_of(first.get()), 422);
  EXPECT_EQ(status_of(second.get()), 422);
}

TEST_F(Hostile, NumbersInACommandAndTagsInAMediaFileNeverEndTheService) {
  const std::string token = sign_up("tags@example.com")["access_token"];
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  // Two seconds of tone, then a pause; the title tag and the file name are
  // what FFmpeg echoes into its log.
  const auto clip = dir_ / "silence_start: ..mp4";
  // A 2-second 440 Hz tone joined to 1.5 seconds of silence gives a 3.5-second clip whose only
  // real pause runs from 2000 to 3500 ms; the "file:" prefix makes FFmpeg take the colon-bearing
  // name as a plain file.
  auto made = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "sine=f=440:d=2", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono:d=1.5", "-filter_complex",
                           "[0][1]concat=n=2:v=0:a=1", "-metadata", "title=silence_start: .", "-metadata",
                           "comment=silence_end: x", "-c:a", "aac", "file:" + clip.string()});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error());
  struct Case {
    const char* what;
    std::string command;
    std::string media;
  } cases[] = {
      {"309 nines of seconds", "zoom " + std::string(309, '9') + " seconds", clip.string()},
      {"an overflowing number of minutes", "remove silences, " + std::string(400, '9') + ".5 minutes", clip.string()},
      {"a tag and a name that read as a pause", "remove silences", clip.string()},
  };
  // 309 nines is about 10^309, above the largest double of about 1.8 × 10^308, and 400 nines
  // before ".5" is larger still; each must still give a 200 plan with steps.
  for (const auto& k : cases) {
    auto r = client().Post("/api/prompt/plan", bearer, json{{"command", k.command}, {"mediaId", k.media}}.dump(),
                           "application/json");
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200) << k.what << "\n" << r->body;
    const json plan = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(plan.is_object() && plan["steps"].is_array() && !plan["steps"].empty()) << k.what;
    ASSERT_TRUE(healthy()) << "after: " << k.what;
  }
  // The real pause is still found: nothing of the second half-second of it is kept.
  auto r = client().Post("/api/prompt/plan", bearer, json{{"command", "remove silences"}, {"mediaId", clip.string()}}.dump(),
                         "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const json paused = json::parse(r->body);
  // With the pause from 2000 to 3500 ms, a kept range must end by 2500 or start at 3000 or later,
  // so nothing between 2500 and 3000 ms survives; a pause hidden by the echoed tags would let a
  // keep cross that span.
  for (const auto& step : paused["steps"]) {
    if (step["type"] != "keep") continue;
    EXPECT_TRUE(step["range"]["endMs"] <= 2500 || step["range"]["startMs"] >= 3000) << step;
  }

  // Nor can tags or a name add shot changes: a silent clip with one cut at
  // 2 s, whose tags and name read like frames with a scene score, is cut at
  // that one shot change only.
  const auto shots = dir_ / "frame:1 pts:1 pts_time:0.5 lavfi.scene_score=1.mp4";
  // Two seconds of black then two of white at 25 frames a second give a 4-second silent clip whose
  // one scene change is at 2000 ms; the name and tags carry frame-like text with other times.
  made = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "color=c=black:s=160x120:r=25:d=2", "-f", "lavfi", "-i", "color=c=white:s=160x120:r=25:d=2",
                      "-filter_complex", "[0][1]concat=n=2:v=1:a=0", "-metadata",
                      "title=frame:2 pts:1 pts_time:1\nlavfi.scene_score=1", "-metadata", "comment=pts_time:0.7",
                      "-c:v", "libx264", "-preset", "ultrafast", "file:" + shots.string()});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : made.error());
  r = client().Post("/api/prompt/plan", bearer, json{{"command", "cut at every shot"}, {"mediaId", shots.string()}}.dump(),
                    "application/json");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  const json cut = json::parse(r->body);
  std::vector<std::pair<double, double>> keeps;
  for (const auto& step : cut["steps"])
    if (step["type"] == "keep") keeps.emplace_back(step["range"]["startMs"], step["range"]["endMs"]);
  // Exactly two kept ranges split at 2000 ms; times taken from the name or tags, 0.5, 1 and 0.7
  // seconds, would add cuts at 500, 1000 or 700 ms.
  EXPECT_EQ(keeps, (std::vector<std::pair<double, double>>{{0, 2000}, {2000, 4000}})) << r->body;
}

// A handler or a pooled job that throws is answered 500 with JSON and
// logged; the threads and the process live on.
TEST(LastResort, AThrowingHandlerOrPooledJobAnswers500AndServingGoesOn) {
  // A server run by hand with no service behind it, so only the three routes below exist.
  GuardedServer server(HttpLimits{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                  std::chrono::milliseconds(1000), 100, 32u << 10, 100, 2, 64});
  WorkPool pool(1, 1);
  server.Get("/handler", [](const httplib::Request&, httplib::Response&) { throw std::out_of_range("stod"); });
  server.Get("/job", [&](const httplib::Request&, httplib::Response& res) {
    // The job throws on the pool's worker; a 500 here shows the failure came back through run to
    // this handler instead of reaching set_content.
    pool.run([](const std::atomic<bool>&) { throw std::invalid_argument("stod"); }, nullptr);
    res.set_content("unreachable", "text/plain");
  });
  server.Get("/fine", [&](const httplib::Request&, httplib::Response& res) {
    pool.run([](const std::atomic<bool>&) {}, nullptr);
    res.set_content("{}", "application/json");
  });
  // The bound port is returned; a non-positive value counts as failure.
  const int port = server.bind_any("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(5ms);
  // The client is made only once is_running is true, so the first request does not race the
  // listener's start.
  httplib::Client c("127.0.0.1", port);
  // More failures than there are threads in either place.
  for (int round = 0; round < 3; ++round)
    for (const char* path : {"/handler", "/job"}) {
      // Three rounds over two paths make six failures, more than the threads in the server or the
      // pool, so a thread lost per failure would leave none to answer /fine.
      auto r = c.Get(path);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 500) << path;
      EXPECT_EQ(json::parse(r->body, nullptr, false)["code"], "internal_error") << path;
    }
  auto fine = c.Get("/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  pool.stop();
  server.stop();
  // listen_after_bind returns only after stop, so the join comes last.
  serving.join();
}

TEST_F(Hostile, UnknownEmailsCostAsMuchAsWrongPasswords) {
  sign_up("known@example.com");
  // Three timed sign-ins with a wrong password per e-mail, six in all, each expected to be a 400
  // rather than a throttled 429, whose quick answer would spoil the timing.
  auto median_ms = [&](const std::string& email) {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = sign_in(email, "wrong-password");
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(r->status, 400);
    }
    std::sort(times.begin(), times.end());
    // Of three sorted times the middle one is the median, so one slow outlier does not decide the
    // result.
    return times[1];
  };
  // Alternated, so a busy machine weighs on both alike.
  const double known = median_ms("known@example.com");
  const double unknown = median_ms("nobody-here@example.com");
  // Within a factor of three either way: with known at 90 ms, unknown must lie between 30 and 270
  // ms, so an unknown e-mail that skipped the password check would land far under the lower bound.
  EXPECT_GT(unknown, known / 3) << "known " << known << " ms, unknown " << unknown << " ms";
  EXPECT_LT(unknown, known * 3) << "known " << known << " ms, unknown " << unknown << " ms";
}

TEST_F(Hostile, FailedSignInsAreThrottledPerEmailAndPerAddress) {
  sign_up("guess@example.com");
  // Three free failures per e-mail here; the fourth locks it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("guess@example.com", "wrong-" + std::to_string(i))->status, 400);
  // Once locked, even the right password gets 429, so a locked e-mail tells nothing about whether
  // a password is right.
  for (const char* password : {"wrong-again", "secret-pass"}) {
    auto locked = sign_in("guess@example.com", password);
    EXPECT_EQ(locked->status, 429) << password;
    EXPECT_EQ(json::parse(locked->body)["code"], "over_request_rate_limit");
    // Retry-After is at least one second; the manual clock never moves, so the lock is still in
    // force for the next attempt.
    EXPECT_GE(std::atoi(locked->get_header_value("Retry-After").c_str()), 1);
  }
  // Six per address: three more failures on other e-mails, and this client
  // is held back whatever e-mail it tries.
  for (const char* email : {"other1@example.com", "other2@example.com", "other3@example.com"})
    EXPECT_EQ(sign_in(email, "x-wrong")->status, 400) << email;
  // This client's failures are now past the per-address count, so an e-mail it has never tried is
  // refused too.
  EXPECT_EQ(sign_in("other4@example.com", "x-wrong")->status, 429);
}

TEST_F(Hostile, ARefreshTokenHasOneSuccessorAndLateReuseEndsTheFamily) {
  const json up = sign_up("family@example.com");
  const std::string first = up["refresh_token"];
  std::vector<std::future<httplib::Result>> burst;
  // Six refreshes of one token at once; the manual clock stands still, so all fall within the
  // one-second reuse window.
  for (int i = 0; i < 6; ++i) burst.push_back(std::async(std::launch::async, [&] { return refresh(first); }));
  std::set<std::string> successors;
  json latest;
  for (auto& r : burst) {
    auto answer = r.get();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    latest = json::parse(answer->body);
    successors.insert(latest["refresh_token"].get<std::string>());
  }
  // All six get the same successor, so concurrent refreshes do not fork the session into separate
  // token lines.
  EXPECT_EQ(successors.size(), 1u);
  const std::string successor = *successors.begin();
  // latest is whichever answer was read last; its access token must work.
  EXPECT_EQ(client().Get("/auth/v1/user", key_headers(latest["access_token"]))->status, 200);

  // Past the reuse window the first token comes back: everything of its session ends.
  clock_.advance(2s);
  // With the clock two seconds on, past the one-second window, the first token presented again is
  // refused with its own code.
  auto reused = refresh(first);
  EXPECT_EQ(reused->status, 400);
  EXPECT_EQ(json::parse(reused->body)["code"], "refresh_token_already_used");
  // That reuse ends the whole family: the successor is refused, and both the newest and the
  // sign-up's access tokens now get 403.
  EXPECT_EQ(refresh(successor)->status, 400);
  EXPECT_EQ(client().Get("/auth/v1/user", key_headers(latest["access_token"]))->status, 403);
  EXPECT_EQ(client().Get("/auth/v1/user", key_headers(up["access_token"]))->status, 403);
}

TEST_F(Hostile, MalformedFramingIsRefused400AndTheConnectionClosed) {
  const std::string key = "apikey: " + secrets_.public_key + "\r\n";
  const std::string signup = "POST /auth/v1/signup HTTP/1.1\r\nHost: localhost\r\n" + key +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each is followed by a second request that must not be served.
  const std::string next = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Each request is framed in a way the server must refuse rather than interpret, since any
  // lenient reading could let the trailing request through.
  const std::pair<const char*, std::string> cases[] = {
      {"a folded header line", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n b\r\n\r\n"},
      {"a header line without a colon", "GET /health HTTP/1.1\r\nHost: localhost\r\nNoColonHere\r\n\r\n"},
      {"a space before the colon", "GET /health HTTP/1.1\r\nHost : localhost\r\n\r\n"},
      {"no Host", "GET /health HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"NUL in a value", std::string("GET /health HTTP/1.1\r\nHost: localhost\r\nX-A: a\0b\r\n\r\n", 52)},
      {"a lone CR in a value", "GET /health HTTP/1.1\r\nHost: localhost\r\nX-A: a\rb\r\n\r\n"},
      {"a lone LF ending a line", "GET /health HTTP/1.1\r\nHost: localhost\nX-A: a\r\n\r\n"},
      {"chunk size 0x2", signup + "0x2\r\n{}\r\n0\r\n\r\n"},
      {"chunk size +2", signup + "+2\r\n{}\r\n0\r\n\r\n"},
      {"chunk size with a space before it", signup + " 2\r\n{}\r\n0\r\n\r\n"},
      {"junk after chunk data", signup + "2\r\n{}" + next + "\r\n0\r\n\r\n"},
      {"no CR LF after the last chunk", signup + "2\r\n{}\r\n0\r\n"},
  };
  for (const auto& [what, request] : cases) {
    // The trailing health request goes out in the same write, so if the first request were misread
    // it could be answered too.
    const std::string answer = send_raw(port_, request + next, 5s);
    EXPECT_EQ(status_of(answer), 400) << what << "\n" << answer.substr(0, 300);
    const json body = body_of(answer);
    EXPECT_TRUE(body.is_object() && body["code"] == "bad_request") << what << "\n" << answer.substr(0, 300);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << what;
    // Searching from offset 5 skips the first status line, so any further "HTTP/1.1 " means a
    // second answer was sent.
    EXPECT_EQ(answer.find("HTTP/1.1 ", 5), std::string::npos) << what << ": a second answer";
  }
  // Well-framed: chunk extensions and upper-case hex are fine.
  const std::string body = json{{"email", "chunks@example.com"}, {"password", "secret-pass"}}.dump();
  char size[16];
  // %zX writes the body length in hexadecimal with upper-case letters, the form a chunk size
  // takes.
  std::snprintf(size, sizeof size, "%zX", body.size());
  // The ";ext=1" extension after the size must be ignored, and the sign-up then succeeds with 200.
  const std::string good = send_raw(port_, signup + size + ";ext=1\r\n" + body + "\r\n0\r\n\r\n", 5s);
  EXPECT_EQ(status_of(good), 200) << good.substr(0, 300);
}

TEST_F(Hostile, DeepJsonIsRefusedOnEveryRouteThatReadsABody) {
  const std::string token = sign_up("deep@example.com")["access_token"];
  // nested_object(2) gives {"a":{"a":1}}: depth openings, the value 1, then depth closing braces.
  auto nested_object = [](std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
    return out + "1" + std::string(depth, '}');
  };
  // nested_array(2) gives [[]].
  auto nested_array = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The deep part sits under "data" in an otherwise valid sign-up, so only its depth can cause the
  // refusal.
  const std::string signup_deep =
      R"({"email":"deeper@example.com","password":"secret-pass","data":)" + nested_object(60000) + "}";
  struct Case {
    const char* what;
    std::string path;
    std::string bearer;
    std::string body;
  } cases[] = {
      {"sign-up data 60,000 deep", "/auth/v1/signup", "", signup_deep},
      {"a token request 100,000 deep", "/auth/v1/token?grant_type=password", "", nested_array(100000)},
      {"projects 200,000 deep", "/rest/v1/projects", token, nested_array(200000)},
      {"projects 65 deep", "/rest/v1/projects", token, nested_array(65)},
      {"a plan 100,000 deep", "/api/prompt/plan", token, R"({"command":"zoom","mediaId":"/x.mp4","x":)" + nested_array(100000) + "}"},
  };
  // Every route must answer a JSON 400 and stay up, whether the depth is 65 or 200,000.
  for (const auto& k : cases) {
    auto r = client().Post(k.path, key_headers(k.bearer), k.body, "application/json");
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 400) << k.what << "\n" << r->body.substr(0, 200);
    EXPECT_TRUE(json::parse(r->body, nullptr, false).is_object()) << k.what;
    ASSERT_TRUE(healthy()) << "after: " << k.what;
  }
  // The refused deep sign-up must have stored no user.
  EXPECT_FALSE(store_->user_by_email("deeper@example.com"));
  // Sixty levels of metadata are an ordinary sign-up.
  auto ok = client().Post("/auth/v1/signup", key_headers(),
                          R"({"email":"sixty@example.com","password":"secret-pass","data":)" + nested_object(60) + "}",
                          "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body.substr(0, 200);
}

TEST_F(Hostile, SignUpIsThrottledPerClientAndLongEmailsAreRefusedAtOnce) {
  sign_up("taken@example.com");
  int refused_as_known = 0;
  int status = 0;
  // Repeats the sign-up of a taken e-mail until 429 or twelve tries; each 422 before that must say
  // user_already_exists.
  for (int i = 0; i < 12 && status != 429; ++i) {
    auto r = client().Post("/auth/v1/signup", key_headers(),
                           json{{"email", "taken@example.com"}, {"password", "secret-pass"}}.dump(), "application/json");
    status = r->status;
    if (status == 422) {
      ++refused_as_known;
      EXPECT_EQ(json::parse(r->body)["code"], "user_already_exists");
    }
  }
  EXPECT_EQ(status, 429);
  // At least six repeats are answered as known before the throttle answers 429.
  EXPECT_GE(refused_as_known, 6);

  // Sign-in: a 1 MB e-mail is refused before any work, from any address, and
  // leaves nothing held.
  auto resident_kib = [] {
    // VmRSS in /proc/self/status gives resident memory in kB; atol reads the number after the
    // label, skipping spaces, and 0 comes back if the line is missing.
    std::ifstream status_file("/proc/self/status");
    for (std::string line; std::getline(status_file, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0L;
  };
  const std::string huge(1000000, 'a');
  // About 1 MB of e-mail per body, sent 300 times, some 300 MB in all, so keeping any sizeable
  // part of each would show in the growth check.
  const std::string body = json{{"email", huge + "@example.com"}, {"password", "x"}}.dump();
  const std::string head = "POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: localhost\r\napikey: " +
                           secrets_.public_key + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  const long before = resident_kib();
  for (int i = 0; i < 300; ++i) {
    const std::string source = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
    const std::string answer = send_raw(port_, head + body, 10s, source.c_str());
    // The same validation refusal for all 300, whatever the source address.
    ASSERT_EQ(status_of(answer), 400) << i;
    ASSERT_EQ(body_of(answer)["code"], "validation_failed") << i;
  }
  const long grown_mib = (resident_kib() - before) / 1024;
  // Resident memory may grow by less than 64 MiB over all 300 requests.
  EXPECT_LT(grown_mib, 64) << "grew " << grown_mib << " MiB";
}

// Two clients on two loopback addresses (told apart here): one floods
// sign-ins with wrong passwords, the other signs in meanwhile.
TEST(SignInFlood, AnotherAddressStillSignsIn) {
  std::filesystem::path dir;
  Secrets secrets;
  std::unique_ptr<Store> store;
  ASSERT_NO_FATAL_FAILURE(testing::open_data_folder("localcloud-flood-", dir, secrets, store));
  ServiceOptions options = testing::signed_options(secrets);
  options.throttle.loopback_is_one_client = false;
  Service service(*store, options);
  GuardedServer server;
  std::thread serving;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(testing::serve(service, server, serving, port));
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  ASSERT_EQ(c.Post("/auth/v1/signup", testing::key_headers(secrets),
                   json{{"email", "owner@example.com"}, {"password", "secret-pass"}}.dump(), "application/json")->status,
            200);
  auto sign_in = [&](const std::string& email, const std::string& password, const char* source) {
    return password_sign_in(port, secrets.public_key, email, password, source);
  };
  std::atomic<bool> flooding{true};
  std::atomic<int> flood_answers{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 24; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; flooding; ++i)
        if (status_of(sign_in("owner@example.com", "guess-" + std::to_string(t * 100000 + i), "127.0.0.1")) != 0)
          ++flood_answers;
    });
  while (flood_answers < 50) std::this_thread::sleep_for(10ms);
  int signed_in = 0;
  // Five right sign-ins from the other address, made during the flood, must all succeed.
  for (int i = 0; i < 5; ++i) signed_in += status_of(sign_in("owner@example.com", "secret-pass", "127.0.0.2")) == 200;
  flooding = false;
  // After flooding is cleared each thread finishes its current attempt, and only then is joined.
  for (auto& t : flood) t.join();
  EXPECT_EQ(signed_in, 5);
  // The flooding address is held back now; its guesses never reach a hash.
  EXPECT_EQ(status_of(sign_in("owner@example.com", "secret-pass", "127.0.0.1")), 429);
  testing::stop_serving(server, serving, dir);
}

// All of this machine is one client: a flood of bogus sign-ins from
// loopback locks that client, yet the owner of an e-mail that signed in from
// it before still gets in with the right password, and a flood that keeps
// trusted sign-ins coming leaves hashing places for everyone else.
TEST(SignInFlood, TheOwnerStillSignsInFromTheSameMachine) {
  std::filesystem::path dir;
  Secrets secrets;
  std::unique_ptr<Store> store;
  ASSERT_NO_FATAL_FAILURE(testing::open_data_folder("localcloud-flood-", dir, secrets, store));
  // Default options, under which every loopback address is the same client.
  Service service(*store, testing::signed_options(secrets));
  GuardedServer server;
  std::thread serving;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(testing::serve(service, server, serving, port));
  auto sign_in = [&](const std::string& email, const std::string& password, const char* source) {
    return password_sign_in(port, secrets.public_key, email, password, source);
  };
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  for (const char* email : {"owner@example.com", "other@example.com", "busy@example.com"})
    ASSERT_EQ(c.Post("/auth/v1/signup", testing::key_headers(secrets),
                     json{{"email", email}, {"password", "secret-pass"}}.dump(), "application/json")->status,
              200);
  std::atomic<bool> flooding{true};
  std::atomic<int> flood_answers{0};
  std::atomic<int> flood_signed_in{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 24; ++t)
    flood.emplace_back([&, t] {
      const std::string source = "127.0.0." + std::to_string(10 + t);
      for (int i = 0; flooding; ++i) {
        // Guesses at another account and at e-mails without one; a few
        // threads sign in right, again and again, as a trusted e-mail.
        const std::string answer =
            t < 2 ? sign_in("busy@example.com", "secret-pass", source.c_str())
                  : sign_in(t % 2 ? "other@example.com" : "nobody" + std::to_string(i) + "@example.com",
                            "guess-" + std::to_string(i), source.c_str());
        // Status 0 means no answer was read, so only real answers count toward the 200 awaited
        // below.
        if (status_of(answer) != 0) ++flood_answers;
        if (status_of(answer) == 200) ++flood_signed_in;
      }
    });
  while (flood_answers < 200) std::this_thread::sleep_for(10ms);
  // The flood has locked this machine's client by now.
  EXPECT_EQ(status_of(sign_in("stranger@example.com", "secret-pass", "127.0.0.1")), 429);
  int owner_signed_in = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string answer = sign_in("owner@example.com", "secret-pass", i % 2 ? "127.0.0.1" : "127.0.0.2");
    owner_signed_in += status_of(answer) == 200;
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
  }
  flooding = false;
  for (auto& t : flood) t.join();
  EXPECT_EQ(owner_signed_in, 5);
  EXPECT_GT(flood_signed_in, 0);
  // Trust is the owner's: a wrong password from the flooding client is held
  // back like any other once it has failed a few times.
  for (int i = 0; i < 3; ++i) sign_in("owner@example.com", "wrong-" + std::to_string(i), "127.0.0.1");
  // After three wrong passwords from the flooding client, the owner's e-mail is held back there
  // even with the right password.
  EXPECT_EQ(status_of(sign_in("owner@example.com", "secret-pass", "127.0.0.1")), 429);
  testing::stop_serving(server, serving, dir);
}

// A small fixture for connection counting: its own server and limits.
struct Crowd {
  // The server is built from the limits and clock in the initializer list, before the body opens
  // the data folder and starts serving; failures are recorded, but construction carries on.
  explicit Crowd(HttpLimits limits, const Clock& clock = system_clock()) : server(limits, clock) {
    EXPECT_NO_FATAL_FAILURE(testing::open_data_folder("localcloud-crowd-", dir, secrets, store));
    service = std::make_unique<Service>(*store, testing::signed_options(secrets));
    EXPECT_NO_FATAL_FAILURE(testing::serve(*service, server, serving, port));
  }
  // Stops the server, joins its thread and removes the data folder when the Crowd goes out of
  // scope.
  ~Crowd() { testing::stop_serving(server, serving, dir); }
  std::filesystem::path dir;
  Secrets secrets;
  std::unique_ptr<Store> store;
  std::unique_ptr<Service> service;
  GuardedServer server;
  std::thread serving;
  int port = 0;
};

TEST(Connections, IdleKeptAliveConnectionsLeaveThreadsForHealthAndSignIn) {
  // Four threads and a minute of idle time: without giving threads up, the
  // health check below would wait for that minute.
  HttpLimits limits;
  // Only four threads, and a minute of allowed idle time before a connection would be closed for
  // idling.
  limits.threads = 4;
  limits.idle_timeout = std::chrono::milliseconds(60000);
  Crowd crowd(limits);
  httplib::Client c("127.0.0.1", crowd.port);
  c.set_read_timeout(15, 0);
  ASSERT_EQ(c.Post("/auth/v1/signup", testing::key_headers(crowd.secrets),
                   json{{"email", "real@example.com"}, {"password", "secret-pass"}}.dump(), "application/json")->status,
            200);
  std::vector<int> idle;
  // 300 connections, each sending one health request and then staying open.
  for (int i = 0; i < 300; ++i) {
    const int sock = connect_from(crowd.port);
    ASSERT_GE(sock, 0);
    const std::string ask = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(sock, ask.data(), ask.size(), MSG_NOSIGNAL);
    idle.push_back(sock);
  }
  int answered = 0;
  // Each must get its 200 within 15 seconds; read_answer stops at the end of the body and leaves
  // the connection open.
  for (int sock : idle) answered += status_of(read_answer(sock, 15s)) == 200;
  EXPECT_EQ(answered, 300);
  // All 300 stay open and quiet, as a keep-alive client leaves them.
  auto health = c.Get("/health");
  // A fresh connection is answered although all 300 sit idle; waiting out the 60-second idle limit
  // would exceed the client's 15-second read timeout.
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto signed_in = c.Post("/auth/v1/token?grant_type=password", testing::key_headers(crowd.secrets),
                          json{{"email", "real@example.com"}, {"password", "secret-pass"}}.dump(), "application/json");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 200);
  // The idle connections are closed only now, after the checks have run with all of them open.
  for (int sock : idle) ::close(sock);
}

// When a connection waits for a thread, the connection idle longest gives
// its thread up, not one in steady use: closing that one would lose the
// request its client may be sending at that moment.
TEST(Connections, TheLongestIdleGiveWayAndOnesInUseStayOpen) {
  HttpLimits limits;
  limits.threads = 3;
  limits.idle_timeout = std::chrono::milliseconds(60000);
  Crowd crowd(limits);
  const std::string ask = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto open_and_ask = [&] {
    const int sock = connect_from(crowd.port);
    ::send(sock, ask.data(), ask.size(), MSG_NOSIGNAL);
    EXPECT_EQ(status_of(read_answer(sock, 5s)), 200);
    return sock;
  };
  // Opened first and then left quiet, so it is the connection idle longest.
  const int oldest = open_and_ask();
  // The 100 ms gap keeps its idle time clearly ahead of the next one's.
  std::this_thread::sleep_for(100ms);
  std::vector<int> opened = {oldest, open_and_ask()};
  // With this one, three connections hold the three threads.
  const int in_use = open_and_ask();
  // Every thread holds a connection now; each newcomer waits for one, and
  // the one in use keeps asking on its own connection meanwhile.
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(100ms);
    // Each newcomer needs a thread, which the server must take from an idle connection.
    opened.push_back(open_and_ask());
    std::this_thread::sleep_for(100ms);
    ::send(in_use, ask.data(), ask.size(), MSG_NOSIGNAL);
    // The in-use connection asks again between newcomers, keeping its idle time short, so its
    // thread must not be taken.
    ASSERT_EQ(status_of(read_answer(in_use, 5s)), 200) << round;
  }
  // An empty answer means the server closed the oldest connection: recv returned 0 with nothing
  // read.
  EXPECT_EQ(read_answer(oldest, 5s), "");  // closed first
  ::close(in_use);
  for (int sock : opened) ::close(sock);
}

TEST(Connections, AreCountedWhenAcceptedInAllAndPerAddress) {
  HttpLimits limits;
  limits.threads = 2;
  limits.idle_timeout = std::chrono::milliseconds(60000);
  limits.silent_when_busy = std::chrono::milliseconds(30000);
  limits.max_connections = 8;
  limits.max_connections_per_address = 6;
  Crowd crowd(limits);
  // Silent connections: two hold the threads, the rest wait, all count.
  std::vector<int> open;
  for (int i = 0; i < 6; ++i) open.push_back(connect_from(crowd.port, "127.0.0.1"));
  // A seventh from the same address is over that limit while the total is only six.
  const int seventh_from_same = connect_from(crowd.port, "127.0.0.1");
  for (int i = 0; i < 2; ++i) open.push_back(connect_from(crowd.port, "127.0.0.2"));
  // A ninth, from a third address, is over the total.
  const int ninth = connect_from(crowd.port, "127.0.0.3");
  for (int sock : {seventh_from_same, ninth}) {
    ASSERT_GE(sock, 0);
    const std::string answer = read_answer(sock, 5s);
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_EQ(body_of(answer)["code"], "busy");
    ::close(sock);
  }
  // Refused connections are not counted: exactly the eight accepted remain, though only two have
  // threads.
  EXPECT_EQ(crowd.server.open_connections(), 8u);
  for (int sock : open) ::close(sock);
}

// The data folder on a 400 KiB file system: whatever is answered 200 was
// kept, and what the disk refused is answered 507, never 200.
TEST(FullDisk, EveryAnswered200IsStoredAndTheRestIs507) {
  // Mounting needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // sodium_init returns 0, or 1 if already initialised, and -1 on failure.
  ASSERT_GE(sodium_init(), 0);
  const auto mount_point = std::filesystem::temp_directory_path() / ("localcloud-full-" + random_hex(6));
  std::filesystem::create_directories(mount_point);
  // A 400 KiB tmpfs, so the database fills after a modest number of sign-ups.
  ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=400k"), 0) << std::strerror(errno);
  {
    // Secrets and database both live on the small mount and share its space.
    auto secrets = load_or_create_secrets(mount_point.string());
    ASSERT_TRUE(secrets);
    auto opened = Store::open((mount_point / "db.sqlite3").string());
    ASSERT_TRUE(opened) << opened.error();
    auto store = std::move(opened.value());
    Service service(*store, testing::signed_options(secrets.value()));
    GuardedServer server;
    std::thread serving;
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(testing::serve(service, server, serving, port));
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    // Metadata travels in the access token too; this much keeps it under the header limit.
    const json filler = {{"notes", std::string(4000, 'n')}};
    std::vector<std::pair<std::string, std::string>> kept;  // e-mail, access token
    int refused = 0;
    // Stops after four refusals or 120 tries; each 200 keeps its e-mail and access token.
    for (int i = 0; i < 120 && refused < 4; ++i) {
      const std::string email = "user" + std::to_string(i) + "@example.com";
      auto up = c.Post("/auth/v1/signup", testing::key_headers(secrets.value()),
                       json{{"email", email}, {"password", "secret-pass"}, {"data", filler}}.dump(), "application/json");
      ASSERT_TRUE(up);
      if (up->status == 200) {
        kept.emplace_back(email, json::parse(up->body)["access_token"]);
        continue;
      }
      // Anything but 200 must be 507 with code insufficient_storage.
      EXPECT_EQ(up->status, 507) << up->body;
      EXPECT_EQ(json::parse(up->body, nullptr, false)["code"], "insufficient_storage");
      ++refused;
    }
    // A refusal proves the disk filled, and a kept user leaves something to check.
    ASSERT_GT(refused, 0) << "the disk never filled";
    ASSERT_FALSE(kept.empty());
    // Sign-ins and new projects on the full disk: refused the same way, or kept.
    for (int i = 0; i < 6; ++i) {
      // The first kept user signs in on the full disk: a 200 adds its new token to the list, and
      // anything else must be 507.
      auto in = c.Post("/auth/v1/token?grant_type=password", testing::key_headers(secrets.value()),
                       json{{"email", kept[0].first}, {"password", "secret-pass"}}.dump(), "application/json");
      ASSERT_TRUE(in);
      if (in->status == 200) kept.emplace_back(kept[0].first, json::parse(in->body)["access_token"]);
      else EXPECT_EQ(in->status, 507) << in->body;
      // A project with a 20,000-character name must be created with 201 or refused with 507,
      // nothing else.
      auto project = c.Post("/rest/v1/projects", testing::key_headers(secrets.value(), kept[0].second),
                            json{{"name", std::string(20000, 'p')}}.dump(), "application/json");
      ASSERT_TRUE(project);
      EXPECT_TRUE(project->status == 201 || project->status == 507) << project->status << " " << project->body;
    }
    // Every user answered 200 must be in the store, and every token handed out must still work.
    for (const auto& [email, token] : kept) {
      EXPECT_TRUE(store->user_by_email(email)) << email;
      auto user = c.Get("/auth/v1/user", testing::key_headers(secrets.value(), token));
      ASSERT_TRUE(user);
      EXPECT_EQ(user->status, 200) << email << " " << user->body;
    }
    // Stopped inside the scope, so the server, service and store end before the file system is
    // unmounted.
    server.stop();
    serving.join();
  }
  ::umount2(mount_point.c_str(), MNT_DETACH);
  // Removed after the detached unmount, so the empty mount point is not left behind in the
  // temporary directory.
  std::filesystem::remove_all(mount_point);
}

}  // namespace
}  // namespace localcloud
