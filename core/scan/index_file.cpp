/*
 * Saves a scanned tree with its summary to one file per root, and reads it back with full checks.
 * A file is 16 fixed bytes (magic, version, node size, header length), a JSON header, the unpacked
 * body size and one LZ4 block. The body is a row of length-prefixed sections whose meaning depends
 * on their order, so encode_index_file and decode_index_file must change together. As the header
 * is outside the block, saved scans can be listed and a header replaced without unpacking a tree.
 * File names come from a hash of the root, and loading checks the root again.
 */
#include "core/scan/index_file.h"

#include <cerrno>

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/frame/atomic_file.h"
#include "core/frame/i18n.h"
#include "core/frame/json_reader.h"
#include "core/frame/log.h"
#include "core/frame/wtf8.h"
#include "core/index/categories.h"
#include "core/index/text_case.h"
#include "core/os/entries.h"
#include "core/os/fs.h"
#include "core/os/paths.h"

namespace kv {
namespace {

constexpr char kMagic[4] = {'K', 'V', 'Q', 'I'};
constexpr uint32_t kVersion = 1;
// Nodes are stored as raw memory, so files written with another Node layout must be refused. A
// change to the layout needs a new value here or in kVersion.
constexpr uint32_t kNodeSize = 48;

// Writes the lowest byte first whatever the machine's byte order: 300 becomes 2C 01 00 00 in hex.
// get_u32 reads it back the same way.
void put_u32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// Each byte passes through unsigned char because a signed 0xFF would widen to all ones and spoil
// the higher bytes.
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

std::string not_index() { return translate("err.notIndex"); }
std::string broken() { return translate("err.indexBroken"); }

// Accepts whole numbers from zero up; a negative number or a fraction such as 5.0 gives none.
std::optional<uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Takes negative numbers too, but refuses an unsigned value above INT64_MAX, which would turn
// negative in the cast.
std::optional<int64_t> as_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get<uint64_t>());
  return std::nullopt;
}

// A view of the vector's own memory, not a copy: the vector must stay alive and unchanged while it
// is used.
template <class T>
std::string_view section_bytes(const std::vector<T>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// An empty section still writes its 8-byte length, so the sections after it keep their positions.
void put_section(std::string& body, std::string_view bytes) {
  put_u64(body, bytes.size());
  body.append(bytes);
}

// Copies the bytes out because a section can start at an address not aligned for T. A remainder
// shorter than one element is dropped: 10 bytes give two 32-bit values.
template <class T>
std::vector<T> read_array(std::string_view s) {
  std::vector<T> v(s.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
  return v;
}

// The checks that make a tree from a file safe for every reader: ids, ranges and name slices
// stay inside their arrays, and every child comes after its parent (no cycles).
bool tree_is_consistent(const Tree& t) {
  const size_t n = t.nodes.size();
  // Ids must stay below kNoNode, or a real node could be mistaken for the "no node" mark.
  if (n == 0 || n >= kNoNode) return false;
  if (t.nodes[0].parent != kNoNode) return false;
  // Readers index the child order at every folder's child slots, so a tree with children needs
  // one entry per node; a tree of the root alone never reads it.
  const bool order_fits = t.child_order.size() == n;
  if (!t.file_refs.empty() && t.file_refs.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const Node& nd = t.nodes[i];
    // A parent must have a smaller id than its child, so following parents ends at the root. This
    // also refuses a second node without a parent, as kNoNode is larger than each valid id.
    if (i > 0 && nd.parent >= i) return false;
    // Added in 64 bits so that a large offset plus a length cannot wrap to a small number and
    // pass.
    if (static_cast<uint64_t>(nd.name_offset) + nd.name_len() > t.names.size()) return false;
    if (nd.first_child == kNoNode) {
      if (nd.child_count != 0) return false;
      continue;
    }
    if (nd.child_count == 0) return false;
    const uint64_t first = nd.first_child, end = first + nd.child_count;
    if (first <= i || end > n) return false;
    // The links must agree both ways: each node in the folder's range names that folder as its
    // parent.
    for (uint64_t c = first; c < end; ++c)
      if (t.nodes[c].parent != i) return false;
    if (!order_fits) return false;
    {
      // Each folder's slice of the child order must hold exactly its own children.
      std::vector<uint32_t> slice(t.child_order.begin() + static_cast<ptrdiff_t>(first),
                                  t.child_order.begin() + static_cast<ptrdiff_t>(end));
      // Sorted, the slice must read first, first + 1 and so on. With first 5 and three children,
      // {7, 5, 6} passes, while {5, 5, 7} fails at the second entry, so duplicates and foreign ids
      // are both caught.
      std::sort(slice.begin(), slice.end());
      for (uint64_t k = 0; k < slice.size(); ++k)
        if (slice[k] != first + k) return false;
    }
  }
  for (NodeId e : t.excluded)
    if (e >= n) return false;
  // Readers index the category tables and the extension list by these fields unchecked.
  for (const Node& nd : t.nodes) {
    const uint8_t cat = nd.category_field();
    if ((cat > kCatSystem && cat != kRemovedCategory) || nd.ext_id() >= t.extensions.size())
      return false;
  }
  return true;
}

}  // namespace

json index_header_json(const IndexHeader& h) {
  json j = json::object();
  // Invalid text in a root is replaced here and cannot be recovered, so load_saved_index converts
  // the requested root in the same way before comparing.
  j["root"] = lossy_utf8(h.root);
  j["scannedAt"] = h.scanned_at;
  j["files"] = h.files;
  j["dirs"] = h.dirs;
  j["bytes"] = h.bytes;
  j["nodes"] = h.nodes;
  j["usn"] = h.usn ? json::array({h.usn->first, h.usn->second}) : json(nullptr);
  j["fileBytes"] = h.file_bytes;
  j["reclaimable"] = or_null(h.reclaimable);
  j["honest"] = h.honest;
  j["prev"] = h.prev ? json::array({h.prev->first, h.prev->second}) : json(nullptr);
  return j;
}

std::string index_header_text(const IndexHeader& h) { return dump_compact(index_header_json(h)); }

// The root, the scan time and the counts are required; the other fields keep their defaults when
// absent. A field that is present with a wrong type fails the whole header, and each failure gives
// the same message. Unknown keys are ignored.
std::expected<IndexHeader, std::string> parse_index_header(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(not_index());
  const json& j = *parsed;
  IndexHeader h;
  auto req_u64 = [&](const char* k, uint64_t& out) {
    auto it = j.find(k);
    if (it == j.end()) return false;
    auto v = as_u64(*it);
    if (!v) return false;
    out = *v;
    return true;
  };
  auto it = j.find("root");
  if (it == j.end() || !it->is_string()) return std::unexpected(not_index());
  h.root = it->get<std::string>();
  if (!req_u64("scannedAt", h.scanned_at) || !req_u64("files", h.files) ||
      !req_u64("dirs", h.dirs) || !req_u64("bytes", h.bytes) || !req_u64("nodes", h.nodes))
    return std::unexpected(not_index());
  // An optional pair: absent or null is none, else exactly two numbers of the given kinds.
  auto pair = [&](const char* k, auto& out, auto first, auto second) {
    auto p = j.find(k);
    if (p == j.end() || p->is_null()) return true;
    if (!p->is_array() || p->size() != 2) return false;
    auto a = first((*p)[0]);
    auto b = second((*p)[1]);
    if (!a || !b) return false;
    out = std::pair{*a, *b};
    return true;
  };
  if (!pair("usn", h.usn, as_u64, as_i64) || !pair("prev", h.prev, as_u64, as_u64))
    return std::unexpected(not_index());
  if ((it = j.find("fileBytes")) != j.end()) {
    auto v = as_u64(*it);
    if (!v) return std::unexpected(not_index());
    h.file_bytes = *v;
  }
  // Null is accepted here because the writer uses it for a value not yet known; fileBytes above
  // must be a number if present.
  if ((it = j.find("reclaimable")) != j.end() && !it->is_null()) {
    auto v = as_u64(*it);
    if (!v) return std::unexpected(not_index());
    h.reclaimable = *v;
  }
  if ((it = j.find("honest")) != j.end()) {
    if (!it->is_boolean()) return std::unexpected(not_index());
    h.honest = it->get<bool>();
  }
  return h;
}

// Gives spellings of one root the same key. Where case folds, trailing separators all go, so with
// a backslash style "C:\" and "c:" both become "c:". Elsewhere one character is kept, so that "/"
// does not become empty. File names are derived from this key, so changing it would leave existing
// files unfound.
std::string index_root_key(std::string_view root, const PathStyle& style) {
  std::string key = style.fold_case ? lower_text(root) : std::string(root);
  const size_t keep = style.fold_case ? 0 : 1;
  while (key.size() > keep && key.back() == style.sep) key.pop_back();
  return key;
}

// The 64-bit FNV-1a hash: xor the byte first, then multiply. Its results are in file names on
// disk, so it must give the same values on each run and platform, which std::hash does not
// promise.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string index_dir(const std::string& data_dir) { return data_dir + "/index"; }

std::string index_file_path(const std::string& index_folder, std::string_view root,
                            const PathStyle& style) {
  // Sixteen digits and the terminator. Leading zeros are kept, so a hash of 0xab still fills
  // sixteen digits.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fnv1a64(index_root_key(root, style))));
  return index_folder + "/" + hex + ".kvqi";
}

// Returns an empty string when the tree cannot be stored, which write_index_file turns into an
// error. The views in the section list point into the tree and the local buffers, which must stay
// unchanged until the body is filled.
std::string encode_index_file(const Tree& tree, const IndexHeader& header) {
  // Extensions are joined by line breaks, so "" followed by "txt" is stored as a line break and
  // "txt". The position in the list is the id the nodes refer to, so empty entries must survive.
  std::string exts;
  for (size_t i = 0; i < tree.extensions.size(); ++i) {
    if (i) exts.push_back('\n');
    exts.append(tree.extensions[i]);
  }
  std::vector<uint32_t> excluded(tree.excluded.begin(),
                                 tree.excluded.end());  // a set: already ascending
  // The room is made exactly: a body one byte past it doubles, and copies, the largest block the
  // save makes (the extension list alone outgrew a fixed margin).
  const std::string_view sections[] = {section_bytes(tree.nodes),       tree.names,
                                       section_bytes(tree.child_order), exts,
                                       section_bytes(tree.file_refs),   section_bytes(excluded)};
  size_t body_size = 0;
  for (std::string_view sec : sections) body_size += 8 + sec.size();
  std::string body;
  body.reserve(body_size);
  for (std::string_view sec : sections) put_section(body, sec);

  // A body beyond the block compressor's input limit cannot be stored in this format; writing
  // a truncated block would leave a damaged file behind a save that reports success.
  if (body.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return {};
  const std::string head = index_header_text(header);
  std::string out;
  // The worst-case output size for this input. The limit check above also makes the casts to int
  // lossless.
  const int bound = LZ4_compressBound(static_cast<int>(body.size()));
  out.reserve(24 + head.size() + static_cast<size_t>(bound));
  out.append(kMagic, 4);
  put_u32(out, kVersion);
  put_u32(out, kNodeSize);
  put_u32(out, static_cast<uint32_t>(head.size()));
  out.append(head);
  // The unpacked size, which an LZ4 block does not record itself; the reader needs it to make
  // room.
  put_u32(out, static_cast<uint32_t>(body.size()));
  // The compressor writes into the room unfilled: zeroing the bound first wrote a copy's worth
  // of memory that the compressed body, often half as large, never uses.
  int n = 0;
  const size_t at = out.size();
  out.resize_and_overwrite(at + static_cast<size_t>(bound), [&](char* p, size_t) {
    n = LZ4_compress_default(body.data(), p + at, static_cast<int>(body.size()), bound);
    return n > 0 ? at + static_cast<size_t>(n) : at;
  });
  if (n <= 0) return {};
  return out;
}

// Too few bytes count as damage, while another magic, version or node size means a file of another
// kind. On success consumed receives the offset just past the header, where the body size begins;
// on failure it is left alone.
std::expected<IndexHeader, std::string> decode_index_header(std::string_view file,
                                                            size_t* consumed) {
  if (file.size() < 16) return std::unexpected(broken());
  if (std::memcmp(file.data(), kMagic, 4) != 0 || get_u32(file.data() + 4) != kVersion ||
      get_u32(file.data() + 8) != kNodeSize)
    return std::unexpected(not_index());
  const uint32_t n = get_u32(file.data() + 12);
  // The 16 bytes are subtracted from the file size, known to be large enough, instead of being
  // added to an untrusted length that could overflow.
  if (file.size() - 16 < n) return std::unexpected(broken());
  auto h = parse_index_header(file.substr(16, n));
  if (!h) return h;
  if (consumed) *consumed = 16 + n;
  return h;
}

// Goes from the outside in: header, block, sections, then the tree, each checked before the next
// relies on it. The tree is handed out after tree_is_consistent has passed it.
std::expected<std::pair<IndexHeader, Tree>, std::string> decode_index_file(std::string_view file) {
  size_t at = 0;
  auto header = decode_index_header(file, &at);
  if (!header) return std::unexpected(header.error());
  std::string_view rest = file.substr(at);
  if (rest.size() < 4) return std::unexpected(broken());
  const uint32_t claimed = get_u32(rest.data());
  std::string_view block = rest.substr(4);
  // LZ4 cannot expand a block by more than 255 times; a larger claim is damage, and must not
  // make us allocate gigabytes.
  if (block.size() > static_cast<size_t>(INT32_MAX) || claimed / 255 > block.size())
    return std::unexpected(broken());
  std::string body(claimed, '\0');
  int got = claimed == 0 && block.empty()
                ? 0
                : LZ4_decompress_safe(block.data(), body.data(), static_cast<int>(block.size()),
                                      static_cast<int>(claimed));
  if (got < 0) return std::unexpected(broken());
  body.resize(static_cast<size_t>(got));

  std::vector<std::string_view> sections;
  std::string_view b = body;
  size_t pos = 0;
  while (b.size() - pos >= 8) {
    uint64_t len = get_u64(b.data() + pos);
    pos += 8;
    // Compared with what is left, not as pos + len, because a huge length could wrap the sum.
    if (len > b.size() - pos) return std::unexpected(broken());
    sections.push_back(b.substr(pos, len));
    pos += len;
  }
  // Five sections are accepted as well as six; without the sixth, the excluded set is empty. The
  // first must hold at least one node.
  if (sections.size() < 5 || sections.size() > 6 || sections[0].size() < sizeof(Node))
    return std::unexpected(broken());

  Tree t;
  t.nodes = read_array<Node>(sections[0]);
  t.names = std::string(sections[1]);
  t.child_order = read_array<uint32_t>(sections[2]);
  std::string_view ext = sections[3];
  if (!is_valid_utf8(ext)) {
    // The list becomes a single empty entry, so the tree is accepted later just when each node
    // refers to entry 0.
    t.extensions = {""};
  } else {
    size_t s = 0;
    // Adds an entry even for empty text, so the list has at least one, and a trailing line break
    // yields a final empty entry.
    for (;;) {
      size_t nl = ext.find('\n', s);
      t.extensions.emplace_back(
          ext.substr(s, nl == std::string_view::npos ? std::string_view::npos : nl - s));
      if (nl == std::string_view::npos) break;
      s = nl + 1;
    }
  }
  t.file_refs = read_array<uint64_t>(sections[4]);
  if (sections.size() == 6)
    for (uint32_t id : read_array<uint32_t>(sections[5])) t.excluded.insert(id);
  t.generation = 1;
  t.finalized = true;
  // The header's node count is a second check on the section: a node array cut short, or damaged
  // in its length, does not match it.
  if (header->nodes != t.nodes.size() || !tree_is_consistent(t)) return std::unexpected(broken());
  return std::pair{std::move(*header), std::move(t)};
}

std::expected<std::pair<std::string, uint64_t>, std::string> save_index(
    const std::string& index_folder, const Tree& tree, const IndexHeader& header) {
  return write_index_file(index_folder, header.root, encode_index_file(tree, header));
}

// Takes bytes already encoded, so encoding and writing can be done apart. Empty bytes are the
// encoder's sign of failure and are reported as a file too large. Returns the path and the size
// found on disk after the write.
std::expected<std::pair<std::string, uint64_t>, std::string> write_index_file(
    const std::string& index_folder, std::string_view root, const std::string& file) {
  if (file.empty()) return std::unexpected(os::os_error(EFBIG).text);
  if (auto made = os::create_directories(index_folder); !made)
    return std::unexpected(made.error().text);
  const std::string path = index_file_path(index_folder, root);
  auto w = atomic_write(path, file);
  if (!w) return std::unexpected(w.error().text);
  auto f = os::open_read(path);
  if (!f) return std::unexpected(f.error().text);
  return std::pair{path, f->size()};
}

namespace {

std::expected<std::string, std::string> read_whole(const std::string& path) {
  auto bytes = os::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().text);
  return std::move(*bytes);
}

}  // namespace

std::expected<std::pair<IndexHeader, Tree>, std::string> load_saved_index(
    const std::string& index_folder, std::string_view root) {
  auto bytes = read_whole(index_file_path(index_folder, root));
  if (!bytes) return std::unexpected(bytes.error());
  auto file = decode_index_file(*bytes);
  if (!file) return file;
  // The file is named by a hash of the root; one that names another root is not this root's
  // file (a hash collision, or a file copied in under another name) and would open as that
  // other root. The header holds the root as text, so the two are compared as text.
  if (index_root_key(file->first.root) != index_root_key(lossy_utf8(root)))
    return std::unexpected(broken());
  return file;
}

// Stores the reclaimable size and marks the header honest without unpacking the tree. The new
// header may differ in length, for example by 3 characters when null becomes 1048576, so the file
// is rebuilt and replaced whole, with the bytes from the body size onward copied as they are.
std::expected<void, std::string> rewrite_index_header(const std::string& index_folder,
                                                      std::string_view root, uint64_t reclaimable) {
  const std::string path = index_file_path(index_folder, root);
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  size_t at = 0;
  auto h = decode_index_header(*bytes, &at);
  if (!h) return std::unexpected(h.error());
  h->reclaimable = reclaimable;
  h->honest = true;
  const std::string head = index_header_text(*h);
  std::string out;
  out.reserve(bytes->size() + head.size());
  out.append(kMagic, 4);
  put_u32(out, kVersion);
  put_u32(out, kNodeSize);
  put_u32(out, static_cast<uint32_t>(head.size()));
  out.append(head);
  out.append(std::string_view(*bytes).substr(at));
  auto w = atomic_write(path, out);
  if (!w) return std::unexpected(w.error().text);
  return {};
}

// Reads just the fixed part and the header of each file, which keeps listing cheap for large
// trees. Files that cannot be read or parsed are skipped. A listed file may still fail to load,
// since its body is not looked at here.
std::vector<IndexHeader> list_saved_indexes(const std::string& index_folder) {
  std::vector<IndexHeader> out;
  auto names = os::list_names(index_folder);
  if (!names) {
    // No folder yet is no saved scan; any other failure hides every saved scan.
    if (names.error().code != ENOENT)
      log_line("index", "saved indexes not listed: " + names.error().text);
    return out;
  }
  for (const auto& e : *names) {
    const std::string& nm = e.name;
    // A name must have something before the extension, so ".kvqi" alone is passed over.
    if (!e.regular || nm.size() <= 5 || nm.compare(nm.size() - 5, 5, ".kvqi") != 0) continue;
    auto f = os::open_read(index_folder + "/" + nm);
    if (!f) continue;
    char prefix[16];
    auto got = f->read_at(0, prefix, 16);
    if (!got || *got != 16) continue;
    const uint32_t n = get_u32(prefix + 12);
    // Checked before the buffer is made, so a damaged length cannot request more memory than the
    // file has bytes. The subtraction cannot wrap, as 16 bytes were just read.
    if (n > f->size() - 16) continue;
    std::string head(16 + n, '\0');
    std::memcpy(head.data(), prefix, 16);
    auto rest = f->read_at(16, head.data() + 16, n);
    if (!rest || *rest != n) continue;
    auto h = decode_index_header(head, nullptr);
    if (!h) continue;
    // The size from the directory listing replaces the stored one, which was written into the
    // header before the file had its final size.
    h->file_bytes = e.size;
    out.push_back(std::move(*h));
  }
  // Newest first; scans with the same time keep the order of the listing.
  std::stable_sort(out.begin(), out.end(), [](const IndexHeader& a, const IndexHeader& b) {
    return a.scanned_at > b.scanned_at;
  });
  return out;
}

}  // namespace kv
