#pragma once
// Child processes, started directly (never through a shell) with every
// descriptor close-on-exec, and the texts used to describe how they ended.
//
// Writing to a child's stdin (CaptureOptions::input) can raise SIGPIPE when
// the child stops reading; programs that feed input ignore SIGPIPE for the
// whole process, as both of ours do at start-up.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// os_error_text with the code callers decide by: "disk_full" (ENOSPC,
// EDQUOT), "not_permitted" (EACCES, EPERM, EROFS), "not_found" (ENOENT),
// else "system_error".
Error os_failure(int errnum);
// The code of a failed write as the page reads it: "disk_full" stays,
// "not_permitted" becomes "not_writable", anything else is `otherwise`.
std::string_view write_failure_code(const Error& error, std::string_view otherwise);

struct ExitStatus {
  bool exited = true;  // normal exit (code) or ended by a signal
  int code = 0;
  int signal = 0;
  bool core_dumped = false;
  bool success() const { return exited && code == 0; }
  // "exit status: 1", "signal: 15 (SIGTERM)", "signal: 11 (SIGSEGV) (core dumped)"
  std::string describe() const;
};

// Descriptor: the stream is a copy of a descriptor the caller keeps (e.g. a log file).
enum class Stdio { Null, Inherit, Pipe, Descriptor };

// The process group the child runs in. With a group of its own (or a new
// session, which also detaches it from the terminal), stopping it with
// kill_and_wait() or a limit of run_and_capture() ends everything it started
// in that group too, not only the child itself.
enum class ProcessGroup { Inherit, Own, Session };

struct SpawnOptions {
  // Not an aggregate, so the usual {in, out, err} leaves the rest unnamed.
  // NOLINTNEXTLINE(google-explicit-constructor): implicit, so callers can brace-initialise it
  SpawnOptions(Stdio in_mode = Stdio::Null, Stdio out_mode = Stdio::Null, Stdio err_mode = Stdio::Null,
               ProcessGroup group_mode = ProcessGroup::Inherit)
      : in(in_mode), out(out_mode), err(err_mode), group(group_mode) {}
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  ProcessGroup group = ProcessGroup::Inherit;
  // A child is killed when this program ends, even when the program is
  // killed outright (SIGKILL) and has no chance to stop it; only a service
  // meant to serve on after the program sets this.
  bool outlives_program = false;
  // Added to the child's nice value (0-19): work in the background, such as
  // preparing a preview copy, gives way to a render the user waits for.
  int niceness = 0;
  // The descriptors copied for Stdio::Descriptor; they stay open here.
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// A started child. Until it is reaped its pid cannot be reused, so signals
// sent through this object always reach this child. The destructor closes
// the pipes and reaps it (waiting if still running), so no zombie outlives
// the owner; abandon() hands that wait to a background reaper instead.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err, bool leads_group = false);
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
  // SIGKILL, then reap: the child is certainly gone when this returns. A
  // child leading its own group gets the signal as a group.
  Result<ExitStatus> kill_and_wait();
  // Stops owning the child without waiting for it: the pipes are closed and a
  // detached thread reaps it whenever it ends (with `kill_first`, at once).
  void abandon(bool kill_first);

 private:
  void kill_now();

  pid_t pid_ = -1;
  bool leads_group_ = false;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

// What one chunk of a child's output asks of read_child_output().
enum class ReadOn {
  more,          // go on reading
  close_stream,  // read no more of this stream (the child then writes into a broken pipe)
  stop,          // end the loop now
};

struct ChildReader {
  // With a piped stdin: the bytes written to it as the child reads them,
  // after which it is closed (at once when there are none).
  std::string_view input;
  // Chunks of piped stdout and stderr as they arrive; without a handler a
  // stream is read and dropped.
  std::function<ReadOn(std::string_view)> on_out;
  std::function<ReadOn(std::string_view)> on_err;
  // Asked before every wait for output: the longest that wait may last in
  // milliseconds (-1: until output comes), or nullopt to end the loop now.
  // Watchdogs and cancel flags live here. Without it every wait is unbounded.
  std::function<std::optional<int>()> before_wait;
};

enum class ReadEnd { closed, stopped };

// The one read loop over a started child's pipes: reads piped stdout and
// stderr together (polling both, so a child that fills one pipe never
// blocks while we wait on the other) and feeds its piped stdin, until every
// pipe is closed (closed) or a handler or before_wait ends it (stopped).
// The child is neither signalled nor waited for: that is the caller's.
Result<ReadEnd> read_child_output(ChildProcess& child, const ChildReader& reader);

// Starts `program` (a path, or a bare name looked up along PATH) with `args`.
// The child starts with default signal dispositions and an empty signal mask,
// and gets descriptors 0-2 and nothing else. Safe to call from any thread,
// also one that ends before the child does.
// Error text is {reason}: the system's description with " (os error N)".
Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options);

struct CaptureOptions {
  // NOLINTNEXTLINE(google-explicit-constructor): implicit, so callers can brace-initialise it
  CaptureOptions(std::string input_bytes = {}, std::optional<std::chrono::milliseconds> limit = std::nullopt)
      : input(std::move(input_bytes)), time_limit(limit) {}
  // With a piped stdin: the bytes written to it, after which it is closed.
  std::string input;
  // When set, a child still running after this long is killed and reaped,
  // and the run reports timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
  // When set, piped stdout is handed over as it arrives (so a long output
  // never sits in memory whole) instead of being collected; answering false
  // means enough has been read: the child is killed and the run reports
  // stopped.
  std::function<bool(std::string_view)> on_output;
  // Raised by another thread (e.g. the client went away): the child is
  // killed within a tenth of a second and the run reports cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // When non-zero, only about the last this-many bytes of stderr are kept:
  // the end says why a program failed.
  std::size_t err_limit = 0;
};

// While one lives, every run_and_capture started on its thread also ends
// once `flag` is raised, as it does for CaptureOptions::cancel: whoever owns
// a thread can stop the children started on it without handing a flag
// through every call. Scopes nest; the innermost one counts.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>& flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

struct CapturedRun {
  ExitStatus status;
  std::string out;  // empty unless stdout is piped (and not handed over)
  std::string err;  // empty unless stderr is piped
  bool timed_out = false;
  bool cancelled = false;
  bool stopped = false;  // on_output asked for no more
};

// Runs to completion. Piped stdout and stderr are read to their end together
// (polling both, so a child that fills one pipe never blocks while we wait on
// the other); a piped stdin is fed `extra.input` as the child reads it. Once
// the pipes close the limits still apply while the child is waited for.
Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args,
                                    SpawnOptions streams, const CaptureOptions& extra = {});

}  // namespace quarlo
