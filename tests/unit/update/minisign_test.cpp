// Signature checks against keys and signatures made by the minisign program, both signature
// kinds, with the program's own verdict beside ours.
#include <gtest/gtest.h>

#include <fstream>

#include "core/frame/i18n.h"
#include "core/update/minisign.h"
#include "signing.h"
#include "support/temp_env.h"

namespace {

using kv::update::verify_with_keys;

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
  char& c = line[line.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return line;
}

TEST(Minisign, VerdictsMatchTheMinisignProgram) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  auto k1 = kvtest::SigningKey::make(env.path("k1"));
  auto k2 = kvtest::SigningKey::make(env.path("k2"));
  auto k3 = kvtest::SigningKey::make(env.path("k3"));
  const std::string file = env.path("setup.run");
  const std::string payload = "#!/bin/sh\necho installed\n";
  std::ofstream(file, std::ios::binary) << payload;
  std::string tampered_file = env.path("tampered.run");
  std::string tampered = payload;
  tampered[3] ^= 1;
  std::ofstream(tampered_file, std::ios::binary) << tampered;

  const std::string pre = k1.sign(file);
  const std::string legacy = k1.sign(file, true);
  std::stringstream pre_lines(pre);
  std::string l0, l1, l2, l3;
  std::getline(pre_lines, l0);
  std::getline(pre_lines, l1);
  std::getline(pre_lines, l2);
  std::getline(pre_lines, l3);
  const std::vector<std::string> keys{k1.pub_b64(), k2.pub_b64()};
  const std::string bad = "The update file's signature does not match";
  const std::string format = "The update file's signature has the wrong format";

  struct Case {
    const char* name;
    std::string data_file;
    std::string sig;
    std::vector<std::string> keys;
    std::string want;  // "" accepted
  } cases[] = {
      {"prehashed", file, pre, keys, ""},
      {"legacy", file, legacy, keys, ""},
      {"second key", file, k2.sign(file), keys, ""},
      {"one byte changed", tampered_file, pre, keys, bad},
      {"trusted comment edited", file, with_line_replaced(pre, 2, "trusted comment: release2"),
       keys, bad},
      {"signature bits changed", file, with_line_replaced(pre, 1, flip_inner_char(l1)), keys, bad},
      {"global signature changed", file, with_line_replaced(pre, 3, flip_inner_char(l3)), keys,
       bad},
      {"unknown key", file, k3.sign(file), keys, bad},
      {"truncated", file, pre.substr(0, pre.size() / 2), keys, format},
      {"no trusted comment line", file, with_line_replaced(pre, 2, "comment: release"), keys,
       format},
      {"short signature line", file, with_line_replaced(pre, 1, l1.substr(0, 40)), keys, format},
  };
  for (const auto& c : cases) {
    auto r = verify_with_keys(kvtest::slurp(c.data_file), kvtest::b64(c.sig), c.keys);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.name;
    // The oracle agrees on every case its own format can express.
    bool oracle =
        k1.minisign_accepts(c.data_file, c.sig) || k2.minisign_accepts(c.data_file, c.sig);
    EXPECT_EQ(oracle, c.want.empty()) << c.name;
  }
}

TEST(Minisign, Base64AndKeyFaults) {
  kvtest::TempEnv env;
  kv::set_current_language(kv::Language::En);
  auto k = kvtest::SigningKey::make(env.path("k"));
  const std::string file = env.path("f");
  std::ofstream(file, std::ios::binary) << "data";
  const std::string sig = kvtest::b64(k.sign(file));
  const std::vector<std::string> keys{k.pub_b64()};

  // Line breaks and blanks inside, and anything after the padding, are not data.
  std::string spread;
  for (size_t i = 0; i < sig.size(); ++i) spread += sig.substr(i, 1) + (i % 60 == 59 ? "\r\n" : "");
  EXPECT_TRUE(verify_with_keys("data", " " + spread + "\n", keys));
  EXPECT_TRUE(verify_with_keys("data", sig + "=!!not looked at", keys));

  auto r = verify_with_keys("data", "*" + sig, keys);
  EXPECT_EQ(r.error(), "The signature data is not valid base64");
  r = verify_with_keys("data", kvtest::b64("\xff\xfe not text"), keys);
  EXPECT_EQ(r.error(), "The signature data is not text");
  EXPECT_TRUE(kv::update::is_signature_error("Downloading failed: " + r.error() + "."));

  r = verify_with_keys("data", sig, {});
  EXPECT_EQ(r.error(), "The built-in public key cannot be read");
  EXPECT_FALSE(kv::update::is_signature_error(r.error()));
  r = verify_with_keys("data", sig, {kvtest::b64("untrusted comment: x\nRWQ=\n")});
  EXPECT_EQ(r.error(), "The built-in public key cannot be read");
  // A broken first key does not hide a good second one; its fault is the one reported alone.
  EXPECT_TRUE(verify_with_keys("data", sig, {kvtest::b64("junk"), k.pub_b64()}));
  EXPECT_EQ(verify_with_keys("x", sig, {kvtest::b64("junk"), k.pub_b64()}).error(),
            "The built-in public key cannot be read");

  auto d = kv::update::decode_signature("aGVs\nbG8=");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "hello");
  EXPECT_EQ(*kv::update::decode_signature("aGVsbG8"), "hello");  // the incomplete group's bits drop
}

}  // namespace
