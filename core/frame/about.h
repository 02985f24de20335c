// What the program says about itself: its name, version, build date and data folder.
#pragma once
#include <string>

namespace kv {

struct AboutInfo {
  std::string name;     // "app.name" in the language in force
  std::string name_en;  // the product's own name, whatever the language
  std::string version;
  std::string build_date;  // YYYY-MM-DD
  std::string data_dir;    // display form
};

// Assembled afresh at each call; the data folder is resolved but not created.
AboutInfo about_info();

// Fixed when the program is built (generated from the build's settings).
const char* build_version();
const char* build_date();

}  // namespace kv
