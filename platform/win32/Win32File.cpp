#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/win32/Win32Api.h"
#include "platform/win32/Win32FileCopy.h"
#include "platform/win32/Win32Object.h"

namespace {

struct TFileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const TFileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct TOpenEntry {
  DWORD access;
  DWORD share;
};

// Open files of this process by identity, so share modes hold between our own handles.
std::mutex& ShareMutex() {
  static std::mutex m;
  return m;
}
std::multimap<TFileKey, TOpenEntry>& ShareTable() {
  static std::multimap<TFileKey, TOpenEntry> t;
  return t;
}

bool ShareCompatible(const TOpenEntry& a, DWORD access, DWORD share) {
  if ((access & GENERIC_READ) && !(a.share & FILE_SHARE_READ)) return false;
  if ((access & GENERIC_WRITE) && !(a.share & FILE_SHARE_WRITE)) return false;
  if ((a.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
  if ((a.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
  return true;
}

struct TWin32File final : TWin32Object {
  int fd = -1;
  DWORD access = 0;
  TFileKey key{};
  std::multimap<TFileKey, TOpenEntry>::iterator entry;
  ~TWin32File() override {
    {
      std::lock_guard<std::mutex> l(ShareMutex());
      ShareTable().erase(entry);
    }
    ::close(fd);
  }
};

TWin32File* AsFile(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<TWin32File*>(h);
}

bool PathToUtf8(LPCWSTR path, std::string& out) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (!Utf16ToUtf8Strict(std::u16string_view(path), out)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

// Whether a handle of this process holds the file without FILE_SHARE_DELETE.
bool OpenWithoutDeleteSharing(const struct stat& st) {
  std::lock_guard<std::mutex> l(ShareMutex());
  auto range = ShareTable().equal_range(TFileKey{st.st_dev, st.st_ino});
  for (auto it = range.first; it != range.second; ++it)
    if (!(it->second.share & FILE_SHARE_DELETE)) return true;
  return false;
}

std::atomic<unsigned> gCopySerial{0};

// Moves the bytes; false with errno set.
bool CopyBytes(int in, int out) {
  bool plain = false;
  std::vector<char> buf;
  for (;;) {
    if (!plain) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      // Across file systems, or where the call is not offered: read and write.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      plain = true;
      buf.resize(size_t(1) << 20);
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
}

// A hidden name in folder that no other copy of this process uses.
std::string ScratchName(const std::string& folder) {
  char name[64];
  std::snprintf(name, sizeof name, ".qelcopy-%d-%u", int(::getpid()), gCopySerial.fetch_add(1));
  return folder + name;
}

// A new file in folder that nothing names yet: unnamed where the file system offers it (a
// copy killed half way then leaves nothing behind), else under a hidden name in *tmpName.
int OpenScratch(const std::string& folder, std::string* tmpName) {
  tmpName->clear();
  int fd;
  do fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = ScratchName(folder);
    do fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) *tmpName = candidate;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Names the unnamed scratch file fd: dst itself when it must not replace anything (the link
// fails when dst exists), else a hidden name to rename later. False with errno set.
bool LinkScratch(int fd, const std::string& folder, const std::string& dst, bool overwrite, std::string* tmpName,
                 bool* published) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (!overwrite) {
    *published = ::linkat(AT_FDCWD, self, AT_FDCWD, dst.c_str(), AT_SYMLINK_FOLLOW) == 0;
    return *published;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = ScratchName(folder);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *tmpName = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Renames the scratch file to dst; false with errno set.
bool RenameScratch(const std::string& tmpName, const std::string& dst, bool overwrite) {
  if (overwrite) return ::rename(tmpName.c_str(), dst.c_str()) == 0;
  if (::renameat2(AT_FDCWD, tmpName.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // No exclusive rename on this file system: a second name fails as well when dst exists.
  if (::link(tmpName.c_str(), dst.c_str()) != 0) return false;
  ::unlink(tmpName.c_str());
  return true;
}

// Opens a regular file to copy from; a Win32 error otherwise. A FIFO must not block the open.
DWORD OpenCopySource(const std::string& path, int* fd, struct stat* st) {
  do *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (*fd < 0 && errno == EINTR);
  if (*fd < 0) return Win32ErrorFromErrno(errno);
  if (::fstat(*fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(*fd);
    *fd = -1;
    return ERROR_ACCESS_DENIED;
  }
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  return ERROR_SUCCESS;
}

// The copy's errno as CopyFileW and MoveFileW report it.
DWORD CopyError(int err, DWORD exists) {
  if (err == EEXIST) return exists;
  // The source is open, so a missing name is the destination's folder.
  if (err == ENOENT) return ERROR_PATH_NOT_FOUND;
  return Win32ErrorFromErrno(err);
}

// ENOENT names a missing file, or a missing folder on the way to it.
DWORD OpenError(const std::string& path, int err) {
  if (err == ENOENT) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      struct stat st {};
      if (::stat(path.substr(0, slash).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    }
  }
  return Win32ErrorFromErrno(err);
}

}  // namespace

int Win32CopyOpenFile(int in, const struct stat& st, const std::string& dst, bool overwrite, mode_t mode,
                      bool keepTimes) {
  const size_t slash = dst.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string("./") : dst.substr(0, slash + 1);
  std::string tmpName;
  const int out = OpenScratch(folder, &tmpName);
  if (out < 0) return errno;
  const bool anonymous = tmpName.empty();
  bool published = false;
  int err = 0;
  // The scratch file is made under the process mask: the mode is set afterwards.
  if (!CopyBytes(in, out) || ::fchmod(out, mode) != 0) err = errno;
  if (err == 0 && keepTimes) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) err = errno;
  }
  if (err == 0 && anonymous && !LinkScratch(out, folder, dst, overwrite, &tmpName, &published)) err = errno;
  if (::close(out) != 0 && errno != EINTR && err == 0) err = errno;
  if (err == 0 && !published && !RenameScratch(tmpName, dst, overwrite)) err = errno;
  if (err != 0) {
    if (!tmpName.empty()) ::unlink(tmpName.c_str());
    if (published) ::unlink(dst.c_str());
  }
  return err;
}

DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EIO: return ERROR_WRITE_FAULT;
    default: return ERROR_INVALID_FUNCTION;
  }
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, void*, DWORD disposition, DWORD, HANDLE) {
  std::string path;
  if (!PathToUtf8(name, path)) return INVALID_HANDLE_VALUE;
  int flags = O_CLOEXEC;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
    flags |= O_RDWR;
  else if (access & GENERIC_WRITE)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT; break;  // truncated after the share check
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  // Whether the file was there before decides ERROR_ALREADY_EXISTS, whatever its size: try to
  // create it exclusively first, and open the existing one when that says it exists.
  bool existed = false;
  int fd;
  for (int attempt = 0;; ++attempt) {
    if (flags & O_CREAT) {
      fd = ::open(path.c_str(), flags | O_EXCL, 0644);
      if (fd >= 0 || errno != EEXIST || disposition == CREATE_NEW) break;
      fd = ::open(path.c_str(), flags & ~O_CREAT, 0644);
      existed = true;
      if (fd >= 0 || errno != ENOENT || attempt == 8) break;  // deleted in between: try again
    } else {
      fd = ::open(path.c_str(), flags, 0644);
      existed = true;
      break;
    }
  }
  if (fd < 0) {
    SetLastError(OpenError(path, errno));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  TFileKey key{st.st_dev, st.st_ino};
  auto* f = new TWin32File();
  f->fd = fd;
  f->key = key;
  f->access = access;
  bool ok;
  {
    std::lock_guard<std::mutex> l(ShareMutex());
    auto range = ShareTable().equal_range(key);
    ok = true;
    // A handle without read or write access takes no part in sharing, as on Windows.
    bool counts = (access & (GENERIC_READ | GENERIC_WRITE)) != 0;
    for (auto it = range.first; counts && it != range.second && ok; ++it)
      ok = ShareCompatible(it->second, access, share);
    // An entry is inserted either way, so the destructor always has its own to erase.
    f->entry = ShareTable().insert({key, ok && counts ? TOpenEntry{access, share} : TOpenEntry{0, 7}});
  }
  if (!ok) {
    f->Release();
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ::ftruncate(fd, 0) != 0) {
    DWORD e = Win32ErrorFromErrno(errno);
    f->Release();
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && existed ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return f;
}

BOOL ReadFile(HANDLE h, void* buf, DWORD n, DWORD* got, void*) {
  auto* f = AsFile(h);
  if (got) *got = 0;
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(f->access & GENERIC_READ)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD total = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (total < n) {
    ssize_t r = ::read(f->fd, p + total, n - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      SetLastError(Win32ErrorFromErrno(errno));
      if (got) *got = total;
      return FALSE;
    }
    if (r == 0) break;  // end of file: success with fewer bytes
    total += DWORD(r);
  }
  if (got) *got = total;
  return TRUE;
}

BOOL WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* put, void*) {
  auto* f = AsFile(h);
  if (put) *put = 0;
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(f->access & GENERIC_WRITE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD total = 0;
  auto* p = static_cast<const uint8_t*>(buf);
  while (total < n) {
    ssize_t w = ::write(f->fd, p + total, n - total);
    if (w < 0) {
      if (errno == EINTR) continue;
      SetLastError(Win32ErrorFromErrno(errno));
      if (put) *put = total;
      return FALSE;
    }
    total += DWORD(w);
  }
  if (put) *put = total;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE h, LONGLONG dist, LONGLONG* newPos, DWORD method) {
  auto* f = AsFile(h);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  off_t r = ::lseek(f->fd, off_t(dist), whence);
  if (r < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (newPos) *newPos = LONGLONG(r);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE h, LONGLONG* size) {
  auto* f = AsFile(h);
  struct stat st {};
  if (f == nullptr || size == nullptr || ::fstat(f->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *size = LONGLONG(st.st_size);
  return TRUE;
}

BOOL SetEndOfFile(HANDLE h) {
  auto* f = AsFile(h);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd, pos) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
  auto* f = AsFile(h);
  if (f == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (::fsync(f->fd) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  std::string path;
  if (!PathToUtf8(name, path)) return FALSE;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // Only files are deleted: a device such as /dev/full named as an output must survive the
  // clean-up of a failed write (we may run as root).
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (OpenWithoutDeleteSharing(st)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (::unlink(path.c_str()) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR name, void*) {
  std::string path;
  if (!PathToUtf8(name, path)) return FALSE;
  if (::mkdir(path.c_str(), 0755) != 0) {
    SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) {
  std::string a, b;
  if (!PathToUtf8(from, a) || !PathToUtf8(to, b)) return FALSE;
  struct stat src {}, st {};
  if (::stat(a.c_str(), &src) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (::stat(b.c_str(), &st) == 0) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  // Like deleting: a file open without delete sharing cannot be moved.
  if (!S_ISDIR(src.st_mode) && OpenWithoutDeleteSharing(src)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (::rename(a.c_str(), b.c_str()) == 0) return TRUE;
  if (errno != EXDEV || !S_ISREG(src.st_mode)) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // Another file system: files are copied and the source removed, as MoveFile does across
  // volumes (folders are not).
  int in = -1;
  DWORD e = OpenCopySource(a, &in, &src);
  if (e == ERROR_SUCCESS) {
    int err = Win32CopyOpenFile(in, src, b, false, src.st_mode & 07777, true);
    ::close(in);
    e = err == 0 ? ERROR_SUCCESS : CopyError(err, ERROR_ALREADY_EXISTS);
  }
  if (e == ERROR_SUCCESS && ::unlink(a.c_str()) != 0) {
    e = Win32ErrorFromErrno(errno);
    ::unlink(b.c_str());
  }
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL bFailIfExists) {
  std::string a, b;
  if (!PathToUtf8(from, a) || !PathToUtf8(to, b)) return FALSE;
  int in = -1;
  struct stat src {};
  if (DWORD e = OpenCopySource(a, &in, &src); e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE;
  }
  struct stat dst {};
  DWORD e = ERROR_SUCCESS;
  if (::stat(b.c_str(), &dst) == 0) {
    if (bFailIfExists)
      e = ERROR_FILE_EXISTS;
    else if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
      e = ERROR_SHARING_VIOLATION;  // as Windows answers a copy onto the source itself
  }
  if (e == ERROR_SUCCESS) {
    // Through a new file renamed over the destination: a failed copy keeps the old one, and other
    // names of the old one keep their bytes.
    int err = Win32CopyOpenFile(in, src, b, !bFailIfExists, src.st_mode & 07777, true);
    if (err != 0) e = CopyError(err, ERROR_FILE_EXISTS);
  }
  ::close(in);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

BOOL CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName, void*) {
  std::string link, existing;
  if (!PathToUtf8(lpFileName, link) || !PathToUtf8(lpExistingFileName, existing)) return FALSE;
  if (::link(existing.c_str(), link.c_str()) == 0) return TRUE;
  const int err = errno;
  struct stat st {};
  DWORD e;
  if (err == EXDEV)
    e = ERROR_NOT_SAME_DEVICE;
  else if (err == EEXIST)
    e = ERROR_ALREADY_EXISTS;
  else if (err == ENOENT && ::lstat(existing.c_str(), &st) == 0)
    e = ERROR_PATH_NOT_FOUND;  // the source is there: the new name's folder is not
  else if (err == ENOENT)
    e = OpenError(existing, err);
  else
    e = Win32ErrorFromErrno(err);
  SetLastError(e);
  return FALSE;
}

FILE* _wfopen(LPCWSTR path, LPCWSTR mode) {
  std::string p, m;
  if (path == nullptr || mode == nullptr || !Utf16ToUtf8Strict(std::u16string_view(path), p) ||
      !Utf16ToUtf8Strict(std::u16string_view(mode), m)) {
    errno = EINVAL;
    return nullptr;
  }
  // The runtime's "b" and "t" flags mean nothing here; "e" keeps the stream out of child processes.
  std::string flags;
  for (char c : m)
    if (c != 't' && c != 'b') flags += c;
  flags += 'e';
  return std::fopen(p.c_str(), flags.c_str());
}

namespace {
// Makes a file or folder durable; a file its owner may only write is synced through a write handle.
bool SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && !(flags & O_DIRECTORY)) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}
}  // namespace

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  std::string a, b;
  if (!PathToUtf8(from, a) || !PathToUtf8(to, b)) return FALSE;
  struct stat src {}, dst {};
  if (::stat(a.c_str(), &src) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  const bool exists = ::lstat(b.c_str(), &dst) == 0;
  if (exists && !replace) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (exists && !S_ISREG(dst.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Like deleting: neither a source nor a replaced file open without delete sharing may go.
  if ((!S_ISDIR(src.st_mode) && OpenWithoutDeleteSharing(src)) || (exists && OpenWithoutDeleteSharing(dst))) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) && S_ISREG(src.st_mode) && !SyncPath(a, O_RDONLY)) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // Without replacing, a file that appears in the meantime is kept (where the file system can tell).
  int r = replace ? ::rename(a.c_str(), b.c_str()) : ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE);
  if (r != 0 && !replace && errno == EINVAL) r = ::rename(a.c_str(), b.c_str());
  if (r != 0) {
    SetLastError(errno == EXDEV ? DWORD(ERROR_NOT_SAME_DEVICE)
                                : errno == EEXIST ? DWORD(ERROR_ALREADY_EXISTS) : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    const size_t slash = b.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : b.substr(0, slash));
    SyncPath(folder, O_RDONLY | O_DIRECTORY);
  }
  return TRUE;
}
