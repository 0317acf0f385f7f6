// The H.264 decoder transform, driven the way the engine drives it, against ffmpeg's decode.
#include <gtest/gtest.h>

#include <thread>

#include "platform/mf/AnnexB.h"
#include "platform/mf/MFApi.h"
#include "tests/platform/mf/H264TestSource.h"
#include "tests/support/Fixtures.h"

namespace {

using qeltest::TH264Track;

// Runs recordings through the H.264 decoder transform and compares the frames and times that come
// out with reference hashes. TDriver owns one transform: its constructor sets the types and starts
// streaming, Prime sends the parameter sets and creates the output sample, Feed offers samples one
// by one, and EndOfStream drains what is left. Prime has to come before any Output call, because
// Output hands the sample made there to the transform. Each sample carries its record index as its
// time, so a frame can be traced back to the sample it came from. Decoded frames and event
// counters pile up in the driver, where the tests read them.
struct TFrame {
  uint64_t time;
  std::vector<uint8_t> bytes;
};

// Returns a sample with one reference that the caller must release. The local buffer reference is
// dropped after AddBuffer because the sample holds its own. A size of 0 skips the copy, since an
// empty vector may give a null data pointer.
IMFSample* MakeSample(const uint8_t* data, uint32_t size, int64_t time) {
  IMFSample* s = nullptr;
  IMFMediaBuffer* b = nullptr;
  EXPECT_EQ(MFCreateSample(&s), S_OK);
  EXPECT_EQ(MFCreateMemoryBuffer(size, &b), S_OK);
  BYTE* p = nullptr;
  b->Lock(&p, nullptr, nullptr);
  if (size) std::memcpy(p, data, size);
  b->Unlock();
  // A new buffer has a current length of 0 even after bytes were written into it, so without this
  // call the sample would look empty.
  b->SetCurrentLength(size);
  s->AddBuffer(b);
  b->Release();
  s->SetSampleTime(time);
  return s;
}

// Drives the transform as the engine's decoder does: types, worker threads, start messages,
// the parameter sets as a first sample, then samples with their record index as time.
class TDriver {
 public:
  // The order of the setup matters. The thread count goes in before streaming begins, because
  // WorkerThreadsAreFixedOnceStreaming expects a later change to be refused, and the input type
  // goes in before the output type is looked up.
  explicit TDriver(const GUID& subtype = MFVideoFormat_YV12, int threads = -1, bool lowLatency = false)
      : subtype_(subtype) {
    EXPECT_EQ(CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                               reinterpret_cast<void**>(&t_)),
              S_OK);
    ICodecAPI* api = nullptr;
    EXPECT_EQ(t_->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(&api)), S_OK);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    // A negative count asks for one worker per hardware thread. hardware_concurrency may return 0
    // when the number is unknown, and max turns that into 1.
    v.ulVal = threads < 0 ? std::max(1u, std::thread::hardware_concurrency()) : uint32_t(threads);
    EXPECT_EQ(api->SetValue(&CODECAPI_AVDecNumWorkerThreads, &v), S_OK);
    api->Release();
    if (lowLatency) {
      IMFAttributes* a = nullptr;
      EXPECT_EQ(t_->GetAttributes(&a), S_OK);
      a->SetUINT32(MF_LOW_LATENCY, 1);
      a->Release();
    }
    IMFMediaType* in = nullptr;
    MFCreateMediaType(&in);
    in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    in->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_MixedInterlaceOrProgressive);
    EXPECT_EQ(t_->SetInputType(0, in, 0), S_OK);
    in->Release();
    // This works only after SetInputType: without an input type, GetOutputAvailableType answers
    // MF_E_TRANSFORM_TYPE_NOT_SET.
    EXPECT_TRUE(SetOutputType());
    EXPECT_EQ(t_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    EXPECT_EQ(t_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
  }
  ~TDriver() {
    // out_ is still null when Prime was never called, hence the helper here and a plain Release
    // for the transform.
    SafeRelease(&out_);
    t_->Release();
  }
  IMFTransform* T() { return t_; }

  // Walks the offered types by index until one has the wanted subtype and is accepted. The end of
  // the list shows as a failed call, which is what ends the loop with false. Output calls this
  // again after each stream change, so subtype_ stays fixed for the driver's life.
  bool SetOutputType() {
    for (DWORD i = 0;; ++i) {
      IMFMediaType* t = nullptr;
      if (FAILED(t_->GetOutputAvailableType(0, i, &t))) return false;
      GUID sub{};
      t->GetGUID(MF_MT_SUBTYPE, &sub);
      const bool ok = sub == subtype_ && SUCCEEDED(t_->SetOutputType(0, t, 0));
      t->Release();
      if (ok) return true;
    }
  }
  void Prime(const TH264Track& track) {
    IMFSample* s = MakeSample(track.parameterSets.data(), uint32_t(track.parameterSets.size()), 0);
    t_->ProcessInput(0, s, 0);
    s->Release();
    width_ = track.width;
    height_ = track.height;
    // The output sample is made once and reused for every frame, so a second Prime keeps the first
    // one's buffer and its size.
    if (!out_) {
      MFCreateSample(&out_);
      IMFMediaBuffer* b = nullptr;
      // Four bytes per pixel is more than a 4:2:0 frame needs: 320x240 gives 307200 bytes of room
      // for a frame of 115200.
      MFCreateMemoryBuffer(track.width * track.height * 4, &b);
      out_->AddBuffer(b);
      b->Release();
    }
  }
  // Offers one sample and returns the transform's answer unchecked, so that tests can assert a
  // refusal as well as a success. The sample is built anew on each call and released whatever the
  // answer, so a refused one can simply be offered again.
  HRESULT Input(const TH264Track& track, uint32_t index) {
    const auto& src = track.samples[index].data;
    // The first call gives the converted size and the second fills a buffer of exactly that size,
    // as start codes and length fields need not be equally long.
    std::vector<uint8_t> annexB(AnnexBConvertedSize(src.data(), uint32_t(src.size()), track.nalLengthSize));
    ConvertToAnnexB(src.data(), uint32_t(src.size()), track.nalLengthSize, annexB.data(), uint32_t(annexB.size()));
    IMFSample* s = MakeSample(annexB.data(), uint32_t(annexB.size()), index);
    HRESULT hr = t_->ProcessInput(0, s, 0);
    s->Release();
    return hr;
  }
  // One output call; a frame goes to frames, a stream change renegotiates.
  HRESULT Output() {
    MFT_OUTPUT_DATA_BUFFER b{0, out_, 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = t_->ProcessOutput(0, 1, &b, &status);
    // This call yields no frame. It only sets the output type again, and the frame that caused the
    // change comes from a later call.
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      ++streamChanges;
      if (frames.empty()) ++changesBeforeFirstFrame;
      EXPECT_TRUE(SetOutputType());
    } else if (hr == S_OK) {
      IMFMediaBuffer* buf = nullptr;
      out_->GetBufferByIndex(0, &buf);
      BYTE* p = nullptr;
      DWORD len = 0;
      buf->Lock(&p, nullptr, &len);
      LONGLONG time = -1;
      out_->GetSampleTime(&time);
      // The bytes are copied while the buffer is locked, because the next call writes into the
      // same out_.
      frames.push_back({uint64_t(time), std::vector<uint8_t>(p, p + len)});
      buf->Unlock();
      // Clears the length so that the next call starts with an empty buffer and not with this
      // frame's size.
      buf->SetCurrentLength(0);
      buf->Release();
    }
    return hr;
  }
  // Offers a sample until it is taken, taking output in between, as the video cache does.
  void Feed(const TH264Track& track, uint32_t index) {
    // The limit turns a transform that keeps refusing into a test failure in place of a hang.
    for (int tries = 0; tries < 1000; ++tries) {
      const HRESULT hr = Input(track, index);
      if (hr == MF_E_NOTACCEPTING) {
        ++notAccepted;
        const HRESULT o = Output();
        // NEED_MORE_INPUT is a failure here: a transform that refuses input and has no output
        // either could never move on.
        ASSERT_TRUE(o == S_OK || o == MF_E_TRANSFORM_STREAM_CHANGE) << std::hex << o;
        continue;
      }
      ASSERT_EQ(hr, S_OK);
      // One output call follows each accepted sample, so frames may lag behind. In the one-thread
      // case sample 0 brings only the stream change. Feeding sample 1 is then refused once, which
      // fetches frame 0, and after it is taken frame 1 follows.
      const HRESULT o = Output();
      ASSERT_TRUE(o == S_OK || o == MF_E_TRANSFORM_STREAM_CHANGE || o == MF_E_TRANSFORM_NEED_MORE_INPUT) << std::hex << o;
      return;
    }
    FAIL() << "sample " << index << " never taken";
  }
  // Drains until the transform asks for more input, the sign that nothing is held back. Stream
  // changes are still allowed on the way, since a short clip may reach its first output only here.
  void EndOfStream() {
    ASSERT_EQ(t_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0), S_OK);
    ASSERT_EQ(t_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    // Bounds the drain for the same reason as in Feed, so an endless row of frames ends as a
    // failure.
    for (int i = 0; i < 10000; ++i) {
      const HRESULT hr = Output();
      if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return;
      ASSERT_TRUE(hr == S_OK || hr == MF_E_TRANSFORM_STREAM_CHANGE) << std::hex << hr;
    }
    FAIL() << "drain never ended";
  }

  // In the order the transform gave them out. Tests may clear this to start a new comparison,
  // while the counters below keep running.
  std::vector<TFrame> frames;
  int streamChanges = 0, changesBeforeFirstFrame = 0, notAccepted = 0;

 private:
  GUID subtype_;
  IMFTransform* t_ = nullptr;
  IMFSample* out_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
};

TH264Track Load(const std::string& path) {
  TH264Track t;
  EXPECT_TRUE(qeltest::LoadH264Track(path, &t)) << path;
  return t;
}

// Checks frames[k] against the k-th reference frame from refStart, and its time against the
// record shown there.
void ExpectFramesMatch(const TH264Track& track, const std::vector<TFrame>& frames,
                       const std::vector<std::string>& ref, size_t refStart, const std::string& what) {
  // Times are record indexes in decode order, so they need not rise in display order. Samples with
  // pts 0, 3, 1, 2 are shown as records 0, 2, 3, 1, and those are the times expected.
  const auto order = qeltest::DisplayOrder(track);
  // Stops this helper on a wrong count, which also keeps the indexes into ref inside its bounds.
  ASSERT_EQ(frames.size(), ref.size() - refStart) << what;
  for (size_t k = 0; k < frames.size(); ++k) {
    // The size is checked before hashing because the hash takes only width and height and is not
    // told how many bytes there are. For 320x240 it is 115200.
    ASSERT_EQ(frames[k].bytes.size(), size_t(track.width) * track.height * 3 / 2) << what << " frame " << k;
    EXPECT_EQ(qeltest::Md5OfYV12AsI420(frames[k].bytes.data(), track.width, track.height), ref[refStart + k])
        << what << " frame " << k;
    EXPECT_EQ(frames[k].time, order[refStart + k]) << what << " frame " << k;
  }
}

// Makes a clip with B-frames, whose decode order differs from its display order. The static
// directory and flag let later calls in the same run reuse the file. If ffmpeg fails, made stays
// false, the path is returned anyway and the next call tries again.
std::string BFramesFixture() {
  static qeltest::TempDir dir;
  const std::string path = dir.File("bframes.mp4");
  static bool made = false;
  if (!made) {
    made = qeltest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=1 -c:v libx264 "
                               "-preset veryfast -bf 3 -g 12 -pix_fmt yuv420p '" + path + "'") == 0;
  }
  return path;
}

// name is a fixture file to open, or just a label when bframes is set and the clip is generated.
struct TCase {
  const char* name;
  bool bframes;
};

// GoogleTest finds this by argument lookup and prints the name where it would otherwise dump the
// bytes of the struct.
void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

class MFH264DecoderFixtures : public ::testing::TestWithParam<TCase> {};

TEST_P(MFH264DecoderFixtures, EveryFrameEqualsFfmpegWithItsTime) {
  const std::string path = GetParam().bframes ? BFramesFixture() : qeltest::FixturePath(GetParam().name);
  const TH264Track track = Load(path);
  const auto ref = qeltest::FrameMd5Reference(path);
  // One reference frame per sample is the basis for comparing by index below.
  ASSERT_EQ(ref.size(), track.samples.size());
  TDriver d;
  d.Prime(track);
  for (uint32_t i = 0; i < track.samples.size(); ++i) d.Feed(track, i);
  d.EndOfStream();
  // The first format announcement must come before any frame, and the next check says that it is
  // the only one.
  EXPECT_EQ(d.changesBeforeFirstFrame, 1);
  EXPECT_EQ(d.streamChanges, 1);
  ExpectFramesMatch(track, d.frames, ref, 0, GetParam().name);
  // A second drain after the end is harmless.
  d.EndOfStream();
  EXPECT_EQ(d.frames.size(), ref.size());
}

INSTANTIATE_TEST_SUITE_P(Recordings, MFH264DecoderFixtures,
                         ::testing::Values(TCase{"basic.mp4", false}, TCase{"intra.mp4", false},
                                           TCase{"video_only.mp4", false}, TCase{"hd1366.mp4", false},
                                           TCase{"hd1080.mp4", false}, TCase{"odd.mp4", false},
                                           TCase{"bframes", true}),
                         [](const auto& info) {
                           // Test names may not contain a dot, so "hd1080.mp4" becomes "hd1080".
                           // For "bframes" find returns npos and substr keeps the whole name.
                           std::string n = info.param.name;
                           return n.substr(0, n.find('.'));
                         });

TEST(MFH264Decoder, FlushThenRestartAtKeyFrameDecodesFromThere) {
  const std::string path = qeltest::FixturePath("basic.mp4");
  const TH264Track track = Load(path);
  const auto ref = qeltest::FrameMd5Reference(path);
  ASSERT_EQ(track.samples.size(), 60u);
  ASSERT_TRUE(track.samples[30].key);
  // Runs once with a worker per hardware thread and once with a single worker, as a flush has more
  // to discard when several frames are in progress.
  for (bool oneThread : {false, true}) {
    TDriver d(MFVideoFormat_YV12, oneThread ? 1 : -1);
    d.Prime(track);
    for (uint32_t i = 0; i < 45; ++i) d.Feed(track, i);
    ASSERT_EQ(d.T()->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
    // Frames still held at the flush are lost, so before may be less than 45. Those that did come
    // out must match the reference from its start.
    const size_t before = d.frames.size();
    for (size_t k = 0; k < before; ++k)
      EXPECT_EQ(qeltest::Md5OfYV12AsI420(d.frames[k].bytes.data(), 320, 240), ref[k]) << k;
    d.frames.clear();
    // Prime is not called again: the test does not resend the parameter sets after the flush and
    // still expects decoding from key frame 30 on. With 60 samples, 30 frames must follow.
    for (uint32_t i = 30; i < track.samples.size(); ++i) d.Feed(track, i);
    d.EndOfStream();
    ExpectFramesMatch(track, d.frames, ref, 30, "after flush");
    EXPECT_EQ(d.streamChanges, 1);  // the size was known: no second negotiation
  }
}

TEST(MFH264Decoder, FormatIsAnnouncedBeforeTheFirstFrameEvenForAOneFrameClip) {
  qeltest::TempDir dir;
  const std::string path = dir.File("one.mp4");
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 1 -c:v libx264 "
                                "-pix_fmt yuv420p '" + path + "'"),
            0);
  const TH264Track track = Load(path);
  ASSERT_EQ(track.samples.size(), 1u);
  TDriver d;  // one worker per hardware thread: frame threads must not delay the format
  d.Prime(track);
  // Uses Input and Output directly, because Feed would accept NEED_MORE_INPUT and so hide a format
  // that is announced late.
  ASSERT_EQ(d.Input(track, 0), S_OK);
  ASSERT_EQ(d.Output(), MF_E_TRANSFORM_STREAM_CHANGE);

  IMFMediaType* type = nullptr;
  ASSERT_EQ(d.T()->GetOutputCurrentType(0, &type), S_OK);
  for (const GUID* rep : {&FORMAT_VideoInfo, &FORMAT_VideoInfo2}) {
    AM_MEDIA_TYPE* am = nullptr;
    ASSERT_EQ(type->GetRepresentation(*rep, reinterpret_cast<void**>(&am)), S_OK);
    ASSERT_EQ(am->formattype, *rep);
    // The bitmap header follows two rectangles, two 32-bit rates and a 64-bit frame time: 16 + 16
    // + 4 + 4 + 8 = 48. The second form puts six more 32-bit fields before it, which gives 72.
    const size_t offset = *rep == FORMAT_VideoInfo ? 48 : 72;
    // The format block must hold the whole 40-byte header after the offset, so 88 or 112 bytes at
    // least, before it is copied out.
    ASSERT_GE(am->cbFormat, offset + 40);
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, am->pbFormat + offset, sizeof(bih));
    EXPECT_EQ(bih.biSize, 40u);
    EXPECT_EQ(bih.biWidth, 176);
    EXPECT_EQ(bih.biHeight, 144);
    EXPECT_EQ(bih.biCompression, QelMakeFourCC('Y', 'V', '1', '2'));
    EXPECT_EQ(bih.biSizeImage, 176u * 144 * 3 / 2);
    type->FreeRepresentation(*rep, am);
  }
  type->Release();

  d.EndOfStream();
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(qeltest::Md5OfYV12AsI420(d.frames[0].bytes.data(), 176, 144), qeltest::FrameMd5Reference(path)[0]);
}

// Walks through the states with one worker: the format change and then the first frame each block
// input until they are fetched. After that, each sample gives its frame at once, and a further
// output call asks for input.
TEST(MFH264Decoder, RefusesInputWhileOutputWaits) {
  const TH264Track track = Load(qeltest::FixturePath("basic.mp4"));
  TDriver d(MFVideoFormat_YV12, 1);
  d.Prime(track);
  ASSERT_EQ(d.Input(track, 0), S_OK);
  EXPECT_EQ(d.Input(track, 1), MF_E_NOTACCEPTING);  // the format change waits
  ASSERT_EQ(d.Output(), MF_E_TRANSFORM_STREAM_CHANGE);
  EXPECT_EQ(d.Input(track, 1), MF_E_NOTACCEPTING);  // the first frame waits
  ASSERT_EQ(d.Output(), S_OK);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].time, 0u);
  EXPECT_EQ(d.Input(track, 1), S_OK);
  EXPECT_EQ(d.Output(), S_OK);
  EXPECT_EQ(d.frames.back().time, 1u);
  EXPECT_EQ(d.Output(), MF_E_TRANSFORM_NEED_MORE_INPUT);
}

TEST(MFH264Decoder, StreamChangeLeavesNoOutputTypeUntilOneIsSet) {
  const TH264Track track = Load(qeltest::FixturePath("basic.mp4"));
  TDriver d(MFVideoFormat_YV12, 1);
  d.Prime(track);
  ASSERT_EQ(d.Input(track, 0), S_OK);
  IMFSample* out = nullptr;
  MFCreateSample(&out);
  IMFMediaBuffer* b = nullptr;
  MFCreateMemoryBuffer(320 * 240 * 4, &b);
  out->AddBuffer(b);
  // The test calls ProcessOutput itself, because TDriver::Output would set a new output type at
  // once and hide the state between.
  MFT_OUTPUT_DATA_BUFFER ob{0, out, 0, nullptr};
  DWORD status = 0;
  ASSERT_EQ(d.T()->ProcessOutput(0, 1, &ob, &status), MF_E_TRANSFORM_STREAM_CHANGE);
  EXPECT_EQ(ob.dwStatus & MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE, MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE);
  EXPECT_EQ(d.T()->ProcessOutput(0, 1, &ob, &status), MF_E_TRANSFORM_TYPE_NOT_SET);
  ASSERT_TRUE(d.SetOutputType());
  // A buffer too small keeps the frame for the next call.
  IMFSample* small = nullptr;
  MFCreateSample(&small);
  IMFMediaBuffer* sb = nullptr;
  MFCreateMemoryBuffer(1000, &sb);
  small->AddBuffer(sb);
  MFT_OUTPUT_DATA_BUFFER sob{0, small, 0, nullptr};
  // The refused call must not consume the frame: the next one, with the large buffer, still gets
  // the frame with time 0.
  EXPECT_EQ(d.T()->ProcessOutput(0, 1, &sob, &status), MF_E_BUFFERTOOSMALL);
  ASSERT_EQ(d.T()->ProcessOutput(0, 1, &ob, &status), S_OK);
  DWORD len = 0;
  b->GetCurrentLength(&len);
  EXPECT_EQ(len, 320u * 240 * 3 / 2);
  LONGLONG t = -1;
  out->GetSampleTime(&t);
  EXPECT_EQ(t, 0);
  sb->Release();
  small->Release();
  b->Release();
  out->Release();
}

TEST(MFH264Decoder, OutputSubtypesOrderThePlanes) {
  const TH264Track track = Load(qeltest::FixturePath("basic.mp4"));
  std::vector<uint8_t> frame[3];
  const GUID* subs[3] = {&MFVideoFormat_YV12, &MFVideoFormat_IYUV, &MFVideoFormat_NV12};
  for (int i = 0; i < 3; ++i) {
    // A new driver for each subtype decodes the same first sample, so the three results differ
    // only in how the planes are laid out.
    TDriver d(*subs[i], 1);
    d.Prime(track);
    d.Feed(track, 0);
    d.EndOfStream();
    ASSERT_EQ(d.frames.size(), 1u);
    frame[i] = d.frames[0].bytes;
    ASSERT_EQ(frame[i].size(), 320u * 240 * 3 / 2);
  }
  // For 320x240, y is 76800 bytes and each chroma plane c is 19200. The luma plane comes first in
  // all three layouts.
  const size_t y = 320 * 240, c = y / 4;
  EXPECT_TRUE(std::equal(frame[0].begin(), frame[0].begin() + y, frame[1].begin()));
  EXPECT_TRUE(std::equal(frame[0].begin(), frame[0].begin() + y, frame[2].begin()));
  // YV12: V then U; IYUV: U then V; NV12: U, V pairs.
  EXPECT_TRUE(std::equal(frame[0].begin() + y, frame[0].begin() + y + c, frame[1].begin() + y + c));
  EXPECT_TRUE(std::equal(frame[0].begin() + y + c, frame[0].end(), frame[1].begin() + y));
  // For i = 0, the NV12 bytes at 76800 and 76801 must equal the IYUV bytes at 76800 (U) and 96000
  // (V).
  for (size_t i = 0; i < c; ++i) {
    ASSERT_EQ(frame[2][y + 2 * i], frame[1][y + i]) << i;
    ASSERT_EQ(frame[2][y + 2 * i + 1], frame[1][y + c + i]) << i;
  }
  // Were U and V alike in this frame, the checks above would pass for a wrong order too. This
  // shows that the picture can tell them apart.
  EXPECT_NE(frame[0], frame[1]);
}

// Eight workers would normally let frames lag behind their samples. With the low-latency
// attribute, each Feed must end with the frame of that very sample, and no input may be refused.
TEST(MFH264Decoder, LowLatencyGivesEachFrameRightAfterItsSample) {
  const TH264Track track = Load(qeltest::FixturePath("basic.mp4"));
  TDriver d(MFVideoFormat_YV12, 8, /*lowLatency=*/true);
  d.Prime(track);
  for (uint32_t i = 0; i < 10; ++i) {
    d.Feed(track, i);
    if (i == 0) {
      EXPECT_EQ(d.Output(), S_OK);  // the first frame waited behind the format change
    }
    ASSERT_EQ(d.frames.size(), i + 1u);
    EXPECT_EQ(d.frames.back().time, i);
  }
  EXPECT_EQ(d.notAccepted, 0);
}

TEST(MFH264Decoder, DamagedInputIsTakenAndNeverMakesTheCallerWaitForever) {
  TH264Track track = Load(qeltest::FixturePath("basic.mp4"));
  // Only the samples are altered. The parameter sets stay intact, so the setup and Prime run as
  // usual.
  for (auto& s : track.samples)
    for (size_t i = 8; i < s.data.size(); i += 3) s.data[i] ^= 0x5A;  // keep the lengths, spoil the slices
  TDriver d;
  d.Prime(track);
  for (uint32_t i = 0; i < track.samples.size(); ++i) d.Feed(track, i);
  d.EndOfStream();  // ends: no endless stream of "try again"
  // Frames may be missing, but none may be invented, and each one that appears must have the full
  // size.
  EXPECT_LE(d.frames.size(), track.samples.size());
  for (const auto& f : d.frames) EXPECT_EQ(f.bytes.size(), 320u * 240 * 3 / 2);
}

TEST(MFH264Decoder, WorkerThreadsAreFixedOnceStreaming) {
  IMFTransform* t = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                             reinterpret_cast<void**>(&t)),
            S_OK);
  ICodecAPI* api = nullptr;
  ASSERT_EQ(t->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(&api)), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = 3;
  EXPECT_EQ(api->SetValue(&CODECAPI_AVDecNumWorkerThreads, &v), S_OK);
  VARIANT got;
  EXPECT_EQ(api->GetValue(&CODECAPI_AVDecNumWorkerThreads, &got), S_OK);
  EXPECT_EQ(got.ulVal, 3u);
  IMFMediaType* out = nullptr;
  EXPECT_EQ(t->GetOutputAvailableType(0, 0, &out), MF_E_TRANSFORM_TYPE_NOT_SET);
  IMFMediaType* in = nullptr;
  MFCreateMediaType(&in);
  in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  // An audio subtype under the video major type must be refused. The same object is then corrected
  // and accepted, so a failed attempt leaves the transform usable.
  in->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
  EXPECT_EQ(t->SetInputType(0, in, 0), MF_E_INVALIDMEDIATYPE);
  in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
  ASSERT_EQ(t->SetInputType(0, in, 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
  // v still has the type VT_UI4 from the first, accepted call, so the refusal is due to streaming
  // having begun and not to the variant.
  v.ulVal = 5;
  EXPECT_EQ(api->SetValue(&CODECAPI_AVDecNumWorkerThreads, &v), MF_E_INVALIDREQUEST);
  in->Release();
  api->Release();
  t->Release();
}

}  // namespace
