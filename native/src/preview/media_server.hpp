#pragma once
// media_url: a loopback-only HTTP listener that lets the page's <video>
// play and seek in the files this run imported or rendered. The web view's
// media stack plays from http:// and seeks with byte ranges; it does not
// play from the program's own URI scheme. Every URL carries a random token
// made for this run, so no other program on the machine can guess one.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/events.hpp"

namespace quarlo {

// The origin of the program's own page (its URI scheme, host "localhost"):
// the only origin whose pages may read the served pictures' pixels, which a
// preview drawing a colour look through WebGL must.
inline constexpr std::string_view kPageOrigin = "quarlo://localhost";

// "http://127.0.0.1:{port}/{token}/{id}{.ext}" for a known file; starts the
// listener on first use. Other paths: "not an imported file: {path}".
Result<Json> media_url(const std::string& path);

// "http://127.0.0.1:{port}", starting the listener if it has not started:
// the page's policy names it before the page loads. "" when it cannot start.
std::string media_origin();

// The Content-Type the listener sends for a file name.
std::string media_content_type(const std::string& path);

}  // namespace quarlo
