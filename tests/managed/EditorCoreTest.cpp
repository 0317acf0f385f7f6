// The wrapper's editor: lifetime, records against ffprobe, range checks, events on the play thread (swapped
// while playing, throwing, closing their own editor), progress handlers, pictures, and what a closed editor
// does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/LogClient.h"
#include "managed/QelEditorCore.h"
#include "outside/logserver/LogServer.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "tests/managed/ManagedTestLog.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

using QelPlayerCore::TQelEditorCore;
using QelPlayerCore::TQelVideoFrameInfo;

namespace {

// One packet of the video track as ffprobe lists it.
struct TPacket {
  // Both are in units of the stream's time base, as ffprobe prints them, so they compare with a
  // record's Time() and Duration() without conversion.
  uint64_t pts, duration;
  bool key;
};

// The path is put between single quotes for the shell, so it must not contain one. A failed
// command is recorded but does not stop the parse, which then returns few packets or none; callers
// compare sizes before they index.
std::vector<TPacket> ProbePackets(const std::string& movie) {
  std::string out;
  EXPECT_EQ(qeltest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                "packet=pts,duration,flags -of csv=p=0 '" +
                                    movie + "'",
                                &out),
            0);
  std::vector<TPacket> packets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    TPacket p{};
    char flags[8] = {};
    // A line such as "512,512,K__" fills all three fields. An empty line, or one with N/A in place
    // of a number, converts fewer and is dropped. The width 7 leaves the last byte of flags for
    // the terminator.
    if (std::sscanf(line.c_str(), "%lu,%lu,%7s", &p.pts, &p.duration, flags) == 3) {
      // ffprobe puts K first in the flags of a key packet and an underscore there otherwise.
      p.key = flags[0] == 'K';
      packets.push_back(p);
    }
  }
  return packets;
}

// Waits for the end of a play; the limit only keeps a broken play from hanging the run.
class TEndOfPlay {
 public:
  // Runs on the play thread. Notifying under the lock keeps a waiter from leaving Wait, and so
  // from destroying this object, before notify_all has returned.
  void Signal() {
    std::lock_guard<std::mutex> l(mutex);
    count++;
    cv.notify_all();
  }
  // The predicate looks at the count, so a Signal that came before Wait is not lost and a spurious
  // wakeup does not end the wait. Gives false after the limit. The count is not reset, so one
  // object serves one play: a second Wait would return at once.
  bool Wait() {
    std::unique_lock<std::mutex> l(mutex);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return count > 0; });
  }
  int Count() {
    std::lock_guard<std::mutex> l(mutex);
    return count;
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

// Gives each test a registered log server at level 0 with no lines left over, so that HasLine and
// CountLines see what the test itself caused.
class EditorCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs.Register());
    logs.SetLevel(0);
    logs.Clear();
  }
  // A failed Open is recorded without stopping the test, and the editor is returned all the same.
  // The default renderer cannot scale frames for an export; a test that needs one to succeed
  // passes the D3D9 renderer.
  std::shared_ptr<TQelEditorCore> OpenEditor(
      const std::string& fixture = "basic.mp4",
      QelPlayerCore::TVideoRenderersCore renderer = QelPlayerCore::TVideoRenderer_GDI) {
    auto e = TQelEditorCore::Create(renderer);
    EXPECT_TRUE(e->Open(qeltest::FixturePathW(fixture)));
    return e;
  }
  // Plays from the start and waits for the end of play.
  void PlayToEnd(TQelEditorCore& e, TEndOfPlay& end) {
    // Installed before Play, so that even a very short play cannot end unnoticed. The handler
    // holds a reference to end, which must outlive the play. A failed ASSERT below leaves this
    // helper, not the test that called it.
    e.OnEndOfPlay([&end] { end.Signal(); });
    ASSERT_TRUE(e.SeekFrame(0));
    ASSERT_TRUE(e.Play());
    ASSERT_TRUE(end.Wait());
  }
  qeltest::LogServerFixture logs;
};

TEST_F(EditorCore, OpensAndClosesTheEngineEditor) {
  auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  // An empty name is answered with false and a log line, not an exception, and the same editor can
  // still open a movie afterwards.
  EXPECT_FALSE(e->Open(u""));
  EXPECT_TRUE(logs.HasLine("Exit, mp4filename is null or empty")) << logs.Dump();
  EXPECT_TRUE(e->Open(qeltest::FixturePathW("basic.mp4")));
  EXPECT_EQ(e->GetVideoFramesNumber(), 60u);
  EXPECT_EQ(e->GetWidth(), 320u);
  EXPECT_EQ(e->GetFileName(), qeltest::FixturePathW("basic.mp4"));
  EXPECT_EQ(e->GetRenderer(), QelPlayerCore::TVideoRenderer_GDI);
  e->Close();
  EXPECT_TRUE(e->IsClosed());
  // Closing twice is allowed; the second call must not throw.
  EXPECT_NO_THROW(e->Close());
}

TEST_F(EditorCore, AFailedOpenLeavesAnEditorWithoutAMovie) {
  qeltest::TempDir dir;
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("empty.mp4"), "", 0));
  auto e = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  EXPECT_FALSE(e->Open(dir.FileW("empty.mp4")));
  EXPECT_EQ(e->GetVideoFramesNumber(), 0u);
  EXPECT_TRUE(e->GetVideoFramesInfo().empty());
  // With no frames there is no valid time, so even 0 is out of range, while the count and the list
  // above simply come back empty.
  EXPECT_THROW(e->FindVideoFrameIndexByTime(0), QelPlayerCore::TTimeIsOutOfRangeException);
}

class FramesInfo : public EditorCore, public ::testing::WithParamInterface<const char*> {};

TEST_P(FramesInfo, EqualsTheVideoPacketsOfFfprobe) {
  auto e = OpenEditor(GetParam());
  const std::vector<TPacket> packets = ProbePackets(qeltest::FixturePath(GetParam()));
  const QelPlayerCore::TQelVideoFramesInfo frames = e->GetVideoFramesInfo();
  // Fatal, because the loop indexes both lists by the same i.
  ASSERT_EQ(frames.size(), packets.size());
  ASSERT_EQ(frames.size(), e->GetVideoFramesNumber());
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].Time(), packets[i].pts) << i;
    EXPECT_EQ(frames[i].Duration(), packets[i].duration) << i;
    EXPECT_EQ(frames[i].IsKeyFrame(), packets[i].key) << i;
    EXPECT_EQ(frames[i].Effect(), QelPlayerCore::TMP4VideoFrameEffectCore::None);
    EXPECT_EQ(frames[i].GetEditor(), e);
    // The millisecond time never converts back to a time before the frame, and is the least such.
    const uint64_t ms = frames[i].TimeMs();
    // Together the two checks ask for rounding up. In basic.mp4, frame 1 starts at 512, which at
    // 30 frames a second is 33.33 ms: 34 ms converts to about 522 and passes, while 33 ms gives
    // about 507, still inside frame 0. TimeMs must therefore be 34.
    EXPECT_GE(e->VideoFrameTimeFromMs(ms), frames[i].Time()) << i;
    if (ms > 0) {
      EXPECT_LT(e->VideoFrameTimeFromMs(ms - 1), frames[i].Time()) << i;
    }
  }
  const TQelVideoFrameInfo one = e->GetVideoFrameInfo(uint32_t(frames.size() / 2));
  EXPECT_EQ(one.Time(), frames[frames.size() / 2].Time());
}

// gtest accepts letters, digits and underscores in a test name, so the name is cut at the dot:
// "basic.mp4" becomes "basic".
INSTANTIATE_TEST_SUITE_P(Fixtures, FramesInfo, ::testing::Values("basic.mp4", "intra.mp4"), [](const auto& info) {
  return std::string(info.param).substr(0, std::string(info.param).find('.'));
});

TEST_F(EditorCore, RangeChecksStopAtTheLastVisibleFrame) {
  auto e = OpenEditor();
  const uint32_t n = e->GetVideoFramesNumber();
  EXPECT_NO_THROW(e->TestVideoFrameIndex(n - 1));
  try {
    // Written as try and catch rather than EXPECT_THROW because the exception's number and message
    // are checked too.
    e->TestVideoFrameIndex(n);
    ADD_FAILURE() << "no exception";
  } catch (const QelPlayerCore::TFrameIsOutOfRangeException& x) {
    EXPECT_EQ(x.ui32FrameNum, n);
    EXPECT_EQ(std::string(x.what()), "The frame number " + std::to_string(n) + " is out of range.");
  }
  // Matched as the log holds it: the format text with its %d still in place, then the arguments in
  // brackets, here the asked index 60 and the bound 60. The spelling is part of the match.
  EXPECT_TRUE(logs.HasLine("Frame indexe %d is out of range [0..%d) [60, 60]")) << logs.Dump();
  EXPECT_THROW(e->GetVideoFrameInfo(n), QelPlayerCore::TFrameIsOutOfRangeException);

  const TQelVideoFrameInfo last = e->GetVideoFrameInfo(n - 1);
  // The end is exclusive: a frame covers the times from Time() up to, but not including, Time() +
  // Duration(). If each of the 60 frames lasts 512, the last one starts at 30208 and ends at
  // 30720, so 30719 still finds frame 59 and 30720 throws.
  const uint64_t end = last.Time() + last.Duration();
  EXPECT_THROW(e->FindVideoFrameIndexByTime(end), QelPlayerCore::TTimeIsOutOfRangeException);
  EXPECT_EQ(e->FindVideoFrameIndexByTime(end - 1), n - 1);
  // The same boundary in milliseconds. For two seconds of film, 2000 is refused and 1999 gives the
  // last frame.
  const uint64_t endMs = e->VideoFrameTimeToMs(end);
  EXPECT_THROW(e->FindVideoFrameIndexByTimeMs(endMs), QelPlayerCore::TTimeIsOutOfRangeException);
  EXPECT_EQ(e->FindVideoFrameIndexByTimeMs(endMs - 1), n - 1);
}

TEST_F(EditorCore, PlayShowsEachFrameOnceInOrderOnThePlayThread) {
  auto e = OpenEditor();
  std::mutex m;
  std::vector<uint32_t> shown;
  std::vector<uint64_t> times;
  std::atomic<bool> onCaller{false};
  const std::thread::id caller = std::this_thread::get_id();
  // Called on the play thread, hence the mutex round the vectors and the atomic flag. The test
  // reads the vectors without the lock, which is sound because it does so after Close.
  e->OnFrameDisplayed([&](uint32_t frame, uint64_t time, uint64_t) {
    if (std::this_thread::get_id() == caller) onCaller = true;
    std::lock_guard<std::mutex> l(m);
    shown.push_back(frame);
    times.push_back(time);
  });
  TEndOfPlay end;
  PlayToEnd(*e, end);
  e->Close();  // the play thread is gone: nothing more arrives
  std::vector<uint32_t> expected(60);
  for (uint32_t i = 0; i < 60; i++) expected[i] = i;
  EXPECT_EQ(shown, expected);
  const std::vector<TPacket> packets = ProbePackets(qeltest::FixturePath("basic.mp4"));
  ASSERT_EQ(times.size(), packets.size());
  for (size_t i = 0; i < times.size(); i++) EXPECT_EQ(times[i], packets[i].pts) << i;
  EXPECT_FALSE(onCaller);
  // Catches an end of play reported twice, which Wait alone would not notice.
  EXPECT_EQ(end.Count(), 1);
}

TEST_F(EditorCore, HandlersSwappedWhilePlayingEachSeeTheirShare) {
  auto e = OpenEditor();
  constexpr int kHandlers = 4;
  // Atomic, because the handlers count on the play thread while this thread reads the results.
  std::atomic<uint32_t> counts[kHandlers] = {};
  std::atomic<uint32_t> total{0};
  std::atomic<uint32_t> seen[60] = {};
  TEndOfPlay end;
  e->OnEndOfPlay([&end] { end.Signal(); });
  ASSERT_TRUE(e->SeekFrame(0));
  ASSERT_TRUE(e->Play());
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done; i++) {
      const int k = i % kHandlers;
      // k is captured by value, so each handler keeps the slot it was made for. A reference would
      // point at a loop variable that is gone by the time a frame arrives.
      e->OnFrameDisplayed([&counts, &total, &seen, k](uint32_t frame, uint64_t, uint64_t) {
        counts[k]++;
        total++;
        if (frame < 60) seen[frame]++;
      });
      // At i = 0, 7, 14 and so on the handler is taken away again until the next turn. A frame
      // shown in that gap reaches nobody, which is why the total below is bounded by 60 and not
      // equal to it.
      if (i % 7 == 0) e->OnFrameDisplayed(nullptr);
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(end.Wait());
  done = true;
  swapper.join();
  // The last handler refers to the counters, which are destroyed before e because they were
  // declared after it. Removing it here leaves no handler pointing at dead locals.
  e->OnFrameDisplayed(nullptr);
  uint32_t sum = 0;
  for (auto& c : counts) sum += c;
  EXPECT_EQ(sum, total.load());
  EXPECT_LE(total.load(), 60u);
  // No frame twice, whichever handler took it; and the swaps reached the play thread.
  for (uint32_t i = 0; i < 60; i++) EXPECT_LE(seen[i].load(), 1u) << i;
  int handlersCalled = 0;
  for (auto& c : counts) handlersCalled += c > 0 ? 1 : 0;
  // A low bound on purpose of the check: which handler is in place when a frame comes depends on
  // thread scheduling, so exact shares cannot be expected.
  EXPECT_GE(handlersCalled, 2);
  EXPECT_FALSE(e->OnFrameDisplayed());
}

TEST_F(EditorCore, AThrowingHandlerIsLoggedAndThePlayGoesOn) {
  auto e = OpenEditor();
  std::atomic<uint32_t> calls{0};
  e->OnFrameDisplayed([&](uint32_t, uint64_t, uint64_t) {
    calls++;
    throw std::runtime_error("handler fault");
  });
  TEndOfPlay end;
  e->OnEndOfPlay([&end] {
    // Signalled before the throw; after it, the line would not be reached and Wait would run into
    // its limit.
    end.Signal();
    throw System::Exception(u"end fault");
  });
  ASSERT_TRUE(e->SeekFrame(0));
  ASSERT_TRUE(e->Play());
  ASSERT_TRUE(end.Wait());
  // Wait can return before the end handler's exception has been logged, since Signal comes first.
  // Close ends the play thread, so the counts below are final.
  e->Close();
  EXPECT_EQ(calls.load(), 60u);
  // One line for each of the 60 frames and one for the end of play.
  EXPECT_EQ(logs.CountLines("Exception occured."), 61u) << logs.Dump();
}

// A handler may not close its own editor: the play thread it runs on would be torn down under it.
struct TCloseCase {
  const char* name;
  bool fromEndOfPlay;
};
// gtest prints parameters through this function, so a failure shows the case's name instead of the
// bytes of the struct.
void PrintTo(const TCloseCase& c, std::ostream* os) { *os << c.name; }

class HandlerClosingItsEditor : public EditorCore, public ::testing::WithParamInterface<TCloseCase> {};

TEST_P(HandlerClosingItsEditor, IsRefusedAndNothingIsTornDown) {
  auto e = OpenEditor();
  std::atomic<int> refused{0}, otherErrors{0};
  std::atomic<uint32_t> frames{0};
  // Catches everything itself. An exception that left the handler would be logged by the wrapper,
  // and the test could not tell which type Close threw.
  auto tryClose = [&] {
    try {
      e->Close();
    } catch (const System::InvalidOperationException&) {
      refused++;
    } catch (...) {
      otherErrors++;
    }
  };
  TEndOfPlay end;
  e->OnFrameDisplayed([&](uint32_t frame, uint64_t, uint64_t) {
    frames++;
    // Frame 10 comes once in a play, so exactly one refusal is expected, and 49 more frames must
    // follow it to show that the play was not disturbed.
    if (!GetParam().fromEndOfPlay && frame == 10) tryClose();
  });
  e->OnEndOfPlay([&] {
    if (GetParam().fromEndOfPlay) tryClose();
    // After the attempt, so that refused is already set when the test wakes.
    end.Signal();
  });
  ASSERT_TRUE(e->SeekFrame(0));
  ASSERT_TRUE(e->Play());
  ASSERT_TRUE(end.Wait());
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(otherErrors.load(), 0);
  EXPECT_FALSE(e->IsClosed());
  EXPECT_EQ(frames.load(), 60u);
  EXPECT_EQ(e->GetVideoFramesNumber(), 60u);
  e->Close();  // from the caller's thread it closes
  EXPECT_TRUE(e->IsClosed());
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerClosingItsEditor,
                         ::testing::Values(TCloseCase{"FrameDisplayed", false}, TCloseCase{"EndOfPlay", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handler that drops the last reference: the editor goes at once and delivers nothing more; its engine
// editor is closed on another thread, not on the play thread it would have to stop.
TEST_F(EditorCore, AHandlerDroppingTheLastReferenceStopsItsEvents) {
  auto e = OpenEditor();
  std::atomic<uint32_t> frames{0};
  std::atomic<int> ends{0};
  std::atomic<bool> playThreadSawDestruction{false};
  // Observes the editor without owning it; a second shared_ptr here would keep it alive through
  // the handler's reset.
  std::weak_ptr<TQelEditorCore> watch = e;
  e->OnEndOfPlay([&] { ends++; });
  e->OnFrameDisplayed([&](uint32_t frame, uint64_t, uint64_t) {
    frames++;
    if (frame == 10) {
      e.reset();
      // True only if the reset released the last strong reference, so nothing on the path that
      // delivers the event may own the editor at this point.
      playThreadSawDestruction = watch.expired();
    }
  });
  ASSERT_TRUE(e->SeekFrame(0));
  // From here on the test must not touch e, as the handler resets it on the play thread.
  ASSERT_TRUE(e->Play());
  // Wait for the engine editor's destructor to finish on its own thread.
  bool deleted = false;
  // At most 6000 waits of 10 ms, about a minute. The destructor's log line is the sign to wait
  // for, as there is no editor left to ask.
  for (int i = 0; i < 6000 && !deleted; i++) {
    deleted = logs.HasLine("TQelEditorBase::~TQelEditorBase exit");
    if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(deleted) << logs.Dump();
  EXPECT_TRUE(playThreadSawDestruction);
  // Frames 0 to 10: the one that dropped the editor is the last delivered, and no end of play
  // follows.
  EXPECT_EQ(frames.load(), 11u);
  EXPECT_EQ(ends.load(), 0);
  EXPECT_TRUE(logs.HasLine("released by its own event handler")) << logs.Dump();
  EXPECT_FALSE(logs.HasLine("Exception occured."));
}

// Progress through a re-encoding export: the handler's answer decides whether it completes.
struct TProgressCase {
  const char* name;
  // May be null, which means an export without progress reports.
  std::function<bool(uint64_t, uint64_t)> handler;
  bool expected;
};
void PrintTo(const TProgressCase& c, std::ostream* os) { *os << c.name; }

class ProgressHandler : public EditorCore, public ::testing::WithParamInterface<TProgressCase> {};

TEST_P(ProgressHandler, DecidesWhetherTheExportCompletes) {
  // The export below asks for 160 x 120 from a movie 320 wide, so the renderer must be one that
  // can scale.
  auto e = OpenEditor("basic.mp4", QelPlayerCore::TVideoRenderer_D3D9);
  // Keeps 15 of the 60 frames, which shortens each case's export.
  ASSERT_TRUE(e->CropFrames(0, 14));
  e->SetEncoderOptions(QelPlayerCore::TQelEncoderFormatsCore::MP4Openh264, u"", 0, 30, 0, 128, false);
  logs.Clear();
  qeltest::TempDir dir;
  EXPECT_EQ(e->RecodeAndSaveAs(dir.FileW("out.mp4"), 160, 120, GetParam().handler), GetParam().expected) << logs.Dump();
  if (GetParam().handler && !GetParam().expected) {
    // Cancelling and throwing both make the export answer false; the log tells them apart. A
    // handler that returns false leaves no exception line, one that throws leaves exactly one.
    EXPECT_EQ(logs.CountLines("Exception occured."), std::string(GetParam().name) == "Throws" ? 1u : 0u) << logs.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ProgressHandler,
    ::testing::Values(TProgressCase{"None", nullptr, true},
                      TProgressCase{"Continues", [](uint64_t c, uint64_t t) { return c <= t; }, true},
                      TProgressCase{"Cancels", [](uint64_t, uint64_t) { return false; }, false},
                      TProgressCase{"Throws", [](uint64_t, uint64_t) -> bool { throw std::runtime_error("x"); },
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The GDI renderer cannot scale frames for an export: the engine throws, the wrapper answers false.
TEST_F(EditorCore, AnEngineExceptionInAnExportGivesFalse) {
  auto e = OpenEditor();
  e->SetEncoderOptions(QelPlayerCore::TQelEncoderFormatsCore::MP4Openh264, u"", 0, 30, 0, 128, false);
  qeltest::TempDir dir;
  bool called = false;
  EXPECT_FALSE(e->RecodeAndSaveAs(dir.FileW("out.mp4"), 160, 120, [&](uint64_t, uint64_t) { return called = true; }));
  EXPECT_TRUE(logs.HasLine("Exception occured.")) << logs.Dump();
  // The failure belongs to the export alone and must not close the editor.
  EXPECT_FALSE(e->IsClosed());
}

TEST_F(EditorCore, ProgressRunsOnTheCallersThreadUpToTheTotal) {
  auto e = OpenEditor();
  qeltest::TempDir dir;
  const std::thread::id caller = std::this_thread::get_id();
  bool offCaller = false;
  uint64_t last = 0, lastTotal = 0;
  uint64_t sizeMs = 2000;
  EXPECT_TRUE(e->ConvertMediaFileToWav(qeltest::FixturePathW("basic.mp4"), dir.FileW("a.wav"), 0, sizeMs, 2, 16, 48000,
                                       [&](uint64_t c, uint64_t t) {
                                         // Accumulated with |=, so a single call from another
                                         // thread is remembered even if later ones come from the
                                         // right one.
                                         offCaller |= std::this_thread::get_id() != caller;
                                         last = c;
                                         lastTotal = t;
                                         return true;
                                       }));
  EXPECT_FALSE(offCaller);
  EXPECT_GT(lastTotal, 0u);
  // The last report must reach the total, not stop just short of it.
  EXPECT_EQ(last, lastTotal);
}

TEST_F(EditorCore, CurrentFrameAsBitmapSourceIsTheDisplaySizeInBgr32) {
  auto e = OpenEditor();
  ASSERT_TRUE(e->SeekFrame(5));
  auto bitmap = e->GetCurrentFrameAsBitmapSource(false);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(uint32_t(bitmap->PixelWidth()), e->GetWidth());
  EXPECT_EQ(uint32_t(bitmap->PixelHeight()), e->GetHeight());
  EXPECT_TRUE(bitmap->Format() == System::Windows::Media::PixelFormats::Bgr32);
  // Compare against ffmpeg's decode of the same frame (BT.601 limited range); the rounding of the two
  // conversions differs by a few levels at most.
  const std::string raw = qeltest::FixturePath("basic.mp4");
  qeltest::TempDir dir;
  // The filter counts frames from 0, as SeekFrame does. The comma is escaped so that ffmpeg does
  // not read it as the end of the filter. bgr0 gives four bytes a pixel in the order of Bgr32, so
  // the buffers compare byte by byte.
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -i '" + raw +
                                "' -vf 'select=eq(n\\,5)' -frames:v 1 -pix_fmt bgr0 -sws_flags "
                                "accurate_rnd+full_chroma_int -f rawvideo '" +
                                dir.File("f.raw") + "'"),
            0);
  const std::vector<uint8_t> ref = qeltest::ReadWholeFile(dir.File("f.raw"));
  const int32_t w = bitmap->PixelWidth(), h = bitmap->PixelHeight();
  ASSERT_EQ(ref.size(), size_t(w) * size_t(h) * 4);
  std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
  bitmap->CopyPixels(std::span<uint8_t>(pixels), w * 4, 0);
  double sum = 0;
  for (size_t i = 0; i < pixels.size(); i++)
    if (i % 4 != 3) sum += std::abs(int(pixels[i]) - int(ref[i]));
  // The fourth byte of each pixel carries no colour and was skipped, so the sum is divided by
  // three channels a pixel: a mean difference per channel of less than 3 levels out of 255.
  EXPECT_LT(sum / (double(w) * h * 3), 3.0);
}

TEST_F(EditorCore, OverlaysTakeOnly32BitBitmaps) {
  using namespace System::Windows::Media;
  auto e = OpenEditor();
  std::vector<uint8_t> px(16 * 8 * 4, 0x80);
  auto make = [&](PixelFormat f) {
    // Row length in bytes, rounded up to a multiple of four. For 16 pixels, Bgr24 gives (48 + 3) /
    // 4 * 4 = 48 and the 32-bit formats give 64.
    const int32_t stride = (16 * f.BitsPerPixel() / 8 + 3) / 4 * 4;
    std::vector<uint8_t> data(size_t(stride) * 8, 0x80);
    return Imaging::BitmapSource::Create(16, 8, 96, 96, f, nullptr, std::span<const uint8_t>(data), stride);
  };
  EXPECT_EQ(
      e->AddMovieOverlay(0, 0, *make(PixelFormats::Bgr24), 255, 1.0f, QelPlayerCore::TQelMovieOverlayTypeCore::Movie),
      -1);
  EXPECT_TRUE(logs.HasLine("pBitmap format is invalid")) << logs.Dump();
  EXPECT_EQ(e->GetMovieOverlaysCount(), 0);
  const int index =
      e->AddMovieOverlay(4, 4, *make(PixelFormats::Pbgra32), 255, 1.0f, QelPlayerCore::TQelMovieOverlayTypeCore::Movie);
  EXPECT_GE(index, 0);
  EXPECT_EQ(e->GetMovieOverlaysCount(), 1);
  // An update refuses the same formats as an add. The overlay stays, and the next line may still
  // replace its picture with one of the other 32-bit format.
  EXPECT_FALSE(e->UpdateMovieOverlay(index, 0, 0, *make(PixelFormats::Bgr24), 255, 1.0f));
  EXPECT_TRUE(e->UpdateMovieOverlay(index, 0, 0, *make(PixelFormats::Bgra32), 128, 1.0f));
  e->ClearMovieOverlays();
  EXPECT_EQ(e->GetMovieOverlaysCount(), 0);
}

TEST_F(EditorCore, AudioTrackPropertiesAreNullWithoutSound) {
  EXPECT_EQ(OpenEditor("video_only.mp4")->GetAudioTrackProperties(), nullptr);
  std::string probe;
  ASSERT_EQ(qeltest::RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                "stream=channels,sample_rate -of csv=p=0 '" +
                                    qeltest::FixturePath("basic.mp4") + "'",
                                &probe),
            0);
  uint32_t rate = 0, channels = 0;
  // ffprobe prints fields in its own order, not the order asked for: the rate comes before the
  // channels, as in "44100,2".
  ASSERT_EQ(std::sscanf(probe.c_str(), "%u,%u", &rate, &channels), 2) << probe;
  // The editor is a temporary that is released at the end of this statement, so the properties
  // must hold their own values to be read below.
  const auto audio = OpenEditor()->GetAudioTrackProperties();
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->ui32Channels, channels);
  EXPECT_EQ(audio->ui32Frequency, rate);
}

TEST(OpticalFlowAlgorithmCore, CaptionsAndClamping) {
  using QelPlayerCore::TOpticalFlowAlgorithmCore;
  EXPECT_EQ(TOpticalFlowAlgorithmCore::Caption(2), u"SimplePixelsBlending");
  try {
    TOpticalFlowAlgorithmCore::Caption(4);
    ADD_FAILURE() << "no exception";
  } catch (const System::Exception& x) {
    EXPECT_EQ(x.Message(), u"Invalid algorithm index.");
  }
  // The constructor keeps 9 as given, while the setter limits the same value to 3, the highest
  // index. The default is also 3.
  TOpticalFlowAlgorithmCore a(9);
  EXPECT_EQ(a.Algorithm(), 9u);
  a.Algorithm(9);
  EXPECT_EQ(a.Algorithm(), 3u);
  EXPECT_EQ(TOpticalFlowAlgorithmCore().Algorithm(), 3u);
  EXPECT_EQ(TOpticalFlowAlgorithmCore::LucasKanade()->Algorithm(), 1u);
}

// After Close every call that needs the engine editor throws; four give a neutral result.
struct TClosedCall {
  const char* name;
  std::function<void(TQelEditorCore&)> call;
};
void PrintTo(const TClosedCall& c, std::ostream* os) { *os << c.name; }

class ClosedEditor : public EditorCore, public ::testing::WithParamInterface<TClosedCall> {};

// The wrapper object itself lives on after Close, so the call is made on a valid reference and the
// exception comes from its closed state.
TEST_P(ClosedEditor, ThrowsObjectDisposedException) {
  auto e = OpenEditor();
  e->Close();
  EXPECT_THROW(GetParam().call(*e), System::ObjectDisposedException);
}

// The closed state must be noticed before the arguments are judged: RecodeAndSaveAs gets a size of
// 0 by 0 here and still has to throw ObjectDisposedException. Results are dropped, since the
// exception is what counts.
const TClosedCall kClosedCalls[] = {
    {"Open", [](TQelEditorCore& e) { e.Open(qeltest::FixturePathW("basic.mp4")); }},
    {"GetVideoFramesNumber", [](TQelEditorCore& e) { e.GetVideoFramesNumber(); }},
    {"Play", [](TQelEditorCore& e) { e.Play(); }},
    {"SeekFrame", [](TQelEditorCore& e) { e.SeekFrame(0); }},
    {"CropFrames", [](TQelEditorCore& e) { e.CropFrames(0, 1); }},
    {"SaveAs", [](TQelEditorCore& e) { e.SaveAs(u"/tmp/never.mp4"); }},
    {"RecodeAndSaveAs", [](TQelEditorCore& e) { e.RecodeAndSaveAs(u"/tmp/never.mp4", 0, 0, nullptr); }},
    {"ChangeFramesSpeed",
     [](TQelEditorCore& e) {
       e.ChangeFramesSpeed(0, 1, 2.0, false, 0, QelPlayerCore::TOpticalFlowAlgorithmCore(2), nullptr);
     }},
    {"GetFileName", [](TQelEditorCore& e) { e.GetFileName(); }},
    {"GetVideoFramesInfo", [](TQelEditorCore& e) { e.GetVideoFramesInfo(); }},
    {"TestVideoFrameIndex", [](TQelEditorCore& e) { e.TestVideoFrameIndex(0); }},
    {"MasterVolume", [](TQelEditorCore& e) { e.MasterVolume(0.5); }},
    {"GetCurrentFrameAsBitmapSource", [](TQelEditorCore& e) { e.GetCurrentFrameAsBitmapSource(false); }},
};

INSTANTIATE_TEST_SUITE_P(Calls, ClosedEditor, ::testing::ValuesIn(kClosedCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorCore, ClosedEditorGivesTheFourNeutralResults) {
  auto e = OpenEditor();
  // Taken while the editor is open, as the same call throws once it is closed.
  const QelPlayerCore::TQelVideoFramesInfo frames = e->GetVideoFramesInfo();
  e->Close();
  EXPECT_NO_THROW(e->Refresh());
  EXPECT_EQ(e->GetRenderer(), QelPlayerCore::TVideoRenderer_Unknown);
  EXPECT_EQ(e->GetPlayFPS(), 0.0);
  // Starting values that differ from a neutral result, so the checks can tell a cleared argument
  // from an untouched one: the size is set to 0 by 0, the time stays 42.
  System::Drawing::Size size{7, 7};
  uint64_t time = 42;
  EXPECT_EQ(e->GetD3D9SurfacePtr(size, time), nullptr);
  EXPECT_EQ(size, (System::Drawing::Size{0, 0}));
  EXPECT_EQ(time, 42u);
  // Records keep their values; what needs the editor throws.
  EXPECT_EQ(frames[1].Time(), 512u);
  // The time is stored in the record in track units, but turning it into milliseconds goes through
  // the editor.
  EXPECT_THROW(frames[1].TimeMs(), System::ObjectDisposedException);
}

}  // namespace
