// Registration of each area's command handlers. One function per file of app/commands/.
#pragma once

namespace kv {
void register_frame_commands();   // app/commands/frame.cpp
}  // namespace kv
