// Handing items to the desktop: open, show in the file manager, copy paths, the data folder,
// system tools, the elevated restart and file drags out of the window.
#include "app/commands/shell.h"

#include <chrono>
#include <future>
#include <memory>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/data_dir.h"
#include "core/frame/desktop.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/index/tree_ops.h"
#include "core/os/entries.h"
#include "core/os/paths.h"
#include "core/os/shell.h"

namespace kv {

namespace {

// The window's thread may be busy with a dialog or a drag; a clipboard write that has not
// happened by then is reported as failed rather than leaving the command open.
constexpr auto kClipboardWait = std::chrono::seconds(10);

}  // namespace

std::expected<std::string, std::string> path_of(AppState& st, NodeId id, PathForm form) {
  KV_TRY(cur, current_index(st));
  IndexGuard guard = lock_index(*cur.state, "path_of");
  if (auto checked = check_node_id(guard.tree(), id); !checked)
    return std::unexpected(checked.error());
  std::string p =
      form == PathForm::Exact ? node_path_bytes(guard.tree(), id) : full_path(guard.tree(), id);
  release_index_lock(guard);
  return p;
}

std::expected<void, std::string> copy_text_to_clipboard(AppState& st, const std::string& text) {
  const std::string failed = translate("err.clipWrite");
  if (!st.host.run_on_main) return std::unexpected(failed);
  auto done = std::make_shared<std::promise<bool>>();
  auto outcome = done->get_future();
  st.host.run_on_main([done, text] { done->set_value(os::write_clipboard_text(text)); });
  if (outcome.wait_for(kClipboardWait) != std::future_status::ready || !outcome.get())
    return std::unexpected(failed);
  return {};
}

void register_shell_commands() {
  register_handler(
      "open_item",
      [](const Args& a, Ctx& c) -> Reply {
        KV_TRY(path, path_of(c.state, a.id("id"), PathForm::Exact));
        if (auto opened = shell_open(path); !opened) return fail(opened.error());
        return ok_null();
      },
      RunOn::Blocking);

  register_handler(
      "reveal_item",
      [](const Args& a, Ctx& c) -> Reply {
        KV_TRY(path, path_of(c.state, a.id("id"), PathForm::Exact));
        if (auto shown = reveal_in_file_manager(path); !shown) return fail(shown.error());
        return ok_null();
      },
      RunOn::Blocking);

  register_handler(
      "reveal_path",
      [](const Args& a, Ctx& c) -> Reply {
        // A path of the current index is revealed by its exact bytes, so that a name which is
        // not UTF-8 is still found; any other text is taken as it is.
        std::string target = a.text("path");
        if (target.empty()) return fail(translate("err.noPath"));
        if (auto cur = current_index(c.state)) {
          IndexGuard guard = lock_index(*cur->state, "reveal_path");
          if (auto id = find_by_path(guard.tree(), target))
            target = node_path_bytes(guard.tree(), *id);
          release_index_lock(guard);
        }
        if (auto shown = reveal_in_file_manager(target); !shown) return fail(shown.error());
        return ok_null();
      },
      RunOn::Blocking);

  register_handler("copy_path", [](const Args& a, Ctx& c) -> Reply {
    KV_TRY(path, path_of(c.state, a.id("id"), PathForm::Display));
    if (auto copied = copy_text_to_clipboard(c.state, path); !copied) return fail(copied.error());
    return ok(path);
  });

  register_handler("copy_paths", [](const Args& a, Ctx& c) -> Reply {
    const auto& ids = a.ids("ids");
    std::string text;
    {
      KV_TRY(cur, current_index(c.state));
      IndexGuard guard = lock_index(*cur.state, "copy_paths");
      for (size_t i = 0; i < ids.size(); ++i) {
        if (auto checked = check_node_id(guard.tree(), ids[i]); !checked)
          return fail(checked.error());
        // One path per line, with the line end of this system.
        if (i) text += '\n';
        text += full_path(guard.tree(), ids[i]);
      }
      release_index_lock(guard);
    }
    if (auto copied = copy_text_to_clipboard(c.state, text); !copied) return fail(copied.error());
    return ok(ids.size());
  });

  register_handler(
      "open_data_dir",
      [](const Args&, Ctx&) -> Reply {
        std::string dir = data_dir();
        if (auto made = os::create_directories(dir); !made)
          return fail(
              translate("err.makeDataDir", {{"path", lossy_utf8(dir)}, {"e", made.error().text}}));
        if (auto opened = shell_open(dir); !opened) return fail(opened.error());
        return ok_null();
      },
      RunOn::Blocking);

  register_handler("open_system_tool", [](const Args& a, Ctx&) -> Reply {
    auto drive = a.opt_text("drive");
    auto started = open_system_tool(a.text("kind"),
                                    drive ? std::optional<std::string_view>(*drive) : std::nullopt);
    if (!started) return fail(started.error());
    return ok_null();
  });

  register_handler("restart_as_admin", [](const Args& a, Ctx&) -> Reply {
    auto path = a.opt_text("path");
    auto restarted = restart_as_admin(path ? std::optional<std::string_view>(*path) : std::nullopt);
    if (!restarted) return fail(restarted.error());
    return ok_null();
  });

  register_handler("start_drag", [](const Args& a, Ctx& c) -> Reply {
    std::vector<std::string> paths;
    {
      KV_TRY(cur, current_index(c.state));
      IndexGuard guard = lock_index(*cur.state, "start_drag");
      const Tree& tree = guard.tree();
      for (NodeId id : a.ids("ids")) {
        // Ids that name no live node are left out: the page may hold rows of a stale listing.
        if (id >= tree.node_count() || !tree.nodes[id].is_live()) continue;
        paths.push_back(node_path_bytes(tree, id));
      }
      release_index_lock(guard);
    }
    if (paths.empty()) return ok_null();
    if (!os::desktop_calls().start_drag || !c.state.host.run_on_main)
      return fail(translate("err.noWindow"));
    c.state.host.run_on_main([paths = std::move(paths)] {
      auto& start = os::desktop_calls().start_drag;
      auto started = start ? start(paths) : std::unexpected(std::string("no window"));
      if (!started) log_line("drag", "failed: " + started.error());
    });
    return ok_null();
  });
}

}  // namespace kv
