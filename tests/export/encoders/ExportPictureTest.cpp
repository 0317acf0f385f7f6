// The export's own picture (a bottom-up aligned bitmap with a letterboxed movie frame in it) comes
// out upright from both encoders' paths: the GIF writer with bFlip, the I420 conversion with a
// negative height.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "export/encoders/QelGifEncoder.h"
#include "export/h264/RGB32ToI420.h"
#include "foundation/pixels/VeyAlignedBitmap32.h"
#include "tests/support/Fixtures.h"

namespace {

// Memory starts with the bottom row, so the index is mirrored: in the 10-row frame, rowFromTop 0
// lands in memory row 9. rowFromTop must stay below the height, or the unsigned subtraction wraps.
void Paint(TVeyAlignedBitmap32& b, uint32_t rowFromTop, uint8_t blue, uint8_t green, uint8_t red) {
  uint8_t* row = b.pPixels + size_t(b.ui32Height - 1 - rowFromTop) * b.ui32Stride;
  for (uint32_t x = 0; x < b.ui32Width; ++x) {
    row[4 * x] = blue;
    row[4 * x + 1] = green;
    row[4 * x + 2] = red;
    row[4 * x + 3] = 255;
  }
}

// 40 x 30 black with a 20 x 10 frame at (10, 10): its top half red, its bottom half blue.
struct TExportPicture {
  TVeyAlignedBitmap32 out{64, 40, 30};
  TExportPicture() {
    std::memset(out.pPixels, 0, size_t(out.ui32Stride) * out.ui32Height);
    TVeyAlignedBitmap32 frame(64, 20, 10);
    for (uint32_t y = 0; y < 10; ++y) {
      if (y < 5)
        Paint(frame, y, 0, 0, 255);
      else
        Paint(frame, y, 255, 0, 0);
    }
    // Ten black rows remain above and below the frame (30 - 10 - 10), so it covers rows 10 to 19
    // whichever edge the offset counts from. A flip shows in the order of the colours, not in the
    // frame's place.
    out.CopyFromBitmap(&frame, 10, 10);
  }
};

}  // namespace

TEST(ExportPicture, GifShowsTheLetterboxedFrameUpright) {
  TExportPicture pic;
  ASSERT_TRUE(pic.out.IsAllocated());
  qeltest::TempDir dir;
  {
    TQelGifEncoder enc;
    TQelEncoderParams p;
    p.wsFileName = dir.FileW("e.gif");
    p.ui32Width = 40;
    p.ui32Height = 30;
    p.ui32FPS = 25;
    p.ui64VideoDurationMs = 40;
    ASSERT_TRUE(enc.Init(p));
    ASSERT_TRUE(enc.AddVideoFrame(0, pic.out.pPixels, pic.out.ui32Stride * 30, pic.out.ui32Stride, 30, true));
    ASSERT_TRUE(enc.Finish());
  }
  int err = 0;
  GifFileType* g = DGifOpenFileName(dir.File("e.gif").c_str(), &err);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(DGifSlurp(g), GIF_OK);
  const SavedImage& im = g->SavedImages[0];
  auto at = [&](int x, int y) { return im.ImageDesc.ColorMap->Colors[im.RasterBits[y * 40 + x]]; };
  // Rows 11 and 18 mirror each other in a 30-row picture (29 - 11 = 18), so an upside-down file
  // would swap red and blue here.
  EXPECT_EQ(at(15, 11).Red, 255);
  EXPECT_EQ(at(15, 11).Blue, 0);
  EXPECT_EQ(at(15, 18).Blue, 255);
  EXPECT_EQ(at(15, 18).Red, 0);
  EXPECT_EQ(at(2, 2).Red + at(2, 2).Green + at(2, 2).Blue, 0);
  DGifCloseFile(g, &err);
}

TEST(ExportPicture, I420ConversionWithNegativeHeightIsUpright) {
  TExportPicture pic;
  const int stride = 64;
  // Y takes 30 rows of 64 bytes, U and V 15 rows each: 1920 + 960 + 960 = 3840, which is 2 x 30 x
  // 64.
  std::vector<uint8_t> buf(size_t(2) * 30 * stride);
  uint8_t *y = buf.data(), *u = y + 30 * stride, *v = u + 30 * stride / 2;
  // The setting outlives a call, so it is put back to false after the loop.
  for (bool plain : {false, true}) {
    SetI420ConversionForcePlain(plain);
    ConvertFrameToI420Chosen(pic.out.pPixels, y, u, v, 40, -30, int(pic.out.ui32Stride), stride, stride);
    // Limited-range BT.601 luma: 16 + 65.5 gives 82 for full red, 16 + 25 gives 41 for full blue.
    EXPECT_NEAR(y[11 * stride + 15], 82, 1) << "red";
    EXPECT_NEAR(y[18 * stride + 15], 41, 1) << "blue";
    EXPECT_EQ(y[2 * stride + 2], 16) << "black";
  }
  SetI420ConversionForcePlain(false);
}
