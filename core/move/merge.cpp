#include "core/move/merge.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "core/frame/clock.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/os/entries.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"
#include "core/os/hard_link.h"
#include "core/os/procs.h"
#include "core/os/remove.h"
#include "core/os/test_fault.h"

namespace kv::move {

namespace {

constexpr size_t kCompareChunk = 1 << 20;

std::string cant_handle(const MergePath& p, const os::OsError& e) {
  return translate("merge.cantHandle", {{"dup", p.display}, {"e", e.text}});
}

std::string changed(const MergePath& p) { return translate("merge.changed", {{"dup", p.display}}); }

// Whether the two open files hold the same bytes; both stamps must still match afterwards, so
// a copy written to during the compare counts as changed.
std::expected<bool, os::OsError> same_bytes(const os::StampedFile& a, const os::StampedFile& b) {
  if (a.stamp.size != b.stamp.size) return false;
  // Kept for the thread's life: a fresh 2 MiB per pair costs more in page faults than the
  // compare of small files itself.
  thread_local std::vector<char> x(kCompareChunk), y(kCompareChunk);
  for (uint64_t off = 0; off < a.stamp.size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCompareChunk, a.stamp.size - off));
    auto ra = a.file.read_at(off, x.data(), want);
    if (!ra) return std::unexpected(ra.error());
    auto rb = b.file.read_at(off, y.data(), want);
    if (!rb) return std::unexpected(rb.error());
    if (*ra != want || *rb != want) return false;
    if (std::memcmp(x.data(), y.data(), want) != 0) return false;
    off += want;
  }
  // One byte past the end tells a file that grew during the compare.
  char extra;
  auto ea = a.file.read_at(a.stamp.size, &extra, 1);
  auto eb = b.file.read_at(b.stamp.size, &extra, 1);
  return ea && eb && *ea == 0 && *eb == 0;
}

// The folder holding the file, reached from the scan root. A folder on the way that is now a
// link or another file system's mount is not the folder the search saw.
std::expected<os::ItemPlace, std::string> reach(const std::string& root, const MergePath& p) {
  auto place = os::ItemPlace::reach(root, p.bytes);
  if (place) return std::move(*place);
  const int code = place.error().code;
  if (code == ELOOP || code == EXDEV) return std::unexpected(changed(p));
  return std::unexpected(cant_handle(p, place.error()));
}

// One regular file of the merge, reached from the scan root, with its stamp when looked at.
struct Reached {
  os::ItemPlace place;
  os::FileStamp stamp;
};

std::expected<Reached, std::string> look(const std::string& root, const MergePath& p) {
  auto place = reach(root, p);
  if (!place) return std::unexpected(place.error());
  auto st = os::stamp_at(place->parent(), place->name());
  if (!st) return std::unexpected(cant_handle(p, st.error()));
  if (!st->regular) return std::unexpected(cant_handle(p, os::os_error(EINVAL)));
  return Reached{std::move(*place), *st};
}

// Every check of one duplicate but the one for holders: the duplicate reached, none when it
// already is a name of the kept file, or the reason to leave it.
std::expected<std::optional<Reached>, std::string> check_copy(
    const std::string& root, const MergePath& keep, const Reached& k, const MergePath& dup,
    const remove::ProtectedRoots& roots, const remove::ProtectEnv& env) {
  if (keep.bytes == dup.bytes)
    return std::unexpected(translate("merge.cantLink", {{"e", os::os_error(EINVAL).text}}));
  auto d = look(root, dup);
  if (!d) return std::unexpected(d.error());
  if (k.stamp.dev != d->stamp.dev) return std::unexpected(translate("merge.diffDrive"));
  // Already a name of the kept file: nothing to switch, and renaming one name of a file over
  // another of the same file would do nothing and leave the new name behind.
  if (k.stamp.ino == d->stamp.ino) return std::nullopt;
  for (const MergePath* p : {&keep, &dup}) {
    auto why = remove::protection_reason(p->bytes, roots, env);
    if (why && !why->warn_only) return std::unexpected(why->reason);
  }
  auto kf = os::open_stamped_at(k.place.parent(), k.place.name(), true);
  if (!kf) return std::unexpected(cant_handle(keep, kf.error()));
  auto df = os::open_stamped_at(d->place.parent(), d->place.name(), true);
  if (!df) return std::unexpected(cant_handle(dup, df.error()));
  if (!os::unchanged(k.stamp, kf->stamp, os::kContentStamp)) return std::unexpected(changed(keep));
  if (!os::unchanged(d->stamp, df->stamp, os::kContentStamp)) return std::unexpected(changed(dup));
  auto ka = os::file_access_of(kf->file);
  if (!ka) return std::unexpected(cant_handle(keep, ka.error()));
  auto da = os::file_access_of(df->file);
  if (!da) return std::unexpected(cant_handle(dup, da.error()));
  if (*ka != *da) return std::unexpected(translate("merge.diffOwner", {{"dup", dup.display}}));
  auto kx = os::extended_attributes_of(kf->file);
  if (!kx) return std::unexpected(cant_handle(keep, kx.error()));
  auto dx = os::extended_attributes_of(df->file);
  if (!dx) return std::unexpected(cant_handle(dup, dx.error()));
  if (*kx != *dx) return std::unexpected(translate("merge.diffAttrs", {{"dup", dup.display}}));
  auto same = same_bytes(*kf, *df);
  if (!same) return std::unexpected(cant_handle(dup, same.error()));
  if (!*same) return std::unexpected(changed(dup));
  return std::optional<Reached>(std::move(*d));
}

// The new name of the kept file beside the duplicate, checked, then renamed over it.
std::expected<void, std::string> switch_copy(const MergePath& keep, const Reached& k,
                                             const MergePath& dup, const Reached& d) {
  const os::Dir& kdir = k.place.parent();
  const os::Dir& ddir = d.place.parent();
  const std::string& dname = d.place.name();
  const std::string tmp = dname + kMergeSuffix;
  // A run stopped between the link and the switch leaves a further name of the kept file here.
  if (auto left = os::stamp_at(ddir, tmp);
      left && left->dev == k.stamp.dev && left->ino == k.stamp.ino)
    (void)os::unlink_at(ddir, tmp);
  if (auto l = os::hard_link_at(kdir, k.place.name(), ddir, tmp); !l) {
    // Something already has the new name: it is not ours to replace.
    if (l.error().code == EEXIST) return std::unexpected(cant_handle(dup, l.error()));
    if (l.error().code == EXDEV) return std::unexpected(translate("merge.diffDrive"));
    return std::unexpected(translate("merge.cantLink", {{"e", l.error().text}}));
  }
  (void)os::injected_fault("merge:linked", dup.bytes);
  // The new name must be the file compared, and the duplicate must be the bytes compared:
  // either may have been replaced or written since.
  auto ts = os::stamp_at(ddir, tmp);
  auto kn = os::stamp_at(kdir, k.place.name());
  auto dn = os::stamp_at(ddir, dname);
  const bool tmp_is_keep = ts && ts->dev == k.stamp.dev && ts->ino == k.stamp.ino;
  // Linking the new name moved the file's link count and change time.
  if (!tmp_is_keep ||
      !os::unchanged(k.stamp, *ts, {.link_count = true, .change_time = true, .kind = true}) ||
      !kn || kn->ino != k.stamp.ino) {
    // Only a name that is ours goes again; anything else put there meanwhile stays.
    if (tmp_is_keep) (void)os::unlink_at(ddir, tmp);
    return std::unexpected(changed(keep));
  }
  if (!dn || !os::unchanged(d.stamp, *dn, os::kContentStamp)) {
    (void)os::unlink_at(ddir, tmp);
    return std::unexpected(changed(dup));
  }
  if (auto r = os::rename_at(ddir.fd(), tmp, ddir.fd(), dname, os::AtNewName::Replace); !r) {
    (void)os::unlink_at(ddir, tmp);
    return std::unexpected(r.error().text);
  }
  return {};
}

// How far a run got: the duplicates given new names, in order, and the one that stopped it.
struct RunOutcome {
  std::vector<size_t> made;
  std::optional<std::pair<size_t, std::string>> failure;
};

// Up to this many duplicates are checked, then looked for among other programs' files in one
// pass over /proc (which costs tens of milliseconds), then switched.
constexpr size_t kHolderBatch = 256;

RunOutcome run_merge(const std::string& root, const MergePath& keep,
                     const std::vector<MergePath>& dups, const remove::ProtectedRoots& roots,
                     const remove::ProtectEnv& env) {
  RunOutcome out;
  for (size_t i = 0; i < dups.size();) {
    // Looked at afresh for each batch: every new name changes the kept file's change time.
    auto k = look(root, keep);
    if (!k) {
      out.failure = {{i, k.error()}};
      return out;
    }
    std::vector<std::pair<size_t, Reached>> ready;
    std::optional<std::pair<size_t, std::string>> stop;
    for (; i < dups.size() && ready.size() < kHolderBatch; ++i) {
      auto c = check_copy(root, keep, *k, dups[i], roots, env);
      if (!c) {
        stop = {{i, c.error()}};
        break;
      }
      if (*c) ready.emplace_back(i, std::move(**c));
    }
    if (!ready.empty()) {
      // As close to the switches as it can be: another program's descriptor on a duplicate
      // would go on writing into the replaced copy, and one on the kept file would change every
      // merged name.
      std::vector<std::pair<uint64_t, uint64_t>> ids = {{k->stamp.dev, k->stamp.ino}};
      for (const auto& [j, d] : ready) ids.emplace_back(d.stamp.dev, d.stamp.ino);
      const auto found = os::held_ids(ids);
      const std::set<std::pair<uint64_t, uint64_t>> held(found.begin(), found.end());
      if (held.count({k->stamp.dev, k->stamp.ino})) {
        out.failure = {{ready.front().first, translate("merge.inUse", {{"path", keep.display}})}};
        return out;
      }
      for (const auto& [j, d] : ready) {
        if (held.count({d.stamp.dev, d.stamp.ino})) {
          out.failure = {{j, translate("merge.inUse", {{"path", dups[j].display}})}};
          return out;
        }
        if (auto s = switch_copy(keep, *k, dups[j], d); !s) {
          out.failure = {{j, s.error()}};
          return out;
        }
        out.made.push_back(j);
      }
    }
    if (stop) {
      out.failure = std::move(stop);
      return out;
    }
  }
  return out;
}

}  // namespace

std::expected<bool, std::string> merge_one_hardlink(const std::string& root, const MergePath& keep,
                                                    const MergePath& dup,
                                                    const remove::ProtectedRoots& roots,
                                                    const remove::ProtectEnv& env) {
  auto run = run_merge(root, keep, {dup}, roots, env);
  if (run.failure) return std::unexpected(run.failure->second);
  return !run.made.empty();
}

std::vector<history::HistoryItem> merge_history_items(const std::vector<std::string>& paths,
                                                      uint64_t bytes) {
  const uint64_t each = bytes / (paths.empty() ? 1 : paths.size());
  std::vector<history::HistoryItem> items;
  items.reserve(paths.size());
  for (const auto& p : paths) items.push_back({p, each, true});
  return items;
}

void merge_history_note(const MergePath& keep, const std::vector<std::string>& dups, uint64_t bytes,
                        const std::string& history_file, const MergePath* failed) {
  auto items = merge_history_items(dups, bytes);
  std::string note = translate("merge.histNote", {{"keep", keep.display}});
  if (failed) {
    items.push_back({failed->bytes, 0, false});
    note = translate("merge.histNoteStopped", {{"keep", keep.display}, {"dup", failed->display}});
  }
  history::append_history(history::new_history_entry("merge", std::move(items), bytes, keep.bytes,
                                                     std::move(note), unix_now()),
                          history_file);
}

std::expected<uint64_t, std::string> merge_hardlinks_of(const std::string& root,
                                                        const MergePath& keep,
                                                        const std::vector<MergePath>& dups,
                                                        const remove::ProtectEnv& env,
                                                        const std::string& history_file) {
  auto info = os::path_info(keep.bytes);
  const uint64_t size = info && !info->is_dir ? info->size : 0;
  auto run = run_merge(root, keep, dups, remove::protected_roots(env), env);
  std::vector<std::string> made;
  for (size_t i : run.made) made.push_back(dups[i].bytes);
  const uint64_t n = made.size();
  if (run.failure) {
    const auto& [at, why] = *run.failure;
    if (made.empty()) return std::unexpected(why);
    const MergePath& failed = dups[at];
    log_line("dupes", "merged " + std::to_string(n) + " copies into hard links of " + keep.display +
                          ", then stopped at " + failed.display);
    merge_history_note(keep, made, n * size, history_file, &failed);
    return std::unexpected(translate("merge.stopped", {{"n", std::to_string(n)},
                                                       {"count", std::to_string(n)},
                                                       {"dup", failed.display},
                                                       {"why", why}}));
  }
  log_line("dupes", "merged " + std::to_string(n) + " copies into hard links of " + keep.display);
  if (n > 0) merge_history_note(keep, made, n * size, history_file);
  return n;
}

}  // namespace kv::move
