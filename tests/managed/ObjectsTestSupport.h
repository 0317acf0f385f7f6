// What the movie-object tests share: a custom-properties type, an editor over a fixture with its own
// temp folder, the engine record read at its layout's offsets, and small file helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "managed/QelEditorCore.h"
#include "managed/objects/QelObjectProperties.h"
#include "managed/objects/QelObjectsLists.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/xml/XmlSerializer.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

class TQelMovieObject;

namespace objtest {

using System::Xml::Serialization::IXmlSerializable;
using System::Xml::Serialization::XmlTypeDescriptor;

// A caller's custom properties: a title, a count and tags, the version as an attribute.
class TTestProperties : public IXmlSerializable {
 public:
  static constexpr const char16_t* kTypeName = u"TestProperties";
  std::u16string GetTypeName() const override { return kTypeName; }
  void WriteXml(System::Xml::XmlWriter& w) const override;
  void ReadXml(const System::Xml::XmlElement& root) override;
  friend bool operator==(const TTestProperties& a, const TTestProperties& b) {
    return a.version == b.version && a.title == b.title && a.count == b.count && a.tags == b.tags;
  }

  std::u16string version = u"1";
  std::u16string title;
  int32_t count = 0;
  std::vector<std::u16string> tags;
};
XmlTypeDescriptor TestPropertiesType();
std::shared_ptr<TTestProperties> SampleProperties();

// The engine record's members at their offsets (the layout shared with the engine).
namespace off {
constexpr size_t ObjectType = 0, ObjectId = 4, FirstFrame = 8, LengthInFrames = 12, Left = 16, Top = 20,
                 CustomPropertiesLength = 24, Depth = 10268, Visible = 10272, CustomPropertiesFileName = 20528,
                 UserData = 25648, ContextDependantFileName = 25656;
constexpr size_t ImageSourceFileName = 10276, ImageFinalFileName = 15396, ImageFramesNumber = 20516,
                 ImageFadeInFrames = 20520, ImageFadeOutFrames = 20524;
constexpr size_t AudioFinalFileName = 10276, AudioLoopAudio = 15396, AudioFadeOutFrames = 15400;
}  // namespace off

// size bytes at offset, as an unsigned value (sign-extended for the signed members by the caller).
uint64_t RawField(const TQelMovieObject* o, size_t offset, size_t size);
std::u16string RawPath(const TQelMovieObject* o, size_t offset);

std::u16string W(const std::string& s);
std::string U8(const std::u16string& s);

// The names in a folder (files and folders).
std::set<std::string> Entries(const std::string& folder);
std::shared_ptr<System::IO::MemoryStream> StreamOf(std::vector<uint8_t> bytes);
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);
// A Bgra32 bitmap of varied colours and alphas.
std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> SampleImage(int32_t w, int32_t h);
std::vector<uint8_t> Pixels(const System::Windows::Media::Imaging::BitmapSource& b);

// An editor opened on basic.mp4 (60 frames) whose temp folder is a fresh folder of its own.
class ObjectsEditor : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Another editor on the same movie and folder (given as set, with or without the trailing '/').
  std::shared_ptr<QelPlayerCore::TQelEditorCore> OpenEditor(const std::u16string& folder);

  qeltest::TempDir dir;
  std::string folder;  // with its trailing '/'
  std::shared_ptr<QelPlayerCore::TQelEditorCore> editor;
  qeltest::LogServerFixture logs;
};

}  // namespace objtest
