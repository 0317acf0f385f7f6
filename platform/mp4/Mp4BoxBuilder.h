// Building boxes in memory: big-endian fields, and boxes whose size is filled in at their end.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace qelmp4 {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

struct TBoxBuilder {
  std::vector<uint8_t> Bytes;
  bool bTooLarge = false;  // a box went past 4 GiB

  void U8(uint8_t v) { Bytes.push_back(v); }
  void U16(uint16_t v) {
    U8(uint8_t(v >> 8));
    U8(uint8_t(v));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(uint8_t(v >> (24 - 8 * i)));
  }
  void U64(uint64_t v) {
    U32(uint32_t(v >> 32));
    U32(uint32_t(v));
  }
  void Append(const uint8_t* p, size_t n) { Bytes.insert(Bytes.end(), p, p + n); }
  void Append(const std::vector<uint8_t>& v) { Bytes.insert(Bytes.end(), v.begin(), v.end()); }
  void Zeros(size_t n) { Bytes.insert(Bytes.end(), n, 0); }

  // Starts a box; End() with the returned mark sets its size.
  size_t Begin(uint32_t type) {
    size_t mark = Bytes.size();
    U32(0);
    U32(type);
    return mark;
  }
  size_t BeginFull(uint32_t type, uint8_t version, uint32_t flags) {
    size_t mark = Begin(type);
    U32(uint32_t(version) << 24 | (flags & 0xFFFFFF));
    return mark;
  }
  void End(size_t mark) {
    uint64_t size = Bytes.size() - mark;
    if (size > UINT32_MAX) {
      bTooLarge = true;
      return;
    }
    for (int i = 0; i < 4; ++i) Bytes[mark + size_t(i)] = uint8_t(size >> (24 - 8 * i));
  }
  void Box(uint32_t type, const std::vector<uint8_t>& payload) {
    size_t mark = Begin(type);
    Append(payload);
    End(mark);
  }
};

// The ftyp of files this library makes.
inline void WriteFtyp(TBoxBuilder& b) {
  size_t m = b.Begin(FourCC("ftyp"));
  b.U32(FourCC("isom"));
  b.U32(0x200);
  for (uint32_t brand : {FourCC("isom"), FourCC("iso2"), FourCC("avc1"), FourCC("mp41")}) b.U32(brand);
  b.End(m);
}

}  // namespace qelmp4
