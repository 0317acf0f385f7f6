// The undo/redo manager's static side: unique ids for every file and folder the wrapper makes, and
// finding, creating and enumerating editor temp folders.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "managed/QelTempFolderDescriptor.h"
#include "platform/dotnet/DotNetExceptions.h"

namespace QelPlayerCore {

class QEL_EXPORT TUndoRedoException : public System::Exception {
 public:
  TUndoRedoException();
  explicit TUndoRedoException(std::u16string message);
  ~TUndoRedoException() override;
};

class QEL_EXPORT TQelUndoRedoManager {
 public:
  // Low 32 bits: the tick count; high 32 bits: a random number below 2^31 - 1. Any thread.
  static uint64_t GenerateUniqueId();

  // descriptor = a new descriptor for the movie that made and locked a new folder, else empty.
  static bool GenerateCreateAndLockTempFolder(std::u16string_view movieFileName,
                                              std::shared_ptr<TQelTempFolderDescriptor>& descriptor);
  // Looks through the movie's folders in name order; the first holding the movie's final-state
  // file is locked and given out (true), or ends the search with false when it cannot be. A name
  // of another movie that shares the prefix (a.mp4 beside ab.mp4) holds that movie's final state
  // and is passed over.
  static bool FindEditorFolderForFile(std::u16string_view movieFileName,
                                      std::shared_ptr<TQelTempFolderDescriptor>& descriptor);
  // What a copy of source into destination has to create: files as (source file, destination
  // path) pairs, without undo-step and final-state files; with recurse also the subfolders, a
  // parent before its children. A missing source: TUndoRedoException.
  static bool EnumerateFiles(std::u16string_view sourceFolder, std::u16string_view destinationFolder, bool recurse,
                             std::vector<std::pair<std::u16string, std::u16string>>& files,
                             std::vector<std::u16string>& folders);

  // Tests only: makes GenerateUniqueId answer generator() (nullptr restores the real ids), so
  // that two processes can be made to draw the same ids.
  static void SetUniqueIdGeneratorForTesting(uint64_t (*generator)());
};

}  // namespace QelPlayerCore
