// The frame's own commands: language, launch options, the page's console.
#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/frame_json.h"
#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/log.h"
#include "core/frame/low_load.h"

namespace kv {

void register_frame_commands() {
  register_handler("set_lang", [](const Args& a, Ctx&) -> Reply {
    const std::string& code = a.text("lang");
    Language l = parse_lang_code(code);
    // An unknown code is refused before anything is set, so the current language stays in force.
    if (l == Language::None) return fail("unknown language: " + echo_text(code));
    set_current_language(l);
    return ok_null();
  });
  // Reports the system's language without making it the current one; that takes a set_lang call.
  register_handler("system_lang",
                   [](const Args&, Ctx&) -> Reply { return ok(lang_code(system_ui_lang())); });
  register_handler("log_from_webview", [](const Args& a, Ctx&) -> Reply {
    // The prefix keeps the page's lines apart from the program's own: level "warn" is logged under
    // "webview:warn".
    log_line("webview:" + a.text("level"), a.text("message"));
    return ok_null();
  });
  register_handler("launch_options", [](const Args&, Ctx& c) -> Reply {
    return ok(launch_options_json(c.state.options));
  });
  register_handler("data_notice", [](const Args&, Ctx&) -> Reply {
    return ok(data_notice_json(data_move_notice()));
  });
  register_handler("low_load_settings", [](const Args&, Ctx&) -> Reply {
    return ok(low_load_json(low_load_settings()));
  });
  register_handler("set_low_load", [](const Args& a, Ctx&) -> Reply {
    // Answers null and not the values now in force, which low_load_settings reports.
    set_low_load(a.u("threads"), a.u("rate"));
    return ok_null();
  });
}

}  // namespace kv
