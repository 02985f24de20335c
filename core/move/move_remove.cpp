// What is left of a move's folders once it switched or gave up: only what the run listed or
// made goes, and what changed since stays.
#include <tbb/parallel_for.h>

#include <set>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/move/move_engine.h"
#include "core/os/entries.h"
#include "core/os/file_copy.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"
#include "core/os/links.h"
#include "core/os/tree_list.h"

namespace kv::move {
namespace {

std::string shown(const std::string& path) { return lossy_utf8(path); }

using Id = std::pair<uint64_t, uint64_t>;

// A file's stamp as far as this move's own removals leave it alone: removing one name of a
// hard-linked file changes the others' link count and change time.
bool same_file(const os::FileStamp& now, const os::FileStamp& then, bool sibling_removed) {
  return os::unchanged(then, now, {.link_count = sibling_removed, .change_time = sibling_removed});
}

std::vector<std::string> remaining(const std::string& root) {
  if (!os::exists(root, false)) return {};
  auto left = os::list_tree(root);
  if (!left) {
    const auto& f = left.error();
    if (f.open)
      return {translate("mv.e.read", {{"path", shown(f.path)}, {"e", error_text(f.error)}})};
    return {error_text(f.error)};
  }
  std::vector<std::string> out;
  for (const auto& it : *left) {
    if (it.kind == os::TreeKind::Dir) continue;
    out.push_back(shown(root + "/" + it.rel));
    if (out.size() == 20) break;
  }
  return out;
}

}  // namespace

std::vector<std::string> remove_listed(const std::string& root, const MoveListing& listing) {
  for (const auto& it : listing.items)
    if (it.kind == os::TreeKind::Dir) os::grant_owner_access(root + "/" + it.rel);
  os::grant_owner_access(root);
  // Single names go on the pool; hard-linked ones one by one, since removing one name changes
  // what the others' stamps show.
  std::vector<const os::TreeItem*> single, linked;
  for (const auto& it : listing.items) {
    if (it.kind != os::TreeKind::File && it.kind != os::TreeKind::Link) continue;
    (it.stamp.nlink > 1 ? linked : single).push_back(&it);
  }
  // A folder that is no longer the one listed (swapped for a link meanwhile) is not entered: its
  // files could be other names of the same files somewhere else.
  std::set<std::string> same_dirs;
  auto same_dir = [](const std::string& p, const os::FileStamp& then) {
    auto now = os::entry_stamp(p);
    return now && now->dev == then.dev && now->ino == then.ino && (now->mode & 0170000) == 0040000;
  };
  if (same_dir(root, listing.root_stamp)) same_dirs.insert("");
  for (const auto& it : listing.items)
    if (it.kind == os::TreeKind::Dir && same_dir(root + "/" + it.rel, it.stamp))
      same_dirs.insert(it.rel);
  auto remove_one = [&](const os::TreeItem& it, bool sibling_removed) {
    auto slash = it.rel.find_last_of('/');
    if (!same_dirs.count(slash == std::string::npos ? "" : it.rel.substr(0, slash))) return false;
    std::string p = root + "/" + it.rel;
    auto now = os::entry_stamp(p);
    if (!now || !same_file(*now, it.stamp, sibling_removed)) return false;  // changed: it stays
    return os::remove_file(p).has_value();
  };
  tbb::parallel_for(size_t{0}, single.size(),
                    [&](size_t i) { (void)remove_one(*single[i], false); });
  std::set<Id> removed;
  for (const auto* it : linked) {
    Id id{it->stamp.dev, it->stamp.ino};
    if (remove_one(*it, removed.count(id) > 0)) removed.insert(id);
  }
  for (auto it = listing.items.rbegin(); it != listing.items.rend(); ++it)
    if (it->kind == os::TreeKind::Dir) (void)os::remove_empty_dir(root + "/" + it->rel);
  (void)os::remove_empty_dir(root);
  return remaining(root);
}

std::vector<std::string> remove_matching(const std::string& root, const std::string& twin_root) {
  auto items = os::list_tree(root);
  if (items) {
    for (const auto& it : *items) {
      if (it.kind != os::TreeKind::File && it.kind != os::TreeKind::Link) continue;
      const std::string mine = root + "/" + it.rel, twin = twin_root + "/" + it.rel;
      auto ts = os::entry_stamp(twin);
      // A twin reached through a link back into this folder is the file itself, never a copy.
      if (!ts || (ts->dev == it.stamp.dev && ts->ino == it.stamp.ino) ||
          (ts->mode & 0170000) != (it.stamp.mode & 0170000))
        continue;
      bool same = false;
      if (it.kind == os::TreeKind::Link) {
        auto a = os::link_text(mine), b = os::link_text(twin);
        same = a && b && *a == *b;
      } else if (ts->size == it.stamp.size) {
        auto c = os::compare_content(mine, twin, true);
        same = c && c->same;
      }
      if (same) (void)os::remove_file(mine);
    }
    for (auto it = items->rbegin(); it != items->rend(); ++it)
      if (it->kind == os::TreeKind::Dir) (void)os::remove_empty_dir(root + "/" + it->rel);
    (void)os::remove_empty_dir(root);
  }
  return remaining(root);
}

std::vector<std::string> remove_tree_reporting(const std::string& folder) {
  if (os::remove_tree(folder)) return {};
  if (auto items = os::list_tree(folder))
    for (const auto& it : *items)
      if (it.kind == os::TreeKind::Dir) os::grant_owner_access(folder + "/" + it.rel);
  if (os::remove_tree(folder)) return {};
  return remaining(folder);
}

}  // namespace kv::move
