/*
 * Finds the folders and files that a rule set names in a scanned tree and groups them by rule.
 * match_rules compiles the rules into tables of bit masks, then a Run walks the tree with frames
 * that carry down what a subtree needs from its ancestors. One run expands the first levels; in a
 * large tree each remaining subtree gets its own run, and the groups are merged. A NodeSkip
 * predicate, built from keep marks and antivirus folders, hides nodes from the walk.
 * SkippedLeftOut applies such a predicate to groups already found, in resumable steps, instead of
 * walking again.
 */
#include "core/advice/matcher.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "core/os/volumes.h"
#include "core/remove/protect.h"

namespace kv {
namespace {

// In seconds, the unit that `now` and the nodes' mtime are compared in.
constexpr uint64_t kDay = 86'400;

// What a run derives from the rules once: per kind the rule indexes, and per name the bits of
// the rules that name it, so that a child costs one look-up per table instead of a scan of
// every rule's lists.
struct Compiled {
  // A rule's position in its list is its bit number in the masks below, and the two kinds count
  // separately. If rules 0 and 2 are folder rules and rule 1 is a file rule, rule 2 has bit 1 in
  // the folder masks and rule 1 has bit 0 in the file masks.
  std::vector<uint32_t> dir_rules, file_rules;
  std::vector<std::vector<PathPattern>> patterns;            // by rule index
  std::vector<std::vector<std::string>> under;               // by rule index, %NAME% resolved
  std::unordered_map<std::string, uint64_t> dir_by_name;     // dir rules naming a folder
  std::unordered_map<std::string, uint64_t> dir_by_last;     // dir rules whose pattern ends so
  uint64_t dir_any_last = 0;                                 // ... or ends in "*"
  std::unordered_map<std::string, uint64_t> nested_by_name;  // not_nested dir rules
  std::unordered_map<std::string, uint64_t> file_by_ext;     // file rules by extension
  std::unordered_map<std::string, uint64_t> under_by_name;   // file rules by `under` name
  uint64_t file_globbing = 0;                                // file rules with globs
};

// A name missing from the table gives 0, meaning that no rule mentions it.
uint64_t bits_of(const std::unordered_map<std::string, uint64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

Compiled compile(const RuleSet& set, const PatternEnv& env) {
  Compiled c;
  const auto& rules = set.rules;
  c.patterns.resize(rules.size());
  c.under.resize(rules.size());
  for (uint32_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    c.patterns[i] = compile_path_patterns(r.paths, set.style, env);
    if (r.kind == RuleKind::Dir) {
      // match_rules refuses more than 64 rules of a kind before it compiles, so no two rules share
      // a bit; the mask with 63 only keeps the shift defined.
      const uint64_t bit = uint64_t{1} << (c.dir_rules.size() & 63);
      c.dir_rules.push_back(i);
      for (const auto& n : r.names) {
        c.dir_by_name[n] |= bit;
        if (r.not_nested) c.nested_by_name[n] |= bit;
      }
      for (const auto& p : c.patterns[i]) {
        // The last piece of a pattern is a cheap screen: a folder's path is built and compared in
        // full only when its own name passes. A pattern that ends in "*" makes its rule a
        // candidate for every folder.
        std::string_view last = pattern_last_name(p, set.style);
        if (last == "*")
          c.dir_any_last |= bit;
        else
          c.dir_by_last[std::string(last)] |= bit;
      }
    } else {
      const uint64_t bit = uint64_t{1} << (c.file_rules.size() & 63);
      c.file_rules.push_back(i);
      for (const auto& e : r.exts) c.file_by_ext[e] |= bit;
      // A glob that ends in a literal extension can only match names with that extension, so
      // it is screened like `exts`; the others are tried on every file.
      for (const auto& g : r.globs) {
        // "*.log" is filed under "log" and "*.tar.gz" under "gz", but "core.*" has a wildcard
        // after its last dot and goes to the rules tried on every file, as does a glob without a
        // dot.
        const size_t dot = g.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : g.substr(dot + 1);
        if (dot != std::string::npos && ext.find_first_of("*?") == std::string::npos)
          c.file_by_ext[ext] |= bit;
        else
          c.file_globbing |= bit;
      }
      c.under[i] = resolve_under_names(r.under, set.style, env);
      // These use the file rules' bits, so the mask gathered on the way down can be tested
      // directly with a file rule's own bit.
      for (const auto& u : c.under[i]) c.under_by_name[u] |= bit;
    }
  }
  return c;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The last piece of the root's path and the one before it, lower-cased: a drive root "C:\"
// gives "c:" and "", "/" gives "" and "".
std::pair<std::string, std::string> root_names(const Tree& tree, const PathStyle& style) {
  std::string p = lower_text(tree.name_bytes(0));
  if (style.slash_is_sep) std::replace(p.begin(), p.end(), '/', style.sep);
  while (!p.empty() && p.back() == style.sep) p.pop_back();
  // "D:\Data\Old" gives "old" and "data"; "/data" gives "data" and "", because nothing is left
  // before its only separator.
  size_t s = p.rfind(style.sep);
  std::string last = s == std::string::npos ? p : p.substr(s + 1);
  std::string before;
  if (s != std::string::npos) {
    std::string head = p.substr(0, s);
    while (!head.empty() && head.back() == style.sep) head.pop_back();
    size_t s2 = head.rfind(style.sep);
    before = s2 == std::string::npos ? head : head.substr(s2 + 1);
  }
  return {last, before};
}

// Groups in rule order made into a result: empty ones dropped, the rest largest total first,
// ties in rule order.
std::vector<RuleGroup> without_empty_groups(std::vector<RuleGroup> groups) {
  std::vector<RuleGroup> out;
  for (RuleGroup& g : groups)
    if (!g.ids.empty()) out.push_back(std::move(g));
  std::stable_sort(out.begin(), out.end(),
                   [](const RuleGroup& a, const RuleGroup& b) { return a.total > b.total; });
  return out;
}

// One folder still to be visited, with what its ancestors decided. under_mask holds the file rules
// whose `under` name was passed on the way, and nested_mask the not_nested folder rules whose name
// was passed. In flags, bit 1 rules out matches altogether and bit 2 lets only rules with
// allow_site_packages match.
struct Frame {
  uint64_t under_mask = 0;
  NodeId folder = 0;
  uint8_t flags = 0;
  uint64_t nested_mask = 0;
};

// One walker with its own finds and scratch buffers, so a Run must stay on one thread at a time.
// The tree, the rules, the compiled tables and the predicate are held by reference and must
// outlive it.
class Run {
 public:
  Run(const Tree& t, const RuleSet& set, const Compiled& c, uint64_t now, const NodeSkip& skip)
      : t_(t), set_(set), rules_(set.rules), c_(c), now_(now), skip_(skip) {
    // One group per rule, empty or not, so a rule's index is also its group's index. Merging
    // relies on this.
    groups_.resize(rules_.size());
    for (uint32_t i = 0; i < rules_.size(); ++i) groups_[i].rule = i;
    auto [last, before] = root_names(t, set.style);
    root_name_ = std::move(last);
    root_parent_name_ = std::move(before);
  }

  // The flags come from the whole path, because a walk may start deep inside an installed program;
  // further down they are mostly updated name by name.
  Frame start_frame(NodeId start) const {
    return Frame{0, start,
                 remove::install_flags_of_path(full_path(t_, start, set_.style), set_.style), 0};
  }

  // Walks the subtrees of the given frames to the end.
  void walk(std::vector<Frame> stack) {
    // The explicit stack keeps very deep trees off the call stack. step may push the subfolders of
    // the folder it was given.
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      step(f, stack);
    }
  }

  // Visits folders breadth first until `want` subtrees wait, and hands them back: each can then
  // be walked on its own, since a frame carries everything its subtree needs from above.
  std::vector<Frame> expand(Frame first, size_t want, size_t max_steps) {
    std::vector<Frame> next{first}, out;
    size_t steps = 0;
    // The limits are tested between levels, so a level is always finished. A start with 40
    // subfolders of 10 each goes from 1 to 40 to 400 frames and stops there for a want of 256.
    // max_steps ends the expansion of a long, narrow chain.
    while (!next.empty() && next.size() < want && steps < max_steps) {
      std::vector<Frame> level;
      for (const Frame& f : next) {
        ++steps;
        step(f, level);
      }
      next = std::move(level);
    }
    // The folders returned have not been visited yet, while the finds from the levels above them
    // are already in this run's groups. Dropping either half would lose matches.
    return next;
  }

  // Moves this run's finds into `into`, rule by rule.
  void merge_into(Run& into) {
    // The ids are only appended, so their order depends on the parts until finish sorts them.
    for (size_t i = 0; i < groups_.size(); ++i) {
      auto& dst = into.groups_[i];
      dst.ids.insert(dst.ids.end(), groups_[i].ids.begin(), groups_[i].ids.end());
      dst.total += groups_[i].total;
      dst.alloc += groups_[i].alloc;
    }
  }

  void step(const Frame& f, std::vector<Frame>& stack) {
    // visit tests only the children, so this is where a start folder that is dead, refused or not
    // a folder ends the walk.
    const Node& fn = t_.node(f.folder);
    if (!fn.is_live() || refused(f.folder) || !fn.is_dir()) return;
    visit(f, stack);
  }

  std::vector<RuleGroup> finish() {
    // Ties go by id, so that a run which leaves nodes out lists the rest in the order a run
    // without them gave, whichever thread found them: the narrowed groups of a mark change then
    // equal a fresh run.
    for (RuleGroup& g : groups_)
      std::sort(g.ids.begin(), g.ids.end(), [&](NodeId a, NodeId b) {
        // Sizes 5, 9 and 5 at ids 3, 7 and 1 come out as 7, 1, 3.
        const uint64_t sa = t_.node(a).size, sb = t_.node(b).size;
        return sa != sb ? sa > sb : a < b;
      });
    // The groups are moved out, so finish can be called only once per run.
    return without_empty_groups(std::move(groups_));
  }

 private:
  bool refused(NodeId id) const { return skip_ && skip_(id); }

  // Node 0 is named by a whole path, so the last piece worked out in the constructor stands in for
  // its name.
  std::string name_of(NodeId id) {
    if (id == 0) return root_name_;
    return lower_text(t_.name_bytes(id));
  }
  std::string parent_name_of(NodeId id) {
    if (id == 0) return root_parent_name_;
    // A child of the root gets the root's last piece as its parent name, through name_of.
    NodeId p = t_.node(id).parent;
    return p == kNoNode ? std::string() : name_of(p);
  }

  void visit(const Frame& f, std::vector<Frame>& stack) {
    const Node& fn = t_.node(f.folder);
    if (fn.first_child == kNoNode || fn.child_count == 0) return;
    const std::string fname = name_of(f.folder);
    const std::string fparent = parent_name_of(f.folder);
    // sibling and folder_path answer from caches that belong to one folder. They must be reset
    // before the first child is looked at, or the answers of the folder visited before would be
    // used.
    name_set_ready_ = false;
    current_folder_ = f.folder;
    folder_path_.reset();
    for (uint32_t j = 0; j < fn.child_count; ++j) {
      const NodeId id = fn.first_child + j;
      const Node& n = t_.node(id);
      // A refused child is passed over together with its whole subtree, since no frame is pushed
      // for it.
      if (!n.is_live() || refused(id)) continue;
      if (n.is_dir()) {
        lower_text_into(t_.name_bytes(id), cname_);
        dir_step(f, fname, fparent, id, cname_, stack);
      } else {
        file_step(f, id);
      }
    }
  }

  // The lower-cased names of every live entry of the folder, refused ones too: they are evidence.
  bool sibling(const std::string& name) {
    // Built only when a rule asks, as most of the cost is lower-casing each name. It is then
    // shared by all children of the folder.
    if (!name_set_ready_) {
      name_set_.clear();
      const Node& fn = t_.node(current_folder_);
      std::string s;
      for (uint32_t j = 0; j < fn.child_count; ++j) {
        const NodeId id = fn.first_child + j;
        if (!t_.node(id).is_live()) continue;
        lower_text_into(t_.name_bytes(id), s);
        name_set_.insert(s);
      }
      name_set_ready_ = true;
    }
    return name_set_.count(name) != 0;
  }

  const std::string& folder_path(NodeId folder) {
    // The cache is not keyed by its argument, so the argument must be the folder being visited.
    if (!folder_path_) folder_path_ = lower_text(full_path(t_, folder, set_.style));
    return *folder_path_;
  }

  std::string child_path(NodeId folder, const std::string& cname) {
    std::string p = folder_path(folder);
    // A root such as "C:\" already ends in a separator, and a doubled one would keep patterns from
    // matching.
    if (p.empty() || p.back() != set_.style.sep) p += set_.style.sep;
    p += cname;
    return p;
  }

  // Looks at direct entries only, files as well as folders, and counts refused ones as evidence
  // too. The wanted names must be in lower case, since they are compared with lower-cased names.
  bool has_child_named(NodeId c, const std::vector<std::string>& wanted) {
    const Node& n = t_.node(c);
    if (n.first_child == kNoNode) return false;
    std::string s;
    for (uint32_t j = 0; j < n.child_count; ++j) {
      const NodeId id = n.first_child + j;
      if (!t_.node(id).is_live()) continue;
      lower_text_into(t_.name_bytes(id), s);
      if (contains(wanted, s)) return true;
    }
    return false;
  }

  uint8_t child_flags(const Frame& f, const std::string& fparent, const std::string& fname,
                      NodeId c, const std::string& cname) {
    // Flags only accumulate on the way down: what holds for a folder holds for everything in it.
    uint8_t flags = f.flags | remove::install_flags_of_component(fparent, fname, cname);
    // The few layouts that only the whole path tells apart (Debian's Python packages, nvm's
    // node versions, the system-wide node_modules) are rare names: only they pay for a path.
    if (!set_.style.fold_case && (cname == "dist-packages" || cname == "node_modules" ||
                                  (fname == "node" && cname.size() >= 2 && cname[0] == 'v' &&
                                   cname[1] >= '0' && cname[1] <= '9')))
      flags |= remove::install_flags_of_path(full_path(t_, c, set_.style), set_.style);
    return flags;
  }

  // Tries the folder rules in rule order, and the first that fits takes the folder. A taken folder
  // is not entered, so nothing below it is reported a second time by another rule.
  void dir_step(const Frame& f, const std::string& fname, const std::string& fparent, NodeId c,
                const std::string& cname, std::vector<Frame>& stack) {
    const uint8_t flags = child_flags(f, fparent, fname, c, cname);
    const uint64_t by_name = bits_of(c_.dir_by_name, cname);
    const uint64_t by_place = bits_of(c_.dir_by_last, cname) | c_.dir_any_last;
    // A not_nested rule is dropped once a folder with one of its names lies above. This matters
    // where the outer folder was not taken, say because its siblings were missing: the inner one
    // of the same name is then left alone too.
    const uint64_t candidates = (by_name | by_place) & ~f.nested_mask;
    if (candidates && !(flags & 1)) {
      std::optional<std::string> cpath;
      for (size_t k = 0; k < c_.dir_rules.size(); ++k) {
        const uint64_t bit = uint64_t{1} << k;
        if (!(candidates & bit)) continue;
        const uint32_t ri = c_.dir_rules[k];
        const Rule& r = rules_[ri];
        if ((flags & 2) && !r.allow_site_packages) continue;
        bool hit = (by_name & bit) != 0;
        // A name listed by the rule is enough by itself; the path patterns are an alternative to
        // it. The path is built at most once per folder, however many rules ask for it.
        if (!hit) {
          if (!cpath) cpath = child_path(f.folder, cname);
          for (const auto& p : c_.patterns[ri])
            if (path_pattern_matches(*cpath, p, set_.style)) {
              hit = true;
              break;
            }
        }
        // Failing conditions end only this rule's try; a later candidate may still take the
        // folder.
        if (!hit || !conditions_hold(r, c, cname)) continue;
        take(r, ri, c);
        return;
      }
    }
    // Nothing below an installed program's folder can match, and a link is never entered.
    if ((flags & 1) || t_.node(c).is_reparse()) return;
    // The child's own name is added here, so files directly inside it already count as being under
    // it.
    stack.push_back(Frame{f.under_mask | bits_of(c_.under_by_name, cname), c, flags,
                          f.nested_mask | bits_of(c_.nested_by_name, cname)});
  }

  // All tests must pass: each of `siblings`, one of `siblings_any`, the guards, and one of
  // `children`. A guard binds only the names it lists: one for "build" with "makefile" asks a
  // folder called "build" for that neighbour and lets "dist" through. Empty lists ask for nothing.
  bool conditions_hold(const Rule& r, NodeId c, const std::string& cname) {
    for (const auto& s : r.siblings)
      if (!sibling(s)) return false;
    if (!r.siblings_any.empty() && std::none_of(r.siblings_any.begin(), r.siblings_any.end(),
                                                [&](const std::string& s) { return sibling(s); }))
      return false;
    for (const RuleGuard& g : r.guards)
      if (contains(g.names, cname) &&
          std::none_of(g.siblings_any.begin(), g.siblings_any.end(),
                       [&](const std::string& s) { return sibling(s); }))
        return false;
    if (!r.children.empty() && !has_child_named(c, r.children)) return false;
    return true;
  }

  // The age is added to the mtime rather than taken off `now`, so a time in the future cannot wrap
  // and simply counts as too young. With 7 days, an mtime of 1,000,000 is old enough from
  // 1,604,800 on.
  bool old_enough(const Rule& r, const Node& n) const {
    return r.min_age_days == 0 ||
           now_ >= static_cast<uint64_t>(n.mtime) + uint64_t{r.min_age_days} * kDay;
  }

  void take(const Rule& r, uint32_t ri, NodeId c) {
    RuleGroup& g = groups_[ri];
    // Without `contents` the folder is taken whole, and neither min_size nor min_age_days is
    // looked at.
    if (!r.contents) {
      g.ids.push_back(c);
      g.total += t_.node(c).size;
      g.alloc += t_.node(c).alloc;
      return;
    }
    const Node& cn = t_.node(c);
    if (cn.first_child == kNoNode) return;
    std::string s;
    for (uint32_t j = 0; j < cn.child_count; ++j) {
      const NodeId e = cn.first_child + j;
      const Node& en = t_.node(e);
      // With `contents` the folder itself stays and its direct entries are taken, files and
      // folders alike. Size and age are judged entry by entry, and a refused entry stays out.
      if (!en.is_live() || refused(e) || en.size < r.min_size || !old_enough(r, en)) continue;
      if (r.skip_links && en.is_reparse()) continue;
      if (!r.skip_names.empty()) {
        lower_text_into(t_.name_bytes(e), s);
        if (std::any_of(r.skip_names.begin(), r.skip_names.end(),
                        [&](const std::string& gl) { return glob_matches(gl, s); }))
          continue;
      }
      g.ids.push_back(e);
      g.total += en.size;
      g.alloc += en.alloc;
    }
  }

  // The first file rule that passes every test takes the file, so a file is never counted in two
  // groups.
  void file_step(const Frame& f, NodeId x) {
    // Folders with this bit are not pushed by dir_step, so it can be set here only for the folder
    // the walk started in.
    if (f.flags & 1) return;
    // Most files are ruled out by their extension alone, before their name is lower-cased.
    const std::string_view raw = t_.name_bytes(x);
    // "a.LOG" gives "log", ".profile" gives "profile", and a name without a dot gives an empty
    // extension.
    const size_t dot = raw.rfind('.');
    if (dot == std::string_view::npos)
      ext_.clear();
    else
      lower_text_into(raw.substr(dot + 1), ext_);
    const uint64_t candidates = bits_of(c_.file_by_ext, ext_) | c_.file_globbing;
    if (!candidates) return;
    std::string xname;
    lower_text_into(raw, xname);
    const size_t ldot = xname.rfind('.');
    const std::string ext = ldot == std::string::npos ? std::string() : xname.substr(ldot + 1);
    const Node& xn = t_.node(x);
    for (size_t k = 0; k < c_.file_rules.size(); ++k) {
      const uint64_t bit = uint64_t{1} << k;
      if (!(candidates & bit)) continue;
      const uint32_t ri = c_.file_rules[k];
      const Rule& r = rules_[ri];
      // The masks only say that some extension or glob might fit, so the rule's own lists are
      // checked again here. "*.log" files its rule under "log", yet "debug*.log" does so too and
      // must not take "app.log".
      bool hit = contains(r.exts, ext) ||
                 std::any_of(r.globs.begin(), r.globs.end(),
                             [&](const std::string& g) { return glob_matches(g, xname); });
      if (!hit || xn.size < r.min_size) continue;
      if ((f.flags & 2) && !r.allow_site_packages) continue;
      // The bit is set if any folder entered on the way down carries one of the rule's `under`
      // names, at whatever depth.
      if (!r.under.empty() && !(f.under_mask & bit)) continue;
      // For file rules the patterns are compared with the path of the containing folder, not of
      // the file, and they narrow the match by name instead of replacing it.
      if (!c_.patterns[ri].empty()) {
        const std::string& fp = folder_path(f.folder);
        if (std::none_of(c_.patterns[ri].begin(), c_.patterns[ri].end(), [&](const PathPattern& p) {
              return path_pattern_matches(fp, p, set_.style);
            }))
          continue;
      }
      if (!old_enough(r, xn)) continue;
      groups_[ri].ids.push_back(x);
      groups_[ri].total += xn.size;
      groups_[ri].alloc += xn.alloc;
      return;
    }
  }

  const Tree& t_;
  const RuleSet& set_;
  const std::vector<Rule>& rules_;
  const Compiled& c_;
  uint64_t now_;
  const NodeSkip& skip_;
  std::vector<RuleGroup> groups_;
  std::string root_name_, root_parent_name_;
  // Per visited folder: its entries' name set (built on first need) and its path; scratch names.
  std::string cname_, ext_;
  std::unordered_set<std::string> name_set_;
  bool name_set_ready_ = false;
  NodeId current_folder_ = 0;
  std::optional<std::string> folder_path_;
};

// The character after the base must be a separator, so "/opt/eset2" is not inside "/opt/eset". A
// base that ends in a separator itself, such as "/", needs no such check.
bool at_or_inside(std::string_view p, std::string_view base, char sep) {
  if (p.size() < base.size() || p.substr(0, base.size()) != base) return false;
  return p.size() == base.size() || p[base.size()] == sep || base.ends_with(sep);
}

// Written in lower case and without a drive, so that av_folders_for can put a drive or a mount
// point in front.
const char* const kAvWindows[] = {"\\programdata\\sentinel",
                                  "\\programdata\\kaspersky lab",
                                  "\\programdata\\microsoft\\windows defender",
                                  "\\program files\\sentinelone",
                                  "\\programdata\\avast software",
                                  "\\programdata\\eset"};
const char* const kAvLinux[] = {"/opt/sophos-av",     "/opt/eset",        "/opt/kaspersky",
                                "/var/opt/kaspersky", "/opt/sentinelone", "/opt/CrowdStrike",
                                "/var/lib/clamav"};

}  // namespace

std::expected<std::vector<RuleGroup>, std::string> match_rules(const Tree& tree, NodeId start,
                                                               const RuleSet& rules, uint64_t now,
                                                               const NodeSkip& skip,
                                                               const PatternEnv& env,
                                                               size_t parallel_from) {
  size_t dirs = 0, files = 0;
  for (const Rule& r : rules.rules) (r.kind == RuleKind::Dir ? dirs : files)++;
  // The masks have 64 bits for each kind; a 65th rule would share a bit with the first.
  if (dirs > 64 || files > 64)
    return std::unexpected("the rule list holds more than 64 folder or file rules");
  // An empty tree or a start id past its end is no error and gives no groups.
  if (tree.empty() || start >= tree.node_count()) return std::vector<RuleGroup>{};
  const Compiled c = compile(rules, env);
  Run run(tree, rules, c, now, skip);
  // The subtrees below the first levels are independent, so large trees are walked in parallel;
  // the groups come out the same, their ids sorted by size at the end.
  std::vector<Frame> parts = run.expand(run.start_frame(start), 256, 4096);
  // A small tree, or one with fewer than two waiting subtrees, is finished by the same run without
  // the cost of more runs.
  if (tree.node_count() < parallel_from || parts.size() < 2) {
    run.walk(std::move(parts));
    return run.finish();
  }
  std::vector<std::unique_ptr<Run>> runs(parts.size());
  // Each task writes only its own slot of `runs`, so no lock is needed. The skip predicate is
  // called from several threads at once and must allow that; the tree must not change meanwhile.
  tbb::parallel_for(size_t{0}, parts.size(), [&](size_t i) {
    runs[i] = std::make_unique<Run>(tree, rules, c, now, skip);
    runs[i]->walk({parts[i]});
  });
  for (auto& r : runs) r->merge_into(run);
  return run.finish();
}

SkippedLeftOut::SkippedLeftOut(const std::vector<RuleGroup>& unskipped, NodeSkip skip)
    : all_(unskipped), skip_(std::move(skip)) {
  order_.resize(all_.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // The groups arrive sorted by total. They are put back in rule order because
  // without_empty_groups breaks ties by position, and so the result is ordered like that of a
  // fresh run.
  std::sort(order_.begin(), order_.end(),
            [&](size_t a, size_t b) { return all_[a].rule < all_[b].rule; });
  kept_.resize(all_.size());
  for (size_t i = 0; i < order_.size(); ++i) kept_[i].rule = all_[order_[i]].rule;
}

// A fresh walk would not enter a refused folder, so an item with one anywhere above it must go
// too. The search climbs the parents up to the root.
bool SkippedLeftOut::inside_refused(const Tree& tree, NodeId folder) {
  // The items of a group mostly share a few folders, so the last folder's answer is kept.
  if (folder == memo_folder_) return memo_refused_;
  bool refused = false;
  for (NodeId p = folder; p != kNoNode && p < tree.node_count(); p = tree.node(p).parent)
    if (skip_(p)) {
      refused = true;
      break;
    }
  memo_folder_ = folder;
  memo_refused_ = refused;
  return refused;
}

// Looks at no more than max_ids items per call, and 0 sets no limit. It returns false while items
// remain; group_ and pos_ hold the place for the next call. Groups of 5 and 3 items with a limit
// of 4 take two calls: 4 items, then 1 and 3.
bool SkippedLeftOut::step(const Tree& tree, size_t max_ids) {
  size_t seen = 0;
  for (; group_ < order_.size(); ++group_, pos_ = 0) {
    // Without a predicate nothing is filtered, and result hands back the groups as they came.
    if (!skip_) return true;
    const RuleGroup& from = all_[order_[group_]];
    RuleGroup& to = kept_[group_];
    for (; pos_ < from.ids.size(); ++pos_) {
      if (max_ids && seen == max_ids) return false;
      ++seen;
      const NodeId id = from.ids[pos_];
      // An id past the end of the tree is dropped before its node is read.
      if (id >= tree.node_count()) continue;
      if (skip_ && (skip_(id) || inside_refused(tree, tree.node(id).parent))) continue;
      const Node& n = tree.node(id);
      to.ids.push_back(id);
      // The totals are added up again from the tree, so they cover just the ids that were kept.
      // The ids keep the order they had in their group.
      to.total += n.size;
      to.alloc += n.alloc;
    }
  }
  return true;
}

// Call this once, after step has returned true: the kept groups are moved out, and before that
// they are incomplete.
std::vector<RuleGroup> SkippedLeftOut::result() {
  if (!skip_) return all_;
  return without_empty_groups(std::move(kept_));
}

std::vector<RuleGroup> leave_out_skipped(const Tree& tree, const std::vector<RuleGroup>& unskipped,
                                         const NodeSkip& skip) {
  SkippedLeftOut left(unskipped, skip);
  left.step(tree, 0);
  return left.result();
}

uint64_t reclaimable_bytes(const std::vector<RuleGroup>& groups, const RuleSet& rules) {
  uint64_t sum = 0;
  // Each group's rule is an index into this rule set, so it must be the one the groups were
  // matched with. Risky groups are not counted.
  for (const RuleGroup& g : groups)
    if (rules.rules[g.rule].risk != Risk::Risky) sum += g.total;
  return sum;
}

std::vector<std::string> av_folders_for(std::string_view root, std::string_view mount_point,
                                        const PathStyle& style) {
  std::vector<std::string> out;
  if (style.slash_is_sep) {
    if (root.size() < 2) return out;
    // A root of "D:\Data" gives "d:\programdata\eset" and the like: only the drive is used. A root
    // shorter than two characters names no drive.
    for (const char* a : kAvWindows) out.push_back(lower_text(root.substr(0, 2)) + a);
    return out;
  }
  for (const char* a : kAvLinux) out.emplace_back(a);
  // The Windows antivirus folders of a mounted Windows volume.
  std::string m(mount_point);
  while (m.size() > 1 && m.back() == '/') m.pop_back();
  // Without a mount point only the fixed Linux folders are returned.
  if (m.empty()) return out;
  for (const char* a : kAvWindows) {
    std::string rel(a);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // "/mnt/win/" gives "/mnt/win/programdata/eset". For "/" the prefix is empty, which avoids a
    // doubled slash.
    out.push_back((m == "/" ? std::string() : m) + rel);
  }
  return out;
}

std::vector<std::string> av_folders_of_root(std::string_view root) {
  std::string mount;
  // If no mount is found, the name stays empty and just the fixed folders remain.
  if (!kNativeStyle.slash_is_sep)
    if (auto m = os::mount_of(root)) mount = m->mount_point;
  return av_folders_for(root, mount, kNativeStyle);
}

AvNodes av_nodes_under_root(const Tree& tree, const std::vector<std::string>& av_folders,
                            const PathStyle& style) {
  AvNodes out;
  if (tree.empty()) return out;
  std::string root = lower_text(tree.name_bytes(0));
  if (style.slash_is_sep) std::replace(root.begin(), root.end(), '/', style.sep);
  while (root.size() > 1 && root.back() == style.sep) root.pop_back();
  for (const std::string& a : av_folders) {
    // This is the case of a scan that starts in an antivirus folder or below it: no single node
    // stands for the folder, so the whole tree is marked and the ids no longer matter.
    if (at_or_inside(root, lower_text(a), style.sep)) {
      out.whole_root = true;
      out.ids.clear();
      return out;
    }
  }
  // Folders that the tree does not hold are passed over.
  for (const std::string& a : av_folders)
    if (auto id = find_by_path(tree, a, style)) out.ids.push_back(*id);
  return out;
}

namespace {

bool has_keep_mark(const Tree& tree) {
  return std::any_of(tree.tag_map.begin(), tree.tag_map.end(),
                     [](const auto& m) { return m.second == kTagKeep; });
}

}  // namespace

// Builds the predicate that hides kept nodes and antivirus folders from the walk. It holds the
// tree by reference, so the tree must outlive it. Keep marks are read at each call, but the ids
// are fixed now, and so is the choice to return no predicate: marks set after that need a new one.
NodeSkip skip_for_rules(const Tree& tree, AvNodes av) {
  if (av.whole_root) return [](NodeId) { return true; };
  // Nothing to leave out: no predicate, so the walk pays nothing per node.
  if (av.ids.empty() && !has_keep_mark(tree)) return {};
  // binary_search below needs the ids in ascending order.
  std::sort(av.ids.begin(), av.ids.end());
  return [&tree, ids = std::move(av.ids)](NodeId id) {
    auto it = tree.tag_map.find(id);
    if (it != tree.tag_map.end() && it->second == kTagKeep) return true;
    return std::binary_search(ids.begin(), ids.end(), id);
  };
}

// The same test for keep marks alone, with the same lifetime rule. An empty predicate means that
// no mark was set when it was made.
NodeSkip skip_kept_only(const Tree& tree) {
  if (!has_keep_mark(tree)) return {};
  return [&tree](NodeId id) {
    auto it = tree.tag_map.find(id);
    return it != tree.tag_map.end() && it->second == kTagKeep;
  };
}

}  // namespace kv
