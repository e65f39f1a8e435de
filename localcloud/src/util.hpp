#pragma once
// Small helpers shared by the service: random identifiers, time stamps and
// the base64url encoding used by the tokens.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace localcloud {

// Random bytes from libsodium, as lower-case hex.
std::string random_hex(std::size_t bytes);
// A random (version 4) UUID in its canonical text form.
std::string new_uuid();
// Seconds since the Unix epoch.
std::int64_t now_seconds();
// The current instant as ISO 8601 with microseconds and a UTC offset,
// e.g. 2024-05-01T10:20:30.123456+00:00 (sorts as text in time order).
std::string now_iso8601();

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// A decimal number filling the whole text ("12", "-0.5", "1e3", "inf"), read
// without throwing; nothing for any other text or a number out of range.
std::optional<double> read_number(std::string_view text);

// Whether JSON text nests arrays and objects deeper than `limit`, found in
// one pass without parsing (so before a parser recurses that deep).
bool json_nested_deeper_than(std::string_view text, std::size_t limit);

// SHA-256 of the text as lower-case hex (refresh tokens are stored hashed).
std::string sha256_hex(std::string_view text);

}  // namespace localcloud
