#include "core/index/search.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/frame/clock.h"
#include "core/index/text_case.h"

namespace kv {

namespace {

std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<std::string> bad_type(const json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + type_name(v) + ", expected " + std::string(expected));
}

std::expected<uint64_t, std::string> read_uint(const json& v, uint64_t max, std::string_view what) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > max)
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " +
                             std::string(what));
    return x;
  }
  if (v.is_number_integer()) {
    // Values built in C++ rather than parsed from text hold non-negative numbers as signed.
    const int64_t x = v.get<int64_t>();
    if (x >= 0 && static_cast<uint64_t>(x) <= max) return static_cast<uint64_t>(x);
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " +
                           std::string(what));
  }
  return bad_type(v, what);
}

std::expected<uint32_t, std::string> read_u32(const json& v) {
  auto r = read_uint(v, UINT32_MAX, "u32");
  if (!r) return std::unexpected(r.error());
  return static_cast<uint32_t>(*r);
}

std::expected<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return bad_type(v, "a boolean");
  return v.get<bool>();
}

std::expected<std::string, std::string> read_string(const json& v) {
  if (!v.is_string()) return bad_type(v, "a string");
  return v.get<std::string>();
}

using FieldReader = std::function<std::expected<void, std::string>(Query&, const json&)>;

struct Field {
  const char* key;
  FieldReader read;
};

template <class T>
std::expected<void, std::string> assign(T& dst, std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  dst = std::move(*r);
  return {};
}

const std::vector<Field>& fields() {
  static const std::vector<Field> f = {
      {"text", [](Query& q, const json& v) { return assign(q.text, read_string(v)); }},
      {"category",
       [](Query& q, const json& v) -> std::expected<void, std::string> {
         if (v.is_null()) {
           q.category.reset();
           return {};
         }
         auto r = read_uint(v, 255, "u8");
         if (!r) return std::unexpected(r.error());
         q.category = static_cast<uint8_t>(*r);
         return {};
       }},
      {"cats",
       [](Query& q, const json& v) -> std::expected<void, std::string> {
         if (!v.is_array()) return bad_type(v, "a sequence");
         q.cats.clear();
         for (const json& e : v) {
           auto r = read_uint(e, 255, "u8");
           if (!r) return std::unexpected(r.error());
           q.cats.push_back(static_cast<uint8_t>(*r));
         }
         return {};
       }},
      {"minSize",
       [](Query& q, const json& v) { return assign(q.min_size, read_uint(v, UINT64_MAX, "u64")); }},
      {"maxSize",
       [](Query& q, const json& v) { return assign(q.max_size, read_uint(v, UINT64_MAX, "u64")); }},
      {"exts",
       [](Query& q, const json& v) -> std::expected<void, std::string> {
         if (!v.is_array()) return bad_type(v, "a sequence");
         q.exts.clear();
         for (const json& e : v) {
           auto r = read_string(e);
           if (!r) return std::unexpected(r.error());
           q.exts.push_back(std::move(*r));
         }
         return {};
       }},
      {"filesOnly", [](Query& q, const json& v) { return assign(q.files_only, read_bool(v)); }},
      {"olderThanDays",
       [](Query& q, const json& v) { return assign(q.older_than_days, read_u32(v)); }},
      {"scope", [](Query& q, const json& v) { return assign(q.scope, read_u32(v)); }},
      {"emptyDirs", [](Query& q, const json& v) { return assign(q.empty_dirs, read_bool(v)); }},
      {"installers", [](Query& q, const json& v) { return assign(q.installers, read_bool(v)); }},
      {"now",
       [](Query& q, const json& v) { return assign(q.now, read_uint(v, UINT64_MAX, "u64")); }},
      {"limit",
       [](Query& q, const json& v) { return assign(q.limit, read_uint(v, UINT64_MAX, "u64")); }},
  };
  return f;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::expected<Query, std::string> query_from_json(const json& v) {
  Query q;
  const auto& fs = fields();
  if (v.is_object()) {
    for (const Field& f : fs) {
      auto it = v.find(f.key);
      if (it == v.end()) continue;
      if (auto r = f.read(q, *it); !r)
        return std::unexpected(r.error() + " at key `" + f.key + "`");
    }
    return q;
  }
  if (v.is_array()) {
    if (v.size() > fs.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected fewer elements in array");
    for (size_t i = 0; i < v.size(); ++i)
      if (auto r = fs[i].read(q, v[i]); !r) return std::unexpected(r.error());
    return q;
  }
  return bad_type(v, "struct Query");
}

std::string query_debug(const Query& q) {
  std::string s = "Query { text: ";
  append_quoted(s, q.text);
  s += ", category: ";
  s += q.category ? "Some(" + std::to_string(*q.category) + ")" : std::string("None");
  s += ", cats: [";
  for (size_t i = 0; i < q.cats.size(); ++i) s += (i ? ", " : "") + std::to_string(q.cats[i]);
  s += "], min_size: " + std::to_string(q.min_size);
  s += ", max_size: " + std::to_string(q.max_size);
  s += ", exts: [";
  for (size_t i = 0; i < q.exts.size(); ++i) {
    if (i) s += ", ";
    append_quoted(s, q.exts[i]);
  }
  s += "], files_only: ";
  s += q.files_only ? "true" : "false";
  s += ", older_than_days: " + std::to_string(q.older_than_days);
  s += ", scope: " + std::to_string(q.scope);
  s += ", empty_dirs: ";
  s += q.empty_dirs ? "true" : "false";
  s += ", installers: ";
  s += q.installers ? "true" : "false";
  s += ", now: " + std::to_string(q.now);
  s += ", limit: " + std::to_string(q.limit);
  s += " }";
  return s;
}

std::vector<std::string> normalize_exts(const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  out.reserve(exts.size());
  for (const std::string& e : exts) {
    size_t i = e.find_first_not_of('.');
    std::string v = i == std::string::npos ? std::string() : e.substr(i);
    for (char& c : v)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

std::string_view name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

bool has_listed_ext(const std::vector<std::string>& normalized, std::string_view lowered_name) {
  std::string_view ext = name_extension(lowered_name);
  return std::find(normalized.begin(), normalized.end(), ext) != normalized.end();
}

bool is_installer_name(std::string_view name) {
  std::string_view ext = name_extension(name);
  if (ext.empty()) return false;
  if (ext == "msi" || ext == "msix" || ext == "appx" || ext == "msixbundle" || ext == "appxbundle")
    return true;
  // The package kinds a Linux download folder gathers.
  if (ext == "deb" || ext == "rpm" || ext == "appimage" || ext == "run" || ext == "flatpakref")
    return true;
  if (ext != "exe") return false;
  return name.find("setup") != std::string_view::npos ||
         name.find("install") != std::string_view::npos ||
         name.find("\xE5\xAE\x89\xE8\xA3\x9D") != std::string_view::npos;
}

namespace {

size_t utf8_seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

bool glob_match(std::string_view p, std::string_view n) {
  size_t pi = 0, ni = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_n = ni;
      continue;
    }
    if (pi < p.size() && p[pi] == '?') {
      ni = std::min(n.size(), ni + utf8_seq_len(static_cast<unsigned char>(n[ni])));
      ++pi;
      continue;
    }
    if (pi < p.size() && p[pi] == n[ni]) {
      ++pi;
      ++ni;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    star_n = std::min(n.size(), star_n + utf8_seq_len(static_cast<unsigned char>(n[star_n])));
    ni = star_n;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

namespace {

// Whether nodes lie strictly below a scope node. Each folder's answer is remembered on the way
// up, so deep trees cost one walk per folder, not one per match and level. Threads may share
// one filter, each with its own path buffer: an answer is a fact of the tree, so whichever
// thread writes it writes the same.
class ScopeFilter {
 public:
  ScopeFilter(const Tree& tree, NodeId scope)
      : scope_(scope), seen_(std::make_unique<std::atomic<uint8_t>[]>(tree.node_count())) {
    seen_[scope].store(Inside, std::memory_order_relaxed);
  }
  bool inside(const Tree& tree, NodeId id, std::vector<NodeId>& path) {
    if (id == scope_) return false;
    path.clear();
    NodeId cur = tree.node(id).parent;
    uint8_t verdict = Outside;
    while (cur != kNoNode) {
      verdict = seen_[cur].load(std::memory_order_relaxed);
      if (verdict != Unknown) break;
      path.push_back(cur);
      cur = tree.node(cur).parent;
    }
    if (cur == kNoNode) verdict = Outside;
    for (NodeId p : path) seen_[p].store(verdict, std::memory_order_relaxed);
    return verdict == Inside;
  }

 private:
  static constexpr uint8_t Unknown = 0, Inside = 1, Outside = 2;
  NodeId scope_;
  std::unique_ptr<std::atomic<uint8_t>[]> seen_;
};

}  // namespace

std::vector<Match> keep_under_scope(std::vector<Match> matches, const Tree& tree, NodeId scope) {
  std::vector<Match> out;
  if (matches.empty()) return out;
  ScopeFilter filter(tree, scope);
  std::vector<NodeId> path;
  for (const Match& m : matches)
    if (filter.inside(tree, m.id, path)) out.push_back(m);
  return out;
}

namespace {

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `bytes` with A to Z lowered equal `lowered`.
bool folds_to(std::string_view bytes, std::string_view lowered) {
  if (bytes.size() != lowered.size()) return false;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (fold_ascii(bytes[i]) != lowered[i]) return false;
  return true;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The eight bytes with A to Z lowered; bytes from 0x80 up stay as they are.
uint64_t fold_word(uint64_t w) {
  const uint64_t low = w & kLow7;
  const uint64_t upper =
      (low + kOnes * (0x80 - 'A')) & ~(low + kOnes * (0x80 - 'Z' - 1)) & ~w & kHigh;
  return w | (upper >> 2);
}

// 0x80 in every byte of `w` that equals the byte repeated in `rep`, 0 in the others.
uint64_t equal_bytes(uint64_t w, uint64_t rep) {
  const uint64_t y = w ^ rep;
  return ~(((y & kLow7) + kLow7) | y) & kHigh;
}

// The substring test on names with A to Z lowered. The needle's first bytes are compared at eight
// start positions at once on words of the name pool, so that a name costs a few word operations
// instead of a branch per byte, which the varying name lengths make the processor mispredict.
// The words reach past the name into the names after it; start positions beyond the name are
// masked off, and a name too near the end of the pool is compared byte by byte.
class FoldedNeedle {
 public:
  explicit FoldedNeedle(std::string_view lowered) : needle_(lowered) {
    lead_ = std::min<size_t>(needle_.size(), kLead);
    for (size_t j = 0; j < lead_; ++j) rep_[j] = kOnes * static_cast<unsigned char>(needle_[j]);
  }

  bool found_in(std::string_view name, const char* pool_end) const {
    if (name.size() < needle_.size()) return false;
    const size_t last = name.size() - needle_.size();
    const char* p = name.data();
    if (static_cast<size_t>(pool_end - p) < last + lead_ + 8) return found_bytewise(name);
    for (size_t base = 0; base <= last; base += 8) {
      uint64_t m = kHigh;
      for (size_t j = 0; j < lead_; ++j)
        m &= equal_bytes(fold_word(load_word(p + base + j)), rep_[j]);
      const size_t starts = last - base + 1;
      if (starts < 8) m &= (uint64_t{1} << (8 * starts)) - 1;
      for (; m != 0; m &= m - 1) {
        const size_t at = base + static_cast<size_t>(std::countr_zero(m)) / 8;
        if (lead_ == needle_.size() ||
            folds_to(name.substr(at + lead_, needle_.size() - lead_), needle_.substr(lead_)))
          return true;
      }
    }
    return false;
  }

 private:
  static constexpr size_t kLead = 4;

  bool found_bytewise(std::string_view name) const {
    for (size_t at = 0; at + needle_.size() <= name.size(); ++at)
      if (folds_to(name.substr(at, needle_.size()), needle_)) return true;
    return false;
  }

  std::string needle_;
  size_t lead_ = 0;
  uint64_t rep_[kLead] = {};
};

// The extension test on names with A to Z lowered: a listed extension without a dot matches a
// name that ends in a dot and it, which makes that dot the last one; one with a dot never matches;
// the empty one matches a name without a dot or ending in one.
class ExtensionList {
 public:
  explicit ExtensionList(const std::vector<std::string>& normalized) {
    for (const std::string& e : normalized) {
      if (e.empty())
        empty_ = true;
      else if (e.find('.') == std::string::npos)
        tails_.push_back(e);
    }
  }

  bool lists(std::string_view name) const {
    for (const std::string& t : tails_)
      if (name.size() > t.size() && name[name.size() - t.size() - 1] == '.' &&
          folds_to(name.substr(name.size() - t.size()), t))
        return true;
    if (!empty_) return false;
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot + 1 == name.size();
  }

 private:
  std::vector<std::string> tails_;
  bool empty_ = false;
};

enum class TextKind : uint8_t { None, Wildcard, Substring };

struct Prepared {
  const Query& q;
  std::string text;
  TextKind kind = TextKind::None;
  std::vector<std::string> exts;
  bool files_only = false;
  uint64_t cutoff = 0;
  bool needs_name = false;
  // The wildcard and the installer rule read the lowered name as a whole; the other name tests
  // fold letters as they compare, so most names are never copied.
  bool needs_lowered = false;
  std::optional<FoldedNeedle> needle;
  std::optional<ExtensionList> ext_list;
};

Prepared prepare(const Query& q) {
  Prepared p{q};
  p.text = lower_text(trim_unicode_space(q.text));
  if (!p.text.empty())
    p.kind =
        p.text.find_first_of("*?") != std::string::npos ? TextKind::Wildcard : TextKind::Substring;
  p.exts = normalize_exts(q.exts);
  p.files_only = q.files_only || !p.exts.empty() || !q.cats.empty() || q.installers;
  uint64_t now = q.now;
  if (now == 0) now = unix_now();
  const unsigned __int128 span = static_cast<unsigned __int128>(q.older_than_days) * 86400u;
  p.cutoff = span > now ? 0 : now - static_cast<uint64_t>(span);
  p.needs_name = !p.exts.empty() || q.installers || p.kind != TextKind::None;
  p.needs_lowered = q.installers || p.kind == TextKind::Wildcard;
  if (p.kind == TextKind::Substring) p.needle.emplace(p.text);
  if (!p.exts.empty()) p.ext_list.emplace(p.exts);
  return p;
}

bool node_matches(const Prepared& p, const Tree& tree, NodeId id, std::string& buf) {
  const Node& n = tree.nodes[id];
  const Query& q = p.q;
  if (!n.is_live()) return false;
  if (n.parent == kNoNode) return false;
  if (p.files_only && n.is_dir()) return false;
  if (n.size < q.min_size) return false;
  if (q.max_size != 0 && n.size > q.max_size) return false;
  if (q.older_than_days != 0 && uint64_t{n.mtime} > p.cutoff) return false;
  if (q.empty_dirs) {
    if (!n.is_dir() || n.files != 0 || n.is_reparse()) return false;
    if (tree.nodes[n.parent].files == 0) return false;
  }
  const uint8_t cat = n.category();
  if (q.category && cat != *q.category) return false;
  if (!q.cats.empty() && std::find(q.cats.begin(), q.cats.end(), cat) == q.cats.end()) return false;
  if (!p.needs_name) return true;
  // The tests below read the name with A to Z lowered; each one alone decides, so their order
  // does not change the answer.
  const std::string_view name = tree.name_bytes(id);
  if (p.ext_list && !p.ext_list->lists(name)) return false;
  if (p.needle && !p.needle->found_in(name, tree.names.data() + tree.names.size())) return false;
  if (!p.needs_lowered) return true;
  lower_ascii_into(name, buf);
  if (q.installers && !is_installer_name(buf)) return false;
  if (p.kind == TextKind::Wildcard) return glob_match(p.text, buf);
  return true;
}

constexpr size_t kMinPiece = 4096;

// One piece of the scan: its own matches and name buffer. Pieces are joined left to right,
// so the matches come out in id order.
struct ScanPiece {
  const Prepared& p;
  const Tree& tree;
  std::vector<Match> out;
  std::string buf;

  ScanPiece(const Prepared& prep, const Tree& t) : p(prep), tree(t) { buf.reserve(256); }
  ScanPiece(ScanPiece& other, tbb::split) : ScanPiece(other.p, other.tree) {}
  void operator()(const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i)
      if (node_matches(p, tree, static_cast<NodeId>(i), buf))
        out.push_back(Match{tree.nodes[i].size, static_cast<NodeId>(i)});
  }
  void join(ScanPiece& right) {
    if (out.empty())
      out.swap(right.out);
    else
      out.insert(out.end(), right.out.begin(), right.out.end());
  }
};

}  // namespace

std::vector<Match> match_nodes(const Tree& tree, const Query& q) {
  const size_t n = tree.node_count();
  std::vector<Match> matches;
  if (n > 1) {
    const Prepared p = prepare(q);
    ScanPiece all(p, tree);
    // A range splits only while both halves keep at least kMinPiece ids.
    tbb::parallel_reduce(tbb::blocked_range<size_t>(1, n, 2 * kMinPiece - 1), all);
    matches = std::move(all.out);
  }
  if (q.scope != 0 && q.scope < n) matches = keep_under_scope(std::move(matches), tree, q.scope);
  return matches;
}

namespace {

// The count, the size sum and the largest `limit` (0: 500) of the matches, in the order above;
// the space on disk and the time are left to the caller.
SearchOutcome top_matches(std::vector<Match> m, uint64_t limit) {
  SearchOutcome out;
  out.total = m.size();
  for (const Match& x : m) out.total_size += x.size;
  const uint64_t k = limit == 0 ? 500 : limit;
  auto before = [](const Match& a, const Match& b) {
    return a.size != b.size ? a.size > b.size : a.id > b.id;
  };
  if (k < m.size()) {
    std::nth_element(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(k), m.end(), before);
    m.resize(static_cast<size_t>(k));
  }
  std::sort(m.begin(), m.end(), before);
  out.ids.reserve(m.size());
  for (const Match& x : m) out.ids.push_back(x.id);
  return out;
}

}  // namespace

SearchOutcome run_search(const Tree& tree, const Query& q) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Match> m = match_nodes(tree, q);
  uint64_t alloc = 0;
  for (const Match& x : m) alloc += tree.node(x.id).alloc;
  SearchOutcome out = top_matches(std::move(m), q.limit);
  out.total_alloc = alloc;
  out.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

namespace {

// The matches of one search as they arrive: their count and sums, and only the candidates for
// the largest `limit` (0: 500).
class TopMatches {
 public:
  explicit TopMatches(uint64_t limit) {
    const uint64_t k = limit == 0 ? 500 : limit;
    // A limit beyond any tree keeps every match, as a full sort would.
    constexpr uint64_t kNoPrune = uint64_t{1} << 40;
    k_ = static_cast<size_t>(std::min(k, kNoPrune));
    prune_at_ = k < kNoPrune ? static_cast<size_t>(2 * k) : SIZE_MAX;
  }

  void add(const Match& m, uint64_t alloc) {
    ++total_;
    total_size_ += m.size;
    total_alloc_ += alloc;
    offer(m);
  }

  // Since ids are unique the order is total, so the candidates of parts taken apart, joined,
  // keep the same best `limit`.
  void join(TopMatches& other) {
    total_ += other.total_;
    total_size_ += other.total_size_;
    total_alloc_ += other.total_alloc_;
    for (const Match& m : other.kept_) offer(m);
  }

  SearchOutcome take() && {
    SearchOutcome out;
    if (kept_.size() > k_) {
      std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(k_), kept_.end(),
                       before);
      kept_.resize(k_);
    }
    std::sort(kept_.begin(), kept_.end(), before);
    out.ids.reserve(kept_.size());
    for (const Match& x : kept_) out.ids.push_back(x.id);
    out.total = total_;
    out.total_size = total_size_;
    out.total_alloc = total_alloc_;
    return out;
  }

 private:
  static bool before(const Match& a, const Match& b) {
    return a.size != b.size ? a.size > b.size : a.id > b.id;
  }

  void offer(const Match& m) {
    if (full_ && !before(m, floor_)) return;
    kept_.push_back(m);
    if (kept_.size() >= prune_at_) prune();
  }

  // The best k_ of the candidates stay, and the last of them becomes the bar: a match that does
  // not come before it has k_ better ones already and can never be among the rows.
  void prune() {
    std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(k_ - 1),
                     kept_.end(), before);
    kept_.resize(k_);
    floor_ = kept_.back();
    full_ = true;
  }

  size_t k_;
  size_t prune_at_;
  std::vector<Match> kept_;
  Match floor_;
  bool full_ = false;
  uint64_t total_ = 0;
  uint64_t total_size_ = 0;
  uint64_t total_alloc_ = 0;
};

// What one thread of a search keeps between the pieces it scans.
struct ScanLocal {
  explicit ScanLocal(uint64_t limit) : top(limit) { buf.reserve(256); }
  TopMatches top;
  std::string buf;
  std::vector<NodeId> path;
};

// The search's own arena: a thread waiting in it runs only the search's pieces, never a long
// task of a job that shares the default one, and it gets the workers that are free.
tbb::task_arena& search_arena() {
  static tbb::task_arena arena;
  return arena;
}

}  // namespace

struct SearchScan::State {
  Query q;
  Prepared p;
  std::optional<ScopeFilter> scope;
  tbb::enumerable_thread_specific<ScanLocal> locals;

  State(const Tree& tree, const Query& query) : q(query), p(prepare(q)), locals(q.limit) {
    if (q.scope != 0 && q.scope < tree.node_count()) scope.emplace(tree, q.scope);
  }
};

SearchScan::SearchScan(const Tree& tree, const Query& q) : s_(std::make_unique<State>(tree, q)) {}
SearchScan::~SearchScan() = default;

void SearchScan::scan(const Tree& tree, size_t first, size_t end) {
  end = std::min(end, tree.node_count());
  first = std::max<size_t>(first, 1);
  if (first >= end) return;
  State& s = *s_;
  auto piece = [&](const tbb::blocked_range<size_t>& r) {
    ScanLocal& local = s.locals.local();
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const NodeId id = static_cast<NodeId>(i);
      if (!node_matches(s.p, tree, id, local.buf)) continue;
      if (s.scope && !s.scope->inside(tree, id, local.path)) continue;
      const Node& n = tree.nodes[i];
      local.top.add(Match{n.size, id}, n.alloc);
    }
  };
  search_arena().execute(
      [&] { tbb::parallel_for(tbb::blocked_range<size_t>(first, end, 2 * kMinPiece - 1), piece); });
}

SearchOutcome SearchScan::take() && {
  TopMatches all(s_->q.limit);
  for (ScanLocal& local : s_->locals) all.join(local.top);
  return std::move(all).take();
}

}  // namespace kv
