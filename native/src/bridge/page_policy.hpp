#pragma once
// The page's Content-Security-Policy: scripts, styles and fonts only from
// the program's own scheme, no inline script or eval, and connections only
// to the services the page was configured with and the loopback media
// listener. Sent as a header of every page answer and as a meta tag in the
// entry document, so the page is held to it whichever the engine reads.
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// "scheme://host[:port]" of an http(s) URL, lower-cased; "" for anything
// else (no scheme, another scheme, user info, an empty host).
std::string web_origin(std::string_view url);

// The policy for a page whose services are at `service_urls` (URLs that are
// not http(s) are left out) and whose media listener is `media_origin`
// (may be empty when it could not start).
std::string content_security_policy(const std::vector<std::string>& service_urls, const std::string& media_origin);

// `html` with a meta tag carrying `policy` as the first element of its head.
std::string with_policy_meta(std::string_view html, std::string_view policy);

}  // namespace quarlo
