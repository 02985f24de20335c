#include "core/scan/walk.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/frame/i18n.h"
#include "core/frame/runtime.h"
#include "core/frame/wtf8.h"
#include "core/index/categories.h"
#include "core/index/mutate.h"
#include "core/index/text_case.h"
#include "core/index/tree_ops.h"
#include "core/os/fs.h"
#include "core/os/memory.h"
#include "core/os/sys.h"
#include "core/os/volumes.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWalkReserveNodes = 4u << 20;

// Test hooks. Never destroyed: a detached scan thread may still walk while the process exits.
struct Hooks {
  std::mutex mutex;
  std::function<int(const std::string&)> open_fault;
  std::atomic<bool> has_open_fault{false};
  std::function<os::MediaKind(const std::string&)> media_override;
};
Hooks& hooks() {
  static auto* h = new Hooks;
  return *h;
}

uint32_t clamp_time(int64_t s) {
  if (s < 0) return 0;
  if (s > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(s);
}

uint16_t name_len_bits(size_t n) { return static_cast<uint16_t>(std::min(n, kMaxNameLen)); }

uint64_t saturating_micros(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

// Names whose developer-cache status depends on the folder's other entries.
bool needs_siblings(std::string_view lower) {
  return lower == "obj" || lower == "temp" || lower == "logs" || lower == "library" ||
         lower == "target" || lower == ".godot";
}

struct FolderJob {
  std::shared_ptr<os::Dir> parent;  // the open parent folder; none for the root
  std::string path;                 // full path bytes
  size_t name_off = 0;              // where the folder's own name starts in `path`
  uint64_t dev = 0;                 // device the parent's listing reported
  NodeId id = 0;
  // Every ancestor of `id`, root first. Known here, the totals go up the chain under the tree's
  // lock without chasing one parent link after another through the node array, each a likely
  // cache miss while every other worker waits for the lock.
  std::shared_ptr<const std::vector<NodeId>> chain;
  bool in_cache = false;
};

struct Sub {
  uint32_t index;     // among the children
  uint32_t name_off;  // in the builder's names
  uint32_t name_len;
  uint64_t dev;
  bool in_cache = false;
  bool excluded = false;
};

// What one folder job collects before it takes the tree's lock once.
struct Builder {
  std::vector<Node> nodes;
  std::string names;
  std::vector<Sub> subs;
  uint64_t files = 0, dirs = 0, size = 0, alloc = 0;
  uint32_t newest = 0;
  void clear() {
    nodes.clear();
    names.clear();
    subs.clear();
    files = dirs = size = alloc = 0;
    newest = 0;
  }
};

// A listed folder waiting for the tree's lock; its builder has the same index in the worker's
// builders.
struct Listed {
  FolderJob job;
  std::shared_ptr<os::Dir> dir;  // kept open for its subfolders
  uint64_t excluded = 0;
  bool failed = false;
  bool dropped = false;
  NodeId first = 0;
};

// Folders one worker lists at most before it waits for the tree's lock.
constexpr size_t kBatch = 16;

class Walk {
 public:
  Walk(std::shared_ptr<ScanState> st, std::shared_ptr<const ExclusionFilter> filter)
      : st_(std::move(st)), filter_(std::move(filter)) {}

  void run(unsigned threads, bool root_in_cache) {
    stack_.push_back(FolderJob{nullptr, st_->root, 0, 0, 0,
                               std::make_shared<const std::vector<NodeId>>(), root_in_cache});
    std::vector<std::thread> pool;
    active_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
      try {
        pool.emplace_back([this, i] {
          rt::set_thread_name("scan-" + std::to_string(i));
          worker();
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    // Workers that could not start never take part; without a single one the calling thread
    // does the walk itself.
    {
      std::lock_guard lk(m_);
      active_ = pool.empty() ? 1 : active_ - (threads - static_cast<unsigned>(pool.size()));
      if (active_ == 0) finished_ = true;
    }
    cv_.notify_all();
    if (pool.empty()) worker();
    for (auto& t : pool) t.join();
  }

 private:
  // Each worker keeps the folders it finds on its own stack and hands the older half to the
  // shared stack only while another worker waits, so the shared lock is taken rarely and each
  // worker goes depth first (few parent folders stay open).
  //
  // A listed folder whose tree lock is taken by another worker waits in `pending` while the
  // worker lists the next folder it already holds; the next hold of the lock then appends all
  // of them. Under contention one hold thus carries several folders, and the lock, the tree's
  // tail and the top folders' records move between processors once per batch, not per folder.
  void worker() {
    std::vector<Builder> builders(kBatch);
    std::vector<Listed> pending;
    pending.reserve(kBatch);
    std::vector<FolderJob> local, out;
    unsigned sampled = 0;
    for (;;) {
      if (local.empty() && !pending.empty()) {
        lock_tree_spinning();
        commit(pending, builders, out);
        for (auto& j : out) local.push_back(std::move(j));
        out.clear();
      }
      if (local.empty()) {
        std::unique_lock lk(m_);
        for (;;) {
          if (!stack_.empty()) {
            local.push_back(std::move(stack_.back()));
            stack_.pop_back();
            break;
          }
          if (--active_ == 0) {
            finished_ = true;
            cv_.notify_all();
            return;
          }
          waiting_.fetch_add(1, std::memory_order_relaxed);
          cv_.wait(lk, [&] { return !stack_.empty() || finished_; });
          waiting_.fetch_sub(1, std::memory_order_relaxed);
          if (stack_.empty()) return;
          ++active_;
        }
      }
      FolderJob job = std::move(local.back());
      local.pop_back();
      if (!list_job(job, builders[pending.size()], pending, sampled)) continue;
      if (pending.size() < kBatch && !st_->mutex.try_lock()) continue;
      if (pending.size() == kBatch) lock_tree_spinning();
      commit(pending, builders, out);
      for (auto& j : out) local.push_back(std::move(j));
      out.clear();
      if (local.size() > 1 && waiting_.load(std::memory_order_relaxed) > 0) {
        const size_t give = local.size() / 2;
        {
          std::lock_guard lk(m_);
          for (size_t i = 0; i < give; ++i) stack_.push_back(std::move(local[i]));
        }
        local.erase(local.begin(), local.begin() + static_cast<ptrdiff_t>(give));
        cv_.notify_all();
      }
    }
  }

  // The tree's lock is held for about a microsecond per folder; a worker that finds it taken
  // spins that long before it sleeps, since a sleep and a wake-up cost several times the hold and
  // many workers would otherwise queue behind the sleepers.
  void lock_tree_spinning() {
    for (int i = 0; i < 200; ++i) {
      if (st_->mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    st_->mutex.lock();
  }

  void throttle() {
    Clock::time_point start;
    {
      std::lock_guard g(st_->rate_mutex);
      if (!st_->rate_next) return;
      start = std::max(Clock::now(), *st_->rate_next);
      st_->rate_next = start + st_->rate_interval;
    }
    auto now = Clock::now();
    if (start > now) {
      std::this_thread::sleep_until(start);
      st_->throttled_micros.fetch_add(saturating_micros(Clock::now() - now),
                                      std::memory_order_relaxed);
    }
  }

  void sample(const std::string& path, unsigned& counter) {
    if (counter++ % 16 != 0) return;
    std::unique_lock g(st_->current_mutex, std::try_to_lock);
    if (g.owns_lock()) st_->current = lossy_utf8(path);
  }

  std::expected<os::Dir, os::OsError> open(FolderJob& job) {
    if (hooks().has_open_fault.load(std::memory_order_relaxed)) {
      std::function<int(const std::string&)> fault;
      {
        std::lock_guard g(hooks().mutex);
        fault = hooks().open_fault;
      }
      int err = fault ? fault(job.path) : 0;
      if (err != 0) return std::unexpected(os::os_error(err));
    }
    if (job.parent) {
      auto d = os::open_dir_at(*job.parent, job.path.c_str() + job.name_off, job.dev);
      job.parent.reset();
      return d;
    }
    return os::open_dir(job.path);
  }

  void add_entry(Builder& b, const os::DirEntry& e, bool in_cache) {
    Node n;
    n.name_offset = static_cast<uint32_t>(b.names.size());
    b.names.append(e.name);
    n.flags = name_len_bits(e.name.size());
    if (e.hidden) n.flags |= kFlagHidden;
    if (e.system) n.flags |= kFlagSystem;
    if (e.reparse != os::Reparse::None) n.flags |= kFlagReparse;
    n.mtime = clamp_time(e.mtime);
    b.newest = std::max(b.newest, n.mtime);
    if (e.folder) {
      n.flags |= kFlagDir;
      n.kind = in_cache ? static_cast<uint16_t>(kCatDevCache << 12) : 0;
      if (e.reparse == os::Reparse::None) {
        n.flags |= kFlagPending;
        b.subs.push_back(Sub{static_cast<uint32_t>(b.nodes.size()), n.name_offset,
                             static_cast<uint32_t>(e.name.size()), e.dev});
      }
      ++b.dirs;
    } else {
      n.size = e.size;
      n.alloc = e.alloc;
      n.kind = file_kind(e.name, in_cache, e.system);
      ++b.files;
      b.size += e.size;
      b.alloc += e.alloc;
    }
    b.nodes.push_back(n);
  }

  void mark_caches(Builder& b, bool in_cache) {
    if (in_cache) {
      for (auto& s : b.subs) s.in_cache = true;
      return;
    }
    std::vector<std::string> siblings;
    bool have_siblings = false;
    for (auto& s : b.subs) {
      std::string lower = lower_text(std::string_view(b.names).substr(s.name_off, s.name_len));
      if (is_build_cache_folder_name(lower)) {
        s.in_cache = true;
      } else if (needs_siblings(lower)) {
        if (!have_siblings) {
          for (const Node& n : b.nodes)
            siblings.push_back(
                lower_text(std::string_view(b.names).substr(n.name_offset, n.name_len())));
          have_siblings = true;
        }
        s.in_cache = is_build_cache_folder(lower, siblings);
      }
    }
  }

  static std::string child_path(const std::string& parent, std::string_view name) {
    std::string p;
    p.reserve(parent.size() + 1 + name.size());
    p = parent;
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
    return p;
  }

  // Lists one folder into `b` and queues it in `pending`; false when the scan is cancelled and
  // the job is dropped.
  bool list_job(FolderJob& job, Builder& b, std::vector<Listed>& pending, unsigned& sampled) {
    if (st_->cancel.load(std::memory_order_relaxed)) return false;
    throttle();
    st_->folders_listed.fetch_add(1, std::memory_order_relaxed);
    b.clear();
    bool failed = false;
    std::shared_ptr<os::Dir> dir;
    auto opened = open(job);
    if (!opened) {
      failed = true;
    } else {
      auto listed =
          os::list_dir(*opened, [&](const os::DirEntry& e) { add_entry(b, e, job.in_cache); });
      if (!listed) failed = true;
      if (!b.subs.empty()) dir = std::make_shared<os::Dir>(std::move(*opened));
    }
    if (failed) st_->errors.fetch_add(1, std::memory_order_relaxed);
    sample(job.path, sampled);
    mark_caches(b, job.in_cache);

    uint64_t excluded = 0;
    if (filter_) {
      for (auto& s : b.subs) {
        std::string_view raw = std::string_view(b.names).substr(s.name_off, s.name_len);
        std::string name = lossy_utf8(raw);
        if (is_excluded_folder(*filter_, name, lossy_utf8(child_path(job.path, raw)))) {
          s.excluded = true;
          ++excluded;
        }
      }
    }
    for (Node& n : b.nodes) n.parent = job.id;
    pending.push_back(Listed{std::move(job), std::move(dir), excluded, failed});
    return true;
  }

  // Appends every pending folder to the tree in one hold of its lock, which the caller has
  // taken, then queues their subfolders in `out`.
  void commit(std::vector<Listed>& pending, std::vector<Builder>& builders,
              std::vector<FolderJob>& out) {
    uint64_t files = 0, dirs = 0, size = 0, alloc = 0, excluded = 0;
    Ahead ahead[2];
    {
      std::lock_guard g(st_->mutex, std::adopt_lock);
      Tree& t = st_->tree;
      for (size_t k = 0; k < pending.size(); ++k) {
        Listed& l = pending[k];
        Builder& b = builders[k];
        // A refresh may have listed this folder already (it is no longer pending), or removed it
        // with an ancestor; appending now would count its contents twice up the chain.
        const Node& me = t.nodes[l.job.id];
        if (!(me.flags & kFlagPending) || !me.is_live()) {
          l.dropped = true;
          continue;
        }
        const NodeId first = static_cast<NodeId>(t.nodes.size());
        l.first = first;
        const uint32_t pool = static_cast<uint32_t>(t.names.size());
        t.names.append(b.names);
        t.nodes.insert(t.nodes.end(), b.nodes.begin(), b.nodes.end());
        for (auto it = t.nodes.begin() + first; it != t.nodes.end(); ++it) it->name_offset += pool;
        Node& self = t.nodes[l.job.id];
        self.flags &= static_cast<uint16_t>(~kFlagPending);
        if (l.failed) self.flags |= kFlagDenied;
        if (!b.nodes.empty()) {
          self.first_child = first;
          self.child_count = static_cast<uint32_t>(b.nodes.size());
        }
        auto add = [&](Node& n) {
          n.size += b.size;
          n.alloc += b.alloc;
          n.files += static_cast<uint32_t>(b.files);
          n.dirs += static_cast<uint32_t>(b.dirs);
          if (b.newest > n.mtime) n.mtime = b.newest;
        };
        add(self);
        for (NodeId a : *l.job.chain) add(t.nodes[a]);
        for (const Sub& s : b.subs) {
          if (!s.excluded) continue;
          t.nodes[first + s.index].flags &= static_cast<uint16_t>(~kFlagPending);
          t.excluded.insert(first + s.index);
        }
        ++t.generation;
      }
      ahead[0] = claim_ahead(faulted_nodes_, reinterpret_cast<char*>(t.nodes.data()),
                             t.nodes.size() * sizeof(Node), t.nodes.capacity() * sizeof(Node));
      ahead[1] = claim_ahead(faulted_names_, t.names.data(), t.names.size(), t.names.capacity());
    }
    // The range lies in the reserved room past the tree's end; backing it changes no value, so
    // it needs no lock, even if the tree has meanwhile moved (the hint then does nothing useful).
    for (const Ahead& a : ahead) os::prefault_writable(a.at, a.len);
    for (size_t k = 0; k < pending.size(); ++k) {
      Listed& l = pending[k];
      if (l.dropped) continue;
      const Builder& b = builders[k];
      files += b.files;
      dirs += b.dirs;
      size += b.size;
      alloc += b.alloc;
      excluded += l.excluded;
      std::shared_ptr<const std::vector<NodeId>> chain;
      if (b.subs.size() > l.excluded) {
        auto c = std::make_shared<std::vector<NodeId>>();
        c->reserve(l.job.chain->size() + 1);
        c->assign(l.job.chain->begin(), l.job.chain->end());
        c->push_back(l.job.id);
        chain = std::move(c);
      }
      for (const Sub& s : b.subs) {
        if (s.excluded) continue;
        std::string_view raw = std::string_view(b.names).substr(s.name_off, s.name_len);
        FolderJob child;
        child.parent = l.dir;
        child.path = child_path(l.job.path, raw);
        child.name_off = child.path.size() - raw.size();
        child.dev = s.dev;
        child.id = l.first + s.index;
        child.chain = chain;
        child.in_cache = s.in_cache;
        out.push_back(std::move(child));
      }
    }
    pending.clear();
    st_->files.fetch_add(files, std::memory_order_relaxed);
    st_->dirs.fetch_add(dirs, std::memory_order_relaxed);
    st_->bytes.fetch_add(size, std::memory_order_relaxed);
    st_->alloc.fetch_add(alloc, std::memory_order_relaxed);
    if (excluded) st_->excluded.fetch_add(excluded, std::memory_order_relaxed);
  }

  // Reserved room is backed a little ahead of the tree's end, outside the lock: page faults
  // taken while appending were about half of the time the lock was held.
  struct Ahead {
    char* at = nullptr;
    size_t len = 0;
  };
  static constexpr size_t kAhead = 1u << 20;
  // Called under the tree's lock; `done` is how far the room is already backed.
  static Ahead claim_ahead(size_t& done, char* base, size_t used, size_t cap) {
    if (done > used + kAhead / 2 || done >= cap) return {};
    const size_t from = std::max(done, used);
    const size_t to = std::min(cap, from + kAhead);
    done = to;
    return Ahead{base + from, to - from};
  }
  size_t faulted_nodes_ = 0, faulted_names_ = 0;  // guarded by the tree's lock

  std::shared_ptr<ScanState> st_;
  std::shared_ptr<const ExclusionFilter> filter_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<FolderJob> stack_;
  unsigned active_ = 0;  // workers that hold work or may still find some
  bool finished_ = false;
  std::atomic<unsigned> waiting_{0};
};

}  // namespace

std::expected<std::string, std::string> normalize_scan_root(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("cannot make an empty path absolute"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::unexpected(os::os_error(ec.value()).text);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::expected<std::shared_ptr<ScanState>, std::string> new_scan_state(const std::string& path) {
  auto root = normalize_scan_root(path);
  if (!root) return std::unexpected(root.error());
  return scan_state_for_root(*root);
}

std::expected<std::shared_ptr<ScanState>, std::string> scan_state_for_root(
    const std::string& root) {
  auto info = os::path_info(root);
  if (!info) return std::unexpected(info.error().text);
  if (!info->is_dir || info->is_link) return std::unexpected(translate("err.notDir"));
  auto st = std::make_shared<ScanState>();
  st->root = root;
  st->started = Clock::now();
  Tree& t = st->tree;
  t.nodes.reserve(65536);
  Node n;
  n.mtime = clamp_time(info->mtime);
  n.flags = static_cast<uint16_t>(kFlagDir | kFlagPending | name_len_bits(root.size()));
  t.nodes.push_back(n);
  t.names = root;
  return st;
}

bool folder_in_build_cache(const Tree& tree, NodeId id) {
  // The root job starts outside any cache, whatever the root is called.
  for (; id != 0 && id < tree.nodes.size(); id = tree.nodes[id].parent) {
    const NodeId parent = tree.nodes[id].parent;
    if (parent == kNoNode) break;
    const std::string lower = lower_name(tree, id);
    if (is_build_cache_folder_name(lower)) return true;
    if (needs_siblings(lower) && is_build_cache_folder(lower, child_names_lower(tree, parent)))
      return true;
  }
  return false;
}

ScanSummary walk_tree(const std::shared_ptr<ScanState>& st, const WalkOptions& options) {
  static std::once_flag fd_limit;
  std::call_once(fd_limit, [] { os::raise_open_file_limit(); });
  unsigned cpus = os::cpu_count();
  if (cpus == 0) cpus = 4;
  ScanSummary sum;
  sum.root = st->root;
  sum.storage = options.media ? *options.media : scan_media_kind(st->root);
  uint64_t threads = options.threads;
  if (threads == 0) threads = sum.storage == os::MediaKind::Hdd ? std::min(cpus, 4u) : cpus;
  threads = std::clamp<uint64_t>(threads, 1, 256);
  std::shared_ptr<const ExclusionFilter> filter;
  if (options.filter && !options.filter->empty()) filter = options.filter;
  {
    std::lock_guard g(st->filter_mutex);
    st->filter = filter;
  }
  if (options.rate != 0) {
    std::lock_guard g(st->rate_mutex);
    st->rate_next = Clock::now();
    st->rate_interval = std::chrono::nanoseconds(1'000'000'000ull / options.rate);
  }

  {
    // Room reserved up front is only address space until it is filled, so a generous reserve
    // costs no memory; it spares the walk the copies of a growing array, each made under the
    // tree's lock while every worker waits.
    std::lock_guard g(st->mutex);
    st->tree.nodes.reserve(kWalkReserveNodes);
    st->tree.names.reserve(kWalkReserveNodes * 16);
  }
  Walk(st, filter).run(static_cast<unsigned>(threads), options.in_cache);
  sum.cancelled = st->cancel.load();

  if (st->errors.load() > 0 && !os::path_info(st->root)) st->lost.store(true);
  {
    std::lock_guard g(st->mutex);
    Tree& t = st->tree;
    t.extensions = extension_list_copy();
    finalize_tree(t);
    const Node& r = t.nodes[0];
    sum.files = r.files;
    sum.folders = r.dirs;
    sum.bytes = r.size;
    sum.allocated = r.alloc;
    sum.nodes = t.nodes.size();
    sum.memory_bytes = 48 * t.nodes.capacity() + t.names.capacity() + 4 * t.child_order.capacity();
    st->files.store(r.files);
    st->dirs.store(r.dirs);
    st->bytes.store(r.size);
    st->alloc.store(r.alloc);
  }
  const auto elapsed = Clock::now() - st->started;
  const uint64_t micros = saturating_micros(elapsed);
  st->elapsed_micros.store(micros);
  st->elapsed_ms.store(micros / 1000);
  st->done.store(true, std::memory_order_release);

  sum.errors = st->errors.load();
  sum.elapsed_ms = static_cast<double>(micros) / 1000.0;
  sum.threads = threads;
  sum.folders_listed = st->folders_listed.load();
  sum.folders_per_sec =
      static_cast<double>(sum.folders_listed) / std::max(sum.elapsed_ms / 1000.0, 0.000001);
  sum.throttled_ms = static_cast<double>(st->throttled_micros.load()) / 1000.0;
  return sum;
}

void set_walk_open_fault(std::function<int(const std::string& path)> fault) {
  std::lock_guard g(hooks().mutex);
  hooks().has_open_fault.store(static_cast<bool>(fault));
  hooks().open_fault = std::move(fault);
}

os::MediaKind scan_media_kind(const std::string& path) {
  std::function<os::MediaKind(const std::string&)> fixed;
  {
    std::lock_guard g(hooks().mutex);
    fixed = hooks().media_override;
  }
  return fixed ? fixed(path) : os::media_kind(path);
}

void set_media_kind_override(std::function<os::MediaKind(const std::string&)> fn) {
  std::lock_guard g(hooks().mutex);
  hooks().media_override = std::move(fn);
}

}  // namespace kv
