/*
 * Gathers the facts about the program into one record, asking for each value afresh and making the
 * data path displayable.
 */
#include "core/frame/about.h"

#include "core/frame/data_dir.h"
#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"

namespace kv {

AboutInfo about_info() {
  AboutInfo a;
  a.name = translate("app.name");
  a.name_en = translate_in(Language::En, "app.name");
  a.version = build_version();
  a.build_date = build_date();
  a.data_dir = lossy_utf8(data_dir());
  return a;
}

}  // namespace kv
