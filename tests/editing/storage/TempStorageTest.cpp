/*
 * Checks how blobs are put into a storage's file, read back by id, and carried from one storage
 * object to another through a saved state block. Each test works in its own temporary directory.
 * The order of calls is folder first, then puts and reads; a restored storage gets its folder and
 * file name through LoadState instead. Inner scopes matter here: closing one destroys the saver
 * and often the storage, and several checks are about what that destruction leaves on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "editing/storage/QelEditorStateFile.h"
#include "editing/storage/QelTempStorage.h"
#include "tests/support/Fixtures.h"

namespace fs = std::filesystem;

namespace {
// The trailing slash is needed because the full path is plain concatenation of folder and file
// name.
std::u16string FolderOf(const qeltest::TempDir& d) { return Utf8ToUtf16(d.Path() + "/"); }
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Wraps modulo 256, so seed 3 gives 3, 10, 17 and so on. Different seeds make blobs
  // distinguishable, so a read from the wrong offset shows up as a mismatch.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}
}  // namespace

TEST(TempStorage, NoFolderRefusesAndUsesNoId) {
  qeltest::TempDir dir;
  TQelAudioTempStorage s;
  // Starts at a value that is neither a valid first id nor the failure value, so the check below
  // proves that the refused put wrote to it.
  uint32_t id = 5;
  auto a = Bytes(10, 1);
  EXPECT_FALSE(s.PutObject(a.data(), 10, &id));
  EXPECT_EQ(id, 0xFFFFFFFFu);
  s.SetTempFolder(FolderOf(dir));
  EXPECT_TRUE(s.PutObject(a.data(), 10, &id));
  // The first id is 1 even after the refused attempt, so a failed put doesn't advance the counter.
  EXPECT_EQ(id, 1u);
}

TEST(TempStorage, BlobsBackToBackAndReadById) {
  qeltest::TempDir dir;
  TQelVideoTempStorage s;
  s.SetTempFolder(FolderOf(dir));
  EXPECT_TRUE(TQelTempStorage::IsStorageFileName(s.GetFileName()));
  EXPECT_EQ(s.GetFullPath(), FolderOf(dir) + s.GetFileName());
  auto a = Bytes(100, 3), b = Bytes(50, 9);
  uint32_t ia = 0, ib = 0;
  ASSERT_TRUE(s.PutObject(a.data(), 100, &ia));
  ASSERT_TRUE(s.PutObject(b.data(), 50, &ib));
  EXPECT_EQ(ia, 1u);
  EXPECT_EQ(ib, 2u);
  EXPECT_EQ(s.Records().at(1).ui64Offset, 0u);
  EXPECT_EQ(s.Records().at(2).ui64Offset, 100u);
  EXPECT_EQ(s.Records().at(2).ui32Size, 50u);
  // 100 + 50 bytes with no header or padding, and already visible on disk while the storage is
  // still open.
  EXPECT_EQ(fs::file_size(Utf16ToUtf8(s.GetFullPath())), 150u);
  std::vector<uint8_t> got(50);
  ASSERT_TRUE(s.ReadObject(2, got.data(), 50));
  EXPECT_EQ(got, b);
  // Id 3 was never handed out, so the read fails instead of returning a neighbour's bytes.
  EXPECT_FALSE(s.ReadObject(3, got.data(), 50));
  // A capacity other than the blob's size is refused, not overrun.
  std::vector<uint8_t> small(10, 0xEE);
  EXPECT_FALSE(s.ReadObject(1, small.data(), 10));
  EXPECT_EQ(small, std::vector<uint8_t>(10, 0xEE));
}

TEST(TempStorage, EmptyFileIsDeletedAndAFileWithBlobsStays) {
  qeltest::TempDir dir;
  std::string emptyPath, fullPath;
  {
    // Both storages share one folder, so this also shows that deleting the empty one's file leaves
    // the other's alone.
    TQelAudioTempStorage empty, full;
    empty.SetTempFolder(FolderOf(dir));
    full.SetTempFolder(FolderOf(dir));
    uint8_t x = 1;
    uint32_t id = 0;
    ASSERT_TRUE(full.PutObject(&x, 1, &id));
    // The paths are copied out now because the checks run after both storages are destroyed.
    emptyPath = Utf16ToUtf8(empty.GetFullPath());
    fullPath = Utf16ToUtf8(full.GetFullPath());
    EXPECT_TRUE(fs::exists(emptyPath));
  }
  EXPECT_FALSE(fs::exists(emptyPath));
  EXPECT_TRUE(fs::exists(fullPath));
}

TEST(TempStorage, StateRoundTripContinuesAtTheOldEnd) {
  qeltest::TempDir dir;
  auto a = Bytes(64, 2), b = Bytes(32, 5);
  std::u16string state = dir.FileW("state.bin");
  std::u16string name;
  {
    TQelVideoTempStorage s;
    s.SetTempFolder(FolderOf(dir));
    uint32_t id = 0;
    ASSERT_TRUE(s.PutObject(a.data(), 64, &id));
    ASSERT_TRUE(s.PutObject(b.data(), 32, &id));
    name = s.GetFileName();
    TQelEditorStateSaver saver;
    ASSERT_TRUE(saver.Create(state));
    ASSERT_TRUE(s.SaveState(&saver));
  }
  TQelVideoTempStorage r;
  TQelEditorStateLoader loader;
  ASSERT_TRUE(loader.Create(state));
  // The version comes from the file the saver just wrote, so a change of format version has to be
  // made here too.
  EXPECT_EQ(loader.GetVersion(), 3u);
  ASSERT_TRUE(r.LoadState(&loader, FolderOf(dir)));
  EXPECT_EQ(r.GetFileName(), name);
  std::vector<uint8_t> got(64);
  ASSERT_TRUE(r.ReadObject(1, got.data(), 64));
  EXPECT_EQ(got, a);
  uint32_t id = 0;
  ASSERT_TRUE(r.PutObject(a.data(), 8, &id));
  // The next id is part of the saved state: two blobs were stored before, so numbering goes on at
  // 3 and can't collide with a restored record.
  EXPECT_EQ(id, 3u);
  // 64 + 32 = 96: the new blob is appended after the restored ones and doesn't overwrite them.
  EXPECT_EQ(r.Records().at(3).ui64Offset, 96u);
}

// A crafted state block: a name with a path part, a string count beyond the file.
TEST(TempStorage, CraftedStateBlocksAreRefused) {
  qeltest::TempDir dir;
  struct Case {
    const char* what;
    std::u16string name;
    // A nonzero count is written raw where the name's length belongs, with no characters after it;
    // the name is then ignored.
    uint32_t count;
  } cases[] = {
      {"path escape", u"../../etc/x_1.editorstorage", 0},
      {"absolute", u"/tmp/1_2.editorstorage", 0},
      {"other extension", u"1_2.txt", 0},
      {"huge string", u"", 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    std::u16string state = dir.FileW("crafted.bin");
    {
      TQelEditorStateSaver saver;
      ASSERT_TRUE(saver.Create(state));
      // The fields must be written in the order LoadState reads them: record count, next id, file
      // name. Zero records keep the name as the sole reason for a refusal.
      ASSERT_TRUE(saver.SaveUINT32(0));  // no records
      ASSERT_TRUE(saver.SaveUINT32(1));  // next id
      if (c.count != 0) {
        ASSERT_TRUE(saver.SaveUINT32(c.count));
      } else {
        ASSERT_TRUE(saver.SaveString(c.name));
      }
    }
    TQelAudioTempStorage s;
    TQelEditorStateLoader loader;
    ASSERT_TRUE(loader.Create(state));
    EXPECT_FALSE(s.LoadState(&loader, FolderOf(dir))) << c.what;
  }
  // Refusing the absolute name must also mean that no file was created at that place.
  EXPECT_FALSE(fs::exists("/tmp/1_2.editorstorage"));
}

TEST(TempStorage, MissingFileOnLoadIsCreatedEmptyAndReadsFail) {
  qeltest::TempDir dir;
  std::u16string state = dir.FileW("state.bin");
  std::u16string path;
  {
    TQelAudioTempStorage s;
    s.SetTempFolder(FolderOf(dir));
    uint32_t id = 0;
    uint8_t x[4] = {1, 2, 3, 4};
    ASSERT_TRUE(s.PutObject(x, 4, &id));
    TQelEditorStateSaver saver;
    ASSERT_TRUE(saver.Create(state));
    ASSERT_TRUE(s.SaveState(&saver));
    path = s.GetFullPath();
  }
  // The storage held a blob, so its file outlived the scope above and has to be removed by hand.
  fs::remove(Utf16ToUtf8(path));
  TQelAudioTempStorage r;
  TQelEditorStateLoader loader;
  ASSERT_TRUE(loader.Create(state));
  // A missing data file doesn't fail the load. The record for id 1 is restored, and the loss shows
  // when its bytes are read.
  ASSERT_TRUE(r.LoadState(&loader, FolderOf(dir)));
  uint8_t got[4];
  EXPECT_FALSE(r.ReadObject(1, got, 4));
}

TEST(TempStorage, EmptyStorageDoesNotDeleteAFileAnotherStorageHasOpen) {
  qeltest::TempDir dir;
  std::u16string state = dir.FileW("state.bin");
  // On the heap so that it can be destroyed while the restored storage still has the same file
  // open.
  auto* first = new TQelAudioTempStorage();
  first->SetTempFolder(FolderOf(dir));
  {
    TQelEditorStateSaver saver;
    ASSERT_TRUE(saver.Create(state));
    ASSERT_TRUE(first->SaveState(&saver));
  }
  TQelAudioTempStorage restored;
  TQelEditorStateLoader loader;
  ASSERT_TRUE(loader.Create(state));
  ASSERT_TRUE(restored.LoadState(&loader, FolderOf(dir)));
  delete first;  // empty, but the restored storage still uses the file
  const std::string path = Utf16ToUtf8(restored.GetFullPath());
  ASSERT_TRUE(fs::exists(path));
  uint8_t x[3] = {7, 8, 9};
  uint32_t id = 0;
  ASSERT_TRUE(restored.PutObject(x, 3, &id));
  // Exactly 3 bytes: the put went to the start of the surviving file, under the same path.
  EXPECT_EQ(fs::file_size(path), 3u);
}
