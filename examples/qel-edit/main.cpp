// Example host of the wrapper library: opens a movie in an editor, keeps its editing folder beside
// it, applies edits with undo and redo as an editor application does, plays the result, exports it
// to MP4, GIF and WAV, and keeps the final state for a later run to continue from.
//
// It uses only what libQelPlayerCore.so offers (the editor, the undo/redo manager, the temp-folder
// descriptor, the WPF bitmaps) and the few window calls a host needs to make a window.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "examples/common/ExampleHost.h"
#include "managed/QelEditorCore.h"
#include "managed/QelTempFolderDescriptor.h"
#include "managed/QelUndoRedoManager.h"
#include "managed/merge/QelMerge.h"
#include "managed/objects/QelObjectProperties.h"
#include "managed/objects/QelObjectsLists.h"
#include "platform/dotnet/DotNetStreams.h"
#include "platform/window/WindowApi.h"
#include "platform/wpf/WpfDrawing.h"
#include "platform/wpf/WpfImaging.h"

namespace {

using qelexample::gWindowClosed;
using qelexample::Utf8ToUtf16;
using QelPlayerCore::TQelEditorCore;
using QelPlayerCore::TQelEditorParams;
using QelPlayerCore::TQelTempFolderDescriptor;
using QelPlayerCore::TQelUndoRedoManager;
using Clock = std::chrono::steady_clock;

// main returns this when ParseArguments gives back no options and help was not asked for. Run
// returns 1 for a failure after that point, so a script can tell a mistyped command from a failed
// edit.
constexpr int kExitUsage = 2;
// The editor's Stop waits for its play thread; one that hangs there must not hang the program.
constexpr std::chrono::seconds kStopLimit{10};
// Export hands this rate to the encoder for a GIF; an MP4 gets the rate measured from the movie
// instead.
constexpr int kGifFps = 10;

const char kUsage[] =
    "usage: qel-edit <movie.mp4> [--resume] [--keep]\n"
    "                [--crop A-B] [--delete A-B] [--freeze F:S] [--speed A-B:X[:brox|farneback|blend]]\n"
    "                [--overlay X,Y,W,H,RRGGBBAA] [--image FILE:X,Y,W,H[:A-B]] [--audio-track MEDIA:F]\n"
    "                [--undo N] [--redo N]\n"
    "                [--play] [--export OUT.mp4|OUT.gif [--size WxH]]... [--wav OUT.wav] [--copy-folder DIR]\n"
    "                [--merge OTHER.mp4... [--transition crossfade|fadetoblack|fadetowhite]]\n"
    "  A, B and F are visible frame numbers, counted from 0 in the movie as the option finds it; ranges are\n"
    "  inclusive; S is seconds.\n"
    "  --crop        keeps frames A to B; --delete removes them\n"
    "  --freeze      holds frame F on screen for S seconds\n"
    "  --speed       plays frames A to B X times as long (above 1: slower); with an algorithm a slower range\n"
    "                gets in-between pictures made by it\n"
    "  --overlay     a solid rectangle of colour RRGGBB and opacity AA (hex), W x H pixels at X,Y of the\n"
    "                picture, over every frame. Overlays are drawn, but they are not part of the editing\n"
    "                state: --undo does not take them away and --resume does not bring them back\n"
    "  --image       an image object: a PNG, JPEG, BMP or (animated) GIF file scaled to W x H pixels at X,Y of\n"
    "                the picture, over frames A to B (default: every frame, also frames added later); a GIF\n"
    "                plays its frames at their own delays from frame A on, over and over. An edit like the\n"
    "                others: --undo takes it away and --resume brings it back\n"
    "  --audio-track an audio-track object: the sound of MEDIA (a WAV, or any media file, converted to the\n"
    "                movie's sound format) mixed into the movie's sound from frame F until it ends. An edit\n"
    "                like the others; the movie must have sound\n"
    "  --undo N      undoes the last N edits of this run; --redo N brings back N edits undone before it\n"
    "                (a new edit drops what was undone). The history does not carry over to a later run\n"
    "  --play        plays the edited movie once: into a visible window when a display is open, else into\n"
    "                a hidden one; prints every displayed frame\n"
    "  --export      re-encodes the edited movie to MP4 or animated GIF (10 frames a second), at WxH\n"
    "                (letterboxed) or the movie's size; may be given more than once\n"
    "  --wav         writes the sound of the last export, which must be an MP4, as 16-bit PCM WAV\n"
    "  --copy-folder copies the editing folder (storage files hard-linked where possible) and a fresh final\n"
    "                state into DIR, which must exist\n"
    "  --merge       joins the edited movie, its objects with it, and the other movies after it into a new\n"
    "                movie <movie>.<id>.merged/video.mp4 at the edited movie's size and rate, with the\n"
    "                transition (2 s fades, 1 s of solid colour) before each other movie; without one, a cut\n"
    "  --keep        keeps the editing folder beside the movie (<movie>.<id>.QelEditorTemp/) with the final\n"
    "                state of this run; without it the folder is removed at the end\n"
    "  --resume      continues from the final state a run with --keep left beside the movie (with a new\n"
    "                folder when there is none); a resumed run without --keep removes the folder at its end\n"
    "  Edits, undo and redo run in the order given, each printing the new frame count; then come the\n"
    "  play, the exports, the WAV and the copy. A run that fails writes no final state, removes a folder\n"
    "  it made and leaves a resumed one with the state it had.\n"
    "  Exits 0 on success, 1 when the movie cannot be opened or an edit, the play or an output fails, and 2\n"
    "  for a bad command line (then nothing is opened or written).\n";

// Ctrl-C: the running long work is cancelled through its progress event, and the run fails with
// its clean-up done. A second Ctrl-C ends the process at once.
std::atomic<bool> gInterrupted{false};
// A signal handler may do very little, so this one only sets the flag. The flag is polled by
// TProgressReport::Report during long work, by the loop over the steps in Edit and by the play
// loop, and their callers then fail in the normal way with clean-up.
void OnInterrupt(int) { gInterrupted.store(true); }

// Undo and Redo are kinds of step like the edits, so one list keeps them in command-line order.
// Edit picks the function by kind; ApplyEdit handles Speed in its default case, so a new kind
// needs its own branch in Edit or it would run as a speed change.
enum class TStepKind { Crop, Delete, Freeze, Speed, Overlay, Undo, Redo, Image, AudioTrack };

// One flat record serves all kinds of step, and eKind tells which fields hold something. The
// parser creates it with TStep s{}, so the fields a kind does not use are zero, false or empty.
struct TStep {
  TStepKind eKind;
  std::string sText;  // "crop 5-50": printed, and the caption of its undo step
  uint32_t ui32A = 0, ui32B = 0;  // the range; F in ui32A; the count of an undo or redo
  double dValue = 0;              // seconds of a freeze, coefficient of a speed change
  // Set when --speed names an algorithm as its third part; ui32Algorithm has a meaning only then.
  bool bInterpolate = false;
  uint32_t ui32Algorithm = 0;
  // The corner may be negative, which puts part of the rectangle outside the picture. AddImage
  // refuses an image that lies outside it completely.
  int32_t i32Left = 0, i32Top = 0;
  uint32_t ui32Width = 0, ui32Height = 0;
  uint8_t ui8Red = 0, ui8Green = 0, ui8Blue = 0, ui8Alpha = 0;
  std::string sFile;         // of an image or audio track
  bool bAllFrames = false;  // an image without A-B
};

// Width and height are either both zero or both given, because --size refuses a zero in either.
struct TExport {
  std::string sPath;
  bool bGif = false;
  uint32_t ui32Width = 0, ui32Height = 0;  // 0: the movie's size
};

// Steps and Exports keep the order of the command line, and Edit runs them in that order. The
// single-valued options are simply overwritten when given twice.
struct TOptions {
  std::string sMovie;
  bool bResume = false;
  bool bKeep = false;
  bool bPlay = false;
  std::vector<TStep> Steps;
  std::vector<TExport> Exports;
  // Empty means that no WAV is wanted; sCopyFolder below works the same way.
  std::string sWav;
  std::string sCopyFolder;
  std::vector<std::string> Merge;  // the movies joined after the edited one
  // Without a value MergeWithOthers passes an empty list of transitions. ParseArguments refuses a
  // transition that has no movies to merge.
  std::optional<QelPlayerCore::TMergeMoviesTransitionTypeCore> eTransition;
};

// ---- text

// For printing: an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // A high half counts as a pair only when a low half follows it inside the string. A high half
    // at the very end therefore falls to the next branch and is replaced.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits above the 0x10000 offset. D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600. The ++i consumes the low half, which would otherwise be taken for
      // an unpaired one in the next round.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      // The lead byte tells the length and the following bytes carry six bits each. U+00E9 becomes
      // 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Captions are made of the option texts, which the command line gives as UTF-8.
std::u16string Text16(std::string_view s) { return Utf8ToUtf16(s).value_or(u"?"); }

// ---- command line

bool ParseUnsigned(std::string_view s, uint32_t& value, uint32_t max = 0xFFFFFFFEu) {
  // Ten digits are enough for any 32-bit number and keep v at or below 9999999999, so the 64-bit
  // sum cannot overflow before it is compared with max. Leading zeros count towards the ten.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  // The default max leaves out 4294967295, the largest 32-bit value. The result is stored on
  // success only, so a refused text leaves the caller's variable as it was.
  if (v > max) return false;
  value = uint32_t(v);
  return true;
}

// Takes an optional minus off and lets ParseUnsigned read the rest. The magnitude is limited to
// 2147483647, so the conversion and the negation both fit; -2147483648 is refused for that reason.
// A lone "-" leaves an empty text, which is refused too, and a leading "+" is no digit.
bool ParseSigned(std::string_view s, int32_t& value) {
  const bool negative = !s.empty() && s[0] == '-';
  uint32_t magnitude = 0;
  if (!ParseUnsigned(negative ? s.substr(1) : s, magnitude, 0x7FFFFFFFu)) return false;
  value = negative ? -int32_t(magnitude) : int32_t(magnitude);
  return true;
}

// Takes a std::string because strtod needs the terminating zero that a string_view does not
// promise.
bool ParsePositive(const std::string& s, double& value) {
  if (s.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "2.5x" is refused. strtod also reads "inf" and "nan",
  // which the isfinite test stops, and zero or a negative number fails v > 0.
  if (*end != 0 || !std::isfinite(v) || !(v > 0)) return false;
  value = v;
  return true;
}

// "A-B" with A <= B; false with the reason in why.
bool ParseRange(std::string_view s, uint32_t& a, uint32_t& b, std::string& why) {
  // The first dash separates the numbers, and ParseUnsigned accepts digits only. So "-5-9" fails
  // on its empty first part and "5-6-7" on its second part "6-7".
  const size_t dash = s.find('-');
  if (dash == std::string_view::npos || !ParseUnsigned(s.substr(0, dash), a) ||
      !ParseUnsigned(s.substr(dash + 1), b)) {
    why = "takes a frame range A-B";
    return false;
  }
  // A equal to B passes and names a single frame, since ranges include both ends.
  if (a > b) {
    why = "is a bad range: it ends before it starts";
    return false;
  }
  return true;
}

// Reads hex digits of either case: "1F" gives 1 * 16 + 15 = 31. The length is not tested here; the
// caller passes exactly two digits, and with more of them the cast would drop the upper bits.
bool HexByte(std::string_view s, uint8_t& v) {
  uint32_t x = 0;
  for (const char c : s) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    x = x * 16 + uint32_t(d);
  }
  v = uint8_t(x);
  return true;
}

// Empty parts are kept, so "a::b" gives three parts and an empty text gives one empty part. The
// callers rely on this when they compare the number of parts. The parts are views into s, so the
// text behind s must outlive them.
std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Compares without regard to case by lowering the letters of s; the suffix itself must be given in
// lower case.
bool EndsWith(const std::string& s, std::string_view suffix) {
  // A name that consists of nothing but the suffix is refused as well, so ".gif" is not an output
  // name.
  if (s.size() <= suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(uint8_t(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

// Where a path leads, for telling whether two names are the same file.
std::filesystem::path Resolved(const std::string& path) {
  std::error_code ec;
  // weakly_canonical follows links in the part of the path that exists and only normalises the
  // rest. That is needed because an output usually does not exist yet when it is compared with the
  // movie. On an error the path is compared in its plain normalised form.
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? std::filesystem::path(path).lexically_normal() : p;
}

// Returns false in every case, so that a bool function can print and fail in one return statement.
// The format may hold up to two %s, and printf ignores an argument that the format does not use.
// Text from the user belongs in a and b, not in the format, so that a percent sign in a file name
// prints as it is.
bool Refuse(const char* format, const std::string& a, const std::string& b = "") {
  std::fprintf(stderr, "qel-edit: ");
  std::fprintf(stderr, format, a.c_str(), b.c_str());
  std::fprintf(stderr, "\n");
  return false;
}

// Turns one option and its value into a step, without looking at the movie: whether the frames
// exist is tested when the step runs, since earlier steps change their number. The last branch
// takes anything that is not one of the four named options, so the caller must pass only --overlay
// besides them.
bool ParseStep(const std::string& option, const std::string& value, TStep& s) {
  std::string why;
  // Drops the two dashes: "--crop" with "5-50" becomes "crop 5-50". The messages of the run put
  // "--" in front of it again.
  s.sText = option.substr(2) + " " + value;
  if (option == "--crop" || option == "--delete") {
    s.eKind = option == "--crop" ? TStepKind::Crop : TStepKind::Delete;
    if (!ParseRange(value, s.ui32A, s.ui32B, why)) return Refuse("%s %s", option + " " + value, why);
  } else if (option == "--freeze") {
    s.eKind = TStepKind::Freeze;
    const std::vector<std::string_view> p = Split(value, ':');
    if (p.size() != 2 || !ParseUnsigned(p[0], s.ui32A) || !ParsePositive(std::string(p[1]), s.dValue))
      return Refuse("%s takes F:S, a frame number and a positive number of seconds", option + " " + value);
  } else if (option == "--speed") {
    s.eKind = TStepKind::Speed;
    const std::vector<std::string_view> p = Split(value, ':');
    // The number of parts is tested before p[0] is parsed. If the count is wrong, why is still
    // empty and the general form is printed; otherwise ParseRange has said what is wrong with the
    // range.
    if (p.size() < 2 || p.size() > 3 || !ParseRange(p[0], s.ui32A, s.ui32B, why))
      return Refuse("%s %s", option + " " + value, why.empty() ? "takes A-B:X[:algorithm]" : why);
    if (!ParsePositive(std::string(p[1]), s.dValue))
      return Refuse("%s: the speed coefficient must be a positive number", option + " " + value);
    // The third part is optional. Without it bInterpolate stays false and the algorithm stays 0.
    if (p.size() == 3) {
      s.bInterpolate = true;
      if (p[2] == "brox") {
        s.ui32Algorithm = QelPlayerCore::TOpticalFlowAlgorithmCore::Brox()->Algorithm();
      } else if (p[2] == "farneback") {
        s.ui32Algorithm = QelPlayerCore::TOpticalFlowAlgorithmCore::Farneback()->Algorithm();
      } else if (p[2] == "blend") {
        s.ui32Algorithm = QelPlayerCore::TOpticalFlowAlgorithmCore::SimplePixelsBlending()->Algorithm();
      } else {
        return Refuse("%s: unknown interpolation \"%s\" (brox, farneback or blend)", option + " " + value,
                      std::string(p[2]));
      }
    }
  } else {
    s.eKind = TStepKind::Overlay;
    const std::vector<std::string_view> p = Split(value, ',');
    // The tests run from left to right, and the length test of the colour must stay ahead of the
    // HexByte calls: substr throws when it starts beyond the end of a shorter text. FF000080 gives
    // red 255, green 0, blue 0 and opacity 128. The corner may be negative, while each side must
    // be from 1 to 65535.
    if (p.size() != 5 || !ParseSigned(p[0], s.i32Left) || !ParseSigned(p[1], s.i32Top) ||
        !ParseUnsigned(p[2], s.ui32Width, 65535) || !ParseUnsigned(p[3], s.ui32Height, 65535) || s.ui32Width == 0 ||
        s.ui32Height == 0 || p[4].size() != 8 || !HexByte(p[4].substr(0, 2), s.ui8Red) ||
        !HexByte(p[4].substr(2, 2), s.ui8Green) || !HexByte(p[4].substr(4, 2), s.ui8Blue) ||
        !HexByte(p[4].substr(6, 2), s.ui8Alpha))
      return Refuse("%s takes X,Y,W,H,RRGGBBAA (a size of at least 1x1, the colour in hex)", option + " " + value);
  }
  return true;
}

// ---- command line: movie objects

// The renderer draws images of at most this many pixels a side.
constexpr uint32_t kMaxImageSide = 32767;

// With an error code the test does not throw, and a path that cannot be examined counts as no
// file. A link to a regular file passes.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// --image FILE:X,Y,W,H[:A-B] and --audio-track MEDIA:F, taken apart from the right, so that the file
// name may hold ':' itself. Frames are checked against the movie when the edit runs.
bool ParseObjectStep(const std::string& option, const std::string& value, TStep& s) {
  s.sText = option.substr(2) + " " + value;
  const std::string what = option + " " + value;
  // The last colon starts F for an audio track, and either the range or the rectangle for an
  // image.
  const size_t last = value.rfind(':');
  if (option == "--audio-track") {
    s.eKind = TStepKind::AudioTrack;
    // A colon at position 0 would leave no file name. In "a:b.wav:30" the file is "a:b.wav" and F
    // is 30; "a:b.wav" alone is refused, because "b.wav" is not a number.
    if (last == std::string::npos || last == 0 || !ParseUnsigned(std::string_view(value).substr(last + 1), s.ui32A))
      return Refuse("%s takes MEDIA:F, a media file and the frame its sound starts at", what);
    s.sFile = value.substr(0, last);
    if (!IsFile(s.sFile)) return Refuse("%s: there is no file \"%s\"", what, s.sFile);
    return true;
  }
  s.eKind = TStepKind::Image;
  const char* form = "%s takes FILE:X,Y,W,H[:A-B], W and H from 1 to 32767";
  if (last == std::string::npos) return Refuse(form, what);
  size_t rectangleAt = last;
  // A comma after the last colon means that this part is the rectangle and that no frames were
  // given; a range has no comma. In "pic.png:10,20,64,48:5-50" the last colon is at 19 with no
  // comma behind it, so 5-50 is the range.
  s.bAllFrames = value.find(',', last) != std::string::npos;
  if (!s.bAllFrames) {
    std::string why;
    if (!ParseRange(std::string_view(value).substr(last + 1), s.ui32A, s.ui32B, why))
      return Refuse("%s: the frames must be a range A-B with A no later than B", what);
    // Looks for the colon before the range. The test for 0 is needed because last - 1 would wrap
    // to the largest size, and rfind would then search the whole text and find the same colon
    // again.
    rectangleAt = last == 0 ? std::string::npos : value.rfind(':', last - 1);
    if (rectangleAt == std::string::npos) return Refuse(form, what);
  }
  // With a range the rectangle ends just before the last colon. For "pic.png:10,20,64,48:5-50" the
  // colons are at 7 and 19, so 19 - 7 - 1 = 11 characters are taken from position 8. Without a
  // range it reaches to the end of the text.
  const std::vector<std::string_view> r =
      Split(std::string_view(value).substr(rectangleAt + 1, last == rectangleAt ? std::string_view::npos
                                                                                 : last - rectangleAt - 1),
            ',');
  if (r.size() != 4 || !ParseSigned(r[0], s.i32Left) || !ParseSigned(r[1], s.i32Top) ||
      !ParseUnsigned(r[2], s.ui32Width, kMaxImageSide) || !ParseUnsigned(r[3], s.ui32Height, kMaxImageSide) ||
      s.ui32Width == 0 || s.ui32Height == 0)
    return Refuse(form, what);
  s.sFile = value.substr(0, rectangleAt);
  if (s.sFile.empty()) return Refuse(form, what);
  // The ending is only a first filter. PrepareImage goes by the content of the file when it
  // chooses between a GIF and a still picture.
  if (!EndsWith(s.sFile, ".png") && !EndsWith(s.sFile, ".jpg") && !EndsWith(s.sFile, ".jpeg") &&
      !EndsWith(s.sFile, ".bmp") && !EndsWith(s.sFile, ".gif"))
    return Refuse("%s: reads a .png, .jpg, .bmp or .gif file", what);
  if (!IsFile(s.sFile)) return Refuse("%s: there is no file \"%s\"", what, s.sFile);
  return true;
}

// nullopt (with a message on stderr) for a bad command line. Undo and redo counts are checked
// against the edits before them, so that no run starts that cannot finish.
std::optional<TOptions> ParseArguments(int argc, char** argv, bool& help) {
  TOptions o;
  bool haveMovie = false;
  // These two mirror the lengths of the undo and redo histories while the options are read, so
  // that a count can be refused before the movie is opened. Both start at 0 because the history of
  // an earlier run is not available.
  uint32_t undoable = 0, redoable = 0;
  // Tells whether the latest --export already has a size; each new --export clears it.
  bool sizeTaken = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches none of the branches that ask for
    // hasValue, and ends at the message for unknown or incomplete options.
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      // The empty result alone would look like a bad command line; help is what makes main print
      // the usage to stdout and exit with 0.
      help = true;
      return std::nullopt;
    } else if (a == "--resume") {
      o.bResume = true;
    } else if (a == "--keep") {
      o.bKeep = true;
    } else if (a == "--play") {
      o.bPlay = true;
    } else if ((a == "--crop" || a == "--delete" || a == "--freeze" || a == "--speed" || a == "--overlay") &&
               hasValue) {
      TStep s{};
      if (!ParseStep(a, argv[++i], s)) return std::nullopt;
      // An overlay records no undo step, so it neither counts as undoable nor drops undone edits.
      // The other steps parsed here do both.
      if (s.eKind != TStepKind::Overlay) ++undoable, redoable = 0;
      o.Steps.push_back(s);
    } else if ((a == "--image" || a == "--audio-track") && hasValue) {
      TStep s{};
      if (!ParseObjectStep(a, argv[++i], s)) return std::nullopt;
      ++undoable, redoable = 0;
      o.Steps.push_back(s);
    } else if ((a == "--undo" || a == "--redo") && hasValue) {
      const std::string v = argv[++i];
      TStep s{};
      s.eKind = a == "--undo" ? TStepKind::Undo : TStepKind::Redo;
      s.sText = a.substr(2) + " " + v;
      if (!ParseUnsigned(v, s.ui32A) || s.ui32A == 0) {
        Refuse("%s takes a count of at least 1", a + " " + v);
        return std::nullopt;
      }
      // Undo moves edits from undoable to redoable and redo moves them back, so one piece of code
      // serves both with the roles swapped. After two edits, --undo 1 leaves 1 and 1, and --redo 2
      // is then refused with "only 1".
      uint32_t& from = s.eKind == TStepKind::Undo ? undoable : redoable;
      uint32_t& to = s.eKind == TStepKind::Undo ? redoable : undoable;
      if (s.ui32A > from) {
        const bool undo = s.eKind == TStepKind::Undo;
        Refuse("%s: %s", a + " " + v,
               from == 0 ? std::string(undo ? "there is no edit to undo there" : "there is no undone edit to redo there")
                         : "only " + std::to_string(from) + (undo ? " edit(s) can be undone there"
                                                                   : " undone edit(s) can be redone there"));
        return std::nullopt;
      }
      // The test above has shown that from is at least as large as the count, so the unsigned
      // subtraction cannot wrap.
      from -= s.ui32A, to += s.ui32A;
      o.Steps.push_back(s);
    } else if (a == "--export" && hasValue) {
      TExport x;
      x.sPath = argv[++i];
      x.bGif = EndsWith(x.sPath, ".gif");
      if (!x.bGif && !EndsWith(x.sPath, ".mp4")) {
        Refuse("--export %s: writes a .mp4 or a .gif file", x.sPath);
        return std::nullopt;
      }
      o.Exports.push_back(x);
      sizeTaken = false;
    } else if (a == "--size" && hasValue) {
      const std::string v = argv[++i];
      const size_t x = v.find('x');
      uint32_t w = 0, h = 0;
      // "640x360" is split at the x into 640 and 360. The x must be lower case, and each side must
      // be from 1 to 65535.
      if (x == std::string::npos || !ParseUnsigned(std::string_view(v).substr(0, x), w, 65535) ||
          !ParseUnsigned(std::string_view(v).substr(x + 1), h, 65535) || w == 0 || h == 0) {
        Refuse("--size %s: takes WIDTHxHEIGHT", v);
        return std::nullopt;
      }
      // A size belongs to the export before it, so it is refused ahead of any --export and when
      // that export already has one.
      if (o.Exports.empty() || sizeTaken) {
        Refuse("--size %s: gives the size of the --export just before it", v);
        return std::nullopt;
      }
      o.Exports.back().ui32Width = w, o.Exports.back().ui32Height = h;
      sizeTaken = true;
    } else if (a == "--wav" && hasValue) {
      o.sWav = argv[++i];
      if (!EndsWith(o.sWav, ".wav")) {
        Refuse("--wav %s: writes a .wav file", o.sWav);
        return std::nullopt;
      }
    } else if (a == "--copy-folder" && hasValue) {
      o.sCopyFolder = argv[++i];
      std::error_code ec;
      if (!std::filesystem::is_directory(o.sCopyFolder, ec)) {
        Refuse("--copy-folder %s: is not an existing folder", o.sCopyFolder);
        return std::nullopt;
      }
    } else if (a == "--merge" && hasValue) {
      // Takes the arguments up to the next one that begins with "--". A movie to edit that is
      // written directly after this list would be taken as one more movie to merge, so it has to
      // come earlier or after another option. The loop leaves i on the last name it took, and the
      // outer loop steps past it.
      for (; i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0; ++i) {
        if (!IsFile(argv[i + 1])) {
          Refuse("--merge %s: is not a movie file", argv[i + 1]);
          return std::nullopt;
        }
        o.Merge.push_back(argv[i + 1]);
      }
      // hasValue only says that another argument follows. When that argument is an option, the
      // loop above has taken nothing.
      if (o.Merge.empty()) {
        Refuse("--merge takes one or more movies", "");
        return std::nullopt;
      }
    } else if (a == "--transition" && hasValue) {
      using QelPlayerCore::TMergeMoviesTransitionTypeCore;
      const std::string v = argv[++i];
      if (v == "crossfade")
        o.eTransition = TMergeMoviesTransitionTypeCore::CrossFade;
      else if (v == "fadetoblack")
        o.eTransition = TMergeMoviesTransitionTypeCore::FadeToBlack;
      else if (v == "fadetowhite")
        o.eTransition = TMergeMoviesTransitionTypeCore::FadeToWhite;
      else {
        Refuse("--transition %s: takes crossfade, fadetoblack or fadetowhite", v);
        return std::nullopt;
      }
    } else if (a.rfind("--", 0) == 0) {
      // Also reached by a known option whose value is missing at the end of the line. An argument
      // with a single dash does not come here; apart from -h it is taken as the name of the movie.
      Refuse("unknown or incomplete option \"%s\"", a);
      return std::nullopt;
    } else if (!haveMovie) {
      o.sMovie = a;
      haveMovie = true;
    } else {
      Refuse("more than one movie given (\"%s\")", a);
      return std::nullopt;
    }
  }
  if (!haveMovie) {
    Refuse("no movie given", "");
    return std::nullopt;
  }
  // The tests from here on need the whole command line, because the options may come in any order.
  if (o.eTransition && o.Merge.empty()) {
    Refuse("--transition: there is no --merge to join with it", "");
    return std::nullopt;
  }
  // WriteWav reads the sound out of the last exported file, not out of the editor, so that file
  // must exist by then and must have sound. An MP4 followed by a GIF is refused for this reason.
  if (!o.sWav.empty()) {
    if (o.Exports.empty()) {
      Refuse("--wav %s: converts the sound of the last export, and there is no --export", o.sWav);
      return std::nullopt;
    }
    if (o.Exports.back().bGif) {
      Refuse("--wav %s: the last export, %s, is a GIF without sound", o.sWav, o.Exports.back().sPath);
      return std::nullopt;
    }
  }
  // Every output is a file of its own, and none is the movie being read.
  std::vector<std::pair<std::filesystem::path, std::string>> outputs;
  // Paths are compared in resolved form, so that "out.mp4" and "./out.mp4" count as one file. The
  // text the user wrote is kept beside each for the messages.
  for (const TExport& x : o.Exports) outputs.emplace_back(Resolved(x.sPath), x.sPath);
  if (!o.sWav.empty()) outputs.emplace_back(Resolved(o.sWav), o.sWav);
  const std::filesystem::path movie = Resolved(o.sMovie);
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (outputs[k].first == movie) {
      Refuse("%s: an output cannot overwrite the movie being edited", outputs[k].second);
      return std::nullopt;
    }
    // Each output is compared with the ones before it, which covers every pair once.
    for (size_t j = 0; j < k; ++j)
      if (outputs[j].first == outputs[k].first) {
        Refuse("%s: given as two outputs", outputs[k].second);
        return std::nullopt;
      }
  }
  return o;
}

// ---- progress

// Shows the progress events of one long operation: a percentage updated in place on a terminal,
// else one line per 10 %.
class TProgressReport {
 public:
  // The choice between one updated line and separate lines is made once, from whether stdout is a
  // terminal.
  explicit TProgressReport(std::string label) : sLabel(std::move(label)), bTerminal(isatty(fileno(stdout)) == 1) {}
  // Closes the line on early returns and exceptions too, so that a following message does not
  // continue behind the percentage.
  ~TProgressReport() { End(); }
  // Copying is ruled out because the function returned by Event holds a pointer to this object.
  TProgressReport(const TProgressReport&) = delete;
  TProgressReport& operator=(const TProgressReport&) = delete;

  // The report must outlive the operation that gets this function. The callers keep it in a block
  // around the call.
  QelPlayerCore::TProgressEvent Event() {
    return [this](uint64_t current, uint64_t total) { return Report(current, total); };
  }
  // Ends the line in place; further output goes below it.
  void End() {
    // May be called more than once: the first call sets bEnded, and the destructor then prints
    // nothing more. With no percentage shown there is no open line to close.
    if (bTerminal && iShown >= 0 && !bEnded) std::printf("\n");
    bEnded = true;
  }

 private:
  bool Report(uint64_t current, uint64_t total) {
    // A total of 0 gives no percentage, so nothing is printed; the answer about cancelling is
    // still given below.
    if (total != 0) {
      // The quotient is capped at 1, so a current value beyond the total shows 100 %.
      const int percent = int(std::min(double(current) / double(total), 1.0) * 100.0);
      if (bTerminal) {
        if (percent != iShown) {
          std::printf("\r%s: %d%%", sLabel.c_str(), percent);
          std::fflush(stdout);
          iShown = percent;
        }
      } else if (percent / 10 * 10 > iShown) {
        // Integer division rounds down to tens, so 37 prints as 30 %. The next line appears at 40,
        // however many calls come in between.
        iShown = percent / 10 * 10;
        std::printf("%s: %d%%\n", sLabel.c_str(), iShown);
      }
    }
    // False asks the running operation to stop. That is how Ctrl-C reaches work that is inside the
    // editor.
    return !gInterrupted.load();
  }

  std::string sLabel;
  bool bTerminal;
  bool bEnded = false;
  // The last percentage printed. It starts at -1 rather than 0 so that 0 % is shown as well.
  int iShown = -1;
};

// ---- the window to play into

// Of the program's own class: closing it ends the play.
using TEditWindow = qelexample::TPlayWindow;

// What the play thread's events post to the main loop, which prints them.
struct TPlayQueue {
  // Guards Frames and bEnded, which the editor's events write and the main loop reads.
  std::mutex Mutex;
  std::condition_variable Changed;
  // Frame number and its time in milliseconds, in the order of display.
  std::deque<std::pair<uint32_t, uint64_t>> Frames;
  bool bEnded = false;
};

// Stops the editor, giving up on the process when its play thread does not end.
void StopOrGiveUp(TQelEditorCore& editor) {
  qelexample::StopOrGiveUp([&editor] { editor.Stop(); }, kStopLimit, "qel-edit: the editor");
}

// ---- the run

uint64_t DurationMs(TQelEditorCore& editor) {
  const uint32_t n = editor.GetVideoFramesNumber();
  // Without this test n - 1 would wrap to the largest frame number.
  if (n == 0) return 0;
  const QelPlayerCore::TQelVideoFrameInfo last = editor.GetVideoFrameInfo(n - 1);
  // The end of the last frame is its start plus its own duration. Ten frames of 100 ms each
  // starting at 0 thus give 1000 ms, where the start of the last frame alone would give 900.
  return editor.VideoFrameTimeToMs(last.Time() + last.Duration());
}

// The view a step records: the current frame comes back when the step is restored.
std::shared_ptr<TQelEditorParams> ViewParams(TQelEditorCore& editor) {
  const uint32_t current = editor.GetCurrentFrame();
  // The current frame can lie beyond the end of a movie that has become shorter; the view then
  // records frame 0.
  return std::make_shared<TQelEditorParams>(current < editor.GetVideoFramesNumber() ? current : 0u, 0u, 0u, 0u);
}

// What one run holds. It starts with the editor alone; TakeFolder adds the folder and then the
// manager, which is built on both. Finish closes them as manager, editor, folder, and has to cope
// with the last two being absent after an early failure.
struct TSession {
  std::shared_ptr<TQelEditorCore> pEditor;
  std::shared_ptr<TQelTempFolderDescriptor> pFolder;
  std::unique_ptr<TQelUndoRedoManager> pManager;
  // Finish reads this after a failed run: a folder made by the run is removed, a resumed one
  // stays.
  bool bResumed = false;
  uint32_t ui32Fps = 30;  // of the movie as opened
  std::string FolderName() const { return pFolder ? Utf16ToUtf8(pFolder->strTempFolder) : std::string("?"); }
};

// Refuse for the run itself, where some messages need no argument at all.
bool Fail(const char* format, const std::string& a = "", const std::string& b = "") { return Refuse(format, a, b); }

// Finds the kept folder or makes a new one, and points the editor at it.
bool TakeFolder(const TOptions& o, const std::u16string& movie, TSession& s) {
  // When no kept folder can be taken, the function goes on to make a new one instead of failing.
  if (o.bResume && TQelUndoRedoManager::FindEditorFolderForFile(movie, s.pFolder) && s.pFolder) {
    // Set before the state is loaded. If loading fails, Finish then knows that the folder was
    // there before this run and leaves it in place.
    s.bResumed = true;
    // The editor gets its folder first, then the manager is built on both, and only then is the
    // state loaded back into the editor. The new-folder path below keeps the same order.
    s.pEditor->SetTempFolder(s.pFolder->strTempFolder);
    s.pManager = std::make_unique<TQelUndoRedoManager>(s.pEditor, s.pFolder->strTempFolder);
    if (!s.pManager->LoadFinalState())
      return Fail("cannot restore the final state kept in %s", s.FolderName());
    std::printf("folder: %s (resumed: %u frames, %llu ms)\n", s.FolderName().c_str(), s.pEditor->GetVideoFramesNumber(),
                static_cast<unsigned long long>(DurationMs(*s.pEditor)));
    return true;
  }
  if (!TQelUndoRedoManager::GenerateCreateAndLockTempFolder(movie, s.pFolder) || !s.pFolder)
    return Fail("cannot make an editing folder beside the movie");
  s.pEditor->SetTempFolder(s.pFolder->strTempFolder);
  s.pManager = std::make_unique<TQelUndoRedoManager>(s.pEditor, s.pFolder->strTempFolder);
  std::printf("folder: %s (new%s)\n", s.FolderName().c_str(),
              o.bResume ? ": no kept folder of this movie could be taken" : "");
  return true;
}

// The frames an edit names must exist in the movie as it is at that point.
bool FramesInRange(TQelEditorCore& editor, const TStep& step, std::initializer_list<uint32_t> frames) {
  // The editor reports a bad frame by an exception, which becomes a message with the current frame
  // count. Other exceptions pass on to Run. After --crop 5-50 the movie has 46 frames, 0 to 45, so
  // a following --delete 40-46 is refused here.
  try {
    for (const uint32_t f : frames) editor.TestVideoFrameIndex(f);
  } catch (const QelPlayerCore::TFrameIsOutOfRangeException& x) {
    return Fail("--%s: %s", step.sText,
                "frame " + std::to_string(x.ui32FrameNum) + " is out of range: the movie has " +
                    std::to_string(editor.GetVideoFramesNumber()) + " frames there");
  }
  return true;
}

// Draws a filled bitmap over the movie. It works without the manager, so it leaves no undo step,
// in agreement with ParseArguments, which does not count overlays.
bool AddOverlay(TQelEditorCore& editor, const TStep& step) {
  namespace Imaging = System::Windows::Media::Imaging;
  // The product is formed in size_t. At the largest size, 65535 x 65535 x 4 bytes, it would not
  // fit in 32 bits.
  std::vector<uint8_t> pixels(size_t(step.ui32Width) * step.ui32Height * 4);
  for (size_t k = 0; k < pixels.size(); k += 4) {
    // Bgra32 stores blue first. The opacity from the command line is put into each pixel, while
    // the call below passes 255 for the whole overlay.
    pixels[k] = step.ui8Blue, pixels[k + 1] = step.ui8Green, pixels[k + 2] = step.ui8Red, pixels[k + 3] = step.ui8Alpha;
  }
  const std::shared_ptr<Imaging::BitmapSource> bitmap =
      Imaging::BitmapSource::Create(int32_t(step.ui32Width), int32_t(step.ui32Height), 96, 96,
                                    System::Windows::Media::PixelFormats::Bgra32, nullptr, pixels, int32_t(step.ui32Width * 4));
  const int index = editor.AddMovieOverlay(step.i32Left, step.i32Top, *bitmap, 255, 1.0f,
                                           QelPlayerCore::TQelMovieOverlayTypeCore::Movie);
  if (index < 0) return Fail("--%s: the overlay was not placed", step.sText);
  std::printf("%s: overlay %d, %u frames\n", step.sText.c_str(), index, editor.GetVideoFramesNumber());
  return true;
}

// Runs a crop, delete, freeze or speed change in three stages: test the frames, record the undo
// step, edit. The tests come first so that a refused edit leaves no step in the history.
bool ApplyEdit(TSession& s, const TStep& step) {
  TQelEditorCore& editor = *s.pEditor;
  // A freeze names one frame and leaves ui32B at 0, so it is tested by itself.
  if (step.eKind == TStepKind::Freeze) {
    if (!FramesInRange(editor, step, {step.ui32A})) return false;
    // The duration must fill at least one frame at the movie's rate. At 30 frames a second, 0.02 s
    // is 0.6 of a frame and is refused; 0.05 s is 1.5 and passes.
    if (step.dValue * s.ui32Fps < 1.0)
      return Fail("--%s: %s", step.sText, "a freeze this short holds the frame for less than one frame");
  } else if (!FramesInRange(editor, step, {step.ui32A, step.ui32B})) {
    return false;
  }
  // Has to come before the edit, because the step stands for the state to go back to. Its caption
  // is the option text, which UndoOrRedo prints later.
  if (!s.pManager->CreateUndoRedoStep(Text16(step.sText), ViewParams(editor), QelPlayerCore::TUndoOperation))
    return Fail("--%s: cannot record an undo step in %s", step.sText, s.FolderName());
  bool ok = false;
  switch (step.eKind) {
    case TStepKind::Crop:
      ok = editor.CropFrames(step.ui32A, step.ui32B);
      break;
    case TStepKind::Delete:
      ok = editor.DeleteFrames(step.ui32A, step.ui32B);
      break;
    case TStepKind::Freeze:
      ok = editor.FreezeFrame(step.ui32A, step.dValue);
      break;
    // The speed change is the one edit here that reports progress. The block ends the progress
    // line before the result is printed.
    default: {
      TProgressReport progress(step.sText);
      ok = editor.ChangeFramesSpeed(step.ui32A, step.ui32B, step.dValue, step.bInterpolate, 0.0,
                                    QelPlayerCore::TOpticalFlowAlgorithmCore(step.ui32Algorithm), progress.Event());
      break;
    }
  }
  // A cancelled operation and a failed one both return false; the flag tells which message fits.
  if (!ok) return Fail(gInterrupted ? "--%s: interrupted" : "--%s failed", step.sText);
  std::printf("%s: %u frames\n", step.sText.c_str(), editor.GetVideoFramesNumber());
  return true;
}

// Undo records the state it leaves as a redo step first, so that redo can bring it back.
bool UndoOrRedo(TSession& s, const TStep& step) {
  TQelEditorCore& editor = *s.pEditor;
  TQelUndoRedoManager& m = *s.pManager;
  // One step per round, each with its own line, so --undo 3 prints three results. A failure in the
  // middle leaves the earlier rounds done and ends the run.
  for (uint32_t k = 0; k < step.ui32A; ++k) {
    std::shared_ptr<TQelEditorParams> params;
    std::string caption;
    if (step.eKind == TStepKind::Undo) {
      if (m.GetUndoSteps() <= 0) return Fail("--%s: nothing more to undo", step.sText);
      // Steps are numbered from 0 with the newest last. The test above keeps the count at 1 or
      // more, so the subtraction cannot go below 0.
      const std::u16string undone = m.GetUndoStepCaption(uint32_t(m.GetUndoSteps() - 1)).value_or(u"");
      caption = Utf16ToUtf8(undone);
      // The redo step takes the caption of the edit being undone, so a later redo reports it under
      // the same text.
      if (!m.CreateUndoRedoStep(undone, ViewParams(editor), QelPlayerCore::TRedoOperation))
        return Fail("--%s: cannot record a redo step in %s", step.sText, s.FolderName());
      if (!m.UndoStep(params)) {
        // The undo did not happen, so the redo step recorded for it must go again; otherwise the
        // history would offer to redo an edit that was not undone.
        m.RemoveRedoLastStep();
        return Fail("--%s: undoing %s failed", step.sText, caption);
      }
    } else {
      if (m.GetRedoSteps() <= 0) return Fail("--%s: nothing more to redo", step.sText);
      caption = Utf16ToUtf8(m.GetRedoStepCaption(uint32_t(m.GetRedoSteps() - 1)).value_or(u""));
      if (!m.RedoStep(params)) return Fail("--%s: redoing %s failed", step.sText, caption);
    }
    std::printf("%s %s: %u frames\n", step.eKind == TStepKind::Undo ? "undo" : "redo", caption.c_str(),
                editor.GetVideoFramesNumber());
  }
  return true;
}

// ---- movie objects: --image and --audio-track

void RemoveOutput(const std::string& path);

// Gives no value when the file cannot be opened. An empty file is not a failure here: it gives an
// empty vector, which PrepareImage passes on to the decoder.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

using ImageSource = std::shared_ptr<System::Windows::Media::Imaging::BitmapSource>;

// The engine draws a final image at its own size: the still is drawn into W x H beforehand.
ImageSource ScaleImage(const std::shared_ptr<const System::Windows::Media::Imaging::BitmapSource>& image,
                       uint32_t width, uint32_t height) {
  namespace Media = System::Windows::Media;
  Media::DrawingVisual visual;
  {
    // The drawing context is closed and released at the end of this block, before the visual is
    // rendered. In WPF the drawn content belongs to the visual only once the context is closed.
    const std::unique_ptr<Media::DrawingContext> dc = visual.RenderOpen();
    dc->DrawImage(QelPlayerCore::TImagePropertiesCore::ConvertBitmapToCorrectFormat(image),
                  System::Windows::Rect(0, 0, width, height));
    dc->Close();
  }
  // At 96 dpi one drawing unit is one pixel, so the rectangle drawn above fills the target
  // exactly. A render target works with premultiplied alpha, so the result is converted to the
  // engine's format afterwards.
  auto target = std::make_shared<Media::Imaging::RenderTargetBitmap>(int32_t(width), int32_t(height), 96, 96,
                                                                     Media::PixelFormats::Pbgra32);
  target->Render(visual);
  return QelPlayerCore::TImagePropertiesCore::ConvertBitmapToCorrectFormat(target);
}

// The first frame of an animated-image stream (16-byte header: count, width, height, stride).
ImageSource FirstAnimationFrame(const System::IO::Stream& stream) {
  const auto* memory = dynamic_cast<const System::IO::MemoryStream*>(&stream);
  // The bytes can be looked at directly only in a memory stream; for another kind of stream the
  // result is null.
  if (memory == nullptr) return nullptr;
  const std::span<const uint8_t> bytes = memory->GetBuffer();
  if (bytes.size() < 16) return nullptr;
  int32_t header[4];
  // Copied out rather than read through a cast pointer, since the buffer need not be aligned for
  // 32-bit numbers.
  std::memcpy(header, bytes.data(), sizeof header);
  const int32_t width = header[1], height = header[2], stride = header[3];
  // The size test above makes the subtraction of 16 valid. A 64 x 48 picture with a stride of 256
  // needs 256 * 48 = 12288 bytes behind the header; with fewer the result is null.
  if (width <= 0 || height <= 0 || stride < width * 4 || bytes.size() - 16 < uint64_t(height) * uint64_t(stride))
    return nullptr;
  return System::Windows::Media::Imaging::BitmapSource::Create(
      width, height, 96, 96, System::Windows::Media::PixelFormats::Bgra32, nullptr,
      bytes.subspan(16, size_t(height) * size_t(stride)), stride);
}

// The image's source, final picture and (for a GIF) animated stream, as the insert from a bag writes
// them into companion files. Null, with the message printed, when the file gives no picture.
std::shared_ptr<QelPlayerCore::TImagePropertiesCore> PrepareImage(const TStep& step) {
  std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(step.sFile);
  if (!bytes) {
    Refuse("--%s: cannot read %s", step.sText, step.sFile);
    return nullptr;
  }
  // The bag is what InsertImage reads: the source bytes, the picture at its final size, and the
  // place and time of the object.
  auto bag = std::make_shared<QelPlayerCore::TImagePropertiesCore>();
  // The content decides, so a GIF under the name of a PNG is still animated. The four characters
  // are common to both GIF versions, GIF87a and GIF89a.
  const bool gif = bytes->size() >= 4 && std::memcmp(bytes->data(), "GIF8", 4) == 0;
  try {
    if (gif) {
      // The bytes are moved out here, and bytes must not be used after this in the GIF branch. The
      // other branch decodes first and moves them at its end.
      bag->pSourceImageStream = std::make_shared<System::IO::MemoryStream>(std::move(*bytes));
      TProgressReport progress(step.sText);
      if (!bag->CreateFinalImageFromGifStream(int32_t(step.ui32Width), int32_t(step.ui32Height), 1.0, 0.0, false,
                                              false, progress.Event()) ||
          !bag->pContextDependantStream) {
        // Ends the progress line first, since the message would otherwise be printed before the
        // destructor does it.
        progress.End();
        Refuse(gInterrupted ? "--%s: interrupted" : "--%s: the GIF has no picture to show", step.sText);
        return nullptr;
      }
      // The still of the object is the animation's first frame.
      bag->pFinalImage = FirstAnimationFrame(*bag->pContextDependantStream);
    } else {
      namespace Imaging = System::Windows::Media::Imaging;
      // OnLoad makes the decoder read the whole picture now, so that the bytes can be moved into
      // the source stream further down.
      const std::shared_ptr<Imaging::BitmapDecoder> decoder = Imaging::BitmapDecoder::Create(
          *bytes, Imaging::BitmapCreateOptions::IgnoreColorProfile, Imaging::BitmapCacheOption::OnLoad);
      if (decoder->Frames().empty()) {
        Refuse("--%s: %s holds no picture", step.sText, step.sFile);
        return nullptr;
      }
      // For a file with several pictures the first one is used, stretched to W x H without keeping
      // its proportions.
      bag->pFinalImage = ScaleImage(decoder->Frames().front(), step.ui32Width, step.ui32Height);
      bag->pSourceImageStream = std::make_shared<System::IO::MemoryStream>(std::move(*bytes));
    }
  } catch (const System::Exception& x) {
    Refuse("--%s: %s", step.sText, step.sFile + " is not a picture this program reads (" + x.what() + ")");
    return nullptr;
  }
  bag->Left(step.i32Left);
  bag->Top(step.i32Top);
  // Start 0 with length 0 stands for the whole movie. A range includes both ends, so 5-50 becomes
  // start 5 and length 50 - 5 + 1 = 46.
  bag->StartFrame(step.bAllFrames ? 0 : step.ui32A);
  bag->LengthInFrames(step.bAllFrames ? 0 : step.ui32B - step.ui32A + 1);
  return bag;
}

bool AddImage(TSession& s, const TStep& step) {
  TQelEditorCore& editor = *s.pEditor;
  // An image over all frames has no range to test; frame 0 is tested instead, which asks for a
  // movie that is not empty.
  if (step.bAllFrames ? !FramesInRange(editor, step, {0}) : !FramesInRange(editor, step, {step.ui32A, step.ui32B}))
    return false;
  // Added in 64 bits, because a corner near the largest 32-bit number plus the width would
  // overflow. With X -64 and W 64 the right edge is 0 and the image is refused; with X -63 one
  // column remains and it passes.
  const int64_t right = int64_t(step.i32Left) + step.ui32Width, bottom = int64_t(step.i32Top) + step.ui32Height;
  if (right <= 0 || bottom <= 0 || step.i32Left >= int64_t(editor.GetWidth()) || step.i32Top >= int64_t(editor.GetHeight()))
    return Fail("--%s: the rectangle lies outside the %s picture", step.sText,
                std::to_string(editor.GetWidth()) + "x" + std::to_string(editor.GetHeight()));
  // Prepared before the undo step is recorded, so that an unreadable picture leaves the history
  // untouched.
  const std::shared_ptr<QelPlayerCore::TImagePropertiesCore> bag = PrepareImage(step);
  if (!bag) return false;
  if (!s.pManager->CreateUndoRedoStep(Text16(step.sText), ViewParams(editor), QelPlayerCore::TUndoOperation))
    return Fail("--%s: cannot record an undo step in %s", step.sText, s.FolderName());
  uint32_t id = 0;
  if (!editor.InsertImage(*bag, id)) return Fail("--%s: the image was not placed", step.sText);
  // The insert is done with the bag's pictures and streams, so they are released here.
  bag->CloseImagesAndStreams();
  // Read back through the list: what the engine holds now.
  const std::shared_ptr<QelPlayerCore::TImagePropertiesCore> placed = editor.GetImageObjectsList()->GetById(id);
  if (!placed) return Fail("--%s: the image object %s is not in the movie", step.sText, std::to_string(id));
  std::printf("%s: %u frames, image object %u at %d,%d, %ux%u, %u animation frames\n", step.sText.c_str(),
              editor.GetVideoFramesNumber(), id, placed->Left(), placed->Top(), step.ui32Width, step.ui32Height,
              placed->FramesNumber());
  return true;
}

// A WAV the audio-track mixer reads as it is: PCM of the movie's sound with the 46-byte header the
// converter writes (a format block of 18 bytes), so its samples start where the mixer looks for them.
bool WavFitsTheMovie(const std::vector<uint8_t>& h, const QelPlayerCore::TQelAudioTrackProperties& sound) {
  // Puts the bytes together in little-endian order, as WAV files have them. Neither function tests
  // the length, so they may be called only after the size test at the start of the expression
  // below.
  auto u16 = [&h](size_t at) { return uint32_t(h[at]) | uint32_t(h[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The format block starts at 20 and is 18 bytes long, so "data" stands at 38 and the samples
  // start at 46. Format 1 is PCM. The common WAV with a 16-byte format block has a 44-byte header;
  // it fails the test at 16 and is converted, even when its sound would fit.
  return h.size() >= 46 && std::memcmp(h.data(), "RIFF", 4) == 0 && std::memcmp(h.data() + 8, "WAVEfmt ", 8) == 0 &&
         u32(16) == 18 && u16(20) == 1 && u16(22) == sound.ui32Channels && u32(24) == sound.ui32Frequency &&
         u16(34) == 16 && std::memcmp(h.data() + 38, "data", 4) == 0;
}

bool AddAudioTrack(TSession& s, const TStep& step) {
  TQelEditorCore& editor = *s.pEditor;
  // The movie's sound sets the channels and the rate that the added track has to match.
  const std::shared_ptr<QelPlayerCore::TQelAudioTrackProperties> sound = editor.GetAudioTrackProperties();
  if (!sound) return Fail("--%s: the movie has no sound to mix the audio track into", step.sText);
  if (!FramesInRange(editor, step, {step.ui32A})) return false;

  std::optional<std::vector<uint8_t>> head;
  {
    std::ifstream in(step.sFile, std::ios::binary);
    std::vector<uint8_t> h(46);
    // Only the header is read for the decision. A file shorter than 46 bytes makes the read fail,
    // head stays empty, and the file goes to the converter.
    if (in.read(reinterpret_cast<char*>(h.data()), std::streamsize(h.size()))) head = std::move(h);
  }
  std::string wav = step.sFile;
  uint64_t sizeMs = 0;
  const bool convert = !head || !WavFitsTheMovie(*head, *sound);
  if (convert) {
    // Converted into the editing folder; the insert copies it into a companion file of its own.
    wav = s.FolderName() + "audio-track.converting.wav";
    // Clears away a file of this name that an earlier run may have left in a resumed folder.
    RemoveOutput(wav);
    const std::optional<std::u16string> source = Utf8ToUtf16(step.sFile), target = Utf8ToUtf16(wav);
    bool ok = false;
    if (source && target) {
      TProgressReport progress(step.sText);
      // Converts straight to the movie's channels and rate at 16 bits, and returns the length of
      // the sound in sizeMs.
      ok = editor.ConvertMediaFileToWav(*source, *target, 0, sizeMs, sound->ui32Channels, 16, sound->ui32Frequency,
                                        progress.Event());
    }
    if (!ok) {
      RemoveOutput(wav);
      return Fail(gInterrupted ? "--%s: interrupted" : "--%s: cannot convert the sound of %s to WAV", step.sText,
                  step.sFile);
    }
  }
  struct TConverted {  // the converted WAV goes whatever happens after it
    std::string sPath;
    ~TConverted() {
      if (!sPath.empty()) RemoveOutput(sPath);
    }
  } converted{convert ? wav : std::string()};

  // Declared after the guard for the converted file and so destroyed before it: the stream is gone
  // by the time the file is deleted.
  auto bag = std::make_shared<QelPlayerCore::TAudioTrackPropertiesCore>();
  try {
    const std::optional<std::u16string> path = Utf8ToUtf16(wav);
    if (!path) return Fail("the path \"%s\" is not valid UTF-8", wav);
    bag->pWAVStream = std::make_shared<System::IO::FileStream>(*path, System::IO::FileMode::Open,
                                                               System::IO::FileAccess::Read, System::IO::FileShare::Read);
  } catch (const System::Exception& x) {
    return Fail("--%s: cannot read %s", step.sText, wav + " (" + x.what() + ")");
  }
  if (!convert) {
    const uint64_t bytesPerSecond = uint64_t(sound->ui32Channels) * 2 * sound->ui32Frequency;
    // A file used as it is has not passed through the converter, so its length is worked out from
    // its size. Stereo at 44100 Hz is 176400 bytes a second; a file of 352846 bytes holds 352800
    // bytes of samples, which is 2000 ms.
    sizeMs = bytesPerSecond == 0 ? 0 : uint64_t(std::max<int64_t>(bag->pWAVStream->Length() - 46, 0)) * 1000 / bytesPerSecond;
  }
  bag->StartFrame(step.ui32A);
  bag->LengthInFrames(0);  // to the end of the movie: the track stops where its sound does
  // Recorded once the sound is ready and its file is open, so a file that cannot be read or
  // converted adds no step. The stream is closed on this way out as well.
  if (!s.pManager->CreateUndoRedoStep(Text16(step.sText), ViewParams(editor), QelPlayerCore::TUndoOperation)) {
    bag->pWAVStream->Close();
    return Fail("--%s: cannot record an undo step in %s", step.sText, s.FolderName());
  }
  uint32_t id = 0;
  const bool inserted = editor.InsertAudioTrack(*bag, id);
  // Closed before the result is looked at, so that both outcomes release the file.
  bag->pWAVStream->Close();
  if (!inserted) return Fail("--%s: the audio track was not placed", step.sText);
  const std::shared_ptr<QelPlayerCore::TAudioTrackPropertiesCore> placed =
      editor.GetAudioTrackObjectsList()->GetById(id);
  if (!placed) return Fail("--%s: the audio-track object %s is not in the movie", step.sText, std::to_string(id));
  std::printf("%s: %u frames, audio-track object %u from frame %u, %llu ms of sound%s\n", step.sText.c_str(),
              editor.GetVideoFramesNumber(), id, placed->StartFrame(), static_cast<unsigned long long>(sizeMs),
              convert ? " converted to WAV" : "");
  return true;
}

// Plays the movie from frame 0 on the editor's own thread while this thread serves the window and
// prints. It succeeds only when the end of the movie is reported: a timeout, a closed window and
// Ctrl-C are failures. The window is handed back to Run, which keeps it until the editor is
// closed.
bool PlayOnce(TSession& s, std::unique_ptr<TEditWindow>& window) {
  TQelEditorCore& editor = *s.pEditor;
  const uint32_t frames = editor.GetVideoFramesNumber();
  const uint32_t width = editor.GetWidth(), height = editor.GetHeight();
  const bool visible = QelWindowHasDisplay();
  window = std::make_unique<TEditWindow>(u"QelEditWindow", u"qel-edit", width, height, visible);
  if (window->Handle() == nullptr) return Fail("cannot create a window to play into");
  std::printf("window: %s %ux%u\n", visible ? "visible X11 window" : "hidden in-memory window", width, height);
  try {
    // A missing renderer does not end the play. The exception is reported and the frames are still
    // timed and counted.
    editor.SetOutputWindow(window->Handle(), 0, 0, width, height);
  } catch (const std::exception& x) {
    std::printf("renderer: none available (%s): frames are paced and reported without one\n", x.what());
  }

  // The handlers below hold a reference to this local object. Each return after they are set must
  // therefore clear them first.
  TPlayQueue queue;
  // Set before Play, so that the first frames are not missed. The handler only queues the frame
  // and wakes the main loop; printing there would hold up the playback.
  editor.OnFrameDisplayed([&queue](uint32_t frame, uint64_t, uint64_t ms) {
    std::lock_guard<std::mutex> l(queue.Mutex);
    queue.Frames.emplace_back(frame, ms);
    queue.Changed.notify_all();
  });
  editor.OnEndOfPlay([&queue] {
    std::lock_guard<std::mutex> l(queue.Mutex);
    queue.bEnded = true;
    queue.Changed.notify_all();
  });
  // Three times the playing time is plenty for the editor to reach the end.
  const auto limit = std::chrono::milliseconds(DurationMs(editor) * 3 + 5000);
  const Clock::time_point start = Clock::now();
  uint32_t shown = 0;
  bool ended = false, timedOut = false;
  // The edits or a resumed state may have left the editor on another frame, so playback is put
  // back to the start.
  if (!editor.SeekFrame(0) || !editor.Play()) {
    editor.OnFrameDisplayed(nullptr);
    editor.OnEndOfPlay(nullptr);
    return Fail("playback did not start");
  }
  while (!ended && !gWindowClosed && !gInterrupted) {
    window->PumpMessages();
    std::deque<std::pair<uint32_t, uint64_t>> posted;
    {
      std::unique_lock<std::mutex> l(queue.Mutex);
      // Waits no longer than 10 ms, so that window messages and Ctrl-C are served even while no
      // frame arrives.
      queue.Changed.wait_for(l, std::chrono::milliseconds(10), [&] { return queue.bEnded || !queue.Frames.empty(); });
      // The queue is emptied by a swap under the lock and printed after the lock is released, so
      // the handlers wait only briefly. bEnded is read under the same lock, so frames queued
      // before the end are in this batch.
      posted.swap(queue.Frames);
      ended = queue.bEnded;
    }
    for (const auto& [frame, ms] : posted)
      std::printf("frame %u at %llu ms\n", frame, static_cast<unsigned long long>(ms));
    shown += uint32_t(posted.size());
    if (!ended && Clock::now() - start > limit) {
      timedOut = true;
      break;
    }
  }
  // Reached from each way out of the loop. It comes before the handlers are cleared and before
  // queue goes out of scope, because the play thread may still be calling them until it has
  // stopped.
  StopOrGiveUp(editor);
  editor.OnFrameDisplayed(nullptr);
  editor.OnEndOfPlay(nullptr);
  // Frames posted between the last look and the stop.
  for (const auto& [frame, ms] : queue.Frames) std::printf("frame %u at %llu ms\n", frame, static_cast<unsigned long long>(ms));
  // queue is read without its lock here: the player has been stopped and the handlers are cleared,
  // so nothing writes to it any more.
  shown += uint32_t(queue.Frames.size());
  std::printf("frames displayed: %u of %u\n", shown, frames);
  if (timedOut) return Fail("playback did not end within %s ms", std::to_string(limit.count()));
  if (gWindowClosed) return Fail("the window was closed before the end of the movie");
  if (!ended) return Fail("playback interrupted");
  return true;
}

// A failed output is removed: nothing half-written stays behind.
void RemoveOutput(const std::string& path) {
  // The error code keeps this from throwing. A file that does not exist is no error, so it can be
  // called when the failed work may not have created one.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool Export(TSession& s, const TExport& x) {
  TQelEditorCore& editor = *s.pEditor;
  const std::optional<std::u16string> out = Utf8ToUtf16(x.sPath);
  if (!out) return Fail("the path \"%s\" is not valid UTF-8", x.sPath);
  const uint32_t w = x.ui32Width != 0 ? x.ui32Width : editor.GetWidth();
  const uint32_t h = x.ui32Height != 0 ? x.ui32Height : editor.GetHeight();
  // Set anew for each export, since one run may write both formats. An MP4 keeps the rate measured
  // when the movie was opened.
  editor.SetEncoderOptions(x.bGif ? QelPlayerCore::TQelEncoderFormatsCore::GIF
                                  : QelPlayerCore::TQelEncoderFormatsCore::MP4Openh264,
                           u"", 0, x.bGif ? kGifFps : int(s.ui32Fps), 2, 128, x.bGif);
  bool ok = false;
  {
    TProgressReport progress("export " + x.sPath);
    ok = editor.RecodeAndSaveAs(*out, w, h, progress.Event());
  }
  if (!ok) {
    // Ctrl-C comes through here too, because the cancelled export returns false.
    RemoveOutput(x.sPath);
    return Fail(gInterrupted ? "the export to %s was interrupted" : "the export to %s failed", x.sPath);
  }
  std::printf("export %s at %ux%u: written\n", x.sPath.c_str(), w, h);
  return true;
}

// Converts the last exported file, so it has to run after the exports. The channels and the rate
// are those of the opened movie's sound.
bool WriteWav(TSession& s, const TOptions& o, const QelPlayerCore::TQelAudioTrackProperties& sound) {
  const std::optional<std::u16string> source = Utf8ToUtf16(o.Exports.back().sPath);
  const std::optional<std::u16string> target = Utf8ToUtf16(o.sWav);
  if (!source || !target) return Fail("the path \"%s\" is not valid UTF-8", o.sWav);
  uint64_t sizeMs = 0;
  bool ok = false;
  {
    TProgressReport progress("wav " + o.sWav);
    ok = s.pEditor->ConvertMediaFileToWav(*source, *target, 0, sizeMs, sound.ui32Channels, 16, sound.ui32Frequency,
                                          progress.Event());
  }
  if (!ok) {
    RemoveOutput(o.sWav);
    return Fail("converting the sound of %s to %s failed", o.Exports.back().sPath, o.sWav);
  }
  std::printf("wav %s at %u Hz, %u channels, 16 bits: written\n", o.sWav.c_str(), sound.ui32Frequency,
              sound.ui32Channels);
  return true;
}

bool CopyFolder(TSession& s, const TOptions& o) {
  const std::optional<std::u16string> target = Utf8ToUtf16(o.sCopyFolder);
  if (!target) return Fail("the path \"%s\" is not valid UTF-8", o.sCopyFolder);
  bool ok = false;
  {
    TProgressReport progress("copy-folder " + o.sCopyFolder);
    try {
      ok = s.pManager->CopyCurrentEditorFilesAndState(*target, progress.Event());
    } catch (const System::Exception& x) {
      // Closes the progress line before the message, which is printed while the report is still in
      // scope.
      progress.End();
      return Fail("--copy-folder %s: %s", o.sCopyFolder, x.what());
    }
  }
  if (!ok) return Fail("--copy-folder %s: the copy failed", o.sCopyFolder);
  std::printf("copy-folder %s: written with the final state\n", o.sCopyFolder.c_str());
  return true;
}

// The edited movie as its final state in the editing folder has it, then the others without editing
// state, into a new folder beside the movie.
bool MergeWithOthers(TSession& s, const TOptions& o, const std::u16string& movie) {
  using QelPlayerCore::TMergeMoviesTransitionCore;
  // The merge takes the edited movie from its folder and not from the open editor, so the current
  // state must be written there first.
  if (!s.pManager->SaveFinalState(s.pFolder->strTempFolder))
    return Fail("cannot save the final state in %s for the merge", s.FolderName());
  // Each entry is a movie and, where it has one, its editing folder. Without a folder a movie is
  // joined as its file is.
  std::vector<std::pair<std::u16string, std::optional<std::u16string>>> movies = {{movie, s.pFolder->strTempFolder}};
  for (const std::string& other : o.Merge) {
    std::error_code ec;
    const std::optional<std::u16string> path =
        Utf8ToUtf16(std::filesystem::absolute(other, ec).lexically_normal().string());
    if (ec || !path) return Fail("the path \"%s\" is not usable", other);
    movies.emplace_back(*path, std::nullopt);
  }
  std::vector<TMergeMoviesTransitionCore> transitions;
  // One transition for each movie after the first, so three movies need two. The times are
  // milliseconds: 2000 for the fades and 1000 for the solid colour.
  if (o.eTransition) transitions.assign(o.Merge.size(), TMergeMoviesTransitionCore(*o.eTransition, 2000, 1000));
  char id[32];
  // The number makes the name of the folder new for each merge. It is written in hex digits, which
  // are ASCII, so widening them one by one gives correct UTF-16.
  std::snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(TQelUndoRedoManager::GenerateUniqueId()));
  const std::u16string folder = movie + u"." + std::u16string(id, id + std::strlen(id)) + u".merged";
  const std::string shown = Utf16ToUtf8(folder);
  TQelEditorCore& editor = *s.pEditor;
  bool ok = false;
  {
    TProgressReport progress("merge");
    ok = TQelEditorCore::MergeMovies(movies, transitions, folder, editor.GetWidth(), editor.GetHeight(), s.ui32Fps, 1,
                                     progress.Event());
  }
  if (!ok) {
    std::error_code ec;
    // Removes the folder with whatever the merge had already written. Its name is new for this
    // merge, so it holds no earlier work.
    std::filesystem::remove_all(shown, ec);
    return Fail(gInterrupted ? "the merge into %s was interrupted" : "the merge into %s failed", shown);
  }
  std::printf("merge %s/video.mp4: %zu movies joined, with the objects and the final state\n", shown.c_str(),
              movies.size());
  return true;
}

// Everything after the editor has the movie: false at the first failure.
bool Edit(const TOptions& o, const std::u16string& movie, TSession& s, std::unique_ptr<TEditWindow>& window) {
  TQelEditorCore& editor = *s.pEditor;
  const uint32_t frames = editor.GetVideoFramesNumber();
  if (frames == 0) return Fail("%s has no video to edit", o.sMovie);
  const uint64_t ms = DurationMs(editor);
  // The rate is worked out from the opened movie before the steps, because a freeze or a speed
  // change would alter the ratio. 300 frames in 10010 ms give 29.97, rounded to 30. A duration of
  // 0 is raised to 1 to avoid a division by zero, and the result is held between 1 and 120.
  s.ui32Fps = uint32_t(std::clamp(std::lround(double(frames) * 1000.0 / double(std::max<uint64_t>(ms, 1))), 1L, 120L));
  std::printf("movie: %u frames, %ux%u, %u fps, %llu ms\n", frames, editor.GetWidth(), editor.GetHeight(), s.ui32Fps,
              static_cast<unsigned long long>(ms));
  const std::shared_ptr<QelPlayerCore::TQelAudioTrackProperties> sound = editor.GetAudioTrackProperties();
  if (sound)
    std::printf("audio: %u Hz, %u channels\n", sound->ui32Frequency, sound->ui32Channels);
  else
    std::printf("audio: none\n");
  // Tested before the folder is made, so that a long run of edits does not end in an output that
  // cannot be written. It also makes sound non-null wherever WriteWav is called.
  if (!o.sWav.empty() && !sound) return Fail("--wav %s: the movie has no sound to convert", o.sWav);

  // Has to come before the steps: the edits record their undo states through the manager that this
  // call creates. A resumed state also replaces the movie's frames here, so the steps count from
  // the resumed movie.
  if (!TakeFolder(o, movie, s)) return false;
  for (const TStep& step : o.Steps) {
    // Catches a Ctrl-C between two steps, including after edits that take no progress event.
    if (gInterrupted) return Fail("interrupted");
    bool ok = false;
    if (step.eKind == TStepKind::Overlay)
      ok = AddOverlay(editor, step);
    else if (step.eKind == TStepKind::Image)
      ok = AddImage(s, step);
    else if (step.eKind == TStepKind::AudioTrack)
      ok = AddAudioTrack(s, step);
    else if (step.eKind == TStepKind::Undo || step.eKind == TStepKind::Redo)
      ok = UndoOrRedo(s, step);
    else
      ok = ApplyEdit(s, step);
    if (!ok) return false;
  }
  std::printf("edited: %u frames, %llu ms\n", editor.GetVideoFramesNumber(),
              static_cast<unsigned long long>(DurationMs(editor)));
  if (o.bPlay && !PlayOnce(s, window)) return false;
  for (const TExport& x : o.Exports)
    if (!Export(s, x)) return false;
  if (!o.sWav.empty() && !WriteWav(s, o, *sound)) return false;
  if (!o.sCopyFolder.empty() && !CopyFolder(s, o)) return false;
  if (!o.Merge.empty() && !MergeWithOthers(s, o, movie)) return false;
  // Comes last, so that a failed play or output ends the run before this save.
  if (o.bKeep && !s.pManager->SaveFinalState(s.pFolder->strTempFolder))
    return Fail("cannot save the final state in %s", s.FolderName());
  return true;
}

// What stays of the editing folder: kept with its final state after a good run with --keep;
// removed after any other good run, and after a failed one that made it; a resumed folder of a
// failed run keeps the state it had.
void Finish(const TOptions& o, TSession& s, bool ok) {
  try {
    if (s.pManager) s.pManager->Close();
    s.pEditor->Close();
    // No folder was taken, for instance when the movie has no video or an output needs sound it
    // lacks.
    if (!s.pFolder) return;
    if (ok && o.bKeep) {
      s.pFolder->Close();
      std::printf("folder: %s kept with the final state; continue with --resume\n", s.FolderName().c_str());
    } else if (ok || !s.bResumed) {
      if (s.pFolder->RemoveTempFolder())
        std::printf("folder: %s removed\n", s.FolderName().c_str());
      else
        std::fprintf(stderr, "qel-edit: could not remove the editing folder %s\n", s.FolderName().c_str());
    } else {
      s.pFolder->Close();
      std::fprintf(stderr, "qel-edit: %s keeps the state it had before this run\n", s.FolderName().c_str());
    }
  } catch (const std::exception& x) {
    // A problem while closing is only reported; the exit code still follows the result of the
    // edits.
    std::fprintf(stderr, "qel-edit: while closing: %s\n", x.what());
  }
}

int Run(const TOptions& o) {
  std::error_code ec;
  // The editing folder and the merge folder are named after this path, so a relative path and an
  // absolute one lead to the same place. Removing "." and ".." by text alone needs no access to
  // the disk.
  const std::string moviePath = std::filesystem::absolute(o.sMovie, ec).lexically_normal().string();
  const std::optional<std::u16string> movie = Utf8ToUtf16(moviePath);
  if (ec || !movie) {
    std::fprintf(stderr, "qel-edit: the path \"%s\" is not usable\n", o.sMovie.c_str());
    return 1;
  }
  std::printf("qel-edit %s\n", moviePath.c_str());
  // The window outlives the editor, whose renderer draws into it until the editor is closed.
  std::unique_ptr<TEditWindow> window;
  TSession s;
  s.pEditor = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_D3D9);  // it scales exported pictures
  if (!s.pEditor->Open(*movie)) {
    std::fprintf(stderr, "qel-edit: cannot open the movie %s\n", o.sMovie.c_str());
    // No folder exists yet, so closing the editor is all there is to clean up and Finish is not
    // needed.
    s.pEditor->Close();
    return 1;
  }
  bool ok = false;
  try {
    ok = Edit(o, *movie, s, window);
  } catch (const std::exception& x) {
    // The exception stops here, so that Finish runs after a throw as well and a new folder is not
    // left behind.
    std::fprintf(stderr, "qel-edit: %s\n", x.what());
    ok = false;
  }
  Finish(o, s, ok);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Keep progress and frame lines in order with the rest when piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool help = false;
  const std::optional<TOptions> options = ParseArguments(argc, argv, help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  // Puts the default action back as soon as the handler is entered, which is why a second Ctrl-C
  // ends the process.
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  // Installed after the command line has been accepted. Until then there is nothing to clean up,
  // and Ctrl-C ends the program in the ordinary way.
  sigaction(SIGINT, &sa, nullptr);
  return Run(*options);
}
