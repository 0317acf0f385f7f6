// The source movies the merge tests feed MergeMovies: a copy of a fixture with its own temp folder
// holding its final state and its objects' files.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "managed/objects/QelObjectProperties.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/win32/Win32Api.h"
#include "platform/xml/XmlSerializer.h"
#include "tests/support/Fixtures.h"

namespace mergetest {

class TTitle : public System::Xml::Serialization::IXmlSerializable {
 public:
  std::u16string GetTypeName() const override { return u"MergeTitle"; }
  void WriteXml(System::Xml::XmlWriter& w) const override { w.WriteElementString(u"Text", text); }
  void ReadXml(const System::Xml::XmlElement& root) override {
    if (auto t = root.FirstChild(u"Text")) text = t->InnerText();
  }
  std::u16string text;
};

inline std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> Solid(int32_t w, int32_t h, uint8_t b,
                                                                            uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = b, px[i + 1] = g, px[i + 2] = r, px[i + 3] = 255;
  return System::Windows::Media::Imaging::BitmapSource::Create(
      w, h, 96, 96, System::Windows::Media::PixelFormats::Bgra32, nullptr, std::span<const uint8_t>(px), w * 4);
}

// The objects each source movie is given: an image of kImageW x kImageH at (20 + 50 i, 20) over frames
// 10 to 19 in the source's own colour, with its source bytes, final bitmap and custom properties; an
// audio track (the 1 s tone) from frame 5 to the end; a marker at frame 30.
struct TSourceObjects {
  uint32_t imageFirst = 10, imageLength = 10, audioFirst = 5, markerFrame = 30;
};
constexpr int32_t kImageW = 40, kImageH = 30;
inline uint8_t ImageBlue(int i) { return uint8_t(60 * i); }
inline uint8_t ImageRed(int i) { return uint8_t(255 - 60 * i); }

struct TSource {
  std::string movie, folder;
};

// root/m<index>_<fixture> and its folder "<movie>.QelEditorTemp/".
inline TSource MakeSource(const std::string& root, const std::string& fixture, int index) {
  namespace fs = std::filesystem;
  TSource s;
  s.movie = root + "/m" + std::to_string(index) + "_" + fixture;
  fs::copy_file(qeltest::FixturePath(fixture), s.movie);
  s.folder = s.movie + ".QelEditorTemp/";
  fs::create_directory(s.folder);
  auto e = QelPlayerCore::TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  EXPECT_TRUE(e->Open(Utf8ToUtf16(s.movie)));
  e->SetTempFolder(Utf8ToUtf16(s.folder));
  const TSourceObjects o;
  QelPlayerCore::TImagePropertiesCore image;
  image.pFinalImage = Solid(kImageW, kImageH, ImageBlue(index), 200, ImageRed(index));
  image.pSourceImageStream = std::make_shared<System::IO::MemoryStream>(std::vector<uint8_t>(100 + index, 7));
  auto title = std::make_shared<TTitle>();
  title->text = u"movie " + Utf8ToUtf16(std::to_string(index));
  image.pCustomProperties = title;
  image.StartFrame(o.imageFirst);
  image.LengthInFrames(o.imageLength);
  image.Left(20 + 50 * index);
  image.Top(20);
  uint32_t id = 0;
  EXPECT_TRUE(e->InsertImage(image, id));
  QelPlayerCore::TAudioTrackPropertiesCore audio;
  audio.pWAVStream =
      std::make_shared<System::IO::MemoryStream>(qeltest::ReadWholeFile(qeltest::FixturePath("tone.wav")));
  audio.StartFrame(o.audioFirst);
  audio.LengthInFrames(0);
  EXPECT_TRUE(e->InsertAudioTrack(audio, id));
  QelPlayerCore::TMarkerPropertiesCore marker;
  marker.Frame(o.markerFrame);
  EXPECT_TRUE(e->InsertMarker(marker, id));
  QelPlayerCore::TQelUndoRedoManager manager(e, Utf8ToUtf16(s.folder));
  EXPECT_TRUE(manager.SaveFinalState(Utf8ToUtf16(s.folder)));
  e->Close();
  return s;
}

}  // namespace mergetest
