// Object companion files: fresh "<hex>.<ext>" names in the editor's temp folder, contents equal to
// what the caller gave (streams byte for byte, XML with its byte-order mark that xmllint accepts and
// that reads back equal, the image as a BMP that ffmpeg decodes to the same pixels), and what a
// failing write, a long folder or a serializer error leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "managed/objects/QelObjectProperties.h"
#include "managed/objects/QelObjectsLists.h"
#include "platform/dotnet/DotNetStreams.h"
#include "tests/managed/FullDiskChild.h"
#include "tests/managed/ObjectsTestSupport.h"
#include "tests/support/FileSizeLimit.h"

using namespace QelPlayerCore;
using namespace objtest;
namespace fs = std::filesystem;

namespace {

// A path the wrapper wrote: inside the folder, named by an upper-case hex id and the extension.
void ExpectCompanionName(const std::u16string& path, const std::string& folder, const std::string& extension) {
  const std::string p = U8(path);
  // The prefix check has to come before the cut below: it proves the path is at least as long as
  // the folder, and substr would throw on a shorter one. As an ASSERT in a helper it leaves the
  // helper, not the calling test.
  ASSERT_EQ(p.substr(0, folder.size()), folder) << p;
  const std::string name = p.substr(folder.size());
  const size_t dot = name.find('.');
  // The first character that is not an upper-case hex digit must be the dot itself. "1F.bin"
  // passes with both searches giving 2; "1f.bin" fails because the search stops at 1, and ".bin"
  // fails because the id is empty.
  EXPECT_TRUE(dot != std::string::npos && dot > 0 && name.substr(dot + 1) == extension &&
              name.find_first_not_of("0123456789ABCDEF") == dot)
      << name;
  EXPECT_TRUE(fs::is_regular_file(p)) << p;
}

// Decodes to bare BGRA rows on standard output, four bytes a pixel, so the result compares
// directly with Pixels(). A failed run is reported here, and the bytes that did arrive are still
// returned.
std::vector<uint8_t> FfmpegBgra(const std::string& file) {
  std::string out;
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -i '" + file + "' -f rawvideo -pix_fmt bgra -", &out), 0);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// An image with every companion file, inserted through a bag.
struct TFullImage {
  // Both streams end up in files with the extension "bin", so they differ in length and seed: if
  // the two were swapped, the content checks would show it.
  std::vector<uint8_t> source = RandomBytes(3001, 11), animated = RandomBytes(777, 12);
  std::shared_ptr<System::Windows::Media::Imaging::BitmapSource> image = SampleImage(37, 23);
  std::shared_ptr<TTestProperties> properties = SampleProperties();
  uint32_t id = 0;

  // The bag lives for this call alone, while the bytes, image and properties stay in the struct
  // for the test to compare with the files. The new object's id goes into the id member.
  bool Insert(TQelEditorCore& e) {
    TImagePropertiesCore bag;
    bag.pCustomProperties = properties;
    bag.pSourceImageStream = StreamOf(source);
    bag.pSourceImageStream->SetPosition(100);  // copied from 0 whatever the position
    bag.pFinalImage = image;
    bag.pContextDependantStream = StreamOf(animated);
    bag.StartFrame(5);
    bag.LengthInFrames(10);
    return e.InsertImage(bag, id);
  }
};

TEST_F(ObjectsEditor, AnImageInsertWritesEachFileUnderAFreshNameWithTheCallersContent) {
  TFullImage full;
  ASSERT_TRUE(full.Insert(*editor));
  const TQelMovieObject* o = editor->GetObjectById(full.id);
  ASSERT_NE(o, nullptr);
  // The names are read from the record's own fields, not through the property classes, so the test
  // sees what the record really holds.
  const std::u16string obj = RawPath(o, off::CustomPropertiesFileName), bin = RawPath(o, off::ImageSourceFileName),
                       bmp = RawPath(o, off::ImageFinalFileName), ctx = RawPath(o, off::ContextDependantFileName);
  ExpectCompanionName(obj, folder, "obj");
  ExpectCompanionName(bin, folder, "bin");
  ExpectCompanionName(bmp, folder, "bmp");
  ExpectCompanionName(ctx, folder, "bin");
  // A set drops duplicates, so a size of 4 proves four different names. This matters most for bin
  // and ctx, which share an extension.
  EXPECT_EQ((std::set<std::u16string>{obj, bin, bmp, ctx}.size()), 4u);

  EXPECT_EQ(qeltest::ReadWholeFile(U8(bin)), full.source);
  EXPECT_EQ(qeltest::ReadWholeFile(U8(ctx)), full.animated);

  const std::vector<uint8_t> xml = qeltest::ReadWholeFile(U8(obj));
  // Three bytes must be there before begin() + 3 is formed for the byte-order mark.
  ASSERT_GE(xml.size(), 3u);
  EXPECT_EQ((std::vector<uint8_t>(xml.begin(), xml.begin() + 3)), (std::vector<uint8_t>{0xEF, 0xBB, 0xBF}));
  std::string lint;
  // The redirection brings xmllint's complaints into lint, so a failure prints the reason.
  EXPECT_EQ(qeltest::RunCommand("xmllint --noout '" + U8(obj) + "' 2>&1", &lint), 0) << lint;
  // The XPath expression prints the name of the root element, which has to be the type name of the
  // properties, followed by a newline.
  EXPECT_EQ(qeltest::RunCommand("xmllint --xpath 'name(/*)' '" + U8(obj) + "'", &lint), 0);
  EXPECT_EQ(lint, "TestProperties\n");
  // The list hands back the base type. The cast gives null for any other class, so the pointer is
  // asserted before the two objects are compared by value.
  auto back = std::dynamic_pointer_cast<TTestProperties>(
      editor->GetImageObjectsList()->LoadCustomProperties(full.id, TestPropertiesType()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *full.properties);

  EXPECT_EQ(FfmpegBgra(U8(bmp)), Pixels(*full.image));
}

TEST_F(ObjectsEditor, FilesLandInsideAFolderGivenWithoutItsSeparator) {
  // Dropping the last character removes the '/'. If the editor merely glued the file name to this
  // path, the file would land beside the folder with the folder's name as its prefix.
  auto e = OpenEditor(W(folder.substr(0, folder.size() - 1)));
  ASSERT_TRUE(e);
  // Taken after the editor is open, so that a difference found later can come only from the
  // insert.
  const std::set<std::string> beside = Entries(dir.Path());
  TFullImage full;
  ASSERT_TRUE(full.Insert(*e));
  const TQelMovieObject* o = e->GetObjectById(full.id);
  ExpectCompanionName(RawPath(o, off::ImageSourceFileName), folder, "bin");
  // On POSIX systems a backslash is an ordinary character in a file name, so a Windows-style join
  // would name a file beside the folder instead of one inside it.
  EXPECT_EQ(RawPath(o, off::ImageSourceFileName).find(u'\\'), std::u16string::npos);
  EXPECT_EQ(Entries(dir.Path()), beside) << "nothing beside the folder";
  e->Close();
}

// Follows one track through an insert, a second save through the attached properties and a reload.
// The record names the newest file, and the older one keeps its content.
TEST_F(ObjectsEditor, AudioTracksCopyTheirWavAndEverySaveMakesANewFile) {
  const std::vector<uint8_t> tone = qeltest::ReadWholeFile(qeltest::FixturePath("tone.wav"));
  ASSERT_FALSE(tone.empty());
  TAudioTrackPropertiesCore bag;
  bag.pWAVStream = StreamOf(tone);
  bag.StartFrame(10);
  bag.LengthInFrames(20);
  uint32_t id = 0;
  ASSERT_TRUE(editor->InsertAudioTrack(bag, id));
  auto list = editor->GetAudioTrackObjectsList();
  const std::u16string first = list->GetFinalFileName(id);
  ExpectCompanionName(first, folder, "wav");
  EXPECT_EQ(qeltest::ReadWholeFile(U8(first)), tone);

  // The properties from GetById stay tied to the track: setting the stream here and calling
  // SaveWAV changes the name that the list reports for this id.
  auto attached = list->GetById(id);
  const std::vector<uint8_t> other(tone.begin(), tone.begin() + tone.size() / 2);
  attached->pWAVStream = StreamOf(other);
  EXPECT_FALSE(attached->SaveWAV()) << "SaveWAV answers false even when it saved";
  const std::u16string second = list->GetFinalFileName(id);
  ExpectCompanionName(second, folder, "wav");
  EXPECT_NE(second, first);
  EXPECT_EQ(qeltest::ReadWholeFile(U8(second)), other);
  EXPECT_EQ(qeltest::ReadWholeFile(U8(first)), tone) << "the earlier file stays";

  // With the stream dropped, whatever OpenWAV leaves in the member must come from the file. Its
  // return value is false even on success, so the pointer is what tells.
  attached->pWAVStream.reset();
  EXPECT_FALSE(attached->OpenWAV());
  ASSERT_TRUE(attached->pWAVStream);
  System::IO::MemoryStream copy;
  // CopyTo starts at the stream's current position, so getting all of the bytes also shows that
  // the opened stream stands at its beginning.
  attached->pWAVStream->CopyTo(copy);
  EXPECT_EQ(copy.ToArray(), other);
}

// A missing WAV is no error: the insert succeeds, the record gets an empty name, no file appears,
// and a log line is the trace that remains.
TEST_F(ObjectsEditor, AnAudioBagWithoutWavGetsAnEmptyFileName) {
  TAudioTrackPropertiesCore bag;
  uint32_t id = 0;
  const std::set<std::string> files = Entries(folder);
  ASSERT_TRUE(editor->InsertAudioTrack(bag, id));
  EXPECT_EQ(RawPath(editor->GetObjectById(id), off::AudioFinalFileName), u"");
  EXPECT_EQ(Entries(folder), files);
  EXPECT_TRUE(logs.HasLine("has no WAV stream")) << logs.Dump();
}

TEST_F(ObjectsEditor, SavingCustomPropertiesTwiceLeavesTwoFilesAndNamesTheSecond) {
  TImagePropertiesCore bag;
  uint32_t id = 0;
  ASSERT_TRUE(editor->InsertImage(bag, id));
  auto list = editor->GetImageObjectsList();
  auto first = SampleProperties();
  ASSERT_TRUE(list->SaveCustomProperties(id, first));
  const std::u16string a = RawPath(editor->GetObjectById(id), off::CustomPropertiesFileName);
  // The first save goes through the list with an id, the second through the attached properties.
  // Both must end in the same record field.
  auto attached = list->GetById(id);
  auto second = SampleProperties();
  // The changed title tells the two files apart when the properties are read back below.
  second->title = u"second";
  attached->pCustomProperties = second;
  ASSERT_TRUE(attached->SaveCustomProperties());
  const std::u16string b = RawPath(editor->GetObjectById(id), off::CustomPropertiesFileName);
  ExpectCompanionName(a, folder, "obj");
  ExpectCompanionName(b, folder, "obj");
  EXPECT_NE(a, b);
  // Cleared so that the object found after the load must have come from the file and not from the
  // assignment above.
  attached->pCustomProperties.reset();
  EXPECT_FALSE(attached->LoadCustomProperties(TestPropertiesType())) << "false in every case";
  auto loaded = std::dynamic_pointer_cast<TTestProperties>(attached->pCustomProperties);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->title, u"second");
  // Without an object only the cache is told.
  EXPECT_TRUE(list->SaveCustomProperties(id, nullptr));
  // Saving null answers true, yet the record goes on naming the second file.
  EXPECT_EQ(RawPath(editor->GetObjectById(id), off::CustomPropertiesFileName), b);
}

// A custom-properties object the serializer cannot write.
class TBrokenProperties : public IXmlSerializable {
 public:
  explicit TBrokenProperties(std::u16string type) : type_(std::move(type)) {}
  std::u16string GetTypeName() const override { return type_; }
  // U+0001 is not a legal character in XML 1.0, not even as a character reference, so no
  // well-formed document can hold this text.
  void WriteXml(System::Xml::XmlWriter& w) const override { w.WriteElementString(u"Text", std::u16string(1, u'\x01')); }
  void ReadXml(const System::Xml::XmlElement&) override {}

 private:
  std::u16string type_;
};

TEST_F(ObjectsEditor, ASerializerErrorInsertsTheObjectWithoutItsPropertiesFile) {
  // Two ways to fail: "Broken" is a valid XML name and leaves the bad text as the cause, while
  // "not a name" has spaces, which an XML name cannot contain.
  for (const char16_t* type : {u"Broken", u"not a name"}) {
    // Without this the second round could pass on the log line left by the first.
    logs.Clear();
    const std::set<std::string> files = Entries(folder);
    TAudioTrackPropertiesCore bag;
    bag.pCustomProperties = std::make_shared<TBrokenProperties>(type);
    uint32_t id = 0;
    ASSERT_TRUE(editor->InsertAudioTrack(bag, id));
    EXPECT_EQ(RawPath(editor->GetObjectById(id), off::CustomPropertiesFileName), u"");
    EXPECT_EQ(Entries(folder), files);
    EXPECT_TRUE(logs.HasLine("ObjectToStream error")) << logs.Dump();
    // The same failure is answered differently: the insert above still returns true, while a
    // direct save returns false.
    EXPECT_FALSE(editor->GetAudioTrackObjectsList()->SaveCustomProperties(id, bag.pCustomProperties));
    EXPECT_EQ(Entries(folder), files);
  }
}

// ---- the image list's files

TEST_F(ObjectsEditor, SaveImagesWritesOnlyTheTypesAskedForThatAreGiven) {
  struct {
    const char* name;
    // A bit mask: 1 for the source, 2 for the final image, 4 for the context-dependent stream, so
    // 7 asks for all three. A file is expected to change when its bit is set and its data is
    // given: 7 with nothing given changes nothing, and so does 0 with everything given.
    uint32_t types;
    bool source, image, animated;  // given
    bool sourceChanges, finalChanges, contextChanges;
  } cases[] = {
      {"all", 7, true, true, true, true, true, true},
      {"source only", 1, true, true, true, true, false, false},
      {"final only", 2, true, true, true, false, true, false},
      {"context only", 4, true, true, true, false, false, true},
      {"all, nothing given", 7, false, false, false, false, false, false},
      {"none asked", 0, true, true, true, false, false, false},
  };
  auto list = editor->GetImageObjectsList();
  for (const auto& c : cases) {
    // A new image for each case, so that no case starts from names changed by the one before.
    TFullImage full;
    ASSERT_TRUE(full.Insert(*editor));
    const TQelMovieObject* o = editor->GetObjectById(full.id);
    const std::u16string s0 = RawPath(o, off::ImageSourceFileName), f0 = RawPath(o, off::ImageFinalFileName),
                         c0 = RawPath(o, off::ContextDependantFileName);
    // True is expected in all cases, even those that write nothing, so the result does not tell
    // whether a file was saved.
    EXPECT_TRUE(list->SaveImages(full.id, c.source ? StreamOf(RandomBytes(5, 1)) : nullptr,
                                 c.image ? SampleImage(3, 2) : nullptr,
                                 c.animated ? StreamOf(RandomBytes(6, 2)) : nullptr, true, c.types))
        << c.name;
    o = editor->GetObjectById(full.id);
    // A save takes a fresh name, so a changed name stands for a written file and an equal one for
    // a file left alone.
    EXPECT_EQ(RawPath(o, off::ImageSourceFileName) != s0, c.sourceChanges) << c.name;
    EXPECT_EQ(RawPath(o, off::ImageFinalFileName) != f0, c.finalChanges) << c.name;
    EXPECT_EQ(RawPath(o, off::ContextDependantFileName) != c0, c.contextChanges) << c.name;
    if (c.contextChanges) {
      // RandomBytes gives the same bytes for the same length and seed, so the expected content is
      // built again instead of being kept.
      EXPECT_EQ(qeltest::ReadWholeFile(U8(RawPath(o, off::ContextDependantFileName))), RandomBytes(6, 2));
    }
  }
  EXPECT_FALSE(list->SaveImages(999, StreamOf(RandomBytes(5, 1)), nullptr)) << "no such image";
}

TEST_F(ObjectsEditor, LoadImagesGivesTheSourceStreamAndTheFinalBitmapAndAnswersFalse) {
  TFullImage full;
  ASSERT_TRUE(full.Insert(*editor));
  auto bag = editor->GetImageObjectsList()->GetById(full.id);
  // False comes back although both loads succeed; the members checked next are the real result.
  EXPECT_FALSE(bag->LoadImages());
  ASSERT_TRUE(bag->pSourceImageStream);
  ASSERT_TRUE(bag->pFinalImage);
  EXPECT_FALSE(bag->pContextDependantStream) << "the animated stream is not loaded";
  System::IO::MemoryStream copy;
  bag->pSourceImageStream->CopyTo(copy);
  EXPECT_EQ(copy.ToArray(), full.source);
  EXPECT_EQ(bag->pFinalImage->PixelWidth(), 37);
  // The bitmap read from the BMP is first converted to the pixel layout of the sample, so that the
  // bytes can be compared.
  EXPECT_EQ(Pixels(*TImagePropertiesCore::ConvertBitmapToCorrectFormat(bag->pFinalImage)), Pixels(*full.image));
  bag->CloseImagesAndStreams();
  EXPECT_FALSE(bag->pSourceImageStream);
  EXPECT_FALSE(bag->pFinalImage);
  // Missing files load nothing.
  fs::remove(U8(RawPath(editor->GetObjectById(full.id), off::ImageSourceFileName)));
  // The answer is false after a good load too, so the empty stream checked next is what shows that
  // nothing was loaded.
  EXPECT_FALSE(bag->LoadSourceImage());
  EXPECT_FALSE(bag->pSourceImageStream);
}

TEST_F(ObjectsEditor, AGifUpdateSavesOnlyACompleteImport) {
  const std::string gif = dir.File("anim.gif");
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -f lavfi -i testsrc2=size=32x24:rate=5 -frames:v 3 '" + gif + "'"), 0);
  TImagePropertiesCore bag;
  // The GIF goes in as the source image. The import further down reads it from the companion file,
  // not from this stream, which is why deleting that file makes the last call fail.
  bag.pSourceImageStream = StreamOf(qeltest::ReadWholeFile(gif));
  uint32_t id = 0;
  ASSERT_TRUE(editor->InsertImage(bag, id));
  auto list = editor->GetImageObjectsList();
  const std::set<std::string> files = Entries(folder);

  // Stopped half way: nothing saved.
  int calls = 0;
  // The callback returns true on its first call (1 < 2) and false on its second (2 < 2), which
  // stops the import after it has begun. The record and the folder must then look as they did
  // before.
  EXPECT_FALSE(list->UpdateFinalImageFromGifStream(id, 32, 24, 1.0, 0, false, false,
                                                   [&](uint64_t, uint64_t) { return ++calls < 2; }));
  EXPECT_EQ(RawPath(editor->GetObjectById(id), off::ContextDependantFileName), u"");
  EXPECT_EQ(RawField(editor->GetObjectById(id), off::ImageFramesNumber, 4), 0u);
  EXPECT_EQ(Entries(folder), files);

  ASSERT_TRUE(list->UpdateFinalImageFromGifStream(id, 32, 24, 1.0, 90, false, false, nullptr));
  const TQelMovieObject* o = editor->GetObjectById(id);
  EXPECT_EQ(RawField(o, off::ImageFramesNumber, 4), 3u);
  const std::u16string ctx = RawPath(o, off::ContextDependantFileName);
  ExpectCompanionName(ctx, folder, "bin");
  const std::vector<uint8_t> stream = qeltest::ReadWholeFile(U8(ctx));
  ASSERT_GE(stream.size(), 16u);
  // The cast only lends the buffer to RawField, which reads a number at a byte offset; the buffer
  // is not a movie object. The size check above covers the offsets used.
  EXPECT_EQ(RawField(reinterpret_cast<const TQelMovieObject*>(stream.data()), 0, 4), 3u);
  EXPECT_EQ(RawField(reinterpret_cast<const TQelMovieObject*>(stream.data()), 4, 4), 24u) << "turned by 90";
  // 16 bytes in front, then 32 * 24 * 4 = 3,072 bytes of pixels and 4 more for each of 3 frames:
  // 16 + 3 * 3,076 = 9,244. The total is the same for a turned picture, so the turn has to be
  // checked through the field at offset 4.
  EXPECT_EQ(stream.size(), 16u + 3u * (32u * 24u * 4u + 4u));

  // Without its source file the object is left alone.
  fs::remove(U8(RawPath(o, off::ImageSourceFileName)));
  EXPECT_FALSE(list->UpdateFinalImageFromGifStream(id, 32, 24, 1.0, 0, false, false, nullptr));
  // A refused import keeps the name of the earlier good one.
  EXPECT_EQ(RawPath(editor->GetObjectById(id), off::ContextDependantFileName), ctx);
}

// ---- failed writes

TEST_F(ObjectsEditor, AClosedStreamKeepsTheOldFileAndLeavesNoNewOne) {
  TFullImage full;
  ASSERT_TRUE(full.Insert(*editor));
  const std::u16string source = RawPath(editor->GetObjectById(full.id), off::ImageSourceFileName);
  const std::set<std::string> files = Entries(folder);
  auto bag = editor->GetImageObjectsList()->GetById(full.id);
  bag->pSourceImageStream = StreamOf(RandomBytes(50, 5));
  // Reading a closed stream throws, so the save fails with its source, not with the disk.
  bag->pSourceImageStream->Close();
  EXPECT_THROW(bag->SaveSourceImage(), System::ObjectDisposedException);
  EXPECT_EQ(RawPath(editor->GetObjectById(full.id), off::ImageSourceFileName), source);
  EXPECT_EQ(qeltest::ReadWholeFile(U8(source)), full.source);
  // Equal listings mean that a new file, if the save had begun one, is gone again once the
  // exception arrives.
  EXPECT_EQ(Entries(folder), files);

  auto audio = std::make_shared<TAudioTrackPropertiesCore>();
  audio->pWAVStream = StreamOf(RandomBytes(50, 6));
  audio->pWAVStream->Close();
  uint32_t id = 0;
  EXPECT_THROW(editor->InsertAudioTrack(*audio, id), System::ObjectDisposedException);
  // A failed insert must not leave a track behind without its file.
  EXPECT_EQ(editor->GetAudioTrackObjectsCount(), 0);
  EXPECT_EQ(Entries(folder), files);
}

// Ids drawn from a list, so that names are known in advance.
std::vector<uint64_t> gIds;
size_t gNextId = 0;
// Once the list is used up, the last id is repeated: with three ids the indexes run 0, 1, 2, 2.
// The list must hold at least one id, because size() - 1 wraps round for an empty one.
uint64_t ListedId() { return gIds[std::min(gNextId++, gIds.size() - 1)]; }

class FixedIds : public ObjectsEditor {
 protected:
  // ListedId has no state of its own, so the ids and the index are globals. They are set before
  // the generator is installed, so that it never draws from the previous test's list.
  void UseIds(std::vector<uint64_t> ids) {
    gIds = std::move(ids);
    gNextId = 0;
    TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(&ListedId);
  }
  void TearDown() override {
    // The generator is set on the class, not on an object, so it would outlive this test and give
    // later ones the listed ids.
    TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(nullptr);
    ObjectsEditor::TearDown();
  }
  // A folder under the fixture's whose path, with its trailing '/', is exactly length characters.
  std::string FolderOfLength(size_t length) {
    std::string f = folder;
    // Single names are kept short because common file systems limit them to 255 bytes. From a
    // 50-character folder to 2,552, twelve levels of 201 leave 90: 89 letters and the '/'. The
    // loop leaves at least 3, so the last name is not empty; a call that skips the loop needs
    // length to be at least 2 more than the folder's.
    while (length - f.size() > 203) {
      f += std::string(200, 'd') + "/";
      // Two calls may share the 'd' levels; create_directory accepts a directory that already
      // exists.
      fs::create_directory(f);
    }
    f += std::string(length - f.size() - 1, 'e') + "/";
    fs::create_directory(f);
    return f;
  }
};

TEST_F(FixedIds, ATakenNameIsPassedOverNeverWrittenOver) {
  // The insert takes ABC. The next save draws ABC again, finds it in use and goes on to ABD.
  UseIds({0xABC, 0xABC, 0xABD});
  TAudioTrackPropertiesCore bag;
  bag.pWAVStream = StreamOf(RandomBytes(100, 1));
  uint32_t id = 0;
  ASSERT_TRUE(editor->InsertAudioTrack(bag, id));
  auto list = editor->GetAudioTrackObjectsList();
  EXPECT_EQ(list->GetFinalFileName(id), W(folder + "ABC.wav"));
  // False is the answer of a successful save here as well; the name and the contents below show
  // that it worked.
  EXPECT_FALSE(list->SaveWAV(id, StreamOf(RandomBytes(50, 2))));
  EXPECT_EQ(list->GetFinalFileName(id), W(folder + "ABD.wav"));
  EXPECT_EQ(qeltest::ReadWholeFile(folder + "ABC.wav"), RandomBytes(100, 1));
  EXPECT_EQ(qeltest::ReadWholeFile(folder + "ABD.wav"), RandomBytes(50, 2));
}

TEST_F(FixedIds, ANameThatWouldNotFitTheRecordIsRefusedBeforeWriting) {
  // "ABC.wav" after the folder: 2,552 characters of folder give the longest path a member holds.
  const std::string fits = FolderOfLength(2552), over = FolderOfLength(2553);
  ASSERT_EQ(fits.size(), 2552u);
  ASSERT_EQ(over.size(), 2553u);
  for (const bool fitting : {true, false}) {
    const std::string& f = fitting ? fits : over;
    // One id is enough: the fitting round writes a single file, and in the other round the names
    // are refused before a file could take them.
    UseIds({0xABC});
    auto e = OpenEditor(W(f));
    ASSERT_TRUE(e);
    // Makes sure the editor kept the long path whole, since the limit is counted from its exact
    // length.
    ASSERT_EQ(e->GetTempFolder(), W(f));
    const std::set<std::string> files = Entries(f);
    TAudioTrackPropertiesCore bag;
    bag.pWAVStream = StreamOf(RandomBytes(100, 7));
    uint32_t id = 0;
    TImagePropertiesCore image;
    uint32_t imageId = 0;
    // An image without streams or properties needs no file, so it goes in even where the folder is
    // too long, and gives the properties save below a record to work on.
    ASSERT_TRUE(e->InsertImage(image, imageId));
    if (fitting) {
      ASSERT_TRUE(e->InsertAudioTrack(bag, id));
      EXPECT_EQ(e->GetAudioTrackObjectsList()->GetFinalFileName(id), W(f + "ABC.wav"));
      // 2,552 characters of folder and 7 of "ABC.wav" make 2,559; one more character in the folder
      // is already too much.
      EXPECT_EQ(e->GetAudioTrackObjectsList()->GetFinalFileName(id).size(), 2559u);
    } else {
      EXPECT_THROW(e->InsertAudioTrack(bag, id), System::IO::PathTooLongException);
      EXPECT_EQ(e->GetAudioTrackObjectsCount(), 0);
      // "ABC.obj" is as long as "ABC.wav", so the properties file meets the same limit.
      EXPECT_THROW(e->GetImageObjectsList()->SaveCustomProperties(imageId, SampleProperties()),
                   System::IO::PathTooLongException);
      EXPECT_EQ(RawPath(e->GetObjectById(imageId), off::CustomPropertiesFileName), u"");
      EXPECT_EQ(Entries(f), files) << "nothing written";
    }
    e->Close();
  }
}

// What the child finds wrong, one line each; empty when all is well.
std::string FullDiskChild(const std::string& folder) {
  std::string wrong;
  // Findings are gathered instead of stopping at the first, so one run reports them all. The early
  // returns are for setup steps without which the rest means nothing.
  auto check = [&wrong](bool ok, const char* what) {
    if (!ok) wrong += std::string(what) + "\n";
  };
  auto e = TQelEditorCore::Create(TVideoRenderer_GDI);
  if (!e->Open(qeltest::FixturePathW("basic.mp4"))) return "open failed\n";
  e->SetTempFolder(W(folder));
  const std::vector<uint8_t> small = RandomBytes(1000, 8);
  TAudioTrackPropertiesCore bag;
  bag.pWAVStream = StreamOf(small);
  uint32_t id = 0;
  if (!e->InsertAudioTrack(bag, id)) return "insert failed\n";
  TImagePropertiesCore image;
  image.pSourceImageStream = StreamOf(small);
  uint32_t imageId = 0;
  if (!e->InsertImage(image, imageId)) return "image insert failed\n";
  auto list = e->GetAudioTrackObjectsList();
  auto images = e->GetImageObjectsList();
  const std::u16string wav = list->GetFinalFileName(id);
  const std::u16string source = RawPath(e->GetObjectById(imageId), off::ImageSourceFileName);
  // The listing is taken after the setup files exist and before the failing saves, so any extra
  // name later is a leftover of those saves.
  const std::set<std::string> files = Entries(folder);

  // Set after the setup, so that the editor is open and the two 1,000-byte files are written
  // before the limit holds. The saves below need far more than 4,096 bytes.
  const qeltest::TFileSizeLimit limit(4096);
  check(limit.ok, "the file-size limit was not set");
  bool thrown = false;
  try {
    list->SaveWAV(id, StreamOf(RandomBytes(100000, 9)));
  } catch (const System::IO::IOException&) {
    thrown = true;
  }
  check(thrown, "the WAV save did not throw");
  thrown = false;
  try {
    // 200 by 200 pixels take 120,000 bytes even at three bytes each, well over the limit. The
    // source is passed as null, so its name must stay as it was.
    images->SaveImages(imageId, nullptr, SampleImage(200, 200));
  } catch (const System::IO::IOException&) {
    thrown = true;
  }
  check(thrown, "the BMP save did not throw");
  check(list->GetFinalFileName(id) == wav, "the record names another WAV");
  // The image was inserted without a final bitmap, so its name was empty before and must still be
  // empty after the failed save.
  check(RawPath(e->GetObjectById(imageId), off::ImageFinalFileName).empty(), "the record names a BMP");
  check(RawPath(e->GetObjectById(imageId), off::ImageSourceFileName) == source, "the source name changed");
  check(qeltest::ReadWholeFile(U8(wav)) == small, "the old WAV changed");
  check(Entries(folder) == files, "a partial file was left");
  e->Close();
  return wrong;
}

// The child is this program run again for this test alone (threadsafe style), so that the limit and
// the editor's threads are its own.
TEST(ObjectsFullDisk, AFailedWriteKeepsTheOldFileAndTheRecord) {
  // The first function creates the folder and the second works in it, adding the '/' that the path
  // checks and joins rely on.
  qeltest::ExpectChildFindsNothingWrong(
      "QEL_OBJECTS_FULL_DISK_FOLDER",
      [](const std::string& root) { fs::create_directory(root + "/basic.mp4.QelEditorTemp"); },
      [](const std::string& root) { return FullDiskChild(root + "/basic.mp4.QelEditorTemp/"); });
}

}  // namespace
