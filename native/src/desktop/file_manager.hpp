#pragma once
// Revealing a rendered file in the desktop's file manager: the command's
// body and what it asks of the desktop. Toolkit-free; the GIO file manager
// (gio_file_manager.hpp) is built apart, beside the shell.
#include <string>

#include "base/result.hpp"
#include "protocol/events.hpp"

namespace quarlo {

// What the desktop does to reveal a file.
class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual Result<Unit> show_item(const std::string& path) = 0;
};

// Reveals a file this run rendered; refuses every other path.
Result<Json> show_in_folder(FileManager* file_manager, const std::string& path);

}  // namespace quarlo
