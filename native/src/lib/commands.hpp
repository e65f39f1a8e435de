#pragma once
// The native command table: the eight named commands the page may invoke.
// Toolkit-free, so it is tested and scripted (quarlo-cmd) without a window.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "lib/events.hpp"
#include "lib/result.hpp"

namespace quarlo {

// The only state shared between the command thread and render workers.
// Each field has its own lock, held for exactly one read or one write.
class RenderState {
 public:
  std::uint8_t percent() const;
  void set_percent(std::uint8_t value);
  std::optional<std::uint32_t> child_pid() const;
  void set_child_pid(std::optional<std::uint32_t> pid);

 private:
  mutable std::mutex percent_mutex_;
  std::uint8_t percent_ = 0;
  mutable std::mutex child_pid_mutex_;
  std::optional<std::uint32_t> child_pid_;
};

class FileManager;

struct CommandContext {
  RenderState& render;
  EventSink& events;  // thread-safe; render workers emit from their own thread
  FileManager* file_manager = nullptr;  // none where no desktop is at hand
};

bool is_command(std::string_view name);

// Runs command `name` with its argument object (`args` may be null: no
// object was given). Never throws. Returns nullopt when `name` is not a
// command of the table.
std::optional<Result<Json>> run_command(CommandContext& context, std::string_view name,
                                        const Json& args);

}  // namespace quarlo
