#pragma once
// A bound on how deeply a request may nest, checked on the raw text before
// parsing: copying or destroying a parsed value recurses once per level, so
// a hostile 100,000-level request would exhaust the stack.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

inline constexpr std::size_t kMaxJsonNesting = 64;

// nullopt when no array or object in `text` is nested deeper than `limit`
// levels; otherwise "JSON nested deeper than 64 levels". Brackets inside
// strings do not count. The text need not be valid JSON.
std::optional<std::string> json_nesting_problem(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace quarlo
