#include "planner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>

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
    if ((c >= 0x064B && c <= 0x0652) || c == 0x0640) continue;
    if (c == 0x0623 || c == 0x0625 || c == 0x0622 || c == 0x0671) c = 0x0627;
    if (c == 0x0649) c = 0x064A;
    if (c == 0x0629) c = 0x0647;
    // A colon stays only inside a ratio such as 9:16.
    const bool ratio_colon = c == ':' && !out.empty() && out.back() >= '0' && out.back() <= '9' && i < text.size() &&
                             text[i] >= '0' && text[i] <= '9';
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ratio_colon || c == '&' || c >= 0x0600;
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

// ---- building the plan ----------------------------------------------------

struct Range {
  double start;
  double end;
};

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
         render_preset;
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
  return in;
}

json build_plan_body(const Intents& intents, const MediaFacts& facts, const std::string& media_id, double total_ms) {
  const TemplateRules* rules = template_rules(intents.template_id);
  total_ms = std::round(total_ms);

  // 1. Keep ranges: the speech, with pauses of at least the gap taken out.
  std::vector<Range> keeps;
  const bool tighten = intents.remove_silences || (rules != nullptr);
  if (tighten && facts.has_audio) {
    const double gap = rules ? rules->silence_gap_ms : 400;
    const double breath = std::min(80.0, gap / 4);  // leave a breath either side of a cut
    double cursor = 0;
    for (const auto& s : facts.silences) {
      if (s.end_ms - s.start_ms < gap) continue;
      const double cut_start = s.start_ms <= 0 ? 0 : std::round(s.start_ms + breath);
      const double cut_end = s.end_ms >= total_ms ? total_ms : std::round(s.end_ms - breath);
      if (cut_start > cursor) keeps.push_back({cursor, std::min(cut_start, total_ms)});
      cursor = std::max(cursor, cut_end);
    }
    if (cursor < total_ms) keeps.push_back({cursor, total_ms});
    std::erase_if(keeps, [](const Range& r) { return r.end - r.start < 150; });
  }
  if (keeps.empty() && total_ms > 0) keeps.push_back({0, total_ms});

  // 2. Shot changes become cut points.
  if (intents.shot_cuts || intents.fast_cuts) {
    std::vector<Range> split;
    for (const auto& k : keeps) {
      double start = k.start;
      for (double at : facts.scene_changes) {
        at = std::round(at);
        if (at - start >= 300 && k.end - at >= 300) {
          split.push_back({start, at});
          start = at;
        }
      }
      split.push_back({start, k.end});
    }
    keeps = split;
  }

  // 3. Shot length: a trailer keeps the opening of each shot, shorter as the
  // energy rises; other fast edits cut long shots into even pieces.
  const bool trailer = intents.template_id == std::optional<std::string>("cinematic_trailer");
  if (intents.fast_cuts || trailer) {
    const double shot = (rules ? rules->avg_shot_sec : 3.0) * 1000;
    std::vector<Range> shaped;
    double out_pos = 0;
    double kept_total = 0;
    for (const auto& k : keeps) kept_total += k.end - k.start;
    for (const auto& k : keeps) {
      const double length = k.end - k.start;
      if (trailer) {
        const double limit = std::round(shot * (1.3 - 0.6 * energy_at(rules, kept_total > 0 ? out_pos / kept_total : 0)));
        shaped.push_back({k.start, std::min(k.end, k.start + limit)});
      } else if (length > shot * 1.5) {
        const auto pieces = static_cast<int>(std::ceil(length / shot));
        for (int i = 0; i < pieces; ++i)
          shaped.push_back({std::round(k.start + length * i / pieces),
                            i + 1 == pieces ? k.end : std::round(k.start + length * (i + 1) / pieces)});
      } else {
        shaped.push_back(k);
      }
      out_pos += length;
    }
    keeps = shaped;
  }

  json steps = json::array();
  for (const auto& k : keeps) steps.push_back({{"type", "keep"}, {"range", media_range(media_id, k.start, k.end)}});

  // Output positions of the keeps, laid back to back as the editor lays them.
  std::vector<double> out_end;
  double running = 0;
  for (const auto& k : keeps) out_end.push_back(running += k.end - k.start);

  // 4. Zooms: alternate segments (every fourth when asked to be sparse), with
  // the strength following the template's energy curve.
  if (intents.zoom) {
    const double base = rules ? rules->zoom_intensity : intents.zoom_intensity.value_or(1.2);
    const std::size_t every = intents.sparse_zoom ? 4 : 2;
    for (std::size_t i = 0; i < keeps.size(); ++i) {
      if (keeps.size() > 1 && i % every != 1) continue;
      const double position = running > 0 ? (out_end[i] - (keeps[i].end - keeps[i].start)) / running : 0;
      const double intensity = std::clamp(round2(1 + (base - 1) * energy_at(rules, position)), 1.01, 3.0);
      steps.push_back({{"type", "zoom"},
                       {"range", media_range(media_id, keeps[i].start, keeps[i].end)},
                       {"intensity", intensity}});
    }
  }

  // 5. One look over the whole source.
  if (intents.look && total_ms > 0)
    steps.push_back({{"type", "grade"}, {"range", media_range(media_id, 0, total_ms)}, {"lut", *intents.look}});

  // 6. Captions: quoted text over the first segment, else the recognised
  // speech, a few words a cue, each cue inside one kept stretch.
  if (intents.captions && !keeps.empty()) {
    const std::string style = intents.caption_style.value_or(rules ? rules->caption_style : "clean");
    if (intents.caption_text) {
      steps.push_back({{"type", "caption"},
                       {"range", media_range(media_id, keeps[0].start, keeps[0].end)},
                       {"style", style},
                       {"text", *intents.caption_text}});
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
                           {"text", text}});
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

  // 7. Transitions exactly at the output boundaries, shorter than the
  // stretches on either side.
  if (intents.transition) {
    for (std::size_t b = 0; b + 1 < keeps.size(); ++b) {
      const double shorter = std::min(keeps[b].end - keeps[b].start, keeps[b + 1].end - keeps[b + 1].start);
      const double duration = std::max(1.0, std::min(400.0, std::floor(shorter * 0.4)));
      steps.push_back({{"type", "transition"}, {"atMs", ms(out_end[b])}, {"kind", *intents.transition},
                       {"durationMs", ms(duration)}});
    }
  }

  const std::string preset = intents.render_preset.value_or(rules ? rules->render_preset : "youtube_16_9");
  return {{"steps", steps}, {"renderPreset", preset}};
}

void parse_analysis_log(const std::string& log, MediaFacts& facts) {
  static const std::regex silence_start(R"(silence_start: (-?[0-9.]+))");
  static const std::regex silence_end(R"(silence_end: (-?[0-9.]+))");
  static const std::regex scene(R"(Parsed_showinfo.*pts_time:\s*(-?[0-9.]+))");
  bool open = false;
  double open_start = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    const std::string line = log.substr(pos, eol - pos);
    pos = eol + 1;
    std::smatch m;
    if (std::regex_search(line, m, silence_start)) {
      open_start = std::max(0.0, std::stod(m[1].str()) * 1000);
      open = true;
    } else if (std::regex_search(line, m, silence_end)) {
      facts.silences.push_back({open ? open_start : 0, std::stod(m[1].str()) * 1000});
      open = false;
    } else if (std::regex_search(line, m, scene)) {
      facts.scene_changes.push_back(std::stod(m[1].str()) * 1000);
    }
  }
  // A pause still open at the end lasts to the end of the file.
  if (open && facts.duration_ms > open_start) facts.silences.push_back({open_start, facts.duration_ms});
}

Result<MediaFacts> analyse_media(const std::string& path) {
  // "file:" keeps FFmpeg from reading the path as another protocol or an option.
  const std::string input = "file:" + path;
  auto probe = run_process({ffprobe_program(), "-v", "error", "-show_entries", "format=duration:stream=codec_type",
                            "-of", "json", input});
  if (!probe) return fail(probe.error());
  const json info = json::parse(probe->out, nullptr, false);
  if (probe->exit_code != 0 || !info.is_object()) {
    std::string why = probe->err.substr(0, probe->err.find('\n'));
    return fail("The media file could not be read" + (why.empty() ? std::string(".") : ": " + why));
  }
  MediaFacts facts;
  if (info.contains("streams") && info["streams"].is_array())
    for (const auto& s : info["streams"]) {
      const std::string type = s.value("codec_type", "");
      facts.has_audio |= type == "audio";
      facts.has_video |= type == "video";
    }
  if (info.contains("format") && info["format"].contains("duration") && info["format"]["duration"].is_string())
    facts.duration_ms = std::atof(info["format"]["duration"].get<std::string>().c_str()) * 1000;
  if (!facts.has_audio && !facts.has_video) return fail("The media file has neither sound nor picture.");

  std::vector<std::string> args = {ffmpeg_program(), "-hide_banner", "-nostdin", "-nostats", "-i", input};
  if (facts.has_video)
    args.insert(args.end(), {"-map", "0:v:0", "-vf", "scale=160:-2,select='gt(scene,0.3)',showinfo"});
  if (facts.has_audio) args.insert(args.end(), {"-map", "0:a:0", "-af", "silencedetect=noise=-35dB:d=0.15"});
  args.insert(args.end(), {"-f", "null", "-"});
  auto run = run_process(args);
  if (!run) return fail(run.error());
  if (run->exit_code != 0) return fail("The media file could not be analysed.");
  parse_analysis_log(run->err, facts);
  return facts;
}

std::variant<json, PlanFailure> Planner::plan(const PlanRequest& request) const {
  const bool arabic = request.locale == "ar";
  const Intents intents = read_intents(request.command);
  if (!intents.any())
    return PlanFailure{422, arabic ? "تعذّر فهم الأمر. جرّب كلمات مثل: إزالة الصمت، زوم، سينمائي، ترجمة، تلاشي، شورتس."
                                   : "The command could not be understood. Try words like \"remove silences\", "
                                     "\"zoom\", \"cinematic look\", \"captions\", \"crossfade\" or \"shorts\"."};
  auto facts = analyse_media(request.media_id);
  if (!facts) return PlanFailure{422, facts.error()};
  // The editor's own probe of the file sets the timeline; a length the file
  // cannot have (which would also make the shot splitting run away) falls
  // back to what was measured here.
  double total_ms = facts->duration_ms;
  const double asked_ms = request.duration_sec * 1000;
  if (asked_ms > 0 && (facts->duration_ms <= 0 ? asked_ms <= 24 * 3600 * 1000.0 : asked_ms <= facts->duration_ms + 1000))
    total_ms = asked_ms;
  if (intents.captions && !intents.caption_text && facts->has_audio && transcriber_) {
    auto audio = Transcriber::decode_file(request.media_id);
    if (audio) {
      auto words = transcriber_->recognise(audio.value());
      if (words)
        for (const auto& w : words.value())
          facts->words.push_back({w.text, static_cast<double>(w.start_ms), static_cast<double>(w.end_ms)});
    }
  }
  json body = build_plan_body(intents, facts.value(), request.media_id, total_ms);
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
