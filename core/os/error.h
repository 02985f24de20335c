// An operating-system failure as the core sees it: the native code and its text.
#pragma once
#include <string>

namespace kv::os {

struct OsError {
  int code = 0;      // errno on Linux, GetLastError on Windows
  std::string text;  // the system's words, then " (os error N)"
};

// The error of the given code, worded by the system.
OsError os_error(int code);
// The error of the calling thread's last failed call.
OsError last_error();

}  // namespace kv::os
