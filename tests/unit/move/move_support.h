// Fixtures of the move tests: a tree holding everything an exact copy must keep, second file
// systems of the test's own (a tmpfs, a volume that can be detached and attached again, an ext4
// image under /media), and the outside tools that judge the result. Every mount lives in a
// private mount namespace of the test program, entered before main, so that none outlives it.
#pragma once
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvtest {

// Why mounts cannot be made here, or "" when they can.
inline const std::string& mount_namespace_problem() {
  static const std::string problem = [] {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + std::strerror(errno);
    return std::string();
  }();
  return problem;
}
// Entered while the program has one thread, as unshare requires.
inline const bool kMountNamespaceEntered = mount_namespace_problem().empty();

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

// The content of every file below the folder and the text of every link, by relative path.
inline std::string manifest(const std::string& dir) {
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir)))
    return "(no folder at " + dir + ")";
  return sh("cd " + quoted(dir) +
            " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r b3sum && find . -type l "
            "-printf '%p -> %l\\n' | LC_ALL=C sort");
}

// What rsync would still change to make `to` like `from`: empty when they agree on content,
// hard links, links, mode, owner, times, extended attributes and ACLs.
inline std::string rsync_diff(const std::string& from, const std::string& to) {
  return sh("rsync -aHAX --checksum -n -i " + quoted(from + "/") + " " + quoted(to + "/"));
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Hard links, a sparse file, extended attributes, an ACL, a 0700 folder, a set-uid file, a
// file of another owner, names that are not UTF-8, and the links real projects hold: relative
// and absolute ones, a link to a folder as in a Python environment, node_modules/.bin, a link
// that leads nowhere and a link of another owner.
inline void make_rich_tree(const std::string& root, const std::string& sparse_size = "64M") {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/private/deep");
  fs::create_directories(root + "/caf\xe9");
  fs::create_directories(root + "/venv/lib/python3/site-packages");
  fs::create_directories(root + "/venv/bin");
  fs::create_directories(root + "/node_modules/.bin");
  fs::create_directories(root + "/node_modules/tool/bin");
  write_file(root + "/a.txt", "alpha\n");
  write_file(root + "/private/deep/b.bin", std::string(300000, 'b'));
  write_file(root + "/caf\xe9/\xff\xfe name", "latin1\n");
  write_file(root + "/node_modules/tool/bin/cli.js", "#!/usr/bin/env node\n");
  write_file(root + "/venv/lib/python3/site-packages/mod.py", "x = 1\n");
  fs::create_hard_link(root + "/a.txt", root + "/private/a-link.txt");
  sh("truncate -s " + sparse_size + " " + quoted(root + "/sparse.img") +
     " && printf data | dd of=" + quoted(root + "/sparse.img") +
     " bs=1 seek=1048576 conv=notrunc status=none");
  fs::create_symlink("../tool/bin/cli.js", root + "/node_modules/.bin/tool");
  fs::create_directory_symlink("lib", root + "/venv/lib64");
  fs::create_symlink("/usr/bin/python3", root + "/venv/bin/python");
  fs::create_symlink(root + "/a.txt", root + "/abs-into");
  fs::create_symlink("private/deep/b.bin", root + "/rel-file");
  fs::create_symlink("nowhere/at/all", root + "/dangling");
  sh("setfattr -n user.note -v hello " + quoted(root + "/a.txt"));
  sh("setfacl -m u:65534:r " + quoted(root + "/private/deep/b.bin"));
  write_file(root + "/tool", "#!/bin/sh\n");
  sh("chmod 4755 " + quoted(root + "/tool"));
  sh("chmod 0700 " + quoted(root + "/private"));
  sh("chown 65534:65534 " + quoted(root + "/private/deep"));
  sh("chown -h 65534:65534 " + quoted(root + "/rel-file"));
  sh("touch -h -d '2002-03-04 05:06:07' " + quoted(root + "/venv/lib64"));
  sh("touch -d '2001-02-03 04:05:06' " + quoted(root + "/caf\xe9"));
}

// A tmpfs of its own for one test, so that filling it or deleting on it touches nothing else.
class Tmpfs {
 public:
  Tmpfs(const std::string& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at);
    if (!kMountNamespaceEntered) return;
    ok_ = ::mount("none", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  // Why it could not be mounted.
  std::string why() const {
    return kMountNamespaceEntered ? "tmpfs mount refused" : mount_namespace_problem();
  }
  const std::string& path() const { return at_; }

 private:
  std::string at_;
  bool ok_ = false;
};

// A second volume that can be detached and attached again with its content, as a drive that is
// unplugged and plugged in: a folder of a private tmpfs, bound at `at`.
class Volume {
 public:
  Volume(const std::string& store, const std::string& at, const std::string& size)
      : store_(store, size), at_(at) {
    std::filesystem::create_directories(at);
    if (!store_.ok()) return;
    std::filesystem::create_directories(store + "/vol");
    attach();
  }
  ~Volume() { detach(); }
  bool ok() const { return attached_; }
  std::string why() const { return store_.ok() ? "bind mount refused" : store_.why(); }
  const std::string& path() const { return at_; }
  bool attach() {
    if (!attached_)
      attached_ =
          ::mount((store_.path() + "/vol").c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return attached_;
  }
  void detach() {
    if (attached_ && ::umount2(at_.c_str(), 0) == 0) attached_ = false;
  }

 private:
  Tmpfs store_;
  std::string at_;
  bool attached_ = false;
};

// A loop-mounted ext4 image at /media/<name>, as desktops mount a second disk. /media itself is
// a private tmpfs first, so nothing of the machine's own /media is touched.
class MediaDisk {
 public:
  MediaDisk(const std::string& image, const std::string& name) : media_("/media", "16m") {
    at_ = "/media/" + name;
    if (!media_.ok()) {
      why_ = media_.why();
      return;
    }
    std::filesystem::create_directories(at_);
    std::string out = sh("truncate -s 96M " + kvtest::quoted(image) + " && mkfs.ext4 -q -F " +
                         kvtest::quoted(image) + " && mount -o loop " + kvtest::quoted(image) +
                         " " + kvtest::quoted(at_));
    mounted_ = ::access((at_ + "/lost+found").c_str(), F_OK) == 0;
    if (!mounted_) why_ = "loop mount of an ext4 image failed: " + out;
  }
  ~MediaDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return at_; }

 private:
  Tmpfs media_;
  std::string at_, why_;
  bool mounted_ = false;
};

}  // namespace kvtest
