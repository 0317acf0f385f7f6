// An image object inserted from a bag lives on in its companion files: the state saved, the folder moved,
// the state restored into a new editor over the moved folder, and the export shows the image where it was
// placed, over the frames it was placed on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "managed/QelUndoRedoManager.h"
#include "tests/managed/ObjectsTestSupport.h"

namespace objtest {
namespace {

namespace fs = std::filesystem;
namespace Imaging = System::Windows::Media::Imaging;
using QelPlayerCore::TImagePropertiesCore;
using QelPlayerCore::TQelEditorImagePropertiesCore;
using QelPlayerCore::TQelUndoRedoManager;

constexpr int32_t kLeft = 120, kTop = 70, kWidth = 64, kHeight = 48;
constexpr uint32_t kFirst = 10, kLength = 20;
constexpr unsigned kMovieWidth = 320, kMovieHeight = 240;
// Measured: the image through the H.264 export at quality 2 comes back at about 35.8 dB over its
// rectangle; the movie's own picture there, against the image, at about 5.8 dB.
constexpr double kShownDb = 28.0, kAbsentDb = 15.0;

// Opaque and smooth, with one sharp edge, so that the encoder keeps it but a wrong place shows.
std::shared_ptr<Imaging::BitmapSource> OpaqueImage() {
  std::vector<uint8_t> px(size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &px[(size_t(y) * kWidth + x) * 4];
      p[0] = uint8_t(40 + x * 3), p[1] = uint8_t(y < kHeight / 2 ? 220 : 30), p[2] = uint8_t(200 - y * 3), p[3] = 255;
    }
  return Imaging::BitmapSource::Create(kWidth, kHeight, 96, 96, System::Windows::Media::PixelFormats::Bgra32, nullptr,
                                       std::span<const uint8_t>(px), kWidth * 4);
}

std::vector<uint8_t> BmpBytes(const std::shared_ptr<Imaging::BitmapSource>& image) {
  Imaging::BmpBitmapEncoder encoder;
  encoder.Frames().push_back(Imaging::BitmapFrame::Create(image));
  std::vector<uint8_t> out;
  encoder.Save(out);
  return out;
}

// Picture n of the file as rgb24.
std::vector<uint8_t> DecodedPicture(const std::string& file, int n, const std::string& scratch) {
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + file + "' -vf 'select=eq(n\\," + std::to_string(n) +
                              ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + scratch + "'";
  EXPECT_EQ(qeltest::RunCommand(command), 0) << command;
  return qeltest::ReadWholeFile(scratch);
}

// Over the image's rectangle of an rgb24 picture, against the image's BGRA pixels.
double RectanglePsnr(const std::vector<uint8_t>& picture, const std::vector<uint8_t>& bgra) {
  if (picture.size() != size_t(kMovieWidth) * kMovieHeight * 3) return -1;
  double squares = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(picture[((size_t(kTop) + y) * kMovieWidth + kLeft + x) * 3 + c]) -
                         double(bgra[(size_t(y) * kWidth + x) * 4 + 2 - c]);
        squares += d * d;
      }
  const double mse = squares / (double(kWidth) * kHeight * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class ObjectsExport : public ObjectsEditor {};

TEST_F(ObjectsExport, AnImageRestoredFromItsCompanionFilesIsInTheExport) {
  const std::shared_ptr<Imaging::BitmapSource> image = OpaqueImage();
  const std::vector<uint8_t> pixels = Pixels(*image);
  {
    TImagePropertiesCore bag;
    bag.pSourceImageStream = StreamOf(BmpBytes(image));
    bag.pFinalImage = image;
    bag.Left(kLeft);
    bag.Top(kTop);
    bag.StartFrame(kFirst);
    bag.LengthInFrames(kLength);
    uint32_t id = 0;
    ASSERT_TRUE(editor->InsertImage(bag, id));
    ASSERT_NE(id, 0u);
  }
  ASSERT_TRUE(TQelUndoRedoManager(editor, W(folder)).SaveFinalState(W(folder)));
  editor->Close();
  editor.reset();

  // Only the moved folder holds the files now: the restored record must name the copies.
  const std::string moved = dir.Path() + "/moved.QelEditorTemp/";
  fs::rename(fs::path(folder).parent_path(), fs::path(moved).parent_path());
  const std::set<std::string> names = Entries(moved);
  EXPECT_EQ(names.count("basic.mp4.finalstate"), 1u);
  size_t bins = 0, bmps = 0;
  for (const std::string& n : names) bins += n.ends_with(".bin"), bmps += n.ends_with(".bmp");
  EXPECT_EQ(bins, 1u);
  EXPECT_EQ(bmps, 1u);

  // The export draws objects through a renderer of the editor's kind; the GDI one draws none.
  editor = QelPlayerCore::TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_D3D9);
  ASSERT_TRUE(editor->Open(qeltest::FixturePathW("basic.mp4")));
  editor->SetTempFolder(W(moved));
  ASSERT_TRUE(TQelUndoRedoManager(editor, W(moved)).LoadFinalState());
  ASSERT_EQ(editor->GetImageObjectsCount(), 1);
  const TQelEditorImagePropertiesCore restored(editor->GetImageObject(0));
  EXPECT_EQ(U8(restored.FinalFileName()).rfind(moved, 0), 0u) << U8(restored.FinalFileName());
  EXPECT_EQ(U8(restored.SourceFileName()).rfind(moved, 0), 0u) << U8(restored.SourceFileName());
  EXPECT_EQ(restored.FirstFrame(), kFirst);
  EXPECT_EQ(restored.LengthInFrames(), kLength);

  const std::string out = dir.File("restored.mp4");
  editor->SetEncoderOptions(QelPlayerCore::TQelEncoderFormatsCore::MP4Openh264, u"", 0, 30, 2, 128, false);
  ASSERT_TRUE(editor->RecodeAndSaveAs(W(out), kMovieWidth, kMovieHeight, nullptr));

  struct TFrame {
    int iFrame;
    bool bShown;
  };
  for (const TFrame f : {TFrame{int(kFirst) - 1, false}, TFrame{int(kFirst), true}, TFrame{int(kFirst + kLength / 2), true},
                         TFrame{int(kFirst + kLength - 1), true}, TFrame{int(kFirst + kLength), false}}) {
    const double psnr = RectanglePsnr(DecodedPicture(out, f.iFrame, dir.File("picture.rgb")), pixels);
    std::printf("[ measured ] exported frame %d: PSNR %.2f dB over the image's rectangle\n", f.iFrame, psnr);
    if (f.bShown)
      EXPECT_GT(psnr, kShownDb) << "frame " << f.iFrame;
    else
      EXPECT_LT(psnr, kAbsentDb) << "frame " << f.iFrame;
  }
}

}  // namespace
}  // namespace objtest
