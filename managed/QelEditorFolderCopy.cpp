// Copying an editor temp folder elsewhere with a fresh final state, and the hard-link-or-copy of one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetIO.h"
#include "platform/win32/Win32Api.h"

namespace QelPlayerCore {

using namespace System;
using namespace System::IO;
using VeyLogLibraryCore::VeyLog;

namespace {

constexpr char16_t kInvalidDestination[] = u"Invalid destination path.";

bool EqualsLowerAscii(std::u16string_view name, std::u16string_view lower) {
  return name.size() == lower.size() && std::equal(name.begin(), name.end(), lower.begin(), [](char16_t c, char16_t l) {
           return (c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c) == l;
         });
}

// The file or folder a path names (links followed); false when it names none.
bool Identity(std::u16string_view path, struct stat& st) {
  std::string os;
  return !path.empty() && Utf16ToUtf8Strict(path, os) && ::stat(os.c_str(), &st) == 0;
}

bool SameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether folder is top or lies anywhere below it, however either is spelt (links, "..", a second
// mount of the same tree): the folders above folder are walked by "..", up to the root.
bool IsAtOrBelow(std::u16string_view folder, const struct stat& top) {
  std::string os;
  if (!Utf16ToUtf8Strict(folder, os)) return false;
  int fd = ::open(os.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool below = false;
  while (fd >= 0) {
    struct stat here {}, parent {};
    if (::fstat(fd, &here) != 0) break;
    if (SameNode(here, top)) {
      below = true;
      break;
    }
    const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    if (fd < 0 || ::fstat(fd, &parent) != 0 || SameNode(parent, here)) break;  // the root is its own parent
  }
  if (fd >= 0) ::close(fd);
  return below;
}

// The caller's progress handler. One that throws is logged and taken as a cancel: the copy stops.
class TCopyProgress {
 public:
  TCopyProgress(const TProgressEvent& handler, uint64_t total) : Total(total), Handler(handler) {}
  const uint64_t Total;
  bool Threw = false;

  // The handler's answer (true without a handler).
  bool Report(uint64_t done) {
    if (!Handler) return true;
    try {
      return Handler(done, Total);
    } catch (const std::exception& x) {
      VeyLog::Error(u"Exception occured.", x.what());
    } catch (...) {
      VeyLog::Error(u"Exception occured.");
    }
    Threw = true;
    return false;
  }

 private:
  const TProgressEvent& Handler;
};

}  // namespace

bool TQelEditorCore::CreateHardLinkOrCopyFile(const char16_t* source, const char16_t* destination, bool* wasCopied) {
  if (source == nullptr || destination == nullptr) {
    VeyLog::Error(u"Exit, a path is null");
    return false;
  }
  VeyLog::Info(u"Enter '{0}' '{1}'", source, destination);
  if (CreateHardLinkW(destination, source, nullptr)) {
    VeyLog::Info(u"HL created");
    VeyLog::Info(u"Exit {0}", true);
    return true;
  }
  const DWORD linkError = GetLastError();
  // An earlier link (or the same path): copying would write the source onto itself.
  struct stat from {}, to {};
  if (linkError == ERROR_ALREADY_EXISTS && Identity(source, from) && Identity(destination, to) &&
      SameNode(from, to)) {
    VeyLog::Info(u"the destination already is the source");
    VeyLog::Info(u"Exit {0}", true);
    return true;
  }
  VeyLog::Warning(u"CreateHardLink error {0}, trying to copy file", linkError);
  if (!CopyFileW(source, destination, FALSE)) {
    VeyLog::Error(u"CopyFile error {0}", GetLastError());
    VeyLog::Info(u"Exit {0}", false);
    return false;
  }
  VeyLog::Info(u"File has been copied");
  if (wasCopied != nullptr) *wasCopied = true;
  VeyLog::Info(u"Exit {0}", true);
  return true;
}

bool TQelEditorCore::CreateHardLinkOrCopyFile(const std::u16string& source, const std::u16string& destination,
                                              bool& wasCopied) {
  bool copied = false;
  // The wide form ends a path at its first NUL: it would name another file.
  if (source.find(u'\0') != std::u16string::npos || destination.find(u'\0') != std::u16string::npos) {
    VeyLog::Error(u"Exit, a path holds a NUL character");
    wasCopied = copied;
    return false;
  }
  const bool result = CreateHardLinkOrCopyFile(source.c_str(), destination.c_str(), &copied);
  wasCopied = copied;
  return result;
}

bool TQelUndoRedoManager::CopyCurrentEditorFilesAndState(std::u16string destinationFolder, TProgressEvent progress) {
  VeyLog::Info(u"Enter {0}", destinationFolder);
  if (!Directory::Exists(destinationFolder)) {
    VeyLog::Error(u"the destination '{0}' is not a folder", destinationFolder);
    throw TUndoRedoException(kInvalidDestination);
  }
  if (!destinationFolder.ends_with(u'/')) destinationFolder += u'/';

  const std::u16string& tempFolder = GetTempFolder();
  std::vector<std::pair<std::u16string, std::u16string>> files;
  std::vector<std::u16string> folders;
  EnumerateFiles(tempFolder, destinationFolder, true, files, folders);
  // A destination at or inside the temp folder would copy files onto themselves and write the new
  // final state over the folder's own.
  struct stat temp {};
  const bool knowTemp = Identity(tempFolder, temp);
  if (knowTemp && IsAtOrBelow(destinationFolder, temp)) {
    VeyLog::Error(u"the destination '{0}' lies in the temp folder '{1}'", destinationFolder, tempFolder);
    throw TUndoRedoException(kInvalidDestination);
  }

  // A handler divides by the total: an empty folder still counts one step.
  TCopyProgress report(progress, std::max<uint64_t>(1, folders.size() + files.size()));
  report.Report(0);
  bool go = !report.Threw;
  uint64_t done = 0;
  for (size_t i = 0; go && i < folders.size(); ++i) {
    const std::u16string& folder = folders[i];
    if (Directory::CreateDirectory(folder)) {
      VeyLog::Info(u"{0} created", folder);
    } else {
      VeyLog::Info(u"{0} dir exists", folder);
      // A folder already there may lead back into the temp folder (a link).
      if (knowTemp && IsAtOrBelow(folder, temp)) {
        VeyLog::Error(u"the destination folder '{0}' lies in the temp folder '{1}'", folder, tempFolder);
        throw TUndoRedoException(kInvalidDestination);
      }
    }
    go = report.Report(++done);
  }
  for (size_t i = 0; go && i < files.size(); ++i) {
    const auto& [source, target] = files[i];
    const std::u16string name = Path::GetFileName(source);
    if (EqualsLowerAscii(name, u".locker")) {
      // held open by this editor; the destination's editor makes its own
    } else if (Path::GetExtension(source) == u".mp4") {
      bool copied = false;
      if (!TQelEditorCore::CreateHardLinkOrCopyFile(source, target, copied)) {
        VeyLog::Error(u"unable to link or copy '{0}' to '{1}'", source, target);
        VeyLog::Info(u"Exit {0}", false);
        return false;
      }
    } else {
      // A destination that already is the source (an earlier link) is left alone; any other is
      // replaced by a new file, so its other names keep their bytes.
      File::Copy(source, target, true);
    }
    VeyLog::Info(u"{0} file copied", name);
    go = report.Report(++done);
  }
  if (go) {
    report.Report(report.Total);
    go = !report.Threw;
  }
  if (!go) {
    VeyLog::Info(report.Threw ? u"the progress handler failed, copy stopped" : u"copy cancelled");
    VeyLog::Info(u"Exit {0}", false);
    return false;
  }
  const bool result = SaveFinalState(destinationFolder);
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

}  // namespace QelPlayerCore
