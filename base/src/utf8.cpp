#include "base/utf8.hpp"

#include <cstddef>

namespace quarlo {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One step through the text: the length of the well-formed sequence starting
// at `at`, or, when it is ill-formed, the length of its maximal subpart (at
// least 1), and whether the text ended inside it.
struct Utf8Step {
  bool valid;
  std::size_t length;
  bool truncated = false;
};

Utf8Step next_utf8_step(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {true, 1};
  std::size_t continuation_count = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_count = 1;
  } else if (lead == 0xE0) {
    continuation_count = 2;
    second_low = 0xA0;  // no overlong forms
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    continuation_count = 2;
  } else if (lead == 0xED) {
    continuation_count = 2;
    second_high = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    continuation_count = 3;
    second_low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuation_count = 3;
  } else if (lead == 0xF4) {
    continuation_count = 3;
    second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 1};  // stray continuation byte, overlong lead, or out of range
  }
  for (std::size_t k = 1; k <= continuation_count; ++k) {
    if (at + k >= bytes.size()) return {false, k, true};
    const auto byte = static_cast<unsigned char>(bytes[at + k]);
    const unsigned char low = k == 1 ? second_low : 0x80;
    const unsigned char high = k == 1 ? second_high : 0xBF;
    if (byte < low || byte > high) return {false, k};
  }
  return {true, continuation_count + 1};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = next_utf8_step(bytes, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::optional<std::string> utf8_error_description(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = next_utf8_step(bytes, at);
    if (step.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    if (!step.valid) {
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(at);
    }
    at += step.length;
  }
  return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = next_utf8_step(bytes, at);
    if (step.valid) {
      text.append(bytes.substr(at, step.length));
    } else {
      text.append(kReplacementCharacter);
    }
    at += step.length;
  }
  return text;
}

}  // namespace quarlo
