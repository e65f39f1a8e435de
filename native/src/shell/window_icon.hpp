#pragma once
// The default 32 × 32 RGBA window icon, drawn at compile time: a violet
// rounded square with a light ring, after the product mark's colours.
#include <array>
#include <cstdint>

namespace quarlo::shell {

inline constexpr int kWindowIconSize = 32;

constexpr std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> make_window_icon() {
  std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> pixels{};
  constexpr int radius = 7;
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      // Inside the rounded square?
      const int cx = x < radius ? radius : (x > kWindowIconSize - 1 - radius ? kWindowIconSize - 1 - radius : x);
      const int cy = y < radius ? radius : (y > kWindowIconSize - 1 - radius ? kWindowIconSize - 1 - radius : y);
      const int corner = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      const bool inside = corner <= radius * radius;
      // The ring: distance from the centre between 6 and 10 pixels.
      const int dx = 2 * x + 1 - kWindowIconSize, dy = 2 * y + 1 - kWindowIconSize;  // doubled coordinates
      const int distance = dx * dx + dy * dy;
      const bool ring = distance >= 12 * 12 && distance <= 20 * 20;
      const int at = (y * kWindowIconSize + x) * 4;
      if (!inside) continue;  // transparent
      pixels[at + 0] = ring ? 0xF5 : 0x7C;
      pixels[at + 1] = ring ? 0xF3 : 0x3A;
      pixels[at + 2] = ring ? 0xFF : 0xED;
      pixels[at + 3] = 0xFF;
    }
  }
  return pixels;
}

inline constexpr auto kWindowIconPixels = make_window_icon();

}  // namespace quarlo::shell
