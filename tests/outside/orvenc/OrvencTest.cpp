// libOrvenc.so through its C entry points: parameter checks, Annex-B output, and pictures that
// come back from an independent decoder (the ffmpeg CLI).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outside/orvenc/OrvencApi.h"
#include "tests/support/Fixtures.h"

namespace {

// The callback receives text and no context pointer, so messages gather in one list for the whole
// program. A test that checks for a message must clear the list first, or a line from an earlier
// encoder would satisfy it.
std::vector<std::u16string> g_Messages;
void CollectLog(const char16_t* text) { g_Messages.emplace_back(text); }

// Minimum, maximum and layer quantiser all get the same value and both bitrates are zero, so the
// quantiser is fixed. The intra period of 256 is longer than the sequences encoded here, which
// leaves the first picture as the only expected IDR.
TOpenH264EncoderParams ParamsFor(int w, int h, int qp) {
  TOpenH264EncoderParams p = OrvencDefaultEncoderParams();
  p.i32Width = p.i32LayerWidth = w;
  p.i32Height = p.i32LayerHeight = h;
  p.i32UsageType = 0;
  p.fFrameRate = p.fLayerFrameRate = 30.0f;
  p.i32IntraPeriod = 256;
  p.i32TargetBitrate = p.i32LayerBitrate = 0;
  p.i32MaxQp = p.i32MinQp = p.i32LayerQp = qp;
  return p;
}

// A moving picture with gradients, edges and a little texture.
struct TI420 {
  int w, h;
  // The constructor sizes v from u.size(), so u must stay declared before v. A 320 x 240 picture
  // has 76800 luma bytes and 19200 bytes in each chroma plane.
  std::vector<uint8_t> y, u, v;
  TI420(int w_, int h_) : w(w_), h(h_), y(size_t(w_) * h_), u(size_t(w_ / 2) * (h_ / 2)), v(u.size()) {}
};

// The result depends on the arguments alone, so the decoding test can build the same source
// picture again instead of keeping it.
TI420 MakePicture(int w, int h, int frame) {
  TI420 p(w, h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // The remainder keeps luma within 16..235. In a 320 x 240 picture at frame 0, column 160 and
      // row 120 give 100 + 9, hence 125. Each frame shifts the gradient three columns to the left.
      int val = 16 + ((c + 3 * frame) * 200 / w + r * 19 / h) % 220;
      // The 60 x 60 box moves four columns to the right per frame, against the gradient; at frame
      // 2 it covers columns 28 to 87.
      bool box = c >= 20 + 4 * frame && c < 80 + 4 * frame && r >= 40 && r < 100;
      p.y[size_t(r) * w + c] = uint8_t(box ? 230 : val);
    }
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      p.u[size_t(r) * (w / 2) + c] = uint8_t(64 + (c * 128) / (w / 2));
      p.v[size_t(r) * (w / 2) + c] = uint8_t(64 + (r * 128) / (h / 2));
    }
  return p;
}

// Only pointers into the planes of p are stored, so p must outlive the encode call and its vectors
// must not be resized before it.
TOpenH264SourcePicture SourceOf(TI420& p, int64_t t) {
  TOpenH264SourcePicture s{};
  s.i32ColorFormat = ORVENC_COLOR_FORMAT_I420;
  s.ai32Stride[0] = p.w;
  s.ai32Stride[1] = s.ai32Stride[2] = p.w / 2;
  s.apData[0] = p.y.data();
  s.apData[1] = p.u.data();
  s.apData[2] = p.v.data();
  s.i32Width = p.w;
  s.i32Height = p.h;
  s.i64TimeStampMs = t;
  return s;
}

// Identical planes would divide by zero, so they return 99 dB. If each sample is off by one, se
// equals n and the result is about 48.1 dB.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

struct TEncoded {
  std::vector<uint8_t> stream;
  std::vector<int> frameTypes;
  // Both flags start true and are only ever cleared, so one bad NAL unit or picture marks the
  // whole sequence.
  bool startCodesOk = true;
  bool lengthsOk = true;
};

TEncoded EncodeSequence(int w, int h, int qp, int frames, int threads = 1) {
  TEncoded out;
  void* enc = CreateOpenH264Encoder(&CollectLog);
  // The checks here are EXPECT because gtest's ASSERT macros return without a value, which this
  // function cannot do.
  EXPECT_NE(enc, nullptr);
  TOpenH264EncoderParams p = ParamsFor(w, h, qp);
  p.i32ThreadCount = threads;
  EXPECT_TRUE(SetupOpenH264Params(enc, &p));
  for (int f = 0; f < frames; ++f) {
    TI420 pic = MakePicture(w, h, f);
    TOpenH264SourcePicture s = SourceOf(pic, f * 33);
    TOpenH264FrameInfo info{};
    EXPECT_EQ(EncodeOpenH264Frame(enc, &s, &info), 0);
    out.frameTypes.push_back(info.i32FrameType);
    int total = 0;
    for (int l = 0; l < info.i32LayerCount; ++l) {
      const TOpenH264LayerInfo& layer = info.aLayers[l];
      // The NAL units of a layer lie back to back, so the pointer advances by each reported
      // length; a wrong length makes the next start code check fail.
      const uint8_t* nal = layer.pBsBuf;
      for (int n = 0; n < layer.i32NalCount; ++n) {
        int len = layer.pNalLengthInByte[n];
        // The length is tested first, so the comparison does not read past a very short unit. Both
        // the four-byte and the three-byte start code are accepted.
        bool sc4 = len >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1;
        bool sc3 = len >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1;
        if (!sc4 && !sc3) out.startCodesOk = false;
        out.stream.insert(out.stream.end(), nal, nal + len);
        nal += len;
        total += len;
      }
    }
    if (total != info.i32FrameSize) out.lengthsOk = false;
  }
  FreeOpenH264Encoder(enc);
  return out;
}

}  // namespace

TEST(Orvenc, RefusesParametersItCannotEncode) {
  struct TCase {
    const char* what;
    // The lambdas capture nothing and therefore convert to plain function pointers.
    void (*change)(TOpenH264EncoderParams&);
  } cases[] = {
      {"zero width", [](TOpenH264EncoderParams& p) { p.i32Width = 0; }},
      {"odd height", [](TOpenH264EncoderParams& p) { p.i32Height = 241; }},
      {"not I420", [](TOpenH264EncoderParams& p) { p.i32ColorFormat = 0; }},
      {"zero frame rate", [](TOpenH264EncoderParams& p) { p.fFrameRate = 0.0f; }},
      {"quantiser above 51", [](TOpenH264EncoderParams& p) { p.i32MaxQp = p.i32LayerQp = 60; }},
      {"quantiser outside its bounds", [](TOpenH264EncoderParams& p) { p.i32LayerQp = 10; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    g_Messages.clear();
    void* enc = CreateOpenH264Encoder(&CollectLog);
    ASSERT_NE(enc, nullptr);
    EXPECT_TRUE(CanUseOpenH264Encoder(enc));
    TOpenH264EncoderParams p = ParamsFor(320, 240, 26);
    // The change is applied to parameters that are otherwise valid. The case above 51 raises
    // maximum and layer quantiser together, so 60 lies within its own bounds of 26..60 and only
    // the upper limit can refuse it.
    c.change(p);
    EXPECT_FALSE(SetupOpenH264Params(enc, &p));
    EXPECT_FALSE(OpenH264WasInit(enc));
    EXPECT_FALSE(g_Messages.empty()) << "the refusal reaches the log callback";
    TI420 pic = MakePicture(320, 240, 0);
    TOpenH264SourcePicture s = SourceOf(pic, 0);
    TOpenH264FrameInfo info{};
    // The picture itself is fine, so this failure comes from the setup that was refused.
    EXPECT_NE(EncodeOpenH264Frame(enc, &s, &info), 0);
    FreeOpenH264Encoder(enc);
  }
}

TEST(Orvenc, NullHandlesAreHarmless) {
  EXPECT_FALSE(CanUseOpenH264Encoder(nullptr));
  EXPECT_FALSE(OpenH264WasInit(nullptr));
  EXPECT_FALSE(SetupOpenH264Params(nullptr, nullptr));
  EXPECT_NE(EncodeOpenH264Frame(nullptr, nullptr, nullptr), 0);
  FreeOpenH264Encoder(nullptr);
}

TEST(Orvenc, WrongPictureSizeIsRefused) {
  void* enc = CreateOpenH264Encoder(&CollectLog);
  TOpenH264EncoderParams p = ParamsFor(320, 240, 26);
  ASSERT_TRUE(SetupOpenH264Params(enc, &p));
  EXPECT_TRUE(OpenH264WasInit(enc));
  TI420 pic = MakePicture(160, 120, 0);
  TOpenH264SourcePicture s = SourceOf(pic, 0);
  TOpenH264FrameInfo info{};
  EXPECT_NE(EncodeOpenH264Frame(enc, &s, &info), 0);
  FreeOpenH264Encoder(enc);
}

TEST(Orvenc, AnnexBStreamDecodesBackToThePictures) {
  // One encoder thread, and four (which split each picture into slices).
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const int w = 320, h = 240, frames = 12;
    TEncoded e = EncodeSequence(w, h, 26, frames, threads);
    ASSERT_EQ(int(e.frameTypes.size()), frames);
    EXPECT_EQ(e.frameTypes[0], OrvencFrameIDR);
    for (int f = 1; f < frames; ++f) EXPECT_EQ(e.frameTypes[f], OrvencFrameP) << f;
    EXPECT_TRUE(e.startCodesOk);
    EXPECT_TRUE(e.lengthsOk);

    qeltest::TempDir dir;
    ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("out.h264"), e.stream.data(), e.stream.size()));
    // ffmpeg prints errors only, and its error stream is joined to standard output so that the log
    // can explain a failed run.
    std::string cmd = "ffmpeg -v error -y -f h264 -i " + dir.File("out.h264") + " -f rawvideo -pix_fmt yuv420p " +
                      dir.File("out.yuv") + " 2>&1";
    std::string log;
    ASSERT_EQ(qeltest::RunCommand(cmd, &log), 0) << log;
    std::vector<uint8_t> yuv = qeltest::ReadWholeFile(dir.File("out.yuv"));
    // One 4:2:0 picture takes 115200 bytes here. The total is asserted before the loop forms
    // pointers into the buffer.
    const size_t frameBytes = size_t(w) * h * 3 / 2;
    ASSERT_EQ(yuv.size(), frameBytes * frames);
    double worst = 99.0;
    for (int f = 0; f < frames; ++f) {
      TI420 src = MakePicture(w, h, f);
      // The decoded planes follow each other without padding: Y at offset 0, U at 76800 and V at
      // 96000 within the picture.
      const uint8_t* d = yuv.data() + frameBytes * f;
      double py = Psnr(src.y.data(), d, src.y.size());
      double pu = Psnr(src.u.data(), d + src.y.size(), src.u.size());
      double pv = Psnr(src.v.data(), d + src.y.size() + src.u.size(), src.v.size());
      worst = std::min(worst, std::min(py, std::min(pu, pv)));
    }
    std::printf("[ measured ] Orvenc QP 26, %d threads, worst plane PSNR over %d pictures: %.2f dB\n", threads, frames,
                worst);
    // Measured 48.4 dB at QP 26 on this pattern; a wrong plane order or stride lands far below.
    EXPECT_GT(worst, 40.0);
  }
}

TEST(Orvenc, LowerQuantiserGivesLargerStream) {
  size_t fine = EncodeSequence(320, 240, 18, 4).stream.size();
  size_t coarse = EncodeSequence(320, 240, 40, 4).stream.size();
  std::printf("[ measured ] 4 pictures: QP 18 %zu bytes, QP 40 %zu bytes\n", fine, coarse);
  EXPECT_GT(fine, coarse * 2);
}

TEST(Orvenc, BitrateCanBeSetAfterSetup) {
  void* enc = CreateOpenH264Encoder(&CollectLog);
  EXPECT_FALSE(OpenH264SetBitrate(enc, 1000000)) << "not before setup";
  TOpenH264EncoderParams p = ParamsFor(320, 240, 26);
  p.i32TargetBitrate = p.i32LayerBitrate = 500000;
  // The full quantiser range leaves the rate control room to work, unlike the fixed value that
  // ParamsFor sets.
  p.i32MinQp = 0;
  p.i32MaxQp = 51;
  ASSERT_TRUE(SetupOpenH264Params(enc, &p));
  EXPECT_EQ(OpenH264GetBitrate(enc), 500000);
  EXPECT_TRUE(OpenH264SetBitrate(enc, 800000));
  EXPECT_EQ(OpenH264GetBitrate(enc), 800000);
  EXPECT_FALSE(SetupOpenH264Params(enc, &p)) << "set up once";
  FreeOpenH264Encoder(enc);
}
