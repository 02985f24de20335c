// Fixtures of the move tests: a tree holding everything an exact copy must keep, a private
// tmpfs as the second file system, and the outside tools that judge the result.
#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvtest {

inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline std::string quoted(const std::string& p) { return "'" + p + "'"; }

// The content of every file below the folder, by relative path.
inline std::string manifest(const std::string& dir) {
  if (!std::filesystem::is_directory(dir)) return "(no folder)";
  return sh("cd " + quoted(dir) +
            " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r b3sum");
}

// What rsync would still change to make `to` like `from`: empty when they agree on content,
// hard links, mode, owner, times, extended attributes and ACLs.
inline std::string rsync_diff(const std::string& from, const std::string& to) {
  return sh("rsync -aHAX --checksum -n -i " + quoted(from + "/") + " " + quoted(to + "/"));
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Hard links, a sparse file, extended attributes, an ACL, a 0700 folder, a set-uid file, a
// file of another owner and names that are not UTF-8.
inline void make_rich_tree(const std::string& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/private/deep");
  fs::create_directories(root + "/caf\xe9");
  write_file(root + "/a.txt", "alpha\n");
  write_file(root + "/private/deep/b.bin", std::string(300000, 'b'));
  write_file(root + "/caf\xe9/\xff\xfe name", "latin1\n");
  fs::create_hard_link(root + "/a.txt", root + "/private/a-link.txt");
  sh("truncate -s 64M " + quoted(root + "/sparse.img") + " && printf data | dd of=" +
     quoted(root + "/sparse.img") + " bs=1 seek=1048576 conv=notrunc status=none");
  sh("setfattr -n user.note -v hello " + quoted(root + "/a.txt"));
  sh("setfacl -m u:65534:r " + quoted(root + "/private/deep/b.bin"));
  write_file(root + "/tool", "#!/bin/sh\n");
  sh("chmod 4755 " + quoted(root + "/tool"));
  sh("chmod 0700 " + quoted(root + "/private"));
  sh("chown 65534:65534 " + quoted(root + "/private/deep"));
  sh("touch -d '2001-02-03 04:05:06' " + quoted(root + "/caf\xe9"));
}

// A tmpfs of its own for one test, so that filling it or deleting on it touches nothing else.
class Tmpfs {
 public:
  Tmpfs(const std::string& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at);
    ok_ = ::mount("none", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return at_; }

 private:
  std::string at_;
  bool ok_ = false;
};

}  // namespace kvtest
