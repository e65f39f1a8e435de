/*
 * Unit tests for the token helpers: base64url encoding, HMAC-signed JWTs checked against a secret
 * and a clock, generated identifiers and timestamps, and the health proof. Each test calls the
 * library functions directly, and the JWT and health-proof tests sign with the shared kSecret.
 */
#include <gtest/gtest.h>

#include "jwt.hpp"
#include "util.hpp"

namespace localcloud {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

TEST(Base64Url, RoundTripsEveryRemainderWithoutPadding) {
  // The lengths 0, 1, 2, 3, 4 and a 4-byte binary value cover every input remainder mod 3. The
  // binary value is built with an explicit length so that its embedded NUL is kept, and its 0xff
  // bytes produce the sextets that the standard alphabet writes as '+' and '/'.
  for (const std::string& text : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01", 4)}) {
    const std::string encoded = base64url_encode(text);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    EXPECT_EQ(encoded.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(base64url_decode(encoded), text);
  }
  // One character cannot encode a whole byte, so that length is rejected. '+' is outside the URL
  // alphabet, so that input is rejected too.
  EXPECT_FALSE(base64url_decode("a").has_value());
  EXPECT_FALSE(base64url_decode("ab+c").has_value());
}

TEST(Jwt, VerifiesItsOwnTokensAndRefusesAltered) {
  const nlohmann::json claims = {{"sub", "u1"}, {"exp", 2000}, {"role", "authenticated"}};
  const std::string token = jwt_sign(claims, kSecret);
  // A signed token has three dot-separated parts: header, claims and signature.
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  // now=1000 is before exp=2000, so the token is still valid.
  auto ok = jwt_verify(token, kSecret, 1000);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value()["sub"], "u1");

  std::string altered_claims = token;
  const auto dot = altered_claims.find('.');
  // Swaps only the middle (claims) part and keeps the original header and signature, so the
  // signature no longer matches.
  altered_claims.replace(dot + 1, altered_claims.find('.', dot + 1) - dot - 1,
                         base64url_encode(R"({"sub":"admin","exp":2000,"role":"authenticated"})"));
  // Keeps ".claims.signature" from the real token behind a header that claims no algorithm.
  const auto unsigned_alg = base64url_encode(R"({"alg":"none","typ":"JWT"})") + token.substr(token.find('.'));
  // Every case must fail with the exact message. now == exp (2000) already counts as expired, and
  // a token with no exp is refused even though its signature is valid. All failures other than
  // expiry share the message "invalid JWT".
  struct Case {
    const char* what;
    std::string token;
    std::string secret;
    std::int64_t now;
    const char* error;
  } cases[] = {
      {"expired", token, kSecret, 2000, "JWT expired"},
      {"other secret", token, "another secret of enough length", 1000, "invalid JWT"},
      {"claims swapped", altered_claims, kSecret, 1000, "invalid JWT"},
      {"alg none", unsigned_alg, kSecret, 1000, "invalid JWT"},
      {"two parts", token.substr(0, token.rfind('.')), kSecret, 1000, "invalid JWT"},
      {"four parts", token + ".x", kSecret, 1000, "invalid JWT"},
      {"garbage", "not a token", kSecret, 1000, "invalid JWT"},
      {"no exp", jwt_sign({{"sub", "u1"}}, kSecret), kSecret, 1000, "invalid JWT"},
  };
  for (const auto& c : cases) {
    auto r = jwt_verify(c.token, c.secret, c.now);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Position 14 of the 8-4-4-4-12 layout holds the version digit.
TEST(Identifiers, UuidsAreVersionFourAndTimestampsSortAsText) {
  const std::string id = new_uuid();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(new_uuid(), id);
  const std::string a = now_iso8601();
  const std::string b = now_iso8601();
  // Text comparison matches time order only because the format has a fixed width.
  EXPECT_LE(a, b);
  // The 26 characters before the offset are "YYYY-MM-DDTHH:MM:SS.ffffff", so the offset starts at
  // index 26.
  EXPECT_EQ(a.substr(26), "+00:00");
}

TEST(HealthProof, IsTheHmacOfTheChallengeUnderTheInstanceSecret) {
  // A fixed expected value pins the output. The next two lines show that changing the challenge or
  // the secret changes the proof.
  EXPECT_EQ(health_proof(kSecret, "00ff"), "7b5a7e83204be783f8328a359c017fb6014de7f103bf63cf488a375c92abf8a5");
  EXPECT_NE(health_proof(kSecret, "00fe"), health_proof(kSecret, "00ff"));
  EXPECT_NE(health_proof(kSecret + "x", "00ff"), health_proof(kSecret, "00ff"));
}

}  // namespace
}  // namespace localcloud
