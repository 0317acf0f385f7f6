// The audio resampler transform, used as the engine's audio converter uses it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/mf/MFApi.h"

namespace {

// Sends generated sine waves through the resampler transform and measures what comes out: length,
// frequency, level and times. A TFmt describes each side. Sine makes the input, NewResampler sets
// up the transform, Convert pushes the data through and drains it, and Channel0 with Frequency
// turns the bytes back into numbers. Further tests check that small output buffers lose nothing,
// that a flush drops held data and that bad formats are refused. Types must be set before input,
// and the drain must come before the total length is judged.
struct TFmt {
  WORD tag;  // WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT
  WORD channels;
  DWORD rate;
  WORD bits;
  WAVEFORMATEX Wave() const {
    WAVEFORMATEX w{};
    w.wFormatTag = tag;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    // Bytes per frame over all channels: 2 channels of 16 bits give 4, and at 44100 frames a
    // second that is 176400 bytes per second.
    w.nBlockAlign = WORD(channels * bits / 8);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
  }
  uint32_t Block() const { return channels * bits / 8u; }
};

// Interleaved samples of a sine on every channel, in the given format.
std::vector<uint8_t> Sine(const TFmt& f, double hz, uint32_t frames, double amp = 0.5) {
  std::vector<uint8_t> out(size_t(frames) * f.Block());
  uint8_t* p = out.data();
  // Every channel gets the same value, so a mix down to mono should give the same sine again.
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = amp * std::sin(2 * M_PI * hz * i / f.rate);
    for (int c = 0; c < f.channels; ++c) {
      // Float samples are copied as they are, 8-bit samples are unsigned around 128, and the other
      // depths are signed.
      if (f.tag == WAVE_FORMAT_IEEE_FLOAT) {
        float x = float(v);
        std::memcpy(p, &x, 4);
      } else if (f.bits == 8) {
        *p = uint8_t(std::lround(v * 127) + 128);
      } else {
        // Scales to the largest positive value of the depth, 32767 for 16 bits, and writes the low
        // byte first. The same loop serves 16, 24 and 32 bits.
        const int64_t x = std::llround(v * double((1ll << (f.bits - 1)) - 1));
        for (int b = 0; b < f.bits / 8; ++b) p[b] = uint8_t(uint64_t(x) >> (8 * b));
      }
      p += f.bits / 8;
    }
  }
  return out;
}

// Channel 0 as doubles.
std::vector<double> Channel0(const TFmt& f, const std::vector<uint8_t>& bytes) {
  std::vector<double> v;
  // An incomplete frame at the end is left out, so reading never passes the end of the bytes.
  for (size_t at = 0; at + f.Block() <= bytes.size(); at += f.Block()) {
    const uint8_t* p = bytes.data() + at;
    if (f.tag == WAVE_FORMAT_IEEE_FLOAT) {
      float x;
      std::memcpy(&x, p, 4);
      v.push_back(x);
    } else if (f.bits == 8) {
      v.push_back((int(*p) - 128) / 128.0);
    } else {
      int64_t x = 0;
      for (int b = 0; b < f.bits / 8; ++b) x |= int64_t(p[b]) << (8 * b);
      // Extends the sign from the sample's top bit. For 16 bits, 0xFFFF is shifted up by 48 and
      // back down by 48 and becomes -1. Without this, negative samples would read as large
      // positive ones.
      x = (x << (64 - f.bits)) >> (64 - f.bits);
      v.push_back(double(x) / double(1ll << (f.bits - 1)));
    }
  }
  return v;
}

// Frequency from the rising zero crossings of the middle part (away from the filter edges).
double Frequency(const std::vector<double>& v, uint32_t rate) {
  // Drops a tenth at each end, where the resampling filter has no full set of neighbours.
  const size_t from = v.size() / 10, to = v.size() - v.size() / 10;
  size_t first = 0, last = 0;
  int count = 0;
  for (size_t i = from + 1; i < to; ++i)
    if (v[i - 1] < 0 && v[i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  // n crossings span n - 1 periods. At 48000 Hz, 101 crossings over 4800 samples give 100 * 48000
  // / 4800 = 1000 Hz. Fewer than two crossings give 0, so a silent result fails the tests.
  return count > 1 ? (count - 1) * double(rate) / double(last - first) : 0;
}

IMFMediaType* TypeOf(const TFmt& f) {
  IMFMediaType* t = nullptr;
  MFCreateMediaType(&t);
  const WAVEFORMATEX w = f.Wave();
  EXPECT_EQ(MFInitMediaTypeFromWaveFormatEx(t, &w, sizeof(w)), S_OK);
  return t;
}

// Returns a transform with both types set and flushed, ready for input. The caller releases it.
IMFTransform* NewResampler(const TFmt& in, const TFmt& out) {
  IMFTransform* t = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_ALL, IID_IMFTransform,
                             reinterpret_cast<void**>(&t)),
            S_OK);
  IMFMediaType* a = TypeOf(in);
  IMFMediaType* b = TypeOf(out);
  EXPECT_EQ(t->SetInputType(0, a, 0), S_OK);
  EXPECT_EQ(t->SetOutputType(0, b, 0), S_OK);
  a->Release();
  b->Release();
  EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  return t;
}

// The caller gets two references, the sample and its buffer, and must release both. The buffer
// pointer is kept to refill or read it without asking the sample each time.
IMFSample* SampleWithBuffer(DWORD size, IMFMediaBuffer** buffer) {
  IMFSample* s = nullptr;
  MFCreateSample(&s);
  MFCreateMemoryBuffer(size, buffer);
  s->AddBuffer(*buffer);
  return s;
}

// Feeds the input in blocks, one ProcessOutput after each ProcessInput as the audio converter
// does, then drains. Returns everything that came out.
std::vector<uint8_t> Convert(IMFTransform* t, const std::vector<uint8_t>& input, uint32_t block, uint32_t outSize,
                         std::vector<LONGLONG>* times = nullptr) {
  std::vector<uint8_t> result;
  IMFMediaBuffer* inBuf = nullptr;
  IMFSample* in = SampleWithBuffer(block, &inBuf);
  IMFMediaBuffer* outBuf = nullptr;
  IMFSample* out = SampleWithBuffer(outSize, &outBuf);
  // Makes one output call and appends what it gave. On any result but S_OK nothing is stored, and
  // the returned code tells the drain loop below when to stop.
  auto take = [&]() {
    MFT_OUTPUT_DATA_BUFFER ob{0, out, 0, nullptr};
    DWORD status = 0;
    outBuf->SetCurrentLength(0);
    const HRESULT hr = t->ProcessOutput(0, 1, &ob, &status);
    if (hr == S_OK) {
      BYTE* p = nullptr;
      DWORD len = 0;
      outBuf->Lock(&p, nullptr, &len);
      result.insert(result.end(), p, p + len);
      outBuf->Unlock();
      LONGLONG time = 0;
      out->GetSampleTime(&time);
      if (times) times->push_back(time);
    }
    return hr;
  };
  for (size_t at = 0; at < input.size(); at += block) {
    // The last block may be shorter: 352800 bytes in blocks of 16384 make 21 full blocks and one
    // of 8736.
    const DWORD n = DWORD(std::min<size_t>(block, input.size() - at));
    BYTE* p = nullptr;
    inBuf->Lock(&p, nullptr, nullptr);
    std::memcpy(p, input.data() + at, n);
    inBuf->Unlock();
    inBuf->SetCurrentLength(n);
    EXPECT_EQ(t->ProcessInput(0, in, 0), S_OK);
    // Each block, even the short last one, must give output at once. The input buffer is refilled
    // in the next round.
    EXPECT_EQ(take(), S_OK);
  }
  EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  // After the drain command, the calls go on until one gives no data, which collects the tail held
  // back by the filter.
  while (take() == S_OK) {
  }
  inBuf->Release();
  in->Release();
  outBuf->Release();
  out->Release();
  return result;
}

// The converter's output buffer: the input block in the output format plus one block.
uint32_t OutputBufferSize(const TFmt& in, const TFmt& out, uint32_t inBytes) {
  // 16384 bytes of 16-bit stereo at 44100 Hz are 4096 frames. As 16-bit mono at 48000 Hz they take
  // about 8916.5 bytes, cut to 8916. Adding one block of 2 and rounding down to whole blocks gives
  // 8918.
  const double c = double(out.rate) * (double(inBytes) / in.Block() / in.rate) * out.Block();
  return out.Block() * uint32_t((uint32_t(c) + out.Block()) / out.Block());
}

TEST(MFResampler, SineKeepsItsFrequencyAndLength) {
  const TFmt in{WAVE_FORMAT_PCM, 2, 44100, 16}, out{WAVE_FORMAT_PCM, 1, 48000, 16};
  const uint32_t frames = 2 * 44100;
  const auto input = Sine(in, 1000, frames);
  IMFTransform* t = NewResampler(in, out);
  const uint32_t block = 4096 * in.Block();
  std::vector<LONGLONG> times;
  const auto result = Convert(t, input, block, OutputBufferSize(in, out, block), &times);
  t->Release();
  // 88200 input frames become 96000. Two frames of tolerance allow for rounding at the ends.
  const double expected = frames * 48000.0 / 44100.0;
  EXPECT_NEAR(double(result.size() / out.Block()), expected, 2.0);
  const auto v = Channel0(out, result);
  EXPECT_NEAR(Frequency(v, out.rate), 1000.0, 2.0);
  // level: the two equal channels mix to the same sine
  double peak = 0;
  for (double x : v) peak = std::max(peak, std::fabs(x));
  // The input peaks at 0.5. Adding the two channels would give 1.0 and halving one of them 0.25,
  // and both fall outside these bounds.
  EXPECT_GT(peak, 0.3);
  EXPECT_LT(peak, 0.75);
  // times run on without gaps
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times.front(), 0);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
}

TEST(MFResampler, FormatsAndLayouts) {
  struct TCase {
    TFmt in, out;
  };
  // Covers rising and falling rates, mono to stereo and back, and integer to float and back. The
  // 22050 Hz case keeps its rate, so only the sample depth changes there.
  const TCase cases[] = {
      {{WAVE_FORMAT_PCM, 2, 44100, 16}, {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32}},
      {{WAVE_FORMAT_PCM, 1, 48000, 16}, {WAVE_FORMAT_PCM, 2, 44100, 24}},
      {{WAVE_FORMAT_PCM, 2, 22050, 8}, {WAVE_FORMAT_PCM, 2, 22050, 32}},
      {{WAVE_FORMAT_PCM, 2, 48000, 24}, {WAVE_FORMAT_PCM, 1, 16000, 16}},
      {{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32}, {WAVE_FORMAT_PCM, 2, 48000, 16}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.rate << "/" << c.in.channels << "/" << c.in.bits << " -> " << c.out.rate
                                    << "/" << c.out.channels << "/" << c.out.bits);
    const uint32_t frames = c.in.rate;  // one second
    const auto input = Sine(c.in, 440, frames);
    IMFTransform* t = NewResampler(c.in, c.out);
    const uint32_t block = 1024 * c.in.Block();
    const auto result = Convert(t, input, block, OutputBufferSize(c.in, c.out, block));
    t->Release();
    EXPECT_EQ(result.size() % c.out.Block(), 0u);
    EXPECT_NEAR(double(result.size() / c.out.Block()), double(frames) * c.out.rate / c.in.rate, 2.0);
    EXPECT_NEAR(Frequency(Channel0(c.out, result), c.out.rate), 440.0, 1.0);
  }
}

TEST(MFResampler, SmallOutputBuffersLoseNothing) {
  const TFmt in{WAVE_FORMAT_PCM, 2, 44100, 16}, out{WAVE_FORMAT_PCM, 2, 48000, 16};
  const auto input = Sine(in, 300, 44100);
  IMFTransform* a = NewResampler(in, out);
  // One second at 48000 Hz in 16-bit stereo is 192000 bytes, so a buffer of 1 MiB never limits a
  // call here.
  const auto whole = Convert(a, input, 8192, 1 << 20);
  a->Release();

  // one input block, then output in pieces of 100 frames until it runs dry
  IMFTransform* t = NewResampler(in, out);
  IMFMediaBuffer* inBuf = nullptr;
  IMFSample* inS = SampleWithBuffer(DWORD(input.size()), &inBuf);
  BYTE* p = nullptr;
  inBuf->Lock(&p, nullptr, nullptr);
  std::memcpy(p, input.data(), input.size());
  inBuf->Unlock();
  inBuf->SetCurrentLength(DWORD(input.size()));
  // The whole second goes in as one sample and is drained at once, so from here on only the output
  // side sets the pace.
  ASSERT_EQ(t->ProcessInput(0, inS, 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  IMFMediaBuffer* outBuf = nullptr;
  // 100 frames of 4 bytes plus 3 spare bytes, too few for another frame. The check on len below
  // demands that only whole frames are written.
  IMFSample* outS = SampleWithBuffer(100 * out.Block() + 3, &outBuf);
  std::vector<uint8_t> pieces;
  int incomplete = 0;
  for (;;) {
    MFT_OUTPUT_DATA_BUFFER ob{0, outS, 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = t->ProcessOutput(0, 1, &ob, &status);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) break;
    ASSERT_EQ(hr, S_OK);
    if (ob.dwStatus & MFT_OUTPUT_DATA_BUFFER_INCOMPLETE) ++incomplete;
    DWORD len = 0;
    outBuf->Lock(&p, nullptr, &len);
    ASSERT_EQ(len % out.Block(), 0u);
    pieces.insert(pieces.end(), p, p + len);
    outBuf->Unlock();
  }
  // About 48000 frames in pieces of at most 100 take some 480 calls, and all those that leave data
  // behind should carry the flag.
  EXPECT_GT(incomplete, 100);
  // Equality byte by byte shows that neither the size of the input blocks nor that of the output
  // pieces changes the result.
  EXPECT_EQ(pieces, whole);
  inBuf->Release();
  inS->Release();
  outBuf->Release();
  outS->Release();
  t->Release();
}

TEST(MFResampler, FlushDropsWhatIsHeldAndBadTypesAreRefused) {
  const TFmt in{WAVE_FORMAT_PCM, 2, 44100, 16}, out{WAVE_FORMAT_PCM, 2, 48000, 16};
  IMFTransform* t = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_ALL, IID_IMFTransform,
                             reinterpret_cast<void**>(&t)),
            S_OK);
  IMFMediaBuffer* b = nullptr;
  IMFSample* s = SampleWithBuffer(4096, &b);
  b->SetCurrentLength(4096);
  EXPECT_EQ(t->ProcessInput(0, s, 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  IMFMediaType* bad = nullptr;
  MFCreateMediaType(&bad);
  WAVEFORMATEX w = in.Wave();
  // Two channels of 16 bits need 4 bytes per frame.
  w.nBlockAlign = 3;  // does not match channels x bits
  MFInitMediaTypeFromWaveFormatEx(bad, &w, sizeof(w));
  EXPECT_EQ(t->SetInputType(0, bad, 0), MF_E_INVALIDMEDIATYPE);
  w = in.Wave();
  w.wBitsPerSample = 12;
  // Here 2 * 12 / 8 = 3 does match, so the depth of 12 bits alone must cause the refusal.
  w.nBlockAlign = 3;
  MFInitMediaTypeFromWaveFormatEx(bad, &w, sizeof(w));
  EXPECT_EQ(t->SetInputType(0, bad, 0), MF_E_INVALIDMEDIATYPE);
  bad->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
  EXPECT_EQ(t->SetOutputType(0, bad, 0), MF_E_INVALIDMEDIATYPE);
  bad->Release();
  t->Release();

  t = NewResampler(in, out);
  // The buffer was never filled with a signal. Only its length, 4096 bytes or 1024 frames, matters
  // for showing that the flush discards it.
  ASSERT_EQ(t->ProcessInput(0, s, 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
  IMFMediaBuffer* ob = nullptr;
  IMFSample* os = SampleWithBuffer(1 << 16, &ob);
  MFT_OUTPUT_DATA_BUFFER odb{0, os, 0, nullptr};
  DWORD status = 0;
  // The output buffer has ample room, so the answer means that nothing is held and not that the
  // data did not fit.
  EXPECT_EQ(t->ProcessOutput(0, 1, &odb, &status), MF_E_TRANSFORM_NEED_MORE_INPUT);
  IWMResamplerProps* props = nullptr;
  ASSERT_EQ(t->QueryInterface(IID_IWMResamplerProps, reinterpret_cast<void**>(&props)), S_OK);
  // 60 is the largest filter length accepted, and 61 is refused rather than cut down to it.
  EXPECT_EQ(props->SetHalfFilterLength(60), S_OK);
  EXPECT_EQ(props->SetHalfFilterLength(61), E_INVALIDARG);
  props->Release();
  ob->Release();
  os->Release();
  b->Release();
  s->Release();
  t->Release();
}

}  // namespace
