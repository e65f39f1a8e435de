#pragma once
// A debug log of start-up, written only when QUARLO_STARTUP_LOG names a
// file: one line "{stage} {wall-clock epoch ms}" per stage reached, so a
// measurement can lay the stages beside the process start and the page's
// own paint and interactive marks. Nothing is written otherwise.
#include <string_view>

namespace quarlo::launch {

void startup_mark(std::string_view stage);

}  // namespace quarlo::launch
