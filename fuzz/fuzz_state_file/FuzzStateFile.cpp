// Feeds arbitrary bytes as an editor state file to one player holding a small recording. A refused
// state must leave the player's maps, objects, flag and storages byte-equal and the temporary folder
// as it was; an accepted one must keep the sample-time rules and let the video cache deliver a frame.
//
// The recording is QEL_FUZZ_STATE_MOVIE when set, else a 64x48 one with sound made once with ffmpeg
// under /tmp. With QEL_FUZZ_STATE_SEEDS=<folder> the target first writes version 1, 2 and 3 states of
// it there (the corpus was made that way).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoCache.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNone = 0xFFFFFFFFu;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_state_file: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void Put(Bytes& b, const void* p, size_t n) {
  const auto* q = static_cast<const uint8_t*>(p);
  b.insert(b.end(), q, q + n);
}
void Put32(Bytes& b, uint32_t v) { Put(b, &v, 4); }

void PutStorage(Bytes& b, const TQelTempStorage& s) {
  Put32(b, uint32_t(s.Records().size()));
  for (const auto& [id, rec] : s.Records()) {
    Put32(b, id);
    Put(b, &rec, sizeof rec);
  }
  Put32(b, s.GetNextUniqueId());
  Put32(b, uint32_t(s.GetFileName().size()));
  Put(b, s.GetFileName().data(), s.GetFileName().size() * 2);
}

// The player's state in the documented layout of a version (1: raw objects, 64-byte video records up to 2).
Bytes StateBytes(const TQelPlayerBase& p, uint32_t version) {
  Bytes b;
  Put32(b, version);
  Put32(b, uint32_t(p.VideoFrames.size()));
  for (const auto& r : p.VideoFrames) Put(b, &r, version <= 2 ? 64 : sizeof r);
  Put32(b, uint32_t(p.AudioFrames.size()));
  for (const auto& r : p.AudioFrames) Put(b, &r, sizeof r);
  Put32(b, uint32_t(p.MovieObjects.size()));
  Bytes stream;
  for (const auto& o : p.MovieObjects) {
    if (version == 1) {
      Put(b, &o, 20516);
      continue;
    }
    o.Serialize(stream);
    Put32(b, uint32_t(stream.size()));
    Put(b, stream.data(), stream.size());
  }
  b.push_back(p.bCanUseDirectSaveAs ? 1 : 0);
  PutStorage(b, *p.pVideoTempStorage);
  PutStorage(b, *p.pAudioTempStorage);
  Put32(b, p.ui32UsedObjectId);
  return b;
}

// Everything a refused restore must keep, raw.
Bytes Snapshot(const TQelPlayerBase& p) {
  Bytes b = StateBytes(p, 3);
  for (const auto& o : p.MovieObjects) Put(b, &o, sizeof o);
  Put(b, &p.pVideoTempStorage, sizeof p.pVideoTempStorage);
  Put(b, &p.pAudioTempStorage, sizeof p.pAudioTempStorage);
  return b;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::string MoviePath() {
  if (const char* given = std::getenv("QEL_FUZZ_STATE_MOVIE"); given != nullptr && given[0] != 0) return given;
  // Bit-exact, one thread: the same bytes every time, so the corpus names its samples.
  const std::string path = "/tmp/qel-fuzz-state-movie-" + std::to_string(getuid()) + ".mp4";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  const std::string part = path + "." + std::to_string(getpid()) + ".part.mp4";
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -f lavfi -i "
      "sine=frequency=500:sample_rate=16000:duration=0.5 -threads 1 -c:v libx264 -preset veryfast -bf 0 -g 3 "
      "-pix_fmt yuv420p -c:a aac -b:a 32k -ac 1 -shortest -fflags +bitexact -flags:v +bitexact -flags:a +bitexact '" +
      part + "' && mv '" + part + "' '" + path + "'";
  if (std::system(cmd.c_str()) != 0) Fail("cannot make the recording with ffmpeg");
  return path;
}

struct TTarget {
  TQelPlayerBase* p = new TQelPlayerBase();  // deleted at exit
  std::string root, work, state, baseline;
  Bytes frame;

  TTarget() {
    char folder[] = "/tmp/qel-fuzz-state-XXXXXX";
    if (mkdtemp(folder) == nullptr) Fail("cannot make a folder");
    root = folder;
    work = root + "/work/";
    state = root + "/state";
    baseline = root + "/baseline";
    std::filesystem::create_directories(work);
    const std::string movie = MoviePath();
    if (!p->Open(Utf8ToUtf16(movie).c_str())) Fail("cannot open the recording");
    p->SetTempFolder(Utf8ToUtf16(work).c_str());
    // Storage blobs and records made by an edit.
    if (!p->FreezeFrame(1, 3)) Fail("cannot freeze a frame");
    if (!p->SaveStateToFile(Utf8ToUtf16(baseline).c_str())) Fail("cannot save the baseline");
    if (const char* seeds = std::getenv("QEL_FUZZ_STATE_SEEDS")) WriteSeeds(seeds);
  }

  void WriteSeeds(const std::string& folder) {
    TQelMovieObject marker;
    marker.ObjectType = TQelMovieObjectType_Marker;
    marker.ui32FirstFrame = 2;
    marker.ui32CustomPropertiesLength = 4;
    std::memcpy(marker.ucCustomPropertiesData, "seed", 4);
    if (!p->InsertMarker(&marker)) Fail("cannot insert a marker");
    for (uint32_t version : {1u, 2u, 3u}) {
      const Bytes b = StateBytes(*p, version);
      if (!WriteFile(folder + "/v" + std::to_string(version) + "_freeze_marker", b.data(), b.size()))
        Fail("cannot write a seed");
    }
    Restore(baseline, true);
  }

  void Restore(const std::string& path, bool mustSucceed) {
    if (p->RestoreStateFromFile(Utf8ToUtf16(path).c_str(), 0) != mustSucceed) Fail("the baseline was refused");
  }

  void Run(const uint8_t* data, size_t size) {
    if (!WriteFile(state, data, size)) Fail("cannot write the input");
    const Bytes before = Snapshot(*p);
    const std::set<std::string> files = Names(work);
    const uint32_t frameAsked = size > 4 ? data[size - 1] : 0;
    if (!p->RestoreStateFromFile(Utf8ToUtf16(state).c_str(), frameAsked)) {
      if (Snapshot(*p) != before) Fail("a refused state changed the player");
      if (Names(work) != files) Fail("a refused state left files in the temporary folder");
      return;
    }
    if (!p->CheckSampleTimes()) Fail("an accepted state breaks the sample times");
    if (p->GetVideoFramesNumber() == 0) Fail("an accepted state has no visible frame");
    if (!p->Seek(UINT64_MAX, p->GetVideoFramesNumber() - 1)) Fail("no seek into an accepted state");
    ExpectCachedFrame();
    // Back to the baseline, so that every input starts from the same player.
    Restore(baseline, true);
  }

  void ExpectCachedFrame() {
    TQelVideoCache cache(p, 0, kNone);
    if (!cache.SeekFrame(p->VisibleFrameIndexToRealFrameIndex(0))) Fail("the cache cannot seek");
    frame.resize(cache.GetFrameSize());
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (GetTickCount64() < deadline) {
      uint64_t time = 0;
      uint32_t index = 0;
      if (cache.PeekNextFrame(&time, &index)) {
        if (index >= p->VideoFrames.size() || p->VideoFrames[index].visible_frame_index == kNone)
          Fail("the cache delivered a record that is not shown");
        if (!cache.GetNextFrame(frame.data())) Fail("the cache lost its frame");
        return;
      }
      if (cache.IsEndOfFile()) Fail("the cache delivered no frame");
      Sleep(1);
    }
    Fail("the cache never delivered a frame");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TTarget* target = [] {
    static TTarget* t = new TTarget();
    // Registered after the statics the player made, so it runs before they go: the player's threads
    // stop first.
    std::atexit([] {
      delete t->p;
      std::error_code ec;
      std::filesystem::remove_all(t->root, ec);
    });
    return t;
  }();
  target->Run(data, size);
  return 0;
}
