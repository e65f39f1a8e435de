// The AI routes (/api/...): plans for a command on a media file, and
// transcription of uploaded audio with its progress. The long work runs in
// the work pool, cancelled when its client goes away.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "ai_requests.hpp"
#include "base/temp_folder.hpp"
#include "planner.hpp"
#include "service.hpp"
#include "transcriber.hpp"
#include "work_pool.hpp"

namespace localcloud {

using nlohmann::json;

namespace {

void unauthorized(httplib::Response& res) {
  api_error(res, 401, "unauthorized", "A signed-in user's bearer token is required.");
}

// A private folder for one upload, removed with everything in it.
class UploadFolder {
 public:
  UploadFolder() {
    if (auto made = quarlo::TempFolder::create("quarlo-localcloud")) folder_.emplace(std::move(made).value());
  }
  ~UploadFolder() { close(); }
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  bool open() {
    if (!folder_) return false;
    fd_ = ::open(file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
  }
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string file() const { return folder_ ? folder_->file("upload") : std::string(); }

 private:
  std::optional<quarlo::TempFolder> folder_;
  int fd_ = -1;
};
// What arrived of a multipart upload. The audio goes to the private file as
// it arrives; the few text parts stay in memory, within a small limit.
struct ReceivedUpload {
  // The reader got to the end of the body.
  bool complete = false;
  bool write_failed = false;
  std::size_t audio_bytes = 0;
  std::map<std::string, std::string> fields;
};

ReceivedUpload receive_upload(const httplib::ContentReader& reader, UploadFolder& upload) {
  constexpr std::size_t kTextLimit = 64u << 10;
  ReceivedUpload received;
  std::string part;
  bool audio_seen = false;
  std::size_t text_bytes = 0;
  received.complete = reader(
      [&](const httplib::MultipartFormData& header) {
        part = header.name;
        if (part == "audio") {
          if (audio_seen) return false;
          audio_seen = true;
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        if (part == "audio") {
          received.audio_bytes += size;
          if (!upload.write(data, size)) received.write_failed = true;
          return !received.write_failed;
        }
        text_bytes += size;
        if (text_bytes > kTextLimit) return false;
        received.fields[part].append(data, size);
        return true;
      });
  upload.close();
  return received;
}

}  // namespace

bool Service::run_work(httplib::Response& res, const std::function<void(const std::atomic<bool>&)>& job) {
  if (!options_.work) {
    const std::atomic<bool> never{false};
    job(never);
    return true;
  }
  if (options_.work->run(job, [] { return GuardedServer::client_gone(); })) return true;
  res.set_header("Retry-After", "5");
  api_error(res, 503, "busy", "The local cloud is busy with other plans and transcripts; try again in a moment.");
  return false;
}

void Service::plan(const httplib::Request& req, httplib::Response& res) {
  if (std::holds_alternative<BearerProblem>(caller_of(req))) return unauthorized(res);
  const auto read = read_plan_request(parse_body(req.body));
  if (const auto* problem = std::get_if<Problem>(&read)) return answer_api(res, *problem);
  if (!options_.planner) return api_error(res, 501, "not_available", "The planner is not available.");
  const auto& request = std::get<PlanRequest>(read);
  std::variant<json, PlanFailure> answer = PlanFailure{500, "The plan could not be made."};
  if (!run_work(res, [&](const std::atomic<bool>& cancel) { answer = options_.planner->plan(request, &cancel); }))
    return;
  if (auto* failure = std::get_if<PlanFailure>(&answer))
    return api_error(res, failure->status, failure->status == 422 ? "unprocessable" : "bad_request", failure->message);
  send_json(res, 200, std::get<json>(answer));
}

void Service::transcription_progress(const httplib::Request& req, httplib::Response& res) {
  const auto caller = caller_of(req);
  if (std::holds_alternative<BearerProblem>(caller)) return unauthorized(res);
  const std::string id = req.get_param_value("id");
  if (!is_progress_id(id)) return api_error(res, 400, "bad_request", "`id` must be a transcription's progress id.");
  // Only the user who started a transcription hears how far it is.
  const auto progress = progress_.get(std::get<Caller>(caller).user_id + "/" + id);
  if (!progress) return api_error(res, 404, "not_found", "No transcription with this id is running.");
  // The length is 0 until the sound has been read through once.
  send_json(res, 200,
            {{"doneSec", std::round(progress->done_seconds * 10) / 10},
             {"totalSec", std::round(progress->total_seconds * 10) / 10}});
}

void Service::transcribe(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const auto caller = caller_of(req);
  if (std::holds_alternative<BearerProblem>(caller)) return unauthorized(res);
  if (!req.is_multipart_form_data())
    return api_error(res, 400, "bad_request", "Send the audio as multipart form data.");
  UploadFolder upload;
  if (!upload.open()) return api_error(res, 500, "internal_error", "The upload could not be stored.");
  const ReceivedUpload received = receive_upload(reader, upload);
  if (received.write_failed) return api_error(res, 500, "internal_error", "The upload could not be stored.");
  if (!received.complete) {
    // The guard's reason (too large, too slow) is answered by the error handler.
    if (GuardedServer::current_refusal() != Refusal::none) {
      res.status = 400;
      return;
    }
    return api_error(res, 400, "bad_request", "The upload could not be read.");
  }
  const auto& fields = received.fields;
  if (const auto language = fields.find("language"); language != fields.end())
    if (const auto problem = transcription_language_problem(language->second)) return answer_api(res, *problem);
  if (received.audio_bytes == 0) return api_error(res, 400, "bad_request", "The \"audio\" part is missing or empty.");
  if (!options_.transcriber) return api_error(res, 501, "not_available", "Transcription is not available.");
  // The editor may name this transcription to ask how far it is meanwhile.
  std::string progress_key;
  if (const auto id = fields.find("progressId"); id != fields.end() && is_progress_id(trim(id->second)))
    progress_key = std::get<Caller>(caller).user_id + "/" + trim(id->second);
  const ProgressEntry progress(progress_, progress_key);
  Result<std::vector<Word>> words = fail("The audio could not be decoded.");
  LanguageEvidence evidence;
  if (!run_work(res, [&](const std::atomic<bool>& cancel) {
        words = options_.transcriber->transcribe_file(upload.file(), &cancel, &evidence, progress.reporter());
      }))
    return;
  if (!words) return api_error(res, 422, "unreadable_audio", words.error());
  // Words guessed from speech the recogniser does not know would read as
  // nonsense; the user is told why instead.
  if (!evidence.understood()) {
    const auto locale = fields.find("locale");
    return api_error(res, 422, "language_unavailable",
                     language_refusal(locale == fields.end() ? "en" : trim(locale->second)));
  }
  json out = json::array();
  for (const auto& w : words.value()) out.push_back({{"text", w.text}, {"startMs", w.start_ms}, {"endMs", w.end_ms}});
  send_json(res, 200, {{"words", out}});
}

}  // namespace localcloud
