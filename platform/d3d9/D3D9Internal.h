// Internal: the pixel stores and the CPU rasteriser behind the Direct3D 9 objects.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/d3d9/D3D9Api.h"

struct TD3D9Image {
  UINT uWidth = 0;
  UINT uHeight = 0;
  D3DFORMAT Format = D3DFMT_UNKNOWN;
  UINT uBytesPerPixel = 0;
  UINT uPitch = 0;
  bool bLocked = false;
  std::vector<uint8_t> Bits;
  uint8_t* Row(UINT y) { return Bits.data() + size_t(y) * uPitch; }
  const uint8_t* Row(UINT y) const { return Bits.data() + size_t(y) * uPitch; }
};

// What outlives a device's COM count: the lock and the fault its resources answer with.
struct TD3D9Core {
  std::recursive_mutex Mutex;
  TQelD3D9Fault Fault = TQelD3D9Fault::None;
  HRESULT FaultResult() const {
    return Fault == TQelD3D9Fault::Hung ? D3DERR_DEVICEHUNG
           : Fault == TQelD3D9Fault::Removed ? D3DERR_DEVICEREMOVED
                                             : D3D_OK;
  }
};

// Bytes per pixel of the formats this device stores, 0 for the others.
UINT D3D9BytesPerPixel(D3DFORMAT format);

struct TD3D9Sampler {
  const TD3D9Image* pImage = nullptr;
  DWORD AddressU = D3DTADDRESS_WRAP;
  DWORD AddressV = D3DTADDRESS_WRAP;
  DWORD MagFilter = D3DTEXF_POINT;
  DWORD MinFilter = D3DTEXF_POINT;
};

struct TD3D9QuadVertex {
  float x, y, u, v;
  float rgba[4];
};

struct TD3D9RasterState {
  bool bBlend = false;
  DWORD SrcBlend = D3DBLEND_ONE;
  DWORD DestBlend = D3DBLEND_ZERO;
  DWORD BlendOp = D3DBLENDOP_ADD;
  RECT Clip{};  // already within the target
  DWORD Program = 0;  // 0: fixed function
  float c0[4]{};
  TD3D9Sampler Samplers[3];
};

// Corners top-left, top-right, bottom-left, bottom-right.
void D3D9RasterQuad(TD3D9Image& target, const TD3D9RasterState& state, const TD3D9QuadVertex corners[4]);
void D3D9RasterClear(TD3D9Image& target, const RECT& rect, D3DCOLOR colour);
void D3D9RasterStretch(const TD3D9Image& src, const RECT& srcRect, TD3D9Image& dst, const RECT& dstRect,
                       bool bLinear);
