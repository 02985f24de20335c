// Keep and review marks: set, remove, list, and which of some nodes count as kept.
#include <algorithm>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "app/row_json.h"
#include "core/frame/clock.h"
#include "core/frame/log.h"
#include "core/index/rows.h"
#include "core/index/tags.h"

namespace kv {

namespace {

// The limit is applied to the full 64-bit number before the cast, so a kind above kTagReview
// becomes kTagReview and never a narrowed value that happens to match another kind.
TagKind clamp_kind(uint64_t kind) {
  return static_cast<TagKind>(std::min<uint64_t>(kind, kTagReview));
}

Reply set_tag(const Args& a, Ctx& c) {
  const std::vector<uint32_t>& ids = a.ids("ids");
  const uint64_t kind_arg = a.u("kind");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "set_tag");
  // All ids are checked before any mark is made, so one bad id fails the command and leaves the
  // marks unchanged.
  for (NodeId id : ids)
    if (auto known = check_node_id(g.tree(), id); !known) return fail(known.error());
  // Ids mean something only within this tree, so they are turned into paths while the lock is
  // held. The marking then works on the paths alone, after the release.
  const std::vector<std::string> paths = mark_paths_of_ids(g.tree(), ids);
  release_index_lock(g);
  KV_TRY(count, mark_paths(paths, clamp_kind(kind_arg)));
  log_line("tags", std::to_string(count) + " item(s) marked " + std::to_string(kind_arg));
  return ok(json(count));
}

// A path from the page is display text; the node it names in the current index gives the
// exact bytes that the mark keeps.
Reply change_page_mark(Ctx& c, const char* label, const std::string& text, TagKind kind,
                       uint64_t added) {
  // Without an index there is no node to look up, and the page's text itself serves as the exact
  // path.
  std::string exact = text;
  if (auto cur = current_index(c.state)) {
    IndexGuard g = lock_index(*cur->state, label);
    exact = mark_path_of_text(&g.tree(), text);
    release_index_lock(g);
  }
  if (auto done = mark_page_path(text, exact, kind, added); !done) return fail(done.error());
  return ok_null();
}

Reply set_tag_path(const Args& a, Ctx& c) {
  return change_page_mark(c, "set_tag_path", a.text("path"), clamp_kind(a.u("kind")), unix_now());
}

Reply remove_tag(const Args& a, Ctx& c) {
  // Removing is the same change with kTagNone as the kind and 0 as the time.
  return change_page_mark(c, "remove_tag", a.text("path"), kTagNone, 0);
}

Reply tag_list(const Args&, Ctx& c) {
  const std::vector<Tag> marks = tag_store_snapshot();
  std::vector<TagRow> rows;
  if (auto cur = current_index(c.state)) {
    IndexGuard g = lock_index(*cur->state, "tag_list");
    rows = tag_rows(marks, &g.tree());
    release_index_lock(g);
  } else {
    // Marks are kept apart from the index, so they are listed without one too; tag_rows then gets
    // a null tree.
    rows = tag_rows(marks, nullptr);
  }
  return ok(tag_rows_json(std::move(rows)));
}

Reply kept_among(const Args& a, Ctx& c) {
  const std::vector<uint32_t>& ids = a.ids("ids");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "kept_among");
  std::vector<ListRow> rows = kept_rows(g.tree(), ids);
  release_index_lock(g);
  // The disk is read after the release, so a slow drive does not keep other commands waiting for
  // the index lock.
  read_disk_facts(rows);
  return ok(list_rows_json(rows));
}

}  // namespace

// Every handler here is registered as RunOn::Blocking, since each may wait for the index lock, and
// kept_among reads the disk as well.
void register_marks_commands() {
  register_handler("set_tag", set_tag, RunOn::Blocking);
  register_handler("set_tag_path", set_tag_path, RunOn::Blocking);
  register_handler("remove_tag", remove_tag, RunOn::Blocking);
  register_handler("tag_list", tag_list, RunOn::Blocking);
  register_handler("kept_among", kept_among, RunOn::Blocking);
}

}  // namespace kv
