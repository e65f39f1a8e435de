#pragma once
// Serving the embedded page: key lookup, request-path resolution and
// content types. Toolkit-free; the shell hands the result to the web view.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"

namespace quarlo::assets {

using Bytes = std::vector<unsigned char>;

// The stored entry for `key`, or nullptr. Allocates nothing.
const AssetEntry* find(std::string_view key);

// The decoded bytes of the asset with `key`, or none. Decodes anew on every
// call: nothing is cached.
std::optional<Bytes> lookup(std::string_view key);

struct ServedAsset {
  std::string key;           // the table key that answered
  Bytes bytes;               // decoded
  std::string_view content_type;
};

// Answers a request of the web view for `url_path` (the URL's path part,
// still percent-encoded). Every request is answered: a path that names no
// asset gets the entry document.
ServedAsset serve(std::string_view url_path);

// The request path of `url_path`: one trailing "/" and one leading "/"
// removed, percent-decoded (invalid UTF-8 becomes U+FFFD); "index.html"
// when nothing is left.
std::string request_path(std::string_view url_path);

// Content type from the decoded bytes' signature, else from the text after
// the last "." of the request path.
std::string_view content_type_for(const Bytes& decoded, std::string_view request_path);

}  // namespace quarlo::assets
