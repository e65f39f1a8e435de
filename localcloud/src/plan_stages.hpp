#pragma once
// The stages of building a plan, each a pure function from the intents and
// the measurements to typed steps; the JSON is written once, at the end.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "planner.hpp"

namespace localcloud {

// Why a step is in the plan, with the evidence the user is shown.
struct Reason {
  enum class Kind {
    pause_removed,   // seconds: the pause before this keep
    scene_change,    // at_ms: where the shot changes
    fast_cut,
    shot_opening,
    whole_clip,
    speech,
    length_fit,      // seconds asked for, count of phrases, quote
    loudest_phrase,  // quote
    raised_pitch,    // quote, seconds: how many semitones above the voice's usual pitch
    asked_words,     // quote, words: what the command named
    emphasis_words,  // quote: the phrase says it matters
    zoom_rhythm,
    look,            // words: the look's name
    caption_speech,
    caption_quoted,
    transition,
    filler_removed,  // words: the filler, at_ms
    given,           // words: a reason carried over from the current plan
  };
  Reason() = default;
  // Implicit, so a step names its reason in braces: {Reason::Kind::speech}.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Reason(Kind k, double seconds_ = 0, double at = 0, int n = 0, std::string quoted = {}, std::string named = {})
      : kind(k), seconds(seconds_), at_ms(at), count(n), quote(std::move(quoted)), words(std::move(named)) {}
  Kind kind = Kind::speech;
  double seconds = 0;
  double at_ms = 0;
  int count = 0;
  std::string quote;
  std::string words;
};

std::string reason_text(const Reason& reason, bool arabic);

struct KeepStep {
  double start_ms;
  double end_ms;
  Reason reason;
};
struct ZoomStep {
  double start_ms;
  double end_ms;
  double intensity;
  Reason reason;
};
struct GradeStep {
  double start_ms;
  double end_ms;
  std::string lut;
  Reason reason;
};
struct CaptionStep {
  double start_ms;
  double end_ms;
  std::string style;
  std::string text;
  Reason reason;
};
struct TransitionStep {
  double at_ms;
  std::string kind;
  double duration_ms;
  Reason reason;
};

struct TypedPlan {
  std::vector<KeepStep> keeps;
  std::vector<ZoomStep> zooms;
  std::vector<GradeStep> grades;
  std::vector<CaptionStep> captions;
  std::vector<TransitionStep> transitions;
  std::string render_preset = "youtube_16_9";
};

// Speech between pauses, padded by the margins, never overlapping its
// neighbours. From the recognised words when there are any, else from the
// pauses FFmpeg found.
struct Phrase {
  double start_ms;  // first sound
  double end_ms;    // last sound
  double keep_start_ms;
  double keep_end_ms;
  std::size_t first_word = 0;
  std::size_t word_count = 0;
};
std::vector<Phrase> find_phrases(const MediaFacts& facts, double total_ms, double shortest_pause_ms,
                                 const SpeechMargins& margins);

// What makes a phrase worth keeping: how loud it is against the others, how
// much higher than usual it is spoken, the words the command named, words
// that say it matters, a new shot, pace.
struct PhraseScore {
  double value = 0;
  Reason::Kind strongest = Reason::Kind::loudest_phrase;
  double semitones = 0;  // above the voice's usual pitch
};
std::vector<PhraseScore> score_phrases(const std::vector<Phrase>& phrases, const MediaFacts& facts,
                                       const std::vector<std::string>& topic_words);

// The voice's usual pitch: the median over the whole recording's voiced windows.
std::optional<double> usual_pitch(const MediaFacts& facts);
// How many semitones above `usual_hz` a stretch is spoken; none when too
// little of it is voiced.
std::optional<double> raised_semitones(const MediaFacts& facts, double start_ms, double end_ms, double usual_hz);

// Chooses whole phrases, in source order, `target_ms` long within
// `tolerance_ms` when the phrases allow it, preferring high scores.
std::vector<std::size_t> choose_phrases(const std::vector<Phrase>& phrases, const std::vector<PhraseScore>& scores,
                                        double target_ms, double tolerance_ms = 1000);

// The first few words of a phrase, for a reason.
std::string phrase_quote(const Phrase& phrase, const MediaFacts& facts);

// The stages, in the order the plan is built.
std::vector<KeepStep> keep_speech(const Intents& intents, const MediaFacts& facts, const std::vector<Phrase>& phrases,
                                  double total_ms, double shortest_pause_ms);
std::vector<KeepStep> split_at_shots(std::vector<KeepStep> keeps, const MediaFacts& facts);
std::vector<KeepStep> shape_shots(std::vector<KeepStep> keeps, const Intents& intents);
std::vector<KeepStep> fit_length(const std::vector<Phrase>& phrases, const std::vector<PhraseScore>& scores,
                                 const MediaFacts& facts, double target_ms);
std::vector<KeepStep> remove_fillers(std::vector<KeepStep> keeps, const MediaFacts& facts);
std::vector<ZoomStep> place_zooms(const std::vector<KeepStep>& keeps, const Intents& intents, const MediaFacts& facts,
                                  const std::vector<Phrase>& phrases, const std::vector<PhraseScore>& scores);
std::vector<GradeStep> place_look(const Intents& intents, double total_ms);
std::vector<CaptionStep> place_captions(const std::vector<KeepStep>& keeps, const Intents& intents,
                                        const MediaFacts& facts);
std::vector<TransitionStep> place_transitions(const std::vector<KeepStep>& keeps, const std::string& kind);
std::string choose_preset(const Intents& intents);

TypedPlan build_typed_plan(const Intents& intents, const MediaFacts& facts, double total_ms,
                           const SpeechMargins& margins = {});

// The steps and preset as the editor reads them.
nlohmann::json plan_json(const TypedPlan& plan, const std::string& media_id, bool arabic);

// A plan the editor sent back; steps it cannot read are left out.
TypedPlan read_plan(const nlohmann::json& plan);

// Whether a follow-up command can be applied to the plan without measuring
// the file again, and the plan with it applied.
bool edits_in_place(const Intents& intents, const TypedPlan& current);
TypedPlan edit_in_place(TypedPlan plan, const Intents& intents, double total_ms);
// What a command that needs the file carries over from the current plan.
Intents carry_over(Intents intents, const TypedPlan& current);

// One line telling what a follow-up changed, in the request's language.
std::string change_summary(const TypedPlan& before, const TypedPlan& after, bool arabic);

}  // namespace localcloud
