/*
 * Compares two scan trees folder by folder and keeps the result for readers in one process-wide
 * slot. Differ::run works through a stack of folder pairs that starts with both roots. For each
 * pair it hashes the old children by name, looks up the new ones, and sends added, removed and
 * resized items to bounded lists. Rows carry node ids until finish makes the last cut and builds
 * the paths. The name table and match flags are scratch space refilled per pair, so one pair must
 * be finished before the next begins. ChangesSlot guards its snapshot with a mutex and turns away
 * writes from older scans.
 */
#include "core/scan/compare.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {
namespace {

// Wide enough for any difference or sum of two sizes.
using Wide = __int128;

int sign_of(Wide v) { return (v > 0) - (v < 0); }
Wide abs_of(Wide v) { return v < 0 ? -v : v; }

// A row before its path is made: the node in the tree it came from. Paths are built only for
// the rows that survive the cut, so a comparison with many changes spends nothing on the rest.
struct RawRow {
  // An id in the old tree when in_old is set, else in the new one; the number alone does not tell
  // which.
  NodeId node;
  bool in_old;
  bool is_dir;
  uint8_t kind;
  uint64_t old_size;
  uint64_t new_size;
};

enum class Order : uint8_t { AbsDelta, Larger };

// Keeps the largest rows without storing them all. With a limit of 100 the list grows to 401 rows
// before it is sorted and cut to 100, so the sort is paid once per few hundred rows. A row dropped
// early had 100 rows at least as large ahead of it, so later rows could not have brought it back.
class BoundedList {
 public:
  BoundedList(Order order, size_t limit) : order_(order), limit_(limit) {}
  void add(const RawRow& r) {
    rows_.push_back(r);
    if (rows_.size() > 4 * limit_) cut();
  }
  // Stable, so rows of equal keys keep the order in which they were made, across every cut.
  void cut() {
    auto key = [this](const RawRow& r) -> uint64_t {
      if (order_ == Order::Larger) return std::max(r.old_size, r.new_size);
      // The larger size comes first because unsigned subtraction would wrap: 5 against 8 gives 3
      // in both directions.
      return r.new_size >= r.old_size ? r.new_size - r.old_size : r.old_size - r.new_size;
    };
    std::stable_sort(rows_.begin(), rows_.end(),
                     [&](const RawRow& a, const RawRow& b) { return key(a) > key(b); });
    if (rows_.size() > limit_) rows_.resize(limit_);
  }
  const std::vector<RawRow>& rows() const { return rows_; }

 private:
  Order order_;
  size_t limit_;
  std::vector<RawRow> rows_;
};

// The old children of one folder by name key, as ids into the tree: the keys stay in the name
// pool (or, where case folds, in one vector of lowered names for this folder only), so the widest
// folder costs a few bytes per child. A later id replaces an earlier one of the same key.
class NameTable {
 public:
  void build(const Tree& tree, NodeId first, uint32_t count, bool fold) {
    tree_ = &tree;
    first_ = first;
    fold_ = fold;
    // A power of two, so that the mask can replace a modulo, and at least twice the count: 5
    // children get 16 slots. The table is at most half full, which guarantees that a probe for an
    // absent key meets an empty slot and stops.
    size_t cap = 8;
    while (cap < static_cast<size_t>(count) * 2) cap <<= 1;
    slots_.assign(cap, kNoNode);
    mask_ = cap - 1;
    if (fold) {
      lowered_.clear();
      lowered_.reserve(count);
      // Nodes that are not live are lowered too, so that id - first_ remains the right index.
      for (uint32_t j = 0; j < count; ++j) lowered_.push_back(lower_name(tree, first + j));
    }
    for (uint32_t j = 0; j < count; ++j) {
      const NodeId id = first + j;
      if (!tree.node(id).is_live()) continue;
      slots_[probe(key_of(id))] = id;
    }
  }
  NodeId find(std::string_view key) const { return slots_[probe(key)]; }
  // Valid just for ids of the folder last given to build; the view may point into lowered_, which
  // the next build refills.
  std::string_view key_of(NodeId id) const {
    return fold_ ? std::string_view(lowered_[id - first_]) : tree_->name_bytes(id);
  }

 private:
  // The slot holding the key, or the empty slot where it would go.
  size_t probe(std::string_view key) const {
    size_t i = std::hash<std::string_view>{}(key)&mask_;
    while (slots_[i] != kNoNode && key_of(slots_[i]) != key) i = (i + 1) & mask_;
    return i;
  }
  const Tree* tree_ = nullptr;
  NodeId first_ = 0;
  bool fold_ = false;
  size_t mask_ = 0;
  std::vector<NodeId> slots_;
  std::vector<std::string> lowered_;
};

class Differ {
 public:
  Differ(const Tree& o, const Tree& n, size_t limit, const PathStyle& style)
      : old_(o),
        new_(n),
        style_(style),
        folders_(Order::AbsDelta, limit),
        added_(Order::Larger, limit),
        removed_(Order::Larger, limit),
        resized_(Order::AbsDelta, limit) {}

  ScanDiff run() {
    std::vector<std::pair<NodeId, NodeId>> stack{{0, 0}};
    while (!stack.empty()) {
      auto [o, n] = stack.back();
      stack.pop_back();
      compare_folders(o, n, stack);
    }
    ScanDiff d;
    d.old_total = old_.node(0).size;
    d.new_total = new_.node(0).size;
    // The unsigned difference may wrap, and the cast turns it back into a signed one: 100 - 300
    // becomes -200.
    d.delta = static_cast<int64_t>(d.new_total - d.old_total);
    d.folders = finish(folders_);
    d.added = finish(added_);
    d.removed = finish(removed_);
    d.resized = finish(resized_);
    d.added_files = added_files_;
    d.removed_files = removed_files_;
    d.resized_files = resized_files_;
    return d;
  }

 private:
  // Pairs the children of one old and one new folder, queues the subfolders worth entering and
  // lists the folder itself if needed. New children go first and set matched_; the old children
  // left unmarked are then the removed ones. Meanwhile s gathers the largest subfolder change with
  // its sign, which the last step weighs against the folder's own change.
  void compare_folders(NodeId oid, NodeId nid, std::vector<std::pair<NodeId, NodeId>>& stack) {
    const Node& of = old_.node(oid);
    const Node& nf = new_.node(nid);
    const uint32_t ocount = of.first_child == kNoNode ? 0 : of.child_count;
    table_.build(old_, of.first_child, ocount, style_.fold_case);
    matched_.assign(ocount, 0);
    Wide s = 0;  // the largest single subfolder change

    if (nf.first_child != kNoNode) {
      for (uint32_t j = 0; j < nf.child_count; ++j) {
        const NodeId cid = nf.first_child + j;
        const Node& c = new_.node(cid);
        if (!c.is_live()) continue;
        NodeId match = kNoNode;
        if (style_.fold_case) {
          key_buf_ = lower_name(new_, cid);
          match = table_.find(key_buf_);
        } else {
          match = table_.find(new_.name_bytes(cid));
        }
        if (match != kNoNode) {
          const Node& oc = old_.node(match);
          matched_[match - of.first_child] = 1;
          // A file that became a folder, or the reverse, is two events: the old item is removed
          // here, and control then falls through to the code for added items.
          if (oc.is_dir() != c.is_dir()) {
            add_removed(match);
          } else if (c.is_dir()) {
            const Wide d = Wide(c.size) - Wide(oc.size);
            if (abs_of(d) > abs_of(s)) s = d;
            // Equal sizes alone do not prove equal content: if a 10-byte file went and another
            // grew by 10, d is 0 but the file counts differ.
            if (!c.is_reparse() && (d != 0 || c.files != oc.files || c.mtime != oc.mtime))
              stack.emplace_back(match, cid);
            continue;
          } else {
            if (c.size != oc.size) {
              ++resized_files_;
              resized_.add({cid, false, false, kDiffResized, oc.size, c.size});
            }
            continue;
          }
        }
        if (c.is_dir()) {
          // A new subfolder can explain its parent's growth just as a grown one can.
          if (Wide(c.size) > abs_of(s)) s = c.size;
          folders_.add({cid, false, true, kDiffAdded, 0, c.size});
          walk_live(new_, cid, [&](NodeId f, const Node& fn) {
            ++added_files_;
            added_.add({f, false, false, kDiffAdded, 0, fn.size});
          });
        } else {
          ++added_files_;
          added_.add({cid, false, false, kDiffAdded, 0, c.size});
        }
      }
    }

    for (uint32_t j = 0; j < ocount; ++j) {
      const NodeId id = of.first_child + j;
      // Of two old children with the same key, the table holds the later id, so the earlier one
      // fails this lookup and is not reported as removed.
      if (matched_[j] || !old_.node(id).is_live() || table_.find(table_.key_of(id)) != id) continue;
      const Node& oc = old_.node(id);
      if (oc.is_dir() && Wide(oc.size) > abs_of(s)) s = -Wide(oc.size);
      add_removed(id);
    }

    if (nf.size != of.size && nid != 0) {
      const Wide u = Wide(nf.size) - Wide(of.size);
      // A folder is listed when its largest subfolder change has another sign or covers less than
      // nine tenths of its own. For growth of 1000, a subfolder's 900 explains it (9000 < 9000 is
      // false), while 899 does not. The root is left out, as its change is in the totals.
      if (sign_of(s) != sign_of(u) || abs_of(s) * 10 < abs_of(u) * 9)
        folders_.add({nid, false, true, kDiffResized, of.size, nf.size});
    }
  }

  // A removed folder makes one row, but the counter takes its stored file count: a folder of 40
  // files adds 40.
  void add_removed(NodeId id) {
    const Node& n = old_.node(id);
    removed_files_ += n.is_dir() ? n.files : 1;
    removed_.add({id, true, n.is_dir(), kDiffRemoved, n.size, 0});
  }

  std::vector<DiffRow> finish(BoundedList& list) {
    // Between cuts a list may hold up to four times its limit, in the order rows were added, so
    // this cut is needed before paths are built.
    list.cut();
    std::vector<DiffRow> out;
    out.reserve(list.rows().size());
    for (const RawRow& r : list.rows()) {
      DiffRow row;
      row.path = full_path(r.in_old ? old_ : new_, r.node, style_);
      if (!r.in_old) row.id = r.node;
      row.old_size = r.old_size;
      row.new_size = r.new_size;
      row.delta = static_cast<int64_t>(r.new_size - r.old_size);
      row.is_dir = r.is_dir;
      row.kind = r.kind;
      out.push_back(std::move(row));
    }
    return out;
  }

  const Tree& old_;
  const Tree& new_;
  const PathStyle& style_;
  BoundedList folders_, added_, removed_, resized_;
  uint64_t added_files_ = 0, removed_files_ = 0, resized_files_ = 0;
  NameTable table_;
  std::vector<uint8_t> matched_;
  std::string key_buf_;
};

}  // namespace

ScanDiff diff_scan_trees(const Tree& old_tree, const Tree& new_tree, size_t limit,
                         const PathStyle& style) {
  return Differ(old_tree, new_tree, limit, style).run();
}

bool ChangesSlot::set_computing(uint64_t scan_id) {
  std::lock_guard g(mutex_);
  // accepts reads content_ without locking, so the mutex must be held already. An equal id passes,
  // which lets one scan go from computing to ready; with scan 7 in the slot, 6 is refused and 8
  // accepted.
  if (!accepts(scan_id)) return false;
  content_ = ChangesSnapshot{scan_id, ChangesState::Computing, 0, 0, std::nullopt};
  return true;
}

bool ChangesSlot::set_ready(uint64_t scan_id, uint64_t prev_at, uint64_t prev_bytes,
                            ScanDiff diff) {
  std::lock_guard g(mutex_);
  if (!accepts(scan_id)) return false;
  content_ = ChangesSnapshot{scan_id, ChangesState::Ready, prev_at, prev_bytes, std::move(diff)};
  return true;
}

bool ChangesSlot::set_none(uint64_t scan_id) {
  std::lock_guard g(mutex_);
  if (!accepts(scan_id)) return false;
  content_ = ChangesSnapshot{scan_id, ChangesState::None, 0, 0, std::nullopt};
  return true;
}

ChangesSnapshot ChangesSlot::read() const {
  std::lock_guard g(mutex_);
  return content_;
}

void ChangesSlot::reset() {
  std::lock_guard g(mutex_);
  content_ = ChangesSnapshot{};
}

ChangesSlot& changes_slot() {
  // Not deleted, so a thread still running while the process exits does not meet a destroyed
  // mutex.
  static auto* slot = new ChangesSlot;
  return *slot;
}

}  // namespace kv
