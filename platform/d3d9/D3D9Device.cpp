// The Direct3D 9Ex objects over the CPU rasteriser: the factory, the device, textures, surfaces and
// pixel shaders, with reference counts and the test hooks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "platform/d3d9/D3D9Internal.h"
#include "foundation/log/LogClient.h"
#include "platform/window/WindowApi.h"

namespace {

// Counts every TCounted object alive across all devices, including ones the host never asked for
// by name, such as a device's back buffer.
std::atomic<long> gLiveObjects{0};
// Read by MakeCaps. A device copies its caps in Init, so a change here shows in the factory's
// answers and in devices made later, not in devices that already exist.
std::atomic<bool> gDynamicTextures{true};
// One-shot results: the reset or device creation that reads them also swaps D3D_OK back in, so one
// stored failure spoils one call.
std::atomic<HRESULT> gFailNextReset{D3D_OK};
std::atomic<HRESULT> gFailNextCreate{D3D_OK};
// Countdown for CreateTexture, shared by all devices; a negative value means no fault is armed.
// See QelD3D9FailCreateTexture for how it is set.
std::atomic<long> gTexturesBeforeFault{-1};
std::atomic<HRESULT> gTextureFault{D3D_OK};

// Surfaces alive now, so that a host's read of a stale pointer is refused, not followed.
std::mutex gSurfacesMutex;
std::unordered_set<const void*> gSurfaces;

// Reported in the caps and enforced by MakeImage. It also keeps the 32-bit pitch sum far from
// overflow: 8192 pixels of 4 bytes are 32768 bytes a row.
constexpr UINT kMaxSize = 8192;
constexpr UINT kStages = 8;
constexpr UINT kSamplers = 16;
// Counted in registers of four floats each, not in single floats.
constexpr UINT kPixelConstants = 32;
// This and the next constant size the state arrays and are the bounds checked before a caller's
// state number is used as an index.
constexpr UINT kRenderStates = 256;
constexpr UINT kSamplerStates = 14;

template <class I>
class TCounted : public I {
 public:
  TCounted() { gLiveObjects.fetch_add(1); }
  ~TCounted() override { gLiveObjects.fetch_sub(1); }
  ULONG AddRef() override { return ++lRefs; }
  ULONG Release() override {
    // The result of the atomic decrement is kept in a local, so exactly one thread sees 0 and
    // deletes. Reading lRefs again afterwards could touch an object that another thread has
    // already destroyed.
    const ULONG n = --lRefs;
    if (n == 0) delete this;
    return n;
  }

 private:
  // Starts at 1: that reference belongs to whoever created the object, so a creating method hands
  // the pointer out without a further AddRef.
  std::atomic<ULONG> lRefs{1};
};

// Drops one reference and forgets the pointer. Null is accepted, which lets the destructor and the
// state reset call it on slots that were never filled.
template <class T>
void ReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Builds the caps from the limits this file enforces. The factory calls it on each query, while a
// device calls it once and keeps the copy.
D3DCAPS9 MakeCaps() {
  D3DCAPS9 caps{};
  caps.DeviceType = D3DDEVTYPE_HAL;
  caps.AdapterOrdinal = 0;
  caps.Caps2 = gDynamicTextures.load() ? D3DCAPS2_DYNAMICTEXTURES : 0;
  caps.PresentationIntervals = D3DPRESENT_INTERVAL_IMMEDIATE | D3DPRESENT_INTERVAL_ONE;
  caps.DevCaps = D3DDEVCAPS_HWTRANSFORMANDLIGHT;
  caps.MaxTextureWidth = kMaxSize;
  caps.MaxTextureHeight = kMaxSize;
  caps.MaxSimultaneousTextures = kStages;
  caps.VertexShaderVersion = 0xFFFE0200u;
  caps.PixelShaderVersion = QEL_D3D9_PS_2_0;
  return caps;
}

// Width x height of a storable format within the caps; the pixels start at 0.
HRESULT MakeImage(UINT w, UINT h, D3DFORMAT format, std::shared_ptr<TD3D9Image>& out) {
  // A format that cannot be stored has 0 bytes per pixel, and the next check refuses it together
  // with empty and oversized images.
  const UINT bpp = D3D9BytesPerPixel(format);
  if (w == 0 || h == 0 || w > kMaxSize || h > kMaxSize || bpp == 0) return D3DERR_INVALIDCALL;
  try {
    auto img = std::make_shared<TD3D9Image>();
    img->uWidth = w;
    img->uHeight = h;
    img->Format = format;
    img->uBytesPerPixel = bpp;
    // Rounds each row up to a multiple of 64 bytes. With w = 100 and 4 bytes a pixel, 400 + 63 =
    // 463, and clearing the low six bits gives 448. Code that walks rows must step by uPitch, not
    // by width times pixel size.
    img->uPitch = (w * bpp + 63u) & ~63u;  // rows padded like a driver's
    img->Bits.assign(size_t(img->uPitch) * h, 0);
    out = std::move(img);
    return D3D_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// A rectangle inside width x height with a positive area; null stands for the whole.
bool ResolveRect(const RECT* r, UINT w, UINT h, RECT& out) {
  if (!r) {
    out = RECT{0, 0, LONG(w), LONG(h)};
    return true;
  }
  // Left and top must be strictly less than right and bottom, so an empty or inverted rectangle
  // fails. The far edges are compared as 64-bit values because LONG is signed and UINT is not. The
  // right and bottom edges are exclusive and may equal the width and height.
  if (r->left < 0 || r->top < 0 || r->left >= r->right || r->top >= r->bottom || int64_t(r->right) > int64_t(w) ||
      int64_t(r->bottom) > int64_t(h))
    return false;
  out = *r;
  return true;
}

// Gives the caller a pointer straight into the image's pixels, with no copy. The lock flag lives
// on the image, so a texture and the surfaces taken from its level share one lock, and a second
// lock fails until the first is undone. The flag is set after all checks have passed, so a refused
// call leaves the image unlocked.
HRESULT LockImage(TD3D9Image& img, bool bLockable, D3DLOCKED_RECT* pLocked, const RECT* pRect) {
  RECT r;
  if (!pLocked || !bLockable || img.bLocked || !ResolveRect(pRect, img.uWidth, img.uHeight, r))
    return D3DERR_INVALIDCALL;
  img.bLocked = true;
  pLocked->Pitch = int32_t(img.uPitch);
  // The pointer addresses the rectangle's top left pixel, but the pitch stays that of the whole
  // image. For left = 10 and top = 2 at 4 bytes a pixel it is 40 bytes into row 2.
  pLocked->pBits = img.Row(UINT(r.top)) + size_t(r.left) * img.uBytesPerPixel;
  return D3D_OK;
}

// Ends the single lock on the image; an unlock without a lock is an error and changes nothing.
HRESULT UnlockImage(TD3D9Image& img) {
  if (!img.bLocked) return D3DERR_INVALIDCALL;
  img.bLocked = false;
  return D3D_OK;
}

// ---- resources
class TSurface final : public TCounted<IDirect3DSurface9> {
 public:
  // Registers the object under its IDirect3DSurface9 address, the same pointer the host holds.
  // QelD3D9ReadSurface looks it up by that value, so the cast here, in the destructor and in the
  // reader must name the same base.
  TSurface() {
    std::lock_guard lock(gSurfacesMutex);
    gSurfaces.insert(static_cast<IDirect3DSurface9*>(this));
  }
  // The entry goes before the members are destroyed, since they are torn down after this body. A
  // reader that holds gSurfacesMutex and has found the entry can therefore still copy Core and
  // Image.
  ~TSurface() override {
    std::lock_guard lock(gSurfacesMutex);
    gSurfaces.erase(static_cast<IDirect3DSurface9*>(this));
  }
  // Shared with the device that made the surface. It holds the mutex and fault state, so the
  // surface keeps working when the host releases the device first, and Own uses it to tell which
  // device a resource belongs to.
  std::shared_ptr<TD3D9Core> Core;
  // Shared with the texture when the surface came from GetSurfaceLevel; the pixels live until the
  // last holder is gone.
  std::shared_ptr<TD3D9Image> Image;
  DWORD Usage = 0;
  D3DPOOL Pool = D3DPOOL_DEFAULT;
  bool bLockable = false;

  HRESULT GetDesc(D3DSURFACE_DESC* pDesc) override {
    std::lock_guard lock(Core->Mutex);
    if (!pDesc) return D3DERR_INVALIDCALL;
    *pDesc = D3DSURFACE_DESC{Image->Format, D3DRTYPE_SURFACE, Usage, Pool, D3DMULTISAMPLE_NONE, 0,
                             Image->uWidth, Image->uHeight};
    return D3D_OK;
  }
  HRESULT LockRect(D3DLOCKED_RECT* pLocked, const RECT* pRect, DWORD) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    return LockImage(*Image, bLockable, pLocked, pRect);
  }
  // Has no fault check, unlike LockRect, so an image locked before a fault was set can still be
  // unlocked.
  HRESULT UnlockRect() override {
    std::lock_guard lock(Core->Mutex);
    return UnlockImage(*Image);
  }
  bool IsRenderTarget() const { return (Usage & D3DUSAGE_RENDERTARGET) != 0; }
};

// A texture with a single level. It keeps its pixels in a shared image, which the device reads
// when drawing and which GetSurfaceLevel exposes as a surface, so a write through either object is
// seen by both.
class TTexture final : public TCounted<IDirect3DTexture9> {
 public:
  std::shared_ptr<TD3D9Core> Core;
  std::shared_ptr<TD3D9Image> Image;
  DWORD Usage = 0;
  D3DPOOL Pool = D3DPOOL_DEFAULT;
  bool bLockable = false;

  DWORD GetLevelCount() override { return 1; }
  HRESULT GetLevelDesc(UINT Level, D3DSURFACE_DESC* pDesc) override {
    std::lock_guard lock(Core->Mutex);
    if (Level != 0 || !pDesc) return D3DERR_INVALIDCALL;
    *pDesc = D3DSURFACE_DESC{Image->Format, D3DRTYPE_SURFACE, Usage, Pool, D3DMULTISAMPLE_NONE, 0,
                             Image->uWidth, Image->uHeight};
    return D3D_OK;
  }
  // Every call makes a new surface object over the same image, with one reference for the caller.
  // Two surfaces of one texture therefore have different addresses, and code that must detect
  // shared pixels has to compare Image, as StretchRect does. The surface stays usable after the
  // texture is released.
  HRESULT GetSurfaceLevel(UINT Level, IDirect3DSurface9** pp) override {
    std::lock_guard lock(Core->Mutex);
    if (Level != 0 || !pp) return D3DERR_INVALIDCALL;
    auto* s = new (std::nothrow) TSurface;
    if (!s) return E_OUTOFMEMORY;
    s->Core = Core;
    s->Image = Image;
    s->Usage = Usage;
    s->Pool = Pool;
    s->bLockable = bLockable;
    *pp = s;
    return D3D_OK;
  }
  HRESULT LockRect(UINT Level, D3DLOCKED_RECT* pLocked, const RECT* pRect, DWORD) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (Level != 0) return D3DERR_INVALIDCALL;
    return LockImage(*Image, bLockable, pLocked, pRect);
  }
  HRESULT UnlockRect(UINT Level) override {
    std::lock_guard lock(Core->Mutex);
    if (Level != 0) return D3DERR_INVALIDCALL;
    return UnlockImage(*Image);
  }
};

// Holds the program number found by ParseShader, not the token stream. Program is written before
// the pointer is handed out and not changed later, so it is read without a lock on the shader
// itself.
class TPixelShader final : public TCounted<IDirect3DPixelShader9> {
 public:
  DWORD Program = 0;
};

// A stream this device runs: version, our comment (tag, program), end; the program or 0.
DWORD ParseShader(const DWORD* p) {
  if (!p || p[0] != QEL_D3D9_PS_2_0) return 0;
  const DWORD comment = p[1];
  // A comment token has 0xFFFE in its low half and its length in DWORDs above it, so two words of
  // comment give 0x0002FFFE. This is checked before p[2] to p[4] are read, so a stream with
  // another second token is not read further.
  if ((comment & 0xFFFFu) != 0xFFFEu || (comment >> 16) != 2u) return 0;
  if (p[2] != QEL_D3D9_PROGRAM_TAG || p[4] != QEL_D3D9_END_TOKEN) return 0;
  return p[3] == QelD3D9ProgramYuvToRgb || p[3] == QelD3D9ProgramAlpha ? p[3] : 0;
}

// ---- the device
class TDevice final : public TCounted<IDirect3DDevice9Ex> {
 public:
  std::shared_ptr<TD3D9Core> Core = std::make_shared<TD3D9Core>();
  HWND hWindow = nullptr;
  D3DCAPS9 Caps{};

  // The back buffer can hold two device references, one from its creation and one as the bound
  // target. ReleaseAll drops the second and the next line the first. Both cope with null, so a
  // device whose Init failed can be destroyed too.
  ~TDevice() override {
    ReleaseAll();
    ReleaseAndClear(pBackBuffer);
  }

  // Must succeed before the device is handed out, since it creates the back buffer and binds it as
  // the target. The device window in the parameters wins over the focus window, and hWindow has to
  // be set first because MakeBackBuffer reads its client size.
  HRESULT Init(HWND hFocus, D3DPRESENT_PARAMETERS* pp) {
    hWindow = pp->hDeviceWindow ? pp->hDeviceWindow : hFocus;
    Caps = MakeCaps();
    return MakeBackBuffer(pp);
  }

  HRESULT GetDeviceCaps(D3DCAPS9* pCaps) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (!pCaps) return D3DERR_INVALIDCALL;
    *pCaps = Caps;
    return D3D_OK;
  }
  HRESULT TestCooperativeLevel() override {
    std::lock_guard lock(Core->Mutex);
    return Core->FaultResult();
  }
  HRESULT CheckDeviceState(HWND) override {
    std::lock_guard lock(Core->Mutex);
    return Core->FaultResult();
  }

  HRESULT CreateTexture(UINT w, UINT h, UINT Levels, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                        IDirect3DTexture9** pp, HANDLE* pShared) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    // Levels of 0 and 1 both give one level; more are refused, as are shared handles and any usage
    // other than dynamic or render target.
    if (!pp || pShared || Levels > 1 || (Usage & ~(D3DUSAGE_DYNAMIC | D3DUSAGE_RENDERTARGET)) != 0)
      return D3DERR_INVALIDCALL;
    const bool bDynamic = (Usage & D3DUSAGE_DYNAMIC) != 0;
    if (Pool != D3DPOOL_DEFAULT && Pool != D3DPOOL_SYSTEMMEM) return D3DERR_INVALIDCALL;
    if (bDynamic && !(Caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES)) return D3DERR_INVALIDCALL;
    if (Pool == D3DPOOL_SYSTEMMEM && (Usage & D3DUSAGE_RENDERTARGET)) return D3DERR_INVALIDCALL;
    if ((Usage & D3DUSAGE_RENDERTARGET) && bDynamic) return D3DERR_INVALIDCALL;
    // With a countdown of 2 the next two calls that get this far go on and leave 0; the third sees
    // 0 and returns the stored fault, and the counter ends at -1, which disarms it. Calls refused
    // by the checks above are not counted.
    if (gTexturesBeforeFault.load() >= 0 && gTexturesBeforeFault.fetch_sub(1) == 0) return gTextureFault.load();
    // The host may lock system memory and dynamic textures. Other textures in the default pool are
    // filled through UpdateTexture or by being drawn to.
    return MakeResource<TTexture>(w, h, Format, Pool, Usage, Pool == D3DPOOL_SYSTEMMEM || bDynamic, pp);
  }

  HRESULT CreateRenderTarget(UINT w, UINT h, D3DFORMAT Format, D3DMULTISAMPLE_TYPE ms, DWORD, BOOL Lockable,
                             IDirect3DSurface9** pp, HANDLE* pShared) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    // A single-channel L8 image is refused as a render target here. Other formats are left to
    // MakeImage, which rejects those it cannot store.
    if (!pp || pShared || ms != D3DMULTISAMPLE_NONE || Format == D3DFMT_L8) return D3DERR_INVALIDCALL;
    return MakeSurface(w, h, Format, D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET, Lockable != FALSE, pp);
  }

  HRESULT CreateOffscreenPlainSurface(UINT w, UINT h, D3DFORMAT Format, D3DPOOL Pool, IDirect3DSurface9** pp,
                                      HANDLE* pShared) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (!pp || pShared || (Pool != D3DPOOL_DEFAULT && Pool != D3DPOOL_SYSTEMMEM)) return D3DERR_INVALIDCALL;
    return MakeSurface(w, h, Format, Pool, 0, true, pp);
  }

  // Copies a system memory texture into a default pool one. Null, a foreign device's texture or an
  // object of another class comes out of Own as null and fails the check.
  HRESULT UpdateTexture(IDirect3DBaseTexture9* pSrc, IDirect3DBaseTexture9* pDst) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    auto* s = Own(dynamic_cast<TTexture*>(pSrc));
    auto* d = Own(dynamic_cast<TTexture*>(pDst));
    if (!s || !d || s->Pool != D3DPOOL_SYSTEMMEM || d->Pool != D3DPOOL_DEFAULT || s->Image->bLocked ||
        d->Image->bLocked || s->Image->Format != d->Image->Format || s->Image->uWidth != d->Image->uWidth ||
        s->Image->uHeight != d->Image->uHeight)
      return D3DERR_INVALIDCALL;
    // Equal size and format imply equal pitch, so the whole buffer, padding included, can be
    // copied without going row by row.
    d->Image->Bits = s->Image->Bits;
    return D3D_OK;
  }

  // Reads a render target back to system memory, from where the host can lock it. As in
  // UpdateTexture, size and format must match exactly, because the buffers are copied whole.
  HRESULT GetRenderTargetData(IDirect3DSurface9* pRT, IDirect3DSurface9* pDest) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    auto* s = Own(dynamic_cast<TSurface*>(pRT));
    auto* d = Own(dynamic_cast<TSurface*>(pDest));
    if (!s || !d || !s->IsRenderTarget() || d->Pool != D3DPOOL_SYSTEMMEM || d->Image->bLocked ||
        s->Image->Format != d->Image->Format || s->Image->uWidth != d->Image->uWidth ||
        s->Image->uHeight != d->Image->uHeight)
      return D3DERR_INVALIDCALL;
    d->Image->Bits = s->Image->Bits;
    return D3D_OK;
  }

  HRESULT StretchRect(IDirect3DSurface9* pSrc, const RECT* pSrcRect, IDirect3DSurface9* pDst, const RECT* pDstRect,
                      D3DTEXTUREFILTERTYPE Filter) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    auto* s = Own(dynamic_cast<TSurface*>(pSrc));
    auto* d = Own(dynamic_cast<TSurface*>(pDst));
    // Comparing the images as well as the surfaces catches two surface objects taken from the same
    // texture, where source and destination pixels would overlap.
    if (!s || !d || s == d || s->Image == d->Image || s->Pool != D3DPOOL_DEFAULT || d->Pool != D3DPOOL_DEFAULT ||
        s->Image->bLocked || d->Image->bLocked || Filter > D3DTEXF_LINEAR)
      return D3DERR_INVALIDCALL;
    // Only the colour formats convert into each other.
    if ((s->Image->Format == D3DFMT_L8) != (d->Image->Format == D3DFMT_L8)) return D3DERR_INVALIDCALL;
    RECT sr, dr;
    if (!ResolveRect(pSrcRect, s->Image->uWidth, s->Image->uHeight, sr) ||
        !ResolveRect(pDstRect, d->Image->uWidth, d->Image->uHeight, dr))
      return D3DERR_INVALIDCALL;
    D3D9RasterStretch(*s->Image, sr, *d->Image, dr, Filter == D3DTEXF_LINEAR);
    return D3D_OK;
  }

  HRESULT CreatePixelShader(const DWORD* pFunction, IDirect3DPixelShader9** pp) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    // A null stream gives 0 here, so the check below covers both a missing and an unknown program.
    const DWORD program = ParseShader(pFunction);
    if (!pp || program == 0) return D3DERR_INVALIDCALL;
    auto* s = new (std::nothrow) TPixelShader;
    if (!s) return E_OUTOFMEMORY;
    s->Program = program;
    *pp = s;
    return D3D_OK;
  }

  HRESULT GetBackBuffer(UINT iSwapChain, UINT iBackBuffer, D3DBACKBUFFER_TYPE Type,
                        IDirect3DSurface9** pp) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (!pp || iSwapChain != 0 || iBackBuffer != 0 || Type != D3DBACKBUFFER_TYPE_MONO) return D3DERR_INVALIDCALL;
    // The caller gets its own reference and must release it. The device's reference is separate,
    // so that release does not destroy the buffer.
    pBackBuffer->AddRef();
    *pp = pBackBuffer;
    return D3D_OK;
  }

  // Binds a render target made by this device. Null is refused, so index 0 cannot be left empty by
  // this call.
  HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9* pRT) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    auto* s = Own(dynamic_cast<TSurface*>(pRT));
    if (index != 0 || !s || !s->IsRenderTarget()) return D3DERR_INVALIDCALL;
    // Also sets the scissor rectangle to the full target, so a host that wants a smaller one must
    // set it after the target.
    BindTarget(s);
    return D3D_OK;
  }

  HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** pp) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (index != 0 || !pp || !pTarget) return index == 0 && pp ? D3DERR_NOTFOUND : D3DERR_INVALIDCALL;
    pTarget->AddRef();
    *pp = pTarget;
    return D3D_OK;
  }

  HRESULT SetScissorRect(const RECT* pRect) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (!pRect) return D3DERR_INVALIDCALL;
    // Stored as given, without a range check; ClipRect cuts it to the target each time it is used.
    Scissor = *pRect;
    return D3D_OK;
  }

  HRESULT BeginScene() override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (bInScene) return D3DERR_INVALIDCALL;
    bInScene = true;
    return D3D_OK;
  }
  HRESULT EndScene() override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (!bInScene) return D3DERR_INVALIDCALL;
    bInScene = false;
    return D3D_OK;
  }

  // Fills the given rectangles, or the whole target if there are none. Count and pRects must
  // agree: a count without rectangles, or rectangles with a count of 0, is an error. Depth and
  // stencil flags are refused, and their values are ignored.
  HRESULT Clear(DWORD Count, const RECT* pRects, DWORD Flags, D3DCOLOR Color, float, DWORD) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if ((Count != 0) != (pRects != nullptr) || (Flags & ~D3DCLEAR_TARGET) != 0 || !pTarget)
      return D3DERR_INVALIDCALL;
    if (!(Flags & D3DCLEAR_TARGET)) return D3D_OK;
    TD3D9Image& img = *pTarget->Image;
    const RECT clip = ClipRect();
    const RECT whole{0, 0, LONG(img.uWidth), LONG(img.uHeight)};
    // With no rectangles Count is 0, and the maximum makes the loop run once for the whole target.
    for (DWORD i = 0; i < std::max<DWORD>(Count, 1); ++i) {
      const RECT& r = pRects ? pRects[i] : whole;
      // Each rectangle is cut to the clip area, so the scissor test limits clears as well as
      // draws. A span of 0 to 100 with a scissor of 50 to 200 clears 50 to 100; if nothing is
      // left, the rectangle is skipped.
      const RECT c{std::max(r.left, clip.left), std::max(r.top, clip.top), std::min(r.right, clip.right),
                   std::min(r.bottom, clip.bottom)};
      if (c.left < c.right && c.top < c.bottom) D3D9RasterClear(img, c, Color);
    }
    return D3D_OK;
  }

  HRESULT SetRenderState(D3DRENDERSTATETYPE State, DWORD Value) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (State >= kRenderStates) return D3DERR_INVALIDCALL;
    RenderStates[State] = Value;
    return D3D_OK;
  }
  HRESULT GetRenderState(D3DRENDERSTATETYPE State, DWORD* pValue) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (State >= kRenderStates || !pValue) return D3DERR_INVALIDCALL;
    *pValue = RenderStates[State];
    return D3D_OK;
  }
  HRESULT SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (Sampler >= kSamplers || Type >= kSamplerStates) return D3DERR_INVALIDCALL;
    SamplerStates[Sampler][Type] = Value;
    return D3D_OK;
  }
  HRESULT GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (Sampler >= kSamplers || Type >= kSamplerStates || !pValue) return D3DERR_INVALIDCALL;
    *pValue = SamplerStates[Sampler][Type];
    return D3D_OK;
  }
  HRESULT SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    auto* t = Own(dynamic_cast<TTexture*>(pTexture));
    // Null unbinds the stage, so it must be told apart from a pointer that Own refused, which is
    // an error.
    if (Stage >= kStages || (pTexture && !t)) return D3DERR_INVALIDCALL;
    // The new reference is taken before the old one is dropped. When the same texture is set again
    // and the device holds the last reference, the other order would destroy it.
    if (t) t->AddRef();
    ReleaseAndClear(Textures[Stage]);
    Textures[Stage] = t;
    return D3D_OK;
  }
  HRESULT SetFVF(DWORD FVF) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    Fvf = FVF;
    return D3D_OK;
  }
  HRESULT SetVertexShader(IDirect3DVertexShader9* pShader) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    // Only null is accepted: DrawPrimitiveUP takes vertices already in screen space, so there is
    // no vertex stage to run.
    return pShader ? D3DERR_INVALIDCALL : D3D_OK;
  }
  HRESULT SetPixelShader(IDirect3DPixelShader9* pShader) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    auto* s = dynamic_cast<TPixelShader*>(pShader);
    if (pShader && !s) return D3DERR_INVALIDCALL;
    // Same order as in SetTexture, so that setting the bound shader again cannot free it.
    if (s) s->AddRef();
    ReleaseAndClear(PixelShader);
    PixelShader = s;
    return D3D_OK;
  }
  HRESULT SetPixelShaderConstantF(UINT Start, const float* pData, UINT Count) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    // The sum is made in 64 bits because a large Start would wrap in 32: 0xFFFFFFFF + 1 would
    // become 0 and pass the bound.
    if (!pData || uint64_t(Start) + Count > kPixelConstants) return D3DERR_INVALIDCALL;
    std::memcpy(PixelConstants[Start], pData, sizeof(float) * 4 * Count);
    return D3D_OK;
  }

  // Draws one rectangle given as a strip of two triangles. The vertices are unpacked from the
  // caller's memory, put into corner order by ToCorners, and handed to the rasteriser with a
  // snapshot of the device state. Everything is checked before the first pixel is written, so a
  // refused call leaves the target unchanged.
  HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE Type, UINT PrimitiveCount, const void* pData, UINT Stride) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    const bool bDiffuse = Fvf == (D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
    // The stride has to match the vertex format: 16 bytes of position and 8 of texture coordinates
    // make 24, and 4 more for a diffuse colour make 28.
    if (!bInScene || !pTarget || !pData || Type != D3DPT_TRIANGLESTRIP || PrimitiveCount != 2 ||
        (Fvf != (D3DFVF_XYZRHW | D3DFVF_TEX1) && !bDiffuse) || Stride != (bDiffuse ? 28u : 24u))
      return D3DERR_INVALIDCALL;
    TD3D9QuadVertex v[4];
    for (int i = 0; i < 4; ++i) {
      const auto* p = static_cast<const uint8_t*>(pData) + size_t(i) * Stride;
      float f[4];
      // Copied with memcpy because the caller's data need not be aligned for float. Only x and y
      // are used; z and rhw are read and dropped.
      std::memcpy(f, p, sizeof(f));
      v[i].x = f[0];
      v[i].y = f[1];
      D3DCOLOR c = 0xFFFFFFFFu;  // no diffuse colour: white
      if (bDiffuse) std::memcpy(&c, p + 16, 4);
      // The texture coordinates follow the colour when there is one, hence offsets 20 and 24
      // instead of 16 and 20.
      std::memcpy(&v[i].u, p + (bDiffuse ? 20 : 16), 4);
      std::memcpy(&v[i].v, p + (bDiffuse ? 24 : 20), 4);
      // D3DCOLOR packs alpha in the top byte, then red, green and blue. 0x80FF0000 becomes red 1,
      // green 0, blue 0 and alpha 128 / 255, about 0.5.
      v[i].rgba[0] = ((c >> 16) & 0xFF) / 255.0f;
      v[i].rgba[1] = ((c >> 8) & 0xFF) / 255.0f;
      v[i].rgba[2] = (c & 0xFF) / 255.0f;
      v[i].rgba[3] = (c >> 24) / 255.0f;
    }
    TD3D9QuadVertex corners[4];
    if (!ToCorners(v, corners)) return D3DERR_INVALIDCALL;

    TD3D9RasterState st;
    st.bBlend = RenderStates[D3DRS_ALPHABLENDENABLE] != 0;
    st.SrcBlend = RenderStates[D3DRS_SRCBLEND];
    st.DestBlend = RenderStates[D3DRS_DESTBLEND];
    st.BlendOp = RenderStates[D3DRS_BLENDOP];
    st.Clip = ClipRect();
    // 0 stands for no pixel shader. In that case a missing texture at stage 0 is allowed, and the
    // sampler keeps its initial value.
    st.Program = PixelShader ? PixelShader->Program : 0;
    std::memcpy(st.c0, PixelConstants[0], sizeof(st.c0));
    // The YUV program reads stages 0 to 2, one texture each; otherwise stage 0 alone is looked at,
    // and textures bound to higher stages are ignored.
    const int used = st.Program == QelD3D9ProgramYuvToRgb ? 3 : 1;
    for (int s = 0; s < used; ++s) {
      if (!Textures[s]) {
        if (st.Program) return D3DERR_INVALIDCALL;  // a program samples every one of its textures
        continue;
      }
      // The sampler borrows a raw image pointer. It stays valid through the draw because the
      // device holds a reference to the texture and the mutex keeps SetTexture out.
      st.Samplers[s] = TD3D9Sampler{Textures[s]->Image.get(), SamplerStates[s][D3DSAMP_ADDRESSU],
                                    SamplerStates[s][D3DSAMP_ADDRESSV], SamplerStates[s][D3DSAMP_MAGFILTER],
                                    SamplerStates[s][D3DSAMP_MINFILTER]};
    }
    D3D9RasterQuad(*pTarget->Image, st, corners);
    return D3D_OK;
  }

  // Shows the back buffer in the window, whichever render target is bound at the time. Partial,
  // scaled or redirected presents are refused, so the source, destination, window and dirty region
  // must all be null.
  HRESULT PresentEx(const RECT* pSrc, const RECT* pDst, HWND hOverride, const void* pDirty, DWORD) override {
    std::lock_guard lock(Core->Mutex);
    if (HRESULT hr = Core->FaultResult(); FAILED(hr)) return hr;
    if (pSrc || pDst || hOverride || pDirty) return D3DERR_INVALIDCALL;
    const TD3D9Image& img = *pBackBuffer->Image;
    return QelWindowPresent(hWindow, 0, 0, img.uWidth, img.uHeight, img.Bits.data(), img.uPitch)
               ? D3D_OK
               : D3DERR_INVALIDCALL;
  }

  HRESULT Reset(D3DPRESENT_PARAMETERS* pp) override { return ResetEx(pp, nullptr); }
  HRESULT ResetEx(D3DPRESENT_PARAMETERS* pp, D3DDISPLAYMODEEX* pMode) override {
    std::lock_guard lock(Core->Mutex);
    // FaultResult is not used here, since a reset is the way out of the other faults. A removed
    // device is the exception and stays failed.
    if (Core->Fault == TQelD3D9Fault::Removed) return D3DERR_DEVICEREMOVED;
    if (!pp || pMode || !pp->Windowed) return D3DERR_INVALIDCALL;
    // The armed failure is taken after the argument checks, so an invalid call does not use it up.
    if (HRESULT hr = gFailNextReset.exchange(D3D_OK); FAILED(hr)) return hr;
    // The old buffer is set aside, not released, until a new one exists. MakeBackBuffer resets the
    // device state as its last step, so when it fails, putting the pointer back leaves target,
    // textures and states as they were.
    TSurface* old = pBackBuffer;
    pBackBuffer = nullptr;
    if (HRESULT hr = MakeBackBuffer(pp); FAILED(hr)) {
      pBackBuffer = old;
      return hr;
    }
    // Drops the device's own reference. A host that still holds the old buffer keeps it alive, but
    // it is no longer what gets presented.
    ReleaseAndClear(old);
    // Cleared last, so a reset that fails leaves the device in its fault.
    Core->Fault = TQelD3D9Fault::None;
    return D3D_OK;
  }

 private:
  TSurface* pBackBuffer = nullptr;
  TSurface* pTarget = nullptr;
  TTexture* Textures[kStages]{};
  TPixelShader* PixelShader = nullptr;
  DWORD RenderStates[kRenderStates]{};
  DWORD SamplerStates[kSamplers][kSamplerStates]{};
  float PixelConstants[kPixelConstants][4]{};
  DWORD Fvf = 0;
  RECT Scissor{};
  bool bInScene = false;

  template <class T>
  T* Own(T* p) const {
    return p && p->Core == Core ? p : nullptr;
  }

  // Drops the references held for bound objects. The back buffer is not among them, as it must
  // outlast a state reset.
  void ReleaseAll() {
    ReleaseAndClear(pTarget);
    for (auto*& t : Textures) ReleaseAndClear(t);
    ReleaseAndClear(PixelShader);
  }

  // Every state back to Direct3D's defaults; the back buffer becomes the target.
  void DefaultStates() {
    // Runs after the new back buffer is stored, so the reference to the previous target goes here
    // and the new buffer is bound at the end.
    ReleaseAll();
    // Zero is the value for every state not named below, which leaves alpha blending and the
    // scissor test off.
    std::fill(std::begin(RenderStates), std::end(RenderStates), 0u);
    RenderStates[D3DRS_ZENABLE] = 1;
    RenderStates[D3DRS_FILLMODE] = D3DFILL_SOLID;
    RenderStates[D3DRS_ZWRITEENABLE] = 1;
    RenderStates[D3DRS_SRCBLEND] = D3DBLEND_ONE;
    RenderStates[D3DRS_DESTBLEND] = D3DBLEND_ZERO;
    RenderStates[D3DRS_CULLMODE] = D3DCULL_CCW;
    RenderStates[D3DRS_LIGHTING] = 1;
    RenderStates[D3DRS_MULTISAMPLEANTIALIAS] = 1;
    RenderStates[D3DRS_BLENDOP] = D3DBLENDOP_ADD;
    for (auto& s : SamplerStates) {
      std::fill(std::begin(s), std::end(s), 0u);
      s[D3DSAMP_ADDRESSU] = s[D3DSAMP_ADDRESSV] = D3DTADDRESS_WRAP;
      s[D3DSAMP_MAGFILTER] = s[D3DSAMP_MINFILTER] = D3DTEXF_POINT;
    }
    std::memset(PixelConstants, 0, sizeof(PixelConstants));
    Fvf = 0;
    bInScene = false;
    BindTarget(pBackBuffer);
  }

  // Needs a non-null surface. The reference is added before the old one is released, so binding
  // the current target again is harmless.
  void BindTarget(TSurface* s) {
    s->AddRef();
    ReleaseAndClear(pTarget);
    pTarget = s;
    Scissor = RECT{0, 0, LONG(s->Image->uWidth), LONG(s->Image->uHeight)};
  }

  // The area that draws and clears may touch: the target's bounds, cut by the scissor rectangle
  // when that test is on. Needs a bound target.
  RECT ClipRect() const {
    RECT r{0, 0, LONG(pTarget->Image->uWidth), LONG(pTarget->Image->uHeight)};
    if (RenderStates[D3DRS_SCISSORTESTENABLE]) {
      r.left = std::max(r.left, Scissor.left);
      r.top = std::max(r.top, Scissor.top);
      r.right = std::min(r.right, Scissor.right);
      r.bottom = std::min(r.bottom, Scissor.bottom);
      // A scissor outside the target would give a negative width. For a 640 wide target and a
      // scissor from 700 to 800, left is 700 and right 640; right is raised to 700, so the area is
      // empty.
      if (r.right < r.left) r.right = r.left;
      if (r.bottom < r.top) r.bottom = r.top;
    }
    return r;
  }

  HRESULT MakeSurface(UINT w, UINT h, D3DFORMAT Format, D3DPOOL Pool, DWORD Usage, bool bLockable,
                      IDirect3DSurface9** pp) {
    return MakeResource<TSurface>(w, h, Format, Pool, Usage, bLockable, pp);
  }

  // A texture or surface over a new image of the size and format.
  template <typename TResource, typename TInterface>
  HRESULT MakeResource(UINT w, UINT h, D3DFORMAT Format, D3DPOOL Pool, DWORD Usage, bool bLockable,
                       TInterface** pp) {
    std::shared_ptr<TD3D9Image> img;
    // The image comes first; its shared pointer frees it if the resource object cannot be
    // allocated. *pp is written on success only, and the object's first reference passes to the
    // caller.
    if (HRESULT hr = MakeImage(w, h, Format, img); FAILED(hr)) return hr;
    auto* r = new (std::nothrow) TResource;
    if (!r) return E_OUTOFMEMORY;
    r->Core = Core;
    r->Image = std::move(img);
    r->Usage = Usage;
    r->Pool = Pool;
    r->bLockable = bLockable;
    *pp = r;
    return D3D_OK;
  }

  // Creates the back buffer and then puts the device in its default state. Init and ResetEx both
  // use it. The steps that can fail come before pBackBuffer and the states are touched, which
  // ResetEx depends on.
  HRESULT MakeBackBuffer(D3DPRESENT_PARAMETERS* pp) {
    if (!pp->Windowed || pp->BackBufferCount > 1 || pp->MultiSampleType != D3DMULTISAMPLE_NONE)
      return D3DERR_INVALIDCALL;
    if (pp->BackBufferFormat == D3DFMT_UNKNOWN) pp->BackBufferFormat = D3DFMT_X8R8G8B8;
    if (pp->BackBufferFormat != D3DFMT_A8R8G8B8 && pp->BackBufferFormat != D3DFMT_X8R8G8B8)
      return D3DERR_INVALIDCALL;
    RECT client{};
    if (!GetClientRect(hWindow, &client)) return D3DERR_INVALIDCALL;
    UINT w = pp->BackBufferWidth, h = pp->BackBufferHeight;
    // A width or height of 0 means the window's client size. A window with no client area gives 1,
    // because MakeImage refuses an image of size 0.
    if (w == 0) w = UINT(std::max<LONG>(1, client.right - client.left));
    if (h == 0) h = UINT(std::max<LONG>(1, client.bottom - client.top));
    IDirect3DSurface9* s = nullptr;
    if (HRESULT hr = MakeSurface(w, h, pp->BackBufferFormat, D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET, false, &s);
        FAILED(hr))
      return hr;
    // The size really used is written back, so a caller that passed 0 learns it from the same
    // structure.
    pp->BackBufferWidth = w;
    pp->BackBufferHeight = h;
    pp->BackBufferCount = 1;
    // MakeSurface creates a TSurface, so the downcast holds. The creation reference becomes the
    // device's own; DefaultStates then adds a second one for the target binding.
    pBackBuffer = static_cast<TSurface*>(s);
    DefaultStates();
    return D3D_OK;
  }

  // The strip's vertices as the corners of an axis-aligned rectangle with affine attributes.
  static bool ToCorners(const TD3D9QuadVertex v[4], TD3D9QuadVertex out[4]) {
    float xs[2] = {v[0].x, v[0].x}, ys[2] = {v[0].y, v[0].y};
    for (int i = 1; i < 4; ++i) {
      xs[0] = std::min(xs[0], v[i].x), xs[1] = std::max(xs[1], v[i].x);
      ys[0] = std::min(ys[0], v[i].y), ys[1] = std::max(ys[1], v[i].y);
    }
    int slot[4];
    bool seen[4]{};
    for (int i = 0; i < 4; ++i) {
      const bool bRight = v[i].x == xs[1], bBottom = v[i].y == ys[1];
      // Exact comparison is intended: each coordinate must equal one of the two extremes. A NaN
      // equals neither, so it is refused here as well.
      if ((!bRight && v[i].x != xs[0]) || (!bBottom && v[i].y != ys[0])) return false;
      slot[i] = (bBottom ? 2 : 0) + (bRight ? 1 : 0);
      // Two vertices on one corner mean another corner is missing. With zero width or height
      // corners coincide naturally, so that case is let through to the check below.
      if (seen[slot[i]] && xs[0] != xs[1] && ys[0] != ys[1]) return false;
      seen[slot[i]] = true;
      out[slot[i]] = v[i];
    }
    // An empty rectangle is a valid draw that covers nothing. The opposite corners 0 and 3 are put
    // on the same point, and the checks that need an area are skipped.
    if (xs[0] == xs[1] || ys[0] == ys[1]) {  // no area: nothing to draw
      out[0].x = out[3].x = xs[0];
      out[0].y = out[3].y = ys[0];
      return true;
    }
    // Two triangles that tile the rectangle: the first and last vertex are opposite corners.
    if ((slot[0] ^ slot[3]) != 3 || (slot[1] ^ slot[2]) != 3) return false;
    auto affine = [&](float tl, float tr, float bl, float br) {
      // An attribute is affine when the sums over both diagonals agree, within a tolerance that
      // grows with the values. For u of 0, 1, 0, 1 both sums are 1. For an alpha of 1, 1, 1, 0
      // they are 1 and 2, and the draw is refused.
      return std::fabs((tl + br) - (tr + bl)) <= 1e-4f * (1.0f + std::fabs(tl) + std::fabs(br));
    };
    if (!affine(out[0].u, out[1].u, out[2].u, out[3].u) || !affine(out[0].v, out[1].v, out[2].v, out[3].v))
      return false;
    for (int k = 0; k < 4; ++k)
      if (!affine(out[0].rgba[k], out[1].rgba[k], out[2].rgba[k], out[3].rgba[k])) return false;
    return true;
  }
};

// ---- the factory object
class TDirect3D final : public TCounted<IDirect3D9Ex> {
 public:
  UINT GetAdapterCount() override { return 1; }
  HRESULT GetAdapterIdentifier(UINT Adapter, DWORD, D3DADAPTER_IDENTIFIER9* p) override {
    if (Adapter != 0 || !p) return D3DERR_INVALIDCALL;
    *p = D3DADAPTER_IDENTIFIER9{};
    std::strcpy(p->Driver, "qel-cpu");
    std::strcpy(p->Description, "Qel CPU Direct3D 9Ex device");
    std::strcpy(p->DeviceName, "\\\\.\\DISPLAY1");
    p->DriverVersion = (LONGLONG(9) << 32) | 1;
    return D3D_OK;
  }
  HRESULT GetAdapterDisplayMode(UINT Adapter, D3DDISPLAYMODE* p) override {
    if (Adapter != 0 || !p) return D3DERR_INVALIDCALL;
    *p = D3DDISPLAYMODE{1920, 1080, 60, D3DFMT_X8R8G8B8};
    return D3D_OK;
  }
  HRESULT GetDeviceCaps(UINT Adapter, D3DDEVTYPE Type, D3DCAPS9* p) override {
    if (Adapter != 0 || !p) return D3DERR_INVALIDCALL;
    if (Type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    *p = MakeCaps();
    return D3D_OK;
  }
  HRESULT CreateDeviceEx(UINT Adapter, D3DDEVTYPE Type, HWND hFocus, DWORD, D3DPRESENT_PARAMETERS* pp,
                         D3DDISPLAYMODEEX* pMode, IDirect3DDevice9Ex** ppDevice) override {
    if (!ppDevice) return D3DERR_INVALIDCALL;
    *ppDevice = nullptr;
    // At least one window is needed, because Init takes the back buffer's default size and the
    // present target from it.
    if (Adapter != 0 || !pp || pMode || (!hFocus && !pp->hDeviceWindow)) return D3DERR_INVALIDCALL;
    if (Type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    if (HRESULT hr = gFailNextCreate.exchange(D3D_OK); FAILED(hr)) return hr;
    auto* d = new (std::nothrow) TDevice;
    if (!d) return E_OUTOFMEMORY;
    if (HRESULT hr = d->Init(hFocus, pp); FAILED(hr)) {
      // Drops the only reference, which destroys the half-built device together with its Core.
      d->Release();
      return hr;
    }
    *ppDevice = d;
    return D3D_OK;
  }
};

}  // namespace

HRESULT Direct3DCreate9Ex(UINT SDKVersion, IDirect3D9Ex** pp) {
  if (!pp) return D3DERR_INVALIDCALL;
  *pp = nullptr;
  // A caller built for another SDK version gets no object, and *pp is already null by then.
  if (SDKVersion != D3D_SDK_VERSION) return D3DERR_NOTAVAILABLE;
  auto* d = new (std::nothrow) TDirect3D;
  if (!d) return E_OUTOFMEMORY;
  *pp = d;
  return D3D_OK;
}

// Writes the token stream that ParseShader accepts: version, comment header, tag, program number,
// end. The two must change together, or CreatePixelShader will refuse the streams built here.
std::vector<DWORD> QelD3D9BuildShader(TQelD3D9Program program) {
  return {QEL_D3D9_PS_2_0, 0xFFFEu | (2u << 16), QEL_D3D9_PROGRAM_TAG, DWORD(program), QEL_D3D9_END_TOKEN};
}

// A factory with one fresh device counts as 3: the factory, the device and its back buffer.
// Surfaces from GetSurfaceLevel are counted separately from their texture.
long QelD3D9LiveObjectCount() { return gLiveObjects.load(); }
void QelD3D9SetDynamicTexturesSupported(bool bSupported) { gDynamicTextures.store(bSupported); }
// The fault is stored in the Core that the device shares with its textures and surfaces, so their
// LockRect calls see it too. A pointer that is null or not a TDevice is ignored.
void QelD3D9SetDeviceFault(IDirect3DDevice9Ex* pDevice, TQelD3D9Fault fault) {
  auto* d = dynamic_cast<TDevice*>(pDevice);
  if (!d) return;
  std::lock_guard lock(d->Core->Mutex);
  d->Core->Fault = fault;
}
void QelD3D9FailNextReset(HRESULT hr) { gFailNextReset.store(hr); }
void QelD3D9FailNextCreateDevice(HRESULT hr) { gFailNextCreate.store(hr); }
void QelD3D9FailCreateTexture(long skip, HRESULT hr) {
  // The result is stored before the countdown that arms it, so a CreateTexture on another thread
  // that sees the new count also finds the matching result. A skip of 0 makes the next call fail,
  // and a negative one turns the fault off.
  gTextureFault.store(hr);
  gTexturesBeforeFault.store(skip);
}

// Copies a 32-bit surface into tightly packed rows. With null pPixels it only reports the size, so
// a caller can ask first and then allocate. The size is also written when the buffer proves too
// small.
BOOL QelD3D9ReadSurface(const void* pSurface, UINT* pWidth, UINT* pHeight, uint8_t* pPixels, size_t uBufferSize) {
  std::shared_ptr<TD3D9Core> core;
  std::shared_ptr<TD3D9Image> image;
  {
    // Held while the pointer is looked up and its members are copied, because the surface's
    // destructor needs the same mutex to remove the entry.
    std::lock_guard lock(gSurfacesMutex);
    if (!pSurface || gSurfaces.count(pSurface) == 0) {
      LogError("%s %p is not a live surface", "QelD3D9ReadSurface", pSurface);
      return FALSE;
    }
    // The image outlives a Release that may come while it is copied.
    auto* s = static_cast<TSurface*>(static_cast<IDirect3DSurface9*>(const_cast<void*>(pSurface)));
    core = s->Core;
    image = s->Image;
  }
  // Taken after gSurfacesMutex has been released. The device creates and destroys surfaces while
  // it holds this mutex, and those steps take gSurfacesMutex, so holding both here in the opposite
  // order could deadlock.
  std::lock_guard lock(core->Mutex);
  if (image->Format != D3DFMT_A8R8G8B8 && image->Format != D3DFMT_X8R8G8B8) {
    LogError("%s %p is not a 32-bit surface", "QelD3D9ReadSurface", pSurface);
    return FALSE;
  }
  if (pWidth) *pWidth = image->uWidth;
  if (pHeight) *pHeight = image->uHeight;
  if (!pPixels) return TRUE;
  const size_t row = size_t(image->uWidth) * 4;
  if (uBufferSize < row * image->uHeight) {
    LogError("%s buffer of %I64u bytes is too small for %ux%u", "QelD3D9ReadSurface", uint64_t(uBufferSize),
             image->uWidth, image->uHeight);
    return FALSE;
  }
  // Copied row by row since the image's rows may be padded: at 100 pixels the output advances 400
  // bytes a row and the image 448.
  for (UINT y = 0; y < image->uHeight; ++y) std::memcpy(pPixels + row * y, image->Row(y), row);
  return TRUE;
}
