#pragma once
// Private temporary folders. The programs' temporary files live in one of
// these, so no other user can plant a link where a file is about to be
// written, and nothing is left behind.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quarlo {

// Where temporary folders go: $TMPDIR when it names a folder, otherwise
// /tmp. A trailing "/" is dropped.
std::string temp_root();

// A fresh folder that only this user may enter (mode 0700) in temp_root(),
// named `prefix`, a "-" and six random characters. It goes, with everything
// in it, when the object does (or at remove()).
class TempFolder {
 public:
  // Error text is the system's ({reason}), with its code (os_failure).
  static Result<TempFolder> create(std::string_view prefix);

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string file(std::string_view name) const;
  // Removes the folder and what it holds now; path() is empty afterwards.
  void remove();

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace quarlo
