/*
 * Reads the local cloud's instance secret from its data folder and checks a /health proof: the
 * expected value is the hex HMAC-SHA256 of a fixed text plus the challenge, computed with GLib and
 * compared with the answer in constant time.
 */
#include "launch/instance_proof.hpp"

#include <glib.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace quarlo::launch {

std::optional<std::string> read_instance_secret(const std::string& data_dir) {
  std::ifstream in(data_dir + "/" + kInstanceSecretName);
  if (!in) return std::nullopt;
  std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The instance reads it the same way: trailing line ends and spaces go.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
  // Secrets shorter than 16 characters count as absent, so callers treat the instance as unproven.
  if (value.size() < 16) return std::nullopt;
  return value;
}

std::string expected_health_proof(const std::string& secret, const std::string& challenge) {
  const std::string message = "quarlo-localcloud health " + challenge;
  // GLib allocates the hex string; the unique_ptr releases it with g_free on every path.
  const std::unique_ptr<gchar, decltype(&g_free)> hex(
      g_compute_hmac_for_string(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(secret.data()), secret.size(),
                                message.data(), static_cast<gssize>(message.size())),
      &g_free);
  // A null result becomes "", which proves_instance then refuses.
  return hex ? std::string(hex.get()) : std::string();
}

bool proves_instance(const std::string& secret, const std::string& challenge, const std::string& proof) {
  const std::string expected = expected_health_proof(secret, challenge);
  // Lengths are compared first; after that every byte is XORed and ORed in, so the time taken does
  // not depend on where the first difference lies.
  if (expected.empty() || proof.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < proof.size(); ++i) difference |= static_cast<unsigned char>(proof[i] ^ expected[i]);
  return difference == 0;
}

}  // namespace quarlo::launch
