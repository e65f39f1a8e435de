#pragma once
// The native command table: the eight named commands the page may invoke.
// The one place where argument decoding and the command bodies meet.
// Toolkit-free, so it is tested and scripted (quarlo-cmd) without a window.
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "ffmpeg/render_state.hpp"
#include "protocol/events.hpp"

namespace quarlo {

bool is_command(std::string_view name);

// Commands that take seconds (the filmstrip, the waveform) and touch no
// shared state but their own: a windowed shell runs them on a thread of
// their own so the window stays responsive.
bool runs_in_background(std::string_view name);

// Runs command `name` with its argument object (`args` may be null: no
// object was given). Never throws. Returns nullopt when `name` is not a
// command of the table.
std::optional<Result<Json>> run_command(CommandContext& context, std::string_view name,
                                        const Json& args);

}  // namespace quarlo
