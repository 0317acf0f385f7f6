/*
 * Carries out the File and Directory calls with POSIX system calls. Paths are first turned into
 * UTF-8, by OsPath where a bad path must throw and by TryOsPath where the answer is just false; an
 * errno without a message of its own here goes to ThrowIoError. Listing and recursive removal
 * share ReadNames and IsFolderEntry, which work relative to an open folder descriptor, so entries
 * are still looked up in the folder that was opened if its path is renamed meanwhile. No state
 * outlives a call, and descriptors are held in TFd so that a throw closes them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/dotnet/DotNetIO.h"
#include "platform/dotnet/DotNetPosix.h"
#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32FileCopy.h"

namespace System::IO {

using detail::NoIntr;
using detail::OsPath;
using detail::ThrowIoError;
using detail::TPathKind;

namespace {

// Sole owner of a descriptor, -1 meaning none. Copying is deleted because two owners would close
// the same number twice, and by then it could belong to another open file.
struct TFd {
  int fd = -1;
  explicit TFd(int f = -1) : fd(f) {}
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::u16string Quoted(std::u16string_view path) { return u"'" + std::u16string(path) + u"'"; }

// ---- listing

struct TPattern {
  // Without a wildcard, prefix holds the whole name and suffix stays empty.
  std::string prefix, suffix;
  bool wildcard = false;

  bool Matches(const std::string& name) const {
    if (!wildcard) return name == prefix;
    // The length test stops prefix and suffix from sharing bytes: for "ab*ba" the name "aba" has 3
    // bytes, fewer than 2 + 2, and is refused. It also keeps the subtraction below from wrapping.
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
};

TPattern ParsePattern(std::u16string_view pattern) {
  detail::CheckPath(pattern);
  std::string p;
  Utf16ToUtf8Strict(pattern, p);
  TPattern t;
  // Splitting at the last star leaves earlier ones as literal text: "a*b*.x" gives prefix "a*b"
  // and suffix ".x".
  size_t star = p.rfind('*');
  if (star == std::string::npos) {
    t.prefix = p;
  } else {
    t.wildcard = true;
    t.prefix = p.substr(0, star);
    t.suffix = p.substr(star + 1);
  }
  return t;
}

// The names in an open folder, "." and ".." left out; fd stays open.
std::vector<std::string> ReadNames(int fd, std::u16string_view path, const std::string& os) {
  // closedir also closes the descriptor that fdopendir took over, so the stream gets a duplicate
  // and the caller's fd survives.
  int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) ThrowIoError(errno, path, os, TPathKind::Directory);
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    int e = errno;
    ::close(dupFd);
    ThrowIoError(e, path, os, TPathKind::Directory);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  ::rewinddir(dir);  // the duplicate shares its position with fd
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) ThrowIoError(errno, path, os, TPathKind::Directory);
      break;
    }
    std::string name(e->d_name);
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  return names;
}

// A link to a folder is not a folder here, and neither is an entry that has vanished since its
// name was read.
bool IsFolderEntry(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::u16string> List(std::u16string_view path, std::u16string_view searchPattern, bool folders) {
  std::string os = OsPath(path);
  // Parsed before the folder is opened, so a malformed pattern throws even when the folder is
  // missing.
  TPattern pattern = ParsePattern(searchPattern);
  TFd fd(NoIntr([&] { return ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.fd < 0) ThrowIoError(errno, path, os, TPathKind::Directory);
  std::vector<std::string> names = ReadNames(fd.fd, path, os);
  // readdir promises no order. Sorting before the conversion makes the result follow the UTF-8
  // bytes.
  std::sort(names.begin(), names.end());
  std::vector<std::u16string> out;
  for (const std::string& name : names) {
    // The name is tested first, so fstatat is spent on matching entries only.
    if (!pattern.Matches(name) || IsFolderEntry(fd.fd, name) != folders) continue;
    out.push_back(Path::Combine(path, Utf8ToUtf16(name)));
  }
  return out;
}

// ---- removal

// Empties the open folder fd (named path, for messages), never following a link.
void RemoveContents(int fd, const std::u16string& path, const std::string& os) {
  // The names are collected in full before the first removal, so deleting cannot disturb a folder
  // scan in progress.
  for (const std::string& name : ReadNames(fd, path, os)) {
    std::u16string childPath = Path::Combine(path, Utf8ToUtf16(name));
    std::string childOs = os + "/" + name;
    if (IsFolderEntry(fd, name)) {
      // O_NOFOLLOW makes the open fail if the entry became a link after the check above, instead
      // of emptying the folder the link names.
      TFd child(NoIntr([&] { return ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
      if (child.fd < 0) ThrowIoError(errno, childPath, childOs, TPathKind::Directory);
      // Depth first: the child must be empty before AT_REMOVEDIR can remove it. In the other
      // branch ENOENT is accepted, since an entry someone else removed is already gone.
      RemoveContents(child.fd, childPath, childOs);
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
        ThrowIoError(errno, childPath, childOs, TPathKind::Directory);
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      ThrowIoError(errno, childPath, childOs, TPathKind::File);
    }
  }
}

}  // namespace

// ---- File

bool File::Exists(std::u16string_view path) {
  std::string os;
  struct stat st {};
  // stat follows links, so a link whose target is missing gives false, as does any other stat
  // failure.
  return detail::TryOsPath(path, os) && ::stat(os.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void File::Copy(std::u16string_view sourceFileName, std::u16string_view destFileName, bool overwrite) {
  std::string src = OsPath(sourceFileName);
  std::string dst = OsPath(destFileName);
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The flag is cleared once
  // the file is known to be regular.
  TFd in(NoIntr([&] { return ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (in.fd < 0) ThrowIoError(errno, sourceFileName, src, TPathKind::File);
  struct stat srcSt {};
  // Asked of the descriptor rather than the path, so the type, mode and identity used below are
  // those of the file actually opened.
  if (::fstat(in.fd, &srcSt) != 0) ThrowIoError(errno, sourceFileName, src, TPathKind::File);
  // Opening a folder read-only succeeds, so it has to be refused here; ThrowIoError turns EISDIR
  // into UnauthorizedAccessException.
  if (S_ISDIR(srcSt.st_mode)) ThrowIoError(EISDIR, sourceFileName, src, TPathKind::File);
  if (!S_ISREG(srcSt.st_mode)) throw IOException(u"The file " + Quoted(sourceFileName) + u" is not a regular file.");
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

  struct stat dstSt {};
  // The order of the tests matters: a folder is refused whatever overwrite says, and copying a
  // file onto itself without overwrite still throws, because the identity test comes last.
  if (::stat(dst.c_str(), &dstSt) == 0) {
    if (S_ISDIR(dstSt.st_mode))
      throw IOException(u"The target file " + Quoted(destFileName) + u" is a directory, not a file.");
    if (!overwrite) ThrowIoError(EEXIST, destFileName, dst, TPathKind::File);
    // Device and inode number together identify a file, so this catches hard links and differently
    // spelled paths too.
    if (dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino) return;
  } else if (errno != ENOENT) {
    ThrowIoError(errno, destFileName, dst, TPathKind::File);
  }

  // Written beside the destination and renamed over it, so a failure keeps what was there.
  if (int err = Win32CopyOpenFile(in.fd, srcSt, dst, overwrite, srcSt.st_mode & 0777, false); err != 0)
    ThrowIoError(err, destFileName, dst, TPathKind::Directory);
}

// ---- Directory

bool Directory::Exists(std::u16string_view path) {
  std::string os;
  struct stat st {};
  return detail::TryOsPath(path, os) && ::stat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Directory::CreateDirectory(std::u16string_view path) {
  std::string os = OsPath(path);
  // mkdir itself is the existence test. Checking first would let two callers both believe they had
  // made the folder.
  if (::mkdir(os.c_str(), 0777) == 0) return true;
  int err = errno;
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (err == EEXIST && ::stat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  if (err == EEXIST)
    throw IOException(u"Cannot create " + Quoted(path) + u" because a file with the same name already exists.");
  ThrowIoError(err, path, os, TPathKind::Directory);
}

std::vector<std::u16string> Directory::GetDirectories(std::u16string_view path, std::u16string_view searchPattern) {
  return List(path, searchPattern, true);
}

std::vector<std::u16string> Directory::GetFiles(std::u16string_view path, std::u16string_view searchPattern) {
  return List(path, searchPattern, false);
}

void Directory::Delete(std::u16string_view path, bool recursive) {
  std::string os = OsPath(path);
  // Trailing separators would make the calls below follow a final link.
  while (os.size() > 1 && os.back() == '/') os.pop_back();
  struct stat st {};
  if (::lstat(os.c_str(), &st) != 0) ThrowIoError(errno, path, os, TPathKind::Directory);
  // A link to a folder is unlinked with or without recursive. A link to a file, or to nothing,
  // falls through and is refused as an invalid directory name.
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(os.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      if (::unlink(os.c_str()) != 0) ThrowIoError(errno, path, os, TPathKind::Directory);
      return;
    }
  }
  if (!S_ISDIR(st.st_mode)) throw IOException(u"The directory name " + Quoted(path) + u" is invalid.");
  if (recursive) {
    TFd fd(NoIntr([&] { return ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (fd.fd < 0) ThrowIoError(errno, path, os, TPathKind::Directory);
    RemoveContents(fd.fd, std::u16string(path), os);
  }
  if (::rmdir(os.c_str()) != 0) {
    int err = errno;
    // POSIX allows either errno for a folder with entries. It can occur even with recursive, when
    // another process adds something after the emptying.
    if (err == ENOTEMPTY || err == EEXIST) throw IOException(u"The directory is not empty. : " + Quoted(path));
    ThrowIoError(err, path, os, TPathKind::Directory);
  }
}

}  // namespace System::IO
