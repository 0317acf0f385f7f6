// The state file's writer and reader: a version word, then uint32 values, raw records and
// strings (a uint32 count of UTF-16 units, then the units).
#pragma once
#include <cstdint>
#include <string>

#include "platform/win32/Win32Api.h"

#define QEL_EDITOR_STATE_VERSION 3u

class TQelEditorStateSaver {
 public:
  TQelEditorStateSaver() = default;
  ~TQelEditorStateSaver();
  TQelEditorStateSaver(const TQelEditorStateSaver&) = delete;
  TQelEditorStateSaver& operator=(const TQelEditorStateSaver&) = delete;
  bool Create(const std::u16string& strPath);
  bool SaveUINT32(uint32_t ui32Value);
  bool SaveBinaryData(const void* pData, uint32_t ui32Size);
  bool SaveString(const std::u16string& str);
  // Flushes the file to disk and closes it; false when either fails (the file may then be incomplete).
  bool Close();

 private:
  HANDLE hFile = INVALID_HANDLE_VALUE;
};

class TQelEditorStateLoader {
 public:
  TQelEditorStateLoader() = default;
  ~TQelEditorStateLoader();
  TQelEditorStateLoader(const TQelEditorStateLoader&) = delete;
  TQelEditorStateLoader& operator=(const TQelEditorStateLoader&) = delete;
  bool Create(const std::u16string& strPath);
  bool LoadUINT32(uint32_t& ui32Value);
  bool LoadBinaryData(void* pData, uint32_t ui32Size);
  // A count beyond what is left in the file is refused before anything is allocated.
  bool LoadStringW(std::u16string& str);
  uint32_t GetVersion() const { return ui32Version; }
  // Bytes between the read position and the end of the file (0 when unknown).
  uint64_t BytesLeft() const;

 private:
  HANDLE hFile = INVALID_HANDLE_VALUE;
  uint32_t ui32Version = 0;
};
