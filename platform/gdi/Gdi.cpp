// Device contexts and DIB sections kept in tables of our own, keyed by opaque handle numbers.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/gdi/GdiApi.h"
#include "platform/win32/Win32Api.h"
#include "platform/window/WindowApi.h"

namespace {

// Far from the numbers the window layer hands out for its windows, DCs and brushes.
constexpr uintptr_t kFirstDC = 0x40000010u;
// Bitmap numbers count up from here, so the stock bitmap's number just below is never handed out.
constexpr uintptr_t kFirstBitmap = 0x50000010u;
// Has no entry in the bitmaps table: lookups miss it, and each function that accepts it tests for
// the number itself.
constexpr uintptr_t kStockBitmap = 0x5000000Cu;
// Also keeps the row size and image size within the 32-bit fields that report them.
constexpr uint64_t kMaxImageBytes = 0x7FFFFFFFu;

enum class TDCKind { Display, Memory };

// selectedBitmap and the bitmap's selectedInto are two halves of one link and must change together
// under the lock. A display context holds 0, as nothing can be selected into it.
struct TDC {
  TDCKind kind;
  uintptr_t selectedBitmap = kStockBitmap;
};

// Owns its pixel buffer, which came from aligned_alloc and so goes back through free. selectedInto
// is the number of the context holding the bitmap, or 0 when none does.
struct TBitmap {
  BITMAPINFOHEADER header{};
  DWORD bitfields[3] = {0, 0, 0};
  uint32_t stride = 0;
  uint8_t* bits = nullptr;
  uintptr_t selectedInto = 0;
  ~TBitmap() { std::free(bits); }
};

// The lock guards the tables and both counters. The failure counts, indexed by TGdiFailPoint, are
// atomic and are used without it.
struct TState {
  std::mutex lock;
  std::map<uintptr_t, TDC> dcs;
  std::map<uintptr_t, std::unique_ptr<TBitmap>> bitmaps;
  uintptr_t nextDC = kFirstDC;
  uintptr_t nextBitmap = kFirstBitmap;
  std::atomic<uint32_t> failures[3] = {0, 0, 0};
};

TState& S() {
  static TState* s = new TState();  // lives for the process: handles may be released during exit
  return *s;
}

// Uses up one planned failure if there is one. A failed exchange reloads v, so threads racing for
// the last one cannot take the count below zero: with a count of 2, exactly two calls fail.
bool ShouldFail(TGdiFailPoint point) {
  std::atomic<uint32_t>& n = S().failures[static_cast<uint32_t>(point)];
  uint32_t v = n.load();
  while (v > 0) {
    if (n.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

uintptr_t Id(const void* h) { return reinterpret_cast<uintptr_t>(h); }
HDC ToDC(uintptr_t id) { return reinterpret_cast<HDC>(id); }
HGDIOBJ ToObj(uintptr_t id) { return reinterpret_cast<HGDIOBJ>(id); }

BOOL DeleteBitmapHook(HGDIOBJ h);

// Every function that creates a context or bitmap calls this before it gives out a handle, so
// DeleteObject can reach the bitmap table by the time there is something to delete.
void InstallDeleteHook() {
  static std::once_flag once;
  std::call_once(once, [] { QelSetGdiObjectDeleteHook(&DeleteBitmapHook); });
}

BOOL DeleteBitmapHook(HGDIOBJ h) {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  const uintptr_t id = Id(h);
  // Deleting the stock bitmap succeeds and changes nothing, so it stays usable by all contexts.
  if (id == kStockBitmap) return TRUE;
  auto it = s.bitmaps.find(id);
  if (it == s.bitmaps.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Windows refuses to delete a bitmap that is still selected into a context.
  if (it->second->selectedInto != 0) return FALSE;
  // Destroys the TBitmap and frees its pixels; the pointer CreateDIBSection gave out is dead from
  // here on.
  s.bitmaps.erase(it);
  return TRUE;
}

bool ValidBitCount(WORD bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

}  // namespace

HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR, LPCWSTR, const void*) {
  static const std::u16string kDisplay = u"DISPLAY";
  if (!pwszDriver || std::u16string(pwszDriver) != kDisplay) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Comes after the argument check, so a call that is invalid anyway does not use up a planned
  // failure.
  if (ShouldFail(TGdiFailPoint::CreateDC)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  InstallDeleteHook();
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  const uintptr_t id = s.nextDC;
  s.nextDC += 4;
  s.dcs[id] = TDC{TDCKind::Display, 0};
  return ToDC(id);
}

// hdc is only checked for being known; nothing is taken from it. The lock is dropped after that
// check and taken again to add the new context.
HDC CreateCompatibleDC(HDC hdc) {
  TState& s = S();
  {
    std::lock_guard<std::mutex> l(s.lock);
    if (hdc && !s.dcs.count(Id(hdc))) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  if (ShouldFail(TGdiFailPoint::CreateCompatibleDC)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  InstallDeleteHook();
  std::lock_guard<std::mutex> l(s.lock);
  const uintptr_t id = s.nextDC;
  s.nextDC += 4;
  s.dcs[id] = TDC{TDCKind::Memory, kStockBitmap};
  return ToDC(id);
}

BOOL DeleteDC(HDC hdc) {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  auto it = s.dcs.find(Id(hdc));
  if (it == s.dcs.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Finds nothing for the stock bitmap or for a display context's 0. For a real bitmap, clearing
  // the link is what lets DeleteObject accept it afterwards.
  auto bm = s.bitmaps.find(it->second.selectedBitmap);
  if (bm != s.bitmaps.end()) bm->second->selectedInto = 0;
  s.dcs.erase(it);
  return TRUE;
}

// The answers are fixed and the same for both kinds of context. An unknown context and an unknown
// index both give 0.
int GetDeviceCaps(HDC hdc, int index) {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  if (!s.dcs.count(Id(hdc))) return 0;
  switch (index) {
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case HORZRES: return 1920;
    case VERTRES: return 1080;
    default: return 0;
  }
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection, DWORD) {
  // Cleared first, so every failing return leaves the caller with null rather than an old pointer.
  if (ppvBits) *ppvBits = nullptr;
  TState& s = S();
  {
    std::lock_guard<std::mutex> l(s.lock);
    if (hdc && !s.dcs.count(Id(hdc))) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  if (!pbmi || hSection || (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const BITMAPINFOHEADER& h = pbmi->bmiHeader;
  const bool bitfields = h.biCompression == BI_BITFIELDS && (h.biBitCount == 16 || h.biBitCount == 32);
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 || h.biPlanes != 1 ||
      !ValidBitCount(h.biBitCount) || (h.biCompression != BI_RGB && !bitfields)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int64_t rows = h.biHeight < 0 ? -int64_t(h.biHeight) : int64_t(h.biHeight);
  // Rounds the bits of a row up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31)
  // / 32 = 3 words, 12 bytes. In 64 bits neither this nor the product below can overflow, so the
  // limit is tested on the true size.
  const uint64_t stride = (uint64_t(h.biBitCount) * uint64_t(h.biWidth) + 31) / 32 * 4;
  const uint64_t size = stride * uint64_t(rows);
  if (size > kMaxImageBytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (ShouldFail(TGdiFailPoint::CreateDIBSection)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto bm = std::make_unique<TBitmap>();
  // 64-byte alignment lets the vector converters take their aligned paths on whole rows.
  const size_t allocSize = (size + 63) / 64 * 64;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding above: 100
  // bytes become 128.
  bm->bits = static_cast<uint8_t*>(std::aligned_alloc(64, allocSize));
  if (!bm->bits) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memset(bm->bits, 0, allocSize);
  bm->header = h;
  // Only the plain header is kept, even if the caller passed a longer one, so its size field has
  // to say so.
  bm->header.biSize = sizeof(BITMAPINFOHEADER);
  bm->header.biSizeImage = DWORD(size);
  bm->stride = uint32_t(stride);
  if (bitfields) {
    // The three colour masks are read from directly behind the header, whose length is the
    // caller's biSize.
    const DWORD* masks = reinterpret_cast<const DWORD*>(reinterpret_cast<const uint8_t*>(pbmi) + h.biSize);
    std::memcpy(bm->bitfields, masks, sizeof(bm->bitfields));
  }
  InstallDeleteHook();
  std::lock_guard<std::mutex> l(s.lock);
  const uintptr_t id = s.nextBitmap;
  s.nextBitmap += 4;
  // Must come before the move, which leaves bm empty.
  if (ppvBits) *ppvBits = bm->bits;
  s.bitmaps[id] = std::move(bm);
  return reinterpret_cast<HBITMAP>(id);
}

// Moves the link from the old bitmap to the new one. All checks come before the first change, so a
// failed call leaves the selection as it was. The returned handle, stock bitmap included, can be
// passed back later to restore it.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  auto dc = s.dcs.find(Id(hdc));
  if (dc == s.dcs.end() || dc->second.kind != TDCKind::Memory) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const uintptr_t id = Id(h);
  TBitmap* bm = nullptr;
  if (id != kStockBitmap) {
    auto it = s.bitmaps.find(id);
    if (it == s.bitmaps.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    bm = it->second.get();
    // Selecting a bitmap again into the context that already holds it is allowed.
    if (bm->selectedInto != 0 && bm->selectedInto != dc->first) return nullptr;
  }
  const uintptr_t previous = dc->second.selectedBitmap;
  auto old = s.bitmaps.find(previous);
  // The old link is cleared before the new one is set. When both are the same bitmap, the reverse
  // order would leave it marked as free while still selected.
  if (old != s.bitmaps.end()) old->second->selectedInto = 0;
  dc->second.selectedBitmap = id;
  if (bm) bm->selectedInto = dc->first;
  return ToObj(previous);
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  auto dc = s.dcs.find(Id(hdc));
  if (dc == s.dcs.end() || type != OBJ_BITMAP || dc->second.kind != TDCKind::Memory) return nullptr;
  return ToObj(dc->second.selectedBitmap);
}

// The handle is checked before the buffer, so an unknown one fails even with a null pv.
int GetObjectW(HGDIOBJ h, int c, void* pv) {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  BITMAP b{};
  DIBSECTION ds{};
  const uintptr_t id = Id(h);
  if (id == kStockBitmap) {
    // One row of one pixel at 1 bit, padded to 2 bytes, with no pixel memory to point to.
    b = BITMAP{0, 1, 1, 2, 1, 1, nullptr};
  } else {
    auto it = s.bitmaps.find(id);
    if (it == s.bitmaps.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    const TBitmap& bm = *it->second;
    b.bmType = 0;
    b.bmWidth = bm.header.biWidth;
    // The height is reported positive here; dsBmih below keeps the sign, which tells top-down rows
    // from bottom-up.
    b.bmHeight = bm.header.biHeight < 0 ? -bm.header.biHeight : bm.header.biHeight;
    b.bmWidthBytes = LONG(bm.stride);
    b.bmPlanes = 1;
    b.bmBitsPixel = bm.header.biBitCount;
    b.bmBits = bm.bits;
    ds.dsBmih = bm.header;
    std::memcpy(ds.dsBitfields, bm.bitfields, sizeof(ds.dsBitfields));
  }
  ds.dsBm = b;
  if (!pv) return int(sizeof(BITMAP));
  // The larger structure needs both room for it and a real section. A smaller buffer, or the stock
  // bitmap, gets the plain BITMAP.
  if (c >= int(sizeof(DIBSECTION)) && id != kStockBitmap) {
    std::memcpy(pv, &ds, sizeof(ds));
    return int(sizeof(DIBSECTION));
  }
  if (c >= int(sizeof(BITMAP))) {
    std::memcpy(pv, &b, sizeof(b));
    return int(sizeof(BITMAP));
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

BOOL GdiFlush() { return TRUE; }

// Replaces what is left of an earlier count rather than adding to it; 0 cancels it.
void GdiFailNextCalls(TGdiFailPoint point, uint32_t count) {
  S().failures[static_cast<uint32_t>(point)].store(count);
}

uint32_t GdiLiveObjectCount() {
  TState& s = S();
  std::lock_guard<std::mutex> l(s.lock);
  return uint32_t(s.dcs.size() + s.bitmaps.size());
}
