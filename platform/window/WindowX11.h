// The X11 side of the window layer (internal). Every function expects the display lock to be held;
// no X11 type appears here.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qelx11 {

std::recursive_mutex& DisplayLock();

// Opens the display on first use (after XInitThreads); false without one.
bool Available();
void* NativeDisplay();

// Per-window drawing state (image, shared memory segment, visual).
struct TSurface;

struct TGeometry {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Creates an unmapped window below parentXid (0: the root window). bPopup: no decorations and no
// window-manager placement.
uintptr_t CreateWindow(uintptr_t parentXid, const TGeometry& g, bool bPopup, const std::string& title,
                       TSurface** ppSurface);
// Wraps a window that someone else created; false when the id names no window.
bool AttachWindow(uintptr_t xid, TGeometry& rootGeometry, bool& bViewable, TSurface** ppSurface);
// bOwned false: forgets a wrapped window without destroying it.
void DestroyWindow(uintptr_t xid, TSurface* pSurface, bool bOwned);
// bWait: returns once the server shows the window (up to 2 s).
void MapWindow(uintptr_t xid, bool bWait);
void UnmapWindow(uintptr_t xid);
void MoveResizeWindow(uintptr_t xid, const TGeometry& g);
void ReparentWindow(uintptr_t xid, uintptr_t newParentXid, int32_t x, int32_t y);
void SetTitle(uintptr_t xid, const std::string& utf8);
void RaiseWindow(uintptr_t xid);
uint32_t VisualId(TSurface* pSurface);

// Shows width x height B,G,R,X pixels at (x, y) of the window.
bool PutPixels(uintptr_t xid, TSurface* pSurface, int32_t x, int32_t y, uint32_t width, uint32_t height,
               const uint8_t* pPixels, uint32_t stride);
// Reads the window's pixels from the server as B,G,R,255; false when the window is not viewable.
bool GetPixels(uintptr_t xid, TSurface* pSurface, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

void SetShmAllowed(bool bAllowed);
bool LastPutUsedShm();

struct TEvent {
  enum TKind { kConfigure, kExpose, kClose, kDestroyed };
  TKind kind;
  uintptr_t xid;
  TGeometry geometry;      // Configure: size, and the position in the parent
  int32_t rootX = 0;       // Configure: position on the root window
  int32_t rootY = 0;
};
// Takes every pending event.
void Poll(std::vector<TEvent>& out);

}  // namespace qelx11
