// One editor temp folder beside a movie and its locker: the ".locker" file inside, held open and
// exclusively locked while an editor uses the folder, so that no second editor (in this process
// or another) takes it. The lock ends with the holder, however it ends, so the folder of a
// crashed editor can be opened again.
//
// Folders are "<movie without extension>.<id in hex>.QelEditorTemp/", always with the trailing
// "/"; only the last component is ever created.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/dotnet/DotNetIO.h"

namespace QelPlayerCore {

class QEL_EXPORT TQelTempFolderDescriptor {
 public:
  explicit TQelTempFolderDescriptor(std::u16string movieFileName);
  ~TQelTempFolderDescriptor();
  TQelTempFolderDescriptor(const TQelTempFolderDescriptor&) = delete;
  TQelTempFolderDescriptor& operator=(const TQelTempFolderDescriptor&) = delete;

  // Makes a new folder under a fresh id and takes its locker. The folder is made exclusively:
  // a name that exists (another process may have just made it) moves on to the next id. When the
  // locker cannot be taken the folder made here is removed again and the exception reaches the
  // caller. Opened() stays false for a created folder.
  bool Create();
  // Takes the locker of an existing folder (a missing trailing "/" is added). False, with an
  // error line, when the locker is missing, held by another editor or not accessible.
  bool Open(std::u16string_view folder);
  // Gives the locker up; Opened() keeps its value.
  void Close();
  void Dispose() { Close(); }
  // Deletes the folder with everything in it, only when it is an editor temp folder whose locker
  // this descriptor holds or, once held and closed since, can take again. The lock is kept until
  // the folder is gone. False when nothing was deleted.
  bool RemoveTempFolder();
  bool Opened() const { return bOpened; }

 private:
  bool TakeLocker(System::IO::FileMode mode);

  bool bOpened = false;
  // The folder whose locker this descriptor took last ("" before): the public strTempFolder may
  // have been changed since, and only this folder may be removed.
  std::u16string sHeldFolder;

 public:
  std::u16string strTempFolder;
  std::u16string strMovieFileName;
  std::u16string strLockerFileName;
  std::unique_ptr<System::IO::FileStream> pTempFolderLocker;
};

}  // namespace QelPlayerCore
