/*
 * Turns a MoveJournal into JSON text and back, and keeps that text as one record file in the data
 * folder. Saving goes through journal_text, loading through parse_journal, so a change to a member
 * has to be made in both. Parsing is strict: a member of the wrong type rejects the whole record
 * instead of being defaulted, and load_journal reports that as an error, distinct from a missing
 * record.
 */
#include "core/move/move_journal.h"

#include <cerrno>

#include "core/frame/data_dir.h"
#include "core/frame/json.h"
#include "core/frame/json_reader.h"
#include "core/frame/record_file.h"
#include "core/frame/wtf8.h"
#include "core/os/entries.h"
#include "core/os/fs.h"

namespace kv::move {
namespace {

// The readable text is always written; the hex is added only when the text lost something. A
// source with a byte FF in it gets "source" for people and "sourceBytes" for the way back.
void put_path(json& o, const char* key, const std::string& path) {
  o[key] = lossy_utf8(path);
  if (is_valid_utf8(path)) return;
  o[std::string(key) + "Bytes"] = hex_of_bytes(path);
}

// A path as the record holds it: the exact bytes beside the text, or the text itself; records of
// earlier versions held every path as a list of byte values.
std::optional<std::string> get_path(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_array()) {
    std::string s;
    for (const auto& c : *it) {
      // One element that is not a whole number from 0 to 255 refuses the path: [47, 97] gives
      // "/a", [47, 256] gives none.
      if (!c.is_number_unsigned() || c.get<uint64_t>() > 255) return std::nullopt;
      s.push_back(static_cast<char>(c.get<unsigned>()));
    }
    return s;
  }
  if (!it->is_string()) return std::nullopt;
  // When the hex is there it wins over the text. If it is not a string the path is refused, since
  // the lossy text beside it could name a different path.
  auto raw = o.find(std::string(key) + "Bytes");
  if (raw == o.end()) return it->get<std::string>();
  if (!raw->is_string()) return std::nullopt;
  return bytes_of_hex(raw->get<std::string>());
}

}  // namespace

std::string journal_path() { return data_dir() + "/move-journal.json"; }

std::string journal_text(const MoveJournal& j) {
  json o = json::object();
  o["op"] = j.op;
  put_path(o, "source", j.source);
  put_path(o, "dest", j.dest);
  put_path(o, "temp", j.temp);
  put_path(o, "aside", j.aside);
  o["step"] = j.step;
  o["bytes"] = j.bytes;
  o["files"] = j.files;
  o["entry"] = or_null(j.entry);
  return o.dump(2);
}

// The operation, the step and all four paths must be present, even an empty "aside"; the operation
// must be a known one, while the step's name is not checked here. The counts and the history entry
// may be missing.
std::optional<MoveJournal> parse_journal(const std::string& text) {
  // A record we write never names a member twice; one that does was not written by us whole.
  auto doc = parse_json_unique_keys(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& o = *doc;
  MoveJournal j;
  auto op = o.find("op");
  auto step = o.find("step");
  if (op == o.end() || !op->is_string() || step == o.end() || !step->is_string())
    return std::nullopt;
  j.op = op->get<std::string>();
  j.step = step->get<std::string>();
  if (j.op != "move" && j.op != "back") return std::nullopt;
  auto source = get_path(o, "source"), dest = get_path(o, "dest"), temp = get_path(o, "temp"),
       aside = get_path(o, "aside");
  if (!source || !dest || !temp || !aside) return std::nullopt;
  j.source = std::move(*source);
  j.dest = std::move(*dest);
  j.temp = std::move(*temp);
  j.aside = std::move(*aside);
  // A missing count keeps its 0; a negative or fractional one rejects the record.
  for (auto [key, out] : {std::pair{"bytes", &j.bytes}, std::pair{"files", &j.files}}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    if (!it->is_number_unsigned()) return std::nullopt;
    *out = it->get<uint64_t>();
  }
  if (auto e = o.find("entry"); e != o.end() && !e->is_null()) {
    if (!e->is_number_unsigned()) return std::nullopt;
    j.entry = e->get<uint64_t>();
  }
  return j;
}

std::expected<void, std::string> save_journal(const MoveJournal& j) {
  if (auto r = save_record(journal_path(), journal_text(j)); !r)
    return std::unexpected(r.error().text);
  return {};
}

std::expected<std::optional<MoveJournal>, std::string> load_journal() {
  auto rec = load_record(journal_path());
  if (rec.state == RecordState::missing) return std::optional<MoveJournal>{};
  if (rec.state == RecordState::unreadable) return std::unexpected(rec.error.text);
  auto j = parse_journal(rec.bytes);
  if (!j) return std::unexpected(std::string("not a move record"));
  return std::optional<MoveJournal>(std::move(*j));
}

std::expected<void, std::string> clear_journal() {
  // A file that is already gone counts as removed, so clearing twice succeeds. The folder is
  // flushed in that case as well, and always after the removal; otherwise a crash could bring the
  // record back.
  if (auto r = os::remove_file(journal_path()); !r && r.error().code != ENOENT)
    return std::unexpected(r.error().text);
  if (auto r = os::flush_path(data_dir()); !r) return std::unexpected(r.error().text);
  return {};
}

}  // namespace kv::move
