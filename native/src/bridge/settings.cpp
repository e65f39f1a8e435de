/*
 * Reads the three page settings, each from its environment variable when that is set and
 * non-empty, otherwise from config_dir/quarlo/settings.json, and records where each value came
 * from. The kSettings table ties each JSON key and variable to its PageSettings field through a
 * member pointer, so loading and page_settings_json walk the same three entries. Problems with the
 * file become one message in settings_error instead of an exception.
 */
#include "bridge/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quarlo {
namespace {

struct SettingSpec {
  const char* json_key;
  const char* environment_variable;
  SettingValue PageSettings::*field;
};

constexpr SettingSpec kSettings[] = {
    {"backendUrl", "QUARLO_BACKEND_URL", &PageSettings::backend_url},
    {"backendPublicKey", "QUARLO_BACKEND_PUBLIC_KEY", &PageSettings::backend_public_key},
    {"serviceBaseUrl", "QUARLO_SERVICE_BASE_URL", &PageSettings::service_base_url},
};

// A missing file returns nullopt and leaves `error` empty; any other failure to open also returns
// nullopt but fills `error` with the errno text and number.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    if (code == ENOENT) return std::nullopt;  // no file is not an error: the settings are simply missing
    error = "could not read " + path.string() + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  // bad() flags a read failure partway through, so a half-read file is not taken as the settings.
  if (in.bad()) {
    error = "could not read " + path.string();
    return std::nullopt;
  }
  return content.str();
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

PageSettings load_page_settings(const EnvironmentLookup& environment, const std::filesystem::path& config_dir) {
  PageSettings settings;
  const std::filesystem::path file = config_dir / "quarlo" / "settings.json";
  settings.settings_file = file.string();

  std::string error;
  nlohmann::json from_file = nlohmann::json::object();
  if (auto text = read_whole_file(file, error)) {
    // Parsing with exceptions off yields a discarded value on bad JSON, which is checked below
    // instead of caught.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) {
      error = settings.settings_file + " is not valid JSON";
    } else if (!parsed.is_object()) {
      error = settings.settings_file + " must hold one JSON object";
    } else {
      from_file = std::move(parsed);
    }
  }

  for (const auto& spec : kSettings) {
    SettingValue& setting = settings.*spec.field;
    // An empty variable counts as unset, so clearing it falls back to the file.
    if (auto value = environment(spec.environment_variable); value && !value->empty()) {
      setting.value = std::move(*value);
      setting.source = std::string("environment variable ") + spec.environment_variable;
      continue;
    }
    const auto found = from_file.find(spec.json_key);
    // A missing or null key leaves both value and source as none.
    if (found == from_file.end() || found->is_null()) continue;
    if (!found->is_string()) {
      // Only the first problem is kept; a parse failure leaves from_file empty, so no key error
      // can follow it.
      if (error.empty()) error = std::string(spec.json_key) + " in " + settings.settings_file + " must be a string";
      continue;
    }
    setting.value = found->get<std::string>();
    setting.source = settings.settings_file;
  }
  if (!error.empty()) settings.settings_error = std::move(error);
  return settings;
}

nlohmann::json page_settings_json(const PageSettings& settings) {
  // An unset value or source is written as JSON null, so all three keys always appear.
  const auto or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json page = nlohmann::json::object();
  nlohmann::json sources = nlohmann::json::object();
  for (const auto& spec : kSettings) {
    const SettingValue& setting = settings.*spec.field;
    page[spec.json_key] = or_null(setting.value);
    sources[spec.json_key] = or_null(setting.source);
  }
  page["sources"] = std::move(sources);
  page["settingsFile"] = settings.settings_file;
  // settingsError appears only when loading recorded a problem.
  if (settings.settings_error) page["settingsError"] = *settings.settings_error;
  return page;
}

}  // namespace quarlo
