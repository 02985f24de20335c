// Keep and review marks: held by path in one process-wide store, saved to tags.json in the
// data folder, and mapped onto each tree when its index is locked.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/index/tree.h"
#include "core/os/error.h"
#include "core/os/path_style.h"

namespace kv {

struct Tag {
  std::string path;
  TagKind kind = kTagNone;
  uint64_t added = 0;
};

using TagMap = std::unordered_map<NodeId, TagKind>;

// Comparison key of a mark path: trailing separators dropped (never the only one, so the
// key of "/" is "/"); on a case-folding style '/' reads as '\' and the text is lower-cased.
std::string tag_key(std::string_view path, const PathStyle& style = kNativeStyle);
// Sets, changes or (kind 0) removes the mark of a path; true when the list changed.
bool set_tag_entry(std::vector<Tag>& list, std::string_view path, TagKind kind, uint64_t added,
                   const PathStyle& style = kNativeStyle);
// Whole seconds since 1970 (0 before it).
uint64_t now_seconds();

// The marks file of the data folder.
std::string tags_path();
// Reads a marks file; a missing, unreadable or malformed file gives an empty list.
std::vector<Tag> load_tags(const std::string& path);
// The file's written form, byte for byte.
std::string tags_file_text(const std::vector<Tag>& list);
// Creates the folder when needed and replaces the file in one step.
std::expected<void, os::OsError> save_tags(const std::vector<Tag>& list, const std::string& path);

// The node a mark path names in a tree, the root included.
std::optional<NodeId> resolve_tag_path(const Tree& tree, std::string_view path,
                                       const PathStyle& style = kNativeStyle);
TagMap ids_for_paths(const std::vector<Tag>& list, const Tree& tree,
                     const PathStyle& style = kNativeStyle);
// Rebuilds tree.tag_map when the tree or the marks moved on since the last rebuild. The caller
// holds the index lock; the store lock is taken inside it.
void refresh_tag_map(Tree& tree);
// The node or one of its ancestors carries a keep mark in the map.
bool is_kept(const Tree& tree, const TagMap& map, NodeId id);

// The process-wide store, loaded from tags_path() at first use.
struct TagStoreAccess {
  std::unique_lock<std::mutex> lock;
  std::vector<Tag>& list;
};
TagStoreAccess lock_tag_store();
// Advanced after every change of marks by the commands; starts at 1.
std::atomic<uint64_t>& tag_change_counter();
// Forgets the store so that the next use reads the file again (tests only).
void reset_tag_store_for_tests();

}  // namespace kv
