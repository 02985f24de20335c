// The installer download over a stand-in transport: what is accepted, what is refused, and
// that a refused file leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/frame/i18n.h"
#include "core/update/fetch.h"
#include "core/update/installer.h"
#include "signing.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;

namespace {

using kv::update::FetchCall;
using kv::update::FetchFailure;
using kv::update::FetchReply;
using kv::update::UpdateInfo;

// The member initializer copies the current transport before the constructor body replaces it, so
// the destructor can put it back. Because the restore sits in a destructor, it also happens when a
// failed ASSERT returns from the test early.
struct TransportSwap {
  kv::update::Transport saved = kv::update::update_transport();
  explicit TransportSwap(kv::update::Transport t) { kv::update::update_transport() = std::move(t); }
  ~TransportSwap() { kv::update::update_transport() = saved; }
};

// Files left anywhere below the folder.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  // A refusal may come before the folder is ever made, and recursive_directory_iterator throws on
  // a missing path, so a missing folder counts as no files.
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(e.path().string());
  return out;
}

// Runs one table of offers through download_update with 1.1.1 as the current version. An accepted
// offer must yield the exact payload as an executable file, and a refused one must give its exact
// message and leave no file in its folder.
TEST(InstallerDownload, RefusalsLeaveNothingAndTheGoodFileBecomesExecutable) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  // k1 and k2 go into the list of known keys below; k3 also signs but is left out, which makes it
  // the unknown key.
  auto k1 = kvtest::SigningKey::make(env.path("k1"));
  auto k2 = kvtest::SigningKey::make(env.path("k2"));
  auto k3 = kvtest::SigningKey::make(env.path("k3"));
  const std::string mark = env.path("ran");
  // The payload is a real script that would create the mark file if it ever ran, so the check at
  // the end can tell whether downloading also executed it.
  const std::string payload = "#!/bin/sh\ntouch '" + mark + "'\n";
  fs::create_directories(env.path("release"));
  const std::string src = env.path("release/Korvantel-setup.run");
  std::ofstream(src, std::ios::binary) << payload;
  const std::string elsewhere = env.path("release/other.run");
  std::ofstream(elsewhere, std::ios::binary) << payload;
  // The last newline becomes a blank, so the length stays the same and a size check alone could
  // not tell the two files apart.
  std::string tampered = payload;
  tampered.back() = ' ';

  std::map<std::string, std::string> served{{"/good", payload}, {"/tampered", tampered}};
  // The lambda reads served by reference, so served has to be declared before swap: locals are
  // destroyed in reverse order, and the old transport is back before the map goes away.
  TransportSwap swap([&](const FetchCall& c) -> std::expected<FetchReply, FetchFailure> {
    std::string path = c.url.substr(c.url.find('/', 8));
    // Fails without touching the output file, as when the announced length already rules the
    // download out.
    if (path == "/big-announced")
      return std::unexpected(FetchFailure{FetchFailure::TooLargeLength, ""});
    // Here part of the file is on disk before the failure, so this case shows that the caller
    // removes what a broken-off download wrote.
    if (path == "/big-unannounced") {
      std::ofstream(c.out_file) << "part of it";
      return std::unexpected(FetchFailure{FetchFailure::TooLarge, ""});
    }
    auto it = served.find(path);
    // A 404 is a reply and not a FetchFailure, so the caller has to look at the status itself to
    // refuse it.
    if (it == served.end()) return FetchReply{404, "", ""};
    std::ofstream f(c.out_file, std::ios::binary);
    // Writing and flushing byte by byte gives one progress call per byte with the running total,
    // so the last value reported equals the payload size.
    for (size_t i = 0; i < it->second.size(); ++i) {
      f << it->second[i];
      f.flush();
      if (c.progress) c.progress(i + 1);
    }
    return FetchReply{200, "", ""};
  });

  // Signs the same file with k1 each time; the results differ in the version their trusted comment
  // names, which isolates the version checks from the content check.
  auto release = [&](const std::string& version) {
    return kvtest::b64(k1.sign_release(src, version));
  };
  const std::string pre = release("1.2.0");
  const std::string older = release("1.0.0");
  const std::string later = release("1.3.0");
  const std::string running = release("1.1.1");
  // The comment names the right version and file, so the older signature kind is the one thing
  // left to refuse.
  const std::string legacy =
      kvtest::b64(k1.sign(src, true, "version:1.2.0 file:Korvantel-setup.run"));
  const std::string second = kvtest::b64(k2.sign_release(src, "1.2.0"));
  const std::string stranger = kvtest::b64(k3.sign_release(src, "1.2.0"));
  // The other file holds the same bytes, so the content matches the signature and the refusal must
  // come from the signed file name.
  const std::string other_file = kvtest::b64(k1.sign_release(elsewhere, "1.2.0"));
  std::string edited = k1.sign_release(src, "1.2.0");
  // 13 is the length of "version:1.2.0". The edit comes after signing, so the comment no longer
  // agrees with the signature that covers it.
  edited.replace(edited.find("version:1.2.0"), 13, "version:1.2.1");
  const std::vector<std::string> keys{k1.pub_b64(), k2.pub_b64()};
  const std::string bad = "The update file's signature does not match";
  auto signed_as = [](const char* s, const char* v) {
    return std::string("The update file is signed as version ") + s + ", not as the offered " + v;
  };

  // An empty want means the offer is accepted; otherwise it is the whole error text, compared for
  // equality. That is why the test sets English first.
  struct Case {
    const char* name;
    std::string version, url, signature, want;
  } cases[] = {
      {"good", "1.2.0", "https://h/good", pre, ""},
      {"offered with its v", "v1.2.0", "https://h/good", pre, ""},
      {"second key", "1.2.0", "https://h/good", second, ""},
      {"legacy", "1.2.0", "https://h/good", legacy,
       "The update file's signature is of an older kind that is no longer accepted"},
      {"one byte changed", "1.2.0", "https://h/tampered", pre, bad},
      {"trusted comment edited", "1.2.0", "https://h/good", kvtest::b64(edited), bad},
      {"truncated", "1.2.0", "https://h/good", pre.substr(0, 120),
       "The update file's signature has the wrong format"},
      {"unknown key", "1.2.0", "https://h/good", stranger,
       "The update file was signed with a key this program does not know"},
      // The manifest is not signed: only the signed version says what the file is.
      {"older build offered as newer", "9.0.0", "https://h/good", older,
       signed_as("1.0.0", "9.0.0")},
      {"signed version not the manifest's", "1.2.0", "https://h/good", later,
       signed_as("1.3.0", "1.2.0")},
      {"the running version offered as newer", "1.2.0", "https://h/good", running,
       signed_as("1.1.1", "1.2.0")},
      {"signed for another file", "1.2.0", "https://h/good", other_file,
       "The update file is signed as \"other.run\", not as the program's installer"},
      {"not base64", "1.2.0", "https://h/good", "*" + pre,
       "The signature data is not valid base64"},
      {"downgrade", "1.1.0", "https://h/good", pre,
       "1.1.0 is not newer than the current 1.1.1; it will not be installed"},
      {"equal", "v1.1.1", "https://h/good", pre,
       "v1.1.1 is not newer than the current 1.1.1; it will not be installed"},
      {"http elsewhere", "1.2.0", "http://h/good", pre,
       "The update source must be an https address"},
      {"missing", "1.2.0", "https://h/none", pre,
       "Cannot reach the update server (The requested URL returned error: 404)"},
      {"announced too big", "1.2.0", "https://h/big-announced", pre,
       "The update file is bigger than allowed; the download was stopped"},
      {"too big without length", "1.2.0", "https://h/big-unannounced", pre,
       "The update file is bigger than allowed; the download was stopped"},
  };
  for (const auto& c : cases) {
    // Every case gets its own staging folder, so a file left by an accepted offer cannot be
    // mistaken for a leftover of a refused one.
    const std::string dir = env.path(std::string("staging/") + c.name);
    UpdateInfo u;
    u.version = c.version;
    u.url = c.url;
    u.signature = c.signature;
    std::vector<uint64_t> progress;
    auto r = kv::update::download_update(u, "1.1.1", keys, dir,
                                         [&](uint64_t n) { progress.push_back(n); });
    // Success is mapped to an empty string, so a single comparison covers both outcomes and prints
    // the unexpected message on failure.
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.name;
    if (r) {
      EXPECT_EQ(kvtest::slurp(*r), payload);
      struct stat st {};
      ASSERT_EQ(::stat(r->c_str(), &st), 0);
      // The mask drops the file type bits and keeps the permissions: read, write and execute for
      // the owner, nothing for others.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
      // The URL ends in "/good", so the name on disk is the installer's fixed name and does not
      // come from the address.
      EXPECT_EQ(fs::path(*r).filename(), "Korvantel-setup.run");
      // is_sorted accepts repeated values, so a count may be reported twice but must never go
      // back.
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), payload.size());
    } else {
      // files_below skips directories, so an empty folder may stay behind after a refusal, but no
      // partial or rejected file.
      EXPECT_EQ(files_below(dir), std::vector<std::string>{}) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(mark)) << "a downloaded file was run";
}

TEST(InstallerDownload, RunFoldersAreFreshAndPrivate) {
  kvtest::TempEnv env;
  const std::string dir = env.path("cache/Korvantel/Korvantel-update");
  // Both calls come from one process and share the pid prefix checked below, so the rest of the
  // name has to make the two folders differ.
  auto a = kv::update::make_run_folder(dir);
  auto b = kv::update::make_run_folder(dir);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::string name = fs::path(*a).filename();
  EXPECT_TRUE(name.starts_with(std::to_string(::getpid()) + "-")) << name;
  struct stat st {};
  // The mode checked is that of the shared staging folder above the run folders. lstat looks at
  // the entry itself and would not follow a link.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in place of the staging folder is not followed into another folder.
  fs::remove_all(dir);
  fs::create_directories(env.path("elsewhere"));
  fs::create_directory_symlink(env.path("elsewhere"), dir);
  EXPECT_FALSE(kv::update::make_run_folder(dir));
  // The refusal has to come before anything is created through the link, otherwise the other
  // folder would no longer be empty.
  EXPECT_TRUE(fs::is_empty(env.path("elsewhere")));
}

TEST(InstallerDownload, TargetIsTheInstalledCopyUnlessRunningFromOne) {
  kvtest::TempEnv env;
  const std::string lib = env.path("home/.local/lib/korvantel");
  fs::create_directories(lib);
  // No uninstall.sh lies beside the build program, so the answer is the copy in the home folder.
  // The program file itself does not exist there, so its presence is not a condition.
  EXPECT_EQ(kv::update::target_program(env.path("build/korvantel")), lib + "/korvantel");
  fs::create_directories(env.path("opt"));
  // An uninstall.sh beside the running program marks it as an installed copy, so that program is
  // its own target even outside the home folder.
  std::ofstream(env.path("opt/uninstall.sh")) << "";
  EXPECT_EQ(kv::update::target_program(env.path("opt/korvantel")), env.path("opt/korvantel"));
}

TEST(InstallerDownload, InstallWithoutAnOfferRefuses) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  // The slot is shared by the whole process, so it is emptied first, and again at the end to leave
  // no offer for later tests.
  kv::update::update_slot().set(std::nullopt);
  auto r = kv::update::update_install({}, {}, [](uint64_t, std::optional<uint64_t>) {});
  EXPECT_EQ(r.error(), "There is no update to install");
  UpdateInfo old;
  // 1.0.0 is older than the running 1.1.1. The version is refused before staging starts, which the
  // missing folder below confirms.
  old.version = "1.0.0";
  old.url = "https://h/x";
  kv::update::update_slot().set(old);
  r = kv::update::update_install({}, {}, [](uint64_t, std::optional<uint64_t>) {});
  // The reason from the download step arrives wrapped in a longer sentence, so the exact text
  // checks both the inner message and its frame.
  EXPECT_EQ(r.error(),
            "Downloading the update failed: 1.0.0 is not newer than the current 1.1.1; it will not "
            "be installed. The current version keeps working; it will try again later.");
  EXPECT_FALSE(fs::exists(env.path("cache/Korvantel/Korvantel-update")));
  kv::update::update_slot().set(std::nullopt);
}

}  // namespace
