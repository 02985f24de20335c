/*
 * Searches a folder's subtree for duplicate folders on a detached thread and delivers the result
 * through the shared job. Candidates are first grouped by structure, then compared by content with
 * the help of the stored hash cache, and finally turned into rows and paths. The tree is visited
 * only in the first and last steps, so the hashing between them runs outside both callbacks.
 */
#include "core/dupes/dup_folders_job.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "core/frame/clock.h"
#include "core/frame/log.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

void finish(DupFoldersJob& job, std::vector<DupFolderGroup> groups) {
  job.finish({std::move(groups), ms_since(job.start)});
}

}  // namespace

std::shared_ptr<DupFoldersJob> new_dup_folders_job(uint64_t generation) {
  auto job = std::make_shared<DupFoldersJob>();
  job->generation = generation;
  job->running.store(true);
  return job;
}

void dup_folders_thread_main(std::shared_ptr<DupFoldersJob> job, DupFoldersAccess access,
                             NodeId id) {
  std::vector<StructureGroup> structure;
  bool in_tree = true;
  access.with_copy([&](const Tree& tree) {
    // The id may not exist in this tree. The return leaves only the lambda, so the flag carries
    // the outcome out and the job still finishes, with no groups.
    if (id >= tree.node_count()) {
      in_tree = false;
      return;
    }
    structure = folder_structure_signatures(tree, id, access.zones(tree), kDupFolderMinSize);
  });
  if (!in_tree) return finish(*job, {});
  const size_t candidates = structure.size();
  const std::string path = hash_cache_path();
  HashCache cache = load_hash_cache(path);
  std::mutex cache_mutex;
  std::vector<ContentGroup> content =
      folder_content_groups(std::move(structure), cache, cache_mutex, job->progress);
  {
    std::lock_guard lk(cache_mutex);
    (void)save_hash_cache(cache, path);
  }
  std::vector<DupFolderGroup> out;
  size_t found = 0;
  access.with_tree([&](const Tree& tree) {
    std::vector<ContentGroup> final_groups = dup_folder_groups(tree, std::move(content));
    // Counts the groups before the limit is applied, so the log can report more than the job
    // delivers.
    found = final_groups.size();
    for (size_t k = 0; k < final_groups.size() && k < kDupFolderGroupsMax; ++k) {
      DupFolderGroup g;
      for (NodeId f : final_groups[k].ids) {
        // Rows and paths are built while the tree is at hand, because the result outlives this
        // callback.
        g.folders.push_back(list_row(tree, f));
        g.paths.push_back(full_path(tree, f));
      }
      g.size = final_groups[k].size;
      g.files = final_groups[k].files;
      out.push_back(std::move(g));
    }
  });
  log_line("dupfolders", std::to_string(candidates) + " candidate groups -> " +
                             std::to_string(found) + " groups in " +
                             std::to_string(static_cast<uint64_t>(ms_since(job->start))) + " ms");
  finish(*job, std::move(out));
}

void start_dup_folders_thread(std::shared_ptr<DupFoldersJob> job, DupFoldersAccess access,
                              NodeId id) {
  try {
    std::thread(dup_folders_thread_main, job, std::move(access), id).detach();
  } catch (const std::system_error& e) {
    // The thread constructor throws when no thread can be started. The job was passed by copy and
    // is still valid here, so it is finished empty; otherwise whoever waits for it would wait
    // forever.
    log_line("dupfolders", std::string("the search could not start: ") + e.what());
    finish(*job, {});
  }
}

}  // namespace kv
