/*
 * Signs and checks HS256 JSON Web Tokens and answers health challenges. All of it rests on one
 * HMAC-SHA256 helper. Signing builds the fixed header and joins the base64url parts. Verification
 * splits the token at its two dots and checks the signature before parsing any JSON. Only then
 * does it read the header and the expiry claim.
 */
#include "jwt.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "util.hpp"

namespace localcloud {

namespace {
std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The result is the raw 32-byte digest, not text.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string jwt_sign(const nlohmann::json& claims, const std::string& secret) {
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  const std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

Result<nlohmann::json> jwt_verify(const std::string& token, const std::string& secret, std::int64_t now) {
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  // A token must have exactly two dots. With one or three dots, the first or the third check
  // catches it.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return fail("invalid JWT");
  const std::string signing_input = token.substr(0, second);
  const auto signature = base64url_decode(std::string_view(token).substr(second + 1));
  const auto header_text = base64url_decode(std::string_view(token).substr(0, first));
  const auto claims_text = base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!signature || !header_text || !claims_text) return fail("invalid JWT");
  const std::string expected = hmac_sha256(secret, signing_input);
  // sodium_memcmp compares a fixed length in constant time, so the sizes are compared first. A
  // shorter signature would otherwise read past its end.
  if (signature->size() != expected.size() ||
      sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return fail("invalid JWT");
  // Parsing with exceptions off yields a discarded value for bad JSON. That value is not an
  // object, so it falls into the same refusal.
  const auto header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "HS256") return fail("invalid JWT");
  auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer()) return fail("invalid JWT");
  // An `exp` equal to `now` is already expired. For example, exp 1000 is refused at now 1000 and
  // accepted at now 999.
  if (claims["exp"].get<std::int64_t>() <= now) return fail("JWT expired");
  return claims;
}

std::string health_proof(const std::string& instance_secret, const std::string& challenge) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each digest byte becomes two lower-case hex digits, high nibble first. The answer is always 64
  // characters long.
  for (const unsigned char byte : hmac_sha256(instance_secret, "quarlo-localcloud health " + challenge)) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

}  // namespace localcloud
