#include "core/os/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace kv::os {

OsError os_error(int code) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text = msg ? msg : "";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '.'))
    text.pop_back();
  text += " (os error " + std::to_string(code) + ")";
  return OsError{code, std::move(text)};
}

OsError last_error() { return os_error(errno); }

}  // namespace kv::os
