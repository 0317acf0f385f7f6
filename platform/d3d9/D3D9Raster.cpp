// The CPU rasteriser: quads with pixel centres on integers, point and linear sampling, the fixed-function
// stage and the two shader programs as span functions, blending, and StretchRect's filters.
//
// The frame path has shortcuts that store the same bytes as the general code: a YUV quad with point
// sampling, no blending and texture coordinates along the axes finds each sampler's texel column once per
// quad and its row once per line (a chroma texel once per pixel pair in the usual 4:2:0 layout), and
// reads red and blue from tables of every (luma, chroma) pair; StretchRect blends two horizontally
// filtered source rows (the bilinear sum is exactly that), filters each source row once, and copies
// where every tap falls on a source pixel. Large quads, clears and stretches share their rows out to
// worker threads, as a graphics processor shares a draw among its units: every row is computed alone,
// so the bytes do not depend on the split.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Workers that take chunks of rows of one job at a time; the caller works on the job too. A caller that
// finds them busy with another device's job does its rows alone.
class TRowWorkers {
 public:
  static TRowWorkers& Get() {
    static TRowWorkers workers;
    return workers;
  }

  // fn(first, last) over [begin, end) in chunks of about grain rows.
  void Run(int64_t begin, int64_t end, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    const int64_t chunks = (end - begin + grain - 1) / std::max<int64_t>(grain, 1);
    std::unique_lock busy(RunMutex, std::try_to_lock);
    if (chunks < 2 || Threads.empty() || !busy.owns_lock()) {
      fn(begin, end);
      return;
    }
    TJob job{&fn, begin, end, (end - begin + chunks - 1) / chunks, chunks};
    {
      std::lock_guard lock(Mutex);
      pJob = &job;
      ++uGeneration;
    }
    Wake.notify_all();
    Work(job);
    std::unique_lock lock(Mutex);
    Done.wait(lock, [&] { return job.Finished == job.Chunks && iInside == 0; });
    pJob = nullptr;
  }

 private:
  struct TJob {
    const std::function<void(int64_t, int64_t)>* pFn;
    int64_t Begin, End, Step, Chunks;
    std::atomic<int64_t> Next{0};
    int64_t Finished = 0;  // under Mutex
  };

  TRowWorkers() {
    const unsigned n = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    for (unsigned i = 1; i < n; ++i) Threads.emplace_back([this] { Loop(); });
  }
  ~TRowWorkers() {
    {
      std::lock_guard lock(Mutex);
      bStop = true;
    }
    Wake.notify_all();
    for (std::thread& t : Threads) t.join();
  }

  void Work(TJob& job) {
    int64_t finished = 0;
    for (int64_t k; (k = job.Next.fetch_add(1)) < job.Chunks; ++finished) {
      const int64_t first = job.Begin + k * job.Step;
      if (first < job.End) (*job.pFn)(first, std::min(job.End, first + job.Step));
    }
    std::lock_guard lock(Mutex);
    job.Finished += finished;
    if (job.Finished == job.Chunks) Done.notify_all();
  }

  void Loop() {
    uint64_t seen = 0;
    std::unique_lock lock(Mutex);
    for (;;) {
      Wake.wait(lock, [&] { return bStop || (pJob && uGeneration != seen); });
      if (bStop) return;
      seen = uGeneration;
      TJob* job = pJob;
      ++iInside;
      lock.unlock();
      Work(*job);
      lock.lock();
      if (--iInside == 0) Done.notify_all();
    }
  }

  std::mutex RunMutex;  // one job at a time
  std::mutex Mutex;
  std::condition_variable Wake, Done;
  TJob* pJob = nullptr;
  uint64_t uGeneration = 0;
  int iInside = 0;  // workers still holding the job
  bool bStop = false;
  std::vector<std::thread> Threads;
};

// Rows of about this many pixels make one chunk; smaller jobs run on the caller alone.
constexpr int64_t kPixelsPerChunk = 1 << 16;

void ForRows(int64_t begin, int64_t end, int64_t width, const std::function<void(int64_t, int64_t)>& fn) {
  if (end <= begin) return;
  const int64_t grain = std::max<int64_t>(1, kPixelsPerChunk / std::max<int64_t>(width, 1));
  if (end - begin <= grain) {
    fn(begin, end);
    return;
  }
  TRowWorkers::Get().Run(begin, end, grain, fn);
}

// A stored byte as the device reads it: i / 255.
struct TUnitTable {
  float v[256]{};
  constexpr TUnitTable() {
    for (int i = 0; i < 256; ++i) v[i] = float(i) / 255.0f;
  }
};
constexpr TUnitTable kUnit;

// Texel as (r, g, b, a) in 0..1.
void FetchTexel(const TD3D9Image& img, int32_t x, int32_t y, float* out) {
  const uint8_t* p = img.Row(UINT(y)) + size_t(x) * img.uBytesPerPixel;
  if (img.Format == D3DFMT_L8) {
    out[0] = out[1] = out[2] = kUnit.v[p[0]];
    out[3] = 1.0f;
    return;
  }
  out[0] = kUnit.v[p[2]];
  out[1] = kUnit.v[p[1]];
  out[2] = kUnit.v[p[0]];
  out[3] = img.Format == D3DFMT_X8R8G8B8 ? 1.0f : kUnit.v[p[3]];
}

int32_t Address(int64_t i, int32_t size, DWORD mode) {
  if (mode == D3DTADDRESS_WRAP) {
    int64_t m = i % size;
    return int32_t(m < 0 ? m + size : m);
  }
  return int32_t(std::clamp<int64_t>(i, 0, size - 1));
}

int64_t FloorToInt(float f) { return int64_t(std::floor(double(f))); }

// The texel a point sample takes along one axis.
int32_t PointTexel(float t, int32_t size, DWORD mode) { return Address(FloorToInt(t * size), size, mode); }

void Sample(const TD3D9Sampler& s, bool bLinear, float u, float v, float* out) {
  const TD3D9Image& img = *s.pImage;
  const int32_t tw = int32_t(img.uWidth), th = int32_t(img.uHeight);
  if (!bLinear) {
    FetchTexel(img, PointTexel(u, tw, s.AddressU), PointTexel(v, th, s.AddressV), out);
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

// Rounded to nearest: the sum is at least 0.5, so truncating is taking the floor.
uint8_t ToByte(float f) { return uint8_t(std::min(std::max(f, 0.0f), 1.0f) * 255.0f + 0.5f); }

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

// The YUV program's matrix, u and v taken about 0.5.
float YuvLuma(float ty) { return 1.1643f * (ty - 0.0625f); }  // lifting after the scale would brighten every pixel
// Each chroma term on its own, so that tables of them sum exactly as the program does.
float YuvRedOfU(float u) { return 1.5958f * u; }
float YuvGreenOfU(float u) { return 0.8129f * u; }
float YuvGreenOfV(float v) { return 0.39173f * v; }
float YuvBlueOfV(float v) { return 2.017f * v; }
float YuvRed(float yc, float u) { return yc + YuvRedOfU(u); }
float YuvGreen(float yc, float u, float v) { return yc - YuvGreenOfU(u) - YuvGreenOfV(v); }
float YuvBlue(float yc, float v) { return yc + YuvBlueOfV(v); }

void SpanYuvToRgb(size_t n, const float* ty, const float* tu, const float* tv, float* out) {
  for (size_t i = 0; i < n * 4; i += 4) {
    const float yc = YuvLuma(ty[i]);
    const float u = tu[i] - 0.5f, v = tv[i] - 0.5f;
    out[i + 0] = YuvRed(yc, u);
    out[i + 1] = YuvGreen(yc, u, v);
    out[i + 2] = YuvBlue(yc, v);
    out[i + 3] = 1.0f;
  }
}

// Red depends on luma and the second texture only, blue on luma and the third: tables of the stored
// bytes of every pair. Green sums the program's terms per pixel from tables of each term.
struct TYuvTables {
  uint8_t Red[256 * 256];   // [luma << 8 | second]
  uint8_t Blue[256 * 256];  // [luma << 8 | third]
  float Luma[256], GreenOfU[256], GreenOfV[256];
  TYuvTables() {
    float chroma[256];
    for (int i = 0; i < 256; ++i) {
      chroma[i] = kUnit.v[i] - 0.5f;
      Luma[i] = YuvLuma(kUnit.v[i]);
      GreenOfU[i] = YuvGreenOfU(chroma[i]);
      GreenOfV[i] = YuvGreenOfV(chroma[i]);
    }
    for (int y = 0; y < 256; ++y)
      for (int c = 0; c < 256; ++c) {
        Red[y << 8 | c] = ToByte(YuvRed(Luma[y], chroma[c]));
        Blue[y << 8 | c] = ToByte(YuvBlue(Luma[y], chroma[c]));
      }
  }
};

const TYuvTables& YuvTables() {
  static const TYuvTables tables;
  return tables;
}

// The YUV program with point sampling into a 32-bit target without blending, texture coordinates along
// the axes: u follows x only and v follows y only.
void YuvPointQuad(TD3D9Image& target, const TD3D9RasterState& st, const TD3D9QuadVertex c[4], int64_t xs, int64_t xe,
                  int64_t ys, int64_t ye, float dudx, float dudy, float dvdx, float dvdy) {
  const TYuvTables& t = YuvTables();
  const float x0 = c[0].x, y0 = c[0].y;
  const size_t n = size_t(xe - xs);
  // The same sums as the general path; the cross terms are zero on every pixel.
  const float rxFirst = float(xs) - x0, ryFirst = float(ys) - y0;
  std::vector<uint32_t> cols[3];
  for (int s = 0; s < 3; ++s) {
    const TD3D9Image& img = *st.Samplers[s].pImage;
    const uint32_t red = img.Format == D3DFMT_L8 ? 0 : 2;
    cols[s].resize(n);
    for (size_t i = 0; i < n; ++i) {
      const float rx = float(xs + int64_t(i)) - x0;
      const float u = c[0].u + rx * dudx + ryFirst * dudy;
      cols[s][i] = uint32_t(PointTexel(u, int32_t(img.uWidth), st.Samplers[s].AddressU)) * img.uBytesPerPixel + red;
    }
  }
  // The usual frame: luma texels one after the other, each chroma texel under two neighbouring pixels.
  bool bPairs = n % 2 == 0 && st.Samplers[0].pImage->Format == D3DFMT_L8;
  for (size_t i = 0; bPairs && i < n; i += 2)
    bPairs = cols[0][i] == cols[0][0] + i && cols[0][i + 1] == cols[0][i] + 1 && cols[1][i + 1] == cols[1][i] &&
             cols[2][i + 1] == cols[2][i];
  ForRows(ys, ye, int64_t(n), [&](int64_t first, int64_t last) {
    for (int64_t y = first; y < last; ++y) {
      const float ry = float(y) - y0;
      const float v = c[0].v + rxFirst * dvdx + ry * dvdy;
      const uint8_t* rows[3];
      for (int s = 0; s < 3; ++s) {
        const TD3D9Image& img = *st.Samplers[s].pImage;
        rows[s] = img.Row(UINT(PointTexel(v, int32_t(img.uHeight), st.Samplers[s].AddressV)));
      }
      uint8_t* out = target.Row(UINT(y)) + size_t(xs) * 4;
      const uint32_t* cy = cols[0].data();
      const uint32_t* cu = cols[1].data();
      const uint32_t* cv = cols[2].data();
      if (bPairs) {
        const uint8_t* py = rows[0] + cy[0];
        for (size_t i = 0; i < n; i += 2, out += 8) {
          const uint32_t l0 = py[i], l1 = py[i + 1], lu = rows[1][cu[i]], lv = rows[2][cv[i]];
          const float gu = t.GreenOfU[lu], gv = t.GreenOfV[lv];
          const uint32_t g0 = ToByte(t.Luma[l0] - gu - gv), g1 = ToByte(t.Luma[l1] - gu - gv);
          const uint32_t px[2] = {
              uint32_t(t.Blue[l0 << 8 | lv]) | g0 << 8 | uint32_t(t.Red[l0 << 8 | lu]) << 16 | 0xFF000000u,
              uint32_t(t.Blue[l1 << 8 | lv]) | g1 << 8 | uint32_t(t.Red[l1 << 8 | lu]) << 16 | 0xFF000000u};
          std::memcpy(out, px, 8);
        }
        continue;
      }
      for (size_t i = 0; i < n; ++i, out += 4) {
        const uint32_t ly = rows[0][cy[i]], lu = rows[1][cu[i]], lv = rows[2][cv[i]];
        const uint32_t g = ToByte(t.Luma[ly] - t.GreenOfU[lu] - t.GreenOfV[lv]);
        // The program's alpha is 1: 255 in either 32-bit format.
        const uint32_t px = uint32_t(t.Blue[ly << 8 | lv]) | g << 8 | uint32_t(t.Red[ly << 8 | lu]) << 16 | 0xFF000000u;
        std::memcpy(out, &px, 4);
      }
    }
  });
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

  if (st.Program == QelD3D9ProgramYuvToRgb && !st.bBlend && target.uBytesPerPixel == 4 && dudy == 0.0f &&
      dvdx == 0.0f && st.Samplers[0].pImage && st.Samplers[1].pImage && st.Samplers[2].pImage && !bLinear[0] &&
      !bLinear[1] && !bLinear[2]) {
    YuvPointQuad(target, st, c, xs, xe, ys, ye, dudx, dudy, dvdx, dvdy);
    return;
  }

  const size_t n = size_t(xe - xs);
  ForRows(ys, ye, int64_t(n), [&](int64_t first, int64_t last) {
    std::vector<float> tex[3], diffuse(n * 4), out(n * 4);
    for (int s = 0; s < 3; ++s)
      if (st.Samplers[s].pImage) tex[s].resize(n * 4);
    for (int64_t y = first; y < last; ++y) {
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
  });
}

void D3D9RasterClear(TD3D9Image& target, const RECT& r, D3DCOLOR colour) {
  if (r.left >= r.right || r.top >= r.bottom) return;
  uint8_t b[4] = {uint8_t(colour), uint8_t(colour >> 8), uint8_t(colour >> 16), uint8_t(colour >> 24)};
  const UINT bpp = target.uBytesPerPixel;
  if (target.Format == D3DFMT_L8) {
    b[0] = b[2];  // the red channel
  } else if (target.Format == D3DFMT_X8R8G8B8) {
    b[3] = 255;
  }
  // One row pixel by pixel, copied into every row.
  const size_t bytes = size_t(r.right - r.left) * bpp;
  std::vector<uint8_t> pattern(bytes);
  for (size_t i = 0; i < bytes; i += bpp) std::memcpy(pattern.data() + i, b, bpp);
  ForRows(r.top, r.bottom, r.right - r.left, [&](int64_t first, int64_t last) {
    for (int64_t y = first; y < last; ++y)
      std::memcpy(target.Row(UINT(y)) + size_t(r.left) * bpp, pattern.data(), bytes);
  });
}

namespace {

// Source position of each destination column or row: the integer taps and the fraction towards the next.
struct TTap {
  LONG i0, i1;
  float f;
};

TTap StretchTap(LONG d, LONG d0, LONG s0, LONG s1, double sLen, double dLen, bool bLinear) {
  const double centre = s0 + (d - d0 + 0.5) * sLen / dLen;
  if (!bLinear) {
    const LONG i = std::clamp<LONG>(LONG(std::floor(centre)), s0, s1 - 1);
    return TTap{i, i, 0.0f};
  }
  const double s = centre - 0.5;
  const double fl = std::floor(s);
  const LONG i = LONG(fl);
  return TTap{std::clamp<LONG>(i, s0, s1 - 1), std::clamp<LONG>(i + 1, s0, s1 - 1), float(s - fl)};
}

uint8_t StretchByte(float v) { return uint8_t(std::min(std::max(v, 0.0f), 255.0f) + 0.5f); }

// One source row filtered across: per destination column and channel (1 - f) * left + f * right.
void FilterRow(const uint8_t* row, const std::vector<TTap>& cols, const std::vector<float>& keep, UINT bpp,
               float* out) {
#if defined(__SSE2__)
  if (bpp == 4) {
    const __m128i zero = _mm_setzero_si128();
    for (size_t j = 0; j < cols.size(); ++j, out += 4) {
      int32_t a32, b32;
      std::memcpy(&a32, row + size_t(cols[j].i0) * 4, 4);
      std::memcpy(&b32, row + size_t(cols[j].i1) * 4, 4);
      const __m128 a = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(a32), zero), zero));
      const __m128 b = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(b32), zero), zero));
      _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(keep[j]), a), _mm_mul_ps(_mm_set1_ps(cols[j].f), b)));
    }
    return;
  }
#endif
  for (size_t j = 0; j < cols.size(); ++j)
    for (UINT k = 0; k < bpp; ++k) {
      const float a = row[size_t(cols[j].i0) * bpp + k], b = row[size_t(cols[j].i1) * bpp + k];
      *out++ = keep[j] * a + cols[j].f * b;
    }
}

// Two filtered rows blended down: (1 - f) * top + f * bottom, rounded into the destination.
void BlendRows(const float* top, const float* bottom, float f, size_t n, UINT bpp, bool bForceAlpha, uint8_t* out) {
  const float keep = 1 - f;
#if defined(__SSE2__)
  if (bpp == 4) {
    const __m128 k = _mm_set1_ps(keep), w = _mm_set1_ps(f), lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const uint32_t alpha = bForceAlpha ? 0xFF000000u : 0u;
    for (size_t j = 0; j < n; ++j, top += 4, bottom += 4, out += 4) {
      __m128 v = _mm_add_ps(_mm_mul_ps(k, _mm_loadu_ps(top)), _mm_mul_ps(w, _mm_loadu_ps(bottom)));
      v = _mm_add_ps(_mm_min_ps(_mm_max_ps(v, lo), hi), half);
      const __m128i i32 = _mm_cvttps_epi32(v);
      const __m128i i8 = _mm_packus_epi16(_mm_packs_epi32(i32, i32), i32);
      const uint32_t px = uint32_t(_mm_cvtsi128_si32(i8)) | alpha;
      std::memcpy(out, &px, 4);
    }
    return;
  }
#endif
  for (size_t j = 0; j < n; ++j, out += bpp) {
    for (UINT k = 0; k < bpp; ++k) out[k] = StretchByte(keep * top[j * bpp + k] + f * bottom[j * bpp + k]);
    if (bForceAlpha) out[3] = 255;
  }
}

}  // namespace

void D3D9RasterStretch(const TD3D9Image& src, const RECT& sr, TD3D9Image& dst, const RECT& dr, bool bLinear) {
  const double sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  const double dw = dr.right - dr.left, dh = dr.bottom - dr.top;
  const UINT bpp = dst.uBytesPerPixel;
  const bool bOpaque = src.Format == D3DFMT_X8R8G8B8 && dst.Format == D3DFMT_A8R8G8B8;
  const bool bForceAlpha = bOpaque || dst.Format == D3DFMT_X8R8G8B8;
  const size_t n = static_cast<size_t>(dw);
  std::vector<TTap> cols(n);
  std::vector<float> keep(n);
  bool bColumnsOnPixels = true;
  bool bColumnsInOrder = true;  // one source pixel after the other: the copy is one block per row
  for (LONG x = dr.left; x < dr.right; ++x) {
    const TTap t = StretchTap(x, dr.left, sr.left, sr.right, sw, dw, bLinear);
    cols[size_t(x - dr.left)] = t;
    keep[size_t(x - dr.left)] = 1 - t.f;
    bColumnsOnPixels = bColumnsOnPixels && t.f == 0.0f;
    bColumnsInOrder = bColumnsInOrder && t.i0 == cols[0].i0 + (x - dr.left);
  }
  ForRows(dr.top, dr.bottom, int64_t(n), [&](int64_t firstRow, int64_t lastRow) {
    // Filtered source rows, each made once while the destination rows need it.
    std::vector<float> filtered[2] = {std::vector<float>(n * bpp), std::vector<float>(n * bpp)};
    LONG filteredRow[2] = {-1, -1};
    // The filtered row i, in the buffer that does not hold row other.
    auto row = [&](LONG i, LONG other) -> const float* {
      for (int k = 0; k < 2; ++k)
        if (filteredRow[k] == i) return filtered[k].data();
      const int k = filteredRow[0] == other ? 1 : 0;
      FilterRow(src.Row(UINT(i)), cols, keep, bpp, filtered[k].data());
      filteredRow[k] = i;
      return filtered[k].data();
    };
    for (LONG y = LONG(firstRow); y < LONG(lastRow); ++y) {
      const TTap ty = StretchTap(y, dr.top, sr.top, sr.bottom, sh, dh, bLinear);
      uint8_t* out = dst.Row(UINT(y)) + size_t(dr.left) * bpp;
      if (ty.f == 0.0f && bColumnsOnPixels) {
        // Every tap on a source pixel with weight 1: the filter gives the source bytes back.
        const uint8_t* r0 = src.Row(UINT(ty.i0));
        if (bColumnsInOrder) {
          std::memcpy(out, r0 + size_t(cols[0].i0) * bpp, n * bpp);
        } else if (bpp == 4) {
          for (size_t j = 0; j < n; ++j) std::memcpy(out + j * 4, r0 + size_t(cols[j].i0) * 4, 4);
        } else {
          for (size_t j = 0; j < n; ++j) out[j] = r0[cols[j].i0];
        }
        if (bForceAlpha)
          for (size_t j = 0; j < n; ++j) out[j * 4 + 3] = 255;
        continue;
      }
      const float* top = row(ty.i0, ty.i1);
      const float* bottom = row(ty.i1, ty.i0);
      BlendRows(top, bottom, ty.f, n, bpp, bForceAlpha, out);
    }
  });
}
