#include "managed/QelUndoRedoManager.h"

#include <atomic>
#include <mutex>

#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetIO.h"
#include "platform/dotnet/DotNetSystem.h"

namespace QelPlayerCore {

using namespace System;
using namespace System::IO;
using VeyLogLibraryCore::VeyLog;

namespace {

constexpr std::u16string_view kFolderPattern = u"*.QelEditorTemp";

std::atomic<uint64_t (*)()> gIdGeneratorForTesting{nullptr};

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

void EnumerateInto(std::u16string_view source, std::u16string_view destination, bool recurse,
                   std::vector<std::pair<std::u16string, std::u16string>>& files,
                   std::vector<std::u16string>& folders) {
  for (std::u16string& file : Directory::GetFiles(source)) {
    std::u16string name = Path::GetFileName(file);
    if (EndsWithLowerAscii(name, u".undo.editorbase") || EndsWithLowerAscii(name, u".finalstate")) continue;
    files.emplace_back(std::move(file), Path::Combine(destination, name));
  }
  if (!recurse) return;
  for (const std::u16string& sub : Directory::GetDirectories(source)) {
    std::u16string d = Path::Combine(destination, Path::GetFileName(sub));
    folders.push_back(d);
    EnumerateInto(sub, d, recurse, files, folders);
  }
}

}  // namespace

TUndoRedoException::TUndoRedoException()
    : Exception(u"Exception of type 'QelPlayerCore.TUndoRedoException' was thrown.") {}
TUndoRedoException::TUndoRedoException(std::u16string message) : Exception(std::move(message)) {}
TUndoRedoException::~TUndoRedoException() = default;

uint64_t TQelUndoRedoManager::GenerateUniqueId() {
  if (uint64_t(*generator)() = gIdGeneratorForTesting.load()) return generator();
  static std::mutex lock;
  static Random random;
  const uint64_t tick = uint32_t(Environment::TickCount());
  uint64_t r;
  {
    std::lock_guard<std::mutex> guard(lock);
    r = uint64_t(random.Next(2147483647));
  }
  return tick | (r << 32);
}

void TQelUndoRedoManager::SetUniqueIdGeneratorForTesting(uint64_t (*generator)()) {
  gIdGeneratorForTesting = generator;
}

bool TQelUndoRedoManager::GenerateCreateAndLockTempFolder(std::u16string_view movieFileName,
                                                          std::shared_ptr<TQelTempFolderDescriptor>& descriptor) {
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
    if (movieFolder.empty()) movieFolder = movieFileName.starts_with(u'/') ? u"/" : u".";
    std::u16string pattern = Path::GetFileNameWithoutExtension(movieFileName) + kFolderPattern.data();
    std::u16string finalState = Path::GetFileName(movieFileName) + u".finalstate";
    for (const std::u16string& folder : Directory::GetDirectories(movieFolder, pattern)) {
      if (!File::Exists(Path::Combine(folder, finalState))) continue;
      auto found = std::make_shared<TQelTempFolderDescriptor>(std::u16string(movieFileName));
      bool opened = found->Open(folder + u"/");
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
  if (!Directory::Exists(sourceFolder))
    throw TUndoRedoException(u"The directory does not exist or could not be found: " + std::u16string(sourceFolder));
  EnumerateInto(sourceFolder, destinationFolder, recurse, files, folders);
  return true;
}

}  // namespace QelPlayerCore
