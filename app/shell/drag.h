// File drags out of the window.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

typedef struct _GdkPixbuf GdkPixbuf;

namespace kv::shell {

// A picture of the shell's embedded files (a new reference), or null when it is missing or broken.
GdkPixbuf* resource_pixbuf(std::string_view name);

// Starts a copy-only drag of the files from the source widget, as if the saved press had begun
// it; the end is logged as "<n> item(s): Dropped" or "Cancel". Main thread only.
std::expected<void, std::string> begin_file_drag(GtkWidget* source, const GdkEvent* press,
                                                 const std::vector<std::string>& paths);

}  // namespace kv::shell
