// The base renderer's own behaviour: the presentation-time ring, image clipping, the factory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "engine/render/VideoRenderer.h"
#include "tests/support/LogServerFixture.h"

namespace {

// Exercises the base renderer with no window and no drawing of a subclass: the plain renderer only
// supplies a 640x480 surface to the base constructor. The frame-rate tests meet in the tick ring,
// which RenderFrame or the test itself fills and GetPlayFPS reads. The lock test shows that
// rendering and the rate query share one critical section. The remaining tests feed images to the
// clipping, call the drawing that the base leaves unimplemented, and ask the factory for kinds it
// does not know.
class TPlainRenderer : public TVideoRenderer {
 public:
  TPlainRenderer()
      : TVideoRenderer(TVideoRenderer_GDI, nullptr, 0, 0, 640, 480, 640, 480, 640, 480, nullptr, nullptr) {}
};

struct TFpsCase {
  const char* name;
  std::vector<int32_t> stamps;  // written in order, as RenderFrame would
  double expected;
};

TEST(RendererPlayFPS, MeanOverTheCountedIntervals) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<int32_t> rising31;
  // Gives 1000, then 1520, 1540 and so on to 2100. The 30 stamps kept span 580 ms over 29
  // intervals, which is 50 fps; with the first one still counted it would be 30 intervals in 1100
  // ms, about 27.
  for (int32_t i = 0; i < 31; ++i) rising31.push_back(1000 + (i == 0 ? 0 : 500 + 20 * i));
  // The expected rate is the number of intervals times 1000 over their summed milliseconds: 5000
  // to 5040 is one interval of 40 ms, so 25. Equal stamps sum to 0 and give infinity. From -50 to
  // 50 is 100 ms, so 10, although the sign changes.
  const TFpsCase cases[] = {
      {"nothing presented", {}, 0.0},
      {"one frame", {5000}, 0.0},
      {"two frames 40 ms apart", {5000, 5040}, 25.0},
      // The first stamp (1000, 520 ms before the second) was overwritten: 29 intervals of 20 ms remain.
      {"31 frames keep the last 30", rising31, 50.0},
      {"every interval 0 ms", {7000, 7000, 7000}, inf},
      {"empty entries do not count", {0, 3000, 3100}, 10.0},
      // After 24.8 days of uptime the stamps are negative as 32-bit values, and they wrap after 49.7.
      {"stamps past 2^31 count", {-2000, -1900, -1800}, 10.0},
      {"the tick count wrapping between frames", {-50, 50}, 10.0},
  };
  for (const TFpsCase& c : cases) {
    TPlainRenderer r;
    for (int32_t t : c.stamps) {
      // Store first, then advance: the position names the next slot to write, which in a full ring
      // holds the oldest stamp.
      r.FrameTicks[r.ui32FrameTicksPosition] = t;
      r.ui32FrameTicksPosition = (r.ui32FrameTicksPosition + 1) % r.ui32FrameTicksCount;
    }
    EXPECT_DOUBLE_EQ(r.GetPlayFPS(), c.expected) << c.name;
  }
}

TEST(RendererPlayFPS, RenderFrameStampsTheRing) {
  TPlainRenderer r;
  EXPECT_EQ(r.FrameTicks.size(), 30u);
  for (int i = 0; i < 31; ++i) r.RenderFrame();
  // 31 stamps in 30 slots: the last one went over slot 0, and 31 % 30 leaves the position at 1.
  EXPECT_EQ(r.ui32FrameTicksPosition, 1u);
  const double fps = r.GetPlayFPS();
  // Back-to-back stamps: mostly 0 ms apart, so the rate is huge or infinite, never 0.
  EXPECT_GT(fps, 100.0);
}

TEST(RendererLock, IsReenteredOnOneThreadAndSerialisesOthers) {
  TPlainRenderer r;
  std::atomic<bool> done{false};
  // A critical section may be entered again by the thread that owns it, so the render call below
  // does not block on itself.
  EnterCriticalSection(r.pRendererLock);
  r.PrepareAndRenderFrame(7, nullptr);  // takes the lock again inside
  EXPECT_EQ(r.ui32CurrentFrame, 7u);
  std::thread other([&] {
    r.GetPlayFPS();
    done = true;
  });
  // Gives the other thread time to reach the lock, where it must wait as long as this thread holds
  // it.
  Sleep(50);
  EXPECT_FALSE(done.load());
  // Has to come before the join: the other thread cannot finish while the lock is held here.
  LeaveCriticalSection(r.pRendererLock);
  other.join();
  EXPECT_TRUE(done.load());
}

struct TClipCase {
  const char* name;
  int32_t left, top;
  bool bBottomUp;
  bool ok;
  int32_t outLeft, outTop;
  uint32_t outWidth, outHeight;
  ptrdiff_t advance;  // bytes the pixel pointer moved
  const char* log;
};

TEST(RendererClip, ImagesAreClippedToTheSurface) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.SetLevel(3);
  const uint32_t stride = 100 * 4;
  // For an image at (-20, -10), 20 columns of 4 bytes are skipped, 80 bytes, and top-down also 10
  // rows of 400, so 4080 in all. Bottom-up the hidden top rows lie last in memory, and the smaller
  // height alone drops them. At left -100 the 100 columns end at 0, so nothing is left to show.
  const TClipCase cases[] = {
      {"above and left", -20, -10, false, true, 0, 0, 80, 40, 10 * stride + 80, nullptr},
      {"above and left, bottom-up rows", -20, -10, true, true, 0, 0, 80, 40, 80, nullptr},
      {"near the bottom is clamped only against the surface height", 5, 470, false, true, 5, 470, 100, 50, 0, nullptr},
      {"inside", 10, 10, false, true, 10, 10, 100, 50, 0, nullptr},
      {"left of the surface's right edge", 640, 0, false, false, 0, 0, 0, 0, 0, "left is out of range"},
      {"wholly left", -100, 0, false, false, 0, 0, 0, 0, 0, "left is out of range"},
      {"wholly above", 0, -50, false, false, 0, 0, 0, 0, 0, "top is out of range"},
      {"below", 0, 480, false, false, 0, 0, 0, 0, 0, "top is out of range"},
  };
  std::vector<uint8_t> image(size_t(stride) * 50);
  for (const TClipCase& c : cases) {
    // Several cases expect the same log text, so a line left from the case before would satisfy
    // the next one.
    logs.Clear();
    TPlainRenderer r;
    int32_t left = c.left, top = c.top;
    uint32_t width = 100, height = 50;
    const uint8_t* p = image.data();
    const bool ok = r.CheckAndFixImageConstraints(left, top, p, width, height, stride, 640, 480, c.bBottomUp);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(left, c.outLeft) << c.name;
      EXPECT_EQ(top, c.outTop) << c.name;
      EXPECT_EQ(width, c.outWidth) << c.name;
      EXPECT_EQ(height, c.outHeight) << c.name;
      EXPECT_EQ(p - image.data(), c.advance) << c.name;
    } else {
      EXPECT_TRUE(logs.HasLine(std::string("TVideoRenderer::CheckAndFixImageConstraints ") + c.log)) << c.name << "\n"
                                                                                                     << logs.Dump();
    }
  }
}

TEST(RendererClip, ImagesTallerThanTheSurfaceKeepTheirTopRows) {
  TPlainRenderer r;
  const uint32_t stride = 64 * 4;
  std::vector<uint8_t> image(size_t(stride) * 600);
  for (bool bBottomUp : {false, true}) {
    int32_t left = 0, top = 0;
    uint32_t width = 64, height = 600;
    const uint8_t* p = image.data();
    ASSERT_TRUE(r.CheckAndFixImageConstraints(left, top, p, width, height, stride, 640, 480, bBottomUp));
    EXPECT_EQ(height, 480u);
    // Bottom-up rows store the top of the picture last: skip the 120 bottom rows.
    EXPECT_EQ(p - image.data(), bBottomUp ? ptrdiff_t(120) * stride : 0);
  }
}

TEST(RendererBase, UnimplementedBitmapDrawingShowsTheMessageBox) {
  TPlainRenderer r;
  std::u16string text, caption;
  UINT type = 0;
  // The hook receives the text, caption and type. It captures locals by reference, so it is
  // removed before they go out of scope.
  SetMessageBoxHook([&](const std::u16string& t, const std::u16string& c, UINT u) {
    text = t;
    caption = c;
    type = u;
  });
  // The counter is not reset here, so the check is relative: one box from the pixel overload and
  // none from the object overload.
  const uint64_t before = GetMessageBoxCount();
  const uint8_t px[4] = {1, 2, 3, 4};
  r.DrawBitmapWithAlpha(0, 0, px, 1, 1, 4, false, 255, false, 1.0f, false);
  r.DrawBitmapWithAlpha(nullptr, nullptr, 255, false, 1.0f, false);  // objects: nothing at all
  SetMessageBoxHook(nullptr);
  EXPECT_EQ(GetMessageBoxCount(), before + 1);
  EXPECT_EQ(text, u"DrawBitmapWithAlpha is not implemented.");
  EXPECT_EQ(caption, u"Error");
  EXPECT_EQ(type & MB_ICONERROR, MB_ICONERROR);
}

TEST(RendererFactory, RefusesUnknownKinds) {
  for (const uint32_t kind : {0u, 6u, 77u}) {
    try {
      TVideoRenderer* r =
          CreateVideoRenderer(TVideoRenderers(kind), nullptr, 0, 0, 64, 64, 64, 64, 64, 64, nullptr, nullptr);
      // Reached only when the factory did not throw, which is the failure being tested for.
      delete r;
      ADD_FAILURE() << "kind " << kind << " was built";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Unknown video renderer.") << kind;
    }
  }
}

}  // namespace
