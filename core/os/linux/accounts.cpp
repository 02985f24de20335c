/*
 * Gathers candidate homes from two sources, the passwd file and the folders in /home, then sorts,
 * dedupes and filters them in one list. A source that cannot be opened adds nothing.
 */
#include "core/os/accounts.h"

#include <dirent.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/os/paths.h"

namespace kv::os {
namespace {

// Passwd homes are typed by people: "/home/ann/" and "/home/ann" are one folder.
std::string tidy(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::vector<std::string> other_user_homes() {
  const uid_t me = ::geteuid();
  std::string mine = tidy(home_dir());
  std::vector<std::string> out;
  if (FILE* f = ::fopen("/etc/passwd", "re")) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    // The strings in `pw` point into `buf`, which the next read overwrites, so tidy() takes a
    // copy.
    while (::fgetpwent_r(f, &pw, buf, sizeof buf, &res) == 0 && res) {
      if (pw.pw_uid == me || !pw.pw_dir || pw.pw_dir[0] != '/') continue;
      if (pw.pw_uid == 0 || (pw.pw_uid >= 1000 && pw.pw_uid != 65534))
        out.push_back(tidy(pw.pw_dir));
    }
    ::fclose(f);
  }
  if (DIR* d = ::opendir("/home")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      std::string p = "/home/" + name;
      // lstat leaves out a symbolic link in /home, even one to a folder.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(p);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // Never the user's own home, nor a folder that holds it.
  std::erase_if(out, [&](const std::string& h) {
    // The slash test stops partial names: with `mine` "/home/ann/w", "/home/ann" goes but
    // "/home/an" stays, as mine[8] is 'n'.
    return h == "/" || h == mine ||
           (mine.size() > h.size() && mine.compare(0, h.size(), h) == 0 && mine[h.size()] == '/');
  });
  return out;
}

}  // namespace kv::os
