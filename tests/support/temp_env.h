// A private set of the user's folders for one test: HOME, the XDG folders, TMPDIR and the
// data-folder override all point into one fresh mkdtemp folder, and everything is put back and
// removed when the object goes away.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

class TempEnv {
 public:
  TempEnv() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/kvtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    root_ = buf.data();
    for (const char* sub : {"home", "data", "cache", "config", "runtime", "tmp", "kvdata"})
      std::filesystem::create_directories(root_ + "/" + sub);
    ::chmod((root_ + "/runtime").c_str(), 0700);
    set("HOME", root_ + "/home");
    set("XDG_DATA_HOME", root_ + "/data");
    set("XDG_CACHE_HOME", root_ + "/cache");
    set("XDG_CONFIG_HOME", root_ + "/config");
    set("XDG_RUNTIME_DIR", root_ + "/runtime");
    set("TMPDIR", root_ + "/tmp");
    set("KORVANTEL_DATA_DIR", root_ + "/kvdata");
    unset("KV_MARLHOFT_DATA_DIR");
    unset("KORVANTEL_TEST_HOOKS");
  }
  ~TempEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Changes a variable for the life of this object.
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }

 private:
  void remember(const char* name) {
    for (auto& s : saved_)
      if (s.first == name) return;
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kvtest
