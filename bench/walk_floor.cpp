// The floor of a folder walk: the same parallel getdents64 + statx walk as the scanner, on
// descriptors opened relative to their parent, that builds nothing and only counts.
//
//   kv_bench_walk_floor DIR [THREADS]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one open folder descriptor. Queued subfolders share it, so it stays open until the last of
// them has been opened relative to it.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { close(fd); }
};

struct Job {
  std::shared_ptr<Fd> parent;
  std::string name;  // the path for the root
  // Device the folder lies on: a subfolder on another device is counted but not entered, unless
  // this is 0.
  uint64_t dev;
};

// Record layout that getdents64 fills in; records vary in length, so reclen gives the step to the
// next one.
struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

// Guards stack and busy; the counters are atomic and are added to without it.
std::mutex m;
std::condition_variable cv;
std::vector<Job> stack;
// Workers inside run. An empty stack ends the walk only when this is 0 too, since a running worker
// may still bring subfolders.
size_t busy = 0;
std::atomic<uint64_t> files{0}, dirs{0}, bytes{0}, errors{0};

void run(Job& job, std::vector<Job>& out, char* buf) {
  int fd = job.parent ? openat(job.parent->fd, job.name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                      : open(job.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Released right after the open, so the parent's descriptor closes as soon as its last queued
  // child has come this far.
  job.parent.reset();
  if (fd < 0) {
    ++errors;
    return;
  }
  auto self = std::make_shared<Fd>(fd);
  // Summed locally and added once per folder, which spares the shared counters an update for each
  // entry.
  uint64_t f = 0, d = 0, b = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, 128 * 1024);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* e = reinterpret_cast<Dirent64*>(buf + off);
      // Advanced before the skips below, so that continue moves on to the next record.
      off += e->reclen;
      const char* nm = e->name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      struct statx sx;
      if (statx(fd, nm, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_INO |
                    STATX_NLINK,
                &sx) != 0)
        continue;
      if ((sx.stx_mode & S_IFMT) == S_IFDIR) {
        ++d;
        uint64_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if (dev == job.dev || job.dev == 0) out.push_back(Job{self, nm, dev});
      } else {
        ++f;
        b += sx.stx_size;
      }
    }
  }
  files += f;
  dirs += d;
  bytes += b;
}

void worker() {
  // Allocated as 64-bit words to align the records read from it; 128 * 1024 / 8 words make up the
  // 128 KiB that run passes to the kernel.
  std::unique_ptr<uint64_t[]> buf(new uint64_t[128 * 1024 / 8]);
  std::vector<Job> out;
  std::unique_lock lk(m);
  for (;;) {
    cv.wait(lk, [] { return !stack.empty() || busy == 0; });
    if (stack.empty()) {
      cv.notify_all();
      return;
    }
    Job j = std::move(stack.back());
    stack.pop_back();
    ++busy;
    lk.unlock();
    run(j, out, reinterpret_cast<char*>(buf.get()));
    lk.lock();
    size_t pushed = out.size();
    for (auto& o : out) stack.push_back(std::move(o));
    out.clear();
    --busy;
    // With nothing left and nobody running, all sleepers must wake to leave; otherwise one wake
    // per new job is enough.
    if (busy == 0 && stack.empty())
      cv.notify_all();
    else
      for (size_t i = 0; i < pushed; ++i) cv.notify_one();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [THREADS]\n", argv[0]);
    return 2;
  }
  unsigned threads =
      argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  if (threads == 0) threads = 1;
  struct stat st;
  if (stat(argv[1], &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Pushed before the threads start: a worker that found the stack empty and busy at 0 would leave
  // at once.
  stack.push_back(Job{nullptr, argv[1], static_cast<uint64_t>(st.st_dev)});
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "{\"files\":%llu,\"dirs\":%llu,\"bytes\":%llu,\"errors\":%llu,\"threads\":%u,\"ms\":%.1f}\n",
      static_cast<unsigned long long>(files.load()), static_cast<unsigned long long>(dirs.load()),
      static_cast<unsigned long long>(bytes.load()), static_cast<unsigned long long>(errors.load()),
      threads, ms);
  return 0;
}
