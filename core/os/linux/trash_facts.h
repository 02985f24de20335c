// What the counts of the Trash learn from the moves in: the size of a folder the caller
// already knew, so the next count need not walk it.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace kv::os::trash {

// `st`: the moved folder's facts in its new place (the move changed its change time).
void seed_facts(const std::string& trash_dir, const std::string& name, const struct stat& st,
                uint64_t bytes);

}  // namespace kv::os::trash
