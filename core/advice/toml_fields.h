// Strict reading of the built-in TOML files: each value's type and range checked by key, and the
// key named when a value is refused.
#pragma once
#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::toml_fields {

using Fail = std::unexpected<std::string>;

inline std::string where(const toml::node& n) {
  const auto& s = n.source().begin;
  return " (line " + std::to_string(s.line) + ")";
}

// The strict mapping of one table's keys onto a record: each reader checks the value's type and
// range and names the key when it refuses it.
class Fields {
 public:
  Fields(const toml::table& t, std::string context) : t_(t), ctx_(std::move(context)) {}

  std::expected<std::optional<std::string>, std::string> text(const char* key) const {
    const toml::node* n = t_.get(key);
    if (!n) return std::nullopt;
    if (!n->is_string()) return Fail(bad(key, "a string", *n));
    return std::optional<std::string>(std::string(**n->as_string()));
  }
  std::expected<std::vector<std::string>, std::string> list(const char* key) const {
    std::vector<std::string> out;
    const toml::node* n = t_.get(key);
    if (!n) return out;
    const toml::array* a = n->as_array();
    if (!a) return Fail(bad(key, "a list of strings", *n));
    for (const toml::node& e : *a) {
      if (!e.is_string()) return Fail(bad(key, "a list of strings", e));
      out.emplace_back(**e.as_string());
    }
    return out;
  }
  std::expected<bool, std::string> flag(const char* key) const {
    const toml::node* n = t_.get(key);
    if (!n) return false;
    if (!n->is_boolean()) return Fail(bad(key, "true or false", *n));
    return **n->as_boolean();
  }
  std::expected<uint64_t, std::string> number(const char* key, uint64_t max) const {
    const toml::node* n = t_.get(key);
    if (!n) return uint64_t{0};
    if (!n->is_integer()) return Fail(bad(key, "a whole number", *n));
    const int64_t v = **n->as_integer();
    if (v < 0 || static_cast<uint64_t>(v) > max)
      return Fail(ctx_ + ": " + key + " is out of range" + where(*n));
    return static_cast<uint64_t>(v);
  }
  std::string missing(const char* key) const { return ctx_ + ": " + key + " is missing"; }
  const std::string& context() const { return ctx_; }

 private:
  std::string bad(const char* key, const char* want, const toml::node& n) const {
    return ctx_ + ": " + key + " must be " + want + where(n);
  }
  const toml::table& t_;
  std::string ctx_;
};

#define KV_TOML_FIELD(var, expr)              \
  auto var##_r = (expr);                      \
  if (!var##_r) return Fail(var##_r.error()); \
  auto var = std::move(*var##_r)

// Parses a whole document and hands each table of its list `key` ("[[key]]") to `read`, in order;
// a syntax error, a missing list or an entry that is no table fails with its line.
template <class T, class Read>
std::expected<std::vector<T>, std::string> read_table_list(std::string_view text, const char* key,
                                                           Read read) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(std::string(e.description()) + " (line " + std::to_string(e.source().begin.line) +
                ")");
  }
  const toml::node* list = doc.get(key);
  if (!list) return Fail(std::string(key) + " is missing");
  const toml::array* a = list->as_array();
  if (!a) return Fail(std::string(key) + " must be a list of tables" + where(*list));
  std::vector<T> out;
  for (size_t i = 0; i < a->size(); ++i) {
    const toml::table* t = (*a)[i].as_table();
    if (!t) return Fail(std::string(key) + " must be a list of tables" + where((*a)[i]));
    auto item = read(*t, i);
    if (!item) return Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace kv::toml_fields
