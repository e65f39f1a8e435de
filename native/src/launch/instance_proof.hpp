#pragma once
// How the desktop program tells the user's own local cloud from any other
// process that answers on its port: the instance keeps a secret in its data
// folder (owner-only), and /health answers a fresh challenge with an HMAC
// keyed with it. No setting or token goes to a port before that proof.
#include <optional>
#include <string>

namespace quarlo::launch {

inline constexpr const char* kInstanceSecretName = "instance-secret";

// The secret the instance of `data_dir` made; none when there is none yet.
std::optional<std::string> read_instance_secret(const std::string& data_dir);

// Lower-case hex HMAC-SHA256 keyed with `secret` over
// "quarlo-localcloud health " + `challenge`.
std::string expected_health_proof(const std::string& secret, const std::string& challenge);

// Compares in constant time.
bool proves_instance(const std::string& secret, const std::string& challenge, const std::string& proof);

}  // namespace quarlo::launch
