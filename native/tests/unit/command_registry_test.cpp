// The registry is the one description of the page's commands: its decoders
// must accept exactly the keys it describes, and the committed description
// the page's wrappers are tested against must be the registry's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "lib/commands.hpp"

namespace quarlo {
namespace {

Json sample_value(std::string_view type) {
  if (type == "path") return "/videos/clip.mp4";
  if (type == "string") return "text";
  if (type == "integer") return 40;  // inside every described range
  if (type == "string list") return Json::array({"-i", "/videos/clip.mp4", "/videos/out.mp4"});
  ADD_FAILURE() << "a key of an undescribed type: " << type;
  return nullptr;
}

Json sample_args(const CommandEntry& entry) {
  Json args = Json::object();
  for (const CommandArgKey& key : entry.keys) args[std::string(key.key)] = sample_value(key.type);
  return args;
}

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
        without[std::string(key.key)] = nullptr;
        EXPECT_TRUE(entry.decode(entry.name, without).ok()) << entry.name << " refuses null " << key.key;
      }
      // A value of the wrong type is an argument error naming the key.
      Json wrong = full;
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
                           "bake_look_lut", "service_check"}) {
    EXPECT_TRUE(runs_in_background(name)) << name;
  }
  for (const char* name : {"cancel_render", "render_progress", "no_such_command"}) {
    EXPECT_FALSE(runs_in_background(name)) << name;
  }
}

// Regenerate after a registry change with
//   QUARLO_WRITE_COMMAND_DESCRIPTION=1 ctest -R CommandRegistry
TEST(CommandRegistry, TheCommittedDescriptionIsTheRegistrys) {
  const std::string expected = describe_commands().dump(2) + "\n";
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
