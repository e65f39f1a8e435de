#pragma once
// UTF-8 checks in the strict sense: no overlong forms, no UTF-16 surrogates,
// nothing above U+10FFFF.
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

bool is_valid_utf8(std::string_view bytes);

// nullopt for valid UTF-8; otherwise the decoder's description of the first
// bad sequence: "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" ({i}: where the valid text
// ends; {n}: how many bytes make up the bad sequence).
std::optional<std::string> utf8_error_description(std::string_view bytes);

// Replaces each invalid sequence (its maximal subpart) with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace quarlo
