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
#include "spawn.hpp"
#include "transcriber.hpp"
#include "util.hpp"

namespace localcloud {

using nlohmann::json;

namespace {

// ---- reading the command -------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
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
std::string normalise(const std::string& text) {
  std::string out = " ";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    int len;
    if (b < 0x80) c = b, len = 1;
    else if ((b >> 5) == 0x6) c = b & 0x1F, len = 2;
    else if ((b >> 4) == 0xE) c = b & 0x0F, len = 3;
    else if ((b >> 3) == 0x1E) c = b & 0x07, len = 4;
    else { ++i; continue; }
    if (i + static_cast<std::size_t>(len) > text.size()) break;
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    // Arabic-Indic digits read as the digits they are.
    if (c >= 0x0660 && c <= 0x0669) c = '0' + (c - 0x0660);
    if (c >= 0x06F0 && c <= 0x06F9) c = '0' + (c - 0x06F0);
    if (c == 0x066B) c = '.';  // Arabic decimal separator
    if ((c >= 0x064B && c <= 0x0652) || c == 0x0640) continue;
    if (c == 0x0623 || c == 0x0625 || c == 0x0622 || c == 0x0671) c = 0x0627;
    if (c == 0x0649) c = 0x064A;
    if (c == 0x0629) c = 0x0647;
    // A colon stays only inside a ratio such as 9:16.
    const bool ratio_colon = c == ':' && !out.empty() && out.back() >= '0' && out.back() <= '9' && i < text.size() &&
                             text[i] >= '0' && text[i] <= '9';
    // A point stays only inside a number such as 1.5.
    const bool decimal_point = c == '.' && !out.empty() && out.back() >= '0' && out.back() <= '9' && i < text.size() &&
                               text[i] >= '0' && text[i] <= '9';
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ratio_colon || decimal_point || c == '&' ||
                      (c >= 0x0600 && c != 0x066B);
    if (c == 0x060C || c == 0x061B || c == 0x061F) c = ' ';  // Arabic comma, semicolon, question mark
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
  const std::string key = normalise(keyword);  // " word "
  const std::string bare = key.substr(1, key.size() - 2);
  if (bare.empty()) return std::nullopt;
  const bool latin = static_cast<unsigned char>(bare[0]) < 0x80;
  if (latin) {
    for (auto at = text.find(" " + bare); at != std::string::npos; at = text.find(" " + bare, at + 1)) {
      const std::string rest = text.substr(at + 1 + bare.size(), 3);
      if (rest.rfind(" ", 0) == 0 || rest.rfind("s ", 0) == 0 || rest.rfind("es ", 0) == 0) return at;
    }
    return std::nullopt;
  }
  static const std::set<std::string> kPrefixes = {"",   "و",   "ب",   "ل",   "ف",   "ك",   "ال",  "وال",
                                                  "بال", "فال", "كال", "لل",  "ولل", "وب",  "ول",  "وبال"};
  for (auto at = text.find(bare); at != std::string::npos; at = text.find(bare, at + 1)) {
    const auto word_start = text.rfind(' ', at) + 1;
    if (kPrefixes.count(text.substr(word_start, at - word_start))) return at;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_any(const std::string& text, std::initializer_list<const char*> keywords) {
  std::optional<std::size_t> best;
  for (const char* k : keywords)
    if (auto at = find_keyword(text, k); at && (!best || *at < *best)) best = at;
  return best;
}

bool has_any(const std::string& text, std::initializer_list<const char*> keywords) {
  return find_any(text, keywords).has_value();
}

struct TemplateRules {
  const char* id;
  const char* render_preset;
  double avg_shot_sec;
  double silence_gap_ms;
  double zoom_intensity;
  const char* caption_style;
  std::array<double, 8> energy;
};

constexpr std::array<TemplateRules, 4> kTemplates = {{
    {"story_vlog", "youtube_16_9", 4, 350, 1.35, "kinetic", {0.4, 0.55, 0.5, 0.7, 0.65, 0.85, 0.8, 1}},
    {"cinematic_trailer", "youtube_16_9", 2.8, 200, 1.2, "kinetic", {0.3, 0.4, 0.6, 0.55, 0.75, 0.7, 0.9, 1}},
    {"clean_short", "shorts_9_16", 5, 500, 1.1, "clean", {0.5, 0.5, 0.55, 0.5, 0.6, 0.55, 0.6, 0.55}},
    {"podcast_longform", "youtube_16_9", 8, 250, 1.05, "clean", {0.5, 0.55, 0.5, 0.55, 0.5, 0.55, 0.5, 0.55}},
}};

const TemplateRules* template_rules(const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& t : kTemplates)
    if (*id == t.id) return &t;
  return nullptr;
}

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
  static const std::regex number_unit(
      R"( (\d+(?:\.\d+)?) ?(seconds|second|secs|sec|s|ثانيه|ثواني|ثانيا|minutes|minute|mins|min|دقيقه|دقائق|دقايق) )");
  static const std::map<std::string, double> kWords = {
      {"one", 1},      {"two", 2},        {"three", 3},      {"five", 5},      {"ten", 10},        {"fifteen", 15},
      {"twenty", 20},  {"thirty", 30},    {"forty", 40},     {"forty five", 45}, {"fifty", 50},    {"sixty", 60},
      {"ninety", 90},  {"عشر", 10},       {"عشره", 10},      {"خمس عشره", 15}, {"عشرين", 20},     {"ثلاثين", 30},
      {"اربعين", 40},  {"خمسين", 50},     {"ستين", 60},      {"تسعين", 90},    {"خمس", 5},        {"ثلاث", 3}};
  auto is_minutes = [](const std::string& unit) {
    return unit.rfind("min", 0) == 0 || unit == "دقيقه" || unit == "دقائق" || unit == "دقايق";
  };
  auto in_range = [](double seconds) -> std::optional<double> {
    if (seconds >= 1 && seconds <= 4 * 3600) return seconds;
    return std::nullopt;
  };
  // "pauses longer than 2 seconds" or "a zoom every 5 seconds" is no output length.
  static const std::set<std::string> kNotALength = {"than", "over", "under", "every", "each", "after", "before",
                                                    "of", "من", "كل", "بعد", "قبل", "اكثر", "اقل", "اطول"};
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number_unit); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position(0));
    const auto word_start = at == 0 ? 0 : text.rfind(' ', at - 1) + 1;
    if (at > 0 && kNotALength.count(text.substr(word_start, at - word_start))) continue;
    // A number too long for a double is no length anyone asked for.
    const auto value = read_number((*it)[1].str());
    if (!value) return std::nullopt;
    return in_range(is_minutes((*it)[2].str()) ? *value * 60 : *value);
  }
  // Number words before the unit (one at most two words long).
  for (const auto& [word, value] : kWords) {
    for (const char* unit : {" second", " seconds", " minute", " minutes", " ثانيه", " ثواني", " دقيقه", " دقائق"}) {
      if (text.find(" " + word + unit + " ") != std::string::npos)
        return in_range(is_minutes(std::string(unit).substr(1)) ? value * 60 : value);
    }
  }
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

// ---- building the plan ----------------------------------------------------

double energy_at(const TemplateRules* rules, double position) {
  if (!rules) return 1;
  const auto& e = rules->energy;
  const double peak = *std::max_element(e.begin(), e.end());
  const auto index = std::min<std::size_t>(7, static_cast<std::size_t>(std::max(0.0, position) * 8));
  return e[index] / peak;
}

// Whole milliseconds travel as JSON integers.
json ms(double value) {
  const double whole = std::round(value);
  if (whole == value && std::abs(whole) < 9e15) return static_cast<std::int64_t>(whole);
  return value;
}

json media_range(const std::string& media_id, double start, double end) {
  return {{"mediaAssetId", media_id}, {"startMs", ms(start)}, {"endMs", ms(end)}};
}

double round2(double v) { return std::round(v * 100) / 100; }

}  // namespace

bool Intents::any() const {
  return template_id || remove_silences || fast_cuts || shot_cuts || zoom || look || captions || transition ||
         render_preset || target_seconds;
}

Intents read_intents(const std::string& command) {
  const std::string text = normalise(command);
  Intents in;

  if (has_any(text, {"story vlog", "vlog", "فلوق", "فلوج", "فلوغ", "فلوك"})) in.template_id = "story_vlog";
  else if (has_any(text, {"trailer", "تريلر", "تريلير"})) in.template_id = "cinematic_trailer";
  else if (has_any(text, {"explainer", "توضيحي"})) in.template_id = "clean_short";
  else if (has_any(text, {"podcast", "بودكاست", "بودكاس"})) in.template_id = "podcast_longform";

  in.remove_silences = has_any(text, {"silence", "silent", "pause", "dead air", "gap", "jump cut", "jumpcut", "tight",
                                      "pacing", "paced", "pace", "tightly", "tighter", "صمت", "سكوت", "فراغ", "توقف", "ايقاع", "قطعات"});
  in.fast_cuts = has_any(text, {"fast", "rhythm", "rhythmic", "quick", "rapid", "snappy", "jump cut", "jumpcut", "سريع", "ايقاعي",
                                "متسارع", "متلاحق"});
  in.shot_cuts = has_any(text, {"scene", "shot", "reveal", "مشهد", "مشاهد", "كشوف", "كشف"});

  in.zoom = has_any(text, {"zoom", "zoomed", "zooming", "punch in", "punch-in", "punchin", "reaction", "push in", "close up", "closeup",
                           "reveal", "زوم", "تقريب", "ردود", "رده فعل", "ردات", "كشوف"});
  in.sparse_zoom = has_any(text, {"minimal zoom", "subtle", "slight", "gentle", "light zoom", "تقريب بسيط",
                                  "زوم بسيط", "زوم خفيف", "تقريب خفيف", "خفيف"});
  if (in.sparse_zoom) in.zoom_intensity = 1.1;
  else if (has_any(text, {"punchy", "strong", "heavy zoom", "big zoom", "dramatic", "قوي", "مفاجئ", "كبير"}))
    in.zoom_intensity = 1.35;

  // The look named first in the command wins.
  const std::vector<std::pair<const char*, std::optional<std::size_t>>> looks = {
      {"noir", find_any(text, {"noir", "black and white", "black & white", "b&w", "b & w", "monochrome", "grayscale",
                               "greyscale", "ابيض واسود", "ابيض و اسود", "الابيض والاسود", "نوار"})},
      {"cinematic", find_any(text, {"cinematic", "film look", "filmic", "movie look", "سينمائي"})},
      {"vintage", find_any(text, {"vintage", "retro", "old film", "nostalgic", "كلاسيكي", "قديم", "ريترو"})},
      {"warm", find_any(text, {"warm", "warmer", "golden", "دافئ", "دافي"})},
      {"cool", find_any(text, {"cool look", "cool tone", "cool grade", "cool color", "cool colour", "cold", "bluish",
                               "بارد"})},
      {"vibrant", find_any(text, {"vibrant", "vivid", "saturated", "colorful", "colourful", "punchy color",
                                  "نابض", "حيوي", "زاهي"})},
  };
  std::optional<std::size_t> first_look;
  for (const auto& [name, at] : looks)
    if (at && (!first_look || *at < *first_look)) first_look = at, in.look = name;
  // "cool" alone is a look only when it is not the slang for good.
  if (!in.look && has_any(text, {"cool"}) && has_any(text, {"grade", "look", "tone", "color", "colour", "تدرج", "الوان"}))
    in.look = "cool";

  in.captions = has_any(text, {"caption", "subtitle", "subs ", "text on screen", "on-screen text", "ترجمه", "كابشن",
                               "نصوص", "عنوان فرعي"});
  if (has_any(text, {"glass", "زجاج"})) in.caption_style = "glass_liquid";
  else if (has_any(text, {"kinetic", "animated", "dynamic caption", "bouncy", "متحرك"})) in.caption_style = "kinetic";
  else if (has_any(text, {"clean caption", "legible", "readable", "simple caption", "clean subtitle", "واضحه",
                          "مقروءه", "نظيفه"}))
    in.caption_style = "clean";
  if (in.captions) in.caption_text = quoted_text(command);

  if (has_any(text, {"wipe", "wiping", "مسح"})) in.transition = "wipe";
  else if (has_any(text, {"slide", "sliding", "انزلاق"})) in.transition = "slide";
  else if (has_any(text, {"crossfade", "cross fade", "cross-fade", "dissolve", "fade", "fading", "transition", "تلاشي",
                          "انتقال", "تداخل"}))
    in.transition = "crossfade";

  if (has_any(text, {"tiktok", "tik tok", "تيك توك", "تيكتوك"})) in.render_preset = "tiktok_9_16";
  else if (has_any(text, {"shorts", "short", "vertical", "reel", "9:16", "portrait", "شورت", "ريلز", "ريل", "راسي",
                          "عمودي"}))
    in.render_preset = "shorts_9_16";
  else if (has_any(text, {"youtube", "16:9", "landscape", "horizontal", "يوتيوب", "افقي"}))
    in.render_preset = "youtube_16_9";

  in.target_seconds = requested_seconds(text);
  in.best_moment = has_any(text, {"best moment", "best moments", "best part", "best bit", "highlight", "key moment",
                                  "peak", "climax", "loudest", "most exciting", "افضل لحظه", "اهم لحظه", "ذروه",
                                  "اقوى لحظه", "اللحظه الافضل", "افضل جزء", "ابرز لحظه"});
  return in;
}

namespace {

// Why a step is in the plan, in both languages.
enum class Why {
  pause_removed, scene_change, fast_cut, shot_opening, whole_clip, kept_speech, loudest_moment, best_moment,
  zoom_rhythm, look, caption_speech, caption_quoted, transition
};

std::string reason_text(Why why, bool arabic) {
  switch (why) {
    case Why::pause_removed: return arabic ? "حُذف التوقف" : "pause removed";
    case Why::scene_change: return arabic ? "تغيّر المشهد" : "scene change";
    case Why::fast_cut: return arabic ? "قطع سريع" : "fast cut";
    case Why::shot_opening: return arabic ? "بداية اللقطة" : "opening of the shot";
    case Why::whole_clip: return arabic ? "المقطع كاملًا" : "whole clip";
    case Why::kept_speech: return arabic ? "كلام" : "speech";
    case Why::loudest_moment: return arabic ? "أعلى لحظة صوتًا" : "loudest moment";
    case Why::best_moment: return arabic ? "أفضل لحظة" : "best-scoring moment";
    case Why::zoom_rhythm: return arabic ? "تقريب للإيقاع" : "zoom for rhythm";
    case Why::look: return arabic ? "مظهر لوني مطلوب" : "requested colour look";
    case Why::caption_speech: return arabic ? "الكلام المنطوق" : "spoken words";
    case Why::caption_quoted: return arabic ? "نص الترجمة المطلوب" : "your caption text";
    case Why::transition: return arabic ? "انتقال بين القطعات" : "transition between cuts";
  }
  return {};
}

struct Keep {
  double start;
  double end;
  Why why;
  double score = 0;
};

// How loud a stretch of the source is, 0 (quietest second) to 1 (loudest).
class Loudness {
 public:
  explicit Loudness(const std::vector<double>& per_second) : levels_(per_second) {
    for (double db : levels_) {
      if (db < -90) continue;
      low_ = std::min(low_, db);
      high_ = std::max(high_, db);
    }
  }
  double of(double start_ms, double end_ms) const {
    if (levels_.empty() || high_ <= low_) return 0;
    const auto first = static_cast<std::size_t>(std::max(0.0, start_ms / 1000));
    const auto last = std::min(levels_.size(), static_cast<std::size_t>(std::ceil(end_ms / 1000)));
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = first; i < last; ++i, ++n) sum += std::clamp((levels_[i] - low_) / (high_ - low_), 0.0, 1.0);
    return n ? sum / static_cast<double>(n) : 0;
  }
  // The loudest second, or nothing without sound.
  std::optional<std::size_t> loudest_second() const {
    if (levels_.empty() || high_ <= low_) return std::nullopt;
    return static_cast<std::size_t>(std::max_element(levels_.begin(), levels_.end()) - levels_.begin());
  }

 private:
  const std::vector<double>& levels_;
  double low_ = 0;
  double high_ = -200;
};

double speech_share(const MediaFacts& facts, double start, double end) {
  if (!facts.has_audio || end <= start) return 0;
  double silent = 0;
  for (const auto& s : facts.silences) silent += std::max(0.0, std::min(end, s.end_ms) - std::max(start, s.start_ms));
  return 1 - std::min(1.0, silent / (end - start));
}

bool starts_at_scene_change(const MediaFacts& facts, double at) {
  return std::any_of(facts.scene_changes.begin(), facts.scene_changes.end(),
                     [&](double c) { return std::abs(c - at) <= 300; });
}

// Picks the best-scoring moments of the keeps, `target_ms` of them in all,
// in source order. Moments are pieces of a few seconds, split at shot
// changes; loud sound, speech and the start of a shot score.
std::vector<Keep> best_moments(const std::vector<Keep>& keeps, const MediaFacts& facts, double target_ms) {
  double available = 0;
  for (const auto& k : keeps) available += k.end - k.start;
  if (available <= target_ms) return keeps;
  const double piece_ms = std::clamp(target_ms / 4, 2000.0, 6000.0);
  const Loudness loudness(facts.loudness_db);
  std::vector<Keep> pieces;
  for (const auto& k : keeps) {
    std::vector<double> cuts = {k.start};
    for (double c : facts.scene_changes)
      if (c - cuts.back() >= 500 && k.end - c >= 500) cuts.push_back(std::round(c));
    cuts.push_back(k.end);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      const double length = cuts[i + 1] - cuts[i];
      const auto n = std::max(1, static_cast<int>(std::round(length / piece_ms)));
      for (int j = 0; j < n; ++j) {
        const double a = std::round(cuts[i] + length * j / n);
        const double b = j + 1 == n ? cuts[i + 1] : std::round(cuts[i] + length * (j + 1) / n);
        const double loud = loudness.of(a, b);
        const bool shot = j == 0 && starts_at_scene_change(facts, a);
        const double speech = speech_share(facts, a, b);
        Keep piece{a, b, Why::best_moment, 0.6 * loud + 0.3 * speech + (shot ? 0.3 : 0)};
        if (shot) piece.why = Why::scene_change;
        else if (loud >= 0.85) piece.why = Why::loudest_moment;
        else if (speech >= 0.8 && facts.has_audio) piece.why = Why::kept_speech;
        pieces.push_back(piece);
      }
    }
  }
  std::vector<std::size_t> order(pieces.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return pieces[x].score > pieces[y].score; });
  std::vector<Keep> chosen;
  double total = 0;
  for (std::size_t index : order) {
    if (target_ms - total < 100) break;
    Keep piece = pieces[index];
    // The last moment is shortened so the output is exactly as long as asked.
    if (total + (piece.end - piece.start) > target_ms) piece.end = piece.start + (target_ms - total);
    total += piece.end - piece.start;
    chosen.push_back(piece);
  }
  std::sort(chosen.begin(), chosen.end(), [](const Keep& x, const Keep& y) { return x.start < y.start; });
  // Neighbouring moments play as one stretch; it keeps the reason of its best part.
  std::vector<Keep> merged;
  for (const auto& piece : chosen) {
    if (!merged.empty() && std::abs(merged.back().end - piece.start) < 1) {
      if (piece.score > merged.back().score) merged.back().why = piece.why, merged.back().score = piece.score;
      merged.back().end = piece.end;
    } else {
      merged.push_back(piece);
    }
  }
  return merged;
}

}  // namespace

json build_plan_body(const Intents& intents, const MediaFacts& facts, const std::string& media_id, double total_ms,
                     const std::string& locale) {
  const bool arabic = locale == "ar";
  auto reason = [&](Why why) { return reason_text(why, arabic); };
  const TemplateRules* rules = template_rules(intents.template_id);
  total_ms = std::round(total_ms);

  // 1. Keep ranges: the speech, with pauses of at least the gap taken out.
  std::vector<Keep> keeps;
  const bool tighten = intents.remove_silences || (rules != nullptr);
  if (tighten && facts.has_audio) {
    const double gap = rules ? rules->silence_gap_ms : 400;
    const double breath = std::min(80.0, gap / 4);  // leave a breath either side of a cut
    double cursor = 0;
    for (const auto& s : facts.silences) {
      if (s.end_ms - s.start_ms < gap) continue;
      const double cut_start = s.start_ms <= 0 ? 0 : std::round(s.start_ms + breath);
      const double cut_end = s.end_ms >= total_ms ? total_ms : std::round(s.end_ms - breath);
      if (cut_start > cursor) keeps.push_back({cursor, std::min(cut_start, total_ms), Why::pause_removed});
      cursor = std::max(cursor, cut_end);
    }
    if (cursor < total_ms) keeps.push_back({cursor, total_ms, Why::pause_removed});
    std::erase_if(keeps, [](const Keep& r) { return r.end - r.start < 150; });
    // One keep over the whole file removed nothing.
    if (keeps.size() == 1 && keeps[0].start <= 0 && keeps[0].end >= total_ms) keeps[0].why = Why::whole_clip;
  }
  if (keeps.empty() && total_ms > 0) keeps.push_back({0, total_ms, Why::whole_clip});

  // 2. Shot changes become cut points.
  if (intents.shot_cuts || intents.fast_cuts) {
    std::vector<Keep> split;
    for (const auto& k : keeps) {
      Keep piece = k;
      for (double at : facts.scene_changes) {
        at = std::round(at);
        if (at - piece.start >= 300 && k.end - at >= 300) {
          piece.end = at;
          split.push_back(piece);
          piece = Keep{at, k.end, Why::scene_change};
        }
      }
      split.push_back(piece);
    }
    keeps = split;
  }

  // 3. Shot length: a trailer keeps the opening of each shot, shorter as the
  // energy rises; other fast edits cut long shots into even pieces.
  const bool trailer = intents.template_id == std::optional<std::string>("cinematic_trailer");
  if (intents.fast_cuts || trailer) {
    const double shot = (rules ? rules->avg_shot_sec : 3.0) * 1000;
    std::vector<Keep> shaped;
    double out_pos = 0;
    double kept_total = 0;
    for (const auto& k : keeps) kept_total += k.end - k.start;
    for (const auto& k : keeps) {
      const double length = k.end - k.start;
      if (trailer) {
        const double limit = std::round(shot * (1.3 - 0.6 * energy_at(rules, kept_total > 0 ? out_pos / kept_total : 0)));
        shaped.push_back({k.start, std::min(k.end, k.start + limit), Why::shot_opening});
      } else if (length > shot * 1.5) {
        const auto pieces = static_cast<int>(std::ceil(length / shot));
        for (int i = 0; i < pieces; ++i)
          shaped.push_back({std::round(k.start + length * i / pieces),
                            i + 1 == pieces ? k.end : std::round(k.start + length * (i + 1) / pieces),
                            i == 0 ? k.why : Why::fast_cut});
      } else {
        shaped.push_back(k);
      }
      out_pos += length;
    }
    keeps = shaped;
  }

  // 4. A requested length: the best-scoring moments, that long in all.
  if (intents.target_seconds) keeps = best_moments(keeps, facts, std::round(*intents.target_seconds * 1000));

  json steps = json::array();
  for (const auto& k : keeps)
    steps.push_back({{"type", "keep"}, {"range", media_range(media_id, k.start, k.end)}, {"reason", reason(k.why)}});

  // Output positions of the keeps, laid back to back as the editor lays them.
  std::vector<double> out_end;
  double running = 0;
  for (const auto& k : keeps) out_end.push_back(running += k.end - k.start);

  // 5. Zooms: on the best moment when asked for it, else alternate segments
  // (every fourth when asked to be sparse), with the strength following the
  // template's energy curve.
  if (intents.zoom) {
    const double base = rules ? rules->zoom_intensity : intents.zoom_intensity.value_or(1.2);
    const Loudness loudness(facts.loudness_db);
    const auto loudest = loudness.loudest_second();
    if (intents.best_moment && !keeps.empty()) {
      // A few seconds around the loudest kept second (the start of the
      // busiest shot when there is no sound).
      std::optional<double> centre;
      Why why = Why::loudest_moment;
      if (loudest) {
        double best = -1;
        for (const auto& k : keeps)
          for (double t = std::floor(k.start / 1000); t * 1000 < k.end; t += 1) {
            const double level = loudness.of(std::max(k.start, t * 1000), std::min(k.end, t * 1000 + 1000));
            if (level > best) best = level, centre = std::clamp(t * 1000 + 500, k.start, k.end);
          }
      }
      if (!centre) {
        for (double c : facts.scene_changes)
          for (const auto& k : keeps)
            if (!centre && c >= k.start && c < k.end) centre = c + 1500, why = Why::scene_change;
      }
      if (!centre) centre = keeps[keeps.size() / 2].start + (keeps[keeps.size() / 2].end - keeps[keeps.size() / 2].start) / 2, why = Why::best_moment;
      const auto host = std::find_if(keeps.begin(), keeps.end(), [&](const Keep& k) { return *centre >= k.start && *centre <= k.end; });
      const Keep& k = host == keeps.end() ? keeps.front() : *host;
      const double start = std::round(std::max(k.start, *centre - 1500));
      const double end = std::round(std::min(k.end, start + 3000));
      steps.push_back({{"type", "zoom"},
                       {"range", media_range(media_id, start, end)},
                       {"intensity", std::clamp(round2(base), 1.01, 3.0)},
                       {"reason", reason(why)}});
    } else {
      const std::size_t every = intents.sparse_zoom ? 4 : 2;
      for (std::size_t i = 0; i < keeps.size(); ++i) {
        if (keeps.size() > 1 && i % every != 1) continue;
        const double position = running > 0 ? (out_end[i] - (keeps[i].end - keeps[i].start)) / running : 0;
        const double intensity = std::clamp(round2(1 + (base - 1) * energy_at(rules, position)), 1.01, 3.0);
        steps.push_back({{"type", "zoom"},
                         {"range", media_range(media_id, keeps[i].start, keeps[i].end)},
                         {"intensity", intensity},
                         {"reason", reason(Why::zoom_rhythm)}});
      }
    }
  }

  // 6. One look over the whole source.
  if (intents.look && total_ms > 0)
    steps.push_back({{"type", "grade"},
                     {"range", media_range(media_id, 0, total_ms)},
                     {"lut", *intents.look},
                     {"reason", reason(Why::look)}});

  // 7. Captions: quoted text over the first segment, else the recognised
  // speech, a few words a cue, each cue inside one kept stretch.
  if (intents.captions && !keeps.empty()) {
    const std::string style = intents.caption_style.value_or(rules ? rules->caption_style : "clean");
    if (intents.caption_text) {
      steps.push_back({{"type", "caption"},
                       {"range", media_range(media_id, keeps[0].start, keeps[0].end)},
                       {"style", style},
                       {"text", *intents.caption_text},
                       {"reason", reason(Why::caption_quoted)}});
    } else {
      for (const auto& k : keeps) {
        std::vector<const CaptionWord*> line;
        auto flush = [&] {
          if (line.empty()) return;
          std::string text;
          for (const auto* w : line) text += (text.empty() ? "" : " ") + w->text;
          steps.push_back({{"type", "caption"},
                           {"range", media_range(media_id, line.front()->start_ms, std::min(k.end, line.back()->end_ms))},
                           {"style", style},
                           {"text", text},
                           {"reason", reason(Why::caption_speech)}});
          line.clear();
        };
        for (const auto& w : facts.words) {
          if (w.start_ms < k.start || w.start_ms >= k.end) continue;
          if (!line.empty() && (line.size() >= 5 || w.end_ms - line.front()->start_ms > 2500 ||
                                w.start_ms - line.back()->end_ms > 600))
            flush();
          line.push_back(&w);
        }
        flush();
      }
    }
  }

  // 8. Transitions exactly at the output boundaries, shorter than the
  // stretches on either side.
  if (intents.transition) {
    for (std::size_t b = 0; b + 1 < keeps.size(); ++b) {
      const double shorter = std::min(keeps[b].end - keeps[b].start, keeps[b + 1].end - keeps[b + 1].start);
      const double duration = std::max(1.0, std::min(400.0, std::floor(shorter * 0.4)));
      steps.push_back({{"type", "transition"}, {"atMs", ms(out_end[b])}, {"kind", *intents.transition},
                       {"durationMs", ms(duration)}, {"reason", reason(Why::transition)}});
    }
  }

  const std::string preset = intents.render_preset.value_or(rules ? rules->render_preset : "youtube_16_9");
  return {{"steps", steps}, {"renderPreset", preset}};
}

void parse_analysis_log(const std::string& log, MediaFacts& facts) {
  // Only "key=value" lines of the keys asked for count; frame headers
  // ("frame:3 pts:24000 pts_time:3") give the time of what follows.
  bool open = false;
  double open_start = 0;
  double frame_time = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    const std::string_view line(log.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("frame:", 0) == 0) {
      const auto at = line.find(" pts_time:");
      const auto time = at == std::string_view::npos ? std::nullopt : read_number(line.substr(at + 10));
      frame_time = time && std::isfinite(*time) ? *time : frame_time;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const auto value = read_number(line.substr(equals + 1));
    if (key == "lavfi.astats.Overall.RMS_level") {
      // One figure a second of sound; silence reads "-inf".
      facts.loudness_db.push_back(value && std::isfinite(*value) ? *value : -120.0);
    }
    if (!value || !std::isfinite(*value)) continue;
    if (key == "lavfi.silence_start") {
      open_start = std::max(0.0, *value * 1000);
      open = true;
    } else if (key == "lavfi.silence_end") {
      facts.silences.push_back({open ? open_start : 0, *value * 1000});
      open = false;
    } else if (key == "lavfi.scene_score") {
      facts.scene_changes.push_back(frame_time * 1000);
    }
  }
  // A pause still open at the end lasts to the end of the file.
  if (open && facts.duration_ms > open_start) facts.silences.push_back({open_start, facts.duration_ms});
}

namespace {
constexpr const char* kUnreadable = "The media file could not be opened, or it is not a media file.";
constexpr const char* kNoStreams = "The media file has neither sound nor picture.";
constexpr const char* kTooSlow = "The media file took too long to analyse.";
constexpr const char* kCancelled = "The analysis was cancelled.";
constexpr const char* kNotAnalysed = "The media file could not be analysed.";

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
                                 const AnalysisLimits& limits) {
  // Only a regular file: a pipe or a device could keep FFmpeg waiting for
  // ever, and every refusal reads the same, so nothing is told about other
  // paths on this machine.
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kUnreadable);
  // "file:" keeps FFmpeg from reading the path as another protocol or an option.
  const std::string input = "file:" + path;
  ProcessLimits probing;
  probing.cancel = cancel;
  probing.time_limit = limits.probe;
  auto probe = run_process({ffprobe_program(), "-v", "error", "-show_entries", "format=duration:stream=codec_type",
                            "-of", "json", input},
                           {}, probing);
  if (!probe) return fail(kNotAnalysed);
  if (probe->cancelled) return fail(kCancelled);
  if (probe->timed_out) return fail(kTooSlow);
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
  pass.time_limit = limits.pass_base + std::chrono::milliseconds(static_cast<long long>(
                                           std::min(media_seconds, 48 * 3600.0) * limits.pass_per_media_second * 1000));
  std::string log;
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
  if (facts.has_video) {
    auto video = run_pass({"-map", "0:v:0", "-vf",
                           "scale=160:-2," + quarlo::scene_change_select() + ",metadata=print:key=lavfi.scene_score:file=-"});
    if (!video) return fail(video.error());
  }
  if (facts.has_audio) {
    // Loudness of each second, and the pauses.
    auto audio = run_pass({"-map", "0:a:0", "-af",
                           "aresample=8000,asetnsamples=n=8000:p=0,"
                           "astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level,"
                           "silencedetect=noise=-35dB:d=0.15,"
                           "ametadata=print:file=-"});
    if (!audio) return fail(audio.error());
  }
  parse_analysis_log(log, facts);
  return facts;
}

std::variant<json, PlanFailure> Planner::plan(const PlanRequest& request, const std::atomic<bool>* cancel) const {
  const bool arabic = request.locale == "ar";
  const Intents intents = read_intents(request.command);
  if (!intents.any())
    return PlanFailure{422, arabic ? "تعذّر فهم الأمر. جرّب كلمات مثل: إزالة الصمت، زوم، سينمائي، ترجمة، تلاشي، شورتس."
                                   : "The command could not be understood. Try words like \"remove silences\", "
                                     "\"zoom\", \"cinematic look\", \"captions\", \"crossfade\" or \"shorts\"."};
  auto facts = analyse_media(request.media_id, cancel, limits_);
  if (!facts) return PlanFailure{422, in_language(facts.error(), arabic)};
  // The editor's own probe of the file sets the timeline; a length the file
  // cannot have (which would also make the shot splitting run away) falls
  // back to what was measured here.
  double total_ms = facts->duration_ms;
  const double asked_ms = request.duration_sec * 1000;
  if (asked_ms > 0 && (facts->duration_ms <= 0 ? asked_ms <= 24 * 3600 * 1000.0 : asked_ms <= facts->duration_ms + 1000))
    total_ms = asked_ms;
  if (intents.captions && !intents.caption_text && facts->has_audio && transcriber_) {
    auto words = transcriber_->transcribe_file(request.media_id, cancel);
    if (words)
      for (const auto& w : words.value())
        facts->words.push_back({w.text, static_cast<double>(w.start_ms), static_cast<double>(w.end_ms)});
  }
  if (cancel && cancel->load()) return PlanFailure{422, in_language(kCancelled, arabic)};
  json body = build_plan_body(intents, facts.value(), request.media_id, total_ms, request.locale);
  const bool has_captions = std::any_of(body["steps"].begin(), body["steps"].end(),
                                        [](const json& s) { return s["type"] == "caption"; });
  if (intents.captions && !has_captions && body["steps"].size() <= 1 && !intents.look && !intents.zoom &&
      !intents.transition && !intents.remove_silences && !intents.template_id)
    return PlanFailure{422, arabic ? "لم يُعثر على كلام لترجمته؛ ضع نص الترجمة بين علامتي تنصيص في الأمر."
                                   : "No speech was found to caption; put the caption text in quotes in the command."};
  return json{{"id", new_uuid()},
              {"projectId", request.project_id.value_or("desktop")},
              {"versionId", new_uuid()},
              {"parentVersionId", nullptr},
              {"steps", body["steps"]},
              {"renderPreset", body["renderPreset"]},
              {"createdAt", now_iso8601()},
              {"modelUsed", kPlannerModel}};
}

}  // namespace localcloud
