#pragma once
// Child processes, started directly (never through a shell) with every
// descriptor close-on-exec, and the texts used to describe how they ended.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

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
  bool exited = true;   // normal exit (code) or ended by a signal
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

// A started child. Its destructor reaps it (waiting if still running), so no
// zombie outlives the owner.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd out, UniqueFd err);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }
  // Waits for exit, retrying on EINTR. Error text is the system's ({reason}).
  Result<ExitStatus> wait();
  // Sends `signal` while the child is still ours to reap; after wait() it
  // does nothing, so the id can never name a reused process.
  void send_signal(int signal);

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
};

// Starts `program` (a path, or a bare name looked up along PATH) with `args`.
// Error text is {reason}: the system's description with " (os error N)".
Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options);

struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to completion, reading piped streams to their end concurrently.
Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args,
                                    SpawnOptions options);

// "ffmpeg" / "ffprobe": QUALRO_FFMPEG_DIR, then beside our own executable,
// then the bare name (PATH). Never fails; repeated for every child.
std::string locate_tool(std::string_view tool);

}  // namespace quarlo
