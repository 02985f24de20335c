/*
 * Finds the device behind a mounted path and reads NTFS volume facts directly from it.
 * ntfs_source_of picks the mount entry and turns away network mounts, other drivers and sources
 * that cannot be relied on. RawVolume then reads whole aligned blocks into an AlignedBuffer, and
 * ntfs_volume_data parses the boot sector and the first MFT record from them. The span returned by
 * a read points into the caller's buffer and is valid only until that buffer grows, is read into
 * again or is destroyed.
 */
#include "core/os/ntfs_volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/os/ntfs_format.h"

namespace kv::os {
namespace {

constexpr size_t kBufferAlign = 4096;

// Matches the whole name: in "rw,user_id=0,group_id=0", "user_id" gives "0" and "id" gives
// nothing. A missing option and an empty value both return an empty string.
std::string option_value(std::string_view opts, std::string_view name) {
  size_t pos = 0;
  while (pos <= opts.size()) {
    const size_t comma = opts.find(',', pos);
    const std::string_view item =
        opts.substr(pos, comma == std::string_view::npos ? opts.npos : comma - pos);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name)
      return std::string(item.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return {};
}

bool is_plain_fuse(std::string_view fstype) {
  return fstype == "fuse" || fstype.starts_with("fuse.");
}

uint64_t round_down(uint64_t v, uint64_t a) { return v / a * a; }

bool pow2(uint64_t v) { return v != 0 && std::has_single_bit(v); }

}  // namespace

bool is_ntfs_capable_mount(const MountEntry& m) {
  return m.fstype == "ntfs" || m.fstype == "ntfs3" || m.fstype == "fuseblk" || m.fstype == "fuse" ||
         m.fstype == "fuse.ntfs-3g" || m.fstype == "fuse.ntfs";
}

std::expected<NtfsSource, NtfsSourceFault> ntfs_source_in(const std::vector<MountEntry>& mounts,
                                                          const std::string& path) {
  auto m = mount_of(mounts, path);
  if (!m) return std::unexpected(NtfsSourceFault::NotMounted);
  if (is_network_fstype(m->fstype)) return std::unexpected(NtfsSourceFault::Network);
  if (!is_ntfs_capable_mount(*m)) return std::unexpected(NtfsSourceFault::NotNtfsDriver);
  // The source is opened as a path later, so a label such as "none" is refused.
  if (m->source.empty() || m->source[0] != '/') return std::unexpected(NtfsSourceFault::Untrusted);
  // Anyone may mount a FUSE file system naming any file as its source.
  if (is_plain_fuse(m->fstype) && option_value(m->super_options, "user_id") != "0")
    return std::unexpected(NtfsSourceFault::Untrusted);
  return NtfsSource{m->source, m->mount_point, m->root.empty() ? "/" : m->root};
}

std::expected<NtfsSource, NtfsSourceFault> ntfs_source_of(const std::string& path) {
  return ntfs_source_in(read_mounts(), path);
}

// Writes back changes that the file system still holds in memory, which a read of the device
// underneath could miss. Failures are ignored.
void flush_mount(const std::string& mount_point) {
  const UniqueFd fd(::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::syncfs(fd.get());
}

// Grows but does not shrink. Growing replaces the memory with a zeroed block, so old contents are
// lost and earlier spans dangle.
void AlignedBuffer::reserve(size_t bytes) {
  bytes = std::max(bytes, kBufferAlign);
  if (bytes <= size_) return;
  raw_ = std::make_unique<uint8_t[]>(bytes + kBufferAlign);
  const auto addr = reinterpret_cast<uintptr_t>(raw_.get());
  // With an address 16 bytes past a boundary, 4080 bytes are skipped; the extra 4096 allocated
  // make room for that. The outer remainder turns a skip of 4096 into 0 for an address that is
  // already aligned.
  data_ = raw_.get() + ((kBufferAlign - addr % kBufferAlign) % kBufferAlign);
  size_ = bytes;
  std::memset(data_, 0, size_);
}

std::expected<RawVolume, OsError> RawVolume::open(const std::string& device, bool uncached) {
  const int base = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  RawVolume v;
  v.fd_.reset(::open(device.c_str(), base | (uncached ? O_DIRECT : 0)));
  // EINVAL is how a file system refuses O_DIRECT, so the open is repeated through the page cache.
  if (!v.fd_.valid() && uncached && errno == EINVAL) v.fd_.reset(::open(device.c_str(), base));
  if (!v.fd_.valid()) return std::unexpected(last_error());
  const int fd = v.fd_.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // A FIFO or character device named as a source would block or feed endless bytes.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return std::unexpected(os_error(ENODEV));
  uint64_t align = 512;
  if (S_ISBLK(st.st_mode)) {
    int sz = 0;
    if (::ioctl(fd, BLKSSZGET, &sz) == 0 && sz > 0) align = std::max<uint64_t>(align, sz);
  }
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN))
    align = std::max<uint64_t>({align, sx.stx_dio_offset_align, sx.stx_dio_mem_align});
  // Capped at the alignment that AlignedBuffer gives its memory.
  v.align_ = std::min<uint64_t>(align, kBufferAlign);
  return v;
}

OsError unexpected_end_of_file() { return OsError{ENODATA, "unexpected end of file"}; }

// Widens the request to aligned blocks. Offset 1000 and length 100 with an alignment of 512 read
// bytes 512-1536, and the returned span starts 488 bytes into the buffer.
std::expected<std::span<uint8_t>, OsError> RawVolume::read(uint64_t offset, size_t length,
                                                           AlignedBuffer& buffer) {
  const uint64_t start = round_down(offset, align_);
  const uint64_t end = round_down(offset + length + align_ - 1, align_);
  const size_t n = static_cast<size_t>(end - start);
  buffer.reserve(n);
  const size_t need = static_cast<size_t>(offset - start) + length;
  size_t got = 0;
  // Stops once the requested bytes are in, so a source that ends inside the last block is still
  // readable; an end before that is an error.
  while (got < need) {
    const ssize_t r = retry_eintr([&] {
      return ::pread(fd_.get(), buffer.data() + got, n - got, static_cast<off_t>(start + got));
    });
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) return std::unexpected(unexpected_end_of_file());
    got += static_cast<size_t>(r);
  }
  return std::span<uint8_t>(buffer.data() + (offset - start), length);
}

std::expected<std::vector<uint8_t>, OsError> RawVolume::read_copy(uint64_t offset, size_t length) {
  AlignedBuffer b;
  auto r = read(offset, length, b);
  if (!r) return std::unexpected(r.error());
  return std::vector<uint8_t>(r->begin(), r->end());
}

// Checks the sizes before they are used for offsets and buffer lengths, so a damaged boot sector
// cannot ask for a huge read.
bool plausible_geometry(const NtfsVolumeData& d) {
  if (!pow2(d.bytes_per_sector) || d.bytes_per_sector < 512 || d.bytes_per_sector > 4096)
    return false;
  if (!pow2(d.bytes_per_cluster) || d.bytes_per_cluster < d.bytes_per_sector ||
      d.bytes_per_cluster > (uint64_t{2} << 20))
    return false;
  if (!pow2(d.bytes_per_record) || d.bytes_per_record < 512 || d.bytes_per_record > 65536)
    return false;
  return d.total_clusters > 0 && d.mft_start_lcn < d.total_clusters;
}

// Only an unreadable or unrecognized boot sector is an error. With implausible geometry or a bad
// first record, the facts found so far are returned and mft_valid_length keeps its initial value.
std::expected<NtfsVolumeData, VolumeDataError> ntfs_volume_data(RawVolume& v) {
  auto boot = v.read_copy(0, 512);
  if (!boot) return std::unexpected(VolumeDataError{VolumeDataFault::Read, boot.error()});
  auto b = ntfs::parse_boot_sector(*boot);
  if (!b) return std::unexpected(VolumeDataError{VolumeDataFault::NotNtfs, {}});
  NtfsVolumeData d;
  d.serial = b->serial;
  d.sectors = b->total_sectors;
  d.bytes_per_sector = b->bytes_per_sector;
  d.bytes_per_cluster = b->bytes_per_cluster;
  d.bytes_per_record = b->bytes_per_record;
  d.mft_start_lcn = b->mft_start_lcn;
  if (b->bytes_per_cluster)
    d.total_clusters = b->total_sectors * b->bytes_per_sector / b->bytes_per_cluster;
  if (!plausible_geometry(d)) return d;
  auto rec = v.read_copy(d.mft_start_lcn * d.bytes_per_cluster, d.bytes_per_record);
  // NTFS replaces the last two bytes of each sector in a record with a check value, so the real
  // bytes must be put back before the attributes are parsed.
  if (!rec || ntfs::apply_fixups(*rec, d.bytes_per_sector) != ntfs::FixupResult::Ok) return d;
  ntfs::for_each_attribute(*rec, [&](const ntfs::Attribute& a) {
    // The first record describes the MFT itself, and its unnamed data attribute holds the MFT's
    // length. Only the piece that starts at cluster 0 carries the sizes.
    if (a.type == ntfs::kAttrData && a.name.empty() && a.non_resident && a.start_vcn == 0)
      d.mft_valid_length = a.initialized;
  });
  return d;
}

std::optional<uint64_t> mft_size_of_drive(const std::string& path) {
  auto src = ntfs_source_of(path);
  if (!src) return std::nullopt;
  auto v = RawVolume::open(src->device, false);
  if (!v) return std::nullopt;
  auto d = ntfs_volume_data(*v);
  if (!d) return std::nullopt;
  return d->mft_valid_length;
}

}  // namespace kv::os
