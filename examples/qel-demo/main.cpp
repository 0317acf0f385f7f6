// Example driver of the engine library: prints the CPU flags and memory figures it sees, opens a
// recording, plays it into a window (a visible X11 window when there is a display, else a hidden
// in-memory one), prints every displayed frame and, at the end, the measured play rate.
//
// It uses only what libQelPlayerBase.so exports: TQelPlayerBase, the diagnostics queries and the
// few window calls a host needs to make a window.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "editing/interpolation/OpticalFlow.h"
#include "examples/common/ExampleHost.h"
#include "engine/QelEditorBase.h"
#include "engine/QelPlayerBase.h"
#include "export/driver/QelEncoder.h"
#include "export/wav/VeyAudioConverter.h"
#include "foundation/diag/QelDiagnostics.h"
#include "platform/d3d9/D3D9Api.h"
#include "platform/window/WindowApi.h"

namespace {

using qelexample::gWindowClosed;
using qelexample::Utf8ToUtf16;
using Clock = std::chrono::steady_clock;

// Exit status for a command line that could not be parsed; failures after that point end with
// status 1.
constexpr int kExitUsage = 2;
// A renderer that was made but never presents anything shows no frame: after this long the demo
// plays again without one.
constexpr std::chrono::milliseconds kFirstFrameLimit{3000};
// The player's Stop waits for its play thread; a player that hangs there must not hang the demo.
constexpr std::chrono::seconds kStopLimit{10};

const char kUsage[] =
    "usage: qel-demo <recording.mp4> [--renderer gdi|opengl|drawdib|d3d9|d3d9wpf] [--speed X] [--hidden]\n"
    "                [--image <picture.bmp>] [--audio-track <media>]\n"
    "                [--crop A:B] [--delete A:B] [--repeat A:B] [--freeze F:N]\n"
    "                [--save-state FILE] [--restore-state FILE]\n"
    "                [--change-speed FIRST LAST COEFFICIENT [--interpolate brox|farneback|blend]]\n"
    "                [--save-as OUT.mp4] [--export OUT.mp4|OUT.gif [--size WxH]]\n"
    "  --renderer     how frames reach the window (default opengl); d3d9wpf draws into a surface that the\n"
    "                 demo, as the host, copies into its window\n"
    "  --speed        play speed factor, 0.0625 to 16 (default 1)\n"
    "  --hidden       play into a hidden in-memory window even when there is a display\n"
    "  --image        a 32-bit BMP drawn over the whole movie at its top left corner\n"
    "  --audio-track  the sound of a media file mixed into the movie's sound from its first frame\n"
    "  --crop         keep visible frames A to B (inclusive); --delete removes them; --repeat plays them twice\n"
    "  --freeze       show visible frame F for N frames\n"
    "  --save-state   write the editing state to FILE; --restore-state reads one back\n"
    "  --change-speed plays visible frames FIRST to LAST COEFFICIENT times as long (above 1: slower);\n"
    "                 --interpolate makes in-between pictures for a slower range; prints the new frame table\n"
    "  --save-as      after the play, writes the edited movie (a copy of its samples when no edit changed a\n"
    "                 picture, else re-encoded); --export re-encodes it to MP4 or animated GIF, at WxH\n"
    "                 (letterboxed) or the movie's size; both go through the editor facade\n"
    "  edits and states are applied in the order given, then the movie plays\n";

// The parsed command line. Play and SaveAndExport only read it, because the same objects and edits
// may be applied to several players in one run: the first one, the replay without a renderer, and
// the editor's.
struct TOptions {
  std::string sRecording;
  TVideoRenderers eRenderer = TVideoRenderer_OpenGL;
  double dSpeed = 1.0;
  bool bHidden = false;
  std::string sImage;
  std::string sAudioTrack;
  // One step of the edit list. sKind is the option name without its dashes, and ApplyEdits both
  // dispatches on it and prints it. ui32A and ui32B are a frame range, except for freeze, where
  // they are the frame and the count. sPath is filled only for the two state file kinds, the last
  // three fields only for change-speed.
  struct TEdit {
    std::string sKind;
    uint32_t ui32A = 0, ui32B = 0;
    std::string sPath;
    double dCoefficient = 1.0;
    bool bInterpolate = false;
    TOpticalFlowAlgorithms eAlgorithm = TOpticalFlowAlgorithms::Brox;
  };
  // Kept in command line order, since each step works on the result of the one before it.
  std::vector<TEdit> Edits;
  std::string sSaveAs;
  std::string sExport;
  // Both stay 0 when no size was given; SaveAndExport then takes the movie's display size.
  uint32_t ui32ExportWidth = 0, ui32ExportHeight = 0;
};

// "A:B" with two whole numbers.
bool ParsePair(const std::string& v, uint32_t& a, uint32_t& b) {
  // Splits at the first colon. "10:19" gives 10 and 19; "10:" and ":19" fail on the empty half,
  // and "10:19:3" fails because the right half does not parse to its end.
  const size_t colon = v.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const std::string left = v.substr(0, colon), right = v.substr(colon + 1);
  const unsigned long x = std::strtoul(left.c_str(), &end, 10);
  // The check has to come before the second strtoul, which reuses end. The bound keeps out
  // UINT32_MAX, the value GetCurrentFrame's callers treat as no frame.
  if (left.empty() || *end != 0 || x > 0xFFFFFFFEul) return false;
  const unsigned long y = std::strtoul(right.c_str(), &end, 10);
  if (right.empty() || *end != 0 || y > 0xFFFFFFFEul) return false;
  // Written only once both halves are good, so a failed call leaves the caller's values as they
  // were.
  a = uint32_t(x), b = uint32_t(y);
  return true;
}

// nullopt (and a message on stderr) for a bad command line.
std::optional<TOptions> ParseArguments(int argc, char** argv) {
  TOptions o;
  bool haveRecording = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but stands last matches none of the value branches and falls
    // through to the "unknown or incomplete" message.
    const bool hasValue = i + 1 < argc;
    if (a == "--hidden") {
      o.bHidden = true;
    } else if (a == "--renderer" && hasValue) {
      const std::string v = argv[++i];
      if (v == "opengl") {
        o.eRenderer = TVideoRenderer_OpenGL;
      } else if (v == "gdi") {
        o.eRenderer = TVideoRenderer_GDI;
      } else if (v == "drawdib") {
        o.eRenderer = TVideoRenderer_DrawDib;
      } else if (v == "d3d9") {
        o.eRenderer = TVideoRenderer_D3D9;
      } else if (v == "d3d9wpf") {
        o.eRenderer = TVideoRenderer_D3D9_WPF;
      } else {
        std::fprintf(stderr, "qel-demo: unknown renderer \"%s\"\n", v.c_str());
        return std::nullopt;
      }
    } else if (a == "--save-as" && hasValue) {
      o.sSaveAs = argv[++i];
    } else if (a == "--export" && hasValue) {
      o.sExport = argv[++i];
      // The length test keeps the compare in range and also refuses a bare ".gif" with no name
      // before it. The match is case sensitive. SaveAndExport relies on this check when it looks
      // at the last four characters again.
      const bool gif = o.sExport.size() > 4 && o.sExport.compare(o.sExport.size() - 4, 4, ".gif") == 0;
      const bool mp4 = o.sExport.size() > 4 && o.sExport.compare(o.sExport.size() - 4, 4, ".mp4") == 0;
      if (!gif && !mp4) {
        std::fprintf(stderr, "qel-demo: --export writes a .mp4 or a .gif file\n");
        return std::nullopt;
      }
    } else if (a == "--size" && hasValue) {
      const std::string v = argv[++i];
      const size_t x = v.find('x');
      // Without an 'x' both halves become empty, which the check below refuses. "640x480" gives
      // "640" and "480".
      const std::string left = x == std::string::npos ? "" : v.substr(0, x);
      const std::string right = x == std::string::npos ? "" : v.substr(x + 1);
      char* end = nullptr;
      const unsigned long w = std::strtoul(left.c_str(), &end, 10);
      // Recorded now because the next strtoul overwrites end.
      const bool wOk = !left.empty() && *end == 0;
      const unsigned long h = std::strtoul(right.c_str(), &end, 10);
      if (!wOk || right.empty() || *end != 0 || w == 0 || h == 0 || w > 65535 || h > 65535) {
        std::fprintf(stderr, "qel-demo: --size takes WIDTHxHEIGHT\n");
        return std::nullopt;
      }
      o.ui32ExportWidth = uint32_t(w), o.ui32ExportHeight = uint32_t(h);
    } else if (a == "--image" && hasValue) {
      o.sImage = argv[++i];
    } else if (a == "--audio-track" && hasValue) {
      o.sAudioTrack = argv[++i];
    } else if ((a == "--crop" || a == "--delete" || a == "--repeat" || a == "--freeze") && hasValue) {
      TOptions::TEdit e;
      e.sKind = a.substr(2);
      if (!ParsePair(argv[++i], e.ui32A, e.ui32B)) {
        std::fprintf(stderr, "qel-demo: %s takes two frame numbers A:B\n", a.c_str());
        return std::nullopt;
      }
      o.Edits.push_back(e);
    } else if (a == "--change-speed" && i + 3 < argc) {
      TOptions::TEdit e;
      e.sKind = "change-speed";
      char* end = nullptr;
      // The three declarators are evaluated from left to right, so the increments of i pick up the
      // arguments in order.
      const std::string first = argv[++i], last = argv[++i], coefficient = argv[++i];
      const unsigned long x = std::strtoul(first.c_str(), &end, 10);
      const bool firstOk = !first.empty() && *end == 0 && x <= 0xFFFFFFFEul;
      const unsigned long y = std::strtoul(last.c_str(), &end, 10);
      const bool lastOk = !last.empty() && *end == 0 && y <= 0xFFFFFFFEul;
      e.dCoefficient = std::strtod(coefficient.c_str(), &end);
      if (!firstOk || !lastOk || coefficient.empty() || *end != 0) {
        std::fprintf(stderr, "qel-demo: --change-speed takes FIRST LAST COEFFICIENT\n");
        return std::nullopt;
      }
      e.ui32A = uint32_t(x), e.ui32B = uint32_t(y);
      // --interpolate is recognised only directly after the coefficient, as part of this edit.
      // Anywhere else it reaches the unknown option branch.
      if (i + 2 < argc && std::string(argv[i + 1]) == "--interpolate") {
        const std::string algorithm = argv[i + 2];
        // Steps over both the option and its algorithm name; the loop's own increment then moves
        // to the next argument.
        i += 2;
        e.bInterpolate = true;
        if (algorithm == "brox") {
          e.eAlgorithm = TOpticalFlowAlgorithms::Brox;
        } else if (algorithm == "farneback") {
          e.eAlgorithm = TOpticalFlowAlgorithms::Farneback;
        } else if (algorithm == "blend") {
          e.eAlgorithm = TOpticalFlowAlgorithms::SimplePixelsBlending;
        } else {
          std::fprintf(stderr, "qel-demo: unknown interpolation \"%s\"\n", algorithm.c_str());
          return std::nullopt;
        }
      }
      o.Edits.push_back(e);
    } else if ((a == "--save-state" || a == "--restore-state") && hasValue) {
      TOptions::TEdit e;
      e.sKind = a.substr(2);
      e.sPath = argv[++i];
      o.Edits.push_back(e);
    } else if (a == "--speed" && hasValue) {
      const char* v = argv[++i];
      char* end = nullptr;
      const double x = std::strtod(v, &end);
      // Written as a negated range test so that "nan", which strtod accepts, is refused too: both
      // comparisons are false for it. end == v catches text with no number at all, and *end != 0
      // catches trailing characters such as "2x".
      if (end == v || *end != 0 || !(x >= TQelPlayerBase::MinSpeedFactor() && x <= TQelPlayerBase::MaxSpeedFactor())) {
        std::fprintf(stderr, "qel-demo: speed \"%s\" is not a factor from %g to %g\n", v,
                     TQelPlayerBase::MinSpeedFactor(), TQelPlayerBase::MaxSpeedFactor());
        return std::nullopt;
      }
      o.dSpeed = x;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "qel-demo: unknown or incomplete option \"%s\"\n", a.c_str());
      return std::nullopt;
    } else if (!haveRecording) {
      o.sRecording = a;
      haveRecording = true;
    } else {
      std::fprintf(stderr, "qel-demo: more than one recording given\n");
      return std::nullopt;
    }
  }
  if (!haveRecording) {
    std::fprintf(stderr, "qel-demo: no recording given\n");
    return std::nullopt;
  }
  return o;
}

// Turns the player's UTF-16 renderer name into plain ASCII for printf, with '?' for each unit
// outside ASCII. The loop runs to the terminating zero, so it depends on GetRendererName leaving
// one within the 64 units.
std::string RendererName(TVideoRenderers kind) {
  char16_t name[64];
  TQelPlayerBase::GetRendererName(kind, name, 64);
  std::string s;
  for (const char16_t* p = name; *p != 0; ++p) s.push_back(*p < 0x80 ? char(*p) : '?');
  return s;
}

void PrintDiagnostics(const std::string& recording) {
  std::printf("qel-demo %s\n", recording.c_str());
  QelLogText(("qel-demo started for " + recording).c_str());

  char names[256];
  uint32_t n = QelGetCpuFeatureNames(names, sizeof names);
  // A count of 0, or one that does not fit the 256-byte buffer, is shown as not available instead
  // of printing the buffer.
  std::printf("CPU features: %s\n", n > 0 && n < sizeof names ? names : "(not available)");

  TQelMemoryFigures mem{};
  if (QelGetMemoryFigures(&mem)) {
    const double mib = 1024.0 * 1024.0;
    std::printf("Processors: %u\n", mem.ui32Processors);
    std::printf("Process memory: peak %.1f MiB, working %.1f MiB\n", double(mem.ui64PeakWorkingSet) / mib,
                double(mem.ui64WorkingSet) / mib);
    std::printf("Machine memory: load %u%%, available %.0f of %.0f MiB\n", mem.ui32MemoryLoad,
                double(mem.ui64AvailPhys) / mib, double(mem.ui64TotalPhys) / mib);
  } else {
    std::printf("Memory figures: (not available)\n");
  }
}

// What the play thread's callbacks report to the main thread.
struct TPlayState {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool bEnded = false;
  uint32_t ui32Frames = 0;
  // Both times mean something only when ui32Frames is above 0.
  Clock::time_point FirstFrame{};
  Clock::time_point LastFrame{};

  // Has to run before the player starts, or it would wipe frames already counted. The two times
  // need no clearing, because the first frame of the next play overwrites both.
  void Reset() {
    std::lock_guard<std::mutex> l(Mutex);
    bEnded = false;
    ui32Frames = 0;
  }
};

// Runs on the play thread for each displayed frame; user is the TPlayState given at registration.
void OnFrameDisplayed(void* user, uint32_t visibleIndex, uint64_t /*trackTime*/, uint64_t ms) {
  auto* state = static_cast<TPlayState*>(user);
  std::printf("frame %u at %llu ms\n", visibleIndex, static_cast<unsigned long long>(ms));
  // Taken before the lock, so time spent waiting for the main thread does not shift the measured
  // rate.
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> l(state->Mutex);
  if (state->ui32Frames++ == 0) state->FirstFrame = now;
  state->LastFrame = now;
  // WaitForEnd's wait tests only bEnded, so a frame wakes it without ending its wait early.
  state->Changed.notify_all();
}

// Sets the flag under the mutex, so WaitForEnd cannot miss it between testing the flag and going
// to sleep.
void OnEndOfPlay(void* user) {
  auto* state = static_cast<TPlayState*>(user);
  std::lock_guard<std::mutex> l(state->Mutex);
  state->bEnded = true;
  state->Changed.notify_all();
}

// The window to play into, of the demo's own class: closing it ends the demo.
using TDemoWindow = qelexample::TPlayWindow;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Stops the player, giving up on the process when its play thread does not end.
void StopOrGiveUp(TQelPlayerBase& player) {
  qelexample::StopOrGiveUp([&player] { player.Stop(); }, kStopLimit, "qel-demo: the player");
}

// What a WPF host does: polls the renderer's surface and, when it changed, shows it in its own window.
struct TSurfaceHost {
  // Time stamp of the surface last shown. It starts at 0, so a surface still stamped 0 counts as
  // unchanged.
  uint64_t ui64LastTime = 0;
  uint32_t ui32Shown = 0;
  std::vector<uint8_t> Pixels;
  void Poll(TQelPlayerBase& player, HWND hWnd) {
    SIZE size{};
    uint64_t time = 0;
    void* surface = player.GetD3D9SurfacePtr(size, time);
    if (surface == nullptr || time == ui64LastTime) return;
    UINT w = 0, h = 0;
    // Called twice: first without a buffer to learn the size, then with one to fetch the pixels.
    if (!QelD3D9ReadSurface(surface, &w, &h, nullptr, 0)) return;
    // Four bytes per pixel, so 640x480 needs 1,228,800 bytes. The cast makes the product size_t
    // wide before it can overflow 32 bits. The vector is a member so that its memory is reused
    // from frame to frame.
    Pixels.resize(size_t(w) * h * 4);
    if (!QelD3D9ReadSurface(surface, &w, &h, Pixels.data(), Pixels.size())) return;
    QelWindowPresent(hWnd, 0, 0, w, h, Pixels.data(), w * 4);
    // Updated only after the picture was handed to the window, so a failed read is tried again at
    // the next poll.
    ui64LastTime = time;
    ++ui32Shown;
  }
};

// How a wait ended: the player reported its end, the user closed the window, the overall limit
// passed, or no frame at all came within kFirstFrameLimit although a renderer exists.
enum class TWaitResult { Ended, Closed, TimedOut, NoFirstFrame };

// Waits for the end of play while keeping the window's messages flowing.
TWaitResult WaitForEnd(TPlayState& state, TDemoWindow& window, Clock::time_point start,
                       std::chrono::milliseconds limit, bool watchFirstFrame, TQelPlayerBase& player,
                       TSurfaceHost* pHost) {
  for (;;) {
    // Messages are handled before the closed flag is tested, so a click on the close button takes
    // effect in the same round.
    window.PumpMessages();
    if (pHost != nullptr) pHost->Poll(player, window.Handle());
    if (gWindowClosed) return TWaitResult::Closed;
    std::unique_lock<std::mutex> l(state.Mutex);
    // The timeout sets the pace of the loop: 10 ms is enough for window messages, while a surface
    // host polls every 2 ms to catch frame changes. The lock is released while waiting, which lets
    // the callbacks in.
    state.Changed.wait_for(l, std::chrono::milliseconds(pHost != nullptr ? 2 : 10), [&] { return state.bEnded; });
    // The end is tested before both time limits, so a play that finished counts as ended even if a
    // limit passed in the same round.
    if (state.bEnded) return TWaitResult::Ended;
    const auto elapsed = Clock::now() - start;
    // ui32Frames is read while the lock from above is still held.
    if (watchFirstFrame && state.ui32Frames == 0 && elapsed > kFirstFrameLimit) return TWaitResult::NoFirstFrame;
    if (elapsed > limit) return TWaitResult::TimedOut;
  }
}

// Copies a path into an object's path member; false when it does not fit.
bool SetObjectPath(char16_t* pMember, const std::u16string& path) {
  // A path that fills the member exactly is refused as well, because one unit must remain for the
  // terminating zero. That zero comes from clearing the member before the copy.
  if (path.size() >= QEL_OBJECT_PATH_UNITS) return false;
  std::memset(pMember, 0, QEL_OBJECT_PATH_BYTES);
  std::memcpy(pMember, path.data(), path.size() * sizeof(char16_t));
  return true;
}

// The demo's working folder (the player's temporary folder, the audio track's WAV), removed at the end.
struct TDemoFolder {
  std::filesystem::path Folder;
  std::u16string Path;  // the audio track's WAV, once converted
  ~TDemoFolder() {
    // The overload with an error code is used because an exception must not leave a destructor.
    std::error_code ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
  }
  bool Make() {
    // Repeated calls return the existing folder, so callers need not know who asked first.
    if (!Folder.empty()) return true;
    // A writable array, because mkdtemp replaces the X characters in place with the unique part of
    // the name.
    char folder[] = "/tmp/qel-demo-XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    Folder = folder;
    return true;
  }
  // Widens byte by byte, which is correct only for ASCII; the folder's template and the part
  // mkdtemp fills in are ASCII. The trailing slash is added here.
  std::u16string FolderW() const {
    const std::string s = Folder.string() + "/";
    return std::u16string(s.begin(), s.end());
  }
};

// Every visible frame: its time, duration and where its picture comes from.
void PrintFrameTable(TQelPlayerBase& player) {
  const uint32_t n = player.GetVideoFramesNumber();
  std::vector<TMP4VideoFrameInfo> infos(n);
  // got can be smaller than n, so the loop below runs over the entries actually filled in.
  const uint32_t got = n != 0 ? player.GetVideoFramesInfo(infos.data(), n) : 0;
  // Units per second of the track's times. With a scale of 90000, a time of 3000 prints as 33.3
  // ms. A scale of 0 becomes 1 to avoid dividing by zero.
  const double scale = player.GetVideoTrackScale() != 0 ? double(player.GetVideoTrackScale()) : 1.0;
  for (uint32_t k = 0; k < got; ++k) {
    const TMP4VideoFrameInfo& r = infos[k];
    // A temp_storage_id of -1 marks a picture taken from the movie, printed with its sample index;
    // any other value is the number of a picture made by an edit.
    std::printf("new frame %u: %.1f ms for %.1f ms, %s%s\n", k, double(r.time) * 1000.0 / scale,
                double(r.duration) * 1000.0 / scale,
                r.temp_storage_id == -1 ? "movie sample " : "made picture ",
                std::to_string(r.temp_storage_id == -1 ? r.index : uint32_t(r.temp_storage_id)).c_str());
  }
}

// Applies the command line's edits and state files in order; false at the first that fails.
bool ApplyEdits(TQelPlayerBase& player, const TOptions& options) {
  for (const TOptions::TEdit& e : options.Edits) {
    bool ok = false;
    if (e.sKind == "crop") {
      // The range is given by frame numbers, so both time arguments get UINT64_MAX, the same value
      // Seek gets when a frame is meant.
      ok = player.Crop(UINT64_MAX, UINT64_MAX, e.ui32A, e.ui32B);
    } else if (e.sKind == "delete") {
      ok = player.DeleteFrames(e.ui32A, e.ui32B);
    } else if (e.sKind == "repeat") {
      ok = player.RepeatFrames(e.ui32A, e.ui32B);
    } else if (e.sKind == "freeze") {
      ok = player.FreezeFrame(e.ui32A, e.ui32B);
    } else if (e.sKind == "change-speed") {
      ok = player.ChangeFramesSpeed(e.ui32A, e.ui32B, e.dCoefficient, e.bInterpolate, 0.0, e.eAlgorithm, nullptr,
                                    nullptr);
      if (ok) PrintFrameTable(player);
    } else {
      const std::optional<std::u16string> path = Utf8ToUtf16(e.sPath);
      // An invalid path makes ok false through the short circuit, before the optional is
      // dereferenced.
      ok = path && (e.sKind == "save-state" ? player.SaveStateToFile(path->c_str())
                                            : player.RestoreStateFromFile(path->c_str(), 0));
    }
    if (!ok) {
      // An edit without a path is named by its numbers, as in "--crop 3:9 failed". The temporary
      // strings live until the end of the fprintf call, so their c_str pointers stay valid for it.
      std::fprintf(stderr, "qel-demo: --%s %s failed\n", e.sKind.c_str(),
                   e.sPath.empty() ? (std::to_string(e.ui32A) + ":" + std::to_string(e.ui32B)).c_str() : e.sPath.c_str());
      return false;
    }
    std::printf("%s: now %u frames, %llu ms\n", e.sKind.c_str(), player.GetVideoFramesNumber(),
                static_cast<unsigned long long>(player.GetDuration()));
  }
  return true;
}

// Places the command line's image and audio track over the whole movie; false when one cannot be placed.
bool InsertObjects(TQelPlayerBase& player, const TOptions& options, TDemoFolder& wav) {
  if (!options.sImage.empty()) {
    const std::optional<std::u16string> path = Utf8ToUtf16(options.sImage);
    TQelMovieObject image;
    image.ObjectType = TQelMovieObjectType_Image;
    // The same file serves as source and final picture, as the demo does no conversion of its own.
    // An invalid path, a path too long for the member and a refused insertion all end in the same
    // message.
    if (!path || !SetObjectPath(image.Image.wcSourceFileName, *path) ||
        !SetObjectPath(image.Image.wcFinalFileName, *path) || !player.InsertImage(&image)) {
      std::fprintf(stderr, "qel-demo: cannot place the image %s\n", options.sImage.c_str());
      return false;
    }
    // Inserting stops the caches; seeking back restarts them with the image, as a host does.
    const uint32_t frame = player.GetCurrentFrame();
    // UINT32_MAX from GetCurrentFrame means there is no current frame, in which case the seek goes
    // to frame 0.
    if (player.GetVideoFramesNumber() > 0) player.Seek(UINT64_MAX, frame != UINT32_MAX ? frame : 0);
    std::printf("image object %u: %s over every frame\n", image.ui32ObjectId, options.sImage.c_str());
  }
  if (!options.sAudioTrack.empty()) {
    const std::optional<std::u16string> source = Utf8ToUtf16(options.sAudioTrack);
    uint32_t channels = 0, bits = 0, rate = 0;
    // Asked first because the WAV is made with the recording's own channel count and sample rate,
    // and a recording without sound offers neither.
    if (!player.GetAudioTrackProperties(channels, bits, rate)) {
      std::fprintf(stderr, "qel-demo: the recording has no sound to mix the audio track into\n");
      return false;
    }
    // The conversion is done once per run. The replay and the export open the same recording, so
    // the WAV made for the first player fits them too.
    if (wav.Path.empty()) {
      if (!wav.Make()) {
        std::fprintf(stderr, "qel-demo: cannot make a folder for the audio track\n");
        return false;
      }
      const std::optional<std::u16string> target = Utf8ToUtf16(wav.Folder.string() + "/track.wav");
      uint64_t sizeMs = 0;
      if (!source || !target ||
          !ConvertMediaFileToWav(source->c_str(), target->c_str(), 0, sizeMs, channels, 16, rate, nullptr, nullptr)) {
        std::fprintf(stderr, "qel-demo: cannot convert the sound of %s\n", options.sAudioTrack.c_str());
        return false;
      }
      // Set only after a successful conversion, so a non-empty Path means that the WAV is
      // complete.
      wav.Path = *target;
      std::printf("audio track: %s, %llu ms at %u Hz, %u channels\n", options.sAudioTrack.c_str(),
                  static_cast<unsigned long long>(sizeMs), rate, channels);
    }
    TQelMovieObject track;
    track.ObjectType = TQelMovieObjectType_AudioTrack;
    if (!SetObjectPath(track.AudioTrack.wcFinalFileName, wav.Path) || !player.InsertAudioTrack(&track)) {
      std::fprintf(stderr, "qel-demo: cannot place the audio track %s\n", options.sAudioTrack.c_str());
      return false;
    }
    std::printf("audio-track object %u: mixed from the first frame\n", track.ui32ObjectId);
  }
  return true;
}

// Prints a line only when the tenth changes. With 57 of 200 done, 570 / 200 gives 2 and "20%" is
// printed; further calls stay silent until 60. A total of 0 counts as complete. The previous tenth
// lives in the caller's variable behind user.
bool OnExportProgress(void* user, uint64_t done, uint64_t total) {
  auto* lastTenth = static_cast<uint64_t*>(user);
  const uint64_t tenth = total != 0 ? done * 10 / total : 10;
  if (tenth != *lastTenth) std::printf("export: %llu%%\n", static_cast<unsigned long long>(tenth * 10));
  *lastTenth = tenth;
  return true;
}

// The edited movie written through the editor facade, as an editor application does: a new facade on
// the recording, the same objects and edits, then the save or the export.
bool SaveAndExport(const TOptions& options, const std::u16string& path, TDemoFolder& folder) {
  if (options.sSaveAs.empty() && options.sExport.empty()) return true;
  // The Direct3D 9 renderer scales exported pictures; the others cannot.
  TQelEditorBase editor(TVideoRenderer_D3D9);
  if (!editor.Open(path.c_str())) {
    std::fprintf(stderr, "qel-demo: cannot open the recording again to export it\n");
    return false;
  }
  // Play has already made the folder when there are edits, so Make only confirms it here. The
  // folder must be set before ApplyEdits runs.
  if (!options.Edits.empty() && folder.Make()) editor.SetTempFolder(folder.FolderW().c_str());
  // The same order as in Play, so the written movie matches the one that was played.
  if (!InsertObjects(*editor.pPlayer, options, folder) || !ApplyEdits(*editor.pPlayer, options)) return false;
  bool ok = true;
  if (!options.sSaveAs.empty()) {
    const std::optional<std::u16string> out = Utf8ToUtf16(options.sSaveAs);
    // Asked before the save, so the message describes the edited state that SaveAs was given.
    const bool recode = editor.IsRecodingRequiredForSaveAs();
    editor.SetEncoderOptions(TQelEncoderFormats::MP4Openh264, u"", 0, 30, 2, 128, false);
    const bool saved = out && editor.SaveAs(out->c_str());
    std::printf("save as %s: %s (%s)\n", options.sSaveAs.c_str(), saved ? "written" : "failed",
                recode ? "re-encoded" : "samples copied");
    // A failed save does not prevent the export below; either failure makes the overall result
    // false.
    ok = ok && saved;
  }
  if (!options.sExport.empty()) {
    const std::optional<std::u16string> out = Utf8ToUtf16(options.sExport);
    // The last four characters exist because ParseArguments accepts only names longer than four
    // that end in .gif or .mp4.
    const bool gif = options.sExport.compare(options.sExport.size() - 4, 4, ".gif") == 0;
    const uint32_t w = options.ui32ExportWidth != 0 ? options.ui32ExportWidth : editor.GetDisplayWidth();
    const uint32_t h = options.ui32ExportHeight != 0 ? options.ui32ExportHeight : editor.GetDisplayHeight();
    editor.SetEncoderOptions(gif ? TQelEncoderFormats::GIF : TQelEncoderFormats::MP4Openh264, u"", 0, gif ? 10 : 30,
                             2, 128, gif);
    // Starts at 0, so the first progress line appears at 10%. It only has to live as long as the
    // RecodeAndSaveAs call that reports into it.
    uint64_t lastTenth = 0;
    const bool exported = out && editor.RecodeAndSaveAs(out->c_str(), w, h, OnExportProgress, &lastTenth);
    std::printf("export %s at %ux%u: %s\n", options.sExport.c_str(), w, h, exported ? "written" : "failed");
    ok = ok && exported;
  }
  return ok;
}

// Opens, edits, plays and reports, then saves or exports. Returns the process status: 0 for
// success, 1 for any failure, including a window closed early.
int Play(const TOptions& options) {
  const std::optional<std::u16string> path = Utf8ToUtf16(options.sRecording);
  if (!path) {
    std::fprintf(stderr, "qel-demo: the path \"%s\" is not valid UTF-8\n", options.sRecording.c_str());
    return 1;
  }
  // The window and the audio track's WAV outlive the player, which uses them until it is gone.
  TDemoFolder trackWav;
  std::unique_ptr<TDemoWindow> window;
  auto player = std::make_unique<TQelPlayerBase>();
  // Chosen before Open, because a renderer is made once per opened movie.
  player->SetRenderer(options.eRenderer);
  if (!player->Open(path->c_str())) {
    std::fprintf(stderr, "qel-demo: cannot open the recording %s\n", options.sRecording.c_str());
    return 1;
  }
  if (!options.Edits.empty()) {
    // Edits may need a temporary folder, so it is made and handed over before the first edit is
    // applied.
    if (!trackWav.Make()) {
      std::fprintf(stderr, "qel-demo: cannot make a temporary folder\n");
      return 1;
    }
    player->SetTempFolder(trackWav.FolderW().c_str());
  }
  if (!InsertObjects(*player, options, trackWav) || !ApplyEdits(*player, options)) return 1;
  const uint64_t durationMs = player->GetDuration();
  const uint32_t frames = player->GetVideoFramesNumber();
  const uint32_t width = player->GetDisplayWidth(), height = player->GetDisplayHeight();
  double frameRate = player->dFrameRate;
  // Falls back to the average when the player gives no rate: 300 frames in 10000 ms make 30 fps.
  if (frameRate <= 0 && durationMs > 0) frameRate = double(frames) * 1000.0 / double(durationMs);
  std::printf("duration: %llu ms\n", static_cast<unsigned long long>(durationMs));
  // Lines that start with "frame " are the displayed frames only.
  if (frames > 0)
    std::printf("video: %u frames, %ux%u, %.2f fps\n", frames, width, height, frameRate);
  else
    std::printf("video: none\n");
  uint32_t channels = 0, bits = 0, rate = 0;
  if (player->GetAudioTrackProperties(channels, bits, rate))
    std::printf("audio: %u Hz, %u channels\n", rate, channels);
  else
    std::printf("audio: none\n");

  const bool visible = !options.bHidden && QelWindowHasDisplay();
  // An audio-only recording still gets a window, as a host would give one.
  const uint32_t windowWidth = width != 0 ? width : 320, windowHeight = height != 0 ? height : 240;
  // Made only now because its size comes from the opened recording; the pointer is declared above
  // the player so that the window is destroyed after it.
  window = std::make_unique<TDemoWindow>(u"QelDemoWindow", u"qel-demo", windowWidth, windowHeight, visible);
  if (window->Handle() == nullptr) {
    std::fprintf(stderr, "qel-demo: cannot create a window to play into\n");
    return 1;
  }
  std::printf("window: %s %ux%u\n", visible ? "visible X11 window" : "hidden in-memory window", windowWidth,
              windowHeight);

  // True only when SetOutputWindow succeeded. It decides whether a missing first frame is watched
  // for, whether surfaces are polled and which play rate is printed.
  bool haveRenderer = false;
  if (frames > 0) {
    // A renderer that cannot be made arrives here as an exception. It is not fatal: the player
    // still paces and reports frames, so the play goes on without a picture.
    try {
      player->SetOutputWindow(window->Handle(), 0, 0, windowWidth, windowHeight);
      haveRenderer = true;
      std::printf("renderer: %s\n", RendererName(player->GetRenderer()).c_str());
    } catch (const std::exception& e) {
      std::printf("renderer: none available (%s): frames are paced and reported without one\n", e.what());
    }
  }
  if (options.dSpeed != 1.0) {
    player->SpeedFactor(options.dSpeed);
    std::printf("speed: %g\n", options.dSpeed);
  }

  // Declared after the player and therefore destroyed before it, so each return after a successful
  // start must stop the player first, or a late callback would reach a dead object.
  TPlayState state;
  Clock::time_point start{};
  uint32_t firstFrame = 0;  // where the play starts: an edit leaves the player at its first frame
  // Shared by the first play and the replay. The state is reset and both callbacks are set before
  // Start, so that no early frame or end is lost. The clock is also read before Start, which
  // counts the start-up time in the wall time and the limits.
  auto startPlaying = [&](TQelPlayerBase& p) {
    state.Reset();
    firstFrame = p.GetCurrentFrame();
    p.SetFrameDisplayedCallback(OnFrameDisplayed, &state);
    p.SetEndOfPlayCallback(OnEndOfPlay, &state);
    start = Clock::now();
    if (p.Start()) return true;
    std::fprintf(stderr, "qel-demo: playback did not start\n");
    return false;
  };
  // Playing time at the chosen speed: 10000 ms last 5000 ms at speed 2 and 20000 ms at speed 0.5.
  const double playMs = double(durationMs) / options.dSpeed;

  if (frames == 0) {
    // Without video there is no end-of-play call: play the sound for the recording's length.
    if (!startPlaying(*player)) return 1;
    std::printf("no video track: playing the sound for %.0f ms\n", playMs);
    // The comparison is done in fractional milliseconds, since playMs need not be whole.
    while (Clock::now() - start < std::chrono::duration<double, std::milli>(playMs) && !gWindowClosed) {
      window->PumpMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StopOrGiveUp(*player);
    std::printf("wall time: %lld ms\n", MsSince(start));
    return gWindowClosed ? 1 : 0;
  }

  // Three times the playing time is plenty for the player to reach the end.
  const auto limit = std::chrono::milliseconds(uint64_t(playMs * 3.0) + 5000);
  if (!startPlaying(*player)) return 1;
  TSurfaceHost host;
  // Only the WPF renderer draws into a surface that the host must show itself. The player is asked
  // which renderer it has, instead of trusting the option.
  TSurfaceHost* pHost = haveRenderer && player->GetRenderer() == TVideoRenderer_D3D9_WPF ? &host : nullptr;
  TWaitResult result = WaitForEnd(state, *window, start, limit, haveRenderer, *player, pHost);
  if (result == TWaitResult::NoFirstFrame) {
    // The renderer exists but could not set itself up, so the play thread shows nothing. A renderer
    // is made once per opened movie: open the recording again and play without one.
    StopOrGiveUp(*player);
    // The name has to be read here, while the player that had the renderer still exists.
    std::printf("no renderer is available: the %s presented no frame within %lld ms, playing again without one\n",
                RendererName(player->GetRenderer()).c_str(), static_cast<long long>(kFirstFrameLimit.count()));
    haveRenderer = false;
    // The new player gets neither SetRenderer nor SetOutputWindow, so it plays without a picture.
    // Objects, edits and speed were held by the old one and have to be applied again.
    player = std::make_unique<TQelPlayerBase>();
    if (!player->Open(path->c_str())) {
      std::fprintf(stderr, "qel-demo: cannot open the recording %s again\n", options.sRecording.c_str());
      return 1;
    }
    if (options.dSpeed != 1.0) player->SpeedFactor(options.dSpeed);
    if (!options.Edits.empty()) player->SetTempFolder(trackWav.FolderW().c_str());
    if (!InsertObjects(*player, options, trackWav) || !ApplyEdits(*player, options)) return 1;
    if (!startPlaying(*player)) return 1;
    pHost = nullptr;
    // start was set anew by startPlaying, so the replay has the full limit. The first frame watch
    // is off, as no renderer is left that could hold it back.
    result = WaitForEnd(state, *window, start, limit, false, *player, nullptr);
  }
  // Measured before stopping, so the time Stop takes is not part of the wall time.
  const long long wallMs = MsSince(start);
  if (result == TWaitResult::TimedOut) {
    std::fprintf(stderr, "qel-demo: playback did not end within %lld ms\n", static_cast<long long>(limit.count()));
    std::fflush(stdout);
    StopOrGiveUp(*player);
    return 1;
  }
  // After this the play thread is finished and the counts below are final.
  StopOrGiveUp(*player);
  uint32_t shown = 0;
  double ownRate = 0;
  {
    std::lock_guard<std::mutex> l(state.Mutex);
    shown = state.ui32Frames;
    const double span = std::chrono::duration<double>(state.LastFrame - state.FirstFrame).count();
    // n frames span n - 1 intervals: 31 frames with 1 s between first and last make 30 fps. A
    // single frame has no interval and leaves the rate at 0.
    if (shown > 1 && span > 0) ownRate = double(shown - 1) / span;
  }
  std::printf("frames displayed: %u\n", shown);
  // Frames from the start to the end that were not shown (the play thread skips late ones).
  const uint32_t toShow = firstFrame < frames ? frames - firstFrame : frames;
  std::printf("frames dropped: %u of %u\n", toShow > shown ? toShow - shown : 0u, toShow);
  if (haveRenderer)
    std::printf("play rate: %.2f fps (measured by the renderer)\n", player->GetPlayFPS());
  else
    std::printf("play rate: %.2f fps (measured from the displayed frames, no renderer)\n", ownRate);
  if (pHost != nullptr) std::printf("host: %u surface updates shown\n", pHost->ui32Shown);
  std::printf("wall time: %lld ms\n", wallMs);
  if (result == TWaitResult::Closed) {
    std::fprintf(stderr, "qel-demo: the window was closed before the end of the recording\n");
    return 1;
  }
  // Releases the first player before the editor opens the same recording and uses the same folder.
  player.reset();
  return SaveAndExport(options, *path, trackWav) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Frame lines come from the play thread: keep them in order with the rest when piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::optional<TOptions> options = ParseArguments(argc, argv);
  // The parser has already printed the specific error; the usage text follows it.
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  PrintDiagnostics(options->sRecording);
  int status = 1;
  // An exception leaving Play unwinds its locals first, so the player, the window and the
  // temporary folder are gone before the message is printed.
  try {
    status = Play(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel-demo: %s\n", e.what());
    status = 1;
  }
  QelLogText(status == 0 ? "qel-demo finished" : "qel-demo failed");
  return status;
}
