// A stamp from the system's stat record, for the listings that stat each entry themselves.
#pragma once
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/os/file_stamp.h"

namespace kv::os {

// A listing's stamp counts no size for anything but a regular file.
inline FileStamp stamp_from_stat(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  s.alloc = static_cast<uint64_t>(st.st_blocks) * 512;
  s.nlink = st.st_nlink;
  s.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  s.mode = st.st_mode;
  s.regular = S_ISREG(st.st_mode);
  return s;
}

// The stamp from statx, with the size the system gives for any kind of entry.
inline FileStamp stamp_from_statx(const struct statx& sx) {
  auto ns = [](const struct statx_timestamp& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  FileStamp s;
  s.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.ino = sx.stx_ino;
  s.nlink = sx.stx_nlink == 0 ? 1 : sx.stx_nlink;
  s.size = sx.stx_size;
  s.alloc = sx.stx_blocks * 512;
  s.mtime_ns = ns(sx.stx_mtime);
  s.ctime_ns = ns(sx.stx_ctime);
  s.mode = sx.stx_mode;
  s.regular = S_ISREG(sx.stx_mode);
  return s;
}

}  // namespace kv::os
