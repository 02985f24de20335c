#include "core/dupes/folders.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

void feed_u64(blake3_hasher& h, uint64_t v) { blake3_hasher_update(&h, &v, sizeof v); }
void feed_field(blake3_hasher& h, const void* p, uint64_t n) {
  feed_u64(h, n);
  blake3_hasher_update(&h, p, n);
}

struct Entry {
  std::string name;
  uint64_t size = 0;
  uint8_t is_dir = 0;
  Digest sig{};
  auto key() const { return std::tie(name, size, is_dir, sig); }
};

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
  out.stamp = seen;
  return out;
}

struct Hashed {
  CandidateFolder* folder = nullptr;
  Digest digest{};
  std::vector<FileSeen> files;
};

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
    if (!fa.regular || !fb.regular) continue;
    if (fa.stamp.dev != fb.stamp.dev || fa.stamp.ino != fb.stamp.ino) return false;
  }
  return true;
}

}  // namespace

std::vector<StructureGroup> folder_structure_signatures(const Tree& tree, NodeId start,
                                                        const std::vector<uint8_t>& zones,
                                                        uint64_t min_size, const PathStyle& style) {
  const size_t n = tree.node_count();
  std::vector<Digest> sig(n, Digest{});
  auto zone = [&](NodeId id) { return id < zones.size() ? zones[id] : uint8_t{0}; };
  std::vector<NodeId> visit, stack{start};
  while (!stack.empty()) {
    const NodeId cur = stack.back();
    stack.pop_back();
    visit.push_back(cur);
    const Node& nd = tree.node(cur);
    for (uint32_t k = 0; k < nd.child_count; ++k) {
      const NodeId c = nd.first_child + k;
      const Node& cn = tree.node(c);
      if (cn.is_dir() && cn.is_live() && zone(c) == 0) stack.push_back(c);
    }
  }
  std::vector<Entry> entries;
  for (auto it = visit.rbegin(); it != visit.rend(); ++it) {
    const Node& nd = tree.node(*it);
    entries.clear();
    for (uint32_t k = 0; k < nd.child_count; ++k) {
      const NodeId c = nd.first_child + k;
      const Node& cn = tree.node(c);
      if (!cn.is_live()) continue;
      entries.push_back({signature_name(tree.name_bytes(c), style), cn.size,
                         static_cast<uint8_t>(cn.is_dir() ? 1 : 0),
                         cn.is_dir() ? sig[c] : Digest{}});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
    blake3_hasher h;
    blake3_hasher_init(&h);
    for (const Entry& e : entries) {
      feed_field(h, e.name.data(), e.name.size());
      feed_field(h, &e.size, 8);
      feed_field(h, &e.is_dir, 1);
      feed_field(h, e.sig.data(), 32);
    }
    blake3_hasher_finalize(&h, sig[*it].data(), 32);
  }
  std::unordered_map<Digest, std::vector<NodeId>, DigestHash> by_sig;
  for (NodeId id = 0; id < n; ++id) {
    const Node& nd = tree.node(id);
    if (id == start || sig[id] == Digest{} || !nd.is_dir() || nd.size < min_size || nd.files == 0)
      continue;
    by_sig[sig[id]].push_back(id);
  }
  std::vector<std::vector<NodeId>> lists;
  for (auto& [s, ids] : by_sig)
    if (ids.size() >= 2) lists.push_back(std::move(ids));
  std::sort(lists.begin(), lists.end(), [&](const auto& a, const auto& b) {
    return tree.node(a.front()).size > tree.node(b.front()).size;
  });
  const char sep = style.sep;
  std::vector<StructureGroup> out;
  for (const auto& ids : lists) {
    StructureGroup g;
    for (NodeId id : ids) {
      CandidateFolder c{id, tree.node(id).size, tree.node(id).files, {}};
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
            st.push_back({ch, std::move(child_rel)});
          } else {
            files.push_back({FolderFile{std::move(child_rel), node_path_bytes(tree, ch), cn.size,
                                        cn.mtime, cn.is_reparse()},
                             ch});
          }
        }
      }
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
  std::vector<ContentGroup> out;
  for (StructureGroup& g : groups) {
    if (progress.cancelled.load()) break;
    std::vector<Hashed> hashed;
    for (CandidateFolder& c : g) {
      Hashed h{&c, {}, {}};
      bool whole = true;
      for (const FolderFile& f : c.list) {
        auto seen = see_file(f, cache, cache_mutex, progress);
        progress.done_bytes.fetch_add(f.size);
        if (!seen) {
          whole = false;
          break;
        }
        h.files.push_back(*seen);
      }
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
          progress.total_bytes.fetch_add(fs.stamp.size);
          auto full =
              cached_full_hash(h.folder->list[k].path, fs.stamp, cache, cache_mutex, progress);
          if (!full)
            whole = false;
          else
            fs.digest = *full;
        }
        if (!whole) continue;
        h.digest = content_digest(*h.folder, h.files);
        confirmed.push_back(std::move(h));
      }
      for (auto& same : gather(std::move(confirmed), &Hashed::digest)) {
        std::vector<const Hashed*> distinct;
        for (const Hashed& h : same) {
          const bool twice = std::any_of(distinct.begin(), distinct.end(),
                                         [&](const Hashed* d) { return same_inodes(*d, h); });
          if (!twice) distinct.push_back(&h);
        }
        if (distinct.size() < 2) continue;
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
    for (size_t k = 0; k < keyed.size(); ++k) g.ids[k] = keyed[k].second;
  }
  std::unordered_map<NodeId, size_t> group_of;
  for (size_t gi = 0; gi < groups.size(); ++gi)
    for (NodeId id : groups[gi].ids) group_of[id] = gi;
  std::vector<bool> drop(groups.size(), false);
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    bool all_nested = true;
    for (NodeId id : groups[gi].ids) {
      bool nested = false;
      for (NodeId p = tree.node(id).parent; p != kNoNode && p < tree.node_count();
           p = tree.node(p).parent) {
        auto it = group_of.find(p);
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
  std::stable_sort(out.begin(), out.end(), [](const ContentGroup& a, const ContentGroup& b) {
    return a.size * (a.ids.size() - 1) > b.size * (b.ids.size() - 1);
  });
  return out;
}

}  // namespace kv
