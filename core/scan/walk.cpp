#include "core/scan/walk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <thread>
#include <utility>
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

// Whether the Unicode lower case of a name can be all ASCII: only when each of its bytes is ASCII
// or part of a KELVIN SIGN, the one character outside ASCII that lowers to an ASCII letter. Any
// other name lowers to something outside ASCII, so it equals none of the cache folder names and
// none of the names the cache rules look for beside a folder (all ASCII), and needs no case
// mapping at all; a walk meets many such names.
bool may_lower_to_ascii(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (static_cast<unsigned char>(name[i]) < 0x80) continue;
    if (name.substr(i, 3) != "\xE2\x84\xAA") return false;
    i += 2;
  }
  return true;
}

// Names whose developer-cache status depends on the folder's other entries.
bool needs_siblings(std::string_view lower) {
  return lower == "obj" || lower == "temp" || lower == "logs" || lower == "library" ||
         lower == "target" || lower == ".godot";
}

// The working arrays of listings: a large one, made for one of the few huge folders, gets pages
// of its own that go back to the system once the folder is in the tree (see os::map_pages).
template <typename T>
struct ListingAlloc {
  using value_type = T;
  static constexpr size_t kOwnPages = 64u << 10;
  ListingAlloc() = default;
  template <typename U>
  ListingAlloc(const ListingAlloc<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kOwnPages) return static_cast<T*>(::operator new(bytes));
    void* p = os::map_pages(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kOwnPages)
      ::operator delete(p);
    else
      os::unmap_pages(p, bytes);
  }
  template <typename U>
  bool operator==(const ListingAlloc<U>&) const {
    return true;
  }
};
template <typename T>
using ListingVector = std::vector<T, ListingAlloc<T>>;
using ListingNames = std::basic_string<char, std::char_traits<char>, ListingAlloc<char>>;

// A listed folder with subfolders to walk, shared by its subfolders' jobs. Its place in the tree
// is known only once its listing is in the tree, so each subfolder's own id is found from it when
// that subfolder goes in, always after it: a worker puts its listings in in the order it made
// them, and hands other workers only subfolders whose parent is in the tree.
//
// The order of its children (largest first) and its category need its subfolders' final totals,
// so they are settled when the last subfolder completes, by the worker that completes it, and
// finalisation at the end of the walk has nothing left to compute.
//
// It holds its open descriptor until the last subfolder is opened, and its path and its
// subfolders' names for their jobs. One allocation holds it and its arrays, counted by
// references of its own: the walk makes one for every folder with subfolders, and the
// allocator's locks and heap growth took a tenth of the walk's own processor time.
class Folder {
 public:
  // With one reference, for the listing that makes it; `up` gains one.
  static Folder* make(Folder* up, uint32_t index, uint32_t depth, uint32_t children,
                      std::string_view path, size_t names_bytes) {
    // Small blocks in steps of powers of two, so a block another worker frees fits the next
    // folder of this one, from the allocator's own per-thread cache, and the heap stops growing.
    size_t bytes = sizeof(Folder) + sizeof(uint64_t) * children +
                   sizeof(NodeId) * (size_t{depth} + 1) + path.size() + names_bytes;
    if (bytes <= kRoundedBlock) bytes = std::bit_ceil(bytes);
    auto* f = new (::operator new(bytes)) Folder;
    if (up) up->retain();
    f->up = up;
    f->index = index;
    f->depth_ = depth;
    f->children_ = children;
    f->path_len_ = static_cast<uint32_t>(path.size());
    f->bytes_ = bytes;
    std::memcpy(f->chars(), path.data(), path.size());
    return f;
  }
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // A folder's last reference may be the last one of the folders above it too.
  void release() {
    for (Folder* f = this; f && f->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;) {
      Folder* above = f->up;
      const size_t bytes = f->bytes_;
      f->~Folder();
      ::operator delete(f, bytes);
      f = above;
    }
  }

  // Per child: a file's size, a subfolder's total once it completes (written by the worker that
  // completes it before it counts `waiting` down, read by the one that counts it to 0).
  uint64_t* sizes() { return reinterpret_cast<uint64_t*>(base()); }
  uint32_t children() const { return children_; }
  // Its ancestors and itself, root first, filled when the listing goes in (the room is made
  // before, so no allocation waits under the lock): the totals of a subfolder's listing go up
  // this chain without chasing parent links through the node array.
  std::span<const NodeId> chain() const { return {chain_data(), chain_len_}; }
  void set_chain(const Folder* parent, NodeId id) {
    NodeId* c = chain_data();
    chain_len_ = 0;
    if (parent)
      for (NodeId a : parent->chain()) c[chain_len_++] = a;
    c[chain_len_++] = id;
  }
  std::string_view path() const { return {chars(), path_len_}; }
  // A subfolder's name, written at `at` of the names that follow the path, ends in a NUL.
  char* name_room(uint32_t at) { return chars() + path_len_ + at; }
  const char* name_at(uint32_t at) const { return chars() + path_len_ + at; }

  // Its descriptor, for the subfolders' opens; closed once the last of `opens` has been tried.
  void hold_dir(os::Dir&& d, uint32_t opens) {
    dir = std::move(d);
    unopened_.store(opens, std::memory_order_relaxed);
  }
  void opened_one() {
    if (unopened_.fetch_sub(1, std::memory_order_acq_rel) == 1) dir = os::Dir();
  }

  Folder* up = nullptr;  // none for the root
  uint32_t index = 0;    // among the parent's children
  // Set under the tree's lock when the listing goes in.
  NodeId id = kNoNode;
  NodeId first = kNoNode;
  os::Dir dir;

  // The listing could not go in (a refresh or a deletion took the folder meanwhile), so neither
  // can anything below it.
  std::atomic<bool> dropped{false};
  // Subfolders not complete yet, plus one until the listing itself is in the tree.
  std::atomic<uint32_t> waiting{1};
  std::atomic<uint64_t> total{0};
  std::array<std::atomic<uint64_t>, 10> by_category{};

 private:
  Folder() = default;
  ~Folder() = default;
  char* base() const { return reinterpret_cast<char*>(const_cast<Folder*>(this + 1)); }
  NodeId* chain_data() const {
    return reinterpret_cast<NodeId*>(base() + sizeof(uint64_t) * children_);
  }
  char* chars() const {
    return base() + sizeof(uint64_t) * children_ + sizeof(NodeId) * (size_t{depth_} + 1);
  }

  static constexpr size_t kRoundedBlock = 4096;
  uint32_t depth_ = 0, children_ = 0, chain_len_ = 0, path_len_ = 0;
  size_t bytes_ = 0;
  std::atomic<uint32_t> refs_{1};
  std::atomic<uint32_t> unopened_{0};
};

// One reference to a folder.
class FolderRef {
 public:
  FolderRef() = default;
  // Takes over a reference the caller holds.
  static FolderRef adopt(Folder* f) {
    FolderRef r;
    r.f_ = f;
    return r;
  }
  FolderRef(const FolderRef& o) : f_(o.f_) {
    if (f_) f_->retain();
  }
  FolderRef(FolderRef&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  FolderRef& operator=(FolderRef o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~FolderRef() {
    if (f_) f_->release();
  }
  Folder* get() const { return f_; }
  Folder* operator->() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  Folder* f_ = nullptr;
};

// A folder settled outside the tree's lock, written into the tree at the worker's next hold.
struct Settled {
  NodeId id;
  NodeId first;
  uint32_t at;  // its children's order in the worker's order pool
  uint32_t count;
  uint16_t kind;
};

struct FolderJob {
  FolderRef parent;      // none for the root
  uint32_t index = 0;    // among the parent's children
  uint32_t name_at = 0;  // of its name in the parent's names
  uint32_t name_len = 0;
  uint32_t depth = 0;  // folders above it in the walk
  uint64_t dev = 0;    // device the parent's listing reported
  bool in_cache = false;
};

struct Sub {
  uint32_t index;     // among the children
  uint32_t name_off;  // in the batch's names
  uint32_t name_len;
  uint64_t dev;
  bool in_cache = false;
  bool excluded = false;
};

// The sums of one folder's entries.
struct Tally {
  uint64_t files = 0, dirs = 0, size = 0, alloc = 0;
  std::array<uint64_t, 10> by_category{};
  uint32_t newest = 0;
};

// A listed folder waiting for the tree's lock; its entries lie in the worker's batch.
struct Listed {
  FolderJob job;
  FolderRef self;  // none when the folder has no subfolder to walk
  uint32_t nodes_at = 0, nodes_n = 0;
  uint32_t names_at = 0, names_n = 0;
  uint32_t order_at = 0;  // a folder without subfolders to walk: its children, largest first
  uint32_t linked_at = 0, linked_n = 0;
  NodeId first = kNoNode;  // its first child's id, once in the tree
  Tally tally;
  uint64_t excluded = 0;
  std::vector<uint32_t> excluded_at;  // positions of the excluded subfolders among the children
  uint16_t kind = 0;                  // of a folder without subfolders to walk
  bool failed = false;
  bool dropped = false;
};

// Folders, and entries, one worker lists at most before it waits for the tree's lock. A worker
// that finds the lock taken lists on meanwhile: on a busy machine the holder may be stopped for
// several milliseconds, and every worker that waited for it would stop too.
constexpr size_t kBatch = 128;
constexpr size_t kBatchEntries = 4096;
// Listings whose totals a worker owes the folders above them at most; past that it pays.
constexpr uint32_t kOwedListings = 32;

// The kind of a file by what follows the last dot of its name, the only part of the name its
// extension and category depend on. The names of a folder share a few extensions, so a small
// table per worker answers nearly every file without the extension table's text and locks.
class KindCache {
 public:
  uint16_t kind(std::string_view name, bool in_cache, bool system) {
    const size_t dot = name.rfind('.');
    const size_t len = dot == std::string_view::npos ? kNoDot : name.size() - dot - 1;
    uint16_t base;
    if (len > kNoDot) {
      base = file_kind(name, false, false);
    } else {
      uint64_t a = 0, b = 0;
      if (len != kNoDot) {
        const char* tail = name.data() + dot + 1;
        std::memcpy(&a, tail, std::min<size_t>(len, 8));
        if (len > 8) std::memcpy(&b, tail + 8, len - 8);
      }
      Slot& s = slots_[((a * 0x9E3779B97F4A7C15ull) ^ (b + len) * 0xC2B2AE3D27D4EB4Full) >> 56];
      if (s.len != len || s.a != a || s.b != b) {
        s = Slot{a, b, static_cast<uint8_t>(len), file_kind(name, false, false)};
      }
      base = s.kind;
    }
    if (in_cache) return static_cast<uint16_t>(kCatDevCache << 12 | (base & kExtIdMask));
    if ((base >> 12) == 0 && system) return static_cast<uint16_t>(kCatSystem << 12 | base);
    return base;
  }

 private:
  static constexpr size_t kNoDot = 15 + 1;
  struct Slot {
    uint64_t a = 0, b = 0;
    uint8_t len = 0xFF;
    uint16_t kind = 0;
  };
  std::array<Slot, 256> slots_{};
};

// Totals of listings that the folders above them have not received yet. Consecutive listings of
// a worker share most of their ancestors, so paying them together touches each ancestor once
// instead of once per listing: those records are the ones every worker writes, and each touch
// moves them between processors while the tree's lock is held. Owing needs no lock; paying does.
class Owed {
 public:
  void owe(NodeId id, const Tally& b) {
    Slot& s = slots_[(id * 0x9E3779B1u) >> 24];
    if (s.id != id) {
      if (s.id != kNoNode)
        evicted_.push_back(s);
      else
        used_.push_back(static_cast<uint16_t>(&s - slots_.data()));
      s = Slot{};
      s.id = id;
    }
    s.size += b.size;
    s.alloc += b.alloc;
    s.files += b.files;
    s.dirs += b.dirs;
    s.newest = std::max(s.newest, b.newest);
  }
  bool empty() const { return used_.empty() && evicted_.empty(); }
  // Under the tree's lock.
  void pay_all(Tree& t) {
    for (const Slot& s : evicted_) pay(t, s);
    evicted_.clear();
    for (uint16_t i : used_) {
      pay(t, slots_[i]);
      slots_[i] = Slot{};
    }
    used_.clear();
  }
  uint32_t listings = 0;

 private:
  struct Slot {
    NodeId id = kNoNode;
    uint32_t newest = 0;
    uint64_t size = 0, alloc = 0, files = 0, dirs = 0;
  };
  static void pay(Tree& t, const Slot& s) {
    Node& n = t.nodes[s.id];
    n.size += s.size;
    n.alloc += s.alloc;
    n.files += static_cast<uint32_t>(s.files);
    n.dirs += static_cast<uint32_t>(s.dirs);
    if (s.newest > n.mtime) n.mtime = s.newest;
  }
  std::array<Slot, 256> slots_{};
  std::vector<uint16_t> used_;
  std::vector<Slot> evicted_;
};

// What one worker keeps between its holds of the tree's lock: the entries of the folders it
// listed meanwhile, back to back, so that the room it keeps is what one batch needs and not what
// the largest folders it ever met needed.
struct Worker {
  std::vector<Listed> pending;
  ListingVector<Node> nodes;  // name offsets into `names`
  ListingNames names;
  ListingVector<uint32_t> order;
  std::vector<LinkedName> batch_linked;  // ids are positions in `nodes`
  std::vector<Sub> subs;                 // of the folder being listed
  std::vector<Settled> settled;
  std::vector<uint32_t> settled_order;
  std::vector<LinkedName> linked;  // as tree ids
  Owed owed;
  KindCache kinds;
  std::string lower;  // a subfolder's name in lower case
  Tally progress;     // not yet in the scan's counters
  uint64_t progress_excluded = 0;
  bool has_progress() const {
    return progress.files || progress.dirs || progress.size || progress.alloc || progress_excluded;
  }

  // The room of an ordinary batch is made once, in full: grown by doubling, it would leave the
  // smaller arrays behind in the worker's heap, written and resident, in every worker.
  Worker() { make_room(); }
  void make_room() {
    pending.reserve(kBatch);
    nodes.reserve(kRoomNodes);
    names.reserve(kRoomNames);
    order.reserve(kRoomNodes);
  }
  void clear_batch() {
    pending.clear();
    nodes.clear();
    names.clear();
    order.clear();
    batch_linked.clear();
    // After a huge folder, or a long wait for the lock, the room goes back, or every worker
    // would keep it for the rest of the walk.
    if (nodes.capacity() > kRoomNodes || names.capacity() > kRoomNames ||
        order.capacity() > kRoomNodes) {
      ListingVector<Node>().swap(nodes);
      ListingNames().swap(names);
      ListingVector<uint32_t>().swap(order);
      make_room();
    }
  }
  // Just under the size that gets pages of its own.
  static constexpr size_t kRoomNodes = ListingAlloc<Node>::kOwnPages / sizeof(Node) - 1;
  static constexpr size_t kRoomNames = ListingAlloc<char>::kOwnPages / 2;
};

// Appends positions 0..n-1 as finalisation orders a folder's children: size descending, then
// the lower id (the lower position). Each is sorted as one key (the size inverted above the
// position), so comparing needs no look-up and the many small folders no call of std::sort.
template <typename Out, typename SizeOf>
void order_by_size(Out& out, size_t n, SizeOf size) {
  using Key = unsigned __int128;
  thread_local std::vector<Key> keys;
  keys.resize(n);
  for (uint32_t i = 0; i < n; ++i) keys[i] = Key{~uint64_t{size(i)}} << 32 | i;
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = i; j > 0 && keys[j] < keys[j - 1]; --j) std::swap(keys[j], keys[j - 1]);
  } else {
    std::sort(keys.begin(), keys.end());
  }
  for (const Key k : keys) out.push_back(static_cast<uint32_t>(k));
  // The room of one huge folder goes back.
  if (keys.capacity() > 256) std::vector<Key>().swap(keys);
}

class Walk {
 public:
  Walk(std::shared_ptr<ScanState> st, std::shared_ptr<const ExclusionFilter> filter, bool limited)
      : st_(std::move(st)), filter_(std::move(filter)), limited_(limited) {}

  void run(unsigned threads, bool root_in_cache) {
    FolderJob root;
    root.in_cache = root_in_cache;
    stack_.push_back(std::move(root));
    std::vector<std::thread> pool;
    active_ = threads;
    workers_ = threads;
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

  // Whether every folder completed and nothing but this walk changed the tree meanwhile (a
  // refresh or a deletion during the scan), so the order and categories settled on the way are
  // those finalisation would compute. Read after run(), under the tree's lock.
  bool settled_everything(const Tree& t) const {
    return root_done_.load(std::memory_order_acquire) && t.generation == generation_;
  }
  void start_generation(uint64_t g) { generation_ = g; }
  bool tree_changed_by_walk_only(const Tree& t) const { return t.generation == generation_; }
  // The files with several names the walk met, as tree ids.
  std::vector<LinkedName> take_linked() {
    std::vector<LinkedName> all;
    std::lock_guard g(linked_mutex_);
    for (auto& v : linked_) all.insert(all.end(), v.begin(), v.end());
    linked_.clear();
    return all;
  }

 private:
  // Each worker keeps the folders it finds on its own stacks and hands the older half of those
  // whose parent is in the tree to the shared stack only while another worker waits, so the
  // shared lock is taken rarely and each worker goes depth first (few parent folders stay open).
  //
  // Listed folders wait in `pending` until the worker finds the tree's lock free; the next hold
  // then appends all of them. Their subfolders are walked meanwhile, so a worker waits for the
  // lock only when a whole batch is pending or before it runs out of work: a holder of the lock
  // that the system stops for a while stops nobody else.
  void worker() {
    Worker w;
    // `fresh`: subfolders of folders still pending, which only this worker may list (their ids
    // come from their parent's place in the tree); `local`: the others.
    std::vector<FolderJob> fresh, local;
    unsigned sampled = 0;
    for (;;) {
      FolderJob job;
      if (!fresh.empty()) {
        job = std::move(fresh.back());
        fresh.pop_back();
      } else if (!local.empty()) {
        job = std::move(local.back());
        local.pop_back();
      } else {
        if (!w.pending.empty() && st_->mutex.try_lock()) commit(w, fresh, local);
        if (!w.settled.empty() && st_->mutex.try_lock()) {
          std::lock_guard g(st_->mutex, std::adopt_lock);
          write_settled(st_->tree, w);
        }
        if (!fresh.empty() || !local.empty()) continue;
        if (!take_shared(w, fresh, local, job)) return;
      }
      if (!list_job(job, w, fresh, sampled)) continue;
      if (w.pending.size() >= kBatch || w.nodes.size() >= kBatchEntries) {
        lock_tree_spinning();
        commit(w, fresh, local);
      } else if (st_->mutex.try_lock()) {
        commit(w, fresh, local);
      }
      // The shared stack is kept stocked before anyone runs dry: a worker that finds it empty
      // sleeps, and on a busy machine its wake-up waits for a processor for milliseconds.
      const unsigned starving = waiting_.load(std::memory_order_relaxed);
      const size_t shared = shared_jobs_.load(std::memory_order_relaxed);
      const size_t spare =
          fresh.empty() ? local.size() - std::min<size_t>(local.size(), 1) : local.size();
      size_t want = shared < workers_ ? workers_ - shared : 0;
      if (starving > want) want = starving;
      if (const size_t give = std::min(spare, want); give > 0) {
        // The oldest first: the folders nearest the top, with the most below them.
        {
          std::lock_guard lk(m_);
          for (size_t i = 0; i < give; ++i) stack_.push_back(std::move(local[i]));
          shared_jobs_.store(stack_.size(), std::memory_order_relaxed);
        }
        local.erase(local.begin(), local.begin() + static_cast<ptrdiff_t>(give));
        if (starving >= give)
          for (size_t i = 0; i < give; ++i) cv_.notify_one();
        else if (starving > 0)
          cv_.notify_all();
      }
    }
  }

  // A job from the shared stack; before it waits for one (or ends), the worker puts everything
  // it holds into the tree, since other workers may be waiting for the subfolders that brings.
  // False when the walk is over.
  bool take_shared(Worker& w, std::vector<FolderJob>& fresh, std::vector<FolderJob>& local,
                   FolderJob& job) {
    std::unique_lock lk(m_);
    for (;;) {
      if (!stack_.empty()) {
        job = std::move(stack_.back());
        stack_.pop_back();
        shared_jobs_.store(stack_.size(), std::memory_order_relaxed);
        return true;
      }
      if (!w.pending.empty() || !w.settled.empty() || !w.linked.empty() || !w.owed.empty() ||
          w.has_progress()) {
        lk.unlock();
        hand_over(w, fresh, local);
        if (!fresh.empty() || !local.empty()) {
          job = std::move(fresh.empty() ? local.back() : fresh.back());
          (fresh.empty() ? local : fresh).pop_back();
          return true;
        }
        lk.lock();
        continue;
      }
      if (--active_ == 0) {
        finished_ = true;
        cv_.notify_all();
        return false;
      }
      waiting_.fetch_add(1, std::memory_order_relaxed);
      cv_.wait(lk, [&] { return !stack_.empty() || finished_; });
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      if (stack_.empty()) return false;
      ++active_;
    }
  }

  void hand_over(Worker& w, std::vector<FolderJob>& fresh, std::vector<FolderJob>& local) {
    if (!w.pending.empty()) {
      lock_tree_spinning();
      commit(w, fresh, local);
    }
    if (!w.settled.empty() || !w.owed.empty()) {
      lock_tree_spinning();
      std::lock_guard g(st_->mutex, std::adopt_lock);
      write_settled(st_->tree, w);
      w.owed.pay_all(st_->tree);
      w.owed.listings = 0;
    }
    report_progress(w);
    if (!w.linked.empty()) {
      std::lock_guard g(linked_mutex_);
      linked_.push_back(std::move(w.linked));
      w.linked.clear();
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
    // The rate is set before the walk starts; a walk without one takes no lock for it.
    if (!limited_) return;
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

  void sample(const FolderJob& job, unsigned& counter) {
    if (counter++ % 16 != 0) return;
    std::unique_lock g(st_->current_mutex, std::try_to_lock);
    if (g.owns_lock()) st_->current = lossy_utf8(path_of(job));
  }

  std::string_view name_of(const FolderJob& job) const {
    return job.parent ? std::string_view(job.parent->name_at(job.name_at), job.name_len)
                      : std::string_view(st_->root);
  }
  std::string path_of(const FolderJob& job) const {
    return job.parent ? child_path(job.parent->path(), name_of(job)) : st_->root;
  }

  std::expected<os::Dir, os::OsError> open_job(const FolderJob& job) {
    if (hooks().has_open_fault.load(std::memory_order_relaxed)) {
      std::function<int(const std::string&)> fault;
      {
        std::lock_guard g(hooks().mutex);
        fault = hooks().open_fault;
      }
      int err = fault ? fault(path_of(job)) : 0;
      if (err != 0) return std::unexpected(os::os_error(err));
    }
    if (job.parent)
      return os::open_dir_at(job.parent->dir, job.parent->name_at(job.name_at), job.dev);
    return os::open_dir(st_->root);
  }
  std::expected<os::Dir, os::OsError> open(const FolderJob& job) {
    auto d = open_job(job);
    if (job.parent) job.parent->opened_one();
    return d;
  }

  static void add_entry(Worker& w, Listed& l, const os::DirEntry& e, bool in_cache) {
    Tally& t = l.tally;
    Node n;
    n.name_offset = static_cast<uint32_t>(w.names.size());
    w.names.append(e.name);
    n.flags = name_len_bits(e.name.size());
    if (e.hidden) n.flags |= kFlagHidden;
    if (e.system) n.flags |= kFlagSystem;
    if (e.reparse != os::Reparse::None) n.flags |= kFlagReparse;
    n.mtime = clamp_time(e.mtime);
    t.newest = std::max(t.newest, n.mtime);
    const uint32_t index = static_cast<uint32_t>(w.nodes.size() - l.nodes_at);
    if (e.folder) {
      n.flags |= kFlagDir;
      // A folder that is never listed holds nothing, so its category is already final.
      n.kind = in_cache && e.reparse == os::Reparse::None
                   ? static_cast<uint16_t>(kCatDevCache << 12)
                   : 0;
      if (e.reparse == os::Reparse::None) {
        n.flags |= kFlagPending;
        w.subs.push_back(Sub{index, n.name_offset, static_cast<uint32_t>(e.name.size()), e.dev});
      }
      ++t.dirs;
    } else {
      n.size = e.size;
      n.alloc = e.alloc;
      n.kind = w.kinds.kind(e.name, in_cache, e.system);
      ++t.files;
      t.size += e.size;
      t.alloc += e.alloc;
      t.by_category[n.category()] += e.size;
      if (e.nlink > 1) w.batch_linked.push_back(LinkedName{e.dev, e.ino, index});
    }
    w.nodes.push_back(n);
  }

  static void mark_caches(Worker& w, const Listed& l, bool in_cache) {
    if (in_cache) {
      for (auto& s : w.subs) s.in_cache = true;
      return;
    }
    const std::string_view names(w.names);
    std::vector<std::string> siblings;
    bool have_siblings = false;
    auto lower_of = [](std::string_view name) {
      return may_lower_to_ascii(name) ? lower_text(name) : std::string();
    };
    std::string& lower = w.lower;
    for (auto& s : w.subs) {
      const std::string_view raw = names.substr(s.name_off, s.name_len);
      if (!may_lower_to_ascii(raw)) continue;
      lower.clear();
      lower_text_into(raw, lower);
      if (is_build_cache_folder_name(lower)) {
        s.in_cache = true;
      } else if (needs_siblings(lower)) {
        if (!have_siblings) {
          for (uint32_t j = 0; j < l.nodes_n; ++j) {
            const Node& n = w.nodes[l.nodes_at + j];
            siblings.push_back(lower_of(names.substr(n.name_offset, n.name_len())));
          }
          have_siblings = true;
        }
        s.in_cache = is_build_cache_folder(lower, siblings);
      }
    }
  }

  static std::string child_path(std::string_view parent, std::string_view name) {
    std::string p;
    p.reserve(parent.size() + 1 + name.size());
    p = parent;
    if (p.empty() || p.back() != '/') p.push_back('/');
    p.append(name);
    return p;
  }

  // Lists one folder into the worker's batch, queues it in `pending` and its subfolders in
  // `fresh`; false when the job is dropped (the scan is cancelled, or its parent could not go
  // into the tree).
  bool list_job(FolderJob& job, Worker& w, std::vector<FolderJob>& fresh, unsigned& sampled) {
    if (st_->cancel.load(std::memory_order_relaxed) ||
        (job.parent && job.parent->dropped.load(std::memory_order_relaxed))) {
      if (job.parent) job.parent->opened_one();
      return false;
    }
    throttle();
    st_->folders_listed.fetch_add(1, std::memory_order_relaxed);
    Listed l;
    l.nodes_at = static_cast<uint32_t>(w.nodes.size());
    l.names_at = static_cast<uint32_t>(w.names.size());
    l.linked_at = static_cast<uint32_t>(w.batch_linked.size());
    w.subs.clear();
    bool failed = false;
    auto opened = open(job);
    if (!opened) {
      failed = true;
    } else {
      // One pointer for the callback, which then fits the function object without an allocation.
      struct Into {
        Worker& w;
        Listed& l;
        bool in_cache;
      } into{w, l, job.in_cache};
      auto listed = os::list_dir(*opened, [p = &into](const os::DirEntry& e) {
        add_entry(p->w, p->l, e, p->in_cache);
        ++p->l.nodes_n;
      });
      if (!listed) failed = true;
    }
    if (failed) st_->errors.fetch_add(1, std::memory_order_relaxed);
    l.linked_n = static_cast<uint32_t>(w.batch_linked.size()) - l.linked_at;
    l.names_n = static_cast<uint32_t>(w.names.size()) - l.names_at;
    sample(job, sampled);
    mark_caches(w, l, job.in_cache);

    const std::string_view names(w.names);
    if (filter_ && !w.subs.empty()) {
      const std::string path = path_of(job);
      for (auto& s : w.subs) {
        std::string_view raw = names.substr(s.name_off, s.name_len);
        std::string name = lossy_utf8(raw);
        if (is_excluded_folder(*filter_, name, lossy_utf8(child_path(path, raw)))) {
          s.excluded = true;
          w.nodes[l.nodes_at + s.index].kind = 0;
          l.excluded_at.push_back(s.index);
          ++l.excluded;
        }
      }
    }
    l.failed = failed;
    const size_t walked = w.subs.size() - l.excluded;
    if (walked == 0) {
      l.order_at = static_cast<uint32_t>(w.order.size());
      order_by_size(w.order, l.nodes_n, [&](uint32_t i) { return w.nodes[l.nodes_at + i].size; });
      l.kind = folder_kind_of(l.tally.by_category);
    } else {
      size_t names_bytes = 0;
      for (const Sub& sub : w.subs)
        if (!sub.excluded) names_bytes += sub.name_len + 1;
      Folder* f = Folder::make(job.parent.get(), job.index, job.depth, l.nodes_n, path_of(job),
                               names_bytes);
      l.self = FolderRef::adopt(f);
      f->hold_dir(std::move(*opened), static_cast<uint32_t>(walked));
      f->waiting.store(static_cast<uint32_t>(walked + 1), std::memory_order_relaxed);
      uint64_t* sizes = f->sizes();
      for (uint32_t j = 0; j < l.nodes_n; ++j) sizes[j] = w.nodes[l.nodes_at + j].size;
      f->total.store(l.tally.size, std::memory_order_relaxed);
      for (size_t c = 0; c < 10; ++c)
        f->by_category[c].store(l.tally.by_category[c], std::memory_order_relaxed);
      // Subfolders are walked from the last listed, so the first listed comes first.
      uint32_t at = 0;
      for (const Sub& sub : w.subs) {
        if (sub.excluded) continue;
        char* room = f->name_room(at);
        std::memcpy(room, names.data() + sub.name_off, sub.name_len);
        room[sub.name_len] = '\0';
        fresh.push_back(
            FolderJob{l.self, sub.index, at, sub.name_len, job.depth + 1, sub.dev, sub.in_cache});
        at += sub.name_len + 1;
      }
      std::reverse(fresh.end() - static_cast<ptrdiff_t>(walked), fresh.end());
    }
    l.job = std::move(job);
    w.pending.push_back(std::move(l));
    return true;
  }

  // A folder's subtree is complete: its total and bytes per category go to its parent, which
  // settles in turn when this was the last subfolder it waited for.
  void child_complete(Worker& w, Folder* up, uint32_t index, uint64_t total,
                      std::array<uint64_t, 10> by_category) {
    for (;;) {
      if (up == nullptr) {
        root_done_.store(true, std::memory_order_release);
        return;
      }
      up->sizes()[index] = total;
      up->total.fetch_add(total, std::memory_order_relaxed);
      for (size_t c = 0; c < 10; ++c)
        if (by_category[c]) up->by_category[c].fetch_add(by_category[c], std::memory_order_relaxed);
      if (up->waiting.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      settle(w, *up, total, by_category);
      index = up->index;
      up = up->up;
    }
  }

  // Orders a folder whose subfolders all completed and gives it its category; `total` and
  // `by_category` receive what it passes to its parent.
  static void settle(Worker& w, Folder& f, uint64_t& total, std::array<uint64_t, 10>& by_category) {
    const uint32_t at = static_cast<uint32_t>(w.settled_order.size());
    const uint64_t* sizes = f.sizes();
    order_by_size(w.settled_order, f.children(), [&](uint32_t i) { return sizes[i]; });
    for (size_t c = 0; c < 10; ++c)
      by_category[c] = f.by_category[c].load(std::memory_order_relaxed);
    total = f.total.load(std::memory_order_relaxed);
    w.settled.push_back(Settled{f.id, f.first, at, f.children(), folder_kind_of(by_category)});
  }

  // Under the tree's lock.
  static void write_settled(Tree& t, Worker& w) {
    for (const Settled& s : w.settled) {
      if (s.first != kNoNode && static_cast<uint64_t>(s.first) + s.count <= t.child_order.size())
        for (uint32_t j = 0; j < s.count; ++j)
          t.child_order[s.first + j] = s.first + w.settled_order[s.at + j];
      // A deletion during the scan may have removed the folder; its mark stays.
      Node& nd = t.nodes[s.id];
      if (nd.is_live()) nd.kind = s.kind;
    }
    w.settled.clear();
    w.settled_order.clear();
  }

  // Appends every pending folder to the tree in one hold of its lock, which the caller has
  // taken; then the subfolders of those folders may go to other workers. Every worker waits while
  // one holds the lock, and a holder that the system stops for a while stops them all, so what
  // can be done before or after the hold is done there.
  void commit(Worker& w, std::vector<FolderJob>& fresh, std::vector<FolderJob>& local) {
    Ahead ahead[3];
    bool paid = false;
    {
      std::lock_guard g(st_->mutex, std::adopt_lock);
      Tree& t = st_->tree;
      for (Listed& l : w.pending) {
        Folder* parent = l.job.parent.get();
        const NodeId id = parent ? parent->first + l.job.index : 0;
        // A refresh may have listed this folder already (it is no longer pending), or removed it
        // with an ancestor; appending now would count its contents twice up the chain.
        if (parent && parent->dropped.load(std::memory_order_relaxed)) l.dropped = true;
        if (!l.dropped) {
          const Node& me = t.nodes[id];
          if (!(me.flags & kFlagPending) || !me.is_live()) l.dropped = true;
        }
        if (l.dropped) {
          if (l.self) l.self->dropped.store(true, std::memory_order_relaxed);
          continue;
        }
        const NodeId first = static_cast<NodeId>(t.nodes.size());
        const uint32_t shift = static_cast<uint32_t>(t.names.size()) - l.names_at;
        t.names.append(w.names.data() + l.names_at, l.names_n);
        const auto from = w.nodes.begin() + l.nodes_at;
        t.nodes.insert(t.nodes.end(), from, from + l.nodes_n);
        for (auto c = t.nodes.begin() + first; c != t.nodes.end(); ++c) {
          c->name_offset += shift;
          c->parent = id;
        }
        Node& self = t.nodes[id];
        self.flags &= static_cast<uint16_t>(~kFlagPending);
        if (l.failed) self.flags |= kFlagDenied;
        if (l.nodes_n) {
          self.first_child = first;
          self.child_count = l.nodes_n;
        }
        l.first = first;
        // The order has a slot per node; only the root's is missing before the first listing.
        t.child_order.resize(first);
        if (l.self) {
          Folder& f = *l.self.get();
          f.id = id;
          f.first = l.nodes_n ? first : kNoNode;
          f.set_chain(parent, id);
          // Its children's order is written once its subfolders complete.
          t.child_order.resize(t.nodes.size());
        } else {
          for (uint32_t j = 0; j < l.nodes_n; ++j)
            t.child_order.push_back(first + w.order[l.order_at + j]);
          self.kind = l.kind;
        }
        const Tally& b = l.tally;
        self.size += b.size;
        self.alloc += b.alloc;
        self.files += static_cast<uint32_t>(b.files);
        self.dirs += static_cast<uint32_t>(b.dirs);
        if (b.newest > self.mtime) self.mtime = b.newest;
        for (uint32_t j : l.excluded_at) {
          t.nodes[first + j].flags &= static_cast<uint16_t>(~kFlagPending);
          t.excluded.insert(first + j);
        }
        ++t.generation;
        ++generation_;
        ++w.owed.listings;
      }
      if (w.owed.listings >= kOwedListings) {
        w.owed.pay_all(t);
        w.owed.listings = 0;
        paid = true;
      }
      write_settled(t, w);
      ahead[0] =
          claim_ahead<kAhead * 4>(faulted_nodes_, reinterpret_cast<char*>(t.nodes.data()),
                                  t.nodes.size() * sizeof(Node), t.nodes.capacity() * sizeof(Node));
      ahead[1] = claim_ahead<kAhead * 2>(faulted_names_, t.names.data(), t.names.size(),
                                         t.names.capacity());
      ahead[2] = claim_ahead<kAhead>(faulted_order_, reinterpret_cast<char*>(t.child_order.data()),
                                     t.child_order.size() * sizeof(uint32_t),
                                     t.child_order.capacity() * sizeof(uint32_t));
    }
    // The range lies in the reserved room past the tree's end; backing it changes no value, so
    // it needs no lock, even if the tree has meanwhile moved (the hint then does nothing useful).
    for (const Ahead& a : ahead) os::prefault_writable(a.at, a.len);
    // The subfolders of what went in may now be listed by any worker.
    for (auto& j : fresh) local.push_back(std::move(j));
    fresh.clear();
    // Folders without subfolders to walk are complete, and each may complete its parent; the
    // others now wait only for their subfolders. The folders above each listing are owed its
    // totals, paid at a later hold.
    for (Listed& l : w.pending) {
      if (l.dropped) continue;
      const Tally& b = l.tally;
      w.progress.files += b.files;
      w.progress.dirs += b.dirs;
      w.progress.size += b.size;
      w.progress.alloc += b.alloc;
      w.progress_excluded += l.excluded;
      if (Folder* parent = l.job.parent.get())
        for (NodeId a : parent->chain()) w.owed.owe(a, b);
      for (uint32_t k = 0; k < l.linked_n; ++k) {
        const LinkedName& ln = w.batch_linked[l.linked_at + k];
        w.linked.push_back(LinkedName{ln.dev, ln.ino, l.first + ln.id});
      }
      if (l.self) {
        Folder* f = l.self.get();
        if (f->waiting.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          uint64_t total;
          std::array<uint64_t, 10> cats;
          settle(w, *f, total, cats);
          child_complete(w, f->up, f->index, total, cats);
        }
      } else {
        child_complete(w, l.job.parent.get(), l.job.index, b.size, b.by_category);
      }
    }
    w.clear_batch();
    if (paid) report_progress(w);
  }

  // The counts the progress events show, given as often as the totals above are paid: every
  // worker adding to the same counters after each hold moved them between processors as often.
  void report_progress(Worker& w) {
    Tally& p = w.progress;
    if (p.files) st_->files.fetch_add(p.files, std::memory_order_relaxed);
    if (p.dirs) st_->dirs.fetch_add(p.dirs, std::memory_order_relaxed);
    if (p.size) st_->bytes.fetch_add(p.size, std::memory_order_relaxed);
    if (p.alloc) st_->alloc.fetch_add(p.alloc, std::memory_order_relaxed);
    if (w.progress_excluded)
      st_->excluded.fetch_add(w.progress_excluded, std::memory_order_relaxed);
    p = Tally{};
    w.progress_excluded = 0;
  }

  // Reserved room is backed a little ahead of the tree's end, outside the lock: page faults
  // taken while appending were about half of the time the lock was held. Each backing call waits
  // for the lock on the process's address space, so the node array, which grows fastest, is
  // backed in larger steps.
  struct Ahead {
    char* at = nullptr;
    size_t len = 0;
  };
  static constexpr size_t kAhead = 64u << 10;
  // Called under the tree's lock; `done` is how far the room is already backed.
  template <size_t kStep>
  static Ahead claim_ahead(size_t& done, char* base, size_t used, size_t cap) {
    if (done > used + kStep / 2 || done >= cap) return {};
    const size_t from = std::max(done, used);
    const size_t to = std::min(cap, from + kStep);
    done = to;
    return Ahead{base + from, to - from};
  }
  size_t faulted_nodes_ = 0, faulted_names_ = 0, faulted_order_ = 0;  // guarded by the tree's lock
  uint64_t generation_ = 0;  // what the tree's generation is when only this walk changed it

  std::shared_ptr<ScanState> st_;
  std::shared_ptr<const ExclusionFilter> filter_;
  const bool limited_;  // a folder rate is set
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<FolderJob> stack_;
  unsigned active_ = 0;  // workers that hold work or may still find some
  bool finished_ = false;
  std::atomic<unsigned> waiting_{0};
  std::atomic<size_t> shared_jobs_{0};  // on the shared stack
  unsigned workers_ = 1;
  std::atomic<bool> root_done_{false};
  std::mutex linked_mutex_;
  std::vector<std::vector<LinkedName>> linked_;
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
  static std::once_flag process_setup;
  std::call_once(process_setup, [] {
    os::raise_open_file_limit();
    os::grow_heaps_in_large_steps();
  });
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
    st->tree.child_order.reserve(kWalkReserveNodes);
  }
  Walk walk(st, filter, options.rate != 0);
  {
    std::lock_guard g(st->mutex);
    walk.start_generation(st->tree.generation);
  }
  walk.run(static_cast<unsigned>(threads), options.in_cache);
  sum.cancelled = st->cancel.load();

  if (st->errors.load() > 0 && !os::path_info(st->root)) st->lost.store(true);
  {
    std::lock_guard g(st->mutex);
    Tree& t = st->tree;
    t.extensions = extension_list_copy();
    // A deletion or refresh during the walk changed totals that the walk was still adding to.
    if (!walk.tree_changed_by_walk_only(t)) recount_totals(t);
    if (walk.settled_everything(t)) {
      t.child_order.resize(t.nodes.size());
      t.child_order[0] = 0;
      t.finalized = true;
      ++t.generation;
    } else {
      finalize_tree(t);
    }
    count_shared_blocks_once(t, walk.take_linked());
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
