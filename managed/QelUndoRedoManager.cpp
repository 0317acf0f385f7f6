/*
 * Keeps an editor's undo and redo history as state files in its temp folder, and creates or finds
 * such folders. Recording a step first has the editor save its state under a fresh name, and the
 * lists change only if that worked. ui32UndoPointer counts the undo steps that can still be
 * undone: UndoStep lowers it, and RedoStep raises it. UndoStep adds no redo step, so a caller that
 * wants to come back must record one with TRedoOperation before undoing. The final state is a
 * separate file named after the movie, by which FindEditorFolderForFile recognises a folder to
 * reopen.
 */
#include "managed/QelUndoRedoManager.h"

#include <atomic>
#include <mutex>

#include "managed/QelCoreText.h"
#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetIO.h"
#include "platform/dotnet/DotNetSystem.h"

namespace QelPlayerCore {

using namespace System;
using namespace System::IO;
using VeyLogLibraryCore::VeyLog;

namespace {

// Appended to the movie's name without extension: "clip" gives "clip*.QelEditorTemp".
constexpr std::u16string_view kFolderPattern = u"*.QelEditorTemp";

// Null means the built-in generator. Atomic, because ids may be drawn on one thread while another
// sets it.
std::atomic<uint64_t (*)()> gIdGeneratorForTesting{nullptr};

// Compares the end of name without regard to ASCII case. Only name is folded, so suffix must be
// given in lower case: ".undo.editorbase" matches "1A.Undo.EditorBase", but a suffix with a
// capital A to Z would match nothing.
bool EndsWithLowerAscii(std::u16string_view name, std::u16string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name = name.substr(name.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Lists what to copy without touching the disk: pairs of source and destination for files,
// destination paths for folders. Results are appended, so what the vectors already hold stays.
void EnumerateInto(std::u16string_view source, std::u16string_view destination, bool recurse,
                   std::vector<std::pair<std::u16string, std::u16string>>& files,
                   std::vector<std::u16string>& folders) {
  for (std::u16string& file : Directory::GetFiles(source)) {
    // Taken before the path is moved into the list below.
    std::u16string name = Path::GetFileName(file);
    // State files of steps and final states are left out of the list, at every depth.
    if (EndsWithLowerAscii(name, u".undo.editorbase") || EndsWithLowerAscii(name, u".finalstate")) continue;
    files.emplace_back(std::move(file), Path::Combine(destination, name));
  }
  if (!recurse) return;
  for (const std::u16string& sub : Directory::GetDirectories(source)) {
    std::u16string d = Path::Combine(destination, Path::GetFileName(sub));
    // A folder is listed before its own subfolders, so creating them in list order finds each
    // parent in place. Empty folders are listed too.
    folders.push_back(d);
    EnumerateInto(sub, d, recurse, files, folders);
  }
}

// The folder is a plain prefix of every file name: one without a trailing separator would put the
// files beside it. "" stays "" (names relative to the working folder, not the root).
std::u16string AsPrefix(std::u16string folder) {
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder;
}

// An id that names an existing file would overwrite another step's state: a few fresh draws.
constexpr int kStepNameDraws = 8;

}  // namespace

// ---- the caller's view record

TQelEditorParams::TQelEditorParams(uint32_t currentFrame, uint32_t startSelectedFrame, uint32_t endSelectedFrame,
                                   uint32_t framesScrollBarValue)
    : ui32CurrentFrame(currentFrame),
      ui32StartSelectedFrame(startSelectedFrame),
      ui32EndSelectedFrame(endSelectedFrame),
      ui32FramesScrollBarValue(framesScrollBarValue) {}

// The record takes a clone of the custom object rather than sharing the caller's; null stays null.
TQelEditorParams::TQelEditorParams(const std::shared_ptr<ICloneable>& custom)
    : CustomParams(custom ? custom->Clone() : nullptr) {}

TQelEditorParams::TQelEditorParams(uint32_t currentFrame, uint32_t startSelectedFrame, uint32_t endSelectedFrame,
                                   uint32_t framesScrollBarValue, const std::shared_ptr<ICloneable>& custom)
    : ui32CurrentFrame(currentFrame),
      ui32StartSelectedFrame(startSelectedFrame),
      ui32EndSelectedFrame(endSelectedFrame),
      ui32FramesScrollBarValue(framesScrollBarValue),
      CustomParams(custom ? custom->Clone() : nullptr) {}

std::shared_ptr<TQelEditorParams> TQelEditorParams::Clone() const {
  // The four-value constructor: the custom object is cloned once, below.
  auto copy = std::make_shared<TQelEditorParams>(ui32CurrentFrame, ui32StartSelectedFrame, ui32EndSelectedFrame,
                                                 ui32FramesScrollBarValue);
  if (CustomParams) copy->CustomParams = CustomParams->Clone();
  return copy;
}

// ---- one step

TQelUndoStep::TQelUndoStep(TQelUndoRedoManager& manager, std::u16string caption,
                           std::shared_ptr<TQelEditorParams> params)
    : strUndoCaption(std::move(caption)), UndoRedoManager(manager), ui64UndoID(0), EditorParams(std::move(params)) {
  VeyLog::Info(u"Enter {0}", strUndoCaption);
  // Looks for a file name that is still free. If every draw hits an existing file, the name stays
  // empty, and SaveState and RestoreState then return false without calling the editor.
  for (int draw = 0; draw < kStepNameDraws; ++draw) {
    ui64UndoID = TQelUndoRedoManager::GenerateUniqueId();
    // The manager's folder is empty or ends in "/", so the name can simply be appended.
    std::u16string name = UndoRedoManager.GetTempFolder() + UpperHex(ui64UndoID) + u".Undo.EditorBase";
    if (!File::Exists(name)) {
      strTempFileForEditorBase = std::move(name);
      break;
    }
    VeyLog::Warning(u"{0} already exists, drawing another id", name);
  }
  VeyLog::Info(u"Exit {0}", strTempFileForEditorBase);
}

bool TQelUndoStep::SaveState() {
  VeyLog::Info(u"Enter {0}", strTempFileForEditorBase);
  bool result = false;
  if (strTempFileForEditorBase.empty())
    VeyLog::Error(u"no free name for the step's state file");
  else
    result = UndoRedoManager.GetEditor()->SaveStateToFile(strTempFileForEditorBase);
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

bool TQelUndoStep::RestoreState(std::shared_ptr<TQelEditorParams>& params) {
  VeyLog::Info(u"Enter {0}", strTempFileForEditorBase);
  // A step recorded without a view record restores at the first frame and hands back none.
  const uint32_t frame = EditorParams ? EditorParams->ui32CurrentFrame : 0;
  const bool result = !strTempFileForEditorBase.empty() &&
                      UndoRedoManager.GetEditor()->RestoreStateFromFile(strTempFileForEditorBase, frame);
  // The caller's record is replaced only after a successful restore; a failure leaves it as it
  // was.
  if (result) params = GetEditorParams();
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

// Hands out a clone, so a caller that changes the result does not alter the recorded step.
std::shared_ptr<TQelEditorParams> TQelUndoStep::GetEditorParams() const {
  return EditorParams ? EditorParams->Clone() : nullptr;
}

// The file stays: a later state (a redo step, the final state) may name the same storage blobs,
// and the whole folder goes when editing ends.
void TQelUndoStep::Close() {
  VeyLog::Info(u"Enter {0}", strTempFileForEditorBase);
  VeyLog::Info(u"Exit");
}

// ---- the manager

TQelUndoRedoManager::TQelUndoRedoManager(std::shared_ptr<TQelEditorCore> editor, std::u16string tempFolder)
    : QelEditorCore(std::move(editor)), strTempFolder(AsPrefix(std::move(tempFolder))) {
  VeyLog::Info(u"Enter {0}", strTempFolder);
  // The other methods use the editor without a null check, so a manager without one must not come
  // into being.
  if (!QelEditorCore) {
    VeyLog::Error(u"Exit, the editor is null");
    throw ArgumentException(u"The undo manager needs an editor.");
  }
  VeyLog::Info(u"Exit");
}

TQelUndoRedoManager::~TQelUndoRedoManager() {
  VeyLog::Info(u"Enter");
  VeyLog::Info(u"Exit");
}

bool TQelUndoRedoManager::CreateUndoRedoStep(const std::u16string& caption, std::shared_ptr<TQelEditorParams> params,
                                             TUndoRedoOperations operation) {
  VeyLog::Info(u"Enter {0}, {1}", caption, uint32_t(operation));
  // Checked before a step is made, so an unknown value writes no state file.
  if (operation != TUndoOperation && operation != TRedoOperation) {
    VeyLog::Error(u"unknown undo operation {0}, nothing recorded", uint32_t(operation));
    VeyLog::Info(u"Exit {0}", false);
    return false;
  }
  // The step keeps the caller's record itself; cloning happens when the record is read.
  auto step = std::make_unique<TQelUndoStep>(*this, caption, std::move(params));
  // Saving comes before any change to the lists, so a failed save leaves the whole history as it
  // was.
  if (!step->SaveState()) {
    VeyLog::Error(u"unable to create an undo point.");
    step->Close();
    VeyLog::Info(u"Exit {0}", false);
    return false;
  }
  if (operation == TRedoOperation) {
    // A redo step leaves the undo list and the pointer alone.
    RedoSteps.push_back(std::move(step));
  } else {
    // Steps above the pointer have been undone, and a new edit replaces them. With five steps and
    // two undone the pointer is 3: the last two go, the new step gets index 3 and the pointer
    // becomes 4.
    while (UndoSteps.size() > ui32UndoPointer) {
      UndoSteps.back()->Close();
      UndoSteps.pop_back();
    }
    UndoSteps.push_back(std::move(step));
    for (auto& redo : RedoSteps) redo->Close();
    // The redo steps lead to states that the new edit has replaced.
    RedoSteps.clear();
    ++ui32UndoPointer;
  }
  VeyLog::Info(u"Exit {0}", true);
  return true;
}

bool TQelUndoRedoManager::UndoStep(std::shared_ptr<TQelEditorParams>& params) {
  VeyLog::Info(u"Enter {0}", ui32UndoPointer);
  bool result = false;
  // The pointer is one past the step to undo: at 3, the step at index 2 is restored and the
  // pointer becomes 2. The step stays in the list, so a redo can make it count again. The first
  // test keeps 0 from wrapping round in the subtraction, the second keeps the index inside the
  // list.
  if (ui32UndoPointer > 0 && ui32UndoPointer - 1 < UndoSteps.size()) {
    result = UndoSteps[ui32UndoPointer - 1]->RestoreState(params);
    if (result) --ui32UndoPointer;
  }
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

bool TQelUndoRedoManager::RedoStep(std::shared_ptr<TQelEditorParams>& params) {
  VeyLog::Info(u"Enter {0}", uint32_t(RedoSteps.size()));
  bool result = false;
  if (!RedoSteps.empty()) {
    // The redo list is a stack, so the step recorded last is redone first. It is dropped only once
    // its restore has worked, so a failed redo can be tried again.
    result = RedoSteps.back()->RestoreState(params);
    if (result) {
      RedoSteps.back()->Close();
      RedoSteps.pop_back();
      // Makes the undo step that was passed over available again.
      ++ui32UndoPointer;
    }
  }
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

// Counts the steps that can still be undone, which after an undo is fewer than the list holds.
int TQelUndoRedoManager::GetUndoSteps() const { return int(ui32UndoPointer); }
int TQelUndoRedoManager::GetRedoSteps() const { return int(RedoSteps.size()); }

std::optional<std::u16string> TQelUndoRedoManager::GetUndoStepCaption(uint32_t index) const {
  // Index 0 is the oldest step. The limit is the list and not the pointer, so undone steps can be
  // asked for as well.
  if (index >= UndoSteps.size()) return std::nullopt;
  return UndoSteps[index]->GetCaption();
}

std::optional<std::u16string> TQelUndoRedoManager::GetRedoStepCaption(uint32_t index) const {
  // Index 0 was recorded first; the last index is the step that RedoStep takes next.
  if (index >= RedoSteps.size()) return std::nullopt;
  return RedoSteps[index]->GetCaption();
}

// GetEditorParams already clones the record, and with it the custom object.
std::shared_ptr<ICloneable> TQelUndoRedoManager::GetUndoStepCustomParams(uint32_t index) const {
  if (index >= UndoSteps.size()) return nullptr;
  std::shared_ptr<TQelEditorParams> params = UndoSteps[index]->GetEditorParams();
  // Null stands for three cases: an index past the end, a step without a record, and a record
  // without a custom object.
  return params ? params->CustomParams : nullptr;
}

std::shared_ptr<ICloneable> TQelUndoRedoManager::GetRedoStepCustomParams(uint32_t index) const {
  if (index >= RedoSteps.size()) return nullptr;
  std::shared_ptr<TQelEditorParams> params = RedoSteps[index]->GetEditorParams();
  return params ? params->CustomParams : nullptr;
}

void TQelUndoRedoManager::RemoveRedoSteps(int count) {
  VeyLog::Info(u"Enter {0}", count);
  // Removes from the end, so the steps that would be redone next go first. A count of zero or less
  // removes nothing, and one that is too large stops at the empty list.
  for (int i = 0; i < count && !RedoSteps.empty(); ++i) {
    RedoSteps.back()->Close();
    RedoSteps.pop_back();
  }
  VeyLog::Info(u"Exit");
}

void TQelUndoRedoManager::RemoveRedoLastStep() { RemoveRedoSteps(1); }
void TQelUndoRedoManager::RemoveAllRedoSteps() { RemoveRedoSteps(int(RedoSteps.size())); }

void TQelUndoRedoManager::Close() {
  VeyLog::Info(u"Enter");
  for (auto& step : UndoSteps) step->Close();
  for (auto& step : RedoSteps) step->Close();
  UndoSteps.clear();
  RedoSteps.clear();
  VeyLog::Info(u"Exit");
}

bool TQelUndoRedoManager::SaveFinalState(std::u16string folder) {
  VeyLog::Info(u"Enter {0}", folder);
  folder = AsPrefix(std::move(folder));
  // The extension stays in the name, as in "clip.avi.finalstate". FindEditorFolderForFile and
  // LoadFinalState build the same name, so all three must change together.
  const std::u16string name = Path::GetFileName(QelEditorCore->GetFileName()) + u".finalstate";
  // A folder that does not exist is not created; the state goes to the manager's temp folder
  // instead.
  const bool result = QelEditorCore->SaveStateToFile((Directory::Exists(folder) ? folder : strTempFolder) + name);
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

bool TQelUndoRedoManager::LoadFinalState() {
  VeyLog::Info(u"Enter");
  const std::u16string name = Path::GetFileName(QelEditorCore->GetFileName()) + u".finalstate";
  // Looks in the manager's own temp folder only and restores at frame 0, since no view record is
  // kept with the final state.
  const bool result = QelEditorCore->RestoreStateFromFile(strTempFolder + name, 0);
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

TUndoRedoException::TUndoRedoException()
    : Exception(u"Exception of type 'QelPlayerCore.TUndoRedoException' was thrown.") {}
TUndoRedoException::TUndoRedoException(std::u16string message) : Exception(std::move(message)) {}
TUndoRedoException::~TUndoRedoException() = default;

uint64_t TQelUndoRedoManager::GenerateUniqueId() {
  if (uint64_t(*generator)() = gIdGeneratorForTesting.load()) return generator();
  static std::mutex lock;
  static Random random;
  // The cast to 32 bits keeps a negative tick count from spreading ones into the upper half.
  const uint64_t tick = uint32_t(Environment::TickCount());
  uint64_t r;
  {
    // Random is not made for use by several threads at once, and all managers share this one.
    std::lock_guard<std::mutex> guard(lock);
    r = uint64_t(random.Next(2147483647));
  }
  // The tick fills the low 32 bits and the random number, which is below 2^31, the bits above, so
  // the top bit stays 0. Tick 5 and random 2 give 0x200000005.
  return tick | (r << 32);
}

void TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(uint64_t (*generator)()) {
  gIdGeneratorForTesting = generator;
}

bool TQelUndoRedoManager::GenerateCreateAndLockTempFolder(std::u16string_view movieFileName,
                                                          std::shared_ptr<TQelTempFolderDescriptor>& descriptor) {
  // Emptied first, so the caller holds no old descriptor if Create throws.
  descriptor.reset();
  auto created = std::make_shared<TQelTempFolderDescriptor>(std::u16string(movieFileName));
  bool result = created->Create();
  if (result) descriptor = std::move(created);
  return result;
}

bool TQelUndoRedoManager::FindEditorFolderForFile(std::u16string_view movieFileName,
                                                  std::shared_ptr<TQelTempFolderDescriptor>& descriptor) {
  VeyLog::Info(u"Enter {0}", movieFileName);
  descriptor.reset();
  try {
    if (Path::GetFileName(movieFileName).empty()) throw ArgumentException(u"The movie path names no file.");
    std::u16string movieFolder = Path::GetDirectoryName(movieFileName);
    // A bare name such as "clip.avi" is looked for in the working folder.
    if (movieFolder.empty()) movieFolder = movieFileName.starts_with(u'/') ? u"/" : u".";
    std::u16string pattern = Path::GetFileNameWithoutExtension(movieFileName) + kFolderPattern.data();
    std::u16string finalState = Path::GetFileName(movieFileName) + u".finalstate";
    for (const std::u16string& folder : Directory::GetDirectories(movieFolder, pattern)) {
      // The pattern also matches folders of "clip2.avi" or "clip.wmv" when looking for "clip.avi";
      // the final state, named with the full file name, tells them apart.
      if (!File::Exists(Path::Combine(folder, finalState))) continue;
      auto found = std::make_shared<TQelTempFolderDescriptor>(std::u16string(movieFileName));
      bool opened = found->Open(folder + u"/");
      // The first folder with the right final state decides. If its locker cannot be taken, the
      // search ends with false and the descriptor stays empty.
      if (opened) descriptor = std::move(found);
      VeyLog::Info(u"Exit {0}", opened);
      return opened;
    }
  } catch (const Exception& e) {
    VeyLog::Error(u"unable to look for the temp folder of '{0}': {1}", movieFileName, e.Message());
    return false;
  }
  VeyLog::Info(u"Exit {0}", false);
  return false;
}

bool TQelUndoRedoManager::EnumerateFiles(std::u16string_view sourceFolder, std::u16string_view destinationFolder,
                                         bool recurse, std::vector<std::pair<std::u16string, std::u16string>>& files,
                                         std::vector<std::u16string>& folders) {
  // A missing source is reported by exception, so the return value is true whenever there is one.
  if (!Directory::Exists(sourceFolder))
    throw TUndoRedoException(u"The directory does not exist or could not be found: " + std::u16string(sourceFolder));
  EnumerateInto(sourceFolder, destinationFolder, recurse, files, folders);
  return true;
}

}  // namespace QelPlayerCore
