// The updater's commands: the settings, the check and the install.
#include "app/commands/update.h"

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "core/os/procs.h"
#include "core/update/build_settings.h"
#include "core/update/installer.h"
#include "core/update/update_settings.h"

namespace kv {
namespace {

// Filled from the built-in keys on first use and never freed, so no destructor runs at exit while
// an install may still read it. The list has no lock of its own.
std::vector<std::string>& trusted_keys() {
  static auto* keys = new std::vector<std::string>(update::update_public_keys());
  return *keys;
}

// The translated notes become an object keyed as in the map; without translations the page gets {}
// rather than null.
json info_json(const update::UpdateInfo& u) {
  json j = json::object();
  j["version"] = u.version;
  j["notes"] = u.notes;
  json n = json::object();
  for (const auto& [k, v] : u.notes_i18n) n[k] = v;
  j["notesI18n"] = std::move(n);
  j["pubDate"] = u.pub_date;
  j["url"] = u.url;
  j["signature"] = u.signature;
  return j;
}

}  // namespace

// Replaces the whole list rather than adding to it, so the built-in keys no longer count after
// this call.
void set_trusted_update_keys(std::vector<std::string> keys) { trusted_keys() = std::move(keys); }

void register_update_commands() {
  register_handler("update_settings", [](const Args&, Ctx&) -> Reply {
    update::SettingsView v = update::update_settings_view();
    json j = json::object();
    j["available"] = v.available;
    j["enabled"] = v.enabled;
    j["source"] = v.source;
    return ok(std::move(j));
  });
  register_handler("set_update_enabled", [](const Args& a, Ctx&) -> Reply {
    if (auto w = update::set_update_enabled(a.flag("enabled")); !w) return fail(w.error().text);
    return ok_null();
  });
  register_handler(
      "update_check",
      [](const Args&, Ctx&) -> Reply {
        // Finding no offer is a successful answer of null, not an error.
        auto offer = update::run_update_check();
        return ok(offer ? info_json(*offer) : json(nullptr));
      },
      RunOn::Blocking);
  register_handler(
      "update_install",
      [](const Args&, Ctx& ctx) -> Reply {
        Host& host = ctx.state.host;
        // The callback reports progress while the install runs. An unknown total is sent as null,
        // and a host without an emit function just gets no events.
        auto done = update::update_install(trusted_keys(), os::program_arguments(),
                                           [&host](uint64_t got, std::optional<uint64_t> total) {
                                             if (!host.emit) return;
                                             json p = json::object();
                                             p["done"] = got;
                                             p["total"] = or_null(total);
                                             host.emit("update-progress", p);
                                           });
        if (!done) return fail(done.error());
        // The exit is asked for before the reply is delivered, so the page can't count on seeing
        // the null. A host without an exit function goes on and gets it.
        if (host.exit) host.exit(0);
        return ok_null();
      },
      RunOn::Blocking);
}

}  // namespace kv
