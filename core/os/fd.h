// One owner for an open descriptor, and the two loops every caller of read and write needs: a
// call repeated when a signal interrupts it, and a write repeated until every byte is down.
#pragma once
#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "core/os/error.h"

namespace kv::os {

// Closes its descriptor when it goes; a moved-from owner holds -1 and closes nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes what it holds (a close error is not wanted here) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and answers the close's own result, which is where a write-back failure shows;
  // the owner holds -1 after it either way.
  std::expected<void, OsError> close();

 private:
  int fd_ = -1;
};

// Repeats a system call for as long as a signal interrupts it (-1 with EINTR); answers its
// last result, errno left as the call set it.
template <class Call>
auto retry_eintr(Call&& call) {
  auto r = call();
  while (r == -1 && errno == EINTR) r = call();
  return r;
}

// Writes all of `bytes`, repeating short writes and interrupted ones; at `offset` (pwrite)
// when one is given, else at the descriptor's position.
std::expected<void, OsError> write_all(int fd, std::string_view bytes,
                                       std::optional<uint64_t> offset = std::nullopt);

}  // namespace kv::os
