// How the end of a child process and a system failure are put into words.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "base/process.hpp"

namespace quarlo {
namespace {

// Each case fixes both the exact text from describe() and the result of success(); only the normal
// exit with code 0 counts as a success here.
TEST(ExitStatusText, DescribesExitsAndSignals) {
  const struct {
    // As the expected texts show, the first value picks a normal exit (its code comes next) or a
    // signal (its number third), and the last adds "(core dumped)".
    ExitStatus status;
    const char* text;
    bool success;
  } cases[] = {
      {ExitStatus{true, 0, 0, false}, "exit status: 0", true},
      {ExitStatus{true, 1, 0, false}, "exit status: 1", false},
      {ExitStatus{true, 255, 0, false}, "exit status: 255", false},
      {ExitStatus{false, 0, SIGTERM, false}, "signal: 15 (SIGTERM)", false},
      {ExitStatus{false, 0, SIGKILL, false}, "signal: 9 (SIGKILL)", false},
      {ExitStatus{false, 0, SIGSEGV, true}, "signal: 11 (SIGSEGV) (core dumped)", false},
      {ExitStatus{false, 0, SIGABRT, true}, "signal: 6 (SIGABRT) (core dumped)", false},
      {ExitStatus{false, 0, 40, false}, "signal: 40", false},  // real-time signals have no name
  };
  for (const auto& c : cases) {
    // A signal with a known name shows it in parentheses after the number.
    EXPECT_EQ(c.status.describe(), c.text);
    EXPECT_EQ(c.status.success(), c.success) << c.text;
  }
}

// The text is the system's message followed by the errno value in parentheses.
TEST(OsErrorText, IsTheSystemDescriptionWithItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOEXEC), "Exec format error (os error 8)");
}

}  // namespace
}  // namespace quarlo
