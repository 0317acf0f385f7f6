// The bridge: finding libOrvenc.so beside the module, refusing a missing or foreign library, and
// 32-bit pictures that come back from the ffmpeg CLI after conversion and encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "export/h264/OpenH264EncoderBridge.h"
#include "export/h264/RGB32ToI420.h"
#include "tests/support/Fixtures.h"

namespace {

// Holds a library name for one block and puts the null name back on the way out, so a name set for
// one case can't reach the next case or a later test.
struct TNameScope {
  explicit TNameScope(const char* name) { OpenH264EncoderBridgeSetLibraryName(name); }
  ~TNameScope() { OpenH264EncoderBridgeSetLibraryName(nullptr); }
};

}  // namespace

TEST(OpenH264EncoderBridge, LoadsTheLibraryBesideTheModule) {
  std::string folder = OpenH264EncoderBridgeModuleFolder();
  ASSERT_FALSE(folder.empty());
  // The folder comes without a trailing slash: for "/x/bin", of 6 characters, substr(2) gives
  // "/bin".
  EXPECT_EQ(folder.substr(folder.size() - 4), "/bin");
  TOpenH264EncoderBridge bridge(&OpenH264EncoderLogCallback);
  ASSERT_TRUE(bridge.bUsable);
  EXPECT_NE(bridge.hModule, nullptr);
  EXPECT_NE(bridge.hEncoder, nullptr);
  EXPECT_NE(bridge.OpenH264SetBitrate, nullptr);
  EXPECT_NE(bridge.OpenH264GetBitrate, nullptr);
  // Loading creates an encoder but doesn't initialise it; Encode() below sees this turn true after
  // SetupOpenH264Params.
  EXPECT_FALSE(bridge.OpenH264WasInit(bridge.hEncoder));
}

TEST(OpenH264EncoderBridge, UnusableWithoutTheLibraryOrItsEntryPoints) {
  struct {
    const char* name;
    // Whether the loader is expected to find the file at all, which is a separate question from
    // whether the bridge can be used.
    bool loads;
  } cases[] = {
      {"libOrvencMissing.so", false},
      {"/nonexistent/libOrvenc.so", false},
      {"libm.so.6", true},  // a library, but not the encoder's
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNameScope scope(c.name);
    TOpenH264EncoderBridge bridge(&OpenH264EncoderLogCallback);
    EXPECT_FALSE(bridge.bUsable);
    // libm.so.6 leaves a module handle behind on an unusable bridge, so bUsable is the flag to
    // test before calling anything, not hModule.
    EXPECT_EQ(bridge.hModule != nullptr, c.loads);
    EXPECT_EQ(bridge.hEncoder, nullptr);
    EXPECT_EQ(bridge.CreateOpenH264Encoder, nullptr);
  }
  TOpenH264EncoderBridge again(&OpenH264EncoderLogCallback);
  EXPECT_TRUE(again.bUsable) << "the default name comes back";

  // No name is set through the hook at this point, so the environment variable decides. It is read
  // when a bridge is built, which is why a new one is made after the change.
  setenv("QEL_ORVENC_LIBRARY", "libOrvencMissing.so", 1);
  TOpenH264EncoderBridge fromEnvironment(&OpenH264EncoderLogCallback);
  EXPECT_FALSE(fromEnvironment.bUsable);
  {
    TNameScope scope(ORVENC_LIBRARY_NAME);
    TOpenH264EncoderBridge hookFirst(&OpenH264EncoderLogCallback);
    EXPECT_TRUE(hookFirst.bUsable) << "the hook wins over the environment";
  }
  // The environment belongs to the whole process; left set, it would make later tests in this run
  // look for the missing library.
  unsetenv("QEL_ORVENC_LIBRARY");
}

namespace {

// A bottom-up 32-bit picture (as the export hands them over): smooth colours and a moving bar.
std::vector<uint8_t> MakeBottomUp(int w, int h, int stride, int frame) {
  std::vector<uint8_t> px(size_t(stride) * h, 0);
  for (int row = 0; row < h; ++row) {  // row counted from the top of the picture
    // Row 0 of the picture goes to the last row in memory: with h = 120 it starts at 119 * stride.
    uint8_t* line = px.data() + size_t(h - 1 - row) * stride;
    for (int c = 0; c < w; ++c) {
      // The bar is 30 columns wide and moves 8 per frame: columns 10 to 39 in frame 0, 66 to 95 in
      // frame 7, still inside a width of 200.
      bool bar = c >= 8 * frame + 10 && c < 8 * frame + 40;
      line[4 * c + 0] = uint8_t(bar ? 240 : 40 + c * 160 / w);
      line[4 * c + 1] = uint8_t(bar ? 240 : 60 + row * 150 / h);
      line[4 * c + 2] = uint8_t(bar ? 240 : 200 - (c + row) * 120 / (w + h));
      line[4 * c + 3] = 255;
    }
  }
  return px;
}

// Returns the PSNR in dB between the source pictures and what ffmpeg decodes. It returns a value,
// so gtest's ASSERT macros can't be used here; failures are recorded with EXPECT, and the early
// returns give 0, which also fails the caller's 36 dB limit.
double Encode(bool forcePlain, int w, int h, int frames) {
  SetI420ConversionForcePlain(forcePlain);
  TOpenH264EncoderBridge bridge(&OpenH264EncoderLogCallback);
  EXPECT_TRUE(bridge.bUsable);
  if (!bridge.bUsable) return 0;
  TOpenH264EncoderParams p = OrvencDefaultEncoderParams();
  p.i32Width = p.i32LayerWidth = w;
  p.i32Height = p.i32LayerHeight = h;
  p.i32UsageType = 0;
  p.i32IntraPeriod = 256;
  p.i32TargetBitrate = p.i32LayerBitrate = 0;
  // Equal lower and upper QP limits leave the encoder no choice of quantiser, so the measured
  // quality reflects the conversion and not rate control.
  p.i32MaxQp = p.i32MinQp = p.i32LayerQp = 18;
  EXPECT_TRUE(bridge.SetupOpenH264Params(bridge.hEncoder, &p));
  EXPECT_TRUE(bridge.OpenH264WasInit(bridge.hEncoder));

  // For w = 200 the source stride is 864 bytes, 64 of them padding, and the plane stride is 256,
  // so a converter that mixed up width and stride would shear the picture.
  const int srcStride = w * 4 + 64, stride = (w + 63) / 64 * 64;
  // Luma takes h * stride bytes and each chroma plane half of that, as chroma uses the same stride
  // over h / 2 rows. For 200 x 120 the planes start at 0, 30720 and 46080 and end at 61440.
  std::vector<uint8_t> planes(size_t(2) * h * stride);
  std::vector<uint8_t> stream;
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> src = MakeBottomUp(w, h, srcStride, f);
    uint8_t* y = planes.data();
    uint8_t* u = y + size_t(h) * stride;
    uint8_t* v = u + size_t(h) * stride / 2;
    // The negative height makes the converter start from the last row in memory, so the planes
    // come out top-down.
    ConvertFrameToI420Chosen(src.data(), y, u, v, w, -h, srcStride, stride, stride);
    TOpenH264SourcePicture pic{};
    pic.i32ColorFormat = ORVENC_COLOR_FORMAT_I420;
    pic.ai32Stride[0] = pic.ai32Stride[1] = pic.ai32Stride[2] = stride;
    pic.apData[0] = y;
    pic.apData[1] = u;
    pic.apData[2] = v;
    pic.i32Width = w;
    pic.i32Height = h;
    pic.i64TimeStampMs = f * 40;
    TOpenH264FrameInfo info{};
    EXPECT_EQ(bridge.EncodeOpenH264Frame(bridge.hEncoder, &pic, &info), 0);
    for (int l = 0; l < info.i32LayerCount; ++l) {
      int bytes = 0;
      // The NAL units of a layer lie back to back in pBsBuf, so the sum of their lengths is the
      // number of bytes to copy.
      for (int n = 0; n < info.aLayers[l].i32NalCount; ++n) bytes += info.aLayers[l].pNalLengthInByte[n];
      stream.insert(stream.end(), info.aLayers[l].pBsBuf, info.aLayers[l].pBsBuf + bytes);
    }
  }
  SetI420ConversionForcePlain(false);

  qeltest::TempDir dir;
  EXPECT_TRUE(qeltest::WriteWholeFile(dir.File("a.h264"), stream.data(), stream.size()));
  std::string log;
  int rc = qeltest::RunCommand("ffmpeg -v error -y -f h264 -i " + dir.File("a.h264") +
                                   " -f rawvideo -pix_fmt bgra " + dir.File("a.bgra") + " 2>&1",
                               &log);
  EXPECT_EQ(rc, 0) << log;
  std::vector<uint8_t> out = qeltest::ReadWholeFile(dir.File("a.bgra"));
  // Raw video has no padding or headers, so 8 frames of 200 x 120 are exactly 768000 bytes and a
  // dropped frame shows up as a short file.
  EXPECT_EQ(out.size(), size_t(w) * h * 4 * frames);
  if (out.size() != size_t(w) * h * 4 * frames) return 0;
  double se = 0;
  size_t n = 0;
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> src = MakeBottomUp(w, h, srcStride, f);
    for (int row = 0; row < h; ++row) {
      const uint8_t* s = src.data() + size_t(h - 1 - row) * srcStride;  // decoded rows are top-down
      const uint8_t* d = out.data() + (size_t(f) * h + row) * w * 4;
      for (int c = 0; c < w * 4; ++c) {
        // I420 carries no alpha, so the fourth byte has nothing to be compared with.
        if (c % 4 == 3) continue;
        double e = double(s[c]) - double(d[c]);
        se += e * e;
        ++n;
      }
    }
  }
  // This is 255 squared over the mean squared error, se / n, in decibels. The 36 dB limit
  // corresponds to a mean squared error of about 16, or roughly 4 levels per sample.
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace

TEST(OpenH264EncoderBridge, PicturesComeBackThroughBothConverters) {
  const int w = 200, h = 120, frames = 8;  // a width that is not a multiple of 64
  double simd = Encode(false, w, h, frames);
  double plain = Encode(true, w, h, frames);
  std::printf("[ measured ] RGB32 -> I420 -> Orvenc QP 18 -> ffmpeg -> BGRA: PSNR %.2f dB (SSE2), %.2f dB (plain)\n",
              simd, plain);
  // Measured 40.7 dB (SSE2) and 43.5 dB (plain); a flipped, swapped or misaligned picture gives under 20.
  EXPECT_GT(simd, 36.0);
  EXPECT_GT(plain, 36.0);
}
