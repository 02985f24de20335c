#include "core/move/move_journal.h"

#include "core/frame/data_dir.h"
#include "core/frame/json.h"
#include "core/os/fs.h"
#include "core/os/move_io.h"

namespace kv::move {

std::string journal_path() { return data_dir() + "/move-journal.json"; }

std::expected<void, std::string> save_journal(const MoveJournal& j) {
  json o;
  o["op"] = j.op;
  // Paths are kept as their exact bytes: JSON text carries them escaped byte by byte.
  auto bytes = [](const std::string& s) {
    json a = json::array();
    for (unsigned char c : s) a.push_back(c);
    return a;
  };
  o["source"] = bytes(j.source);
  o["dest"] = bytes(j.dest);
  o["temp"] = bytes(j.temp);
  o["aside"] = bytes(j.aside);
  o["step"] = j.step;
  o["bytes"] = j.bytes;
  o["files"] = j.files;
  o["entry"] = j.entry ? json(*j.entry) : json(nullptr);
  if (auto r = os::make_dirs(data_dir()); !r) return std::unexpected(r.error().text);
  if (auto r = os::atomic_write(journal_path(), o.dump()); !r)
    return std::unexpected(r.error().text);
  return {};
}

std::optional<MoveJournal> load_journal() {
  auto text = os::read_file(journal_path());
  if (!text) return std::nullopt;
  json o = json::parse(*text, nullptr, false);
  if (!o.is_object()) return std::nullopt;
  try {
    auto bytes = [&](const char* k) {
      std::string s;
      for (const auto& c : o.at(k)) s.push_back(static_cast<char>(c.get<unsigned>()));
      return s;
    };
    MoveJournal j;
    j.op = o.at("op").get<std::string>();
    j.source = bytes("source");
    j.dest = bytes("dest");
    j.temp = bytes("temp");
    j.aside = bytes("aside");
    j.step = o.at("step").get<std::string>();
    j.bytes = o.value("bytes", uint64_t{0});
    j.files = o.value("files", uint64_t{0});
    if (o.contains("entry") && o["entry"].is_number_unsigned())
      j.entry = o["entry"].get<uint64_t>();
    if (j.op != "move" && j.op != "back") return std::nullopt;
    return j;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void clear_journal() { (void)os::remove_file(journal_path()); }

}  // namespace kv::move
