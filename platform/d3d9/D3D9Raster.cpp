// The CPU rasteriser: quads with pixel centres on integers, point and linear sampling, the fixed-function
// stage and the two shader programs as span functions, blending, and StretchRect's filters.
#include <algorithm>
#include <cmath>

#include "platform/d3d9/D3D9Internal.h"

UINT D3D9BytesPerPixel(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
      return 4;
    case D3DFMT_L8:
      return 1;
    default:
      return 0;
  }
}

namespace {

// Texel as (r, g, b, a) in 0..1.
void FetchTexel(const TD3D9Image& img, int32_t x, int32_t y, float* out) {
  const uint8_t* p = img.Row(UINT(y)) + size_t(x) * img.uBytesPerPixel;
  if (img.Format == D3DFMT_L8) {
    out[0] = out[1] = out[2] = p[0] / 255.0f;
    out[3] = 1.0f;
    return;
  }
  out[0] = p[2] / 255.0f;
  out[1] = p[1] / 255.0f;
  out[2] = p[0] / 255.0f;
  out[3] = img.Format == D3DFMT_X8R8G8B8 ? 1.0f : p[3] / 255.0f;
}

int32_t Address(int64_t i, int32_t size, DWORD mode) {
  if (mode == D3DTADDRESS_WRAP) {
    int64_t m = i % size;
    return int32_t(m < 0 ? m + size : m);
  }
  return int32_t(std::clamp<int64_t>(i, 0, size - 1));
}

int64_t FloorToInt(float f) { return int64_t(std::floor(double(f))); }

void Sample(const TD3D9Sampler& s, bool bLinear, float u, float v, float* out) {
  const TD3D9Image& img = *s.pImage;
  const int32_t tw = int32_t(img.uWidth), th = int32_t(img.uHeight);
  if (!bLinear) {
    FetchTexel(img, Address(FloorToInt(u * tw), tw, s.AddressU), Address(FloorToInt(v * th), th, s.AddressV), out);
    return;
  }
  const float su = u * tw - 0.5f, sv = v * th - 0.5f;
  const int64_t iu = FloorToInt(su), iv = FloorToInt(sv);
  const float fu = su - float(iu), fv = sv - float(iv);
  const int32_t x0 = Address(iu, tw, s.AddressU), x1 = Address(iu + 1, tw, s.AddressU);
  const int32_t y0 = Address(iv, th, s.AddressV), y1 = Address(iv + 1, th, s.AddressV);
  float a[4], b[4], c[4], d[4];
  FetchTexel(img, x0, y0, a);
  FetchTexel(img, x1, y0, b);
  FetchTexel(img, x0, y1, c);
  FetchTexel(img, x1, y1, d);
  for (int k = 0; k < 4; ++k)
    out[k] = (1 - fv) * ((1 - fu) * a[k] + fu * b[k]) + fv * ((1 - fu) * c[k] + fu * d[k]);
}

uint8_t ToByte(float f) { return uint8_t(std::floor(std::clamp(f, 0.0f, 1.0f) * 255.0f + 0.5f)); }

float BlendFactor(DWORD blend, const float* src, const float* dst) {
  switch (blend) {
    case D3DBLEND_ZERO:
      return 0.0f;
    case D3DBLEND_SRCALPHA:
      return src[3];
    case D3DBLEND_INVSRCALPHA:
      return 1.0f - src[3];
    case D3DBLEND_DESTALPHA:
      return dst[3];
    case D3DBLEND_INVDESTALPHA:
      return 1.0f - dst[3];
    default:
      return 1.0f;
  }
}

// ---- span functions: n pixels of sampled texels (4 floats each) into n output colours
void SpanFixed(size_t n, const float* tex, const float* diffuse, float* out) {
  for (size_t i = 0; i < n * 4; i += 4) {
    if (tex) {
      out[i + 0] = tex[i + 0] * diffuse[i + 0];
      out[i + 1] = tex[i + 1] * diffuse[i + 1];
      out[i + 2] = tex[i + 2] * diffuse[i + 2];
      out[i + 3] = tex[i + 3];  // the default alpha operation selects the texture
    } else {
      std::copy(diffuse + i, diffuse + i + 4, out + i);
    }
  }
}

void SpanYuvToRgb(size_t n, const float* ty, const float* tu, const float* tv, float* out) {
  for (size_t i = 0; i < n * 4; i += 4) {
    const float yc = 1.1643f * (ty[i] - 0.0625f);  // lifting after the scale would brighten every pixel
    const float u = tu[i] - 0.5f, v = tv[i] - 0.5f;
    out[i + 0] = yc + 1.5958f * u;
    out[i + 1] = yc - 0.8129f * u - 0.39173f * v;
    out[i + 2] = yc + 2.017f * v;
    out[i + 3] = 1.0f;
  }
}

void SpanAlpha(size_t n, const float* tex, const float* c0, float* out) {
  const float rgbScale = c0[1] != 0.0f ? c0[0] : 1.0f;
  for (size_t i = 0; i < n * 4; i += 4) {
    out[i + 0] = tex[i + 0] * rgbScale;
    out[i + 1] = tex[i + 1] * rgbScale;
    out[i + 2] = tex[i + 2] * rgbScale;
    out[i + 3] = tex[i + 3] * c0[0];
  }
}

void StoreSpan(TD3D9Image& target, const TD3D9RasterState& st, UINT y, UINT x0, size_t n, const float* colours) {
  uint8_t* row = target.Row(y);
  for (size_t i = 0; i < n; ++i) {
    float src[4];
    for (int k = 0; k < 4; ++k) src[k] = std::clamp(colours[i * 4 + k], 0.0f, 1.0f);
    uint8_t* p = row + (x0 + i) * target.uBytesPerPixel;
    float dst[4];
    if (target.Format == D3DFMT_L8) {
      dst[0] = dst[1] = dst[2] = p[0] / 255.0f;
      dst[3] = 1.0f;
    } else {
      dst[0] = p[2] / 255.0f;
      dst[1] = p[1] / 255.0f;
      dst[2] = p[0] / 255.0f;
      dst[3] = target.Format == D3DFMT_X8R8G8B8 ? 1.0f : p[3] / 255.0f;
    }
    float res[4];
    if (st.bBlend) {
      const float sf = BlendFactor(st.SrcBlend, src, dst), df = BlendFactor(st.DestBlend, src, dst);
      for (int k = 0; k < 4; ++k) {
        const float s = src[k] * sf, d = dst[k] * df;
        res[k] = st.BlendOp == D3DBLENDOP_SUBTRACT ? s - d : st.BlendOp == D3DBLENDOP_REVSUBTRACT ? d - s : s + d;
      }
    } else {
      std::copy(src, src + 4, res);
    }
    if (target.Format == D3DFMT_L8) {
      p[0] = ToByte(res[0]);
    } else {
      p[0] = ToByte(res[2]);
      p[1] = ToByte(res[1]);
      p[2] = ToByte(res[0]);
      p[3] = target.Format == D3DFMT_X8R8G8B8 ? 255 : ToByte(res[3]);
    }
  }
}

}  // namespace

void D3D9RasterQuad(TD3D9Image& target, const TD3D9RasterState& st, const TD3D9QuadVertex c[4]) {
  const float x0 = c[0].x, y0 = c[0].y, x1 = c[3].x, y1 = c[3].y;
  if (!(x1 > x0) || !(y1 > y0)) return;
  // Covered: x0 <= x < x1, that is ceil(x0) .. ceil(x1) - 1.
  const int64_t xs = std::max<int64_t>(int64_t(std::ceil(double(x0))), st.Clip.left);
  const int64_t xe = std::min<int64_t>(int64_t(std::ceil(double(x1))), st.Clip.right);
  const int64_t ys = std::max<int64_t>(int64_t(std::ceil(double(y0))), st.Clip.top);
  const int64_t ye = std::min<int64_t>(int64_t(std::ceil(double(y1))), st.Clip.bottom);
  if (xs >= xe || ys >= ye) return;

  const float w = x1 - x0, h = y1 - y0;
  const float dudx = (c[1].u - c[0].u) / w, dvdx = (c[1].v - c[0].v) / w;
  const float dudy = (c[2].u - c[0].u) / h, dvdy = (c[2].v - c[0].v) / h;
  float dcdx[4], dcdy[4];
  for (int k = 0; k < 4; ++k) {
    dcdx[k] = (c[1].rgba[k] - c[0].rgba[k]) / w;
    dcdy[k] = (c[2].rgba[k] - c[0].rgba[k]) / h;
  }

  // Magnification while a screen pixel spans at most one texel, else minification.
  bool bLinear[3]{};
  for (int s = 0; s < 3; ++s) {
    const TD3D9Sampler& smp = st.Samplers[s];
    if (!smp.pImage) continue;
    const float tw = float(smp.pImage->uWidth), th = float(smp.pImage->uHeight);
    const float scale = std::max(std::hypot(dudx * tw, dvdx * th), std::hypot(dudy * tw, dvdy * th));
    bLinear[s] = (scale <= 1.0f ? smp.MagFilter : smp.MinFilter) == D3DTEXF_LINEAR;
  }

  const size_t n = size_t(xe - xs);
  std::vector<float> tex[3], diffuse(n * 4), out(n * 4);
  for (int s = 0; s < 3; ++s)
    if (st.Samplers[s].pImage) tex[s].resize(n * 4);
  for (int64_t y = ys; y < ye; ++y) {
    const float ry = float(y) - y0;
    for (size_t i = 0; i < n; ++i) {
      const float rx = float(xs + int64_t(i)) - x0;
      const float u = c[0].u + rx * dudx + ry * dudy, v = c[0].v + rx * dvdx + ry * dvdy;
      for (int s = 0; s < 3; ++s)
        if (!tex[s].empty()) Sample(st.Samplers[s], bLinear[s], u, v, &tex[s][i * 4]);
      for (int k = 0; k < 4; ++k) diffuse[i * 4 + k] = c[0].rgba[k] + rx * dcdx[k] + ry * dcdy[k];
    }
    switch (st.Program) {
      case QelD3D9ProgramYuvToRgb:
        SpanYuvToRgb(n, tex[0].data(), tex[1].data(), tex[2].data(), out.data());
        break;
      case QelD3D9ProgramAlpha:
        SpanAlpha(n, tex[0].data(), st.c0, out.data());
        break;
      default:
        SpanFixed(n, tex[0].empty() ? nullptr : tex[0].data(), diffuse.data(), out.data());
        break;
    }
    StoreSpan(target, st, UINT(y), UINT(xs), n, out.data());
  }
}

void D3D9RasterClear(TD3D9Image& target, const RECT& r, D3DCOLOR colour) {
  const uint8_t b[4] = {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), uint8_t(colour >> 24)};
  for (LONG y = r.top; y < r.bottom; ++y) {
    uint8_t* row = target.Row(UINT(y));
    for (LONG x = r.left; x < r.right; ++x) {
      uint8_t* p = row + size_t(x) * target.uBytesPerPixel;
      if (target.Format == D3DFMT_L8) {
        p[0] = b[2];  // the red channel
      } else {
        std::copy(b, b + 4, p);
        if (target.Format == D3DFMT_X8R8G8B8) p[3] = 255;
      }
    }
  }
}

void D3D9RasterStretch(const TD3D9Image& src, const RECT& sr, TD3D9Image& dst, const RECT& dr, bool bLinear) {
  const double sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const double dw = dr.right - dr.left, dh = dr.bottom - dr.top;
  const UINT bpp = dst.uBytesPerPixel;
  const bool bOpaque = src.Format == D3DFMT_X8R8G8B8 && dst.Format == D3DFMT_A8R8G8B8;
  // Source position of each destination column: the integer tap and the fraction towards the next.
  struct TTap {
    LONG i0, i1;
    float f;
  };
  auto taps = [&](LONG d, LONG d0, LONG s0, LONG s1, double sLen, double dLen) {
    const double centre = s0 + (d - d0 + 0.5) * sLen / dLen;
    if (!bLinear) {
      const LONG i = std::clamp<LONG>(LONG(std::floor(centre)), s0, s1 - 1);
      return TTap{i, i, 0.0f};
    }
    const double s = centre - 0.5;
    const double fl = std::floor(s);
    const LONG i = LONG(fl);
    return TTap{std::clamp<LONG>(i, s0, s1 - 1), std::clamp<LONG>(i + 1, s0, s1 - 1), float(s - fl)};
  };
  std::vector<TTap> cols(static_cast<size_t>(dw));
  for (LONG x = dr.left; x < dr.right; ++x) cols[size_t(x - dr.left)] = taps(x, dr.left, sr.left, sr.right, sw, dw);
  for (LONG y = dr.top; y < dr.bottom; ++y) {
    const TTap ty = taps(y, dr.top, sr.top, sr.bottom, sh, dh);
    const uint8_t* r0 = src.Row(UINT(ty.i0));
    const uint8_t* r1 = src.Row(UINT(ty.i1));
    uint8_t* out = dst.Row(UINT(y)) + size_t(dr.left) * bpp;
    for (const TTap& tx : cols) {
      for (UINT k = 0; k < bpp; ++k) {
        const float a = r0[size_t(tx.i0) * bpp + k], b = r0[size_t(tx.i1) * bpp + k];
        const float c = r1[size_t(tx.i0) * bpp + k], d = r1[size_t(tx.i1) * bpp + k];
        const float v = (1 - ty.f) * ((1 - tx.f) * a + tx.f * b) + ty.f * ((1 - tx.f) * c + tx.f * d);
        out[k] = uint8_t(std::floor(std::clamp(v, 0.0f, 255.0f) + 0.5f));
      }
      if (bOpaque || dst.Format == D3DFMT_X8R8G8B8) out[3] = 255;
      out += bpp;
    }
  }
}
