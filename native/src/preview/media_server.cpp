#include "preview/media_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/process.hpp"
#include "base/random_token.hpp"
#include "ffmpeg/known_media.hpp"
#include "preview/media_listener.hpp"

namespace quarlo {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::string lower_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot + 1);
  if (extension.empty() || extension.size() > 8 ||
      !std::all_of(extension.begin(), extension.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) {
    return "";
  }
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

bool same_text(std::string_view a, std::string_view b) {
  // Constant time for equal lengths, so the token cannot be found byte by byte.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

class MediaServer {
 public:
  Result<std::string> url_for(const std::string& path) {
    const auto id = known_media().id_of(path);
    if (!id) return fail("not_imported", not_imported_error(path));
    std::lock_guard lock(start_mutex_);
    if (port_ <= 0) {
      auto started = start();
      if (!started) return started.failure();
    }
    std::string url = "http://" + std::string(kLoopback) + ":" + std::to_string(port_) + "/" + token_ + "/" +
                      std::to_string(*id);
    const std::string extension = lower_extension(path);
    if (!extension.empty()) url += "." + extension;
    return url;
  }

  std::string origin() {
    std::lock_guard lock(start_mutex_);
    if (port_ <= 0 && !start()) return "";
    return "http://" + host_;
  }

 private:
  Result<Unit> start() {
    token_ = random_token();
    auto port = listener_.start(ListenerLimits{}, [this](const RequestHead& request) { return serve(request); });
    if (!port) return fail("server_failed", port.error());
    port_ = *port;
    host_ = std::string(kLoopback) + ":" + std::to_string(port_);
    return Unit{};
  }

  // "/{token}/{id}" with an optional ".ext"; anything else is refused
  // without saying which part was wrong.
  std::variant<int, ServedFile> serve(const RequestHead& request) {
    if (request.peer_address != kLoopback) return 403;
    // A page that reaches us through a name it controls (DNS rebinding)
    // sends its own Host. (The port comes with the request: a connection
    // may arrive before start() has noted it.)
    if (request.host != std::string(kLoopback) + ":" + std::to_string(request.local_port)) return 403;
    std::string_view target = request.path;
    if (target.size() < 1 + token_.size() + 2 || target.front() != '/') return 404;
    if (!same_text(target.substr(1, token_.size()), token_) || target[1 + token_.size()] != '/') return 404;
    std::string_view rest = target.substr(2 + token_.size());
    const auto dot = rest.find('.');
    const std::string_view digits = rest.substr(0, dot);
    std::size_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 404;
    const auto path = known_media().path_of(id);
    if (!path) return 404;

    ServedFile file{UniqueFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC)), 0, media_content_type(*path), ""};
    struct stat info {};
    if (!file.fd || ::fstat(file.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return 404;
    file.size = static_cast<std::uint64_t>(info.st_size);
    // Any other origin gets the bytes a plain <video> may play but not read
    // back; the token already keeps other pages from finding the URL.
    if (request.origin == kPageOrigin) file.allowed_origin = std::string(kPageOrigin);
    return file;
  }

  std::mutex start_mutex_;
  MediaListener listener_;
  std::string token_;
  std::string host_;
  int port_ = 0;
};

MediaServer& media_server() {
  // Never destroyed: its listener threads run until the process ends.
  static auto* server = new MediaServer();
  return *server;
}

}  // namespace

std::string media_content_type(const std::string& path) {
  const std::string extension = lower_extension(path);
  if (extension == "mp4" || extension == "m4v") return "video/mp4";
  if (extension == "mov") return "video/quicktime";
  if (extension == "webm") return "video/webm";
  if (extension == "mkv") return "video/x-matroska";
  return "application/octet-stream";
}

std::string media_origin() { return media_server().origin(); }

Result<Json> media_url(const std::string& path) {
  auto url = media_server().url_for(path);
  if (!url) return url.failure();
  return Json(*url);
}

}  // namespace quarlo
