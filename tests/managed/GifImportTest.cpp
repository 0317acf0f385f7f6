// The GIF import against the tools: frame counts and delays against ffprobe's packets, pixels at
// identity against ffmpeg's decoding to BGRA, turns and mirrors against OpenCV's of that; every stream
// it hands out must pass the engine's check of animated images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "editing/objects/MovieObjectsCache.h"
#include "managed/objects/GifImport.h"
#include "platform/dotnet/DotNetStreams.h"
#include "tests/platform/wpf/WpfTestUtil.h"
#include "tests/support/Fixtures.h"

namespace {

using namespace System::IO;
using System::Windows::Media::Color;
using wpftest::GifFrameSpec;
using wpftest::ThrownKind;
namespace objects = QelPlayerCore::objects;

// ---- the import and what it hands out

struct TAnim {
  // Import fills these from the stream's header, four little-endian 32-bit words: frame count at
  // byte 0, width at 4, height at 8, stride at 12.
  uint32_t frames = 0;
  int32_t w = 0, h = 0, stride = 0;
  // The whole stream as handed out: 16 header bytes, then frames * h * stride bytes of pixels,
  // then four bytes of delay per frame.
  std::vector<uint8_t> bytes;
  // Milliseconds, read from the table behind the last frame's pixels.
  std::vector<uint32_t> delays;
  cv::Mat Frame(uint32_t k) const {
    // A view, not a copy: the Mat points into bytes, so it must not outlive this object or be
    // written through. With 8x6 frames and a stride of 32, frame 2 starts at 16 + 2 * 6 * 32 =
    // 400.
    return cv::Mat(h, w, CV_8UC4, const_cast<uint8_t*>(bytes.data()) + 16 + size_t(k) * size_t(h) * size_t(stride),
                   size_t(stride));
  }
};

// Reads little-endian whatever the host's byte order. There is no bounds check, so callers make
// sure that at + 3 lies inside b.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The engine's length rule as it has always been computed (32 bits), and the engine's own check.
::testing::AssertionResult EngineAccepts(const std::vector<uint8_t>& s) {
  // Must come before the header reads below, which reach up to byte 15.
  if (s.size() <= 16) return ::testing::AssertionFailure() << "only " << s.size() << " bytes";
  const uint32_t f = U32(s, 0), h = U32(s, 8), stride = U32(s, 12);
  // Unsigned arithmetic wraps modulo 2^32 here, on purpose. One 1x1 frame gives 1 * (1 * 4 + 4) +
  // 16 = 24; one frame of 32768 rows of 131072 bytes gives 0 + 4 + 16 = 20, which a real stream of
  // that size cannot match.
  const uint32_t wrapped = f * (h * stride + 4) + 16;
  if (s.size() != wrapped || s.size() > 0xFFFFFFFFull)
    return ::testing::AssertionFailure() << s.size() << " bytes, the 32-bit rule gives " << wrapped;
  TMovieObjectsCacheElement e;
  e.ui32ElementType = 1;
  e.Data = s;
  // The length is compared again after the call, so a check that says yes but changes the buffer's
  // size counts as a refusal too.
  if (!e.AnimatedImageCheckConstraints() || e.Data.size() != s.size())
    return ::testing::AssertionFailure() << "the engine refuses the stream";
  return ::testing::AssertionSuccess();
}

// An aggregate, so tests name just the fields they change; designated initialisers must keep the
// order declared here. The size has no usable default: 0 is one of the refused values.
struct TArgs {
  int32_t w = 0, h = 0;
  double opacity = 1, rotation = 0;
  bool flipH = false, flipV = false;
};

// Runs the import and takes its stream apart again. Failures are recorded with EXPECT because
// ASSERT cannot be used in a function that returns a value; a stream that cannot be parsed comes
// back as an empty TAnim, so callers see 0 frames.
TAnim Import(const std::vector<uint8_t>& gif, const TArgs& a) {
  auto source = std::make_shared<MemoryStream>(gif);
  std::shared_ptr<Stream> out;
  uint32_t frames = 0;
  const bool ok = objects::CreateFinalImageFromGifStream(source, a.w, a.h, a.opacity, a.rotation, a.flipH, a.flipV, out,
                                                         frames, nullptr);
  EXPECT_TRUE(ok);
  auto* m = dynamic_cast<MemoryStream*>(out.get());
  EXPECT_NE(m, nullptr);
  if (!ok || !m) return {};
  // The stream is left at its end, not rewound. ToArray below gives the whole content regardless
  // of the position.
  EXPECT_EQ(m->Position(), m->Length());
  TAnim r;
  r.bytes = m->ToArray();
  EXPECT_TRUE(EngineAccepts(r.bytes));
  // EngineAccepts has already recorded the failure of a short stream; this return keeps U32 from
  // reading past its end.
  if (r.bytes.size() < 16) return {};
  r.frames = U32(r.bytes, 0), r.w = int32_t(U32(r.bytes, 4)), r.h = int32_t(U32(r.bytes, 8));
  r.stride = int32_t(U32(r.bytes, 12));
  // The count comes out twice, by reference and in the header, and both must agree.
  EXPECT_EQ(frames, r.frames);
  EXPECT_EQ(r.stride, r.w * 4);
  // Where the delay table starts, computed in size_t so that it does not wrap. Seven 8x6 frames
  // give 16 + 7 * 6 * 32 = 1360, followed by 28 bytes of delays.
  const size_t times = 16 + size_t(r.frames) * size_t(r.h) * size_t(r.stride);
  if (r.bytes.size() != times + size_t(r.frames) * 4) return {};
  for (uint32_t k = 0; k < r.frames; ++k) r.delays.push_back(U32(r.bytes, times + size_t(k) * 4));
  return r;
}

// ---- the GIFs

std::pair<int, int> ScreenOf(const std::vector<uint8_t>& gif) {
  // A GIF has its logical screen size right after the six signature bytes, as two little-endian
  // 16-bit numbers. The vector must hold at least ten bytes.
  return {gif[6] | gif[7] << 8, gif[8] | gif[9] << 8};
}

bool HaveTool(const char* tool) { return qeltest::RunCommand(std::string("command -v ") + tool + " >/dev/null") == 0; }

// Row by row from the top, the order in which GifFrameSpec's indexes are given here. f gets
// coordinates inside the frame, not on the screen.
std::vector<uint8_t> Indexes(int w, int h, const std::function<uint8_t(int, int)>& f) {
  std::vector<uint8_t> v;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v.push_back(f(x, y));
  return v;
}

// One frame with a control block.
GifFrameSpec Frame(int left, int top, int w, int h, uint16_t delay, uint8_t disposal, int transparentIndex,
                   const std::function<uint8_t(int, int)>& index) {
  // The delay is in hundredths of a second, the format's own unit, so 5 becomes 50 ms. A
  // transparentIndex of -1 matches no colour index and leaves the frame opaque.
  GifFrameSpec f;
  f.left = left, f.top = top, f.width = w, f.height = h;
  f.control = true, f.delay = delay, f.disposal = disposal, f.transparentIndex = transparentIndex;
  f.indexes = Indexes(w, h, index);
  return f;
}

// Every disposal, interlacing, a local table and a frame over nothing, with a control block on every
// frame so that the tools' delays compare.
std::vector<uint8_t> HandmadeGif() {
  // Four entries, which is why the index functions of the frames without a local table stay within
  // 0 to 3.
  const std::vector<Color> global = {Color::FromRgb(0, 0, 0), Color::FromRgb(250, 20, 20), Color::FromRgb(20, 240, 30),
                                     Color::FromRgb(10, 30, 230)};
  std::vector<GifFrameSpec> f;
  // Opaque and as large as the screen, so the partial frames that follow have something under
  // them. Disposal 1 leaves it standing.
  f.push_back(Frame(0, 0, 8, 6, 5, 1, -1, [](int x, int y) { return uint8_t((x + y) % 4); }));
  // Disposal 3 puts back what was there before this frame, so the next one must be drawn over the
  // first frame again, not over this one.
  f.push_back(Frame(2, 1, 4, 3, 3, 3, 0, [](int x, int y) { return uint8_t((x + 2 * y) % 4); }));
  // Ends exactly at the screen's lower right corner: 3 + 5 = 8 and 2 + 4 = 6.
  f.push_back(Frame(3, 2, 5, 4, 9, 0, 1, [](int x, int y) { return uint8_t((3 * x + y) % 4); }));
  // Covers the screen and goes with disposal 2: the next frame is drawn over nothing.
  f.push_back(Frame(0, 0, 8, 6, 6, 2, 2, [](int x, int y) { return uint8_t((x ^ y) % 4); }));
  // 1 + x + y runs from 1 to 3 over the 2x2 pixels, so it needs no modulo.
  f.push_back(Frame(1, 1, 2, 2, 2, 1, -1, [](int x, int y) { return uint8_t(1 + x + y); }));
  // Local tables last: giflib's writer loses one that a frame without a table follows.
  f.push_back(Frame(0, 0, 5, 4, 4, 2, 3, [](int x, int y) { return uint8_t((x + 2 * y) % 4); }));
  // Interlaced storage changes the row order: the four rows of this frame are stored as 0, 2, 1,
  // 3, and a reader that ignores the flag swaps the middle two.
  f.back().interlace = true;
  f.back().localColors = {Color::FromRgb(200, 200, 0), Color::FromRgb(0, 200, 200), Color::FromRgb(200, 0, 200),
                          Color::FromRgb(90, 90, 90)};
  // Modulo 2 because the local table below has two entries. Index 0 is transparent, so the pixels
  // where x + y is even show what lies beneath.
  f.push_back(Frame(3, 2, 5, 3, 3, 1, 0, [](int x, int y) { return uint8_t((x + y) % 2); }));
  f.back().localColors = {Color::FromRgb(5, 5, 5), Color::FromRgb(255, 128, 0)};
  return wpftest::WriteGif(8, 6, global, f);
}

// One copy of the input yields the palette, the other is mapped to it. The text ends in the bare
// filter name so that a source can append options to paletteuse, as in "=alpha_threshold=128"; the
// shell's closing quote is also left to the source.
const char* const kPalette = "split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse";

struct TGifSource {
  const char* name;
  const char* tool;  // what makes it; the case is skipped without it
  // Writes the GIF to path and returns whether that worked. other gives the path of another source
  // by name, making it first if need be, so that one GIF can be derived from another.
  std::function<bool(const std::string& path, const std::function<std::string(const char*)>& other)> make;
};

// A local static, so the list is complete at the first call, whenever that comes. The names serve
// as file names and as parts of test names: keep them unique and to letters, digits and
// underscores.
const std::vector<TGifSource>& Sources() {
  static const std::vector<TGifSource> sources = {
      // Partial frames over the previous ones, unchanged pixels transparent (disposal 1).
      {"FfmpegTransdiff", "ffmpeg",
       [](const std::string& path, const auto&) {
         // Ten frames a second for one second: ten frames of 100 ms.
         return wpftest::FfmpegMake(path, "testsrc=size=64x48:rate=10:duration=1",
                                    std::string("-vf \"") + kPalette + "\" -gifflags +transdiff+offsetting");
       }},
      // A box moving over transparency: partial frames from the first on, disposal 2.
      {"FfmpegAlphaDisposal2", "ffmpeg",
       [](const std::string& path, const auto&) {
         // The box moves 40 pixels a second, 4 per frame, from x = 0 to 36, so with its 16 pixels
         // it stays inside the 64. The threshold decides which alpha becomes transparent, as a GIF
         // pixel is either opaque or not there.
         return wpftest::FfmpegMake(path,
                                    "color=c=black@0.0:s=64x48:r=10:d=1,format=rgba[bg];"
                                    "color=c=red:s=16x16:r=10:d=1,format=rgba[box];[bg][box]overlay=x=t*40:y=10:format=rgb",
                                    std::string("-vf \"") + kPalette + "=alpha_threshold=128\"");
       }},
      // Odd sizes at 100 frames a second: delays of 10 ms, which ffprobe keeps only with -min_delay 1.
      {"FfmpegOddSizeFast", "ffmpeg",
       [](const std::string& path, const auto&) {
         // 0.12 s make 12 frames. The box steps 2 right and 1 down and ends at (22, 11), which
         // with its 9x7 pixels still fits into 37x23.
         return wpftest::FfmpegMake(path,
                                    "color=c=black@0.0:s=37x23:r=100:d=0.12,format=rgba[bg];"
                                    "testsrc=s=9x7:r=100:d=0.12,format=rgba[box];"
                                    "[bg][box]overlay=x=t*200:y=t*100:format=rgb",
                                    std::string("-vf \"") + kPalette + "=alpha_threshold=128\" -gifflags +transdiff");
       }},
      {"GiflibAllDisposals", "ffmpeg",
       [](const std::string& path, const auto&) {
         // Written in process, without running a tool; ffmpeg is named because the comparisons
         // decode with it.
         const std::vector<uint8_t> gif = HandmadeGif();
         return !gif.empty() && qeltest::WriteWholeFile(path, gif.data(), gif.size());
       }},
      {"GifsiclePreviousInterlaced", "gifsicle",
       [](const std::string& path, const auto& other) {
         return qeltest::RunCommand("gifsicle --disposal=previous --interlace --delay=7 '" + other("FfmpegAlphaDisposal2") +
                                    "' -o '" + path + "'") == 0;
       }},
      {"GifsicleOptimized", "gifsicle",
       [](const std::string& path, const auto& other) {
         // Requantised first: gifsicle unoptimises only GIFs of one colour table.
         return qeltest::RunCommand("gifsicle --colors=255 '" + other("FfmpegTransdiff") +
                                    "' 2>/dev/null | gifsicle -O3 --unoptimize --delay=3 -o '" + path + "'") == 0;
       }},
      {"GifsicleBackgroundNoDelay", "gifsicle",
       [](const std::string& path, const auto& other) {
         // Delay 0 is the value for which a reader puts in its own. The import gives 100 ms, and
         // the comparison with ffprobe holds it to that.
         return qeltest::RunCommand("gifsicle --disposal=background --delay=0 '" + other("FfmpegTransdiff") + "' -o '" +
                                    path + "'") == 0;
       }},
  };
  return sources;
}

// Made once per run; "" when its tool is missing or it could not be made.
std::string GifPath(const std::string& name) {
  // Static, so that the folder and the files in it last as long as the paths remembered below.
  static qeltest::TempDir dir;
  static std::map<std::string, std::string> made;
  // A remembered "" counts as well, so a source that failed is not tried again for each test that
  // wants it.
  if (auto it = made.find(name); it != made.end()) return it->second;
  std::string path;
  for (const TGifSource& s : Sources()) {
    // ffmpeg is asked for even when gifsicle is the maker, because the gifsicle sources start from
    // GIFs that ffmpeg makes.
    if (name != s.name || !HaveTool(s.tool) || !HaveTool("ffmpeg")) continue;
    const std::string p = dir.File(name + ".gif");
    // other comes back into this function and may add to made. The recursion is one level deep,
    // since the sources asked for this way ask for no others. path stays empty when make fails, so
    // a half-written file is not handed out.
    if (s.make(p, [](const char* other) { return GifPath(other); })) path = p;
  }
  return made[name] = path;
}

// ffprobe's packet durations in ms.
std::vector<uint32_t> FfprobeDelays(const std::string& path) {
  std::string out;
  if (qeltest::RunCommand("ffprobe -v error -min_delay 1 -select_streams v:0 -show_entries packet=duration_time -of "
                          "csv=p=0 '" + path + "'",
                          &out) != 0)
    return {};
  std::vector<uint32_t> ms;
  for (const char* p = out.c_str(); *p;) {
    char* end = nullptr;
    const double s = std::strtod(p, &end);
    // strtod leaves end at p when it finds no number. Without this stop, a text such as "N/A"
    // would keep the loop in place for ever.
    if (end == p) break;
    // Rounded, because a product just under a whole number would lose a millisecond in a plain
    // cast.
    ms.push_back(uint32_t(std::lround(s * 1000)));
    p = end;
    while (*p == '\n' || *p == '\r' || *p == ',') ++p;
  }
  return ms;
}

// Empty means that there is no GIF to test with; LOAD_OR_SKIP turns that into a skip.
std::vector<uint8_t> LoadGif(const std::string& name) {
  const std::string path = GifPath(name);
  return path.empty() ? std::vector<uint8_t>() : qeltest::ReadWholeFile(path);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body. It also declares var there, and the caller supplies the last semicolon.
#define LOAD_OR_SKIP(var, name)                                                       \
  const std::vector<uint8_t> var = LoadGif(name);                                      \
  if (var.empty()) GTEST_SKIP() << name << ": its tool is missing or could not make it"

// Output as large as the logical screen, with no scaling, turn or fading, so that pixels can be
// compared one to one.
TArgs Identity(const std::vector<uint8_t>& gif) {
  auto [w, h] = ScreenOf(gif);
  return {.w = w, .h = h};
}

// Lists the sources whether or not their tools are there. The tests thus exist on every machine,
// and a missing tool shows as a skip.
std::vector<std::string> SourceNames() {
  std::vector<std::string> names;
  for (const TGifSource& s : Sources()) names.push_back(s.name);
  return names;
}

// ---- against ffprobe and ffmpeg

class GifImportOf : public ::testing::TestWithParam<std::string> {};

TEST_P(GifImportOf, FramesDelaysAndPixelsEqualFfmpegs) {
  LOAD_OR_SKIP(gif, GetParam());
  const TAnim ours = Import(gif, Identity(gif));
  const std::string path = GifPath(GetParam());
  const std::vector<uint32_t> delays = FfprobeDelays(path);
  // An empty list means that ffprobe failed or printed no duration; stopping here keeps that apart
  // from a wrong delay.
  ASSERT_FALSE(delays.empty());
  EXPECT_EQ(ours.frames, delays.size());
  EXPECT_EQ(ours.delays, delays);

  const std::vector<wpftest::Pixels> ref = wpftest::FfmpegDecode(path);
  // Fatal, because the loop below indexes ref by our frame count.
  ASSERT_EQ(ref.size(), ours.frames);
  ASSERT_EQ(ref[0].w, ours.w);
  ASSERT_EQ(ref[0].h, ours.h);
  for (uint32_t k = 0; k < ours.frames; ++k) {
    const cv::Mat mine = ours.Frame(k);
    int alphaOff = 0, colourOff = 0;
    std::string first;
    for (int y = 0; y < ours.h; ++y)
      for (int x = 0; x < ours.w; ++x) {
        const uint8_t* a = mine.ptr<uint8_t>(y) + 4 * x;
        const uint8_t* b = ref[k].At(x, y);
        // Bytes are in BGRA order. Alpha must agree everywhere, colour just where ffmpeg's pixel
        // is opaque: 0,0,0,0 against 255,255,255,0 is no difference, since nobody sees the colour
        // of a transparent pixel.
        const bool alpha = a[3] != b[3], colour = b[3] == 255 && std::memcmp(a, b, 3) != 0;
        alphaOff += alpha, colourOff += colour;
        if ((alpha || colour) && first.empty()) {
          char text[160];
          std::snprintf(text, sizeof text, " first at (%d, %d): ours %d,%d,%d,%d ffmpeg %d,%d,%d,%d", x, y, a[0], a[1],
                        a[2], a[3], b[0], b[1], b[2], b[3]);
          first = text;
        }
      }
    // One expectation per frame, with the counts and the first differing pixel, instead of a
    // failure for each pixel.
    EXPECT_EQ(alphaOff + colourOff, 0) << "frame " << k << ": " << alphaOff << " alpha and " << colourOff
                                       << " colour differences;" << first;
  }
}

TEST_P(GifImportOf, HalfOpacityHalvesAlpha) {
  LOAD_OR_SKIP(gif, GetParam());
  // The import's own full-opacity result is the reference, so this test shows the effect of
  // opacity alone; whether the decoding is right is for the ffmpeg comparison to say.
  const TAnim full = Import(gif, Identity(gif));
  TArgs half = Identity(gif);
  half.opacity = 0.5;
  const TAnim faded = Import(gif, half);
  ASSERT_EQ(faded.frames, full.frames);
  for (uint32_t k = 0; k < full.frames; ++k) {
    std::vector<cv::Mat> a, b;
    cv::split(full.Frame(k), a);
    cv::split(faded.Frame(k), b);
    cv::Mat expected;
    // Plane 3 is alpha. 255 * 0.5 is 127.5, which may be rounded to either side, hence the
    // tolerance of one below.
    a[3].convertTo(expected, CV_8U, 0.5);
    EXPECT_LE(cv::norm(expected, b[3], cv::NORM_INF), 1.0) << "frame " << k;
  }
  EXPECT_EQ(faded.delays, full.delays);
}

INSTANTIATE_TEST_SUITE_P(Gifs, GifImportOf, ::testing::ValuesIn(SourceNames()),
                         [](const auto& info) { return info.param; });

// ---- turns and mirrors against OpenCV

struct TTurn {
  const char* name;
  // Degrees clockwise; negative values and values past a full turn are allowed.
  double rotation;
  // Applied after the turn, which matters when both are given.
  bool flipH, flipV;
};

// googletest finds this through the argument's type, so it must stay in TTurn's namespace. Without
// it a failure would print the struct's raw bytes.
void PrintTo(const TTurn& c, std::ostream* os) { *os << c.name; }

class GifImportTurned : public ::testing::TestWithParam<std::tuple<std::string, TTurn>> {};

TEST_P(GifImportTurned, EqualsOpenCvOfTheUpright) {
  const auto& [name, turn] = GetParam();
  LOAD_OR_SKIP(gif, name);
  const TAnim upright = Import(gif, Identity(gif));
  TArgs a = Identity(gif);
  a.rotation = turn.rotation, a.flipH = turn.flipH, a.flipV = turn.flipV;
  const TAnim turned = Import(gif, a);
  ASSERT_EQ(turned.frames, upright.frames);
  EXPECT_EQ(turned.delays, upright.delays);
  // fmod keeps the sign, so negative angles need the next step: -90 stays -90 and becomes 270,
  // while 450 becomes 90. Both are exact in a double, so the comparisons with == below hold.
  double quarter = std::fmod(turn.rotation, 360.0);
  if (quarter < 0) quarter += 360;
  for (uint32_t k = 0; k < upright.frames; ++k) {
    // Cloned because Frame is a view: turning or flipping in place could otherwise write into
    // upright's own bytes.
    cv::Mat expected = upright.Frame(k).clone();
    if (quarter == 90) cv::rotate(expected, expected, cv::ROTATE_90_CLOCKWISE);
    if (quarter == 180) cv::rotate(expected, expected, cv::ROTATE_180);
    if (quarter == 270) cv::rotate(expected, expected, cv::ROTATE_90_COUNTERCLOCKWISE);
    // OpenCV's codes: 1 swaps left and right, 0 top and bottom, -1 both. This comes after the
    // rotation; for a quarter turn the other order would give a different picture.
    if (turn.flipH || turn.flipV) cv::flip(expected, expected, turn.flipH && turn.flipV ? -1 : turn.flipH ? 1 : 0);
    // Fatal and first, since cv::norm throws when the sizes differ.
    ASSERT_EQ(turned.Frame(k).size(), expected.size()) << "frame " << k;
    // No tolerance: quarter turns and mirrors only move pixels, so any blending with neighbours is
    // an error.
    EXPECT_EQ(cv::norm(turned.Frame(k), expected, cv::NORM_INF), 0.0) << "frame " << k;
  }
}

// Seven sources with nine turns each make 63 tests, named like FfmpegTransdiff_Rotate90.
INSTANTIATE_TEST_SUITE_P(
    Gifs, GifImportTurned,
    ::testing::Combine(::testing::ValuesIn(SourceNames()),
                       ::testing::Values(TTurn{"Rotate90", 90, false, false}, TTurn{"Rotate180", 180, false, false},
                                         TTurn{"Rotate270", 270, false, false}, TTurn{"FlipH", 0, true, false},
                                         TTurn{"FlipV", 0, false, true}, TTurn{"FlipBoth", 0, true, true},
                                         TTurn{"Rotate90FlipH", 90, true, false},
                                         TTurn{"MinusQuarterIs270", -90, false, true},
                                         TTurn{"Rotate450Is90", 450, false, false})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// ---- sizes, delays, progress

TEST(GifImport, QuarterTurnSwapsTheOutputSize) {
  LOAD_OR_SKIP(gif, "FfmpegTransdiff");
  // The size asked for is that before the turn, so 200x100 comes out as 100x200.
  const TAnim a = Import(gif, {.w = 200, .h = 100, .rotation = 90});
  EXPECT_EQ(a.w, 100);
  EXPECT_EQ(a.h, 200);
  EXPECT_EQ(a.stride, 400);
  EXPECT_EQ(a.bytes.size(), 16 + a.frames * (200u * 400u + 4));
  // Other angles give the enclosing box, cut to whole pixels.
  const TAnim b = Import(gif, {.w = 200, .h = 100, .opacity = 0.7, .rotation = 30});
  // 173.2 + 50 = 223.2 gives 223 wide, and the height below is 100 + 86.6 = 186.6, which gives 186
  // where rounding would give 187.
  EXPECT_EQ(b.w, int(200 * std::cos(M_PI / 6) + 100 * 0.5));
  EXPECT_EQ(b.h, int(200 * 0.5 + 100 * std::cos(M_PI / 6)));
}

TEST(GifImport, DelaysComeFromEachFramesControlBlock) {
  const std::vector<Color> palette = {Color::FromRgb(1, 2, 3), Color::FromRgb(200, 100, 50)};
  std::vector<GifFrameSpec> f(4);
  for (auto& x : f) x.width = 2, x.height = 2, x.indexes = {0, 1, 1, 0};
  f[0].control = true, f[0].delay = 0;  // none given: 100 ms
  f[1].control = false;                 // no control block: 100 ms
  f[2].control = true, f[2].delay = 7;
  // The largest delay the 16-bit field holds. Its 655350 ms no longer fit 16 bits, so a result cut
  // to that width would show.
  f[3].control = true, f[3].delay = 65535;
  const std::vector<uint8_t> gif = wpftest::WriteGif(2, 2, palette, f);
  const TAnim a = Import(gif, {.w = 2, .h = 2});
  EXPECT_EQ(a.delays, (std::vector<uint32_t>{100, 100, 70, 655350}));
}

TEST(GifImport, ReadsAFileStreamFromItsStart) {
  LOAD_OR_SKIP(gif, "FfmpegAlphaDisposal2");
  const std::string path = GifPath("FfmpegAlphaDisposal2");
  auto file = std::make_shared<FileStream>(std::u16string(path.begin(), path.end()), FileMode::Open, FileAccess::Read,
                                           FileShare::Read);
  // Put at the end on purpose: an import that read from the current position would find nothing.
  file->Seek(0, SeekOrigin::End);
  std::shared_ptr<Stream> out;
  uint32_t frames = 0;
  // 64x48 is this source's own size, so the result must equal the identity import from memory byte
  // for byte.
  ASSERT_TRUE(objects::CreateFinalImageFromGifStream(file, 64, 48, 1, 0, false, false, out, frames, nullptr));
  auto* m = dynamic_cast<MemoryStream*>(out.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ToArray(), Import(gif, Identity(gif)).bytes);
}

TEST(GifImport, ReportsProgressAndStopsWithoutAStream) {
  LOAD_OR_SKIP(gif, "FfmpegTransdiff");
  const uint64_t n = Import(gif, Identity(gif)).frames;
  // Makes sure that stopping after the second frame is really a stop before the last one.
  ASSERT_GT(n, 2u);
  struct TCase {
    const char* name;
    // Counted from 0, as the reports come.
    uint64_t stopAt;  // the report answered false; past the last: none
    size_t reports;   // how many come
  };
  // A full run makes n + 2 reports: 0 before any frame, 1 to n after the frames, and n once more
  // at the end. For n = 10 that is 12, numbered 0 to 11, so stopAt = 12 is not reached, and stopAt
  // = 11 still refuses the last one.
  for (const TCase c : {TCase{"complete", n + 2, size_t(n) + 2}, TCase{"before any frame", 0, 1},
                        TCase{"after the second frame", 2, 3}, TCase{"at the end", n + 1, size_t(n) + 2}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    auto source = std::make_shared<MemoryStream>(gif);
    // Starts as a real stream, and frames as 99, so that null and 0 after a stop prove that the
    // import cleared them.
    std::shared_ptr<Stream> out = std::make_shared<MemoryStream>();
    uint32_t frames = 99;
    const bool ok = objects::CreateFinalImageFromGifStream(source, 64, 48, 1, 0, false, false, out, frames,
                                                           [&](uint64_t current, uint64_t total) {
                                                             seen.emplace_back(current, total);
                                                             // The report was stored just before, so size() - 1
                                                             // is its number.
                                                             return seen.size() - 1 != c.stopAt;
                                                           });
    ASSERT_EQ(seen.size(), c.reports);
    for (size_t i = 0; i < seen.size(); ++i) {
      // The last two reports, i = n and i = n + 1, both carry n.
      EXPECT_EQ(seen[i].first, std::min<uint64_t>(i, n));
      EXPECT_EQ(seen[i].second, n);
    }
    const bool complete = c.stopAt > n + 1;
    EXPECT_EQ(ok, complete);
    EXPECT_EQ(out != nullptr, complete);
    EXPECT_EQ(frames, complete ? n : 0u);
  }
}

// ---- bad input

std::vector<uint8_t> WithScreen(std::vector<uint8_t> gif, uint16_t w, uint16_t h) {
  // Changes the logical screen alone and leaves the frames as they were. gif is a copy, so the
  // caller's bytes stay.
  gif[6] = uint8_t(w), gif[7] = uint8_t(w >> 8), gif[8] = uint8_t(h), gif[9] = uint8_t(h >> 8);
  return gif;
}

// One-pixel frames on a 1x1 screen. With frames = 0 the result has a screen and colours but no
// image.
std::vector<uint8_t> TinyGif(int frames = 1) {
  std::vector<GifFrameSpec> f(static_cast<size_t>(frames));
  for (auto& x : f) x.width = 1, x.height = 1, x.indexes = {1};
  return wpftest::WriteGif(1, 1, {Color::FromRgb(0, 0, 0), Color::FromRgb(255, 255, 255)}, f);
}

struct TBadCase {
  const char* name;
  std::function<std::vector<uint8_t>()> gif;  // empty result with nullSource: no stream at all
  TArgs args;
  const char* outcome;  // an exception kind, or "false" for no stream
  bool nullSource = false;
  // Not to be combined with nullSource, as the test closes the stream it made.
  bool closedSource = false;
};

void PrintTo(const TBadCase& c, std::ostream* os) { *os << c.name; }

class GifImportRefuses : public ::testing::TestWithParam<TBadCase> {};

// Two ways of refusing: a false return sets out to null and frames to 0, while an exception leaves
// both as the caller had them.
TEST_P(GifImportRefuses, WithItsErrorAndNothingChanged) {
  const TBadCase& c = GetParam();
  std::shared_ptr<MemoryStream> source;
  if (!c.nullSource) source = std::make_shared<MemoryStream>(c.gif());
  if (c.closedSource) source->Close();
  const auto before = std::make_shared<MemoryStream>();
  std::shared_ptr<Stream> out = before;
  uint32_t frames = 77;
  // Starts as true, so that false can come only from the call.
  bool result = true;
  const std::string kind = ThrownKind([&] {
    result = objects::CreateFinalImageFromGifStream(source, c.args.w, c.args.h, c.args.opacity, c.args.rotation,
                                                    c.args.flipH, c.args.flipV, out, frames, nullptr);
  });
  // Wrapped in a string to compare the text and not the pointers.
  if (std::string(c.outcome) == "false") {
    EXPECT_EQ(kind, "none");
    EXPECT_FALSE(result);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(frames, 0u);
  } else {
    EXPECT_EQ(kind, c.outcome);
    // Compares pointers: it must still be the very same stream object, not an equal one.
    EXPECT_EQ(out, before);
    EXPECT_EQ(frames, 77u);
  }
}

const double kNaN = std::nan(""), kInf = HUGE_VAL;

// The Overflow sizes are chosen near 2^32, about 4.29e9. A 20000x20000 frame takes 1.6e9 bytes,
// three take 4.8e9. Two 23000x23000 frames would just fit with 4.232e9, but turned by 45 degrees
// the box is 32526 on a side, and two of those need 8.46e9. 40000x1 needs just 160020 bytes, so
// there it is the width that is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, GifImportRefuses,
    ::testing::Values(
        TBadCase{"ZeroWidth", [] { return TinyGif(); }, {.w = 0, .h = 1}, "Argument"},
        TBadCase{"NegativeHeight", [] { return TinyGif(); }, {.w = 1, .h = -5}, "Argument"},
        TBadCase{"NaNOpacity", [] { return TinyGif(); }, {.w = 1, .h = 1, .opacity = kNaN}, "Argument"},
        TBadCase{"InfiniteOpacity", [] { return TinyGif(); }, {.w = 1, .h = 1, .opacity = kInf}, "Argument"},
        TBadCase{"NaNRotation", [] { return TinyGif(); }, {.w = 1, .h = 1, .rotation = kNaN}, "Argument"},
        TBadCase{"InfiniteRotation", [] { return TinyGif(); }, {.w = 1, .h = 1, .rotation = -kInf}, "Argument"},
        TBadCase{"NotAGif",
                 [] {
                   const std::string png = "\x89PNG\r\n\x1a\nnot really";
                   return std::vector<uint8_t>(png.begin(), png.end());
                 },
                 {.w = 1, .h = 1}, "NotSupported"},
        TBadCase{"EmptyStream", [] { return std::vector<uint8_t>(); }, {.w = 1, .h = 1}, "NotSupported"},
        TBadCase{"CutShort",
                 [] {
                   std::vector<uint8_t> g = HandmadeGif();
                   // Half of the file keeps the signature and the screen, so it is still
                   // recognised as a GIF and fails as a damaged one, unlike NotAGif and
                   // EmptyStream.
                   g.resize(g.size() / 2);
                   return g;
                 },
                 {.w = 8, .h = 6}, "FileFormat"},
        TBadCase{"NoFrames",
                 [] {
                   // Well formed but without an image: this is answered with false, not with an
                   // exception.
                   std::vector<uint8_t> g = TinyGif(0);
                   return g;
                 },
                 {.w = 1, .h = 1}, "false"},
        TBadCase{"NullSource", [] { return std::vector<uint8_t>(); }, {.w = 1, .h = 1}, "false", true},
        TBadCase{"ClosedSource", [] { return TinyGif(); }, {.w = 1, .h = 1}, "ObjectDisposed", false, true},
        // 32768 rows of 131072 bytes: 2^32 + 20 bytes, 20 in 32-bit arithmetic.
        TBadCase{"StreamWrapsIn32Bits", [] { return TinyGif(); }, {.w = 32768, .h = 32768}, "Overflow"},
        // Each frame fits the renderer; the three together do not fit the stream.
        TBadCase{"FramesTogetherPast32Bits", [] { return TinyGif(3); }, {.w = 20000, .h = 20000}, "Overflow"},
        TBadCase{"TurnedBoxPast32Bits", [] { return TinyGif(2); }, {.w = 23000, .h = 23000, .rotation = 45}, "Overflow"},
        // Within 32 bits, but past what the renderer places.
        TBadCase{"WiderThanTheRenderer", [] { return TinyGif(); }, {.w = 40000, .h = 1}, "NotSupported"},
        TBadCase{"HugeLogicalScreen", [] { return WithScreen(TinyGif(), 65535, 65535); }, {.w = 1, .h = 1},
                 "Overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
