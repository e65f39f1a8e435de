/*
 * Turns a free-text editing command, in English or Arabic, into Intents, measures a media file
 * with FFmpeg, and answers the editor with a plan or a refusal. The command is folded by
 * fold_text. Each slot of kIntentTable is then matched with find_keyword and checked for a removal
 * word by negated_at. read_intents gathers those results, a requested length and topic words.
 * analyse_media runs ffprobe, then one FFmpeg pass each for picture and sound and an optional
 * pitch stream, and parse_analysis_log reads what the passes printed. Planner::plan either edits
 * the current plan in place or measures, transcribes and builds a new plan.
 */
#include "planner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>

#include "base/scene.hpp"
#include "pitch.hpp"
#include "plan_stages.hpp"
#include "spawn.hpp"
#include "transcriber.hpp"
#include "util.hpp"

namespace localcloud {

using nlohmann::json;

namespace {

// ---- reading the command -------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
  // Encodes one code point as UTF-8 in one to four bytes chosen by its range; for example U+00E9
  // is at least 0x80 and below 0x800, so it becomes 0xC3 then 0xA9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Lower-case Latin letters; Arabic without diacritics or tatweel, with the
// alef, yeh and teh marbuta variants folded, so "تقريب" and "تَقْرِيب"
// or "إزالة" and "ازاله" read the same. Punctuation becomes a space.
std::string fold_text(const std::string& text) {
  // The output starts with a space and is closed with one at the end, and every run of dropped
  // characters collapses to a single space, so every word sits between two spaces and callers can
  // search for " word ".
  std::string out = " ";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    int len;
    // The lead byte gives the sequence length and its payload bits; a stray continuation byte or
    // an invalid lead byte is skipped one byte at a time.
    if (b < 0x80) c = b, len = 1;
    else if ((b >> 5) == 0x6) c = b & 0x1F, len = 2;
    else if ((b >> 4) == 0xE) c = b & 0x0F, len = 3;
    else if ((b >> 3) == 0x1E) c = b & 0x07, len = 4;
    else { ++i; continue; }
    // A sequence cut off by the end of the text ends the folding; what was folded so far is still
    // returned.
    if (i + static_cast<std::size_t>(len) > text.size()) break;
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    // Only ASCII capitals are lower-cased.
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    // Arabic-Indic digits read as the digits they are.
    if (c >= 0x0660 && c <= 0x0669) c = '0' + (c - 0x0660);
    if (c >= 0x06F0 && c <= 0x06F9) c = '0' + (c - 0x06F0);
    if (c == 0x066B) c = '.';  // Arabic decimal separator
    // Dropped marks are skipped without leaving a space, so a diacritic inside a word does not
    // split it.
    if ((c >= 0x064B && c <= 0x0652) || c == 0x0640) continue;
    if (c == 0x0623 || c == 0x0625 || c == 0x0622 || c == 0x0671) c = 0x0627;
    if (c == 0x0649) c = 0x064A;
    // These foldings are why the tables spell Arabic words with heh where teh marbuta is usually
    // written, such as ترجمه.
    if (c == 0x0629) c = 0x0647;
    // A colon stays only inside a ratio such as 9:16.
    const bool ratio_colon = c == ':' && !out.empty() && out.back() >= '0' && out.back() <= '9' && i < text.size() &&
                             text[i] >= '0' && text[i] <= '9';
    // A point stays only inside a number such as 1.5.
    const bool decimal_point = c == '.' && !out.empty() && out.back() >= '0' && out.back() <= '9' && i < text.size() &&
                               text[i] >= '0' && text[i] <= '9';
    // Latin letters, digits, '&' (for "b&w") and any code point from U+0600 up are kept; the
    // Arabic decimal separator was already turned into '.' above, so it survives only as a decimal
    // point.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ratio_colon || decimal_point || c == '&' ||
                      (c >= 0x0600 && c != 0x066B);
    // This runs after keep was decided, so these marks still count as kept; turning them into a
    // space here is what lets the next test treat them as a word break.
    if (c == 0x060C || c == 0x061B || c == 0x061F) c = ' ';  // Arabic comma, semicolon, question mark
    // Example: "Zoom, please!" folds to " zoom please ", with the comma and the space after it
    // becoming one space.
    if (!keep || c == ' ') {
      if (out.back() != ' ') out.push_back(' ');
      continue;
    }
    append_utf8(out, c);
  }
  if (out.back() != ' ') out.push_back(' ');
  return out;
}

// Where a keyword first occurs as a word. A Latin keyword may take a plural
// ending ("captions"); an Arabic one may carry the attached prefixes (و، ب،
// ل، ف، ك، ال …) and any ending, as Arabic words do.
std::optional<std::size_t> find_keyword(const std::string& text, const std::string& keyword) {
  // normalise wraps the keyword in spaces, so dropping its first and last byte leaves the bare
  // folded word; a keyword that folds to no characters matches nothing.
  const std::string key = normalise(keyword);  // " word "
  const std::string bare = key.substr(1, key.size() - 2);
  if (bare.empty()) return std::nullopt;
  // The first byte decides the rule for the whole keyword: ASCII means the Latin rule.
  const bool latin = static_cast<unsigned char>(bare[0]) < 0x80;
  if (latin) {
    // Latin: the match must follow a space and end at a space, optionally after "s" or "es"; the
    // position returned is that of the leading space. Example: in " add captions " the keyword
    // "caption" matches at 4 because "s " follows, while "um" does not match in " umbrella ".
    for (auto at = text.find(" " + bare); at != std::string::npos; at = text.find(" " + bare, at + 1)) {
      const std::string rest = text.substr(at + 1 + bare.size(), 3);
      if (rest.rfind(" ", 0) == 0 || rest.rfind("s ", 0) == 0 || rest.rfind("es ", 0) == 0) return at;
    }
    return std::nullopt;
  }
  static const std::set<std::string> kPrefixes = {"",   "و",   "ب",   "ل",   "ف",   "ك",   "ال",  "وال",
                                                  "بال", "فال", "كال", "لل",  "ولل", "وب",  "ول",  "وبال"};
  // Arabic: the stem may sit anywhere in a word as long as what lies between the word's start and
  // the stem is one of the listed prefixes or nothing, and any ending is allowed; the position
  // returned is the stem's own. Example: "الزوم" matches "زوم" after the prefix "ال".
  for (auto at = text.find(bare); at != std::string::npos; at = text.find(bare, at + 1)) {
    // Every caller passes folded text, which begins with a space, so rfind always finds one and
    // word_start is the byte after it.
    const auto word_start = text.rfind(' ', at) + 1;
    if (kPrefixes.count(text.substr(word_start, at - word_start))) return at;
  }
  return std::nullopt;
}

// Returns the earliest position among all the keywords, not that of the first keyword in the list
// that matches.
std::optional<std::size_t> find_any(const std::string& text, std::initializer_list<const char*> keywords) {
  std::optional<std::size_t> best;
  for (const char* k : keywords)
    if (auto at = find_keyword(text, k); at && (!best || *at < *best)) best = at;
  return best;
}

bool has_any(const std::string& text, std::initializer_list<const char*> keywords) {
  return find_any(text, keywords).has_value();
}


// Works on the raw command, not the folded one, so the caption keeps its case and punctuation. Of
// the three quote styles, the one that opens earliest wins, and the text runs up to that style's
// next closing mark. An empty pair gives nothing for its style, and so does an opening mark with
// no closing one.
std::optional<std::string> quoted_text(const std::string& command) {
  static const std::array<std::pair<const char*, const char*>, 3> kQuotes = {
      {{"\"", "\""}, {"\u201C", "\u201D"}, {"\u00AB", "\u00BB"}}};
  std::optional<std::string> found;
  std::size_t found_at = std::string::npos;
  for (const auto& [open, close] : kQuotes) {
    const auto start = command.find(open);
    if (start == std::string::npos || start >= found_at) continue;
    const auto body = start + std::strlen(open);
    const auto end = command.find(close, body);
    if (end == std::string::npos || end == body) continue;
    found = command.substr(body, end - body);
    found_at = start;
  }
  return found;
}

// The output length a command asks for, in seconds: "30 second short",
// "1.5 minutes", "half a minute", "٣٠ ثانية", "نصف دقيقة", "دقيقتين".
std::optional<double> requested_seconds(const std::string& text) {
  // A number, with optional decimals, and a unit, both between spaces; the Arabic units are in
  // folded spelling, so "٣٠ ثانية" arrives as " 30 ثانيه " and matches.
  static const std::regex number_unit(
      R"( (\d+(?:\.\d+)?) ?(seconds|second|secs|sec|s|ثانيه|ثواني|ثانيا|minutes|minute|mins|min|دقيقه|دقائق|دقايق) )");
  // std::map iterates in key order, so when several number words appear, the first key in that
  // order whose phrase occurs decides, not the one named first in the command.
  static const std::map<std::string, double> kWords = {
      {"one", 1},      {"two", 2},        {"three", 3},      {"five", 5},      {"ten", 10},        {"fifteen", 15},
      {"twenty", 20},  {"thirty", 30},    {"forty", 40},     {"forty five", 45}, {"fifty", 50},    {"sixty", 60},
      {"ninety", 90},  {"عشر", 10},       {"عشره", 10},      {"خمس عشره", 15}, {"عشرين", 20},     {"ثلاثين", 30},
      {"اربعين", 40},  {"خمسين", 50},     {"ستين", 60},      {"تسعين", 90},    {"خمس", 5},        {"ثلاث", 3}};
  auto is_minutes = [](const std::string& unit) {
    return unit.rfind("min", 0) == 0 || unit == "دقيقه" || unit == "دقائق" || unit == "دقايق";
  };
  // Accepts 1 second to 4 hours; a value outside gives no length at all rather than a clamped one.
  auto in_range = [](double seconds) -> std::optional<double> {
    if (seconds >= 1 && seconds <= 4 * 3600) return seconds;
    return std::nullopt;
  };
  // "pauses longer than 2 seconds" or "a zoom every 5 seconds" is no output length.
  static const std::set<std::string> kNotALength = {"than", "over", "under", "every", "each", "after", "before",
                                                    "of", "من", "كل", "بعد", "قبل", "اكثر", "اقل", "اطول"};
  // Only the first numeric match not preceded by a comparison or frequency word is used, and it
  // returns at once even when out of range. Example: " remove pauses longer than 2 seconds make it
  // 30 seconds " skips " 2 seconds " because the word before it is "than", then returns 30.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number_unit); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position(0));
    // at is the space before the number, so the word before runs from the previous space up to at.
    const auto word_start = at == 0 ? 0 : text.rfind(' ', at - 1) + 1;
    if (at > 0 && kNotALength.count(text.substr(word_start, at - word_start))) continue;
    // A number too long for a double is no length anyone asked for.
    const auto value = read_number((*it)[1].str());
    // A first match whose number cannot be read ends the search with no length.
    if (!value) return std::nullopt;
    // Minutes become seconds: " 1.5 minutes " gives 90.
    return in_range(is_minutes((*it)[2].str()) ? *value * 60 : *value);
  }
  // Number words before the unit (one at most two words long).
  for (const auto& [word, value] : kWords) {
    // The units carry their leading space; it is cut off before the minutes test.
    for (const char* unit : {" second", " seconds", " minute", " minutes", " ثانيه", " ثواني", " دقيقه", " دقائق"}) {
      if (text.find(" " + word + unit + " ") != std::string::npos)
        return in_range(is_minutes(std::string(unit).substr(1)) ? value * 60 : value);
    }
  }
  // The fixed phrases run from the specific to the general: " دقيقه ونصف " is tried before the
  // bare " دقيقه ", and " a minute " comes after " half a minute ", so "half a minute" gives 30
  // and not 60.
  if (text.find(" half a minute ") != std::string::npos || text.find(" half minute ") != std::string::npos ||
      text.find(" نصف دقيقه ") != std::string::npos)
    return 30;
  if (text.find(" quarter of a minute ") != std::string::npos || text.find(" ربع دقيقه ") != std::string::npos)
    return 15;
  if (text.find(" دقيقه ونصف ") != std::string::npos || text.find(" minute and a half ") != std::string::npos)
    return 90;
  if (text.find(" دقيقتين ") != std::string::npos || text.find(" دقيقتان ") != std::string::npos) return 120;
  if (text.find(" a minute ") != std::string::npos || text.find(" one minute ") != std::string::npos ||
      text.find(" دقيقه ") != std::string::npos)
    return 60;
  return std::nullopt;
}

}  // namespace

namespace {

// What a row of the intent table sets.
enum class Slot {
  // Each slot ends up as at most one name or one yes/no in read_intents; match_slot decides how
  // several matching rows of one slot combine.
  template_id, remove_silences, fast_cuts, shot_cuts, zoom, sparse_zoom, strong_zoom, look, captions,
  caption_style, transition, render_preset, best_moment, filler_words
};

// A row of kIntentTable. One phrase may appear under several slots, so one word can turn on
// several features: "jump cut" both removes pauses and asks for fast cuts, and "reveal" both cuts
// at shots and zooms.
struct IntentRow {
  Slot slot;
  const char* value;   // for the slots that take a name
  // Folded by find_keyword before matching, so the Arabic entries are written in folded spelling.
  const char* phrase;  // matched as a word, in either language
};

// One row per phrase. Among rows of one slot, the earlier value wins (a
// template before another, "wipe" before the general "transition"), except
// for looks, where the one named first in the command wins.
constexpr IntentRow kIntentTable[] = {
    {Slot::template_id, "story_vlog", "story vlog"}, {Slot::template_id, "story_vlog", "vlog"},
    {Slot::template_id, "story_vlog", "فلوق"}, {Slot::template_id, "story_vlog", "فلوج"},
    {Slot::template_id, "story_vlog", "فلوغ"}, {Slot::template_id, "story_vlog", "فلوك"},
    {Slot::template_id, "cinematic_trailer", "trailer"}, {Slot::template_id, "cinematic_trailer", "تريلر"},
    {Slot::template_id, "cinematic_trailer", "تريلير"},
    {Slot::template_id, "clean_short", "explainer"}, {Slot::template_id, "clean_short", "توضيحي"},
    {Slot::template_id, "podcast_longform", "podcast"}, {Slot::template_id, "podcast_longform", "بودكاست"},
    {Slot::template_id, "podcast_longform", "بودكاس"},

    {Slot::remove_silences, "", "silence"}, {Slot::remove_silences, "", "silent"}, {Slot::remove_silences, "", "pause"},
    {Slot::remove_silences, "", "dead air"}, {Slot::remove_silences, "", "gap"}, {Slot::remove_silences, "", "jump cut"},
    {Slot::remove_silences, "", "jumpcut"}, {Slot::remove_silences, "", "tight"}, {Slot::remove_silences, "", "pacing"},
    {Slot::remove_silences, "", "paced"}, {Slot::remove_silences, "", "pace"}, {Slot::remove_silences, "", "tightly"},
    {Slot::remove_silences, "", "tighter"}, {Slot::remove_silences, "", "صمت"}, {Slot::remove_silences, "", "سكوت"},
    {Slot::remove_silences, "", "فراغ"}, {Slot::remove_silences, "", "توقف"}, {Slot::remove_silences, "", "ايقاع"},
    {Slot::remove_silences, "", "قطعات"},

    {Slot::fast_cuts, "", "fast"}, {Slot::fast_cuts, "", "rhythm"}, {Slot::fast_cuts, "", "rhythmic"},
    {Slot::fast_cuts, "", "quick"}, {Slot::fast_cuts, "", "rapid"}, {Slot::fast_cuts, "", "snappy"},
    {Slot::fast_cuts, "", "jump cut"}, {Slot::fast_cuts, "", "jumpcut"}, {Slot::fast_cuts, "", "سريع"},
    {Slot::fast_cuts, "", "ايقاعي"}, {Slot::fast_cuts, "", "متسارع"}, {Slot::fast_cuts, "", "متلاحق"},

    {Slot::shot_cuts, "", "scene"}, {Slot::shot_cuts, "", "shot"}, {Slot::shot_cuts, "", "reveal"},
    {Slot::shot_cuts, "", "مشهد"}, {Slot::shot_cuts, "", "مشاهد"}, {Slot::shot_cuts, "", "كشوف"},
    {Slot::shot_cuts, "", "كشف"},

    {Slot::zoom, "", "zoom"}, {Slot::zoom, "", "zoomed"}, {Slot::zoom, "", "zooming"}, {Slot::zoom, "", "punch in"},
    {Slot::zoom, "", "punch-in"}, {Slot::zoom, "", "punchin"}, {Slot::zoom, "", "reaction"}, {Slot::zoom, "", "push in"},
    {Slot::zoom, "", "close up"}, {Slot::zoom, "", "closeup"}, {Slot::zoom, "", "reveal"}, {Slot::zoom, "", "زوم"},
    {Slot::zoom, "", "تقريب"}, {Slot::zoom, "", "ردود"}, {Slot::zoom, "", "رده فعل"}, {Slot::zoom, "", "ردات"},
    {Slot::zoom, "", "كشوف"},
    {Slot::sparse_zoom, "", "minimal zoom"}, {Slot::sparse_zoom, "", "subtle"}, {Slot::sparse_zoom, "", "slight"},
    {Slot::sparse_zoom, "", "gentle"}, {Slot::sparse_zoom, "", "light zoom"}, {Slot::sparse_zoom, "", "تقريب بسيط"},
    {Slot::sparse_zoom, "", "زوم بسيط"}, {Slot::sparse_zoom, "", "زوم خفيف"}, {Slot::sparse_zoom, "", "تقريب خفيف"},
    {Slot::sparse_zoom, "", "خفيف"},
    {Slot::strong_zoom, "", "punchy"}, {Slot::strong_zoom, "", "strong"}, {Slot::strong_zoom, "", "heavy zoom"},
    {Slot::strong_zoom, "", "big zoom"}, {Slot::strong_zoom, "", "dramatic"}, {Slot::strong_zoom, "", "قوي"},
    {Slot::strong_zoom, "", "مفاجئ"}, {Slot::strong_zoom, "", "كبير"},

    {Slot::look, "noir", "noir"}, {Slot::look, "noir", "black and white"}, {Slot::look, "noir", "black & white"},
    {Slot::look, "noir", "b&w"}, {Slot::look, "noir", "b & w"}, {Slot::look, "noir", "monochrome"},
    {Slot::look, "noir", "grayscale"}, {Slot::look, "noir", "greyscale"}, {Slot::look, "noir", "ابيض واسود"},
    {Slot::look, "noir", "ابيض و اسود"}, {Slot::look, "noir", "الابيض والاسود"}, {Slot::look, "noir", "نوار"},
    {Slot::look, "cinematic", "cinematic"}, {Slot::look, "cinematic", "film look"}, {Slot::look, "cinematic", "filmic"},
    {Slot::look, "cinematic", "movie look"}, {Slot::look, "cinematic", "سينمائي"},
    {Slot::look, "vintage", "vintage"}, {Slot::look, "vintage", "retro"}, {Slot::look, "vintage", "old film"},
    {Slot::look, "vintage", "nostalgic"}, {Slot::look, "vintage", "كلاسيكي"}, {Slot::look, "vintage", "قديم"},
    {Slot::look, "vintage", "ريترو"},
    {Slot::look, "warm", "warm"}, {Slot::look, "warm", "warmer"}, {Slot::look, "warm", "golden"},
    {Slot::look, "warm", "دافئ"}, {Slot::look, "warm", "دافي"},
    {Slot::look, "cool", "cool look"}, {Slot::look, "cool", "cool tone"}, {Slot::look, "cool", "cool grade"},
    {Slot::look, "cool", "cool color"}, {Slot::look, "cool", "cool colour"}, {Slot::look, "cool", "cold"},
    {Slot::look, "cool", "bluish"}, {Slot::look, "cool", "بارد"},
    {Slot::look, "vibrant", "vibrant"}, {Slot::look, "vibrant", "vivid"}, {Slot::look, "vibrant", "saturated"},
    {Slot::look, "vibrant", "colorful"}, {Slot::look, "vibrant", "colourful"}, {Slot::look, "vibrant", "punchy color"},
    {Slot::look, "vibrant", "نابض"}, {Slot::look, "vibrant", "حيوي"}, {Slot::look, "vibrant", "زاهي"},

    {Slot::captions, "", "caption"}, {Slot::captions, "", "subtitle"}, {Slot::captions, "", "subs"},
    {Slot::captions, "", "text on screen"}, {Slot::captions, "", "on-screen text"}, {Slot::captions, "", "ترجمه"},
    {Slot::captions, "", "كابشن"}, {Slot::captions, "", "نصوص"}, {Slot::captions, "", "عنوان فرعي"},
    {Slot::caption_style, "glass_liquid", "glass"}, {Slot::caption_style, "glass_liquid", "زجاج"},
    {Slot::caption_style, "kinetic", "kinetic"}, {Slot::caption_style, "kinetic", "animated"},
    {Slot::caption_style, "kinetic", "dynamic caption"}, {Slot::caption_style, "kinetic", "bouncy"},
    {Slot::caption_style, "kinetic", "متحرك"},
    {Slot::caption_style, "clean", "clean caption"}, {Slot::caption_style, "clean", "legible"},
    {Slot::caption_style, "clean", "readable"}, {Slot::caption_style, "clean", "simple caption"},
    {Slot::caption_style, "clean", "clean subtitle"}, {Slot::caption_style, "clean", "واضحه"},
    {Slot::caption_style, "clean", "مقروءه"}, {Slot::caption_style, "clean", "نظيفه"},

    {Slot::transition, "wipe", "wipe"}, {Slot::transition, "wipe", "wiping"}, {Slot::transition, "wipe", "مسح"},
    {Slot::transition, "slide", "slide"}, {Slot::transition, "slide", "sliding"}, {Slot::transition, "slide", "انزلاق"},
    {Slot::transition, "crossfade", "crossfade"}, {Slot::transition, "crossfade", "cross fade"},
    {Slot::transition, "crossfade", "cross-fade"}, {Slot::transition, "crossfade", "dissolve"},
    {Slot::transition, "crossfade", "fade"}, {Slot::transition, "crossfade", "fading"},
    {Slot::transition, "crossfade", "transition"}, {Slot::transition, "crossfade", "تلاشي"},
    {Slot::transition, "crossfade", "انتقال"}, {Slot::transition, "crossfade", "تداخل"},

    {Slot::render_preset, "tiktok_9_16", "tiktok"}, {Slot::render_preset, "tiktok_9_16", "tik tok"},
    {Slot::render_preset, "tiktok_9_16", "تيك توك"}, {Slot::render_preset, "tiktok_9_16", "تيكتوك"},
    {Slot::render_preset, "shorts_9_16", "shorts"}, {Slot::render_preset, "shorts_9_16", "short"},
    {Slot::render_preset, "shorts_9_16", "vertical"}, {Slot::render_preset, "shorts_9_16", "reel"},
    {Slot::render_preset, "shorts_9_16", "9:16"}, {Slot::render_preset, "shorts_9_16", "portrait"},
    {Slot::render_preset, "shorts_9_16", "شورت"}, {Slot::render_preset, "shorts_9_16", "ريلز"},
    {Slot::render_preset, "shorts_9_16", "ريل"}, {Slot::render_preset, "shorts_9_16", "راسي"},
    {Slot::render_preset, "shorts_9_16", "عمودي"}, {Slot::render_preset, "shorts_9_16", "قصير"},
    {Slot::render_preset, "youtube_16_9", "youtube"}, {Slot::render_preset, "youtube_16_9", "16:9"},
    {Slot::render_preset, "youtube_16_9", "landscape"}, {Slot::render_preset, "youtube_16_9", "horizontal"},
    {Slot::render_preset, "youtube_16_9", "يوتيوب"}, {Slot::render_preset, "youtube_16_9", "افقي"},

    {Slot::best_moment, "", "best moment"}, {Slot::best_moment, "", "best moments"}, {Slot::best_moment, "", "best part"},
    {Slot::best_moment, "", "best bit"}, {Slot::best_moment, "", "highlight"}, {Slot::best_moment, "", "key moment"},
    {Slot::best_moment, "", "most important"}, {Slot::best_moment, "", "peak"}, {Slot::best_moment, "", "climax"},
    {Slot::best_moment, "", "loudest"}, {Slot::best_moment, "", "most exciting"}, {Slot::best_moment, "", "افضل لحظه"},
    {Slot::best_moment, "", "اهم لحظه"}, {Slot::best_moment, "", "ذروه"}, {Slot::best_moment, "", "اقوى لحظه"},
    {Slot::best_moment, "", "اللحظه الافضل"}, {Slot::best_moment, "", "افضل جزء"}, {Slot::best_moment, "", "ابرز لحظه"},
    {Slot::best_moment, "", "اهم جزء"},

    {Slot::filler_words, "", "filler"}, {Slot::filler_words, "", "um"}, {Slot::filler_words, "", "uh"},
    {Slot::filler_words, "", "ums"}, {Slot::filler_words, "", "حشو"},
};

// Words that, just before a feature, take it out of the plan: "remove the
// zoom", "no captions", "شيل الزوم", "بدون انتقالات".
bool negated_at(const std::string& text, std::size_t at) {
  // Words that remove the feature named after them, in folded spelling like the text they are
  // compared with.
  static const std::set<std::string> kRemove = {"remove", "delete", "drop", "no", "without", "lose", "kill",
                                                "شيل", "احذف", "ازل", "بدون", "الغ", "امسح", "اشطب"};
  // Words that may stand between a removal word and the feature without breaking the link.
  static const std::set<std::string> kSkip = {"the", "all", "any", "those", "these", "of", "كل"};
  // For a Latin match, at is itself the space before the word; for an Arabic stem behind a prefix,
  // this finds the space before the whole word, so in "شيل الزوم" the word read first is شيل.
  std::size_t end = text.rfind(' ', at);  // the space before the feature word
  // At most three words back are read, and the first word that is neither a removal word nor a
  // skippable one ends the search. Example: " remove all the zoom " skips "the" and "all" and
  // finds "remove"; " remove all of the zoom " has used its three words before reaching "remove"
  // and is not negated. An end of 0 is the text's leading space, with no word before it.
  for (int looked = 0; looked < 3 && end != std::string::npos && end > 0; ++looked) {
    const std::size_t start = text.rfind(' ', end - 1);
    if (start == std::string::npos) return false;
    const std::string word = text.substr(start + 1, end - start - 1);
    if (kRemove.count(word)) return true;
    if (!kSkip.count(word)) return false;
    end = start;
  }
  return false;
}

// True when the first occurrence of any keyword is negated; later occurrences of the same keyword
// are not looked at.
bool negated_any(const std::string& text, std::initializer_list<const char*> keywords) {
  for (const char* k : keywords)
    if (const auto at = find_keyword(text, k); at && negated_at(text, *at)) return true;
  return false;
}

// A slot can be both negated and positively mentioned; read_intents treats it as dropped only when
// there is no positive mention.
struct SlotMatch {
  std::optional<std::size_t> at;  // first position of a positive mention
  std::optional<std::string> value;
  bool negated = false;
};

SlotMatch match_slot(const std::string& text, Slot slot) {
  // Only what a plan can hold can be taken out of it; "remove silences" asks for the cutting.
  const bool removable = slot == Slot::zoom || slot == Slot::look || slot == Slot::captions || slot == Slot::transition;
  SlotMatch found;
  std::optional<std::size_t> value_at;
  // Rows are visited in table order, and each row contributes at most its first positive mention.
  for (const auto& row : kIntentTable) {
    if (row.slot != slot) continue;
    for (auto at = find_keyword(text, row.phrase); at;) {
      // A negated mention counts as such only for the removable slots; for any other slot a
      // removal word before the phrase is ignored and the mention is positive.
      if (removable && negated_at(text, *at)) {
        found.negated = true;
      } else {
        if (!found.at || *at < *found.at) found.at = at;
        const bool earliest_wins = slot == Slot::look;
        // Outside looks, the first row in table order that matched anywhere keeps its value. For
        // looks, value_at holds the position of the kept value, and a row matching earlier in the
        // command replaces it. Example: in " warm cinematic look " the cinematic rows match first
        // at 5, then warm matches at 0 and wins.
        if (!found.value || (earliest_wins && *at < *value_at)) found.value = row.value, value_at = at;
        break;
      }
      // A negated mention: look further along for a positive one.
      const std::string rest = text.substr(*at + 1);
      const auto next = find_keyword(" " + rest, row.phrase);
      at = next ? std::optional<std::size_t>(*at + *next + 1) : std::nullopt;
    }
  }
  return found;
}

// The words of "the part about the launch" or "when I talk about pricing".
std::vector<std::string> topic_of(const std::string& text) {
  // Function words that are skipped without ending the topic.
  static const std::set<std::string> kStop = {"the", "a", "an", "my", "our", "your", "its", "this", "that", "it",
                                              "and", "of", "to", "in", "on", "me", "i", "we", "ال", "هذا", "هذه"};
  // Words that end a topic because what follows is another instruction; "and" and "in" are in both
  // sets and end it, since kEnd is checked first.
  static const std::set<std::string> kEnd = {"with", "and", "then", "zoom", "add", "make", "in", "for", "as", "مع", "ثم", "و"};
  std::vector<std::string> words;
  // Every occurrence of every marker contributes, so "about X … about Y" yields the words of both.
  for (const char* marker : {" about ", " عن ", " حول "}) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      std::size_t pos = at + std::strlen(marker);
      // Up to three content words per occurrence; skipped stop words do not count toward the
      // three. Example: " the part about the launch and pricing " gives only "launch": "the" is
      // skipped and "and" ends the topic.
      for (int taken = 0; taken < 3 && pos < text.size();) {
        const auto space = text.find(' ', pos);
        if (space == std::string::npos) break;
        std::string word = text.substr(pos, space - pos);
        pos = space + 1;
        if (kEnd.count(word)) break;
        // The folded article "ال" is four bytes in UTF-8; it is stripped only when something
        // remains, so a bare "ال" is left for kStop to drop.
        if (word.rfind("ال", 0) == 0 && word.size() > 4) word = word.substr(4);
        // Words beginning with a digit are skipped, not taken as topic words.
        if (word.empty() || kStop.count(word) || std::isdigit(static_cast<unsigned char>(word[0]))) continue;
        words.push_back(word);
        ++taken;
      }
    }
  }
  return words;
}

}  // namespace

// find_keyword folds its keywords through this too, so the command and the tables are compared in
// the same form.
std::string normalise(const std::string& text) { return fold_text(text); }

// True when the command asks for something a plan can add or remove. A caption style, a
// best-moment request, a sparse or strong zoom word or a topic alone does not count, so
// Planner::plan refuses such a command.
bool Intents::any() const {
  return template_id || remove_silences || fast_cuts || shot_cuts || zoom || look || captions || transition ||
         render_preset || target_seconds || filler_words || drop_zoom || drop_captions || drop_transitions || drop_look;
}

Intents read_intents(const std::string& command) {
  const std::string text = normalise(command);
  Intents in;
  // Each call matches the whole table again for one slot; value_of keeps the chosen name, and
  // mentioned keeps only whether a positive mention exists.
  auto value_of = [&](Slot slot) { return match_slot(text, slot).value; };
  auto mentioned = [&](Slot slot) { return match_slot(text, slot).at.has_value(); };

  in.template_id = value_of(Slot::template_id);
  in.remove_silences = mentioned(Slot::remove_silences);
  in.fast_cuts = mentioned(Slot::fast_cuts);
  in.shot_cuts = mentioned(Slot::shot_cuts);
  const SlotMatch zoom = match_slot(text, Slot::zoom);
  in.zoom = zoom.at.has_value();
  // Dropping needs a negated mention and no positive one: " no zoom on the intro zoom on the end "
  // keeps the zoom.
  in.drop_zoom = zoom.negated && !in.zoom;
  in.sparse_zoom = mentioned(Slot::sparse_zoom);
  // A sparse request wins over a strong one when both appear; with neither, zoom_intensity keeps
  // whatever Intents sets by default.
  if (in.sparse_zoom) in.zoom_intensity = 1.1;
  else if (mentioned(Slot::strong_zoom)) in.zoom_intensity = 1.35;

  const SlotMatch look = match_slot(text, Slot::look);
  // The table value is the look named first in the command; the fallback checks below run only
  // when the table found none.
  in.look = look.value;
  // "cool" alone is a look only when it is not the slang for good.
  if (!in.look && has_any(text, {"cool"}) && has_any(text, {"grade", "look", "tone", "color", "colour", "تدرج", "الوان"}))
    in.look = "cool";
  // "remove the look", "no colour grade".
  in.drop_look = !in.look && (look.negated || negated_any(text, {"look", "grade", "filter", "فلتر", "مظهر", "لون"}));

  const SlotMatch captions = match_slot(text, Slot::captions);
  in.captions = captions.at.has_value();
  in.drop_captions = captions.negated && !in.captions;
  in.caption_style = value_of(Slot::caption_style);
  // The caption text is read from the raw command, and only when captions were asked for.
  if (in.captions) in.caption_text = quoted_text(command);

  const SlotMatch transition = match_slot(text, Slot::transition);
  in.transition = transition.value;
  in.drop_transitions = transition.negated && !in.transition;

  in.render_preset = value_of(Slot::render_preset);
  // The length is read from the folded text, where Arabic-Indic digits are already ASCII and
  // punctuation is gone.
  in.target_seconds = requested_seconds(text);
  in.best_moment = mentioned(Slot::best_moment);
  in.filler_words = mentioned(Slot::filler_words);
  in.topic_words = topic_of(text);
  return in;
}

// Only locale "ar" selects Arabic; any other locale gives English.
json build_plan_body(const Intents& intents, const MediaFacts& facts, const std::string& media_id, double total_ms,
                     const std::string& locale, const SpeechMargins& margins) {
  return plan_json(build_typed_plan(intents, facts, total_ms, margins), media_id, locale == "ar");
}



// Reads the combined stdout of the analysis passes and appends to facts in log order: scene times
// from the video pass, loudness figures and pauses from the audio pass. duration_ms must already
// be set for a pause still open at the end to be closed.
void parse_analysis_log(const std::string& log, MediaFacts& facts) {
  // Only "key=value" lines of the keys asked for count; frame headers
  // ("frame:3 pts:24000 pts_time:3") give the time of what follows.
  bool open = false;
  // open and open_start hold a silence_start until its silence_end arrives.
  double open_start = 0;
  // The time in seconds of the latest frame header, given to the scene_score lines that follow it.
  double frame_time = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    const std::string_view line(log.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("frame:", 0) == 0) {
      const auto at = line.find(" pts_time:");
      // 10 is the length of " pts_time:"; an unreadable or non-finite time keeps the previous
      // frame's time.
      const auto time = at == std::string_view::npos ? std::nullopt : read_number(line.substr(at + 10));
      frame_time = time && std::isfinite(*time) ? *time : frame_time;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const auto value = read_number(line.substr(equals + 1));
    // This test comes before the finiteness check below, so a silent window still adds a figure
    // and the list keeps one entry per window; the window length comes from the audio filter in
    // analyse_media.
    if (key == "lavfi.astats.Overall.RMS_level") {
      // One figure a second of sound; silence reads "-inf".
      facts.loudness_db.push_back(value && std::isfinite(*value) ? *value : -120.0);
    }
    // The remaining keys need a finite number; any other line is skipped.
    if (!value || !std::isfinite(*value)) continue;
    if (key == "lavfi.silence_start") {
      // Seconds to milliseconds, with a negative start clamped to zero.
      open_start = std::max(0.0, *value * 1000);
      open = true;
    } else if (key == "lavfi.silence_end") {
      // An end with no open start is taken as a pause from the beginning of the file.
      facts.silences.push_back({open ? open_start : 0, *value * 1000});
      open = false;
    } else if (key == "lavfi.scene_score") {
      // Only the time is kept, taken from the frame header before the line; the score itself is
      // not stored.
      facts.scene_changes.push_back(frame_time * 1000);
    }
  }
  // A pause still open at the end lasts to the end of the file.
  if (open && facts.duration_ms > open_start) facts.silences.push_back({open_start, facts.duration_ms});
}

namespace {
// Every failure returned by analyse_media is one of these, and Planner::plan passes it through
// in_language.
constexpr const char* kUnreadable = "The media file could not be opened, or it is not a media file.";
constexpr const char* kNoStreams = "The media file has neither sound nor picture.";
constexpr const char* kTooSlow = "The media file took too long to analyse.";
constexpr const char* kCancelled = "The analysis was cancelled.";
constexpr const char* kNotAnalysed = "The media file could not be analysed.";

// Messages are looked up by their text, so a message with no entry comes back in English
// unchanged.
std::string in_language(const std::string& message, bool arabic) {
  if (!arabic) return message;
  static const std::map<std::string, std::string> kArabic = {
      {kUnreadable, "تعذّر فتح ملف الوسائط، أو أنه ليس ملف وسائط."},
      {kNoStreams, "ملف الوسائط بلا صوت ولا صورة."},
      {kTooSlow, "استغرق تحليل ملف الوسائط وقتًا أطول من المسموح."},
      {kCancelled, "أُلغي التحليل."},
      {kNotAnalysed, "تعذّر تحليل ملف الوسائط."},
  };
  const auto found = kArabic.find(message);
  return found == kArabic.end() ? message : found->second;
}
}  // namespace

Result<MediaFacts> analyse_media(const std::string& path, const std::atomic<bool>* cancel,
                                 const AnalysisLimits& limits, bool measure_pitch) {
  // Only a regular file: a pipe or a device could keep FFmpeg waiting for
  // ever, and every refusal reads the same, so nothing is told about other
  // paths on this machine.
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kUnreadable);
  // "file:" keeps FFmpeg from reading the path as another protocol or an option.
  const std::string input = "file:" + path;
  // The probe gets its own time limit but watches the same cancel flag as the later passes.
  ProcessLimits probing;
  probing.cancel = cancel;
  probing.time_limit = limits.probe;
  auto probe = run_process({ffprobe_program(), "-v", "error", "-show_entries", "format=duration:stream=codec_type",
                            "-of", "json", input},
                           {}, probing);
  // Not running, then cancelled, then timed out are checked before the exit code, so a stopped
  // process is reported by why it was stopped.
  if (!probe) return fail(kNotAnalysed);
  if (probe->cancelled) return fail(kCancelled);
  if (probe->timed_out) return fail(kTooSlow);
  // Parsing without exceptions: bad output gives a discarded value, which fails is_object and is
  // reported as unreadable.
  const json info = json::parse(probe->out, nullptr, false);
  if (probe->exit_code != 0 || !info.is_object()) return fail(kUnreadable);
  MediaFacts facts;
  if (info.contains("streams") && info["streams"].is_array())
    for (const auto& s : info["streams"]) {
      if (!s.is_object()) continue;
      const std::string type = s.value("codec_type", "");
      facts.has_audio |= type == "audio";
      facts.has_video |= type == "video";
    }
  if (info.contains("format") && info["format"].is_object() && info["format"].contains("duration") &&
      info["format"]["duration"].is_string())
    facts.duration_ms = read_number(info["format"]["duration"].get<std::string>()).value_or(0) * 1000;
  if (!std::isfinite(facts.duration_ms) || facts.duration_ms < 0) facts.duration_ms = 0;
  if (!facts.has_audio && !facts.has_video) return fail(kNoStreams);

  // Each pass may take the media's length (at the set pace) and a little more.
  const double media_seconds = facts.duration_ms > 0 ? facts.duration_ms / 1000 : limits.unknown_length_seconds;
  ProcessLimits pass;
  pass.cancel = cancel;
  // Worked: a 600 s file with pass_per_media_second 0.5 allows pass_base plus 600 × 0.5 × 1000 =
  // 300000 ms per pass; the media length is capped at 48 hours before multiplying.
  pass.time_limit = limits.pass_base + std::chrono::milliseconds(static_cast<long long>(
                                           std::min(media_seconds, 48 * 3600.0) * limits.pass_per_media_second * 1000));
  std::string log;
  // Each pass reads the same input, discards its media output (-f null) and appends its stdout,
  // where the metadata print filters write, to log.
  auto run_pass = [&](std::vector<std::string> filters) -> Result<Done> {
    std::vector<std::string> args = {ffmpeg_program(), "-hide_banner", "-nostdin", "-nostats", "-i", input};
    args.insert(args.end(), filters.begin(), filters.end());
    args.insert(args.end(), {"-f", "null", "-"});
    auto run = run_process(args, {}, pass);
    if (!run) return fail(kNotAnalysed);
    if (run->cancelled) return fail(kCancelled);
    if (run->timed_out) return fail(kTooSlow);
    if (run->exit_code != 0) return fail(kNotAnalysed);
    log += run->out;
    return Done{};
  };
  // The first video stream is scaled to 160 pixels wide, -2 keeping the aspect with an even
  // height, before the scene selection, and each selected frame's score is printed.
  if (facts.has_video) {
    auto video = run_pass({"-map", "0:v:0", "-vf",
                           "scale=160:-2," + quarlo::scene_change_select() + ",metadata=print:key=lavfi.scene_score:file=-"});
    if (!video) return fail(video.error());
  }
  // Resampled to 8000 Hz, frames of 800 samples last 100 ms; astats resets each frame, so each
  // RMS_level covers one window, matching loudness_window_ms below. silencedetect reports
  // stretches under -35 dB that last at least 0.15 s.
  if (facts.has_audio) {
    // Loudness of each tenth of a second, and the pauses.
    auto audio = run_pass({"-map", "0:a:0", "-af",
                           "aresample=8000,asetnsamples=n=800:p=0,"
                           "astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level,"
                           "silencedetect=noise=-35dB:d=0.15,"
                           "ametadata=print:file=-"});
    if (!audio) return fail(audio.error());
    facts.loudness_window_ms = 100;
  }
  // Pitch needs its own run, which streams raw mono 16-bit samples at PitchMeter::kRate to stdout
  // instead of printing metadata.
  if (facts.has_audio && measure_pitch) {
    // The voice's pitch over the same windows, from the samples as they stream.
    PitchMeter pitch(facts.loudness_window_ms);
    std::string pending;
    std::vector<std::int16_t> samples;
    // The streaming run shares the passes' time limit and cancel flag; only the error output it
    // keeps is bounded.
    ProcessLimits streaming = pass;
    streaming.max_error_bytes = 4096;
    // A chunk can end in the middle of a sample: whole two-byte samples are copied out and fed,
    // and an odd trailing byte waits in pending for the next chunk. Example: 4097 pending bytes
    // give 2048 samples and leave 1 byte.
    streaming.on_output = [&](std::string_view bytes) {
      pending.append(bytes);
      samples.resize(pending.size() / 2);
      std::memcpy(samples.data(), pending.data(), samples.size() * 2);
      pending.erase(0, samples.size() * 2);
      pitch.feed(samples.data(), samples.size());
      return true;
    };
    auto heard = run_process({ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i", input, "-map",
                              "0:a:0", "-ac", "1", "-ar", std::to_string(PitchMeter::kRate), "-f", "s16le", "pipe:1"},
                             {}, streaming);
    if (!heard) return fail(kNotAnalysed);
    if (heard->cancelled) return fail(kCancelled);
    if (heard->timed_out) return fail(kTooSlow);
    if (heard->exit_code != 0) return fail(kNotAnalysed);
    facts.pitch_hz = pitch.finish();
  }
  // Parsing comes after every pass, once duration_ms is known, so a pause still open at the end
  // can be closed at the file's end.
  parse_analysis_log(log, facts);
  return facts;
}

namespace {
std::string no_speech_to_caption(bool arabic) {
  return arabic ? "لم يُعثر على كلام لترجمته؛ ضع نص الترجمة بين علامتي تنصيص في الأمر."
                : "No speech was found to caption; put the caption text in quotes in the command.";
}
}  // namespace

// Failures come back as PlanFailure with status 422 and a message in the request's language; a
// success is the plan wrapped with new ids, the time and the model name.
std::variant<json, PlanFailure> Planner::plan(const PlanRequest& request, const std::atomic<bool>* cancel) const {
  const bool arabic = request.locale == "ar";
  Intents intents = read_intents(request.command);
  // A command that sets nothing any() counts is refused before any file work.
  if (!intents.any())
    return PlanFailure{422, arabic ? "تعذّر فهم الأمر. جرّب كلمات مثل: إزالة الصمت، زوم، سينمائي، ترجمة، تلاشي، شورتس."
                                   : "The command could not be understood. Try words like \"remove silences\", "
                                     "\"zoom\", \"cinematic look\", \"captions\", \"crossfade\" or \"shorts\"."};
  // A follow-up edits the plan the editor shows: one change is made in
  // place; a change of what is kept is planned anew, carrying over the rest.
  std::optional<TypedPlan> current;
  if (request.current_plan) {
    current = read_plan(*request.current_plan);
    // A current plan with nothing kept is treated as no current plan.
    if (current->keeps.empty()) current.reset();
  }
  // What the plan could not do that was asked, said beside it.
  std::string notice;
  // The lambda captures notice by reference, so a notice set after it is defined but before it is
  // called is still included; changeSummary appears only when a current plan existed.
  auto answer = [&](const TypedPlan& plan) {
    json out = {{"id", new_uuid()},
                {"projectId", request.project_id.value_or("desktop")},
                {"versionId", new_uuid()},
                {"parentVersionId", nullptr},
                {"steps", plan_json(plan, request.media_id, arabic)["steps"]},
                {"renderPreset", plan.render_preset},
                {"createdAt", now_iso8601()},
                {"modelUsed", kPlannerModel}};
    if (current) out["changeSummary"] = change_summary(*current, plan, arabic);
    if (!notice.empty()) out["notice"] = notice;
    return out;
  };
  // An in-place edit never analyses the file, so the length here comes from the request alone and
  // is not checked against the file.
  if (current && edits_in_place(intents, *current)) {
    double source_ms = request.duration_sec * 1000;
    return answer(edit_in_place(*current, intents, source_ms));
  }
  // For a new plan, what the current plan holds and the new command does not change is folded into
  // intents before measuring.
  if (current) intents = carry_over(intents, *current);

  // Pitch is measured only when the intents will score phrases.
  auto facts = analyse_media(request.media_id, cancel, limits_, intents.scores_phrases());
  if (!facts) return PlanFailure{422, in_language(facts.error(), arabic)};
  // The editor's own probe of the file sets the timeline; a length the file
  // cannot have (which would also make the shot splitting run away) falls
  // back to what was measured here.
  double total_ms = facts->duration_ms;
  // Worked: measured 60000 ms and asked 60.5 s gives 60500, within the measured length plus 1000
  // ms, so it is used; asked 70 s falls back to 60000. With no measured length, up to 24 hours is
  // accepted.
  const double asked_ms = request.duration_sec * 1000;
  if (asked_ms > 0 && (facts->duration_ms <= 0 ? asked_ms <= 24 * 3600 * 1000.0 : asked_ms <= facts->duration_ms + 1000))
    total_ms = asked_ms;
  // The recognised words place cuts between words and find what the command
  // names; without them, the pauses do.
  // Captions of speech the recogniser does not know would be nonsense: they
  // are left out, and a plan that would be nothing but them is refused with
  // the reason. Sound that is no speech at all (music, tones) reads the same
  // way, and the rest of a plan asked for with it still comes.
  bool speech_not_understood = false;
  // Transcription runs only when the intents need words, there is sound and a transcriber is set;
  // words are kept only when the language evidence says the speech was understood.
  if (intents.needs_words() && facts->has_audio && transcriber_) {
    LanguageEvidence evidence;
    auto words = transcriber_->transcribe_file(request.media_id, cancel, &evidence);
    // The flag is raised only for captions of speech; quoted caption text does not depend on the
    // recogniser.
    if (words && !evidence.understood() && intents.captions && !intents.caption_text) speech_not_understood = true;
    if (words && evidence.understood()) {
      // The filler marks are read at the same index as each word and stored with it.
      const auto fillers = filler_marks(words.value());
      for (std::size_t i = 0; i < words->size(); ++i) {
        const Word& w = words.value()[i];
        facts->words.push_back({w.text, static_cast<double>(w.start_ms), static_cast<double>(w.end_ms), fillers[i]});
      }
    }
  }
  // A cancel during transcription is reported before any plan is built.
  if (cancel && cancel->load()) return PlanFailure{422, in_language(kCancelled, arabic)};
  const TypedPlan plan = build_typed_plan(intents, facts.value(), total_ms, margins_);
  // Refused only when captions were asked, none could be made, at most one keep exists and no
  // look, zoom, transition, pause removal or template was asked; a preset, a length, fast cuts or
  // shot cuts alone do not prevent the refusal.
  if (intents.captions && plan.captions.empty() && plan.keeps.size() <= 1 && !intents.look && !intents.zoom &&
      !intents.transition && !intents.remove_silences && !intents.template_id) {
    // Speech the recogniser did not understand gets the language refusal; otherwise the no-speech
    // message explains how to give the text.
    if (speech_not_understood) return PlanFailure{422, language_refusal(request.locale)};
    return PlanFailure{422, no_speech_to_caption(arabic)};
  }
  // In every other case the plan still comes, with a notice that the captions were left out and
  // why.
  if (intents.captions && !intents.caption_text && plan.captions.empty())
    notice = (arabic ? "لم تُضف الترجمة. " : "Captions were left out. ") +
             (speech_not_understood ? language_refusal(request.locale) : no_speech_to_caption(arabic));
  return answer(plan);
}

}  // namespace localcloud
