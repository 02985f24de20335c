// One name for the trash in each language: a text that tells the user to untick "Move to the
// Trash" must name the same thing as the checkbox. Checked over the shared catalogue (the
// Windows texts, which name the Recycle Bin) and over the catalogue this build uses (with the
// Linux overlay, which names the Trash).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/frame/i18n.h"
#include "core/frame/json.h"

namespace {

using kv::Language;

struct Names {
  Language lang;
  const char* code;
  bool fold_case;
  // Every way the language names a trash, the longer of two that share a start first.
  std::vector<std::string> names;
};

const Names kNames[] = {
    {Language::En, "en", true, {"recycle bin", "wastebasket", "trash"}},
    {Language::ZhTw, "zh-tw", false, {"資源回收筒", "資源回收桶", "垃圾桶", "回收站", "废纸篓"}},
    {Language::ZhCn, "zh-cn", false, {"回收站", "废纸篓", "垃圾桶"}},
    {Language::Ja, "ja", false, {"ごみ箱", "ゴミ箱", "くず箱"}},
    {Language::Ko, "ko", false, {"휴지통", "쓰레기통"}},
    {Language::Es, "es", true, {"papelera de reciclaje", "papelera"}},
};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Texts about one system's own trash folder by its name: the Windows "$Recycle.Bin" of a
// mounted Windows drive (named so on Linux too), and the Linux exclusion preset for the users'
// "Trash" folders (a folder name in the shared texts).
bool about_other_systems_folder(const std::string& key, bool linux) {
  if (linux) return key == "excl.c.recycle" || key.starts_with("explain.recycle-bin.");
  return key == "excl.c.trash";
}

// The names a set of texts uses, with one key that uses each.
std::map<std::string, std::string> names_used(const std::map<std::string, std::string>& texts,
                                              const Names& n, bool linux) {
  std::map<std::string, std::string> used;
  for (auto [key, text] : texts) {
    if (about_other_systems_folder(key, linux)) continue;
    if (n.fold_case) text = ascii_lower(text);
    // A folder's own name (the Windows "$Recycle.Bin" of a mounted drive) is no wording.
    for (const char* folder : {"$recycle.bin", ".trash"})
      for (size_t at; (at = text.find(folder)) != std::string::npos;)
        text.erase(at, strlen(folder));
    for (const auto& name : n.names) {
      bool found = false;
      for (size_t at; (at = text.find(name)) != std::string::npos;) {
        text.replace(at, name.size(), "\x01");
        found = true;
      }
      if (found) used.emplace(name, key);
    }
  }
  return used;
}

std::string described(const std::map<std::string, std::string>& used) {
  std::string out;
  for (auto& [name, key] : used) out += "\"" + name + "\" (e.g. " + key + ") ";
  return out;
}

}  // namespace

TEST(TrashNames, OneNamePerLanguageInTheSharedTexts) {
  const char* src = std::getenv("KV_SOURCE_DIR");
  ASSERT_TRUE(src) << "KV_SOURCE_DIR is not set";
  for (const auto& n : kNames) {
    std::ifstream in(std::string(src) + "/core/frame/i18n/" + n.code + ".json");
    ASSERT_TRUE(in) << n.code;
    const kv::json j = kv::json::parse(in);
    std::map<std::string, std::string> texts;
    for (auto& [k, v] : j.items()) texts[k] = v.get<std::string>();
    auto used = names_used(texts, n, false);
    EXPECT_EQ(used.size(), 1u) << n.code << ": " << described(used);
  }
}

TEST(TrashNames, OneNamePerLanguageInThisBuild) {
  for (const auto& n : kNames) {
    std::map<std::string, std::string> texts;
    for (const auto& k : kv::catalogue_keys(n.lang))
      if (auto t = kv::lookup_text(n.lang, k)) texts[k] = *t;
    ASSERT_FALSE(texts.empty()) << n.code;
    auto used = names_used(texts, n, true);
    EXPECT_EQ(used.size(), 1u) << n.code << ": " << described(used);
  }
}
