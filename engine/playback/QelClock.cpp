/*
 * Supplies the playback position in milliseconds, from system ticks or from the audio player. The
 * tick clock runs a small thread that waits for the start gate and then records the start tick;
 * the position is a stored base plus the scaled time since then. The audio-driven clock starts no
 * thread and switches to ticks when the audio finishes early.
 */
#include "engine/playback/QelClock.h"

#include <algorithm>

#include "engine/audio/QelAudioPlayer.h"
#include "engine/playback/QelVideoCache.h"
#include "engine/playback/QelVideoPlayer.h"
#include "foundation/log/LogClient.h"

TVideoClock::TVideoClock(TQelVideoPlayer* vp, HANDLE gate) : pVideoPlayer(vp), hStartPlayEvent(gate) {
  if (pVideoPlayer != nullptr) pVideoPlayer->pClock = this;
}

TVideoClock::~TVideoClock() {
  Stop();
  // Another clock may have registered with the player since, and its pointer must stay.
  if (pVideoPlayer != nullptr && pVideoPlayer->pClock == this) pVideoPlayer->pClock = nullptr;
}

uint64_t TVideoClock::PlayEndTimeMs() const {
  // An end time of 0 holds the tick position at 0 and makes IsPlaying false.
  if (pVideoPlayer == nullptr || pVideoPlayer->pVideoCache == nullptr) return 0;
  return pVideoPlayer->pVideoCache->GetPlayEndTimeMs();
}

bool TVideoClock::ThreadRunning() const {
  // A zero wait that times out means the thread has not exited.
  return hClockThread != nullptr && WaitForSingleObject(hClockThread, 0) == WAIT_TIMEOUT;
}

uint64_t TVideoClock::TickPosition() {
  const uint64_t start = ui64StartTick.load();
  // Until the gate opens the clock stands at its base. After that, base 2000 with 500 ms elapsed
  // at speed 2.0 gives 3000.
  if (start == kNoStartTick || !ThreadRunning()) return ui64PositionMs;
  uint64_t elapsed = GetTickCount64() - start;
  if (dSpeedFactor != 1.0) elapsed = uint64_t(double(elapsed) * dSpeedFactor);
  return std::min(ui64PositionMs + elapsed, PlayEndTimeMs());
}

bool TVideoClock::Start() {
  Stop();
  // A restart must not count the time since the previous start.
  ui64StartTick.store(kNoStartTick);
  bStopThread.store(false);
  hClockThread = CreateThread(nullptr, 0, ClockThreadAPI, this, 0, &dwClockThreadId);
  if (hClockThread == nullptr) {
    LogError("%s unable to create a thread %d", "TVideoClock::Start", int(GetLastError()));
    return false;
  }
  return true;
}

bool TVideoClock::Stop() {
  if (hClockThread == nullptr) return false;
  // Read while the thread still runs: once it has ended, TickPosition returns the old base and the
  // elapsed time would be lost.
  const uint64_t pos = TickPosition();
  bStopThread.store(true);
  WaitForSingleObject(hClockThread, INFINITE);
  CloseHandle(hClockThread);
  hClockThread = nullptr;
  ui64PositionMs = std::min(pos, PlayEndTimeMs());
  return false;
}

uint64_t TVideoClock::GetPosition() { return TickPosition(); }

bool TVideoClock::IsPlaying() { return ThreadRunning() && GetPosition() < PlayEndTimeMs(); }

bool TVideoClock::Seek(uint64_t ms) {
  const DWORD t0 = GetTickCount();
  // For a stopped clock this is the base from which the next Start counts.
  ui64PositionMs = std::min(ms, PlayEndTimeMs());
  LogInfo("%s exit, took %d ms", "TVideoClock::Seek", int(GetTickCount() - t0));
  return true;
}

DWORD TVideoClock::ClockThreadAPI(void* p) {
  static_cast<TVideoClock*>(p)->ClockThread();
  return 0;
}

void TVideoClock::ClockThread() {
  // Waiting in 10 ms slices lets Stop end a thread whose gate never opens.
  while (!bStopThread.load() && WaitForSingleObject(hStartPlayEvent, 10) != WAIT_OBJECT_0) {
  }
  if (bStopThread.load()) return;
  // From here the position moves. The thread then idles until stopped, because ThreadRunning takes
  // its life as the sign of a running clock.
  ui64StartTick.store(GetTickCount64());
  while (!bStopThread.load()) Sleep(5);
}

// ---- following the audio device

TVideoOverAudioClock::TVideoOverAudioClock(TQelVideoPlayer* vp, HANDLE gate, TQelAudioPlayer* ap)
    : TVideoClock(vp, gate), pAudioPlayer(ap) {}

TVideoOverAudioClock::~TVideoOverAudioClock() = default;

// Nothing to launch here: the audio player drives the position, and a new play begins off ticks.
bool TVideoOverAudioClock::Start() {
  bOnTicks.store(false);
  return true;
}

bool TVideoOverAudioClock::Stop() {
  // The position the video stopped at stays where the next start continues from.
  if (bOnTicks.load()) {
    // Taken before the flag is cleared, since GetPosition would otherwise ask the audio player.
    const uint64_t pos = GetPosition();
    bOnTicks.store(false);
    ui64PositionMs = pos;
  }
  return true;
}

bool TVideoOverAudioClock::Seek(uint64_t ms) {
  bOnTicks.store(false);
  return TVideoClock::Seek(ms);
}

uint64_t TVideoOverAudioClock::GetPosition() {
  const uint64_t end = PlayEndTimeMs();
  if (bOnTicks.load()) {
    const uint64_t elapsed = GetTickCount64() - ui64TicksFromTick.load();
    const double speed = pAudioPlayer->GetSpeedFactor();
    return std::min(ui64TicksFromMs.load() + (speed == 1.0 ? elapsed : uint64_t(double(elapsed) * speed)), end);
  }
  return std::min(pAudioPlayer->GetPlayPosition(), end);
}

bool TVideoOverAudioClock::IsPlaying() {
  if (bOnTicks.load()) return GetPosition() < PlayEndTimeMs();
  if (pAudioPlayer->IsPlaying()) return true;
  // The audio has ended (or stopped) before the video: go on with ticks from where it ended,
  // while the audio player still runs, so the rest of the video stays paced.
  const uint64_t pos = std::min(pAudioPlayer->GetPlayPosition(), PlayEndTimeMs());
  if (pAudioPlayer->IsThreadRunning() && pos < PlayEndTimeMs()) {
    // Both tick values are stored before the flag, so a thread that sees the flag set also reads
    // the matching start values.
    ui64TicksFromMs.store(pos);
    ui64TicksFromTick.store(GetTickCount64());
    bOnTicks.store(true);
    return true;
  }
  // Either the play end is reached or the audio player's thread is gone.
  return false;
}
