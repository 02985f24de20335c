#include "core/media/sim_groups.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <utility>

#include "core/index/text_case.h"

namespace kv::media {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_joiner(char c) { return c == '.' || c == ':' || c == '-' || c == '_'; }

uint64_t total_size(const std::vector<HashedImage>& items, const std::vector<size_t>& g) {
  uint64_t s = 0;
  for (size_t i : g) s += items[i].size;
  return s;
}

}  // namespace

std::optional<std::string> name_pattern(std::string_view name) {
  const std::string low = lower_text(name);
  std::string out;
  out.reserve(low.size());
  bool any = false;
  size_t i = 0;
  while (i < low.size()) {
    if (!is_digit(low[i])) {
      out += low[i++];
      continue;
    }
    any = true;
    while (i < low.size()) {
      if (is_digit(low[i])) {
        ++i;
      } else if (is_joiner(low[i]) && i + 1 < low.size() && is_digit(low[i + 1])) {
        i += 2;
      } else {
        break;
      }
    }
    out += '#';
  }
  if (!any) return std::nullopt;
  return out;
}

Sequences frame_sequences(const std::vector<HashedImage>& items, const PathStyle& style) {
  // An ordered table, so that sequences of equal size come in the same order every time.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> keys;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& path = items[i].path;
    const size_t cut = path.rfind(style.sep);
    const std::string_view folder =
        cut == std::string::npos ? std::string_view{} : std::string_view(path).substr(0, cut);
    const std::string_view name =
        cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
    auto pattern = name_pattern(name);
    if (!pattern) continue;
    // Folder names are identities: only a case-blind file system folds them.
    std::string folder_key = style.fold_case ? lower_text(folder) : std::string(folder);
    keys[{std::move(folder_key), std::move(*pattern)}].push_back(i);
  }
  Sequences out;
  out.in_sequence.assign(items.size(), 0);
  for (auto& [key, members] : keys) {
    if (members.size() <= 4) continue;
    std::stable_sort(members.begin(), members.end(),
                     [&](size_t a, size_t b) { return items[a].path < items[b].path; });
    PictureSequence s;
    const std::string& first = items[members.front()].path;
    const size_t cut = first.rfind(style.sep);
    s.folder = cut == std::string::npos ? std::string() : first.substr(0, cut);
    s.pattern = key.second;
    for (size_t m : members) {
      out.in_sequence[m] = 1;
      s.bytes += items[m].size;
    }
    s.members = std::move(members);
    out.list.push_back(std::move(s));
  }
  std::stable_sort(
      out.list.begin(), out.list.end(),
      [](const PictureSequence& a, const PictureSequence& b) { return a.bytes > b.bytes; });
  return out;
}

std::vector<std::vector<size_t>> greedy_similar_groups(
    size_t n, const std::function<bool(size_t p, size_t q)>& similar) {
  std::vector<uint8_t> done(n, 0);
  std::vector<uint8_t> hit(n, 0);
  std::vector<std::vector<size_t>> groups;
  for (size_t p = 0; p < n; ++p) {
    if (done[p]) continue;
    // Marked positions would be dropped after the test, so they are not tested at all.
    tbb::parallel_for(p + 1, n, [&](size_t q) { hit[q] = !done[q] && similar(p, q); });
    std::vector<size_t> g;
    for (size_t q = p + 1; q < n; ++q)
      if (hit[q]) g.push_back(q);
    if (g.empty()) continue;
    done[p] = 1;
    for (size_t q : g) done[q] = 1;
    g.insert(g.begin(), p);
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<std::vector<size_t>> group_sim_images(const std::vector<HashedImage>& items,
                                                  const std::vector<uint8_t>& in_sequence,
                                                  uint32_t threshold) {
  std::vector<size_t> order;
  order.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    if (i >= in_sequence.size() || !in_sequence[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const uint64_t pa = uint64_t{items[a].width} * items[a].height;
    const uint64_t pb = uint64_t{items[b].width} * items[b].height;
    if (pa != pb) return pa > pb;
    return items[a].size > items[b].size;
  });
  auto groups = greedy_similar_groups(order.size(), [&](size_t p, size_t q) {
    return images_similar(items[order[p]], items[order[q]], threshold);
  });
  for (auto& g : groups)
    for (size_t& pos : g) pos = order[pos];
  std::vector<uint64_t> totals;
  std::vector<size_t> idx(groups.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  for (const auto& g : groups) totals.push_back(total_size(items, g));
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t a, size_t b) { return totals[a] > totals[b]; });
  std::vector<std::vector<size_t>> sorted;
  sorted.reserve(groups.size());
  for (size_t i : idx) sorted.push_back(std::move(groups[i]));
  return sorted;
}

SimGrouping group_pictures(const std::vector<HashedImage>& items, uint32_t threshold) {
  Sequences seq = frame_sequences(items);
  SimGrouping g;
  g.groups = group_sim_images(items, seq.in_sequence, threshold);
  g.sequences.count = seq.list.size();
  for (const PictureSequence& s : seq.list) {
    g.sequences.files += s.members.size();
    g.sequences.bytes += s.bytes;
  }
  const size_t listed = std::min(seq.list.size(), kMaxListedGroups);
  for (size_t i = 0; i < listed; ++i) {
    const PictureSequence& s = seq.list[i];
    const HashedImage& first = items[s.members.front()];
    g.sequences.first.push_back(
        {s.folder, s.pattern, s.members.size(), s.bytes, first.id, first.path});
  }
  return g;
}

}  // namespace kv::media
