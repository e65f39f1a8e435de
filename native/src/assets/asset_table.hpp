#pragma once
// The compiled-in table of the page's files (generated at build time).
#include <cstddef>
#include <span>
#include <string_view>

namespace quarlo::assets {

struct AssetEntry {
  std::string_view key;                    // "/index.html", "/assets/…", "/brand/…"
  std::span<const unsigned char> stored;   // Brotli-compressed bytes
  std::size_t decoded_size;
};

// Every entry, sorted by key in byte order.
std::span<const AssetEntry> asset_table();

}  // namespace quarlo::assets
