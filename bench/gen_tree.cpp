/*
 * Walks an imaginary folder tree breadth first, hands each entry to a callback, and turns such a
 * stream of entries into an index tree. A queue of folders still to fill drives the walk: filling
 * a folder emits its entries in one run and queues its subfolders behind those already waiting.
 * The builder relies on that order to give a folder one contiguous range of child ids, and throws
 * when a run is broken. Ordinary entries and cleanup items draw from separate generators, while
 * one count of emitted entries is checked against the node budget for both.
 */
#include "gen_tree.h"

#include <array>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/index/categories.h"
#include "core/index/mutate.h"

namespace kvbench {

namespace {

// Own generator so the shape does not depend on the standard library's distributions.
struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // For n of 0 this returns 0 without a draw, so the sequence does not move on.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  // Both ends are included: range(2, 22) adds below(21), which is 0 to 20, to 2.
  int range(int lo, int hi) {
    return lo + static_cast<int>(below(static_cast<uint64_t>(hi - lo + 1)));
  }
};

constexpr std::array<std::string_view, 32> kExts = {
    "jpg",  "png", "mp4",  "txt",   "pdf", "js",  "ts",  "py",  "c",    "h",   "o",
    "json", "log", "zip",  "gz",    "so",  "tmp", "md",  "css", "html", "mp3", "mkv",
    "docx", "xml", "yaml", "cache", "bin", "iso", "wav", "cpp", "lock", ""};

// The random letters may repeat between two entries; the number after the last underscore keeps
// their names apart, so callers must pass a different one for each entry of a folder.
std::string stem(SplitMix& r, size_t unique) {
  static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789_-";
  const int len = r.range(2, 22);
  std::string s;
  s.reserve(static_cast<size_t>(len) + 8);
  for (int i = 0; i < len; ++i) s.push_back(chars[r.below(chars.size())]);
  s.push_back('_');
  s += std::to_string(unique);  // unique within the folder
  return s;
}

// Of 100 files about 5 are empty, 55 have up to 16 KiB, 30 stay below 4 MiB, 9 below 512 MiB and 1
// below 8 GiB.
uint64_t file_size(SplitMix& r) {
  // Mostly small files, a long tail of large ones.
  const uint64_t bucket = r.below(100);
  if (bucket < 5) return 0;
  if (bucket < 60) return 1 + r.below(16 << 10);
  if (bucket < 90) return r.below(4 << 20);
  if (bucket < 99) return r.below(512ull << 20);
  return r.below(8ull << 30);
}

struct Pending {
  std::string path;
  // Levels below the root, with -1 marking the wide folder; not read when `special` is set.
  int depth;
  int special = 0;  // a folder of the cleanup items, filled by `emit_special`
};

// Values start at 1 because 0 in Pending::special means an ordinary folder.
enum Special : int { kPackages = 1, kPackage, kTarget, kPycache, kCacheRoot, kNpmRoot, kCacheLeaf };

// The entries of one folder of the cleanup items, from their own generator so that the main
// shape stays as it is.
void emit_special(const Pending& f, SplitMix& r, size_t budget, size_t& emitted,
                  std::deque<Pending>& folders, const std::function<void(const GenEntry&)>& fn) {
  // The root's own path is "", so its children have no leading slash.
  const std::string prefix = f.path.empty() ? "" : f.path + "/";
  // Both helpers do nothing once the budget is reached, so the loops below need no check of their
  // own.
  auto file = [&](const std::string& name, uint64_t size) {
    if (emitted >= budget) return;
    fn(GenEntry{prefix + name, size, false});
    ++emitted;
  };
  auto dir = [&](const std::string& name, int special) {
    if (emitted >= budget) return;
    fn(GenEntry{prefix + name, 0, true});
    ++emitted;
    folders.push_back({prefix + name, 0, special});
  };
  switch (f.special) {
    case kPackages:
      for (int i = 0; i < 6; ++i) dir("pkg" + std::to_string(i), kPackage);
      break;
    case kPackage:
      file("package.json", 200 + r.below(2000));
      for (int i = 0; i < 4; ++i) file("m" + std::to_string(i) + ".js", 1 + r.below(64 << 10));
      break;
    case kTarget:
      for (int i = 0; i < 8; ++i) file("dep" + std::to_string(i) + ".rlib", r.below(4 << 20));
      break;
    case kPycache:
      for (int i = 0; i < 4; ++i)
        file("mod" + std::to_string(i) + ".cpython-311.pyc", r.below(64 << 10));
      break;
    case kCacheRoot:
      dir("pip", kCacheLeaf);
      dir("thumbnails", kCacheLeaf);
      break;
    case kNpmRoot:
      dir("_cacache", kCacheLeaf);
      break;
    case kCacheLeaf:
      for (int i = 0; i < 300; ++i) file("c" + std::to_string(i), r.below(1 << 20));
      break;
  }
}

}  // namespace

void generate_tree_shape(const TreeShape& shape, const std::function<void(const GenEntry&)>& fn) {
  SplitMix r{shape.seed};
  size_t emitted = 0;
  // Seeded apart from `r`, so draws for cleanup items do not shift the names and sizes of ordinary
  // entries.
  SplitMix extra{shape.seed ^ 0xC1EA4ull};
  std::deque<Pending> folders;
  folders.push_back({"", 0});
  bool wide_done = false;
  while (!folders.empty() && emitted < shape.nodes) {
    // Moved out first, because pop_front destroys the element.
    Pending f = std::move(folders.front());
    folders.pop_front();
    if (f.special) {
      emit_special(f, extra, shape.nodes, emitted, folders, fn);
      continue;
    }
    if (f.depth < 0) {  // the wide folder
      for (size_t i = 0; i < shape.wide_children && emitted < shape.nodes; ++i, ++emitted) {
        const char* ext = (i % 5 == 0) ? ".png" : ".jpg";
        // Braced initialisers are evaluated left to right, so the name draws before the size; as
        // plain function arguments the order could differ between compilers.
        fn(GenEntry{f.path + "/IMG_" + std::to_string(100000 + i) + "_" + stem(r, i) + ext,
                    file_size(r), false});
      }
      continue;
    }
    const std::string prefix = f.path.empty() ? "" : f.path + "/";
    if (!wide_done) {
      wide_done = true;
      fn(GenEntry{"wide", 0, true});
      ++emitted;
      // Queued ahead of the root's other folders, so the wide folder is filled right after the
      // root and gets its share of the budget first.
      folders.push_back({"wide", -1});
      if (shape.cleanup_items) {
        for (const char* c : {".cache", ".npm"}) {
          fn(GenEntry{c, 0, true});
          ++emitted;
        }
        folders.push_back({".cache", 0, kCacheRoot});
        folders.push_back({".npm", 0, kNpmRoot});
      }
    }
    const int fan = r.range(shape.min_fanout, shape.max_fanout);
    for (int i = 0; i < fan && emitted < shape.nodes; ++i, ++emitted) {
      // The root has more folders than deeper levels: 52 percent with the default of 12. The
      // forced folder below ignores both this share and max_depth.
      const int share = shape.dir_percent + (f.depth == 0 ? 40 : 0);
      bool dir = f.depth < shape.max_depth && static_cast<int>(r.below(100)) < share;
      // The last entry of a batch keeps the walk going while the budget lasts.
      if (!dir && i == fan - 1 && folders.empty()) dir = true;
      std::string name = stem(r, static_cast<size_t>(i));
      if (dir) {
        fn(GenEntry{prefix + name, 0, true});
        folders.push_back({prefix + name, f.depth + 1});
      } else {
        std::string_view ext = kExts[r.below(kExts.size())];
        if (!ext.empty()) name += "." + std::string(ext);
        fn(GenEntry{prefix + name, file_size(r), false});
      }
    }
    // Some folders below the top become projects or hold a large log.
    if (shape.cleanup_items && f.depth >= 2 && emitted < shape.nodes) {
      // A nonzero `special` makes the entry a folder and queues it; zero makes it a plain file.
      auto add = [&](const std::string& name, uint64_t size, int special) {
        if (emitted >= shape.nodes) return;
        fn(GenEntry{prefix + name, size, special != 0});
        ++emitted;
        if (special) folders.push_back({prefix + name, f.depth + 1, special});
      };
      // Values 0 to 2 give a package project, 3 and 4 a Cargo one, 5 to 7 a bytecode cache, 8 and
      // 9 a log; the other 90 percent add nothing.
      const uint64_t pick = extra.below(100);
      if (pick < 3) {
        add("package.json", 600, 0);
        add("package-lock.json", 40'000, 0);
        add("node_modules", 0, kPackages);
      } else if (pick < 5) {
        add("Cargo.toml", 300, 0);
        add("target", 0, kTarget);
      } else if (pick < 8) {
        add("__pycache__", 0, kPycache);
      } else if (pick < 10) {
        add("build-" + std::to_string(emitted) + ".log", (1 << 20) + extra.below(64 << 20), 0);
      }
    }
  }
}

kv::Tree build_tree_from(const EntrySource& each, size_t nodes, const std::string& root) {
  kv::Tree t;
  t.nodes.reserve(nodes + 1);
  t.names.reserve(nodes * 20);
  kv::Node rn;
  rn.flags = static_cast<uint16_t>(root.size() | kv::kFlagDir);
  t.names = root;
  t.nodes.push_back(rn);
  // Entries of one folder arrive together and folders in walk order, so the parent of each
  // run is found from the path and gets a contiguous child range.
  std::unordered_map<std::string, uint32_t> by_path;
  by_path.reserve(nodes / 4);
  by_path[""] = 0;
  each([&](const GenEntry& e) {
    const size_t slash = e.path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : e.path.substr(0, slash);
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(e.path)
                                      : std::string_view(e.path).substr(slash + 1);
    // Throws std::out_of_range when the parent has not arrived yet or is not a folder.
    const uint32_t pid = by_path.at(parent);
    const uint32_t id = static_cast<uint32_t>(t.nodes.size());
    // This reference must not be used after the push_back below, which may move the nodes when
    // `nodes` was too low a hint.
    kv::Node& p = t.nodes[pid];
    if (p.first_child == kv::kNoNode) p.first_child = id;
    // With first_child 5 and 3 children so far, the next child must get id 8.
    if (p.first_child + p.child_count != id)
      throw std::logic_error("generated entries of a folder are not together");
    ++p.child_count;
    kv::Node n;
    n.parent = pid;
    n.name_offset = static_cast<uint32_t>(t.names.size());
    t.names.append(name);
    n.flags = static_cast<uint16_t>(name.size() | (e.is_dir ? kv::kFlagDir : 0) |
                                    (name.starts_with('.') ? kv::kFlagHidden : 0));
    n.size = e.size;
    // Rounds up to whole 4096-byte blocks: 0 stays 0, 1 becomes 4096 and 5000 becomes 8192.
    n.alloc = (e.size + 4095) / 4096 * 4096;
    // The product wraps at 32 bits, which scatters the times yet keeps them repeatable: id 2 gives
    // 1013904226 after the wrap, so 1613904226.
    n.mtime = static_cast<uint32_t>(1'600'000'000 + (id * 2654435761u) % 100'000'000);
    n.kind = e.is_dir ? 0 : kv::file_kind(name, false, false);
    t.nodes.push_back(n);
    if (e.is_dir) by_path.emplace(e.path, id);
  });
  kv::add_up_totals(t);
  t.extensions = kv::extension_list_copy();
  kv::finalize_tree(t);
  return t;
}

// The lambda may hold `shape` by reference because build_tree_from calls it before returning.
kv::Tree build_generated_tree(const TreeShape& shape, const std::string& root) {
  return build_tree_from([&](const auto& fn) { generate_tree_shape(shape, fn); }, shape.nodes,
                         root);
}

}  // namespace kvbench
