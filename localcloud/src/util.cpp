/*
 * Gives the service its shared helpers: hex and base64url text for random bytes, UUIDs and hashes,
 * UTC clock readings, and two checks on untrusted text. Random bytes come from libsodium's
 * randombytes_buf, which expects sodium_init to have run first (the tests assert it in SetUp). The
 * SHA-256 digest comes from OpenSSL. to_hex is the one path from raw bytes to lower-case hex for
 * random_hex, new_uuid and sha256_hex, and no function keeps state between calls.
 */
#include "util.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace localcloud {

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0xa7 becomes "a7"; each byte gives exactly two characters, which
    // is why the string reserves size * 2.
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0f]);
  }
  return out;
}
}  // namespace

std::optional<double> read_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" leaves end short of the text
  // and is refused; it skips no spaces and takes no leading '+', so those are refused too, and a
  // value out of range comes back as an error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Only brackets outside strings count. Inside a string a backslash skips the next character, so an
// escaped quote does not end the string. Example: limit 2 with [[[1]]] answers true at the third
// '['.
bool json_nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Answers at the first bracket past the limit without reading the rest of the text.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Closers only lower a positive depth, so a stray ']' at depth zero cannot wrap the unsigned
      // counter.
      --depth;
    }
  }
  return false;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // The text is twice as long as the byte count: random_hex(6) gives 12 characters.
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string new_uuid() {
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  // Forces the version nibble to 4 and the top two bits of byte 8 to binary 10, so the third group
  // of the text always starts with '4' and the fourth with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = to_hex(b.data(), b.size());
  // Splits the 32 hex characters into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string now_iso8601() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Seconds and fraction come from one microsecond count, so they cannot disagree across a second
  // boundary: 1714558830123456 gives 1714558830 seconds and 123456 microseconds.
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  // gmtime_r fills the caller's tm rather than a shared static one, so concurrent calls do not
  // overwrite each other.
  gmtime_r(&secs, &tm);
  char buf[64];
  // Every field is zero-padded to a fixed width (42 microseconds prints .000042), which is what
  // keeps text order equal to time order.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1000000));
  return buf;
}

// Writes no '=' padding: a leftover of one or two bytes gives two or three characters. Example:
// "ab" is 0x61 0x62, so n = 0x616200, split into 24, 22, 8, giving "YWI".
std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The loop takes only whole 3-byte groups; the zero to two bytes left over are handled after it.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever at least 8 are held; fewer than 8 bits
// left at the end are dropped, which is how unpadded text of length 2 or 3 modulo 4 yields one or
// two final bytes.
std::optional<std::string> base64url_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One trailing character carries only 6 bits, less than a byte, so no valid encoding has a
  // length of 1 modulo 4.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    // Any character outside the alphabet, '=' padding included, rejects the whole text.
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Always 64 hex characters, from the 32-byte digest.
  return to_hex(digest, sizeof digest);
}

}  // namespace localcloud
