#include "managed/QelTempFolderDescriptor.h"

#include "managed/QelCoreText.h"
#include "managed/QelUndoRedoManager.h"
#include "outside/veylog/VeyLog.h"

namespace QelPlayerCore {

using namespace System;
using namespace System::IO;
using VeyLogLibraryCore::VeyLog;

namespace {

constexpr std::u16string_view kFolderSuffix = u".QelEditorTemp";
constexpr std::u16string_view kLockerName = u".locker";
// Ids are 63 random bits wide; this many taken names in a row means something else answers
// every mkdir with EEXIST, and looping on would never end.
constexpr int kMaxCreateAttempts = 64;

std::u16string WithSlash(std::u16string_view folder) {
  std::u16string out(folder);
  if (out.empty() || out.back() != u'/') out.push_back(u'/');
  return out;
}

}  // namespace

TQelTempFolderDescriptor::TQelTempFolderDescriptor(std::u16string movieFileName)
    : strMovieFileName(std::move(movieFileName)) {}

TQelTempFolderDescriptor::~TQelTempFolderDescriptor() { Close(); }

bool TQelTempFolderDescriptor::TakeLocker(FileMode mode) {
  sHeldFolder.clear();
  pTempFolderLocker = std::make_unique<FileStream>(strLockerFileName, mode, FileAccess::ReadWrite, FileShare::None);
  sHeldFolder = strTempFolder;
  return true;
}

bool TQelTempFolderDescriptor::Create() {
  VeyLog::Info(u"Enter {0}", strMovieFileName);
  Close();
  try {
    // A path naming no file (empty, or ending in "/") would put a hidden folder inside a folder.
    if (Path::GetFileName(strMovieFileName).empty())
      throw ArgumentException(u"The movie path names no file: '" + strMovieFileName + u"'.");
    for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
      std::u16string folder = WithSlash(Path::ChangeExtension(
          strMovieFileName, UpperHex(TQelUndoRedoManager::GenerateUniqueId()) + kFolderSuffix.data()));
      std::u16string bare = folder.substr(0, folder.size() - 1);
      // The mkdir itself decides: of two processes that drew the same id only one makes the folder.
      if (File::Exists(bare) || !Directory::CreateDirectory(bare)) continue;
      strTempFolder = folder;
      strLockerFileName = folder + kLockerName.data();
      try {
        TakeLocker(FileMode::CreateNew);
      } catch (const Exception&) {
        // Only what this call made goes: the folder is removed while still empty, never recursively.
        try {
          Directory::Delete(bare, false);
        } catch (const Exception& removeError) {
          VeyLog::Warning(u"{0} not removed: {1}", bare, removeError.Message());
        }
        strTempFolder.clear();
        strLockerFileName.clear();
        throw;
      }
      VeyLog::Info(u"Exit {0}", strTempFolder);
      return true;
    }
    throw IOException(u"No free editor temp folder name for '" + strMovieFileName + u"'.");
  } catch (const Exception& e) {
    VeyLog::Error(u"unable to create a temp folder or locker file '{0}'", e.Message());
    throw;
  }
}

bool TQelTempFolderDescriptor::Open(std::u16string_view folder) {
  VeyLog::Info(u"Enter {0}", folder);
  Close();
  if (folder.empty()) {
    // Not the root folder's locker: no folder was given.
    VeyLog::Error(u"unable to create a temp folder or locker file '{0}'", u"no folder given");
    strTempFolder.clear();
    strLockerFileName.clear();
    return false;
  }
  strTempFolder = WithSlash(folder);
  strLockerFileName = strTempFolder + kLockerName.data();
  try {
    TakeLocker(FileMode::Open);
  } catch (const Exception& e) {
    VeyLog::Error(u"unable to create a temp folder or locker file '{0}'", e.Message());
    return false;
  }
  bOpened = true;
  VeyLog::Info(u"Exit {0}", true);
  return true;
}

void TQelTempFolderDescriptor::Close() { pTempFolderLocker.reset(); }

bool TQelTempFolderDescriptor::RemoveTempFolder() {
  VeyLog::Info(u"Enter {0}", strTempFolder);
  std::u16string bare = strTempFolder;
  while (!bare.empty() && bare.back() == u'/') bare.pop_back();
  const std::u16string name = bare.substr(bare.rfind(u'/') + 1);
  if (sHeldFolder.empty() || sHeldFolder != strTempFolder || !name.ends_with(kFolderSuffix) || name == kFolderSuffix) {
    VeyLog::Warning(u"'{0}' is not a temp folder of this editor, not removed", strTempFolder);
    return false;
  }
  try {
    // A closed descriptor takes its locker again, so a folder another editor has taken since
    // stays; the lock is held until the folder is gone.
    if (!pTempFolderLocker) {
      strLockerFileName = strTempFolder + kLockerName.data();
      TakeLocker(FileMode::Open);
    }
    Directory::Delete(bare, true);
  } catch (const Exception& e) {
    VeyLog::Error(u"unable to remove the temp folder '{0}': {1}", strTempFolder, e.Message());
    return false;
  }
  Close();
  sHeldFolder.clear();
  VeyLog::Info(u"Exit {0}", true);
  return true;
}

}  // namespace QelPlayerCore
