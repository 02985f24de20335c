/*
 * Finds duplicate files by narrowing: seeds from the index are grouped by size, the survivors get
 * paths, and only these are read from disk. find_duplicates then splits each size group by quick
 * digest and, for larger files, by full digest. Between the steps a group with fewer than two
 * members is dropped, so later and dearer work sees only files that can still match. The seed
 * groups and the path table are tied by position: candidates_of must get the same groups that
 * seed_paths pruned. split_program_copies runs last and recounts the wasted bytes by zone.
 */
#include "core/dupes/finder.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/index/subtree_walk.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

// The digest is the quick one after the first stage and is overwritten in the second; the stamp
// stays the one from the quick stage, which the full stage checks against.
struct Hashed {
  DupeCandidate c;
  Digest digest{};
  os::FileStamp stamp;
};

// A digest's leading bytes are already evenly spread, so they serve as the hash; the map still
// compares whole digests for equality.
struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Only the text after the last dot counts: "A.TAR.GZ" gives "gz". A name without a dot gives an
// empty extension, which matches only when the list holds an empty string.
bool ext_matches(std::string_view name, const std::vector<std::string>& exts) {
  if (exts.empty()) return true;
  const std::string lower = lower_text(name);
  const size_t dot = lower.rfind('.');
  const std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(lower).substr(dot + 1);
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// Groups members by digest, keeping member order inside each group; groups of one are dropped.
std::vector<std::vector<Hashed>> by_digest(std::vector<Hashed> members) {
  // Maps a digest to its group's index in `out`, so groups come out in the order their first
  // member was met, not in hash order.
  std::unordered_map<Digest, size_t, DigestHash> slot;
  std::vector<std::vector<Hashed>> out;
  for (Hashed& m : members) {
    auto [it, fresh] = slot.try_emplace(m.digest, out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(std::move(m));
  }
  std::erase_if(out, [](const auto& g) { return g.size() < 2; });
  return out;
}

void sort_by_wasted(std::vector<DupeGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DupeGroup& a, const DupeGroup& b) { return a.wasted > b.wasted; });
}

}  // namespace

std::vector<DupeSeed> collect_dupe_seeds(const Tree& tree, NodeId id, uint64_t min_size,
                                         const std::vector<std::string>& exts) {
  // A minimum of 0 is raised to 1, so empty files are never seeds.
  const uint64_t floor = std::max<uint64_t>(min_size, 1);
  // An extension id stands for the lower-case ASCII text after the last dot; only a name
  // without one (a longer or non-ASCII extension) is lowered to be compared.
  std::vector<uint8_t> wanted_ext(tree.extensions.size(), 0);
  // Index 0 is skipped because id 0 means the name has no extension id; such names go through the
  // text test below.
  for (size_t e = 1; e < tree.extensions.size(); ++e)
    wanted_ext[e] = std::find(exts.begin(), exts.end(), tree.extensions[e]) != exts.end();
  const bool no_dotless = std::find(exts.begin(), exts.end(), "") == exts.end();
  std::vector<DupeSeed> out;
  for_each_live_file(tree, id, [&](NodeId f, const Node& n) {
    if (n.size < floor || n.is_reparse()) return;
    if (!exts.empty()) {
      const uint16_t e = n.ext_id();
      if (e != 0 && e < wanted_ext.size()) {
        if (!wanted_ext[e]) return;
      } else {
        const std::string_view name = tree.name_bytes(f);
        // A name with no dot is settled by the precomputed flag, which spares lowering it; other
        // names without an id are compared as text.
        if (name.find('.') == std::string_view::npos ? no_dotless : !ext_matches(name, exts))
          return;
      }
    }
    out.push_back({n.size, f, n.mtime});
  });
  return out;
}

SeedGroups group_seeds_by_size(std::vector<DupeSeed> seeds) {
  // The sort is stable so that seeds of one size stay in the order they were collected.
  std::stable_sort(seeds.begin(), seeds.end(),
                   [](const DupeSeed& a, const DupeSeed& b) { return a.size > b.size; });
  SeedGroups out;
  for (size_t i = 0; i < seeds.size();) {
    // Sizes 9, 9, 5, 3, 3 give the runs {9, 9} and {3, 3}; the single 5 is skipped.
    size_t j = i + 1;
    while (j < seeds.size() && seeds[j].size == seeds[i].size) ++j;
    if (j - i >= 2)
      out.emplace_back(seeds.begin() + static_cast<ptrdiff_t>(i),
                       seeds.begin() + static_cast<ptrdiff_t>(j));
    i = j;
  }
  return out;
}

// Prunes `groups` in place before building the table, so that row k of the table is the k-th seed
// when the groups are read one after another. candidates_of depends on that numbering, so the
// groups must not change between the two calls.
PathTable seed_paths(const Tree& tree, SeedGroups& groups) {
  // A file removed since the seeds were taken is dropped, and with it a group left single.
  for (auto& g : groups)
    std::erase_if(g, [&](const DupeSeed& s) {
      return s.id >= tree.node_count() || !tree.node(s.id).is_live();
    });
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  std::vector<NodeId> ids;
  for (const auto& g : groups)
    for (const DupeSeed& s : g) ids.push_back(s.id);
  return PathTable(tree, ids);
}

CandidateGroups candidates_of(const SeedGroups& groups, const PathTable& paths) {
  // The seeds came in id order; members keep the order of the index walk, which decides which
  // of several names of one file stays.
  const std::vector<size_t> order = paths.walk_order();
  // Inverts the walk order so that rows can be compared by position: an order of {2, 0, 1} gives
  // places {1, 2, 0}, meaning row 2 comes first.
  std::vector<size_t> place(order.size());
  for (size_t i = 0; i < order.size(); ++i) place[order[i]] = i;
  CandidateGroups out;
  out.reserve(groups.size());
  // The table row of the current group's first seed; `k - first` turns a row back into an index
  // within the group.
  size_t first = 0;
  std::vector<size_t> ks;
  for (const auto& g : groups) {
    ks.resize(g.size());
    for (size_t m = 0; m < g.size(); ++m) ks[m] = first + m;
    std::sort(ks.begin(), ks.end(), [&](size_t a, size_t b) { return place[a] < place[b]; });
    std::vector<DupeCandidate> c;
    c.reserve(g.size());
    for (size_t k : ks) {
      const DupeSeed& s = g[k - first];
      c.push_back({paths.bytes(k), s.size, s.id, s.mtime});
    }
    first += g.size();
    out.push_back(std::move(c));
  }
  return out;
}

CandidateGroups collect_dupe_candidates(const Tree& tree, NodeId id, uint64_t min_size,
                                        const std::vector<std::string>& exts) {
  SeedGroups groups = group_seeds_by_size(collect_dupe_seeds(tree, id, min_size, exts));
  const PathTable paths = seed_paths(tree, groups);
  return candidates_of(groups, paths);
}

// With size 10, links {1, 1, 1} give 20, as one copy must stay. Links {1, 1, 2} also give 20,
// because the member with another name is the copy that stays. Links {2, 2} give 0.
uint64_t wasted_bytes(uint64_t size, const std::vector<uint32_t>& links) {
  const uint64_t single = static_cast<uint64_t>(
      std::count_if(links.begin(), links.end(), [](uint32_t l) { return l <= 1; }));
  // Without this, zero singles would equal zero members and `single - 1` would wrap to a huge
  // number.
  if (links.empty()) return 0;
  return size * (single == links.size() ? single - 1 : single);
}

std::vector<DupeGroup> find_duplicates(CandidateGroups candidates, HashCache& cache,
                                       JobProgress& progress) {
  progress.stage.store(1);
  uint64_t total = 0;
  for (const auto& g : candidates)
    for (const auto& c : g) total += std::min(c.size, kQuickWhole);
  progress.total_bytes.store(total);

  // Quick stage: the cache is only read here; new digests go in once both stages are done.
  std::vector<std::vector<Hashed>> quick(candidates.size());
  // Each task writes only to its own quick[gi], and the shared counters are atomic, so no lock is
  // needed.
  tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t gi) {
    for (DupeCandidate& c : candidates[gi]) {
      if (progress.cancelled.load()) return;
      const uint64_t share = std::min(c.size, kQuickWhole);
      auto now = os::stamp_of(c.path);
      // A file that is gone, is no longer regular or has another size than the index recorded
      // cannot belong to this size group any more.
      if (!now || !now->regular || now->size != c.size) continue;
      if (auto hit = hash_cache_lookup(cache, c.path, HashKind::Quick, *now)) {
        progress.cache_hits.fetch_add(1);
        progress.done_bytes.fetch_add(share);
        quick[gi].push_back({std::move(c), *hit, *now});
        continue;
      }
      auto q = quick_hash_file(c, progress);
      progress.done_bytes.fetch_add(share);
      if (!q) continue;
      quick[gi].push_back({std::move(c), q->digest, q->stamp});
    }
  });

  std::vector<std::pair<HashKey, HashEntry>> pending;
  std::vector<std::vector<Hashed>> full_stage;
  for (auto& members : quick) {
    std::vector<Hashed> kept;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    for (Hashed& m : members) {
      // The entry is made before the hard-link test and before `m` is moved: a second name of one
      // file leaves the search but still gets its own cache entry.
      pending.push_back({HashKey{m.c.path, HashKind::Quick}, HashEntry{m.stamp, m.digest}});
      const std::pair<uint64_t, uint64_t> ident{m.stamp.dev, m.stamp.ino};
      // Members are in walk order, so the first name met of a file with several names is the one
      // that stays.
      if (std::find(seen.begin(), seen.end(), ident) != seen.end()) continue;
      seen.push_back(ident);
      kept.push_back(std::move(m));
    }
    for (auto& g : by_digest(std::move(kept))) full_stage.push_back(std::move(g));
  }

  progress.stage.store(2);
  uint64_t more = 0;
  // Smaller files are not read again in the second stage, so only the larger ones add to the
  // total.
  for (const auto& g : full_stage)
    for (const auto& m : g)
      if (m.c.size > kQuickWhole) more += m.c.size;
  progress.total_bytes.fetch_add(more);

  std::vector<std::vector<Hashed>> full(full_stage.size());
  tbb::parallel_for(size_t{0}, full_stage.size(), [&](size_t gi) {
    for (Hashed& m : full_stage[gi]) {
      // The members already share size and quick digest, and at this size that settles it. Giving
      // them all the same zero digest keeps the group together in by_digest below.
      if (m.c.size <= kQuickWhole) {
        m.digest = Digest{};
        full[gi].push_back(std::move(m));
        continue;
      }
      if (auto hit = hash_cache_lookup(cache, m.c.path, HashKind::Full, m.stamp)) {
        // The entry was made from this very file; it still must be the one the quick stage saw.
        auto now = os::stamp_of(m.c.path);
        if (now && os::unchanged(m.stamp, *now, os::kContentStamp)) {
          progress.cache_hits.fetch_add(1);
          progress.done_bytes.fetch_add(m.c.size);
          m.digest = *hit;
          full[gi].push_back(std::move(m));
          continue;
        }
      }
      auto f = full_hash_file(m.c, progress);
      // A file that changed between the stages is dropped, since its quick and full digests would
      // describe different contents.
      if (!f || !os::unchanged(m.stamp, f->stamp, os::kContentStamp)) continue;
      m.digest = f->digest;
      full[gi].push_back(std::move(m));
    }
  });

  std::vector<DupeGroup> groups;
  for (auto& members : full) {
    for (const Hashed& m : members)
      if (m.c.size > kQuickWhole)
        pending.push_back({HashKey{m.c.path, HashKind::Full}, HashEntry{m.stamp, m.digest}});
    for (auto& g : by_digest(std::move(members))) {
      DupeGroup d;
      d.size = g.front().c.size;
      for (const Hashed& m : g) {
        d.ids.push_back(m.c.id);
        // Clamped so that a huge link count cannot wrap to a small one and make the file look
        // singly linked.
        d.links.push_back(static_cast<uint32_t>(std::min<uint64_t>(m.stamp.nlink, UINT32_MAX)));
      }
      d.wasted = wasted_bytes(d.size, d.links);
      groups.push_back(std::move(d));
    }
  }
  // The tasks above read the cache without a lock, so it may only be changed once both parallel
  // loops are over. Older entries for the same path and kind are replaced.
  for (auto& [k, e] : pending) cache.insert_or_assign(std::move(k), e);
  sort_by_wasted(groups);
  progress.stage.store(3);
  return groups;
}

// Take ids {4, 7, 9} of size 100 with 7 in a zone and one link each: the group is normal, its ids
// become {4, 9, 7}, `locked` is {7}, and 100 bytes are wasted because only 4 and 9 count. With 9
// in a zone too, only one member is outside, so the group goes to `programs` in its old order with
// 200 wasted.
SplitGroups split_program_copies(std::vector<DupeGroup> groups, const std::vector<uint8_t>& zones) {
  SplitGroups out;
  for (DupeGroup& g : groups) {
    DupeGroup outside, inside;
    for (size_t k = 0; k < g.ids.size(); ++k) {
      const uint32_t id = g.ids[k];
      const bool in = id < zones.size() && zones[id] != 0;
      DupeGroup& side = in ? inside : outside;
      side.ids.push_back(id);
      side.links.push_back(g.links.size() > k ? g.links[k] : 1);
    }
    g.locked = inside.ids;
    if (outside.ids.size() >= 2) {
      g.wasted = wasted_bytes(g.size, outside.links);
      g.ids = outside.ids;
      g.ids.insert(g.ids.end(), inside.ids.begin(), inside.ids.end());
      g.links = outside.links;
      g.links.insert(g.links.end(), inside.links.begin(), inside.links.end());
      out.normal.push_back(std::move(g));
    } else {
      g.wasted = wasted_bytes(g.size, g.links);
      out.programs.push_back(std::move(g));
    }
  }
  // The wasted bytes may have changed above, so the order from find_duplicates no longer holds.
  sort_by_wasted(out.normal);
  sort_by_wasted(out.programs);
  return out;
}

}  // namespace kv
