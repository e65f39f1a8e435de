#pragma once
// import_media's helpers: checking that FFprobe's output is text.
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

// nullopt for valid UTF-8; otherwise the decoder's description of the first
// bad sequence: "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" ({i}: where the valid text
// ends; {n}: how many bytes make up the bad sequence).
std::optional<std::string> utf8_error_description(std::string_view bytes);

}  // namespace quarlo
