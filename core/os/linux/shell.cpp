// Desktop services on Linux: GIO for the default application, the freedesktop FileManager1
// interface on the session bus for "show in folder". No command string is ever built: the
// path reaches the desktop only as a URI.
#include "core/os/shell.h"

#include <cerrno>

#include "core/os/trash.h"

#if __has_include(<gio/gio.h>)
#include <gio/gio.h>
#define KV_HAVE_GIO 1
#endif

namespace kv::os {

namespace {

#ifdef KV_HAVE_GIO
OsError take_error(GError* err) {
  OsError e{err ? err->code : 0, err && err->message ? err->message : "unknown error"};
  if (err) g_error_free(err);
  return e;
}

std::expected<void, OsError> gio_launch_default(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  return std::unexpected(take_error(err));
}

std::expected<void, OsError> dbus_show_items(const std::vector<std::string>& uris) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return std::unexpected(take_error(err));
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&items, "s", u.c_str());
  // A file manager that is not running may be started by the bus; do not wait long for it.
  GVariant* res = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!res) return std::unexpected(take_error(err));
  g_variant_unref(res);
  return {};
}
#else
// Built without GIO (a build without the window): there is no desktop to hand items to.
std::expected<void, std::string> gio_launch_default(const std::string&) {
  return std::unexpected(std::string("no desktop services in this build"));
}
std::expected<void, OsError> dbus_show_items(const std::vector<std::string>&) {
  return std::unexpected(std::string("no desktop services in this build"));
}
#endif

}  // namespace

DesktopCalls real_desktop_calls() {
  DesktopCalls d;
  d.launch_default = gio_launch_default;
  d.show_items = dbus_show_items;
  return d;
}

DesktopCalls& desktop_calls() {
  // Never destroyed: commands may still run on detached threads when the process exits.
  static DesktopCalls* calls = new DesktopCalls(real_desktop_calls());
  return *calls;
}

// A file URI's path is escaped as a Trash record's `Path=` is.
std::string file_uri(std::string_view path) { return "file://" + trash_path_encode(path); }

std::string parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto cut = path.rfind('/');
  if (cut == std::string_view::npos) return ".";
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

bool write_clipboard_text(const std::string& text) {
  auto& d = desktop_calls();
  return d.set_clipboard_text && d.set_clipboard_text(text);
}

std::expected<void, OsError> start_system_tool(std::string_view, char) {
  return std::unexpected(os_error(ENOTSUP));
}

std::expected<void, OsError> restart_elevated(std::optional<std::string_view>) {
  return std::unexpected(os_error(ENOTSUP));
}

bool is_unsupported(const OsError& e) { return e.code == ENOTSUP; }

}  // namespace kv::os
