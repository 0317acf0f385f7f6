// Every renderer behind the player: an opened recording shown through SetOutputWindow and Refresh,
// and the frame grab through the renderer, against ffmpeg's decode of the same picture.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/QelPlayerBase.h"
#include "tests/engine/render/RenderTestUtil.h"

namespace {

using rendertest::Compare;
using rendertest::Identity;

// Runs the OpenGL, GDI and DrawDib renderers, each with a shown and a hidden window, over a
// 320x240 and a 1920x1080 recording. The ffmpeg CLI decodes the first picture and Converted turns
// it into the reference. One reference then judges two results of the same player: the window's
// pixels after Refresh, and the buffer that the frame grab fills.
struct TCase {
  TVideoRenderers kind;
  bool bVisible;
};

// The last branch takes in whatever is neither OpenGL nor GDI, so a new kind needs its own branch:
// two cases with one name are refused by gtest.
std::string CaseName(const TCase& c) {
  const char* kind = c.kind == TVideoRenderer_OpenGL ? "OpenGL"
                     : c.kind == TVideoRenderer_GDI  ? "GDI"
                                                     : "DrawDib";
  return std::string(kind) + (c.bVisible ? "Shown" : "Hidden");
}

std::string Name(const testing::TestParamInfo<TCase>& p) { return CaseName(p.param); }

void PrintTo(const TCase& c, std::ostream* os) { *os << CaseName(c); }

class PlayerRender : public testing::TestWithParam<TCase> {};

TEST_P(PlayerRender, RefreshShowsTheFirstPictureAndTheGrabMatchesIt) {
  struct TMovie {
    const char* file;
    uint32_t w, h;
  };
  // A small movie and a full-screen one.
  for (const TMovie& m : {TMovie{"basic.mp4", 320, 240}, TMovie{"hd1080.mp4", 1920, 1080}}) {
    const std::vector<uint8_t> frame = rendertest::FixtureFrame(m.file, m.w, m.h);
    ASSERT_FALSE(frame.empty()) << m.file;
    const std::vector<uint8_t> ref = rendertest::Converted(frame, m.w, m.h);
    TQelPlayerBase p;
    ASSERT_TRUE(p.Open(qeltest::FixturePathW(m.file).c_str())) << m.file;
    ASSERT_EQ(p.GetDisplayWidth(), m.w);
    ASSERT_EQ(p.GetDisplayHeight(), m.h);
    // The client area has the picture's size, so pixel (x, y) of the window is pixel (x, y) of the
    // reference and Identity is enough.
    HWND hWnd = rendertest::MakeWindow(m.w, m.h, GetParam().bVisible);
    p.SetRenderer(GetParam().kind);
    p.SetOutputWindow(hWnd, 0, 0, m.w, m.h);
    p.Refresh();
    // Tolerance 1: a channel off by 1 passes, one off by 2 counts in d.over. Alpha is not
    // compared.
    const rendertest::TDiff d = Compare(rendertest::ReadWindow(hWnd), 0, 0, m.w, m.h, ref, m.w, 1, Identity());
    EXPECT_EQ(d.over, 0u) << m.file << " max " << d.max;
    // The grab through the renderer: the decoded frame's rows, top row first.
    const uint32_t fw = uint32_t(p.DecodedFrameFormat.biWidth);
    // The sign of biHeight only gives the row order. The decoded frame may be larger than the
    // picture, as when 1080 rows are padded to 1088, so the buffer follows the frame and Compare
    // looks at the picture's part alone.
    const uint32_t fh = uint32_t(std::abs(p.DecodedFrameFormat.biHeight));
    std::vector<uint8_t> grab(size_t(fw) * fh * 4, 0);
    p.GetCurrentFrameAsRGB32Bitmap(grab.data(), fh, fw * 4, true);
    rendertest::TPixels got{grab, fw, fh};
    const rendertest::TDiff g = Compare(got, 0, 0, m.w, m.h, ref, m.w, 1, Identity());
    EXPECT_EQ(g.over, 0u) << m.file << " frame " << fw << "x" << fh << " max " << g.max;
    p.Close();
    DestroyWindow(hWnd);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlayerRender,
                         testing::Values(TCase{TVideoRenderer_OpenGL, true}, TCase{TVideoRenderer_OpenGL, false},
                                         TCase{TVideoRenderer_GDI, true}, TCase{TVideoRenderer_GDI, false},
                                         TCase{TVideoRenderer_DrawDib, true}, TCase{TVideoRenderer_DrawDib, false}),
                         Name);

}  // namespace
