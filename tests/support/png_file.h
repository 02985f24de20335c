// Writes small 8-bit grey PNG files for tests, so that fixtures need no outside tool.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// Turns a callback that gives the grey value at x, y into the bytes of a whole PNG in memory, with
// all rows in one compressed chunk, which write_file can then put on disk.
inline std::string grey_png(uint32_t w, uint32_t h,
                            const std::function<uint8_t(uint32_t x, uint32_t y)>& px) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    // The length counts the data alone, while the checksum below covers the type and the data.
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out,
         static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    // Each row starts with filter byte 0, meaning unfiltered, so a 3 by 2 image gives 8 raw bytes.
    raw.push_back(0);
    for (uint32_t x = 0; x < w; ++x) raw.push_back(static_cast<char>(px(x, y)));
  }
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  // compress has set len to the size it used, so the spare room is cut off.
  z.resize(len);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace kvtest
