// Listing a whole tree without following links: what a folder move copies and checks.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/os/error.h"
#include "core/os/file_stamp.h"

namespace kv::os {

// Links are listed as links; special files and other file systems mounted inside are never
// opened or entered.
enum class TreeKind : uint8_t { File, Dir, Link, Special, Mount };

struct TreeItem {
  std::string rel;  // below the listed folder, "/"-separated
  TreeKind kind = TreeKind::File;
  FileStamp stamp;  // the size counts for regular files only
};

struct TreeFault {
  bool open = true;  // the folder could not be opened (else one of its entries failed)
  std::string path;
  OsError error;
};

// Every entry below `root` (not the root itself), a folder always before what it holds;
// folders are taken last-in first-out, entries in the system's order.
std::expected<std::vector<TreeItem>, TreeFault> list_tree(const std::string& root);

}  // namespace kv::os
