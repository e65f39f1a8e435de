/*
 * Turns the JSON argument object of a command or dialog into typed argument structs, stopping at
 * the first bad key with a one-line error text. Small helpers find a key, describe a value's JSON
 * type and build the error texts. The single-key decoders build on those helpers. The per-command
 * decoders chain the single-key decoders in a fixed order and wrap the result in the CommandArgs
 * variant. The render decoders also check the shape of the FFmpeg argument list: progress only
 * through pipe:1, and a usable output as the last argument.
 */
#include "protocol/args.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "protocol/paths.hpp"

namespace quarlo {

namespace {

// A string as a decoder quotes it: double quotes, backslash escapes for the
// quote, the backslash and control characters.
std::string quote_string(std::string_view text) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Only the quote, the backslash and four named controls get short escapes; everything else
    // goes through the default branch.
    switch (byte) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default: {
        unsigned code = 0;
        if (byte < 0x20 || byte == 0x7f) {
          code = byte;
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          code = static_cast<unsigned char>(text[i + 1]);  // C1 control character
          ++i;
        } else {
          // Every other byte is copied unchanged, including the bytes of other UTF-8 sequences;
          // the break leaves the switch before an escape is written.
          quoted += static_cast<char>(byte);
          break;
        }
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\u{%x}", code);
        quoted += escape;
      }
    }
  }
  quoted += '"';
  return quoted;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  // Every failure in this file ends up in this shape: "invalid args `key` for command `command`:
  // problem".
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += problem;
  return text;
}

std::string missing_key(std::string_view command, std::string_view key) {
  // The command name appears twice in the final text, e.g. "invalid args `path` for command
  // `open`: command open missing required key path".
  std::string problem = "command ";
  problem += command;
  problem += " missing required key ";
  problem += key;
  return argument_error(command, key, problem);
}

std::string invalid_type(std::string_view command, std::string_view key, const Json& value,
                         std::string_view expected) {
  // E.g. a number where text was wanted reads "invalid type: integer `5`, expected a string".
  std::string problem = "invalid type: " + describe_json_value(value) + ", expected ";
  problem += expected;
  return argument_error(command, key, problem);
}

// The value stored under `key`, or null when there is none (also when the
// argument value is not an object at all: it has no keys).
const Json* find_key(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  // The view key is looked up directly, without building a std::string first.
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string format_float(double value) {
  // Zero is handled before to_chars so that -0.0 keeps its sign and both zeros print with ".0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits and their decimal exponent.
  char buffer[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double, e.g. 12300.5 becomes "1.23005e+04".
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = text.front() == '-';
  const auto e_pos = text.find('e');
  std::string digits;
  // Keeps the mantissa digits without the sign and the point: "1.23005" gives "123005".
  for (char c : text.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  // atoi reads the signed exponent, "+04" as 4 and "-07" as -7.
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // For 12300.5: length 6, point 5, trailing -1; for 12300: digits "123", point 5, trailing 2.
  const int trailing = point - length;

  std::string out = negative ? "-" : "";
  // A whole number with at most 16 digits before the point is padded with zeros and gets ".0":
  // 12300 becomes "123" + "00" + ".0".
  if (trailing >= 0 && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(trailing), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12300.5 becomes "12300" + "." + "5".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small magnitudes down to an exponent of -5 keep plain notation: 0.0001 has point -3, giving
    // "0." + "000" + "1".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (length == 1) {
    // A single digit gets no point, and the exponent has no "+" sign: 1e-7 has point -6 and prints
    // "1e-7".
    out += digits + "e" + std::to_string(point - 1);
  } else {
    // Large magnitudes have point above 16: 18446744073709551616.0 has point 20 and prints
    // "1.8446744073709552e19".
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(point - 1);
  }
  return out;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // The JSON parser keeps non-negative integers as unsigned and negative ones as signed; both
    // read as "integer".
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quote_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // A discarded value, seen only from a parser callback, falls through to "null".
    case Json::value_t::discarded: break;
  }
  return "null";
}

Result<std::string> decode_string_arg(std::string_view command, const Json& args, std::string_view key) {
  const Json* value = find_key(args, key);
  if (value == nullptr) return fail(missing_key(command, key));
  // A key that is present but null is not missing: it fails as "invalid type: null, expected a
  // string".
  if (!value->is_string()) return fail(invalid_type(command, key, *value, "a string"));
  return value->get<std::string>();
}

Result<std::string> decode_file_path_arg(std::string_view command, const Json& args, std::string_view key) {
  auto path = decode_string_arg(command, args, key);
  if (!path) return path;
  // The path rules run only on a value already known to be a string; their text follows the usual
  // argument prefix.
  if (auto problem = file_path_problem(*path)) return fail(argument_error(command, key, *problem));
  return path;
}

Result<std::optional<std::string>> decode_optional_string_arg(std::string_view command, const Json& args,
                                                              std::string_view key) {
  const Json* value = find_key(args, key);
  // Unlike decode_string_arg, an absent key and a null value both give an empty optional.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_type(command, key, *value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

namespace {

// A whole JSON number from 0 to `max`; `type` names it in the texts ("u64").
Result<std::uint64_t> decode_unsigned_arg(std::string_view command, const Json& args, std::string_view key,
                                          std::uint64_t max, const std::string& type) {
  const Json* value = find_key(args, key);
  if (value == nullptr) return fail(missing_key(command, key));
  const auto out_of_range = [&](const std::string& number) {
    // All out-of-range cases share this text, e.g. "invalid value: integer `-1`, expected u32".
    return fail(argument_error(command, key, "invalid value: integer `" + number + "`, expected " + type));
  };
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // E.g. 4294967296 passes for u64 but fails against the u32 bound.
    if (number <= max) return number;
    return out_of_range(std::to_string(number));
  }
  if (value->is_number_integer()) {  // a negative number: non-negative ones are stored unsigned
    const auto number = value->get<std::int64_t>();
    // Negative numbers reach this branch and always fail the check, with their own sign in the
    // message.
    if (number >= 0 && static_cast<std::uint64_t>(number) <= max) return static_cast<std::uint64_t>(number);
    return out_of_range(std::to_string(number));
  }
  // A float such as 5.0 is not accepted even when whole: "invalid type: floating point `5.0`,
  // expected u64".
  return fail(invalid_type(command, key, *value, type));
}

}  // namespace

Result<std::uint64_t> decode_u64_arg(std::string_view command, const Json& args, std::string_view key) {
  return decode_unsigned_arg(command, args, key, UINT64_MAX, "u64");
}

Result<std::uint32_t> decode_u32_arg(std::string_view command, const Json& args, std::string_view key) {
  auto value = decode_unsigned_arg(command, args, key, UINT32_MAX, "u32");
  if (!value) return fail(value.error());
  // The bound passed above was UINT32_MAX, so this narrowing loses nothing.
  return static_cast<std::uint32_t>(*value);
}

Result<std::uint64_t> decode_u64_in_range_arg(std::string_view command, const Json& args, std::string_view key,
                                              std::uint64_t min, std::uint64_t max) {
  auto value = decode_u64_arg(command, args, key);
  // Missing keys and type errors come from decode_u64_arg and are passed on unchanged.
  if (!value) return value;
  // Both ends are inclusive: with 1 to 240, a count of 0 fails as "expected an integer from 1 to
  // 240".
  if (*value < min || *value > max) {
    return fail(argument_error(command, key,
                               "invalid value: integer `" + std::to_string(*value) + "`, expected an integer from " +
                                   std::to_string(min) + " to " + std::to_string(max)));
  }
  return value;
}

Result<std::vector<std::string>> decode_string_list_arg(std::string_view command, const Json& args,
                                                        std::string_view key) {
  const Json* value = find_key(args, key);
  if (value == nullptr) return fail(missing_key(command, key));
  if (!value->is_array()) return fail(invalid_type(command, key, *value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const Json& item : *value) {
    // One non-string item fails the whole list; the text names the list's key and describes the
    // item that failed.
    if (!item.is_string()) return fail(invalid_type(command, key, item, "a string"));
    items.push_back(item.get<std::string>());
  }
  return items;
}

Result<bool> decode_optional_bool_arg(std::string_view command, const Json& args, std::string_view key) {
  const Json* value = find_key(args, key);
  // Absent and null both read as false, so callers cannot tell them from an explicit false.
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_boolean()) return fail(invalid_type(command, key, *value, "a boolean"));
  return value->get<bool>();
}

namespace {

Result<DialogFilter> decode_filter(std::string_view command, const Json& item) {
  // An item that is not an object is reported under the key "filters". Errors inside a filter name
  // "name" or "extensions".
  if (!item.is_object()) return fail(invalid_type(command, "filters", item, "a filter {name, extensions}"));
  auto name = decode_string_arg(command, item, "name");
  if (!name) return fail(name.error());
  auto extensions = decode_string_list_arg(command, item, "extensions");
  if (!extensions) return fail(extensions.error());
  return DialogFilter{std::move(name).value(), std::move(extensions).value()};
}

// Absent or null reads as no filter.
Result<std::vector<DialogFilter>> decode_filters_arg(std::string_view command, const Json& args) {
  std::vector<DialogFilter> filters;
  const Json* value = find_key(args, "filters");
  if (value == nullptr || value->is_null()) return filters;
  if (!value->is_array()) return fail(invalid_type(command, "filters", *value, "a sequence"));
  // Filters are decoded in order, and the first bad one fails the call.
  for (const Json& item : *value) {
    auto filter = decode_filter(command, item);
    if (!filter) return fail(filter.error());
    filters.push_back(std::move(filter).value());
  }
  return filters;
}

}  // namespace

// The argument value is ignored entirely, so any JSON, even a non-object, is accepted.
Result<CommandArgs> decode_no_args(std::string_view /*command*/, const Json& /*args*/) { return CommandArgs(NoArgs{}); }

Result<CommandArgs> decode_path_args(std::string_view command, const Json& args) {
  auto path = decode_file_path_arg(command, args, "path");
  if (!path) return fail(path.error());
  return CommandArgs(PathArgs{std::move(path).value()});
}

namespace {

// The runner reads progress from "-progress pipe:1" and treats the last
// argument as the output it checks, removes on cancel and puts subtitles
// beside; "-" is FFmpeg's standard output, for "-f null -".
std::optional<std::string> render_list_problem(const std::vector<std::string>& list) {
  // Every "-progress" in the list is checked, not only the first; a "-progress" in the last place
  // has no following value and is not looked at.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] == "-progress" && list[i + 1] != "pipe:1") {
      return "the runner reads progress from pipe:1, found -progress " + list[i + 1];
    }
  }
  // The emptiness check comes after the progress scan, which does nothing on an empty list.
  if (list.empty()) return std::string("expected the output file as the last argument, found none");
  // "-" is the only non-absolute output accepted, for runs whose output is discarded.
  if (list.back() == "-") return std::nullopt;
  if (auto problem = file_path_problem(list.back())) return "the last argument is the output: " + *problem;
  return std::nullopt;
}

}  // namespace

Result<CommandArgs> decode_render_args(std::string_view command, const Json& args) {
  // The keys are decoded in the order args, totalMs, assPath, assContent, srtContent. The list's
  // shape is checked only after all five, so a type error in a later key is reported before a
  // problem in the list.
  auto list = decode_string_list_arg(command, args, "args");
  if (!list) return fail(list.error());
  auto total_ms = decode_u64_arg(command, args, "totalMs");
  if (!total_ms) return fail(total_ms.error());
  auto ass_path = decode_optional_string_arg(command, args, "assPath");
  if (!ass_path) return fail(ass_path.error());
  auto ass_content = decode_optional_string_arg(command, args, "assContent");
  if (!ass_content) return fail(ass_content.error());
  auto srt_content = decode_optional_string_arg(command, args, "srtContent");
  if (!srt_content) return fail(srt_content.error());
  if (auto problem = render_list_problem(*list)) return fail(argument_error(command, "args", *problem));
  // assPath must be an absolute path only when assContent is also given; on its own it is kept as
  // any string.
  if (*ass_path && *ass_content) {
    if (auto problem = file_path_problem(**ass_path)) return fail(argument_error(command, "assPath", *problem));
  }
  RenderArgs render;
  render.args = std::move(list).value();
  render.total_ms = *total_ms;
  render.ass_path = std::move(ass_path).value();
  render.ass_content = std::move(ass_content).value();
  render.srt_content = std::move(srt_content).value();
  // The graded variant of the same job, used only when all three lists are
  // given (a missing or null one leaves the job as `args` has it).
  LookStageArgs staged;
  // Counts the staged lists actually given; an absent or null one is skipped and its field stays
  // empty.
  int given = 0;
  for (auto [key, field] : {std::pair{"stagedArgs", &staged.args}, std::pair{"stageDecoder", &staged.decoder},
                            std::pair{"stageArgs", &staged.stage}}) {
    const Json* value = find_key(args, key);
    if (value == nullptr || value->is_null()) continue;
    auto items = decode_string_list_arg(command, args, key);
    if (!items) return fail(items.error());
    *field = std::move(items).value();
    ++given;
  }
  // With fewer than three lists, any lists that were given are dropped without error, and the
  // render runs from `args` alone.
  if (given == 3) {
    if (auto problem = render_list_problem(staged.args)) return fail(argument_error(command, "stagedArgs", *problem));
    // render_list_problem rejected an empty list, so back() has an element. Both runs must write
    // the same output file.
    if (staged.args.back() != render.args.back()) {
      return fail(argument_error(command, "stagedArgs", "the output must be the one of args"));
    }
    render.look_stage = std::move(staged);
  }
  return CommandArgs(std::move(render));
}

Result<CommandArgs> decode_smart_render_args(std::string_view command, const Json& args) {
  // All the plain render checks come first, so a bad render key is reported before any smart key.
  auto render = decode_render_args(command, args);
  if (!render) return render;
  SmartRenderArgs smart;
  auto source = decode_file_path_arg(command, args, "source");
  if (!source) return fail(source.error());
  smart.source = std::move(source).value();
  // All four strings are required, in this order; an empty string passes.
  for (auto [key, field] : {std::pair{"plannerGraph", &smart.planner_graph}, std::pair{"plannerVideo", &smart.planner_video},
                            std::pair{"plannerAudio", &smart.planner_audio}, std::pair{"frameRate", &smart.frame_rate}}) {
    auto text = decode_string_arg(command, args, key);
    if (!text) return fail(text.error());
    *field = std::move(text).value();
  }
  auto outputs = decode_u64_in_range_arg(command, args, "pictureOutputs", 1, 100000);
  if (!outputs) return fail(outputs.error());
  smart.picture_outputs = *outputs;
  // decode_render_args only ever returns the RenderArgs alternative, so this std::get cannot
  // throw.
  std::get<RenderArgs>(render.value()).smart = std::move(smart);
  return render;
}

namespace {

// "fromMs" and "toMs", each optional (null is absent); either makes a stretch.
Result<std::optional<TimeSpanArg>> decode_optional_span_arg(std::string_view command, const Json& args) {
  TimeSpanArg span;
  // A value of 0 counts as given, since presence is tested and not the number.
  for (auto [key, field] : {std::pair{"fromMs", &span.from_ms}, std::pair{"toMs", &span.to_ms}}) {
    const Json* value = find_key(args, key);
    if (value == nullptr || value->is_null()) continue;
    auto number = decode_u64_arg(command, args, key);
    if (!number) return fail(number.error());
    *field = *number;
  }
  // The span is absent only when both keys are absent or null. No check orders from_ms before
  // to_ms; a reversed span is passed through.
  if (!span.from_ms && !span.to_ms) return std::optional<TimeSpanArg>();
  return std::optional<TimeSpanArg>(span);
}

}  // namespace

Result<CommandArgs> decode_thumbnail_args(std::string_view command, const Json& args) {
  auto path = decode_file_path_arg(command, args, "path");
  if (!path) return fail(path.error());
  // The count must be from 1 to 240 and the height from 32 to 360, both inclusive, checked in that
  // key order.
  auto count = decode_u64_in_range_arg(command, args, "count", 1, 240);
  if (!count) return fail(count.error());
  auto height = decode_u64_in_range_arg(command, args, "height", 32, 360);
  if (!height) return fail(height.error());
  auto span = decode_optional_span_arg(command, args);
  if (!span) return fail(span.error());
  return CommandArgs(ThumbnailArgs{std::move(path).value(), *count, *height, *span});
}

Result<CommandArgs> decode_waveform_args(std::string_view command, const Json& args) {
  auto path = decode_file_path_arg(command, args, "path");
  if (!path) return fail(path.error());
  // The bucket count must be from 1 to 10000, inclusive.
  auto buckets = decode_u64_in_range_arg(command, args, "buckets", 1, 10000);
  if (!buckets) return fail(buckets.error());
  auto span = decode_optional_span_arg(command, args);
  if (!span) return fail(span.error());
  return CommandArgs(WaveformArgs{std::move(path).value(), *buckets, *span});
}

Result<CommandArgs> decode_look_lut_args(std::string_view command, const Json& args) {
  // The filter text is taken as any string, with no path or content check.
  auto filter = decode_string_arg(command, args, "filter");
  if (!filter) return fail(filter.error());
  return CommandArgs(LookLutArgs{std::move(filter).value()});
}

Result<OpenDialogOptions> decode_open_dialog_options(std::string_view operation, const Json& args) {
  auto multiple = decode_optional_bool_arg(operation, args, "multiple");
  if (!multiple) return fail(multiple.error());
  auto filters = decode_filters_arg(operation, args);
  if (!filters) return fail(filters.error());
  // multiple is false when absent or null, and filters is empty when absent or null.
  return OpenDialogOptions{*multiple, std::move(filters).value()};
}

Result<SaveDialogOptions> decode_save_dialog_options(std::string_view operation, const Json& args) {
  auto default_path = decode_optional_string_arg(operation, args, "defaultPath");
  if (!default_path) return fail(default_path.error());
  auto filters = decode_filters_arg(operation, args);
  if (!filters) return fail(filters.error());
  return SaveDialogOptions{std::move(default_path).value(), std::move(filters).value()};
}

Result<MessageDialogOptions> decode_message_dialog_options(std::string_view operation, const Json& args) {
  auto message = decode_string_arg(operation, args, "message");
  if (!message) return fail(message.error());
  auto title = decode_optional_string_arg(operation, args, "title");
  if (!title) return fail(title.error());
  auto kind = decode_optional_string_arg(operation, args, "kind");
  if (!kind) return fail(kind.error());
  MessageDialogOptions options{std::move(message).value(), std::move(title).value()};
  // An absent or null kind keeps the default "info"; any string given replaces it without being
  // checked against a set of values.
  if (*kind) options.kind = std::move(**kind);
  return options;
}

}  // namespace quarlo
