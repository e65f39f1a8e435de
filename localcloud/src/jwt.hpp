#pragma once
// HS256 JSON Web Tokens: compact, three unpadded base64url parts.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "result.hpp"

namespace localcloud {

std::string jwt_sign(const nlohmann::json& claims, const std::string& secret);

// Checks the header, the signature (constant time) and `exp` against `now`;
// answers the claims, or why the token is refused ("invalid JWT" or
// "JWT expired").
Result<nlohmann::json> jwt_verify(const std::string& token, const std::string& secret, std::int64_t now);

// The answer to a /health challenge: lower-case hex of HMAC-SHA256 keyed
// with the instance secret over "quarlo-localcloud health " + challenge.
std::string health_proof(const std::string& instance_secret, const std::string& challenge);

}  // namespace localcloud
