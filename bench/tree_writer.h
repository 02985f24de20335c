// Puts generated entries (bench/gen_tree.h) on disk, the one way every benchmark writes its tree.
#pragma once
#include <string>
#include <vector>

#include "gen_tree.h"

namespace kvbench {

// Writes `entries` below `root`, which must exist: the folders first, in their order (so parents
// come before children), then the files from several threads. Files up to 4 KiB get real bytes,
// larger ones are sparse, so a million entries fit on any disk while their sizes stay those of the
// shape. An existing folder is taken as it is. False, with a line on stderr, when a folder could
// not be made (no file is written then) or some file could not be written.
bool write_entries(const std::string& root, const std::vector<GenEntry>& entries);

}  // namespace kvbench
