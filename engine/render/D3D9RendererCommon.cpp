/*
 * Keeps a Direct3D 9 device with its textures and shaders, turns planar YUV frames into RGB in a
 * frame-size render target and blends bitmaps over them. CreateDevice comes first, as
 * CreateFrameTarget and CreateTexturesAndShaders need the device. Per frame, PrepareFramePass
 * checks or rebuilds the device, then DrawFrame uploads the planes, draws them and runs the
 * drawing callback, from which DrawBitmapWithAlpha can add overlays while the scene is open.
 * DrawWindowPass runs the callback again for the window. bDynamicTextures, set with the device,
 * decides whether pixels go straight into the video texture or through a system memory copy.
 */
#include "engine/render/D3D9RendererCommon.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "foundation/pixels/VLBitmap.h"
#include "platform/win32/Win32Resource.h"

namespace {

// ps_2_0 streams of the two programs the device runs: version, a comment holding the program, end.
const DWORD kShaderYUV[] = {QEL_D3D9_PS_2_0, 0xFFFEu | (2u << 16), QEL_D3D9_PROGRAM_TAG, QelD3D9ProgramYuvToRgb,
                            QEL_D3D9_END_TOKEN};
// In a comment token the low word is 0xFFFE and the length in DWORDs starts at bit 16: the 2
// covers the tag and the program number. A stream is 5 DWORDs, or 20 bytes, the least that
// CreatePixelShader below accepts.
const DWORD kShaderAlpha[] = {QEL_D3D9_PS_2_0, 0xFFFEu | (2u << 16), QEL_D3D9_PROGRAM_TAG, QelD3D9ProgramAlpha,
                              QEL_D3D9_END_TOKEN};

// Matches D3DFVF_XYZRHW with D3DFVF_TEX1: four floats of position already in target pixels, then
// one texture coordinate pair. Its size is the stride given to DrawPrimitiveUP, so adding a field
// means changing the vertex format too.
struct TVertex {
  float x, y, z, rhw, u, v;
};
static_assert(sizeof(TVertex) == 24);

template <class T>
void ReleaseAndClear(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Only these three call for a new device. Other states, such as an occluded window, pass as
// usable, so hiding the window does not trigger a rebuild.
bool IsDeviceFault(HRESULT hr) {
  return hr == D3DERR_DEVICEHUNG || hr == D3DERR_DEVICEREMOVED || hr == D3DERR_DEVICELOST;
}

}  // namespace

void QelRegisterEngineResources() {
  static std::once_flag once;
  // The tokens are constants with static storage, so the registered pointers stay valid; call_once
  // keeps threads that arrive together from registering twice.
  std::call_once(once, [] {
    QelRegisterResource(uint16_t(QEL_RESOURCE_SHADER_YUV), u"SHADER", kShaderYUV, sizeof(kShaderYUV));
    QelRegisterResource(uint16_t(QEL_RESOURCE_SHADER_ALPHA), u"SHADER", kShaderAlpha, sizeof(kShaderAlpha));
  });
}

const void* LoadResource(int32_t id, DWORD& size) {
  const char* fn = "LoadResource";
  QelRegisterEngineResources();
  LogInfo("%s resource %d", fn, id);
  HRSRC res = FindResourceW(ModuleInstanceHandle, MAKEINTRESOURCEW(id), u"SHADER");
  if (!res) {
    LogError("%s Unable to find shader resource. error %d", fn, int(GetLastError()));
    return nullptr;
  }
  size = SizeofResource(ModuleInstanceHandle, res);
  if (size == 0) {
    LogError("%s Unable to get shader resource size. error %d", fn, int(GetLastError()));
    return nullptr;
  }
  HGLOBAL data = ::LoadResource(ModuleInstanceHandle, res);
  if (!data) {
    LogError("%s Unable to load shader resource. error %d", fn, int(GetLastError()));
    return nullptr;
  }
  const void* p = LockResource(data);
  if (!p) {
    LogError("%s Unable to lock shader resource. error %d", fn, int(GetLastError()));
    return nullptr;
  }
  LogInfo("%s exit with %p", fn, p);
  return p;
}

TD3D9RendererCommon::TD3D9RendererCommon(TVideoRenderers kind, const char* pszClass, HWND hWindow, int32_t left,
                                         int32_t top, uint32_t width, uint32_t height, uint32_t frameWidth,
                                         uint32_t frameHeight, uint32_t movieWidth, uint32_t movieHeight,
                                         TDrawObjectsCallback callback, void* context)
    : TVideoRenderer(kind, hWindow, left, top, width, height, frameWidth, frameHeight, movieWidth, movieHeight,
                     callback, context),
      pszClassName(pszClass) {
  // The movie part is read from the frame target: it cannot be larger than the frame.
  if (ui32MovieWidth > ui32FrameWidth || ui32MovieHeight > ui32FrameHeight) {
    LogInfo("%s movie %ux%u clamped to the frame %ux%u", Fn(pszClass).c_str(), ui32MovieWidth, ui32MovieHeight,
            ui32FrameWidth, ui32FrameHeight);
    ui32MovieWidth = std::min(ui32MovieWidth, ui32FrameWidth);
    ui32MovieHeight = std::min(ui32MovieHeight, ui32FrameHeight);
  }
}

TD3D9RendererCommon::~TD3D9RendererCommon() {
  // ReleaseDeviceObjects would not do here: its virtual ReleaseOwnSurfaces no longer reaches the
  // derived class, which has to release its own surfaces in its destructor. pD3D9 goes last, and
  // only here, as rebuilds reuse it.
  ReleaseCommonObjects();
  ReleaseAndClear(pD3D9);
}

std::string TD3D9RendererCommon::Fn(const char* op) const { return std::string(pszClassName) + "::" + op; }

bool TD3D9RendererCommon::Usable(const std::string& fn) {
  if (!bInitialized) {
    LogError("%s not initialized.", fn.c_str());
    return false;
  }
  return pD3D9Device != nullptr;
}

void TD3D9RendererCommon::ReleaseDeviceObjects() {
  ReleaseOwnSurfaces();
  ReleaseCommonObjects();
}

// Works on a half-created set and can run twice, because ReleaseAndClear skips nulls and leaves
// nulls behind. The device comes after the objects made from it.
void TD3D9RendererCommon::ReleaseCommonObjects() {
  for (IDirect3DTexture9** t :
       {&pD3D9TextureSysMemY, &pD3D9TextureVidMemY, &pD3D9TextureSysMemU, &pD3D9TextureVidMemU, &pD3D9TextureSysMemV,
        &pD3D9TextureVidMemV, &pD3D9TextureSysMemImageRGBA, &pD3D9TextureVidMemImageRGBA})
    ReleaseAndClear(*t);
  ReleaseAndClear(pD3D9PixelShaderYUV);
  ReleaseAndClear(pD3D9PixelShaderAlpha);
  ReleaseAndClear(pD3D9OffscreenSurface);
  ReleaseAndClear(pD3DRTSurface);
  ReleaseAndClear(pD3D9Device);
}

DWORD TD3D9RendererCommon::GetVertexProcessingCaps() {
  D3DCAPS9 caps{};
  const HRESULT hr = pD3D9->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps);
  if (FAILED(hr)) {
    LogError("%s GetDeviceCaps error %d", Fn("GetVertexProcessingCaps").c_str(), int(hr));
    return D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  }
  return (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                                         : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
}

bool TD3D9RendererCommon::CreateDevice(const std::string& fn, HWND hFocus, D3DPRESENT_PARAMETERS& params) {
  const char* f = fn.c_str();
  if (!pD3D9) {
    const HRESULT hr = Direct3DCreate9Ex(D3D_SDK_VERSION, &pD3D9);
    if (FAILED(hr)) {
      LogError("%s Direct3DCreate9Ex error %d", f, int(hr));
      return false;
    }
    D3DADAPTER_IDENTIFIER9 id{};
    for (UINT a = 0; a < pD3D9->GetAdapterCount(); ++a) {
      const HRESULT r = pD3D9->GetAdapterIdentifier(a, 0, &id);
      if (FAILED(r)) {
        LogError("%s GetAdapterIdentifier(%d) error %d", f, int(a), int(r));
        continue;
      }
      LogInfo("%s adapter(%d) id %s, driver %s, version %d.%d", f, int(a), id.Description, id.Driver,
              int(uint64_t(id.DriverVersion) >> 32), int(uint32_t(id.DriverVersion)));
    }
  }
  const DWORD processing = GetVertexProcessingCaps();
  D3DADAPTER_IDENTIFIER9 id{};
  if (const HRESULT r = pD3D9->GetAdapterIdentifier(0, 0, &id); FAILED(r))
    LogError("%s GetAdapterIdentifier error %d", f, int(r));
  else
    LogInfo("%s adapter id %s, driver %s, version %d.%d", f, id.Description, id.Driver,
            int(uint64_t(id.DriverVersion) >> 32), int(uint32_t(id.DriverVersion)));
  // D3DCREATE_FPU_PRESERVE keeps Direct3D from switching the calling thread's floating-point unit
  // to single precision, which would affect unrelated code on that thread. The old device must
  // have been released before, as the pointer is overwritten.
  HRESULT hr = pD3D9->CreateDeviceEx(0, D3DDEVTYPE_HAL, hFocus,
                                     processing | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE, &params, nullptr,
                                     &pD3D9Device);
  if (FAILED(hr)) {
    LogError("%s CreateDeviceEx error %d", f, int(hr));
    pD3D9Device = nullptr;
    return false;
  }
  D3DCAPS9 caps{};
  hr = pD3D9Device->GetDeviceCaps(&caps);
  if (FAILED(hr)) {
    LogError("%s GetDeviceCaps error %d", f, int(hr));
    bDynamicTextures = false;
  } else {
    bDynamicTextures = (caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES) != 0;
  }
  LogInfo(bDynamicTextures ? "%s device supports dynamic textures." : "%s device doesn't support dynamic textures.",
          f);
  return true;
}

bool TD3D9RendererCommon::CreateFrameTarget(const std::string& fn) {
  // Created non-lockable, so reading pixels back goes through a system memory surface, as in
  // GetPreparedFrame.
  const HRESULT hr = pD3D9Device->CreateRenderTarget(ui32FrameWidth, ui32FrameHeight, D3DFMT_A8R8G8B8,
                                                     D3DMULTISAMPLE_NONE, 0, FALSE, &pD3DRTSurface, nullptr);
  if (FAILED(hr)) {
    LogError("%s CreateRenderTarget pD3DRTSurface error %d", fn.c_str(), int(hr));
    pD3DRTSurface = nullptr;
    return false;
  }
  return true;
}

bool TD3D9RendererCommon::CreateTexturesAndShaders(const std::string& fn) {
  const char* f = fn.c_str();
  const DWORD usage = bDynamicTextures ? D3DUSAGE_DYNAMIC : 0;
  struct TPlane {
    IDirect3DTexture9** ppSys;
    IDirect3DTexture9** ppVid;
    const char* pszSys;
    const char* pszVid;
    uint32_t w, h;
    D3DFORMAT format;
  };
  // U and V have half the size each way, rounded down, and DrawFrame steps through the frame with
  // the same rounding: a 1920x1080 frame has 960x540 chroma planes. The fourth entry is the
  // overlay image texture, which CheckAndUpdateSurfacesIfRequired may replace by a larger one.
  const TPlane planes[] = {
      {&pD3D9TextureSysMemY, &pD3D9TextureVidMemY, "SysMemY", "VidMemY", ui32FrameWidth, ui32FrameHeight, D3DFMT_L8},
      {&pD3D9TextureSysMemU, &pD3D9TextureVidMemU, "SysMemU", "VidMemU", ui32FrameWidth / 2, ui32FrameHeight / 2,
       D3DFMT_L8},
      {&pD3D9TextureSysMemV, &pD3D9TextureVidMemV, "SysMemV", "VidMemV", ui32FrameWidth / 2, ui32FrameHeight / 2,
       D3DFMT_L8},
      {&pD3D9TextureSysMemImageRGBA, &pD3D9TextureVidMemImageRGBA, "SysMemImageRGBA", "VidMemImageRGBA",
       ui32FrameWidth, ui32FrameHeight, D3DFMT_A8R8G8B8},
  };
  for (const TPlane& p : planes) {
    // A video memory texture without dynamic usage cannot be locked, so that case needs a lockable
    // twin that UpdateTexture copies from. Dynamic textures are locked directly and their twin
    // stays null.
    if (!bDynamicTextures) {
      const HRESULT hr = pD3D9Device->CreateTexture(p.w, p.h, 1, 0, p.format, D3DPOOL_SYSTEMMEM, p.ppSys, nullptr);
      if (FAILED(hr)) {
        LogError("%s CreateTexture pD3D9Texture%s error %d", f, p.pszSys, int(hr));
        *p.ppSys = nullptr;
        return false;
      }
    }
    const HRESULT hr = pD3D9Device->CreateTexture(p.w, p.h, 1, usage, p.format, D3DPOOL_DEFAULT, p.ppVid, nullptr);
    if (FAILED(hr)) {
      LogError("%s CreateTexture pD3D9Texture%s error %d", f, p.pszVid, int(hr));
      *p.ppVid = nullptr;
      return false;
    }
  }
  HRESULT hr = pD3D9Device->CreateOffscreenPlainSurface(ui32FrameWidth, ui32FrameHeight, D3DFMT_A8R8G8B8,
                                                        D3DPOOL_SYSTEMMEM, &pD3D9OffscreenSurface, nullptr);
  if (FAILED(hr)) {
    LogError("%s CreateOffscreenPlainSurface pD3D9OffscreenSurface error %d", f, int(hr));
    pD3D9OffscreenSurface = nullptr;
    return false;
  }
  if (!CreatePixelShader(QEL_RESOURCE_SHADER_YUV, &pD3D9PixelShaderYUV)) {
    LogError("%s CreatePixelShader error", f);
    return false;
  }
  if (!CreatePixelShader(QEL_RESOURCE_SHADER_ALPHA, &pD3D9PixelShaderAlpha)) {
    LogError("%s CreatePixelShader pD3D9PixelShaderAlpha error", f);
    return false;
  }
  return true;
}

bool TD3D9RendererCommon::CreatePixelShader(int32_t id, IDirect3DPixelShader9** pp) {
  const std::string fn = Fn("CreatePixelShader");
  LogInfo("%s shader %d", fn.c_str(), id);
  DWORD size = 0;
  const void* bytes = LoadResource(id, size);
  if (!bytes) return false;
  // The device reads tokens up to the end token: a block that cannot hold a whole stream ending in one
  // is not handed to it.
  const auto* tokens = static_cast<const DWORD*>(bytes);
  // Starts as an error so a refused block takes the same exit as a device failure. The length
  // tests run before the last token is read; a block of 18 bytes already fails the division by 4.
  HRESULT hr = D3DERR_INVALIDCALL;
  if (size % sizeof(DWORD) == 0 && size >= 5 * sizeof(DWORD) && tokens[size / sizeof(DWORD) - 1] == QEL_D3D9_END_TOKEN)
    hr = pD3D9Device->CreatePixelShader(tokens, pp);
  if (FAILED(hr)) {
    LogInfo("%s Unable to create D3D11 pixel shader %d.", fn.c_str(), int(hr));
    *pp = nullptr;
    return false;
  }
  LogInfo("%s pixel shader has been created.", fn.c_str());
  return true;
}

void TD3D9RendererCommon::LoadTexture(IDirect3DTexture9* pSysMem, IDirect3DTexture9* pVidMem, const uint8_t* pPixels,
                                      uint32_t width, uint32_t rows, uint32_t stride, bool bBottomUp) {
  const std::string fn = Fn("LoadTexture");
  // A dynamic video texture is written directly; otherwise the system memory one is, and the video
  // texture is the fallback when there is no other.
  IDirect3DTexture9* target = (bDynamicTextures && pVidMem) || !pSysMem ? pVidMem : pSysMem;
  if (!target || !pPixels) return;
  D3DSURFACE_DESC desc{};
  if (FAILED(target->GetLevelDesc(0, &desc))) return;
  const uint32_t bpp = desc.Format == D3DFMT_A8R8G8B8 ? 4 : 1;
  D3DLOCKED_RECT locked{};
  // D3DLOCK_DISCARD hands out fresh memory instead of waiting for the GPU to finish with the old
  // contents. Those contents are gone, so an upload has to write all the pixels that will be
  // sampled. The flag is valid just for dynamic textures.
  const HRESULT hr = target->LockRect(0, &locked, nullptr, target == pVidMem && bDynamicTextures ? D3DLOCK_DISCARD : 0);
  if (FAILED(hr)) {
    LogError("%s LockRect error %d", fn.c_str(), int(hr));
    return;
  }
  // Limited by the texture, which an image can be smaller than but never larger.
  const uint32_t n = std::min(rows, desc.Height);
  const size_t bytes = std::min<size_t>(size_t(locked.Pitch), size_t(std::min(width, desc.Width)) * bpp);
  auto* dst = static_cast<uint8_t*>(locked.pBits);
  const size_t pitch = uint32_t(locked.Pitch);
  for (uint32_t y = 0; y < n; ++y) {
    // A bottom-up image is read from its last stored row: with 3 rows, texture rows 0, 1, 2 take
    // stored rows 2, 1, 0. Counting from rows and not from n means an image too tall for the
    // texture loses its visual bottom.
    const uint8_t* src = pPixels + size_t(bBottomUp ? rows - 1 - y : y) * stride;
    std::memcpy(dst + size_t(y) * pitch, src, bytes);
  }
  // An image smaller than its texture gets its last column and row repeated once: linear filtering
  // of a scaled image reaches half a texel past its edge, where an earlier, larger image left pixels.
  const size_t w = bytes / bpp;
  // For a 100-pixel image at 4 bytes in a 128-pixel texture, bytes 396 to 399 are repeated at 400.
  // The columns go first, so the extra row, 101 pixels or 404 bytes, also fills the corner.
  if (n > 0 && w > 0 && w < desc.Width)
    for (uint32_t y = 0; y < n; ++y) std::memcpy(dst + y * pitch + w * bpp, dst + y * pitch + (w - 1) * bpp, bpp);
  if (n > 0 && n < desc.Height) std::memcpy(dst + n * pitch, dst + (n - 1) * pitch, std::min(pitch, (w + 1) * bpp));
  target->UnlockRect(0);
  if (target == pSysMem && pVidMem) {
    const HRESULT u = pD3D9Device->UpdateTexture(pSysMem, pVidMem);
    if (FAILED(u)) LogError("%s unable to update the texture in vidmem %d", fn.c_str(), int(u));
  }
}

// Makes sure the overlay textures can hold an image of this size. They are recreated when one is
// missing, when their sizes disagree or when they are too small; a smaller image keeps them as
// they are.
bool TD3D9RendererCommon::CheckAndUpdateSurfacesIfRequired(IDirect3DTexture9*& pSysMem, IDirect3DTexture9*& pVidMem,
                                                           uint32_t width, uint32_t height) {
  const std::string fn = Fn("CheckAndUpdateSurfacesIfRequired");
  const char* f = fn.c_str();
  D3DSURFACE_DESC vid{}, sys{};
  // A texture lost to a failed recreation is one to make again.
  const bool bHadSys = pSysMem != nullptr || !bDynamicTextures;
  if (pVidMem) {
    if (const HRESULT hr = pVidMem->GetLevelDesc(0, &vid); FAILED(hr)) {
      LogInfoV("%s GetLevelDesc dVidMem error %x", f, unsigned(hr));
      return false;
    }
  }
  if (pSysMem) {
    if (const HRESULT hr = pSysMem->GetLevelDesc(0, &sys); FAILED(hr)) {
      LogInfoV("%s GetLevelDesc dSysMem error %x", f, unsigned(hr));
      return false;
    }
  }
  const bool bAgree = !pSysMem || (sys.Width == vid.Width && sys.Height == vid.Height);
  bool ok = true;
  if (!pVidMem || (bHadSys && !pSysMem) || !bAgree || vid.Width < width || vid.Height < height) {
    LogInfoV("%s surfaces must be recreated (%d, %d), (%d, %d), (%d, %d)", f, int(sys.Width), int(sys.Height),
             int(vid.Width), int(vid.Height), int(width), int(height));
    // Rounds down to a multiple of 64 and adds 64, so each side ends 1 to 64 above the request:
    // 100 gives 128, and 128 gives 192. The spare column and row are what LoadTexture fills with
    // repeated edges. Sizes come from this image alone: a 500x100 image gets 512x128, and a
    // 100x500 one after it forces 128x512.
    const uint32_t w = (width & ~63u) + 64, h = (height & ~63u) + 64;
    LogInfoV("%s new size (%d, %d)", f, int(w), int(h));
    ReleaseAndClear(pSysMem);
    ReleaseAndClear(pVidMem);
    if (bHadSys) {
      const HRESULT hr = pD3D9Device->CreateTexture(w, h, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &pSysMem, nullptr);
      if (FAILED(hr)) {
        LogError("%s CreateTexture pD3D9TextureSysMemImageRGBA error %d", f, int(hr));
        pSysMem = nullptr;
        ok = false;
      }
    }
    if (ok) {
      const HRESULT hr = pD3D9Device->CreateTexture(w, h, 1, bDynamicTextures ? D3DUSAGE_DYNAMIC : 0, D3DFMT_A8R8G8B8,
                                                    D3DPOOL_DEFAULT, &pVidMem, nullptr);
      if (FAILED(hr)) {
        LogError("%s CreateTexture pD3D9TextureVidMemImageRGBA error %d", f, int(hr));
        pVidMem = nullptr;
        ok = false;
      }
    }
  }
  LogInfoV("%s exit with %d", f, int(ok));
  return ok;
}

// True means a device is ready to draw. A rebuild drops the device objects first, since they
// cannot be used with a new device, and then lets the derived class create its set. After a
// failure the device is null, so the next call tries again.
bool TD3D9RendererCommon::CheckDevice(const std::string& fn, HWND hDeviceWindow) {
  if (!bDeviceNeedsRebuild && pD3D9Device) {
    const HRESULT hr = pD3D9Device->CheckDeviceState(hDeviceWindow);
    if (!IsDeviceFault(hr)) return true;
    LogError("%s device state %x", fn.c_str(), unsigned(hr));
    bDeviceNeedsRebuild = true;
  }
  LogInfo("%s rebuilding the device", fn.c_str());
  ReleaseDeviceObjects();
  if (!RebuildDevice()) {
    LogError("%s unable to rebuild the device", fn.c_str());
    // RebuildDevice can fail halfway; this drops what it made, so a device without its textures is
    // not left behind.
    ReleaseDeviceObjects();
    return false;
  }
  bDeviceNeedsRebuild = false;
  LogInfo("%s device rebuilt", fn.c_str());
  return true;
}

void TD3D9RendererCommon::WarmUp() {
  const std::string fn = Fn("WarmUp");
  const size_t luma = size_t(ui32FrameWidth) * ui32FrameHeight;
  // Black in video range is luma 16 and chroma 128. For 1920x1080 that is 2073600 luma bytes and
  // two chroma planes of 518400, 3110400 in all.
  std::vector<uint8_t> black(luma + 2 * size_t(ui32FrameWidth / 2) * (ui32FrameHeight / 2), 128);
  std::fill_n(black.begin(), luma, uint8_t(16));
  const TDrawObjectsCallback callback = pDrawObjectsCallback;
  // Without the callback, no overlay code runs while the renderer is still being constructed; it
  // is put back whether drawing worked or not.
  pDrawObjectsCallback = nullptr;
  if (DrawFrame(fn, 0, black.data())) WarmUpOutput(fn);
  pDrawObjectsCallback = callback;
}

RECT TD3D9RendererCommon::MovieRect() const { return RECT{0, 0, LONG(ui32MovieWidth), LONG(ui32MovieHeight)}; }

bool TD3D9RendererCommon::PrepareFramePass(const std::string& fn, HWND hDeviceWindow, uint32_t index,
                                           const uint8_t* pFrame) {
  ui32CurrentFrame = index;
  if (!bInitialized) {
    LogError("%s not initialized.", fn.c_str());
    return false;
  }
  return CheckDevice(fn, hDeviceWindow) && DrawFrame(fn, index, pFrame);
}

// Draws into the frame target and leaves the result there for the stretch to the output and for
// read-back. A failed target, scene start or clear returns false; errors in single states or draw
// calls are logged and the result is still true.
bool TD3D9RendererCommon::DrawFrame(const std::string& fn, uint32_t index, const uint8_t* pFrame) {
  const char* f = fn.c_str();
  IDirect3DDevice9Ex* d = pD3D9Device;
  HRESULT hr = d->SetRenderTarget(0, pD3DRTSurface);
  if (FAILED(hr)) {
    LogError("%s SetRenderTarget error %d", f, int(hr));
    return false;
  }
  const uint32_t w = ui32FrameWidth, h = ui32FrameHeight;
  if (pFrame) {
    LoadTexture(pD3D9TextureSysMemY, pD3D9TextureVidMemY, pFrame, w, h, w, false);
    // The planes follow each other without padding: for 1920x1080, U starts at byte 2073600 and V
    // at 2073600 plus 518400, which is 2592000.
    const uint8_t* second = pFrame + size_t(w) * h;
    LoadTexture(pD3D9TextureSysMemU, pD3D9TextureVidMemU, second, w / 2, h / 2, w / 2, false);
    LoadTexture(pD3D9TextureSysMemV, pD3D9TextureVidMemV, second + size_t(h / 2) * (w / 2), w / 2, h / 2, w / 2,
                false);
  } else {
    LogError("%s no frame", f);
  }
  if (hr = d->BeginScene(); FAILED(hr)) {
    LogError("%s BeginScene error %d", f, int(hr));
    return false;
  }
  if (hr = d->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0); FAILED(hr)) {
    LogError("%s Clear error %d", f, int(hr));
    // The open scene must be closed before leaving, or the next BeginScene fails.
    d->EndScene();
    return false;
  }
  // States are set anew for each frame because DrawBitmapWithAlpha changes the blending, pixel
  // shader, filters and first texture, and they last beyond the scene. The line passed in must
  // take a string and then a number.
  auto state = [&](D3DRENDERSTATETYPE s, DWORD v, const char* line) {
    if (const HRESULT r = d->SetRenderState(s, v); FAILED(r)) LogError(line, f, int(r));
  };
  auto sampler = [&](D3DSAMPLERSTATETYPE s, DWORD v, const char* line) {
    if (const HRESULT r = d->SetSamplerState(0, s, v); FAILED(r)) LogError(line, f, int(r));
  };
  if (const HRESULT r = d->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1); FAILED(r))
    LogError("%s unable to set D3DFVF_TL %d", f, int(r));
  state(D3DRS_ALPHABLENDENABLE, FALSE, "%s unable to set D3DRS_ALPHABLENDENABLE %d");
  if (const HRESULT r = d->SetVertexShader(nullptr); FAILED(r)) LogError("%s unable to set SetVertexShader %x", f, int(r));
  if (const HRESULT r = d->SetPixelShader(pD3D9PixelShaderYUV); FAILED(r))
    LogError("%s unable to set SetPixelShader %x", f, int(r));
  state(D3DRS_LIGHTING, FALSE, "%s unable to set D3DRS_LIGHTING %x");
  state(D3DRS_FOGENABLE, FALSE, "%s unable to set D3DRS_FOGENABLE %x");
  state(D3DRS_ZENABLE, FALSE, "%s unable to set D3DRS_ZENABLE %x");
  state(D3DRS_ALPHATESTENABLE, FALSE, "%s unable to set D3DRS_ALPHATESTENABLE %x");
  state(D3DRS_CULLMODE, D3DCULL_NONE, "%s unable to set D3DRS_CULLMODE %x");
  state(D3DRS_FILLMODE, D3DFILL_SOLID, "%s unable to set D3DRS_FILLMODE %x");
  state(D3DRS_SCISSORTESTENABLE, TRUE, "%s unable to set D3DRS_SCISSORTESTENABLE %x");
  state(D3DRS_ZWRITEENABLE, FALSE, "%s unable to set D3DRS_ZWRITEENABLE %x");
  state(D3DRS_MULTISAMPLEANTIALIAS, FALSE, "%s unable to set D3DRS_MULTISAMPLEANTIALIAS %x");
  sampler(D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP, "%s unable to set SetSamplerState D3DSAMP_ADDRESSU %x");
  sampler(D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP, "%s unable to set SetSamplerState D3DSAMP_ADDRESSV %x");
  sampler(D3DSAMP_MINFILTER, D3DTEXF_NONE, "%s unable to set SetSamplerState D3DSAMP_MINFILTER %x");
  sampler(D3DSAMP_MAGFILTER, D3DTEXF_NONE, "%s unable to set SetSamplerState D3DSAMP_MAGFILTER %x");
  if (const HRESULT r = d->SetTexture(0, pD3D9TextureVidMemY); FAILED(r)) LogError("%s SetTexture Y error %x", f, int(r));
  if (const HRESULT r = d->SetTexture(1, pD3D9TextureVidMemU); FAILED(r)) LogError("%s SetTexture U error %x", f, int(r));
  if (const HRESULT r = d->SetTexture(2, pD3D9TextureVidMemV); FAILED(r)) LogError("%s SetTexture V error %x", f, int(r));
  if (pFrame) {
    const float W = float(w), H = float(h);
    // Direct3D 9 puts pixel centres on whole coordinates and texel centres on halves. Shifting the
    // quad by half a pixel lines them up: pixel 0 of a 1920-wide target samples at u 0.5/1920, the
    // centre of texel 0. Without it the picture is sampled on texel borders. The strip order is
    // bottom left, top left, bottom right, top right.
    const TVertex quad[4] = {{-0.5f, H - 0.5f, 0, 1, 0, 1},
                             {-0.5f, -0.5f, 0, 1, 0, 0},
                             {W - 0.5f, H - 0.5f, 0, 1, 1, 1},
                             {W - 0.5f, -0.5f, 0, 1, 1, 0}};
    if (const HRESULT r = d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(TVertex)); FAILED(r))
      LogError("%s unable to DrawPrimitiveUP %d", f, int(r));
  }
  // Called inside the scene and after the video quad, so overlays land on top. The false marks the
  // frame pass, the true in DrawWindowPass the window pass.
  if (pDrawObjectsCallback) pDrawObjectsCallback(index, pDrawObjectsContext, false);
  if (const HRESULT r = d->EndScene(); FAILED(r)) LogError("%s unable to EndScene %d", f, int(r));
  return true;
}

// Has to follow the stretch into the same surface, which would otherwise cover the overlays. The
// surface remains the render target afterwards; DrawFrame sets the frame target again.
bool TD3D9RendererCommon::DrawWindowPass(const std::string& fn, IDirect3DSurface9* pTarget, uint32_t index) {
  const char* f = fn.c_str();
  if (const HRESULT hr = pD3D9Device->SetRenderTarget(0, pTarget); FAILED(hr)) {
    LogError("%s SetRenderTarget error %d", f, int(hr));
    return false;
  }
  if (!pDrawObjectsCallback) return true;
  // A scene of its own: drawing is refused outside one.
  if (const HRESULT hr = pD3D9Device->BeginScene(); FAILED(hr)) {
    LogError("%s BeginScene error %d", f, int(hr));
    return false;
  }
  pDrawObjectsCallback(index, pDrawObjectsContext, true);
  if (const HRESULT hr = pD3D9Device->EndScene(); FAILED(hr)) LogError("%s unable to EndScene %d", f, int(hr));
  return true;
}

void TD3D9RendererCommon::GetPreparedFrame(uint8_t* pPixels, uint32_t rows, uint32_t stride, bool bBottomUp) {
  TLock lock(this);
  if (!Usable(Fn("GetPreparedFrame")) || !pPixels) return;
  if (FAILED(pD3D9Device->GetRenderTargetData(pD3DRTSurface, pD3D9OffscreenSurface))) return;
  D3DLOCKED_RECT locked{};
  if (FAILED(pD3D9OffscreenSurface->LockRect(&locked, nullptr, D3DLOCK_READONLY | D3DLOCK_NOSYSLOCK))) return;
  // Limited by the frame, not by the window: a grab from a small window gets every row.
  const uint32_t n = std::min(rows, ui32FrameHeight);
  const size_t bytes = std::min<size_t>(stride, size_t(locked.Pitch));
  const auto* src = static_cast<const uint8_t*>(locked.pBits);
  // Bottom-up counts from n, so fewer rows than the frame give its top part flipped: 720 rows of a
  // 1080-row frame start with row 719.
  for (uint32_t y = 0; y < n; ++y)
    std::memcpy(pPixels + size_t(y) * stride, src + size_t(bBottomUp ? n - 1 - y : y) * uint32_t(locked.Pitch), bytes);
  pD3D9OffscreenSurface->UnlockRect();
}

// Blends an image over the current render target. It must be called inside an open scene, as the
// drawing callback is, and bWindowPass must match the pass that is running, because it picks the
// size the image is checked against.
void TD3D9RendererCommon::DrawBitmapWithAlpha(int32_t left, int32_t top, const uint8_t* pPixels, uint32_t width,
                                              uint32_t height, uint32_t stride, bool bBottomUp, uint8_t alpha,
                                              bool bWindowPass, float scaling, bool bPremultiplied) {
  TLock lock(this);
  const std::string fn = Fn("DrawBitmapWithAlpha");
  const char* f = fn.c_str();
  if (!Usable(fn) || !pPixels || width == 0 || height == 0) return;
  if (!CheckAndUpdateSurfacesIfRequired(pD3D9TextureSysMemImageRGBA, pD3D9TextureVidMemImageRGBA, width, height)) {
    LogError("%s surfaces dimensions are invalid for the required image", f);
    return;
  }
  uint32_t surfaceW = ui32FrameWidth, surfaceH = ui32FrameHeight;
  if (!GetWindowPassSize(fn, surfaceW, surfaceH)) return;
  if (!bWindowPass) surfaceW = ui32FrameWidth, surfaceH = ui32FrameHeight;
  if (!CheckAndFixImageConstraints(left, top, pPixels, width, height, stride, surfaceW, surfaceH, bBottomUp)) {
    LogInfoV("%s image is out of range", f);
    return;
  }
  LoadTexture(pD3D9TextureSysMemImageRGBA, pD3D9TextureVidMemImageRGBA, pPixels, width, height, stride, bBottomUp);
  D3DSURFACE_DESC desc{};
  if (const HRESULT hr = pD3D9TextureVidMemImageRGBA->GetLevelDesc(0, &desc); FAILED(hr)) {
    LogInfoV("%s GetLevelDesc error %x", f, unsigned(hr));
    return;
  }
  IDirect3DDevice9Ex* d = pD3D9Device;
  // At scale 1 each texel lands on one pixel and needs no filter. Linear filtering stays on until
  // DrawFrame resets it.
  if (std::fabs(scaling - 1.0f) > 0.000001f) {
    if (const HRESULT r = d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR); FAILED(r))
      LogError("%s unable to set SetSamplerState D3DSAMP_MINFILTER %x", f, int(r));
    if (const HRESULT r = d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR); FAILED(r))
      LogError("%s unable to set SetSamplerState D3DSAMP_MAGFILTER %x", f, int(r));
  }
  // The size is cut to whole pixels and the texture coordinates are worked back from it, so the
  // scale stays exact. An image 101 wide at 0.5 gives 50 pixels, and in a 128-wide texture u1 is
  // 50 / 128 / 0.5 = 0.78125, texel 100. The scale must be above zero, as it divides.
  const uint32_t sw = uint32_t(float(width) * scaling), sh = uint32_t(float(height) * scaling);
  const float L = float(left), T = float(top), TW = float(desc.Width), TH = float(desc.Height);
  const float u1 = float(sw) / TW / scaling, v1 = float(sh) / TH / scaling;
  const TVertex quad[4] = {{L - 0.5f, T + float(sh) - 0.5f, 0, 1, 0, v1},
                           {L - 0.5f, T - 0.5f, 0, 1, 0, 0},
                           {L + float(sw) - 0.5f, T + float(sh) - 0.5f, 0, 1, u1, v1},
                           {L + float(sw) - 0.5f, T - 0.5f, 0, 1, u1, 0}};
  // Full opacity needs no program: the fixed-function stage passes on the texture's colour with
  // its own alpha.
  if (alpha == 255) {
    if (const HRESULT r = d->SetPixelShader(nullptr); FAILED(r)) LogError("%s unable to set SetPixelShader %x", f, int(r));
  } else {
    if (const HRESULT r = d->SetPixelShader(pD3D9PixelShaderAlpha); FAILED(r))
      LogError("%s unable to set SetPixelShader %x", f, int(r));
    const float c0[4] = {float(alpha) / 255.0f, bPremultiplied ? 1.0f : 0.0f, 0, 0};
    if (const HRESULT r = d->SetPixelShaderConstantF(0, c0, 1); FAILED(r))
      LogError("%s GetPixelShaderConstantF webcam error %x", f, int(r));
  }
  if (const HRESULT r = d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE); FAILED(r))
    LogError("%s unable to set D3DRS_ALPHABLENDENABLE %d", f, int(r));
  if (const HRESULT r = d->SetRenderState(D3DRS_BLENDOP, D3DBLENDOP_ADD); FAILED(r))
    LogError("%s unable to set D3DRS_BLENDOP %d", f, int(r));
  // Premultiplied colours already contain their alpha. A colour of 200 at half alpha over 100
  // gives 150 either way: straight as 200 x 0.5 + 100 x 0.5, premultiplied as 100 x 1 + 100 x 0.5.
  if (const HRESULT r = d->SetRenderState(D3DRS_SRCBLEND, bPremultiplied ? D3DBLEND_ONE : D3DBLEND_SRCALPHA); FAILED(r))
    LogError("%s unable to set D3DRS_SRCBLEND %d", f, int(r));
  if (const HRESULT r = d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA); FAILED(r))
    LogError("%s unable to set D3DRS_DESTBLEND %d", f, int(r));
  if (const HRESULT r = d->SetTexture(0, pD3D9TextureVidMemImageRGBA); FAILED(r))
    LogError("%s SetTexture Y error %x", f, int(r));
  if (const HRESULT r = d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(TVertex)); FAILED(r))
    LogError("%s unable to DrawPrimitiveUP %d", f, int(r));
}

// Takes no lock itself; the overload it calls does. A stride of four bytes a pixel presumes 32-bit
// rows, and a negative width becomes 0, which the overload rejects.
void TD3D9RendererCommon::DrawBitmapWithAlpha(const TQelMovieObject* pObject, TVLBitmap* pBitmap, uint8_t alpha,
                                              bool bWindowPass, float scaling, bool bPremultiplied) {
  const std::string fn = Fn("DrawBitmapWithAlpha");
  LogInfoV("%s", fn.c_str());
  if (pObject && pBitmap && pBitmap->pHeader && pBitmap->pBits) {
    const uint32_t w = uint32_t(std::max<int32_t>(0, pBitmap->pHeader->biWidth));
    const uint32_t h = uint32_t(std::abs(pBitmap->pHeader->biHeight));
    DrawBitmapWithAlpha(pObject->i32Left, pObject->i32Top, pBitmap->pBits, w, h, w * 4, true, alpha, bWindowPass,
                        scaling, bPremultiplied);
  }
  LogInfoV("%s exit", fn.c_str());
}
