/*
 * Carries a page's call from its body to its reply. decode_request turns the body into a Payload,
 * invoke looks up the handler by name and picks the thread, run_command reads the arguments by the
 * command's table entry and calls the handler, and deliver turns the result into an error, JSON or
 * raw outcome. Handlers and custom argument readers sit in two process-wide tables without a lock,
 * so registration has to be over before the first call. Failures travel as text in std::expected
 * up to the reply.
 */
#include "app/dispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "app/index_access.h"
#include "core/frame/i18n.h"
#include "core/frame/json_reader.h"
#include "core/frame/runtime.h"
#include "core/index/child_order.h"

namespace kv {
namespace {

// The spec points into the command table, and queued tasks point at the Entry itself. The map's
// nodes don't move on a rehash, so those pointers hold as long as nothing is erased.
struct Entry {
  const CommandSpec* spec;
  Handler handler;
  RunOn where;
};

// Together with std::equal_to<> this lets the map be searched by string_view without building a
// std::string; the standard gives both the same hash for the same characters.
struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Filled once at start-up by register_all_commands, read-only afterwards.
std::unordered_map<std::string, Entry, SvHash, std::equal_to<>>& registry() {
  // Never freed, so a task still running while the process ends can read its entry.
  static auto* r = new std::unordered_map<std::string, Entry, SvHash, std::equal_to<>>;
  return *r;
}

// Indexed by the numeric value of ArgType with no range check, so a type that has a reader must
// stay below 32.
std::array<CustomReader, 32>& custom_readers() {
  static auto* r = new std::array<CustomReader, 32>;
  return *r;
}

// How the JSON reader names a value it did not expect.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + dump_compact(json(echo_text(v.get_ref<const std::string&>())));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Sending true where a u8 is due gives "invalid type: boolean `true`, expected u8".
std::string invalid_type(const json& v, const std::string& expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

// The limit is inclusive: for a u8, 255 passes and 300 gives "invalid value: integer `300`,
// expected u8". A float such as 3.0 is refused by its type, even though its value is whole.
std::expected<uint64_t, std::string> read_unsigned(const json& v, uint64_t max, const char* tname) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max)
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " +
                             tname);
    return n;
  }
  if (v.is_number_integer()) {
    // Values built in C++ rather than parsed from text hold non-negative numbers as signed.
    int64_t n = v.get<int64_t>();
    // The sign is tested before the cast, as -1 would become 18446744073709551615 and pass the
    // limit of a u64.
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + tname);
  }
  return std::unexpected(invalid_type(v, tname));
}

// The answer is the position of the text in the names, so their order must match the values the
// handlers expect. With "xlsx", "csv", "html", the text "csv" gives 1. The comparison is exact,
// case included.
std::expected<uint64_t, std::string> read_variant(const json& v, std::span<const char* const> names,
                                                  bool allow_object_form) {
  auto list = [&] {
    std::string s;
    bool first = true;
    for (const char* n : names) {
      if (!first) s += ", ";
      s += "`";
      s += n;
      s += "`";
      first = false;
    }
    return s;
  };
  const json* text = &v;
  // An object with a single member whose value is null stands for its key: {"codex": null} reads
  // the same as "codex".
  if (allow_object_form && v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // Static because text still points at it after this block ends, and per thread because
    // commands are read on several threads at once.
    static thread_local json key;
    key = v.begin().key();
    text = &key;
  }
  if (!text->is_string()) return std::unexpected(invalid_type(v, "value of the enumeration"));
  const auto& s = text->get_ref<const std::string&>();
  uint64_t i = 0;
  for (const char* n : names) {
    if (s == n) return i;
    ++i;
  }
  return std::unexpected("unknown variant `" + echo_text(s) + "`, expected one of " + list());
}

std::expected<uint64_t, std::string> read_variant(const json& v,
                                                  std::initializer_list<const char*> names,
                                                  bool allow_object_form) {
  return read_variant(v, std::span(names.begin(), names.size()), allow_object_form);
}

// Checks one JSON value against its declared type. The unsigned types, node ids and enumerations
// are all stored as uint64_t, and both float types as double, so a handler narrows them itself.
std::expected<ArgValue, std::string> convert(ArgType t, const json& v) {
  switch (t) {
    case ArgType::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return ArgValue{v.get<bool>()};
    case ArgType::U8: {
      auto r = read_unsigned(v, 0xFF, "u8");
      if (!r) return std::unexpected(r.error());
      return ArgValue{*r};
    }
    case ArgType::U16: {
      auto r = read_unsigned(v, 0xFFFF, "u16");
      if (!r) return std::unexpected(r.error());
      return ArgValue{*r};
    }
    case ArgType::U32:
    // Only the 32-bit range is checked here. Whether the node exists depends on the tree, so that
    // is left to the handler under the index lock.
    case ArgType::NodeId: {
      auto r = read_unsigned(v, 0xFFFFFFFFull, "u32");
      if (!r) return std::unexpected(r.error());
      return ArgValue{*r};
    }
    case ArgType::U64:
    case ArgType::Generation: {
      auto r = read_unsigned(v, UINT64_MAX, "u64");
      if (!r) return std::unexpected(r.error());
      return ArgValue{*r};
    }
    case ArgType::NodeIds: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      std::vector<uint32_t> ids;
      ids.reserve(v.size());
      // One bad element refuses the whole list, so a handler never works on part of what was sent.
      for (const auto& e : v) {
        auto r = read_unsigned(e, 0xFFFFFFFFull, "u32");
        if (!r) return std::unexpected(r.error());
        ids.push_back(static_cast<uint32_t>(*r));
      }
      return ArgValue{std::move(ids)};
    }
    case ArgType::F32:
    case ArgType::F64:
      // Whole numbers are welcome too: 5 is stored as 5.0.
      if (!v.is_number())
        return std::unexpected(invalid_type(v, t == ArgType::F32 ? "f32" : "f64"));
      return ArgValue{v.get<double>()};
    case ArgType::Text:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return ArgValue{v.get<std::string>()};
    case ArgType::Path: {
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a path"));
      // The system reads a path only up to its first NUL: the rest would be shown, saved and
      // compared while another place is touched.
      const auto& s = v.get_ref<const std::string&>();
      if (s.find('\0') != std::string::npos)
        return std::unexpected("invalid value: " + describe(v) + ", expected a path without NUL");
      return ArgValue{s};
    }
    case ArgType::TextList: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
      }
      return ArgValue{std::move(out)};
    }
    case ArgType::Metric: {
      auto r = read_variant(v, kMetricNames, false);
      if (!r) return std::unexpected(r.error());
      return ArgValue{*r};
    }
    case ArgType::SortKey: {
      auto r = read_variant(v, kSortKeyNames, false);
      if (!r) return std::unexpected(r.error());
      return ArgValue{*r};
    }
    case ArgType::AiProvider: {
      auto r = read_variant(v, {"claude-code", "codex", "gemini", "claude"}, true);
      if (!r) return std::unexpected(r.error());
      return ArgValue{*r};
    }
    case ArgType::ExportFormat: {
      auto r = read_variant(v, {"xlsx", "csv", "html"}, false);
      if (!r) return std::unexpected(r.error());
      return ArgValue{*r};
    }
    case ArgType::Query:
    case ArgType::Rules:
    case ArgType::Table:
    case ArgType::Turns: {
      const auto& reader = custom_readers()[static_cast<size_t>(t)];
      if (!reader) return ArgValue{std::any(v)};  // owner not built yet: the raw value
      auto r = reader(v);
      if (!r) return std::unexpected(echo_text(r.error()));
      return ArgValue{std::move(*r)};
    }
  }
  // Each case above returns, so only a type without a case gets here.
  return std::unexpected(std::string("unsupported argument type"));
}

// Calls reply exactly once, with text for an error or JSON and with the bytes for a raw answer.
void deliver(const ReplyFn& reply, Reply r) {
  Outcome o;
  if (!r) {
    o.kind = Outcome::Error;
    o.text = std::move(r.error());
  } else if (auto* b = std::get_if<Bytes>(&*r)) {
    o.kind = Outcome::Raw;
    o.bytes = std::move(b->data);
  } else {
    o.kind = Outcome::Json;
    o.text = dump_compact(std::get<json>(*r));
  }
  reply(std::move(o));
}

// Reads every argument in table order and runs the handler; the first bad argument is the reply.
Reply run_command(const Entry& e, AppState& state, const Payload& payload) {
  Args args;
  // Kept out of args until the loop is done, so a bad argument is reported before the index is
  // looked up. The handler then finds the index itself under this key, not the number.
  std::optional<std::pair<const char*, uint64_t>> generation;
  for (const auto& spec : e.spec->args) {
    auto v = read_arg(e.spec->name, spec, payload);
    if (!v) {
      return fail("invalid args `" + std::string(spec.key) + "` for command `" + e.spec->name +
                  "`: " + v.error());
    }
    if (spec.type == ArgType::Generation)
      generation.emplace(spec.key, std::get<uint64_t>(*v));
    else
      args.set(spec.key, std::move(*v));
  }
  // Node ids name other items in another scan: a command that acts on files gets the index its
  // ids were read in, or is refused before it looks at them.
  if (generation) {
    auto cur = index_of_generation(state, generation->second);
    if (!cur) return fail(cur.error());
    args.set(generation->first, std::any(std::move(*cur)));
  }
  Ctx ctx{state, e.spec->name};
  // A standard exception thrown by the handler becomes an error reply, so the page still gets an
  // answer and the exception does not leave the task.
  try {
    return e.handler(args, ctx);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

}  // namespace

// The pointer leads into the command table and is kept by the registry, so the table must stay in
// place for the life of the process.
const CommandSpec* find_command_spec(std::string_view name) {
  for (const auto& c : command_table())
    if (name == c.name) return &c;
  return nullptr;
}

// A missing key gives a shared empty value instead of an error; it is static so that the reference
// outlives the call.
const ArgValue& Args::get(std::string_view key) const {
  static const ArgValue none;
  for (const auto& [k, v] : vals_)
    if (key == k) return v;
  return none;
}

// False both for a key that was left out and for an optional one sent as null, as read_arg stores
// the same empty value for each.
bool Args::has(std::string_view key) const {
  return !std::holds_alternative<std::monostate>(get(key));
}

// Tests for presence first, so callers can set a default: the treemap's
// opt_u("metric").value_or(0) gives 0 when the page sends none.
std::optional<uint64_t> Args::opt_u(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return u(key);
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

std::expected<ArgValue, std::string> read_arg(std::string_view command, const ArgSpec& spec,
                                              const Payload& p) {
  // A bytes payload holds no keys, so even an optional argument is refused. A command without
  // arguments never gets here and accepts one.
  if (p.is_bytes) {
    return std::unexpected("command " + std::string(command) + " expected a value for key " +
                           spec.key + " but the IPC call used a bytes payload");
  }
  // Anything but an object, such as the null of an empty body, counts as having no keys: optional
  // arguments stay empty and required ones are reported missing.
  if (p.value.is_object()) {
    auto it = p.value.find(spec.key);
    if (it != p.value.end()) {
      // Null means absent only for an optional argument. A required one goes on to convert, where
      // a plain type answers "invalid type: null".
      if (spec.optional && it->is_null()) return ArgValue{};
      return convert(spec.type, *it);
    }
  }
  if (spec.optional) return ArgValue{};
  return std::unexpected("command " + std::string(command) + " missing required key " + spec.key);
}

namespace {

struct BodyError {
  std::string reason;
  std::string argument;  // set for a member given twice inside an object body
};

std::expected<Payload, BodyError> decode_body(std::string_view body) {
  Payload p;
  // The size is checked before parsing, so an oversized body costs no parsing work.
  if (body.size() > kMaxRequestBytes)
    return std::unexpected(
        BodyError{"the body is larger than " + std::to_string(kMaxRequestBytes) + " bytes", {}});
  // A command without required arguments may send no body at all; this is not a syntax error.
  if (body.empty()) return p;
  // A member given twice would let the last value win where the page, or whatever sits between
  // it and us, read the first: a body holding one anywhere is refused whole. The depth is
  // refused before anything below the limit is made.
  auto doc = read_json(body, JsonRules{.repeat = Repeat::refuse, .max_depth = kMaxRequestDepth});
  if (doc) {
    p.value = std::move(doc->value);
    return p;
  }
  const JsonFault& f = doc.error();
  switch (f.kind) {
    case JsonFaultKind::repeat:
      return std::unexpected(
          BodyError{"duplicate field `" + echo_text(f.key) + "`", f.top_member.value_or("")});
    case JsonFaultKind::depth:
      return std::unexpected(BodyError{
          "the body nests deeper than " + std::to_string(kMaxRequestDepth) + " levels", {}});
    case JsonFaultKind::syntax:
      break;
  }
  return std::unexpected(BodyError{"the body is not JSON (" + echo_text(f.text()) + ")", {}});
}

}  // namespace

std::expected<Payload, std::string> decode_request(std::string_view command,
                                                   std::string_view content_type,
                                                   std::string_view body) {
  // The content of a binary body is not kept, only the fact that it was one, which read_arg turns
  // into its own message. The prefix test also lets parameters follow the type.
  if (content_type.starts_with("application/octet-stream")) {
    Payload p;
    p.is_bytes = true;
    return p;
  }
  auto p = decode_body(body);
  if (p) return std::move(*p);
  // A member given twice is told like any bad argument, by the argument that holds it.
  if (!p.error().argument.empty())
    return std::unexpected("invalid args `" + echo_text(p.error().argument) + "` for command `" +
                           echo_text(command) + "`: " + p.error().reason);
  return std::unexpected("invalid arguments for command `" + echo_text(command) +
                         "`: " + p.error().reason);
}

// The same size, depth and repeated-member rules as a request, but the error is the bare reason,
// without a command's name.
std::expected<json, std::string> decode_json_body(std::string_view body) {
  auto p = decode_body(body);
  if (!p) return std::unexpected(p.error().reason);
  return std::move(p->value);
}

void register_handler(std::string_view name, Handler h, RunOn where) {
  const CommandSpec* spec = find_command_spec(name);
  if (!spec) return;  // only commands of the table can be served
  // Registering a name again replaces its handler and thread choice.
  registry()[std::string(name)] = Entry{spec, std::move(h), where};
}

// Until a type has a reader, convert hands the handler the raw JSON in a std::any, so a handler
// that expects the parsed type needs its reader registered first.
void register_arg_reader(ArgType type, CustomReader reader) {
  custom_readers()[static_cast<size_t>(type)] = std::move(reader);
}

bool is_handled(std::string_view name) { return registry().find(name) != registry().end(); }

std::vector<std::string> handled_commands() {
  std::vector<std::string> out;
  // Walks the table rather than the map, so the names come out in table order and not in hash
  // order.
  for (const auto& c : command_table())
    if (is_handled(c.name)) out.emplace_back(c.name);
  return out;
}

std::string not_found_text(std::string_view name) {
  return "Command " + echo_text(name) + " not found";
}

// False means the command is not served and reply has not been called, so the caller has to
// answer. True means reply was called already or is left to the queued task.
bool invoke(AppState& state, std::string_view name, Payload payload, ReplyFn reply) {
  // Only names of 5 to 19 characters reach the lookup. is_handled does not apply this range, so a
  // new command outside it would be listed but not run until the bounds are changed.
  if (name.size() < 5 || name.size() > 19) return false;
  auto& reg = registry();
  auto it = reg.find(name);
  if (it == reg.end()) return false;
  const Entry* e = &it->second;
  // Runs on the caller's thread, whatever RunOn says, and reply is called before invoke returns.
  if (e->spec->in_place) {
    deliver(reply, run_command(*e, state, payload));
    return true;
  }
  // Payload and reply are moved into the task because the caller's frame may be gone when it runs.
  // The state is held by reference, so it must outlive all queued tasks.
  auto task = [e, &state, payload = std::move(payload), reply = std::move(reply)]() mutable {
    deliver(reply, run_command(*e, state, payload));
  };
  // Handlers that wait on a disk or compute for long belong on the blocking pool, so they don't
  // hold up the workers that serve the short commands.
  if (e->where == RunOn::Blocking) {
    rt::spawn_blocking(std::move(task));
  } else {
    rt::spawn(std::move(task));
  }
  return true;
}

}  // namespace kv
