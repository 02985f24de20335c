// Putting a half-switched move back.
#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/move/move_engine.h"
#include "core/move/volumes.h"
#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/os/links.h"

namespace kv::move {
namespace {

std::string shown(const std::string& path) { return lossy_utf8(path); }

}  // namespace

std::string undo_move(const std::string& source, const std::string& moving, const std::string& dest,
                      const std::string& temp, bool copy_at_dest, const std::string& why) {
  // Only the link this run made goes; anything else at the old place stays.
  if (os::is_link(source) && junction_target(source) == dest) (void)os::remove_link(source);
  if (os::exists(moving, false) && !os::exists(source, false))
    (void)os::rename_no_replace(moving, source, os::WithoutNoReplace::Refuse);
  auto st = os::entry_stamp(source);
  bool back = st && (st->mode & 0170000) == 0040000 && !os::exists(moving, false);
  // The copy goes only once the source is whole under its own name again.
  if (back && copy_at_dest) (void)remove_tree_reporting(dest);
  // The copy under the staging name is never the only one: the source is whole, in its place or
  // set aside.
  if (os::exists(temp, false)) (void)remove_tree_reporting(temp);
  if (back) {
    finish_journal();
    return translate("mv.e.undone", {{"why", why}});
  }
  return translate("mv.e.undoFailed", {{"why", why}, {"path", shown(moving)}});
}

}  // namespace kv::move
