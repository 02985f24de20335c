// The tree of a scan root built from the record table: records grouped by parent folder, the
// root looked up below the volume's root folder, then every folder opened breadth-first.
#include <algorithm>
#include <deque>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/index/categories.h"
#include "core/index/mutate.h"
#include "core/index/text_case.h"
#include "core/scan/mft.h"
#include "core/scan/walk.h"

namespace kv {
namespace {

// Turns the record table into the tree of one scan root. The scan reads the records, groups them
// by parent folder, follows the root's path from the volume's root folder through those groups,
// builds the nodes breadth-first and finalizes the result. The children index serves both the path
// lookup and the build, each taking a folder's children as one slice. During the build, file_refs
// runs parallel to the nodes and leads from a node back to its record.
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrSystem = 0x4;
constexpr uint32_t kAttrReparse = 0x400;
constexpr uint64_t kFirstUserRecord = 16;

// Drops names in folders outside the table or in the extend folder, the volume's own records below
// 16, and a folder that names itself as parent. Among the low records only the root folder counts
// as a parent.
bool listed_pair(uint64_t child, uint64_t parent, uint64_t n) {
  return parent < n && parent != os::ntfs::kExtendRecord && child >= kFirstUserRecord &&
         child != parent && (parent == os::ntfs::kRootFolderRecord || parent >= kFirstUserRecord);
}

// For these names the siblings have a say in whether the folder is a build cache. The test expects
// lower case and spares the other folders the cost of gathering siblings.
bool needs_siblings(std::string_view lower) {
  return lower == "obj" || lower == "temp" || lower == "logs" || lower == "library" ||
         lower == "target" || lower == ".godot";
}

// Empty parts vanish: "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> split_parts(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

// A counting sort by parent. With children 40 and 41 in folder 20 and child 42 in folder 30, the
// sums give offsets[20] = 0, offsets[21] = 2, offsets[30] = 2 and offsets[31] = 3, so folder p
// owns the slots from offsets[p] up to offsets[p + 1].
ChildrenIndex build_children_index(const RecordTable& t) {
  ChildrenIndex ix;
  const uint64_t n = t.records;
  ix.offsets.assign(static_cast<size_t>(n) + 1, 0);
  // Runs twice, to count and to fill, and must yield the same pairs both times or the slots would
  // not match the counts.
  auto each_pair = [&](auto&& fn) {
    for (uint64_t r = 0; r < n; ++r) {
      const RecordEntry& e = t.entries[r];
      if (e.in_use_base() && (e.name >> 48) != 0 && listed_pair(r, e.parent, n))
        fn(static_cast<uint32_t>(r), e.parent, e.name);
    }
    for (const ExtraName& x : t.extra_names)
      if (listed_pair(x.owner, x.parent, n)) fn(x.owner, x.parent, x.name);
  };
  each_pair([&](uint32_t, uint32_t p, NameRef) { ++ix.offsets[p + 1]; });
  for (size_t i = 1; i < ix.offsets.size(); ++i) ix.offsets[i] += ix.offsets[i - 1];
  ix.child_records.resize(ix.offsets.back());
  ix.child_names.resize(ix.offsets.back());
  // A moving copy of the start offsets; `offsets` itself has to stay intact for the readers of the
  // index.
  std::vector<uint32_t> fill(ix.offsets.begin(), ix.offsets.end() - 1);
  each_pair([&](uint32_t c, uint32_t p, NameRef name) {
    const uint32_t at = fill[p]++;
    ix.child_records[at] = c;
    ix.child_names[at] = name;
  });
  return ix;
}

// An empty path gives the volume's root folder. A part without a match ends the search with
// nullopt.
std::optional<uint64_t> find_root_record(const RecordTable& t, const ChildrenIndex& ix,
                                         const std::vector<std::string>& parts) {
  uint64_t cur = os::ntfs::kRootFolderRecord;
  std::string lowered;
  for (const std::string& part : parts) {
    if (cur + 1 >= ix.offsets.size()) return std::nullopt;
    const uint32_t from = ix.offsets[cur], to = ix.offsets[cur + 1];
    std::optional<uint64_t> hit;
    // NTFS names may differ only in letter case, so an exact name wins over a folded match.
    for (uint32_t i = from; i < to && !hit; ++i)
      if (t.name(ix.child_names[i]) == part) hit = ix.child_records[i];
    if (!hit) {
      // Both sides go through the same lossy conversion and lower-casing, so they can be compared
      // even when a name is not valid Unicode.
      const std::string want = lower_text(lossy_utf8(part));
      for (uint32_t i = from; i < to && !hit; ++i) {
        lowered.clear();
        lower_text_into(lossy_utf8(t.name(ix.child_names[i])), lowered);
        if (lowered == want) hit = ix.child_records[i];
      }
    }
    if (!hit) return std::nullopt;
    cur = *hit;
  }
  return cur;
}

Tree build_tree_from_mft(const RecordTable& t, const ChildrenIndex& ix, uint64_t root_record,
                         const std::string& display) {
  Tree tree;
  tree.names = display;
  Node root;
  // Name length and flag bits share one field, so the length is capped before it can spill into
  // the flags.
  root.flags = static_cast<uint16_t>(kFlagDir | std::min(display.size(), kMaxNameLen));
  if (root_record < t.records) root.mtime = t.entries[root_record].mtime;
  tree.nodes.push_back(root);
  tree.file_refs.push_back(root_record);

  struct Item {
    NodeId node;
    uint64_t record;
    bool in_cache;
  };
  // A damaged volume can list a folder under two parents or in a loop; opening each folder
  // record once keeps the build finite.
  std::vector<bool> opened(static_cast<size_t>(t.records), false);
  if (root_record < t.records) opened[root_record] = true;
  // Opening a folder appends all its children at once, which gives them consecutive ids; a first
  // child and a count are then enough to describe them.
  std::deque<Item> queue{{0, root_record, false}};
  std::vector<std::string> siblings;
  while (!queue.empty()) {
    const Item item = queue.front();
    queue.pop_front();
    if (item.record + 1 >= ix.offsets.size()) continue;
    const uint32_t from = ix.offsets[item.record], to = ix.offsets[item.record + 1];
    const NodeId first = static_cast<NodeId>(tree.nodes.size());
    for (uint32_t pos = from; pos < to; ++pos) {
      const uint32_t c = ix.child_records[pos];
      if (c >= t.records) continue;
      const RecordEntry& e = t.entries[c];
      const std::string_view name = t.name(ix.child_names[pos]);
      Node n;
      n.parent = item.node;
      // The offset must be taken before the name is appended.
      n.name_offset = static_cast<uint32_t>(tree.names.size());
      tree.names.append(name);
      n.flags = static_cast<uint16_t>(std::min(name.size(), kMaxNameLen));
      if (e.attributes & kAttrReparse) n.flags |= kFlagReparse;
      if (e.attributes & kAttrHidden) n.flags |= kFlagHidden;
      if (e.attributes & kAttrSystem) n.flags |= kFlagSystem;
      n.mtime = e.mtime;
      if (e.flags & kRecDirectory) {
        n.flags |= kFlagDir;
        n.kind = item.in_cache ? static_cast<uint16_t>(kCatDevCache << 12) : 0;
      } else {
        n.size = e.size;
        n.alloc = e.allocated;
        n.kind = file_kind(name, item.in_cache, e.attributes & kAttrSystem);
      }
      // Both vectors grow together, so that an id is valid in each.
      tree.nodes.push_back(n);
      tree.file_refs.push_back(c);
    }
    const NodeId end = static_cast<NodeId>(tree.nodes.size());
    if (end > first) {
      tree.nodes[item.node].first_child = first;
      tree.nodes[item.node].child_count = end - first;
    }
    bool have_siblings = false;
    // A second pass, because the cache test may need the names of all siblings. Nothing is added
    // to tree.nodes here, so the reference `n` stays valid.
    for (NodeId id = first; id < end; ++id) {
      Node& n = tree.nodes[id];
      // A reparse folder is listed but never opened, so it stays without children.
      if (!n.is_dir() || n.is_reparse()) continue;
      const uint64_t rec = tree.file_refs[id];
      // A folder met again keeps its node here but has its children only at the place reached
      // first.
      if (opened[rec]) continue;
      opened[rec] = true;
      bool cache = item.in_cache;
      // Being in a cache passes down to everything below, so inside one the names need no further
      // test.
      if (!cache) {
        const std::string lower = lower_text(lossy_utf8(tree.name_bytes(id)));
        if (is_build_cache_folder_name(lower)) {
          cache = true;
        } else if (needs_siblings(lower)) {
          // The lowered sibling names are built at most once per opened folder, and only when a
          // child asks for them.
          if (!have_siblings) {
            siblings.clear();
            for (NodeId s = first; s < end; ++s)
              siblings.push_back(lower_text(lossy_utf8(tree.name_bytes(s))));
            have_siblings = true;
          }
          cache = is_build_cache_folder(lower, siblings);
        }
        // Marks the folder where a cache begins; those deeper down got this kind when their nodes
        // were made.
        if (cache) n.kind = static_cast<uint16_t>(kCatDevCache << 12);
      }
      queue.push_back(Item{id, rec, cache});
    }
  }
  add_up_totals(tree);
  // A file with several names holds its clusters once, on the name a walk of the same volume
  // through its mount gives them to.
  std::vector<bool> linked(static_cast<size_t>(t.records), false);
  // Extra names mark which records have more than one name. The loop below then collects all their
  // nodes in this tree, including the one for the record's own name.
  for (const ExtraName& x : t.extra_names)
    if (x.owner < linked.size()) linked[x.owner] = true;
  std::vector<LinkedName> names;
  for (NodeId id = 1; id < tree.nodes.size(); ++id) {
    const uint64_t rec = tree.file_refs[id];
    if (!tree.nodes[id].is_dir() && rec < linked.size() && linked[rec])
      names.push_back(LinkedName{0, rec, id});
  }
  count_shared_blocks_once(tree, std::move(names));
  tree.extensions = extension_list_copy();
  return tree;
}

// `parts` must lead from the volume's root folder, not from the mount point; `display` only names
// the root in the tree and in messages.
std::expected<MftScanResult, std::string> mft_scan_volume(const MftVolume& v,
                                                          const std::string& display,
                                                          const std::vector<std::string>& parts,
                                                          unsigned threads, unsigned piece_mib,
                                                          const MftProgress& progress) {
  auto read = read_mft_records(v, threads, piece_mib, progress);
  if (!read) return std::unexpected(read.error());
  const ChildrenIndex ix = build_children_index(read->table);
  auto root = find_root_record(read->table, ix, parts);
  if (!root) return std::unexpected(translate("mft.notInMft", {{"display", display}}));
  MftScanResult r;
  r.tree = build_tree_from_mft(read->table, ix, *root, display);
  // Needed because build_tree_from_mft returns its tree unfinalized.
  finalize_tree(r.tree);
  // This is the number of records in use, not the number of slots in the table.
  r.records = read->in_use;
  r.bytes_read = read->bytes_read;
  return r;
}

// Finds out first whether the root lies on a usable local NTFS mount, so that each kind of fault
// gets its own message before the volume is opened.
std::expected<MftScanResult, std::string> mft_scan(const std::string& root, unsigned threads,
                                                   unsigned piece_mib,
                                                   const MftProgress& progress) {
  auto display = normalize_scan_root(root);
  if (!display) return std::unexpected(display.error());
  auto src = os::ntfs_source_of(*display);
  if (!src) {
    if (src.error() == os::NtfsSourceFault::NotMounted ||
        src.error() == os::NtfsSourceFault::Network)
      return std::unexpected(translate("err.localOnly"));
    if (src.error() == os::NtfsSourceFault::NotNtfsDriver)
      return std::unexpected(translate("mft.notNtfs", {{"drive", *display}, {"code", "0"}}));
    return std::unexpected(translate("mft.notLocal", {{"drive", *display}}));
  }
  auto v = open_mft(*display);
  if (!v) return std::unexpected(v.error());
  // The path of the root inside the volume: the mounted folder, then what lies below the mount.
  std::vector<std::string> parts = split_parts(v->volume_root);
  const std::string& mp = src->mount_point;
  // For the root /mnt/d/Games on the mount /mnt/d this gives "Games"; if the mount shows the
  // volume's folder /data, the full path is "data", "Games". The min keeps substr from throwing
  // when the mount point is longer than the root.
  const std::vector<std::string> below =
      split_parts(std::string_view(*display).substr(std::min(display->size(), mp.size())));
  parts.insert(parts.end(), below.begin(), below.end());
  return mft_scan_volume(*v, *display, parts, threads, piece_mib, progress);
}

}  // namespace kv
