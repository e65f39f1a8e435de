/*
 * Reveals a path in the desktop file manager only when known_media lists it as rendered this run,
 * checked before the desktop object is touched; success answers JSON null.
 */
#include "desktop/file_manager.hpp"

#include "ffmpeg/known_media.hpp"

namespace quarlo {

Result<Json> show_in_folder(FileManager* file_manager, const std::string& path) {
  if (!known_media().is_rendered(path)) return fail("bad_path", "not a rendered file: " + path);
  if (file_manager == nullptr) return fail("desktop_failed", "no file manager is available");
  auto shown = file_manager->show_item(path);
  if (!shown) return fail("desktop_failed", shown.error());
  return Json(nullptr);
}

}  // namespace quarlo
