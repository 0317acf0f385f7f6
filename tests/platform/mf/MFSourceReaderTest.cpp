// The source reader: opening, duration, PCM output in the requested format, seeking, failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "platform/mf/MFApi.h"
#include "tests/support/Fixtures.h"

namespace {

// Pairs MFStartup with MFShutdown for one scope. A test declares it ahead of its readers and
// releases them before the scope ends, so the shutdown comes last. The balance also matters
// between tests: the failure test below needs the platform to be stopped when it begins.
struct TStarted {
  TStarted() { EXPECT_EQ(MFStartup(MF_VERSION), S_OK); }
  ~TStarted() { MFShutdown(); }
};

// Builds the reference that the reader's output is compared with: raw samples without a header, so
// sizes and offsets count audio bytes alone. The text in pre lands before -i and so acts as input
// options for ffmpeg. A failed command is recorded as a test failure, and the function still
// returns what it could read.
std::string FfmpegPcm(const std::string& path, uint32_t channels, uint32_t rate, const char* format = "s16le",
                      const std::string& pre = "") {
  qeltest::TempDir dir;
  const std::string out = dir.File("ref.raw");
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -y " + pre + " -i '" + path + "' -vn -f " + format + " -ac " +
                                std::to_string(channels) + " -ar " + std::to_string(rate) + " '" + out + "'"),
            0);
  const auto bytes = qeltest::ReadWholeFile(out);
  return std::string(bytes.begin(), bytes.end());
}

// The caller owns the returned type and must release it. Zero-initialising wf leaves cbSize at 0,
// which says that no extra format bytes follow the structure. Block size and byte rate are derived
// from the arguments, so the type is consistent in itself.
IMFMediaType* PcmType(uint32_t channels, uint32_t rate, uint32_t bits) {
  IMFMediaType* t = nullptr;
  MFCreateMediaType(&t);
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = WORD(channels);
  wf.nSamplesPerSec = rate;
  wf.wBitsPerSample = WORD(bits);
  wf.nBlockAlign = WORD(channels * bits / 8);
  wf.nAvgBytesPerSec = rate * wf.nBlockAlign;
  EXPECT_EQ(MFInitMediaTypeFromWaveFormatEx(t, &wf, sizeof(wf)), S_OK);
  return t;
}

// The caller owns the reader and must release it. A failed open is recorded here without stopping
// the test, which is why several callers assert that the pointer is not null before using it.
IMFSourceReader* Open(const std::string& fixture) {
  IMFSourceReader* r = nullptr;
  EXPECT_EQ(MFCreateSourceReaderFromURL(qeltest::FixturePathW(fixture).c_str(), nullptr, &r), S_OK) << fixture;
  return r;
}

// Reads the first audio stream to its end; checks that the sample times follow each other.
std::string ReadAll(IMFSourceReader* r, uint32_t bytesPerSecond, LONGLONG* firstTime = nullptr) {
  std::string data;
  // Negative means that no sample has been seen yet, so the first one has nothing to be compared
  // with and only supplies firstTime.
  LONGLONG expected = -1;
  // The bound ends the test if a reader never reports the end of the stream.
  for (int i = 0; i < 100000; ++i) {
    DWORD flags = 0, actual = 0;
    LONGLONG time = 0;
    IMFSample* s = nullptr;
    EXPECT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, &actual, &flags, &time, &s), S_OK);
    if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
      EXPECT_EQ(s, nullptr);
      break;
    }
    if (!s) continue;
    // The caller's value stays untouched when the stream gives no samples, so a start value of -1
    // exposes an empty read.
    if (expected < 0 && firstTime) *firstTime = time;
    // each sample starts where the one before ended (to the 100-ns unit of rounding)
    if (expected >= 0) {
      EXPECT_NEAR(double(time), double(expected), 1.0);
    }
    LONGLONG duration = 0;
    EXPECT_EQ(s->GetSampleDuration(&duration), S_OK);
    IMFMediaBuffer* b = nullptr;
    // Joins the sample's buffers into one and hands out a reference of its own, hence the two
    // releases below.
    EXPECT_EQ(s->ConvertToContiguousBuffer(&b), S_OK);
    BYTE* p = nullptr;
    DWORD len = 0;
    b->Lock(&p, nullptr, &len);
    data.append(reinterpret_cast<const char*>(p), len);
    b->Unlock();
    b->Release();
    s->Release();
    // The duration has to match the byte count: 4096 bytes at 176400 bytes per second last
    // 232199.5 units of 100 ns, so 232199 and 232200 both pass.
    EXPECT_NEAR(double(duration), len * 1e7 / bytesPerSecond, 1.0);
    // Built from the reported duration, not from the byte count, so a gap or overlap between
    // samples shows at the next one.
    expected = time + duration;
  }
  return data;
}

TEST(MFSourceReader, DeliversTheRequestedPcmEqualToFfmpegsDecode) {
  struct TCase {
    const char* fixture;
    uint32_t channels, rate, bits;
  };
  const TCase cases[] = {
      {"basic.mp4", 2, 44100, 16}, {"basic.mp4", 1, 48000, 16},      {"mono48.mp4", 2, 44100, 16},
      {"audio_only.mp4", 2, 48000, 24}, {"three_tracks.mp4", 1, 22050, 16}, {"tone.wav", 2, 44100, 16},
      {"tone.wav", 1, 22050, 16},  // a layout the file leaves unspecified, resampled
  };
  TStarted mf;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fixture << " " << c.channels << "ch " << c.rate << " " << c.bits);
    IMFSourceReader* r = Open(c.fixture);
    ASSERT_NE(r, nullptr);
    // The order matters: everything off first, then the audio on. The other way round the audio
    // would be switched off again.
    ASSERT_EQ(r->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, FALSE), S_OK);
    ASSERT_EQ(r->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE), S_OK);
    IMFMediaType* want = PcmType(c.channels, c.rate, c.bits);
    ASSERT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, want), S_OK);
    want->Release();
    IMFMediaType* got = nullptr;
    ASSERT_EQ(r->GetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, &got), S_OK);
    // For 2 channels at 24 bits the block is 6 bytes, and at 48000 Hz the byte rate is 288000. The
    // reader has to report both figures itself in the type it returns.
    const uint32_t block = c.channels * c.bits / 8;
    EXPECT_EQ(MFGetAttributeUINT32(got, MF_MT_AUDIO_NUM_CHANNELS, 0), c.channels);
    EXPECT_EQ(MFGetAttributeUINT32(got, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0), c.rate);
    EXPECT_EQ(MFGetAttributeUINT32(got, MF_MT_AUDIO_BITS_PER_SAMPLE, 0), c.bits);
    EXPECT_EQ(MFGetAttributeUINT32(got, MF_MT_AUDIO_BLOCK_ALIGNMENT, 0), block);
    EXPECT_EQ(MFGetAttributeUINT32(got, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0), block * c.rate);
    got->Release();
    LONGLONG first = -1;
    const std::string data = ReadAll(r, block * c.rate, &first);
    EXPECT_EQ(first, 0);
    // The rows hold only 16 and 24 bits, so two format names are enough; another depth would need
    // its own name here.
    const std::string ref = FfmpegPcm(qeltest::FixturePath(c.fixture), c.channels, c.rate, c.bits == 24 ? "s24le" : "s16le");
    EXPECT_EQ(data.size(), ref.size());
    // Compared as a plain truth value, since EXPECT_EQ would print both binary strings on a
    // mismatch. The size check before it gives the readable numbers.
    EXPECT_TRUE(data == ref);
    r->Release();
  }
}

TEST(MFSourceReader, DurationAndStreams) {
  TStarted mf;
  IMFSourceReader* r = Open("basic.mp4");
  ASSERT_NE(r, nullptr);
  PROPVARIANT v;
  ASSERT_EQ(r->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &v), S_OK);
  // MF_PD_DURATION counts units of 100 ns in an unsigned 64-bit value, hence the division by 1e7
  // below. The tolerance of 1e-5 s leaves room for ffprobe's output, which is rounded to
  // microseconds.
  EXPECT_EQ(v.vt, VT_UI8);
  std::string out;
  qeltest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                          qeltest::FixturePath("basic.mp4") + "'",
                      &out);
  EXPECT_NEAR(double(v.uhVal) / 1e7, std::stod(out), 1e-5);
  // stream 0 is the video, 1 the audio; both start selected
  IMFMediaType* t = nullptr;
  GUID major{}, sub{};
  ASSERT_EQ(r->GetNativeMediaType(0, 0, &t), S_OK);
  t->GetGUID(MF_MT_MAJOR_TYPE, &major);
  t->GetGUID(MF_MT_SUBTYPE, &sub);
  EXPECT_EQ(major, MFMediaType_Video);
  EXPECT_EQ(sub, MFVideoFormat_H264);
  t->Release();
  ASSERT_EQ(r->GetNativeMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, &t), S_OK);
  t->GetGUID(MF_MT_SUBTYPE, &sub);
  EXPECT_EQ(sub, MFAudioFormat_AAC);
  EXPECT_EQ(MFGetAttributeUINT32(t, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0), 44100u);
  t->Release();
  // Type index 1 is past the single native type of stream 0, while stream 5 does not exist at all;
  // the two mistakes have different codes.
  EXPECT_EQ(r->GetNativeMediaType(0, 1, &t), MF_E_NO_MORE_TYPES);
  EXPECT_EQ(r->GetNativeMediaType(5, 0, &t), MF_E_INVALIDSTREAMNUMBER);
  BOOL on = FALSE;
  EXPECT_EQ(r->GetStreamSelection(0, &on), S_OK);
  EXPECT_TRUE(on);
  // unsupported requests
  IMFMediaType* bad = PcmType(2, 44100, 16);
  // The three fields change together, 2 * 12 / 8 = 3 bytes a block, so the type still agrees with
  // itself and the refusal is due to the 12-bit depth.
  bad->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 12);
  bad->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, 3);
  bad->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 3 * 44100);
  EXPECT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, bad), MF_E_INVALIDMEDIATYPE);
  bad->Release();
  // Done last with this reader, because after it the audio can no longer be read.
  r->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, FALSE);
  DWORD flags = 0;
  IMFSample* s = nullptr;
  EXPECT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &s), MF_E_INVALIDREQUEST);
  r->Release();

  // Without an audio stream the "first audio stream" alias has nothing to stand for, so selecting
  // it counts as a wrong stream number.
  IMFSourceReader* v2 = Open("video_only.mp4");
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->SetStreamSelection(MF_SOURCE_READER_FIRST_AUDIO_STREAM, TRUE), MF_E_INVALIDSTREAMNUMBER);
  v2->Release();
}

TEST(MFSourceReader, SeekStartsAtThePositionToTheSample) {
  TStarted mf;
  const std::string path = qeltest::FixturePath("basic.mp4");
  // Decoded once from the start; each seek below is compared with the tail of this one reference.
  const std::string whole = FfmpegPcm(path, 2, 44100);
  for (int64_t ms : {0, 500, 1234}) {
    SCOPED_TRACE(ms);
    // A new reader for each position keeps one seek from influencing the next.
    IMFSourceReader* r = Open("basic.mp4");
    IMFMediaType* want = PcmType(2, 44100, 16);
    ASSERT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, want), S_OK);
    want->Release();
    if (ms == 0) {
      // read a little first, so that going back to 0 is a real seek
      DWORD flags = 0;
      IMFSample* s = nullptr;
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(r->ReadSample(MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, nullptr, &flags, nullptr, &s), S_OK);
        SafeRelease(&s);
      }
    }
    PROPVARIANT pos;
    PropVariantInit(&pos);
    // With GUID_NULL as the time format the position is a signed count of 100-ns units, so 500 ms
    // becomes 5000000.
    pos.vt = VT_I8;
    pos.hVal = ms * 10000;
    ASSERT_EQ(r->SetCurrentPosition(GUID_NULL, pos), S_OK);
    LONGLONG first = -1;
    const std::string data = ReadAll(r, 4 * 44100, &first);
    // the first frame at or after the position
    const int64_t frame = (ms * 44100 + 999) / 1000;
    EXPECT_NEAR(double(first), frame * 1e7 / 44100, 1.0);
    const size_t offset = size_t(frame) * 4;
    ASSERT_LE(offset, whole.size());
    // A frame is 4 bytes here, two channels of 16 bits, so the lengths may differ by two frames.
    EXPECT_NEAR(double(data.size()), double(whole.size() - offset), 8.0);
    // the same audio as an uninterrupted decode once the codec has settled (one AAC frame),
    // short of the last frame, which the container trims
    const size_t n = std::min(data.size(), whole.size() - offset) / 2 - 2 * 2048;
    int maxDiff = 0;
    for (size_t i = 2 * 2048; i < n; ++i) {
      int16_t a, b;
      // Copied out bytewise because a char buffer need not be aligned for int16_t. The difference
      // is then taken in int, where it cannot overflow.
      std::memcpy(&a, data.data() + 2 * i, 2);
      std::memcpy(&b, whole.data() + offset + 2 * i, 2);
      maxDiff = std::max(maxDiff, std::abs(int(a) - int(b)));
    }
    EXPECT_LE(maxDiff, 1);
    r->Release();
  }
}

TEST(MFSourceReader, FailsCleanlyOnWhatItCannotRead) {
  qeltest::TempDir dir;
  const std::string junk = dir.File("junk.mp4"), text = dir.File("notes.txt");
  std::string bytes(5000, '\0');
  // A fixed formula gives the same junk on each run, so a failure can be repeated.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919) ^ (i >> 3));
  ASSERT_TRUE(qeltest::WriteWholeFile(junk, bytes.data(), bytes.size()));
  const std::string words = "just some words, no sound at all\n";
  ASSERT_TRUE(qeltest::WriteWholeFile(text, words.data(), words.size()));
  // A non-null start value proves that the failing call itself clears the output pointer.
  IMFSourceReader* r = reinterpret_cast<IMFSourceReader*>(1);
  // Has to come before TStarted, as it checks the answer given while the platform is stopped.
  EXPECT_EQ(MFCreateSourceReaderFromURL(qeltest::FixturePathW("basic.mp4").c_str(), nullptr, &r),
            MF_E_PLATFORM_NOT_INITIALIZED);
  EXPECT_EQ(r, nullptr);
  TStarted mf;
  EXPECT_EQ(MFCreateSourceReaderFromURL(dir.FileW("missing.mp4").c_str(), nullptr, &r),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(MFCreateSourceReaderFromURL(dir.FileW("junk.mp4").c_str(), nullptr, &r), MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  EXPECT_EQ(MFCreateSourceReaderFromURL(dir.FileW("notes.txt").c_str(), nullptr, &r), MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  EXPECT_EQ(MFCreateSourceReaderFromURL(dir.FileW("").c_str(), nullptr, &r), MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  // 0xD800 is the first half of a surrogate pair and 'x' is no second half, so the string is not
  // valid UTF-16 and names no file.
  const char16_t unpaired[] = {u'/', 0xD800, u'x', 0};
  EXPECT_EQ(MFCreateSourceReaderFromURL(unpaired, nullptr, &r), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  // a recording cut short still opens and reads to where it ends
  const auto whole = qeltest::ReadWholeFile(qeltest::FixturePath("faststart.mp4"));
  const std::string cut = dir.File("cut.mp4");
  // Half of the file is enough to open it only because the index lies in front of the media data.
  ASSERT_TRUE(qeltest::WriteWholeFile(cut, whole.data(), whole.size() / 2));
  ASSERT_EQ(MFCreateSourceReaderFromURL(dir.FileW("cut.mp4").c_str(), nullptr, &r), S_OK);
  IMFMediaType* want = PcmType(2, 44100, 16);
  ASSERT_EQ(r->SetCurrentMediaType(MF_SOURCE_READER_FIRST_AUDIO_STREAM, nullptr, want), S_OK);
  want->Release();
  r->SetStreamSelection(0, FALSE);
  const std::string data = ReadAll(r, 4 * 44100);
  EXPECT_GT(data.size(), 0u);
  // The bound is two seconds of 16-bit stereo, 352800 bytes.
  EXPECT_LT(data.size(), 4u * 44100 * 2);
  r->Release();
}

}  // namespace
