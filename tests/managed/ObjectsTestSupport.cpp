/*
 * Supplies the fixed inputs and raw views that the movie-object tests compare against: a property
 * object that writes itself to XML and reads itself back, seeded bytes, a computed bitmap, and
 * direct reads of an engine record's memory. Text crosses between UTF-8 and UTF-16 through W and
 * U8. The fixture's SetUp makes the temp folder before opening an editor that is pointed at it,
 * and TearDown closes that editor.
 */
#include "tests/managed/ObjectsTestSupport.h"

#include <filesystem>
#include <random>

#include "editing/objects/QelMovieObject.h"
#include "platform/win32/Win32Api.h"
#include "tests/managed/ManagedTestLog.h"

namespace objtest {

void TTestProperties::WriteXml(System::Xml::XmlWriter& w) const {
  // Attributes must come before child elements, because the writer refuses an attribute once the
  // element has content.
  w.WriteAttributeString(u"version", version);
  w.WriteElementString(u"Title", title);
  w.WriteElementString(u"Count", Utf8ToUtf16(std::to_string(count)));
  w.WriteStartElement(u"Tags");
  for (const auto& t : tags) w.WriteElementString(u"Tag", t);
  w.WriteEndElement();
}

void TTestProperties::ReadXml(const System::Xml::XmlElement& root) {
  // A missing version resets the field to empty, while a missing Title or Count leaves the value
  // the object already had.
  version = root.GetAttribute(u"version").value_or(u"");
  if (auto t = root.FirstChild(u"Title")) title = t->InnerText();
  // std::stoi throws when the text is not a number or does not fit an int, and the CountNotANumber
  // read case depends on that.
  if (auto c = root.FirstChild(u"Count")) count = std::stoi(U8(c->InnerText()));
  tags.clear();
  if (auto list = root.FirstChild(u"Tags"))
    for (const auto& t : list->ChildElements(u"Tag")) tags.push_back(t.InnerText());
}

XmlTypeDescriptor TestPropertiesType() {
  return {TTestProperties::kTypeName, [] { return std::make_shared<TTestProperties>(); }};
}

std::shared_ptr<TTestProperties> SampleProperties() {
  auto p = std::make_shared<TTestProperties>();
  p->version = u"2 \"quoted\"";
  p->title = u"Arrow <here> & there";
  p->count = -42;
  p->tags = {u"intro", u"\u00e9t\u00e9", u"", u"\U0001F600"};
  return p;
}

uint64_t RawField(const TQelMovieObject* o, size_t offset, size_t size) {
  uint64_t v = 0;
  // size must be at most 8, the width of v. Bytes not copied stay zero, so a 4-byte -1 reads as
  // 4294967295 on a little-endian machine.
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(o) + offset, size);
  return v;
}

std::u16string RawPath(const TQelMovieObject* o, size_t offset) {
  const auto* p = reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(o) + offset);
  // A path field holds 2560 UTF-16 units, or 5120 bytes, which is the distance from
  // ImageSourceFileName (10276) to ImageFinalFileName (15396). The bound stops an unterminated
  // path from running into the next field.
  size_t n = 0;
  while (n < 2560 && p[n] != 0) ++n;
  return std::u16string(p, n);
}

std::u16string W(const std::string& s) { return Utf8ToUtf16(s); }
std::string U8(const std::u16string& s) { return Utf16ToUtf8(s); }

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::shared_ptr<System::IO::MemoryStream> StreamOf(std::vector<uint8_t> bytes) {
  return std::make_shared<System::IO::MemoryStream>(std::move(bytes));
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  // The standard fixes this generator's sequence, so one seed gives the same bytes on all
  // platforms.
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> SampleImage(int32_t w, int32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      // Channels are in B, G, R, A order and wrap modulo 256: at x = 40 blue is 280 - 256 = 24 and
      // alpha is 255 - 200 = 55.
      p[0] = uint8_t(x * 7), p[1] = uint8_t(y * 11), p[2] = uint8_t(x * y), p[3] = uint8_t(255 - x * 5);
    }
  return System::Windows::Media::Imaging::BitmapSource::Create(
      w, h, 96, 96, System::Windows::Media::PixelFormats::Bgra32, nullptr, std::span<const uint8_t>(px), w * 4);
}

std::vector<uint8_t> Pixels(const System::Windows::Media::Imaging::BitmapSource& b) {
  std::vector<uint8_t> px(size_t(b.PixelWidth()) * b.PixelHeight() * 4);
  b.CopyPixels(std::span<uint8_t>(px), b.PixelWidth() * 4, 0);
  return px;
}

void ObjectsEditor::SetUp() {
  folder = dir.Path() + "/basic.mp4.QelEditorTemp/";
  std::filesystem::create_directory(folder);
  editor = OpenEditor(W(folder));
  ASSERT_TRUE(editor);
}

void ObjectsEditor::TearDown() {
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so editor may still be null
  // here.
  if (editor) editor->Close();
}

std::shared_ptr<QelPlayerCore::TQelEditorCore> ObjectsEditor::OpenEditor(const std::u16string& tempFolder) {
  auto e = QelPlayerCore::TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  if (!e->Open(qeltest::FixturePathW("basic.mp4")) || e->GetVideoFramesNumber() != 60) return nullptr;
  e->SetTempFolder(tempFolder);
  return e;
}

}  // namespace objtest
