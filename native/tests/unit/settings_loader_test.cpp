// Where the page's service settings come from: environment first, then the settings file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "bridge/settings.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each test gets a folder named by process id and test name, and a fake environment map that load
// reads instead of the real one.
class SettingsLoaderTest : public ::testing::Test {
 protected:
  fs::path config_dir;
  fs::path file;
  std::map<std::string, std::string> environment;

  void SetUp() override {
    config_dir = fs::temp_directory_path() / ("quarlo-settings-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes anything left under the same name before the test starts.
    fs::remove_all(config_dir);
    file = config_dir / "quarlo" / "settings.json";
  }
  void TearDown() override { fs::remove_all(config_dir); }

  void write_file(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  json load() {
    // Names missing from the map read as unset. An empty value is returned as it is, and the
    // loader treats it as unset, as the first test shows.
    auto lookup = [this](std::string_view name) -> std::optional<std::string> {
      const auto it = environment.find(std::string(name));
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    return quarlo::page_settings_json(quarlo::load_page_settings(lookup, config_dir));
  }
};

TEST_F(SettingsLoaderTest, EnvironmentOverridesTheFileSettingBySetting) {
  write_file(R"({"backendUrl": "http://file:1", "backendPublicKey": "file-key", "serviceBaseUrl": "http://file:2"})");
  // Only backendUrl comes from the environment. serviceBaseUrl's variable is empty and no key
  // variable is set, so both fall back to the file. sources names where each value came from.
  environment = {{"QUARLO_BACKEND_URL", "http://env:1"}, {"QUARLO_SERVICE_BASE_URL", ""}};
  const json settings = load();
  const std::string path = file.string();
  EXPECT_EQ(settings, (json{{"backendUrl", "http://env:1"},
                            {"backendPublicKey", "file-key"},
                            {"serviceBaseUrl", "http://file:2"},  // an empty variable counts as unset
                            {"sources",
                             {{"backendUrl", "environment variable QUARLO_BACKEND_URL"},
                              {"backendPublicKey", path},
                              {"serviceBaseUrl", path}}},
                            {"settingsFile", path}}));
}

TEST_F(SettingsLoaderTest, NothingSetGivesNullsAndNoError) {
  // With no file and no variables, the values are null, settingsFile still names the expected
  // path, and no error key appears.
  const json settings = load();
  EXPECT_EQ(settings["backendUrl"], nullptr);
  EXPECT_EQ(settings["sources"]["serviceBaseUrl"], nullptr);
  EXPECT_EQ(settings["settingsFile"], file.string());
  EXPECT_FALSE(settings.contains("settingsError"));
}

TEST_F(SettingsLoaderTest, BadFilesAreReportedNotThrown) {
  const struct {
    const char* content;
    const char* error_mentions;
    json backend_url;  // what survives from the file
  } cases[] = {
      {"{not json", "is not valid JSON", nullptr},
      {"[1,2]", "must hold one JSON object", nullptr},
      {"", "is not valid JSON", nullptr},
      {R"({"backendUrl": 42, "backendPublicKey": "k"})", "backendUrl", nullptr},
      {R"({"backendUrl": "http://x", "serviceBaseUrl": {"a": 1}})", "serviceBaseUrl", "http://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The same file is rewritten for each case, and the key variable is reset each time.
    write_file(c.content);
    environment = {{"QUARLO_BACKEND_PUBLIC_KEY", "env-key"}};
    const json settings = load();
    ASSERT_TRUE(settings.contains("settingsError"));
    EXPECT_NE(settings["settingsError"].get<std::string>().find(c.error_mentions), std::string::npos)
        << settings["settingsError"];
    EXPECT_EQ(settings["backendUrl"], c.backend_url);
    EXPECT_EQ(settings["backendPublicKey"], "env-key");  // the environment still applies
  }
}

}  // namespace
