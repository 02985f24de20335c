// Zones: folders whose content belongs to a tool, to the system or to version control rather
// than to the user. The finders that look for things to remove leave such content out or label
// it. A zone is decided from folder names alone, the outermost zoned folder winning.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/tree.h"
#include "core/os/path_style.h"

namespace kv {

enum class Zone : uint8_t { None = 0, Dev = 1, Program = 2, Git = 3 };

// The catalogue key of a zone's label; "" for none.
std::string_view zone_label_key(Zone z);

// Lower-cased names of every child of the judged folder's parent; asked at most once per call
// and only when a rule that looks at siblings is reached.
using SiblingNames = std::function<const std::vector<std::string>&()>;

// The zone of one folder judged by itself. `name` and `parent` are lower-cased; `parent` is
// the parent form of the parent folder's name (see parent_form). `grandparent` is the parent
// form one level higher ("" when unknown); only the Linux rules use it. The style decides
// which platform's folders count as installed programs and tool caches.
Zone zone_of_folder(std::string_view name, std::string_view parent, const SiblingNames& siblings,
                    std::string_view grandparent = {}, const PathStyle& style = kNativeStyle);

// The form in which a folder's lower-cased name is judged as a parent: the last non-empty part
// of it split at the separator, or the whole name when that is a drive root ("c:", "c:\" on
// Windows; "/" on Linux).
std::string parent_form(std::string_view lower_name, const PathStyle& style = kNativeStyle);

// One zone byte per node of the tree: the subtree below `start` is filled in, everything else
// (the start's ancestors included) stays 0; a start at or beyond the node count gives zeros.
// The caller holds the index lock.
std::vector<uint8_t> zones_of_subtree(const Tree& tree, NodeId start,
                                      const PathStyle& style = kNativeStyle);

// The zone that the folders from the root down to `start` give it, the outermost winning (the
// byte zones_of_subtree puts at the start).
Zone zone_at(const Tree& tree, NodeId start, const PathStyle& style = kNativeStyle);

// The zone of a folder judged by its own name, its parent's and its siblings' (what
// zones_of_subtree keeps for a folder whose parent was entered and has no zone), for a walk that
// judges folders as it meets them. A folder's children stand side by side and share the parent's
// lowered name, which is kept for the next call. One per thread.
class FolderZones {
 public:
  explicit FolderZones(const Tree& tree, const PathStyle& style = kNativeStyle);
  FolderZones(const FolderZones&) = delete;
  FolderZones& operator=(const FolderZones&) = delete;
  // `id`: a live folder that has a parent.
  Zone of(NodeId id);

 private:
  void lower_into(NodeId id, std::string& out) const;
  std::string grand_form(NodeId parent) const;

  const Tree& tree_;
  PathStyle style_;
  std::string grand_of_root_;
  std::string parent_lower_, child_lower_, pform_;
  NodeId pform_of_ = kNoNode;
  std::optional<std::vector<std::string>> sib_;
  SiblingNames siblings_;
};

}  // namespace kv
