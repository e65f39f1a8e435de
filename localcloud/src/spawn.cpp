#include "spawn.hpp"

#include "base/tool_lookup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>

extern char** environ;

namespace localcloud {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const std::string& input,
                                  const ProcessLimits& limits) {
  if (argv.empty()) return fail("no program given");
  // A child that stops reading early must not kill this process.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) return fail(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Its own process group, so a time limit also ends whatever it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The caller's blocked signals (the server waits for SIGTERM on a thread
  // of its own) are not the child's business.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  in.read.reset();
  out.write.reset();
  err.write.reset();

  using Clock = std::chrono::steady_clock;
  const bool timed = limits.time_limit.count() > 0;
  const auto deadline = Clock::now() + limits.time_limit;
  ProcessOutput result;
  bool killed = false;
  auto kill_child = [&](bool& reason) {
    if (killed) return;
    reason = true;
    killed = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Nothing more is read or written: the pipes may be held open by a
    // grandchild that ignored the signal's group.
    out.read.reset();
    err.read.reset();
    in.write.reset();
  };

  std::size_t written = 0;
  if (input.empty()) in.write.reset();
  else ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  std::vector<char> buffer(1 << 16);
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    if (limits.cancel && limits.cancel->load()) {
      kill_child(result.cancelled);
      break;
    }
    int wait_ms = -1;
    if (timed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        kill_child(result.timed_out);
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 100));
    }
    if (limits.cancel) wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.read.get() >= 0) fds[out_i = n++] = {out.read.get(), POLLIN, 0};
    if (err.read.get() >= 0) fds[err_i = n++] = {err.read.get(), POLLIN, 0};
    if (in.write.get() >= 0) fds[in_i = n++] = {in.write.get(), POLLOUT, 0};
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in.write.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A reader that stops early (EPIPE) just ends the input.
      if (w < 0 && errno != EAGAIN && errno != EINTR) in.write.reset();
      else if (written == input.size()) in.write.reset();
    }
    auto drain = [&](int index, Fd& fd, bool is_out) {
      if (index < 0 || fd.get() < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t r = ::read(fd.get(), buffer.data(), buffer.size());
      if (r > 0) {
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(r));
        if (!is_out) {
          result.err.append(chunk);
          if (result.err.size() > limits.max_error_bytes * 2)
            result.err.erase(0, result.err.size() - limits.max_error_bytes);
        } else if (limits.on_output) {
          if (!limits.on_output(chunk)) kill_child(result.stopped);
        } else {
          result.out.append(chunk);
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out.read, true);
    drain(err_i, err.read, false);
  }
  in.write.reset();
  if (!killed && limits.cancel && limits.cancel->load()) kill_child(result.cancelled);
  // The pipes closed; the child may still be running (e.g. it closed its
  // output early), so the limits keep applying while it is waited for.
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (limits.cancel && limits.cancel->load()) kill_child(result.cancelled);
      else if (timed && Clock::now() >= deadline) kill_child(result.timed_out);
      else ::usleep(10000);
    }
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// One program named outright (tests point these at scripted stand-ins),
// else the shared lookup.
std::string program_for(const char* variable, const char* tool) {
  const char* named = std::getenv(variable);
  return named != nullptr && *named != '\0' ? std::string(named) : quarlo::locate_tool(tool);
}

}  // namespace

std::string ffmpeg_program() { return program_for("QUARLO_FFMPEG", "ffmpeg"); }
std::string ffprobe_program() { return program_for("QUARLO_FFPROBE", "ffprobe"); }

}  // namespace localcloud
