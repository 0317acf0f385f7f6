/*
 * Loads the files behind movie objects into elements, keeps those elements by object id, and
 * serves audio bytes and animation frames from them. An element's type number decides what its
 * handle is and how it is freed. Animation data passes one size check after loading, and the
 * timing and frame lookups answer zero or null until it has. Failures to load are logged rather
 * than raised, so an element can exist without usable content.
 */
#include "editing/objects/MovieObjectsCache.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "editing/objects/QelMovieObject.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "foundation/pixels/VLBitmap.h"
#include "platform/win32/Win32Api.h"

namespace {

std::u16string PathOf(const char16_t* pMember) {
  return std::u16string(pMember, pMember + QelObjectPathLength(pMember));
}

LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

// A bounded member without terminator names no file.
bool MemberFileExists(const char16_t* pMember) {
  const uint32_t n = QelObjectPathLength(pMember);
  return n > 0 && n < QEL_OBJECT_PATH_UNITS && FileExists(reinterpret_cast<LPCWSTR>(pMember));
}

// Reads a whole file; false leaves Data empty.
void ReadWholeFile(const char* fn, const std::u16string& path, std::vector<uint8_t>& Data) {
  FILE* f = _wfopen(W(path), u"rb");
  if (!f) {
    LogErrorW(u"%S unable to open file '%s'", fn, path.c_str());
    return;
  }
  long size = -1;
  // A failed seek leaves -1 and a failed ftell returns it, so both skip the read and end in the
  // error path.
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::rewind(f);
  bool ok = false;
  if (size >= 0) {
    // Caught here so that a file too large for memory still reaches fclose.
    try {
      Data.resize(size_t(size));
      ok = std::fread(Data.data(), 1, Data.size(), f) == Data.size();
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  std::fclose(f);
  if (!ok) {
    LogError("%s unable to read file", fn);
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<uint8_t>().swap(Data);
  }
}

}  // namespace

// The type selects the way to free the handle, so it must not change while a handle is held.
// Resetting the members makes a second call harmless, as when the destructor follows an explicit
// release.
void TMovieObjectsCacheElement::Release() {
  if (ui32ElementType == 1) {
    delete static_cast<TVLBitmap*>(pHandle);
  } else if (ui32ElementType == 2) {
    HANDLE h = static_cast<HANDLE>(pHandle);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  pHandle = nullptr;
  std::vector<uint8_t>().swap(Data);
  bAnimationChecked = false;
}

bool TMovieObjectsCacheElement::ReadAudioFromPos(uint64_t position, uint8_t* pBuffer, uint32_t count, bool bLoop) {
  static const char* const kFn = "TMovieObjectsCacheElement::ReadAudioFromPos";
  if (ui32ElementType != 2) {
    LogErrorV("%s object is not wav file", kFn);
    return false;
  }
  HANDLE h = File();
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    LogErrorV("%s invalid wav file handle", kFn);
    return false;
  }
  std::lock_guard<std::mutex> lock(ReadLock);
  LONGLONG fileSize = 0;
  const bool bKnownSize = GetFileSizeEx(h, &fileSize) != 0 && fileSize >= 0;
  // A file of just its header has no PCM to wrap over.
  const uint64_t pcmSize = bKnownSize && uint64_t(fileSize) > QEL_OBJECT_WAV_HEADER_SIZE
                               ? uint64_t(fileSize) - QEL_OBJECT_WAV_HEADER_SIZE
                               : 0;
  const bool bWrap = bLoop && pcmSize != 0;
  uint64_t offset = QEL_OBJECT_WAV_HEADER_SIZE + position;
  // With 1000 bytes of PCM, position 2300 becomes offset 46 + 300 = 346.
  if (bWrap && (position >= pcmSize || offset < position)) offset = QEL_OBJECT_WAV_HEADER_SIZE + position % pcmSize;
  // An offset that wrapped past 2^64 would read the header: such a position lies past any file's end.
  const bool bPastEnd = !bWrap && offset < position;
  uint32_t done = 0;
  // With looping, 1000 bytes of PCM, position 900 and count 250, the first pass reads 100 bytes
  // and the second takes 150 from offset 46. A request longer than the PCM goes round as often as
  // needed.
  while (done < count && !bPastEnd) {
    LONGLONG now = 0;
    if (!SetFilePointerEx(h, LONGLONG(offset), &now, FILE_BEGIN)) {
      LogErrorV("%s SetFilePointerEx error %d", kFn, int(GetLastError()));
      return false;
    }
    if (uint64_t(now) != offset) {
      LogErrorV("%s new position is invalid", kFn);
      return false;
    }
    DWORD got = 0;
    if (!ReadFile(h, pBuffer + done, count - done, &got, nullptr)) {
      LogErrorV("%s ReadFile error %d", kFn, int(GetLastError()));
      return false;
    }
    done += got;
    // Without looping there is one read, and a short one is reported as a failure below.
    if (done == count || !bWrap) break;
    // A looping track goes on from the start of its PCM; one that gives nothing there has none.
    if (got == 0 && offset == QEL_OBJECT_WAV_HEADER_SIZE) break;
    offset = QEL_OBJECT_WAV_HEADER_SIZE;
  }
  // On failure the buffer may already hold the first part of the data.
  if (done < count) {
    LogErrorV("%s read only %d bytes but %d required", kFn, int(done), int(count));
    return false;
  }
  return true;
}

// The size must exceed the header, so a bare header gives null too. The pointer leads into Data
// and dies when Data is changed or released.
const TAnimatedImageHeader* TMovieObjectsCacheElement::AnimationHeader() const {
  if (Data.size() <= sizeof(TAnimatedImageHeader)) return nullptr;
  return reinterpret_cast<const TAnimatedImageHeader*>(Data.data());
}

bool TMovieObjectsCacheElement::AnimatedImageCheckConstraints() {
  static const char* const kFn = "TMovieObjectsCacheElement::AnimatedImageCheckConstraints";
  LogInfo("%s", kFn);
  // Cleared first, so the lookups stay closed unless this run succeeds.
  bAnimationChecked = false;
  bool ok = false;
  if (const TAnimatedImageHeader* h = AnimationHeader()) {
    // In 64 bits: a product that wraps in 32 must not pass for the file's length.
    const uint64_t f = h->ui32FrameCount;
    const int64_t w = h->i32FrameWidth, rows = h->i32FrameHeight, s = h->i32FrameStride;
    // The 4 is each frame's display time. Two frames of 5 rows with stride 40 need 2 * (200 + 4) +
    // 16 = 424 bytes.
    ok = f >= 1 && w > 0 && rows > 0 && s >= 4 * w &&
         uint64_t(Data.size()) == f * (uint64_t(rows) * uint64_t(s) + 4) + sizeof(TAnimatedImageHeader);
    if (!ok) {
      LogError("%s invalid data size", kFn);
      std::vector<uint8_t>().swap(Data);
    }
  }
  bAnimationChecked = ok;
  LogInfo("%s exit with %d", kFn, int(ok));
  return ok;
}

// Needs a checked stream and i below the frame count, as neither is tested here. The times follow
// all frames: with two frames of 5 rows and stride 40 they start at byte 416, and frame 1 has its
// time at 420. memcpy is used because an odd stride can leave them unaligned.
uint32_t TMovieObjectsCacheElement::FrameTimeMs(uint32_t i) const {
  const TAnimatedImageHeader& h = *AnimationHeader();
  const uint8_t* times = Data.data() + sizeof(TAnimatedImageHeader) +
                         size_t(h.ui32FrameCount) * size_t(h.i32FrameHeight) * size_t(h.i32FrameStride);
  uint32_t t;
  std::memcpy(&t, times + size_t(i) * 4, 4);
  return t;
}

uint64_t TMovieObjectsCacheElement::GetAnimationDurationMs() const {
  if (!bAnimationChecked) return 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < AnimationHeader()->ui32FrameCount; ++i) total += FrameTimeMs(i);
  return total;
}

// Each frame covers a half-open span. With times 100 and 50, ms 99 gives frame 0, 100 gives frame
// 1, and 150, past the end, gives 0 again. A looping caller has to reduce ms by the duration
// first. A frame with time 0 is never chosen.
uint32_t TMovieObjectsCacheElement::GetAnimationFrameIndex(uint64_t ms) const {
  if (!bAnimationChecked) return 0;
  uint64_t start = 0;
  for (uint32_t i = 0; i < AnimationHeader()->ui32FrameCount; ++i) {
    const uint32_t t = FrameTimeMs(i);
    if (start <= ms && ms < start + t) return i;
    start += t;
  }
  return 0;
}

// The result points into Data, so it must not be used after the element is released or replaced.
const uint8_t* TMovieObjectsCacheElement::GetAnimationFrame(uint32_t k) const {
  if (!bAnimationChecked) return nullptr;
  const TAnimatedImageHeader& h = *AnimationHeader();
  if (k >= h.ui32FrameCount) return nullptr;
  return Data.data() + sizeof(TAnimatedImageHeader) + size_t(k) * size_t(h.i32FrameHeight) * size_t(h.i32FrameStride);
}

std::unique_ptr<TMovieObjectsCacheElement> TMovieObjectsCache::LoadElement(const TQelMovieObject& o) {
  static const char* const kFn = "TMovieObjectsCache::CacheObject";
  LogInfo("%s", kFn);
  auto e = std::make_unique<TMovieObjectsCacheElement>();
  if (o.ObjectType == TQelMovieObjectType_Image) {
    LogInfo("%s Image", kFn);
    e->ui32ElementType = 1;
    // A still image keeps no stream: whatever file it names there is not one.
    if (o.Image.ui32FramesNumber != 0 && MemberFileExists(o.wcContextDependantFileName))
      ReadWholeFile(kFn, PathOf(o.wcContextDependantFileName), e->Data);
    // Once stream bytes were read the still image is not tried, even if the check then fails; the
    // element is left without a bitmap.
    if (o.Image.ui32FramesNumber != 0 && !e->Data.empty()) {
      TAnimatedImageHeader h{};
      if (e->Data.size() > sizeof(h)) std::memcpy(&h, e->Data.data(), sizeof(h));
      LogInfo("%s animated image, frames %d, width %d, height %d, stride %d", kFn, int(h.ui32FrameCount),
              int(h.i32FrameWidth), int(h.i32FrameHeight), int(h.i32FrameStride));
      e->AnimatedImageCheckConstraints();
    } else if (MemberFileExists(o.Image.wcFinalFileName)) {
      LogInfo("%s static image", kFn);
      // Handed to the element before loading, so it is owned from then on and remains as a 1 x 1
      // bitmap if the file cannot be opened.
      auto* bitmap = new TVLBitmap(1, 1, 32);
      e->pHandle = bitmap;
      if (FILE* f = _wfopen(reinterpret_cast<LPCWSTR>(o.Image.wcFinalFileName), u"rb")) {
        bitmap->LoadFromFile(f);
        std::fclose(f);
      }
    } else {
      LogInfo("%s problem image", kFn);
      // With no file to load, a uniformly filled bitmap takes the image's place, so Bitmap() is
      // not null.
      auto* bitmap = new TVLBitmap(100, 100, 32);
      e->pHandle = bitmap;
      if (bitmap->pBits && bitmap->pHeader) std::memset(bitmap->pBits, 0xBB, bitmap->pHeader->biSizeImage);
    }
  } else if (o.ObjectType == TQelMovieObjectType_AudioTrack) {
    LogInfo("%s Audio", kFn);
    e->ui32ElementType = 2;
    const uint32_t n = QelObjectPathLength(o.AudioTrack.wcFinalFileName);
    HANDLE h = INVALID_HANDLE_VALUE;
    // An unterminated path never reaches CreateFileW; the error code is set by hand so that the
    // log below has a fitting one. Sharing for reading lets another cache open the same track.
    if (n < QEL_OBJECT_PATH_UNITS)
      h = CreateFileW(reinterpret_cast<LPCWSTR>(o.AudioTrack.wcFinalFileName), GENERIC_READ, FILE_SHARE_READ, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    else
      SetLastError(ERROR_INVALID_NAME);
    if (h == INVALID_HANDLE_VALUE) LogError("%s CreateFile wav error %d", kFn, int(GetLastError()));
    // Stored even when opening failed: reading and releasing both test for INVALID_HANDLE_VALUE.
    e->pHandle = h;
  }
  LogInfo("%s exit", kFn);
  return e;
}

// A new id gets an empty slot first, so the swap hands back null; a known id hands back its old
// element.
std::unique_ptr<TMovieObjectsCacheElement> TMovieObjectsCache::Store(uint32_t id,
                                                                     std::unique_ptr<TMovieObjectsCacheElement> p) {
  std::unique_ptr<TMovieObjectsCacheElement>& slot = Elements[id];
  slot.swap(p);
  return p;
}

// The new element is fully loaded before the old one leaves the map; the returned old element is
// destroyed at the end of this statement.
void TMovieObjectsCache::CacheObject(const TQelMovieObject& o) { Store(o.ui32ObjectId, LoadElement(o)); }

void TMovieObjectsCache::Refresh(const TQelMovieObject& o) {
  static const char* const kFn = "TMovieObjectsCache::Refresh";
  if (Contains(o.ui32ObjectId))
    LogInfo("%s the object %d id %d is in the cache: remove and cache it again", kFn, int(o.ObjectType),
            int(o.ui32ObjectId));
  else
    LogInfo("%s the object %d id %d is in NOT the cache -> cache it", kFn, int(o.ObjectType), int(o.ui32ObjectId));
  CacheObject(o);
}

// Only presence counts: an element whose files failed to load is not tried again here, while
// Refresh always reloads.
void TMovieObjectsCache::CheckObject(const TQelMovieObject& o) {
  if (Contains(o.ui32ObjectId)) return;
  LogInfo("%s the object %d id %d is not in the cache -> cache it", "TMovieObjectsCache::CheckObject",
          int(o.ObjectType), int(o.ui32ObjectId));
  CacheObject(o);
}

void TMovieObjectsCache::Clear() { Elements.clear(); }

// The cache keeps ownership, so the pointer is good only until that id is stored again or the
// cache is cleared.
TMovieObjectsCacheElement* TMovieObjectsCache::Find(uint32_t id) const {
  auto it = Elements.find(id);
  return it == Elements.end() ? nullptr : it->second.get();
}
