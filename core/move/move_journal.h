// The record of a move in progress, kept in the data folder and rewritten in one step as each
// switch step begins, so that a start after a crash knows what lies where and can put it right.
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
  std::string temp;    // where the copy is built
  std::string aside;   // a move's set-aside source ("" for a move back)
  std::string step;    // the step begun last
  uint64_t bytes = 0;
  uint64_t files = 0;
  std::optional<uint64_t> entry;  // the history record a move back undoes
};

std::string journal_path();
// Writes the record in one step; the failure text is the system's.
std::expected<void, std::string> save_journal(const MoveJournal& j);
std::optional<MoveJournal> load_journal();
void clear_journal();

}  // namespace kv::move
