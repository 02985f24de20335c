#include "core/move/move_back.h"

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/move/volumes.h"
#include "core/remove/protect.h"

namespace kv::move {
namespace {

std::string parent_of(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string gb_text(uint64_t bytes) {
  return decimal_text(static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30));
}

}  // namespace

std::optional<size_t> find_move_entry(const std::vector<remove::HistoryEntry>& entries,
                                      const std::string& link, std::optional<uint64_t> id,
                                      const std::optional<std::string>& far) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (id && e.id != *id) continue;
    if (e.kind != "move" || e.undone || e.items.empty() || e.items[0].path != link) {
      if (id) return std::nullopt;
      continue;
    }
    if (far && e.target != lossy_utf8(*far)) {
      if (id) return std::nullopt;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

std::expected<MoveOutcome, std::string> move_back(const std::string& link, MoveProgress& progress,
                                                  std::optional<uint64_t> entry) {
  auto far_r = junction_target(link);
  if (!far_r) return std::unexpected(translate("mv.e.notMoved"));
  const std::string far = *far_r;
  if (!os::is_folder(far))
    return std::unexpected(translate("mv.e.targetGone", {{"path", lossy_utf8(far)}}));
  // A link this program did not make is not ours to undo: its target would be deleted.
  if (!find_move_entry(remove::load_history(remove::history_path()), lossy_utf8(link), entry, far))
    return std::unexpected(translate("mv.e.notMoved"));
  auto penv = remove::system_protect_env();
  if (auto p = remove::protection_reason(far, remove::protected_roots(penv), penv))
    return std::unexpected(translate("mv.protected", {{"reason", p->reason}}));
  if (auto old = load_journal())
    return std::unexpected(translate("mv.e.pending", {{"path", lossy_utf8(old->source)}}));
  auto listing = list_move_files(far);
  if (!listing) return std::unexpected(listing.error());
  // The link's own folder: asking the link itself would measure the far volume.
  uint64_t free = free_space_of(parent_of(link)).value_or(0);
  if (free < listing->bytes + kSpaceReserve)
    return std::unexpected(translate("mv.e.noSpaceBack",
                                     {{"need", gb_text(listing->bytes)}, {"free", gb_text(free)}}));
  progress.total_bytes.store(listing->bytes);
  progress.total_files.store(listing->files);
  const std::string temp = path_with_suffix(link, ".kvq-back");
  (void)remove_tree_reporting(temp);

  MoveJournal j{"back", link, far, temp, "", "copy", listing->bytes, listing->files, entry};
  auto times = journaled_copy(j, *listing, temp, progress);
  if (!times) return std::unexpected(times.error());
  progress.set_stage(MoveStage::Link);
  auto cleanup_fail = [&](std::string msg) {
    (void)remove_tree_reporting(temp);
    clear_journal();
    return std::unexpected(std::move(msg));
  };
  if (auto busy = find_busy_files(*listing, far); !busy.empty()) {
    return cleanup_fail(busy_files_message(busy));
  }
  if (auto r = record_step(j, "unlinked"); !r)
    return cleanup_fail(translate("mv.e.journal", {{"e", r.error()}}));
  if (auto r = os::remove_link(link); !r)
    return cleanup_fail(translate("mv.e.unlink", {{"e", error_text(r.error())}}));
  if (!os::is_folder(far)) return std::unexpected(translate("mv.e.safety"));
  if (auto r = os::rename_noreplace(temp, link); !r) {
    (void)make_junction(link, far);
    return cleanup_fail(translate("mv.e.putBack", {{"e", error_text(r.error())}}));
  }
  (void)os::flush_path(parent_of(link));
  if (auto r = record_step(j, "placed"); !r) {
    // The folder is back and checked; the far copy simply stays.
    clear_journal();
    MoveOutcome out{lossy_utf8(far), lossy_utf8(link), {lossy_utf8(far)}, listing->bytes,
                    listing->files,  times->copy_ms,   times->verify_ms};
    progress.set_stage(MoveStage::Done);
    return out;
  }
  progress.set_stage(MoveStage::Delete);
  reach_step("delete");
  MoveOutcome out;
  out.leftovers = remove_listed(far, *listing);
  clear_journal();
  progress.set_stage(MoveStage::Done);
  out.from = lossy_utf8(far);
  out.to = lossy_utf8(link);
  out.bytes = listing->bytes;
  out.files = listing->files;
  out.copy_ms = times->copy_ms;
  out.verify_ms = times->verify_ms;
  return out;
}

}  // namespace kv::move
