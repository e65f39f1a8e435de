// The registry is the one description of the page's commands: its decoders
// must accept exactly the keys it describes, and the committed description
// the page's wrappers are tested against must be the registry's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/process.hpp"
#include "bridge/command_registry.hpp"

namespace quarlo {
namespace {

// Gives one well-formed value for each described key type, so a decoder given only these values
// should accept the call. An unknown type records a failure and yields null, which also makes the
// full-call check below fail. The integer 40 is chosen to sit inside the range of every integer
// key.
Json sample_value(std::string_view type) {
  if (type == "path") return "/videos/clip.mp4";
  if (type == "string") return "text";
  if (type == "integer") return 40;  // inside every described range
  if (type == "string list") return Json::array({"-i", "/videos/clip.mp4", "/videos/out.mp4"});
  ADD_FAILURE() << "a key of an undescribed type: " << type;
  return nullptr;
}

// Builds an argument object holding every described key, required or optional. This full call is
// the baseline from which each later check removes or corrupts one key.
Json sample_args(const CommandEntry& entry) {
  Json args = Json::object();
  for (const CommandArgKey& key : entry.keys) args[std::string(key.key)] = sample_value(key.type);
  return args;
}

// The set catches a duplicated name, because insert returns false for a second copy. The full call
// must decode. Dropping a required key must fail with an error that names that key. Dropping an
// optional key must still decode.
TEST(CommandRegistry, DecodersAcceptExactlyTheDescribedKeys) {
  std::set<std::string_view> names;
  for (const CommandEntry& entry : command_registry()) {
    EXPECT_TRUE(names.insert(entry.name).second) << "named twice: " << entry.name;
    const Json full = sample_args(entry);
    EXPECT_TRUE(entry.decode(entry.name, full).ok()) << entry.name << " " << full;
    for (const CommandArgKey& key : entry.keys) {
      Json without = full;
      without.erase(std::string(key.key));
      const auto decoded = entry.decode(entry.name, without);
      if (key.required) {
        ASSERT_FALSE(decoded.ok()) << entry.name << " decoded without " << key.key;
        EXPECT_NE(decoded.error().find(std::string(key.key)), std::string::npos) << decoded.error();
      } else {
        EXPECT_TRUE(decoded.ok()) << entry.name << " needs " << key.key;
        // Null is checked separately from absence, and an optional key must accept both.
        without[std::string(key.key)] = nullptr;
        EXPECT_TRUE(entry.decode(entry.name, without).ok()) << entry.name << " refuses null " << key.key;
      }
      // A value of the wrong type is an argument error naming the key.
      Json wrong = full;
      // An empty map fits none of the described types (path, string, integer, string list), so
      // every key must refuse it, required or not. rfind at position 0 checks that the error
      // begins with the key's quoted prefix.
      wrong[std::string(key.key)] = Json::object();
      const auto refused = entry.decode(entry.name, wrong);
      ASSERT_FALSE(refused.ok()) << entry.name << " took a map for " << key.key;
      EXPECT_EQ(refused.error().rfind("invalid args `" + std::string(key.key) + "`", 0), 0u) << refused.error();
    }
  }
}

TEST(CommandRegistry, LongCommandsRunOnWorkers) {
  // Everything that starts a child process, so no child can hold the window.
  for (const char* name : {"media_thumbnails", "media_waveform", "import_media", "analyze_media", "extract_audio",
                           "bake_look_lut", "look_preview_lut", "service_check"}) {
    // runs_in_background is asked by name alone, and an unknown name such as no_such_command
    // answers false instead of failing.
    EXPECT_TRUE(runs_in_background(name)) << name;
  }
  for (const char* name : {"cancel_render", "render_progress", "no_such_command"}) {
    EXPECT_FALSE(runs_in_background(name)) << name;
  }
}

// Discards every event, so commands that emit progress can run without a listener.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// Every refusal a command answers carries the code the page decides by, and
// every code is one the description lists. None of these starts a child.
TEST(CommandRegistry, ErrorsCarryADescribedCode) {
  // The process id in the folder name keeps concurrent runs apart. existing is a real one-byte
  // file, while stranger is a path that is never created or imported.
  const auto folder = std::filesystem::temp_directory_path() / ("quarlo-codes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string existing = (folder / "there.mp4").string();
  std::ofstream(existing) << "x";
  const std::string stranger = (folder / "never-imported.mp4").string();

  const struct {
    const char* name;
    Json args;
    const char* code;
  } cases[] = {
      {"import_media", Json::object(), "bad_args"},
      {"import_media", {{"path", folder.string()}}, "bad_path"},
      {"read_and_delete_temp_audio", {{"path", existing}}, "bad_path"},
      {"show_in_folder", {{"path", existing}}, "bad_path"},
      {"media_url", {{"path", stranger}}, "not_imported"},
      {"media_proxy", {{"path", stranger}}, "not_imported"},
      {"media_thumbnails", {{"path", stranger}, {"count", 3}, {"height", 90}}, "not_imported"},
      {"media_waveform", {{"path", stranger}, {"buckets", 10}}, "not_imported"},
      {"bake_look_lut", {{"filter", "movie=/etc/passwd"}}, "bad_look"},
      {"bake_look_lut", {{"filter", "eq=contrast=1.1"}}, "bad_look"},
      {"look_preview_lut", {{"filter", "movie=/etc/passwd"}}, "bad_look"},
      {"look_preview_lut", {{"filter", "eq=contrast=1.1,unsharp=5:5:0.8"}}, "bad_look"},
      {"run_plan",
       {{"args", {"-i", stranger, existing}}, {"totalMs", 1000}, {"assPath", existing}, {"assContent", "[Script Info]"}},
       "bad_path"},
      {"run_plan", {{"args", {"-n", "-i", stranger, existing}}, {"totalMs", 1000}}, "save_failed"},
      {"run_plan", {{"args", {"-i", stranger, (folder / "gone" / "out.mp4").string()}}, {"totalMs", 1000}}, "save_failed"},
  };
  // The closing check that no child pid is set depends on this fresh state and on no case starting
  // a render.
  RenderState state;
  NoEvents events;
  CommandContext context{state, events};
  for (const auto& c : cases) {
    // Each case must reach a refusal rather than an empty result. Its code must be both the
    // expected one and one that is_command_error_code recognizes.
    const auto result = run_command(context, c.name, c.args);
    ASSERT_TRUE(result.has_value()) << c.name;
    ASSERT_FALSE(result->ok()) << c.name << " " << c.args;
    EXPECT_EQ(result->error_code(), c.code) << c.name << ": " << result->error();
    EXPECT_TRUE(is_command_error_code(result->error_code())) << result->error_code();
  }
  EXPECT_FALSE(state.child_pid().has_value());
  std::filesystem::remove_all(folder);
}

// Each errno is mapped two ways. os_failure gives a general code, and write_failure_code narrows
// it for a failed save, keeping the fallback it is passed for other errors. For example, ENOENT is
// not_found as an OS error but save_failed as a write, while EACCES becomes not_writable.
TEST(CommandErrors, AFailedWriteSaysWhetherTheDiskIsFullOrTheFolderClosed) {
  const struct {
    int error;
    const char* os_code;
    const char* write_code;
  } cases[] = {
      {ENOSPC, "disk_full", "disk_full"},          {EDQUOT, "disk_full", "disk_full"},
      {EACCES, "not_permitted", "not_writable"},   {EROFS, "not_permitted", "not_writable"},
      {EPERM, "not_permitted", "not_writable"},    {ENOENT, "not_found", "save_failed"},
      {EIO, "system_error", "save_failed"},
  };
  for (const auto& c : cases) {
    const Error failure = os_failure(c.error);
    EXPECT_EQ(failure.message, os_error_text(c.error));
    EXPECT_EQ(failure.code, c.os_code) << c.error;
    EXPECT_EQ(write_failure_code(failure, "save_failed"), c.write_code) << c.error;
    EXPECT_TRUE(is_command_error_code(c.write_code)) << c.write_code;
  }
}

// Regenerate after a registry change with
//   QUARLO_WRITE_COMMAND_DESCRIPTION=1 ctest -R CommandRegistry
TEST(CommandRegistry, TheCommittedDescriptionIsTheRegistrys) {
  // The description is dumped with two-space indentation plus a trailing newline, and the
  // committed file must match it byte for byte.
  const std::string expected = describe_commands().dump(2) + "\n";
  // When the variable is set, the file is rewritten before it is read back, so the comparison
  // passes by construction. Without the variable the test only compares.
  if (std::getenv("QUARLO_WRITE_COMMAND_DESCRIPTION") != nullptr) {
    std::ofstream(QUARLO_COMMAND_DESCRIPTION_FILE) << expected;
  }
  std::ifstream file(QUARLO_COMMAND_DESCRIPTION_FILE);
  ASSERT_TRUE(file) << QUARLO_COMMAND_DESCRIPTION_FILE;
  std::stringstream committed;
  committed << file.rdbuf();
  EXPECT_EQ(committed.str(), expected) << "the page's copy of the command description is out of date";
}

}  // namespace
}  // namespace quarlo
