// The Direct3D 9Ex calls the two Direct3D 9 renderers make, over a CPU device.
//
// One adapter, one device type (HAL). The device draws only what the renderers draw: axis-aligned
// quads of pre-transformed vertices (a 4-vertex triangle strip), textured by point or linear sampling,
// through the fixed-function stage (texture times diffuse colour, texture alpha) or one of the two
// pixel-shader programs this layer knows (built with QelD3D9BuildShader). Pixel centres lie on integers;
// colours are computed in float and stored clamped and rounded to 8 bits.
//
// Objects are reference counted (AddRef/Release; Release returns the new count). Resources keep the
// device's state alive, not its COM count, so releasing in any order is safe. Every call of a device or
// of its resources takes the device's recursive lock.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/win32/Win32Types.h"
#include "platform/window/WindowTypes.h"

#define D3D_SDK_VERSION 32u

// ---- results
#define D3D_OK S_OK
#define QEL_MAKE_D3DHRESULT(code) ((HRESULT)(0x88760000u | (code)))
#define D3DERR_OUTOFVIDEOMEMORY QEL_MAKE_D3DHRESULT(380)
#define D3DERR_WRONGTEXTUREFORMAT QEL_MAKE_D3DHRESULT(2072)
#define D3DERR_NOTFOUND QEL_MAKE_D3DHRESULT(2150)
#define D3DERR_DEVICELOST QEL_MAKE_D3DHRESULT(2152)
#define D3DERR_DEVICENOTRESET QEL_MAKE_D3DHRESULT(2153)
#define D3DERR_NOTAVAILABLE QEL_MAKE_D3DHRESULT(2154)
#define D3DERR_INVALIDCALL QEL_MAKE_D3DHRESULT(2156)
#define D3DERR_DEVICEREMOVED QEL_MAKE_D3DHRESULT(2160)
#define D3DERR_DEVICEHUNG QEL_MAKE_D3DHRESULT(2164)

// ---- enumerations and flags
using D3DCOLOR = DWORD;
#define D3DCOLOR_ARGB(a, r, g, b) \
  ((D3DCOLOR)((((a) & 0xffu) << 24) | (((r) & 0xffu) << 16) | (((g) & 0xffu) << 8) | ((b) & 0xffu)))

enum D3DFORMAT : DWORD {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_A8R8G8B8 = 21,  // bytes B, G, R, A
  D3DFMT_X8R8G8B8 = 22,  // bytes B, G, R, X (read as alpha 1)
  D3DFMT_L8 = 50,        // one byte, read as (L, L, L, 1)
};
enum D3DPOOL : DWORD { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2, D3DPOOL_SCRATCH = 3 };
enum D3DRESOURCETYPE : DWORD { D3DRTYPE_SURFACE = 1, D3DRTYPE_TEXTURE = 3 };
enum D3DMULTISAMPLE_TYPE : DWORD { D3DMULTISAMPLE_NONE = 0 };
enum D3DDEVTYPE : DWORD { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 };
enum D3DSWAPEFFECT : DWORD { D3DSWAPEFFECT_DISCARD = 1, D3DSWAPEFFECT_FLIP = 2, D3DSWAPEFFECT_COPY = 3 };
enum D3DBACKBUFFER_TYPE : DWORD { D3DBACKBUFFER_TYPE_MONO = 0 };
enum D3DPRIMITIVETYPE : DWORD { D3DPT_TRIANGLELIST = 4, D3DPT_TRIANGLESTRIP = 5, D3DPT_TRIANGLEFAN = 6 };
enum D3DTEXTUREFILTERTYPE : DWORD { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 };
enum D3DSCANLINEORDERING : DWORD { D3DSCANLINEORDERING_PROGRESSIVE = 1 };

#define D3DUSAGE_RENDERTARGET 0x00000001u
#define D3DUSAGE_DYNAMIC 0x00000200u

#define D3DLOCK_READONLY 0x00000010u
#define D3DLOCK_NOSYSLOCK 0x00000800u
#define D3DLOCK_DISCARD 0x00002000u

#define D3DCREATE_FPU_PRESERVE 0x00000002u
#define D3DCREATE_MULTITHREADED 0x00000004u
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020u
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x00000040u

#define D3DPRESENT_INTERVAL_DEFAULT 0x00000000u
#define D3DPRESENT_INTERVAL_ONE 0x00000001u
#define D3DPRESENT_INTERVAL_IMMEDIATE 0x80000000u
#define D3DPRESENT_DONOTWAIT 0x00000001u

#define D3DCLEAR_TARGET 0x00000001u

#define D3DFVF_XYZRHW 0x004u
#define D3DFVF_DIFFUSE 0x040u
#define D3DFVF_TEX1 0x100u

#define D3DDEVCAPS_HWTRANSFORMANDLIGHT 0x00010000u
#define D3DCAPS2_DYNAMICTEXTURES 0x20000000u

enum D3DRENDERSTATETYPE : DWORD {
  D3DRS_ZENABLE = 7,
  D3DRS_FILLMODE = 8,
  D3DRS_ZWRITEENABLE = 14,
  D3DRS_ALPHATESTENABLE = 15,
  D3DRS_SRCBLEND = 19,
  D3DRS_DESTBLEND = 20,
  D3DRS_CULLMODE = 22,
  D3DRS_ALPHABLENDENABLE = 27,
  D3DRS_FOGENABLE = 28,
  D3DRS_LIGHTING = 137,
  D3DRS_MULTISAMPLEANTIALIAS = 161,
  D3DRS_BLENDOP = 171,
  D3DRS_SCISSORTESTENABLE = 174,
};
enum D3DBLEND : DWORD {
  D3DBLEND_ZERO = 1,
  D3DBLEND_ONE = 2,
  D3DBLEND_SRCALPHA = 5,
  D3DBLEND_INVSRCALPHA = 6,
  D3DBLEND_DESTALPHA = 7,
  D3DBLEND_INVDESTALPHA = 8,
};
enum D3DBLENDOP : DWORD { D3DBLENDOP_ADD = 1, D3DBLENDOP_SUBTRACT = 2, D3DBLENDOP_REVSUBTRACT = 3 };
enum D3DCULL : DWORD { D3DCULL_NONE = 1, D3DCULL_CW = 2, D3DCULL_CCW = 3 };
enum D3DFILLMODE : DWORD { D3DFILL_POINT = 1, D3DFILL_WIREFRAME = 2, D3DFILL_SOLID = 3 };

enum D3DSAMPLERSTATETYPE : DWORD {
  D3DSAMP_ADDRESSU = 1,
  D3DSAMP_ADDRESSV = 2,
  D3DSAMP_MAGFILTER = 5,
  D3DSAMP_MINFILTER = 6,
};
enum D3DTEXTUREADDRESS : DWORD { D3DTADDRESS_WRAP = 1, D3DTADDRESS_CLAMP = 3 };

// ---- records
struct D3DSURFACE_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  UINT Width;
  UINT Height;
};

struct D3DLOCKED_RECT {
  int32_t Pitch;
  void* pBits;
};

struct D3DPRESENT_PARAMETERS {
  UINT BackBufferWidth;  // 0: the window's client width (at creation and at each Reset)
  UINT BackBufferHeight;
  D3DFORMAT BackBufferFormat;  // UNKNOWN: X8R8G8B8
  UINT BackBufferCount;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;  // null: the focus window
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
};

struct D3DDISPLAYMODE {
  UINT Width;
  UINT Height;
  UINT RefreshRate;
  D3DFORMAT Format;
};

struct D3DDISPLAYMODEEX {
  UINT Size;
  UINT Width;
  UINT Height;
  UINT RefreshRate;
  D3DFORMAT Format;
  D3DSCANLINEORDERING ScanLineOrdering;
};

struct D3DADAPTER_IDENTIFIER9 {
  char Driver[512];
  char Description[512];
  char DeviceName[32];
  LONGLONG DriverVersion;  // product.version in the high 32 bits, sub-version.build in the low
  DWORD VendorId;
  DWORD DeviceId;
  DWORD SubSysId;
  DWORD Revision;
  uint8_t DeviceIdentifier[16];
  DWORD WHQLLevel;
};

// The fields of the caps record the renderers read, plus the limits this device enforces.
struct D3DCAPS9 {
  D3DDEVTYPE DeviceType;
  UINT AdapterOrdinal;
  DWORD Caps;
  DWORD Caps2;
  DWORD Caps3;
  DWORD PresentationIntervals;
  DWORD DevCaps;
  DWORD MaxTextureWidth;
  DWORD MaxTextureHeight;
  DWORD MaxSimultaneousTextures;
  DWORD VertexShaderVersion;
  DWORD PixelShaderVersion;
};

// ---- interfaces
struct IDirect3DDevice9Ex;

struct IQelD3D9Unknown {
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IQelD3D9Unknown() = default;
};

struct IDirect3DSurface9 : IQelD3D9Unknown {
  virtual HRESULT GetDesc(D3DSURFACE_DESC* pDesc) = 0;
  // pRect null: the whole surface. Refused unless the surface is lockable (system memory, a dynamic
  // texture's level, a lockable render target, an offscreen plain surface) and not already locked.
  virtual HRESULT LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) = 0;
  virtual HRESULT UnlockRect() = 0;
};

struct IDirect3DBaseTexture9 : IQelD3D9Unknown {
  virtual DWORD GetLevelCount() = 0;
};

struct IDirect3DTexture9 : IDirect3DBaseTexture9 {
  virtual HRESULT GetLevelDesc(UINT Level, D3DSURFACE_DESC* pDesc) = 0;
  // The surface shares the texture's pixels; it is a new reference.
  virtual HRESULT GetSurfaceLevel(UINT Level, IDirect3DSurface9** ppSurfaceLevel) = 0;
  virtual HRESULT LockRect(UINT Level, D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) = 0;
  virtual HRESULT UnlockRect(UINT Level) = 0;
};

struct IDirect3DPixelShader9 : IQelD3D9Unknown {};
struct IDirect3DVertexShader9 : IQelD3D9Unknown {};

struct IDirect3DDevice9Ex : IQelD3D9Unknown {
  virtual HRESULT GetDeviceCaps(D3DCAPS9* pCaps) = 0;
  virtual HRESULT TestCooperativeLevel() = 0;
  virtual HRESULT CheckDeviceState(HWND hDestinationWindow) = 0;

  // Levels 0 and 1 both give one level (there are no mip chains). DEFAULT-pool textures are lockable
  // only with D3DUSAGE_DYNAMIC, which the caps must report.
  virtual HRESULT CreateTexture(UINT Width, UINT Height, UINT Levels, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                                IDirect3DTexture9** ppTexture, HANDLE* pSharedHandle) = 0;
  virtual HRESULT CreateRenderTarget(UINT Width, UINT Height, D3DFORMAT Format, D3DMULTISAMPLE_TYPE MultiSample,
                                     DWORD MultisampleQuality, BOOL Lockable, IDirect3DSurface9** ppSurface,
                                     HANDLE* pSharedHandle) = 0;
  virtual HRESULT CreateOffscreenPlainSurface(UINT Width, UINT Height, D3DFORMAT Format, D3DPOOL Pool,
                                              IDirect3DSurface9** ppSurface, HANDLE* pSharedHandle) = 0;
  // Copies a SYSTEMMEM texture into a DEFAULT texture of the same size and format.
  virtual HRESULT UpdateTexture(IDirect3DBaseTexture9* pSourceTexture, IDirect3DBaseTexture9* pDestinationTexture) = 0;
  // Render target into a SYSTEMMEM surface of the same size and format.
  virtual HRESULT GetRenderTargetData(IDirect3DSurface9* pRenderTarget, IDirect3DSurface9* pDestSurface) = 0;
  virtual HRESULT StretchRect(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                              IDirect3DSurface9* pDestSurface, const RECT* pDestRect,
                              D3DTEXTUREFILTERTYPE Filter) = 0;
  virtual HRESULT CreatePixelShader(const DWORD* pFunction, IDirect3DPixelShader9** ppShader) = 0;

  virtual HRESULT GetBackBuffer(UINT iSwapChain, UINT iBackBuffer, D3DBACKBUFFER_TYPE Type,
                                IDirect3DSurface9** ppBackBuffer) = 0;
  // Also sets the scissor rectangle to the whole target.
  virtual HRESULT SetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9* pRenderTarget) = 0;
  virtual HRESULT GetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9** ppRenderTarget) = 0;
  virtual HRESULT SetScissorRect(const RECT* pRect) = 0;

  virtual HRESULT BeginScene() = 0;
  virtual HRESULT EndScene() = 0;
  // pRects null: the whole target; clipped to the scissor rectangle when the scissor test is on.
  virtual HRESULT Clear(DWORD Count, const RECT* pRects, DWORD Flags, D3DCOLOR Color, float Z, DWORD Stencil) = 0;

  virtual HRESULT SetRenderState(D3DRENDERSTATETYPE State, DWORD Value) = 0;
  virtual HRESULT GetRenderState(D3DRENDERSTATETYPE State, DWORD* pValue) = 0;
  virtual HRESULT SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) = 0;
  virtual HRESULT GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) = 0;
  virtual HRESULT SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) = 0;
  virtual HRESULT SetFVF(DWORD FVF) = 0;
  // Only null: there are no vertex shaders.
  virtual HRESULT SetVertexShader(IDirect3DVertexShader9* pShader) = 0;
  virtual HRESULT SetPixelShader(IDirect3DPixelShader9* pShader) = 0;
  // ps_2_0 has 32 float constant registers.
  virtual HRESULT SetPixelShaderConstantF(UINT StartRegister, const float* pConstantData, UINT Vector4fCount) = 0;

  // Only a 2-primitive D3DPT_TRIANGLESTRIP of XYZRHW|TEX1 (24 bytes) or XYZRHW|DIFFUSE|TEX1 (28 bytes)
  // vertices that form an axis-aligned rectangle with affine texture coordinates, inside a scene.
  virtual HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE PrimitiveType, UINT PrimitiveCount,
                                  const void* pVertexStreamZeroData, UINT VertexStreamZeroStride) = 0;

  // Copies the back buffer into the device window (source, destination, override window and dirty
  // region are not supported and must be null).
  virtual HRESULT PresentEx(const RECT* pSourceRect, const RECT* pDestRect, HWND hDestWindowOverride,
                            const void* pDirtyRegion, DWORD dwFlags) = 0;
  // Recreates the back buffer (size 0: the window's client size now) and sets every state back to
  // its default; other resources stay valid.
  virtual HRESULT Reset(D3DPRESENT_PARAMETERS* pPresentationParameters) = 0;
  virtual HRESULT ResetEx(D3DPRESENT_PARAMETERS* pPresentationParameters,
                          D3DDISPLAYMODEEX* pFullscreenDisplayMode) = 0;
};

struct IDirect3D9Ex : IQelD3D9Unknown {
  virtual UINT GetAdapterCount() = 0;
  virtual HRESULT GetAdapterIdentifier(UINT Adapter, DWORD Flags, D3DADAPTER_IDENTIFIER9* pIdentifier) = 0;
  virtual HRESULT GetAdapterDisplayMode(UINT Adapter, D3DDISPLAYMODE* pMode) = 0;
  virtual HRESULT GetDeviceCaps(UINT Adapter, D3DDEVTYPE DeviceType, D3DCAPS9* pCaps) = 0;
  // Windowed devices only (pFullscreenDisplayMode must be null); the focus window carries the back
  // buffer unless the parameters name another device window.
  virtual HRESULT CreateDeviceEx(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow, DWORD BehaviorFlags,
                                 D3DPRESENT_PARAMETERS* pPresentationParameters,
                                 D3DDISPLAYMODEEX* pFullscreenDisplayMode, IDirect3DDevice9Ex** ppReturnedDevice) = 0;
};

HRESULT Direct3DCreate9Ex(UINT SDKVersion, IDirect3D9Ex** ppD3D);

// ---- the pixel-shader programs this device runs
// A program is a ps_2_0 token stream: the version token, one comment token holding our tag and the
// program's number, the end token. CreatePixelShader refuses every other stream.
#define QEL_D3D9_PS_2_0 0xFFFF0200u
#define QEL_D3D9_END_TOKEN 0x0000FFFFu
#define QEL_D3D9_PROGRAM_TAG 0x504C4551u  // "QELP"
enum TQelD3D9Program : DWORD {
  // Samplers 0, 1, 2: Y, U, V (red channels); output (Yc + 1.5958 u, Yc - 0.8129 u - 0.39173 v,
  // Yc + 2.017 v, 1) with Yc = 1.1643 Y - 0.0625, u = U - 0.5, v = V - 0.5.
  QelD3D9ProgramYuvToRgb = 1,
  // Sampler 0, constant c0 = (opacity, premultiplied, -, -): (T.rgb, T.a * c0.x), or with c0.y != 0
  // (T.rgb * c0.x, T.a * c0.x).
  QelD3D9ProgramAlpha = 2,
};
std::vector<DWORD> QelD3D9BuildShader(TQelD3D9Program program);

// ---- test hooks
// Live objects of every kind (Direct3D objects, devices, textures, surfaces, shaders) in the process.
long QelD3D9LiveObjectCount();
// Whether caps report D3DCAPS2_DYNAMICTEXTURES (true at start); devices created later follow it.
void QelD3D9SetDynamicTexturesSupported(bool bSupported);
enum class TQelD3D9Fault { None, Hung, Removed };
// Hung: later calls answer D3DERR_DEVICEHUNG until a Reset succeeds. Removed: D3DERR_DEVICEREMOVED
// until the device is created again (Reset too).
void QelD3D9SetDeviceFault(IDirect3DDevice9Ex* pDevice, TQelD3D9Fault fault);
// The next Reset/ResetEx (of any device) or the next CreateDeviceEx answers this error instead.
void QelD3D9FailNextReset(HRESULT hr);
void QelD3D9FailNextCreateDevice(HRESULT hr);
// After skip more successful CreateTexture calls (of any device) the next one answers hr; skip -1 turns
// it off.
void QelD3D9FailCreateTexture(long skip, HRESULT hr);

// ---- the host's view of a surface (there is no WPF here to show it)
// Copies a live 32-bit surface: its size, and with pPixels its rows top-down as B, G, R, A bytes, width x 4
// bytes each, under the device lock. FALSE (and a log line) for a pointer that is not a live surface or a
// buffer smaller than width x height x 4.
QEL_EXPORT BOOL QelD3D9ReadSurface(const void* pSurface, UINT* pWidth, UINT* pHeight, uint8_t* pPixels,
                                   size_t uBufferSize);
