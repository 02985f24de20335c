// Whether this test program runs in a mount namespace of its own (tests/support/test_main.cpp
// enters one before any test runs). A test that mounts something needs it: there its mount is
// seen by this process and its children alone, and goes away with them, even when the program
// is killed at its time limit.
#pragma once
#include <string>

#include <gtest/gtest.h>

namespace kvtest {

// Empty when the namespace was made; otherwise why the system refused it.
const std::string& private_mounts_refused();

}  // namespace kvtest

#define KV_NEED_PRIVATE_MOUNTS()                                                     \
  if (!kvtest::private_mounts_refused().empty())                                     \
  GTEST_SKIP() << "no private mount namespace (" << kvtest::private_mounts_refused() \
               << "), so a mount could outlive the test"
