// The protection test reads paths in place; these cases hold it to the copying form it had
// before, kept here as the reference, on every place it knows and on generated paths around
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/remove/protect.h"

namespace {

using kv::PathStyle;
using kv::remove::install_flags_of_path;
using kv::remove::ProtectedRoots;
using kv::remove::ProtectEnv;
using kv::remove::protection_form;
using kv::remove::ProtectionHit;

// Folds A to Z only and leaves all other bytes alone, so of the bytes "\xc3\x89T" just the T
// changes and names that aren't UTF-8 pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
// Matches whole components: "/home/ann" is inside "/home", "/homes" is not, because the byte after
// the root has to be a separator. The one-byte root needs its own line, since for "/a" that test
// would look at the "a". Any longer root must come without a trailing separator.
bool at_or_inside(std::string_view p, std::string_view r, char sep) {
  if (p == r) return true;
  if (r.size() == 1 && r[0] == sep) return p.size() > 1 && p[0] == sep;  // the POSIX root
  return p.size() > r.size() && p.substr(0, r.size()) == r && p[r.size()] == sep;
}
bool strictly_inside(std::string_view p, std::string_view r, char sep) {
  return p != r && at_or_inside(p, r, sep);
}
bool any_at_or_inside(std::string_view p, const std::vector<std::string>& roots, char sep) {
  for (auto& r : roots)
    if (at_or_inside(p, r, sep)) return true;
  return false;
}
// Keeps empty pieces: "/a" gives "" and "a", and an empty path gives one empty piece. The result
// therefore always has a last element, which the lost+found rule relies on.
std::vector<std::string> split(std::string_view p, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = p.find(sep, start);
    out.emplace_back(p.substr(start, end == std::string_view::npos ? p.npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}
// The root keeps its separator: "/a" gives "/", "/a/b" gives "/a", and a path without a separator
// gives an empty string.
std::string parent_of(std::string_view p, char sep) {
  auto pos = p.find_last_of(sep);
  if (pos == std::string_view::npos) return {};
  return std::string(p.substr(0, pos == 0 ? 1 : pos));
}
// Expects a path without a trailing separator: "C:" is a root here, "C:\" would not be. A network
// path needs three non-empty parts to get past the root, so "\\srv\share" is one and
// "\\srv\share\x" is not.
bool is_root_windows(std::string_view p) {
  if (p.empty() || (p.size() == 2 && p[1] == ':')) return true;
  if (p.substr(0, 2) != "\\\\") return false;
  int parts = 0;
  for (auto& s : split(p.substr(2), '\\')) parts += !s.empty();
  return parts < 3;
}

// Compared with a folded path whose drive or mount prefix has been cut off, so each entry has to
// be in lower case, use backslashes and begin with one.
const char* const kAvWindows[] = {"\\programdata\\sentinel",
                                  "\\programdata\\kaspersky lab",
                                  "\\programdata\\microsoft\\windows defender",
                                  "\\program files\\sentinelone",
                                  "\\programdata\\avast software",
                                  "\\programdata\\eset"};
// One of these next to a package.json is enough to accept the folder as a project.
const char* const kProjectMarkers[] = {
    "package-lock.json", "pnpm-lock.yaml",      "yarn.lock", "bun.lockb",
    "bun.lock",          "npm-shrinkwrap.json", ".git"};

// Decides whether a path at or below a node_modules folder may go. No value means no objection:
// either there is no such folder in the path, or it belongs to a project with package.json and a
// marker. The returned text is a message key.
std::optional<std::string> ref_installed_block_reason(
    std::string_view path, const std::function<bool(const std::string&)>& exists,
    const PathStyle& style) {
  std::string p(path);
  if (style.slash_is_sep) std::replace(p.begin(), p.end(), '/', '\\');
  auto parts = split(p, style.sep);
  size_t nm = parts.size();
  // The loop ends at the first match, so with nested node_modules folders the outermost one
  // decides.
  for (size_t i = 0; i < parts.size() && nm == parts.size(); ++i)
    if (ascii_lower(parts[i]) == "node_modules") nm = i;
  if (nm == parts.size()) return std::nullopt;
  std::string upto, project;
  // Rebuilds two prefixes: for "/work/MyProj/node_modules/x", upto ends as
  // "/work/MyProj/node_modules" and project as "/work/MyProj".
  for (size_t i = 0; i <= nm; ++i) {
    if (i) upto += style.sep;
    upto += parts[i];
    if (i < nm) project = upto;
  }
  if (install_flags_of_path(upto, style) != 0) return "block.installed";
  // The original bytes: on a case-sensitive system a folded name would be another file.
  auto inside = [&](const char* n) { return project + style.sep + n; };
  // Checked before the markers, as a lock file or .git without package.json doesn't count. A
  // package.json alone fails as well, which is the case of "/work/Bare" in the Linux test.
  if (!exists(inside("package.json"))) return "block.noProject";
  for (auto* m : kProjectMarkers)
    if (exists(inside(m))) return std::nullopt;
  return "block.noProject";
}

// The reference verdict. The rules run in a fixed order and the first match returns, so moving one
// changes which key a path gets when several apply. The only warning comes last; placed earlier,
// it could hide a hard block.
std::optional<ProtectionHit> ref_protection_hit(std::string_view path, const ProtectedRoots& r,
                                                const ProtectEnv& env) {
  const PathStyle& st = r.style;
  const char sep = st.sep;
  std::string p = protection_form(path, st);
  auto hit = [](const char* key, bool warn = false) {
    return std::optional<ProtectionHit>(ProtectionHit{key, warn});
  };
  // Windows roots are recognised by their shape, POSIX roots by the list of drives. On POSIX an
  // empty or relative path gets the same block, so the rules below can count on a leading slash.
  if (st.fold_case ? is_root_windows(p)
                   : p.empty() || p[0] != '/' ||
                         std::find(r.drives.begin(), r.drives.end(), p) != r.drives.end())
    return hit("block.root");
  auto comps = split(p, sep);
  for (auto& c : comps)
    if (ascii_lower(c) == "system volume information") return hit("block.svi");
  // Applies only to the folder itself, in this exact spelling and directly below a mount point:
  // with "/home" mounted, "/home/lost+found" is blocked by this rule and "/home/a/lost+found" is
  // not.
  if (!st.fold_case) {
    std::string parent = parent_of(p, sep);
    if (comps.back() == "lost+found" &&
        std::find(r.mount_points.begin(), r.mount_points.end(), parent) != r.mount_points.end())
      return hit("block.svi");
  }
  for (auto& c : comps) {
    if (ascii_lower(c) == "$recycle.bin") return hit("block.bin");
    // The length test demands at least one digit, since all_of is true for an empty range.
    // ".Trash-1000" matches; ".Trash-" and ".Trash-10a" don't.
    if (!st.fold_case && (c == ".Trash" || (c.starts_with(".Trash-") && c.size() > 7 &&
                                            std::all_of(c.begin() + 7, c.end(), [](char ch) {
                                              return ch >= '0' && ch <= '9';
                                            }))))
      return hit("block.bin");
  }
  if (any_at_or_inside(p, r.trash, sep)) return hit("block.bin");
  if (st.fold_case) {
    // Cutting two bytes removes the drive letter and its colon; the length check makes sure
    // something is left to compare.
    if (p.size() >= 3) {
      std::string rest = p.substr(2);
      for (auto* a : kAvWindows)
        if (at_or_inside(rest, a, sep)) return hit("block.av");
    }
  } else {
    if (any_at_or_inside(p, r.av, sep)) return hit("block.av");
    // The Windows antivirus folders of a mounted Windows volume, by name in any letter case.
    for (auto& m : r.mount_points) {
      if (!strictly_inside(p, m, sep)) continue;
      // For the mount "/data/usb", "/data/usb/ProgramData/ESET" becomes "\programdata\eset" once
      // the slashes are turned. For "/" nothing is cut, because its one byte is also the leading
      // separator that the table entries begin with.
      std::string rest = ascii_lower(p.substr(m == "/" ? 0 : m.size()));
      std::replace(rest.begin(), rest.end(), '/', '\\');
      for (auto* a : kAvWindows)
        if (at_or_inside(rest, a, '\\')) return hit("block.av");
    }
  }
  // Strictly inside: the temp folder itself stays blocked when it lies in a system folder, and
  // only its contents are exempt.
  bool in_temp = false;
  for (auto& t : r.temp_exempt) in_temp = in_temp || strictly_inside(p, t, sep);
  // What lies on a drive mounted below /run/media is that drive's, not the system's.
  bool on_media_drive = false;
  for (auto& m : r.mount_points)
    on_media_drive =
        on_media_drive || (strictly_inside(m, "/run/media", sep) && strictly_inside(p, m, sep));
  if (!in_temp && !on_media_drive && any_at_or_inside(p, r.windows, sep))
    return hit("block.windows");
  for (auto& h : r.mount_holders) {
    if (p == h) return hit("block.windows");
    // The per-user folders that desktops mount drives in.
    if (h != "/mnt" && strictly_inside(p, h, sep) && p.find(sep, h.size() + 1) == std::string::npos)
      return hit("block.windows");
  }
  if (any_at_or_inside(p, r.programs, sep)) return hit("block.programs");
  // With folding, the existence probes get the protection form; otherwise they get the caller's
  // own path, because another letter case would name a different file.
  if (auto key = ref_installed_block_reason(st.fold_case ? p : std::string(path), env.exists, st))
    return hit(key->c_str());
  if (any_at_or_inside(p, r.self, sep)) return hit("block.self");
  // Blocks a profile and its direct children but nothing deeper. For "/root" the search starts at
  // byte 6, so "/root/x" has no further separator and is blocked, while "/root/x/y" passes this
  // rule. A profile of "/" has no separator after it to skip, hence the offset of 0.
  for (auto& pr : r.profiles) {
    if (p == pr) return hit("block.profile");
    if (strictly_inside(p, pr, sep) &&
        p.find(sep, pr.size() + (pr.size() == 1 ? 0 : 1)) == std::string::npos)
      return hit("block.profile");
  }
  if (std::find(r.accounts.begin(), r.accounts.end(), p) != r.accounts.end())
    return hit("block.profile");
  // Another file system mounted inside would go with the folder to the trash (which could then
  // never be emptied) or stop a permanent delete halfway; the user has to unmount it first.
  if (!st.fold_case) {
    // The roles are swapped here: the mount point is tested for lying inside the path. The first
    // one in list order is reported, and as the mount is part of the compared result, that order
    // matters.
    for (auto& m : r.mount_points) {
      if (!strictly_inside(m, p, sep)) continue;
      auto h = hit("block.mountInside");
      h->mount = m;
      return h;
    }
  }
  // Contents of a temp folder within the program data get no warning; the temp folder itself still
  // does.
  if (any_at_or_inside(p, r.program_data, sep)) {
    bool temp = false;
    for (auto& t : r.temp) temp = temp || strictly_inside(p, t, sep);
    if (!temp) return hit("block.programData", true);
  }
  return std::nullopt;
}

// Builds an environment with no access to the real system. The lambdas hold copies of the maps, so
// the result outlives the arguments. A variable missing from the map gives no value, which differs
// from one set to an empty string; the tests use both.
ProtectEnv env_of(std::map<std::string, std::string> vars, std::vector<std::string> mounts,
                  std::set<std::string> files, std::string self) {
  ProtectEnv e;
  e.env = [vars](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  e.mount_points = std::move(mounts);
  e.swap_files = {"/swapfile", "/var/swap/file"};
  e.self_dir = std::move(self);
  e.exists = [files](const std::string& p) { return files.count(p) > 0; };
  return e;
}

// Puts all fields of a hit into one string, such as "block.mountInside @/data/usb", or "-" for no
// hit. One comparison then covers key, warning and mount, and a failure prints readably.
std::string shown(const std::optional<ProtectionHit>& h) {
  if (!h) return "-";
  return h->key + (h->warn_only ? " (warn)" : "") + (h->mount.empty() ? "" : " @" + h->mount);
}

// Every root the environment protects, each also with a byte more and a byte less ("beside").
std::vector<std::string> bases_of(const ProtectedRoots& r, const ProtectEnv& env) {
  std::vector<std::string> out = {
      "",     "/",     "\\",   "C:", "C:\\", "c:/", "\\\\?\\C:\\", "\\\\srv\\share",
      "D:\\", "/work", "/data"};
  // Makes up to five variants of each place: "/home" gives "/home", "/homex", "/home/", "/hom" and
  // "/HOME". The longer and shorter ones catch prefix matches that ignore component borders, the
  // upper-case one catches wrong folding. One-byte places are not shortened, as that would leave
  // an empty path.
  auto add = [&](const std::vector<std::string>& v) {
    for (const std::string& s : v) {
      out.push_back(s);
      out.push_back(s + "x");
      out.push_back(s + "/");
      if (s.size() > 1) out.push_back(s.substr(0, s.size() - 1));
      std::string upper = s;
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out.push_back(upper);
    }
  };
  for (auto* v :
       {&r.drives, &r.trash, &r.av, &r.windows, &r.temp_exempt, &r.programs, &r.self, &r.profiles,
        &r.accounts, &r.program_data, &r.temp, &r.mount_points, &r.mount_holders})
    add(*v);
  add(env.mount_points);
  // Folders that matter to the node_modules and install rules but needn't be among the roots; the
  // "/work" ones differ in which project files the Linux test lists for them.
  add({"/usr/lib/node_modules", "/usr/local/lib/node_modules", "/run/media", "/root/.nvm",
       "/home/alice/.vscode", "/work/MyProj", "/work/Bare", "/work/Nothing"});
  return out;
}

// Names that the rules look for, mixed with near misses that differ by a byte, a suffix or letter
// case. The empty part produces doubled separators, "a/" and "a\\b" carry separators within a
// part, and some parts have bytes outside ASCII.
const char* const kParts[] = {"a",
                              "Docs",
                              "x.txt",
                              "System Volume Information",
                              "SYSTEM VOLUME INFORMATION",
                              "system volume informatio",
                              "$RECYCLE.BIN",
                              "$Recycle.Bin",
                              "$recycle.bin2",
                              ".Trash",
                              ".trash",
                              ".Trash-1000",
                              ".Trash-",
                              ".Trash-10a",
                              ".Trash-0",
                              "lost+found",
                              "Lost+Found",
                              "node_modules",
                              "Node_Modules",
                              "NODE_MODULES",
                              "node_module",
                              "ProgramData",
                              "programdata",
                              "ESET",
                              "Eset",
                              "Kaspersky Lab",
                              "Microsoft",
                              "Windows Defender",
                              "Program Files",
                              "SentinelOne",
                              "Avast Software",
                              "Sentinel",
                              ".vscode",
                              ".vscode-insiders",
                              ".cursor",
                              "extensions",
                              "ms-python.python-2024.1.0",
                              "a.b-c-1",
                              ".nvm",
                              "versions",
                              "node",
                              "v20.1.0",
                              "v",
                              "nvm",
                              "resources",
                              "app",
                              "nodejs",
                              "site-packages",
                              "dist-packages",
                              "AppData",
                              "Local",
                              "Roaming",
                              "Programs",
                              "npm",
                              ".cache",
                              "codex-runtimes",
                              "editor",
                              "data",
                              "MyProj",
                              "Bare",
                              "Nothing",
                              "usb",
                              "disk",
                              "alice",
                              "Temp",
                              "temp",
                              "Windows",
                              "Users",
                              "User1",
                              "lib",
                              "share",
                              "Trash",
                              "files",
                              "",
                              "\xff\xfe",
                              "caf\xc3\xa9",
                              "\xc3\x89T\xc3\x89",
                              "a\\b",
                              "C:",
                              "..",
                              ".",
                              "a/"};

// The same verdict from both forms, for the table and for generated paths.
void expect_same(const ProtectEnv& env, const PathStyle& style, uint32_t seed, int count) {
  // Both forms get the same roots, so what is compared is the verdict on a path, not how the roots
  // are derived.
  const ProtectedRoots r = kv::remove::protected_roots(env, style);
  const std::vector<std::string> bases = bases_of(r, env);
  // A fixed seed gives the same paths on each run, so a failure can be repeated. Plain modulo is
  // used because the output of the standard distributions differs between libraries.
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t hits = 0;
  for (int k = 0; k < count; ++k) {
    std::string p = bases[pick(bases.size())];
    // Adds 0 to 5 parts, so about one path in six is a bare base, apart from a possible trailing
    // separator.
    const size_t parts = pick(6);
    for (size_t i = 0; i < parts; ++i) {
      // With folding, a quarter of the separators are backslashes. On POSIX about one in twelve
      // is, and there it is an ordinary byte of a name that must not split it.
      const char seps[] = {'/', '/', '/', '\\'};
      p += style.fold_case ? seps[pick(4)] : (pick(12) == 0 ? '\\' : '/');
      p += kParts[pick(std::size(kParts))];
    }
    if (pick(8) == 0) p += pick(2) ? "/" : "//";
    const auto want = ref_protection_hit(p, r, env);
    const auto got = kv::remove::protection_hit(p, r, env);
    // An assertion that fails here leaves only this function; the calling test goes on with its
    // next environment.
    ASSERT_EQ(shown(got), shown(want)) << p;
    // Also compared on its own, because in the full check an earlier rule can return first and
    // hide a difference in this one.
    ASSERT_EQ(kv::remove::installed_block_reason(p, env.exists, style),
              ref_installed_block_reason(p, env.exists, style))
        << p;
    hits += want.has_value();
  }
  // The generated paths reach the rules, not only the unprotected rest.
  EXPECT_GT(hits, static_cast<size_t>(count) / 4);
}

}  // namespace

// Five environments times three program folders make 15 runs of 4000 paths, each run with its own
// seed.
TEST(ProtectionSame, LinuxPlacesAndGeneratedPaths) {
  // Chosen to reach different mount rules: "/run/media/alice/disk" the exemption for media drives,
  // and "/data/usb" the block on a folder with a mount inside it.
  const std::vector<std::string> mounts = {"/",
                                           "/home",
                                           "/data/usb",
                                           "/media/usb",
                                           "/tmp/disk",
                                           "/run/media/alice/disk",
                                           "/var/lib/docker/overlay",
                                           "/mnt/Win"};
  // "/work/MyProj", "/work/a" and "/data/usb/a" have package.json and a marker, each a different
  // one; "/work/Bare" lacks the marker.
  const std::set<std::string> files = {"/work/MyProj/package.json", "/work/MyProj/yarn.lock",
                                       "/work/Bare/package.json",   "/work/a/.git",
                                       "/work/a/package.json",      "/data/usb/a/package.json",
                                       "/data/usb/a/bun.lockb"};
  // Homes in and outside /home, a data folder of its own, a temp folder, non-UTF-8 bytes.
  const std::map<std::string, std::string> envs[] = {
      {{"HOME", "/root"}, {"TMPDIR", "/tmp"}},
      {{"HOME", "/home/alice"}, {"XDG_DATA_HOME", "/data/xdg"}, {"TMPDIR", "/work/tmp"}},
      {{"HOME", "/data/users/b\xffob"}},
      {{"HOME", "relative"}, {"TMPDIR", ""}},
      {},
  };
  uint32_t seed = 1;
  for (const auto& vars : envs)
    for (const char* self : {"/usr/local/korvantel-build", "/work/kv", ""})
      expect_same(env_of(vars, mounts, files, self), kv::kPosixStyle, seed++, 4000);
}

TEST(ProtectionSame, WindowsPlacesAndGeneratedPaths) {
  // TEMP lies inside ProgramData, so the exemption from the program data warning is exercised.
  const std::map<std::string, std::string> vars = {{"SystemRoot", "C:\\Windows"},
                                                   {"ProgramFiles", "C:\\Program Files"},
                                                   {"ProgramData", "C:\\ProgramData"},
                                                   {"USERPROFILE", "C:\\Users\\User1"},
                                                   {"TEMP", "C:\\ProgramData\\Temp"}};
  // In lower case because the reference probes with the folded form of the path.
  const std::set<std::string> files = {"d:\\myproj\\package.json", "d:\\myproj\\yarn.lock",
                                       "d:\\bare\\package.json"};
  // No mounts are passed, as the reference uses mount-specific blocks only without case folding.
  expect_same(env_of(vars, {}, files, "E:\\Tools\\Korvantel"), kv::kWindowsStyle, 99, 6000);
  // A second, sparser environment: ProgramFiles is set but empty, and the other variables are
  // missing altogether.
  expect_same(env_of({{"ProgramFiles", ""}}, {}, files, ""), kv::kWindowsStyle, 100, 2000);
}
