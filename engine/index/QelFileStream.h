// A read-only file handle shared by whoever walks one file's samples.
#pragma once
#include <cstdint>
#include <string>

#include "platform/win32/Win32Types.h"

class TQelFileStream {
 public:
  TQelFileStream();
  ~TQelFileStream();
  TQelFileStream(const TQelFileStream&) = delete;
  TQelFileStream& operator=(const TQelFileStream&) = delete;

  // Read access, shared read, existing files only.
  bool Open(const std::u16string& path);
  // Exactly n bytes, else false.
  bool Read(void* buffer, uint32_t n);
  bool SeekFromStart(uint64_t position);
  bool IsOpen() const { return hFile != INVALID_HANDLE_VALUE; }

 private:
  HANDLE hFile = INVALID_HANDLE_VALUE;
};
