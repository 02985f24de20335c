/*
 * Turns a saved index file into a scan state that looks like a finished scan. The read is timed,
 * and that time becomes the state's elapsed time. The tree is moved from the loader's result
 * through the state's builder into the publishing step.
 */
#include "core/scan/open_index.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/index/mutate.h"
#include "core/scan/index_file.h"
#include "core/scan/publish.h"

namespace kv {

std::shared_ptr<ScanState> scan_state_from_index(std::string root, Tree&& tree, double elapsed_ms) {
  auto st = std::make_shared<ScanState>();
  st->root = std::move(root);
  // Must come before the next line, which moves the tree away.
  st->excluded.store(tree.excluded.size());
  publish_tree(*st, std::move(tree), elapsed_ms / 1000.0);
  return st;
}

std::expected<OpenedIndex, std::string> open_saved_index(const std::string& index_folder,
                                                         const std::string& root) {
  const auto t0 = std::chrono::steady_clock::now();
  auto loaded = load_saved_index(index_folder, root);
  if (!loaded) return std::unexpected(translate("err.openLast", {{"e", loaded.error()}}));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // A reference into loaded, still good after the tree beside it is moved out below.
  IndexHeader& h = loaded->first;
  char buf[64];
  std::snprintf(buf, sizeof buf, " nodes) in %.0f ms", ms);
  log_line("index", "loaded " + h.root + " (" + std::to_string(loaded->second.nodes.size()) + buf);
  OpenedIndex o;
  o.state = scan_state_from_index(h.root, std::move(loaded->second), ms);
  o.origin = ScanOrigin{h.scanned_at, ScanMode::Saved, std::nullopt, false};
  return o;
}

}  // namespace kv
