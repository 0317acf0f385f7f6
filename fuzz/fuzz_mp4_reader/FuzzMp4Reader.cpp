// Feeds arbitrary bytes to the MP4 reader as a file and walks everything it offers.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/index/AacConfig.h"
#include "engine/index/H264KeyFrame.h"
#include "platform/mp4/Mp4File.h"

namespace {

// Swallows the library's messages, which malformed input would otherwise produce on run after run.
void Silent(int, const char*, const char*, va_list) {}

int MemFile() {
  // Created on the first call and reused for every later input, so a run costs no new descriptor;
  // a failed creation stays -1 and the caller then skips each input.
  static int fd = memfd_create("fuzz_mp4", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mp4SetMessageCallback(Silent);
  int fd = MemFile();
  // Truncating to zero first drops the tail of a longer previous input; pwrite at offset 0 does
  // not depend on the descriptor's file position.
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  char path[64];
  // The reader takes a path, so the in-memory file is named through its descriptor's entry in
  // /proc.
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  TMp4FileHandle h = Mp4Read(path, MP4_VERBOSE_ALL);
  if (h == nullptr) return 0;
  volatile uint64_t sink = Mp4GetTimeScale(h) + Mp4GetDuration(h);
  const uint32_t tracks = Mp4GetNumberOfTracks(h);
  // Ids on both sides of the track count are asked for too: with 2 tracks the loop tries 0 to 3.
  // The cap at 8 bounds the work when a file declares many tracks.
  for (TMp4TrackId id = 0; id <= tracks + 1 && id < 8; ++id) {
    if (Mp4GetTrackType(h, id) == nullptr) continue;
    sink = sink + Mp4GetTrackTimeScale(h, id) + Mp4GetTrackDuration(h, id) + Mp4GetTrackVideoWidth(h, id) +
           Mp4GetTrackEsdsObjectTypeId(h, id) + Mp4GetTrackAudioMpeg4Type(h, id) + Mp4TrackHasStssBox(h, id);
    (void)Mp4GetTrackVideoFrameRate(h, id);
    (void)Mp4GetTrackMediaDataName(h, id);
    std::vector<std::vector<uint8_t>> sps, pps;
    Mp4GetTrackH264SeqPictHeaders(h, id, sps, pps);
    std::vector<uint8_t> config;
    if (Mp4GetTrackESConfiguration(h, id, config)) {
      TAacConfig aac;
      if (ParseAudioSpecificConfig(config.data(), config.size(), aac)) sink = sink + aac.ui32Frequency;
    }
    uint64_t v = 0;
    Mp4GetTrackIntegerProperty(h, id, "mdia.minf.stbl.stsd.mp4a.soundVersion", &v);
    // Stays 4 for the classification below if the call leaves it unwritten.
    uint32_t lengthSize = 4;
    Mp4GetTrackH264LengthSize(h, id, &lengthSize);
    const uint32_t n = Mp4GetTrackNumberOfSamples(h, id);
    // Runs one past each end of the samples read below, so n = 3 queries 0 to 4 and the lookups
    // meet out-of-range ids.
    for (TMp4SampleId s = 0; s <= n + 1; ++s) {
      sink = sink + Mp4GetSampleTime(h, id, s) + Mp4GetSampleDuration(h, id, s) + Mp4GetSampleSize(h, id, s) +
             Mp4GetSampleFileOffset(h, id, s) + uint64_t(Mp4GetSampleRenderingOffset(h, id, s)) +
             Mp4GetSampleSync(h, id, s);
    }
    std::vector<uint8_t> sample;
    for (TMp4SampleId s = 1; s <= n && s <= 4; ++s)
      if (Mp4ReadSample(h, id, s, sample)) (void)ClassifyH264Sample(sample.data(), sample.size(), lengthSize);
  }
  (void)sink;
  Mp4Close(h);
  return 0;
}
