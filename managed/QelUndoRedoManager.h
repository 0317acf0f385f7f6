// The undo/redo manager's static side: unique ids for every file and folder the wrapper makes, and
// finding, creating and enumerating editor temp folders.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "managed/QelEditorCore.h"
#include "managed/QelTempFolderDescriptor.h"
#include "platform/dotnet/DotNetExceptions.h"
#include "platform/dotnet/DotNetSystem.h"

namespace QelPlayerCore {

// The caller's view when a step is recorded; ui32CurrentFrame is the frame restoring it makes
// current, the rest is carried for the caller. A custom object is kept as a clone.
class QEL_EXPORT TQelEditorParams {
 public:
  TQelEditorParams() = default;
  TQelEditorParams(uint32_t currentFrame, uint32_t startSelectedFrame, uint32_t endSelectedFrame,
                   uint32_t framesScrollBarValue);
  explicit TQelEditorParams(const std::shared_ptr<System::ICloneable>& custom);
  TQelEditorParams(uint32_t currentFrame, uint32_t startSelectedFrame, uint32_t endSelectedFrame,
                   uint32_t framesScrollBarValue, const std::shared_ptr<System::ICloneable>& custom);
  std::shared_ptr<TQelEditorParams> Clone() const;

  uint32_t ui32CurrentFrame = 0;
  uint32_t ui32StartSelectedFrame = 0;
  uint32_t ui32EndSelectedFrame = 0;
  uint32_t ui32FramesScrollBarValue = 0;
  std::shared_ptr<System::ICloneable> CustomParams;
};

enum TUndoRedoOperations : uint32_t { TUndoOperation = 0, TRedoOperation = 1 };

class TQelUndoRedoManager;

// One snapshot: the engine's state file "<id in hex>.Undo.EditorBase" in the temp folder. The
// file stays while the folder lives.
class QEL_EXPORT TQelUndoStep {
 public:
  TQelUndoStep(TQelUndoRedoManager& manager, std::u16string caption, std::shared_ptr<TQelEditorParams> params);
  bool SaveState();
  bool RestoreState(std::shared_ptr<TQelEditorParams>& params);
  std::shared_ptr<TQelEditorParams> GetEditorParams() const;
  const std::u16string& GetCaption() const { return strUndoCaption; }
  void Close();

 private:
  std::u16string strUndoCaption;
  TQelUndoRedoManager& UndoRedoManager;
  std::u16string strTempFileForEditorBase;
  uint64_t ui64UndoID;
  std::shared_ptr<TQelEditorParams> EditorParams;
};

class QEL_EXPORT TUndoRedoException : public System::Exception {
 public:
  TUndoRedoException();
  explicit TUndoRedoException(std::u16string message);
  ~TUndoRedoException() override;
};

class QEL_EXPORT TQelUndoRedoManager {
 public:
  // A temp folder without a trailing "/" gets one: the folder is used as a plain prefix.
  TQelUndoRedoManager(std::shared_ptr<TQelEditorCore> editor, std::u16string tempFolder);
  ~TQelUndoRedoManager();
  TQelUndoRedoManager(const TQelUndoRedoManager&) = delete;
  TQelUndoRedoManager& operator=(const TQelUndoRedoManager&) = delete;
  void Dispose() {}

  // Writes the editor's state as a new step. An unknown operation writes nothing and gives false.
  bool CreateUndoRedoStep(const std::u16string& caption, std::shared_ptr<TQelEditorParams> params,
                          TUndoRedoOperations operation);
  bool UndoStep(std::shared_ptr<TQelEditorParams>& params);
  bool RedoStep(std::shared_ptr<TQelEditorParams>& params);
  int GetUndoSteps() const;
  int GetRedoSteps() const;
  // Empty (.NET null) for an index past the list; undone steps still answer.
  std::optional<std::u16string> GetUndoStepCaption(uint32_t index) const;
  std::optional<std::u16string> GetRedoStepCaption(uint32_t index) const;
  std::shared_ptr<System::ICloneable> GetUndoStepCustomParams(uint32_t index) const;
  std::shared_ptr<System::ICloneable> GetRedoStepCustomParams(uint32_t index) const;
  void RemoveRedoSteps(int count);
  void RemoveRedoLastStep();
  void RemoveAllRedoSteps();
  // Drops every step; GetUndoSteps keeps its count, but nothing can be undone any more.
  void Close();

  bool SaveFinalState(std::u16string folder);
  bool LoadFinalState();
  const std::u16string& GetTempFolder() const { return strTempFolder; }
  const std::shared_ptr<TQelEditorCore>& GetEditor() const { return QelEditorCore; }
  static bool WasEditedBefore(std::u16string_view folder) { (void)folder; return false; }

  // Copies the temp folder (storage files hard-linked where possible) into destination, then
  // writes a fresh final state there.
  bool CopyCurrentEditorFilesAndState(std::u16string destinationFolder, TProgressEvent progress);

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

 private:
  uint32_t ui32UndoPointer = 0;
  std::vector<std::unique_ptr<TQelUndoStep>> UndoSteps;
  std::vector<std::unique_ptr<TQelUndoStep>> RedoSteps;
  std::shared_ptr<TQelEditorCore> QelEditorCore;
  std::u16string strTempFolder;
};

}  // namespace QelPlayerCore
