/*
 * Finds where a track's edit list enters its media by walking the MP4 box tree.
 * ReadTrackEditMediaStart hops over the top-level boxes of the file, loads just the moov payload
 * into memory and passes it to TrackEditMediaStartInMoov, which descends through trak and edts to
 * elst. Damaged or absent data ends in 0, the same answer as for a track without edits.
 */
#include "engine/index/Mp4EditList.h"

#include <new>
#include <vector>

#include "platform/win32/Win32Api.h"

namespace {

// A moov larger than this is not read for its edit lists.
constexpr uint64_t kMaxMoovBytes = uint64_t(512) << 20;

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t BE64(const uint8_t* p) { return uint64_t(BE32(p)) << 32 | BE32(p + 4); }
// Packs a four-letter box type the way BE32 reads it from the file, so "moov" becomes 0x6D6F6F76.
// The array of five includes the terminator.
constexpr uint32_t Type(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
         uint32_t(uint8_t(t[3]));
}

// Points into the caller's moov bytes and owns nothing, so it is valid just as long as they are.
struct TChild {
  uint32_t ui32Type = 0;
  const uint8_t* pPayload = nullptr;
  uint64_t ui64Size = 0;
};

// The children of a box payload; stops at the first header that overruns it.
std::vector<TChild> Children(const uint8_t* p, uint64_t size) {
  std::vector<TChild> out;
  uint64_t at = 0;
  while (size - at >= 8) {
    uint64_t boxSize = BE32(p + at);
    uint64_t header = 8;
    // A size of 1 announces a 64-bit size after the type, and 0 means the box runs to the end of
    // its parent.
    if (boxSize == 1) {
      if (size - at < 16) break;
      boxSize = BE64(p + at + 8);
      header = 16;
    } else if (boxSize == 0) {
      boxSize = size - at;
    }
    // Rejecting sizes below the header guarantees that the walk advances; the upper limit keeps at
    // within size, so size - at cannot wrap.
    if (boxSize < header || boxSize > size - at) break;
    out.push_back(TChild{BE32(p + at + 4), p + at + header, boxSize - header});
    at += boxSize;
  }
  return out;
}

// The result points into the vector, which must therefore outlive it; callers keep the vector in a
// named local.
const TChild* Find(const std::vector<TChild>& c, uint32_t type) {
  for (const TChild& b : c)
    if (b.ui32Type == type) return &b;
  return nullptr;
}

uint64_t FirstMediaTime(const TChild& elst) {
  if (elst.ui64Size < 8) return 0;
  const uint8_t* p = elst.pPayload;
  const uint8_t version = p[0];
  const uint32_t count = BE32(p + 4);
  // Version 1 entries hold 8 + 8 + 4 bytes (duration, media time, rate), version 0 entries 4 + 4 +
  // 4.
  const uint64_t entry = version == 1 ? 20 : 12;
  // The payload size bounds the stored count: 32 bytes of version 0 hold at most two entries,
  // whatever the count says.
  for (uint64_t i = 0; i < count && 8 + (i + 1) * entry <= elst.ui64Size; ++i) {
    const uint8_t* e = p + 8 + i * entry;
    // Going through int32_t extends the sign, so a 32-bit 0xFFFFFFFF also compares equal to -1.
    const int64_t media = version == 1 ? int64_t(BE64(e + 8)) : int64_t(int32_t(BE32(e + 4)));
    if (media == -1) continue;  // an empty edit: a pause before the media
    return media < 0 ? 0 : uint64_t(media);
  }
  return 0;
}

}  // namespace

uint64_t TrackEditMediaStartInMoov(const uint8_t* pMoov, uint64_t ui64Size, uint32_t ui32TrackId) {
  for (const TChild& trak : Children(pMoov, ui64Size)) {
    if (trak.ui32Type != Type("trak")) continue;
    const std::vector<TChild> c = Children(trak.pPayload, trak.ui64Size);
    const TChild* tkhd = Find(c, Type("tkhd"));
    if (tkhd == nullptr || tkhd->ui64Size < 24) continue;
    // The track id follows version, flags and two timestamps: 4 + 2 * 4 = 12 bytes in, or 4 + 2 *
    // 8 = 20 with 64-bit times. The size test above covers both.
    const uint32_t id = BE32(tkhd->pPayload + (tkhd->pPayload[0] == 1 ? 20 : 12));
    if (id != ui32TrackId) continue;
    const TChild* edts = Find(c, Type("edts"));
    if (edts == nullptr) return 0;
    const std::vector<TChild> e = Children(edts->pPayload, edts->ui64Size);
    const TChild* elst = Find(e, Type("elst"));
    return elst != nullptr ? FirstMediaTime(*elst) : 0;
  }
  return 0;
}

uint64_t ReadTrackEditMediaStart(const std::u16string& strPath, uint32_t ui32TrackId) {
  HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  uint64_t result = 0;
  LONGLONG fileSize = 0;
  if (GetFileSizeEx(h, &fileSize)) {
    uint64_t pos = 0;
    const uint64_t end = uint64_t(fileSize);
    while (end - pos >= 8) {
      uint8_t header[16];
      DWORD got = 0;
      LONGLONG moved = 0;
      // The read asks for the long header; a small last box may yield fewer than 16 bytes, and 8
      // are enough for the short form.
      if (!SetFilePointerEx(h, LONGLONG(pos), &moved, FILE_BEGIN) || !ReadFile(h, header, 16, &got, nullptr) ||
          got < 8)
        break;
      uint64_t size = BE32(header), headerSize = 8;
      if (size == 1) {
        if (got < 16) break;
        size = BE64(header + 8);
        headerSize = 16;
      } else if (size == 0) {
        size = end - pos;
      }
      if (size < headerSize || size > end - pos) break;
      if (BE32(header + 4) == Type("moov")) {
        const uint64_t payload = size - headerSize;
        // The limit also keeps the payload within the DWORD that ReadFile takes.
        if (payload > kMaxMoovBytes) break;
        std::vector<uint8_t> moov;
        try {
          moov.resize(size_t(payload));
        } catch (const std::bad_alloc&) {
          break;
        }
        if (SetFilePointerEx(h, LONGLONG(pos + headerSize), &moved, FILE_BEGIN) &&
            ReadFile(h, moov.data(), DWORD(payload), &got, nullptr) && got == payload)
          result = TrackEditMediaStartInMoov(moov.data(), payload, ui32TrackId);
        break;
      }
      pos += size;
    }
  }
  CloseHandle(h);
  return result;
}
