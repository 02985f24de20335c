// The command dispatcher: names from the page, their arguments read by type, one reply.
#pragma once
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/state.h"
#include "core/frame/json.h"

namespace kv {

enum class ArgType : uint8_t {
  Bool,
  U8,
  U16,
  U32,
  U64,
  NodeId,
  NodeIds,
  F32,
  F64,
  Text,
  Path,  // a text that names a file or folder: a NUL in it is refused
  TextList,
  Metric,        // "size" 0, "alloc" 1, "files" 2
  SortKey,       // "size" 0, "alloc" 1, "name" 2, "files" 3, "dirs" 4, "mtime" 5
  AiProvider,    // "claude-code" 0, "codex" 1, "gemini" 2, "claude" 3
  ExportFormat,  // "xlsx" 0, "csv" 1, "html" 2
  Query,
  Rules,
  Table,
  Turns,
  // The scan generation the call's node ids were read in, a u64 on the wire. The dispatcher
  // holds it against the current index before the handler runs (`index_of_call`).
  Generation,
};

struct ArgSpec {
  const char* key;
  ArgType type;
  bool optional = false;
};

struct CommandSpec {
  const char* name;
  int owner;  // subsystem number
  std::vector<ArgSpec> args;
  bool in_place = false;
  bool bytes = false;  // replies with raw bytes
};

// All commands of the program, handled or not yet.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command_spec(std::string_view name);

// The argument object as the carrier delivered it.
struct Payload {
  bool is_bytes = false;
  json value = json::object();
};

// Limits of a request body, checked before any value is built: the page's largest calls (an
// export table, a few hundred thousand ids) stay far below them.
inline constexpr size_t kMaxRequestBytes = size_t{64} << 20;
inline constexpr size_t kMaxRequestDepth = 64;

// The one decoder of a call's body, for every carrier: a raw-bytes payload by its content type,
// else JSON text (an empty body is an object without keys). A body over the limits, one that is
// not JSON, or one that gives a member twice at any depth fails with one text naming the command
// (and, for a member given twice, the argument that holds it).
std::expected<Payload, std::string> decode_request(std::string_view command,
                                                   std::string_view content_type,
                                                   std::string_view body);
// The JSON value of a body within the same limits (the carriers' own services); the failure
// is the reason alone.
std::expected<json, std::string> decode_json_body(std::string_view body);

// Values read for one call, by key. Enumerations arrive as their number.
using ArgValue = std::variant<std::monostate, bool, uint64_t, double, std::string,
                              std::vector<std::string>, std::vector<uint32_t>, std::any>;

class Args {
 public:
  void set(const char* key, ArgValue v) { vals_.emplace_back(key, std::move(v)); }
  bool has(std::string_view key) const;  // present and not none
  bool flag(std::string_view key) const { return std::get<bool>(get(key)); }
  uint64_t u(std::string_view key) const { return std::get<uint64_t>(get(key)); }
  uint32_t id(std::string_view key) const { return static_cast<uint32_t>(u(key)); }
  std::optional<uint64_t> opt_u(std::string_view key) const;
  double f(std::string_view key) const { return std::get<double>(get(key)); }
  const std::string& text(std::string_view key) const { return std::get<std::string>(get(key)); }
  std::optional<std::string> opt_text(std::string_view key) const;
  const std::vector<uint32_t>& ids(std::string_view key) const {
    return std::get<std::vector<uint32_t>>(get(key));
  }
  const std::vector<std::string>& texts(std::string_view key) const {
    return std::get<std::vector<std::string>>(get(key));
  }
  template <class T>
  const T& custom(std::string_view key) const {
    return std::any_cast<const T&>(std::get<std::any>(get(key)));
  }
  template <class T>
  const T* opt_custom(std::string_view key) const {
    if (!has(key)) return nullptr;
    return &std::any_cast<const T&>(std::get<std::any>(get(key)));
  }
  const ArgValue& get(std::string_view key) const;

 private:
  std::vector<std::pair<const char*, ArgValue>> vals_;
};

struct Bytes {
  std::vector<uint8_t> data;
};
using Value = std::variant<json, Bytes>;
// A command's result: a JSON value or raw bytes, or its one failure text.
using Reply = std::expected<Value, std::string>;

struct Ctx {
  AppState& state;
  std::string_view name;
};

using Handler = std::function<Reply(const Args&, Ctx&)>;

// Where a handled command runs: the worker threads, or the blocking pool for commands that
// touch the disk, other processes or the network. In-place commands are fixed by the table.
enum class RunOn : uint8_t { Task, Blocking };

void register_handler(std::string_view name, Handler h, RunOn where = RunOn::Task);
// Reader of one of the structured argument types (Query, Rules, Table, Turns), registered by
// the owner of the type; its error becomes the reason of the invalid-args text.
using CustomReader = std::function<std::expected<std::any, std::string>(const json&)>;
void register_arg_reader(ArgType type, CustomReader reader);

bool is_handled(std::string_view name);
std::vector<std::string> handled_commands();

// What goes back to the carrier.
struct Outcome {
  enum Kind : uint8_t { Json, Raw, Error } kind = Json;
  std::string text;  // JSON text, or the failure text
  std::vector<uint8_t> bytes;
};
using ReplyFn = std::function<void(Outcome)>;

// Matches the name; false when no handler serves it (the carrier then answers
// not_found_text). In-place commands reply before this returns.
bool invoke(AppState& state, std::string_view name, Payload payload, ReplyFn reply);
std::string not_found_text(std::string_view name);

// Argument reading of one key, exposed for tests and for commands with nested values.
std::expected<ArgValue, std::string> read_arg(std::string_view command, const ArgSpec& spec,
                                              const Payload& p);

// Registers every built command once; carriers call it before the first invoke.
void register_all_commands();

// Helpers for handlers.
inline Reply ok(json v) { return Value{std::move(v)}; }
inline Reply ok_null() { return Value{json(nullptr)}; }
inline Reply ok_bytes(std::vector<uint8_t> b) { return Value{Bytes{std::move(b)}}; }
inline Reply fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace kv

// Early return of a failure text from an expression giving std::expected<T, std::string>.
#define KV_TRY(var, expr)                                               \
  auto var##_r_ = (expr);                                               \
  if (!var##_r_) return ::std::unexpected(std::move(var##_r_.error())); \
  auto& var = *var##_r_
