/*
 * Rewrites length-prefixed H.264 units with start codes. One walker decides which units are kept,
 * and both public functions run it, so the size computed first matches the bytes written
 * afterwards. The writer checks capacity once on that basis and copies without further checks.
 */
#include "platform/mf/AnnexB.h"

#include <cstring>

namespace {

// Walks the units the way both decoders must; calls emit(unit, length, first) for each kept one.
template <class F>
void ForEachUnit(const uint8_t* data, uint32_t size, uint32_t nalLengthSize, F&& emit) {
  if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4) return;
  uint64_t pos = 0;
  bool first = true;
  // A trailing prefix without a payload byte ends the walk. The sums are 64-bit, so a 4-byte
  // length such as 0xFFFFFFFF cannot wrap past the check below.
  while (pos + nalLengthSize < size) {
    uint64_t len = 0;
    for (uint32_t i = 0; i < nalLengthSize; ++i) len = (len << 8) | data[pos + i];
    const uint64_t start = pos + nalLengthSize;
    if (start + len > size) break;
    // An empty unit carries nothing to decode; SEI units are dropped.
    if (len > 0 && (data[start] & 0x1F) != 6) {
      emit(data + start, uint32_t(len), first);
      first = false;
    }
    pos = start + len;
  }
}

}  // namespace

uint32_t AnnexBConvertedSize(const uint8_t* data, uint32_t size, uint32_t nalLengthSize) {
  if (!data) return 0;
  if (nalLengthSize == 0) return size;
  uint64_t total = 0;
  // Kept units of 10 and 5 bytes count (4 + 10) + (3 + 5) = 22.
  ForEachUnit(data, size, nalLengthSize, [&](const uint8_t*, uint32_t len, bool first) { total += (first ? 4 : 3) + uint64_t(len); });
  return total > UINT32_MAX ? UINT32_MAX : uint32_t(total);
}

uint32_t ConvertToAnnexB(const uint8_t* data, uint32_t size, uint32_t nalLengthSize, uint8_t* out,
                         uint32_t capacity) {
  if (!data || !out) return 0;
  const uint32_t need = AnnexBConvertedSize(data, size, nalLengthSize);
  if (need > capacity) return 0;
  if (nalLengthSize == 0) {
    std::memcpy(out, data, size);
    return size;
  }
  uint32_t w = 0;
  static const uint8_t kStart[4] = {0, 0, 0, 1};
  ForEachUnit(data, size, nalLengthSize, [&](const uint8_t* unit, uint32_t len, bool first) {
    const uint32_t code = first ? 4 : 3;
    std::memcpy(out + w, kStart + (4 - code), code);
    std::memcpy(out + w + code, unit, len);
    w += code + len;
  });
  return w;
}
