// Playback control: starting and stopping the players and the clock together, seeking them in
// parallel, the play range, renderer and decoder choices, volume, speed and the callbacks.
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/audio/QelAudioPlayer.h"
#include "engine/audio/QelAudioTrackReader.h"
#include "engine/playback/QelClock.h"
#include "engine/playback/QelVideoPlayer.h"
#include "engine/render/VideoRenderer.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"
#include "foundation/pixels/VLBitmap.h"

namespace {

// Last record starting at or before t; all ones when that is the last one (play to the end).
template <class TRecord>
uint32_t EndOfPlayIndex(const std::vector<TRecord>& records, uint64_t t) {
  // The test reads i before lowering it, so the unsigned index never wraps inside the loop. With
  // records at 0, 100 and 200, a t of 150 finds index 1 and returns 2, the first record past the
  // range; a t of 250 finds the last record and returns all ones.
  for (size_t i = records.size(); i-- > 0;)
    if (records[i].time <= t) return i + 1 < records.size() ? uint32_t(i + 1) : 0xFFFFFFFFu;
  // Reached when the map is empty or t lies before the first record: neither case limits the play
  // range.
  return 0xFFFFFFFFu;
}

}  // namespace

// The result is true if at least one of the two players or the clock started, so it does not prove
// that all of them run.
bool TQelPlayerBase::Start() {
  // This may replace the audio player and the clock, so it has to come before either pointer is
  // used below.
  CheckTheAudioPlayerDeviceState();
  // The event stays reset while the parts are started one by one and is set once all have had
  // their turn. The audio player and the clock are built with this same event.
  ResetEvent(hStartPlayEvent);
  bool result = false;
  // A Start while playing restarts both threads; the video thread reads the audio thread's
  // state, so it has to end before the audio player replaces its thread.
  if (pQelVideoPlayer != nullptr && pQelVideoPlayer->IsInitialized()) pQelVideoPlayer->Stop();
  if (pQelAudioPlayer != nullptr && pQelAudioPlayer->IsInitialized()) result = pQelAudioPlayer->Start();
  // The operator |= does not short-circuit: the video player is started even when the audio player
  // has already reported success.
  if (pQelVideoPlayer != nullptr && pQelVideoPlayer->IsInitialized()) result |= pQelVideoPlayer->Start();
  if (pClock != nullptr) result |= pClock->Start();
  SetEvent(hStartPlayEvent);
  return result;
}

// The video player stops before the audio player, the same order that Start relies on.
bool TQelPlayerBase::Stop() {
  bool stopped = false;
  if (pQelVideoPlayer != nullptr && pQelVideoPlayer->IsInitialized()) {
    LogInfo("%s", "TQelVideoPlayer::Stop");
    pQelVideoPlayer->Stop();
    stopped = true;
  }
  bool result = stopped;
  if (pQelAudioPlayer != nullptr && pQelAudioPlayer->IsInitialized()) result = pQelAudioPlayer->Stop();
  if (pClock != nullptr) result |= pClock->Stop();
  return result;
}

// The target is given either as ms or as a visible frame number; UINT64_MAX and 0xFFFFFFFF mean
// "not given". When both are given, ms decides. Playback is stopped and not resumed here, so a
// caller that wants to go on playing has to call Start.
bool TQelPlayerBase::Seek(uint64_t ms, uint32_t frame) {
  static const char* fn = "TQelPlayerBase::Seek";
  const ULONGLONG t0 = GetTickCount64();
  LogInfo("%s %I64d %d", fn, int64_t(ms), int(frame));
  // This thread keeps the lock while it waits for the tasks below. Code that runs inside those
  // tasks must therefore not wait for csPlayerLock, or the seek would never end.
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  uint32_t position = 0xFFFFFFFFu;
  const bool hasVideo = pQelVideoPlayer != nullptr;
  if (frame != 0xFFFFFFFFu) {
    // Without video the frame number is a position in the audio map.
    position = hasVideo ? VisibleFrameIndexToRealFrameIndex(frame) : frame;
  }
  LogInfo("%s translated index %d", fn, int(position));
  Stop();
  const bool msGiven = ms != UINT64_MAX;
  if (!msGiven) {
    if (hasVideo) {
      // Track units become milliseconds: a time of 90000 at a scale of 30000 gives 3000 ms. A
      // position outside the map, all ones included, or a scale of zero falls back to 0.
      ms = position < VideoFrames.size() && ui32VideoTimeScale != 0
               ? VideoFrames[position].time * 1000u / ui32VideoTimeScale
               : 0;
    } else if (pQelAudioPlayer != nullptr) {
      ms = position < AudioFrames.size() ? AudioTrackTimeToMs(AudioFrames[position].time) : 0;
    } else {
      ms = 0;
    }
  }
  // Each seek runs on its own thread, so the call takes about as long as the slowest one rather
  // than the sum of them.
  std::vector<std::future<bool>> tasks;
  if (pQelAudioPlayer != nullptr) {
    tasks.push_back(std::async(std::launch::async, [this, ms, t0] {
      bool r = pQelAudioPlayer->Seek(ms);
      LogInfo("%s after audio seek %d ms", "TQelPlayerBase::Seek", int(GetTickCount64() - t0));
      return r;
    }));
  }
  if (hasVideo) {
    tasks.push_back(std::async(std::launch::async, [this, ms, msGiven, position, t0] {
      // The video player gets just one of the two addresses. A frame target is passed as an index
      // because milliseconds are truncated: a frame at 1001 with a scale of 30000 becomes 33 ms,
      // which is unit 990 and already before the frame starts.
      bool r = msGiven ? pQelVideoPlayer->Seek(ms, 0xFFFFFFFFu) : pQelVideoPlayer->Seek(UINT64_MAX, position);
      LogInfo("%s after video seek %d ms", "TQelPlayerBase::Seek", int(GetTickCount64() - t0));
      return r;
    }));
  }
  if (pClock != nullptr) tasks.push_back(std::async(std::launch::async, [this, ms] { return pClock->Seek(ms); }));
  bool result = false;
  std::exception_ptr failure;
  // Every task is waited for even after one has thrown, and the first exception is kept.
  // Rethrowing inside the loop would skip the results of the remaining tasks.
  for (auto& t : tasks) {
    try {
      result |= t.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  LogInfo("%s exit with %d, seek time %d ms", fn, int(result), int(GetTickCount64() - t0));
  return result;
}

// The clock's position is cut to 32 bits, and without a clock it reads as 0.
uint32_t TQelPlayerBase::GetPlayPosition() { return pClock != nullptr ? uint32_t(pClock->GetPosition()) : 0; }

bool TQelPlayerBase::IsPlaying() { return pClock != nullptr && pClock->IsPlaying(); }

// Milliseconds are turned into each track's own units before the search: 2000 ms at a scale of
// 48000 is 96000. Multiplying before dividing keeps the precision, but the product has to fit in
// 64 bits. A track that is not there keeps its old index.
void TQelPlayerBase::SetEndOfPlayPos(uint64_t ms) {
  LogInfo("%s %I64d ms", "TQelPlayerBase::SetEndOfPlayPos", int64_t(ms));
  if (i32AudioTrackId != -1)
    ui32AudioEndOfPlayIndex = EndOfPlayIndex(AudioFrames, ms * ui32AudioTimeScale / 1000u);
  if (i32VideoTrackId != -1)
    ui32VideoEndOfPlayIndex = EndOfPlayIndex(VideoFrames, ms * ui32VideoTimeScale / 1000u);
}

// The minimum turns the "play to the end" value of all ones into the size of the map, so callers
// get an exclusive end that fits AudioFrames.
uint32_t TQelPlayerBase::GetAudioEndOfPlayIndex() const {
  if (i32AudioTrackId == -1) return 0;
  return std::min<uint32_t>(ui32AudioEndOfPlayIndex, uint32_t(AudioFrames.size()));
}

uint32_t TQelPlayerBase::GetVideoEndOfPlayIndex() const {
  if (i32VideoTrackId == -1) return 0;
  return std::min<uint32_t>(ui32VideoEndOfPlayIndex, uint32_t(VideoFrames.size()));
}

// The choice is only stored here. SetOutputWindow reads it when it creates the renderer, and one
// that already exists keeps its kind.
void TQelPlayerBase::SetRenderer(TVideoRenderers kind) {
  LogInfo("%s %d", "TQelPlayerBase::SetRenderer", int(kind));
  eVideoRenderer = (kind == TVideoRenderer_Unknown || kind >= TVideoRenderer_Max) ? TVideoRenderer_OpenGL : kind;
}

void TQelPlayerBase::GetRendererName(TVideoRenderers kind, char16_t* pBuffer, uint32_t count) {
  // The table is indexed by the enum value, so its order has to follow the enum, and a new kind
  // needs its name at the matching place.
  static const char16_t* const names[] = {u"Unknown",           u"OpenGL Renderer",  u"GDI Renderer",
                                          u"D3D9 WPF Renderer", u"DrawDib Renderer", u"D3D9 Renderer"};
  // The cast to unsigned makes a negative value large, so one comparison refuses both ends of the
  // range.
  if (uint32_t(kind) >= TVideoRenderer_Max) throw std::runtime_error("Invalid renderer index.");
  CopyWideOut(names[kind], pBuffer, count);
}

void TQelPlayerBase::SetOutputWindow(void* hWnd, int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (pQelVideoPlayer == nullptr) return;
  if (!pQelVideoPlayer->pRenderer) {
    // The renderer is created on the first call, from the decoded picture's size and the movie's
    // size. The height goes through abs because a bitmap header marks top-down rows with a
    // negative height.
    pQelVideoPlayer->pRenderer.reset(CreateVideoRenderer(
        eVideoRenderer, HWND(hWnd), x, y, width, height, uint32_t(DecodedFrameFormat.biWidth),
        uint32_t(std::abs(DecodedFrameFormat.biHeight)), ui16Width, ui16Height, TQelVideoPlayer::DrawObjectsCallback,
        pQelVideoPlayer));
  } else {
    // Later calls only move the existing renderer to another window or rectangle.
    pQelVideoPlayer->pRenderer->ChangeOutputWindow(HWND(hWnd), x, y, width, height);
  }
}

void TQelPlayerBase::Refresh() {
  // Drawing objects reads the maps, which an edit on another thread may be rewriting.
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  if (pQelVideoPlayer == nullptr) {
    LogError("%s pQelVideoPlayer is null", "TQelPlayerBase::Refresh");
    return;
  }
  pQelVideoPlayer->Refresh();
}

// Turns the player's record index into a visible frame number, the form Seek accepts. The result
// is all ones without a video player or when the index lies outside the map.
uint32_t TQelPlayerBase::GetCurrentFrame() {
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  if (pQelVideoPlayer == nullptr) return 0xFFFFFFFFu;
  const uint32_t idx = pQelVideoPlayer->GetCurrentFrameIndex();
  return idx < VideoFrames.size() ? VideoFrames[idx].visible_frame_index : 0xFFFFFFFFu;
}

// The buffer has to hold rows times stride bytes. The picture is cropped to fit and never scaled,
// and on each early return the buffer is left untouched.
void TQelPlayerBase::GetCurrentFrameAsRGB32Bitmap(uint8_t* pBuffer, uint32_t rows, uint32_t stride,
                                                  bool fromRenderer) {
  static const char* fn = "TQelPlayerBase::GetCurrentFrameAsRGB32Bitmap";
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  if (!IsOpened()) {
    LogError("%s not opened", fn);
    return;
  }
  std::unique_ptr<TVLBitmap> bmp(pQelVideoPlayer ? pQelVideoPlayer->GetCurrentFrameAsRGB32Bitmap(fromRenderer)
                                                 : nullptr);
  if (!bmp || bmp->pBits == nullptr || bmp->pHeader == nullptr) {
    LogError("%s bmp is null", fn);
    return;
  }
  const uint32_t h = uint32_t(std::abs(bmp->pHeader->biHeight));
  // Four bytes per pixel with no padding between source rows.
  const uint32_t rowBytes = uint32_t(bmp->pHeader->biWidth) * 4;
  // A 1920-pixel row has 7680 bytes; with a stride of 4000 only its first 1000 pixels are copied.
  const uint32_t n = std::min(h, rows), len = std::min(rowBytes, stride);
  // Rows are copied in the order they are stored, whatever the sign of biHeight was. The casts to
  // size_t keep the offsets from overflowing 32 bits.
  for (uint32_t r = 0; r < n; ++r) std::memcpy(pBuffer + size_t(r) * stride, bmp->pBits + size_t(r) * rowBytes, len);
}

float TQelPlayerBase::GetMasterVolume() {
  return pQelAudioPlayer != nullptr ? pQelAudioPlayer->GetMasterVolume() : 100.0f;
}

void TQelPlayerBase::SetMasterVolume(float percent) {
  if (pQelAudioPlayer != nullptr) pQelAudioPlayer->SetMasterVolume(percent);
}

bool TQelPlayerBase::GetMute() { return pQelAudioPlayer != nullptr && pQelAudioPlayer->GetMute(); }

void TQelPlayerBase::SetMute(bool m) {
  if (pQelAudioPlayer != nullptr) pQelAudioPlayer->SetMute(m);
}

void TQelPlayerBase::SpeedFactor(double x) {
  static const char* fn = "TQelPlayerBase::SpeedFactor";
  LogInfo("%s", fn);
  // Written as a negated range test so that NaN, which fails every comparison, is refused as well.
  if (!(x >= MinSpeedFactor() && x <= MaxSpeedFactor())) {
    LogError("%s speed factor %f is out of range", fn, x);
    return;
  }
  Stop();
  // Kept in the player too, because CheckTheAudioPlayerDeviceState has to hand it to the audio
  // player and clock it creates.
  dSpeedFactor = x;
  if (pQelAudioPlayer != nullptr) pQelAudioPlayer->SpeedFactor(x);
  if (pClock != nullptr) pClock->SpeedFactor(x);
  // Seeking to the current frame brings both players and the clock back to one position under the
  // new speed. Playback stays stopped afterwards.
  if (pQelVideoPlayer != nullptr) Seek(UINT64_MAX, GetCurrentFrame());
}

void* TQelPlayerBase::GetD3D9SurfacePtr(SIZE& size, uint64_t& value) {
  if (pQelVideoPlayer == nullptr) return nullptr;
  return pQelVideoPlayer->GetD3D9SurfacePtr(&size, &value);
}

double TQelPlayerBase::GetPlayFPS() {
  if (pQelVideoPlayer == nullptr || !pQelVideoPlayer->pRenderer) return 0.0;
  return pQelVideoPlayer->pRenderer->GetPlayFPS();
}

void TQelPlayerBase::SetTempFolder(const char16_t* pPath) {
  // A null path becomes an empty string, which ChangeFramesSpeed refuses when it has to store
  // something. StretchRangeAudio appends its file name directly, so the path has to end with its
  // separator.
  strTempFolder = pPath ? pPath : u"";
  if (pVideoTempStorage != nullptr) pVideoTempStorage->SetTempFolder(strTempFolder);
  if (pAudioTempStorage != nullptr) pAudioTempStorage->SetTempFolder(strTempFolder);
}

void TQelPlayerBase::GetTempFolder(char16_t* pBuffer, int count) const {
  // The test comes before the cast, since a negative count would turn into a huge unsigned size.
  if (count > 0) CopyWideOut(strTempFolder, pBuffer, uint64_t(count));
}

void TQelPlayerBase::SetFrameDisplayedCallback(TFrameDisplayedCallback cb, void* user) {
  FrameDisplayedCallback = cb;
  pFrameDisplayedUserData = user;
}

void TQelPlayerBase::SetEndOfPlayCallback(TEndOfPlayCallback cb, void* user) {
  EndOfPlayCallback = cb;
  pEndOfPlayUserData = user;
}

void TQelPlayerBase::StopCaching() {
  if (pQelVideoPlayer != nullptr) pQelVideoPlayer->StopCaching();
  if (pQelAudioPlayer != nullptr) {
    LogInfo("%s", "TQelAudioPlayer::StopCaching");
    pQelAudioPlayer->StopCaching();
  }
}

// Does nothing unless an initialized audio player has lost its device. In that case the audio
// player and the clock are rebuilt, and with video the current frame and the speed are carried
// over.
void TQelPlayerBase::CheckTheAudioPlayerDeviceState() {
  static const char* fn = "TQelPlayerBase::CheckTheAudioPlayerDeviceState";
  if (pQelAudioPlayer == nullptr || !pQelAudioPlayer->IsInitialized() || pQelAudioPlayer->IsDeviceAttached()) return;
  EnterCriticalSection(&csPlayerLock);
  TCriticalSectionLock lock(&csPlayerLock);
  // Everything that plays uses the audio player or the clock: stop it all before replacing them.
  Stop();
  StopCaching();
  // Read before anything is replaced, so that the final Seek can return to the same picture.
  const uint32_t frame = GetCurrentFrame();
  // The clock goes first because a TVideoOverAudioClock is given the audio player's pointer.
  delete pClock;
  pClock = nullptr;
  delete pQelAudioPlayer;
  pQelAudioPlayer = new TQelAudioPlayer(this, hStartPlayEvent);
  if (!pQelAudioPlayer->IsInitialized()) {
    delete pQelAudioPlayer;
    pQelAudioPlayer = nullptr;
    LogError("%s unable to initialize the audio player.", fn);
  } else {
    LogInfo("%s the audio player has been initialized.", fn);
    pQelAudioPlayer->SpeedFactor(dSpeedFactor);
  }
  // With an audio player the clock is built over it; if the new audio player failed, a clock for
  // video alone takes over and the movie still plays without sound.
  if (pQelVideoPlayer != nullptr) {
    if (pQelAudioPlayer != nullptr)
      pClock = new TVideoOverAudioClock(pQelVideoPlayer, hStartPlayEvent, pQelAudioPlayer);
    else
      pClock = new TVideoClock(pQelVideoPlayer, hStartPlayEvent);
    pClock->SpeedFactor(dSpeedFactor);
    // Seek enters csPlayerLock again, which a critical section allows for the thread that already
    // owns it.
    Seek(UINT64_MAX, frame);
  }
  // Audio only: the new audio player starts from the beginning, where its cache starts.
}

// ---- the audio-track read-out

bool TQelPlayerBase::GetAudioTrackProperties(uint32_t& channels, uint32_t& bits, uint32_t& frequency) {
  return TQelAudioTrackReader::GetAudioTrackProperties(this, &channels, &bits, &frequency);
}

// An earlier reader is closed first, so there is one at a time. The start is converted in 64 bits:
// 1500 ms at a scale of 44100 is unit 66150. If no converter could be set up, the reader is
// removed and the later calls return false.
bool TQelPlayerBase::AudioTrackOpen(uint32_t channels, uint32_t frequency, uint32_t bits, bool, uint32_t startMs) {
  AudioTrackClose();
  const uint64_t start = uint64_t(startMs) * ui32AudioTimeScale / 1000u;
  pAudioTrackReader = new TQelAudioTrackReader(this, uint16_t(channels), frequency, uint16_t(bits), start);
  if (!pAudioTrackReader->HasConverter()) {
    AudioTrackClose();
    return false;
  }
  return true;
}

bool TQelPlayerBase::AudioTrackSeekMs(uint32_t ms) {
  return pAudioTrackReader != nullptr && pAudioTrackReader->Seek(ms);
}

bool TQelPlayerBase::AudioTrackGetNextData(uint8_t* pBuffer, uint32_t* pBytes) {
  if (pAudioTrackReader == nullptr) {
    // The count is cleared so that a caller that looks only at it does not take an old value for
    // data.
    if (pBytes) *pBytes = 0;
    return false;
  }
  return pAudioTrackReader->GetNextData(pBuffer, pBytes);
}

// Can be called at any time and more than once: deleting a null pointer does nothing.
void TQelPlayerBase::AudioTrackClose() {
  delete pAudioTrackReader;
  pAudioTrackReader = nullptr;
}
