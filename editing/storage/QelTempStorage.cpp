/*
 * Keeps blobs one after another in a file and finds them again through TempStorageRecords, which
 * maps an id to an offset and a size. PutObject and ReadObject move the same file position, so
 * both work under csStorageLock. SaveState writes this index and the file's name but not the
 * blobs, so LoadState needs the blob file itself in the folder it is given. ui64FileSize is where
 * the next blob goes; OpenOrCreateFile sets it to 0, so callers that open a file with blobs must
 * set it again.
 */
#include "editing/storage/QelTempStorage.h"

#include <random>

#include "editing/storage/QelEditorStateFile.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"

namespace {

std::u16string Hex(uint64_t v) {
  static const char16_t digits[] = u"0123456789abcdef";
  std::u16string s;
  // The body runs at least once, so 0 gives "0" and not an empty string; 26 gives "a", then "1" in
  // front of it: "1a".
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return s;
}

bool IsLowerHex(const std::u16string& s) {
  if (s.empty() || s.size() > 16) return false;
  for (char16_t c : s)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

}  // namespace

TQelTempStorage::TQelTempStorage() {
  std::random_device rd;
  RandomGenerator.seed(uint32_t(rd()));
  InitializeCriticalSection(&csStorageLock);
}

TQelTempStorage::~TQelTempStorage() { Destroy(); }

void TQelTempStorage::Destroy() {
  // Destroy can run twice for one object, and the lock must not be deleted a second time.
  if (bDestroyed) return;
  bDestroyed = true;
  if (hFile != INVALID_HANDLE_VALUE) {
    // An empty file is deleted only if this object made it; a file with blobs stays, since a saved
    // state may refer to it.
    if (ui64FileSize == 0 && bCreatedFile) {
      LogInfo("%s the file size is zero so mark the file to be deleted after closing", ClassName());
      // Closed first because the handle was opened without FILE_SHARE_DELETE, so DeleteFileW would
      // be refused while it is open.
      CloseHandle(hFile);
      // Refused while another storage of this process still has the file open.
      if (!DeleteFileW(strFullPath.c_str()))
        LogInfo("%s the empty file stays: %d", ClassName(), int(GetLastError()));
    } else {
      CloseHandle(hFile);
    }
    hFile = INVALID_HANDLE_VALUE;
  }
  DeleteCriticalSection(&csStorageLock);
}

// Accepts "1a_3f.editorstorage", the form GenerateNameAndCreateFile builds. Separators, further
// dots and a second underscore are not hex digits, so a name with a path in it does not pass.
bool TQelTempStorage::IsStorageFileName(const std::u16string& name) {
  static const std::u16string ext = u".editorstorage";
  if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  std::u16string stem = name.substr(0, name.size() - ext.size());
  size_t us = stem.find(u'_');
  return us != std::u16string::npos && IsLowerHex(stem.substr(0, us)) && IsLowerHex(stem.substr(us + 1));
}

void TQelTempStorage::SetTempFolder(const std::u16string& strFolder) {
  LogInfoW(u"%ls - '%ls'", u"TQelTempStorage::SetTempFolder", strFolder.c_str());
  // Caches may be reading blobs on their threads while the file changes.
  EnterCriticalSection(&csStorageLock);
  TCriticalSectionLock lock(&csStorageLock);
  // With no blobs, or no open file to copy, the storage starts on a newly named file. The folder
  // is joined as it stands, so it has to end in a separator.
  if (TempStorageRecords.empty() || hFile == INVALID_HANDLE_VALUE) {
    strTempFolder = strFolder;
    GenerateNameAndCreateFile();
    return;
  }
  // Blobs already stored go with the storage: a new empty file would lose every picture an edit made.
  const std::u16string target = strFolder + strFileName;
  if (target == strFullPath) return;
  Flush();
  // TRUE refuses to overwrite, so an existing target makes the copy fail and the storage goes on
  // with its old file and folder.
  if (!CopyFileW(strFullPath.c_str(), target.c_str(), TRUE)) {
    LogErrorW(u"%ls keeps '%ls': unable to copy it to '%ls' error %d", u"TQelTempStorage::SetTempFolder",
              strFullPath.c_str(), target.c_str(), int(GetLastError()));
    return;
  }
  // Kept because OpenOrCreateFile zeroes ui64FileSize; without it the next PutObject would write
  // over the first blob. The record offsets hold for the copy too, as its bytes are the same.
  const uint64_t size = ui64FileSize;
  strTempFolder = strFolder;
  if (OpenOrCreateFile()) ui64FileSize = size;
}

bool TQelTempStorage::GenerateNameAndCreateFile() {
  strFileName = Hex(RandomDistribution(RandomGenerator)) + u"_" + Hex(GetTickCount64()) + u".editorstorage";
  return OpenOrCreateFile();
}

bool TQelTempStorage::OpenOrCreateFile() {
  if (hFile != INVALID_HANDLE_VALUE) {
    CloseHandle(hFile);
    hFile = INVALID_HANDLE_VALUE;
  }
  const std::u16string previous = strFullPath;
  strFullPath = strTempFolder + strFileName;
  ui64FileSize = 0;
  // On a file that is already there OPEN_ALWAYS succeeds and sets ERROR_ALREADY_EXISTS. No other
  // API call may come between this and the GetLastError that decides bCreatedFile.
  hFile = CreateFileW(strFullPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    LogErrorW(u"%ls unable to open '%ls' error %d", u"TQelTempStorage::OpenOrCreateFile", strFullPath.c_str(),
              int(GetLastError()));
    return false;
  }
  // A file found in the folder is not ours to remove, even empty; one we made earlier stays ours.
  bCreatedFile = GetLastError() != ERROR_ALREADY_EXISTS || (bCreatedFile && previous == strFullPath);
  return true;
}

bool TQelTempStorage::Flush() { return hFile != INVALID_HANDLE_VALUE && FlushFileBuffers(hFile); }

// Record, next id and size change only after a full write. With ui64FileSize 100 and next id 7, a
// blob of 40 bytes gets offset 100 and size 40, and the next one goes to 140 as id 8. After a
// failed write the next blob starts at the same place, over any partial bytes.
bool TQelTempStorage::PutObject(const void* pData, uint32_t ui32Size, uint32_t* pui32Id) {
  static const char* fn = "TQelTempStorage::PutObject";
  LogInfo("%s", fn);
  bool ok = false;
  EnterCriticalSection(&csStorageLock);
  if (pui32Id) *pui32Id = 0xFFFFFFFFu;
  LONGLONG pos = 0;
  DWORD written = 0;
  if (hFile == INVALID_HANDLE_VALUE) {
    LogError("%s unable to use storage", fn);
  } else if (!SetFilePointerEx(hFile, LONGLONG(ui64FileSize), &pos, FILE_BEGIN)) {
    LogError("%s SetFilePointerEx err %d", fn, int(GetLastError()));
  } else if (uint64_t(pos) != ui64FileSize) {
    LogError("%s new pos is invalid %I64d - %I64d", fn, int64_t(ui64FileSize), int64_t(pos));
  } else if (!WriteFile(hFile, pData, ui32Size, &written, nullptr)) {
    LogError("%s WriteFile err %d", fn, int(GetLastError()));
  } else if (written != ui32Size) {
    LogError("%s written not equal size %d - %d", fn, int(ui32Size), int(written));
  } else {
    if (pui32Id) *pui32Id = ui32NextUniqueId;
    TempStorageRecords[ui32NextUniqueId] = TTempStorageRecord{ui64FileSize, ui32Size, 0};
    ++ui32NextUniqueId;
    ui64FileSize += ui32Size;
    ok = true;
  }
  LeaveCriticalSection(&csStorageLock);
  LogInfo("%s exit with %d", fn, int(ok));
  return ok;
}

// ui32Capacity must equal the stored size exactly; a larger buffer is refused too. After a short
// read the result is false, though part of pBuffer may have been filled.
bool TQelTempStorage::ReadObject(uint32_t ui32Id, void* pBuffer, uint32_t ui32Capacity) {
  static const char* fn = "TQelTempStorage::ReadObject";
  bool ok = false;
  EnterCriticalSection(&csStorageLock);
  auto it = TempStorageRecords.find(ui32Id);
  LONGLONG pos = 0;
  DWORD got = 0;
  if (hFile == INVALID_HANDLE_VALUE) {
    LogError("%s unable to use storage", fn);
  } else if (it == TempStorageRecords.end()) {
    LogError("%s unable to find object %d in the storage", fn, int(ui32Id));
  } else if (it->second.ui32Size != ui32Capacity) {
    LogError("%s object %d has %d bytes, the buffer %d", fn, int(ui32Id), int(it->second.ui32Size),
             int(ui32Capacity));
  } else if (!SetFilePointerEx(hFile, LONGLONG(it->second.ui64Offset), &pos, FILE_BEGIN)) {
    LogError("%s SetFilePointerEx err %d", fn, int(GetLastError()));
  } else if (uint64_t(pos) != it->second.ui64Offset) {
    LogError("%s new pos is invalid %I64d - %I64d", fn, int64_t(it->second.ui64Offset), int64_t(pos));
  } else if (!ReadFile(hFile, pBuffer, it->second.ui32Size, &got, nullptr)) {
    LogError("%s ReadFile err %d", fn, int(GetLastError()));
  } else if (got != it->second.ui32Size) {
    LogError("%s read not equal size %d - %d", fn, int(it->second.ui32Size), int(got));
  } else {
    ok = true;
  }
  LeaveCriticalSection(&csStorageLock);
  return ok;
}

bool TQelTempStorage::SaveState(TQelEditorStateSaver* pSaver) {
  static const char* fn = "TQelTempStorage::SaveState";
  if (!pSaver->SaveUINT32(uint32_t(TempStorageRecords.size()))) {
    LogError("%s unable to write TempStorageRecords size.", fn);
    return false;
  }
  for (const auto& [id, rec] : TempStorageRecords) {
    if (!pSaver->SaveUINT32(id)) {
      LogError("%s unable to write TempStorageRecords index.", fn);
      return false;
    }
    // Writing a copy with the last field at 0 keeps whatever the record holds there out of the
    // file.
    TTempStorageRecord out{rec.ui64Offset, rec.ui32Size, 0};
    if (!pSaver->SaveBinaryData(&out, sizeof out)) {
      LogError("%s unable to write TempStorageRecords data.", fn);
      return false;
    }
  }
  // Stored too, so that ids handed out after loading go on from here and do not repeat those of
  // the saved records.
  if (!pSaver->SaveUINT32(ui32NextUniqueId)) {
    LogError("%s unable to write ui32NextUniqueId.", fn);
    return false;
  }
  if (!pSaver->SaveString(strFileName)) {
    LogError("%s unable to write strFileName.", fn);
    return false;
  }
  return true;
}

bool TQelTempStorage::LoadState(TQelEditorStateLoader* pLoader, const std::u16string& strFolder) {
  static const char* fn = "TQelTempStorage::LoadState";
  uint32_t count = 0;
  if (!pLoader->LoadUINT32(count)) {
    LogError("%s unable to read map size.", fn);
    return false;
  }
  // Nothing is allocated from count, so one that is too large ends at the first read that fails. A
  // repeated id keeps its last record.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    TTempStorageRecord rec{};
    if (!pLoader->LoadUINT32(id)) {
      LogError("%s unable to read TempStorageRecords index.", fn);
      return false;
    }
    if (!pLoader->LoadBinaryData(&rec, sizeof rec)) {
      LogError("%s unable to read TempStorageRecords data %d.", fn, int(i));
      return false;
    }
    rec.ui32Reserved = 0;
    TempStorageRecords[id] = rec;
  }
  if (!pLoader->LoadUINT32(ui32NextUniqueId)) {
    LogError("%s unable to read ui32NextUniqueId.", fn);
    return false;
  }
  std::u16string name;
  if (!pLoader->LoadStringW(name)) {
    LogError("%s unable to read strFileName.", fn);
    return false;
  }
  // The name joins a folder of ours: only a bare name this storage could have made is taken.
  if (!IsStorageFileName(name)) {
    LogError("%s the stored file name is not a storage name.", fn);
    return false;
  }
  strFileName = name;
  strTempFolder = strFolder;
  if (!OpenOrCreateFile()) return false;
  LONGLONG size = 0;
  if (!GetFileSizeEx(hFile, &size)) return false;
  // Taken from the file itself, so new blobs go after all the bytes already there.
  ui64FileSize = uint64_t(size);
  return true;
}

TQelVideoTempStorage::TQelVideoTempStorage() { LogInfo("%s", "TQelVideoTempStorage::TQelVideoTempStorage"); }
TQelVideoTempStorage::~TQelVideoTempStorage() {
  LogInfo("%s", "TQelVideoTempStorage::~TQelVideoTempStorage");
  // Runs before the base destructor, whose own call to Destroy then finds bDestroyed set and
  // returns at once.
  Destroy();
}

TQelAudioTempStorage::TQelAudioTempStorage() { LogInfo("%s", "TQelAudioTempStorage::TQelAudioTempStorage"); }
TQelAudioTempStorage::~TQelAudioTempStorage() {
  LogInfo("%s", "TQelAudioTempStorage::~TQelAudioTempStorage");
  Destroy();
}
