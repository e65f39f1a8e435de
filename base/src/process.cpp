#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace quarlo {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer).
[[maybe_unused]] const char* strerror_text(char* result, const char*) { return result; }
[[maybe_unused]] const char* strerror_text(int, const char* buffer) { return buffer; }

const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
#ifdef SIGPWR
    case SIGPWR: return "SIGPWR";
#endif
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

ExitStatus decode_wait_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exited = false;
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

int wait_blocking(pid_t pid, int* status) {
  while (true) {
    if (::waitpid(pid, status, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// 0 with *status set when the child has ended, EAGAIN while it runs, or the
// system's error.
int wait_nonblocking(pid_t pid, int* status) {
  while (true) {
    const pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) return 0;
    if (got == 0) return EAGAIN;
    if (errno != EINTR) return errno;
  }
}

// A descriptor that becomes readable when the child ends (Linux 5.3 and
// later); without one, waiting falls back to short naps.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

using Clock = std::chrono::steady_clock;

// How often a run with a cancel flag looks at it.
constexpr int kCancelCheckMs = 100;

// Milliseconds left until `deadline` as poll() takes them: -1 for none,
// rounded up so a wait never ends before the deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// posix_spawn file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

int make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return 0;
}

}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256] = {};
  const char* text = strerror_text(strerror_r(errnum, buffer, sizeof buffer), buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = signal_name(signal)) text += std::string(" (") + name + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err, bool leads_group)
    : pid_(pid), leads_group_(leads_group), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(other.leads_group_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() {
  // Close our pipe ends first so a child blocked writing to them sees EPIPE
  // and ends instead of waiting for a reader that will never come.
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0) {
    int status = 0;
    wait_blocking(pid_, &status);
  }
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  int status = 0;
  if (const int error = wait_blocking(pid_, &status); error != 0) return fail(os_error_text(error));
  pid_ = -1;
  return decode_wait_status(status);
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  const auto deadline = Clock::now() + limit;
  const UniqueFd ended = open_pidfd(pid_);
  while (true) {
    int status = 0;
    const int error = wait_nonblocking(pid_, &status);
    if (error == 0) {
      pid_ = -1;
      return std::optional<ExitStatus>(decode_wait_status(status));
    }
    if (error != EAGAIN) return fail(os_error_text(error));
    const int timeout = poll_timeout(deadline);
    if (timeout == 0) return std::optional<ExitStatus>();
    if (ended) {
      pollfd polled{ended.get(), POLLIN, 0};
      if (::poll(&polled, 1, timeout) < 0 && errno != EINTR) return fail(os_error_text(errno));
    } else {
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(10), std::chrono::milliseconds(timeout)));
    }
  }
}

void ChildProcess::send_signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::kill_now() {
  // An unreaped child is a zombie at worst, so neither its id nor its group's
  // can name another process yet; a child that has just ended makes the
  // signal fail harmlessly.
  if (pid_ <= 0) return;
  if (leads_group_) (void)::kill(-pid_, SIGKILL);
  (void)::kill(pid_, SIGKILL);
}

Result<ExitStatus> ChildProcess::kill_and_wait() {
  kill_now();
  return wait();
}

void ChildProcess::abandon(bool kill_first) {
  in_.reset();
  out_.reset();
  err_.reset();
  if (kill_first) kill_now();
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return;
  try {
    std::thread([pid] {
      int status = 0;
      wait_blocking(pid, &status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: wait here rather than leave a zombie behind.
    int status = 0;
    wait_blocking(pid, &status);
  }
}

Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options) {
  SpawnSetup setup;
  if (const int error = posix_spawn_file_actions_init(&setup.actions); error != 0) return fail(os_error_text(error));
  setup.actions_ready = true;
  if (const int error = posix_spawnattr_init(&setup.attributes); error != 0) return fail(os_error_text(error));
  setup.attributes_ready = true;

  // The program ignores SIGPIPE for itself; the child starts with the default
  // dispositions and an empty signal mask, as if started from a shell.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&setup.attributes, &default_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.group == ProcessGroup::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  } else if (options.group == ProcessGroup::Session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  // Pipes are created close-on-exec; dup2 onto 0-2 clears the flag on the
  // child's copy only.
  Pipe in_pipe;
  Pipe out_pipe;
  Pipe err_pipe;
  auto setup_stream = [&](Stdio mode, int target, Pipe& pipe, bool child_reads, int given) -> int {
    switch (mode) {
      case Stdio::Inherit: return 0;
      case Stdio::Descriptor:
        if (given < 0) return EBADF;
        return posix_spawn_file_actions_adddup2(&setup.actions, given, target);
      case Stdio::Null:
        return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY,
                                                0);
      case Stdio::Pipe: {
        if (const int error = make_pipe(pipe); error != 0) return error;
        const int child_end = child_reads ? pipe.read.get() : pipe.write.get();
        return posix_spawn_file_actions_adddup2(&setup.actions, child_end, target);
      }
    }
    return 0;
  };
  if (const int error = setup_stream(options.in, STDIN_FILENO, in_pipe, true, options.in_fd); error != 0) {
    return fail(os_error_text(error));
  }
  if (const int error = setup_stream(options.out, STDOUT_FILENO, out_pipe, false, options.out_fd); error != 0) {
    return fail(os_error_text(error));
  }
  if (const int error = setup_stream(options.err, STDERR_FILENO, err_pipe, false, options.err_fd); error != 0) {
    return fail(os_error_text(error));
  }
  // Descriptors inherited from libraries that forgot close-on-exec must not
  // leak either: the child gets 0-2 and nothing else.
  if (const int error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); error != 0) {
    return fail(os_error_text(error));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp reports a failed exec (ENOENT, EACCES, ...) as its return value.
  if (const int error = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
      error != 0) {
    return fail(os_error_text(error));
  }
  return ChildProcess(pid, std::move(in_pipe.write), std::move(out_pipe.read), std::move(err_pipe.read),
                      options.group != ProcessGroup::Inherit);
}

namespace {

// Why a run's child is to be killed rather than waited for.
enum class Cut { None, TimeUp, Cancelled, Stopped };

// The limits of one run_and_capture call.
struct RunLimits {
  const CaptureOptions& extra;
  std::optional<Clock::time_point> deadline;

  bool cancel_raised() const { return extra.cancel != nullptr && extra.cancel->load(); }
  bool time_up() const { return poll_timeout(deadline) == 0; }
  // How long one wait may last: until the deadline, and no longer than the
  // interval at which a cancel flag is looked at.
  int wait_slice() const {
    const int timeout = poll_timeout(deadline);
    if (extra.cancel == nullptr) return timeout;
    return timeout < 0 ? kCancelCheckMs : std::min(timeout, kCancelCheckMs);
  }
};

// Feeds the child's input and reads its outputs until all pipes are closed,
// the time is up (Cut::None either way), or it is to be killed.
Result<Cut> pump_pipes(ChildProcess& child, const RunLimits& limits, CapturedRun& run) {
  const CaptureOptions& extra = limits.extra;
  UniqueFd& input = child.in();
  std::size_t written = 0;
  if (input && extra.input.empty()) input.reset();  // nothing to send: end of input at once
  if (input) ::fcntl(input.get(), F_SETFL, O_NONBLOCK);

  enum Source { kOut, kErr, kIn };
  std::array<UniqueFd*, 3> fds = {&child.out(), &child.err(), &input};
  std::vector<char> buffer(1 << 16);
  while (true) {
    std::array<pollfd, 3> polled{};
    std::array<int, 3> index{};
    nfds_t count = 0;
    for (int i = 0; i < 3; ++i) {
      if (!*fds[i]) continue;
      polled[count] = pollfd{fds[i]->get(), static_cast<short>(i == kIn ? POLLOUT : POLLIN), 0};
      index[count] = i;
      ++count;
    }
    if (count == 0) return Cut::None;
    if (limits.cancel_raised()) return Cut::Cancelled;
    if (limits.time_up()) return Cut::None;  // the wait that follows stops it
    const int ready = ::poll(polled.data(), count, limits.wait_slice());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const int i = index[k];
      if (i == kIn) {
        const ssize_t sent = ::write(input.get(), extra.input.data() + written, extra.input.size() - written);
        if (sent > 0) written += static_cast<std::size_t>(sent);
        // A child that stops reading early (EPIPE) just ends its input.
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == extra.input.size()) input.reset();
        continue;
      }
      const ssize_t got = ::read(fds[i]->get(), buffer.data(), buffer.size());
      if (got > 0) {
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (i == kOut && extra.on_output) {
          if (!extra.on_output(chunk)) return Cut::Stopped;
        } else if (i == kOut) {
          run.out.append(chunk);
        } else {
          run.err.append(chunk);
          // Trimmed now and then rather than on every read, so keeping the
          // end costs no more than appending.
          if (extra.err_limit > 0 && run.err.size() > 2 * extra.err_limit) {
            run.err.erase(0, run.err.size() - extra.err_limit);
          }
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i]->reset();
      }
    }
  }
}

// Waits for the child with the limits still applying: it may still run
// after closing its pipes. Cut::None once it has ended (run.status is set).
Result<Cut> wait_within_limits(ChildProcess& child, const RunLimits& limits, CapturedRun& run) {
  while (true) {
    if (limits.cancel_raised()) return Cut::Cancelled;
    if (!limits.deadline && limits.extra.cancel == nullptr) {
      auto status = child.wait();
      if (!status) return fail(status.error());
      run.status = *status;
      return Cut::None;
    }
    auto ended = child.wait_for(std::chrono::milliseconds(limits.wait_slice()));
    if (!ended) return fail(ended.error());
    if (*ended) {
      run.status = **ended;
      return Cut::None;
    }
    if (limits.time_up()) return Cut::TimeUp;
  }
}

}  // namespace

Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args,
                                    SpawnOptions streams, const CaptureOptions& extra) {
  const RunLimits limits{extra, extra.time_limit ? std::optional<Clock::time_point>(Clock::now() + *extra.time_limit)
                                                 : std::nullopt};
  auto child = spawn_process(program, args, streams);
  if (!child) return fail(child.error());

  CapturedRun run;
  auto cut = pump_pipes(*child, limits, run);
  if (!cut) return fail(cut.error());
  child->in().reset();
  if (*cut == Cut::None) {
    cut = wait_within_limits(*child, limits, run);
    if (!cut) return fail(cut.error());
    if (*cut == Cut::None) return run;
  }
  auto killed = child->kill_and_wait();
  if (!killed) return fail(killed.error());
  run.status = *killed;
  run.timed_out = *cut == Cut::TimeUp;
  run.cancelled = *cut == Cut::Cancelled;
  run.stopped = *cut == Cut::Stopped;
  return run;
}

}  // namespace quarlo
