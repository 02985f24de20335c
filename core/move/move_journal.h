// The record of a move in progress, kept in the data folder and rewritten in one step as each
// switch step begins, so that a start after a crash knows what lies where and can put it right.
// Paths are kept as their exact bytes: readable text where they are UTF-8, and the bytes in hex
// beside the text where they are not.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kv::move {

struct MoveJournal {
  std::string op;      // "move" or "back"
  std::string source;  // a move's source folder; a move back's link
  std::string dest;    // a move's destination; a move back's far copy
  std::string temp;    // where the copy is built, a name made for this run
  std::string aside;   // a move's set-aside source, a name made for this run ("" for a move back)
  std::string step;    // the step begun last
  uint64_t bytes = 0;
  uint64_t files = 0;
  std::optional<uint64_t> entry;  // the history record a move back undoes
};

std::string journal_path();
// Writes the record in one step; the failure text is the system's.
std::expected<void, std::string> save_journal(const MoveJournal& j);
// None when there is no record. A record that cannot be read or understood is an error, never
// "none": it may be the only account of an interrupted move, and nothing may overwrite it.
std::expected<std::optional<MoveJournal>, std::string> load_journal();
// Removes the record and puts the removal on disk; the failure text is the system's.
std::expected<void, std::string> clear_journal();

// The record's text, and the record a text holds (none when it is not one).
std::string journal_text(const MoveJournal& j);
std::optional<MoveJournal> parse_journal(const std::string& text);

}  // namespace kv::move
