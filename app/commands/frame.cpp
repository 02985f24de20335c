// The frame's own commands: language, launch options, the page's console.
#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"

namespace kv {

void register_frame_commands() {
  register_handler("set_lang", [](const Args& a, Ctx&) -> Reply {
    const std::string& code = a.text("lang");
    Language l = parse_lang_code(code);
    if (l == Language::None) return fail("unknown language: " + code);
    set_current_language(l);
    return ok_null();
  });
  register_handler("system_lang", [](const Args&, Ctx&) -> Reply { return ok(lang_code(system_ui_lang())); });
  register_handler("log_from_webview", [](const Args& a, Ctx&) -> Reply {
    log_line("webview:" + a.text("level"), a.text("message"));
    return ok_null();
  });
  register_handler("launch_options", [](const Args&, Ctx& c) -> Reply { return ok(launch_options_json(c.state.options)); });
}

}  // namespace kv
