#include "core/index/categories.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

namespace {

struct ExtCat {
  std::string_view ext;
  uint8_t cat;
};

// Sorted by text so a lookup is a binary search over fixed texts, with no allocation.
constexpr ExtCat kExtRaw[] = {
    // video
    {"3gp", 1},
    {"avi", 1},
    {"flv", 1},
    {"m4v", 1},
    {"mkv", 1},
    {"mov", 1},
    {"mp4", 1},
    {"mpg", 1},
    {"ogv", 1},
    {"vob", 1},
    {"wmv", 1},
    {"y4m", 1},
    {"h264", 1},
    {"hevc", 1},
    {"m2ts", 1},
    {"mpeg", 1},
    {"webm", 1},
    // image
    {"ai", 2},
    {"arw", 2},
    {"bmp", 2},
    {"cr2", 2},
    {"dds", 2},
    {"dng", 2},
    {"eps", 2},
    {"exr", 2},
    {"gif", 2},
    {"hdr", 2},
    {"ico", 2},
    {"jpg", 2},
    {"jxl", 2},
    {"kra", 2},
    {"ktx", 2},
    {"nef", 2},
    {"png", 2},
    {"psb", 2},
    {"psd", 2},
    {"svg", 2},
    {"tga", 2},
    {"tif", 2},
    {"xcf", 2},
    {"avif", 2},
    {"heic", 2},
    {"heif", 2},
    {"jpeg", 2},
    {"ktx2", 2},
    {"tiff", 2},
    {"webp", 2},
    // audio
    {"aac", 3},
    {"aif", 3},
    {"bnk", 3},
    {"m4a", 3},
    {"mid", 3},
    {"mp3", 3},
    {"oga", 3},
    {"ogg", 3},
    {"wav", 3},
    {"wem", 3},
    {"wma", 3},
    {"aiff", 3},
    {"bank", 3},
    {"flac", 3},
    {"midi", 3},
    {"opus", 3},
    // document
    {"md", 4},
    {"csv", 4},
    {"doc", 4},
    {"key", 4},
    {"log", 4},
    {"odp", 4},
    {"ods", 4},
    {"odt", 4},
    {"pdf", 4},
    {"ppt", 4},
    {"rtf", 4},
    {"tex", 4},
    {"tsv", 4},
    {"txt", 4},
    {"xls", 4},
    {"docx", 4},
    {"epub", 4},
    {"mobi", 4},
    {"pptx", 4},
    {"xlsm", 4},
    {"xlsx", 4},
    {"pages", 4},
    {"numbers", 4},
    // archive
    {"7z", 5},
    {"gz", 5},
    {"xz", 5},
    {"aab", 5},
    {"apk", 5},
    {"bz2", 5},
    {"cab", 5},
    {"dmg", 5},
    {"esd", 5},
    {"img", 5},
    {"iso", 5},
    {"jar", 5},
    {"lz4", 5},
    {"msi", 5},
    {"npz", 5},
    {"pak", 5},
    {"rar", 5},
    {"tar", 5},
    {"tgz", 5},
    {"vhd", 5},
    {"whl", 5},
    {"wim", 5},
    {"zip", 5},
    {"zst", 5},
    {"appx", 5},
    {"lzma", 5},
    {"msix", 5},
    {"vhdx", 5},
    {"vmdk", 5},
    {"crate", 5},
    {"nupkg", 5},
    {"qcow2", 5},
    {"unitypackage", 5},
    // Linux packages and virtual-machine disks, which are archives and disc images as much as
    // .msi and .vhd are
    {"deb", 5},
    {"rpm", 5},
    {"run", 5},
    {"raw", 5},
    {"vdi", 5},
    {"qcow", 5},
    {"snap", 5},
    {"flatpak", 5},
    {"appimage", 5},
    {"flatpakref", 5},
    // program
    {"a", 6},
    {"o", 6},
    {"pt", 6},
    {"so", 6},
    {"bin", 6},
    {"com", 6},
    {"dll", 6},
    {"efi", 6},
    {"exe", 6},
    {"exp", 6},
    {"ilk", 6},
    {"lib", 6},
    {"msp", 6},
    {"obj", 6},
    {"ocx", 6},
    {"pdb", 6},
    {"pth", 6},
    {"pyd", 6},
    {"scr", 6},
    {"ckpt", 6},
    {"ggml", 6},
    {"gguf", 6},
    {"node", 6},
    {"onnx", 6},
    {"rlib", 6},
    {"wasm", 6},
    {"dylib", 6},
    {"rmeta", 6},
    {"safetensors", 6},
    // code
    {"c", 7},
    {"h", 7},
    {"m", 7},
    {"cc", 7},
    {"cs", 7},
    {"gd", 7},
    {"go", 7},
    {"hh", 7},
    {"js", 7},
    {"kt", 7},
    {"mk", 7},
    {"mm", 7},
    {"py", 7},
    {"rb", 7},
    {"rs", 7},
    {"sh", 7},
    {"ts", 7},
    {"bat", 7},
    {"cfg", 7},
    {"cjs", 7},
    {"cmd", 7},
    {"cpp", 7},
    {"css", 7},
    {"cts", 7},
    {"cxx", 7},
    {"hpp", 7},
    {"htm", 7},
    {"ini", 7},
    {"jsx", 7},
    {"kts", 7},
    {"lua", 7},
    {"mat", 7},
    {"mjs", 7},
    {"mts", 7},
    {"php", 7},
    {"ps1", 7},
    {"pyi", 7},
    {"sln", 7},
    {"sql", 7},
    {"tsx", 7},
    {"uss", 7},
    {"vue", 7},
    {"xml", 7},
    {"yml", 7},
    {"zig", 7},
    {"anim", 7},
    {"bash", 7},
    {"conf", 7},
    {"dart", 7},
    {"glsl", 7},
    {"hlsl", 7},
    {"html", 7},
    {"java", 7},
    {"json", 7},
    {"less", 7},
    {"lock", 7},
    {"meta", 7},
    {"psm1", 7},
    {"sass", 7},
    {"scss", 7},
    {"toml", 7},
    {"tres", 7},
    {"tscn", 7},
    {"uxml", 7},
    {"yaml", 7},
    {"cginc", 7},
    {"cmake", 7},
    {"ipynb", 7},
    {"json5", 7},
    {"jsonc", 7},
    {"props", 7},
    {"proto", 7},
    {"swift", 7},
    {"unity", 7},
    {"asmdef", 7},
    {"csproj", 7},
    {"gradle", 7},
    {"prefab", 7},
    {"shader", 7},
    {"svelte", 7},
    {"compute", 7},
    {"graphql", 7},
    {"targets", 7},
    {"gitignore", 7},
    {"controller", 7},
    {"editorconfig", 7},
    {"gitattributes", 7},
    // developer cache
    {"pyc", 8},
    {"pyo", 8},
    {"tmp", 8},
    {"temp", 8},
    {"tlog", 8},
    {"cache", 8},
    {"incremental", 8},
    {"lastbuildstate", 8},
    // system
    {"blf", 9},
    {"cat", 9},
    {"dmp", 9},
    {"etl", 9},
    {"mui", 9},
    {"sys", 9},
    {"evtx", 9},
    {"mdmp", 9},
    {"regtrans-ms", 9},
};
static_assert(std::size(kExtRaw) == 262);

constexpr auto kExtTable = [] {
  std::array<ExtCat, std::size(kExtRaw)> t{};
  std::copy(std::begin(kExtRaw), std::end(kExtRaw), t.begin());
  std::sort(t.begin(), t.end(), [](const ExtCat& a, const ExtCat& b) { return a.ext < b.ext; });
  return t;
}();

constexpr std::array<std::string_view, 16> kCacheFolders = {
    ".tox",        ".next",        ".nuxt",         ".venv",        ".vite",       ".turbo",
    ".gradle",     ".angular",     "__pycache__",   ".mypy_cache",  ".ruff_cache", ".pnpm-store",
    ".svelte-kit", "node_modules", ".pytest_cache", ".parcel-cache"};

constexpr size_t kMaxExtIds = 4096;

// An extension as a fixed 16-byte value, so the table needs no allocated keys.
struct ExtKey {
  std::array<char, 16> c{};
  bool operator==(const ExtKey&) const = default;
  uint64_t hash() const {
    uint64_t a, b;
    std::memcpy(&a, c.data(), 8);
    std::memcpy(&b, c.data() + 8, 8);
    return (a * 0x9E3779B97F4A7C15ull ^ b) * 0xC2B2AE3D27D4EB4Full;
  }
};

// Every worker of a walk looks extensions up here, so a lookup takes no lock: an open-addressed
// table with room for twice the ids, whose slots are written once, under `mutex`, after the key
// of the id they publish. Only an extension seen for the first time takes the lock. A
// reader/writer lock here made readers wait behind each new extension's writer, and a walk
// meets thousands.
class ExtTable {
 public:
  std::optional<ExtensionEntry> find(const ExtKey& key) const {
    for (size_t i = key.hash() >> (64 - kBits);; i = (i + 1) & (kSlots - 1)) {
      const uint32_t word = slots_[i].load(std::memory_order_acquire);
      if (word == 0) return std::nullopt;
      const ExtensionEntry e = unpack(word);
      if (keys_[e.id] == key) return e;
    }
  }
  // Under `mutex`, for a key not in the table; `e` keeps id 0 when every id is given.
  void add(const ExtKey& key, std::string_view ext, ExtensionEntry& e) {
    if (list.size() >= kMaxExtIds) return;
    e.id = static_cast<uint16_t>(list.size());
    list.emplace_back(ext);
    keys_[e.id] = key;
    size_t i = key.hash() >> (64 - kBits);
    while (slots_[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & (kSlots - 1);
    slots_[i].store(pack(e), std::memory_order_release);
    if (list.size() >= kMaxExtIds) full.store(true, std::memory_order_release);
  }

  std::mutex mutex;
  std::vector<std::string> list{std::string()};
  std::atomic<bool> full{false};  // every id is given

 private:
  static constexpr size_t kBits = 13;
  static constexpr size_t kSlots = size_t{1} << kBits;
  static_assert(kSlots >= 2 * kMaxExtIds);
  // Ids start at 1, so 0 is an empty slot.
  static uint32_t pack(ExtensionEntry e) { return uint32_t{e.category} << 16 | e.id; }
  static ExtensionEntry unpack(uint32_t w) {
    return ExtensionEntry{static_cast<uint16_t>(w & 0xFFFF), static_cast<uint8_t>(w >> 16)};
  }
  std::array<std::atomic<uint32_t>, kSlots> slots_{};
  std::array<ExtKey, kMaxExtIds> keys_;  // by id
};

ExtTable& ext_table() {
  static ExtTable* t = new ExtTable();  // lives until exit; detached scan threads may still ask
  return *t;
}

}  // namespace

std::string_view category_key(uint8_t code) {
  static constexpr std::array<std::string_view, 10> keys = {
      "cat.other",   "cat.video",   "cat.image", "cat.audio",    "cat.document",
      "cat.archive", "cat.program", "cat.code",  "cat.devcache", "cat.system"};
  return code <= 9 ? keys[code] : keys[0];
}

uint8_t category_of_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 14) return 0;
  auto it = std::lower_bound(kExtTable.begin(), kExtTable.end(), ext,
                             [](const ExtCat& e, std::string_view v) { return e.ext < v; });
  return (it != kExtTable.end() && it->ext == ext) ? it->cat : 0;
}

bool is_build_cache_folder_name(std::string_view lower_name) {
  return std::find(kCacheFolders.begin(), kCacheFolders.end(), lower_name) != kCacheFolders.end();
}

bool is_build_cache_folder(std::string_view n, const std::vector<std::string>& sib) {
  if (is_build_cache_folder_name(n)) return true;
  auto has = [&](std::string_view s) { return std::find(sib.begin(), sib.end(), s) != sib.end(); };
  if (n == "obj" || n == "temp" || n == "logs" || n == "library")
    return has("assets") && has("projectsettings");
  if (n == "target") return has("cargo.toml");
  if (n == ".godot") return has("project.godot");
  return false;
}

std::optional<std::string> file_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // The leading dot of a hidden file starts its name, not an extension (.bash_history).
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 15) return std::nullopt;
  std::string out(ext);
  for (char& ch : out) {
    auto u = static_cast<unsigned char>(ch);
    if (u >= 0x80) return std::nullopt;
    if (u >= 'A' && u <= 'Z') ch = static_cast<char>(u - 'A' + 'a');
  }
  return out;
}

ExtensionEntry extension_id(std::string_view ext) {
  ExtKey key;
  std::memcpy(key.c.data(), ext.data(), std::min<size_t>(ext.size(), 15));
  ExtTable& t = ext_table();
  if (auto found = t.find(key)) return *found;
  ExtensionEntry e;
  e.category = category_of_extension(ext);
  // Once every id is given, an extension is answered by its category alone and kept nowhere:
  // names with random text after a dot would otherwise grow the table without end.
  if (t.full.load(std::memory_order_acquire)) return e;
  std::lock_guard lk(t.mutex);
  if (auto found = t.find(key)) return *found;
  t.add(key, ext, e);
  return e;
}

std::vector<std::string> extension_list_copy() {
  ExtTable& t = ext_table();
  std::lock_guard lk(t.mutex);
  return t.list;
}

uint16_t file_kind(std::string_view name, bool under_dev_cache, bool system_attr) {
  uint16_t ext_id = 0;
  uint8_t cat = 0;
  if (auto ext = file_extension(name)) {
    ExtensionEntry e = extension_id(*ext);
    ext_id = e.id;
    cat = e.category;
  } else if (name.size() > 1 && name[0] == '.' && name.find('.', 1) == std::string_view::npos) {
    // Hidden files named like a known type (.gitignore, .editorconfig) keep that category.
    std::string rest(name.substr(1));
    for (char& ch : rest)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    cat = category_of_extension(rest);
  }
  if (under_dev_cache)
    cat = kCatDevCache;
  else if (cat == 0 && system_attr)
    cat = kCatSystem;
  return static_cast<uint16_t>(cat << 12 | ext_id);
}

}  // namespace kv
