// The update check and the installer download against a local HTTPS server through the real
// web layer: one table of accepted and refused installers, and the manifest's limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/frame/i18n.h"
#include "core/update/fetch.h"
#include "core/update/installer.h"
#include "signing.h"
#include "support/fake_server.h"
#include "support/temp_env.h"

namespace fs = std::filesystem;

namespace {

using kv::update::UpdateInfo;

// Lists files only, at any depth, and gives an empty list for a missing folder. A refused download
// may thus leave empty folders behind but no file.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(e.path().string());
  return out;
}

// Runs an https server and a plain http one over the same files. The environment is held by
// reference and must outlive this object.
struct Servers {
  kvtest::TempEnv& env;
  std::unique_ptr<kvtest::FakeServer> https, plain;
  std::string files;
  explicit Servers(kvtest::TempEnv& e) : env(e) {
    files = env.path("srv/files");
    fs::create_directories(files);
    fs::create_directories(env.path("plain"));
    // The link makes the plain server offer the same files, so a download led to http would find a
    // real installer there and fail only because http is refused.
    fs::create_directory_symlink(files, env.path("plain/files"));
    // The order matters: the plain server starts first, because its port is written into the https
    // server's folder before that server is started.
    plain = std::make_unique<kvtest::FakeServer>(env.path("plain"), "update", true);
    std::ofstream(env.path("srv/http_port")) << plain->port();
    https = std::make_unique<kvtest::FakeServer>(env.path("srv"), "update");
    // The certificate exists only once the https server has been made. Without this setting the
    // web layer would not accept the local server.
    env.set("CURL_CA_BUNDLE", https->cert());
  }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(files + "/" + name, std::ios::binary) << bytes;
  }
  std::string url(const std::string& path) const { return https->base() + path; }
};

TEST(UpdateOverHttps, InstallerTable) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  Servers srv(env);
  ASSERT_TRUE(srv.https->ok() && srv.plain->ok());
  // The first two keys are the ones the program is told to accept. The third signs correctly but
  // is left out of that list.
  auto k1 = kvtest::SigningKey::make(env.path("k1"));
  auto k2 = kvtest::SigningKey::make(env.path("k2"));
  auto k3 = kvtest::SigningKey::make(env.path("k3"));
  // The payload is a script that would create this file, so its absence at the end shows that no
  // download was executed.
  const std::string mark = env.path("ran");
  // Large enough for several pieces, so that progress is seen on the way.
  const std::string payload =
      "#!/bin/sh\ntouch '" + mark + "'\nexit 0\n" + std::string(400000, '#');
  fs::create_directories(env.path("release"));
  const std::string src = env.path("release/Korvantel-setup.run");
  std::ofstream(src, std::ios::binary) << payload;
  srv.put("good.run", payload);
  std::string tampered = payload;
  // Flipping one bit in the middle keeps the length the same, so only the signature check can
  // notice the change.
  tampered[payload.size() / 2] ^= 1;
  srv.put("tampered.run", tampered);

  const std::string pre = kvtest::b64(k1.sign_release(src, "1.2.0"));
  // This signature names the same file and version and is made with an accepted key, so the
  // refusal rests on its kind alone.
  const std::string legacy =
      kvtest::b64(k1.sign(src, true, "version:1.2.0 file:Korvantel-setup.run"));
  std::string edited = k1.sign_release(src, "1.2.0");
  // The 13 is the length of "version:1.2.0", and the new text is just as long. The signature is
  // not made again, so this shows that the version text is itself covered by a signature.
  edited.replace(edited.find("version:1.2.0"), 13, "version:1.2.1");
  const std::vector<std::string> keys{k1.pub_b64(), k2.pub_b64()};
  const std::string bad = "The update file's signature does not match";
  const std::string stop = "The update file is bigger than allowed; the download was stopped";

  // Several rows depend on which check speaks first. The downgrade row carries a signature for
  // 1.2.0, yet the message is that 1.0.9 is not newer, so that check comes before the comparison
  // with the signed version. The cut to 100 characters keeps whole groups of four, 75 bytes, so it
  // is still valid base64 and fails on the format instead.
  struct Case {
    const char* name;
    // A wanted text that ends with an open parenthesis is compared as a prefix only, because the
    // detail after it comes from the web layer.
    std::string version, path, signature, want;  // want "" accepted
    bool length = true;                          // the server announces the installer's length
  } cases[] = {
      {"good", "1.2.0", "/files/good.run", pre, ""},
      {"good without a length", "1.2.0", "/files/good.run?nolength", pre, "", false},
      {"slow", "1.2.0", "/files/good.run?slow", pre, ""},
      {"legacy", "1.2.0", "/files/good.run", legacy,
       "The update file's signature is of an older kind that is no longer accepted"},
      {"second key", "1.2.0", "/files/good.run", kvtest::b64(k2.sign_release(src, "1.2.0")), ""},
      {"one byte tampered", "1.2.0", "/files/tampered.run", pre, bad},
      {"trusted comment edited", "1.2.0", "/files/good.run", kvtest::b64(edited), bad},
      {"truncated", "1.2.0", "/files/good.run", pre.substr(0, 100),
       "The update file's signature has the wrong format"},
      {"wrong key", "1.2.0", "/files/good.run", kvtest::b64(k3.sign_release(src, "1.2.0")),
       "The update file was signed with a key this program does not know"},
      {"older build offered as newer", "9.0.0", "/files/good.run",
       kvtest::b64(k1.sign_release(src, "1.0.0")),
       "The update file is signed as version 1.0.0, not as the offered 9.0.0"},
      {"base64 fault", "1.2.0", "/files/good.run", pre.substr(0, 10) + "*" + pre.substr(10),
       "The signature data is not valid base64"},
      {"downgrade", "1.0.9", "/files/good.run", pre,
       "1.0.9 is not newer than the current 1.1.1; it will not be installed"},
      {"equal", "1.1.1", "/files/good.run", pre,
       "1.1.1 is not newer than the current 1.1.1; it will not be installed"},
      {"http elsewhere", "1.2.0", "http://192.0.2.1/good.run", pre,
       "The update source must be an https address"},
      {"redirect to http", "1.2.0", "/to-http/good.run", pre, "Cannot reach the update server ("},
      {"404", "1.2.0", "/files/none.run", pre,
       "Cannot reach the update server (The requested URL returned error: 404)"},
      {"huge with a length", "1.2.0", "/announce/300000000", pre, stop},
      {"huge without a length", "1.2.0", "/huge/209715300", pre, stop, false},
  };
  for (const auto& c : cases) {
    // Each case has a staging folder of its own, so a file left by one cannot hide or cause a
    // failure in another.
    const std::string dir = env.path(std::string("staging/") + c.name);
    UpdateInfo u;
    u.version = c.version;
    // Paths are completed with the https server's base address; a row with a full address is used
    // as it stands.
    u.url = c.path.starts_with("/") ? srv.url(c.path) : c.path;
    u.signature = c.signature;
    // The size is probed separately from the download and checked only for accepted rows. It must
    // be the payload's size when the server announces one, and absent otherwise.
    auto total = kv::update::content_length(u.url);
    std::vector<uint64_t> progress;
    // The running version is fixed at 1.1.1 here, which makes 1.2.0 an update, 1.1.1 equal and
    // 1.0.9 a step back.
    auto r = kv::update::download_update(u, "1.1.1", keys, dir,
                                         [&](uint64_t n) { progress.push_back(n); });
    std::string got = r ? std::string() : r.error();
    if (c.want.ends_with("(")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    if (r) {
      EXPECT_EQ(total, c.length ? std::optional<uint64_t>(payload.size()) : std::nullopt) << c.name;
      EXPECT_EQ(kvtest::slurp(*r), payload);
      // This has to stop the test when it fails, since back() on an empty vector is undefined.
      ASSERT_FALSE(progress.empty()) << c.name;
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << c.name;
      EXPECT_EQ(progress.back(), payload.size()) << c.name;
    } else {
      // Whatever the reason for the refusal, before, during or after the transfer, no file may
      // remain in the staging folder.
      EXPECT_EQ(files_below(dir), std::vector<std::string>{}) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(mark)) << "a downloaded installer was run";
}

TEST(UpdateOverHttps, ManifestCheckAndItsLimits) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  Servers srv(env);
  ASSERT_TRUE(srv.https->ok());
  // The values are put into the JSON text without escaping, so they must not contain quotes or
  // backslashes.
  auto manifest = [&](const std::string& version, const std::string& url) {
    return "{\"version\": \"" + version +
           "\", \"notes\": \"n\", \"platforms\": {\"linux-x86_64-run\": "
           "{\"url\": \"" +
           url + "\", \"signature\": \"s\"}}}";
  };
  // The spaces around the version are trimmed in the offer, while the leading v is kept and does
  // not disturb the comparison with 1.1.1.
  srv.put("newer.json", manifest(" v1.2.0 ", srv.url("/files/x.run")));
  srv.put("same.json", manifest("1.1.1", srv.url("/files/x.run")));
  srv.put("plainurl.json", manifest("1.2.0", "http://192.0.2.1/x.run"));
  // Trailing spaces are valid in JSON, so the manifest can be padded to exactly the limit.
  // Replacing the first m.size() characters with m keeps the length, and over.json is then one
  // byte longer.
  std::string exact(kv::update::kManifestLimit, ' ');
  std::string m = manifest("1.2.0", srv.url("/files/x.run"));
  exact.replace(0, m.size(), m);
  srv.put("exact.json", exact);
  srv.put("over.json", exact + " ");

  auto offer = kv::update::fetch_update_info(srv.url("/files/newer.json"), "1.1.1");
  // The result has two layers: the outer one tells whether the check worked, the inner one whether
  // there is an offer. Both must hold before the version is read.
  ASSERT_TRUE(offer && *offer) << (offer ? "none" : offer.error());
  EXPECT_EQ((*offer)->version, "v1.2.0");
  offer = kv::update::fetch_update_info(srv.url("/files/same.json"), "1.1.1");
  ASSERT_TRUE(offer);
  // An equal version is a successful check without an offer, not an error.
  EXPECT_FALSE(*offer);
  // Without an announced length the limit can be enforced only while reading, and a body of
  // exactly that size must still pass.
  EXPECT_TRUE(kv::update::fetch_update_info(srv.url("/files/exact.json?nolength"), "1.1.1"));

  struct Case {
    std::string path, want;
  } cases[] = {
      {"/files/plainurl.json", "The update source must be an https address"},
      {"/files/over.json?nolength", "The update information is too big"},
      {"/huge/5000000", "The update information is too big"},
      {"/files/over.json", "The update file is bigger than allowed; the download was stopped"},
      {"/files/none.json",
       "Cannot reach the update server (The requested URL returned error: 404)"},
  };
  for (const auto& c : cases) {
    auto r = kv::update::fetch_update_info(srv.url(c.path), "1.1.1");
    // The word "accepted" matches no row, so a manifest that gets through by mistake shows up as a
    // failure.
    EXPECT_EQ(r ? std::string("accepted") : r.error(), c.want) << c.path;
  }
  // The unannounced body stopped one byte past the limit, not read to its end.
  auto huge = kv::update::fetch(srv.url("/huge/5000000"), 10, kv::update::kManifestLimit);
  EXPECT_FALSE(huge);

  // The check through the settings: switched off asks nothing.
  std::ofstream(env.path("kvdata/update.json"))
      << "{\"source\": \"" + srv.url("/files/newer.json") + "\", \"enabled\": false}";
  // The count is taken just before the check, so an unchanged number afterwards proves that the
  // switched-off check contacted no server.
  size_t before = srv.https->requests().size();
  EXPECT_FALSE(kv::update::run_update_check());
  EXPECT_EQ(srv.https->requests().size(), before);
  std::ofstream(env.path("kvdata/update.json"))
      << "{\"source\": \"" + srv.url("/files/newer.json") + "\", \"enabled\": true}";
  // No version is passed here, so the result depends on the program's own: 1.2.0 must be newer
  // than it, and the 1.1.1 of same.json must not be.
  auto checked = kv::update::run_update_check();
  ASSERT_TRUE(checked);
  // The slot holds the very object the check returned, so other code can read the offer later
  // without checking again.
  EXPECT_EQ(kv::update::update_slot().get(), checked);
  // A failing check keeps the earlier offer.
  std::ofstream(env.path("kvdata/update.json"))
      << "{\"source\": \"" + srv.url("/files/plainurl.json") + "\"}";
  // The settings now leave out "enabled" and the check still runs, so a missing entry counts as
  // switched on.
  EXPECT_FALSE(kv::update::run_update_check());
  EXPECT_EQ(kv::update::update_slot().get(), checked);
  std::ofstream(env.path("kvdata/update.json"))
      << "{\"source\": \"" + srv.url("/files/same.json") + "\"}";
  // The return value is empty here just as after the failed check; only the slot tells them apart.
  // A check that succeeds and finds nothing newer clears the earlier offer.
  EXPECT_FALSE(kv::update::run_update_check());
  EXPECT_FALSE(kv::update::update_slot().get());
}

}  // namespace
