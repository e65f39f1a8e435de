/*
 * Finds the instance's data folder and makes sure its three secret values exist on disk. Each
 * value is created once with owner-only permissions and read back on every later start.
 * load_or_create_secrets creates the folder, then fetches the signing secret, the public key and
 * the instance secret in turn, stopping at the first failure.
 */
#include "secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util.hpp"

namespace localcloud {

namespace {

Result<std::string> read_or_create(const std::filesystem::path& path, const std::string& fresh_value) {
  // O_EXCL makes creation atomic: if two starts race, only one writes its fresh value and the
  // other falls through to read that value.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const ssize_t written = ::write(fd, fresh_value.data(), fresh_value.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(fresh_value.size())) return fail("cannot write " + path.string());
    return fresh_value;
  }
  // Any failure other than the file already existing is reported with errno's text.
  if (errno != EEXIST) return fail("cannot create " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  // An existing file that group or others can access is narrowed to 0600 before it is read.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
  if (value.size() < 16) return fail(path.string() + " is empty or damaged");
  return value;
}

}  // namespace

std::string default_data_dir() {
  // An empty XDG_DATA_HOME counts as unset. Without HOME, the path falls back to the current
  // directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/quarlo-localcloud";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/quarlo-localcloud";
}

Result<Secrets> load_or_create_secrets(const std::string& data_dir) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail("cannot create the data folder " + data_dir + ": " + ec.message());
  // Only a folder made here is closed to others; an existing one the user
  // named keeps its mode (the secret files themselves are owner-only).
  if (created) ::chmod(data_dir.c_str(), 0700);
  const std::filesystem::path dir(data_dir);
  // A fresh value is generated on every call, even when the file exists, and is then not used.
  auto secret = read_or_create(dir / "jwt-secret", random_hex(32));
  if (!secret) return fail(secret.error());
  auto key = read_or_create(dir / "public-key", "qlc_pk_" + random_hex(24));
  if (!key) return fail(key.error());
  auto instance = read_or_create(dir / "instance-secret", random_hex(32));
  if (!instance) return fail(instance.error());
  return Secrets{secret.value(), key.value(), instance.value()};
}

}  // namespace localcloud
