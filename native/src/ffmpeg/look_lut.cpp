// bake_look_lut: see look_lut.hpp.
#include "ffmpeg/look_lut.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "base/join_path.hpp"
#include "base/name_hash.hpp"
#include "base/process.hpp"
#include "base/tool_lookup.hpp"
#include "base/user_folders.hpp"
#include "ffmpeg/media_text.hpp"

namespace quarlo {

namespace {

// Hald CLUT level 8: a 512 × 512 picture holding every colour of a 64³ grid.
constexpr int kHaldLevel = 8;
constexpr std::size_t kCubeSize = kHaldLevel * kHaldLevel;
constexpr std::size_t kEntries = kCubeSize * kCubeSize * kCubeSize;
// These are three 16-bit channels of rgb48le; with kEntries (64³ = 262,144) this gives the
// 1,572,864 bytes that hald_pixels insists on.
constexpr std::size_t kPixelBytes = 6;
// The same number is spelled out in filter_problem's message, so the two must change together.
constexpr std::size_t kMaxFilterLength = 2000;

// `with_eq`: eq's colour options pass too (a preview table holds a look's
// eq stage; a render runs eq as written, since it works on YUV).
const std::set<std::string_view>& allowed_options(std::string_view filter_name, bool with_eq) {
  static const std::set<std::string_view> curves = {"preset", "master", "m", "red", "r",  "green",
                                                    "g",      "blue",   "b", "all", "interp"};
  static const std::set<std::string_view> colorbalance = {"rs", "gs", "bs", "rm", "gm", "bm", "rh", "gh", "bh", "pl"};
  static const std::set<std::string_view> eq = {"contrast", "brightness", "saturation", "gamma",
                                                "gamma_r",  "gamma_g",    "gamma_b",    "gamma_weight"};
  // Any other filter name, and eq without with_eq, gets this empty set, which filter_problem reads
  // as a refusal.
  static const std::set<std::string_view> none;
  if (filter_name == "curves") return curves;
  if (filter_name == "colorbalance") return colorbalance;
  if (filter_name == "eq" && with_eq) return eq;
  return none;
}

// Splits at `separator` outside single quotes.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
  // Every quote toggles the state and no escape is honoured. The result always has at least one
  // part, and a trailing separator leaves an empty last part. Example: "a,'b,c'" split at ','
  // gives "a" and "'b,c'".
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') quoted = !quoted;
    if (text[i] == separator && !quoted) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Allows lowercase letters, digits and a few punctuation marks. Uppercase letters, ';', '[' and
// ']' are outside the set.
bool allowed_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '=': case ':': case ',': case '.': case '-': case '+': case '/': case ' ': case '\'':
      return true;
    default:
      return false;
  }
}

// Reads the first `size` bytes of a file; an empty string when it cannot.
std::string read_prefix(const std::string& path, std::size_t size) {
  // O_NOFOLLOW makes a symbolic link at the path fail to open, which the callers read as a cache
  // miss.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return {};
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t count = ::read(file.get(), text.data() + got, size - got);
    if (count < 0 && errno == EINTR) continue;
    // A short file or a read error ends the loop, and the string is cut to what arrived.
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  text.resize(got);
  return text;
}

// Writes the whole text to a fresh private file beside `path`, then moves
// it into place, so a reader never sees half a table.
Result<Unit> write_atomically(const std::string& path, const std::string& text) {
  std::string pattern = path + ".XXXXXX";
  // mkostemp fills in the X's and creates the file exclusively with mode 0600. Creating it beside
  // the target keeps the rename on one file system, where it replaces the old file in one step.
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file) return os_failure(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(file.get(), text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // A write of zero bytes would loop forever, so it is reported as EIO.
      const int error = count < 0 ? errno : EIO;
      ::unlink(pattern.c_str());
      return os_failure(error);
    }
    written += static_cast<std::size_t>(count);
  }
  file.reset();
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    return os_failure(error);
  }
  return Unit{};
}

// "ffmpeg version 5.1.9-0+deb12u1 …": the first line of `ffmpeg -version`,
// asked once per run.
Result<std::string> ffmpeg_version() {
  // Only a successful answer is kept; after a failed run, the next call tries again.
  static std::mutex mutex;
  static std::optional<std::string> known;
  std::lock_guard lock(mutex);
  if (known) return *known;
  auto run = run_and_capture(locate_tool("ffmpeg"), {"-hide_banner", "-version"}, {Stdio::Null, Stdio::Pipe, Stdio::Null});
  if (!run) return fail("ffmpeg_missing", "ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) return fail("ffmpeg_failed", "ffmpeg -version exited with " + run->status.describe());
  // Without a newline, find gives npos and the whole output is kept.
  known = run->out.substr(0, run->out.find('\n'));
  return *known;
}

// Every colour of the 64³ grid through `filter`, as rgb48le pixels (red
// varying fastest).
Result<std::string> hald_pixels(const std::string& filter) {
  // haldclutsrc draws the identity table, format converts it to rgb48le, and the look's filter
  // then runs on it. One frame goes to stdout as raw pixels.
  const std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi",
      "-i", "haldclutsrc=level=" + std::to_string(kHaldLevel) + ",format=rgb48le," + filter,
      "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb48le", "pipe:1"};
  auto run = run_and_capture(locate_tool("ffmpeg"), args, {Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!run) return fail("ffmpeg_missing", "ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) {
    const std::string reason = run->err.substr(0, run->err.find('\n'));
    return fail("ffmpeg_failed", "ffmpeg exited with " + run->status.describe() + (reason.empty() ? "" : ": " + reason));
  }
  // cube_text and preview_table_bytes read 6 bytes per entry, so any other length is refused here.
  if (run->out.size() != kEntries * kPixelBytes) {
    return fail("ffmpeg_failed", "ffmpeg answered " + std::to_string(run->out.size()) + " bytes instead of " +
                std::to_string(kEntries * kPixelBytes));
  }
  return std::move(run->out);
}

// The identity picture through `filter` as FFmpeg converts a source tagged
// with `colorspace`: the matrix decides how the RGB filters see each pixel.
Result<std::string> yuv_table_planes(const std::string& filter, const std::string& colorspace) {
  // rawvideo input carries no header, so this 4096 × 4096 size must match the bytes
  // identity_yuv444p() supplies on stdin.
  const std::string side = std::to_string(4096);
  const std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv444p", "-s", side + "x" + side,
      "-i", "pipe:0", "-vf", "setparams=range=tv:colorspace=" + colorspace + "," + filter + ",format=yuv444p",
      "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv444p", "pipe:1"};
  auto run = run_and_capture(locate_tool("ffmpeg"), args, {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe},
                             CaptureOptions(identity_yuv444p()));
  if (!run) return fail("ffmpeg_missing", "ffmpeg failed to start: " + run.error() + ". Is FFmpeg installed?");
  if (!run->status.success()) {
    const std::string reason = run->err.substr(0, run->err.find('\n'));
    return fail("ffmpeg_failed", "ffmpeg exited with " + run->status.describe() + (reason.empty() ? "" : ": " + reason));
  }
  return std::move(run->out);
}

// Checks the filter (with eq allowed) and the matrix name before anything runs. The fixed list of
// names means setparams never receives arbitrary colorspace text.
Result<YuvLookTable> cached_yuv_table(const std::string& filter, const std::string& colorspace) {
  if (auto problem = look_preview_filter_problem(filter)) return fail("bad_look", *problem);
  if (!yuv_table_colorspace_known(colorspace)) return fail("bad_look", "unknown colour matrix \"" + colorspace + "\"");
  auto version = ffmpeg_version();
  if (!version) return version.failure();
  const auto folder = look_cache_dir();
  if (!folder) return fail("no_folder", "neither XDG_CACHE_HOME nor HOME names a folder for the cache");
  if (auto made = make_private_folders(*folder); !made) return fail("no_folder", made.error());

  // The header names the filter, the matrix and the FFmpeg version. Its hash names the file, and
  // the stored copy is compared as well, so a different version or a hash clash builds a new table
  // instead of reusing one.
  const std::string header = yuv_table_header(filter, colorspace, *version);
  const std::string path = join_path(*folder, "look-" + name_hash(header) + ".yuvtable");
  std::string cached = read_prefix(path, header.size() + YuvLookTable::kBytes);
  // A hit needs all header.size() + kBytes bytes present, with the first header.size() of them
  // equal to the header.
  if (cached.size() == header.size() + YuvLookTable::kBytes && cached.compare(0, header.size(), header) == 0) {
    cached.erase(0, header.size());
    return YuvLookTable::from_bytes(std::move(cached));
  }
  // Drops a partial read before the large FFmpeg run.
  cached.clear();

  auto planes = yuv_table_planes(filter, colorspace);
  if (!planes) return planes.failure();
  auto table = YuvLookTable::from_yuv444p_planes(*planes);
  if (!table) return table.failure();
  // The table is stored as the header followed by its bytes, the layout the check above reads
  // back.
  if (auto written = write_atomically(path, header + table->bytes()); !written) return written.failure();
  return table;
}

Result<std::string> bake(const std::string& filter) {
  if (auto problem = look_filter_problem(filter)) return fail("bad_look", *problem);
  auto version = ffmpeg_version();
  if (!version) return version.failure();
  const auto folder = look_cache_dir();
  if (!folder) return fail("no_folder", "neither XDG_CACHE_HOME nor HOME names a folder for the cache");
  if (auto made = make_private_folders(*folder); !made) return fail("no_folder", made.error());

  const std::string header = cube_header(filter, *version);
  const std::string path = join_path(*folder, "look-" + name_hash(header) + ".cube");
  // write_atomically places a file only after all of it is written, so a matching header is taken
  // as a finished table.
  if (read_prefix(path, header.size()) == header) return path;

  auto pixels = hald_pixels(filter);
  if (!pixels) return pixels.failure();
  // cube_text starts with the same header, so the next call finds this file.
  if (auto written = write_atomically(path, cube_text(filter, *version, *pixels)); !written) {
    return written.failure();
  }
  return path;
}

std::optional<std::string> filter_problem(std::string_view filter, bool with_eq) {
  // Checks run in this order: emptiness, length, characters, each filter's name and option keys,
  // and quote balance last.
  if (filter.empty()) return "the filter text is empty";
  if (filter.size() > kMaxFilterLength) return "the filter text is longer than 2000 characters";
  for (const char c : filter) {
    if (!allowed_character(c)) return "the filter text holds a character a look never uses";
  }
  for (const std::string_view one : split_outside_quotes(filter, ',')) {
    const std::size_t equals = one.find('=');
    const std::string_view name = one.substr(0, equals);
    const auto& options = allowed_options(name, with_eq);
    // Example: "curves=preset=vintage,eq=contrast=1.1" passes when with_eq is set and is refused
    // at "eq" when it is not.
    if (options.empty()) {
      return std::string(with_eq ? "only curves, colorbalance and eq" : "only curves and colorbalance") +
             " can be baked, not \"" + std::string(name) + "\"";
    }
    // A bare filter name with no options is accepted.
    if (equals == std::string_view::npos) continue;
    for (const std::string_view option : split_outside_quotes(one.substr(equals + 1), ':')) {
      const std::size_t key_end = option.find('=');
      // Each option must be key=value with a listed key. "curves=red" gives the option "red",
      // which has no '=', so it is refused.
      if (key_end == std::string_view::npos || options.count(option.substr(0, key_end)) == 0) {
        return "the option \"" + std::string(option.substr(0, key_end)) + "\" of " + std::string(name) +
               " cannot be baked";
      }
    }
  }
  std::size_t quotes = 0;
  for (const char c : filter) quotes += c == '\'' ? 1 : 0;
  // Counted over the whole text. An odd count means a quote ran to the end, and the splits above
  // treated that stretch as one part.
  if (quotes % 2 != 0) return "the filter text has an unbalanced quote";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> look_filter_problem(std::string_view filter) { return filter_problem(filter, false); }

std::optional<std::string> look_preview_filter_problem(std::string_view filter) { return filter_problem(filter, true); }

std::string cube_header(std::string_view filter, std::string_view ffmpeg_version) {
  // The filter text and FFmpeg version become part of the cache key through bake's name_hash and
  // header check.
  return "# Quarlo look\n# filter: " + std::string(filter) + "\n# " + std::string(ffmpeg_version) + "\n";
}

std::string cube_text(std::string_view filter, std::string_view ffmpeg_version, std::string_view rgb48_pixels) {
  std::string text = cube_header(filter, ffmpeg_version);
  text += "LUT_3D_SIZE " + std::to_string(kCubeSize) + "\n";
  // Writes one line per entry in input order, red fastest, which is the order the .cube format
  // lists its entries.
  const std::size_t pixels = rgb48_pixels.size() / kPixelBytes;
  // Each line is three "0.xxxxxx " fields, 27 characters including the newline.
  text.reserve(text.size() + pixels * 27);
  const auto* bytes = reinterpret_cast<const unsigned char*>(rgb48_pixels.data());
  std::array<char, 64> line{};
  for (std::size_t i = 0; i < pixels; ++i) {
    std::array<double, 3> rgb{};
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t at = i * kPixelBytes + c * 2;
      // Turns little-endian 16-bit values into 0–1. Example: bytes 0x00, 0x80 give 32768 / 65535 ≈
      // 0.500008.
      rgb[c] = static_cast<double>(bytes[at] | (bytes[at + 1] << 8)) / 65535.0;
    }
    const int length = std::snprintf(line.data(), line.size(), "%.6f %.6f %.6f\n", rgb[0], rgb[1], rgb[2]);
    text.append(line.data(), static_cast<std::size_t>(length));
  }
  return text;
}

std::optional<std::string> look_cache_dir() { return user_cache_folder("looks"); }

Result<Json> bake_look_lut(const LookLutArgs& args) {
  auto path = bake(args.filter);
  // Keeps the error code of the step that failed and only prefixes the message.
  if (!path) return fail(path.error_code(), "could not bake the look: " + path.error());
  return Json(std::move(path).value());
}

std::string preview_table_bytes(std::string_view rgb48_pixels) {
  // Uses one byte per 16-bit channel, so the result is half the input length.
  std::string bytes(rgb48_pixels.size() / 2, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(rgb48_pixels.data());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Example: 32768 gives 32896 / 257 = 128, and 65535 gives 255.
    const unsigned value = in[i * 2] | (in[i * 2 + 1] << 8);
    // 65535 / 255 = 257: the nearest 8-bit value.
    bytes[i] = static_cast<char>((value + 128) / 257);
  }
  return bytes;
}

// Only these matrix names are accepted; cached_yuv_table passes the name into setparams'
// colorspace option.
bool yuv_table_colorspace_known(std::string_view name) {
  static const std::set<std::string_view> known = {"bt709",    "bt470bg",  "smpte170m", "smpte240m",
                                                   "bt2020nc", "fcc",      "unknown"};
  return known.count(name) != 0;
}

std::string yuv_table_header(std::string_view filter, std::string_view colorspace, std::string_view ffmpeg_version) {
  // The first line differs from cube_header's and the matrix is added, so the two kinds of cache
  // file never share a header.
  return "# Quarlo YUV look\n# filter: " + std::string(filter) + "\n# colorspace: " + std::string(colorspace) + "\n# " +
         std::string(ffmpeg_version) + "\n";
}

Result<YuvLookTable> yuv_look_table(const std::string& filter, const std::string& colorspace) {
  auto table = cached_yuv_table(filter, colorspace);
  if (!table) return fail(table.error_code(), "could not bake the look: " + table.error());
  return table;
}

Result<Json> look_preview_lut(const LookLutArgs& args) {
  // Nothing is cached here: every call runs FFmpeg anew, and eq is accepted.
  if (auto problem = look_preview_filter_problem(args.filter)) return fail("bad_look", "could not bake the look: " + *problem);
  auto pixels = hald_pixels(args.filter);
  if (!pixels) return fail(pixels.error_code(), "could not bake the look: " + pixels.error());
  // "size" is 64, and "rgb" holds 262,144 × 3 bytes, red fastest, before Base64.
  return Json{{"size", kCubeSize}, {"rgb", encode_base64(preview_table_bytes(*pixels))}};
}

}  // namespace quarlo
