/*
 * Undoes an earlier folder move: the data a link points to is copied back to the link's place and
 * then deleted at the far end. The history lookup decides beforehand whether the link belongs to a
 * recorded move, falling back to displayed names where an entry keeps no exact bytes. The undo
 * itself copies beside the link, removes the link, renames the copy into its place and only then
 * deletes the far files. A journal records the steps, so each must be recorded before the change
 * it announces.
 */
#include "core/move/move_back.h"

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/index/tree_ops.h"
#include "core/move/volumes.h"
#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/os/links.h"
#include "core/remove/protect.h"

namespace kv::move {
namespace {

// Divides by 2^30, so 1,610,612,736 bytes are passed on as 1.5.
std::string gb_text(uint64_t bytes) {
  return decimal_text(static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30));
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Walks from the last name up to the root: for "/a/b" it looks at "b" in "/a", then "a" in "/". A
// path without a slash at some step and a folder that cannot be listed both answer false, so doubt
// counts as ambiguity.
bool reads_unlike_any_other(const std::string& path) {
  // A name reads like another only when its display form holds a replacement character, so
  // only the folders of such names are listed.
  for (size_t end = path.size(); end > 1;) {
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return false;
    const std::string name = path.substr(slash + 1, end - slash - 1);
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    end = slash;
    const std::string shown = lossy_utf8(name);
    if (shown.find(kReplacement) == std::string::npos) continue;
    auto names = os::list_names(parent);
    if (!names) return false;
    size_t alike = 0;
    for (const auto& n : *names) alike += lossy_utf8(n.name) == shown;
    // The name itself accounts for one match; zero means it is no longer in its folder.
    if (alike != 1) return false;
  }
  return true;
}

// An entry with the link's exact bytes wins at once, even after a display-only match; the first
// display-only match is kept as a fallback. `alike` is only ever set to true, so the caller must
// start it as false.
std::optional<size_t> find_move_entry(const std::vector<history::HistoryEntry>& entries,
                                      const std::string& link, std::optional<uint64_t> id,
                                      const std::optional<std::string>& far, bool* alike) {
  auto open_move = [&](const history::HistoryEntry& e) {
    return e.kind == "move" && !e.undone && !e.items.empty() &&
           (!far || (e.target && history::history_path_is(*e.target, e.target_display_only, *far)));
  };
  std::optional<size_t> by_display;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (id && e.id != *id) continue;
    if (open_move(e)) {
      const auto& item = e.items[0];
      if (!item.display_only && item.path == link) return i;
      if (!by_display && item.display_only &&
          history::history_path_is(item.path, item.display_only, link))
        by_display = i;
    }
    // With an id given, the first entry carrying it settles the search, whether it matched or not.
    if (id) break;
  }
  if (by_display && !reads_unlike_any_other(link)) {
    if (alike) *alike = true;
    return std::nullopt;
  }
  return by_display;
}

// Goes down the tree one name at a time, keeping at most two matching nodes per level, so at most
// two paths come back.
std::vector<std::string> display_matches(const Tree& tree, std::string_view display) {
  if (tree.empty()) return {};
  const std::string root = lossy_utf8(tree.name_bytes(0));
  if (!display.starts_with(root)) return {};
  std::string_view rest = display.substr(root.size());
  // With root "/data", the display "/database" leaves "base" and is refused; root "/" has already
  // used up the slash, so "home" may follow directly.
  if (!rest.empty() && rest[0] != '/' && root != "/") return {};
  std::vector<NodeId> at{0};
  while (!rest.empty()) {
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::vector<NodeId> next;
    for (NodeId f : at) {
      const Node& n = tree.node(f);
      if (!n.is_dir() || n.first_child == kNoNode) continue;
      for (uint32_t k = 0; k < n.child_count && next.size() < 2; ++k) {
        NodeId c = n.first_child + k;
        if (tree.node(c).is_live() && lossy_utf8(tree.name_bytes(c)) == piece) next.push_back(c);
      }
    }
    at = std::move(next);
    if (at.empty()) return {};
  }
  std::vector<std::string> out;
  for (NodeId n : at) out.push_back(node_path_bytes(tree, n));
  return out;
}

std::expected<MoveOutcome, std::string> move_back(const std::string& link, MoveProgress& progress,
                                                  std::optional<uint64_t> entry) {
  auto far_r = junction_target(link);
  if (!far_r) return std::unexpected(translate("mv.e.notMoved"));
  const std::string far = *far_r;
  if (!os::is_directory(far))
    return std::unexpected(translate("mv.e.targetGone", {{"path", lossy_utf8(far)}}));
  // A link this program did not make is not ours to undo: its target would be deleted.
  bool alike = false;
  if (!find_move_entry(history::load_history(history::history_path()), link, entry, far, &alike))
    return std::unexpected(translate(alike ? "mv.e.namesAlike" : "mv.e.notMoved"));
  auto penv = remove::system_protect_env();
  // Even a warn-only reason refuses here, because the far folder is deleted at the end.
  if (auto p = remove::protection_reason(far, remove::protected_roots(penv), penv))
    return std::unexpected(translate("mv.protected", {{"reason", p->reason}}));
  if (auto refusal = pending_move_refusal()) return std::unexpected(*refusal);
  auto listing = list_move_files(far);
  if (!listing) return std::unexpected(listing.error());
  // The link's own folder: asking the link itself would measure the far volume.
  uint64_t free = free_space_of(parent_folder(link)).value_or(0);
  // Both copies exist until the last step, so the whole allocated size must fit, plus the reserve.
  // Free space that cannot be read counts as zero and refuses.
  if (free < listing->alloc + kSpaceReserve)
    return std::unexpected(translate("mv.e.noSpaceBack",
                                     {{"need", gb_text(listing->alloc)}, {"free", gb_text(free)}}));
  progress.total_bytes.store(listing->bytes);
  progress.total_files.store(listing->files);

  MoveJournal j{"back", link, far, "", "", "copy", listing->bytes, listing->files, entry};
  auto times = journaled_copy(j, *listing, path_with_suffix(link, ".kvq-back"), progress);
  if (!times) return std::unexpected(times.error());
  const std::string& temp = j.temp;
  progress.set_stage(MoveStage::Link);
  // Before the check is recorded, and while the far copy is reachable, the checked copy may go:
  // the far copy is whole.
  auto give_up = [&](std::string msg) {
    (void)remove_tree_reporting(temp);
    // Closed only after the copy is removed, so a stop in between still leaves its record.
    finish_journal();
    return std::unexpected(std::move(msg));
  };
  // Asked after the copying: a program still holding a far file could write changes the copy
  // lacks.
  if (auto busy = find_busy_files(*listing, far); !busy.empty())
    return give_up(busy_files_message(busy));
  if (auto r = record_step(j, "checked"); !r)
    return give_up(translate("mv.e.journal", {{"e", r.error()}}));
  // Past the check the checked copy goes only while the far copy can still be reached; otherwise
  // it stays, with the record that names it.
  auto give_up_checked = [&](std::string msg) -> std::expected<MoveOutcome, std::string> {
    if (!os::is_directory(far)) return std::unexpected(translate("mv.e.safety"));
    return give_up(std::move(msg));
  };
  if (auto r = os::remove_link(link); !r)
    return give_up_checked(translate("mv.e.unlink", {{"e", error_text(r.error())}}));
  // The copy may now be the only whole one, so it stays, and the journal stays open.
  if (!os::is_directory(far)) return std::unexpected(translate("mv.e.safety"));
  auto put_link_back = [&](std::string msg) {
    (void)make_junction(link, far);
    return give_up_checked(std::move(msg));
  };
  // Recorded before the rename, so a record saying "placed" can exist while the copy still has its
  // temporary name.
  if (auto r = record_step(j, "placed"); !r)
    return put_link_back(translate("mv.e.journal", {{"e", r.error()}}));
  // Anything that took the link's name since its removal is not overwritten; the rename fails
  // instead.
  if (auto r = os::rename_no_replace(temp, link, os::WithoutNoReplace::Refuse); !r)
    return put_link_back(translate("mv.e.putBack", {{"e", error_text(r.error())}}));
  (void)os::flush_path(parent_folder(link));
  progress.set_stage(MoveStage::Delete);
  reach_step("delete");
  MoveOutcome out;
  // Files that could not be deleted are reported as leftovers; the move back still succeeds, as
  // the data is already in place.
  out.leftovers = remove_listed(far, *listing);
  finish_journal();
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
