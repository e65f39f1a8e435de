#pragma once
// Revealing a file in the desktop's file manager through GIO: the
// freedesktop FileManager1 service over D-Bus selects the file in its
// folder; without one, the folder opens in the default application. No
// shell and no command line are involved.
#include <string>

#include "desktop/file_manager.hpp"

namespace quarlo {

class GioFileManager final : public FileManager {
 public:
  Result<Unit> show_item(const std::string& path) override;
};

}  // namespace quarlo
