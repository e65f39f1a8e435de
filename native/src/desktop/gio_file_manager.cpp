/*
 * Reveals a file through GIO, holding each GLib handle in a unique_ptr with a matching deleter so
 * every return releases it. show_item turns the path into a file URI and asks the session bus's
 * FileManager1 service to select it. When that call yields no reply, it opens the parent folder's
 * URI in the default application instead. Errors from the D-Bus attempt are dropped, so only the
 * fallback's failure reaches the caller.
 */
#include "desktop/gio_file_manager.hpp"

#include <gio/gio.h>

#include <memory>

namespace quarlo {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using FilePtr = std::unique_ptr<GFile, GObjectUnref>;
using BusPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using TextPtr = std::unique_ptr<char, GFreeText>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Bounds how long the synchronous ShowItems call can block before the folder fallback runs.
constexpr int kCallTimeoutMs = 3000;

bool show_through_file_manager(const std::string& uri) {
  GError* raw_error = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  ErrorPtr bus_error(raw_error);
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  // GLib requires the error slot to be null before it is passed to another call.
  raw_error = nullptr;
  // ShowItems takes an array of URIs and a startup id, here the single file URI and an empty id.
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems",
                                               g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               kCallTimeoutMs, nullptr, &raw_error));
  ErrorPtr call_error(raw_error);
  return reply != nullptr;
}

}  // namespace

Result<Unit> GioFileManager::show_item(const std::string& path) {
  FilePtr file(g_file_new_for_path(path.c_str()));
  TextPtr uri(g_file_get_uri(file.get()));
  if (show_through_file_manager(uri.get())) return Unit{};

  // g_file_get_parent answers null for a root, which ends in the failure below.
  FilePtr folder(g_file_get_parent(file.get()));
  if (!folder) return fail("could not open the folder of " + path);
  TextPtr folder_uri(g_file_get_uri(folder.get()));
  GError* raw_error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(folder_uri.get(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (!launched) {
    return fail("could not open the folder of " + path + ": " + (error ? error->message : "no application for folders"));
  }
  return Unit{};
}

}  // namespace quarlo
