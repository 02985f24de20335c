#include "core/move/merge.h"

#include <cerrno>
#include <cstring>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/os/file_stamp.h"
#include "core/os/fs.h"
#include "core/os/hard_link.h"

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

// Removes the new name again when the switch must not happen.
void drop_new_name(const std::string& tmp) { (void)os::unlink_file(tmp); }

}  // namespace

std::expected<void, std::string> merge_one_hardlink(const MergePath& keep, const MergePath& dup,
                                                    const remove::ProtectedRoots& roots,
                                                    const remove::ProtectEnv& env,
                                                    const MergeOptions& options) {
  if (keep.bytes == dup.bytes)
    return std::unexpected(translate("merge.cantLink", {{"e", os::os_error(EINVAL).text}}));
  auto ks = os::stamp_of(keep.bytes);
  if (!ks) return std::unexpected(cant_handle(keep, ks.error()));
  auto ds = os::stamp_of(dup.bytes);
  if (!ds) return std::unexpected(cant_handle(dup, ds.error()));
  if (!ks->regular) return std::unexpected(cant_handle(keep, os::os_error(EINVAL)));
  if (!ds->regular) return std::unexpected(cant_handle(dup, os::os_error(EINVAL)));
  if (ks->dev != ds->dev) return std::unexpected(translate("merge.diffDrive"));
  // Already a name of the kept file: nothing to switch, and renaming one name of a file over
  // another of the same file would do nothing and leave the new name behind.
  if (ks->ino == ds->ino) return {};
  for (const MergePath* p : {&keep, &dup}) {
    auto why = remove::protection_reason(p->bytes, roots, env);
    if (why && !why->warn_only) return std::unexpected(why->reason);
  }
  auto ka = os::file_access_of(keep.bytes);
  if (!ka) return std::unexpected(cant_handle(keep, ka.error()));
  auto da = os::file_access_of(dup.bytes);
  if (!da) return std::unexpected(cant_handle(dup, da.error()));
  if (ka->uid != da->uid || ka->gid != da->gid || ka->mode != da->mode)
    return std::unexpected(translate("merge.diffOwner", {{"dup", dup.display}}));

  auto kf = os::open_stamped(keep.bytes, true);
  if (!kf) return std::unexpected(cant_handle(keep, kf.error()));
  auto df = os::open_stamped(dup.bytes, true);
  if (!df) return std::unexpected(cant_handle(dup, df.error()));
  if (!kf->stamp.same_content_stamp(*ks)) return std::unexpected(changed(keep));
  if (!df->stamp.same_content_stamp(*ds)) return std::unexpected(changed(dup));
  auto same = same_bytes(*kf, *df);
  if (!same) return std::unexpected(cant_handle(dup, same.error()));
  if (!*same) return std::unexpected(changed(dup));

  const std::string tmp = dup.bytes + kMergeSuffix;
  // A run stopped between the link and the switch leaves a further name of the kept file here.
  if (auto left = os::stamp_of(tmp); left && left->dev == ks->dev && left->ino == ks->ino)
    drop_new_name(tmp);
  if (auto l = os::hard_link(keep.bytes, tmp); !l) {
    // Something already has the new name: it is not ours to replace.
    if (l.error().code == EEXIST) return std::unexpected(cant_handle(dup, l.error()));
    if (l.error().code == EXDEV) return std::unexpected(translate("merge.diffDrive"));
    return std::unexpected(translate("merge.cantLink", {{"e", l.error().text}}));
  }
  if (options.after_link) options.after_link();
  // The new name must be the file compared, and the duplicate must be the bytes compared:
  // either may have been replaced or written since.
  auto ts = os::stamp_of(tmp);
  auto kn = os::stamp_of(keep.bytes);
  auto dn = os::stamp_of(dup.bytes);
  if (!ts || ts->dev != ks->dev || ts->ino != ks->ino || ts->size != ks->size ||
      ts->mtime_ns != ks->mtime_ns || !kn || kn->ino != ks->ino) {
    drop_new_name(tmp);
    return std::unexpected(changed(keep));
  }
  if (!dn || !dn->same_content_stamp(*ds)) {
    drop_new_name(tmp);
    return std::unexpected(changed(dup));
  }
  if (auto r = os::rename_over(tmp, dup.bytes); !r) {
    drop_new_name(tmp);
    return std::unexpected(r.error().text);
  }
  return {};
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
                        uint64_t bytes, const std::string& history_file) {
  remove::append_history(
      remove::new_history_entry("merge", merge_history_items(dups, bytes), bytes, keep,
                                translate("merge.histNote", {{"keep", keep}}),
                                remove::now_unix_seconds()),
      history_file);
}

std::expected<uint64_t, std::string> merge_hardlinks_of(const MergePath& keep,
                                                        const std::vector<MergePath>& dups,
                                                        const remove::ProtectEnv& env,
                                                        const std::string& history_file,
                                                        const MergeOptions& options) {
  auto info = os::path_info(keep.bytes);
  const uint64_t size = info && !info->is_dir ? info->size : 0;
  const auto roots = remove::protected_roots(env);
  std::vector<std::string> shown;
  for (const auto& d : dups) {
    if (auto r = merge_one_hardlink(keep, d, roots, env, options); !r)
      return std::unexpected(r.error());
    shown.push_back(d.display);
  }
  const uint64_t n = dups.size();
  log_line("dupes", "merged " + std::to_string(n) + " copies into hard links of " + keep.display);
  merge_history_note(keep.display, shown, n * size, history_file);
  return n;
}

}  // namespace kv::move
