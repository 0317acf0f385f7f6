// The editor facade: its player's lifetime, forwarding, the neutral results without a player and the
// entries the engine library exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>

#include "engine/QelEditorBase.h"
#include "export/driver/QelEncoder.h"
#include "platform/wasapi/Wasapi.h"
#include "tests/support/Fixtures.h"

namespace {

// Every test here runs with the askNone sink, so none depends on an audio device.
// EditorWithoutPlayer derives from this class and inherits the setting.
class EditorFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    TAudioDeviceSettings s;
    s.Sink = askNone;
    AudioDeviceConfigure(s);
  }
  // Puts default settings back rather than the ones found at SetUp, so the sink chosen here does
  // not carry over into later tests.
  void TearDown() override { AudioDeviceConfigure(TAudioDeviceSettings{}); }
};

// Kinds 2 and 5 are kept, while 0 and 6 come back as OpenGL. The table holds numbers and casts
// them, so it can pass values whatever the enum names.
TEST_F(EditorFacade, TheConstructorSetsTheRendererKindAsThePlayerDoes) {
  struct TCase {
    uint32_t kind;
    TVideoRenderers expected;
  };
  for (const TCase c : {TCase{0, TVideoRenderer_OpenGL}, TCase{2, TVideoRenderer_GDI}, TCase{5, TVideoRenderer_D3D9},
                        TCase{6, TVideoRenderer_OpenGL}}) {
    TQelEditorBase e(static_cast<TVideoRenderers>(c.kind));
    EXPECT_EQ(e.GetRenderer(), c.expected) << c.kind;
  }
}

// The steps build on each other: the seeks need the uncut movie, and each edit's expected count
// starts from the one before.
TEST_F(EditorFacade, ForwardsToItsPlayer) {
  TQelEditorBase e(TVideoRenderer_GDI);
  ASSERT_TRUE(e.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // Asserted rather than expected, because the following lines dereference pPlayer.
  ASSERT_NE(e.pPlayer, nullptr);
  EXPECT_EQ(e.GetVideoFramesNumber(), e.pPlayer->GetVideoFramesNumber());
  EXPECT_GT(e.GetVideoFramesNumber(), 20u);
  EXPECT_EQ(e.GetDisplayWidth(), 320u);
  EXPECT_TRUE(e.SeekFrame(10));
  EXPECT_EQ(e.GetCurrentFrame(), 10u);
  // The extra millisecond guards against rounding down. At 30 pictures a second frame 5 starts at
  // 166.67 ms; 166 would still belong to frame 4, while 167 falls inside frame 5.
  EXPECT_TRUE(e.Seek(e.VideoFrameTimeToMs(e.pPlayer->VideoFrames[5].time) + 1));
  EXPECT_EQ(e.GetCurrentFrame(), 5u);
  char16_t name[512];
  e.GetFileName(name, 512);
  EXPECT_EQ(std::u16string(name), qeltest::FixturePathW("basic.mp4"));
  const uint32_t frames = e.GetVideoFramesNumber();
  // Both ends of a range are included: frames 2 to 11 leave 11 - 2 + 1 = 10, and deleting 0 to 1
  // then takes two more, leaving 8.
  EXPECT_TRUE(e.CropFrames(2, 11));
  EXPECT_EQ(e.GetVideoFramesNumber(), 10u);
  EXPECT_TRUE(e.DeleteFrames(0, 1));
  EXPECT_EQ(e.GetVideoFramesNumber(), 8u);
  EXPECT_LT(e.GetVideoFramesNumber(), frames);
  e.Close();
  EXPECT_EQ(e.pPlayer, nullptr);
}

// Every entry that needs the player, after a failed Open deleted it.
struct TNeutral {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // characters GoogleTest accepts there, such as letters and digits.
  const char* name;
  // Returns true when every result is neutral. The && chains stop at the first wrong result, so
  // the calls behind it are then not made.
  std::function<bool(TQelEditorBase&)> holds;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the bytes of the struct.
void PrintTo(const TNeutral& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from EditorFacade.
class EditorWithoutPlayer : public EditorFacade, public ::testing::WithParamInterface<TNeutral> {};

TEST_P(EditorWithoutPlayer, GivesTheNeutralResult) {
  qeltest::TempDir dir;
  const std::string notAMovie = dir.File("empty.mp4");
  // The file exists but holds no bytes, so Open fails on the content and not on a missing path.
  ASSERT_TRUE(qeltest::WriteWholeFile(notAMovie, "", 0));
  TQelEditorBase e(TVideoRenderer_GDI);
  EXPECT_FALSE(e.Open(dir.FileW("empty.mp4").c_str()));
  // The precondition of all rows: with a player still present they would test forwarding instead.
  ASSERT_EQ(e.pPlayer, nullptr);
  EXPECT_TRUE(GetParam().holds(e));
  EXPECT_FALSE(e.Open(qeltest::FixturePathW("basic.mp4").c_str()));  // not revived
}

// Each row runs as a test of its own with a fresh editor, so a setter called in one row cannot
// affect another.
const TNeutral kNeutral[] = {
    {"GetRenderer", [](TQelEditorBase& e) { return e.GetRenderer() == TVideoRenderer_Unknown; }},
    {"Counts",
     [](TQelEditorBase& e) {
       return e.GetAudioFramesNumber() == 0 && e.GetVideoFramesNumber() == 0 && e.GetDisplayWidth() == 0 &&
              e.GetDisplayHeight() == 0 && e.GetVideoTrackScale() == 0 && e.GetMovieOverlaysCount() == 0 &&
              e.GetMovieObjectsCount(TQelMovieObjectTypes(0)) == 0;
     }},
    {"Playback",
     [](TQelEditorBase& e) {
       // Refresh and SetOutputWindow have no result to compare; the row shows that they return
       // without a player.
       e.Refresh();
       e.SetOutputWindow(nullptr, 0, 0, 10, 10);
       return !e.IsPlaying() && !e.Play() && !e.Stop() && !e.SeekFrame(10) && !e.Seek(10000);
     }},
    {"Indexes",
     [](TQelEditorBase& e) {
       // The neutral index is UINT32_MAX because 0 is a real frame.
       return e.GetCurrentFrame() == UINT32_MAX && e.FindVideoSampleIndexByTimeMs(5) == UINT32_MAX &&
              e.FindVisibleVideoSampleIndexByTimeMs(5) == UINT32_MAX &&
              e.FindVisibleVideoSampleIndexByTime(5) == UINT32_MAX;
     }},
    {"Times", [](TQelEditorBase& e) { return e.VideoFrameTimeToMs(100) == 0 && e.VideoFrameTimeFromMs(100) == 0; }},
    {"Edits",
     [](TQelEditorBase& e) {
       // The literals 1.0 and 2u select the double and the unsigned overload of FreezeFrame. A
       // plain 2 would be ambiguous between them.
       return !e.CropFrames(0, 1) && !e.DeleteFrames(0, 1) && !e.FreezeFrame(0, 1.0) && !e.FreezeFrame(0, 2u) &&
              !e.RepeatFrames(0, 1) && !e.SetFrameEffect(0, TMP4VideoFrameEffect(0)) &&
              !e.ChangeFramesSpeed(0, 1, 2.0, false, 0, TOpticalFlowAlgorithms(0), nullptr, nullptr) &&
              !e.CheckSampleTimes();
     }},
    {"StateFiles", [](TQelEditorBase& e) { return !e.SaveStateToFile(u"/tmp/x") && !e.RestoreStateFromFile(u"/tmp/x", 0); }},
    {"Objects",
     [](TQelEditorBase& e) {
       TQelMovieObject o{};
       e.RefreshObjectInCache(1);
       e.EnableMovieObjectsForPlayback(true);
       return !e.InsertImage(&o) && !e.InsertMarker(&o) && !e.InsertAudioTrack(&o) &&
              e.GetMovieObject(TQelMovieObjectTypes(0), 0) == nullptr && e.GetMovieObjectById(1) == nullptr &&
              !e.RemoveMovieObjectById(1);
     }},
    {"Overlays",
     [](TQelEditorBase& e) {
       // Four bytes hold the single 32-bit pixel of a 1 x 1 overlay.
       const uint8_t px[4] = {};
       e.ClearMovieOverlays();
       // Failure is -1 because 0 is a usable overlay index. The two UpdateMovieOverlay calls
       // differ in their argument count and so reach both overloads.
       return e.AddMovieOverlay(0, 0, 1, 1, 4, px, 255, 1.0f, TQelMovieOverlayType_Movie, false) == -1 &&
              !e.DeleteMovieOverlay(0) && !e.UpdateMovieOverlay(0, 0, 0, 1, 1, 4, px, 255, 1.0f, false) &&
              !e.UpdateMovieOverlay(0, 1, 1, 128, 2.0f);
     }},
    {"Sound",
     [](TQelEditorBase& e) {
       uint32_t c = 7, b = 7, f = 7, n = 0;
       uint8_t buf[16];
       e.SetMasterVolume(10);
       e.SetMute(true);
       e.SetAudioMixQuality(true);
       e.AudioTrackClose();
       // The volume reads 100 and mute reads false although 10 and true were just set: without a
       // player the setters keep nothing, and the getters give fixed values.
       return e.GetMasterVolume() == 100.0f && !e.GetMute() && !e.GetAudioTrackProperties(c, b, f) &&
              !e.AudioTrackOpen(2, 48000, 16, false, 0) && !e.AudioTrackSeekMs(0) &&
              !e.AudioTrackGetNextData(buf, &n);
     }},
    {"Figures",
     [](TQelEditorBase& e) {
       SIZE s{};
       uint64_t t = 0;
       // The value is dropped, so the getter below still gives 1.0, normal speed, and not 2.0.
       e.SpeedFactor(2.0);
       return e.GetD3D9SurfacePtr(s, t) == nullptr && e.GetPlayFPS() == 0.0 && e.SpeedFactor() == 1.0 &&
              e.GetVideoDecoder() == TQelVideoDecoders::Unknown && e.GetVideoFramesInfo(nullptr, 0) == 0;
     }},
    {"Exports",
     [](TQelEditorBase& e) {
       // A real second editor, so that MultiExportAddMovie is not refused merely for a null
       // argument.
       TQelEditorBase other(TVideoRenderer_GDI);
       e.SetEncoderOptions(TQelEncoderFormats(1), u"", 0, 25, 2, 128, false);
       return !e.SaveAs(u"/tmp/x.mp4") && !e.RecodeAndSaveAs(u"/tmp/x.mp4", 320, 240, nullptr, nullptr) &&
              !e.IsRecodingRequiredForSaveAs() &&
              !e.MultiExportStart(u"/tmp/x.mp4", 320, 240, 25, 1, nullptr, nullptr, nullptr) &&
              !e.MultiExportAddMovie(&other, nullptr, nullptr) && !e.MultiExportFinish();
     }},
    {"Strings",
     [](TQelEditorBase& e) {
       // Both buffers start full of x, so an empty string at the end proves that the getters wrote
       // a terminator. The folder set in between is not remembered.
       char16_t a[8] = u"xxxxxxx", b[8] = u"xxxxxxx";
       e.GetFileName(a, 8);
       e.SetTempFolder(u"/tmp");
       e.GetTempFolder(b, 8);
       return a[0] == 0 && b[0] == 0;
     }},
};

INSTANTIATE_TEST_SUITE_P(Entries, EditorWithoutPlayer, ::testing::ValuesIn(kNeutral),
                         [](const ::testing::TestParamInfo<TNeutral>& p) { return std::string(p.param.name); });

// MultiExportStart is not called in this test, so the adds and the final MultiExportFinish all
// have to return false.
TEST_F(EditorFacade, MultiExportAddMovieNeedsARunningExportAndAnotherPlayer) {
  TQelEditorBase e(TVideoRenderer_D3D9), other(TVideoRenderer_D3D9);
  ASSERT_TRUE(e.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  EXPECT_FALSE(e.MultiExportAddMovie(&other, nullptr, nullptr));  // before MultiExportStart
  other.Close();
  EXPECT_FALSE(e.MultiExportAddMovie(&other, nullptr, nullptr));  // the other has no player
  EXPECT_FALSE(e.MultiExportAddMovie(nullptr, nullptr, nullptr));
  EXPECT_FALSE(e.MultiExportFinish());
}

// The first editor runs the export: MultiExportStart begins with its own movie, each
// MultiExportAddMovie appends another editor's movie behind a transition, and MultiExportFinish
// ends it.
TEST_F(EditorFacade, ExportsSeveralMoviesIntoOneFileWithTransitions) {
  qeltest::TempDir dir;
  const std::string out = dir.File("merged.mp4");
  TQelEditorBase first(TVideoRenderer_D3D9), second(TVideoRenderer_D3D9), third(TVideoRenderer_GDI);
  for (TQelEditorBase* e : {&first, &second, &third}) ASSERT_TRUE(e->Open(qeltest::FixturePathW("basic.mp4").c_str()));
  // Preset to 1 so that the 0 expected for the first movie must really have been written.
  uint64_t firstMs = 1, secondMs = 1, thirdMs = 1;
  ASSERT_TRUE(first.MultiExportStart(dir.FileW("merged.mp4").c_str(), 320, 240, 25, 1, nullptr, nullptr, &firstMs));
  TMergeMoviesTransition cross;
  cross.TransitionType = TMergeMoviesTransitionType::CrossFade;
  cross.ui64FadeLengthMs = 1000;
  TMergeMoviesTransition black;
  black.TransitionType = TMergeMoviesTransitionType::FadeToBlack;
  black.ui64FadeLengthMs = 400;
  black.ui64FadePauseMs = 200;
  EXPECT_TRUE(first.MultiExportAddMovie(&second, &cross, &secondMs));
  EXPECT_TRUE(first.MultiExportAddMovie(&third, &black, &thirdMs));
  EXPECT_TRUE(first.MultiExportFinish());
  // The first call ended the export, so a second one finds nothing to finish.
  EXPECT_FALSE(first.MultiExportFinish());
  // The reported values are start positions in the merged file. A transition adds its full length
  // between two movies instead of overlapping them, so the second starts at 3000 ms and the third
  // at 6000 ms.
  EXPECT_EQ(firstMs, 0u);
  // Each 2 s movie gives 50 pictures at 25 fps; the cross-fade 25 more, the fade to black 10 + 5 + 10.
  EXPECT_EQ(secondMs, 2000u + 1000u);
  EXPECT_EQ(thirdMs, 2000u + 1000u + 2000u + 1000u);
  std::string probe;
  // The option -count_frames makes ffprobe decode and count the pictures instead of trusting a
  // number in the header. The assert keeps std::stoi from running on the output of a failed
  // command.
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 '" + out + "'",
                                &probe),
            0);
  EXPECT_EQ(std::stoi(probe), 3 * 50 + 25 + 25);
  // Decodes the whole file and throws the output away; -xerror turns a decoding error into a
  // failing exit code.
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -xerror -i '" + out + "' -f null - 2>&1"), 0);
}

TEST_F(EditorFacade, StaticEntriesNeedNoPlayer) {
  // Exact comparison works because 1/16 and 16 are both represented exactly in a double.
  EXPECT_EQ(TQelEditorBase::MinSpeedFactor(), 0.0625);
  EXPECT_EQ(TQelEditorBase::MaxSpeedFactor(), 16.0);
  EXPECT_FALSE(TQelEditorBase::CopyMovieObjectDataToFolder(nullptr, u"/tmp"));
}

// The wrapper binds to the entries by their names in the engine library.
TEST(EditorFacadeExports, TheEngineLibraryExportsEveryEntry) {
  char buf[PATH_MAX + 1];
  // readlink writes no terminator, so the string is built from the returned length. On failure n
  // is -1 and the path becomes empty.
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  std::string exe(buf, n > 0 ? size_t(n) : 0);
  // Keeps the directory with its slash: /a/b/test gives /a/b/ plus the library name. Without a
  // slash, rfind returns npos, npos + 1 wraps to 0 and the bare name is left.
  const std::string lib = exe.substr(0, exe.rfind('/') + 1) + "libQelPlayerBase.so";
  std::string symbols;
  // nm -D reads the dynamic symbols, -C demangles them, and --defined-only leaves out those the
  // library merely imports.
  ASSERT_EQ(qeltest::RunCommand("nm -DC --defined-only '" + lib + "'", &symbols), 0);
  // Each text is the start of a demangled signature. The bracket ends the name, so "Seek(" cannot
  // be satisfied by SeekFrame, and overloads carry parameter types to be told apart.
  for (const char* entry :
       {"TQelEditorBase(TVideoRenderers)", "~TQelEditorBase()", "Open(", "Close()", "GetRenderer()",
        "GetAudioFramesNumber()", "GetVideoFramesNumber()", "Refresh()", "IsPlaying()", "Play()", "Stop()",
        "SeekFrame(", "Seek(", "SetOutputWindow(", "GetDisplayWidth()", "GetDisplayHeight()", "GetCurrentFrame()",
        "CropFrames(", "GetFileName(", "SetTempFolder(", "GetTempFolder(", "SaveStateToFile(",
        "RestoreStateFromFile(", "DeleteFrames(", "InsertImage(", "InsertMarker(", "FreezeFrame(unsigned int, double)",
        "FreezeFrame(unsigned int, unsigned int)", "CheckSampleTimes()", "RepeatFrames(",
        "GetCurrentFrameAsRGB32Bitmap(", "FindVideoSampleIndexByTimeMs(", "FindVisibleVideoSampleIndexByTimeMs(",
        "FindVisibleVideoSampleIndexByTime(", "GetVideoFrameInfo(", "GetVideoFramesInfo(", "VideoFrameTimeToMs(",
        "VideoFrameTimeFromMs(", "ChangeFramesSpeed(", "SetFrameDisplayedCallback(", "SetEndOfPlayCallback(",
        "GetMasterVolume()", "SetMasterVolume(", "GetMute()", "SetMute(", "GetD3D9SurfacePtr(", "GetPlayFPS()",
        "ConvertMediaFileToWav(", "InsertAudioTrack(", "GetAudioTrackProperties(", "GetMovieObjectsCount(",
        "GetMovieObject(", "GetMovieObjectById(", "RemoveMovieObjectById(", "GetMinMaxGOPLength(",
        "SpeedFactor(double)", "SpeedFactor()", "MinSpeedFactor()", "MaxSpeedFactor()", "RefreshObjectInCache(",
        "SetVideoDecoder(", "GetVideoDecoder()", "GetVideoTrackScale()", "SetFrameEffect(",
        "CopyMovieObjectDataToFolder(", "EnableMovieObjectsForPlayback(", "GetMovieOverlaysCount()",
        "AddMovieOverlay(", "DeleteMovieOverlay(", "UpdateMovieOverlay(int, int, int, int, int, int",
        "UpdateMovieOverlay(int, int, int, unsigned char, float)", "ClearMovieOverlays()", "AudioTrackOpen(",
        "AudioTrackSeekMs(", "AudioTrackGetNextData(", "AudioTrackClose()", "SetAudioMixQuality(", "SaveAs(",
        "RecodeAndSaveAs(", "SetEncoderOptions(", "IsRecodingRequiredForSaveAs()", "OptimizeMovie(",
        "MultiExportStart(", "MultiExportAddMovie(", "MultiExportFinish()"})
    EXPECT_NE(symbols.find(std::string("TQelEditorBase::") + entry), std::string::npos) << entry;
}

}  // namespace
