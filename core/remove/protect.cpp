/*
 * Decides whether a path is protected by comparing it with lists of places built from the
 * environment. The places and the tested path are brought to the same form first, so that most
 * comparisons can be plain byte comparisons. The rules then run in a fixed order and the first
 * match gives the answer, with the one rule that merely warns at the end. Paths with a
 * node_modules component also need file lookups, to tell a project's dependencies from an
 * installed program's. The path style selects the Windows or the POSIX branch throughout, and
 * translation happens last, on the key found.
 */
#include "core/remove/protect.h"

#include <algorithm>

#include "core/frame/i18n.h"
#include "core/frame/wtf8.h"
#include "core/os/entries.h"
#include "core/os/paths.h"
#include "core/os/procs.h"
#include "core/os/volumes.h"

namespace kv::remove {
namespace {

// Changes only A to Z, so the length and all other bytes, including those of non-ASCII names, stay
// as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects `r` without a trailing separator, except for the root itself. The byte after the prefix
// must be a separator, which keeps "/usr2" out of "/usr" while "/usr/lib" is inside. The root
// needs its own case because its separator is already part of `r`.
bool at_or_inside(std::string_view p, std::string_view r, char sep) {
  if (p == r) return true;
  if (r.size() == 1 && r[0] == sep) return p.size() > 1 && p[0] == sep;  // the POSIX root
  return p.size() > r.size() && p.substr(0, r.size()) == r && p[r.size()] == sep;
}

// Whether the Windows protection form of `p` ("/" read as "\\", lower case) is `r` or inside
// it, `r` being longer than one byte and in that form already.
bool at_or_inside_windows_form(std::string_view p, std::string_view r) {
  // Folds byte by byte while comparing, so no copy of the path is made.
  auto fold = [](char c) {
    if (c == '/') return '\\';
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Keeps the loop within `p`; the last line likewise reads the byte after the prefix only when
  // `p` is longer.
  if (p.size() < r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (fold(p[i]) != r[i]) return false;
  return p.size() == r.size() || fold(p[r.size()]) == '\\';
}

bool strictly_inside(std::string_view p, std::string_view r, char sep) {
  return p != r && at_or_inside(p, r, sep);
}

bool any_at_or_inside(std::string_view p, const std::vector<std::string>& roots, char sep) {
  for (auto& r : roots)
    if (at_or_inside(p, r, sep)) return true;
  return false;
}

// Whether `s` is `lower` (an ASCII lower-case text) in any ASCII letter case.
bool iequals_ascii(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Calls `f` with each text between separators, empty ones included, as a split would list
// them; `is_sep` says which bytes separate.
template <class IsSep, class F>
void for_each_component(std::string_view p, IsSep is_sep, F f) {
  size_t start = 0;
  for (size_t i = 0; i < p.size(); ++i)
    if (is_sep(p[i])) {
      f(p.substr(start, i - start));
      start = i + 1;
    }
  // The text after the last separator has none to end it, so it is passed on here: "/a" gives ""
  // and then "a".
  f(p.substr(start));
}

// The result has at least one element, since an empty text gives one empty piece. An absolute
// POSIX path starts with an empty piece, which lets joining the pieces again restore the leading
// slash.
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

std::string parent_of(std::string_view p, char sep) {
  auto pos = p.find_last_of(sep);
  if (pos == std::string_view::npos) return {};
  // Keeps the slash when it is the first byte: the parent of "/home" is "/", that of "/data/users"
  // is "/data".
  return std::string(p.substr(0, pos == 0 ? 1 : pos));
}

bool starts_digit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

// "ms-python.python-2024.1.0": a dot not first, and after it a dash-piece beyond the first
// that begins with a digit.
bool versioned_extension(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // For "ms-python.python-2024.1.0" the pieces are "python" and "2024.1.0"; the second begins with
  // a digit, so the name counts. The first piece is skipped, so "a.2b" does not.
  auto pieces = split(name.substr(dot + 1), '-');
  for (size_t i = 1; i < pieces.size(); ++i)
    if (starts_digit(pieces[i])) return true;
  return false;
}

// Written without a drive, in lower case and with backslashes, because they are compared with what
// follows "c:" or a mount point.
const char* const kAvWindows[] = {"\\programdata\\sentinel",
                                  "\\programdata\\kaspersky lab",
                                  "\\programdata\\microsoft\\windows defender",
                                  "\\program files\\sentinelone",
                                  "\\programdata\\avast software",
                                  "\\programdata\\eset"};
// Unlike the Windows list, these are compared in exact case, so the capitals in an entry matter.
const char* const kAvLinux[] = {"/opt/sophos-av",     "/opt/eset",        "/opt/kaspersky",
                                "/var/opt/kaspersky", "/opt/sentinelone", "/opt/CrowdStrike",
                                "/var/lib/clamav"};
const char* const kSystemLinux[] = {
    "/bin",   "/boot",   "/dev",     "/etc",          "/lib",         "/lib32",
    "/lib64", "/libx32", "/proc",    "/run",          "/sbin",        "/sys",
    "/usr",   "/tmp",    "/var/tmp", "/var/lib/dpkg", "/var/lib/apt", "/var/lib/rpm"};
// Where desktops mount other drives: the folders themselves and their per-user folders.
const char* const kMountHolders[] = {"/media", "/mnt", "/run/media"};
// One of these beside package.json is enough to take the folder for a project.
const char* const kProjectMarkers[] = {
    "package-lock.json", "pnpm-lock.yaml",      "yarn.lock", "bun.lockb",
    "bun.lock",          "npm-shrinkwrap.json", ".git"};

void add_env(std::vector<std::string>& out, const ProtectEnv& env, const char* name,
             const PathStyle& style) {
  // An unset variable adds no entry.
  if (auto v = env.env(name)) out.push_back(protection_form(*v, style));
}

bool is_root_windows(std::string_view p) {
  // The path is already in protection form, so "C:\" arrives as "c:" and a lone backslash as an
  // empty text.
  if (p.empty() || (p.size() == 2 && p[1] == ':')) return true;
  if (p.substr(0, 2) != "\\\\") return false;
  int parts = 0;
  // Counts the non-empty parts of a network path: "\\server\share" has two and is a root,
  // "\\server\share\docs" has three and is not.
  for (auto& s : split(p.substr(2), '\\')) parts += !s.empty();
  return parts < 3;
}

}  // namespace

ProtectEnv system_protect_env() {
  // Mounts, swap files and the program folder are read once here and stay as they were, while
  // variables and file existence are asked for at each call.
  ProtectEnv e;
  e.env = [](const char* name) { return os::env_value(name); };
  for (auto& m : os::read_mounts()) e.mount_points.push_back(m.mount_point);
  e.swap_files = os::swap_files();
  e.self_dir = os::program_dir();
  e.exists = [](const std::string& p) { return os::exists(p, true); };
  return e;
}

std::string protection_form(std::string_view path, const PathStyle& style) {
  std::string p(path);
  if (style.fold_case) {
    // Slashes are turned before the prefix is tested, so "//?/C:/Temp/" also loses its prefix and
    // becomes "c:\temp".
    std::replace(p.begin(), p.end(), '/', '\\');
    p = ascii_lower(p);
    if (p.starts_with("\\\\?\\")) p.erase(0, 4);
    while (!p.empty() && p.back() == '\\') p.pop_back();
    return p;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

ProtectedRoots protected_roots(const ProtectEnv& env, const PathStyle& style) {
  ProtectedRoots r;
  r.style = style;
  auto form = [&](std::string_view p) { return protection_form(p, style); };
  // An empty root must not get into the list: at_or_inside would take each path that starts with a
  // separator as inside it.
  if (!env.self_dir.empty()) r.self.push_back(form(env.self_dir));
  if (style.fold_case) {
    if (env.env("SystemRoot"))
      add_env(r.windows, env, "SystemRoot", style);
    else
      add_env(r.windows, env, "windir", style);
    // Derived from the folder just found, so it has the same form as the paths tested later.
    for (auto& w : r.windows) r.temp_exempt.push_back(w + "\\temp");
    for (auto* n : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"})
      add_env(r.programs, env, n, style);
    // The variables often name the same folder; unique drops only neighbours, hence the sort
    // before it.
    std::sort(r.programs.begin(), r.programs.end());
    r.programs.erase(std::unique(r.programs.begin(), r.programs.end()), r.programs.end());
    add_env(r.program_data, env, "ProgramData", style);
    if (auto up = env.env("USERPROFILE")) {
      std::string u = form(*up);
      if (auto pos = u.find_last_of('\\'); pos != std::string::npos)
        r.profiles.push_back(u.substr(0, pos));
    }
    add_env(r.temp, env, "TEMP", style);
    add_env(r.temp, env, "TMP", style);
    return r;
  }
  for (auto& m : env.mount_points) r.drives.push_back(form(m));
  // Added even when the mount table already names it or could not be read, so the root is on the
  // list in either case.
  r.drives.push_back("/");
  r.mount_points = r.drives;
  std::string home, data;
  if (auto h = env.env("HOME"); h && !h->empty() && (*h)[0] == '/') home = form(*h);
  // An absolute XDG_DATA_HOME takes precedence over the default below the home folder; with
  // neither there is no trash entry.
  if (auto x = env.env("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/')
    data = *x;
  else if (!home.empty())
    data = home + "/.local/share";
  if (!data.empty()) r.trash.push_back(form(data) + "/Trash");
  for (auto* a : kAvLinux) r.av.push_back(a);
  // On Linux the `windows` list holds the system folders, and the active swap files join it below.
  for (auto* s : kSystemLinux) r.windows.push_back(s);
  for (auto* m : kMountHolders) r.mount_holders.push_back(m);
  for (auto& s : env.swap_files) r.windows.push_back(form(s));
  // Both are also system folders in the list above. As the exemption holds strictly inside them,
  // "/tmp" itself stays blocked and "/tmp/build" does not.
  r.temp_exempt = {"/tmp", "/var/tmp"};
  for (auto* p : {"/opt", "/snap", "/var/lib/snapd", "/var/lib/flatpak"}) r.programs.push_back(p);
  if (!home.empty()) r.programs.push_back(home + "/.local/share/flatpak");
  r.profiles.push_back("/home");
  if (!home.empty()) {
    std::string parent = parent_of(home, '/');
    // A home in an unusual place, such as "/data/users/ann", adds "/data/users". The root is left
    // out because otherwise each top-level folder would count as a user folder.
    if (parent != "/" && parent != "/home" && !parent.empty()) r.profiles.push_back(parent);
    r.accounts.push_back(home);
  }
  r.accounts.push_back("/root");
  r.program_data = {"/var", "/srv"};
  auto tmp = env.env("TMPDIR");
  // A relative or empty TMPDIR is ignored in favour of "/tmp".
  r.temp.push_back(tmp && !tmp->empty() && (*tmp)[0] == '/' ? form(*tmp) : "/tmp");
  return r;
}

// Judges one component by itself and the two above it, all of which the caller must pass in lower
// case. The order matters: below "resources" the answer is final, so the later tests are not
// reached for such names.
uint8_t install_flags_of_component(std::string_view gp, std::string_view parent,
                                   std::string_view name) {
  if (name.starts_with("program files")) return 1;
  if (gp == "appdata" && parent == "local" && name == "programs") return 1;
  if (gp == "appdata" && parent == "roaming" && name == "npm") return 1;
  if (parent == "resources") {
    if (name == "app" || name == "nodejs") return 1;
    if (name == "site-packages") return 2;
    return 0;
  }
  if (name == "extensions" &&
      (parent.starts_with(".vscode") || parent == ".kiro" || parent == ".cursor" ||
       parent == ".antigravity" || parent == ".windsurf"))
    return 1;
  if (parent == "extensions" && versioned_extension(name)) return 1;
  if (name == "nodejs") return 1;
  if (parent == ".cache" && name == "codex-runtimes") return 1;
  if (parent == "editor" && name == "data") return 1;
  if (parent == "editor" && name == "site-packages") return 2;
  if (parent == "nvm" && name.size() >= 2 && name[0] == 'v' && starts_digit(name.substr(1)))
    return 1;
  if (name == "site-packages") return 2;
  return 0;
}

uint8_t install_flags_of_path(std::string_view path, const PathStyle& style) {
  std::string p = ascii_lower(path);
  if (style.slash_is_sep) std::replace(p.begin(), p.end(), '/', '\\');
  auto parts = split(p, style.sep);
  uint8_t flags = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view gp = i >= 2 ? std::string_view(parts[i - 2]) : "";
    std::string_view par = i >= 1 ? std::string_view(parts[i - 1]) : "";
    flags |= install_flags_of_component(gp, par, parts[i]);
    if (!style.fold_case) {
      // Debian's Python packages, and node's version folders of nvm.
      if (parts[i] == "dist-packages") flags |= 2;
      // Needs four components in a row, as in ".nvm/versions/node/v20.1.0"; the general rule looks
      // only for a parent named "nvm", without the dot.
      if (i >= 3 && parts[i - 3] == ".nvm" && gp == "versions" && par == "node" &&
          parts[i].size() >= 2 && parts[i][0] == 'v' && starts_digit(parts[i].substr(1)))
        flags |= 1;
    }
  }
  if (!style.fold_case) {
    for (auto* g : {"/usr/lib/node_modules", "/usr/local/lib/node_modules"})
      if (at_or_inside(path, g, '/')) flags |= 1;
  }
  return flags;
}

std::optional<std::string> installed_block_reason(
    std::string_view path, const std::function<bool(const std::string&)>& exists,
    const PathStyle& style) {
  // Nearly no path has a node_modules component, and those are told apart without copies.
  bool any = false;
  for_each_component(
      path, [&](char ch) { return (style.slash_is_sep && ch == '/' ? '\\' : ch) == style.sep; },
      [&](std::string_view c) { any = any || iequals_ascii(c, "node_modules"); });
  // Leaves before any file lookup when the component is absent.
  if (!any) return std::nullopt;
  std::string p(path);
  if (style.slash_is_sep) std::replace(p.begin(), p.end(), '/', '\\');
  auto parts = split(p, style.sep);
  size_t nm = parts.size();
  // Takes the outermost node_modules, so nested ones are judged by the project that holds them
  // all.
  for (size_t i = 0; i < parts.size() && nm == parts.size(); ++i)
    if (ascii_lower(parts[i]) == "node_modules") nm = i;
  if (nm == parts.size()) return std::nullopt;
  std::string upto, project;
  // Rebuilds two prefixes: for "/home/ann/web/node_modules/x" `upto` ends as
  // "/home/ann/web/node_modules" and `project` as "/home/ann/web".
  for (size_t i = 0; i <= nm; ++i) {
    if (i) upto += style.sep;
    upto += parts[i];
    if (i < nm) project = upto;
  }
  // Comes before the project test, so a program that ships its own package.json is still reported
  // as installed.
  if (install_flags_of_path(upto, style) != 0) return "block.installed";
  // The original bytes: on a case-sensitive system a folded name would be another file.
  auto inside = [&](const char* n) { return project + style.sep + n; };
  if (!exists(inside("package.json"))) return "block.noProject";
  // No reason is returned only when package.json and at least one marker exist; with package.json
  // alone the folder stays blocked.
  for (auto* m : kProjectMarkers)
    if (exists(inside(m))) return std::nullopt;
  return "block.noProject";
}

// The order of the tests decides which reason the user sees, and a firm rule must not be placed
// after the warning at the end, which returns at once.
std::optional<ProtectionHit> protection_hit(std::string_view path, const ProtectedRoots& r,
                                            const ProtectEnv& env) {
  const PathStyle& st = r.style;
  const char sep = st.sep;
  // The POSIX form is the path itself less trailing slashes, so it is read in place: this runs
  // for every path of the small-items lists.
  std::string folded;
  std::string_view p = path;
  if (st.fold_case) {
    // `p` becomes a view into `folded`, which is declared outside this block so that it lives as
    // long as the view.
    folded = protection_form(path, st);
    p = folded;
  } else {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  }
  auto hit = [](const char* key, bool warn = false) {
    return std::optional<ProtectionHit>(ProtectionHit{key, warn});
  };
  // An empty or relative POSIX path is refused with the roots, so the rules below can rely on a
  // leading slash.
  if (st.fold_case ? is_root_windows(p)
                   : p.empty() || p[0] != '/' ||
                         std::find(r.drives.begin(), r.drives.end(), p) != r.drives.end())
    return hit("block.root");
  bool svi = false, bin = false;
  for_each_component(
      p, [sep](char ch) { return ch == sep; },
      [&](std::string_view c) {
        // Compared in any letter case under both styles, so a Windows volume mounted on Linux is
        // covered as well.
        svi = svi || iequals_ascii(c, "system volume information");
        bin = bin || iequals_ascii(c, "$recycle.bin") ||
              (!st.fold_case && (c == ".Trash" || (c.starts_with(".Trash-") && c.size() > 7 &&
                                                   std::all_of(c.begin() + 7, c.end(), [](char ch) {
                                                     return ch >= '0' && ch <= '9';
                                                   }))));
      });
  if (svi) return hit("block.svi");
  if (!st.fold_case) {
    const size_t last = p.find_last_of(sep);
    const std::string_view parent =
        last == std::string_view::npos ? std::string_view() : p.substr(0, last == 0 ? 1 : last);
    const std::string_view name = last == std::string_view::npos ? p : p.substr(last + 1);
    // Blocked only directly below a mount point; a folder of this name elsewhere is an ordinary
    // one. For "/lost+found" the parent is "/", which is on the list.
    if (name == "lost+found" &&
        std::find(r.mount_points.begin(), r.mount_points.end(), parent) != r.mount_points.end())
      return hit("block.svi");
  }
  if (bin) return hit("block.bin");
  if (any_at_or_inside(p, r.trash, sep)) return hit("block.bin");
  if (st.fold_case) {
    if (p.size() >= 3) {
      // Drops the drive, so "c:\programdata\eset" is compared as "\programdata\eset" and the drive
      // letter plays no part.
      std::string_view rest = p.substr(2);
      for (auto* a : kAvWindows)
        if (at_or_inside(rest, a, sep)) return hit("block.av");
    }
  } else {
    if (any_at_or_inside(p, r.av, sep)) return hit("block.av");
    // The Windows antivirus folders of a mounted Windows volume, by name in any letter case.
    for (auto& m : r.mount_points) {
      if (!strictly_inside(p, m, sep)) continue;
      // Cuts off the mount point but keeps the slash after it: "/mnt/win/ProgramData/ESET" on
      // "/mnt/win" leaves "/ProgramData/ESET". For the root nothing is cut, as its slash is the
      // one needed.
      const std::string_view rest = p.substr(m == "/" ? 0 : m.size());
      for (auto* a : kAvWindows)
        if (at_or_inside_windows_form(rest, a)) return hit("block.av");
    }
  }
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
  if (auto key = installed_block_reason(st.fold_case ? p : path, env.exists, st))
    return hit(key->c_str());
  if (any_at_or_inside(p, r.self, sep)) return hit("block.self");
  for (auto& pr : r.profiles) {
    if (p == pr) return hit("block.profile");
    // Only direct children are blocked: "/home/ann" is, "/home/ann/docs" is not.
    if (strictly_inside(p, pr, sep) &&
        p.find(sep, pr.size() + (pr.size() == 1 ? 0 : 1)) == std::string::npos)
      return hit("block.profile");
  }
  if (std::find(r.accounts.begin(), r.accounts.end(), p) != r.accounts.end())
    return hit("block.profile");
  // Another file system mounted inside would go with the folder to the trash (which could then
  // never be emptied) or stop a permanent delete halfway; the user has to unmount it first.
  if (!st.fold_case) {
    for (auto& m : r.mount_points) {
      // The arguments are the other way round from the tests above: it is the mount point that
      // must lie inside the path. For "/home/ann/data" a mount at "/home/ann/data/usb" is a hit,
      // and it is handed on for the message.
      if (!strictly_inside(m, p, sep)) continue;
      auto h = hit("block.mountInside");
      h->mount = m;
      return h;
    }
  }
  if (any_at_or_inside(p, r.program_data, sep)) {
    bool temp = false;
    // With TMPDIR set to "/var/tmp", "/var/tmp/x" passes without a warning, while "/var/tmp"
    // itself has been blocked above.
    for (auto& t : r.temp) temp = temp || strictly_inside(p, t, sep);
    if (!temp) return hit("block.programData", true);
  }
  return std::nullopt;
}

std::optional<Protection> protection_reason(std::string_view path, const ProtectedRoots& roots,
                                            const ProtectEnv& env) {
  auto h = protection_hit(path, roots, env);
  if (!h) return std::nullopt;
  if (!h->mount.empty())
    return Protection{translate(h->key, {{"mount", lossy_utf8(h->mount)}}), h->warn_only};
  return Protection{translate(h->key), h->warn_only};
}

}  // namespace kv::remove
