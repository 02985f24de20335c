/*
 * Runs tables of paths through the deletion protection rules and compares the reason each path
 * gets. The variables, mount points, swap files and existing files come from a ProtectEnv that the
 * test fills in. From it the protected roots are built for one path style, and each path is then
 * matched against those roots and the same environment. The install flags are checked apart from
 * this, since they are read from the path text and a style alone.
 */
#include "core/remove/protect.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using kv::remove::ProtectEnv;

namespace {

ProtectEnv fake_env(std::map<std::string, std::string> vars, std::set<std::string> files = {}) {
  ProtectEnv e;
  // The map is captured by value, so the lookup still works after fake_env has returned and its
  // parameters are gone.
  e.env = [vars](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    // An unset name gives nullopt while a name set to "" gives an empty string. The Windows test
    // needs that difference for its empty ProgramFiles case.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // Each mount point shapes three kinds of answer: with /data/usb listed, /data is
  // block.mountInside, /data/usb is block.root and /data/usb/photos passes.
  e.mount_points = {"/",
                    "/home",
                    "/data/usb",
                    "/media/usb",
                    "/tmp/disk",
                    "/run/media/alice/disk",
                    "/var/lib/docker/overlay"};
  e.swap_files = {"/swapfile"};
  // This folder lies under /usr, so a path in it answers block.windows and not block.self. Tests
  // that want block.self must first move self_dir out of the system folders.
  e.self_dir = "/usr/local/korvantel-build";
  // The match is byte for byte on the whole path, so a lookup with changed letter case finds
  // nothing.
  e.exists = [files](const std::string& p) { return files.count(p) > 0; };
  return e;
}

// Folds a hit into one string so that a table row can hold it: "-" for no hit, otherwise the key,
// with " (warn)" added when the hit only warns. The roots are rebuilt on each call, so a change to
// env counts from the next call on.
std::string verdict(const ProtectEnv& env, const std::string& path, const kv::PathStyle& style) {
  auto roots = kv::remove::protected_roots(env, style);
  auto h = kv::remove::protection_hit(path, roots, env);
  if (!h) return "-";
  return h->key + (h->warn_only ? " (warn)" : "");
}

}  // namespace

// Many rows pin which rule wins when several could apply. /usr/lib/node_modules/typescript is a
// system path before it is an installed package, and /tmp is blocked while /tmp/x passes. For
// node_modules, MyProj passes with package.json and yarn.lock, but Bare has package.json alone and
// gets block.noProject.
TEST(Protection, LinuxPlaces) {
  // The project folders differ from their lower-cased names: the existence test must use the
  // path's own bytes, or every project would look like an installed program's.
  auto env =
      fake_env({{"HOME", "/root"}, {"TMPDIR", "/tmp"}},
               {"/work/MyProj/package.json", "/work/MyProj/yarn.lock", "/work/Bare/package.json"});
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "block.root"},
      {"", "block.root"},
      {"/home", "block.root"},
      {"/data/usb/", "block.root"},
      {"/data/usb/photos", "-"},
      {"/data/usb/lost+found", "block.svi"},
      {"/data/usb/x/lost+found", "-"},
      {"/data/usb/System Volume Information/x", "block.svi"},
      {"/data/usb/$RECYCLE.BIN/S-1", "block.bin"},
      {"/data/usb/.Trash-1000", "block.bin"},
      {"/data/usb/.Trash-1000/files/a", "block.bin"},
      {"/data/usb/.Trash/0", "block.bin"},
      {"/data/usb/.Trash-x", "-"},
      {"/root/.local/share/Trash/files/a", "block.bin"},
      {"/data/usb/ProgramData/ESET/x", "block.av"},
      {"/var/lib/clamav", "block.av"},
      {"/etc", "block.windows"},
      {"/usr/local/bin/tool", "block.windows"},
      {"/swapfile", "block.windows"},
      {"/tmp", "block.windows"},
      {"/var/tmp", "block.windows"},
      {"/tmp/x", "-"},
      {"/var/tmp/x", "block.programData (warn)"},
      {"/var/lib/dpkg/status", "block.windows"},
      {"/opt/app", "block.programs"},
      {"/root/.local/share/flatpak/app", "block.programs"},
      {"/usr/lib/node_modules/typescript", "block.windows"},
      {"/root/.nvm/versions/node/v20.1.0/lib/node_modules/x", "block.installed"},
      {"/root/.vscode/extensions/ms-python.python-2024.1.0/node_modules/y", "block.installed"},
      {"/work/MyProj/node_modules", "-"},
      {"/work/MyProj/node_modules/left-pad", "-"},
      {"/work/Bare/node_modules", "block.noProject"},
      {"/work/Nothing/Node_Modules/x", "block.noProject"},
      {"/usr/local/korvantel-build/x", "block.windows"},
      {"/home/alice", "block.profile"},
      {"/home/alice/Downloads", "-"},
      {"/root", "block.profile"},
      {"/root/Downloads", "-"},
      {"/var", "block.mountInside"},
      {"/var/log/x", "block.programData (warn)"},
      {"/srv/www", "block.programData (warn)"},
      {"/work/data", "-"},
      // The folders that hold other drives' mount points are blocked themselves only; what
      // lies on such a drive is as deletable as on any drive, and a folder with a drive
      // mounted inside it is blocked and names the mount.
      {"/media", "block.windows"},
      {"/media/alice", "block.windows"},
      {"/media/usb", "block.root"},
      {"/media/usb/photos", "-"},
      {"/media/alice/stale-mount-folder", "-"},
      {"/media/notes.txt", "block.windows"},
      {"/mnt", "block.windows"},
      {"/mnt/old", "-"},
      {"/run/media", "block.windows"},
      {"/run/media/alice", "block.windows"},
      {"/run/media/alice/disk", "block.root"},
      {"/run/media/alice/disk/x", "-"},
      {"/run/media/alice/plain/x", "block.windows"},
      {"/run/user/0/x", "block.windows"},
      {"/data", "block.mountInside"},
      {"/var/lib", "block.mountInside"},
  };
  // The path is printed on failure because all rows share this one assertion.
  for (auto& c : cases) EXPECT_EQ(verdict(env, c.path, kv::kPosixStyle), c.want) << c.path;

  // The program's own folder outside the system folders, and a user whose home is not in /home.
  env.self_dir = "/work/kv";
  EXPECT_EQ(verdict(env, "/work/kv/bin", kv::kPosixStyle), "block.self");
  // HOME is /data/users/bob, so its sibling carol counts as a profile too, though no list names
  // /data/users. Inside bob's own home, x passes.
  auto other = fake_env({{"HOME", "/data/users/bob"}});
  EXPECT_EQ(verdict(other, "/data/users/carol", kv::kPosixStyle), "block.profile");
  EXPECT_EQ(verdict(other, "/data/users/bob", kv::kPosixStyle), "block.profile");
  EXPECT_EQ(verdict(other, "/data/users/bob/x", kv::kPosixStyle), "-");
  EXPECT_EQ(verdict(other, "/tmp/x", kv::kPosixStyle), "-");  // no TMPDIR: /tmp
}

TEST(Protection, WindowsPlaces) {
  // TEMP is placed inside ProgramData on purpose: Temp\x passes, while the Temp folder itself
  // still gets the ProgramData warning. The package files are listed in lower case although the
  // table writes D:, because in this style the existence test is asked with the lower-cased path.
  auto env = fake_env(
      {{"SystemRoot", "C:\\Windows"},
       {"ProgramFiles", "C:\\Program Files"},
       {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
       {"ProgramData", "C:\\ProgramData"},
       {"USERPROFILE", "C:\\Users\\User1"},
       {"TEMP", "C:\\ProgramData\\Temp"}},
      {"d:\\code\\app\\package.json", "d:\\code\\app\\yarn.lock", "d:\\code\\only\\package.json"});
  env.self_dir = "E:\\Tools\\Korvantel";
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\", "block.root"},
      {"c:", "block.root"},
      {"\\\\?\\C:\\", "block.root"},
      {"", "block.root"},
      {"\\\\server", "block.root"},
      {"\\\\server\\share", "block.root"},
      {"\\\\server\\share\\folder", "-"},
      {"D:\\System Volume Information\\x", "block.svi"},
      {"D:\\$Recycle.Bin", "block.bin"},
      {"C:\\Windows\\System32", "block.windows"},
      {"C:/windows/temp", "block.windows"},
      {"C:\\Windows\\Temp\\abc", "-"},
      {"C:\\ProgramData", "block.programData (warn)"},
      {"C:\\ProgramData\\Vendor\\Cache", "block.programData (warn)"},
      {"C:\\ProgramData\\Microsoft\\Windows Defender\\x", "block.av"},
      {"C:\\ProgramData\\Temp\\x", "-"},
      {"C:\\ProgramData\\Temp", "block.programData (warn)"},
      {"C:\\Program Files (x86)\\App", "block.programs"},
      {"C:\\Users", "block.profile"},
      {"C:\\Users\\User2", "block.profile"},
      {"C:\\Users\\User1\\Downloads", "-"},
      {"C:\\Users\\User1\\AppData\\Roaming\\npm\\node_modules\\typescript", "block.installed"},
      {"D:\\code\\app\\node_modules", "-"},
      {"D:\\code\\only\\node_modules", "block.noProject"},
      {"D:\\code\\none\\node_modules", "block.noProject"},
      {"C:\\Users\\User1\\AppData\\Local\\Programs\\Editor", "-"},
      {"E:\\Tools\\Korvantel\\x", "block.self"},
  };
  for (auto& c : cases) EXPECT_EQ(verdict(env, c.path, kv::kWindowsStyle), c.want) << c.path;
  // An empty variable is an empty root, which holds every path that begins with a backslash.
  auto empty = fake_env({{"ProgramFiles", ""}});
  EXPECT_EQ(verdict(empty, "\\x", kv::kWindowsStyle), "block.programs");
}

// The folder before a name matters: extensions gives 1 under .vscode but 0 under C:\data. A
// site-packages folder gives 2.
TEST(Protection, InstallFlags) {
  struct Case {
    const char* path;
    uint8_t want;
  } cases[] = {
      {"C:\\Users\\U\\.vscode\\extensions\\ms-python.python-2024.1.0\\x", 1},
      {"C:\\Users\\U\\.vscode\\extensions\\readme", 1},
      {"C:\\data\\extensions\\readme", 0},
      {"C:\\Python\\lib\\site-packages\\numpy", 2},
      {"C:\\Users\\U\\AppData\\Local\\Programs\\x", 1},
      {"C:\\app\\resources\\other", 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(kv::remove::install_flags_of_path(c.path, kv::kWindowsStyle), c.want) << c.path;
  // In the POSIX style dist-packages gets the same value as site-packages does above.
  EXPECT_EQ(kv::remove::install_flags_of_path("/usr/lib/python3/dist-packages/x", kv::kPosixStyle),
            2);
  EXPECT_EQ(
      kv::remove::install_flags_of_path("/home/u/.nvm/versions/node/v18.2.0/x", kv::kPosixStyle),
      1);
}
