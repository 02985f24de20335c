/*
 * Parses JSON text into a tree while noting, for each object member, how far the text had been
 * read when its value was complete. The library's event parser pulls characters through
 * CountingIter, which writes its progress to a counter shared with Builder. Builder keeps a stack
 * of open objects and arrays, joins finished values to their parent and stops the parse at a
 * refused repeat. Offsets become lines and columns only when a fault is reported.
 */
#include "core/update/strict_json.h"

#include <iterator>

namespace kv::update {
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
  // The count lives outside the iterator, so copies made by the parser still report to the same
  // place.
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

class Builder : public nlohmann::json_sax<json> {
 public:
  Builder(std::string_view text, const size_t* seen,
          const std::function<bool(std::string_view)>& refuse)
      : text_(text), seen_(seen), refuse_(refuse) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    stack_.push_back({json::object(), path_for_child(), {}, true});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.value.contains(k)) {
      if (refuse_(f.path)) {
        // The event comes once the key's closing quote is read, so the fault lies just behind the
        // repeated key. The zeros are placeholders that parse_strict_json fills in.
        fault_ = JsonFault{"duplicate field `" + k + "`", 0, 0};
        fault_offset_ = *seen_;
        return false;
      }
      f.value.erase(k);
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(true); }
  bool start_array(std::size_t) override {
    stack_.push_back({json::array(), path_for_child(), {}, false});
    return true;
  }
  bool end_array() override { return close(false); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // The library's text repeats its own position; ours follows in the caller's form.
    if (auto c = what.find(": "); c != std::string::npos && what.find("parse error") < c)
      what = what.substr(c + 2);
    fault_ = JsonFault{what, 0, 0};
    // `position` counts the characters read, so the last one read sits at position - 1.
    fault_offset_ = position > 0 ? position - 1 : 0;
    return false;
  }

  std::optional<JsonFault> fault_;
  size_t fault_offset_ = 0;
  json root_;
  std::vector<std::pair<std::string, size_t>> ends_;

 private:
  struct Frame {
    json value;
    std::string path;
    std::string key;
    bool object;
  };
  std::string path_for_child() const {
    if (stack_.empty()) return "";
    const Frame& f = stack_.back();
    // Array elements share the name "#": an object within the array "a" has the path "a/#".
    std::string k = f.object ? f.key : "#";
    return f.path.empty() ? k : f.path + "/" + k;
  }
  bool put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.object) {
      ends_.emplace_back(f.path.empty() ? f.key : f.path + "/" + f.key, *seen_);
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  // The frame leaves the stack before put(), which must see the parent on top. An object under the
  // top-level key "a" thus records "a/}" first and then "a", both at the same offset.
  bool close(bool object) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (object) ends_.emplace_back(f.path.empty() ? "}" : f.path + "/}", *seen_);
    return put(std::move(f.value));
  }

  std::string_view text_;
  const size_t* seen_;
  const std::function<bool(std::string_view)>& refuse_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string JsonFault::text() const {
  return what + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonFault StrictJson::fault_at(std::string what, size_t offset) const {
  auto [l, c] = line_column(input, offset);
  return JsonFault{std::move(what), l, c};
}

size_t StrictJson::end_of(std::string_view path) const {
  for (const auto& [p, off] : ends)
    if (p == path) return off;
  return input.size();
}

std::expected<StrictJson, JsonFault> parse_strict_json(
    std::string_view text, const std::function<bool(std::string_view path)>& refuse_repeat) {
  size_t seen = 0;
  Builder b(text, &seen, refuse_repeat);
  CountingIter first{text.data(), text.data(), &seen};
  CountingIter last{text.data() + text.size(), text.data(), &seen};
  // The last two arguments demand that nothing but white space follows the value, and make
  // comments a fault.
  bool ok = json::sax_parse(first, last, &b, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || b.fault_) {
    JsonFault f = b.fault_.value_or(JsonFault{"invalid JSON", 0, 0});
    auto [l, c] = line_column(text, b.fault_offset_);
    f.line = l;
    f.column = c;
    return std::unexpected(std::move(f));
  }
  StrictJson r;
  r.value = std::move(b.root_);
  r.ends = std::move(b.ends_);
  // A view, not a copy: the caller's text must live as long as the result, since fault_at counts
  // lines in it.
  r.input = text;
  return r;
}

}  // namespace kv::update
