/*
 * Wraps one Win32 file handle with logging. Open must succeed before Read or SeekFromStart; both
 * work on the handle's single file position, so users sharing the stream have to seek before they
 * read.
 */
#include "engine/index/QelFileStream.h"

#include "foundation/log/LogClient.h"
#include "platform/win32/Win32Api.h"

TQelFileStream::TQelFileStream() {
  LogInfo("%s", "TQelFileStream::TQelFileStream");
  LogInfo("%s exit", "TQelFileStream::TQelFileStream");
}

TQelFileStream::~TQelFileStream() {
  LogInfo("%s", "TQelFileStream::~TQelFileStream");
  if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
  LogInfo("%s exit", "TQelFileStream::~TQelFileStream");
}

bool TQelFileStream::Open(const std::u16string& path) {
  static const char* const kFn = "TQelFileStream::Open";
  LogInfo("%s", kFn);
  // Reopening drops the earlier file first, so after a failed Open the stream is closed rather
  // than still on the old file.
  if (hFile != INVALID_HANDLE_VALUE) {
    CloseHandle(hFile);
    hFile = INVALID_HANDLE_VALUE;
  }
  hFile = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  int32_t result = hFile != INVALID_HANDLE_VALUE;
  if (!result) LogError("%s unable to open file error %d.", kFn, int(GetLastError()));
  LogInfo("%s exit with %d", kFn, int(result));
  return result != 0;
}

bool TQelFileStream::Read(void* buffer, uint32_t n) {
  DWORD got = 0;
  // ReadFile succeeds with fewer bytes at the end of the file, so the count is checked too. A
  // short read still moves the position.
  if (!ReadFile(hFile, buffer, n, &got, nullptr) || got != n) {
    LogError("%s unable to read error %d", "TQelFileStream::Read", int(GetLastError()));
    return false;
  }
  return true;
}

bool TQelFileStream::SeekFromStart(uint64_t position) {
  LONGLONG now = -1;
  // Offsets above INT64_MAX would turn negative in the cast.
  if (position > uint64_t(INT64_MAX) || !SetFilePointerEx(hFile, LONGLONG(position), &now, FILE_BEGIN) ||
      uint64_t(now) != position) {
    LogError("%s unable to set offset error %d", "TQelFileStream::SeekFromStart", int(GetLastError()));
    return false;
  }
  return true;
}
