#include "core/advice/zones.h"

#include <algorithm>
#include <array>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "core/index/categories.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"

namespace kv {

namespace {

bool windows_rules(const PathStyle& style) { return style.sep == '\\'; }

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool is_drive_root_form(std::string_view s, const PathStyle& style) {
  if (!windows_rules(style)) return s == "/";
  return (s.size() == 2 && s[1] == ':') || (s.size() == 3 && s[1] == ':' && s[2] == '\\');
}

bool is_sep(char c, const PathStyle& style) {
  return c == style.sep || (style.slash_is_sep && c == '/');
}

std::vector<std::string_view> split_parts(std::string_view s, const PathStyle& style) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i], style)) ++i;
    size_t j = i;
    while (j < s.size() && !is_sep(s[j], style)) ++j;
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j;
  }
  return parts;
}

bool has_all(const SiblingNames& siblings, std::initializer_list<std::string_view> want) {
  const std::vector<std::string>& sib = siblings();
  for (std::string_view w : want)
    if (std::find(sib.begin(), sib.end(), w) == sib.end()) return false;
  return true;
}

constexpr std::array<std::string_view, 7> kPackageStores = {
    ".m2", ".nuget", ".cargo", ".rustup", ".pnpm-store", "packagecache", "site-packages"};
constexpr std::array<std::string_view, 3> kWindowsSystem = {"program files", "program files (x86)",
                                                            "windows"};
constexpr std::array<std::string_view, 10> kLinuxSystem = {"usr",  "opt", "etc",   "boot", "bin",
                                                           "sbin", "lib", "lib64", "snap", "nix"};
constexpr std::array<std::string_view, 6> kLinuxUserCaches = {"pip",  "uv",       "pnpm",
                                                              "yarn", "go-build", "unity3d"};

std::optional<Zone> system_rule(std::string_view name, std::string_view parent,
                                const PathStyle& style) {
  if (windows_rules(style)) {
    if (is_drive_root_form(parent, style) && one_of(name, kWindowsSystem)) return Zone::Program;
  } else {
    if (parent == "/" && one_of(name, kLinuxSystem)) return Zone::Program;
    if (parent == "var" && name == "lib") return Zone::Program;
    if (name == "flatpak" && (parent == "share" || parent == "lib")) return Zone::Program;
  }
  if (parent == "programdata" && name == "package cache") return Zone::Program;
  return std::nullopt;
}

// Caches that the tools keep in the user's profile, which sit differently on each platform.
bool user_cache_rule(std::string_view name, std::string_view parent, std::string_view grandparent,
                     const PathStyle& style) {
  if (windows_rules(style)) {
    if (name == "cache" && (parent == "uv" || parent == "pip" || parent == "unity")) return true;
    if (parent == "local" && (name == "pnpm" || name == "npm-cache")) return true;
    return parent == "roaming" && name == "npm-cache";
  }
  if (parent == ".cache" && one_of(name, kLinuxUserCaches)) return true;
  if (name == ".npm") return true;
  if (parent == "share" && name == "pnpm") return true;
  return name == "mod" && parent == "pkg" && grandparent == "go";
}

}  // namespace

std::string_view zone_label_key(Zone z) {
  switch (z) {
    case Zone::Dev:
      return "zone.dev";
    case Zone::Program:
      return "zone.program";
    case Zone::Git:
      return "zone.git";
    default:
      return "";
  }
}

Zone zone_of_folder(std::string_view name, std::string_view parent, const SiblingNames& siblings,
                    std::string_view grandparent, const PathStyle& style) {
  if (name == ".git") return Zone::Git;
  if (auto z = system_rule(name, parent, style)) return *z;
  if (is_build_cache_folder_name(name) || one_of(name, kPackageStores)) return Zone::Dev;
  if (user_cache_rule(name, parent, grandparent, style)) return Zone::Dev;
  if (name == "obj" || name == "temp" || name == "logs" || name == "library")
    return has_all(siblings, {"assets", "projectsettings"}) ? Zone::Dev : Zone::None;
  if (name == "target") return has_all(siblings, {"cargo.toml"}) ? Zone::Dev : Zone::None;
  if (name == ".godot") return has_all(siblings, {"project.godot"}) ? Zone::Dev : Zone::None;
  return Zone::None;
}

std::string parent_form(std::string_view lower_name, const PathStyle& style) {
  if (is_drive_root_form(lower_name, style)) return std::string(lower_name);
  std::vector<std::string_view> parts = split_parts(lower_name, style);
  return parts.empty() ? std::string(lower_name) : std::string(parts.back());
}

namespace {

const std::vector<std::string>& no_siblings() {
  static const std::vector<std::string>* empty = new std::vector<std::string>();
  return *empty;
}

// The zone that the scan root's own path gives, judged part by part without sibling facts.
Zone zone_of_root_path(const std::string& lower_root, const PathStyle& style,
                       std::string& grand_of_root) {
  std::vector<std::string_view> parts = split_parts(lower_root, style);
  std::string first;
  if (windows_rules(style) && lower_root.size() >= 2 && lower_root[1] == ':' && !parts.empty()) {
    first = lower_root.substr(0, 2);
    parts[0] = first;
  }
  // On Linux every path hangs below "/", which the system-folder rules name as the parent.
  std::string_view prev = windows_rules(style) ? std::string_view() : std::string_view("/");
  std::string_view before_prev;
  const SiblingNames none = []() -> const std::vector<std::string>& { return no_siblings(); };
  Zone found = Zone::None;
  for (std::string_view part : parts) {
    if (found == Zone::None) found = zone_of_folder(part, prev, none, before_prev, style);
    before_prev = prev;
    prev = part;
  }
  grand_of_root = std::string(before_prev);
  return found;
}

}  // namespace

FolderZones::FolderZones(const Tree& tree, const PathStyle& style) : tree_(tree), style_(style) {
  if (tree.empty()) return;
  zone_of_root_path(lower_name(tree, 0), style, grand_of_root_);
  // Made once: a function object per folder would cost an allocation each.
  siblings_ = [this]() -> const std::vector<std::string>& {
    if (!sib_) sib_ = child_names_lower(tree_, pform_of_);
    return *sib_;
  };
}

// Names are lowered into reused buffers, as almost all are ASCII.
void FolderZones::lower_into(NodeId id, std::string& out) const {
  const std::string_view bytes = tree_.name_bytes(id);
  bool ascii = true;
  for (unsigned char ch : bytes)
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii)
    lower_ascii_into(bytes, out);
  else
    out = lower_name(tree_, id);
}

// The parent form one level above a node's parent, asked only by a rule that needs it.
std::string FolderZones::grand_form(NodeId parent) const {
  NodeId up = tree_.node(parent).parent;
  if (up == kNoNode) return grand_of_root_;
  return parent_form(lower_name(tree_, up), style_);
}

Zone FolderZones::of(NodeId id) {
  const NodeId cur = tree_.node(id).parent;
  if (pform_of_ != cur) {
    pform_of_ = cur;
    sib_.reset();
    lower_into(cur, parent_lower_);
    // Only the root's name is a path; any other name is its own last part.
    const bool one_part = cur != 0 && parent_lower_.find(style_.sep) == std::string::npos &&
                          parent_lower_.find('/') == std::string::npos;
    pform_ = one_part ? parent_lower_ : parent_form(parent_lower_, style_);
  }
  lower_into(id, child_lower_);
  const std::string gp = child_lower_ == "mod" ? grand_form(cur) : std::string();
  return zone_of_folder(child_lower_, pform_, siblings_, gp, style_);
}

Zone zone_at(const Tree& tree, NodeId start, const PathStyle& style) {
  if (start >= tree.node_count()) return Zone::None;
  std::string grand_of_root;
  Zone zone = zone_of_root_path(lower_name(tree, 0), style, grand_of_root);
  // Each folder below the root by its own judgement, the outermost zone winning.
  FolderZones zones(tree, style);
  const std::vector<NodeId> chain = chain_from_root(tree, start);
  for (size_t i = 1; i < chain.size() && zone == Zone::None; ++i) zone = zones.of(chain[i]);
  return zone;
}

std::vector<uint8_t> zones_of_subtree(const Tree& tree, NodeId start, const PathStyle& style) {
  std::vector<uint8_t> table(tree.node_count(), 0);
  if (start >= tree.node_count()) return table;
  table[start] = static_cast<uint8_t>(zone_at(tree, start, style));

  // Two passes over the node array in id order, which meets every parent before its children.
  // The first judges every folder by its own name, its parent's and its siblings', in parts side
  // by side (a folder's children stand side by side and share the parent's lowered name). The
  // second, serial and cheap, keeps the judgement only where the parent was entered and had no
  // zone of its own, and hands the parent's zone down otherwise; a node reads only its parent's
  // state.
  const Node& first = tree.node(start);
  const size_t from = first.first_child == kNoNode ? tree.node_count() : first.first_child;
  const size_t n = tree.node_count();
  auto judge = [&](size_t lo, size_t hi) {
    FolderZones zones(tree, style);
    for (size_t i = lo; i < hi; ++i) {
      const Node& c = tree.nodes[i];
      const NodeId cur = c.parent;
      if (cur == kNoNode || cur < start || !c.is_live() || !c.is_dir()) continue;
      table[i] = static_cast<uint8_t>(zones.of(static_cast<NodeId>(i)));
    }
  };
  constexpr size_t kPart = size_t{1} << 15;
  if (n - from <= kPart) {
    judge(from, n);
  } else {
    // Isolated, so that a caller holding the index lock never picks up, while it waits here,
    // another task that would take the lock too.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(from, n, kPart),
                        [&](const tbb::blocked_range<size_t>& r) { judge(r.begin(), r.end()); });
    });
  }
  std::vector<uint8_t> entered(n, 0);
  auto enterable = [](const Node& n) { return n.is_live() && n.is_dir() && !n.is_reparse(); };
  entered[start] = enterable(tree.node(start)) ? 1 : 0;
  for (size_t i = from; i < n; ++i) {
    const Node& c = tree.nodes[i];
    const NodeId cur = c.parent;
    if (cur == kNoNode || cur < start || !entered[cur] || !c.is_live()) {
      table[i] = 0;
      continue;
    }
    if (table[cur] != 0) table[i] = table[cur];
    if (enterable(c)) entered[i] = 1;
  }
  return table;
}

}  // namespace kv
