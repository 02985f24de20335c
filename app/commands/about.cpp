// The about command: what the program says about itself.
#include "core/frame/about.h"
#include "app/commands/commands.h"
#include "app/dispatch.h"

namespace kv {

void register_about_commands() {
  register_handler("about", [](const Args&, Ctx&) -> Reply {
    AboutInfo a = about_info();
    json j = json::object();
    j["name"] = a.name;
    j["nameEn"] = a.name_en;
    j["version"] = a.version;
    j["buildDate"] = a.build_date;
    j["dataDir"] = a.data_dir;
    return ok(std::move(j));
  });
}

}  // namespace kv
