// Builds small in-memory trees for tests the way a folder walk would: every folder's
// children get contiguous ids after it, totals are summed up, then the tree is finalized.
//
//   Tree t = TreeBuilder("/data").file("a/b.txt", 10).dir("empty").build();
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/state.h"
#include "core/index/categories.h"
#include "core/index/mutate.h"
#include "core/index/tree.h"
#include "core/scan/publish.h"
#include "core/scan/scan_state.h"

namespace kvtest {

struct EntryOpts {
  uint64_t alloc = UINT64_MAX;  // default: the size rounded up to 4,096
  uint32_t mtime = 0;
  uint16_t flags = 0;  // extra kFlag* bits (hidden, system, reparse, denied, pending)
  int kind = -1;       // default: the category rules of the scanner
};

class TreeBuilder {
 public:
  explicit TreeBuilder(std::string root = "/data", uint32_t root_mtime = 0)
      : root_(std::move(root)) {
    top_.is_dir = true;
    top_.opts.mtime = root_mtime;
  }

  // Adds a folder (and its missing parents) at a path relative to the root, "/"-separated.
  TreeBuilder& dir(std::string_view rel, EntryOpts o = {}) {
    Item& it = at(rel, true);
    it.opts = o;
    return *this;
  }
  TreeBuilder& file(std::string_view rel, uint64_t size, EntryOpts o = {}) {
    Item& it = at(rel, false);
    it.size = size;
    it.opts = o;
    return *this;
  }
  TreeBuilder& excluded(std::string_view rel) {
    at(rel, true).excluded = true;
    return *this;
  }

  // Nodes in walk order; `finalize` false leaves child order and folder categories unset.
  kv::Tree build(bool finalize = true) const {
    kv::Tree t;
    std::vector<const Item*> items;
    std::set<uint32_t> cache_dirs;  // folders that are developer caches themselves
    add_node(t, items, top_, root_, kv::kNoNode, false);
    for (size_t i = 0; i < items.size(); ++i) {
      const Item* it = items[i];
      if (!it->is_dir) continue;
      bool cache = t.nodes[i].kind >> 12 == 8 || cache_dirs.count(static_cast<uint32_t>(i));
      std::vector<std::string> sib;
      for (auto& [n, c] : it->children) sib.push_back(lower_ascii(n));
      if (!it->children.empty()) {
        t.nodes[i].first_child = static_cast<uint32_t>(t.nodes.size());
        t.nodes[i].child_count = static_cast<uint32_t>(it->children.size());
      }
      for (auto& [n, c] : it->children) {
        bool child_cache = cache || (c->is_dir && kv::is_build_cache_folder(lower_ascii(n), sib));
        uint32_t id = static_cast<uint32_t>(t.nodes.size());
        add_node(t, items, *c, n, static_cast<uint32_t>(i), cache);
        if (child_cache && c->is_dir) cache_dirs.insert(id);
      }
    }
    t.extensions = kv::extension_list_copy();
    kv::add_up_totals(t);
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i]->excluded) t.excluded.insert(static_cast<uint32_t>(i));
    if (finalize) kv::finalize_tree(t);
    return t;
  }

 private:
  struct Item {
    bool is_dir = false;
    bool excluded = false;
    uint64_t size = 0;
    EntryOpts opts;
    // Insertion order is the listing order.
    std::vector<std::pair<std::string, std::unique_ptr<Item>>> children;
    // Each child by its name: a search through the list made a folder of 20,000 files take
    // minutes in the unoptimised sanitizer build.
    std::unordered_map<std::string, Item*> by_name;
  };

  static std::string lower_ascii(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  Item& at(std::string_view rel, bool is_dir) {
    Item* cur = &top_;
    size_t pos = 0;
    while (pos <= rel.size()) {
      size_t end = rel.find('/', pos);
      if (end == std::string_view::npos) end = rel.size();
      std::string piece(rel.substr(pos, end - pos));
      pos = end + 1;
      if (piece.empty()) continue;
      bool last = end == rel.size();
      auto found = cur->by_name.find(piece);
      Item* next = found != cur->by_name.end() ? found->second : nullptr;
      if (!next) {
        auto made = std::make_unique<Item>();
        made->is_dir = last ? is_dir : true;
        next = made.get();
        cur->by_name.emplace(piece, next);
        cur->children.emplace_back(std::move(piece), std::move(made));
      }
      if (!next->is_dir && !last)
        throw std::logic_error("TreeBuilder: a file cannot hold children");
      cur = next;
    }
    return *cur;
  }

  static void add_node(kv::Tree& t, std::vector<const Item*>& items, const Item& it,
                       const std::string& name, uint32_t parent, bool under_cache) {
    kv::Node nd;
    nd.parent = parent;
    nd.name_offset = static_cast<uint32_t>(t.names.size());
    size_t len = std::min(name.size(), kv::kMaxNameLen);
    t.names.append(name, 0, len);
    nd.flags = static_cast<uint16_t>(len | it.opts.flags);
    nd.mtime = it.opts.mtime;
    if (it.is_dir) {
      nd.flags |= kv::kFlagDir;
      nd.kind =
          it.opts.kind >= 0 ? static_cast<uint16_t>(it.opts.kind) : (under_cache ? 0x8000 : 0);
    } else {
      nd.size = it.size;
      nd.alloc = it.opts.alloc != UINT64_MAX ? it.opts.alloc : (it.size + 4095) / 4096 * 4096;
      nd.kind = it.opts.kind >= 0
                    ? static_cast<uint16_t>(it.opts.kind)
                    : kv::file_kind(name, under_cache, (it.opts.flags & kv::kFlagSystem) != 0);
    }
    t.nodes.push_back(nd);
    items.push_back(&it);
  }

  std::string root_;
  Item top_;
};

// Puts a tree into the index slot the way a scan does: a new scan state, the next
// generation, the tree published, the replaced scan cancelled.
inline std::shared_ptr<kv::ScanState> install_index(kv::AppState& app, kv::Tree tree) {
  auto st = std::make_shared<kv::ScanState>();
  const uint64_t gen = app.generation_counter.fetch_add(1) + 1;
  kv::publish_tree(*st, std::move(tree), 0.0);
  std::lock_guard lk(app.index_mutex);
  if (app.index) app.index->cancel.store(true);
  app.index = st;
  app.index_generation = gen;
  return st;
}

}  // namespace kvtest
