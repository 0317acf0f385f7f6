#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/win32/Win32Api.h"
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

// Copies a regular file to a new path with its mode and times; the copy is removed on failure.
DWORD CopyFileContents(const std::string& from, const std::string& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Win32ErrorFromErrno(errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    DWORD e = errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(errno);
    ::close(in);
    return e;
  }
  // The umask must not narrow the copy's mode.
  ::fchmod(out, st.st_mode & 07777);
  DWORD e = ERROR_SUCCESS;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      e = Win32ErrorFromErrno(errno);
      break;
    }
    if (r == 0) break;
    for (ssize_t done = 0; done < r;) {
      ssize_t w = ::write(out, buf.data() + done, size_t(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        e = Win32ErrorFromErrno(errno);
        break;
      }
      done += w;
    }
    if (e != ERROR_SUCCESS) break;
  }
  if (e == ERROR_SUCCESS) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  if (::close(out) != 0 && e == ERROR_SUCCESS) e = Win32ErrorFromErrno(errno);
  ::close(in);
  if (e != ERROR_SUCCESS) ::unlink(to.c_str());
  return e;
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
  DWORD e = CopyFileContents(a, b, src);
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
  struct stat src {};
  if (::stat(a.c_str(), &src) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (!S_ISREG(src.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The new file is made under the process mask: its mode is set again to the source's.
  auto copy = [&](const std::string& target) {
    DWORD e = CopyFileContents(a, target, src);
    if (e == ERROR_SUCCESS && ::chmod(target.c_str(), src.st_mode & 07777) != 0) {
      e = Win32ErrorFromErrno(errno);
      ::unlink(target.c_str());
    }
    return e;
  };
  struct stat dst {};
  if (::stat(b.c_str(), &dst) == 0) {
    if (bFailIfExists) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    // Replace through a new file beside the destination, so a failed copy keeps the old one.
    const std::string tmp = b + ".copy~";
    ::unlink(tmp.c_str());
    DWORD e = copy(tmp);
    if (e == ERROR_SUCCESS && ::rename(tmp.c_str(), b.c_str()) != 0) {
      e = Win32ErrorFromErrno(errno);
      ::unlink(tmp.c_str());
    }
    if (e != ERROR_SUCCESS) {
      SetLastError(e);
      return FALSE;
    }
    return TRUE;
  }
  DWORD e = copy(b);
  // The source is there, so a missing name is the destination's folder.
  if (e == ERROR_FILE_NOT_FOUND) e = ERROR_PATH_NOT_FOUND;
  if (e != ERROR_SUCCESS) {
    SetLastError(e == ERROR_ALREADY_EXISTS ? DWORD(ERROR_FILE_EXISTS) : e);
    return FALSE;
  }
  return TRUE;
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
