#pragma once
// The offline planner: turns a typed or template command into an edit plan
// of one local media file, using what FFmpeg measures in that file (pauses
// in the speech, shot changes) and a fixed table of English and Arabic
// keywords. The same command on the same file always gives the same steps.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "result.hpp"

namespace localcloud {

inline constexpr const char* kPlannerModel = "quarlo-local-planner/1.0";

struct PlanRequest {
  std::string command;
  std::string media_id;
  double duration_sec = 0;
  std::optional<std::string> project_id;
  std::string locale = "en";
  // The plan the editor shows: a follow-up command edits it instead of
  // starting over.
  std::optional<nlohmann::json> current_plan;
};

// How much sound a keep holds before its first word and after its last.
struct SpeechMargins {
  double lead_ms = 120;
  double tail_ms = 200;
  double shortest_cut_ms = 150;  // a pause that would lose less than this stays
};

// Measurements of the media file that the plan is built from.
struct Silence {
  double start_ms;
  double end_ms;
};

struct CaptionWord {
  std::string text;
  double start_ms;
  double end_ms;
  bool filler = false;  // "um", "uh" … as the recogniser heard them
};

struct MediaFacts {
  double duration_ms = 0;
  std::vector<double> loudness_db;    // RMS level of each window of sound (dB FS)
  double loudness_window_ms = 1000;
  std::vector<double> pitch_hz;       // the voice's pitch in each of those windows, 0 where unvoiced
  bool has_audio = false;
  bool has_video = false;
  std::vector<Silence> silences;      // pauses of at least the shortest gap any rule uses
  std::vector<double> scene_changes;  // source ms of shot changes
  std::vector<CaptionWord> words;     // recognised speech, when captions need text
};

// What the command asks for, read from its words.
struct Intents {
  std::optional<std::string> template_id;
  bool remove_silences = false;
  bool fast_cuts = false;
  bool shot_cuts = false;
  bool zoom = false;
  std::optional<double> zoom_intensity;  // an explicit strength word
  bool sparse_zoom = false;              // "minimal", "subtle" …
  std::optional<std::string> look;
  bool captions = false;
  std::optional<std::string> caption_style;
  std::optional<std::string> caption_text;  // text the user quoted
  std::optional<std::string> transition;
  std::optional<std::string> render_preset;
  std::optional<double> target_seconds;  // "a 30 second short", "نصف دقيقة"
  bool best_moment = false;              // "zoom on the best moment"
  bool filler_words = false;             // "remove filler words"
  std::vector<std::string> topic_words;  // "the part about the launch" → launch
  // Follow-ups that take something out of the current plan.
  bool drop_zoom = false;
  bool drop_captions = false;
  bool drop_transitions = false;
  bool drop_look = false;
  bool any() const;
  // Whether the plan needs the recognised words of the file.
  bool needs_words() const { return (captions && !caption_text) || filler_words || !topic_words.empty(); }
  // Whether phrases are scored (a length to fill, a zoom to place), which pitch takes part in.
  bool scores_phrases() const { return target_seconds.has_value() || zoom || best_moment || !topic_words.empty(); }
};

Intents read_intents(const std::string& command);

// Lower-case, without Arabic diacritics and letter variants, one space
// between words and one at either end: the form commands are matched in.
std::string normalise(const std::string& text);

// Builds the plan's steps and preset from the intents and the measurements.
// `total_ms` is the length the editor will lay the plan over. Each step says
// why it is there (`reason`) in the given language ("en" or "ar").
nlohmann::json build_plan_body(const Intents& intents, const MediaFacts& facts, const std::string& media_id,
                               double total_ms, const std::string& locale = "en", const SpeechMargins& margins = {});

// How long the FFmpeg programs may take on one file.
struct AnalysisLimits {
  std::chrono::milliseconds probe{20000};
  std::chrono::milliseconds pass_base{60000};
  double pass_per_media_second = 1.0;  // seconds allowed per second of media, per pass
  double unknown_length_seconds = 3 * 3600;
};

struct PlanFailure {
  int status;
  std::string message;
};

class Transcriber;

class Planner {
 public:
  // With a transcriber, captions without quoted text carry the recognised speech.
  explicit Planner(Transcriber* transcriber = nullptr, AnalysisLimits limits = {}, SpeechMargins margins = {})
      : transcriber_(transcriber), limits_(limits), margins_(margins) {}

  // Answers the whole EditPlan JSON, or a failure with its HTTP status.
  // Raising `cancel` ends the work early (the client went away).
  std::variant<nlohmann::json, PlanFailure> plan(const PlanRequest& request,
                                                 const std::atomic<bool>* cancel = nullptr) const;

 private:
  Transcriber* transcriber_;
  AnalysisLimits limits_;
  SpeechMargins margins_;
};

// Runs FFprobe and FFmpeg on the file to measure it: the picture and the
// sound in separate passes, so a still picture never holds up the sound.
// The voice's pitch, a pass of its own, only when `measure_pitch`.
// Only a regular file is read; failures never name the path.
Result<MediaFacts> analyse_media(const std::string& path, const std::atomic<bool>* cancel = nullptr,
                                 const AnalysisLimits& limits = {}, bool measure_pitch = true);

// Finds the loudness, silences and shot changes in what the analysis
// filters print (FFmpeg's frame metadata printout, never its log, which
// echoes the file's tags and name).
void parse_analysis_log(const std::string& log, MediaFacts& facts);

}  // namespace localcloud
