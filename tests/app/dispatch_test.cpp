/*
 * Follows a command call from its raw body to its reply. The body is decoded into a payload, each
 * argument is read from it by its declared type, and the command table decides which handler runs
 * and on which thread. Most refusals are compared as exact text, so rewording a message means
 * changing it here too. Tests that call kv::invoke directly or list the handlers register the
 * commands first, and the last one keeps the full list of served names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "app/dispatch.h"
#include "harness.h"

using kv::ArgSpec;
using kv::ArgType;
using kv::json;

namespace {

// Reads one value under the key "k" and returns "ok" or the bare reason. The "invalid args ... for
// command" prefix is missing here because it is added further up, as the tests through
// kvtest::call show.
std::string reason(ArgType t, const json& v, bool optional = false) {
  kv::Payload p{false, json::object({{"k", v}})};
  auto r = kv::read_arg("cmd", ArgSpec{"k", t, optional}, p);
  return r ? std::string("ok") : r.error();
}

// Each value is parsed from text, so it has the number kind that a real request would produce.
TEST(ArgReaders, TypeByValueTable) {
  struct Case {
    ArgType type;
    const char* json_text;
    const char* expect;  // "ok" or the exact reason
  };
  // Two kinds of refusal are kept apart. A wrong JSON kind is an "invalid type", even for 3.0,
  // which is a whole number; an integer outside the range is an "invalid value", such as 256 for
  // u8 or -1 for u32. The edges 255, 4294967295 and 18446744073709551615 still pass. Floating
  // types accept integers, and names of variants must match exactly, including case and blanks.
  const Case cases[] = {
      {ArgType::Bool, "true", "ok"},
      {ArgType::Bool, "1", "invalid type: integer `1`, expected a boolean"},
      {ArgType::Bool, "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {ArgType::U8, "255", "ok"},
      {ArgType::U8, "256", "invalid value: integer `256`, expected u8"},
      {ArgType::U16, "65536", "invalid value: integer `65536`, expected u16"},
      {ArgType::NodeId, "3", "ok"},
      {ArgType::NodeId, "3.0", "invalid type: floating point `3.0`, expected u32"},
      {ArgType::NodeId, "\"3\"", "invalid type: string \"3\", expected u32"},
      {ArgType::NodeId, "4294967295", "ok"},
      {ArgType::NodeId, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {ArgType::NodeId, "-1", "invalid value: integer `-1`, expected u32"},
      {ArgType::U64, "18446744073709551615", "ok"},
      {ArgType::U64, "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {ArgType::NodeIds, "[]", "ok"},
      {ArgType::NodeIds, "[1,2,3]", "ok"},
      {ArgType::NodeIds, "[1,\"2\"]", "invalid type: string \"2\", expected u32"},
      {ArgType::NodeIds, "7", "invalid type: integer `7`, expected a sequence"},
      {ArgType::F32, "2", "ok"},
      {ArgType::F64, "2.5", "ok"},
      {ArgType::F64, "null", "invalid type: null, expected f64"},
      {ArgType::Text, "\"x\"", "ok"},
      {ArgType::Text, "{}", "invalid type: map, expected a string"},
      {ArgType::TextList, "[\"a\",\"b\"]", "ok"},
      {ArgType::TextList, "[\"a\",1]", "invalid type: integer `1`, expected a string"},
      {ArgType::Metric, "\"alloc\"", "ok"},
      {ArgType::Metric, "\"Size\"",
       "unknown variant `Size`, expected one of `size`, `alloc`, `files`"},
      {ArgType::SortKey, "\"mtime\"", "ok"},
      {ArgType::SortKey, "\" name\"",
       "unknown variant ` name`, expected one of `size`, `alloc`, `name`, `files`, `dirs`, "
       "`mtime`"},
      {ArgType::AiProvider, "\"gemini\"", "ok"},
      {ArgType::AiProvider, "{\"codex\":null}", "ok"},
      {ArgType::AiProvider, "\"gpt\"",
       "unknown variant `gpt`, expected one of `claude-code`, `codex`, `gemini`, `claude`"},
      {ArgType::ExportFormat, "\"csv\"", "ok"},
      {ArgType::ExportFormat, "\"pdf\"",
       "unknown variant `pdf`, expected one of `xlsx`, `csv`, `html`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason(c.type, json::parse(c.json_text)), c.expect) << c.json_text;
  }
}

// A refusal repeats the offending value, so a body of many megabytes could come back in the error.
// The 1 MiB string must shrink to under 400 bytes, for type errors as well as unknown variants.
TEST(ArgReaders, EchoedValuesAreCutNotCopiedWhole) {
  const std::string huge(1 << 20, 'x');
  for (ArgType t : {ArgType::U32, ArgType::Bool, ArgType::SortKey}) {
    std::string r = reason(t, huge);
    EXPECT_LT(r.size(), 400u) << r.substr(0, 80);
    // The shortened text must contain this marker, so a reader can tell that the value was cut.
    EXPECT_NE(r.find("\xE2\x80\xA6"), std::string::npos) << r.substr(0, 80);
  }
  // An unknown command name is echoed as well and has the same limit.
  EXPECT_LT(kv::not_found_text(std::string(5000, 'n')).size(), 400u);
}

// A NUL ends a path for the operating system, so "/x", NUL, "/a" would be opened as "/x". The
// reader refuses it before any command sees the path.
TEST(ArgReaders, EveryPathArgumentRefusesANul) {
  kv::AppState st;
  // The length is given because the constructor would otherwise stop at the NUL and produce "/x".
  const std::string nul_path("/x\0/a", 5);
  auto r = kvtest::call(st, "start_scan", {{"path", nul_path}});
  EXPECT_EQ(r.error,
            "invalid args `path` for command `start_scan`: invalid value: string "
            "\"/x\\u0000/a\", expected a path without NUL");
  // Every argument that names a place on disk reads as a path.
  for (const auto& c : kv::command_table()) {
    for (const auto& a : c.args) {
      std::string_view k = a.key;
      // This guards commands added later: an argument with one of these names that is declared as
      // plain text would skip the NUL check, and it fails here. The suffix is matched with a
      // capital D, as in "exportDir".
      if (k == "path" || k == "root" || k == "dir" || k.ends_with("Dir")) {
        EXPECT_EQ(a.type, ArgType::Path) << c.name << " " << a.key;
      }
    }
  }
  // The four commands do not share one argument name, so the same payload offers both path and
  // root. Keys that a command does not read are ignored.
  for (const char* name : {"reveal_path", "open_index", "volume_info", "set_tag_path"}) {
    auto refused = kvtest::call(st, name, {{"path", nul_path}, {"root", nul_path}, {"kind", 1}});
    EXPECT_NE(refused.error.find("expected a path without NUL"), std::string::npos)
        << name << ": " << refused.error;
  }
  EXPECT_EQ(reason(ArgType::Path, "/home/ann"), "ok");
  EXPECT_EQ(reason(ArgType::Path, 3), "invalid type: integer `3`, expected a path");
}

// A number built in code from int64_t is stored as signed even when it is not negative, unlike one
// parsed from text. The readers must judge its value and not its storage, so 0 passes while 300 is
// out of range for u8.
TEST(ArgReaders, SignedNonNegativeNumbersCount) {
  EXPECT_EQ(reason(ArgType::NodeId, json(int64_t{0})), "ok");
  EXPECT_EQ(reason(ArgType::U8, json(int64_t{300})), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(reason(ArgType::U64, json(int64_t{-2})), "invalid value: integer `-2`, expected u64");
}

TEST(RequestDecoder, AMemberGivenTwiceAnywhereRefusesTheCall) {
  // The wanted text names two things: the top-level argument that contains the repetition, and the
  // repeated field itself. For the doubled "c" deep inside "table" these are `table` and `c`. A
  // body that is an array has no argument to name, so its message says "invalid arguments"
  // instead.
  struct Case {
    const char* command;
    const char* body;
    const char* want;
  } cases[] = {
      {"children", R"({"id":1,"sort":"size","id":2})",
       "invalid args `id` for command `children`: duplicate field `id`"},
      {"search", R"({"query":{"text":"a","text":"b"}})",
       "invalid args `query` for command `search`: duplicate field `text`"},
      {"ai_followup",
       R"({"id":0,"question":"why?","turns":[{"question":"a","answer":"b","question":"c"}]})",
       "invalid args `turns` for command `ai_followup`: duplicate field `question`"},
      {"ai_followup", R"({"id":0,"turns":[],"question":"a","question":"b"})",
       "invalid args `question` for command `ai_followup`: duplicate field `question`"},
      // A key the command never reads is refused as well: the body is judged whole.
      {"about", R"({"x":1,"x":2})", "invalid args `x` for command `about`: duplicate field `x`"},
      {"export_table", R"({"table":{"rows":[[{"a":1,"b":{"c":1,"c":1}}]]}})",
       "invalid args `table` for command `export_table`: duplicate field `c`"},
      {"children", R"([{"a":1,"a":1}])",
       "invalid arguments for command `children`: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto p = kv::decode_request(c.command, "application/json", c.body);
    EXPECT_EQ(p ? std::string("accepted") : p.error(), c.want) << c.body;
  }
  // Equal keys in sibling objects are no repetition.
  auto fine = kv::decode_request(
      "ai_followup", "application/json",
      R"({"turns":[{"question":"a","answer":"b"},{"question":"c","answer":"d"}],"question":"e"})");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->value["turns"][1]["question"], "c");
  // Without a command to refer to, the body decoder returns the bare reason.
  EXPECT_EQ(kv::decode_json_body(R"({"level":"info","level":"x"})").error(),
            "duplicate field `level`");
}

TEST(RequestDecoder, OneDecoderForEveryCarrier) {
  struct Case {
    const char* content_type;
    std::string body;
    const char* want;  // the decoded value as compact JSON, "bytes", or the start of the refusal
  };
  // Builds nested arrays exactly at the limit, 64 opening and 64 closing brackets. One more pair
  // around them must be refused, which pins the limit on both sides.
  const std::string deep =
      std::string(kv::kMaxRequestDepth, '[') + std::string(kv::kMaxRequestDepth, ']');
  const std::string deeper = "[" + deep + "]";
  // An empty body counts as an empty object, and a missing content type is read as JSON, while an
  // octet stream is not parsed at all. The oversized body is nothing but blanks, which is not JSON
  // either; getting the size message shows that the size is checked before parsing.
  const Case cases[] = {
      {"application/json", "", "{}"},
      {"", R"({"id": 3, "ids": [1, 2]})", R"({"id":3,"ids":[1,2]})"},
      {"application/octet-stream", "\x01\x02", "bytes"},
      {"application/json", deep, "ok"},
      {"application/json", deeper,
       "invalid arguments for command `children`: the body nests deeper than 64 levels"},
      {"application/json", std::string(kv::kMaxRequestBytes + 1, ' '),
       "invalid arguments for command `children`: the body is larger than 67108864 bytes"},
      {"application/json", "{\"id\": 3",
       "invalid arguments for command `children`: the body is not JSON ("},
      {"application/json", "not json",
       "invalid arguments for command `children`: the body is not JSON ("},
  };
  for (const auto& c : cases) {
    auto p = kv::decode_request("children", c.content_type, c.body);
    std::string got = !p ? p.error() : p->is_bytes ? "bytes" : kv::dump_compact(p->value);
    std::string want = c.want;
    if (want == "ok") {
      EXPECT_TRUE(p) << got.substr(0, 100);
    } else {
      // Compares the beginning alone, because the text after "not JSON (" is the parser's own
      // wording.
      EXPECT_EQ(got.substr(0, want.size()), want) << c.body.substr(0, 40);
    }
  }
}

TEST(ArgReaders, MissingOptionalAndBytes) {
  kv::Payload empty{false, json::object()};
  // The spec leaves out its third field, so the argument is required.
  auto missing = kv::read_arg("children", ArgSpec{"id", ArgType::NodeId}, empty);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command children missing required key id");

  auto opt = kv::read_arg("children", ArgSpec{"metric", ArgType::Metric, true}, empty);
  ASSERT_TRUE(opt);
  // An absent optional argument is delivered as monostate, which lets a handler tell it from a
  // given value. An explicit null is accepted for an optional argument too.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*opt));
  EXPECT_EQ(reason(ArgType::Metric, nullptr, true), "ok");

  // An array has no keys, so it behaves like an object without the argument: a required one fails
  // and an optional one passes.
  kv::Payload not_object{false, json::array()};
  EXPECT_FALSE(kv::read_arg("x", ArgSpec{"id", ArgType::NodeId}, not_object));
  EXPECT_TRUE(kv::read_arg("x", ArgSpec{"id", ArgType::NodeId, true}, not_object));

  // A bytes payload cannot hold named values, so reading any argument from it is an error, even an
  // optional one that would otherwise count as absent.
  kv::Payload bytes{true, json::object()};
  auto b = kv::read_arg("treemap", ArgSpec{"metric", ArgType::Metric, true}, bytes);
  ASSERT_FALSE(b);
  EXPECT_EQ(
      b.error(),
      "command treemap expected a value for key metric but the IPC call used a bytes payload");
}

// The totals are fixed on purpose of comparison: adding or removing a command has to change 119 in
// both places. The set of names exposes duplicates, as a repeated name would make it smaller than
// the table.
TEST(CommandTable, HasAllCommandsWithUniqueNames) {
  const auto& t = kv::command_table();
  EXPECT_EQ(t.size(), 119u);
  std::set<std::string> names;
  int in_place = 0, bytes = 0;
  for (const auto& c : t) {
    names.insert(c.name);
    // The bounds are reached by real names: "about" and "trend" have 5 characters,
    // "history_interrupted" has 19.
    EXPECT_GE(std::string(c.name).size(), 5u);
    EXPECT_LE(std::string(c.name).size(), 19u);
    in_place += c.in_place;
    bytes += c.bytes;
  }
  EXPECT_EQ(names.size(), 119u);
  EXPECT_EQ(in_place, 3);
  EXPECT_EQ(bytes, 4);
}

// "Children" differs from the existing "children" in case alone and must not be found. The handled
// flag separates an unknown command from one that ran and failed.
TEST(Dispatch, UnknownAndCaseSensitiveNames) {
  kv::AppState st;
  auto r = kvtest::call(st, "Children");
  EXPECT_FALSE(r.handled);
  EXPECT_EQ(r.error, "Command Children not found");
  EXPECT_FALSE(kvtest::call(st, "no_such_command").handled);
}

TEST(Dispatch, InPlaceCommands) {
  kv::AppState st;
  // The message is left out, so the reply joins both layers: the dispatcher's prefix, then the
  // argument reader's own reason.
  auto bad = kvtest::call(st, "log_from_webview", json{{"level", "warn"}});
  EXPECT_EQ(bad.error,
            "invalid args `message` for command `log_from_webview`: command log_from_webview "
            "missing required key "
            "message");
  auto good = kvtest::call(st, "log_from_webview", json{{"level", "warn"}, {"message", "hello"}});
  EXPECT_TRUE(good.ok);
  EXPECT_TRUE(good.value.is_null());

  // Blanks around the language code and its letter case are ignored, so this is accepted.
  auto lang = kvtest::call(st, "set_lang", json{{"lang", " ZH-TW "}});
  EXPECT_TRUE(lang.ok);
  auto fr = kvtest::call(st, "set_lang", json{{"lang", "fr"}});
  EXPECT_EQ(fr.error, "unknown language: fr");
  // The language is a process-wide setting, and later tests would otherwise see translated
  // messages.
  kvtest::call(st, "set_lang", json{{"lang", "en"}});
}

TEST(Dispatch, InPlaceCommandsReplyBeforeInvokeReturnsAndOthersOnAWorker) {
  kv::register_all_commands();
  kv::AppState st;
  const auto caller = std::this_thread::get_id();
  // One payload serves all three commands: it carries the keys for each, and the surplus ones are
  // ignored.
  for (const char* name : {"set_lang", "system_lang", "log_from_webview"}) {
    SCOPED_TRACE(name);
    bool replied = false;
    std::thread::id where;
    kv::Payload p{false, json{{"lang", "en"}, {"level", "debug"}, {"message", "in place"}}};
    // The callback writes to locals by reference, which works because in-place commands reply
    // before invoke returns. The worker case below cannot rely on that.
    ASSERT_TRUE(kv::invoke(st, name, std::move(p), [&](kv::Outcome) {
      replied = true;
      where = std::this_thread::get_id();
    }));
    EXPECT_TRUE(replied);
    EXPECT_EQ(where, caller);
  }
  // The promise is shared with the callback, so it stays alive if the wait below gives up and the
  // test ends before the worker replies.
  auto on = std::make_shared<std::promise<std::thread::id>>();
  auto fut = on->get_future();
  ASSERT_TRUE(kv::invoke(st, "launch_options", kv::Payload{},
                         [on](kv::Outcome) { on->set_value(std::this_thread::get_id()); }));
  // The time limit turns a reply that never comes into a failure; the get below would otherwise
  // block forever.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(fut.get(), caller);
}

// Arguments are read in the order the command declares them, not in the order of the body, and
// reading stops at the first bad one. Here "rate" is wrong as well but stays unmentioned.
TEST(Dispatch, OnlyTheFirstBadArgumentInReadingOrderIsReported) {
  kv::AppState st;
  // Given in the opposite order; "threads" is read first.
  auto r = kvtest::call(st, "set_low_load", json{{"rate", -1}, {"threads", "many"}});
  EXPECT_EQ(r.error,
            "invalid args `threads` for command `set_low_load`: invalid type: string \"many\", "
            "expected u64");
  // With "threads" valid, the reader gets as far as "rate". 4294967296 is one more than the
  // largest u32.
  r = kvtest::call(st, "set_low_load", json{{"threads", 2}, {"rate", 4294967296ull}});
  EXPECT_EQ(r.error,
            "invalid args `rate` for command `set_low_load`: invalid value: integer `4294967296`, "
            "expected u32");
}

TEST(Dispatch, ExtraKeysIgnoredAndBytesPayloadWithoutArguments) {
  kv::AppState st;
  // The command reads no arguments, so neither the unknown key nor the bytes form gives it a
  // reason to refuse.
  auto r = kvtest::call(st, "launch_options", json{{"whatever", 1}}, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(
      r.value.dump(),
      R"({"scan":null,"theme":null,"lang":null,"onboarding":null,"simulateNetwork":false,"moveBase":null,"exportDir":null,"mft":false})");
}

// The commands served so far; the rest answer "Command X not found" until their handlers land.
TEST(Dispatch, HandledCommandsAreListed) {
  kv::register_all_commands();
  // The whole set is compared, so a newly registered handler fails this test until its name is
  // added, and so does a handler that is no longer registered.
  std::set<std::string> expected = {
      "launch_options",   "log_from_webview", "set_lang",    "system_lang",   "open_item",
      "reveal_item",      "reveal_path",      "copy_path",   "copy_paths",    "open_data_dir",
      "open_system_tool", "restart_as_admin", "start_drag",  "children",      "index_of",
      "node_info",        "ancestors",        "search",      "set_tag",       "set_tag_path",
      "remove_tag",       "tag_list",         "kept_among",  "data_notice",   "low_load_settings",
      "set_low_load",     "system_info",      "drive_roots", "volume_info",   "start_scan",
      "cancel_scan",      "saved_indexes",    "open_index",  "exclude_rules", "set_exclude_rules",
      "refresh_folder",   "unexclude",        "about",       "treemap",       "sunburst",
  };
  expected.insert({"scan_changes", "trend", "recent_changes"});
  expected.insert({"protection", "recycle_bin_info", "empty_recycle_bin", "history_list",
                   "history_interrupted"});
  expected.insert({"basket_honest", "basket_save", "basket_restore", "basket_summary",
                   "history_restore", "plan_delete", "delete_items", "cancel_delete"});
  expected.insert(
      {"analysis_ages", "analysis_types", "analysis_top", "long_paths", "id_of_path", "copy_rows"});
  expected.insert({"export_list", "export_table", "export_dir"});
  expected.insert({"owners_start", "owners_status", "owners_cancel", "owner_files"});
  expected.insert({"dupes_start", "dupes_status", "dupes_groups", "dupes_cancel",
                   "dup_folders_start", "dup_folders_status", "sim_folders_start",
                   "sim_folders_status", "sim_folders_compare", "sim_cancel", "sim_images_start",
                   "sim_images_status", "sim_thumb"});
  expected.insert({"small_stuff", "broken_start", "broken_status", "broken_cancel", "broken_list",
                   "hidden_space"});
  expected.insert({"suggestions", "suggestion_items", "explain_item"});
  expected.insert({"preview", "sim_video_tools"});
  expected.insert({"ai_settings", "ai_set", "ai_set_key", "ai_explain", "ai_test", "ai_followup"});
  expected.insert({"move_plan", "move_start", "move_status", "move_cancel", "move_back_start",
                   "move_back_plan", "history_move_back"});
  // "preview" and "sim_video_tools" were inserted above already; a set keeps one of each, so the
  // comparison is unaffected.
  expected.insert({"preview", "preview_image", "sim_video_tools", "sim_video_frame",
                   "sim_videos_start", "sim_videos_status"});
  expected.insert({"compress_estimate", "compress_start", "compress_status", "compress_cancel",
                   "merge_hardlinks"});
  expected.insert({"update_settings", "set_update_enabled", "update_check", "update_install"});
  auto handled = kv::handled_commands();
  std::set<std::string> got(handled.begin(), handled.end());
  EXPECT_EQ(got, expected);
  // Collects the table's names that have no handler. They are printed for information and do not
  // fail the test.
  std::string missing;
  for (const auto& c : kv::command_table())
    if (!got.count(c.name)) missing += std::string(" ") + c.name;
  std::printf("handled %zu of %zu commands; not yet:%s\n", got.size(), kv::command_table().size(),
              missing.c_str());
}

}  // namespace
