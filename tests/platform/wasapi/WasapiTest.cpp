/*
 * Plays float frames through the WASAPI-style client and checks its clock, padding, events, volume
 * and error codes. TClientSet performs the set-up in the order the interface needs: find the
 * default device, activate a client, initialise it with the mix format, attach the event, then
 * fetch the render, clock and volume services. A test queues frames, starts the client, sleeps
 * longer than the queued sound lasts and compares the position with the number of frames queued.
 * The fixture selects a sink before each test, and the capture test replaces it with a WAV file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/wasapi/Wasapi.h"
#include "platform/win32/Win32Api.h"
#include "tests/support/Fixtures.h"

namespace {

struct TClientSet {
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  IAudioClock* clock = nullptr;
  ISimpleAudioVolume* volume = nullptr;
  HANDLE event = nullptr;
  WAVEFORMATEX* mix = nullptr;
  uint32_t bufferFrames = 0;

  // The duration is in units of 100 ns, so the default of 10000000 asks for one second, or 48000
  // frames at the mix rate.
  explicit TClientSet(REFERENCE_TIME duration = 10000000) {
    IMMDeviceEnumerator* en = nullptr;
    EXPECT_EQ(CreateDeviceEnumerator(&en), S_OK);
    IMMDevice* dev = nullptr;
    EXPECT_EQ(en->GetDefaultAudioEndpoint(&dev), S_OK);
    EXPECT_EQ(dev->Activate(&client), S_OK);
    EXPECT_EQ(client->GetMixFormat(&mix), S_OK);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, duration, 0, mix, nullptr),
              S_OK);
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A client initialised for event callbacks needs its event before it can be started.
    EXPECT_EQ(client->SetEventHandle(event), S_OK);
    EXPECT_EQ(client->GetBufferSize(&bufferFrames), S_OK);
    EXPECT_EQ(client->GetService(asRenderClient, reinterpret_cast<void**>(&render)), S_OK);
    EXPECT_EQ(client->GetService(asAudioClock, reinterpret_cast<void**>(&clock)), S_OK);
    EXPECT_EQ(client->GetService(asSimpleAudioVolume, reinterpret_cast<void**>(&volume)), S_OK);
    // The client holds what it needs, so the device and the enumerator can go as soon as it is set
    // up.
    dev->Release();
    en->Release();
  }
  // Stops playback first and closes the event last, when the client that signals it has been
  // released.
  ~TClientSet() {
    client->Stop();
    volume->Release();
    clock->Release();
    render->Release();
    client->Release();
    FreeMixFormat(mix);
    CloseHandle(event);
  }
  // Queues n frames whose every float sample is value.
  void Queue(uint32_t n, float value) {
    BYTE* p = nullptr;
    ASSERT_EQ(render->GetBuffer(n, &p), S_OK);
    auto* f = reinterpret_cast<float*>(p);
    // One float per channel and frame: 4800 stereo frames are 9600 floats.
    for (uint32_t i = 0; i < n * mix->nChannels; ++i) f[i] = value;
    ASSERT_EQ(render->ReleaseBuffer(n, 0), S_OK);
  }
  uint64_t Position() {
    uint64_t pos = 0;
    EXPECT_EQ(clock->GetPosition(&pos, nullptr), S_OK);
    return pos;
  }
};

class WasapiTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the WAV sink chosen by one test does not carry over
  // to the next.
  void SetUp() override {
    TAudioDeviceSettings s;
    s.Sink = askNone;
    AudioDeviceConfigure(s);
  }
};

}  // namespace

TEST_F(WasapiTest, MixFormatIsFloatStereoWithStandardMask) {
  TClientSet c;
  ASSERT_EQ(c.mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  auto* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(c.mix);
  EXPECT_EQ(x->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  EXPECT_EQ(x->dwChannelMask, 3u);
  // Two channels of 4-byte floats make 8 bytes a frame.
  EXPECT_EQ(c.mix->nBlockAlign, 8);
  EXPECT_EQ(c.bufferFrames, 48000u);
  uint64_t freq = 0;
  EXPECT_EQ(c.clock->GetFrequency(&freq), S_OK);
  EXPECT_EQ(freq, 48000u);
}

TEST_F(WasapiTest, ClockAdvancesOnlyAsFramesAreConsumed) {
  TClientSet c;
  c.Queue(4800, 0.25f);  // 100 ms
  uint32_t padding = 0;
  EXPECT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 4800u);
  Sleep(50);
  EXPECT_EQ(c.Position(), 0u);  // not started: frozen
  ASSERT_EQ(c.client->Start(), S_OK);
  // Four times the 100 ms queued, so the client runs dry and the stalled clock can be seen.
  Sleep(400);
  // Underrun: the clock stalls at what was consumed.
  EXPECT_EQ(c.Position(), 4800u);
  EXPECT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 0u);
  c.Queue(2400, 0.25f);
  Sleep(200);
  // 4800 + 2400: the clock carries on from where it stalled, and the silent gap is not counted.
  EXPECT_EQ(c.Position(), 7200u);
  // Reset is refused while the client runs. It has to be stopped first, as below.
  EXPECT_EQ(c.client->Reset(), AUDCLNT_E_NOT_STOPPED);
  ASSERT_EQ(c.client->Stop(), S_OK);
  c.Queue(4800, 0.25f);
  Sleep(100);
  EXPECT_EQ(c.Position(), 7200u);  // stopped: frozen
  // Drops the 4800 frames queued while stopped and sets the clock back to zero.
  ASSERT_EQ(c.client->Reset(), S_OK);
  EXPECT_EQ(c.Position(), 0u);
  EXPECT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 0u);
}

TEST_F(WasapiTest, SignalsTheEventEachPeriodWhileStarted) {
  TClientSet c;
  // A full buffer lasts one second, so it cannot run dry during the 300 ms of counting.
  c.Queue(c.bufferFrames, 0.0f);
  ASSERT_EQ(c.client->Start(), S_OK);
  int events = 0;
  ULONGLONG end = GetTickCount64() + 300;
  while (GetTickCount64() < end)
    if (WaitForSingleObject(c.event, 50) == WAIT_OBJECT_0) ++events;
  std::printf("device events in 300 ms: %d\n", events);
  // Between 10 and 40 events in 300 ms means a period of 7.5 to 30 ms, wide enough for an uneven
  // scheduler.
  EXPECT_GE(events, 10);
  EXPECT_LE(events, 40);
}

TEST_F(WasapiTest, RequestLargerThanTheFreeSpaceIsRefused) {
  TClientSet c(2000000);  // 200 ms
  BYTE* p = nullptr;
  EXPECT_EQ(c.render->GetBuffer(c.bufferFrames + 1, &p), AUDCLNT_E_BUFFER_TOO_LARGE);
  // Leaves exactly 10 frames free, so a request for 11 fails and one for 10 fits.
  c.Queue(c.bufferFrames - 10, 0.0f);
  EXPECT_EQ(c.render->GetBuffer(11, &p), AUDCLNT_E_BUFFER_TOO_LARGE);
  EXPECT_EQ(c.render->GetBuffer(10, &p), S_OK);
  // Giving back more than was requested is refused, but the 10 frames stay on loan, so the correct
  // release after it still succeeds.
  EXPECT_EQ(c.render->ReleaseBuffer(11, 0), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(c.render->ReleaseBuffer(10, 0), S_OK);
}

TEST_F(WasapiTest, OnlyTheMixFormatIsAccepted) {
  IMMDeviceEnumerator* en = nullptr;
  ASSERT_EQ(CreateDeviceEnumerator(&en), S_OK);
  IMMDevice* dev = nullptr;
  ASSERT_EQ(en->GetDefaultAudioEndpoint(&dev), S_OK);
  IAudioClient* client = nullptr;
  ASSERT_EQ(dev->Activate(&client), S_OK);
  // A well-formed 16-bit format, refused because it is not the mix format.
  WAVEFORMATEX pcm16{WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, &pcm16, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
  // No channels and a block size of 0 must be turned down before anything divides by them.
  WAVEFORMATEX zero{WAVE_FORMAT_PCM, 0, 48000, 0, 0, 16, 0};
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 10000000, 0, &zero, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
  client->Release();
  dev->Release();
  en->Release();
}

TEST_F(WasapiTest, DeviceLossInvalidatesClientsAndANewDefaultTakesOver) {
  std::u16string firstId;
  {
    IMMDeviceEnumerator* en = nullptr;
    ASSERT_EQ(CreateDeviceEnumerator(&en), S_OK);
    IMMDevice* dev = nullptr;
    ASSERT_EQ(en->GetDefaultAudioEndpoint(&dev), S_OK);
    dev->GetId(&firstId);
    dev->Release();
    en->Release();
  }
  TClientSet c;
  c.Queue(480, 0.1f);
  ASSERT_EQ(c.client->Start(), S_OK);
  AudioDeviceSimulateLoss();
  uint64_t pos = 0;
  // After the loss the old client reports an error instead of its last position, so a caller can
  // tell that it has to set up again.
  EXPECT_EQ(c.clock->GetPosition(&pos, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
  uint32_t padding = 0;
  EXPECT_EQ(c.client->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
  // Created while the lost client still exists: the replacement works beside it and starts from
  // position 0.
  TClientSet again;
  EXPECT_EQ(again.Position(), 0u);
  IMMDeviceEnumerator* en = nullptr;
  ASSERT_EQ(CreateDeviceEnumerator(&en), S_OK);
  IMMDevice* dev = nullptr;
  ASSERT_EQ(en->GetDefaultAudioEndpoint(&dev), S_OK);
  std::u16string secondId;
  dev->GetId(&secondId);
  EXPECT_NE(firstId, secondId);
  dev->Release();
  en->Release();
}

TEST_F(WasapiTest, CaptureHoldsConsumedFramesWithVolumeAndMuteApplied) {
  qeltest::TempDir dir;
  TAudioDeviceSettings s;
  s.Sink = askWavFile;
  s.sWavPath = dir.File("cap.wav");
  AudioDeviceConfigure(s);
  {
    TClientSet c;
    ASSERT_EQ(c.volume->SetMasterVolume(0.5f, nullptr), S_OK);
    float level = 0;
    EXPECT_EQ(c.volume->GetMasterVolume(&level), S_OK);
    EXPECT_FLOAT_EQ(level, 0.5f);
    // Volume runs from 0 to 1. The refused 1.5 must leave 0.5 in force, which the captured samples
    // confirm.
    EXPECT_EQ(c.volume->SetMasterVolume(1.5f, nullptr), E_INVALIDARG);
    c.Queue(960, 0.8f);
    ASSERT_EQ(c.client->Start(), S_OK);
    // 960 frames last 20 ms, so they are consumed before the mute and keep their sound. The next
    // 960 are queued after it.
    Sleep(150);
    ASSERT_EQ(c.volume->SetMute(TRUE, nullptr), S_OK);
    c.Queue(960, 0.8f);
    Sleep(150);
    // Muted frames count as well: 960 + 960.
    EXPECT_EQ(c.Position(), 1920u);
  }
  auto wav = qeltest::ReadWholeFile(dir.File("cap.wav"));
  // A header of 44 bytes, then 1920 frames of 8 bytes: 15404 in total.
  ASSERT_EQ(wav.size(), 44u + 1920 * 8);
  uint16_t tag = 0;
  std::memcpy(&tag, &wav[20], 2);
  EXPECT_EQ(tag, WAVE_FORMAT_IEEE_FLOAT);
  std::vector<float> f((wav.size() - 44) / 4);
  std::memcpy(f.data(), wav.data() + 44, f.size() * 4);
  // 0.8 at volume 0.5 gives 0.4. The muted part begins at sample 960 * 2 = 1920, as there are two
  // samples a frame.
  EXPECT_FLOAT_EQ(f[0], 0.4f);
  EXPECT_FLOAT_EQ(f[960 * 2 - 1], 0.4f);
  EXPECT_FLOAT_EQ(f[960 * 2], 0.0f);
  EXPECT_FLOAT_EQ(f.back(), 0.0f);
  std::string info;
  // Has another program read the header, so the file is checked by more than the offsets used
  // here. It needs sox on the machine.
  ASSERT_EQ(qeltest::RunCommand("sox --i -r '" + dir.File("cap.wav") + "'", &info), 0);
  EXPECT_EQ(std::stoi(info), 48000);
}

TEST(WasapiFormats, StandardMasksAndValidation) {
  // Indexed by the number of channels. The number of bits set equals the index: 0x33 has four bits
  // for 4 channels, 0x63F has eight for 8.
  const uint32_t want[9] = {0, 0x4, 0x3, 0xB, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  for (uint32_t ch = 0; ch <= 8; ++ch) EXPECT_EQ(StandardChannelMask(ch), want[ch]) << ch;
  WAVEFORMATEX ok{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
  EXPECT_TRUE(IsValidPcmFormat(&ok));
  // Zero bits and a zero block size agree with each other, so a check of their consistency alone
  // would let this through.
  WAVEFORMATEX noBits = ok;
  noBits.wBitsPerSample = 0;
  noBits.nBlockAlign = 0;
  EXPECT_FALSE(IsValidPcmFormat(&noBits));
  WAVEFORMATEX lying = ok;
  // Two channels of 16 bits need a block of 4 bytes, so 8 contradicts the other fields.
  lying.nBlockAlign = 8;
  EXPECT_FALSE(IsValidPcmFormat(&lying));
}
