// Temporary storage files: pictures and audio that edits create, appended as blobs to one file
// in the editor's temporary folder and read back by id.
#pragma once
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "platform/win32/Win32Api.h"

class TQelEditorStateSaver;
class TQelEditorStateLoader;

#pragma pack(push, 1)
struct TTempStorageRecord {
  uint64_t ui64Offset;
  uint32_t ui32Size;
  uint32_t ui32Reserved;
};
#pragma pack(pop)
static_assert(sizeof(TTempStorageRecord) == 16);

class TQelTempStorage {
 public:
  TQelTempStorage();
  virtual ~TQelTempStorage();
  TQelTempStorage(const TQelTempStorage&) = delete;
  TQelTempStorage& operator=(const TQelTempStorage&) = delete;

  // The folder is a plain prefix: it ends with a path separator.
  virtual void SetTempFolder(const std::u16string& strFolder);
  virtual bool PutObject(const void* pData, uint32_t ui32Size, uint32_t* pui32Id);
  // Copies the blob into the buffer; a blob whose size differs from the buffer's capacity is
  // refused, so a record taken from a state file cannot overrun it.
  virtual bool ReadObject(uint32_t ui32Id, void* pBuffer, uint32_t ui32Capacity);
  virtual bool SaveState(TQelEditorStateSaver* pSaver);
  virtual bool LoadState(TQelEditorStateLoader* pLoader, const std::u16string& strFolder);

  bool OpenOrCreateFile();
  bool GenerateNameAndCreateFile();
  bool Flush();

  const std::u16string& GetFullPath() const { return strFullPath; }
  const std::u16string& GetFileName() const { return strFileName; }
  uint64_t GetFileSize() const { return ui64FileSize; }
  uint32_t GetNextUniqueId() const { return ui32NextUniqueId; }
  const std::map<uint32_t, TTempStorageRecord>& Records() const { return TempStorageRecords; }
  // A name this storage could have made: "<hex>_<hex>.editorstorage", no folder part.
  static bool IsStorageFileName(const std::u16string& strName);

 protected:
  virtual const char* ClassName() const { return "TQelTempStorage"; }
  void Destroy();

  std::map<uint32_t, TTempStorageRecord> TempStorageRecords;
  std::mt19937_64 RandomGenerator;
  std::uniform_int_distribution<uint64_t> RandomDistribution{0, UINT64_MAX};
  uint32_t ui32NextUniqueId = 1;
  std::u16string strTempFolder;
  std::u16string strFileName;
  HANDLE hFile = INVALID_HANDLE_VALUE;
  uint64_t ui64FileSize = 0;
  CRITICAL_SECTION csStorageLock{};
  std::u16string strFullPath;
  bool bDestroyed = false;
  // Only a file this storage created is removed when it stays empty.
  bool bCreatedFile = false;
};

class TQelVideoTempStorage final : public TQelTempStorage {
 public:
  TQelVideoTempStorage();
  ~TQelVideoTempStorage() override;

 protected:
  const char* ClassName() const override { return "TQelVideoTempStorage"; }
};

class TQelAudioTempStorage final : public TQelTempStorage {
 public:
  TQelAudioTempStorage();
  ~TQelAudioTempStorage() override;

 protected:
  const char* ClassName() const override { return "TQelAudioTempStorage"; }
};
