// The clocks the play thread paces frames against: a tick clock of its own, and one that follows
// the audio device through the audio player. Both report at most the play end time.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/win32/Win32Api.h"

class TQelVideoPlayer;
class TQelAudioPlayer;

class TVideoClock {
 public:
  TVideoClock(TQelVideoPlayer* pVideoPlayer, HANDLE hStartPlayEvent);
  virtual ~TVideoClock();
  TVideoClock(const TVideoClock&) = delete;
  TVideoClock& operator=(const TVideoClock&) = delete;

  virtual bool Start();
  virtual bool Stop();
  virtual uint64_t GetPosition();
  virtual bool IsPlaying();
  virtual bool Seek(uint64_t ui64Ms);
  virtual double SpeedFactor() const { return dSpeedFactor; }
  virtual void SpeedFactor(double d) { dSpeedFactor = d; }

 protected:
  static constexpr uint64_t kNoStartTick = 0xFFFFFFFFull;
  uint64_t PlayEndTimeMs() const;
  bool ThreadRunning() const;
  // The running position: base plus elapsed ticks times the speed, limited to the play end time.
  uint64_t TickPosition();

  double dSpeedFactor = 1.0;
  TQelVideoPlayer* pVideoPlayer;
  std::atomic<uint64_t> ui64StartTick{kNoStartTick};
  HANDLE hStartPlayEvent;
  uint64_t ui64PositionMs = 0;
  std::atomic<bool> bStopThread{false};
  HANDLE hClockThread = nullptr;
  DWORD dwClockThreadId = 0;

 private:
  static DWORD ClockThreadAPI(void* p);
  void ClockThread();
};

// Position and playing state come from the audio player while its audio lasts; when the audio ends
// before the video, the position carries on with the tick clock from the last audio position.
class TVideoOverAudioClock final : public TVideoClock {
 public:
  TVideoOverAudioClock(TQelVideoPlayer* pVideoPlayer, HANDLE hStartPlayEvent, TQelAudioPlayer* pAudioPlayer);
  ~TVideoOverAudioClock() override;
  bool Start() override;
  bool Stop() override;
  uint64_t GetPosition() override;
  bool IsPlaying() override;
  bool Seek(uint64_t ui64Ms) override;
  TQelAudioPlayer* AudioPlayer() const { return pAudioPlayer; }

 private:
  TQelAudioPlayer* pAudioPlayer;
  // Set once the audio has ended during this play: the tick clock then runs from the last audio position.
  std::atomic<bool> bOnTicks{false};
  std::atomic<uint64_t> ui64TicksFromTick{0};
  std::atomic<uint64_t> ui64TicksFromMs{0};
};
