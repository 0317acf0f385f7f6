// Drawing image objects and overlays into frames: what the player's draw-objects hook hands a renderer
// (a recording renderer), and the pixels the OpenGL renderer makes of it against ffmpeg's overlay filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "editing/objects/QelMovieObject.h"
#include "editing/objects/QelMovieOverlay.h"
#include "engine/QelPlayerBase.h"
#include "engine/render/OpenGLRenderer.h"
#include "engine/render/VideoRenderer.h"
#include "foundation/pixels/VLBitmap.h"
#include "platform/win32/Win32Api.h"
#include "tests/engine/render/RenderTestUtil.h"
#include "tests/support/Fixtures.h"

namespace {

// Window, renderer and read-back buffers in the tests below use this size too, so a frame maps to
// the output one pixel to one and can be compared without scaling.
constexpr uint32_t kW = 320, kH = 240;  // basic.mp4

// ---- pictures and objects

// A BGRA picture, rows top-down, tightly packed.
struct TPicture {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;
  // Needs x < w and y < h. The cast to size_t comes before the multiplication, so the offset is
  // not computed in 32 bits. The pointer goes stale when px is resized.
  const uint8_t* At(uint32_t x, uint32_t y) const { return &px[(size_t(y) * w + x) * 4]; }
};

// Colours that change across the picture and an alpha ramp from transparent to opaque (along x, or
// along y when bVertical).
TPicture RampPicture(uint32_t w, uint32_t h, uint8_t seed, bool bVertical) {
  // The size along the alpha ramp must be at least 2, because the ramp divides by w - 1 or h - 1.
  TPicture p{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = &p.px[(size_t(y) * w + x) * 4];
      // The colour bytes wrap modulo 256 on larger pictures: with seed 33 and x = 32 the sum is
      // 257, stored as 1.
      q[0] = uint8_t(seed + x * 7);
      q[1] = uint8_t(255 - y * 5);
      q[2] = uint8_t(seed * 3 + (x + y) * 3);
      // Integer division truncates but still hits both ends: for w = 8, x = 0 gives 0, x = 3 gives
      // 109 and x = 7 gives 255.
      q[3] = bVertical ? uint8_t(y * 255 / (h - 1)) : uint8_t(x * 255 / (w - 1));
    }
  return p;
}

// The picture as a 32-bit BMP (bottom-up rows) written by the engine's own bitmap class.
bool SaveBmp(const TPicture& p, const std::string& path) {
  TVLBitmap b(int32_t(p.w), int32_t(p.h), 32);
  if (!b.pBits) return false;
  // Row y lands in row h - 1 - y, which turns the top-down picture into bottom-up storage. Rows of
  // 32-bit pixels are whole multiples of 4 bytes, so no padding has to be skipped.
  for (uint32_t y = 0; y < p.h; ++y) std::memcpy(b.pBits + size_t(p.h - 1 - y) * p.w * 4, p.At(0, y), p.w * 4);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = b.SaveToFile(f);
  // fclose stands first in the condition so that the file is closed even when SaveToFile failed. A
  // write error that shows up only on the final flush also makes the result false.
  return std::fclose(f) == 0 && ok;
}

// The animated-image stream: header {F, W, H, S}, F frames of H rows of S bytes, then F times in ms.
std::vector<uint8_t> AnimationStream(const std::vector<TPicture>& frames, uint32_t stride,
                                     const std::vector<uint32_t>& times) {
  // The size in the header comes from the first frame, so frames must not be empty and its
  // pictures must share one size.
  const uint32_t w = frames[0].w, h = frames[0].h;
  std::vector<uint8_t> s;
  auto put32 = [&s](uint32_t v) {
    // Least significant byte first: 100 becomes 64 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) s.push_back(uint8_t(v >> (8 * i)));
  };
  put32(uint32_t(frames.size()));
  put32(w);
  put32(h);
  put32(stride);
  for (const TPicture& f : frames)
    for (uint32_t y = 0; y < h; ++y) {
      s.insert(s.end(), f.At(0, y), f.At(0, y) + size_t(w) * 4);
      // stride must be at least w * 4, since the unsigned difference would wrap otherwise. With 5
      // pixels and a stride of 32, 12 marker bytes follow the 20 of the row; a reader that ignored
      // the stride would take them for pixels.
      s.insert(s.end(), stride - w * 4, uint8_t(0xEE));  // row padding
    }
  for (uint32_t t : times) put32(t);
  return s;
}

// Returns void because a fatal gtest assertion can only be used in such a function. On a path that
// is too long it leaves pMember unwritten and the caller goes on.
void CopyPath(char16_t* pMember, const std::u16string& path) {
  // Strictly less, because the terminating zero needs one unit as well.
  ASSERT_LT(path.size(), size_t(QEL_OBJECT_PATH_UNITS));
  std::copy(path.begin(), path.end(), pMember);
  pMember[path.size()] = 0;
}

// Builds an object that is not yet known to a player; Insert hands it over and returns its id. A
// length of 0 means that the object lasts to the end of the movie, and lower depths are drawn
// first.
TQelMovieObject ImageObject(const std::u16string& bmp, uint32_t first, uint32_t length, int32_t left, int32_t top,
                            uint32_t depth) {
  TQelMovieObject o;
  o.ObjectType = TQelMovieObjectType_Image;
  o.ui32FirstFrame = first;
  o.ui32LengthInFrames = length;
  o.i32Left = left;
  o.i32Top = top;
  o.ui32Depth = depth;
  CopyPath(o.Image.wcFinalFileName, bmp);
  return o;
}

// ---- the recording renderer

struct TCall {
  // Tells which overload made the call and so which fields count. The object form leaves w, h,
  // stride and rows at their defaults, and the pixels form leaves the id at 0 and pBitmap null.
  bool bObjectForm = false;
  uint32_t ui32ObjectId = 0;  // object form
  // Borrowed from the caller and kept for comparing addresses; the record does not own it.
  const TVLBitmap* pBitmap = nullptr;
  int32_t left = 0, top = 0;
  uint32_t w = 0, h = 0, stride = 0;
  bool bBottomUp = false;
  uint8_t alpha = 0;
  bool bWindowPass = false;
  float scaling = 0;
  bool bPremultiplied = false;
  std::vector<uint8_t> rows;  // pixels form: h rows of w x 4 bytes
};

// Stands in for a real renderer and draws nothing: both overloads append a TCall. The base gets
// null where a real renderer gets its window, hook and context, so passes are started by hand
// through Pass.
class TRecordingRenderer : public TVideoRenderer {
 public:
  TRecordingRenderer()
      : TVideoRenderer(TVideoRenderer_GDI, nullptr, 0, 0, kW, kH, kW, kH, kW, kH, nullptr, nullptr) {}
  void DrawBitmapWithAlpha(int32_t left, int32_t top, const uint8_t* pPixels, uint32_t w, uint32_t h, uint32_t stride,
                           bool bBottomUp, uint8_t alpha, bool bWindowPass, float scaling, bool bPremultiplied) override {
    TCall c;
    c.left = left;
    c.top = top;
    c.w = w;
    c.h = h;
    c.stride = stride;
    c.bBottomUp = bBottomUp;
    c.alpha = alpha;
    c.bWindowPass = bWindowPass;
    c.scaling = scaling;
    c.bPremultiplied = bPremultiplied;
    // The pixels are copied during the call, so the record does not depend on how long the source
    // buffer lives. Row padding is dropped here and the stride is recorded separately. Null pixels
    // leave rows empty.
    for (uint32_t y = 0; y < h && pPixels; ++y)
      c.rows.insert(c.rows.end(), pPixels + size_t(y) * stride, pPixels + size_t(y) * stride + size_t(w) * 4);
    calls.push_back(std::move(c));
  }
  void DrawBitmapWithAlpha(const TQelMovieObject* pObject, TVLBitmap* pBitmap, uint8_t alpha, bool bWindowPass,
                           float scaling, bool bPremultiplied) override {
    TCall c;
    c.bObjectForm = true;
    // A null object is recorded as id 0 at position 0, 0 instead of being dereferenced.
    c.ui32ObjectId = pObject ? pObject->ui32ObjectId : 0;
    c.left = pObject ? pObject->i32Left : 0;
    c.top = pObject ? pObject->i32Top : 0;
    c.pBitmap = pBitmap;
    c.alpha = alpha;
    c.bWindowPass = bWindowPass;
    c.scaling = scaling;
    c.bPremultiplied = bPremultiplied;
    calls.push_back(std::move(c));
  }
  // The calls of one pass over record r.
  std::vector<TCall> Pass(TQelPlayerBase& p, uint32_t r, bool bWindowPass) {
    // Clearing first keeps calls of an earlier pass out of the result. It also puts the vector
    // back into a known state after the move below, which leaves its content unspecified.
    calls.clear();
    EXPECT_TRUE(p.RendererDrawObjectsCallback(r, this, bWindowPass));
    return std::move(calls);
  }
  std::vector<TCall> calls;
};

// Reduces a pass to its drawing order. Calls in the pixels form carry no object id and appear as
// 0, so an animation or overlay can still be placed among the ids.
std::vector<uint32_t> Ids(const std::vector<TCall>& calls) {
  std::vector<uint32_t> ids;
  for (const TCall& c : calls) ids.push_back(c.bObjectForm ? c.ui32ObjectId : 0);
  return ids;
}

// Gives each test a new player on basic.mp4, three BMP files in a temporary directory and a
// recording renderer. A test inserts objects, runs a pass through renderer and checks the recorded
// calls.
class ObjectDrawing : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
    // The frame numbers in the tests rely on this length: 59 is the last record.
    ASSERT_EQ(player.GetVideoFramesNumber(), 60u);
    for (int i = 0; i < 3; ++i) {
      // Sizes are 8x6, 12x8 and 16x10 with seeds 0, 40 and 80, so the pictures cannot be mistaken
      // for one another. The middle one has its alpha ramp along y.
      pictures.push_back(RampPicture(8 + 4 * i, 6 + 2 * i, uint8_t(40 * i), i == 1));
      const std::string name = "image" + std::to_string(i) + ".bmp";
      ASSERT_TRUE(SaveBmp(pictures.back(), dir.File(name)));
      bmps.push_back(dir.FileW(name));
    }
  }
  // Takes the object by value because InsertImage writes the new id into its argument. The
  // caller's copy stays without it, so tests must use the returned id.
  uint32_t Insert(TQelMovieObject o) {
    EXPECT_TRUE(player.InsertImage(&o));
    return o.ui32ObjectId;
  }
  // Returns the bitmap held by the player's cache, or null when the id has no cache element. The
  // cache keeps ownership.
  const TVLBitmap* Cached(uint32_t id) {
    TMovieObjectsCacheElement* e = player.MovieObjectsCache.Find(id);
    return e ? e->Bitmap() : nullptr;
  }

  qeltest::TempDir dir;
  std::vector<TPicture> pictures;
  std::vector<std::u16string> bmps;
  TQelPlayerBase player;
  TRecordingRenderer renderer;
};

TEST_F(ObjectDrawing, SelectsVisibleObjectsInRangeInDepthOrder) {
  // The range is 5 to 14: the first frame plus the length, 15, is already outside.
  const uint32_t a = Insert(ImageObject(bmps[0], 5, 10, 11, 12, 5));
  const uint32_t b = Insert(ImageObject(bmps[1], 5, 0, -3, 200, 1));  // up to the end
  // C covers frames 0 to 19 and has the same depth as A, so the order of those two can come only
  // from their place in the list.
  const uint32_t c = Insert(ImageObject(bmps[2], 0, 20, 300, -4, 5));
  // Its depth is 0 and its range is the whole movie, so it would lead each of the expected lists
  // if bVisible were ignored.
  TQelMovieObject hidden = ImageObject(bmps[0], 0, 0, 0, 0, 0);
  hidden.bVisible = 0;
  Insert(hidden);
  // Objects in range that have no still picture to draw: a marker, and an image with no cache element.
  TQelMovieObject marker;
  marker.ObjectType = TQelMovieObjectType_Marker;
  marker.ui32FirstFrame = 3;
  ASSERT_TRUE(player.InsertMarker(&marker));
  TQelMovieObject uncached = ImageObject(bmps[0], 0, 0, 0, 0, 3);
  uncached.ui32ObjectId = 999;
  // Pushed straight into the list, past InsertImage, which leaves it without a cache element. It
  // is in range in all the rows below, yet 999 is expected in none of them.
  player.MovieObjects.push_back(uncached);
  ASSERT_EQ(player.MovieObjectsCache.Find(999), nullptr);

  struct TRow {
    const char* name;
    uint32_t frame;
    std::vector<uint32_t> ids;
  };
  // The frames sit on both sides of each boundary, so an error of one in a start or end changes
  // the expected list.
  const TRow rows[] = {
      {"before A and B start", 0, {c}},
      {"the frame before", 4, {c}},
      {"first frame of A and B: B by depth, then A before C by list order", 5, {b, a, c}},
      {"last frame of A", 14, {b, a, c}},
      {"one past A", 15, {b, c}},
      {"last frame of C", 19, {b, c}},
      {"only B, which lasts to the end", 20, {b}},
      {"the movie's last frame", 59, {b}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<TCall> calls = renderer.Pass(player, row.frame, false);
    EXPECT_EQ(Ids(calls), row.ids);
    for (const TCall& call : calls) {
      ASSERT_TRUE(call.bObjectForm);
      const TQelMovieObject* o = player.GetMovieObjectById(call.ui32ObjectId);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(call.left, o->i32Left);
      EXPECT_EQ(call.top, o->i32Top);
      // Compares addresses: the renderer must get the cached bitmap itself and not a copy of it.
      EXPECT_EQ(call.pBitmap, Cached(call.ui32ObjectId));
      EXPECT_EQ(call.alpha, 255);
      EXPECT_FALSE(call.bWindowPass);
      EXPECT_EQ(call.scaling, 1.0f);
      EXPECT_FALSE(call.bPremultiplied);
    }
  }
  // The window pass draws no objects.
  EXPECT_TRUE(renderer.Pass(player, 5, true).empty());
  // Each object hands its own cached picture: the BMP it names, bottom-up.
  const TVLBitmap* bb = Cached(b);
  ASSERT_NE(bb, nullptr);
  ASSERT_EQ(bb->pHeader->biWidth, int32_t(pictures[1].w));
  ASSERT_EQ(bb->pHeader->biHeight, int32_t(pictures[1].h));
  // Bottom-up storage puts the last picture row first in pBits, so the first stored row is
  // compared with row h - 1. Pictures of equal rows would hide a flip, but RampPicture varies
  // along y.
  EXPECT_EQ(std::memcmp(bb->pBits, pictures[1].At(0, pictures[1].h - 1), pictures[1].w * 4), 0);
}

TEST_F(ObjectDrawing, NothingIsDrawnWhenObjectsAreDisabledOrRemoved) {
  const uint32_t a = Insert(ImageObject(bmps[0], 0, 0, 1, 2, 0));
  const uint8_t px[16 * 4] = {};
  player.AddMovieOverlay(0, 0, 4, 4, 16, px, 255, 1.0f, TQelMovieOverlayType_Movie, false);
  player.AddMovieOverlay(0, 0, 4, 4, 16, px, 255, 1.0f, TQelMovieOverlayType_Window, false);
  // Two calls are the image and the movie overlay. The window overlay is left for the other pass.
  EXPECT_EQ(renderer.Pass(player, 7, false).size(), 2u);
  EXPECT_EQ(renderer.Pass(player, 7, true).size(), 1u);
  // The switch covers overlays as well as objects, so both passes become empty while the overlays
  // stay in the player.
  player.EnableMovieObjectsForPlayback(false);
  EXPECT_TRUE(renderer.Pass(player, 7, false).empty());
  EXPECT_TRUE(renderer.Pass(player, 7, true).empty());
  player.EnableMovieObjectsForPlayback(true);
  ASSERT_TRUE(player.RemoveMovieObjectById(a));
  const std::vector<TCall> after = renderer.Pass(player, 7, false);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].bObjectForm) << "only the overlay is left";
  EXPECT_TRUE(player.RendererDrawObjectsCallback(7, nullptr, false));  // no renderer: nothing to do
}

// One object's range and fade lengths, with the opacity expected at chosen movie frames. The frame
// numbers count from the start of the movie, not from the object's first frame.
struct TFadeCase {
  const char* name;
  uint32_t first, length, in, out;
  std::vector<std::pair<uint32_t, int>> opacity;  // visible frame, opacity
};

TEST_F(ObjectDrawing, OpacityFollowsTheFades) {
  // A fade-in of n frames gives 255 * (k + 1) / (n + 1), rounded down, at k frames after the
  // first: for n = 3 that is 63, 127, 191, then 255. A fade-out gives 255 * r / (n + 1) with r
  // frames left, once r is below n: 127, 63, 0 for n = 3. In the length 0 rows, frames 55 to 59
  // would be the last five of the movie, which shows that its end does not start a fade-out.
  const TFadeCase cases[] = {
      {"no fades", 2, 5, 0, 0, {{2, 255}, {6, 255}}},
      {"fade-in 3 from frame 0", 0, 10, 3, 0, {{0, 63}, {1, 127}, {2, 191}, {3, 255}, {9, 255}}},
      {"fade-out 3 over frames 0..9", 0, 10, 0, 3, {{0, 255}, {6, 255}, {7, 127}, {8, 63}, {9, 0}}},
      {"fade-in 2 from frame 20", 20, 10, 2, 0, {{20, 85}, {21, 170}, {22, 255}}},
      {"both fades", 30, 8, 1, 1, {{30, 127}, {31, 255}, {36, 255}, {37, 0}}},
      {"length 0 never fades out", 40, 0, 0, 5, {{40, 255}, {55, 255}, {59, 255}}},
      {"length 0 still fades in", 40, 0, 4, 5, {{40, 51}, {43, 204}, {44, 255}, {59, 255}}},
  };
  for (const TFadeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQelMovieObject o = ImageObject(bmps[0], c.first, c.length, 0, 0, 0);
    o.Image.ui32FadeInFrames = c.in;
    o.Image.ui32FadeOutFrames = c.out;
    const uint32_t id = Insert(o);
    for (const auto& [frame, opacity] : c.opacity) {
      const std::vector<TCall> calls = renderer.Pass(player, frame, false);
      // A fully faded object is still handed to the renderer: frame 9 of the fade-out expects one
      // call with alpha 0, not an empty pass.
      ASSERT_EQ(calls.size(), 1u) << "frame " << frame;
      EXPECT_EQ(int(calls[0].alpha), opacity) << "frame " << frame;
    }
    // Without this the object would stay in the list, and cases whose ranges overlap would see
    // more than one call.
    ASSERT_TRUE(player.RemoveMovieObjectById(id));
  }
}

// One stream's frame durations and the movie frame at which the object starts, with the animation
// frame expected at chosen records.
struct TAnimationCase {
  const char* name;
  std::vector<uint32_t> times;
  uint32_t first;
  std::vector<std::pair<uint32_t, int>> shown;  // record, animation frame (-1: nothing drawn)
};

TEST_F(ObjectDrawing, AnimatedImagesShowTheFrameOfTheTimeSinceTheirFirstFrame) {
  // 30 fps: record r is r x 33.3 ms into the movie.
  const TAnimationCase cases[] = {
      {"three 100 ms frames",
       {100, 100, 100},
       5,
       {{4, -1}, {5, 0}, {7, 0}, {8, 1}, {10, 1}, {11, 2}, {13, 2}, {14, 0}, {15, 0}, {17, 1}, {59, 0}}},
      {"unequal times", {50, 150, 20}, 0, {{0, 0}, {1, 0}, {2, 1}, {6, 2}, {7, 0}, {8, 0}, {9, 1}}},
      {"a single frame", {40}, 30, {{30, 0}, {31, 0}, {45, 0}}},
  };
  const uint32_t fw = 5, fh = 3, stride = 32;  // rows padded beyond 5 x 4 bytes
  for (const TAnimationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TPicture> frames;
    // The seeds 1, 61 and 121 give the frames different colours, so a wrong frame fails the
    // comparison of the rows.
    for (size_t k = 0; k < c.times.size(); ++k) frames.push_back(RampPicture(fw, fh, uint8_t(60 * k + 1), false));
    const std::vector<uint8_t> stream = AnimationStream(frames, stride, c.times);
    ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("anim.bin"), stream.data(), stream.size()));
    // The object names a still picture too. The expected 5x3 size and the pixels form show that
    // the stream is drawn in its place.
    TQelMovieObject o = ImageObject(bmps[0], c.first, 0, -2, 7, 0);
    o.Image.ui32FramesNumber = uint32_t(c.times.size());
    o.Image.ui32FadeInFrames = 2;
    CopyPath(o.wcContextDependantFileName, dir.FileW("anim.bin"));
    const uint32_t id = Insert(o);
    for (const auto& [record, k] : c.shown) {
      SCOPED_TRACE("record " + std::to_string(record));
      const std::vector<TCall> calls = renderer.Pass(player, record, false);
      if (k < 0) {
        EXPECT_TRUE(calls.empty());
        continue;
      }
      ASSERT_EQ(calls.size(), 1u);
      const TCall& call = calls[0];
      EXPECT_FALSE(call.bObjectForm);
      EXPECT_EQ(call.left, -2);
      EXPECT_EQ(call.top, 7);
      EXPECT_EQ(call.w, fw);
      EXPECT_EQ(call.h, fh);
      // The stream's own stride, padding included, reaches the renderer; the rows are not
      // repacked.
      EXPECT_EQ(call.stride, stride);
      EXPECT_FALSE(call.bBottomUp);
      // Records before the first frame have left the loop body above, so the subtraction cannot
      // wrap. The fade-in of 2 frames gives 255 / 3 = 85, then 170, then full opacity.
      const uint32_t since = record - c.first;
      EXPECT_EQ(int(call.alpha), since == 0 ? 85 : since == 1 ? 170 : 255) << "the fade applies";
      EXPECT_FALSE(call.bWindowPass);
      EXPECT_EQ(call.scaling, 1.0f);
      EXPECT_FALSE(call.bPremultiplied);
      EXPECT_EQ(call.rows, frames[size_t(k)].px) << "animation frame " << k;
    }
    ASSERT_TRUE(player.RemoveMovieObjectById(id));
  }
}

TEST_F(ObjectDrawing, AnAnimationWithABadStreamIsNotDrawn) {
  const TPicture f = RampPicture(4, 4, 9, false);
  struct TBad {
    const char* name;
    std::vector<uint8_t> stream;
  };
  // Complete, the stream has 16 + 2 * 64 + 8 = 152 bytes. Dropping one cuts into the last
  // duration, while the pixels of both frames are intact.
  std::vector<uint8_t> shortOne = AnimationStream({f, f}, 16, {100, 100});
  shortOne.pop_back();
  // Durations that add up to 0 leave no cycle in which a time could be placed.
  std::vector<uint8_t> zeroTimes = AnimationStream({f, f}, 16, {0, 0});
  const TBad bad[] = {{"one byte short", shortOne}, {"all times 0", zeroTimes}, {"no stream file", {}}};
  for (const TBad& b : bad) {
    SCOPED_TRACE(b.name);
    TQelMovieObject o = ImageObject(bmps[0], 0, 0, 0, 0, 0);  // it also names a still picture
    o.Image.ui32FramesNumber = 2;
    // An empty vector marks the case without a file; the object then keeps the stream name it was
    // created with.
    if (!b.stream.empty()) {
      ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("bad.bin"), b.stream.data(), b.stream.size()));
      CopyPath(o.wcContextDependantFileName, dir.FileW("bad.bin"));
    }
    // Inserting succeeds even for these streams; the failure shows only as an empty pass. The
    // still picture is not used as a fallback.
    const uint32_t id = Insert(o);
    EXPECT_TRUE(renderer.Pass(player, 3, false).empty());
    ASSERT_TRUE(player.RemoveMovieObjectById(id));
  }
}

// ---- overlays

// h rows of stride bytes, no two neighbours alike.
std::vector<uint8_t> Pattern(uint32_t h, uint32_t stride, uint8_t seed) {
  // Successive bytes differ by 13 or 14 modulo 256, because i / 7 adds one more at every seventh
  // byte. A shifted or swapped byte therefore changes the comparison.
  std::vector<uint8_t> px(size_t(stride) * h);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(seed + i * 13 + i / 7);
  return px;
}

// The source's rows, w pixels each.
std::vector<uint8_t> SourceRows(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, uint32_t stride) {
  // Packs the rows the way TCall::rows does, so the two can be compared directly. For 17 pixels in
  // rows of 80 bytes it keeps 68 and drops 12.
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < h; ++y) rows.insert(rows.end(), &px[size_t(y) * stride], &px[size_t(y) * stride] + w * 4);
  return rows;
}

TEST_F(ObjectDrawing, OverlaysAreDrawnAfterTheObjectsInTheirOwnPass) {
  const uint32_t a = Insert(ImageObject(bmps[0], 0, 0, 1, 2, 0));
  const std::vector<uint8_t> p0 = Pattern(3, 40, 1), p1 = Pattern(2, 64, 2), p2 = Pattern(4, 80, 3);
  // The returned indexes run across both overlay types: the window overlay takes 1 between the two
  // movie overlays.
  EXPECT_EQ(player.AddMovieOverlay(-5, 6, 10, 3, 40, p0.data(), 200, 1.5f, TQelMovieOverlayType_Movie, true), 0);
  EXPECT_EQ(player.AddMovieOverlay(7, -8, 16, 2, 64, p1.data(), 100, 0.5f, TQelMovieOverlayType_Window, false), 1);
  EXPECT_EQ(player.AddMovieOverlay(9, 10, 17, 4, 80, p2.data(), 50, 2.0f, TQelMovieOverlayType_Movie, false), 2);
  EXPECT_EQ(player.GetMovieOverlaysCount(), 3);
  struct TExpect {
    int32_t left, top;
    uint32_t w, h, stride;
    uint8_t alpha;
    float scaling;
    bool bPremultiplied;
    std::vector<uint8_t> rows;
  };
  // Compares one recorded call with the overlay it should come from. The pass is a separate
  // argument because it comes from the overlay's type.
  auto check = [](const TCall& call, const TExpect& e, bool bWindowPass) {
    EXPECT_FALSE(call.bObjectForm);
    EXPECT_EQ(call.left, e.left);
    EXPECT_EQ(call.top, e.top);
    EXPECT_EQ(call.w, e.w);
    EXPECT_EQ(call.h, e.h);
    EXPECT_EQ(call.stride, e.stride);
    EXPECT_FALSE(call.bBottomUp);
    EXPECT_EQ(call.alpha, e.alpha);
    EXPECT_EQ(call.bWindowPass, bWindowPass);
    EXPECT_EQ(call.scaling, e.scaling);
    EXPECT_EQ(call.bPremultiplied, e.bPremultiplied);
    EXPECT_EQ(call.rows, e.rows);
  };
  // Row strides: 10 px -> 64 bytes, 16 -> 64, 17 -> 128.
  const TExpect e0{-5, 6, 10, 3, 64, 200, 1.5f, true, SourceRows(p0, 10, 3, 40)};
  const TExpect e1{7, -8, 16, 2, 64, 100, 0.5f, false, SourceRows(p1, 16, 2, 64)};
  const TExpect e2{9, 10, 17, 4, 128, 50, 2.0f, false, SourceRows(p2, 17, 4, 80)};
  const std::vector<TCall> movie = renderer.Pass(player, 3, false);
  ASSERT_EQ(movie.size(), 3u);
  // The image comes first although it was inserted before any overlay was added; the overlays
  // follow in the order of their indexes.
  EXPECT_TRUE(movie[0].bObjectForm);
  EXPECT_EQ(movie[0].ui32ObjectId, a);
  check(movie[1], e0, false);
  check(movie[2], e2, false);
  const std::vector<TCall> window = renderer.Pass(player, 3, true);
  ASSERT_EQ(window.size(), 1u);
  check(window[0], e1, true);
  // A record that shows no frame still gets the overlays of both passes.
  EXPECT_EQ(renderer.Pass(player, 5000, false).size(), 2u);
  EXPECT_EQ(renderer.Pass(player, 5000, true).size(), 1u);
}

TEST_F(ObjectDrawing, OverlayIndexesFollowDeletionAndUpdates) {
  const std::vector<uint8_t> p = Pattern(4, 16, 7), q = Pattern(2, 32, 8);
  EXPECT_EQ(player.AddMovieOverlay(1, 1, 4, 4, 16, p.data(), 10, 1.0f, TQelMovieOverlayType_Movie, false), 0);
  EXPECT_EQ(player.AddMovieOverlay(2, 2, 4, 4, 16, p.data(), 20, 1.0f, TQelMovieOverlayType_Movie, false), 1);
  // Deleting closes the gap, so later overlays move down by one. Indexes kept from before a
  // deletion are no longer valid.
  ASSERT_TRUE(player.DeleteMovieOverlay(0));
  EXPECT_EQ(player.GetMovieOverlaysCount(), 1);
  EXPECT_FALSE(player.DeleteMovieOverlay(1));
  EXPECT_FALSE(player.DeleteMovieOverlay(-1));
  std::vector<TCall> calls = renderer.Pass(player, 0, false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].left, 2) << "the second overlay is now index 0";
  // Bad indexes change nothing.
  for (int bad : {-1, 1, 7}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(player.UpdateMovieOverlay(bad, 0, 0, 6, 2, 32, q.data(), 1, 1.0f, true));
    EXPECT_FALSE(player.UpdateMovieOverlay(bad, 0, 0, 1, 1.0f));
  }
  calls = renderer.Pass(player, 0, false);
  ASSERT_EQ(calls.size(), 1u);
  // Alpha is 20 from the original call; a rejected update that had written anything would show 1.
  EXPECT_EQ(calls[0].alpha, 20);
  // The full form replaces the picture and the flags; the short one keeps them.
  ASSERT_TRUE(player.UpdateMovieOverlay(0, 30, 31, 6, 2, 32, q.data(), 40, 3.0f, true));
  ASSERT_TRUE(player.UpdateMovieOverlay(0, 50, 51, 60, 0.25f));
  calls = renderer.Pass(player, 0, false);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].left, 50);
  EXPECT_EQ(calls[0].top, 51);
  EXPECT_EQ(calls[0].alpha, 60);
  EXPECT_EQ(calls[0].scaling, 0.25f);
  EXPECT_TRUE(calls[0].bPremultiplied);
  EXPECT_EQ(calls[0].w, 6u);
  // 6 pixels take 24 bytes, rounded up to 64, although the source rows were 32 bytes long.
  EXPECT_EQ(calls[0].stride, 64u);
  EXPECT_EQ(calls[0].rows, SourceRows(q, 6, 2, 32));
  // Overlays survive closing the movie; clearing empties them.
  player.Close();
  EXPECT_EQ(player.GetMovieOverlaysCount(), 1);
  // With the movie closed there is no frame to show, yet the overlay is still drawn.
  EXPECT_EQ(renderer.Pass(player, 0, false).size(), 1u);
  // An overlay without pixels is an empty picture, drawn as such.
  EXPECT_EQ(player.AddMovieOverlay(3, 4, 5, 6, 20, nullptr, 255, 1.0f, TQelMovieOverlayType_Movie, false), 1);
  calls = renderer.Pass(player, 0, false);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].left, 3);
  EXPECT_EQ(calls[1].w * calls[1].h, 0u);
  player.ClearMovieOverlays();
  EXPECT_EQ(player.GetMovieOverlaysCount(), 0);
  EXPECT_TRUE(renderer.Pass(player, 0, false).empty());
}

// One call of CopyBitmap and the bitmap it should leave. A wanted width of 0 stands for the empty
// bitmap, and the remaining fields are then not checked.
struct TCopyCase {
  const char* name;
  int32_t w, h, srcStride;
  bool bPixels;
  uint32_t wantW, wantH, wantStride;
  uint32_t copied;  // bytes of each row that come from the source
};

TEST(MovieOverlayBitmap, RowsAreCopiedInOrderIntoAlignedRows) {
  // The stride is w * 4 rounded up to a multiple of 64: 40 gives 64 and 68 gives 128. The bytes
  // taken from each row are the smaller of the source stride and that stride, so rows of 100 bytes
  // give 64 and rows of 24 give 24.
  const TCopyCase cases[] = {
      {"10 px, tight rows", 10, 3, 40, true, 10, 3, 64, 40},
      {"16 px", 16, 2, 64, true, 16, 2, 64, 64},
      {"17 px", 17, 2, 68, true, 17, 2, 128, 68},
      {"source rows wider than ours", 10, 3, 100, true, 10, 3, 64, 64},
      {"source rows narrower than the picture", 10, 3, 24, true, 10, 3, 64, 24},
      {"zero width", 0, 5, 16, true, 0, 0, 0, 0},
      {"zero height", 5, 0, 20, true, 0, 0, 0, 0},
      {"negative width", -4, 5, 16, true, 0, 0, 0, 0},
      {"negative height", 4, -5, 16, true, 0, 0, 0, 0},
      {"no pixels", 8, 8, 32, false, 0, 0, 0, 0},
      {"source stride 0", 8, 8, 0, true, 0, 0, 0, 0},
  };
  for (const TCopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t rows = std::max(c.h, 0);
    // At least one byte is allocated, so src.data() is a real pointer even for sizes of zero or
    // less. Those cases then test the size and not a null pointer.
    std::vector<uint8_t> src(size_t(std::max(c.srcStride, 1)) * size_t(std::max(rows, 1)));
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 31 + 5);
    TQelMovieOverlay ov;
    ov.CopyBitmap(c.bPixels ? src.data() : nullptr, c.w, c.h, c.srcStride);
    // Rejected input still leaves a bitmap object, one of size 0x0, so code that reads the overlay
    // need not test for null.
    ASSERT_TRUE(ov.pBitmap);
    const TVeyAlignedBitmap32& b = *ov.pBitmap;
    EXPECT_EQ(b.ui32Width, c.wantW);
    EXPECT_EQ(b.ui32Height, c.wantH);
    if (c.wantW == 0) continue;
    EXPECT_EQ(b.ui32Stride, c.wantStride);
    for (uint32_t y = 0; y < b.ui32Height; ++y) {
      EXPECT_EQ(std::memcmp(b.pPixels + size_t(y) * b.ui32Stride, &src[size_t(y) * uint32_t(c.srcStride)], c.copied),
                0)
          << "row " << y;
      // What the source does not give is never left undefined.
      for (uint32_t i = c.copied; i < b.ui32Width * 4; ++i) ASSERT_EQ(b.pPixels[size_t(y) * b.ui32Stride + i], 0);
    }
  }
}

TEST(MovieOverlayBitmap, MovingHandsOverThePictureAndResetsTheSource) {
  const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  TQelMovieOverlay a;
  a.i32Left = 4;
  a.ui8Alpha = 9;
  a.OverlayType = TQelMovieOverlayType_Window;
  a.bPremultiplied = true;
  a.fScalingFactor = 2;
  a.CopyBitmap(px, 2, 1, 8);
  // Taken before the move, because the move leaves a.pBitmap null. Equal addresses afterwards show
  // that the pixels were handed over and not copied.
  const TVeyAlignedBitmap32* picture = a.pBitmap.get();
  TQelMovieOverlay b(std::move(a));
  EXPECT_EQ(b.pBitmap.get(), picture);
  EXPECT_EQ(b.i32Left, 4);
  EXPECT_EQ(b.ui8Alpha, 9);
  EXPECT_EQ(b.OverlayType, TQelMovieOverlayType_Window);
  EXPECT_TRUE(b.bPremultiplied);
  // Reading a after the move is intended: its move constructor puts the fields back to the values
  // of a new overlay, such as alpha 255 and scaling 1.
  EXPECT_EQ(a.pBitmap, nullptr);
  EXPECT_EQ(a.i32Left, 0);
  EXPECT_EQ(a.ui8Alpha, 255);
  EXPECT_EQ(a.OverlayType, TQelMovieOverlayType_Movie);
  EXPECT_FALSE(a.bPremultiplied);
  EXPECT_EQ(a.fScalingFactor, 1.0f);
}

// ---- objects that outlive their movie

TEST_F(ObjectDrawing, ObjectsWithoutTheirFramesAreSkipped) {
  // The depths 0, 1 and 2 fix the drawing order as late, animation, early. The ranges begin at
  // frames 40, 20 and 0, so the record chosen decides which of them can appear.
  const uint32_t late = Insert(ImageObject(bmps[0], 40, 10, 0, 0, 0));
  TQelMovieObject anim = ImageObject(bmps[1], 20, 0, 0, 0, 1);
  const TPicture f = RampPicture(3, 3, 1, false);
  const std::vector<uint8_t> stream = AnimationStream({f}, 12, {100});
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("a.bin"), stream.data(), stream.size()));
  anim.Image.ui32FramesNumber = 1;
  CopyPath(anim.wcContextDependantFileName, dir.FileW("a.bin"));
  const uint32_t animated = Insert(anim);
  const uint32_t early = Insert(ImageObject(bmps[2], 0, 0, 0, 0, 2));
  // The 0 in the middle is the animation, drawn in the pixels form.
  EXPECT_EQ(Ids(renderer.Pass(player, 45, false)), (std::vector<uint32_t>{late, 0, early}));

  // Closed: the objects stay, but no record shows a frame.
  player.Close();
  EXPECT_EQ(player.GetMovieObjectsCount(TQelMovieObjectType_Image), 3);
  for (uint32_t r : {0u, 25u, 45u}) EXPECT_TRUE(renderer.Pass(player, r, false).empty()) << r;

  // A shorter movie (30 frames): the late object lies beyond it.
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("intra.mp4").c_str()));
  // The last record is now 29, so the object that starts at 40 can no longer appear.
  ASSERT_EQ(player.GetVideoFramesNumber(), 30u);
  struct TRow {
    uint32_t record;
    std::vector<uint32_t> ids;  // 0: the animation's frame
  };
  // Record 30 is the first one past the movie. The largest 32-bit value checks that a record far
  // outside the range does not wrap round to a valid frame.
  for (const TRow& row : {TRow{5, {early}}, TRow{25, {0, early}}, TRow{29, {0, early}}, TRow{30, {}}, TRow{45, {}},
                          TRow{0xFFFFFFFFu, {}}}) {
    const std::vector<TCall> calls = renderer.Pass(player, row.record, false);
    EXPECT_EQ(Ids(calls), row.ids) << "record " << row.record;
    // The animation has a lower depth than the early object, so when it is drawn it is the first
    // call.
    if (!calls.empty() && !calls[0].bObjectForm) {
      EXPECT_EQ(calls[0].w, 3u) << "the animation of object " << animated;
    }
  }

  // A movie without video: only overlays are drawn.
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("audio_only.mp4").c_str()));
  const uint8_t px[16] = {};
  player.AddMovieOverlay(0, 0, 2, 2, 8, px, 255, 1.0f, TQelMovieOverlayType_Movie, false);
  for (uint32_t r : {0u, 5u, 45u}) {
    const std::vector<TCall> calls = renderer.Pass(player, r, false);
    ASSERT_EQ(calls.size(), 1u) << r;
    EXPECT_FALSE(calls[0].bObjectForm);
  }
}

// ---- pixels on OpenGL

// Frame n of a fixture as ffmpeg decodes it, in the engine's plane order (Y, V, U).
std::vector<uint8_t> DecodedFrame(const std::string& name, uint32_t n, uint32_t w, uint32_t h) {
  return rendertest::FixtureFrame(name, w, h, n);
}

// The picture is borrowed and must outlive the call of FfmpegOverlay; x and y are the position of
// its top left corner and may be negative.
struct TLayer {
  const TPicture* picture;
  int32_t x, y;
};

// ffmpeg's overlay filter (straight alpha, in RGB) of the layers, in order, over a BGRA base picture.
std::vector<uint8_t> FfmpegOverlay(const std::vector<uint8_t>& base, uint32_t w, uint32_t h,
                                   const std::vector<TLayer>& layers) {
  // Writes the base and the layers as raw files, builds one filter graph over them and reads a
  // single frame back. Any failure gives an empty vector, which callers must check before
  // comparing.
  qeltest::TempDir tmp;
  if (!qeltest::WriteWholeFile(tmp.File("base.raw"), base.data(), base.size())) return {};
  std::string inputs = "-f rawvideo -pix_fmt bgra -s " + std::to_string(w) + "x" + std::to_string(h) + " -i '" +
                       tmp.File("base.raw") + "'";
  // The graph is a chain: layer i, which is input i + 1, goes over [bi] and gives [bi+1]. With two
  // layers the result is [b2], and with none the base itself, [b0], is mapped.
  std::string graph = "[0:v]format=bgra[b0]";
  for (size_t i = 0; i < layers.size(); ++i) {
    const TPicture& p = *layers[i].picture;
    const std::string raw = tmp.File("layer" + std::to_string(i) + ".raw");
    if (!qeltest::WriteWholeFile(raw, p.px.data(), p.px.size())) return {};
    inputs += " -f rawvideo -pix_fmt bgra -s " + std::to_string(p.w) + "x" + std::to_string(p.h) + " -i '" + raw + "'";
    const std::string n = std::to_string(i), next = std::to_string(i + 1);
    // format=rgb makes the filter blend at full colour resolution. Its default is a YUV format
    // with reduced chroma, which would shift colours along the edges.
    graph += ";[" + next + ":v]format=bgra[o" + n + "];[b" + n + "][o" + n + "]overlay=x=" +
             std::to_string(layers[i].x) + ":y=" + std::to_string(layers[i].y) + ":format=rgb[b" + next + "]";
  }
  const std::string out = tmp.File("out.raw");
  const std::string cmd = "ffmpeg -v error -y " + inputs + " -filter_complex '" + graph + "' -map '[b" +
                          std::to_string(layers.size()) + "]' -frames:v 1 -f rawvideo -pix_fmt bgra '" + out + "'";
  if (qeltest::RunCommand(cmd) != 0) return {};
  std::vector<uint8_t> px = qeltest::ReadWholeFile(out);
  // A run that wrote less or more than one whole frame counts as a failure.
  return px.size() == size_t(w) * h * 4 ? px : std::vector<uint8_t>{};
}

// The player's current frame through its renderer: the prepared frame, top row first.
rendertest::TPixels Grab(TQelPlayerBase& p) {
  rendertest::TPixels g{std::vector<uint8_t>(size_t(kW) * kH * 4, 0), kW, kH};
  p.GetCurrentFrameAsRGB32Bitmap(g.px.data(), kH, kW * 4, true);
  return g;
}

rendertest::TPixels GrabFrame(TQelPlayerBase& p, uint32_t frame) {
  EXPECT_TRUE(p.Seek(UINT64_MAX, frame));
  return Grab(p);
}

// Colour bytes (B, G, R) equal; alpha is not compared.
bool SameColours(const rendertest::TPixels& a, const rendertest::TPixels& b) {
  if (a.px.size() != b.px.size()) return false;
  for (size_t i = 0; i < a.px.size(); i += 4)
    if (std::memcmp(&a.px[i], &b.px[i], 3) != 0) return false;
  return true;
}

// Runs each test with a hidden and a shown window, since the parameter goes to MakeWindow. The
// player draws through the OpenGL renderer into that window, and the results are read back from
// the player or the window.
class OpenGLObjects : public testing::TestWithParam<bool> {  // the window is shown
 protected:
  void SetUp() override {
    hWnd = rendertest::MakeWindow(kW, kH, GetParam());
    ASSERT_NE(hWnd, nullptr);
    ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
    player.SetRenderer(TVideoRenderer_OpenGL);
    player.SetOutputWindow(hWnd, 0, 0, kW, kH);
    // Sizes are 40x30, 36x28 and 24x20, big enough to overlap and to be cut off at the edges in
    // the cases below.
    const TPicture made[] = {RampPicture(40, 30, 10, false), RampPicture(36, 28, 90, true),
                             RampPicture(24, 20, 170, false)};
    for (size_t i = 0; i < std::size(made); ++i) {
      pictures.push_back(made[i]);
      const std::string name = "gl" + std::to_string(i) + ".bmp";
      ASSERT_TRUE(SaveBmp(pictures.back(), dir.File(name)));
      bmps.push_back(dir.FileW(name));
    }
  }
  void TearDown() override {
    // The player is closed while the window still exists, because its renderer draws into it.
    // gtest runs TearDown after a failed SetUp too, hence the test for a null window.
    player.Close();
    if (hWnd) DestroyWindow(hWnd);
  }
  uint32_t Insert(TQelMovieObject o) {
    EXPECT_TRUE(player.InsertImage(&o));
    return o.ui32ObjectId;
  }

  HWND hWnd = nullptr;
  qeltest::TempDir dir;
  std::vector<TPicture> pictures;
  std::vector<std::u16string> bmps;
  TQelPlayerBase player;
};

// Places one of the fixture's pictures. The index serves both pictures and bmps, which are filled
// in step, so the player and ffmpeg get the same image.
struct TPlaced {
  size_t picture;
  int32_t left, top;
  uint32_t depth;
};

struct TPixelCase {
  const char* name;
  uint32_t frame;
  std::vector<TPlaced> objects;  // in list order
};

TEST_P(OpenGLObjects, FrameWithObjectsEqualsFfmpegsOverlayOfTheDecodedFrame) {
  // At 300, 225 the 36x28 picture shows 20 columns and 15 rows; at -15, -10 the 40x30 one shows 25
  // columns and 20 rows. In the last case the depths 2, 1, 2 give the drawing order picture 2, 0,
  // 1.
  const TPixelCase cases[] = {
      {"inside", 3, {{0, 50, 40, 0}}},
      {"negative position", 10, {{0, -15, -10, 0}}},
      {"clipped at the right and bottom", 20, {{1, 300, 225, 0}}},
      {"overlapping, the deeper one listed first", 31, {{0, 100, 100, 2}, {2, 110, 105, 1}, {1, 120, 90, 2}}},
  };
  for (const TPixelCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> ids;
    for (const TPlaced& o : c.objects)
      ids.push_back(Insert(ImageObject(bmps[o.picture], c.frame, 1, o.left, o.top, o.depth)));
    // ffmpeg layers the pictures in drawing order: by depth, equal depths in list order.
    std::vector<TPlaced> order = c.objects;
    // The sort has to be stable: std::sort may swap equal depths, and where those pictures overlap
    // the order decides the colour.
    std::stable_sort(order.begin(), order.end(), [](const TPlaced& a, const TPlaced& b) { return a.depth < b.depth; });
    std::vector<TLayer> layers;
    for (const TPlaced& o : order) layers.push_back({&pictures[o.picture], o.left, o.top});
    const std::vector<uint8_t> frame = DecodedFrame("basic.mp4", c.frame, kW, kH);
    ASSERT_FALSE(frame.empty());
    // The base is the decoded frame after conversion to BGRA, so ffmpeg only does the blending and
    // its own YUV conversion does not enter the reference.
    const std::vector<uint8_t> ref = FfmpegOverlay(rendertest::Converted(frame, kW, kH), kW, kH, layers);
    ASSERT_FALSE(ref.empty());

    const rendertest::TPixels got = GrabFrame(player, c.frame);
    const rendertest::TDiff d = rendertest::Compare(got, 0, 0, kW, kH, ref, kW, 1, rendertest::Identity());
    EXPECT_EQ(d.over, 0u) << "max " << d.max;
    // The window shows the same picture.
    const rendertest::TDiff wd =
        rendertest::Compare(rendertest::ReadWindow(hWnd), 0, 0, kW, kH, ref, kW, 1, rendertest::Identity());
    EXPECT_EQ(wd.over, 0u) << "window max " << wd.max;
    for (uint32_t id : ids) ASSERT_TRUE(player.RemoveMovieObjectById(id));
  }
}

TEST_P(OpenGLObjects, FramesWithoutDrawnObjectsShowThePlainPicture) {
  // Taken before the object is inserted, so these are the frames without it.
  const rendertest::TPixels plain9 = GrabFrame(player, 9), plain12 = GrabFrame(player, 12),
                            plain15 = GrabFrame(player, 15);
  // Covers frames 10 to 14, so 9 and 15 are its direct neighbours and 12 lies inside.
  const uint32_t id = Insert(ImageObject(bmps[0], 10, 5, 30, 30, 0));
  EXPECT_TRUE(SameColours(GrabFrame(player, 9), plain9)) << "before its first frame";
  EXPECT_TRUE(SameColours(GrabFrame(player, 15), plain15)) << "after its last frame";
  // Has to stay the last seek of the test: the Grab calls below work on the current frame and are
  // compared with plain12.
  EXPECT_FALSE(SameColours(GrabFrame(player, 12), plain12)) << "in range";
  player.EnableMovieObjectsForPlayback(false);
  EXPECT_TRUE(SameColours(Grab(player), plain12)) << "disabled";
  player.EnableMovieObjectsForPlayback(true);
  EXPECT_FALSE(SameColours(Grab(player), plain12)) << "enabled again";
  ASSERT_TRUE(player.RemoveMovieObjectById(id));
  EXPECT_TRUE(SameColours(Grab(player), plain12)) << "removed";
}

TEST_P(OpenGLObjects, OverlaysAndAnimatedFramesAreNotDrawnButReported) {
  const rendertest::TPixels plain = GrabFrame(player, 4);
  std::vector<uint8_t> red(size_t(16) * 16 * 4);
  // Bytes 2 and 3 of a BGRA pixel are red and alpha. Opaque red would change the picture clearly
  // if an overlay were drawn after all.
  for (size_t i = 0; i < red.size(); i += 4) red[i + 2] = red[i + 3] = 255;
  player.AddMovieOverlay(10, 10, 16, 16, 64, red.data(), 255, 1.0f, TQelMovieOverlayType_Movie, false);
  player.AddMovieOverlay(50, 10, 16, 16, 64, red.data(), 255, 1.0f, TQelMovieOverlayType_Window, false);
  std::u16string text;
  // The hook writes to the local variable text by reference, so it has to be removed before this
  // test returns.
  SetMessageBoxHook([&text](const std::u16string& t, const std::u16string&, UINT) { text = t; });
  uint64_t before = GetMessageBoxCount();
  EXPECT_TRUE(SameColours(Grab(player), plain));
  EXPECT_EQ(GetMessageBoxCount() - before, 1u) << "the movie-pass overlay, once per prepared frame";
  EXPECT_EQ(text, u"DrawBitmapWithAlpha is not implemented.");
  // Without this the overlay would add its own message to the count taken for the animation.
  player.ClearMovieOverlays();

  const TPicture f = RampPicture(8, 8, 3, false);
  const std::vector<uint8_t> stream = AnimationStream({f, f}, 32, {100, 100});
  ASSERT_TRUE(qeltest::WriteWholeFile(dir.File("anim.bin"), stream.data(), stream.size()));
  TQelMovieObject anim = ImageObject(bmps[0], 0, 0, 20, 20, 0);
  anim.Image.ui32FramesNumber = 2;
  CopyPath(anim.wcContextDependantFileName, dir.FileW("anim.bin"));
  Insert(anim);
  before = GetMessageBoxCount();
  // The animation's frame goes through the pixels form of DrawBitmapWithAlpha, the same one the
  // overlays use, so it ends in one message and an unchanged picture.
  EXPECT_TRUE(SameColours(Grab(player), plain));
  EXPECT_EQ(GetMessageBoxCount() - before, 1u);
  SetMessageBoxHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Windows, OpenGLObjects, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Shown" : "Hidden"; });

// A flat frame through the OpenGL renderer whose hook is the player's: the blend out = src x a + dst x
// (1 - a) with the bitmap's own alpha; the object's opacity is not used.
TEST(OpenGLObjectsOnAFlatFrame, BlendWithTheBitmapsAlphaWithinOneLevel) {
  TQelPlayerBase player;
  ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
  qeltest::TempDir dir;
  const TPicture pic = RampPicture(64, 20, 33, false);
  ASSERT_TRUE(SaveBmp(pic, dir.File("flat.bmp")));
  TQelMovieObject o = ImageObject(dir.FileW("flat.bmp"), 0, 0, 20, 10, 0);
  o.Image.ui32FadeInFrames = 3;  // opacity 63 at frame 0
  ASSERT_TRUE(player.InsertImage(&o));
  // The hook needs the renderer, which exists only once CreateVideoRenderer has returned, so the
  // pointer starts as null and is filled in afterwards. A call in between would do nothing, as the
  // player accepts a null renderer.
  struct TCtx {
    TQelPlayerBase* player;
    TVideoRenderer* renderer;
  } ctx{&player, nullptr};
  // Captures nothing, so that it can be passed as a plain function pointer; what it needs comes
  // through the context.
  auto hook = [](uint32_t r, void* c, bool bWindowPass) {
    auto* x = static_cast<TCtx*>(c);
    return x->player->RendererDrawObjectsCallback(r, x->renderer, bWindowPass);
  };
  HWND hWnd = rendertest::MakeWindow(kW, kH, false);
  std::unique_ptr<TVideoRenderer> r(
      CreateVideoRenderer(TVideoRenderer_OpenGL, hWnd, 0, 0, kW, kH, kW, kH, kW, kH, hook, &ctx));
  ctx.renderer = r.get();
  ASSERT_TRUE(r->IsInitialized());
  // One full plane for Y and two quarter planes for the chroma. At 128 the chroma is neutral, so
  // the frame has no colour.
  std::vector<uint8_t> grey(size_t(kW) * kH * 3 / 2, 128);
  // With limited-range video, luma 126 becomes (126 - 16) * 255 / 219, about 128, which is the
  // grey checked below.
  std::fill(grey.begin(), grey.begin() + size_t(kW) * kH, 126);
  r->PrepareFrame(0, grey.data());
  rendertest::TPixels got{std::vector<uint8_t>(size_t(kW) * kH * 4), kW, kH};
  r->GetPreparedFrame(got.px.data(), kH, kW * 4, false);
  // The corner lies outside the picture, which begins at 20, 10. The measured background is used
  // in the blend, so a rounding error of the conversion is not counted against it.
  const uint8_t* bg = got.At(0, 0);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(bg[ch], 128, 1);
  int worst = 0;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const bool inside = x >= 20 && x < 20 + pic.w && y >= 10 && y < 10 + pic.h;
      for (int ch = 0; ch < 3; ++ch) {
        double want = bg[ch];
        if (inside) {
          const uint8_t* s = pic.At(x - 20, y - 10);
          const double a = s[3] / 255.0;
          want = s[ch] * a + bg[ch] * (1 - a);
        }
        // A difference of up to 1.5 counts as one level and 1.6 as two. The extra half allows for
        // want being a fraction while the stored byte is a whole number.
        worst = std::max(worst, int(std::ceil(std::abs(got.At(x, y)[ch] - want) - 0.5)));
      }
    }
  EXPECT_LE(worst, 1);
  // The renderer goes first because it was made for this window; destroying the window before it
  // would take away its target.
  r.reset();
  DestroyWindow(hWnd);
}

// GDI and DrawDib draw no image objects; overlays reach the base operation's message box.
TEST(OtherRenderers, DrawNoObjects) {
  struct TKind {
    const char* name;
    TVideoRenderers kind;
  };
  qeltest::TempDir dir;
  ASSERT_TRUE(SaveBmp(RampPicture(40, 30, 7, false), dir.File("o.bmp")));
  // Player and window are made anew for each renderer, so nothing carries over from the first to
  // the second.
  for (const TKind& k : {TKind{"GDI", TVideoRenderer_GDI}, TKind{"DrawDib", TVideoRenderer_DrawDib}}) {
    SCOPED_TRACE(k.name);
    TQelPlayerBase player;
    ASSERT_TRUE(player.Open(qeltest::FixturePathW("basic.mp4").c_str()));
    HWND hWnd = rendertest::MakeWindow(kW, kH, false);
    player.SetRenderer(k.kind);
    player.SetOutputWindow(hWnd, 0, 0, kW, kH);
    // Draws the frame before anything is inserted, which gives the picture to compare with.
    player.Refresh();
    const rendertest::TPixels plain = rendertest::ReadWindow(hWnd);
    TQelMovieObject o = ImageObject(dir.FileW("o.bmp"), 0, 0, 10, 10, 0);
    ASSERT_TRUE(player.InsertImage(&o));
    const uint8_t px[16 * 4] = {};
    player.AddMovieOverlay(0, 0, 4, 4, 16, px, 255, 1.0f, TQelMovieOverlayType_Movie, false);
    // The counter keeps running through the whole test program, so only the difference says
    // anything.
    const uint64_t before = GetMessageBoxCount();
    player.Refresh();
    // The image and the overlay are both in range, but one message is expected: it belongs to the
    // overlay, and the image passes without any.
    EXPECT_EQ(GetMessageBoxCount() - before, 1u);
    EXPECT_TRUE(SameColours(rendertest::ReadWindow(hWnd), plain));
    player.Close();
    DestroyWindow(hWnd);
  }
}

}  // namespace
