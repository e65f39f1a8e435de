// quarlo-cmd: the native command table over JSON lines, for scripts and
// tests. Each stdin line is one call {"command": NAME, "args": OBJECT}; each
// answer is one stdout line {"reply": VALUE} or {"error": TEXT}, in call
// order, and each event one line {"event": NAME, "payload": VALUE}.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>

#include "bridge/command_registry.hpp"
#include "protocol/json_limits.hpp"

namespace {

using quarlo::Json;

// One writer for replies (main thread) and events (render worker threads):
// each line is written whole, and the count of finished renders lets the end
// of input wait for the renders it started.
class LineWriter final : public quarlo::EventSink {
 public:
  void write_line(const Json& message) {
    // Replacing bad UTF-8 keeps the writer from ever throwing.
    const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);  // a write error (reader gone) is ignored: SIGPIPE is off
  }

  void emit(std::string_view event, const Json& payload) override {
    write_line(Json{{"event", event}, {"payload", payload}});
    if (event == "render-done" || event == "render-error") {
      std::lock_guard lock(count_mutex_);
      ++renders_finished_;
      count_changed_.notify_all();
    }
  }

  void render_started() {
    std::lock_guard lock(count_mutex_);
    ++renders_started_;
  }

  void wait_for_renders() {
    std::unique_lock lock(count_mutex_);
    count_changed_.wait(lock, [this] { return renders_finished_ >= renders_started_; });
  }

 private:
  std::mutex mutex_;
  std::mutex count_mutex_;
  std::condition_variable count_changed_;
  unsigned long renders_started_ = 0;
  unsigned long renders_finished_ = 0;
};

// Collects the parser's description of why a line is not JSON, without
// exceptions.
struct ParseErrorText final : nlohmann::json_sax<Json> {
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    message = error.what();
    return false;
  }
};

std::string parse_error_text(const std::string& line) {
  ParseErrorText handler;
  Json::sax_parse(line, &handler, nlohmann::detail::input_format_t::json, true, false);
  return handler.message.empty() ? std::string("not valid JSON") : handler.message;
}

Json error_line(std::string text, std::string_view code = "malformed") {
  return Json{{"error", std::move(text)}, {"code", code}};
}

Json answer(quarlo::CommandContext& context, LineWriter& writer, const std::string& line) {
  if (auto problem = quarlo::json_nesting_problem(line)) return error_line("malformed request: " + *problem);
  const Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded()) return error_line("malformed request: " + parse_error_text(line));
  if (!request.is_object()) return error_line("malformed request: expected an object with a \"command\" string");
  const auto command = request.find("command");
  if (command == request.end() || !command->is_string()) {
    return error_line("malformed request: expected an object with a \"command\" string");
  }
  const std::string& name = command->get_ref<const std::string&>();
  const auto args_entry = request.find("args");
  const Json args = args_entry == request.end() ? Json() : *args_entry;

  auto result = quarlo::run_command(context, name, args);
  if (!result) return error_line("Command " + name + " not found", "unknown_command");
  if (!result->ok()) return error_line(result->error(), result->error_code());
  if (name == "run_plan" || name == "export_file" || name == "run_smart_plan") writer.render_started();
  return Json{{"reply", std::move(result->value())}};
}

// Children inherit 0-2; make sure they name something.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

// QUARLO_RENDER_STALL_SECONDS shortens the stall limit, so scripts and
// tests can see a stalled render stopped without waiting the full limit.
quarlo::RenderLimits render_limits() {
  quarlo::RenderLimits limits;
  if (const char* text = std::getenv("QUARLO_RENDER_STALL_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && *end == '\0' && seconds > 0 && seconds < 86400) {
      limits.stall_limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
  }
  return limits;
}

}  // namespace

int main() {
  open_missing_standard_streams();
  // Writing to a reader that has gone away must fail with an error, not end us.
  std::signal(SIGPIPE, SIG_IGN);

  LineWriter writer;
  // Declared after the writer: it is destroyed first, which stops a render
  // still running and joins its worker while the writer still takes events.
  quarlo::RenderState render_state(render_limits());
  quarlo::CommandContext context{render_state, writer};

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    writer.write_line(answer(context, writer, line));
  }
  writer.wait_for_renders();
  return 0;
}
