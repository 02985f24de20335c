/*
 * Breaks down the space that a drive reports as used but a scan of its root did not find.
 * gather_hidden_facts asks the system and needs no tree; listed_folder_paths and hidden_space_rows
 * read the tree, and folders_own_bytes works from paths alone. hidden_space_rows joins the facts
 * with the tree: rows outside the scan are taken off the gap, while rows inside it only point at
 * large items. Two mutex-guarded slots keep the last costly sums with the index state they belong
 * to, so a lookup for a changed index misses.
 */
#include "core/advice/hidden.h"

#include <cctype>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <chrono>
#include <functional>
#include <set>

#include "core/frame/i18n.h"
#include "core/frame/sys_facts.h"
#include "core/index/tree_ops.h"
#include "core/os/hidden_space.h"
#include "core/os/ntfs_volume.h"
#include "core/os/procs.h"
#include "core/os/sys.h"
#include "core/os/trash.h"
#include "core/os/volumes.h"
#include "core/remove/bin.h"

namespace kv {

namespace {

bool windows_rules(const PathStyle& style) { return style.sep == '\\'; }

// Adds a separator only where the drive lacks one: "/" and "pagefile.sys" give "/pagefile.sys",
// and "/mnt/d" gives "/mnt/d/pagefile.sys".
std::string join(const std::string& drive, const char* rest, const PathStyle& style) {
  std::string p = drive;
  if (p.empty() || p.back() != style.sep) p.push_back(style.sep);
  p += rest;
  return p;
}

// An allocation of 0 falls back to the logical size, so a node without a recorded allocation still
// counts.
uint64_t alloc_or_size(const Node& n) { return n.alloc != 0 ? n.alloc : n.size; }

// The size stays unset here, which means unknown rather than 0; the sum of explained bytes passes
// such rows over.
HiddenRow make_row(const char* key) {
  HiddenRow r;
  r.key = key;
  r.title = translate(std::string("hidden.") + key + ".title");
  r.explain = translate(std::string("hidden.") + key + ".explain");
  return r;
}

}  // namespace

std::optional<HiddenFacts> gather_hidden_facts(const std::string& root) {
  std::optional<os::MountEntry> m = os::mount_of(root);
  if (!m || m->mount_point != root) return std::nullopt;
  HiddenFacts f;
  f.mount_point = m->mount_point;
  const VolumeInfo v = volume_info_with_timeout(root, std::chrono::seconds(2));
  // A volume that is not ready leaves used at 0 and both reserve fields unset; the other facts are
  // gathered all the same.
  if (v.ready) {
    f.used = v.total > v.free ? v.total - v.free : 0;
    // Blocks held back are neither free to the user nor used by any file: the administrator's
    // share, and on ext4 a pool of the file system's own that not even root may fill.
    const uint64_t in_files = std::min(v.used, f.used);
    // With total 100, free 30 and used 60, f.used is 70 and 10 are held back; a pool of 4 then
    // leaves 6 as reserved. The two minimums keep these unsigned subtractions from wrapping.
    const uint64_t held_back = f.used - in_files;
    if (std::optional<uint64_t> pool = os::fs_reserve_bytes(root))
      f.fs_reserve = std::min(*pool, held_back);
    f.reserved = held_back - f.fs_reserve.value_or(0);
  }
  f.elevated = os::is_elevated();
  const std::string root_form = root.ends_with('/') ? root : root + "/";
  f.recycle_bytes = remove::recycle_bin_info_of(root_form).bytes;
  f.fs_size = os::fs_metadata_bytes(root);
  // An NTFS volume keeps its own records in the file table, which no folder shows.
  if (!f.fs_size) f.fs_size = os::mft_size_of_drive(root);
  // Only the file table needs rights to be read; other file systems never tell their share.
  f.fs_size_needs_rights = !f.fs_size && !f.elevated && os::is_ntfs_capable_mount(*m);
  const os::DeletedOpen d = os::deleted_open_files(root);
  f.deleted_open = d.bytes;
  f.deleted_open_partial = d.partial;
  f.swap_files = os::swap_files();
  // Several trash entries can share one folder; the set keeps each folder once, in sorted order.
  std::set<std::string> dirs;
  for (const os::TrashEntry& e : os::trash_list(root)) dirs.insert(e.trash_dir);
  f.trash_dirs.assign(dirs.begin(), dirs.end());
  return f;
}

std::vector<std::string> listed_folder_paths(const Tree& tree) {
  std::vector<std::string> out;
  if (tree.empty()) return out;
  std::vector<NodeId> stack{0};
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    const Node& n = tree.node(id);
    // Leaving here drops the whole subtree, because children are pushed only further down. So
    // nothing behind a link or a denied-by-state node is listed.
    if (!n.is_live() || !n.is_dir() || (n.flags & kFlagReparse)) continue;
    out.push_back(node_path_bytes(tree, id));
    if (n.first_child != kNoNode)
      for (uint32_t j = 0; j < n.child_count; ++j) stack.push_back(n.first_child + j);
  }
  return out;
}

uint64_t folders_own_bytes(const std::vector<std::string>& paths) {
  // A sum does not depend on how the range is split, so the folders can be asked in parallel; one
  // that gives no size adds 0.
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, paths.size(), 256), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& r, uint64_t sum) {
        for (size_t i = r.begin(); i < r.end(); ++i)
          sum += os::folder_own_bytes(paths[i]).value_or(0);
        return sum;
      },
      std::plus<uint64_t>());
}

std::vector<NodeId> denied_folder_ids(const Tree& tree, NodeId first, NodeId end,
                                      std::optional<NodeId> leave_out) {
  std::vector<NodeId> out;
  // An end past the last node is cut back, so the range may be wider than the tree.
  const NodeId stop = static_cast<NodeId>(std::min<size_t>(end, tree.node_count()));
  for (NodeId id = first; id < stop; ++id) {
    const Node& n = tree.node(id);
    // An empty leave_out equals no id, so nothing is left out then. The ids come out in ascending
    // order.
    if (n.is_live() && (n.flags & kFlagDenied) != 0 && id != leave_out) out.push_back(id);
  }
  return out;
}

std::optional<HiddenSummary> hidden_space_rows(const Tree& tree, const HiddenFacts& facts,
                                               const PathStyle& style) {
  if (tree.empty()) return std::nullopt;
  const std::string root = node_name_text(tree, 0);
  HiddenSummary s;
  const bool win = windows_rules(style);
  if (win) {
    // The length is tested before root[1] is read. Both "c:" and "c:\" pass and become "C:", while
    // a longer path is no drive root.
    if (!((root.size() == 2 || root.size() == 3) && root[1] == ':')) return std::nullopt;
    s.drive = root.substr(0, 2);
    s.drive[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s.drive[0])));
  } else {
    // An empty mount point is turned away first, since it would otherwise equal an empty root
    // name.
    if (facts.mount_point.empty() || root != facts.mount_point) return std::nullopt;
    s.drive = root;
  }
  // Windows names its drives "C:", so the joins need its root form.
  const std::string base = win ? s.drive + "\\" : s.drive;
  auto find = [&](const char* rest) { return find_by_path(tree, join(base, rest, style), style); };
  // Only the Windows rows name a system tool.
  auto action = [&](const char* tool) { return std::string(win ? tool : ""); };

  const Node& top = tree.node(0);
  s.used = facts.used;
  s.scanned = alloc_or_size(top);
  s.double_counted = facts.double_counted;

  // Restore points on Windows; file-system snapshots on Linux, whose size no rights would
  // tell.
  const std::optional<NodeId> restore = find(win ? "System Volume Information" : ".snapshots");
  HiddenRow r = make_row("restore");
  r.action = action("protection");
  r.needs_admin = win;
  r.id = restore;
  s.items.push_back(std::move(r));

  // The range starts at 1, so the root itself is not counted. The restore folder is left out
  // because it has a row of its own.
  const std::vector<NodeId> denied =
      denied_folder_ids(tree, 1, static_cast<NodeId>(tree.node_count()), restore);
  // The old r was moved from; make_row assigns it anew, so no id or flag of the previous row
  // carries over.
  r = make_row("denied");
  r.needs_admin = win || !facts.elevated;
  // The row points at the lowest denied id and counts them all. It has no size, so whatever these
  // folders hold ends up in unexplained.
  if (!denied.empty()) r.id = denied.front();
  r.count = denied.size();
  s.items.push_back(std::move(r));

  r = make_row("fs");
  r.size = facts.fs_size;
  r.needs_admin = !facts.fs_size.has_value() && (win || facts.fs_size_needs_rights);
  s.items.push_back(std::move(r));

  // The rows of a system that keeps space apart, listed only where they hold something.
  auto held_row = [&](const char* key, const std::optional<uint64_t>& size, bool partial) {
    if (!size || *size == 0) return;
    HiddenRow row = make_row(key);
    row.size = size;
    row.needs_admin = partial;
    s.items.push_back(std::move(row));
  };
  held_row("reserved", facts.reserved, false);
  held_row("fs-reserve", facts.fs_reserve, false);
  held_row("folders", facts.folders, false);
  held_row("deleted-open", facts.deleted_open, facts.deleted_open_partial);

  // The scan counts hard-linked bytes more than once, so the surplus is added back. The unsigned
  // sum may wrap, and the cast turns it into a negative gap: used 100, surplus 5 and scanned 120
  // give -15.
  s.gap = static_cast<int64_t>(s.used + s.double_counted - s.scanned);

  // The scan has already counted these items, so in_scan keeps them out of the explained sum. A
  // path the tree lacks gives no row.
  auto file_row = [&](const char* key, std::optional<NodeId> id, const char* tool) {
    if (!id) return;
    HiddenRow row = make_row(key);
    row.size = alloc_or_size(tree.node(*id));
    row.in_scan = true;
    row.action = action(tool);
    row.id = id;
    s.items.push_back(std::move(row));
  };
  file_row("hiberfil", find("hiberfil.sys"), "");
  file_row("pagefile", find("pagefile.sys"), "");

  // The swap row gathers swapfile.sys and the active swap files that lie in the scan.
  std::optional<NodeId> first_swap = find("swapfile.sys");
  uint64_t swap_bytes = first_swap ? alloc_or_size(tree.node(*first_swap)) : 0;
  for (const std::string& p : facts.swap_files) {
    std::optional<NodeId> id = find_by_path(tree, p, style);
    // Swap files outside the scan are passed over, and so is the node already counted as the first
    // one.
    if (!id || id == first_swap || tree.node(*id).is_dir()) continue;
    if (!first_swap) first_swap = id;
    swap_bytes += alloc_or_size(tree.node(*id));
  }
  if (first_swap) {
    HiddenRow row = make_row("swapfile");
    row.size = swap_bytes;
    row.in_scan = true;
    row.id = first_swap;
    s.items.push_back(std::move(row));
  }
  file_row("winsxs", find(win ? "Windows\\WinSxS" : "Windows/WinSxS"), "cleanmgr");
  file_row("windows-old", find("Windows.old"), "storagesense");

  if (s.double_counted != 0) {
    r = make_row("links");
    r.size = s.double_counted;
    r.in_scan = true;
    s.items.push_back(std::move(r));
  }

  std::optional<NodeId> bin = find("$Recycle.Bin");
  for (size_t i = 0; !bin && i < facts.trash_dirs.size(); ++i)
    bin = find_by_path(tree, facts.trash_dirs[i], style);
  // A bin folder with 0 bytes in it still gets its row at this point; the filter below keeps that
  // row only on Windows.
  if (facts.recycle_bytes != 0 || bin) {
    r = make_row("recycle");
    r.size = facts.recycle_bytes;
    r.in_scan = true;
    r.action = action("storagesense");
    r.id = bin;
    s.items.push_back(std::move(r));
  }

  // Elsewhere a row of 0 bytes says nothing the absence of the row would not.
  if (!win) std::erase_if(s.items, [](const HiddenRow& row) { return row.size && *row.size == 0; });

  // Only rows outside the scan with a known size explain the gap. A gap of 50 with 30 reserved and
  // 12 of file-system data leaves 8; if the rows add up to more than the gap, the result is
  // negative.
  uint64_t outside = 0;
  for (const HiddenRow& row : s.items)
    if (!row.in_scan && row.size) outside += *row.size;
  s.unexplained = static_cast<int64_t>(static_cast<uint64_t>(s.gap) - outside);
  return s;
}

namespace {

// Holds a single pair, so storing under a new key drops the old value.
struct DoubleCountedSlot {
  std::mutex m;
  std::optional<std::pair<DoubleCountedKey, uint64_t>> value;
};
DoubleCountedSlot& double_counted_slot() {
  static DoubleCountedSlot* slot = new DoubleCountedSlot();  // detached jobs may outlive exit
  return *slot;
}

// A different key is a miss, but the stored value stays until the next store.
std::optional<uint64_t> cached_in(DoubleCountedSlot& s, const DoubleCountedKey& key) {
  std::lock_guard lk(s.m);
  if (s.value && s.value->first == key) return s.value->second;
  return std::nullopt;
}

void store_in(DoubleCountedSlot& s, const DoubleCountedKey& key, uint64_t bytes) {
  std::lock_guard lk(s.m);
  s.value = std::make_pair(key, bytes);
}

// A slot apart from the other, since both sums use the same key type and would overwrite each
// other. It is never freed either.
DoubleCountedSlot& folder_bytes_slot() {
  static DoubleCountedSlot* slot = new DoubleCountedSlot();
  return *slot;
}

}  // namespace

std::optional<uint64_t> double_counted_cached(const DoubleCountedKey& key) {
  return cached_in(double_counted_slot(), key);
}

void double_counted_store(const DoubleCountedKey& key, uint64_t bytes) {
  store_in(double_counted_slot(), key, bytes);
}

std::optional<uint64_t> folder_bytes_cached(const DoubleCountedKey& key) {
  return cached_in(folder_bytes_slot(), key);
}

void folder_bytes_store(const DoubleCountedKey& key, uint64_t bytes) {
  store_in(folder_bytes_slot(), key, bytes);
}

}  // namespace kv
