// A second process for the locker tests: "open PATH" or "create PATH" takes the file's
// FileStream and prints "held" or the exception type; "none" only prints "ready". Then it waits
// until its input closes, holding what it took.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/dotnet/DotNetIO.h"
#include "platform/win32/Win32Api.h"
#include "tests/platform/dotnet/DotNetTestUtil.h"

int main(int argc, char** argv) {
  using namespace System::IO;
  if (argc < 2) return 2;
  std::unique_ptr<FileStream> stream;
  std::string line = "ready";
  if (argc >= 3 && (std::strcmp(argv[1], "open") == 0 || std::strcmp(argv[1], "create") == 0)) {
    FileMode mode = std::strcmp(argv[1], "open") == 0 ? FileMode::Open : FileMode::CreateNew;
    line = dotnettest::ThrownType([&] {
      stream = std::make_unique<FileStream>(Utf8ToUtf16(argv[2]), mode, FileAccess::ReadWrite, FileShare::None);
    });
    if (line == "none") line = "held";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
