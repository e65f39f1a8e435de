#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The flag of the innermost CancelScope alive on this thread.
thread_local const std::atomic<bool>* thread_cancel = nullptr;

// Milliseconds left until `deadline` as poll() takes them: -1 for none,
// rounded up so a wait never ends before the deadline.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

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

Error os_failure(int errnum) {
  std::string_view code = "system_error";
  if (errnum == ENOSPC || errnum == EDQUOT) code = "disk_full";
  if (errnum == EACCES || errnum == EPERM || errnum == EROFS) code = "not_permitted";
  if (errnum == ENOENT) code = "not_found";
  return fail(code, os_error_text(errnum));
}

std::string_view write_failure_code(const Error& error, std::string_view otherwise) {
  if (error.code == "disk_full") return "disk_full";
  if (error.code == "not_permitted") return "not_writable";
  return otherwise;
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

namespace {

// What the child does between fork and exec, prepared beforehand: in a
// program with threads only async-signal-safe calls may run in between.
struct ChildPlan {
  std::array<int, 3> sources{};  // placed on 0-2; kOpenNull or kInherit
  bool own_group = false;
  bool own_session = false;
  bool dies_with_parent = true;
  int niceness = 0;
  pid_t parent = 0;
  std::vector<const char*> candidates;  // paths tried in order, as a PATH search does
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report = -1;  // close-on-exec: an exec that fails writes its errno here
};
constexpr int kOpenNull = -1;
constexpr int kInherit = -2;

[[noreturn]] void report_and_exit(int report, int error) {
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Handlers belong to this program: a signal arriving before exec takes the
  // default action. Ignored signals stay ignored (as after exec), except
  // SIGPIPE, which this program ignores for itself only.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || signal == SIGPIPE) ::sigaction(signal, &default_action, nullptr);
  }
  if (plan.dies_with_parent) {
    // Killed with this program, even by SIGKILL. The program may have died
    // before the request took hold, and then nobody would send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Lowering one's own priority cannot be refused; a failure would only leave it as it was.
  if (plan.niceness > 0) (void)::nice(plan.niceness);
  if (plan.own_session && ::setsid() < 0) report_and_exit(plan.report, errno);
  if (plan.own_group && ::setpgid(0, 0) != 0) report_and_exit(plan.report, errno);
  for (int target = 0; target < 3; ++target) {
    const int source = plan.sources[static_cast<std::size_t>(target)];
    if (source == kInherit) continue;
    int placed = source;
    if (source == kOpenNull) {
      placed = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (placed < 0) report_and_exit(plan.report, errno);
    }
    if (placed == target) {
      // Already in place (a descriptor opened close-on-exec keeps the flag).
      ::fcntl(target, F_SETFD, 0);
    } else {
      if (::dup2(placed, target) < 0) report_and_exit(plan.report, errno);
      if (source == kOpenNull) ::close(placed);
    }
  }
  // The child gets 0-2 and nothing else, whatever a library left open
  // without close-on-exec; the report stays open until exec closes it.
  if (plan.report > 3) ::close_range(3, static_cast<unsigned>(plan.report - 1), 0);
  ::close_range(static_cast<unsigned>(plan.report + 1), ~0U, 0);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // As a PATH search does: a directory without the program (or one we may
  // not search) is passed over, and "permission denied" outranks "not found".
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv, plan.envp);
    const int error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      report_and_exit(plan.report, error);
    }
  }
  report_and_exit(plan.report, denied ? EACCES : ENOENT);
}

// Every child is forked by this one long-lived thread. The kernel sends the
// death signal when the thread that forked a child ends, not the process,
// and the threads that start children (workers, request handlers) may end
// while their children run on.
class SpawnThread {
 public:
  static SpawnThread& instance() {
    // Never destroyed: children may be started until the process ends.
    static auto* thread = new SpawnThread();
    return *thread;
  }

  // Runs `job` on the spawning thread; on the caller's own thread when no
  // thread could be started.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    // A process forked from this one has no copy of the thread.
    if (owner_ != ::getpid()) {
      queue_.clear();
      try {
        std::thread([this] { loop(); }).detach();
        owner_ = ::getpid();
      } catch (const std::system_error&) {
        lock.unlock();
        job();
        return;
      }
    }
    Entry entry{&job};
    queue_.push_back(&entry);
    wake_.notify_all();
    finished_.wait(lock, [&entry] { return entry.done; });
  }

 private:
  struct Entry {
    const std::function<void()>* job;
    bool done = false;
  };

  void loop() {
    // Signals for the process go to other threads; a forked child starts
    // with them blocked too, until its handlers are reset.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Entry* entry = queue_.front();
      queue_.erase(queue_.begin());
      lock.unlock();
      (*entry->job)();
      lock.lock();
      entry->done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<Entry*> queue_;
  pid_t owner_ = 0;  // the process the thread runs in
};

// Where a PATH search would look for `program`.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (true) {
    const auto end = directories.find(':', start);
    const std::string_view directory = directories.substr(start, end - start);
    candidates.push_back((directory.empty() ? std::string(".") : std::string(directory)) + "/" + program);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return candidates;
}

}  // namespace

Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options) {
  ChildPlan plan;
  plan.own_group = options.group == ProcessGroup::Own;
  plan.own_session = options.group == ProcessGroup::Session;
  plan.dies_with_parent = !options.outlives_program;
  plan.niceness = std::clamp(options.niceness, 0, 19);
  plan.parent = ::getpid();

  // Pipes are created close-on-exec; dup2 onto 0-2 clears the flag on the
  // child's copy only.
  Pipe in_pipe;
  Pipe out_pipe;
  Pipe err_pipe;
  auto setup_stream = [&](Stdio mode, int target, Pipe& pipe, bool child_reads, int given) -> int {
    int& source = plan.sources[static_cast<std::size_t>(target)];
    switch (mode) {
      case Stdio::Inherit: source = kInherit; return 0;
      case Stdio::Descriptor:
        if (given < 0) return EBADF;
        source = given;
        return 0;
      case Stdio::Null: source = kOpenNull; return 0;
      case Stdio::Pipe: {
        if (const int error = make_pipe(pipe); error != 0) return error;
        source = child_reads ? pipe.read.get() : pipe.write.get();
        return 0;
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
  // A descriptor below 3 would be overwritten by an earlier dup2: move each
  // source out of the way first (the copies close with this call).
  std::vector<UniqueFd> moved;
  for (int& source : plan.sources) {
    if (source < 0 || source > 2) continue;
    moved.emplace_back(::fcntl(source, F_DUPFD_CLOEXEC, 3));
    if (!moved.back()) return fail(os_error_text(errno));
    source = moved.back().get();
  }

  const std::vector<std::string> candidates = exec_candidates(program);
  for (const std::string& candidate : candidates) plan.candidates.push_back(candidate.c_str());
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = environ;

  Pipe report;
  if (const int error = make_pipe(report); error != 0) return fail(os_error_text(error));
  if (report.write.get() < 3) {
    report.write.reset(::fcntl(report.write.get(), F_DUPFD_CLOEXEC, 3));
    if (!report.write) return fail(os_error_text(errno));
  }
  plan.report = report.write.get();

  pid_t pid = -1;
  int fork_error = 0;
  SpawnThread::instance().run([&] {
    pid = ::_Fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return fail(os_error_text(fork_error));
  report.write.reset();
  // Empty when exec succeeded (the descriptor closed with it); the errno otherwise.
  int exec_error = 0;
  ssize_t got;
  do { got = ::read(report.read.get(), &exec_error, sizeof exec_error); } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    wait_blocking(pid, &status);
    return fail(os_error_text(exec_error));
  }
  return ChildProcess(pid, std::move(in_pipe.write), std::move(out_pipe.read), std::move(err_pipe.read),
                      options.group != ProcessGroup::Inherit);
}

Result<ReadEnd> read_child_output(ChildProcess& child, const ChildReader& reader) {
  UniqueFd& input = child.in();
  std::size_t written = 0;
  if (input && reader.input.empty()) input.reset();  // nothing to send: end of input at once
  if (input) ::fcntl(input.get(), F_SETFL, O_NONBLOCK);

  enum Source { kOut, kErr, kIn };
  const std::array<UniqueFd*, 3> fds = {&child.out(), &child.err(), &input};
  const std::array<const std::function<ReadOn(std::string_view)>*, 2> handlers = {&reader.on_out, &reader.on_err};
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
    if (count == 0) return ReadEnd::closed;
    const std::optional<int> wait = reader.before_wait ? reader.before_wait() : std::optional<int>(-1);
    if (!wait) return ReadEnd::stopped;
    if (::poll(polled.data(), count, *wait) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const int i = index[k];
      if (i == kIn) {
        const ssize_t sent = ::write(input.get(), reader.input.data() + written, reader.input.size() - written);
        if (sent > 0) written += static_cast<std::size_t>(sent);
        // A child that stops reading early (EPIPE) just ends its input.
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || written == reader.input.size()) input.reset();
        continue;
      }
      const ssize_t got = ::read(fds[i]->get(), buffer.data(), buffer.size());
      if (got > 0) {
        const auto& handler = *handlers[static_cast<std::size_t>(i)];
        const ReadOn next = handler ? handler(std::string_view(buffer.data(), static_cast<std::size_t>(got))) : ReadOn::more;
        if (next == ReadOn::stop) return ReadEnd::stopped;
        if (next == ReadOn::close_stream) fds[i]->reset();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of output; a read error ends the stream the same way.
        fds[i]->reset();
      }
    }
  }
}

namespace {

// Why a run's child is to be killed rather than waited for.
enum class Cut { None, TimeUp, Cancelled, Stopped };

// The limits of one run_and_capture call.
struct RunLimits {
  const CaptureOptions& extra;
  std::optional<Clock::time_point> deadline;
  const std::atomic<bool>* scope_cancel = thread_cancel;  // the CancelScope's the run started under

  bool cancellable() const { return extra.cancel != nullptr || scope_cancel != nullptr; }
  bool cancel_raised() const {
    return (extra.cancel != nullptr && extra.cancel->load()) || (scope_cancel != nullptr && scope_cancel->load());
  }
  bool time_up() const { return poll_timeout(deadline) == 0; }
  // How long one wait may last: until the deadline, and no longer than the
  // interval at which a cancel flag is looked at.
  int wait_slice() const {
    const int timeout = poll_timeout(deadline);
    if (!cancellable()) return timeout;
    return timeout < 0 ? kCancelCheckMs : std::min(timeout, kCancelCheckMs);
  }
};

// Feeds the child's input and reads its outputs until all pipes are closed,
// the time is up (Cut::None either way), or it is to be killed.
Result<Cut> pump_pipes(ChildProcess& child, const RunLimits& limits, CapturedRun& run) {
  const CaptureOptions& extra = limits.extra;
  Cut cut = Cut::None;
  ChildReader reader;
  reader.input = extra.input;
  reader.on_out = [&](std::string_view chunk) {
    if (!extra.on_output) {
      run.out.append(chunk);
      return ReadOn::more;
    }
    if (extra.on_output(chunk)) return ReadOn::more;
    cut = Cut::Stopped;
    return ReadOn::stop;
  };
  reader.on_err = [&](std::string_view chunk) {
    run.err.append(chunk);
    // Trimmed now and then rather than on every read, so keeping the end
    // costs no more than appending.
    if (extra.err_limit > 0 && run.err.size() > 2 * extra.err_limit) {
      run.err.erase(0, run.err.size() - extra.err_limit);
    }
    return ReadOn::more;
  };
  reader.before_wait = [&]() -> std::optional<int> {
    if (limits.cancel_raised()) {
      cut = Cut::Cancelled;
      return std::nullopt;
    }
    if (limits.time_up()) return std::nullopt;  // the wait that follows stops it
    return limits.wait_slice();
  };
  auto read = read_child_output(child, reader);
  if (!read) return fail(read.error());
  return cut;
}

// Waits for the child with the limits still applying: it may still run
// after closing its pipes. Cut::None once it has ended (run.status is set).
Result<Cut> wait_within_limits(ChildProcess& child, const RunLimits& limits, CapturedRun& run) {
  while (true) {
    if (limits.cancel_raised()) return Cut::Cancelled;
    if (!limits.deadline && !limits.cancellable()) {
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

CancelScope::CancelScope(const std::atomic<bool>& flag) : outer_(thread_cancel) { thread_cancel = &flag; }

CancelScope::~CancelScope() { thread_cancel = outer_; }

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
