// The raw entries of an open folder as getdents64 gives them (name, inode, type), with no stat
// of each: for listings that look at an entry only when they need to.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kv::os {

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls fn(name, inode, type) for every entry of the folder `fd` ("." and ".." left out),
// reading into `buf`; false when a read failed (the entries before it were given). A `fn`
// that answers a bool ends the listing by answering false (and the answer is true).
template <class Fn>
bool for_each_dirent(int fd, char* buf, size_t size, Fn&& fn) {
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      if constexpr (std::is_same_v<decltype(fn(nm, d->d_ino, d->d_type)), bool>) {
        if (!fn(nm, d->d_ino, d->d_type)) return true;
      } else {
        fn(nm, d->d_ino, d->d_type);
      }
    }
  }
}

}  // namespace kv::os
