/*
 * Feeds JSON text to nlohmann's event parser and builds the value in a Builder, which applies the
 * JsonRules as the events arrive. Each open object or array is a Frame on a stack, and a finished
 * value is put into the frame below it or becomes the root. CountingIter keeps a count of the
 * bytes read, from which the Builder places faults and member ends. A callback that returns false
 * stops the parse, and read_json turns the stored offset into line and column.
 */
#include "core/frame/json_reader.h"

#include <iterator>

namespace kv {
namespace {

std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// Reports how far the parser has read, so that events can be placed in the text.
struct CountingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  const char* base = nullptr;
  // Points at a counter outside the iterator, so the count survives the copies the library makes.
  size_t* seen = nullptr;
  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    *seen = static_cast<size_t>(p - base);
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIter& o) const { return p == o.p; }
};

// Builds the value from the parser's events, so that each rule acts where the event happens
// (a refused text stops at the repeated member, a deep one before anything below the limit).
template <class J>
class Builder {
 public:
  using string_t = typename J::string_t;

  Builder(const size_t* seen, const JsonRules& rules)
      : seen_(seen), rules_(rules), paths_(rules.repeat_at || rules.keep_ends) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(typename J::number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(typename J::binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open(J::object(), true); }
  bool start_array(std::size_t) { return open(J::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    // Unless the text is refused, the earlier value is taken out; put() relies on that. With
    // keep_last, {"a":1,"b":2,"a":3} ends as b = 2, then a = 3.
    if (f.value.contains(k)) {
      if (f.repeat == Repeat::refuse) {
        // *seen_ stands just after the repeated name: {"a":1,"a":2} is reported at column 11.
        fail(JsonFaultKind::repeat, "duplicate field `" + k + "`", *seen_);
        fault_->key = k;
        // The bottom frame's key is still the member whose value is being read: in
        // {"a":{"b":1,"b":2}} the key is b and top_member is a.
        if (stack_.front().object) fault_->top_member = stack_.size() > 1 ? stack_.front().key : k;
        return false;
      }
      if (f.repeat == Repeat::drop_object) f.dropped = true;
      f.value.erase(k);
    }
    f.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // The library's text repeats its own position; ours follows in one form for every fault.
    if (auto c = what.find(": "); c != std::string::npos && what.find("parse error") < c)
      what = what.substr(c + 2);
    fail(JsonFaultKind::syntax, std::move(what), position > 0 ? position - 1 : 0);
    return false;
  }

  std::optional<JsonFault> fault_;
  size_t fault_offset_ = 0;
  J root_;
  std::vector<std::pair<std::string, size_t>> ends_;

 private:
  struct Frame {
    J value;
    std::string path;  // only when paths_ is set
    string_t key;      // objects: the member being read
    Repeat repeat;
    bool object;
    bool dropped = false;
  };

  void fail(JsonFaultKind kind, std::string what, size_t offset) {
    fault_ = JsonFault{kind, std::move(what)};
    fault_offset_ = offset;
  }
  // For {"a":{"b":[{}]}} the paths are "", "a", "a/b" and "a/b/#", from the outside in.
  std::string path_for_child() const {
    if (stack_.empty()) return "";
    const Frame& f = stack_.back();
    std::string k = f.object ? f.key : "#";
    return f.path.empty() ? k : f.path + "/" + k;
  }
  bool open(J v, bool object) {
    // The stack holds the levels already open, so with max_depth 2 the third bracket of [[[ is
    // refused.
    if (rules_.max_depth != 0 && stack_.size() >= rules_.max_depth) {
      fail(JsonFaultKind::depth,
           "nested deeper than " + std::to_string(rules_.max_depth) + " levels", *seen_);
      return false;
    }
    std::string path = paths_ ? path_for_child() : std::string();
    const Repeat r = rules_.repeat_at ? rules_.repeat_at(path) : rules_.repeat;
    stack_.push_back(Frame{std::move(v), std::move(path), {}, r, object});
    return true;
  }
  bool put(J v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.object) {
      f.value.push_back(std::move(v));
      return true;
    }
    if (rules_.keep_ends) ends_.emplace_back(f.path.empty() ? f.key : f.path + "/" + f.key, *seen_);
    // key() took any earlier member of this name out, so the member is added without a search.
    using Members = typename J::object_t;
    Members& members = *f.value.template get_ptr<Members*>();
    // The ordered type keeps its members in a vector-based map that names a Container, and
    // appending to that base skips the search its own emplace makes. nlohmann::json uses std::map,
    // which has no such name and sorts by key.
    if constexpr (requires { typename Members::Container; }) {
      using Ordered = typename Members::Container;
      members.Ordered::emplace_back(std::move(f.key), std::move(v));
    } else {
      members.emplace(std::move(f.key), std::move(v));
    }
    return true;
  }
  bool close() {
    // Taken off the stack before put(), so that the finished value lands in its parent and not in
    // itself.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.object && rules_.keep_ends)
      ends_.emplace_back(f.path.empty() ? "}" : f.path + "/}", *seen_);
    // A dropped object is not handed to its parent, be that an array or an object; at the top
    // there is no parent, so null becomes the root.
    if (f.dropped) return stack_.empty() ? put(J(nullptr)) : true;
    return put(std::move(f.value));
  }

  const size_t* seen_;
  const JsonRules& rules_;
  const bool paths_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string JsonFault::text() const {
  return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

template <class J>
JsonFault JsonDoc<J>::fault_at(std::string what, size_t offset) const {
  auto [l, c] = line_column(input, offset);
  return JsonFault{JsonFaultKind::syntax, std::move(what), l, c};
}

template <class J>
size_t JsonDoc<J>::end_of(std::string_view path) const {
  for (const auto& [p, off] : ends)
    if (p == path) return off;
  return input.size();
}

template <class J>
std::expected<JsonDoc<J>, JsonFault> read_json(std::string_view text, const JsonRules& rules) {
  size_t seen = 0;
  Builder<J> b(&seen, rules);
  CountingIter first{text.data(), text.data(), &seen};
  CountingIter last{text.data() + text.size(), text.data(), &seen};
  // The flag true refuses anything but white space after the value; false refuses comments.
  const bool ok =
      J::sax_parse(first, last, &b, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || b.fault_) {
    // A stop without a stored fault, as binary() would cause, still gets a message, placed at the
    // start of the text.
    JsonFault f = b.fault_.value_or(JsonFault{JsonFaultKind::syntax, "invalid JSON"});
    auto [l, c] = line_column(text, b.fault_offset_);
    f.line = l;
    f.column = c;
    return std::unexpected(std::move(f));
  }
  JsonDoc<J> d;
  d.value = std::move(b.root_);
  d.ends = std::move(b.ends_);
  // Only a view: the caller's text must outlive the document for fault_at to work.
  d.input = text;
  return d;
}

// The template bodies are in this source file, so only the types instantiated here link; another J
// needs its own lines.
template struct JsonDoc<json>;
template struct JsonDoc<nlohmann::json>;
template std::expected<JsonDoc<json>, JsonFault> read_json<json>(std::string_view,
                                                                 const JsonRules&);
template std::expected<JsonDoc<nlohmann::json>, JsonFault> read_json<nlohmann::json>(
    std::string_view, const JsonRules&);

// The default rules are enough: Repeat::refuse holds at every level, and no depth limit is set.
std::expected<json, std::string> parse_json_unique_keys(std::string_view text) {
  auto d = read_json(text);
  if (!d) return std::unexpected(d.error().text());
  return std::move(d->value);
}

}  // namespace kv
