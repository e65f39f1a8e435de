// YuvLookTable: see yuv_look.hpp.
#include "ffmpeg/yuv_look.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/process.hpp"

namespace quarlo {

namespace {

// 4096 × 4096 = 16,777,216 = 256³, so the identity picture holds each table entry exactly once,
// which `identity_yuv444p` asserts.
constexpr int kIdentitySide = 4096;

// The entry of (y, u, v): the row of (u, v) then y, three bytes each.
inline const std::uint8_t* entry(const std::uint8_t* table, unsigned row, unsigned y) {
  // `row` only sets bits 8 and up and `y` is below 256, so OR acts as addition. For example, U=1,
  // V=2, Y=3 gives index 0x010203 = 66051, whose three bytes start at 198153.
  return table + (static_cast<std::size_t>(row | y) * 3);
}

}  // namespace

// Interleaves the three planes into (Y, U, V) triples. The identity picture's pixel i carries the
// very (Y, U, V) whose table index is i, so the graded pixel i becomes entry i. Only the size is
// checked.
Result<YuvLookTable> YuvLookTable::from_yuv444p_planes(std::string_view planes) {
  if (planes.size() != kBytes) {
    return fail("bad_table", "a look table needs " + std::to_string(kBytes) + " bytes, not " + std::to_string(planes.size()));
  }
  std::string entries(kBytes, '\0');
  for (std::size_t i = 0; i < kEntries; ++i) {
    entries[i * 3] = planes[i];
    entries[i * 3 + 1] = planes[kEntries + i];
    entries[i * 3 + 2] = planes[2 * kEntries + i];
  }
  return YuvLookTable(std::move(entries));
}

// Only the length is checked; the content is taken as it is.
Result<YuvLookTable> YuvLookTable::from_bytes(std::string bytes) {
  if (bytes.size() != kBytes) {
    return fail("bad_table", "a look table needs " + std::to_string(kBytes) + " bytes, not " + std::to_string(bytes.size()));
  }
  return YuvLookTable(std::move(bytes));
}

void YuvLookTable::apply_yuv420p(std::uint8_t* y_plane, std::ptrdiff_t y_stride, std::uint8_t* u_plane,
                                 std::uint8_t* v_plane, std::ptrdiff_t chroma_stride, int width, int height) const {
  const auto* table = reinterpret_cast<const std::uint8_t*>(entries_.data());
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  for (int cy = 0; cy < chroma_height; ++cy) {
    // Chroma row `cy` covers luma rows 2·cy and 2·cy + 1.
    std::uint8_t* top = y_plane + static_cast<std::ptrdiff_t>(2 * cy) * y_stride;
    // A last row of its own on odd heights: the block has only the top row.
    std::uint8_t* bottom = 2 * cy + 1 < height ? top + y_stride : nullptr;
    std::uint8_t* u_row = u_plane + static_cast<std::ptrdiff_t>(cy) * chroma_stride;
    std::uint8_t* v_row = v_plane + static_cast<std::ptrdiff_t>(cy) * chroma_stride;
    // A lone last row has no full blocks, so all its columns go through the general loop below.
    // For width 5 there are 2 full blocks and 3 chroma columns, and column 2 covers only x = 4.
    const int full_blocks = bottom != nullptr ? width / 2 : 0;
    int cx = 0;
    for (; cx < full_blocks; ++cx) {
      const unsigned row = (static_cast<unsigned>(u_row[cx]) << 16) | (static_cast<unsigned>(v_row[cx]) << 8);
      const int x = 2 * cx;
      const std::uint8_t* a = entry(table, row, top[x]);
      const std::uint8_t* b = entry(table, row, top[x + 1]);
      const std::uint8_t* c = entry(table, row, bottom[x]);
      const std::uint8_t* d = entry(table, row, bottom[x + 1]);
      top[x] = a[0];
      top[x + 1] = b[0];
      bottom[x] = c[0];
      bottom[x + 1] = d[0];
      // The +2 rounds the mean of four to the nearest value: chroma 10, 11, 11, 11 gives (43 + 2)
      // >> 2 = 11.
      u_row[cx] = static_cast<std::uint8_t>((a[1] + b[1] + c[1] + d[1] + 2) >> 2);
      v_row[cx] = static_cast<std::uint8_t>((a[2] + b[2] + c[2] + d[2] + 2) >> 2);
    }
    // Handles the last column on odd widths and every column of a lone last row. Since 2·cx <
    // width, `top` always gives at least one sample, so `count` is 1, 2 or 4, never 0.
    for (; cx < chroma_width; ++cx) {
      const unsigned row = (static_cast<unsigned>(u_row[cx]) << 16) | (static_cast<unsigned>(v_row[cx]) << 8);
      unsigned u_sum = 0;
      unsigned v_sum = 0;
      unsigned count = 0;
      for (std::uint8_t* line : {top, bottom}) {
        if (line == nullptr) continue;
        for (int x = 2 * cx; x < 2 * cx + 2 && x < width; ++x) {
          const std::uint8_t* e = entry(table, row, line[x]);
          line[x] = e[0];
          u_sum += e[1];
          v_sum += e[2];
          ++count;
        }
      }
      // Rounds to nearest: two samples summing 21 give (21 + 1) / 2 = 11.
      u_row[cx] = static_cast<std::uint8_t>((u_sum + count / 2) / count);
      v_row[cx] = static_cast<std::uint8_t>((v_sum + count / 2) / count);
    }
  }
}

// Chroma planes round odd sizes up; 5 × 3 gives 15 luma and 3 × 2 = 6 per chroma plane, 27 bytes
// in all.
std::size_t yuv420p_frame_bytes(int width, int height) {
  const auto luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto chroma = static_cast<std::size_t>((width + 1) / 2) * static_cast<std::size_t>((height + 1) / 2);
  return luma + 2 * chroma;
}

void YuvLookTable::apply_yuv420p_frame(std::uint8_t* frame, int width, int height) const {
  const auto luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const int chroma_width = (width + 1) / 2;
  const auto chroma = static_cast<std::size_t>(chroma_width) * static_cast<std::size_t>((height + 1) / 2);
  // With no padding, each stride equals its plane's width, and V follows U, which follows the luma
  // plane.
  apply_yuv420p(frame, width, frame + luma, frame + luma + chroma, chroma_width, width, height);
}

// The 16384 bound keeps the frame buffer near 400 MB at most and the index arithmetic in
// `apply_yuv420p` within `int`. Each frame is read whole, retrying on EINTR, before it is graded
// and written.
Result<std::size_t> grade_yuv420p_stream(int in_fd, int out_fd, const YuvLookTable& table, int width, int height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    return fail("bad_size", "a frame of " + std::to_string(width) + "x" + std::to_string(height) + " cannot be graded");
  }
  const std::size_t frame_bytes = yuv420p_frame_bytes(width, height);
  std::string frame(frame_bytes, '\0');
  std::size_t frames = 0;
  for (;;) {
    std::size_t got = 0;
    while (got < frame_bytes) {
      const ssize_t count = ::read(in_fd, frame.data() + got, frame_bytes - got);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return os_failure(errno);
      if (count == 0) break;
      got += static_cast<std::size_t>(count);
    }
    // The input ending exactly on a frame boundary is the normal end and answers the frames done.
    if (got == 0) return frames;
    if (got < frame_bytes) {
      return fail("short_frame", "the input ended inside frame " + std::to_string(frames + 1) + " (" +
                                     std::to_string(got) + " of " + std::to_string(frame_bytes) + " bytes)");
    }
    table.apply_yuv420p_frame(reinterpret_cast<std::uint8_t*>(frame.data()), width, height);
    std::size_t written = 0;
    while (written < frame_bytes) {
      const ssize_t count = ::write(out_fd, frame.data() + written, frame_bytes - written);
      if (count < 0 && errno == EINTR) continue;
      // A write of zero bytes is reported as EIO instead of being retried forever.
      if (count <= 0) return os_failure(count < 0 ? errno : EIO);
      written += static_cast<std::size_t>(count);
    }
    ++frames;
  }
}

// The pixel layout matches the table index (U << 16 | V << 8 | Y): i = 0x010203 holds Y = 3, U =
// 1, V = 2.
std::string identity_yuv444p() {
  constexpr std::size_t plane = static_cast<std::size_t>(kIdentitySide) * kIdentitySide;
  static_assert(plane == YuvLookTable::kEntries);
  std::string picture(3 * plane, '\0');
  for (std::size_t i = 0; i < plane; ++i) {
    picture[i] = static_cast<char>(i & 255);
    picture[plane + i] = static_cast<char>(i >> 16);
    picture[2 * plane + i] = static_cast<char>((i >> 8) & 255);
  }
  return picture;
}

}  // namespace quarlo
