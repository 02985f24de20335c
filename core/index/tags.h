// Keep and review marks: held by path in one process-wide store, saved to tags.json in the
// data folder, and mapped onto each tree when its index is locked. A mark's path holds the
// item's exact bytes, so two names that read alike on screen are marked apart.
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
  std::string path;  // exact bytes, not necessarily UTF-8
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
// The same for many paths in one pass over the list; the number of marks that changed.
uint64_t set_tag_entries(std::vector<Tag>& list, const std::vector<std::string>& paths,
                         TagKind kind, uint64_t added, const PathStyle& style = kNativeStyle);

// The marks file of the data folder.
std::string tags_path();
// Reads a marks file; a missing file gives an empty list, and so does an unreadable or
// malformed one, which is logged.
std::vector<Tag> load_tags(const std::string& path);
// The file's written form. A path that is not UTF-8 is written as its display text with its
// exact bytes in hex beside it ("pathBytes"), so the file stays JSON and loses nothing.
std::string tags_file_text(const std::vector<Tag>& list);
// Creates the folder when needed and replaces the file in one step, keeping a file that reads
// as damaged beside it as tags.json.damaged; the failure is the translated "err.saveTags" text.
std::expected<void, std::string> save_tags(const std::vector<Tag>& list, const std::string& path);

// The node a mark path names in a tree, the root included, by the exact bytes.
std::optional<NodeId> resolve_tag_path(const Tree& tree, std::string_view path,
                                       const PathStyle& style = kNativeStyle);
TagMap ids_for_paths(const std::vector<Tag>& list, const Tree& tree,
                     const PathStyle& style = kNativeStyle);
// Rebuilds tree.tag_map when the tree or the marks moved on since the last rebuild. The caller
// holds the index lock; the store lock is taken inside it.
void refresh_tag_map(Tree& tree);
// The node or one of its ancestors carries a keep mark in the map.
bool is_kept(const Tree& tree, const TagMap& map, NodeId id);

// The exact path bytes of each id, for marking them; the caller holds the index lock and has
// checked the ids.
std::vector<std::string> mark_paths_of_ids(const Tree& tree, const std::vector<NodeId>& ids);
// The exact bytes for a path text from the page: those of the node it names in the tree, else
// the text's own bytes.
std::string mark_path_of_text(const Tree* tree, std::string_view text);

// Transactions of the process-wide store. Each saves the file when a mark changed; a failed
// save keeps the change in memory for the next save and gives the "err.saveTags" text. Marks
// given by node (`mark_paths`) are found by their exact bytes; a path from the page
// (`mark_page_path`) also finds a mark whose display text it is, the only form the page has.
std::expected<uint64_t, std::string> mark_paths(const std::vector<std::string>& paths,
                                                TagKind kind);
std::expected<void, std::string> mark_page_path(std::string_view text, std::string_view exact,
                                                TagKind kind, uint64_t added);
// A copy of the marks, taken under the store lock and read without it.
std::vector<Tag> tag_store_snapshot();

// One mark as the marks list shows it, resolved against a tree.
struct TagRow {
  std::string path;  // display text
  TagKind kind = kTagNone;
  uint64_t added = 0;
  std::optional<NodeId> id;
  uint64_t size = 0;
  bool is_dir = false;
};
// Keep marks before review marks, newest first within a kind, ties in list order; without a
// tree no mark resolves. The caller holds the tree's index lock.
std::vector<TagRow> tag_rows(const std::vector<Tag>& marks, const Tree* tree);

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
