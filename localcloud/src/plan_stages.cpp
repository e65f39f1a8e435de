/*
 * Turns what was measured about one media file, together with a parsed request, into a typed edit
 * plan, and converts plans to and from JSON. The measurements are silences, recognised words,
 * loudness and pitch windows, and scene changes. build_typed_plan runs the stages in order. It
 * finds phrases twice, coarse for cutting pauses and fine for scoring, then scores the fine
 * phrases. Next it either fits a target length or keeps speech and shapes shots, and finally it
 * cuts fillers and places zooms, look, captions and transitions. edits_in_place, edit_in_place and
 * carry_over change a stored plan read by read_plan without new analysis, and change_summary
 * describes the difference. All times are source milliseconds.
 */
#include "plan_stages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>

namespace localcloud {

using nlohmann::json;

namespace {

// Settings of one named template. `energy` is eight values spread across the output's length;
// energy_at reads them relative to their own peak.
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

// Nothing for an absent or unknown id. Every caller then falls back to its own defaults.
const TemplateRules* template_rules(const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& t : kTemplates)
    if (*id == t.id) return &t;
  return nullptr;
}

double energy_at(const TemplateRules* rules, double position) {
  if (!rules) return 1;
  const auto& e = rules->energy;
  const double peak = *std::max_element(e.begin(), e.end());
  // The output position, a fraction from 0 to 1, picks one of eight buckets, clamped at both ends.
  // For cinematic_trailer at position 0.3, index 2 gives 0.6 / 1 = 0.6. Without a template the
  // answer is 1.
  const auto index = std::min<std::size_t>(7, static_cast<std::size_t>(std::max(0.0, position) * 8));
  return e[index] / peak;
}

double round2(double v) { return std::round(v * 100) / 100; }

// Whole milliseconds travel as JSON integers.
json ms(double value) {
  const double whole = std::round(value);
  // Whole values become JSON integers, so 1500.0 is written as 1500, while 1500.5 stays a double.
  // Values of 9e15 and above are left as doubles, well inside int64 and the range where doubles
  // hold exact integers.
  if (whole == value && std::abs(whole) < 9e15) return static_cast<std::int64_t>(whole);
  return value;
}

json media_range(const std::string& media_id, double start, double end) {
  return {{"mediaAssetId", media_id}, {"startMs", ms(start)}, {"endMs", ms(end)}};
}

// "0:30", "1:05:02".
std::string clock(double at_ms) {
  // Rounds to whole seconds and treats negatives as 0. For example, 30 400 ms gives "0:30" and 3
  // 902 000 ms gives "1:05:02".
  const auto total = static_cast<long>(std::max(0.0, std::round(at_ms / 1000)));
  char out[32];
  if (total >= 3600) std::snprintf(out, sizeof out, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else std::snprintf(out, sizeof out, "%ld:%02ld", total / 60, total % 60);
  return out;
}

std::string seconds_text(double seconds) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f", seconds);
  std::string text = out;
  // One decimal with a trailing ".0" dropped: 1.5 gives "1.5", and 3.04 gives "3".
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

// How loud a stretch of the source is, as the mean level of its windows.
std::optional<double> mean_level(const MediaFacts& facts, double start_ms, double end_ms) {
  if (facts.loudness_db.empty() || facts.loudness_window_ms <= 0) return std::nullopt;
  // The first window is floored and the end ceiled, so partly covered windows count. With 100 ms
  // windows, 250–720 ms reads windows 2 to 7. The end is capped at the number of windows.
  const auto first = static_cast<std::size_t>(std::max(0.0, std::floor(start_ms / facts.loudness_window_ms)));
  const auto last = std::min(facts.loudness_db.size(),
                             static_cast<std::size_t>(std::ceil(end_ms / facts.loudness_window_ms)));
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = first; i < last; ++i)
    if (facts.loudness_db[i] > -90) sum += facts.loudness_db[i], ++n;
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// Keeps play back to back, so their summed lengths are the output's length.
double output_length(const std::vector<KeepStep>& keeps) {
  double total = 0;
  for (const auto& k : keeps) total += k.end_ms - k.start_ms;
  return total;
}

// Words in a transcript that say a phrase matters.
const std::set<std::string>& emphasis_words() {
  static const std::set<std::string> kWords = {"important", "importantly", "key", "crucial", "remember", "best",
                                               "essential", "highlight", "مهم", "اهم", "مهمه", "افضل", "تذكروا",
                                               "اساسي"};
  return kWords;
}

// The normalised text without its first and last byte, when it has at least two. Emphasis and
// topic words are matched against this form.
std::string bare_word(const std::string& text) {
  std::string n = normalise(text);
  if (n.size() >= 2) n = n.substr(1, n.size() - 2);
  return n;
}

// Arabic counts take the dual and the plural of the few.
std::string arabic_phrase_count(int n) {
  // One and two have their own forms. From 3 to 10 the plural follows the digits, and from 11 on
  // the singular does.
  if (n == 1) return "عبارة واحدة";
  if (n == 2) return "عبارتان";
  if (n >= 3 && n <= 10) return std::to_string(n) + " عبارات";
  return std::to_string(n) + " عبارة";
}

}  // namespace

std::string reason_text(const Reason& r, bool arabic) {
  using K = Reason::Kind;
  // A time range stays left to right inside Arabic text.
  const bool times = !r.quote.empty() && r.quote[0] >= '0' && r.quote[0] <= '9';
  const std::string quote = r.quote.empty() ? std::string()
                            : arabic        ? "«" + (times ? "\u2066" + r.quote + "\u2069" : r.quote) + "»"
                                            : "\u201C" + r.quote + "\u201D";
  switch (r.kind) {
    case K::pause_removed:
      return arabic ? "حُذف توقف مدته " + seconds_text(r.seconds) + " ث" : "pause of " + seconds_text(r.seconds) + " s removed";
    case K::scene_change: return arabic ? "تغيّر المشهد عند " + clock(r.at_ms) : "scene change at " + clock(r.at_ms);
    case K::fast_cut: return arabic ? "قطع سريع" : "fast cut";
    case K::shot_opening: return arabic ? "بداية اللقطة عند " + clock(r.at_ms) : "opening of the shot at " + clock(r.at_ms);
    case K::whole_clip: return arabic ? "المقطع كاملًا: لا توقف طويل" : "whole clip: no long pause";
    case K::speech: return arabic ? "كلام" + (quote.empty() ? "" : ": " + quote) : "speech" + (quote.empty() ? "" : ": " + quote);
    case K::length_fit:
      // `seconds` is the length that was asked for, and `count` is how many phrases were chosen to
      // fill it.
      return (arabic ? "طلبت " + seconds_text(r.seconds) + " ث: أُبقيت " + arabic_phrase_count(r.count)
                     : "you asked for " + seconds_text(r.seconds) + " s: " + std::to_string(r.count) +
                           (r.count == 1 ? " phrase kept" : " phrases kept")) +
             (quote.empty() ? "" : " — " + quote);
    case K::loudest_phrase: return (arabic ? "أعلى عبارة صوتًا: " : "loudest phrase: ") + quote;
    case K::raised_pitch:
      return (arabic ? "عبارة بنبرة أعلى من المعتاد بفارق " + seconds_text(r.seconds) + " من أنصاف النغمات: "
                     : "phrase spoken higher, " + seconds_text(r.seconds) + " semitones above the usual pitch: ") +
             quote;
    case K::asked_words:
      return arabic ? "العبارة التي تذكر «" + r.words + "»: " + quote
                    : "the phrase that mentions \u201C" + r.words + "\u201D: " + quote;
    case K::emphasis_words:
      return (arabic ? "عبارة تقول إنها مهمة: " : "phrase that says it matters: ") + quote;
    case K::zoom_rhythm: return arabic ? "تقريب للإيقاع" : "zoom for rhythm";
    case K::look: return arabic ? "المظهر اللوني المطلوب: " + r.words : "requested look: " + r.words;
    case K::caption_speech: return arabic ? "الكلام المنطوق" : "spoken words";
    case K::caption_quoted: return arabic ? "نص الترجمة المطلوب" : "your caption text";
    case K::transition: return arabic ? "انتقال بين القطعات" : "transition between cuts";
    case K::filler_removed:
      return arabic ? "حُذفت كلمة الحشو «" + r.words + "» عند " + clock(r.at_ms)
                    : "filler word \u201C" + r.words + "\u201D removed at " + clock(r.at_ms);
    // A reason read back from a stored plan is already finished text.
    case K::given: return r.words;
  }
  // Reached only for a value outside the enum.
  return {};
}

std::vector<Phrase> find_phrases(const MediaFacts& facts, double total_ms, double shortest_pause_ms,
                                 const SpeechMargins& margins) {
  std::vector<Phrase> phrases;
  if (!facts.has_audio || total_ms <= 0) return phrases;
  // A pause splits two phrases only when cutting it would leave both margins
  // and still remove something worth a cut.
  const double join_below = std::max(shortest_pause_ms, margins.lead_ms + margins.tail_ms + margins.shortest_cut_ms);
  // Sound is everything between the pauses FFmpeg heard, and every word the
  // recogniser placed: a word it missed still keeps its sound, and a word
  // it found narrows nothing.
  std::vector<std::pair<double, double>> sound;
  std::vector<Silence> pauses = facts.silences;
  // Sorted on a copy, so the facts stay as given.
  std::sort(pauses.begin(), pauses.end(), [](const Silence& a, const Silence& b) { return a.start_ms < b.start_ms; });
  double cursor = 0;
  for (const auto& s : pauses) {
    // Gaps between pauses under 60 ms are dropped. The cursor only moves forward, so overlapping
    // silences never reopen sound they already covered.
    if (s.start_ms - cursor >= 60) sound.emplace_back(cursor, std::min(s.start_ms, total_ms));  // shorter is a click
    cursor = std::max(cursor, s.end_ms);
    // Pauses that start after the end of the file are ignored.
    if (cursor >= total_ms) break;
  }
  if (total_ms - cursor >= 60) sound.emplace_back(cursor, total_ms);
  for (const auto& w : facts.words)
    if (w.end_ms > w.start_ms && w.start_ms < total_ms) sound.emplace_back(w.start_ms, std::min(w.end_ms, total_ms));
  std::sort(sound.begin(), sound.end());
  for (const auto& [start, end] : sound) {
    // A stretch joins the previous phrase when it starts within join_below of that phrase's end,
    // overlaps included. The max keeps a word lying inside the phrase from shortening it. For
    // example, an end at 2000 and a next start at 2400 with join_below 450 merge.
    if (!phrases.empty() && start - phrases.back().end_ms < join_below) phrases.back().end_ms = std::max(phrases.back().end_ms, end);
    else phrases.push_back({start, end, 0, 0, 0, 0});
  }
  // Each phrase's words, in order.
  std::size_t next_word = 0;
  // A single cursor walks the words, so facts.words must be in start order. Each word goes to the
  // phrase its start falls in, in [start, end).
  for (auto& p : phrases) {
    while (next_word < facts.words.size() && facts.words[next_word].start_ms < p.start_ms) ++next_word;
    p.first_word = next_word;
    while (next_word < facts.words.size() && facts.words[next_word].start_ms < p.end_ms) ++next_word;
    p.word_count = next_word - p.first_word;
  }
  // The margins, shared out so neighbouring phrases never overlap.
  const double share = margins.lead_ms / std::max(1.0, margins.lead_ms + margins.tail_ms);
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    auto& p = phrases[i];
    // The first phrase may reach back to 0 and the last one forward to the end of the file.
    const double before = i == 0 ? p.start_ms : (p.start_ms - phrases[i - 1].end_ms) * share;
    const double after = i + 1 == phrases.size() ? total_ms - p.end_ms : (phrases[i + 1].start_ms - p.end_ms) * (1 - share);
    // Rounded to whole milliseconds and kept inside [0, total].
    p.keep_start_ms = std::round(std::max(0.0, p.start_ms - std::min(margins.lead_ms, std::max(0.0, before))));
    p.keep_end_ms = std::round(std::min(total_ms, p.end_ms + std::min(margins.tail_ms, std::max(0.0, after))));
  }
  return phrases;
}

// At most five words, with an ellipsis when there are more. A phrase with no recognised words is
// shown as its time range instead, such as "0:30–0:35".
std::string phrase_quote(const Phrase& phrase, const MediaFacts& facts) {
  std::string text;
  const std::size_t shown = std::min<std::size_t>(phrase.word_count, 5);
  for (std::size_t i = 0; i < shown && phrase.first_word + i < facts.words.size(); ++i)
    text += (text.empty() ? "" : " ") + facts.words[phrase.first_word + i].text;
  if (!text.empty() && phrase.word_count > shown) text += "…";
  return text.empty() ? clock(phrase.start_ms) + "–" + clock(phrase.end_ms) : text;
}

namespace {
// The vector is taken by value, so the caller's data is not reordered. For an even count this
// answers the upper middle value: {100, 200, 300, 400} gives 300.
std::optional<double> median_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}
}  // namespace

// Windows of 0 are unvoiced and skipped. Nothing is answered when no window was voiced.
std::optional<double> usual_pitch(const MediaFacts& facts) {
  std::vector<double> voiced;
  for (double hz : facts.pitch_hz)
    if (hz > 0) voiced.push_back(hz);
  return median_of(std::move(voiced));
}

std::optional<double> raised_semitones(const MediaFacts& facts, double start_ms, double end_ms, double usual_hz) {
  if (facts.loudness_window_ms <= 0 || usual_hz <= 0) return std::nullopt;
  // Window bounds are taken as in mean_level, capped at the number of pitch windows.
  const auto first = static_cast<std::size_t>(std::max(0.0, std::floor(start_ms / facts.loudness_window_ms)));
  const auto last = std::min(facts.pitch_hz.size(), static_cast<std::size_t>(std::max(0.0, std::ceil(end_ms / facts.loudness_window_ms))));
  std::vector<double> here;
  for (std::size_t i = first; i < last; ++i)
    if (facts.pitch_hz[i] > 0) here.push_back(facts.pitch_hz[i]);
  // A few voiced windows are too few to call a phrase higher or lower.
  if (here.size() < 3) return std::nullopt;
  // The phrase's median against the usual pitch, in semitones. For example, 240 Hz against 200 Hz
  // gives 12·log2(1.2) ≈ 3.2. A lower phrase gives a negative value.
  return 12 * std::log2(*median_of(std::move(here)) / usual_hz);
}

// A phrase's score is the sum of its parts. `strongest` is set only by a part larger than every
// earlier part of that phrase.
std::vector<PhraseScore> score_phrases(const std::vector<Phrase>& phrases, const MediaFacts& facts,
                                       const std::vector<std::string>& topic_words) {
  std::vector<PhraseScore> scores(phrases.size());
  std::vector<std::optional<double>> levels;
  // Loudness is scaled between the quietest and the loudest phrase. When all levels are equal,
  // loudness adds nothing.
  double low = 1e9, high = -1e9;
  for (const auto& p : phrases) {
    levels.push_back(mean_level(facts, p.start_ms, p.end_ms));
    if (levels.back()) low = std::min(low, *levels.back()), high = std::max(high, *levels.back());
  }
  const auto usual = usual_pitch(facts);
  // The fastest speaking rate, in words per second, among all phrases. Each phrase's rate is
  // scaled against it to give up to 0.2.
  double fastest = 0;
  for (const auto& p : phrases)
    if (p.end_ms > p.start_ms) fastest = std::max(fastest, p.word_count * 1000.0 / (p.end_ms - p.start_ms));
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const auto& p = phrases[i];
    auto& s = scores[i];
    double best_part = 0;
    auto add = [&](double value, Reason::Kind kind) {
      s.value += value;
      if (value > best_part) best_part = value, s.strongest = kind;
    };
    if (levels[i] && high > low) add((*levels[i] - low) / (high - low), Reason::Kind::loudest_phrase);
    // Raised pitch is emphasis: a speaker's voice goes up a couple of
    // semitones on what matters; five or more counts in full.
    if (const auto semitones = usual ? raised_semitones(facts, p.start_ms, p.end_ms, *usual) : std::nullopt) {
      // One semitone above usual gives 0, three give 0.5, and five or more give 1. The semitones
      // are kept even when negative, so a zoom reason can show them.
      add(std::clamp((*semitones - 1) / 4, 0.0, 1.0), Reason::Kind::raised_pitch);
      s.semitones = *semitones;
    }
    if (fastest > 0 && p.end_ms > p.start_ms)
      add(0.2 * (p.word_count * 1000.0 / (p.end_ms - p.start_ms)) / fastest, Reason::Kind::speech);
    // A scene change from 300 ms before the kept start up to the phrase's end adds 0.25, counted
    // once.
    for (double c : facts.scene_changes)
      if (c >= p.keep_start_ms - 300 && c < p.end_ms) {
        add(0.25, Reason::Kind::scene_change);
        break;
      }
    bool emphasis = false, topic = false;
    // A match adds its part once per phrase, however many words match. Topic words must equal the
    // bare word exactly.
    for (std::size_t w = p.first_word; w < p.first_word + p.word_count && w < facts.words.size(); ++w) {
      const std::string word = bare_word(facts.words[w].text);
      emphasis |= emphasis_words().count(word) > 0;
      topic |= std::find(topic_words.begin(), topic_words.end(), word) != topic_words.end();
    }
    if (emphasis) add(0.6, Reason::Kind::emphasis_words);
    if (topic) add(1.5, Reason::Kind::asked_words);
  }
  return scores;
}

// Answers phrase indices in time order.
std::vector<std::size_t> choose_phrases(const std::vector<Phrase>& phrases, const std::vector<PhraseScore>& scores,
                                        double target_ms, double tolerance_ms) {
  std::vector<std::size_t> all(phrases.size());
  std::iota(all.begin(), all.end(), 0);
  double available = 0;
  for (const auto& p : phrases) available += p.keep_end_ms - p.keep_start_ms;
  // If everything fits within target plus tolerance, everything is kept and the knapsack is
  // skipped.
  if (available <= target_ms + tolerance_ms) return all;
  // A knapsack over lengths in steps of 20 ms: the most score-weighted time
  // whose total lies closest to the target, within the tolerance if any
  // choice does.
  constexpr double kStep = 20;
  // For example, a 60 000 ms target with 2 000 ms tolerance gives 3 100 steps.
  const auto capacity = static_cast<std::size_t>((target_ms + tolerance_ms) / kStep);
  const std::size_t n = phrases.size();
  std::vector<std::size_t> length(n);
  std::vector<double> value(n);
  for (std::size_t i = 0; i < n; ++i) {
    length[i] = static_cast<std::size_t>(std::round((phrases[i].keep_end_ms - phrases[i].keep_start_ms) / kStep));
    // The 0.05 floor keeps a zero-scored phrase worth its time. The value grows with length, so
    // more of the target is filled.
    value[i] = (0.05 + scores[i].value) * static_cast<double>(length[i]);
  }
  // The table needs n × (capacity + 1) booleans. Above 60 million cells, for example 2 000 phrases
  // with 30 001 steps, a greedy pass takes the highest scores first. The stable sort keeps ties in
  // time order, and any phrase that still fits is added.
  if (n * (capacity + 1) > 60'000'000) {
    // Too many phrases for the exact choice: the best ones first.
    std::vector<std::size_t> order = all;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return scores[a].value > scores[b].value; });
    std::vector<std::size_t> chosen;
    double total = 0;
    for (auto i : order)
      if (total + static_cast<double>(length[i]) * kStep <= target_ms + tolerance_ms)
        chosen.push_back(i), total += static_cast<double>(length[i]) * kStep;
    std::sort(chosen.begin(), chosen.end());
    return chosen;
  }
  constexpr double kNone = -1;
  // best[c] is the highest value whose lengths add to exactly c steps. -1 marks a total that
  // cannot be reached.
  std::vector<double> best(capacity + 1, kNone);
  std::vector<std::vector<bool>> took(n, std::vector<bool>(capacity + 1, false));
  best[0] = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = capacity + 1; c-- > length[i];) {
      if (best[c - length[i]] == kNone) continue;
      const double with = best[c - length[i]] + value[i];
      if (with > best[c]) best[c] = with, took[i][c] = true;
    }
  // The best value among reachable totals inside target ± tolerance is chosen first.
  const auto low = static_cast<std::size_t>(std::max(0.0, (target_ms - tolerance_ms) / kStep));
  std::optional<std::size_t> pick;
  for (std::size_t c = low; c <= capacity; ++c)
    if (best[c] != kNone && (!pick || best[c] > best[*pick])) pick = c;
  // Otherwise the longest reachable total is taken. This always succeeds, since total 0 is
  // reachable.
  if (!pick)
    for (std::size_t c = capacity + 1; c-- > 0;)
      if (best[c] != kNone) {
        pick = c;
        break;
      }
  std::vector<std::size_t> chosen;
  // Walking back from the last phrase retraces the choice: each phrase marked at the current total
  // is taken and its length subtracted.
  for (std::size_t i = n, c = pick.value_or(0); i-- > 0;)
    if (took[i][c]) chosen.push_back(i), c -= length[i];
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::vector<KeepStep> keep_speech(const Intents& intents, const MediaFacts& facts, const std::vector<Phrase>& phrases,
                                  double total_ms, double shortest_pause_ms) {
  std::vector<KeepStep> keeps;
  // Pauses are cut when silence removal was asked for or a known template is used.
  const bool tighten = intents.remove_silences || template_rules(intents.template_id) != nullptr;
  (void)shortest_pause_ms;
  if (tighten && facts.has_audio && !phrases.empty()) {
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      const auto& p = phrases[i];
      const double gap = i == 0 ? p.start_ms : p.start_ms - phrases[i - 1].end_ms;
      Reason why{Reason::Kind::speech};
      why.quote = phrase_quote(p, facts);
      // Something before the keep was dropped, so the reason names the pause. Its length is
      // measured between the phrases' sounds: an end at 4000 and a start at 5200 read as "pause of
      // 1.2 s removed".
      if (p.keep_start_ms > (i == 0 ? 0 : phrases[i - 1].keep_end_ms)) why = {Reason::Kind::pause_removed, gap / 1000};
      keeps.push_back({p.keep_start_ms, p.keep_end_ms, why});
    }
    // A single keep spanning the whole file removed nothing, so it is reported as the whole clip.
    if (keeps.size() == 1 && keeps[0].start_ms <= 0 && keeps[0].end_ms >= total_ms) keeps[0].reason = {Reason::Kind::whole_clip};
  }
  // Without tightening, sound or phrases, the whole file is kept, unless its length is 0.
  if (keeps.empty() && total_ms > 0) keeps.push_back({0, total_ms, {Reason::Kind::whole_clip}});
  return keeps;
}

std::vector<KeepStep> split_at_shots(std::vector<KeepStep> keeps, const MediaFacts& facts) {
  std::vector<KeepStep> split;
  for (const auto& k : keeps) {
    KeepStep piece = k;
    for (double at : facts.scene_changes) {
      // A change is used only when it lies 300 ms or more from both the piece's start and the
      // keep's end. For example, keep 0–5000 with changes at 200, 2000 and 4800 splits only at
      // 2000. Changes are taken in the order given, and one before the current piece's start is
      // skipped.
      at = std::round(at);
      if (at - piece.start_ms >= 300 && k.end_ms - at >= 300) {
        piece.end_ms = at;
        split.push_back(piece);
        piece = KeepStep{at, k.end_ms, {Reason::Kind::scene_change, 0, at}};
      }
    }
    split.push_back(piece);
  }
  return split;
}

std::vector<KeepStep> shape_shots(std::vector<KeepStep> keeps, const Intents& intents) {
  const TemplateRules* rules = template_rules(intents.template_id);
  const bool trailer = intents.template_id == std::optional<std::string>("cinematic_trailer");
  if (!intents.fast_cuts && !trailer) return keeps;
  // A trailer keeps the opening of each shot, shorter as the energy rises;
  // other fast edits cut long shots into even pieces.
  const double shot = (rules ? rules->avg_shot_sec : 3.0) * 1000;
  std::vector<KeepStep> shaped;
  double out_pos = 0;
  const double kept_total = output_length(keeps);
  for (const auto& k : keeps) {
    const double length = k.end_ms - k.start_ms;
    if (trailer) {
      // Higher energy gives a shorter opening. With 2 800 ms shots, energy 1 keeps 1 960 ms and
      // energy 0.3 keeps 3 136 ms. The position advances by each keep's untrimmed length.
      const double limit = std::round(shot * (1.3 - 0.6 * energy_at(rules, kept_total > 0 ? out_pos / kept_total : 0)));
      shaped.push_back({k.start_ms, std::min(k.end_ms, k.start_ms + limit), {Reason::Kind::shot_opening, 0, k.start_ms}});
    } else if (length > shot * 1.5) {
      const auto pieces = static_cast<int>(std::ceil(length / shot));
      for (int i = 0; i < pieces; ++i)
        shaped.push_back({std::round(k.start_ms + length * i / pieces),
                          i + 1 == pieces ? k.end_ms : std::round(k.start_ms + length * (i + 1) / pieces),
                          i == 0 ? k.reason : Reason{Reason::Kind::fast_cut}});
    } else {
      shaped.push_back(k);
    }
    out_pos += length;
  }
  return shaped;
}

std::vector<KeepStep> fit_length(const std::vector<Phrase>& phrases, const std::vector<PhraseScore>& scores,
                                 const MediaFacts& facts, double target_ms) {
  const auto chosen = choose_phrases(phrases, scores, target_ms);
  std::vector<KeepStep> keeps;
  for (auto i : chosen) {
    const auto& p = phrases[i];
    // Every keep carries the same target and the number of phrases chosen, with its own quote.
    Reason why{Reason::Kind::length_fit, target_ms / 1000, 0, static_cast<int>(chosen.size()), phrase_quote(p, facts)};
    // Neighbouring phrases play as one stretch.
    if (!keeps.empty() && p.keep_start_ms - keeps.back().end_ms < 1) keeps.back().end_ms = p.keep_end_ms;
    else keeps.push_back({p.keep_start_ms, p.keep_end_ms, why});
  }
  // When whole phrases fall short of the length, the pauses around them
  // make up the rest: a longer breath after a phrase, then before one, never
  // reaching into the sound of a phrase left out.
  double missing = target_ms - output_length(keeps);
  constexpr double kClear = 40;  // ms kept clear of a left-out phrase's sound
  for (int side = 0; side < 2 && missing > 0; ++side)
    for (std::size_t k = 0; k < keeps.size() && missing > 0; ++k) {
      auto& keep = keeps[k];
      if (side == 0) {
        // The limit is the next keep, or 40 ms before the first phrase starting after this keep's
        // end. For example, with 1 000 ms missing and the next phrase at 10 500, a keep ending at
        // 10 000 grows by 460.
        double limit = k + 1 < keeps.size() ? keeps[k + 1].start_ms : 1e300;
        for (const auto& p : phrases)
          if (p.start_ms >= keep.end_ms) {
            limit = std::min(limit, p.start_ms - kClear);
            break;
          }
        if (limit > 1e299) limit = keep.end_ms;  // the end of the file is not known here
        const double grow = std::clamp(limit - keep.end_ms, 0.0, missing);
        keep.end_ms = std::round(keep.end_ms + grow);
        missing -= grow;
      } else {
        // The start may reach back to the previous keep, to 0, or to 40 ms after the last phrase
        // ending before it.
        double limit = k > 0 ? keeps[k - 1].end_ms : 0;
        for (auto p = phrases.rbegin(); p != phrases.rend(); ++p)
          if (p->end_ms <= keep.start_ms) {
            limit = std::max(limit, p->end_ms + kClear);
            break;
          }
        const double grow = std::clamp(keep.start_ms - limit, 0.0, missing);
        keep.start_ms = std::round(keep.start_ms - grow);
        missing -= grow;
      }
    }
  return keeps;
}

std::vector<KeepStep> remove_fillers(std::vector<KeepStep> keeps, const MediaFacts& facts) {
  for (std::size_t i = 0; i < facts.words.size(); ++i) {
    const auto& w = facts.words[i];
    if (!w.filler) continue;
    // The cut reaches halfway into the quiet on either side, so no
    // neighbouring word loses a sound.
    const double before = i == 0 ? w.start_ms : facts.words[i - 1].end_ms;
    const double after = i + 1 == facts.words.size() ? w.end_ms : facts.words[i + 1].start_ms;
    // For example, a previous word ending at 1000, a filler at 1200–1500 and a next word at 1700
    // give a cut of 1100–1600. A first or last word cuts from its own edge.
    const double cut_start = std::round(std::max(before, (before + w.start_ms) / 2));
    const double cut_end = std::round(std::min(after, (w.end_ms + after) / 2));
    std::vector<KeepStep> out;
    for (const auto& k : keeps) {
      // Each filler is cut from the keeps left by the fillers before it.
      if (cut_end <= k.start_ms || cut_start >= k.end_ms) {
        out.push_back(k);
        continue;
      }
      // Pieces under 50 ms are dropped rather than kept as slivers. The piece after the cut names
      // the filler as its reason.
      if (cut_start - k.start_ms >= 50) out.push_back({k.start_ms, cut_start, k.reason});
      if (k.end_ms - cut_end >= 50) out.push_back({cut_end, k.end_ms, {Reason::Kind::filler_removed, 0, w.start_ms, 0, "", w.text}});
    }
    keeps = out;
  }
  return keeps;
}

std::vector<ZoomStep> place_zooms(const std::vector<KeepStep>& keeps, const Intents& intents, const MediaFacts& facts,
                                  const std::vector<Phrase>& phrases, const std::vector<PhraseScore>& scores) {
  std::vector<ZoomStep> zooms;
  if (!intents.zoom || keeps.empty()) return zooms;
  const TemplateRules* rules = template_rules(intents.template_id);
  // Base strength is the template's, else the one asked for, else 1.2. Every zoom is rounded to
  // two decimals and clamped to 1.01–3.0.
  const double base = rules ? rules->zoom_intensity : intents.zoom_intensity.value_or(1.2);
  // The first keep overlapping [start, end), if any.
  auto host_of = [&](double start, double end) -> const KeepStep* {
    for (const auto& k : keeps)
      if (start < k.end_ms && end > k.start_ms) return &k;
    return nullptr;
  };
  if (intents.best_moment || !intents.topic_words.empty()) {
    // The best-scoring phrase that is kept, the whole phrase.
    std::optional<std::size_t> best;
    // Only phrases that overlap some keep compete. On equal scores the earlier phrase wins.
    for (std::size_t i = 0; i < phrases.size(); ++i)
      if (host_of(phrases[i].start_ms, phrases[i].end_ms) && (!best || scores[i].value > scores[*best].value)) best = i;
    if (best) {
      const auto& p = phrases[*best];
      const KeepStep* k = host_of(p.start_ms, p.end_ms);
      Reason why{scores[*best].strongest, 0, p.start_ms, 0, phrase_quote(p, facts)};
      // The reason's seconds field carries the semitones, rounded to 0.1, for reason_text to
      // print.
      if (why.kind == Reason::Kind::raised_pitch) why.seconds = std::round(scores[*best].semitones * 10) / 10;
      if (why.kind == Reason::Kind::speech) why.kind = Reason::Kind::loudest_phrase;
      if (why.kind == Reason::Kind::asked_words) {
        for (const auto& t : intents.topic_words) why.words += (why.words.empty() ? "" : " ") + t;
      }
      // The zoom covers the phrase with its margins, clipped to the keep holding it.
      zooms.push_back({std::max(k->start_ms, p.keep_start_ms), std::min(k->end_ms, p.keep_end_ms),
                       std::clamp(round2(base), 1.01, 3.0), why});
      return zooms;
    }
    // Without sound: the opening of the first new shot, else the middle.
    for (double c : facts.scene_changes)
      if (const KeepStep* k = host_of(c, c + 1)) {
        zooms.push_back({std::round(c), std::min(k->end_ms, std::round(c) + 3000), std::clamp(round2(base), 1.01, 3.0),
                         {Reason::Kind::scene_change, 0, c}});
        return zooms;
      }
    const auto& mid = keeps[keeps.size() / 2];
    const double centre = std::round((mid.start_ms + mid.end_ms) / 2);
    zooms.push_back({std::max(mid.start_ms, centre - 1500), std::min(mid.end_ms, centre + 1500),
                     std::clamp(round2(base), 1.01, 3.0), {Reason::Kind::zoom_rhythm}});
    return zooms;
  }
  // Alternate segments (every fourth when asked to be sparse), the strength
  // following the template's energy curve.
  const std::size_t every = intents.sparse_zoom ? 4 : 2;
  const double running = output_length(keeps);
  double out_start = 0;
  for (std::size_t i = 0; i < keeps.size(); ++i) {
    const double position = running > 0 ? out_start / running : 0;
    out_start += keeps[i].end_ms - keeps[i].start_ms;
    if (keeps.size() > 1 && i % every != 1) continue;
    const double intensity = std::clamp(round2(1 + (base - 1) * energy_at(rules, position)), 1.01, 3.0);
    zooms.push_back({keeps[i].start_ms, keeps[i].end_ms, intensity, {Reason::Kind::zoom_rhythm}});
  }
  return zooms;
}

std::vector<GradeStep> place_look(const Intents& intents, double total_ms) {
  if (!intents.look || total_ms <= 0) return {};
  return {{0, total_ms, *intents.look, {Reason::Kind::look, 0, 0, 0, "", *intents.look}}};
}

std::vector<CaptionStep> place_captions(const std::vector<KeepStep>& keeps, const Intents& intents,
                                        const MediaFacts& facts) {
  std::vector<CaptionStep> captions;
  if (!intents.captions || keeps.empty()) return captions;
  const TemplateRules* rules = template_rules(intents.template_id);
  // Style comes from the request, else the template, else "clean".
  const std::string style = intents.caption_style.value_or(rules ? rules->caption_style : "clean");
  if (intents.caption_text) {
    // Typed text becomes a single cue over the first keep.
    captions.push_back({keeps[0].start_ms, keeps[0].end_ms, style, *intents.caption_text, {Reason::Kind::caption_quoted}});
    return captions;
  }
  // A few words a cue, each cue inside one kept stretch; fillers that were
  // cut are not shown.
  for (const auto& k : keeps) {
    std::vector<const CaptionWord*> line;
    // A cue ends with its last word, clipped to the keep.
    auto flush = [&] {
      if (line.empty()) return;
      std::string text;
      for (const auto* w : line) text += (text.empty() ? "" : " ") + w->text;
      captions.push_back({line.front()->start_ms, std::min(k.end_ms, line.back()->end_ms), style, text,
                          {Reason::Kind::caption_speech}});
      line.clear();
    };
    for (const auto& w : facts.words) {
      // Fillers are skipped only when filler removal was asked for, since only then were they cut.
      if (w.start_ms < k.start_ms || w.start_ms >= k.end_ms || (w.filler && intents.filler_words)) continue;
      // A new cue starts after five words, when a cue would span more than 2.5 s, or after a gap
      // over 600 ms.
      if (!line.empty() &&
          (line.size() >= 5 || w.end_ms - line.front()->start_ms > 2500 || w.start_ms - line.back()->end_ms > 600))
        flush();
      line.push_back(&w);
    }
    flush();
  }
  return captions;
}

// n keeps give n − 1 transitions, each at the summed output time of the keeps before it. Duration
// is 40% of the shorter neighbour, floored, within 1–400 ms: 2000 and 700 give 280.
std::vector<TransitionStep> place_transitions(const std::vector<KeepStep>& keeps, const std::string& kind) {
  // Exactly at the output boundaries, shorter than the stretches on either side.
  std::vector<KeepStep> ordered = keeps;
  std::stable_sort(ordered.begin(), ordered.end(), [](const KeepStep& a, const KeepStep& b) { return a.start_ms < b.start_ms; });
  std::vector<TransitionStep> transitions;
  double out_end = 0;
  for (std::size_t b = 0; b + 1 < ordered.size(); ++b) {
    out_end += ordered[b].end_ms - ordered[b].start_ms;
    const double shorter = std::min(ordered[b].end_ms - ordered[b].start_ms, ordered[b + 1].end_ms - ordered[b + 1].start_ms);
    const double duration = std::max(1.0, std::min(400.0, std::floor(shorter * 0.4)));
    transitions.push_back({out_end, kind, duration, {Reason::Kind::transition}});
  }
  return transitions;
}

// Preset comes from the request, else the template, else youtube_16_9.
std::string choose_preset(const Intents& intents) {
  const TemplateRules* rules = template_rules(intents.template_id);
  return intents.render_preset.value_or(rules ? rules->render_preset : "youtube_16_9");
}

TypedPlan build_typed_plan(const Intents& intents, const MediaFacts& facts, double total_ms,
                           const SpeechMargins& margins) {
  total_ms = std::round(total_ms);
  const TemplateRules* rules = template_rules(intents.template_id);
  // Without a template, pauses shorter than 400 ms stay.
  const double shortest_pause = rules ? rules->silence_gap_ms : 400;
  // Pauses are cut where they are long enough to be worth it; phrases for
  // choosing and zooming end at any pause that leaves room for both margins.
  const auto phrases = find_phrases(facts, total_ms, shortest_pause, margins);
  // The fine phrases split at any pause wider than both margins, with no shortest cut. Scoring,
  // length fitting and zooms use them.
  const auto fine = find_phrases(facts, total_ms, 0, {margins.lead_ms, margins.tail_ms, 0});
  const auto scores = score_phrases(fine, facts, intents.topic_words);
  TypedPlan plan;
  // A length the whole file fits in asks for nothing to be left out.
  if (intents.target_seconds && !fine.empty() && total_ms > *intents.target_seconds * 1000 + 1000) {
    plan.keeps = fit_length(fine, scores, facts, std::round(*intents.target_seconds * 1000));
  } else {
    plan.keeps = keep_speech(intents, facts, phrases, total_ms, shortest_pause);
    if (intents.shot_cuts || intents.fast_cuts) plan.keeps = split_at_shots(plan.keeps, facts);
    plan.keeps = shape_shots(plan.keeps, intents);
  }
  if (intents.filler_words) plan.keeps = remove_fillers(plan.keeps, facts);
  // Zooms get the fine phrases with their own scores, so the indices line up.
  plan.zooms = place_zooms(plan.keeps, intents, facts, fine, scores);
  plan.grades = place_look(intents, total_ms);
  plan.captions = place_captions(plan.keeps, intents, facts);
  if (intents.transition) plan.transitions = place_transitions(plan.keeps, *intents.transition);
  plan.render_preset = choose_preset(intents);
  return plan;
}

json plan_json(const TypedPlan& plan, const std::string& media_id, bool arabic) {
  json steps = json::array();
  // Steps are grouped by type: keeps, zooms, grades, captions, then transitions.
  for (const auto& k : plan.keeps)
    steps.push_back({{"type", "keep"}, {"range", media_range(media_id, k.start_ms, k.end_ms)},
                     {"reason", reason_text(k.reason, arabic)}});
  for (const auto& z : plan.zooms)
    steps.push_back({{"type", "zoom"}, {"range", media_range(media_id, z.start_ms, z.end_ms)},
                     {"intensity", z.intensity}, {"reason", reason_text(z.reason, arabic)}});
  for (const auto& g : plan.grades)
    steps.push_back({{"type", "grade"}, {"range", media_range(media_id, g.start_ms, g.end_ms)}, {"lut", g.lut},
                     {"reason", reason_text(g.reason, arabic)}});
  for (const auto& c : plan.captions)
    steps.push_back({{"type", "caption"}, {"range", media_range(media_id, c.start_ms, c.end_ms)}, {"style", c.style},
                     {"text", c.text}, {"reason", reason_text(c.reason, arabic)}});
  for (const auto& t : plan.transitions)
    steps.push_back({{"type", "transition"}, {"atMs", ms(t.at_ms)}, {"kind", t.kind}, {"durationMs", ms(t.duration_ms)},
                     {"reason", reason_text(t.reason, arabic)}});
  return {{"steps", steps}, {"renderPreset", plan.render_preset}};
}

namespace {
std::optional<double> number_at(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_number()) return std::nullopt;
  const double v = object[key].get<double>();
  // Non-finite numbers are treated as absent.
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}
std::string text_at(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}
}  // namespace

// Malformed steps and unknown types are skipped. Every reason comes back as given text. A
// transition needs atMs and defaults to 300 ms, ranges need end after start, and zoom intensity
// defaults to 1.2. An empty preset leaves the plan's default.
TypedPlan read_plan(const json& plan) {
  TypedPlan out;
  if (!plan.is_object()) return out;
  if (const std::string preset = text_at(plan, "renderPreset"); !preset.empty()) out.render_preset = preset;
  if (!plan.contains("steps") || !plan["steps"].is_array()) return out;
  for (const auto& s : plan["steps"]) {
    if (!s.is_object()) continue;
    const std::string type = text_at(s, "type");
    const Reason given{Reason::Kind::given, 0, 0, 0, "", text_at(s, "reason")};
    if (type == "transition") {
      const auto at = number_at(s, "atMs");
      if (at) out.transitions.push_back({*at, text_at(s, "kind"), number_at(s, "durationMs").value_or(300), given});
      continue;
    }
    const json range = s.contains("range") ? s["range"] : json();
    const auto start = number_at(range, "startMs");
    const auto end = number_at(range, "endMs");
    if (!start || !end || *end <= *start) continue;
    if (type == "keep") out.keeps.push_back({*start, *end, given});
    else if (type == "zoom") out.zooms.push_back({*start, *end, number_at(s, "intensity").value_or(1.2), given});
    else if (type == "grade") out.grades.push_back({*start, *end, text_at(s, "lut"), given});
    else if (type == "caption") out.captions.push_back({*start, *end, text_at(s, "style"), text_at(s, "text"), given});
  }
  return out;
}

bool edits_in_place(const Intents& in, const TypedPlan& current) {
  // Anything that chooses what to keep, or needs the sound, is planned anew.
  if (in.template_id || in.remove_silences || in.fast_cuts || in.shot_cuts || in.target_seconds || in.filler_words ||
      !in.topic_words.empty())
    return false;
  // Placing zooms needs phrase scores, so an added zoom means planning anew.
  if (in.zoom && !in.drop_zoom) return false;
  // Speech captions need the words, unless the plan already has captions to restyle or the text is
  // given.
  if (in.captions && !in.drop_captions && !in.caption_text && current.captions.empty()) return false;
  return true;
}

TypedPlan edit_in_place(TypedPlan plan, const Intents& in, double total_ms) {
  if (in.drop_zoom) plan.zooms.clear();
  if (in.drop_captions) plan.captions.clear();
  if (in.drop_transitions) plan.transitions.clear();
  if (in.drop_look) plan.grades.clear();
  if (in.caption_style && !in.drop_captions)
    for (auto& c : plan.captions) c.style = *in.caption_style;
  if (in.captions && in.caption_text && !in.drop_captions && !plan.keeps.empty()) {
    // The template is cleared so the style falls to the request's style or "clean". Empty facts
    // suffice, since typed text uses no words.
    Intents quoted = in;
    quoted.template_id.reset();
    plan.captions = place_captions(plan.keeps, quoted, MediaFacts{});
  }
  if (in.look && !in.drop_look) {
    double end = total_ms;
    // The look spans to the later of the file's end and the farthest keep.
    for (const auto& k : plan.keeps) end = std::max(end, k.end_ms);
    plan.grades = place_look(in, end);
  }
  if (in.transition && !in.drop_transitions) plan.transitions = place_transitions(plan.keeps, *in.transition);
  if (in.render_preset) plan.render_preset = *in.render_preset;
  return plan;
}

Intents carry_over(Intents in, const TypedPlan& current) {
  // Replanning keeps the earlier look, transition, zoom and captions unless they were dropped or
  // asked for again.
  if (!in.look && !in.drop_look && !current.grades.empty()) in.look = current.grades.front().lut;
  if (!in.transition && !in.drop_transitions && !current.transitions.empty())
    in.transition = current.transitions.front().kind;
  if (!in.drop_zoom && !current.zooms.empty() && !in.zoom) {
    in.zoom = true;
    // A single zoom stands for best-moment mode, and the first zoom's intensity is kept.
    in.best_moment = current.zooms.size() == 1;
    in.zoom_intensity = current.zooms.front().intensity;
  }
  if (!in.drop_captions && !current.captions.empty() && !in.captions) {
    in.captions = true;
    if (!in.caption_style) in.caption_style = current.captions.front().style;
    // One caption is a title the user typed; more are the speech, heard again.
    if (current.captions.size() == 1) in.caption_text = current.captions.front().text;
  }
  // A template brings its own preset, so the old one is carried only without a template.
  if (!in.render_preset && !in.template_id) in.render_preset = current.render_preset;
  return in;
}

std::string change_summary(const TypedPlan& before, const TypedPlan& after, bool arabic) {
  std::vector<std::string> parts;
  auto count_change = [&](std::size_t was, std::size_t now, const char* en_one, const char* en_many, const char* ar) {
    if (was == now) return;
    const std::size_t n = was > now ? was - now : now - was;
    const std::string what = arabic ? std::string(ar) : std::string(n == 1 ? en_one : en_many);
    if (arabic) parts.push_back((now > was ? "أُضيف " : "حُذف ") + what + " (" + std::to_string(n) + ")");
    else parts.push_back(std::to_string(n) + " " + what + (now > was ? " added" : " removed"));
  };
  const double was_ms = output_length(before.keeps), now_ms = output_length(after.keeps);
  // Only changes of 100 ms or more are reported, in tenths of a second: 12 340 ms shows as 12.3.
  if (std::abs(was_ms - now_ms) >= 100)
    parts.push_back(arabic ? "المدة " + seconds_text(std::round(was_ms / 100) / 10) + " ← " +
                                 seconds_text(std::round(now_ms / 100) / 10) + " ث"
                           : "length " + seconds_text(std::round(was_ms / 100) / 10) + " s → " +
                                 seconds_text(std::round(now_ms / 100) / 10) + " s");
  count_change(before.zooms.size(), after.zooms.size(), "zoom", "zooms", "تقريب");
  count_change(before.captions.size(), after.captions.size(), "caption", "captions", "ترجمة");
  count_change(before.transitions.size(), after.transitions.size(), "transition", "transitions", "انتقال");
  const std::string look_was = before.grades.empty() ? "" : before.grades.front().lut;
  const std::string look_now = after.grades.empty() ? "" : after.grades.front().lut;
  if (look_was != look_now) {
    if (look_now.empty()) parts.push_back(arabic ? "حُذف المظهر " + look_was : "look " + look_was + " removed");
    else parts.push_back(arabic ? "المظهر: " + look_now : "look: " + look_now);
  }
  // Caption style and transition kind are compared through the first element of each plan.
  if (!after.captions.empty() && !before.captions.empty() && before.captions.front().style != after.captions.front().style)
    parts.push_back(arabic ? "نمط الترجمة: " + after.captions.front().style : "caption style: " + after.captions.front().style);
  if (!after.transitions.empty() && !before.transitions.empty() && before.transitions.front().kind != after.transitions.front().kind)
    parts.push_back(arabic ? "الانتقال: " + after.transitions.front().kind : "transition: " + after.transitions.front().kind);
  if (before.render_preset != after.render_preset)
    parts.push_back(arabic ? "المنصة: " + after.render_preset : "platform: " + after.render_preset);
  if (parts.empty()) return arabic ? "لا تغيير" : "no change";
  std::string line;
  // Parts are joined with the Arabic comma or ", ".
  for (const auto& p : parts) line += (line.empty() ? "" : arabic ? "، " : ", ") + p;
  return line;
}

}  // namespace localcloud
