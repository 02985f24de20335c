#include "core/move/merge.h"

#include <cerrno>
#include <cstring>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"
#include "core/os/hard_link.h"
#include "core/os/move_io.h"
#include "core/os/remove.h"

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

}  // namespace

std::expected<bool, std::string> merge_one_hardlink(const std::string& root, const MergePath& keep,
                                                    const MergePath& dup,
                                                    const remove::ProtectedRoots& roots,
                                                    const remove::ProtectEnv& env,
                                                    const MergeOptions& options) {
  if (keep.bytes == dup.bytes)
    return std::unexpected(translate("merge.cantLink", {{"e", os::os_error(EINVAL).text}}));
  auto kp = reach(root, keep);
  if (!kp) return std::unexpected(kp.error());
  auto dp = reach(root, dup);
  if (!dp) return std::unexpected(dp.error());
  const os::Dir& kdir = kp->parent();
  const os::Dir& ddir = dp->parent();
  const std::string& kname = kp->name();
  const std::string& dname = dp->name();

  auto ks = os::stamp_at(kdir, kname);
  if (!ks) return std::unexpected(cant_handle(keep, ks.error()));
  auto ds = os::stamp_at(ddir, dname);
  if (!ds) return std::unexpected(cant_handle(dup, ds.error()));
  if (!ks->regular) return std::unexpected(cant_handle(keep, os::os_error(EINVAL)));
  if (!ds->regular) return std::unexpected(cant_handle(dup, os::os_error(EINVAL)));
  if (ks->dev != ds->dev) return std::unexpected(translate("merge.diffDrive"));
  // Already a name of the kept file: nothing to switch, and renaming one name of a file over
  // another of the same file would do nothing and leave the new name behind.
  if (ks->ino == ds->ino) return false;
  for (const MergePath* p : {&keep, &dup}) {
    auto why = remove::protection_reason(p->bytes, roots, env);
    if (why && !why->warn_only) return std::unexpected(why->reason);
  }

  auto kf = os::open_stamped_at(kdir, kname, true);
  if (!kf) return std::unexpected(cant_handle(keep, kf.error()));
  auto df = os::open_stamped_at(ddir, dname, true);
  if (!df) return std::unexpected(cant_handle(dup, df.error()));
  if (!kf->stamp.same_content_stamp(*ks)) return std::unexpected(changed(keep));
  if (!df->stamp.same_content_stamp(*ds)) return std::unexpected(changed(dup));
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

  // Last before the switch, as close to it as it can be: another program's descriptor on the
  // duplicate would go on writing into the replaced copy.
  const auto held = os::held_ids({{ds->dev, ds->ino}, {ks->dev, ks->ino}});
  for (const auto& [dev, ino] : held)
    if (ino == ds->ino) return std::unexpected(translate("merge.inUse", {{"path", dup.display}}));
  if (!held.empty()) return std::unexpected(translate("merge.inUse", {{"path", keep.display}}));

  const std::string tmp = dname + kMergeSuffix;
  // A run stopped between the link and the switch leaves a further name of the kept file here.
  if (auto left = os::stamp_at(ddir, tmp); left && left->dev == ks->dev && left->ino == ks->ino)
    (void)os::unlink_at(ddir, tmp);
  if (auto l = os::hard_link_at(kdir, kname, ddir, tmp); !l) {
    // Something already has the new name: it is not ours to replace.
    if (l.error().code == EEXIST) return std::unexpected(cant_handle(dup, l.error()));
    if (l.error().code == EXDEV) return std::unexpected(translate("merge.diffDrive"));
    return std::unexpected(translate("merge.cantLink", {{"e", l.error().text}}));
  }
  if (options.after_link) options.after_link();
  // The new name must be the file compared, and the duplicate must be the bytes compared:
  // either may have been replaced or written since.
  auto ts = os::stamp_at(ddir, tmp);
  auto kn = os::stamp_at(kdir, kname);
  auto dn = os::stamp_at(ddir, dname);
  const bool tmp_is_keep = ts && ts->dev == ks->dev && ts->ino == ks->ino;
  if (!tmp_is_keep || ts->size != ks->size || ts->mtime_ns != ks->mtime_ns || !kn ||
      kn->ino != ks->ino) {
    // Only a name that is ours goes again; anything else put there meanwhile stays.
    if (tmp_is_keep) (void)os::unlink_at(ddir, tmp);
    return std::unexpected(changed(keep));
  }
  if (!dn || !dn->same_content_stamp(*ds)) {
    (void)os::unlink_at(ddir, tmp);
    return std::unexpected(changed(dup));
  }
  if (auto r = os::rename_over_at(ddir, tmp, dname); !r) {
    (void)os::unlink_at(ddir, tmp);
    return std::unexpected(r.error().text);
  }
  return true;
}

std::vector<remove::HistoryItem> merge_history_items(const std::vector<std::string>& paths,
                                                     uint64_t bytes) {
  const uint64_t each = bytes / (paths.empty() ? 1 : paths.size());
  std::vector<remove::HistoryItem> items;
  items.reserve(paths.size());
  for (const auto& p : paths) items.push_back({p, each, true});
  return items;
}

void merge_history_note(const std::string& keep, const std::vector<std::string>& dups,
                        uint64_t bytes, const std::string& history_file,
                        const std::string& failed) {
  auto items = merge_history_items(dups, bytes);
  std::string note = translate("merge.histNote", {{"keep", keep}});
  if (!failed.empty()) {
    items.push_back({failed, 0, false});
    note = translate("merge.histNoteStopped", {{"keep", keep}, {"dup", failed}});
  }
  remove::append_history(remove::new_history_entry("merge", std::move(items), bytes, keep,
                                                   std::move(note), remove::now_unix_seconds()),
                         history_file);
}

std::expected<uint64_t, std::string> merge_hardlinks_of(
    const std::string& root, const MergePath& keep, const std::vector<MergePath>& dups,
    const remove::ProtectEnv& env, const std::string& history_file, const MergeOptions& options) {
  auto info = os::path_info(keep.bytes);
  const uint64_t size = info && !info->is_dir ? info->size : 0;
  const auto roots = remove::protected_roots(env);
  std::vector<std::string> made;
  for (const auto& d : dups) {
    auto r = merge_one_hardlink(root, keep, d, roots, env, options);
    if (!r) {
      if (made.empty()) return std::unexpected(r.error());
      const uint64_t n = made.size();
      log_line("dupes", "merged " + std::to_string(n) + " copies into hard links of " +
                            keep.display + ", then stopped at " + d.display);
      merge_history_note(keep.display, made, n * size, history_file, d.display);
      return std::unexpected(translate("merge.stopped", {{"n", std::to_string(n)},
                                                         {"count", std::to_string(n)},
                                                         {"dup", d.display},
                                                         {"why", r.error()}}));
    }
    if (*r) made.push_back(d.display);
  }
  const uint64_t n = made.size();
  log_line("dupes", "merged " + std::to_string(n) + " copies into hard links of " + keep.display);
  if (n > 0) merge_history_note(keep.display, made, n * size, history_file);
  return n;
}

}  // namespace kv::move
