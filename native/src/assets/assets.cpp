/*
 * Serves the page files compiled into the binary. A URL path is turned into a request path, then
 * into candidate table keys. Each key is binary-searched in the sorted table, Brotli-decompressed,
 * and given a content type sniffed from its bytes or from the path. Nothing is cached: each lookup
 * decompresses again. serve tries its candidates in order and always returns something, falling
 * back to the entry document and, if even that fails, to empty HTML.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.hpp"

namespace quarlo::assets {
namespace {

constexpr std::string_view kEntryDocument = "index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes only a '%' followed by two hex digits, so "%2F" becomes '/'. A malformed escape such as
// "%zz" or a '%' near the end is copied literally.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

bool starts_with_bytes(const Bytes& data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// Skips a UTF-8 BOM and ASCII whitespace, then compares "<!doctype html" case-insensitively.
bool starts_with_html_doctype(const Bytes& data) {
  std::size_t at = 0;
  if (starts_with_bytes(data, "\xEF\xBB\xBF")) at = 3;
  while (at < data.size() && (data[at] == ' ' || data[at] == '\t' || data[at] == '\n' || data[at] == '\r')) ++at;
  static constexpr std::string_view kDoctype = "<!doctype html";
  // at never exceeds size here, so this subtraction cannot wrap.
  if (data.size() - at < kDoctype.size()) return false;
  for (std::size_t k = 0; k < kDoctype.size(); ++k) {
    const auto c = static_cast<char>(data[at + k]);
    const char lowered = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowered != kDoctype[k]) return false;
  }
  return true;
}

// Table keys begin with "/", so a leading slash is added when missing.
std::string as_key(std::string_view candidate) {
  if (!candidate.empty() && candidate.front() == '/') return std::string(candidate);
  std::string key = "/";
  key += candidate;
  return key;
}

}  // namespace

const AssetEntry* find(std::string_view key) {
  const auto table = asset_table();
  // Binary search relies on the table being sorted by key in byte order. string_view comparison
  // also orders bytes as unsigned.
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const AssetEntry& entry, std::string_view wanted) { return entry.key < wanted; });
  // lower_bound returns the first key not less than the one wanted, so equality must still be
  // checked.
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<Bytes> lookup(std::string_view key) {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  // The buffer is sized to the recorded length. decoded_size goes in as the capacity and comes
  // back as the length actually written, so output that is too long or too short is rejected.
  Bytes decoded(entry->decoded_size);
  std::size_t decoded_size = decoded.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(entry->stored.size(), entry->stored.data(), &decoded_size, decoded.data());
  // The table is generated from the same bytes at build time; a mismatch is a build fault.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry->decoded_size) return std::nullopt;
  return decoded;
}

// For example, "/docs%20a/" becomes "docs a", and "/" becomes "index.html". The trailing slash is
// removed before decoding, so a final "%2F" survives as '/'.
std::string request_path(std::string_view url_path) {
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  std::string path = decode_utf8_lossy(percent_decode(url_path));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = kEntryDocument;
  return path;
}

// Byte signatures win over the extension, so an HTML document served under another name is still
// sent as text/html.
std::string_view content_type_for(const Bytes& decoded, std::string_view path) {
  if (starts_with_html_doctype(decoded)) return "text/html";
  if (starts_with_bytes(decoded, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts_with_bytes(decoded, "wOF2")) return "application/font-woff";
  if (starts_with_bytes(decoded, std::string_view("\x00\x01\x00\x00\x00", 5)) || starts_with_bytes(decoded, "true")) {
    return "application/font-sfnt";
  }
  // The dot is searched in the whole path, so "a.b/c" gives the extension "b/c", which matches
  // nothing.
  const auto dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kByExtension{{
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"html", "text/html"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"mp4", "video/mp4"},
  }};
  for (const auto& [name, type] : kByExtension) {
    if (name == extension) return type;
  }
  // Unknown or missing extensions default to HTML.
  return "text/html";
}

ServedAsset serve(std::string_view url_path) {
  const std::string path = request_path(url_path);
  // For "about" the candidates are "/about", "/about.html", "/about/index.html" and "/index.html".
  // The content type is derived from the request path, not from the key that answered.
  const std::array<std::string, 4> candidates{as_key(path), as_key(path + ".html"), as_key(path + "/index.html"),
                                              as_key(kEntryDocument)};
  for (const auto& key : candidates) {
    // find is checked first so that absent keys skip decompression.
    if (find(key) == nullptr) continue;
    auto bytes = lookup(key);
    if (!bytes) continue;
    const auto type = content_type_for(*bytes, path);
    return ServedAsset{key, std::move(*bytes), type};
  }
  // Reached only when even the entry document fails to decode, and then bytes is empty.
  return ServedAsset{as_key(kEntryDocument), {}, "text/html"};
}

}  // namespace quarlo::assets
