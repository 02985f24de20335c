/*
 * Runs the register function of every command group listed below, once per process however often
 * it is called.
 */
#include <mutex>

#include "app/commands/commands.h"
#include "app/dispatch.h"

namespace kv {

void register_all_commands() {
  static std::once_flag once;
  // Threads that call at the same time wait for the first to finish, so the handlers are in place
  // when any of them returns. If a register function threw, the next call would run the list again
  // from its start.
  std::call_once(once, [] {
    register_frame_commands();
    register_system_commands();
    register_browse_commands();
    register_marks_commands();
    register_shell_commands();
    register_scan_commands();
    register_about_commands();
    register_views_commands();
    register_changes_commands();
    register_remove_commands();
    register_analysis_commands();
    register_delete_commands();
    register_dupes_commands();
    register_similar_commands();
    register_zones_commands();
    register_advice_commands();
    register_media_commands();
    register_ai_commands();
    register_move_commands();
    register_compress_commands();
    register_update_commands();
  });
}

}  // namespace kv
