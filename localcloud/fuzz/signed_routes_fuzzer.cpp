// The routes behind the login, with a valid session: plan commands full of
// numbers, nested JSON bodies, transcription form fields, table filters and
// rows, and the analysis printout a media file's tags could reach. An
// internal error answered, an exception, a crash or a sanitizer report is a
// finding.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http_guard.hpp"
#include "jwt.hpp"
#include "planner.hpp"
#include "service.hpp"
#include "store.hpp"
#include "util.hpp"

namespace {

using nlohmann::json;

// Built once per process as a function-local static, so the store, service and signed-in user
// persist across every input and all requests share one bearer token.
struct World {
  std::unique_ptr<localcloud::Store> store;
  std::unique_ptr<localcloud::Service> service;
  // Handed to the service by address through options.planner below.
  localcloud::Planner planner{nullptr};
  localcloud::GuardedServer server;
  std::string bearer;

  World() {
    if (sodium_init() < 0) std::abort();
    const auto dir = std::filesystem::temp_directory_path() / "quarlo-localcloud-fuzz-signed";
    // The old database is wiped first so the user made below is new; if create_user failed on a
    // leftover user the fuzzer would abort.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = localcloud::Store::open((dir / "fuzz.sqlite3").string());
    if (!opened) std::abort();
    store = std::move(opened.value());
    localcloud::ServiceOptions options;
    // Fixed values so the token signed below and the apikey header that request() sends match what
    // the service checks.
    options.jwt_secret = "fuzzing-secret-0123456789abcdef0123456789abcdef";
    options.public_key = "fuzz-key";
    options.json_body_limit = 64u << 10;
    options.upload_body_limit = 256u << 10;
    options.planner = &planner;
    service = std::make_unique<localcloud::Service>(*store, options);
    service->install(server);
    // The user and session are made straight in the store, so no login request is needed to get a
    // working token.
    auto user = store->create_user("fuzz@example.com", "$argon2id$unused", "{}");
    if (!user) std::abort();
    const auto session = store->create_session(user->id);
    if (!session) std::abort();
    // The token expires a year after start-up, so it stays valid through a long run, and carries
    // the user, email and session just made.
    bearer = localcloud::jwt_sign({{"aud", "authenticated"}, {"exp", localcloud::now_seconds() + 365 * 86400},
                                   {"sub", user->id}, {"email", user->email}, {"role", "authenticated"},
                                   {"session_id", *session}},
                                  options.jwt_secret);
  }
};

// A number as text: digits of any length, signs, points, exponents, words.
std::string number(FuzzedDataProvider& in) {
  // Odd forms: empty, lone point or sign, exponents past the double range, non-finite words, hex,
  // two points, Arabic-Indic digits, leading zeros, one past the 32-bit unsigned range, and
  // negative zero.
  static const char* const kOdd[] = {"", ".", "-", "+", "1e999", "-1e999", "nan", "inf", "-inf", "0x10", "1.5.5",
                                     "٣٠", "00000000000000000000001", "4294967296", "-0"};
  // Four shapes, chosen by the input: a long run of one digit, an odd form, a printed double, or
  // random text.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    // One digit repeated 1 to 400 times, e.g. 400 nines, far past what a double or a 64-bit
    // integer can hold.
    case 0: return std::string(in.ConsumeIntegralInRange<std::size_t>(1, 400), static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9)));
    case 1: return kOdd[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOdd) - 1)];
    // std::to_string prints fixed notation with six decimals, so a huge double becomes a long run
    // of digits.
    case 2: return std::to_string(in.ConsumeFloatingPoint<double>());
    default: return in.ConsumeRandomLengthString(24);
  }
}

// JSON text nested up to 100,000 levels around a value.
std::string nested(FuzzedDataProvider& in, const std::string& inner) {
  // Depth 0 leaves inner alone; depth 2 gives [[inner]] as arrays or {"a":{"a":inner}} as objects,
  // probing how deep the parsers recurse.
  const auto depth = in.ConsumeIntegralInRange<std::size_t>(0, 100000);
  if (in.ConsumeBool()) return std::string(depth, '[') + inner + std::string(depth, ']');
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  return out + inner + std::string(depth, '}');
}

// Each request carries Host, the bearer token, the apikey and an exact Content-Length, so it gets
// through framing and admission and reaches its route.
std::string request(const std::string& method, const std::string& target, const std::string& bearer,
                    const std::string& type, const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + bearer +
         "\r\napikey: fuzz-key\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Letters, digits, '.', '-' and '_' stay as they are; every other byte becomes %XX in uppercase
// hex, e.g. a space gives %20 and byte 0xC3 gives %C3.
std::string url_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
    else out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  std::string bytes;
  // Cases 0 to 4 each build one HTTP request sent after the switch; the default case calls the
  // parsing functions directly and returns early.
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: {  // a plan command with numbers and units, on a file that is not there
      static const char* const kUnits[] = {" seconds", " second", "s", " minutes", " min", " ثانية", " دقيقة", ""};
      std::string command = in.ConsumeRandomLengthString(40) + " " + number(in) +
                            kUnits[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kUnits) - 1)] + " " +
                            in.ConsumeRandomLengthString(40);
      // mediaId is either an absolute path to a file that does not exist or random text, which
      // read_plan_request refuses unless it starts with '/'.
      json body = {{"command", command}, {"mediaId", in.ConsumeBool() ? "/nonexistent/clip.mp4" : in.ConsumeRandomLengthString(30)}};
      if (in.ConsumeBool()) body["durationSec"] = in.ConsumeFloatingPoint<double>();
      if (in.ConsumeBool()) body["locale"] = in.ConsumeBool() ? "ar" : "en";
      // The replace handler turns invalid UTF-8 from the random strings into U+FFFD, so dump()
      // does not throw before a request is even built.
      bytes = request("POST", "/api/prompt/plan", world.bearer, "application/json",
                      body.dump(-1, ' ', false, json::error_handler_t::replace));
      break;
    }
    case 1: {  // nested bodies on every route that reads JSON
      static const char* const kRoutes[] = {"/api/prompt/plan", "/rest/v1/projects", "/auth/v1/signup",
                                            "/auth/v1/token?grant_type=password", "/auth/v1/token?grant_type=refresh_token"};
      const std::string route = kRoutes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRoutes) - 1)];
      // The nested value sits under "data" in an otherwise well-formed body, so a route must parse
      // past email and password to reach it.
      bytes = request("POST", route, world.bearer, "application/json",
                      R"({"email":"a@b.co","password":"secret-pass","data":)" + nested(in, number(in)) + "}");
      // Sometimes the whole body is instead nesting around an empty object, with no other fields.
      if (in.ConsumeBool()) bytes = request("POST", route, world.bearer, "application/json", nested(in, "{}"));
      break;
    }
    case 2: {  // transcription form fields (no audio engine: the fields are what is read)
      const std::string boundary = "fuzzb";
      std::string body;
      // Parts are added until the body passes 4096 bytes, the input runs out, or a random stop; a
      // part named audio also gets a filename.
      while (in.remaining_bytes() > 0 && body.size() < 4096) {
        const std::string name = in.ConsumeBool() ? "language" : (in.ConsumeBool() ? "audio" : in.ConsumeRandomLengthString(12));
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
                (name == "audio" ? "; filename=\"" + in.ConsumeRandomLengthString(16) + "\"" : std::string()) + "\r\n\r\n" +
                in.ConsumeRandomLengthString(64) + "\r\n";
        if (in.ConsumeBool()) break;
      }
      // The closing boundary is always added, so the form is well framed whatever the parts hold.
      body += "--" + boundary + "--\r\n";
      bytes = request("POST", "/api/transcribe", world.bearer, "multipart/form-data; boundary=" + boundary, body);
      break;
    }
    case 3: {  // table filters, orders, limits
      static const char* const kNames[] = {"select", "order", "limit", "offset", "id", "name", "status", "created_at"};
      std::string query = "?";
      // Up to five pairs drawn from column and keyword names, each value URL-encoded; the trailing
      // '&' is kept.
      for (int i = in.ConsumeIntegralInRange(0, 5); i > 0; --i)
        query += std::string(kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)]) + "=" +
                 url_encoded(in.ConsumeBool() ? number(in) : in.ConsumeRandomLengthString(24)) + "&";
      bytes = request("GET", "/rest/v1/projects" + query, world.bearer, "application/json", "");
      break;
    }
    case 4: {  // rows to insert
      json rows = json::array();
      for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i) {
        json row = {{"name", in.ConsumeRandomLengthString(40)}};
        if (in.ConsumeBool()) row["status"] = in.ConsumeRandomLengthString(12);
        // A key of random text puts a column the table may not have into the row.
        if (in.ConsumeBool()) row[in.ConsumeRandomLengthString(8)] = number(in);
        rows.push_back(row);
      }
      bytes = request("POST", "/rest/v1/projects?select=" + url_encoded(in.ConsumeRandomLengthString(16)), world.bearer,
                      "application/json", rows.dump(-1, ' ', false, json::error_handler_t::replace));
      break;
    }
    default: {  // what the analysis filters print, with tags echoed into it
      localcloud::MediaFacts facts;
      facts.has_audio = in.ConsumeBool();
      facts.has_video = in.ConsumeBool();
      // From zero up to four hours, in milliseconds.
      facts.duration_ms = in.ConsumeFloatingPointInRange<double>(0, 4 * 3600 * 1000.0);
      static const char* const kKeys[] = {"lavfi.silence_start=", "lavfi.silence_end=", "lavfi.scene_score=",
                                          "lavfi.astats.Overall.RMS_level=", "frame:0 pts:0 pts_time:",
                                          "silence_start: ", "title : "};
      std::string printout;
      // Lines are added until the printout passes 8192 bytes or the input runs out.
      while (in.remaining_bytes() > 0 && printout.size() < 8192)
        printout += std::string(kKeys[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kKeys) - 1)]) + number(in) + "\n";
      // The facts filled from the printout then feed the plan builder; its result is thrown away,
      // since only a crash, exception or sanitizer report counts here.
      localcloud::parse_analysis_log(printout, facts);
      const auto intents = localcloud::read_intents(in.ConsumeRandomLengthString(80) + " " + number(in) + " seconds");
      (void)localcloud::build_plan_body(intents, facts, "/clip.mp4", facts.duration_ms, "en");
      return 0;
    }
  }
  // serve_bytes returns the whole response text, which is searched below.
  const std::string answer = world.server.serve_bytes(bytes);
  // The last resort answered: something threw.
  if (answer.find("\"internal_error\"") != std::string::npos) std::abort();
  return 0;
}
