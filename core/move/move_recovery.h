// Putting right a move or move back that a crash or a kill cut short, from the record its run
// left in the data folder. One rule decides: the last complete copy is never deleted and no
// result claims more than the disk shows. Before a run's check is recorded, the original is
// whole and the run is undone; once it is recorded, the run is only ever finished, and only
// while the checked copy can be reached. Whatever cannot be done safely is left where it is,
// with the record, and the result names the folder that holds the complete copy.
#pragma once
#include <optional>

#include "core/move/move_job.h"
#include "core/move/move_journal.h"

namespace kv::move {

// The result to show for the record in the data folder, having finished or undone its run;
// none without a record. A record that cannot be read is a failure that says so.
std::optional<MoveResult> recover_interrupted_move();

// The same for one record (the move or the move back it names).
MoveResult recover_move(MoveJournal j);
MoveResult recover_back(MoveJournal j);

}  // namespace kv::move
