#pragma once
// The fixed configuration of the program and the entry into the window
// toolkit. main.cpp stays toolkit-free; gtk_application.cpp is the only
// implementation today, and a port to another toolkit replaces only it.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/command_registry.hpp"
#include "bridge/settings.hpp"

namespace quarlo::shell {

struct Identity {
  std::string_view product_name = "Quarlo";
  // From the project's version in CMake, so the package, --version and the
  // web view's application info never disagree.
  std::string_view version = QUARLO_VERSION;
  int version_major = QUARLO_VERSION_MAJOR, version_minor = QUARLO_VERSION_MINOR,
      version_micro = QUARLO_VERSION_PATCH;
  std::string_view identifier = "com.quarlo.desktop";
  std::string_view description = "Quarlo — local AI video editor";
};

struct WindowConfiguration {
  std::string_view label = "main";
  std::string_view title = "Quarlo";
  int width = 1280, height = 820;
  int min_width = 940, min_height = 600;
  int title_bar_height = 44;       // the page's top bar, under the window buttons
  int window_button_reserve = 84;  // kept free of page content at the bar's left
};

struct ApplicationConfiguration {
  Identity identity;
  WindowConfiguration window;
  std::span<const std::uint8_t> icon_rgba;  // 32 × 32
  int icon_size = 32;
};

struct RunOptions {
  bool automation = false;  // --automation: allow WebDriver to drive the web view
  std::string invocation_key;
  // What the page finds in window.__QUARLO_SETTINGS__. Asked for once the
  // toolkit is up, so the local cloud can start while it comes up.
  std::function<nlohmann::json()> page_settings;
  // The page's check of the local services before a request (service_check).
  std::function<nlohmann::json()> service_check;
  // Registers what to do when the services moved to another port (called
  // on another thread): the page is loaded again with the new settings.
  std::function<void(std::function<void()>)> on_services_moved;
};

// Builds the window and runs the event loop until the window is closed.
// Returns an error description when the toolkit cannot start.
Result<Unit> run_application(const ApplicationConfiguration& configuration, const RunOptions& options,
                             RenderState& render_state);

}  // namespace quarlo::shell
