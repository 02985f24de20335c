// The similar-item searches (pictures, videos' cancel, folders) and the picture thumbnails.
#include "app/commands/similar.h"

#include <algorithm>
#include <set>

#include "app/commands/commands.h"
#include "app/commands/index_copy.h"
#include "core/advice/zones.h"
#include "core/dupes/similar_folders.h"
#include "core/frame/i18n.h"
#include "core/index/tree_ops.h"
#include "core/media/sim_groups.h"
#include "core/media/sim_images.h"
#include "core/media/thumbnail.h"

namespace kv {

// The returned function owns a share of the scan state, so a job can go on using its tree after
// another scan has taken the index slot. The label is kept as a bare pointer and must outlive the
// function, as a string literal does. `fn` runs with the index locked, so it should be short and
// must not keep the tree reference.
media::WithTree with_tree_of(std::shared_ptr<ScanState> scan, const char* label) {
  return [scan = std::move(scan), label](const std::function<void(const Tree&)>& fn) {
    IndexGuard g = lock_index(*scan, label);
    fn(g.tree());
    release_index_lock(g);
  };
}

namespace {

// Zones of the whole tree, since node 0 is its root; the wrapper gives the call the one-argument
// form that TreeAccess::zones takes.
std::vector<uint8_t> tree_zones(const Tree& tree) { return zones_of_subtree(tree, 0); }

// Gives the folder search two ways to the same index: `with_tree` runs a callback under the lock
// and suits short reads, while `with_copy` is for longer work that should not hold up other
// commands. Both share ownership of the scan state.
TreeAccess tree_access(std::shared_ptr<ScanState> scan, const char* label) {
  TreeAccess access;
  access.with_tree = [scan, label](const std::function<void(const Tree&)>& fn) {
    IndexGuard g = lock_index(*scan, label);
    fn(g.tree());
    release_index_lock(g);
  };
  access.with_copy = with_copy_of(scan, label);
  access.zones = tree_zones;
  return access;
}

// Returns as soon as the thread is started; the page then follows the job through
// sim_folders_status. The job is stamped with the index generation, which is how the status call
// tells it from a job of an earlier index.
Reply sim_folders_start(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  auto job = new_sim_folders_job(cur.generation);
  // Put into its slot before the thread starts, so a status or cancel call that follows finds this
  // job and not the previous one.
  c.state.sim_folders.replace(job);
  start_sim_folders_thread(std::move(job), tree_access(cur.state, "sim_folders"), id);
  return ok_null();
}

json sim_folder_pairs_to_json(const std::vector<SimFolderPair>& pairs) {
  json out = json::array();
  for (const SimFolderPair& p : pairs)
    out.push_back(json{{"a", p.a},
                       {"b", p.b},
                       {"aPath", p.a_path},
                       {"bPath", p.b_path},
                       {"similarity", p.similarity},
                       {"shared", p.shared},
                       {"aBytes", p.a_bytes},
                       {"bBytes", p.b_bytes}});
  return out;
}

// Progress and result come in one reply. The counters are separate atomics read one after another,
// so they may be from slightly different moments.
Reply sim_folders_status(const Args&, Ctx& c) {
  auto cur = current_index(c.state);
  auto [job, running] = c.state.sim_folders.view();
  // The pairs hold node ids, which would name other folders in a different tree; a job of another
  // generation is therefore answered with null, as if there were none.
  if (!cur || job->generation != cur->generation) return ok_null();
  std::optional<double> elapsed;
  // Stays null until the job has stored a run, whereas a run that found no pairs gives an empty
  // array.
  json result = nullptr;
  job->read([&](const auto& run) {
    if (!run) return;
    elapsed = run->elapsed_ms;
    result = sim_folder_pairs_to_json(run->value);
  });
  const JobProgress& p = job->progress;
  json out = json::object();
  out["running"] = running;
  out["stage"] = p.stage.load();
  out["done"] = p.done_bytes.load();
  out["total"] = p.total_bytes.load();
  out["readBytes"] = p.read_bytes.load();
  out["cacheHits"] = p.cache_hits.load();
  out["elapsedMs"] = or_null(elapsed);
  out["cancelled"] = p.cancelled.load();
  out["result"] = std::move(result);
  return ok(std::move(out));
}

// Each entry of `top` is a two-element array and not an object, for example ["docs/a.txt", 4096].
json compare_bucket_to_json(const CompareBucket& b) {
  json top = json::array();
  for (const auto& [rel, bytes] : b.top) top.push_back(json::array({rel, bytes}));
  return json{{"count", b.count}, {"bytes", b.bytes}, {"top", std::move(top)}};
}

// Compares in three stages: collect the files of both folders, read the contents of the pairs that
// need it, then sort everything into four buckets. Only the first stage uses the index, so the
// file reading can take long without blocking others.
Reply sim_folders_compare(const Args& args, Ctx& c) {
  const NodeId a = args.id("a"), b = args.id("b");
  KV_TRY(cur, current_index(c.state));
  // Under the lock only the two folders' zones and their files' ids, sizes and names; the maps
  // are made after it, and the comparison describes the folders as they were then. Folders that
  // hold a large share of the tree are read from a copy of it instead.
  FolderPairFiles files;
  bool large = false;
  {
    IndexGuard g = lock_index(*cur.state, "sim_compare");
    const Tree& t = g.tree();
    // One test covers both ids, as the larger one decides: with 100 nodes, ids 0 to 99 pass and
    // 100 is refused.
    if (std::max(a, b) >= t.node_count()) return fail(translate("err.noFolder"));
    const uint64_t below =
        uint64_t{t.node(a).files} + t.node(a).dirs + t.node(b).files + t.node(b).dirs;
    // Large means an eighth of the tree or more. In a tree of 800,000 nodes, folders with 60,000
    // and 40,000 entries make 100,000 * 8 = 800,000 and take the copy; with one entry fewer they
    // are read under the lock.
    large = below * 8 >= t.node_count();
    if (!large) files = folder_pair_files(t, a, b, zones_of_pair(t, a, b));
    release_index_lock(g);
  }
  // The copy is made outside the block above, after that hold has been released, and the files are
  // then listed from it without the lock.
  if (large) {
    const std::shared_ptr<const Tree> t = copy_index_tree(*cur.state, "sim_compare");
    files = folder_pair_files(*t, a, b, zones_of_pair(*t, a, b));
  }
  const FolderPairLists lists = folder_pair_lists(files);
  std::vector<FilePair> pairs = folder_file_pairs(files, lists);
  std::set<std::pair<NodeId, NodeId>> differing;
  // Folders with no path in common have nothing to read, and the hash cache (large once the
  // duplicate finder has run) is not read for them.
  if (!pairs.empty()) {
    const std::string path = hash_cache_path();
    HashCache cache = load_hash_cache(path);
    std::mutex cache_mutex;
    JobProgress progress;
    // Only the pairs that differ are recorded, so the comparison below takes each pair missing
    // from the set as equal.
    for (const FilePair& p : pairs)
      if (!same_file_content(p, cache, cache_mutex, progress)) differing.insert({p.id_a, p.id_b});
    // If the cache answered for all pairs, nothing was read and the file is not rewritten. A
    // failed save is ignored, because the comparison at hand does not depend on it.
    if (progress.read_bytes.load() > 0) {
      std::lock_guard lk(cache_mutex);
      (void)save_hash_cache(cache, path);
    }
  }
  // The lookup depends on order: pairs were stored as (id_a, id_b), so the callback has to receive
  // the ids the same way round, or a differing pair would count as the same.
  FolderCompare cmp = compare_folders(lists, [&](NodeId x, NodeId y) {
    return !differing.count({x, y});
  });
  return ok(json{{"onlyA", compare_bucket_to_json(cmp.only_a)},
                 {"onlyB", compare_bucket_to_json(cmp.only_b)},
                 {"differ", compare_bucket_to_json(cmp.differ)},
                 {"same", compare_bucket_to_json(cmp.same)}});
}

// Any kind other than the two named ones is the videos kind.
// A kind it does not know is refused: read as "videos", a mistyped kind would stop a job the
// page never meant.
Reply sim_cancel(const Args& a, Ctx& c) {
  const std::string& kind = a.text("kind");
  if (kind == "images")
    c.state.sim_images.cancel();
  else if (kind == "folders")
    c.state.sim_folders.cancel();
  else if (kind == "videos")
    c.state.sim_videos.cancel();
  else
    return fail("invalid args `kind` for command `sim_cancel`: unknown variant `" +
                echo_text(kind) + "`, expected one of `images`, `folders`, `videos`");
  return ok_null();
}

// The threshold is not given here but with each status call, so the page can ask for a stricter or
// looser grouping without searching again. `minSize` does belong to the search, and changing it
// takes a new start.
Reply sim_images_start(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  KV_TRY(cur, current_index(c.state));
  auto job = media::new_sim_job<media::HashedImage>(cur.generation);
  c.state.sim_images.replace(job);
  media::start_sim_images_thread(std::move(job), with_copy_of(cur.state, "sim_images"), id,
                                 a.u("minSize"), media::image_cache_path());
  return ok_null();
}

Reply sim_images_status(const Args& a, Ctx& c) {
  return sim_kind_status<media::HashedImage>(
      c, c.state.sim_images, static_cast<uint32_t>(a.u("threshold")), media::group_pictures);
}

// A page path names the file by its display text; the index gives its exact bytes.
std::optional<std::string> page_file_bytes(AppState& app, const std::string& path) {
  // Only absolute paths are accepted; for an empty or relative one the caller reports an image
  // error.
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto cur = current_index(app);
  if (!cur) return path;
  IndexGuard g = lock_index(*cur->state, "sim_thumb");
  std::optional<std::string> bytes;
  if (auto id = find_by_path(g.tree(), path)) bytes = node_path_bytes(g.tree(), *id);
  release_index_lock(g);
  // A path that the index does not know is used as it was sent, just as when there is no index at
  // all.
  return bytes ? bytes : path;
}

Reply sim_thumb(const Args& a, Ctx& c) {
  // Clamped while still 64 bits wide, then narrowed: 10 becomes 32 and 2000 becomes 512, and a
  // value beyond 32 bits also ends at 512 instead of wrapping to a small number.
  const uint32_t max = static_cast<uint32_t>(std::clamp<uint64_t>(a.u("max"), 32, 512));
  auto bytes = page_file_bytes(c.state, a.text("path"));
  if (!bytes) return fail(translate("err.image"));
  auto jpeg = media::make_thumbnail_jpeg(*bytes, max);
  if (!jpeg) return fail(translate("err.image"));
  return ok_bytes(std::move(*jpeg));
}

}  // namespace

// The start commands need no blocking mode because their work runs on a thread of its own.
// Comparing folders and making a thumbnail read files within the call itself, so they are
// registered as blocking.
void register_similar_commands() {
  register_handler("sim_folders_start", sim_folders_start);
  register_handler("sim_folders_status", sim_folders_status);
  register_handler("sim_folders_compare", sim_folders_compare, RunOn::Blocking);
  register_handler("sim_cancel", sim_cancel);
  register_handler("sim_images_start", sim_images_start);
  register_handler("sim_images_status", sim_images_status, RunOn::Blocking);
  register_handler("sim_thumb", sim_thumb, RunOn::Blocking);
}

}  // namespace kv
