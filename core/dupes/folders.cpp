/*
 * Finds folders with the same contents in three passes. folder_structure_signatures uses the index
 * alone and groups folders whose names and sizes give the same fingerprint. folder_content_groups
 * works on the disk without the tree: it confirms the shapes exactly, compares quick digests, then
 * full digests of large files, and leaves out folders that are the same files under other names.
 * dup_folder_groups needs the tree again, to order members by path and drop groups that a group of
 * their parent folders already covers. Node ids link the passes, so the tree given to the last
 * must number its nodes as the first one did.
 */
#include "core/dupes/folders.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/index/subtree_walk.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "core/os/links.h"

namespace kv {

namespace {

void feed_u64(blake3_hasher& h, uint64_t v) { blake3_hasher_update(&h, &v, sizeof v); }
// The length goes in first so that neighbouring fields cannot run together: "ab", "c" and "a",
// "bc" give different digests.
void feed_field(blake3_hasher& h, const void* p, uint64_t n) {
  feed_u64(h, n);
  blake3_hasher_update(&h, p, n);
}

std::string signature_name(std::string_view name, const PathStyle& style) {
  std::string out(name);
  // Windows names are one name in any ASCII case; Linux names are their exact bytes.
  if (style.fold_case)
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string rel_name(std::string_view name, const PathStyle& style) {
  return style.fold_case ? lower_text(name) : std::string(name);
}

// The leading bytes of a digest are spread evenly enough to be the hash; equality still compares
// the whole digest.
struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct FileSeen {
  Digest digest{};
  os::FileStamp stamp;
  bool regular = false;
};

// One file's part of the folder's content; none when it cannot be read as the index has it.
std::optional<FileSeen> see_file(const FolderFile& f, HashCache& cache, std::mutex& m,
                                 JobProgress& progress) {
  auto st = os::stamp_of(f.path);
  if (!st) return std::nullopt;
  FileSeen out;
  out.stamp = *st;
  if (!st->regular) {
    // A link counts by its target text, so copies holding the same relative links match;
    // FIFOs, sockets and devices by their mere presence. Neither is ever opened.
    auto text = os::link_text(f.path);
    out.digest = blake3_of((text ? "link:" + *text : std::string("special")));
    return out;
  }
  out.regular = true;
  os::FileStamp seen;
  auto d = cached_quick_hash(f.path, f.size, cache, m, progress, &seen);
  if (!d) return std::nullopt;
  out.digest = *d;
  // The stamp that came with the digest replaces the earlier one, so the full hash later is asked
  // for the file state that was actually hashed.
  out.stamp = seen;
  return out;
}

// `folder` points into the group being worked on, so that group must outlive this and not be
// resized. files[k] belongs to folder->list[k].
struct Hashed {
  CandidateFolder* folder = nullptr;
  Digest digest{};
  std::vector<FileSeen> files;
};

// Relies on the list being sorted by relative name, so that two copies feed their files in the
// same order. Subfolders are left out because exact_shape has already matched them.
Digest content_digest(const CandidateFolder& c, const std::vector<FileSeen>& files) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (size_t k = 0; k < c.list.size(); ++k) {
    feed_field(h, c.list[k].rel.data(), c.list[k].rel.size());
    feed_field(h, files[k].digest.data(), 32);
  }
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

// Groups items by the digest member that `key` points to, in order of first appearance, and drops
// groups of one.
template <class T>
std::vector<std::vector<T>> gather(std::vector<T> items, const Digest T::*key) {
  std::unordered_map<Digest, size_t, DigestHash> slot;
  std::vector<std::vector<T>> out;
  for (T& it : items) {
    auto [pos, fresh] = slot.try_emplace(it.*key, out.size());
    if (fresh) out.emplace_back();
    out[pos->second].push_back(std::move(it));
  }
  std::erase_if(out, [](const auto& g) { return g.size() < 2; });
  return out;
}

// Both folders hold the very same files (a copy made of hard links); links are compared by
// their text already.
bool same_inodes(const Hashed& a, const Hashed& b) {
  if (a.files.size() != b.files.size()) return false;
  for (size_t k = 0; k < a.files.size(); ++k) {
    const FileSeen &fa = a.files[k], &fb = b.files[k];
    // Entries that are not regular files are passed over, so two folders of one digest with no
    // regular file at all count as the same folder and form no group.
    if (!fa.regular || !fb.regular) continue;
    if (fa.stamp.dev != fb.stamp.dev || fa.stamp.ino != fb.stamp.ino) return false;
  }
  return true;
}

}  // namespace

namespace {

// The SplitMix64 step. It scatters each value over all 64 bits, so that adding the children's
// parts does not let simple patterns cancel out.
uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A name's 64-bit hash, eight bytes at a time.
uint64_t name_hash(std::string_view s) {
  // The length seeds the hash because the tail is padded with zeros: without it a short name and
  // the same name followed by zero bytes would collide.
  uint64_t h = mix64(s.size());
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  // At most seven bytes are left here; a name of 19 bytes takes two full words and a tail of 3.
  std::memcpy(&tail, s.data() + i, s.size() - i);
  return mix64(h ^ tail);
}

// One child's part of its folder's fingerprint; the parts are added, so the order in which the
// folder lists its children does not matter.
uint64_t child_key(std::string_view name, uint64_t size, bool dir, uint64_t print,
                   const PathStyle& style, std::string& buf) {
  // `buf` belongs to the caller and is reused to spare an allocation per child; `name` then views
  // it, so it must not change before the hash is taken.
  if (style.fold_case) {
    buf = signature_name(name, style);
    name = buf;
  }
  // The folder mark keeps a file apart from an unentered folder with the same name and size, as
  // both come with a print of 0.
  return mix64(mix64(name_hash(name) ^ size) ^ print ^ (dir ? 0x5bd1e995ull : 0));
}

// The exact shape that a fingerprint stands for: every file's relative name and size, every
// folder's relative name.
Digest exact_shape(const CandidateFolder& c) {
  // Both lists are sorted, so the order of the index does not matter, and each is preceded by its
  // count, so a file entry cannot be read as a folder entry.
  std::vector<std::pair<std::string_view, uint64_t>> files;
  files.reserve(c.list.size());
  for (const FolderFile& f : c.list) files.emplace_back(f.rel, f.size);
  std::sort(files.begin(), files.end());
  std::vector<std::string_view> dirs(c.dirs.begin(), c.dirs.end());
  std::sort(dirs.begin(), dirs.end());
  blake3_hasher h;
  blake3_hasher_init(&h);
  feed_u64(h, files.size());
  for (const auto& [rel, size] : files) {
    feed_field(h, rel.data(), rel.size());
    feed_u64(h, size);
  }
  feed_u64(h, dirs.size());
  for (std::string_view d : dirs) feed_field(h, d.data(), d.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

}  // namespace

std::vector<StructureGroup> folder_structure_signatures(const Tree& tree, NodeId start,
                                                        const std::vector<uint8_t>& zones,
                                                        uint64_t min_size, const PathStyle& style) {
  const size_t n = tree.node_count();
  if (start >= n) return {};
  auto zone = [&](NodeId id) { return id < zones.size() ? zones[id] : uint8_t{0}; };
  // Children come after their parents: files add their part to their folder's sum on the way
  // down, and each folder, finished on the way back up (descending ids), adds its own.
  std::vector<uint64_t> sum(n - start, 0);
  std::vector<NodeId> folders;
  std::string buf;
  walk_subtree_linear(tree, start, [&](NodeId id, const Node& nd) {
    // A folder inside a zone is not entered: it counts towards its parent by name and size like a
    // leaf, and is never a candidate itself. The start folder is entered whatever its zone.
    const bool enter = nd.is_dir() && (id == start || zone(id) == 0);
    if (id != start && !enter) {
      sum[nd.parent - start] += child_key(tree.name_bytes(id), nd.size, nd.is_dir(), 0, style, buf);
    }
    if (enter) folders.push_back(id);
    return enter;
  });
  std::vector<uint64_t> print(folders.size());
  std::vector<std::pair<uint64_t, NodeId>> keyed;
  // Going backwards finishes the subfolders before their parent, so sum[] is complete when it is
  // mixed into the parent's print.
  for (size_t k = folders.size(); k-- > 0;) {
    const NodeId id = folders[k];
    const Node& nd = tree.node(id);
    uint64_t p = mix64(sum[id - start]);
    // Leaves pass 0 as their print, so an entered folder must not have it.
    if (p == 0) p = 1;
    print[k] = p;
    // The start folder's parent lies outside sum[], and the start folder itself is not offered as
    // a candidate.
    if (id == start) continue;
    sum[nd.parent - start] += child_key(tree.name_bytes(id), nd.size, true, p, style, buf);
    // Folders that are too small or hold no files have already added their part to the parent;
    // they are only kept from being candidates.
    if (nd.size >= min_size && nd.files != 0) keyed.emplace_back(p, id);
  }
  // Sorting by print and then id puts equal prints side by side, with ids rising inside each run.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::vector<NodeId>> lists;
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i + 1;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
    if (j - i >= 2) {
      std::vector<NodeId> ids;
      for (size_t k = i; k < j; ++k) ids.push_back(keyed[k].second);
      lists.push_back(std::move(ids));
    }
    i = j;
  }
  // Largest folders first. The content pass keeps this order, so when it is cancelled the big
  // groups have been handled.
  std::sort(lists.begin(), lists.end(), [&](const auto& a, const auto& b) {
    return tree.node(a.front()).size > tree.node(b.front()).size;
  });
  const char sep = style.sep;
  std::vector<StructureGroup> out;
  for (const auto& ids : lists) {
    StructureGroup g;
    for (NodeId id : ids) {
      CandidateFolder c{id, tree.node(id).size, tree.node(id).files, {}};
      // An explicit stack replaces recursion, so deep folders cannot exhaust the thread's stack.
      // Names grow from the candidate folder, which has an empty one: "sub", then "sub/a.txt"
      // where the separator is a slash.
      std::vector<std::pair<NodeId, std::string>> st{{id, ""}};
      std::vector<std::pair<FolderFile, NodeId>> files;
      while (!st.empty()) {
        auto [cur, rel] = std::move(st.back());
        st.pop_back();
        const Node& nd = tree.node(cur);
        for (uint32_t k = 0; k < nd.child_count; ++k) {
          const NodeId ch = nd.first_child + k;
          const Node& cn = tree.node(ch);
          if (!cn.is_live()) continue;
          const std::string name = rel_name(tree.name_bytes(ch), style);
          std::string child_rel = rel.empty() ? name : rel + sep + name;
          if (cn.is_dir()) {
            c.dirs.push_back(child_rel);
            st.push_back({ch, std::move(child_rel)});
          } else {
            files.push_back({FolderFile{std::move(child_rel), node_path_bytes(tree, ch), cn.size,
                                        cn.mtime, cn.is_reparse()},
                             ch});
          }
        }
      }
      // content_digest and same_inodes match files by position, so the list needs a fixed order.
      // The node id breaks ties when two names fold to the same text.
      std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.first.rel != b.first.rel ? a.first.rel < b.first.rel : a.second < b.second;
      });
      for (auto& [f, fid] : files) c.list.push_back(std::move(f));
      g.push_back(std::move(c));
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<ContentGroup> folder_content_groups(std::vector<StructureGroup> groups,
                                                HashCache& cache, std::mutex& cache_mutex,
                                                JobProgress& progress) {
  uint64_t total = 0;
  for (const auto& g : groups)
    for (const auto& c : g) total += c.size;
  progress.total_bytes.store(total);
  // The fingerprints that found the groups are confirmed here, by the exact shape.
  std::vector<StructureGroup> exact;
  for (StructureGroup& g : groups) {
    std::vector<std::pair<Digest, size_t>> keyed;
    for (size_t k = 0; k < g.size(); ++k) keyed.emplace_back(exact_shape(g[k]), k);
    // Brings equal shapes together. Only indexes are sorted, and the folders themselves are moved
    // once their run is known to have two or more.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size();) {
      size_t j = i + 1;
      while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
      if (j - i >= 2) {
        StructureGroup same;
        for (size_t k = i; k < j; ++k) same.push_back(std::move(g[keyed[k].second]));
        // The sort by digest may have mixed the members, so they go back to id order.
        std::sort(same.begin(), same.end(),
                  [](const CandidateFolder& a, const CandidateFolder& b) { return a.id < b.id; });
        exact.push_back(std::move(same));
      }
      i = j;
    }
  }
  // From here on the folders stay where they are, which the pointers in Hashed need.
  groups = std::move(exact);
  std::map<std::pair<uint64_t, uint64_t>, std::string> listed;  // file identity -> listed path
  std::vector<ContentGroup> out;
  for (StructureGroup& g : groups) {
    // Cancelling takes effect between groups, and the groups already confirmed are still returned.
    if (progress.cancelled.load()) break;
    std::vector<Hashed> hashed;
    for (CandidateFolder& c : g) {
      Hashed h{&c, {}, {}};
      bool whole = true;
      for (const FolderFile& f : c.list) {
        auto seen = see_file(f, cache, cache_mutex, progress);
        // Counted even when the file could not be read, so progress moves on regardless.
        progress.done_bytes.fetch_add(f.size);
        if (!seen) {
          whole = false;
          break;
        }
        h.files.push_back(*seen);
      }
      // One unreadable file rules out the whole folder, since its contents can no longer be shown
      // to match.
      if (!whole) continue;
      h.digest = content_digest(c, h.files);
      hashed.push_back(std::move(h));
    }
    for (auto& quick_group : gather(std::move(hashed), &Hashed::digest)) {
      // The sampled digest of a large file is no proof: its full digest confirms it.
      std::vector<Hashed> confirmed;
      for (Hashed& h : quick_group) {
        bool whole = true;
        for (size_t k = 0; k < h.files.size() && whole; ++k) {
          FileSeen& fs = h.files[k];
          if (!fs.regular || fs.stamp.size <= kQuickWhole) continue;
          // Which files need a full read is known only now, so the total grows during the run.
          progress.total_bytes.fetch_add(fs.stamp.size);
          auto full =
              cached_full_hash(h.folder->list[k].path, fs.stamp, cache, cache_mutex, progress);
          if (!full)
            whole = false;
          else
            fs.digest = *full;
        }
        if (!whole) continue;
        // Computed again because full digests have replaced the sampled ones; folders that differ
        // only in unsampled bytes part here.
        h.digest = content_digest(*h.folder, h.files);
        confirmed.push_back(std::move(h));
      }
      for (auto& same : gather(std::move(confirmed), &Hashed::digest)) {
        // Of the folders that are one folder seen twice, the one listed is the one whose files
        // go by the names an earlier group lists, else the first by path: deleting another
        // name of files that stay frees nothing.
        std::vector<const Hashed*> order;
        for (const Hashed& h : same) order.push_back(&h);
        // True when no file of the folder is listed under another path; files that are not listed
        // at all do not count against it.
        auto listed_names = [&](const Hashed* h) {
          for (size_t k = 0; k < h->files.size(); ++k) {
            if (!h->files[k].regular) continue;
            auto it = listed.find({h->files[k].stamp.dev, h->files[k].stamp.ino});
            if (it != listed.end() && it->second != h->folder->list[k].path) return false;
          }
          return true;
        };
        auto first_path = [](const Hashed* h) {
          return h->folder->list.empty() ? std::string_view()
                                         : std::string_view(h->folder->list[0].path);
        };
        // If /a and /b hold the same inodes and an earlier group listed the files under /b, then
        // /b sorts first and /a is dropped below as its double. With nothing listed, /a wins by
        // path.
        std::stable_sort(order.begin(), order.end(), [&](const Hashed* a, const Hashed* b) {
          const bool la = listed_names(a), lb = listed_names(b);
          return la != lb ? la : first_path(a) < first_path(b);
        });
        std::vector<const Hashed*> distinct;
        for (const Hashed* h : order) {
          const bool twice = std::any_of(distinct.begin(), distinct.end(),
                                         [&](const Hashed* d) { return same_inodes(*d, *h); });
          if (!twice) distinct.push_back(h);
        }
        // Only groups that are really reported leave names behind, and emplace keeps the first
        // path recorded for a file.
        if (distinct.size() >= 2)
          for (const Hashed* h : distinct)
            for (size_t k = 0; k < h->files.size(); ++k)
              if (h->files[k].regular)
                listed.emplace(std::make_pair(h->files[k].stamp.dev, h->files[k].stamp.ino),
                               h->folder->list[k].path);
        if (distinct.size() < 2) continue;
        // The order above served to choose between doubles; the result goes back to id order.
        std::sort(distinct.begin(), distinct.end(),
                  [](const Hashed* a, const Hashed* b) { return a->folder->id < b->folder->id; });
        ContentGroup cg;
        for (const Hashed* h : distinct) cg.ids.push_back(h->folder->id);
        cg.size = distinct.front()->folder->size;
        cg.files = distinct.front()->folder->files;
        out.push_back(std::move(cg));
      }
    }
  }
  return out;
}

std::vector<ContentGroup> dup_folder_groups(const Tree& tree, std::vector<ContentGroup> groups) {
  for (ContentGroup& g : groups) {
    std::vector<std::pair<std::string, NodeId>> keyed;
    for (NodeId id : g.ids) keyed.push_back({node_path_bytes(tree, id), id});
    std::sort(keyed.begin(), keyed.end());
    // Only the ids are rewritten, now in the byte order of their full paths.
    for (size_t k = 0; k < keyed.size(); ++k) g.ids[k] = keyed[k].second;
  }
  std::unordered_map<NodeId, size_t> group_of;
  for (size_t gi = 0; gi < groups.size(); ++gi)
    for (NodeId id : groups[gi].ids) group_of[id] = gi;
  std::vector<bool> drop(groups.size(), false);
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    // If /a and /b form a group, a group of /a/x and /b/x says nothing new and is dropped. With
    // /c/x as a further member and /c in no group, it stays, because that copy is reported nowhere
    // else.
    bool all_nested = true;
    for (NodeId id : groups[gi].ids) {
      bool nested = false;
      for (NodeId p = tree.node(id).parent; p != kNoNode && p < tree.node_count();
           p = tree.node(p).parent) {
        auto it = group_of.find(p);
        // An ancestor in the same group does not count as cover, or a group could drop itself.
        if (it != group_of.end() && it->second != gi) {
          nested = true;
          break;
        }
      }
      if (!nested) {
        all_nested = false;
        break;
      }
    }
    drop[gi] = all_nested;
  }
  std::vector<ContentGroup> out;
  for (size_t gi = 0; gi < groups.size(); ++gi)
    if (!drop[gi]) out.push_back(std::move(groups[gi]));
  // Sorted by the bytes that keeping one copy would free: three folders of 10 give 20 and come
  // before two of 15, which give 15. Groups need at least one id, or the subtraction would wrap.
  std::stable_sort(out.begin(), out.end(), [](const ContentGroup& a, const ContentGroup& b) {
    return a.size * (a.ids.size() - 1) > b.size * (b.ids.size() - 1);
  });
  return out;
}

}  // namespace kv
