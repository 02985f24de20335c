/*
 * Splits hashed pictures into numbered sequences and groups of look-alikes. The sequence pass must
 * run first, because its flags tell the likeness pass which pictures to leave out; both refer to
 * pictures by index into the same list, which must not change in between. The likeness pass goes
 * from the picture with the most pixels down, so each group forms around its largest member.
 * Stable sorts keep ties in a fixed order, whatever the timing of the parallel comparisons.
 */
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

// Reads `n` digits at `i`, as a number.
std::optional<unsigned> digits_at(std::string_view s, size_t& i, size_t n) {
  // The index moves only when all `n` digits were read, so a failed read leaves it where it was.
  if (i + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!is_digit(s[i + k])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i + k] - '0');
  }
  i += n;
  return v;
}

// The separator is optional and at most one is taken: "20230105" and "2023-01-05" both parse,
// while "2023--01" fails at the month.
void skip_one_of(std::string_view s, size_t& i, std::string_view seps) {
  if (i < s.size() && seps.find(s[i]) != std::string_view::npos) ++i;
}

// A date (year 1900 to 2099, month, day) followed by a time (hours, minutes, seconds) starting
// at `i`, as phones and cameras write them: "20230105_102233", "2023-01-05 10.22.33".
bool date_time_at(std::string_view s, size_t i) {
  auto year = digits_at(s, i, 4);
  if (!year || *year < 1900 || *year > 2099) return false;
  skip_one_of(s, i, "-_.");
  auto month = digits_at(s, i, 2);
  if (!month || *month < 1 || *month > 12) return false;
  skip_one_of(s, i, "-_.");
  auto day = digits_at(s, i, 2);
  if (!day || *day < 1 || *day > 31) return false;
  skip_one_of(s, i, " _-t.");
  auto hour = digits_at(s, i, 2);
  if (!hour || *hour > 23) return false;
  skip_one_of(s, i, "-_.:");
  auto minute = digits_at(s, i, 2);
  if (!minute || *minute > 59) return false;
  skip_one_of(s, i, "-_.:");
  auto second = digits_at(s, i, 2);
  // A leap second is written as 60, hence the limit. What follows the seconds is not looked at, so
  // further text or digits do not spoil a match.
  return second && *second <= 60;
}

}  // namespace

bool is_camera_name(std::string_view name) {
  const std::string low = lower_text(name);
  const std::string_view s = low;
  // The prefix must be followed directly by a digit: "img_2023.jpg" passes, "img_final.jpg" does
  // not. This is why "dsc" and "dsc_" are both listed, as neither covers the other's names.
  auto digit_after = [&](std::string_view prefix) {
    return s.starts_with(prefix) && s.size() > prefix.size() && is_digit(s[prefix.size()]);
  };
  for (std::string_view p :
       {"img_", "img-", "pxl_", "mvimg_", "screenshot_", "dsc", "dsc_", "dscn", "dscf"})
    if (digit_after(p)) return true;
  // Only the first digit of a run may start a date, so one buried in a longer number does not
  // count: "120230105_102233" is read as year 1202 and fails, and its second run as year 1022.
  for (size_t i = 0; i < s.size(); ++i)
    if (is_digit(s[i]) && (i == 0 || !is_digit(s[i - 1])) && date_time_at(s, i)) return true;
  return false;
}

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
    // A whole run becomes one "#", however long it is, so "clip_01-02.png" and "clip_7.png" both
    // give "clip_#.png". A joiner is swallowed only with a digit right behind it: the "." before
    // "png" stays, and "1--2" gives "#--#".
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
    // Photos of a phone or camera are numbered too, yet each is its own picture.
    if (is_camera_name(name)) continue;
    auto pattern = name_pattern(name);
    // A name without digits cannot be part of a numbered run and is left to the likeness pass.
    if (!pattern) continue;
    // Folder names are identities: only a case-blind file system folds them.
    std::string folder_key = style.fold_case ? lower_text(folder) : std::string(folder);
    keys[{std::move(folder_key), std::move(*pattern)}].push_back(i);
  }
  Sequences out;
  out.in_sequence.assign(items.size(), 0);
  for (auto& [key, members] : keys) {
    // Smaller sets keep their flags at 0, so their pictures are still compared by likeness.
    if (members.size() <= 4) continue;
    // Plain text order, not number order: "f10.png" comes before "f2.png". The first member after
    // this sort supplies the folder text and stands for the sequence in the summary.
    std::stable_sort(members.begin(), members.end(),
                     [&](size_t a, size_t b) { return items[a].path < items[b].path; });
    PictureSequence s;
    const std::string& first = items[members.front()].path;
    const size_t cut = first.rfind(style.sep);
    // Taken from the stored path, since the folder in the key may have been lower-cased.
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

// Members are tested against the pivot alone. If p is like q and q is like r, but p is not like r,
// then r stays free and may become a pivot later. `similar` is called from several threads at once
// and must allow that.
std::vector<std::vector<size_t>> greedy_similar_groups(
    size_t n, const std::function<bool(size_t p, size_t q)>& similar) {
  std::vector<uint8_t> done(n, 0);
  // One byte per flag, because parallel tasks write neighbouring elements; a vector<bool> packs
  // its bits, so such writes would race.
  std::vector<uint8_t> hit(n, 0);
  std::vector<std::vector<size_t>> groups;
  for (size_t p = 0; p < n; ++p) {
    if (done[p]) continue;
    // Marked positions would be dropped after the test, so they are not tested at all.
    tbb::parallel_for(p + 1, n, [&](size_t q) { hit[q] = !done[q] && similar(p, q); });
    // Runs after the parallel loop has ended and in ascending order, so members come out in
    // position order. Flags at or before `p` are left over from earlier rounds and are not read.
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
  // A picture past the end of `in_sequence` counts as outside every sequence, so an empty flag
  // list lets all pictures in.
  for (size_t i = 0; i < items.size(); ++i)
    if (i >= in_sequence.size() || !in_sequence[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // One factor is widened before the product: 70000 x 70000 is 4900000000, more than 32 bits
    // hold.
    const uint64_t pa = uint64_t{items[a].width} * items[a].height;
    const uint64_t pb = uint64_t{items[b].width} * items[b].height;
    if (pa != pb) return pa > pb;
    return items[a].size > items[b].size;
  });
  auto groups = greedy_similar_groups(order.size(), [&](size_t p, size_t q) {
    return images_similar(items[order[p]], items[order[q]], threshold);
  });
  // The groups hold positions in the sorted `order`; from here on they hold indexes into `items`,
  // which total_size and the callers expect.
  for (auto& g : groups)
    for (size_t& pos : g) pos = order[pos];
  std::vector<uint64_t> totals;
  // Indexes are sorted instead of the groups themselves, so that `totals` keeps matching them
  // during the sort; the groups are moved once the order is known.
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
  // The list is already sorted by total size, so the cut keeps the largest sequences, while the
  // totals above cover the unlisted ones too. Taking the front member needs no check, as a
  // sequence has at least five.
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
