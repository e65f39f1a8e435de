// The service's routes over real HTTP against a temporary data folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "jwt.hpp"
#include "manual_clock.hpp"
#include "planner.hpp"
#include "secrets.hpp"
#include "service.hpp"
#include "served_service.hpp"
#include "spawn.hpp"
#include "store.hpp"
#include "transcriber.hpp"
#include "util.hpp"

namespace localcloud {
namespace {

using nlohmann::json;

// Each test gets a fresh data folder, store, service and HTTP server, running on its own thread at
// port_.
class Routes : public ::testing::Test {
 protected:
  // The store is opened before the Service, which receives it by reference, and the server starts
  // last. ASSERT_NO_FATAL_FAILURE stops start() when a helper fails fatally. The planner,
  // transcriber (possibly null) and manual clock are handed over as pointers.
  void start(int reuse_seconds = 10) {
    ASSERT_NO_FATAL_FAILURE(testing::open_data_folder("localcloud-routes-", dir_, secrets_, store_));
    ServiceOptions options = testing::signed_options(secrets_);
    options.refresh_reuse_seconds = reuse_seconds;
    options.planner = &planner_;
    options.transcriber = transcriber_.get();
    options.clock = &clock_;
    service_ = std::make_unique<Service>(*store_, options);
    ASSERT_NO_FATAL_FAILURE(testing::serve(*service_, server_, thread_, port_));
  }
  // Uses the default refresh reuse window of 10 s. Subclasses override SetUp to change it.
  void SetUp() override { start(); }
  void TearDown() override { testing::stop_serving(server_, thread_, dir_); }

  // A new client is made for each call, pointed at the loopback server, with a 30 s read timeout.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers key_headers(const std::string& bearer = {}) const { return testing::key_headers(secrets_, bearer); }
  // The parser is called without exceptions, so an invalid body yields a discarded value instead
  // of throwing. r must hold a response, because it is dereferenced.
  json body_of(const httplib::Result& r) const { return json::parse(r->body, nullptr, false); }

  // Uses EXPECT rather than ASSERT, so the parsed body is returned even on a wrong status.
  json sign_up(const std::string& email, const std::string& password = "secret-pass") {
    auto r = client().Post("/auth/v1/signup", key_headers(), json{{"email", email}, {"password", password}}.dump(),
                           "application/json;charset=UTF-8");
    EXPECT_EQ(r->status, 200) << r->body;
    return body_of(r);
  }

  std::filesystem::path dir_;
  Secrets secrets_;
  // Time moves only when a test calls advance, so expiry and the reuse window are deterministic.
  testing::ManualClock clock_;
  std::unique_ptr<Store> store_;
  Planner planner_;
  std::unique_ptr<Transcriber> transcriber_;  // none: the transcription routes answer 501
  // Declared after the store, planner, transcriber and clock it points to, so it is destroyed
  // before them.
  std::unique_ptr<Service> service_;
  GuardedServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Routes, SignUpSignInRefreshAndSignOut) {
  // The stored email is lower-cased.
  const json up = sign_up("Ana@Example.com");
  EXPECT_EQ(up["user"]["email"], "ana@example.com");
  EXPECT_EQ(up["token_type"], "bearer");
  EXPECT_GE(up["expires_in"].get<int>(), 600);
  // expires_at must be the clock's time plus expires_in, within 5 s.
  EXPECT_NEAR(up["expires_at"].get<double>(), clock_.unix_seconds() + up["expires_in"].get<double>(), 5);
  auto claims = jwt_verify(up["access_token"], secrets_.jwt_secret, clock_.unix_seconds());
  ASSERT_TRUE(claims);
  for (const char* claim : {"sub", "exp", "iat", "aud", "role", "email", "session_id"})
    EXPECT_TRUE(claims.value().contains(claim)) << claim;

  auto c = client();
  // A wrong password gets a 400 with a fixed code and message. The API version header is present
  // on error replies too.
  auto wrong = c.Post("/auth/v1/token?grant_type=password", key_headers(),
                      R"({"email":"ana@example.com","password":"nope-nope"})", "application/json");
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(body_of(wrong)["code"], "invalid_credentials");
  EXPECT_EQ(body_of(wrong)["msg"], "Invalid login credentials");
  EXPECT_EQ(wrong->get_header_value("X-Supabase-Api-Version"), "2024-01-01");

  // An extra unknown object in the body is accepted.
  auto in = c.Post("/auth/v1/token?grant_type=password", key_headers(),
                   R"({"email":"ana@example.com","password":"secret-pass","gotrue_meta_security":{}})",
                   "application/json");
  ASSERT_EQ(in->status, 200);
  const json session = body_of(in);

  auto me = c.Get("/auth/v1/user", key_headers(session["access_token"]));
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(body_of(me)["id"], up["user"]["id"]);

  const json refresh_body = {{"refresh_token", session["refresh_token"]}};
  auto refreshed = c.Post("/auth/v1/token?grant_type=refresh_token", key_headers(), refresh_body.dump(),
                          "application/json");
  ASSERT_EQ(refreshed->status, 200);
  // Each refresh rotates the refresh token.
  EXPECT_NE(body_of(refreshed)["refresh_token"], session["refresh_token"]);
  EXPECT_EQ(body_of(refreshed)["user"]["email"], "ana@example.com");
  // A second tab refreshing with the same token moments later is not signed out.
  auto again = c.Post("/auth/v1/token?grant_type=refresh_token", key_headers(), refresh_body.dump(),
                      "application/json");
  EXPECT_EQ(again->status, 200);

  // A global logout answers 204. The access token itself has not expired on the unchanged clock,
  // yet its session is gone, so the user route answers 403.
  auto out = c.Post("/auth/v1/logout?scope=global", key_headers(session["access_token"]), "", "application/json");
  EXPECT_EQ(out->status, 204);
  auto gone = c.Get("/auth/v1/user", key_headers(session["access_token"]));
  EXPECT_EQ(gone->status, 403);
  EXPECT_EQ(body_of(gone)["code"], "session_not_found");
  // The token issued by the earlier refresh is refused as well.
  auto after = c.Post("/auth/v1/token?grant_type=refresh_token", key_headers(),
                      json{{"refresh_token", body_of(refreshed)["refresh_token"]}}.dump(), "application/json");
  EXPECT_EQ(after->status, 400);
  // Signing out everywhere ended the sign-up session too.
  EXPECT_EQ(c.Get("/auth/v1/user", key_headers(up["access_token"]))->status, 403);
}

// Sets the reuse window to zero.
class RoutesWithoutReuse : public Routes {
 protected:
  void SetUp() override { start(/*reuse_seconds=*/0); }
};

// The first rotation succeeds. Once the window has passed, the old token is reported as already
// used, while a token the server never issued gets a different code.
TEST_F(RoutesWithoutReuse, ARotatedRefreshTokenIsRefusedAfterTheReuseWindow) {
  const json up = sign_up("late@example.com");
  auto c = client();
  const std::string body = json{{"refresh_token", up["refresh_token"]}}.dump();
  ASSERT_EQ(c.Post("/auth/v1/token?grant_type=refresh_token", key_headers(), body, "application/json")->status, 200);
  // Moves the clock one second past the rotation, beyond a window of 0 s.
  clock_.advance(std::chrono::seconds(1));
  auto reused = c.Post("/auth/v1/token?grant_type=refresh_token", key_headers(), body, "application/json");
  EXPECT_EQ(reused->status, 400);
  EXPECT_EQ(body_of(reused)["code"], "refresh_token_already_used");
  auto unknown = c.Post("/auth/v1/token?grant_type=refresh_token", key_headers(), R"({"refresh_token":"abc"})",
                        "application/json");
  EXPECT_EQ(body_of(unknown)["code"], "refresh_token_not_found");
}

// Each case gives a target, a body, and the expected status and code.
TEST_F(Routes, SignUpAndTokenRequestsAreValidated) {
  sign_up("taken@example.com");
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"/auth/v1/signup", "{not json", 400, "bad_json"},
      {"/auth/v1/signup", "[1,2]", 400, "bad_json"},
      {"/auth/v1/signup", R"({"password":"secret-pass"})", 400, "validation_failed"},
      {"/auth/v1/signup", R"({"email":"no-at-sign","password":"secret-pass"})", 400, "validation_failed"},
      {"/auth/v1/signup", R"({"email":"a@b","password":"secret-pass"})", 400, "validation_failed"},
      {"/auth/v1/signup", R"({"email":"x@example.com","password":12345678})", 400, "validation_failed"},
      {"/auth/v1/signup", R"({"email":"x@example.com","password":"12345"})", 422, "weak_password"},
      {"/auth/v1/signup", R"({"email":"TAKEN@example.com","password":"secret-pass"})", 422, "user_already_exists"},
      {"/auth/v1/token?grant_type=magic", R"({})", 400, "unsupported_grant_type"},
      {"/auth/v1/token?grant_type=password", R"({"email":"taken@example.com"})", 400, "validation_failed"},
      {"/auth/v1/token?grant_type=password", R"({"email":"nobody@example.com","password":"secret-pass"})", 400,
       "invalid_credentials"},
      {"/auth/v1/token?grant_type=refresh_token", R"({})", 400, "validation_failed"},
  };
  auto c = client();
  // Every error body repeats its code under "code" and "error_code" and its text under "msg" and
  // "message".
  for (const auto& k : cases) {
    auto r = c.Post(k.path, key_headers(), k.body, "application/json");
    ASSERT_TRUE(r) << k.body;
    EXPECT_EQ(r->status, k.status) << k.body;
    const json body = body_of(r);
    EXPECT_EQ(body["code"], k.code) << k.body;
    EXPECT_EQ(body["error_code"], k.code) << k.body;
    EXPECT_TRUE(body["msg"].is_string() && body["message"] == body["msg"]) << k.body;
  }
  auto weak = c.Post("/auth/v1/signup", key_headers(), R"({"email":"w@example.com","password":"123"})",
                     "application/json");
  // A 3-character password is rejected with a single reason, "length".
  EXPECT_EQ(body_of(weak)["weak_password"]["reasons"], json::array({"length"}));
}

TEST_F(Routes, BadExpiredAndRevokedTokensAreRefused) {
  const json up = sign_up("tok@example.com");
  // Starts from the real token's claims and forges variants: expired 10 s ago, signed with a
  // different secret, or carrying role "anon".
  const json claims = jwt_verify(up["access_token"], secrets_.jwt_secret, clock_.unix_seconds()).value();
  json expired_claims = claims;
  expired_claims["exp"] = clock_.unix_seconds() - 10;
  json anon_claims = claims;
  anon_claims["role"] = "anon";
  const std::string expired = jwt_sign(expired_claims, secrets_.jwt_secret);
  const std::string foreign = jwt_sign(claims, "a secret this server never made");
  const std::string not_authenticated = jwt_sign(anon_claims, secrets_.jwt_secret);
  // The auth route answers 403 to each case. The data route answers 401, with a distinct code for
  // the expired token.
  struct Case {
    const char* what;
    std::string bearer;
    int user_status;
    int rest_status;
    const char* rest_code;
  } cases[] = {
      {"garbage", "not-a-token", 403, 401, "PGRST301"},
      {"foreign secret", foreign, 403, 401, "PGRST301"},
      {"expired", expired, 403, 401, "PGRST303"},
      {"wrong role", not_authenticated, 403, 401, "PGRST301"},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto user = c.Get("/auth/v1/user", key_headers(k.bearer));
    EXPECT_EQ(user->status, k.user_status) << k.what;
    EXPECT_TRUE(body_of(user)["code"].is_string()) << k.what;
    auto rows = c.Get("/rest/v1/projects?select=id", key_headers(k.bearer));
    EXPECT_EQ(rows->status, k.rest_status) << k.what;
    EXPECT_EQ(body_of(rows)["code"], k.rest_code) << k.what;
    // This request sends only Authorization and no apikey header. The plan route still answers 401
    // for every bad token.
    httplib::Headers plan_headers = {{"Authorization", "Bearer " + k.bearer}};
    auto plan = c.Post("/api/prompt/plan", plan_headers, R"({"command":"zoom","mediaId":"/x"})", "application/json");
    EXPECT_EQ(plan->status, 401) << k.what;
  }
  // A valid apikey with no bearer token gets 401 on the user route.
  auto no_bearer = c.Get("/auth/v1/user", httplib::Headers{{"apikey", secrets_.public_key}});
  EXPECT_EQ(no_bearer->status, 401);
}

TEST_F(Routes, EachUserSeesAndCreatesOnlyTheirOwnProjects) {
  const std::string ana = sign_up("ana@example.com")["access_token"];
  const std::string ben = sign_up("ben@example.com")["access_token"];
  auto c = client();
  // Adding Prefer return=representation makes an insert reply with the created rows.
  auto headers = [&](const std::string& token) {
    auto h = key_headers(token);
    h.emplace("Prefer", "return=representation");
    return h;
  };
  // Two rows are inserted from one array. select=id,name limits each returned row to those two
  // fields.
  auto made = c.Post("/rest/v1/projects?select=id,name", headers(ana), R"([{"name":"Ana 1"},{"name":"Ana 2"}])",
                     "application/json");
  ASSERT_EQ(made->status, 201) << made->body;
  ASSERT_EQ(body_of(made).size(), 2u);
  EXPECT_EQ(body_of(made)[0].size(), 2u);
  // Without Prefer, the reply is 201 with an empty body. A single object is accepted in place of
  // an array.
  auto quiet = c.Post("/rest/v1/projects", key_headers(ben), R"({"name":"Ben 1","status":"active"})",
                      "application/json");
  EXPECT_EQ(quiet->status, 201);
  EXPECT_TRUE(quiet->body.empty());

  // Returns the names in the order the response lists them.
  auto list = [&](const std::string& token, const std::string& query) {
    auto r = c.Get(("/rest/v1/projects?" + query).c_str(), key_headers(token));
    EXPECT_EQ(r->status, 200) << r->body;
    std::vector<std::string> names;
    for (const auto& row : body_of(r)) names.push_back(row["name"]);
    return names;
  };
  // The commas are URL-encoded as %2C. Both rows come from one request, yet descending created_at
  // still returns the second row first.
  EXPECT_EQ(list(ana, "select=id%2Cname%2Cstatus%2Cupdated_at&order=created_at.desc"),
            (std::vector<std::string>{"Ana 2", "Ana 1"}));
  EXPECT_EQ(list(ana, "select=name&order=created_at.asc"), (std::vector<std::string>{"Ana 1", "Ana 2"}));
  EXPECT_EQ(list(ben, "select=*"), (std::vector<std::string>{"Ben 1"}));
  // Asking for another user's row by id finds nothing.
  const std::string ana_first = body_of(made)[0]["id"];
  EXPECT_TRUE(list(ben, "select=name&id=eq." + ana_first).empty());
  EXPECT_EQ(list(ana, "select=name&id=eq." + ana_first), (std::vector<std::string>{"Ana 1"}));

  // The cases are: owner_id cannot be selected, text after a semicolon in select or order, an
  // unknown direction, an unsupported operator, a negative limit, an unknown table, a body naming
  // owner_id, a missing name, a numeric name, and broken JSON.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* code;
  } errors[] = {
      {"GET", "/rest/v1/projects?select=id,owner_id", "", 400, "42703"},
      {"GET", "/rest/v1/projects?select=id;drop table projects", "", 400, "42703"},
      {"GET", "/rest/v1/projects?order=name;drop.desc", "", 400, "PGRST100"},
      {"GET", "/rest/v1/projects?order=created_at.sideways", "", 400, "PGRST100"},
      {"GET", "/rest/v1/projects?name=like.Ana*", "", 400, "PGRST100"},
      {"GET", "/rest/v1/projects?limit=-1", "", 400, "PGRST100"},
      {"GET", "/rest/v1/other_table", "", 404, "PGRST205"},
      {"POST", "/rest/v1/projects", R"({"name":"x","owner_id":"someone-else"})", 400, "PGRST204"},
      {"POST", "/rest/v1/projects", R"({"status":"draft"})", 400, "23502"},
      {"POST", "/rest/v1/projects", R"({"name":42})", 400, "22P02"},
      {"POST", "/rest/v1/projects", "{oops", 400, "PGRST102"},
  };
  for (const auto& e : errors) {
    auto r = std::string(e.method) == "GET" ? c.Get(e.target.c_str(), key_headers(ana))
                                            : c.Post(e.target.c_str(), key_headers(ana), e.body, "application/json");
    EXPECT_EQ(r->status, e.status) << e.target << " " << e.body;
    const json body = body_of(r);
    EXPECT_EQ(body["code"], e.code) << e.target << " " << e.body;
    // Every error body has "details" and "hint" keys alongside the code.
    EXPECT_TRUE(body.contains("details") && body.contains("hint")) << e.target;
  }
  // Ben still has exactly one project after all of Ana's failed requests.
  EXPECT_EQ(list(ben, "select=name").size(), 1u);
}

TEST_F(Routes, KeysCorsPreflightUnknownRoutesAndBodyLimits) {
  auto c = client();
  // A missing key and a wrong key are told apart by their messages. Both get 401.
  auto no_key = c.Get("/rest/v1/projects");
  EXPECT_EQ(no_key->status, 401);
  EXPECT_EQ(body_of(no_key)["message"], "No API key found in request");
  auto wrong_key = c.Post("/auth/v1/signup", httplib::Headers{{"apikey", "guess"}}, "{}", "application/json");
  EXPECT_EQ(wrong_key->status, 401);
  EXPECT_EQ(body_of(wrong_key)["message"], "Invalid API key");

  // Preflight requests carry no apikey and still get 204. The allowed headers include the three
  // requested ones and the others the client sends.
  for (const char* path : {"/auth/v1/token?grant_type=password", "/rest/v1/projects", "/api/prompt/plan"}) {
    auto pre = c.Options(path, httplib::Headers{{"Origin", "quarlo://app"},
                                                {"Access-Control-Request-Method", "POST"},
                                                {"Access-Control-Request-Headers", "apikey,authorization,content-type"}});
    EXPECT_EQ(pre->status, 204) << path;
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
    const std::string allowed = pre->get_header_value("Access-Control-Allow-Headers");
    for (const char* h : {"apikey", "authorization", "content-type", "x-client-info", "x-supabase-api-version",
                          "accept-profile", "content-profile", "prefer", "x-retry-count"})
      EXPECT_NE(allowed.find(h), std::string::npos) << h;
    EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    EXPECT_NE(pre->get_header_value("Access-Control-Expose-Headers").find("X-Supabase-Api-Version"),
              std::string::npos);
  }

  // An unknown route gets a JSON 404 that still carries the CORS origin header.
  auto unknown = c.Get("/no/such/route");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(body_of(unknown)["code"], "not_found");
  EXPECT_EQ(unknown->get_header_value("Access-Control-Allow-Origin"), "*");

  // An oversized JSON body is refused before it is read. The answer is a 413
  // JSON error, unless the connection is closed while the client is still
  // sending; either way the server keeps serving.
  const std::string huge((1 << 20) + 4096, 'a');
  // Fresh clients are used for this request and the health check, so a connection the server
  // closes cannot affect them.
  auto big = client().Post("/auth/v1/signup", key_headers(), huge, "application/json");
  if (big) {
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(body_of(big)["code"], "request_too_large");
  }
  EXPECT_EQ(client().Get("/health")->status, 200);
}

TEST_F(Routes, AiRoutesCheckTheirInput) {
  const std::string token = sign_up("ai@example.com")["access_token"];
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  auto c = client();
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"{nope", 400},
      {R"({"mediaId":"/x.mp4"})", 400},
      {R"({"command":"zoom in","mediaId":"clips/x.mp4"})", 400},
      {R"({"command":"zoom"})", 400},
      {R"({"command":"zoom","mediaId":"/x.mp4","durationSec":"long"})", 400},
      {R"({"command":"tell me a joke","mediaId":"/x.mp4","durationSec":3,"locale":"en"})", 422},
      {R"({"command":"zoom in","mediaId":"/no/such/file.mp4","durationSec":3,"locale":"en"})", 422},
  };
  for (const auto& k : cases) {
    auto r = c.Post("/api/prompt/plan", bearer, k.body, "application/json");
    EXPECT_EQ(r->status, k.status) << k.body;
    EXPECT_TRUE(body_of(r)["message"].is_string()) << k.body;
  }
  // There is no durationSec here. With locale "ar", the 422 message is in Arabic.
  auto arabic = c.Post("/api/prompt/plan", bearer, R"({"command":"قل لي نكتة","mediaId":"/x.mp4","locale":"ar"})",
                       "application/json");
  EXPECT_EQ(arabic->status, 422);
  EXPECT_NE(body_of(arabic)["message"].get<std::string>().find("تعذّر"), std::string::npos);

  // The transcription route needs a multipart form, so a JSON body gets 400.
  auto not_multipart = c.Post("/api/transcribe", bearer, "{}", "application/json");
  EXPECT_EQ(not_multipart->status, 400);
  // The audio part is three bytes. With language "ar", the route refuses with 422 and a fixed
  // message.
  httplib::MultipartFormDataItems arabic_audio = {{"audio", "ID3", "audio.mp3", "audio/mpeg"},
                                                  {"mediaId", "/x.mp4", "", ""},
                                                  {"language", "ar", "", ""}};
  auto no_arabic = c.Post("/api/transcribe", bearer, arabic_audio);
  EXPECT_EQ(no_arabic->status, 422);
  EXPECT_EQ(body_of(no_arabic)["message"], "Arabic transcription is not available offline");
  // A form with no audio part gets 400.
  httplib::MultipartFormDataItems no_audio = {{"mediaId", "/x.mp4", "", ""}};
  EXPECT_EQ(c.Post("/api/transcribe", bearer, no_audio)->status, 400);
}

// Transcription with the offline recogniser behind the route: speech it
// cannot read is refused in the user's language, and a running
// transcription tells its own user how far it is.
class SpeechRoutes : public Routes {
 protected:
  // The transcriber must exist before Routes::SetUp, because start() copies its pointer into the
  // service options.
  void SetUp() override {
    transcriber_ = std::make_unique<Transcriber>(QUARLO_POCKETSPHINX_MODEL_DIR);
    Routes::SetUp();
  }

  // Phrases spoken by espeak-ng with pauses between, as the editor uploads
  // sound: 16 kHz mono MP3.
  std::string talk_mp3(const std::vector<std::string>& phrases, bool arabic) {
    // Each phrase is spoken into its own WAV file. The list file alternates each phrase with the
    // same 0.7 s pause, in the concat demuxer's format.
    std::string list;
    int n = 0;
    for (const auto& text : phrases) {
      const auto wav = dir_ / ("phrase-" + std::to_string(n++) + ".wav");
      auto said = run_process({"espeak-ng", "-v", arabic ? "ar" : "en-us", "-s", "160", "-w", wav.string(), text});
      EXPECT_TRUE(said && said->exit_code == 0);
      list += "file '" + wav.string() + "'\nfile '" + (dir_ / "pause.wav").string() + "'\n";
    }
    // pause.wav is written after the list that names it, but before the concat reads it.
    auto pause = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "anullsrc=r=22050:cl=mono", "-t", "0.7", (dir_ / "pause.wav").string()});
    EXPECT_TRUE(pause && pause->exit_code == 0);
    // The temporary stream is flushed and closed at the end of this statement, before the concat
    // runs.
    std::ofstream(dir_ / "list.txt") << list;
    const auto mp3 = dir_ / (arabic ? "ar.mp3" : "en.mp3");
    // -safe 0 lets the list use absolute paths. The result is downmixed to 16 kHz mono MP3 at 64
    // kb/s.
    auto joined = run_process({ffmpeg_program(), "-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe",
                               "0", "-i", (dir_ / "list.txt").string(), "-ac", "1", "-ar", "16000", "-c:a",
                               "libmp3lame", "-b:a", "64k", mp3.string()});
    EXPECT_TRUE(joined && joined->exit_code == 0) << (joined ? joined->err : joined.error());
    // Reads the whole MP3 into a string, ready for upload.
    std::ifstream in(mp3, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // The audio part carries a file name and content type. progressId is added only when it is
  // non-empty.
  static httplib::MultipartFormDataItems upload(const std::string& audio, const std::string& locale,
                                               const std::string& progress_id = {}) {
    httplib::MultipartFormDataItems form = {{"audio", audio, "audio.mp3", "audio/mpeg"},
                                            {"mediaId", "/talk.mp4", "", ""},
                                            {"locale", locale, "", ""}};
    if (!progress_id.empty()) form.push_back({"progressId", progress_id, "", ""});
    return form;
  }
};

// Arabic speech is refused under both locales, with the message in each locale's language. English
// speech sent with locale "ar" is transcribed, so the refusal follows the speech heard, not the
// locale.
TEST_F(SpeechRoutes, ArabicSpeechIsRefusedInTheUsersLanguageAndEnglishIsTranscribed) {
  const std::string token = sign_up("speech@example.com")["access_token"];
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  const std::string arabic = talk_mp3({"مرحبا بكم من جديد في القناة.", "اليوم نتحدث عن الكاميرا الجديدة من البداية إلى النهاية.",
                                       "البطارية استمرت يوما كاملا من التصوير.", "شكرا على المشاهدة، ونراكم في الفيديو القادم."},
                                      true);
  const std::string english = talk_mp3({"Welcome back to the channel, it is good to see you.",
                                        "The battery lasted a full day of shooting outdoors.",
                                        "Thanks for watching, and see you in the next video."},
                                       false);
  auto c = client();
  c.set_read_timeout(240, 0);  // a busy machine recognises slowly
  const std::pair<const char*, const char*> refusals[] = {
      {"en", "Offline transcription understands English only; connect a hosted service for Arabic."},
      {"ar", "التفريغ دون اتصال يفهم الإنجليزية فقط؛ اربط خدمة مستضافة للعربية."},
  };
  for (const auto& [locale, message] : refusals) {
    auto refused = c.Post("/api/transcribe", bearer, upload(arabic, locale));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 422) << locale;
    EXPECT_EQ(body_of(refused)["code"], "language_unavailable") << locale;
    EXPECT_EQ(body_of(refused)["message"], message) << locale;
  }
  auto heard = c.Post("/api/transcribe", bearer, upload(english, "ar"));
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->status, 200) << heard->body;
  EXPECT_GE(body_of(heard)["words"].size(), 10u);
}

TEST_F(SpeechRoutes, ARunningTranscriptionReportsTheSecondsHeardToItsUserOnly) {
  const std::string token = sign_up("progress@example.com")["access_token"];
  const std::string other = sign_up("other@example.com")["access_token"];
  const httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
  // Four phrases are built from two sentences, each used twice, giving a clip long enough to poll
  // during.
  std::vector<std::string> phrases;
  for (int i = 0; i < 2; ++i) {
    phrases.push_back("The battery lasted a full day of shooting outdoors.");
    phrases.push_back("Low light footage was cleaner than I expected.");
  }
  const std::string english = talk_mp3(phrases, false);
  const std::string id = "7f3c2a10-progress";
  const std::string path = "/api/transcribe/progress?id=" + id;
  // Before the upload starts, the route answers 404 for an unknown id, 400 for an id containing
  // ';', and 401 without a token.
  EXPECT_EQ(client().Get(path, bearer)->status, 404);  // nothing runs under that id yet
  EXPECT_EQ(client().Get("/api/transcribe/progress?id=x;y", bearer)->status, 400);
  EXPECT_EQ(client().Get(path)->status, 401);

  // The worker thread sets finished only after the transcription response arrives. Until then the
  // main loop polls every 40 ms.
  std::atomic<bool> finished{false};
  std::thread transcribing([&] {
    auto c = client();
    c.set_read_timeout(240, 0);  // a busy machine recognises slowly
    auto done = c.Post("/api/transcribe", bearer, upload(english, "en", id));
    EXPECT_TRUE(done && done->status == 200) << (done ? done->body : httplib::to_string(done.error()));
    finished = true;
  });
  std::vector<std::pair<double, double>> seen;
  bool hidden_from_other = true;
  while (!finished) {
    auto r = client().Get(path, bearer);
    // Each successful poll is recorded, and the other user's request for the same id is checked at
    // the same moment.
    if (r && r->status == 200) {
      const json p = body_of(r);
      seen.emplace_back(p["doneSec"].get<double>(), p["totalSec"].get<double>());
      auto theirs = client().Get(path, {{"Authorization", "Bearer " + other}});
      // Stays true only if every one of those checks got 404.
      hidden_from_other = hidden_from_other && theirs && theirs->status == 404;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  transcribing.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(hidden_from_other);
  // Checks every sample: done never exceeds total and never decreases from one poll to the next.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto [done, total] = seen[i];
    // The length is known once the sound has been read through (0 before).
    EXPECT_TRUE(total == 0 || total > 10) << i << ": " << total;
    EXPECT_LE(done, total) << i;
    if (i > 0) {
      EXPECT_GE(done, seen[i - 1].first) << i;
    }
  }
  // Part way through was seen, not only the ends.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto p) { return p.first > 0 && p.first < p.second; }));
  EXPECT_EQ(client().Get(path, bearer)->status, 404);  // gone once it has answered
}

TEST(Secrets, MadeOnceOwnerOnlyAndNeverShared) {
  // libsodium must be initialised before any secret is generated. A negative result means
  // initialisation failed.
  ASSERT_GE(sodium_init(), 0);
  const auto base = std::filesystem::temp_directory_path() / ("localcloud-secrets-" + random_hex(6));
  // Loading folder "a" twice returns the same secrets. Folder "b" gets its own.
  auto first = load_or_create_secrets((base / "a").string());
  auto again = load_or_create_secrets((base / "a").string());
  auto other = load_or_create_secrets((base / "b").string());
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->jwt_secret, again->jwt_secret);
  EXPECT_EQ(first->public_key, again->public_key);
  EXPECT_NE(first->jwt_secret, other->jwt_secret);
  EXPECT_NE(first->public_key, other->public_key);
  EXPECT_GE(first->jwt_secret.size(), 32u);
  // Each secret file is readable and writable by the owner only. A folder the call creates gets
  // mode 0700.
  for (const char* name : {"jwt-secret", "public-key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base / "a" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << name;
  }
  struct stat folder {};
  ASSERT_EQ(::stat((base / "a").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700);
  // A folder that already existed keeps its own mode.
  std::filesystem::create_directories(base / "shared");
  ::chmod((base / "shared").c_str(), 0755);
  ASSERT_TRUE(load_or_create_secrets((base / "shared").string()));
  ASSERT_EQ(::stat((base / "shared").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755);

  // The program prints the settings of that folder and exits.
  auto printed = run_process({QUARLO_LOCALCLOUD_BIN, "--port", "54000", "--data-dir", (base / "a").string(),
                              "--print-config"});
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->exit_code, 0);
  const json config = json::parse(printed->out, nullptr, false);
  EXPECT_EQ(config, (json{{"backendUrl", "http://127.0.0.1:54000"},
                          {"backendPublicKey", first->public_key},
                          {"serviceBaseUrl", "http://127.0.0.1:54000"}}));
  // Reached only if every assertion above passed.
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace localcloud
