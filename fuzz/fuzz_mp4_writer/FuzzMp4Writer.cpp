// Feeds arbitrary bytes as an MP4 file to the optimiser and to a copy through the writer (every track
// cloned, every sample written), then reads both results back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mp4/Mp4File.h"

namespace {

void Silent(int, const char*, const char*, va_list) {}

int MemFile() {
  static int fd = memfd_create("fuzz_mp4_writer", 0);
  return fd;
}

const std::string& Folder() {
  // Runs once per process. mkdtemp fills in the X characters in place, hence the writable array;
  // the unique folder keeps parallel processes from overwriting each other's results, unless it
  // cannot be made and /tmp is used.
  static const std::string folder = [] {
    char pattern[] = "/tmp/qel-fuzz-mp4-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return folder;
}

// Passes if nothing crashes: a file that does not open and samples that fail to read are both
// accepted. At most 7 tracks and 63 samples of each are read, which bounds the time per input.
void ReadBack(const std::string& path) {
  TMp4FileHandle h = Mp4Read(path.c_str(), MP4_VERBOSE_ALL);
  if (h == nullptr) return;
  std::vector<uint8_t> bytes;
  for (TMp4TrackId id = 1; id <= Mp4GetNumberOfTracks(h) && id < 8; ++id)
    for (TMp4SampleId s = 1; s <= Mp4GetTrackNumberOfSamples(h, id) && s < 64; ++s) Mp4ReadSample(h, id, s, bytes);
  Mp4Close(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mp4SetMessageCallback(Silent);
  int fd = MemFile();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const std::string optimised = Folder() + "/optimised.mp4", copy = Folder() + "/copy.mp4";
  // The result goes to a separate file, so the input stays unchanged for the copy below.
  if (Mp4Optimize(path, optimised.c_str(), MP4_VERBOSE_ALL)) ReadBack(optimised);

  TMp4FileHandle src = Mp4Read(path, MP4_VERBOSE_ALL);
  if (src == nullptr) return 0;
  TMp4FileHandle dst = Mp4Create(copy.c_str(), MP4_VERBOSE_ALL);
  std::vector<uint8_t> bytes;
  for (TMp4TrackId id = 1; dst && id <= Mp4GetNumberOfTracks(src) && id < 8; ++id) {
    const TMp4TrackId out = Mp4CloneTrack(dst, src, id);
    // A track that yields no id in the copy is left out, and the remaining ones are still tried.
    if (out == 0) continue;
    const uint32_t n = Mp4GetTrackNumberOfSamples(src, id);
    for (TMp4SampleId s = 1; s <= n && s < 256; ++s) {
      // An unreadable sample is skipped rather than written from a buffer that may hold earlier
      // data; the copy then has fewer samples than the source.
      if (!Mp4ReadSample(src, id, s, bytes)) continue;
      Mp4WriteSample(dst, out, bytes.data(), uint32_t(bytes.size()), Mp4GetSampleDuration(src, id, s),
                     Mp4GetSampleRenderingOffset(src, id, s), Mp4GetSampleSync(src, id, s));
    }
  }
  const bool complete = Mp4Close(dst);
  Mp4Close(src);
  // The copy is read only after its handle is closed, and only when that close reported success.
  if (complete) ReadBack(copy);
  return 0;
}
