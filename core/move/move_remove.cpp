// What is left of a move's folders once it switched or gave up: only what the run listed or
// made goes, and what changed since stays.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/move/move_engine.h"
#include "core/move/volumes.h"
#include "core/os/entries.h"
#include "core/os/file_copy.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"
#include "core/os/links.h"
#include "core/os/remove.h"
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

// A folder of this run and the tree below it, reached from the folder that holds it with no
// link followed and no mount crossed; none when it is not a real folder any more.
struct Reached {
  os::ItemPlace place;
  os::EntryFacts facts;
  os::RemovalTree tree;
};
std::optional<Reached> reach_tree(const std::string& folder) {
  auto place = os::ItemPlace::reach(parent_folder(folder), folder);
  if (!place) return std::nullopt;
  auto facts = place->look();
  if (!facts || !facts->dir || facts->foreign) return std::nullopt;
  auto tree = os::RemovalTree::list(
      *place, *facts, [](uint64_t) { return true; }, false);
  return Reached{std::move(*place), *facts, std::move(tree)};
}

std::string rel_of(const os::RemovalTree& t, uint32_t file) {
  const auto& f = t.files()[file];
  const std::string& dir = t.folders()[f.folder].rel;
  return dir.empty() ? f.name : dir + "/" + f.name;
}

// Removes the files of `files` (indices into the tree, grouped by folder as the tree lists
// them) that `only_if` allows, each folder reached once for a run of its files; on the pool
// when `pooled`. `gone` hears of each name removed.
void remove_files(const os::RemovalTree& t, const std::vector<uint32_t>& files, bool pooled,
                  const os::RemovalTree::RemoveIf& only_if,
                  const std::function<void(uint32_t)>& gone = {}) {
  auto run = [&](size_t begin, size_t end) {
    os::RemovalTree::Open open;
    uint32_t opened = UINT32_MAX;
    for (size_t k = begin; k < end; ++k) {
      const uint32_t i = files[k];
      if (t.files()[i].folder != opened) {
        opened = t.files()[i].folder;
        open = t.open_folder(opened);
      }
      auto step = t.remove_file(open, i, only_if);
      if (gone && !step.error && !step.kept) gone(i);
    }
  };
  if (!pooled) return run(0, files.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size()),
                    [&](const tbb::blocked_range<size_t>& r) { run(r.begin(), r.end()); });
}

std::vector<uint32_t> all_files(const os::RemovalTree& t) {
  std::vector<uint32_t> out(t.files().size());
  for (uint32_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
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
  auto r = reach_tree(root);
  if (r && r->facts.dev == listing.root_stamp.dev && r->facts.ino == listing.root_stamp.ino) {
    const os::RemovalTree& t = r->tree;
    std::map<std::string_view, const os::TreeItem*> listed;
    for (const auto& it : listing.items) listed.emplace(it.rel, &it);
    // A folder that is no longer the one listed (swapped for another meanwhile) is not
    // emptied: its files could be other names of the same files somewhere else.
    std::vector<char> same_dir(t.folders().size(), 0);
    same_dir[0] = 1;
    for (uint32_t i = 1; i < t.folders().size(); ++i) {
      const auto& f = t.folders()[i];
      auto it = listed.find(f.rel);
      same_dir[i] = it != listed.end() && it->second->kind == os::TreeKind::Dir &&
                    it->second->stamp.dev == f.dev && it->second->stamp.ino == f.ino;
    }
    // Single names go on the pool; hard-linked ones one by one, since removing one name
    // changes what the others' stamps show.
    std::vector<const os::TreeItem*> item_of(t.files().size(), nullptr);
    std::vector<uint32_t> single, linked;
    for (uint32_t i = 0; i < t.files().size(); ++i) {
      if (!same_dir[t.files()[i].folder]) continue;
      auto it = listed.find(rel_of(t, i));
      if (it == listed.end() ||
          (it->second->kind != os::TreeKind::File && it->second->kind != os::TreeKind::Link))
        continue;  // new since the listing: it stays
      item_of[i] = it->second;
      (it->second->stamp.nlink > 1 ? linked : single).push_back(i);
    }
    remove_files(t, single, true, [&](uint32_t i, const os::FileStamp& now) {
      return same_file(now, item_of[i]->stamp, false);
    });
    std::set<Id> removed;
    remove_files(
        t, linked, false,
        [&](uint32_t i, const os::FileStamp& now) {
          const os::FileStamp& then = item_of[i]->stamp;
          return same_file(now, then, removed.count({then.dev, then.ino}) > 0);
        },
        [&](uint32_t i) {
          removed.insert({item_of[i]->stamp.dev, item_of[i]->stamp.ino});
        });
    t.remove_folders(0, UINT32_MAX, [&](uint32_t i) {
      if (i == 0) return true;
      auto it = listed.find(t.folders()[i].rel);
      return it != listed.end() && it->second->kind == os::TreeKind::Dir;
    });
  }
  return remaining(root);
}

std::vector<std::string> remove_matching(const std::string& root, const std::string& twin_root) {
  if (auto r = reach_tree(root)) {
    const os::RemovalTree& t = r->tree;
    remove_files(t, all_files(t), false, [&](uint32_t i, const os::FileStamp& now) {
      const std::string mine = t.file_path(i), twin = twin_root + "/" + rel_of(t, i);
      auto ts = os::entry_stamp(twin);
      // A twin reached through a link back into this folder is the file itself, never a copy.
      constexpr uint32_t kType = 0170000, kLink = 0120000;
      if (!ts || (ts->dev == now.dev && ts->ino == now.ino) ||
          (ts->mode & kType) != (now.mode & kType))
        return false;
      if ((now.mode & kType) == kLink) {
        auto a = os::link_text(mine), b = os::link_text(twin);
        return a && b && *a == *b;
      }
      if (!now.regular || ts->size != now.size) return false;
      auto c = os::compare_content(mine, twin, true);
      return c && c->same;
    });
    t.remove_folders();
  }
  return remaining(root);
}

std::vector<std::string> remove_tree_reporting(const std::string& folder) {
  auto remove_all = [&] {
    auto r = reach_tree(folder);
    if (!r) return;
    remove_files(r->tree, all_files(r->tree), true, {});
    r->tree.remove_folders();
  };
  remove_all();
  if (!os::exists(folder, false)) return {};
  if (auto items = os::list_tree(folder))
    for (const auto& it : *items)
      if (it.kind == os::TreeKind::Dir) os::grant_owner_access(folder + "/" + it.rel);
  os::grant_owner_access(folder);
  remove_all();
  return remaining(folder);
}

}  // namespace kv::move
