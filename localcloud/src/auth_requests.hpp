#pragma once
// The account routes' request bodies, read and checked without touching the
// store: what a sign-up or a password sign-in asks for, or the account
// client's error for the first thing wrong in it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

#include "answers.hpp"
#include "store.hpp"

namespace localcloud {

// Longer passwords are refused rather than hashed.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

struct SignUpRequest {
  std::string email;  // trimmed and lower-case
  std::string password;
  nlohmann::json metadata = nlohmann::json::object();
};
std::variant<SignUpRequest, Problem> read_sign_up(const nlohmann::json& body);

struct PasswordSignIn {
  std::string email;  // trimmed and lower-case
  std::string password;
};
std::variant<PasswordSignIn, Problem> read_password_sign_in(const nlohmann::json& body);

// The refresh token of a refresh grant.
std::variant<std::string, Problem> read_refresh_grant(const nlohmann::json& body);

// `scope=` of a sign-out (global when not given); nothing for an unknown scope.
std::optional<SessionScope> parse_logout_scope(const std::optional<std::string>& text);

bool valid_email(const std::string& email);

}  // namespace localcloud
