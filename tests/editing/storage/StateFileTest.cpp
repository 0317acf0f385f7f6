// The editor state file: its layout, a save-edit-restore round trip, older versions, movies without
// a sync-sample table, refused files and failed saves.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "editing/storage/QelTempStorage.h"
#include "engine/QelPlayerBase.h"
#include "engine/playback/QelVideoCache.h"
#include "tests/support/Fixtures.h"
#include "tests/support/FrameHash.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Tests copy this many bytes straight out of a TQelMovieObject in memory, so the number holds only
// while the members up to Image.wcFinalFileName keep their sizes and order.
constexpr size_t kRawObjectBytes = 20516;  // a version-1 object: ObjectType through Image.wcFinalFileName

// Appends memory as it lies, padding included. n may be smaller than the object: Emit takes only
// the first 64 bytes of a video record for the older versions.
void PutRaw(Bytes& b, const void* p, size_t n) {
  const auto* q = static_cast<const uint8_t*>(p);
  b.insert(b.end(), q, q + n);
}
// Shifts the value out low byte first, so the result does not depend on the host: 3 becomes 03 00
// 00 00.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// The leading count is in UTF-16 units, not bytes, and no terminator follows: "ab" becomes 02 00
// 00 00 61 00 62 00.
void PutString(Bytes& b, const std::u16string& s) {
  Put32(b, uint32_t(s.size()));
  for (char16_t c : s) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
}

// One temporary storage as the state file describes it: its record table and file name, not the
// blob bytes, which stay in the storage file itself.
struct TStorageBlock {
  std::vector<std::pair<uint32_t, TTempStorageRecord>> records;
  uint32_t nextId = 1;
  std::u16string name;
};

// A state in the documented layout; counts may be given apart from the contents.
struct TState {
  // Decides the video record size and whether objects carry a byte count, so a test can change it
  // and emit the same contents in an older layout.
  uint32_t version = 3;
  std::vector<TMP4VideoFrameInfo> video;
  std::vector<TMP4AudioFrameInfo> audio;
  std::vector<Bytes> objects;  // version 1: the raw bytes, else the member stream
  uint8_t direct = 1;
  TStorageBlock videoStorage, audioStorage;
  uint32_t usedId = 1;
  // When set, these are written in place of the real counts while the contents stay as they are,
  // which yields a file that lies about itself. objectSize applies to every object and has no
  // effect in version 1.
  std::optional<uint32_t> nV, nA, nO, objectSize;

  // Writes the fields strictly in file order. Tests compare the result byte for byte with what the
  // player saves, so any change to the saved layout must be made here too.
  Bytes Emit() const {
    Bytes b;
    Put32(b, version);
    Put32(b, nV ? *nV : uint32_t(video.size()));
    // Versions 1 and 2 lack the last 8 bytes of the record, which is why
    // OlderVersionsReadAsDocumented expects effect and reserved5 to read as 0.
    for (const auto& r : video) PutRaw(b, &r, version <= 2 ? 64 : 72);
    Put32(b, nA ? *nA : uint32_t(audio.size()));
    for (const auto& r : audio) PutRaw(b, &r, 56);
    Put32(b, nO ? *nO : uint32_t(objects.size()));
    for (const auto& o : objects) {
      // A version-1 object has a fixed size and needs no prefix; the later member stream varies in
      // length, so its byte count comes first.
      if (version != 1) Put32(b, objectSize ? *objectSize : uint32_t(o.size()));
      PutRaw(b, o.data(), o.size());
    }
    b.push_back(direct);
    // The video block comes before the audio block. Nothing in the file labels them, so the order
    // alone tells them apart.
    for (const TStorageBlock* s : {&videoStorage, &audioStorage}) {
      Put32(b, uint32_t(s->records.size()));
      for (const auto& [id, rec] : s->records) {
        Put32(b, id);
        PutRaw(b, &rec, sizeof rec);
      }
      Put32(b, s->nextId);
      PutString(b, s->name);
    }
    Put32(b, usedId);
    return b;
  }
};

TStorageBlock BlockOf(const TQelTempStorage& s) {
  TStorageBlock b;
  for (const auto& [id, rec] : s.Records()) b.records.push_back({id, rec});
  b.nextId = s.GetNextUniqueId();
  b.name = s.GetFileName();
  return b;
}

// Describes a live player as a version-3 state. Both storage pointers are dereferenced and must
// not be null. The lists are copied, so later edits to the player do not reach the result.
TState StateOf(const TQelPlayerBase& p) {
  TState s;
  s.video = p.VideoFrames;
  s.audio = p.AudioFrames;
  for (const auto& o : p.MovieObjects) {
    s.objects.emplace_back();
    o.Serialize(s.objects.back());
  }
  s.direct = p.bCanUseDirectSaveAs ? 1 : 0;
  s.videoStorage = BlockOf(*p.pVideoTempStorage);
  s.audioStorage = BlockOf(*p.pAudioTempStorage);
  s.usedId = p.ui32UsedObjectId;
  return s;
}

// Everything a restore may change, raw: maps, objects as records, flag, storages, next id.
Bytes Snapshot(const TQelPlayerBase& p) {
  // The raw objects are added because the member stream alone would not show a change in a member
  // it leaves out. The storage pointers come last: they reveal a storage object that was replaced
  // by an equal one, and a test can cut them off the end.
  Bytes b = StateOf(p).Emit();
  for (const auto& o : p.MovieObjects) PutRaw(b, &o, sizeof o);
  PutRaw(b, &p.pVideoTempStorage, sizeof p.pVideoTempStorage);
  PutRaw(b, &p.pAudioTempStorage, sizeof p.pAudioTempStorage);
  return b;
}

// A sorted set makes the comparison independent of directory order. Subfolders are listed by name
// but not entered.
std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Clearing the whole member first supplies the terminator and leaves no stale bytes behind the
// path, which the raw comparisons of whole objects would notice. The assertion returns from this
// helper only; the calling test goes on.
void SetPath(char16_t* member, const std::u16string& path) {
  ASSERT_LT(path.size(), size_t(QEL_OBJECT_PATH_UNITS));
  std::memset(member, 0, QEL_OBJECT_PATH_BYTES);
  std::memcpy(member, path.data(), path.size() * 2);
}

// An opened movie with a temporary folder (work/) and a folder for state files (states/).
struct TMovie {
  // Declared first because the two folder paths are built from it. Members are destroyed in
  // reverse order, so the player goes before the folder it works in.
  qeltest::TempDir dir;
  // The trailing slashes are needed, since file names are appended by plain concatenation.
  std::string work = dir.File("work") + "/", states = dir.File("states") + "/";
  TQelPlayerBase p;
  // A fatal assertion cannot be used in a constructor, so a failed Open is only recorded here. The
  // temporary folder is set after Open on purpose: a folder set before it does not enable saving,
  // as NeedsAnOpenMovieAndATemporaryFolder shows.
  explicit TMovie(const std::string& path, bool withTempFolder = true) {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(states);
    EXPECT_TRUE(p.Open(Utf8ToUtf16(path).c_str())) << path;
    if (withTempFolder) p.SetTempFolder(Utf8ToUtf16(work).c_str());
  }
  std::u16string State(const std::string& name) const { return Utf8ToUtf16(states + name); }
  bool Save(const std::string& name) { return p.SaveStateToFile(State(name).c_str()); }
  bool Restore(const std::string& name, uint32_t frame = 0) { return p.RestoreStateFromFile(State(name).c_str(), frame); }
  // The bytes go into states/, not work/, so that writing them does not disturb the listing of
  // work/ that TUnchanged compares. Each call overwrites the previous file.
  bool RestoreBytes(const Bytes& b, uint32_t frame = 0) {
    EXPECT_TRUE(qeltest::WriteWholeFile(states + "crafted", b.data(), b.size()));
    return Restore("crafted", frame);
  }
};

// A tiny recording with sound, made once: 64x48, 10 fps, 0.5 s, a key frame every 3 pictures.
const std::string& SmallMovie() {
  // Function-local statics are initialised once, on the first call, so the tests in one process
  // share a single recording. The folder must precede the path, whose initialiser uses it.
  static qeltest::TempDir dir;
  static const std::string path = [] {
    const std::string out = dir.File("small.mp4");
    // Half a second at 10 fps asks for 5 pictures with key frames at 0 and 3, which keeps the
    // state small enough to try every truncation of it.
    const int rc = qeltest::RunCommand(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -f lavfi -i "
        "sine=frequency=500:sample_rate=16000:duration=0.5 -c:v libx264 -preset veryfast -bf 0 -g 3 -pix_fmt yuv420p "
        "-c:a aac -b:a 32k -ac 1 -shortest '" +
        out + "'");
    EXPECT_EQ(rc, 0);
    return out;
  }();
  return path;
}

using qeltest::Md5AsI420;

// Hashes of the visible frames the video cache delivers from a visible frame on (at most `count`).
std::vector<std::string> CachedFrames(TQelPlayerBase& p, uint32_t visible, size_t count) {
  std::vector<std::string> hashes;
  TQelVideoCache cache(&p, 0, kNone);
  // The seek takes a real index, which differs from the visible one once hidden records precede
  // the frame.
  EXPECT_TRUE(cache.SeekFrame(p.VisibleFrameIndexToRealFrameIndex(visible)));
  Bytes frame(cache.GetFrameSize());
  const auto& fmt = p.DecodedFrameFormat;
  // The cache may not have a frame ready yet, so the loop polls. After 60 seconds it returns the
  // hashes it has, and the caller's comparison fails instead of the test hanging.
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (hashes.size() < count && GetTickCount64() < deadline) {
    uint64_t time = 0;
    uint32_t index = 0;
    // A failed peek means either that no frame is ready or that the file has ended, so the end is
    // asked about only after the peek. Otherwise frames still waiting could be dropped.
    if (cache.PeekNextFrame(&time, &index)) {
      EXPECT_TRUE(cache.GetNextFrame(frame.data()));
      // A bitmap header may hold a negative height to mark rows stored top down, hence the
      // absolute value.
      hashes.push_back(Md5AsI420(frame.data(), uint32_t(fmt.biWidth), uint32_t(std::abs(fmt.biHeight))));
    } else if (cache.IsEndOfFile()) {
      break;
    } else {
      Sleep(1);
    }
  }
  return hashes;
}

// Passthrough keeps ffmpeg from duplicating or dropping pictures to hold a steady rate, so there
// is one hash for each picture the filter puts out.
std::vector<std::string> FfmpegFrameMd5(const std::string& path, const std::string& filter) {
  std::string out;
  EXPECT_EQ(qeltest::RunCommand("ffmpeg -v error -i '" + path + "' -map 0:v:0 -vf '" + filter +
                                    "' -fps_mode passthrough -pix_fmt yuv420p -f framemd5 -",
                                &out),
            0);
  std::vector<std::string> hashes;
  std::istringstream in(out);
  std::string line;
  // Header lines start with '#'. In the others the hash is the last field, and the 2 skips the
  // comma and the space before it: "0, 0, 0, 1, 4608, ab12" gives "ab12".
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 2));
  return hashes;
}

// The position, depth and fade are all non-zero, so a value lost in saving or restoring differs
// from an untouched one. The object is over 20 KB, so it lives on the heap.
std::unique_ptr<TQelMovieObject> ImageObject(const std::u16string& path, uint32_t first, uint32_t length) {
  auto o = std::make_unique<TQelMovieObject>();
  o->ObjectType = TQelMovieObjectType_Image;
  o->ui32FirstFrame = first;
  o->ui32LengthInFrames = length;
  o->i32Left = 4;
  o->i32Top = 6;
  o->ui32Depth = 2;
  o->Image.ui32FadeInFrames = 2;
  SetPath(o->Image.wcSourceFileName, path);
  SetPath(o->Image.wcFinalFileName, path);
  return o;
}

std::unique_ptr<TQelMovieObject> MarkerObject(uint32_t first) {
  auto o = std::make_unique<TQelMovieObject>();
  o->ObjectType = TQelMovieObjectType_Marker;
  o->ui32FirstFrame = first;
  // The length counts the five letters only; the literal's terminator is not copied.
  o->ui32CustomPropertiesLength = 5;
  std::memcpy(o->ucCustomPropertiesData, "hello", 5);
  // A negative value also shows whether the sign survives the round trip.
  o->i64UserData = -77;
  return o;
}

}  // namespace

// A freshly opened movie saves exactly the documented layout: version 3, both maps raw, no objects,
// the flag, two empty storage blocks with next id 1 and their file names, the next object id.
TEST(StateFile, EmptyStateOfAFreshMovieHasTheDocumentedLayout) {
  TMovie m(qeltest::FixturePath("basic.mp4"));
  ASSERT_TRUE(m.Save("empty"));
  // The expected bytes are assembled by hand instead of through TState::Emit, so a mistake in Emit
  // cannot hide one in the player.
  Bytes want;
  Put32(want, 3);
  Put32(want, uint32_t(m.p.VideoFrames.size()));
  for (const auto& r : m.p.VideoFrames) PutRaw(want, &r, 72);
  Put32(want, uint32_t(m.p.AudioFrames.size()));
  for (const auto& r : m.p.AudioFrames) PutRaw(want, &r, 56);
  // No objects, so the count is the whole section.
  Put32(want, 0);
  want.push_back(m.p.bCanUseDirectSaveAs ? 1 : 0);
  for (const TQelTempStorage* s : {static_cast<const TQelTempStorage*>(m.p.pVideoTempStorage),
                                   static_cast<const TQelTempStorage*>(m.p.pAudioTempStorage)}) {
    ASSERT_TRUE(TQelTempStorage::IsStorageFileName(s->GetFileName()));
    // An unused storage has no records and hands out 1 as its next id.
    Put32(want, 0);
    Put32(want, 1);
    PutString(want, s->GetFileName());
  }
  Put32(want, m.p.ui32UsedObjectId);
  EXPECT_EQ(qeltest::ReadWholeFile(m.states + "empty"), want);
  // The finished file must be the only one: a temporary file left by the save would show up here.
  EXPECT_EQ(FolderNames(m.states), std::set<std::string>{"empty"});
}

// Save, edit every way, restore: maps, objects, flag and ids come back as they were saved, and a frame
// frozen before the save plays from the same storage blob.
TEST(StateFile, RestoreBringsBackWhatWasSavedAfterEdits) {
  TMovie m(qeltest::FixturePath("basic.mp4"));
  auto& p = m.p;
  // The picture sits in the temporary folder, so the test also covers whether its stored path
  // comes back as the full path there.
  ASSERT_TRUE(std::filesystem::copy_file(qeltest::FixturePath("picture.bmp"), m.work + "pic.bmp"));
  ASSERT_TRUE(p.FreezeFrame(10, 15));
  auto image = ImageObject(Utf8ToUtf16(m.work + "pic.bmp"), 3, 20);
  ASSERT_TRUE(p.InsertImage(image.get()));
  auto marker = MarkerObject(30);
  ASSERT_TRUE(p.InsertMarker(marker.get()));
  const uint32_t frozen = 12;
  // An id of -1 marks a record whose data is read from the movie. Frame 10 is held over 10 to 24,
  // so 12 is one of the copies and must point into the storage.
  ASSERT_NE(p.VideoFrames[p.VisibleFrameIndexToRealFrameIndex(frozen)].temp_storage_id, -1);
  const std::vector<std::string> frozenBefore = CachedFrames(p, frozen, 1);
  ASSERT_EQ(frozenBefore.size(), 1u);
  const Bytes saved = Snapshot(p);
  const uint32_t visibleSaved = p.GetVideoFramesNumber();
  ASSERT_TRUE(m.Save("s"));
  EXPECT_EQ(qeltest::ReadWholeFile(m.states + "s"), StateOf(p).Emit());

  // The edits reach the maps, the storages, the object list and the next object id. This one also
  // removes frozen frame 12, whose record the restore must bring back.
  ASSERT_TRUE(p.DeleteFrames(8, 14));
  ASSERT_TRUE(p.FreezeFrame(3, 6));
  ASSERT_TRUE(p.RepeatFrames(20, 25));
  ASSERT_TRUE(p.Crop(UINT64_MAX, UINT64_MAX, 2, 40));
  auto later = MarkerObject(1);
  ASSERT_TRUE(p.InsertMarker(later.get()));
  // If the edits had changed nothing, the comparison after the restore would prove nothing.
  ASSERT_NE(Snapshot(p), saved);

  ASSERT_TRUE(m.Restore("s", frozen));
  const Bytes restored = Snapshot(p);
  // The storages are new objects: everything before their pointers must match.
  const size_t pointers = 2 * sizeof(void*);
  // The sizes must agree first, because std::equal reads as many bytes from the restored snapshot
  // as the saved one supplies.
  ASSERT_EQ(restored.size(), saved.size());
  EXPECT_TRUE(std::equal(saved.begin(), saved.end() - ptrdiff_t(pointers), restored.begin()));
  EXPECT_EQ(p.GetVideoFramesNumber(), visibleSaved);
  EXPECT_TRUE(p.CheckSampleTimes());
  ASSERT_EQ(p.MovieObjects.size(), 2u);
  EXPECT_EQ(std::u16string(p.MovieObjects[0].Image.wcFinalFileName), Utf8ToUtf16(m.work + "pic.bmp"));
  // The restored list is not enough for drawing: the image must have been loaded into the objects
  // cache again as well.
  EXPECT_TRUE(p.MovieObjectsCache.Contains(p.MovieObjects[0].ui32ObjectId));
  EXPECT_EQ(p.pVideoTempStorage->GetFullPath(), Utf8ToUtf16(m.work) + p.pVideoTempStorage->GetFileName());
  // Equal records do not prove that the blob can still be read, so the frozen picture is decoded
  // again through the new storage object.
  EXPECT_EQ(CachedFrames(p, frozen, 1), frozenBefore);
  EXPECT_EQ(FolderNames(m.states), std::set<std::string>{"s"});
}

// Files of versions 1 and 2, built from the player's own maps: 64-byte video records read with effect 0;
// version-1 objects raw, with their paths as stored and no fades, user data or context file.
TEST(StateFile, OlderVersionsReadAsDocumented) {
  TMovie m(qeltest::FixturePath("basic.mp4"));
  auto& p = m.p;
  ASSERT_TRUE(p.FreezeFrame(5, 4));
  const std::u16string picture = qeltest::FixturePathW("picture.bmp");
  auto image = ImageObject(picture, 2, 10);
  image->Image.ui32FramesNumber = 0;
  // Version 1 ends before the fade-out, the user data and the context file, while version 2
  // carries them. Non-zero values here make the two outcomes distinguishable below.
  image->Image.ui32FadeOutFrames = 3;
  image->i64UserData = 1234;
  SetPath(image->wcContextDependantFileName, picture);
  image->ui32CustomPropertiesLength = 3;
  std::memcpy(image->ucCustomPropertiesData, "abc", 3);
  // The freeze must have left a record with an effect, or expecting 0 after the restore would pass
  // without testing anything.
  ASSERT_NE(std::count_if(p.VideoFrames.begin(), p.VideoFrames.end(), [](const auto& r) { return r.effect != 0; }), 0);

  struct TCase {
    const char* name;
    uint32_t version;
  };
  for (const TCase& c : {TCase{"version 1", 1}, TCase{"version 2", 2}}) {
    SCOPED_TRACE(c.name);
    TState s = StateOf(p);
    s.version = c.version;
    s.usedId = 9;
    TQelMovieObject want;
    if (c.version == 1) {
      s.objects = {Bytes(reinterpret_cast<const uint8_t*>(image.get()),
                         reinterpret_cast<const uint8_t*>(image.get()) + kRawObjectBytes)};
      // Only the version-1 bytes are copied, so the members behind them keep the defaults that the
      // restored object must have.
      std::memcpy(static_cast<void*>(&want), image.get(), kRawObjectBytes);
    } else {
      s.objects = {Bytes()};
      image->Serialize(s.objects[0]);
      // The expected object takes the same way through the member stream and the temporary folder
      // as the restore, so any path conversion is the same in both.
      ASSERT_TRUE(want.Deserialize(Utf8ToUtf16(m.work), s.objects[0]));
    }
    ASSERT_TRUE(m.RestoreBytes(s.Emit()));
    ASSERT_EQ(p.VideoFrames.size(), s.video.size());
    for (size_t i = 0; i < s.video.size(); ++i) {
      TMP4VideoFrameInfo r = s.video[i];
      r.effect = 0;
      r.reserved5 = 0;
      // The whole record is compared, so apart from the two cleared members no byte may differ.
      EXPECT_EQ(std::memcmp(&p.VideoFrames[i], &r, sizeof r), 0) << "record " << i;
    }
    ASSERT_EQ(p.MovieObjects.size(), 1u);
    EXPECT_EQ(std::memcmp(&p.MovieObjects[0], &want, sizeof want), 0);
    EXPECT_EQ(p.ui32UsedObjectId, 9u);
    if (c.version == 1) {
      EXPECT_EQ(std::u16string(p.MovieObjects[0].Image.wcFinalFileName), picture);
      EXPECT_EQ(p.MovieObjects[0].Image.ui32FadeOutFrames, 0u);
      EXPECT_EQ(p.MovieObjects[0].i64UserData, 0);
      EXPECT_EQ(p.MovieObjects[0].wcContextDependantFileName[0], 0);
    } else {
      EXPECT_EQ(p.MovieObjects[0].Image.ui32FadeOutFrames, 3u);
      EXPECT_EQ(p.MovieObjects[0].i64UserData, 1234);
    }
  }
}

// A movie without a sync-sample table: records read from the movie take their key-frame flags from
// the map Open rebuilt, frozen copies keep theirs, and the frames after the freeze decode as ffmpeg's.
TEST(StateFile, MovieWithoutSyncSamplesKeepsFrozenCopiesOffKeyFrames) {
  const std::string movie = qeltest::FixturePath("intra.mp4");
  TMovie m(movie);
  auto& p = m.p;
  ASSERT_FALSE(p.bHasStssBox);
  const uint32_t f = 5, length = 8;
  ASSERT_TRUE(p.FreezeFrame(f, length));
  ASSERT_TRUE(m.Save("s"));
  const TState saved = StateOf(p);
  // Flags as stored: movie records claim no key frame, one frozen copy claims one.
  TState s = saved;
  // Frame f itself is still the movie's record; the copies begin one visible frame later.
  const uint32_t firstCopy = p.VisibleFrameIndexToRealFrameIndex(f + 1);
  // Every record in this movie is a key frame, so these flags are now wrong and the restore has to
  // replace them from the rebuilt map.
  for (auto& r : s.video)
    if (r.temp_storage_id == -1) r.keyframe = 0;
  ASSERT_NE(s.video[firstCopy + 1].temp_storage_id, -1);
  // A copy's flag must instead be taken from the file. Setting just one lets the check tell a kept
  // flag from one that was reset to 0 or copied from the movie.
  s.video[firstCopy + 1].keyframe = 1;
  Bytes patched = s.Emit();
  ASSERT_TRUE(p.DeleteFrames(0, 3));

  for (const char* name : {"saved", "patched"}) {
    SCOPED_TRACE(name);
    const bool isPatched = std::string(name) == "patched";
    ASSERT_TRUE(isPatched ? m.RestoreBytes(patched, f + 2) : m.Restore("s", f + 2));
    ASSERT_EQ(p.VideoFrames.size(), saved.video.size());
    for (size_t i = 0; i < p.VideoFrames.size(); ++i) {
      const auto& r = p.VideoFrames[i];
      const bool copy = r.temp_storage_id != -1;
      // Movie records must read 1 in both rounds. Copies read 0, except the second copy in the
      // patched round.
      const uint8_t want = !copy ? 1 : (isPatched && i == firstCopy + 1 ? 1 : 0);
      EXPECT_EQ(r.keyframe, want) << "record " << i;
    }
    if (isPatched) continue;
    // ffmpeg's frames with frame f held: built from its plain framemd5, since this ffmpeg's loop filter
    // holds frame start - 1 for a start above 0.
    std::vector<std::string> want = FfmpegFrameMd5(movie, "null");
    ASSERT_GT(want.size(), f);
    // With f = 5 and length = 8, seven more of picture 5 go in behind it, so frames 5 to 12 show
    // the same picture and the movie's picture 6 moves to 13.
    want.insert(want.begin() + f + 1, length - 1, want[f]);
    ASSERT_EQ(want.size(), p.GetVideoFramesNumber());
    // That is frame 11: copies 11 and 12, then the movie from 13 on. This checks the change from
    // stored data back to movie data, where decoding has to resume properly.
    const uint32_t from = f + length - 2;  // the last two copies, then the movie again
    // The count is just an upper bound; the cache reaches the end of the file earlier.
    const auto got = CachedFrames(p, from, want.size());
    EXPECT_EQ(got, std::vector<std::string>(want.begin() + from, want.end()));
  }
}

namespace {

// What a refused restore must keep: the player's state and the temporary folder's files.
struct TUnchanged {
  // Must stay the first member: the ones below are initialised from it, in declaration order.
  TMovie& m;
  Bytes before = Snapshot(m.p);
  std::set<std::string> files = FolderNames(m.work);
  bool direct = m.p.bCanUseDirectSaveAs;
  void Check() const {
    // The snapshot ends with the storage pointers, so a refused restore may not even exchange a
    // storage for an equal one.
    EXPECT_EQ(Snapshot(m.p), before);
    EXPECT_EQ(FolderNames(m.work), files);
    EXPECT_EQ(m.p.bCanUseDirectSaveAs, direct);
  }
};

// The small movie with a frozen frame (storage records in both blocks) and a marker.
void PrepareSmallState(TMovie& m, bool withObject) {
  // Holding frame 1 for two frames adds a single copy, enough to give the state stored records
  // while keeping it small.
  ASSERT_TRUE(m.p.FreezeFrame(1, 2));
  if (withObject) {
    auto marker = MarkerObject(2);
    ASSERT_TRUE(m.p.InsertMarker(marker.get()));
  }
}

}  // namespace

// Every truncation of a small valid state is refused and changes nothing.
TEST(StateFile, EveryTruncationIsRefused) {
  TMovie m(SmallMovie());
  PrepareSmallState(m, false);
  ASSERT_TRUE(m.Save("valid"));
  const Bytes valid = qeltest::ReadWholeFile(m.states + "valid");
  ASSERT_GT(valid.size(), 500u);
  // Each byte of the file costs a restore and a full comparison, so the size bounds the running
  // time.
  ASSERT_LT(valid.size(), 4096u);
  // Something else to be refused from: the state after a delete.
  ASSERT_TRUE(m.p.DeleteFrames(0, 0));
  const TUnchanged unchanged{m};
  // Starts at 0, so the empty file is covered too.
  for (size_t n = 0; n < valid.size(); ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    ASSERT_FALSE(m.RestoreBytes(Bytes(valid.begin(), valid.begin() + ptrdiff_t(n))));
    unchanged.Check();
    // One broken length usually means many; stopping at the first keeps the output readable.
    if (HasFailure()) break;
  }
  // The complete file is accepted, so the refusals above were due to the missing bytes alone.
  ASSERT_TRUE(m.RestoreBytes(valid));
}

// Crafted fields are refused and change nothing.
TEST(StateFile, CraftedFieldsAreRefused) {
  TMovie m(SmallMovie());
  PrepareSmallState(m, true);
  const TState good = StateOf(m.p);
  // The cases below index fixed records, up to video[3] and audio[1].
  ASSERT_GE(good.video.size(), 5u);
  ASSERT_FALSE(good.audio.empty());
  ASSERT_FALSE(good.videoStorage.records.empty());
  ASSERT_TRUE(m.p.DeleteFrames(0, 0));
  // Only a starting point for an index well beyond the track, even with a record just deleted.
  const uint32_t samples = uint32_t(m.p.VideoFrames.size()) + 10;

  // The first record read from the movie.
  auto movieRecord = [](TState& s) -> TMP4VideoFrameInfo& {
    return *std::find_if(s.video.begin(), s.video.end(), [](const auto& r) { return r.temp_storage_id == -1; });
  };
  // Shared by reference between the version-1 cases. A case that alters it must put it back after
  // v1Object has copied the bytes, or the next one would be refused for the wrong reason.
  TQelMovieObject raw = *ImageObject(qeltest::FixturePathW("picture.bmp"), 0, 1);
  auto v1Object = [&raw](TState& s) {
    s.version = 1;
    s.objects = {Bytes(reinterpret_cast<const uint8_t*>(&raw), reinterpret_cast<const uint8_t*>(&raw) + kRawObjectBytes)};
  };
  struct TCase {
    const char* name;
    std::function<void(TState&)> change;
  };
  const TCase cases[] = {
      {"version 0", [](TState& s) { s.version = 0; }},
      {"version 4", [](TState& s) { s.version = 4; }},
      {"huge video count", [](TState& s) { s.nV = 0xFFFFFFFFu; }},
      {"video count one too many", [](TState& s) { s.nV = uint32_t(s.video.size() + 1); }},
      {"huge audio count", [](TState& s) { s.nA = 0x7FFFFFFFu; }},
      {"huge object count", [](TState& s) { s.nO = 0xFFFFFFFFu; }},
      {"huge object byte count", [](TState& s) { s.objectSize = 0xFFFFFFFFu; }},
      {"object byte count past the end", [](TState& s) { s.objectSize = uint32_t(s.Emit().size()); }},
      {"object stream cut short", [](TState& s) { s.objects[0].resize(s.objects[0].size() / 2); }},
      {"object stream of zeros", [](TState& s) { std::fill(s.objects[0].begin(), s.objects[0].end(), 0); }},
      {"movie record at a wrong offset", [&](TState& s) { movieRecord(s).file_offset += 1; }},
      {"movie record of a wrong size", [&](TState& s) { movieRecord(s).size -= 1; }},
      {"movie record index 0", [&](TState& s) { movieRecord(s).index = 0; }},
      {"movie record index past the track", [&](TState& s) { movieRecord(s).index = samples + 1000; }},
      {"movie record naming another sample", [&](TState& s) { movieRecord(s).index += 1; }},
      {"audio movie record at a wrong offset", [](TState& s) { s.audio.back().file_offset += 7; }},
      {"video time gap", [](TState& s) { s.video[3].time += 1; }},
      {"audio time gap", [](TState& s) { s.audio[1].time += 1; }},
      {"hidden record with a duration",
       [](TState& s) { s.video[2].visible_frame_index = QEL_FRAME_UI32_IS_INVISIBLE; }},
      {"times that wrap around",
       [](TState& s) {
         // The first record ends at 5 + (2^64 - 3), which wraps to 2, exactly where the second
         // begins. A check that only compares the end with the next start would accept this, so
         // the overflow itself must be detected.
         s.video.resize(2);
         s.video[0].time = 5;
         s.video[0].duration = UINT64_MAX - 2;
         s.video[1].time = 2;
         s.video[1].duration = 10;
       }},
      {"no video record", [](TState& s) { s.video.clear(); }},
      {"no visible frame",
       [](TState& s) {
         // Hidden records may have no duration, so times and durations are zeroed too. That leaves
         // the lack of a visible frame as the reason to refuse.
         for (auto& r : s.video) {
           r.visible_frame_index = QEL_FRAME_UI32_IS_INVISIBLE;
           r.duration = 0;
           r.time = 0;
         }
       }},
      {"version-1 object with custom length 10241",
       [&](TState& s) {
         raw.ui32CustomPropertiesLength = 10241;
         v1Object(s);
         raw.ui32CustomPropertiesLength = 0;
       }},
      {"version-1 object with an unterminated path",
       [&](TState& s) {
         // Filling the member to its last unit leaves no terminator inside it, so reading it as a
         // string would run on into whatever follows.
         std::fill(std::begin(raw.Image.wcFinalFileName), std::end(raw.Image.wcFinalFileName), u'a');
         v1Object(s);
         SetPath(raw.Image.wcFinalFileName, u"x");
       }},
      {"version-1 object cut short", [&](TState& s) { v1Object(s), s.objects[0].resize(100); }},
      {"video storage name with ../", [](TState& s) { s.videoStorage.name = u"../" + s.videoStorage.name; }},
      {"audio storage name with a folder", [](TState& s) { s.audioStorage.name = u"a/" + s.audioStorage.name; }},
      {"empty storage name", [](TState& s) { s.videoStorage.name.clear(); }},
      {"storage name of a foreign file", [](TState& s) { s.audioStorage.name = u"state.tmp"; }},
  };
  const TUnchanged unchanged{m};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so its change is the only one.
    TState s = good;
    c.change(s);
    EXPECT_FALSE(m.RestoreBytes(s.Emit()));
    unchanged.Check();
  }
  // The unchanged state passes, which ties each refusal to its own change.
  EXPECT_TRUE(m.RestoreBytes(good.Emit()));
}

// Records for a track the movie does not have are refused, even when they name storage blobs.
TEST(StateFile, RecordsOfAMissingTrackAreRefused) {
  TMovie m(qeltest::FixturePath("video_only.mp4"));
  ASSERT_EQ(m.p.i32AudioTrackId, -1);
  TState s = StateOf(m.p);
  TMP4AudioFrameInfo a{};
  // Naming a blob keeps the record from being refused merely because it does not match a movie
  // sample.
  a.temp_storage_id = 1;
  a.duration = 1024;
  s.audio = {a};
  const TUnchanged unchanged{m};
  EXPECT_FALSE(m.RestoreBytes(s.Emit()));
  unchanged.Check();
  // The same state without the audio record is accepted, so that record was the cause.
  s.audio.clear();
  EXPECT_TRUE(m.RestoreBytes(s.Emit()));
}

namespace {

// Lowers this process's file-size limit with SIGXFSZ ignored, so writes past it fail with EFBIG.
struct TFileSizeLimit {
  rlimit old{};
  struct sigaction oldAction {};
  explicit TFileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Comes before the limit is lowered: the default action of SIGXFSZ ends the process, and
    // ignoring it turns the overrun into a write error.
    sigaction(SIGXFSZ, &ignore, &oldAction);
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit drops. The hard one stays, so a process without privileges can raise the
    // soft limit again in the destructor.
    rlimit low{bytes, old.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &oldAction, nullptr);
  }
};

// Drops this thread's right to bypass file permissions (capabilities are per thread), for root.
struct TNoPermissionBypass {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface describes 64 capabilities in two 32-bit halves, so the kernel fills
  // two elements.
  __user_cap_data_struct saved[2]{};
  bool changed = false;
  TNoPermissionBypass() {
    if (syscall(SYS_capget, &header, saved) != 0) return;
    __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
    // All three capabilities are numbered below 32, so they lie in the first element. Only the
    // effective set is lowered; the permitted set stays and lets the destructor raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    changed = syscall(SYS_capset, &header, lowered) == 0;
  }
  ~TNoPermissionBypass() {
    if (changed) syscall(SYS_capset, &header, saved);
  }
};

}  // namespace

// A save that cannot finish keeps the earlier state file byte-identical and leaves no temporary file.
TEST(StateFile, FailedSaveKeepsTheEarlierFile) {
  TMovie m(qeltest::FixturePath("basic.mp4"));
  ASSERT_TRUE(m.Save("s"));
  const Bytes earlier = qeltest::ReadWholeFile(m.states + "s");
  ASSERT_TRUE(m.p.FreezeFrame(4, 3));
  const size_t full = StateOf(m.p).Emit().size();
  ASSERT_GT(full, earlier.size());

  struct TLimit {
    const char* name;
    rlim_t bytes;
  };
  // The limits stop the write at different depths: 2 is inside the first word, 300 is 4 bytes into
  // the fifth video record (8 + 4 * 72 = 296), and full - 1 lacks a single byte.
  for (const TLimit& c : {TLimit{"inside the version word", 2}, TLimit{"inside the video records", 300},
                          TLimit{"inside the last word", rlim_t(full - 1)}}) {
    SCOPED_TRACE(c.name);
    bool saved = true;
    {
      // The inner scope lifts the limit before the checks, since it applies to the whole process
      // and would also cut off files written by the test itself.
      TFileSizeLimit limit(c.bytes);
      saved = m.Save("s");
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(qeltest::ReadWholeFile(m.states + "s"), earlier);
    EXPECT_EQ(FolderNames(m.states), std::set<std::string>{"s"});
  }

  // A folder where the destination should be.
  std::filesystem::create_directories(m.states + "folder");
  // Here the contents can be written, but a file cannot take the place of a folder, so the failure
  // comes at the end of the save.
  EXPECT_FALSE(m.Save("folder"));
  EXPECT_TRUE(std::filesystem::is_directory(m.states + "folder"));
  EXPECT_EQ(FolderNames(m.states), (std::set<std::string>{"folder", "s"}));

  // A read-only folder.
  ASSERT_EQ(chmod(m.states.c_str(), 0555), 0);
  {
    TNoPermissionBypass noBypass;
    const std::string probe = m.states + "probe";
    // The capabilities may not have been dropped, or the file system may ignore the mode. A save
    // would then succeed legitimately, so the test is skipped after the folder is made writable
    // again.
    if (qeltest::WriteWholeFile(probe, "x", 1)) {
      std::filesystem::remove(probe);
      chmod(m.states.c_str(), 0755);
      GTEST_SKIP() << "this process writes into read-only folders";
    }
    EXPECT_FALSE(m.Save("s"));
  }
  // Needed so that the temporary folder can be emptied and removed afterwards.
  chmod(m.states.c_str(), 0755);
  EXPECT_EQ(qeltest::ReadWholeFile(m.states + "s"), earlier);
  EXPECT_EQ(FolderNames(m.states), (std::set<std::string>{"folder", "s"}));
}

// Without an open movie or a temporary folder both answer false and write nothing.
TEST(StateFile, NeedsAnOpenMovieAndATemporaryFolder) {
  TMovie source(qeltest::FixturePath("basic.mp4"));
  ASSERT_TRUE(source.Save("valid"));
  // A file known to be valid, so a refusal below comes from the player's condition and not from
  // the contents.
  const std::u16string valid = source.State("valid");

  {
    SCOPED_TRACE("no open movie");
    qeltest::TempDir dir;
    TQelPlayerBase p;
    p.SetTempFolder(Utf8ToUtf16(dir.Path() + "/").c_str());
    EXPECT_FALSE(p.SaveStateToFile(Utf8ToUtf16(dir.File("s")).c_str()));
    EXPECT_FALSE(p.RestoreStateFromFile(valid.c_str(), 0));
    EXPECT_TRUE(FolderNames(dir.Path()).empty());
  }
  {
    SCOPED_TRACE("no temporary folder");
    TMovie m(qeltest::FixturePath("basic.mp4"), false);
    const TUnchanged unchanged{m};
    EXPECT_FALSE(m.Save("s"));
    EXPECT_TRUE(FolderNames(m.states).empty());
    EXPECT_FALSE(m.p.RestoreStateFromFile(valid.c_str(), 0));
    unchanged.Check();
  }
  {
    SCOPED_TRACE("temporary folder set before Open");
    qeltest::TempDir dir;
    TQelPlayerBase p;
    // The same calls as in TMovie in the opposite order: Open does not keep a folder set before
    // it.
    p.SetTempFolder(Utf8ToUtf16(dir.Path() + "/").c_str());
    ASSERT_TRUE(p.Open(qeltest::FixturePathW("basic.mp4").c_str()));
    EXPECT_FALSE(p.SaveStateToFile(Utf8ToUtf16(dir.File("s")).c_str()));
    EXPECT_TRUE(FolderNames(dir.Path()).empty());
  }
  {
    SCOPED_TRACE("missing state file");
    TMovie m(qeltest::FixturePath("basic.mp4"));
    const TUnchanged unchanged{m};
    EXPECT_FALSE(m.Restore("missing"));
    unchanged.Check();
  }
}

// A refused restore must not delete an empty storage file that was there before it. Disabled until the
// storage deletes only files it created itself (QelTempStorage.cpp).
TEST(StateFile, RefusedRestoreKeepsAnEmptyStorageFileItFound) {
  TMovie m(SmallMovie());
  const std::string name = "abc_def.editorstorage";
  ASSERT_TRUE(qeltest::WriteWholeFile(m.work + name, "", 0));
  TState s = StateOf(m.p);
  s.videoStorage.name = Utf8ToUtf16(name);
  s.audioStorage.name = u"../" + s.audioStorage.name;
  // Taken after the empty file was written, so its name belongs to the listing that must survive.
  const TUnchanged unchanged{m};
  EXPECT_FALSE(m.RestoreBytes(s.Emit()));
  unchanged.Check();
}
