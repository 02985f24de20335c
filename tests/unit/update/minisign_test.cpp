// Signature checks against keys and signatures made by the minisign program, both signature
// kinds, with the program's own verdict beside ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/frame/i18n.h"
#include "core/update/minisign.h"
#include "signing.h"
#include "support/temp_env.h"

namespace {

using kv::update::verify_with_keys;

// Lines count from 0, and at() throws if the text has fewer lines, so a wrong index cannot pass
// unnoticed. The result ends in a newline whether or not the input did.
std::string with_line_replaced(const std::string& text, size_t line, const std::string& repl) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  lines.at(line) = repl;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// Changes one character well inside the data: the last one may carry only padding bits.
std::string flip_inner_char(std::string line) {
  // The middle of the signature line lies beyond the algorithm and key id at its start, so the key
  // is still recognized and the signature itself is what fails.
  char& c = line[line.size() / 2];
  // 'A' becomes 'B' and anything else becomes 'A', so the character does change and stays a valid
  // base64 letter; the line still decodes.
  c = c == 'A' ? 'B' : 'A';
  return line;
}

// Each case is judged twice, by verify_with_keys and by the minisign program, and both verdicts
// are compared with the table.
TEST(Minisign, VerdictsMatchTheMinisignProgram) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  auto k1 = kvtest::SigningKey::make(env.path("k1"));
  auto k2 = kvtest::SigningKey::make(env.path("k2"));
  auto k3 = kvtest::SigningKey::make(env.path("k3"));
  std::filesystem::create_directories(env.path("rel"));
  const std::string file = env.path("rel/Korvantel-setup.run");
  const std::string payload = "#!/bin/sh\necho installed\n";
  std::ofstream(file, std::ios::binary) << payload;
  std::string tampered_file = env.path("tampered.run");
  std::string tampered = payload;
  // Flips the lowest bit of one byte, turning the 'b' of "/bin" into 'c'; the length does not
  // change.
  tampered[3] ^= 1;
  std::ofstream(tampered_file, std::ios::binary) << tampered;

  const std::string pre = k1.sign_release(file, "1.2.0");
  // A signature text has four lines: untrusted comment, signature, trusted comment and global
  // signature. l0 to l3 carry the same indexes that with_line_replaced takes.
  std::stringstream pre_lines(pre);
  std::string l0, l1, l2, l3;
  std::getline(pre_lines, l0);
  std::getline(pre_lines, l1);
  std::getline(pre_lines, l2);
  std::getline(pre_lines, l3);
  // These two checks pin the form of the comment that sign_release produces, since the cases below
  // build on it.
  ASSERT_TRUE(l2.starts_with("trusted comment: timestamp:")) << l2;
  ASSERT_TRUE(l2.ends_with("\tfile:Korvantel-setup.run\tversion:1.2.0")) << l2;
  const std::vector<std::string> keys{k1.pub_b64(), k2.pub_b64()};
  const std::string bad = "The update file's signature does not match";
  const std::string format = "The update file's signature has the wrong format";
  const std::string unnamed =
      "The update file's signature does not name the version and file it "
      "is for";

  // The two verdicts part only in the last three cases: the signatures are valid, so minisign
  // accepts them, but their comments do not name exactly one version and a file, so this program
  // refuses.
  struct Case {
    const char* name;
    std::string data_file;
    std::string sig;
    std::string want;  // "" accepted
    bool oracle;       // what minisign -V -H says of it
  } cases[] = {
      {"release", file, pre, "", true},
      {"second key", file, k2.sign_release(file, "1.2.0"), "", true},
      {"legacy", file, k1.sign(file, true, "version:1.2.0 file:Korvantel-setup.run"),
       "The update file's signature is of an older kind that is no longer accepted", false},
      {"one byte changed", tampered_file, pre, bad, false},
      {"trusted comment edited", file,
       with_line_replaced(pre, 2, "trusted comment: file:Korvantel-setup.run version:9.0.0"), bad,
       false},
      {"signature bits changed", file, with_line_replaced(pre, 1, flip_inner_char(l1)), bad, false},
      {"global signature changed", file, with_line_replaced(pre, 3, flip_inner_char(l3)), bad,
       false},
      {"unknown key", file, k3.sign_release(file, "1.2.0"),
       "The update file was signed with a key this program does not know", false},
      {"truncated", file, pre.substr(0, pre.size() / 2), format, false},
      {"no trusted comment line", file, with_line_replaced(pre, 2, "comment: release"), format,
       false},
      {"short signature line", file, with_line_replaced(pre, 1, l1.substr(0, 40)), format, false},
      // Signed well, but naming no one release: minisign has no view on that.
      {"comment without a release", file, k1.sign(file, false, "release"), unnamed, true},
      {"version given twice", file,
       k1.sign(file, false, "version:1.0.0 file:Korvantel-setup.run version:9.0.0"), unnamed, true},
      {"no file named", file, k1.sign(file, false, "version:1.2.0"), unnamed, true},
  };
  // The hash of the untouched file, kept for the comparison with the piecewise hash at the end.
  const auto hash = kv::update::prehash(kvtest::slurp(file));
  for (const auto& c : cases) {
    // The check takes a finished hash instead of a file, and the signature as base64 of the whole
    // four-line text.
    auto r =
        verify_with_keys(kv::update::prehash(kvtest::slurp(c.data_file)), kvtest::b64(c.sig), keys);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.name;
    if (r) {
      // The accepted cases were both signed for 1.2.0 under this file name, so fixed values are
      // enough here.
      EXPECT_EQ(r->version, "1.2.0") << c.name;
      EXPECT_EQ(r->file, "Korvantel-setup.run") << c.name;
    }
    // With readable keys, every refusal in the table must also be recognized by
    // is_signature_error, including the ones about format and key.
    EXPECT_TRUE(r || kv::update::is_signature_error(r.error())) << c.name;
    // minisign is asked about one key at a time, so acceptance by either known key counts. It gets
    // the plain signature text, not the base64 form.
    bool oracle =
        k1.minisign_accepts(c.data_file, c.sig) || k2.minisign_accepts(c.data_file, c.sig);
    EXPECT_EQ(oracle, c.oracle) << c.name;
  }
  // The hash taken piece by piece is the hash of the whole.
  kv::update::Prehasher pieces;
  // The view points at the loop variable and holds for this one call. Single bytes are the
  // smallest pieces, so buffering across calls is put to the test.
  for (char ch : payload) pieces.update(std::string_view(&ch, 1));
  EXPECT_EQ(pieces.finish(), hash);
}

TEST(Minisign, Base64AndKeyFaults) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  auto k = kvtest::SigningKey::make(env.path("k"));
  auto other = kvtest::SigningKey::make(env.path("other"));
  const std::string file = env.path("Korvantel-setup.run");
  std::ofstream(file, std::ios::binary) << "data";
  const std::string sig = kvtest::b64(k.sign_release(file, "1.2.0"));
  const std::vector<std::string> keys{k.pub_b64()};
  const auto data = kv::update::prehash("data");

  // Line breaks and blanks inside, and anything after the padding, are not data.
  std::string spread;
  // i % 60 == 59 holds for indexes 59, 119 and so on, which puts a line break after each 60
  // characters.
  for (size_t i = 0; i < sig.size(); ++i) spread += sig.substr(i, 1) + (i % 60 == 59 ? "\r\n" : "");
  EXPECT_TRUE(verify_with_keys(data, " " + spread + "\n", keys));
  // The added "=" provides a padding character whatever sig ends with, so the text behind it must
  // be skipped even though "!" is not a base64 letter.
  EXPECT_TRUE(verify_with_keys(data, sig + "=!!not looked at", keys));

  auto r = verify_with_keys(data, "*" + sig, keys);
  EXPECT_EQ(r.error(), "The signature data is not valid base64");
  // This is valid base64, but the bytes 0xff and 0xfe cannot occur in UTF-8, so the failure moves
  // from the decoding step to the text check.
  r = verify_with_keys(data, kvtest::b64("\xff\xfe not text"), keys);
  EXPECT_EQ(r.error(), "The signature data is not text");
  // The message is found inside a longer sentence too, so an error that was wrapped on its way up
  // is still recognized.
  EXPECT_TRUE(kv::update::is_signature_error("Downloading failed: " + r.error() + "."));

  // An empty key list gives the same answer as an unreadable key. It is not a signature error,
  // because the fault lies with the program's key and not with the downloaded file.
  r = verify_with_keys(data, sig, {});
  EXPECT_EQ(r.error(), "The built-in public key cannot be read");
  EXPECT_FALSE(kv::update::is_signature_error(r.error()));
  // The key has the right two-line shape, but "RWQ=" decodes to two bytes, far short of a whole
  // public key.
  r = verify_with_keys(data, sig, {kvtest::b64("untrusted comment: x\nRWQ=\n")});
  EXPECT_EQ(r.error(), "The built-in public key cannot be read");
  // A broken first key does not hide a good second one, and the key that signed gives the
  // verdict; a key that cannot be read may have been the one, so it is named when none fits.
  EXPECT_TRUE(verify_with_keys(data, sig, {kvtest::b64("junk"), k.pub_b64()}));
  // The second key did sign this signature, so the changed data is reported as a mismatch and the
  // junk key before it is not mentioned.
  EXPECT_EQ(
      verify_with_keys(kv::update::prehash("x"), sig, {kvtest::b64("junk"), k.pub_b64()}).error(),
      "The update file's signature does not match");
  // Here no readable key fits, so the unreadable one is named; without it, the next check gets the
  // unknown-key message for the same data.
  EXPECT_EQ(verify_with_keys(data, sig, {kvtest::b64("junk"), other.pub_b64()}).error(),
            "The built-in public key cannot be read");
  EXPECT_EQ(verify_with_keys(data, sig, {other.pub_b64()}).error(),
            "The update file was signed with a key this program does not know");
  // The form that takes a single key must give the same verdict as a list holding just that key.
  EXPECT_EQ(kv::update::verify_signature(data, sig, other.pub_b64()).error(),
            "The update file was signed with a key this program does not know");

  // "aGVs" decodes to "hel" and "bG8=" to "lo"; the line break between the groups is skipped.
  // Without padding, "bG8" carries 18 bits, of which 16 make two bytes and two are dropped.
  auto d = kv::update::decode_signature("aGVs\nbG8=");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "hello");
  EXPECT_EQ(*kv::update::decode_signature("aGVsbG8"), "hello");  // the incomplete group's bits drop
}

}  // namespace
