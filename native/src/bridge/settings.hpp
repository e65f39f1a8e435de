#pragma once
// The page's three service settings, from the environment first and then
// from the user's settings file. Never throws: a bad file is reported to the
// page, which shows its configuration screen.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarlo {

struct SettingValue {
  std::optional<std::string> value;
  // "environment variable NAME", the settings file's path, or none.
  std::optional<std::string> source;
};

struct PageSettings {
  SettingValue backend_url;
  SettingValue backend_public_key;
  SettingValue service_base_url;
  std::string settings_file;
  std::optional<std::string> settings_error;
};

// Returns the variable's value, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvironmentLookup process_environment();

// `config_dir` is the user's configuration directory; the file read is
// `config_dir`/quarlo/settings.json.
PageSettings load_page_settings(const EnvironmentLookup& environment, const std::filesystem::path& config_dir);

// {backendUrl, backendPublicKey, serviceBaseUrl, sources: {...}, settingsFile[, settingsError]}
nlohmann::json page_settings_json(const PageSettings& settings);

}  // namespace quarlo
