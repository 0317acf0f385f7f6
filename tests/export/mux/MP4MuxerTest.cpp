// The muxer end to end: real H.264 and AAC streams made with ffmpeg, written the way the export
// encoder writes them, then read back by our box reader, ffprobe and ffmpeg.
#include "export/mux/MP4Muxer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "export/mux/MP4TypeHandler.h"
#include "tests/export/mux/BoxDump.h"
#include "tests/export/mux/TestSinks.h"
#include "tests/support/Fixtures.h"
#include "tests/support/LogServerFixture.h"

using namespace muxtest;
using Bytes = std::vector<uint8_t>;

namespace {

// One picture as the encoder would hand it over: bytes keeps the start codes, idr becomes the sync
// flag, and storedSize is what the stsz entry must say.
struct TAccessUnit {
  Bytes bytes;
  bool idr = false;
  uint32_t storedSize = 0;  // every NAL unit with a 4-byte length instead of its start code
};

// Splits an Annex-B stream into access units: a new one begins at an AUD, SEI, SPS or PPS, or at
// a slice whose first_mb_in_slice is 0, once the current one holds a slice.
std::vector<TAccessUnit> SplitAccessUnits(const Bytes& s) {
  // codeAt is the first byte of the start code, begin the NAL header after it, and end the next
  // unit's codeAt or the end of the stream.
  struct TNal {
    size_t codeAt, begin, end;
  };
  std::vector<TNal> nals;
  // Stopping at i + 3 < size means a unit is recorded only when its header byte exists.
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A zero just before 00 00 01 belongs to a four-byte start code, so it is counted with this
      // unit and not with the one before.
      size_t codeAt = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      if (!nals.empty()) nals.back().end = codeAt;
      nals.push_back({codeAt, i + 3, s.size()});
      i += 2;
    }
  }
  std::vector<TAccessUnit> aus;
  bool haveSlice = false;
  for (const TNal& n : nals) {
    uint8_t type = s[n.begin] & 0x1F;
    bool slice = type >= 1 && type <= 5;
    // first_mb_in_slice is Exp-Golomb coded, where 0 is the single bit 1. The top bit of the byte
    // after the NAL header is therefore set exactly when the slice starts a picture.
    bool starts = (type == 6 || type == 7 || type == 8 || type == 9) || (slice && (s[n.begin + 1] & 0x80));
    // Waiting for a slice keeps SPS, PPS, SEI and the picture after them in one unit. The empty
    // check comes first because back() below needs an element.
    if (aus.empty() || (starts && haveSlice)) {
      aus.emplace_back();
      haveSlice = false;
    }
    TAccessUnit& au = aus.back();
    au.bytes.insert(au.bytes.end(), s.begin() + std::ptrdiff_t(n.codeAt), s.begin() + std::ptrdiff_t(n.end));
    size_t end = n.end;
    while (end > n.begin && s[end - 1] == 0) --end;
    // Zeros after the unit were cut off above, as they are padding and not stored. For example 00
    // 00 01 65 88 00 counts 4 + 2 = 6 bytes.
    au.storedSize += uint32_t(4 + end - n.begin);
    au.idr |= type == 5;
    haveSlice |= slice;
  }
  return aus;
}

// Cuts an ADTS stream into frames that keep their headers. It stops at the first bytes without the
// 12-bit sync word or at a cut-off frame, and returns what it has so far.
std::vector<Bytes> SplitAdts(const Bytes& s) {
  std::vector<Bytes> frames;
  size_t pos = 0;
  while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
    // The 13-bit frame length, header included, spans three bytes: 2 bits, 8 bits, 3 bits. Bytes
    // 0x80 0x20 0x1F give 0 + (0x20 << 3) + 0 = 256.
    size_t len = (size_t(s[pos + 3] & 3) << 11) | (size_t(s[pos + 4]) << 3) | (s[pos + 5] >> 5);
    // A length below the 7-byte header cannot be right, and a length of 0 would keep the loop at
    // the same place forever.
    if (len < 7 || pos + len > s.size()) break;
    frames.emplace_back(s.begin() + std::ptrdiff_t(pos), s.begin() + std::ptrdiff_t(pos + len));
    pos += len;
  }
  return frames;
}

struct TStreams {
  std::string dir;
  std::string h264, aac;
  std::vector<TAccessUnit> video;
  std::vector<Bytes> audio;
};

// Makes the streams in dir; the video stream is made once per folder.
TStreams Streams(const qeltest::TempDir& dir, int rate, int channels, double seconds = 4) {
  TStreams st;
  // Rate and channels are part of the AAC file's name, so several cases can share one folder
  // without mixing up their sound.
  std::string tag = std::to_string(rate) + "_" + std::to_string(channels);
  st.h264 = dir.File("in.h264");
  st.aac = dir.File("in_" + tag + ".aac");
  std::string t = std::to_string(seconds);
  // test -s skips the encoding when the file is already there, so the video keeps the length asked
  // for by the first call in a folder. Without B-frames (-bf 0) pictures are stored in display
  // order, which lets one timestamp per picture serve; -g 30 puts a key frame at least every 30
  // pictures.
  EXPECT_EQ(qeltest::RunCommand("test -s '" + st.h264 + "' || ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t " + t +
                                " -c:v libx264 -bf 0 -g 30 -pix_fmt yuv420p -f h264 '" + st.h264 + "'"),
            0);
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
                                " -t " + t + " -ac " + std::to_string(channels) + " -c:a aac -f adts '" + st.aac + "'"),
            0);
  st.video = SplitAccessUnits(qeltest::ReadWholeFile(st.h264));
  st.audio = SplitAdts(qeltest::ReadWholeFile(st.aac));
  return st;
}

// Whole milliseconds, rounded down: pictures start at 0, 33, 66, 100, so their spacing alternates
// between 33 and 34 ms. The expected tables are computed from these rounded times.
int64_t VideoMs(size_t i) { return int64_t(i) * 1000 / 30; }
// An AAC frame holds 1024 samples. Multiplying before dividing keeps the rounding from adding up:
// at 44100 Hz frames start at 0, 23, 46, 69 ms.
int64_t AudioMs(size_t k, int rate) { return int64_t(k) * 1024 * 1000 / rate; }

HRESULT AddVideo(TMP4Muxer& m, const TAccessUnit& au, int64_t ms) {
  TMP4BitstreamData bd;
  bd.ui32Track = 0;
  bd.ui64TimestampMs = uint64_t(ms);
  // No real duration is passed. The expected end times below give the last picture 333333 units of
  // 100 ns, one frame at 30 fps.
  bd.i64DurationMs = -1;
  bd.pData = au.bytes.data();
  bd.ui32Size = uint32_t(au.bytes.size());
  bd.bSyncPoint = au.idr;
  return m.AddBitstreamData(bd);
}

// The frame goes in with its ADTS header; the size checks expect the muxer to store it 7 bytes
// shorter.
HRESULT AddAudio(TMP4Muxer& m, const Bytes& frame, int64_t ms) {
  TMP4BitstreamData bd;
  bd.ui32Track = 1;
  bd.ui64TimestampMs = uint64_t(ms);
  bd.i64DurationMs = -1;
  bd.pData = frame.data();
  bd.ui32Size = uint32_t(frame.size());
  bd.bSyncPoint = true;
  return m.AddBitstreamData(bd);
}

// Feeds both streams in time order, video first on equal times, as the export does; returns
// the first failure.
HRESULT MuxAll(TMP4Muxer& m, const TStreams& st, int rate, bool withAudio = true) {
  HRESULT first = S_OK;
  size_t k = 0;
  for (size_t i = 0; i < st.video.size(); ++i) {
    HRESULT hr = AddVideo(m, st.video[i], VideoMs(i));
    // Feeding goes on after a failure, but only the first one is kept, so a later result cannot
    // hide it.
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    // The strict comparison leaves a frame that starts together with the next picture until that
    // picture is in. At 48000 Hz audio frame 25 and picture 16 both start at 533 ms, and the
    // picture goes first.
    for (; withAudio && k < st.audio.size() && AudioMs(k, rate) < VideoMs(i + 1); ++k) {
      hr = AddAudio(m, st.audio[k], AudioMs(k, rate));
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
  }
  for (; withAudio && k < st.audio.size(); ++k) {
    HRESULT hr = AddAudio(m, st.audio[k], AudioMs(k, rate));
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

// Fills in what the tests rarely vary: 320x240 video, 16-bit audio, no tee callback, saving to a
// file, no recovery info. The caller owns the muxer and must finish or destroy it before reading
// the file back.
std::unique_ptr<TMP4Muxer> MakeMuxer(const std::u16string& path, uint32_t audioTracks = 1, int channels = 2,
                                     int rate = 44100, int fps = 30) {
  return std::make_unique<TMP4Muxer>(path, true, 320, 240, fps, audioTracks, 16, channels, rate, nullptr, nullptr,
                                     true, false);
}

// Joins stderr to the returned text, so a decode run with -v error passes only when this text is
// empty and the status is 0.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  int rc = qeltest::RunCommand(cmd + " 2>&1", &out);
  if (status) *status = rc;
  return out;
}

// Picks one comma-separated field, counted from 0, out of each framemd5 row. Lines starting with #
// are headers, and the fields are padded with blanks that must go before comparing.
std::vector<std::string> Column(const std::string& framemd5, int col) {
  std::vector<std::string> out;
  std::istringstream in(framemd5);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string f;
    for (int i = 0; std::getline(fields, f, ','); ++i)
      if (i == col) out.push_back(f.substr(f.find_first_not_of(' ')));
  }
  return out;
}

bool FileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Muxes each case, lets outside tools decode it, then compares headers, sample tables and chunk
// offsets with values computed from the raw streams. The cases share one folder, so each
// overwrites the last out.mp4.
TEST(MP4Muxer, H264AndAacStreamsMakeAFileThatPlaysBackBitExact) {
  qeltest::TempDir dir;
  struct Case {
    int rate, channels;
    // The rate sits in the upper 16 bits: 44100 is 0xAC44, giving 0xAC440000. 96000 is above 65535
    // and does not fit there, so 0 is expected; the true rate is checked in mdhd.
    uint32_t sampleEntryRate;  // mp4a samplerate, 16.16
  } cases[] = {{44100, 2, 0xAC440000u}, {48000, 1, 0xBB800000u}, {96000, 2, 0}, {48000, 8, 0xBB800000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const TStreams st = Streams(dir, c.rate, c.channels);
    ASSERT_GT(st.video.size(), 100u);
    ASSERT_GT(st.audio.size(), 100u);
    const std::string out = dir.File("out.mp4");
    {
      auto m = MakeMuxer(dir.FileW("out.mp4"), 1, c.channels, c.rate);
      ASSERT_EQ(m->Status(), S_OK);
      ASSERT_EQ(MuxAll(*m, st, c.rate), S_OK);
      EXPECT_EQ(m->GetAudioFrameCount(), st.audio.size());
      ASSERT_EQ(m->Finish(), S_OK);
      EXPECT_EQ(m->Finish(), S_OK) << "finishing again changes nothing";
    }
    // Outside readers: clean probe and clean decode.
    int rc = -1;
    EXPECT_EQ(Shell("ffprobe -v error -show_format -show_streams '" + out + "' >/dev/null", &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Shell("ffmpeg -v error -xerror -i '" + out + "' -f null -", &rc), "");
    EXPECT_EQ(rc, 0);
    std::string probe = Shell("ffprobe -v error -show_entries stream=codec_name,time_base,channels,sample_rate,width,height -of compact '" + out + "'");
    EXPECT_NE(probe.find("codec_name=h264|width=320|height=240|time_base=1/90000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac|sample_rate=" + std::to_string(c.rate) + "|channels=" + std::to_string(c.channels) +
                         "|time_base=1/" + std::to_string(c.rate)),
              std::string::npos)
        << probe;

    // The same pictures and the same sound as the raw streams.
    auto hashes = [&](const std::string& file, const char* map) {
      // Column 5 of framemd5 is the hash of the decoded frame. Comparing decoded frames works
      // although the container replaces start codes and drops ADTS headers.
      return Column(Shell("ffmpeg -v error -i '" + file + "' -map " + map + " -f framemd5 -"), 5);
    };
    auto vIn = hashes(st.h264, "0:v"), vOut = hashes(out, "0:v");
    EXPECT_EQ(vOut.size(), st.video.size());
    EXPECT_EQ(vOut, vIn);
    auto aIn = hashes(st.aac, "0:a"), aOut = hashes(out, "0:a");
    // Two failed commands would give two empty, equal lists, so there must be some hashes.
    EXPECT_FALSE(aOut.empty());
    EXPECT_EQ(aOut, aIn);

    // Box tree and fields.
    TBoxFile f(out);
    ASSERT_TRUE(f.Ok()) << f.Error();
    EXPECT_EQ(f.Tree(),
              "ftyp mdat moov[mvhd iods "
              "trak[tkhd mdia[mdhd hdlr minf[vmhd dinf[dref[url ]] stbl[stsd[avc1[avcC]] stts stss stsc stsz stco]]]] "
              "trak[tkhd mdia[mdhd hdlr minf[smhd dinf[dref[url ]] stbl[stsd[mp4a[esds]] stts stsc stsz stco]]]]]");
    Bytes ftyp = f.Payload(*f.Find("ftyp"));
    // The explicit length of 16 keeps the four zero bytes of the minor version; without it the
    // string would end at the first of them.
    EXPECT_EQ(std::string(ftyp.begin(), ftyp.end()), std::string("mp42\0\0\0\0mp42isom", 16));
    Bytes mvhd = f.Payload(*f.Find("moov/mvhd"));
    EXPECT_EQ(mvhd[0], 0);
    // In a version 0 mvhd the timescale follows 4 bytes of version and flags and two 4-byte times,
    // hence 12; the duration is at 16.
    EXPECT_EQ(BE32(&mvhd[12]), 90000u);
    // 100 ns units times 9 / 1000 are 90 kHz ticks. With 120 pictures the last starts at 3966 ms:
    // (39660000 + 333333) * 9 / 1000 = 359939.
    const int64_t videoEnd = (VideoMs(st.video.size() - 1) * 10000 + 333333) * 9 / 1000;  // 90 kHz
    const int64_t audioEnd = int64_t(st.audio.size()) * 1024 * 90000 / c.rate;
    EXPECT_EQ(BE32(&mvhd[16]), uint32_t(std::max(videoEnd, audioEnd))) << "the later track's end";
    EXPECT_EQ(BE32(&mvhd[96]), 3u) << "next_track_ID";
    Bytes iods = f.Payload(*f.Find("moov/iods"));
    // The length byte 19 covers 7 fixed bytes and one 6-byte entry per track, each ending in the
    // track_ID.
    EXPECT_EQ(iods, (Bytes{0, 0, 0, 0, 0x10, 19, 0x00, 0x4F, 0xFF, 0xFF, 0x0F, 0x03, 0xFF, 0x0E, 4, 0, 0, 0, 1, 0x0E, 4, 0, 0, 0, 2}));
    for (int t = 0; t < 2; ++t) {
      std::string trak = "moov/trak#" + std::to_string(t);
      Bytes tkhd = f.Payload(*f.Find(trak + "/tkhd"));
      EXPECT_EQ(BE32(&tkhd[0]), 7u);
      EXPECT_EQ(BE32(&tkhd[12]), uint32_t(t + 1)) << "track_ID";
      // tkhd counts in the movie's 90 kHz, while mdhd below counts in the track's own units, which
      // for audio are samples.
      EXPECT_EQ(BE32(&tkhd[20]), uint32_t(t == 0 ? videoEnd : audioEnd));
      // Volume is 8.8 fixed point, so 0x0100 is full volume for sound; the width below is 16.16.
      EXPECT_EQ(BE16(&tkhd[36]), t == 0 ? 0 : 0x0100);
      EXPECT_EQ(BE32(&tkhd[76]), t == 0 ? 320u << 16 : 0u);
      Bytes mdhd = f.Payload(*f.Find(trak + "/mdia/mdhd"));
      EXPECT_EQ(BE32(&mdhd[12]), t == 0 ? 90000u : uint32_t(c.rate));
      EXPECT_EQ(BE32(&mdhd[16]), t == 0 ? uint32_t(videoEnd) : uint32_t(st.audio.size() * 1024));
      EXPECT_EQ(BE16(&mdhd[20]), 0x15C7);
      Bytes hdlr = f.Payload(*f.Find(trak + "/mdia/hdlr"));
      EXPECT_EQ(hdlr.size(), 25u);
      EXPECT_EQ(std::string(hdlr.begin() + 4, hdlr.begin() + 12), t == 0 ? "mhlrvide" : "mhlrsoun");
    }
    Bytes mp4a = f.Payload(*f.Find("moov/trak#1/mdia/minf/stbl/stsd/mp4a"));
    EXPECT_EQ(BE32(&mp4a[24]), c.sampleEntryRate);

    // Sample tables.
    TTrackTables v = ReadTables(f, 0), a = ReadTables(f, 1);
    auto times = v.SampleTimes();
    // One more than the pictures: the last entry is the end of the last sample.
    ASSERT_EQ(times.size(), st.video.size() + 1);
    // Each start must match its own timestamp, so rounding may not pile up. Pictures 1, 2 and 3
    // lie at 2970, 5940 and 9000 ticks, which makes the deltas 2970, 2970 and 3060.
    for (size_t i = 0; i < st.video.size(); ++i) ASSERT_EQ(times[i], uint64_t(VideoMs(i) * 90)) << "frame " << i;
    EXPECT_EQ(times.back(), uint64_t(videoEnd));
    std::vector<uint32_t> sync, sizes;
    for (size_t i = 0; i < st.video.size(); ++i) {
      if (st.video[i].idr) sync.push_back(uint32_t(i + 1));
      sizes.push_back(st.video[i].storedSize);
    }
    EXPECT_EQ(v.stss, sync);
    EXPECT_EQ(v.sizes, sizes);
    EXPECT_EQ(a.stts, (std::vector<std::pair<uint32_t, uint32_t>>{{uint32_t(st.audio.size()), 1024}}));
    // Every audio frame is a sync sample, and a track in which all are sync carries no stss.
    EXPECT_FALSE(a.hasStss);
    std::vector<uint32_t> aSizes;
    for (const Bytes& fr : st.audio) aSizes.push_back(uint32_t(fr.size() - 7));
    EXPECT_EQ(a.sizes, aSizes);
    auto vChunks = v.SamplesPerChunk();
    // The last chunk is left out because it holds whatever remained at Finish.
    for (size_t i = 0; i + 1 < vChunks.size(); ++i) EXPECT_EQ(vChunks[i], 31u);
    // Audio chunks: the shortest runs whose span (last stop minus first start) passes one second.
    std::vector<uint32_t> expected;
    // Every frame counts as 333333 units long here, not its real AAC length. At 44100 Hz frame 41
    // starts at 952 ms and still stays within the second, while frame 42 at 975 ms passes it, so
    // the first chunk holds 43 frames.
    for (size_t first = 0; first < st.audio.size();) {
      size_t last = first;
      while (last + 1 < st.audio.size() && (AudioMs(last, c.rate) - AudioMs(first, c.rate)) * 10000 + 333333 <= 10000000) ++last;
      expected.push_back(uint32_t(last - first + 1));
      first = last + 1;
    }
    EXPECT_EQ(a.SamplesPerChunk(), expected);
    // Chunk offsets: back to back in mdat, in start order across the tracks.
    struct TChunk {
      uint64_t offset;
      int64_t startMs;
      uint64_t bytes;
    };
    std::vector<TChunk> chunks;
    for (int t = 0; t < 2; ++t) {
      const TTrackTables& tt = t == 0 ? v : a;
      auto per = tt.SamplesPerChunk();
      // Index of the chunk's first sample, carried from chunk to chunk; it gives both the sizes to
      // add up and the start time.
      size_t s = 0;
      for (size_t ch = 0; ch < per.size(); ++ch) {
        uint64_t bytes = 0;
        for (uint32_t j = 0; j < per[ch]; ++j) bytes += tt.sizes[s + j];
        chunks.push_back({tt.offsets[ch], t == 0 ? VideoMs(s) : AudioMs(s, c.rate), bytes});
        s += per[ch];
      }
    }
    // Offset order is the order of writing, which is what the start times and the gapless layout
    // are checked against.
    std::sort(chunks.begin(), chunks.end(), [](auto& x, auto& y) { return x.offset < y.offset; });
    uint64_t pos = f.Find("mdat")->PayloadOffset();
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, pos);
      if (i > 0) {
        EXPECT_LE(chunks[i - 1].startMs, chunks[i].startMs);
      }
      pos += chunks[i].bytes;
    }
    // The last chunk must end where the box ends, so mdat holds nothing but the chunks.
    EXPECT_EQ(pos, f.Find("mdat")->offset + f.Find("mdat")->size);
  }
}

// Without an audio track the file has a single trak, next_track_ID 2 and one iods entry, so the
// descriptor length is 7 + 6 = 13. A refused audio record must not spoil the result.
TEST(MP4Muxer, VideoOnlyFile) {
  qeltest::TempDir dir;
  const TStreams st = Streams(dir, 44100, 2);
  {
    auto m = MakeMuxer(dir.FileW("v.mp4"), 0);
    ASSERT_EQ(MuxAll(*m, st, 44100, false), S_OK);
    Bytes frame = st.audio[0];
    EXPECT_EQ(AddAudio(*m, frame, 0), E_INVALIDARG) << "there is no audio track";
  }  // the destructor finishes the file
  TBoxFile f(dir.File("v.mp4"));
  ASSERT_TRUE(f.Ok()) << f.Error();
  EXPECT_EQ(f.Tree(), "ftyp mdat moov[mvhd iods trak[tkhd mdia[mdhd hdlr minf[vmhd dinf[dref[url ]] stbl[stsd[avc1[avcC]] stts stss stsc stsz stco]]]]]");
  EXPECT_EQ(BE32(&f.Payload(*f.Find("moov/mvhd"))[96]), 2u);
  EXPECT_EQ(f.Payload(*f.Find("moov/iods")), (Bytes{0, 0, 0, 0, 0x10, 13, 0x00, 0x4F, 0xFF, 0xFF, 0x0F, 0x03, 0xFF, 0x0E, 4, 0, 0, 0, 1}));
  int rc = -1;
  EXPECT_EQ(Shell("ffmpeg -v error -xerror -i '" + dir.File("v.mp4") + "' -f null -", &rc), "");
  EXPECT_EQ(rc, 0);
}

TEST(MP4Muxer, NoSamplesGiveOnlyMoov) {
  qeltest::TempDir dir;
  // The temporary muxer is destroyed at the end of this statement, so the file is complete before
  // it is read.
  ASSERT_EQ(MakeMuxer(dir.FileW("e.mp4"))->Finish(), S_OK);
  TBoxFile f(dir.File("e.mp4"));
  ASSERT_TRUE(f.Ok()) << f.Error();
  // With no sample written there is neither mdat nor ftyp.
  EXPECT_EQ(f.Top().size(), 1u);
  EXPECT_EQ(f.Top()[0].type, "moov");
  EXPECT_EQ(BE32(&f.Payload(*f.Find("moov/mvhd"))[16]), 0u);
  for (int t = 0; t < 2; ++t)
    EXPECT_EQ(BE32(&f.Payload(*f.Find("moov/trak#" + std::to_string(t) + "/mdia/mdhd"))[16]), 0u);
}

TEST(MP4Muxer, LongMovieGetsSixtyFourBitMovieHeader) {
  qeltest::TempDir dir;
  const TStreams st = Streams(dir, 44100, 2);
  const int64_t sevenHours = 7LL * 3600 * 1000;
  {
    auto m = MakeMuxer(dir.FileW("long.mp4"), 0);
    ASSERT_EQ(AddVideo(*m, st.video[0], 0), S_OK);
    ASSERT_EQ(AddVideo(*m, st.video[1], sevenHours), S_OK);
    ASSERT_EQ(m->Finish(), S_OK);
  }
  TBoxFile f(dir.File("long.mp4"));
  ASSERT_TRUE(f.Ok()) << f.Error();
  // (252000000000 + 333333) * 9 / 1000 = 2268002999 ticks. That is above the signed 32-bit maximum
  // but still fits 32 unsigned bits, so tkhd can hold it while mvhd and mdhd are expected in their
  // 64-bit form.
  const uint64_t end = uint64_t(sevenHours * 10000 + 333333) * 9 / 1000;
  ASSERT_GT(end, 0x7FFFFFFFu);
  Bytes mvhd = f.Payload(*f.Find("moov/mvhd"));
  EXPECT_EQ(mvhd[0], 1);
  // Version 1 widens the two times before it to 8 bytes each, moving the timescale from 12 to 20
  // and the duration from 16 to 24.
  EXPECT_EQ(BE32(&mvhd[20]), 90000u);
  EXPECT_EQ(BE64(&mvhd[24]), end);
  Bytes tkhd = f.Payload(*f.Find("moov/trak/tkhd"));
  EXPECT_EQ(tkhd[0], 0) << "tkhd stays version 0";
  EXPECT_EQ(BE32(&tkhd[20]), uint32_t(end));
  Bytes mdhd = f.Payload(*f.Find("moov/trak/mdia/mdhd"));
  EXPECT_EQ(mdhd[0], 1);
  EXPECT_EQ(BE64(&mdhd[24]), end);
  // The first picture lasts until the second starts, seven hours later; the second gets one frame,
  // 333333 * 9 / 1000 = 2999 ticks.
  EXPECT_EQ(ReadTables(f, 0).stts, (std::vector<std::pair<uint32_t, uint32_t>>{{1, uint32_t(sevenHours * 90)}, {1, 2999}}));
  std::string dur = Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + dir.File("long.mp4") + "'");
  EXPECT_NEAR(std::stod(dur), 25200.033, 0.01);
}

// An encoder keeps audio on the video's time by adding silent frames where the muxer says
// frames are missing: before a late first frame and over a gap.
TEST(MP4Muxer, AudioStaysOnTimeWhenTheEncoderPadsWhatTheMuxerReportsMissing) {
  qeltest::TempDir dir;
  const int rate = 44100;
  const TStreams st = Streams(dir, rate, 2);
  ASSERT_EQ(qeltest::RunCommand("ffmpeg -v error -y -f lavfi -i anullsrc=r=44100:cl=stereo -t 1 -c:a aac -f adts '" +
                                dir.File("silence.aac") + "'"),
            0);
  const Bytes silent = SplitAdts(qeltest::ReadWholeFile(dir.File("silence.aac")))[10];
  // Real audio starts 1 s late and loses 0.5 s in the middle (frames 60 to 81).
  std::vector<std::pair<int64_t, size_t>> real;  // (timestamp ms, frame)
  for (size_t k = 0; k < st.audio.size(); ++k)
    if (k < 60 || k > 81) real.push_back({1000 + AudioMs(k, rate), k});
  // The index is read just before the real frame is added, so it is that frame's place in the
  // track, silent frames included.
  std::vector<std::pair<uint64_t, int64_t>> placed;  // (muxer frame index, timestamp)
  {
    auto m = MakeMuxer(dir.FileW("pad.mp4"));
    size_t r = 0;
    for (size_t i = 0; i < st.video.size(); ++i) {
      ASSERT_EQ(AddVideo(*m, st.video[i], VideoMs(i)), S_OK);
      for (; r < real.size() && real[r].first < VideoMs(i + 1); ++r) {
        // The missing count is asked for once per real frame, before any padding. Each silent
        // frame is added at the current audio end, which moves on with every frame, so the real
        // frame then lands close to its timestamp.
        for (uint64_t n = m->GetAudioFramesMissing(real[r].first); n > 0; --n)
          ASSERT_EQ(AddAudio(*m, silent, m->GetAudioEndTimeMs()), S_OK);
        placed.push_back({m->GetAudioFrameCount(), real[r].first});
        ASSERT_EQ(AddAudio(*m, st.audio[real[r].second], real[r].first), S_OK);
      }
    }
    EXPECT_EQ(m->GetAudioFramesMissing(0), 0u);
    // The audio end follows from the number of frames alone: late timestamps do not move it, which
    // is why gaps need silent frames.
    EXPECT_EQ(m->GetAudioEndTimeMs(), int64_t(m->GetAudioFrameCount() * 1024 * 1000 / rate));
    ASSERT_EQ(m->Finish(), S_OK);
  }
  ASSERT_EQ(placed.front().first, 43u) << "1 s of silence first: 1000 ms / (1024 / 44.1 ms), rounded";
  // Where ffprobe places each real frame: within half a frame of its timestamp.
  std::string csv = Shell("ffprobe -v error -select_streams a -show_entries packet=pts -of csv=p=0 '" + dir.File("pad.mp4") + "'");
  std::vector<int64_t> pts;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) pts.push_back(std::stoll(line));
  for (auto [index, ms] : placed) {
    ASSERT_LT(index, pts.size());
    // pts counts samples, hence the conversion to ms. Padding comes in whole frames, so a real
    // frame may be off by half of one, 11.6 ms, plus 1 ms for rounded timestamps.
    EXPECT_NEAR(double(pts[index]) * 1000 / rate, double(ms), 1024 * 1000.0 / rate / 2 + 1) << "frame " << index;
  }
  int rc = -1;
  EXPECT_EQ(Shell("ffmpeg -v error -xerror -i '" + dir.File("pad.mp4") + "' -f null -", &rc), "");
  EXPECT_EQ(rc, 0);
}

// Each row breaks one parameter and keeps the rest acceptable. The constructor must set
// E_INVALIDARG, and later calls must return the same code.
TEST(MP4Muxer, RefusedParametersCreateNoFile) {
  qeltest::TempDir dir;
  struct Case {
    const char* name;
    int width, fps, audioTracks, channels, rate;
    bool save;
    TMP4MuxerTeeCallback tee;
  } cases[] = {
      {"7 channels have no AAC channel configuration", 320, 30, 1, 7, 48000, true, nullptr},
      {"no channels", 320, 30, 1, 0, 48000, true, nullptr},
      {"9 channels", 320, 30, 1, 9, 48000, true, nullptr},
      {"no sampling rate", 320, 30, 1, 2, 0, true, nullptr},
      {"fps 0", 320, 0, 0, 2, 48000, true, nullptr},
      {"width 0", 0, 30, 0, 2, 48000, true, nullptr},
      {"width over 16 bits", 70000, 30, 0, 2, 48000, true, nullptr},
      {"two audio tracks", 320, 30, 2, 2, 48000, true, nullptr},
      {"not saving to a file", 320, 30, 0, 2, 48000, false, nullptr},
      {"a tee callback", 320, 30, 0, 2, 48000, true, [](void*, const TMP4BitstreamData*) {}},
  };
  const Bytes au = {0, 0, 1, 0x65, 0x88};
  for (const Case& c : cases) {
    const std::string path = dir.File("refused.mp4");
    {
      TMP4Muxer m(dir.FileW("refused.mp4"), true, c.width, 240, c.fps, uint32_t(c.audioTracks), 16, c.channels, c.rate,
                  c.tee, nullptr, c.save, false);
      EXPECT_EQ(m.Status(), E_INVALIDARG) << c.name;
      TAccessUnit a;
      a.bytes = au;
      EXPECT_EQ(AddVideo(m, a, 0), E_INVALIDARG) << c.name;
      EXPECT_EQ(m.Finish(), E_INVALIDARG) << c.name;
    }
    // Looked up after the muxer is gone, so its destructor must not have created the file either.
    EXPECT_FALSE(FileExists(path)) << c.name;
  }
  // 8 channels are fine (configuration 7), as is a rate outside the AAC table (written explicitly).
  for (auto [channels, rate] : {std::pair{8, 48000}, std::pair{2, 50000}}) {
    auto m = MakeMuxer(dir.FileW("ok.mp4"), 1, channels, rate);
    EXPECT_EQ(m->Status(), S_OK) << channels << " " << rate;
  }
}

// Refused records must leave the muxer usable: the three accepted afterwards are exactly the
// samples the finished track holds.
TEST(MP4Muxer, RecordsThatCannotBeWrittenAreRefused) {
  qeltest::TempDir dir;
  auto m = MakeMuxer(dir.FileW("r.mp4"));
  TMP4BitstreamData bd;
  const uint8_t au[5] = {0, 0, 1, 0x65, 0x88};
  bd.pData = au;
  bd.ui32Size = 5;
  struct Case {
    const char* name;
    uint32_t track;
    const uint8_t* data;
    uint64_t ts;
  } cases[] = {
      {"unknown track", 2, au, 0},
      {"no data", 0, nullptr, 0},
      {"time beyond range", 0, au, uint64_t(INT64_MAX)},
      {"negative time beyond range", 1, au, uint64_t(INT64_MIN)},
  };
  for (const Case& c : cases) {
    bd.ui32Track = c.track;
    bd.pData = c.data;
    bd.ui64TimestampMs = c.ts;
    EXPECT_EQ(m->AddBitstreamData(bd), E_INVALIDARG) << c.name;
  }
  // A decreasing or negative video time is logged and written anyway.
  bd.pData = au;
  bd.ui32Track = 0;
  // Negative times travel through the unsigned field as their two's complement, so -10 must be
  // read back as signed; INT64_MIN above is refused by range and not by sign.
  for (int64_t ts : {100, 50, -10}) {
    bd.ui64TimestampMs = uint64_t(ts);
    EXPECT_EQ(m->AddBitstreamData(bd), S_OK) << ts;
  }
  EXPECT_EQ(m->Finish(), S_OK);
  EXPECT_EQ(m->AddBitstreamData(bd), E_FAIL) << "nothing is taken after the file is finished";
  TBoxFile f(dir.File("r.mp4"));
  EXPECT_EQ(ReadTables(f, 0).stszCount, 3u);
}

TEST(MP4Muxer, EveryWriteFailureReachesTheResult) {
  qeltest::TempDir dir;
  const TStreams st = Streams(dir, 44100, 2);
  // A clean run tells how large the file and its moov are.
  uint64_t fileSize = 0, moovSize = 0;
  {
    auto m = MakeMuxer(dir.FileW("clean.mp4"));
    ASSERT_EQ(MuxAll(*m, st, 44100), S_OK);
    ASSERT_EQ(m->Finish(), S_OK);
    // moov is the last box, so fileSize - moovSize is the end of mdat. The limits below use this
    // to place the failure in a chosen part of the file.
    TBoxFile f(dir.File("clean.mp4"));
    fileSize = qeltest::ReadWholeFile(dir.File("clean.mp4")).size();
    moovSize = f.Find("moov")->size;
  }
  struct Case {
    const char* name;
    uint64_t limit;
    // False where the limit lies beyond what is written while samples arrive: the last chunks and
    // moov are written by Finish, so only Finish can fail there.
    bool addsFail;
  } cases[] = {
      {"disk full while samples arrive", fileSize / 3, true},
      {"disk full in the last mdat bytes", fileSize - moovSize - 100, false},
      {"disk full in moov", fileSize - moovSize / 2, false},
      {"disk full at the very last byte", fileSize - 1, false},
  };
  for (const Case& c : cases) {
    HRESULT adds, finish;
    {
      auto m = MakeMuxer(dir.FileW("full.mp4"));
      // Set after the file is open and declared after the muxer, so it is still in force during
      // Finish and is destroyed before the muxer.
      TFileSizeLimit limit(c.limit);
      adds = MuxAll(*m, st, 44100);
      finish = m->Finish();
    }
    EXPECT_EQ(adds, c.addsFail ? E_FAIL : S_OK) << c.name;
    EXPECT_EQ(finish, E_FAIL) << c.name;
  }
  // Files that cannot be created.
  for (std::u16string name : {std::u16string(u"/dev/full"), dir.FileW("no/such/folder/x.mp4")}) {
    auto m = MakeMuxer(name);
    EXPECT_EQ(m->Status(), E_FAIL);
    EXPECT_EQ(AddVideo(*m, st.video[0], 0), E_FAIL);
    EXPECT_EQ(m->Finish(), E_FAIL);
  }
}

TEST(MP4Muxer, LogLines) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());
  logs.SetLevel(3);
  logs.Clear();
  qeltest::TempDir dir;
  const TStreams st = Streams(dir, 44100, 2);
  {
    auto m = MakeMuxer(dir.FileW("log.mp4"), 0);
    for (size_t i = 0; i < 40; ++i) ASSERT_EQ(AddVideo(*m, st.video[i], VideoMs(i)), S_OK);
    // Picture 40 gets the time of picture 10, 333 ms, after picture 39 at 1300 ms; this produces
    // the warning about a decreasing timestamp looked for below.
    ASSERT_EQ(AddVideo(*m, st.video[40], VideoMs(10)), S_OK);
    ASSERT_EQ(m->Finish(), S_OK);
  }
  EXPECT_TRUE(logs.HasLine("TMP4Muxer::TMP4Muxer has_video: 1, width: 320, height: 240, fps: 30, ui32AudioTracksCount: 0, "
                           "audio_sample_size: 16, audio_channels: 2, audio_freq: 44100, bSaveToFile: 1, bWriteRecoveryInfo: 0"))
      << logs.Dump();
  // Logged once, although pictures 0 and 30 are both sync points; the stss line below counts the
  // two.
  EXPECT_EQ(logs.CountLines("bSyncPoint for video stream is true -> set bFirstSyncVideoSampleReceived to true"), 1u);
  EXPECT_EQ(logs.CountLines("bSyncPoint for video stream is false -> set bFirstNotSyncVideoSampleReceived to true"), 1u);
  EXPECT_TRUE(logs.HasLine("TMP4Muxer::AddBitstreamData timestamp 333 < prev timestamp 1300")) << logs.Dump();
  EXPECT_EQ(logs.CountLines("SyncIndex::Add bSync is false -> set m_bAllSync to false"), 1u);
  EXPECT_TRUE(logs.HasLine("SyncIndex::Write m_bAllSync is false -> create stss box, 2 elements")) << logs.Dump();

  // Emptied so that the lines checked next can come only from the muxer whose file cannot be
  // created.
  logs.Clear();
  {
    auto m = MakeMuxer(u"/dev/full");
    EXPECT_EQ(AddVideo(*m, st.video[0], 0), E_FAIL);
  }
  EXPECT_TRUE(logs.HasLine("TMPAtomContainer::TMPAtomContainer CreateFileW error")) << logs.Dump();
  EXPECT_TRUE(logs.HasLine("TMP4Muxer::AddBitstreamData exit file was not created")) << logs.Dump();
}
