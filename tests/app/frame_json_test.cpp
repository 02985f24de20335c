// The page's JSON of the frame's records: every key present, in the order the page reads them.
#include <gtest/gtest.h>

#include "app/frame_json.h"

namespace kv {
namespace {

TEST(LaunchOptions, JsonKeysInOrder) {
  // With no arguments the text options are null and the switches false, so the page never meets a
  // missing key.
  EXPECT_EQ(dump_compact(launch_options_json(parse_launch_options({}))),
            R"({"scan":null,"theme":null,"lang":null,"onboarding":null,"simulateNetwork":false,)"
            R"("moveBase":null,"exportDir":null,"mft":false})");
  // An empty value after --scan stays "" and does not become null, so "given but empty" differs
  // from "not given". The --mft switch takes no value.
  EXPECT_EQ(dump_compact(launch_options_json(
                parse_launch_options({"--scan", "", "--theme", "light", "--mft"}))),
            R"({"scan":"","theme":"light","lang":null,"onboarding":null,"simulateNetwork":false,)"
            R"("moveBase":null,"exportDir":null,"mft":true})");
}

TEST(VolumeInfo, JsonKeysInOrder) {
  // Four fields are set; the others must still appear, with their empty, zero or false defaults.
  VolumeInfo v;
  v.root = "/home/";
  v.letter = "/home";
  v.kind = "fixed";
  v.used = 9;
  EXPECT_EQ(
      dump_compact(volume_info_json(v)),
      R"({"root":"/home/","letter":"/home","label":"","fs":"","kind":"fixed","total":0,"free":0,)"
      R"("used":9,"cluster":0,"ready":false,"timedOut":false})");
}

TEST(SystemInfo, JsonKeysInOrder) {
  // The separator and both elevation flags come from the record's defaults.
  SystemInfo s;
  s.cpus = 3;
  s.os = "linux";
  EXPECT_EQ(dump_compact(system_info_json(s)),
            R"({"elevated":false,"cpus":3,"os":"linux","sep":"/","canElevate":false})");
}

}  // namespace
}  // namespace kv
