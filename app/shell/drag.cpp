// Dragging files out of the window: a real GTK drag of file URIs, copy only, started from the
// pointer press that the page turned into a drag.
#include "app/shell/drag.h"

#include <gtk/gtk.h>

#include <memory>

#include "core/frame/log.h"
#include "core/os/shell.h"

namespace kv::shell {

// Offers files as a GTK drag and decodes the shell's embedded PNG pictures. begin_file_drag stores
// the URIs in a heap ActiveDrag, connects three handlers on the source widget and starts the drag;
// the handlers share that record through their data pointer. While the drag runs, on_drag_data_get
// supplies the URIs and on_drag_failed marks a failure; on_drag_end comes last, logs the result,
// disconnects the handlers and frees the record.
std::string_view shell_resource(std::string_view name);  // generated from the shell's files

namespace {

struct ActiveDrag {
  std::vector<std::string> uris;
  size_t count = 0;
  bool failed = false;
  gulong get_id = 0, end_id = 0, failed_id = 0;
};

GdkPixbuf* drag_icon() { return resource_pixbuf("drag_icon.png"); }

}  // namespace

GdkPixbuf* resource_pixbuf(std::string_view name) {
  std::string_view png = shell_resource(name);
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it returns, so the caller's reference must be taken before the
    // loader is released below.
    if (pb) g_object_ref(pb);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pb;
}

namespace {

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint,
                      gpointer data) {
  auto* d = static_cast<ActiveDrag*>(data);
  std::vector<gchar*> list;
  // The list borrows the strings of the record and must end in a null pointer; GTK encodes them
  // into the selection before the call returns.
  for (auto& u : d->uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(sel, list.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
  static_cast<ActiveDrag*>(data)->failed = true;
  // FALSE leaves GTK's own handling of a failed drag in place; drag-end still follows and reads
  // the flag.
  return FALSE;
}

void on_drag_end(GtkWidget* source, GdkDragContext*, gpointer data) {
  auto* d = static_cast<ActiveDrag*>(data);
  log_line("drag", std::to_string(d->count) + " item(s): " + (d->failed ? "Cancel" : "Dropped"));
  // The handlers sit on the widget, not on this drag: left connected, they would run for the next
  // drag with a freed record.
  g_signal_handler_disconnect(source, d->get_id);
  g_signal_handler_disconnect(source, d->end_id);
  g_signal_handler_disconnect(source, d->failed_id);
  delete d;
}

}  // namespace

std::expected<void, std::string> begin_file_drag(GtkWidget* source, const GdkEvent* press,
                                                 const std::vector<std::string>& paths) {
  if (!source) return std::unexpected(std::string("no window to drag from"));
  if (!press) return std::unexpected(std::string("no pointer press to start the drag from"));
  auto d = std::make_unique<ActiveDrag>();
  d->count = paths.size();
  for (const auto& p : paths) d->uris.push_back(os::file_uri(p));

  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  guint button = 1;
  // A press of another event type, such as a touch, counts as button 1.
  if (press->type == GDK_BUTTON_PRESS) button = press->button.button;
  // The signals go to the source widget, so connect them before the drag can end.
  ActiveDrag* raw = d.get();
  raw->get_id = g_signal_connect(source, "drag-data-get", G_CALLBACK(on_drag_data_get), raw);
  raw->failed_id = g_signal_connect(source, "drag-failed", G_CALLBACK(on_drag_failed), raw);
  raw->end_id = g_signal_connect(source, "drag-end", G_CALLBACK(on_drag_end), raw);
  GdkDragContext* ctx =
      gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY, static_cast<gint>(button),
                                      const_cast<GdkEvent*>(press), -1, -1);
  gtk_target_list_unref(targets);
  if (!ctx) {
    // The record still belongs to d and dies on return, so no handler may keep its address.
    g_signal_handler_disconnect(source, raw->get_id);
    g_signal_handler_disconnect(source, raw->end_id);
    g_signal_handler_disconnect(source, raw->failed_id);
    return std::unexpected(std::string("the window system refused to start the drag"));
  }
  if (GdkPixbuf* icon = drag_icon()) {
    gtk_drag_set_icon_pixbuf(ctx, icon, 0, 0);
    g_object_unref(icon);
  }
  d.release();  // freed by on_drag_end
  return {};
}

}  // namespace kv::shell
