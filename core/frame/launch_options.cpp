/*
 * Builds a LaunchOptions from the argument list, scanning it once per option: some options take
 * the argument that follows them, others count by presence alone. Unknown arguments and refused
 * theme, lang or onboarding values raise no error; the field stays empty.
 */
#include "core/frame/launch_options.h"

#include "core/frame/i18n.h"

namespace kv {
namespace {
// The value after the first occurrence of the option; none when that occurrence is last.
std::optional<std::string> value_of(const std::vector<std::string>& args, std::string_view opt) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == opt) {
      // The next argument is taken whatever it looks like: "--scan --mft" gives scan the value
      // "--mft" and sets mft too.
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool present(const std::vector<std::string>& args, std::string_view opt) {
  for (const auto& a : args)
    if (a == opt) return true;
  return false;
}

}  // namespace

LaunchOptions parse_launch_options(const std::vector<std::string>& args) {
  LaunchOptions o;
  o.scan = value_of(args, "--scan");
  if (auto t = value_of(args, "--theme"); t && (*t == "dark" || *t == "light")) o.theme = t;
  if (auto l = value_of(args, "--lang"); l && parse_lang_code(*l) != Language::None) o.lang = l;
  if (auto b = value_of(args, "--onboarding"); b && (*b == "show" || *b == "skip"))
    o.onboarding = b;
  o.simulate_network = present(args, "--simulate-network");
  o.move_base = value_of(args, "--move-base");
  o.export_dir = value_of(args, "--export-dir");
  o.mft = present(args, "--mft");
  return o;
}

}  // namespace kv
