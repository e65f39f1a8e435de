// The real LocalCloudHost: files, locks, processes and loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/process.hpp"
#include "base/random_token.hpp"
#include "launch/instance_proof.hpp"
#include "launch/local_cloud.hpp"

namespace quarlo::launch {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a starter can act on; the local cloud ends with these codes.
constexpr int kExitPortTaken = 69;
constexpr int kExitDataFolder = 73;
constexpr int kExitAlreadyServing = 75;

constexpr auto kStartLimit = 20s;   // first start creates the database and loads the speech model
constexpr auto kAnswerLimit = 10s;  // an instance that holds the folder but is still starting

void pause() { std::this_thread::sleep_for(50ms); }

std::string lock_path(const std::string& data_dir) { return data_dir + "/" + kInstanceLockName; }

struct Record {
  long pid = 0;
  int port = 0;
};

std::optional<Record> read_record(const std::string& data_dir) {
  std::ifstream in(lock_path(data_dir));
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto pid = json.find("pid");
  const auto port = json.find("port");
  if (pid == json.end() || port == json.end() || !pid->is_number_integer() || !port->is_number_integer()) {
    return std::nullopt;
  }
  Record record{pid->get<long>(), port->get<int>()};
  if (record.pid <= 0 || record.port <= 0 || record.port > 65535) return std::nullopt;
  return record;
}

// True while some process holds the instance lock.
bool lock_held(const std::string& data_dir) {
  UniqueFd fd(::open(lock_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The version /health answers, or none when nothing answers on the port or
// what answers cannot prove it is the instance of `data_dir` (another
// process took the port): only the user's own instance holds the secret
// its proof of a fresh challenge is keyed with.
std::optional<std::string> health_version(int port, const std::string& data_dir) {
  const auto secret = read_instance_secret(data_dir);
  if (!secret) return std::nullopt;
  const std::string challenge = random_token();
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::nullopt;
  timeval timeout{2, 0};
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  const std::string request =
      "GET /health?challenge=" + challenge + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(socket_fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket_fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() > 64 * 1024) return std::nullopt;
  }
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.find(" 200 ") == std::string::npos) return std::nullopt;
  const auto body_start = answer.find("\r\n\r\n");
  if (body_start == std::string::npos) return std::nullopt;
  const auto body = nlohmann::json::parse(answer.substr(body_start + 4), nullptr, false);
  if (!body.is_object() || body.value("service", "") != kLocalCloudProgram) return std::nullopt;
  const auto proof = body.find("proof");
  if (proof == body.end() || !proof->is_string() || !proves_instance(*secret, challenge, proof->get<std::string>())) {
    return std::nullopt;
  }
  const auto version = body.find("version");
  return version != body.end() && version->is_string() ? version->get<std::string>() : std::string();
}

// The last line the local cloud wrote to its log, for the error text.
std::string last_log_line(const std::string& log_file) {
  std::ifstream in(log_file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

class PosixLocalCloudHost final : public LocalCloudHost {
 public:
  bool is_program(const std::string& path) override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
  }

  Result<Unit> prepare_data_dir(const std::string& dir) override {
    std::error_code error;
    const bool created = std::filesystem::create_directories(dir, error);
    if (error) return fail(error.message() + " (os error " + std::to_string(error.value()) + ")");
    if (created) ::chmod(dir.c_str(), 0700);
    // Writing the lease proves the folder is writable and starts the lease.
    const std::string lease = dir + "/" + kLeaseName;
    UniqueFd fd(::open(lease.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || ::futimens(fd.get(), nullptr) != 0) return fail(os_error_text(errno));
    return Unit{};
  }

  CloudLook look(const std::string& data_dir) override {
    CloudLook look;
    if (auto record = read_record(data_dir)) look.last_port = record->port;
    if (!lock_held(data_dir)) return look;
    // Held: it serves, or it is starting and has not written its record yet.
    const auto deadline = Clock::now() + kAnswerLimit;
    std::optional<Record> record;
    while (Clock::now() < deadline && lock_held(data_dir)) {
      record = read_record(data_dir);
      if (record && process_alive(record->pid)) {
        if (auto version = health_version(record->port, data_dir)) {
          look.running = RunningCloud{record->pid, record->port, std::move(version)};
          return look;
        }
      }
      pause();
    }
    if (!lock_held(data_dir)) return look;  // it ended meanwhile
    // Holds the folder but never answered: it is to be replaced.
    if (record && process_alive(record->pid)) look.running = RunningCloud{record->pid, record->port, std::nullopt};
    return look;
  }

  Result<Unit> stop(long pid) override {
    // Only ever a local cloud: the record could name a recycled process id.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!comm || std::string(kLocalCloudProgram).rfind(name, 0) != 0 || name.size() < 6) {
      return fail("the local cloud's data folder is held by process " + std::to_string(pid) +
                  ", which is not quarlo-localcloud");
    }
    for (const int signal_number : {SIGTERM, SIGKILL}) {
      if (::kill(static_cast<pid_t>(pid), signal_number) != 0 && errno == ESRCH) return Unit{};
      const auto deadline = Clock::now() + 5s;
      while (Clock::now() < deadline) {
        // Reaps it when this program started it; otherwise a no-op.
        ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        if (!process_alive(pid)) return Unit{};
        pause();
      }
    }
    return fail("the older local cloud (process " + std::to_string(pid) + ") does not stop");
  }

  bool is_own_instance(int port, const std::string& data_dir) override {
    return health_version(port, data_dir).has_value();
  }

  bool port_free(int port) override {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }

  StartResult start(const std::string& program, const std::vector<std::string>& args,
                    const std::string& data_dir) override {
    const std::string log_file = data_dir + "/" + kLogName;
    UniqueFd log(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log) return {StartStatus::data_folder, 0, log_file + ": " + os_error_text(errno)};

    // Standard input is empty and both outputs go to the log. Its own session:
    // it outlives this program and a terminal's hang-up. Nothing else of this
    // program (display connection, web view pipes) goes with it.
    SpawnOptions detached{Stdio::Null, Stdio::Descriptor, Stdio::Descriptor, ProcessGroup::Session};
    detached.out_fd = log.get();
    detached.err_fd = log.get();
    // It ends by itself once this program's lease goes stale.
    detached.outlives_program = true;
    auto child = spawn_process(program, args, detached);
    if (!child) return {StartStatus::failed, 0, program + ": " + child.error()};
    const auto pid = child->pid();

    const auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
      auto ended = child->wait_for(0ms);
      if (ended && *ended) {
        const ExitStatus status = **ended;
        const std::string said = last_log_line(log_file);
        const auto ended_with = [&status](int code) { return status.exited && status.code == code; };
        if (ended_with(kExitAlreadyServing)) return {StartStatus::already_serving, 0, said};
        if (ended_with(kExitPortTaken)) return {StartStatus::port_taken, 0, said};
        if (ended_with(kExitDataFolder)) return {StartStatus::data_folder, 0, said};
        return {StartStatus::failed, 0, said.empty() ? status.describe() : said};
      }
      if (const auto record = read_record(data_dir); record && record->pid == pid) {
        if (health_version(record->port, data_dir)) {
          // It serves on after this program ends; a background reaper
          // collects it should it end first.
          child->abandon(false);
          return {StartStatus::answering, record->port, ""};
        }
      }
      pause();
    }
    (void)child->kill_and_wait();
    return {StartStatus::failed, 0, "it did not answer within " + std::to_string(kStartLimit.count()) + " s"};
  }

  Result<ServiceConfig> read_config(const std::string& program, int port, const std::string& data_dir) override {
    auto run = run_and_capture(program, {"--port", std::to_string(port), "--data-dir", data_dir, "--print-config"},
                               SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
    if (!run) return fail(program + ": " + run.error());
    if (!run->status.success()) {
      return fail(run->err.empty() ? run->status.describe() : run->err.substr(0, run->err.find('\n')));
    }
    const auto json = nlohmann::json::parse(run->out, nullptr, false);
    const auto text = [&json](const char* key) -> std::optional<std::string> {
      if (!json.is_object()) return std::nullopt;
      const auto found = json.find(key);
      if (found == json.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    const auto backend_url = text("backendUrl"), key = text("backendPublicKey"), service = text("serviceBaseUrl");
    if (!backend_url || !key || !service) return fail(program + " --print-config answered no settings");
    return ServiceConfig{*backend_url, *key, *service};
  }
};

}  // namespace

std::unique_ptr<LocalCloudHost> posix_local_cloud_host() { return std::make_unique<PosixLocalCloudHost>(); }

}  // namespace quarlo::launch
