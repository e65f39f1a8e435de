#pragma once
// Child processes, started directly (never through a shell) with every
// descriptor close-on-exec, and the texts used to describe how they ended.
//
// Writing to a child's stdin (CaptureOptions::input) can raise SIGPIPE when
// the child stops reading; programs that feed input ignore SIGPIPE for the
// whole process, as both of ours do at start-up.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quarlo {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release();
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);

struct ExitStatus {
  bool exited = true;  // normal exit (code) or ended by a signal
  int code = 0;
  int signal = 0;
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
  // "exit status: 1", "signal: 15 (SIGTERM)", "signal: 11 (SIGSEGV) (core dumped)"
  std::string describe() const;
};

enum class Stdio { Null, Inherit, Pipe };

struct SpawnOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
};

// A started child. Until it is reaped its pid cannot be reused, so signals
// sent through this object always reach this child. The destructor closes
// the pipes and reaps it (waiting if still running), so no zombie outlives
// the owner; abandon() hands that wait to a background reaper instead.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool reaped() const { return pid_ <= 0; }
  UniqueFd& in() { return in_; }  // write end of a piped stdin
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }

  // Waits for exit, retrying on EINTR. Error text is the system's ({reason}).
  Result<ExitStatus> wait();
  // Waits at most `limit`; nullopt when the child is still running then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Sends `signal` while the child is still ours to reap; after wait() it
  // does nothing, so the id can never name a reused process.
  void send_signal(int signal);
  // SIGKILL, then reap: the child is certainly gone when this returns.
  Result<ExitStatus> kill_and_wait();
  // Stops owning the child without waiting for it: the pipes are closed and a
  // detached thread reaps it whenever it ends (with `kill_first`, at once).
  void abandon(bool kill_first);

 private:
  pid_t pid_ = -1;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

// Starts `program` (a path, or a bare name looked up along PATH) with `args`.
// The child starts with default signal dispositions and an empty signal mask,
// and gets descriptors 0-2 and nothing else.
// Error text is {reason}: the system's description with " (os error N)".
Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options);

struct CaptureOptions {
  // With a piped stdin: the bytes written to it, after which it is closed.
  std::string input;
  // When set, a child still running after this long is killed and reaped,
  // and the run reports timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct CapturedRun {
  ExitStatus status;
  std::string out;  // empty unless stdout is piped
  std::string err;  // empty unless stderr is piped
  bool timed_out = false;
};

// Runs to completion. Piped stdout and stderr are read to their end together
// (polling both, so a child that fills one pipe never blocks while we wait on
// the other); a piped stdin is fed `extra.input` as the child reads it.
Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args,
                                    SpawnOptions streams, const CaptureOptions& extra = {});

}  // namespace quarlo
