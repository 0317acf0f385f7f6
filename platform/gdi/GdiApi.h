// The GDI calls the engine uses for bitmaps: display and memory device contexts, DIB sections in our
// own memory, selecting them into a memory context, and deleting them.
//
// Handles are opaque numbers, as in the window layer (whose HDC and HGDIOBJ types these are); they are
// looked up on every call, so a stale or foreign handle fails instead of being dereferenced.
// DeleteObject is the window layer's: the GDI layer installs itself as its hook for bitmaps.
#pragma once
#include <cstdint>

#include "platform/win32/Win32Types.h"
#include "platform/window/WindowTypes.h"

using HBITMAP = TQelGdiObjectHandle*;

#define DIB_RGB_COLORS 0u
#define DIB_PAL_COLORS 1u

#define OBJ_BITMAP 7u

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
};

struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  DWORD dsBitfields[3];
  HANDLE dshSection;
  DWORD dsOffset;
};

// ---- device contexts
// Only the "DISPLAY" driver exists: a 32-bit display context that needs no screen (it works headless).
HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR pszPort, const void* pdm);
// A memory context compatible with hdc (null: with the display). It starts with a 1 x 1 monochrome
// stock bitmap selected, as on Windows.
HDC CreateCompatibleDC(HDC hdc);
// Deletes a context made by CreateDCW or CreateCompatibleDC; the bitmap selected into it is released
// from it (not deleted).
BOOL DeleteDC(HDC hdc);
// 32 for the display and memory contexts.
#define BITSPIXEL 12
#define PLANES 14
#define HORZRES 8
#define VERTRES 10
int GetDeviceCaps(HDC hdc, int index);

// ---- DIB sections
// The bits are zero-filled, owned by the section, each row padded to a multiple of 4 bytes; a negative
// biHeight gives top-down rows. Bit counts 1, 4, 8, 16, 24 and 32 (BI_RGB; BI_BITFIELDS for 16 and 32).
// Fails (null, GetLastError set) for a bad header, hSection not null, or an image of 2 GiB or more.
HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, void** ppvBits, HANDLE hSection,
                         DWORD offset);
// Selecting a bitmap into a memory context returns the bitmap it replaced; null when the handle or
// context is not valid, or the bitmap is already selected into another context.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
HGDIOBJ GetCurrentObject(HDC hdc, UINT type);
// sizeof(BITMAP) or sizeof(DIBSECTION) bytes; returns the bytes written, 0 on failure.
int GetObjectW(HGDIOBJ h, int c, void* pv);
// Nothing is batched here; kept for callers that flush before touching the bits.
BOOL GdiFlush();

// ---- for tests
enum class TGdiFailPoint : uint32_t { CreateDC, CreateCompatibleDC, CreateDIBSection };
// The next count calls of that function fail as if out of memory.
void GdiFailNextCalls(TGdiFailPoint point, uint32_t count);
// Contexts and bitmaps currently alive (stock objects not counted).
uint32_t GdiLiveObjectCount();
