#pragma once
// What every command body is handed: the state that outlives one call and
// the services of the program running the command.
#include <functional>

#include "desktop/file_manager.hpp"
#include "ffmpeg/render_state.hpp"
#include "protocol/events.hpp"

namespace quarlo {

struct CommandContext {
  RenderState& render;
  EventSink& events;  // thread-safe; render workers emit from their own thread
  FileManager* file_manager = nullptr;  // none where no desktop is at hand
  // Proves the local services before the page sends them anything; none
  // where the program supervises no local cloud.
  std::function<Json()> service_check = nullptr;
};

}  // namespace quarlo
