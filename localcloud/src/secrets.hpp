#pragma once
// The instance's data folder and the two values made on its first start:
// the token signing secret and the public API key. Both live in files that
// only the owner can read; nothing of them is built into the program.
#include <string>

#include "result.hpp"

namespace localcloud {

struct Secrets {
  std::string jwt_secret;
  std::string public_key;
  // Proves to the desktop program that this instance is the user's own:
  // /health answers a challenge with an HMAC keyed with it.
  std::string instance_secret;
};

// $XDG_DATA_HOME/quarlo-localcloud, else ~/.local/share/quarlo-localcloud.
std::string default_data_dir();

// Creates the folder (mode 0700) and the secret files (mode 0600) when they
// are missing, then reads them.
Result<Secrets> load_or_create_secrets(const std::string& data_dir);

}  // namespace localcloud
