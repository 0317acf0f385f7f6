// A second editor process for the temp-folder tests. Commands:
//   create MOVIE [ID...]  makes and locks a folder (with the given ids, when any, in turn), writes
//                         the movie's final-state file into it and prints the folder
//   race MOVIE ID...      the same, but the first id is drawn only when a byte arrives on the
//                         input, so that several processes can be let go at once
//   open FOLDER           prints "held" or "refused"
//   find MOVIE            prints the folder found and locked, or "none"
// Errors print the exception's type. Then it waits until its input closes, holding what it took.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "managed/QelUndoRedoManager.h"
#include "platform/win32/Win32Api.h"

namespace {

std::vector<uint64_t> gIds;
size_t gNextId = 0;
bool gWaitForStart = false;
uint64_t ForcedId() {
  if (gWaitForStart) {
    char c;
    if (read(0, &c, 1) != 1) std::exit(2);
    gWaitForStart = false;
  }
  return gIds[gNextId < gIds.size() ? gNextId++ : gIds.size() - 1];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace QelPlayerCore;
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::u16string arg = Utf8ToUtf16(argv[2]);
  std::shared_ptr<TQelTempFolderDescriptor> descriptor;
  std::string line;
  try {
    if (command == "create" || command == "race") {
      gWaitForStart = command == "race";
      for (int i = 3; i < argc; ++i) gIds.push_back(std::strtoull(argv[i], nullptr, 16));
      if (!gIds.empty()) TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(ForcedId);
      if (TQelUndoRedoManager::GenerateCreateAndLockTempFolder(arg, descriptor)) {
        std::u16string name = arg.substr(arg.rfind(u'/') + 1);
        std::ofstream(Utf16ToUtf8(descriptor->strTempFolder + name + u".finalstate")) << "state";
        line = Utf16ToUtf8(descriptor->strTempFolder);
      } else {
        line = "failed";
      }
    } else if (command == "open") {
      descriptor = std::make_shared<TQelTempFolderDescriptor>(u"");
      line = descriptor->Open(arg) ? "held" : "refused";
    } else if (command == "find") {
      line = TQelUndoRedoManager::FindEditorFolderForFile(arg, descriptor) ? Utf16ToUtf8(descriptor->strTempFolder)
                                                                           : "none";
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    line = std::string("exception ") + e.what();
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
