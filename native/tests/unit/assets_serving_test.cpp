// Request-path resolution and content types, independent of which page was embedded.
#include <gtest/gtest.h>

#include <string>

#include "assets/assets.hpp"

using quarlo::assets::Bytes;

namespace {
// Copies the text's bytes into an asset Bytes buffer.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
}  // namespace

// request_path turns a URL path into a table key with no leading slash. Percent escapes are
// decoded, trailing slashes dropped, and an empty result becomes index.html.
TEST(AssetRequestPath, StripsSlashesDecodesAndDefaults) {
  const struct {
    const char* url_path;
    std::string expected;
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html/", "index.html"},
      {"/assets/a.css/", "assets/a.css"},
      {"//", "index.html"},
      {"/a%20b", "a b"},
      {"/%41%62", "Ab"},
      {"/%zz%4", "%zz%4"},                          // malformed escapes stay as written
      {"/caf%C3%A9", "caf\xC3\xA9"},                // valid UTF-8 kept
      {"/x%FFy", "x\xEF\xBF\xBDy"},                 // invalid byte becomes U+FFFD
      {"/x%E2%28", "x\xEF\xBF\xBD("},               // truncated sequence: one U+FFFD, then the byte
      {"/%2F", "/"},                                // decoding happens before the leading strip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_path);
    // Each row is traced with its input, so a failure names the URL path.
    EXPECT_EQ(quarlo::assets::request_path(c.url_path), c.expected);
  }
}

// The first bytes are checked before the extension. An HTML doctype in either case, even after a
// leading newline, or a known binary signature overrides the extension. Otherwise the extension
// must match exactly, and with neither the type is text/html.
TEST(AssetContentType, SignatureWinsOverExtension) {
  const struct {
    Bytes bytes;
    const char* path;
    const char* expected;
  } cases[] = {
      {bytes_of("<!DOCTYPE html><html>"), "page.css", "text/html"},
      {bytes_of("\n<!doctype html>"), "x", "text/html"},
      {bytes_of("\x89PNG\r\n\x1A\n...."), "mark.txt", "image/png"},
      {bytes_of("wOF2...."), "font", "application/font-woff"},
      {bytes_of(std::string_view("\x00\x01\x00\x00\x00\x10", 6)), "font.js", "application/font-sfnt"},
      {bytes_of("body{}"), "assets/index.css", "text/css"},
      {bytes_of("export {}"), "assets/index.js", "text/javascript"},
      {bytes_of("export {}"), "worker.mjs", "text/javascript"},
      {bytes_of("{}"), "a.b/data.json", "application/json"},
      {bytes_of("<svg/>"), "icon.svg", "image/svg+xml"},
      {bytes_of("hi"), "notes.txt", "text/plain"},
      {bytes_of("...."), "clip.mp4", "video/mp4"},
      {bytes_of("<p>"), "fragment.html", "text/html"},
      {bytes_of("...."), "font.woff2", "text/html"},  // unknown extension and no signature
      {bytes_of("...."), "no-extension", "text/html"},
      {bytes_of("...."), "archive.CSS", "text/html"},  // extensions match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The path alone decides only when no signature matches.
    EXPECT_EQ(quarlo::assets::content_type_for(c.bytes, c.path), c.expected);
  }
}
