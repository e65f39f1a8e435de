// The embedded table against the built page it was generated from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "assets/assets.hpp"

namespace fs = std::filesystem;
using quarlo::assets::Bytes;

namespace {

// The folder of the built page, given by the QUARLO_EMBEDDED_PAGE_DIST macro.
const fs::path kDist = QUARLO_EMBEDDED_PAGE_DIST;

// Reads the whole file in binary mode, so the bytes match exactly what is stored.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A table key is the path relative to the build folder, with forward slashes and a leading slash:
// a file at assets/a.css becomes /assets/a.css.
std::string key_of(const fs::path& file) { return "/" + fs::relative(file, kDist).generic_string(); }

// The expected type for each extension. Extensions not listed return empty, and for those only the
// bytes are compared.
std::string expected_type(const std::string& key) {
  const auto ext = fs::path(key).extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".woff2") return "application/font-woff";
  if (ext == ".ttf") return "application/font-sfnt";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  return "";
}

}  // namespace

// Every regular file on disk must decode from the table byte for byte and be served under its own
// key. Its count must also equal the table size, so the table holds nothing extra.
TEST(AssetTable, EveryBuiltFileIsServedWithItsBytesAndType) {
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(kDist)) {
    if (!item.is_regular_file()) continue;
    ++files;
    const std::string key = key_of(item.path());
    SCOPED_TRACE(key);
    const Bytes on_disk = read_file(item.path());

    const auto decoded = quarlo::assets::lookup(key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, on_disk);

    const auto served = quarlo::assets::serve(key);
    EXPECT_EQ(served.key, key);
    EXPECT_EQ(served.bytes, on_disk);
    const std::string type = expected_type(key);
    if (!type.empty()) {
      EXPECT_EQ(served.content_type, type);
    }
  }
  EXPECT_EQ(files, quarlo::assets::asset_table().size());
}

// Keys must rise strictly, which rules out duplicates, and each must begin with '/'. No stored
// entry may be empty.
TEST(AssetTable, TableIsSortedAndStoresEveryEntryCompressed) {
  const auto table = quarlo::assets::asset_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_FALSE(table[i].stored.empty());
    EXPECT_EQ(table[i].key.front(), '/');
    if (i > 0) {
      EXPECT_LT(table[i - 1].key, table[i].key);
    }
  }
}

// The root, index variants, client routes, unknown files, undecodable escapes and a double slash
// all fall back to index.html, served as text/html.
TEST(AssetTable, EntryDocumentAnswersRootRoutesAndUnknownPaths) {
  const Bytes index = read_file(kDist / "index.html");
  for (const char* path : {"/", "", "/index.html", "/index.html/", "/index", "/editor/settings", "/no/such/file.css",
                           "/%E2%28%A1", "//"}) {
    SCOPED_TRACE(path);
    const auto served = quarlo::assets::serve(path);
    EXPECT_EQ(served.key, "/index.html");
    EXPECT_EQ(served.bytes, index);
    EXPECT_EQ(served.content_type, "text/html");
  }
}

// lookup returns a fresh buffer on each call: equal contents at different addresses.
TEST(AssetTable, EachLookupDecodesTheSameBytesAgain) {
  const auto first = quarlo::assets::lookup("/index.html");
  const auto second = quarlo::assets::lookup("/index.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(first->data(), second->data());
  EXPECT_FALSE(quarlo::assets::lookup("index.html").has_value());  // keys begin with "/"
  EXPECT_FALSE(quarlo::assets::lookup("/missing.js").has_value());
}

// A trailing slash, or writing each '.' as %2E, must still resolve to the same key and type.
TEST(AssetTable, TrailingSlashAndPercentEncodingReachTheSameAsset) {
  for (const auto& entry : quarlo::assets::asset_table()) {
    SCOPED_TRACE(std::string(entry.key));
    const auto plain = quarlo::assets::serve(entry.key);
    const auto slashed = quarlo::assets::serve(std::string(entry.key) + "/");
    EXPECT_EQ(slashed.key, entry.key);
    EXPECT_EQ(slashed.content_type, plain.content_type);
    std::string encoded;
    for (char c : entry.key) encoded += c == '.' ? std::string("%2E") : std::string(1, c);
    EXPECT_EQ(quarlo::assets::serve(encoded).key, entry.key);
  }
}
