#include "core/index/search.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

std::vector<Match> keep_under_scope(std::vector<Match> matches, const Tree& tree, NodeId scope) {
  std::vector<Match> out;
  if (matches.empty()) return out;
  // Each folder's answer is remembered on the way up, so deep trees cost one walk per folder,
  // not one per match and level.
  constexpr uint8_t Unknown = 0, Inside = 1, Outside = 2;
  std::vector<uint8_t> seen(tree.node_count(), Unknown);
  seen[scope] = Inside;
  std::vector<NodeId> path;
  for (const Match& m : matches) {
    if (m.id == scope) continue;
    path.clear();
    NodeId cur = tree.node(m.id).parent;
    while (cur != kNoNode && seen[cur] == Unknown) {
      path.push_back(cur);
      cur = tree.node(cur).parent;
    }
    const uint8_t verdict = cur == kNoNode ? Outside : seen[cur];
    for (NodeId p : path) seen[p] = verdict;
    if (verdict == Inside) out.push_back(m);
  }
  return out;
}

namespace {

enum class TextKind : uint8_t { None, Wildcard, Substring };

struct Prepared {
  const Query& q;
  std::string text;
  TextKind kind = TextKind::None;
  std::vector<std::string> exts;
  bool files_only = false;
  uint64_t cutoff = 0;
  bool needs_name = false;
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
  lower_ascii_into(tree.name_bytes(id), buf);
  if (!p.exts.empty() && !has_listed_ext(p.exts, buf)) return false;
  if (q.installers && !is_installer_name(buf)) return false;
  switch (p.kind) {
    case TextKind::None:
      return true;
    case TextKind::Wildcard:
      return glob_match(p.text, buf);
    case TextKind::Substring:
      return buf.size() >= p.text.size() &&
             std::string_view(buf).find(p.text) != std::string_view::npos;
  }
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

namespace {

std::vector<Match> match_range(const Tree& tree, const Query& q, size_t first, size_t end,
                               bool parallel) {
  const size_t n = tree.node_count();
  end = std::min(end, n);
  first = std::max<size_t>(first, 1);
  std::vector<Match> matches;
  if (first < end) {
    const Prepared p = prepare(q);
    ScanPiece all(p, tree);
    const tbb::blocked_range<size_t> range(first, end, 2 * kMinPiece - 1);
    // A range splits only while both halves keep at least kMinPiece ids.
    if (parallel)
      tbb::parallel_reduce(range, all);
    else
      all(range);
    matches = std::move(all.out);
  }
  if (q.scope != 0 && q.scope < n) matches = keep_under_scope(std::move(matches), tree, q.scope);
  return matches;
}

}  // namespace

std::vector<Match> match_nodes_in(const Tree& tree, const Query& q, size_t first, size_t end) {
  // A slice is scanned on the calling thread: the hold would otherwise last until pool workers
  // that a busy machine has not scheduled got round to their pieces.
  return match_range(tree, q, first, end, false);
}

std::vector<Match> match_nodes(const Tree& tree, const Query& q) {
  return match_range(tree, q, 1, tree.node_count(), true);
}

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

}  // namespace kv
