/*
 * Builds the page's Content-Security-Policy text from the configured service URLs and the media
 * listener's origin, and puts it into HTML. web_origin reduces each URL to a lower-cased scheme
 * and authority and refuses anything outside a narrow character set; content_security_policy joins
 * those origins into the directive string; with_policy_meta escapes the finished policy into a
 * meta tag in the document's head.
 */
#include "bridge/page_policy.hpp"

#include <algorithm>
#include <cctype>

namespace quarlo {
namespace {

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF; the result has the same length as the input.
std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Brackets admit an IPv6 literal and the colon admits a port; '@', spaces, quotes, ';' and '%' all
// fail, which rejects user info and escapes.
bool is_origin_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':' || c == '[' ||
         c == ']';
}

// Escaping '"' and '&' keeps the policy inside the content attribute, so no text in it can close
// the attribute or add one.
std::string escape_attribute(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string web_origin(std::string_view url) {
  const std::string text = lower(url);
  std::string_view rest(text);
  std::string scheme;
  // The two prefixes differ at their fifth character, so at most one of them matches.
  for (std::string_view candidate : {"http://", "https://"}) {
    if (rest.starts_with(candidate)) scheme = std::string(candidate);
  }
  if (scheme.empty()) return "";
  rest.remove_prefix(scheme.size());
  // With no '/', '?' or '#', find_first_of gives npos and the whole remainder is the authority.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A policy source is a fixed grammar: anything odd in the host (user
  // info, spaces, quotes, ";") would change what the policy says.
  if (authority.empty() || authority.front() == ':' ||
      !std::all_of(authority.begin(), authority.end(), is_origin_character)) {
    // A leading ':' is a port with no host, so it is refused like an empty authority.
    return "";
  }
  return scheme + std::string(authority);
}

std::string content_security_policy(const std::vector<std::string>& service_urls, const std::string& media_origin) {
  std::vector<std::string> services;
  for (const auto& url : service_urls) {
    const std::string origin = web_origin(url);
    // Duplicate origins are dropped while the first-seen order is kept, so two URLs on one service
    // add one source.
    if (!origin.empty() && std::find(services.begin(), services.end(), origin) == services.end()) {
      services.push_back(origin);
    }
  }
  const std::string media = web_origin(media_origin);
  std::string connect = "'self'";
  for (const auto& origin : services) connect += " " + origin;
  // The media origin joins connect-src only when no service already has that exact origin.
  if (!media.empty() && std::find(services.begin(), services.end(), media) == services.end()) connect += " " + media;
  // With no listener, media-src becomes 'none' and img-src gets no extra source.
  const std::string media_sources = media.empty() ? std::string("'none'") : media;
  return "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:" +
         (media.empty() ? std::string() : " " + media) + "; media-src " + media_sources + "; connect-src " + connect +
         "; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'; worker-src 'none'";
}

std::string with_policy_meta(std::string_view html, std::string_view policy) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_attribute(policy) + "\">";
  const std::string lowered = lower(html);
  // Only an exact "<head>" is matched, in any case; since lower() keeps the length, the offset
  // found in `lowered` is valid in `html`.
  const std::size_t head = lowered.find("<head>");
  std::string result(html);
  // A document without a plain "<head>" tag gets the meta tag in front of all its text.
  if (head == std::string::npos) return meta + result;
  result.insert(head + 6, meta);
  return result;
}

}  // namespace quarlo
