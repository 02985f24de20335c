// Registration of each area's command handlers. One function per file of app/commands/.
#pragma once

namespace kv {
void register_frame_commands();   // app/commands/frame.cpp
void register_system_commands();  // app/commands/system.cpp
void register_shell_commands();   // app/commands/shell.cpp
void register_browse_commands();  // app/commands/browse.cpp
void register_marks_commands();   // app/commands/marks.cpp
void register_scan_commands();    // app/commands/scan.cpp
void register_about_commands();   // app/commands/about.cpp
void register_views_commands();   // app/commands/views.cpp
void register_changes_commands();
void register_remove_commands();    // app/commands/remove.cpp
void register_analysis_commands();  // app/commands/analysis.cpp
void register_delete_commands();    // app/commands/delete.cpp
void register_dupes_commands();     // app/commands/dupes.cpp
void register_similar_commands();   // app/commands/similar.cpp
void register_zones_commands();     // app/commands/zones.cpp
void register_advice_commands();    // app/commands/advice.cpp
void register_media_commands();     // app/commands/media.cpp
void register_ai_commands();        // app/commands/ai.cpp
void register_move_commands();      // app/commands/move.cpp
struct AppState;
// Puts right a move that a crash interrupted, on a thread of its own (app/commands/move.cpp).
void start_move_recovery(AppState& app);
void register_compress_commands();  // app/commands/compress.cpp
void register_update_commands();    // app/commands/update.cpp
}  // namespace kv
