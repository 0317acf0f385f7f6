/*
 * Does the text work on paths and holds two rules the file and stream calls lean on: which paths
 * are well formed, and which exception an errno becomes. The Path methods validate their input,
 * then scan it for '/' and '.' without touching the disk. The detail functions stand between
 * UTF-16 callers and the system calls; among them only ThrowIoError consults the file system,
 * through ParentFolderExists, to decide whom ENOENT blames.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/dotnet/DotNetIO.h"
#include "platform/dotnet/DotNetPosix.h"
#include "platform/win32/Win32Api.h"

namespace System::IO {

namespace detail {

// A high surrogate must be followed at once by a low one: D83D DE00 passes, either unit alone
// fails. An empty path is well formed, so callers that need a name test for that themselves.
bool IsWellFormedPath(std::u16string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    char16_t c = path[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= path.size() || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which the next round would otherwise take for an unpaired one.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

void CheckPath(std::u16string_view path) {
  if (!IsWellFormedPath(path)) throw ArgumentException(u"Illegal characters in path.");
}

bool TryOsPath(std::u16string_view path, std::string& out) {
  return !path.empty() && IsWellFormedPath(path) && Utf16ToUtf8Strict(path, out);
}

std::string OsPath(std::u16string_view path) {
  if (path.empty()) throw ArgumentException(u"Empty path name is not legal.");
  CheckPath(path);
  std::string out;
  Utf16ToUtf8Strict(path, out);
  return out;
}

namespace {

std::u16string Quoted(std::u16string_view path) { return u"'" + std::u16string(path) + u"'"; }

bool ParentFolderExists(const std::string& osPath) {
  size_t slash = osPath.rfind('/');
  // The slash is kept so that "/a" yields "/" and not an empty string; a bare name is looked up in
  // the current folder, ".".
  std::string parent = slash == std::string::npos ? std::string(".") : osPath.substr(0, slash + 1);
  struct stat st {};
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void ThrowIoError(int err, std::u16string_view path, const std::string& osPath, TPathKind kind) {
  switch (err) {
    case ENOENT:
      // The check calls stat, which may change errno; the switch is unaffected because it works on
      // err.
      if (kind == TPathKind::File && ParentFolderExists(osPath))
        throw FileNotFoundException(u"Could not find file " + Quoted(path) + u".");
      throw DirectoryNotFoundException(u"Could not find a part of the path " + Quoted(path) + u".");
    case ENOTDIR:
      throw DirectoryNotFoundException(u"Could not find a part of the path " + Quoted(path) + u".");
    case EACCES:
    case EPERM:
    case EISDIR:  // a folder opened as a file
      throw UnauthorizedAccessException(u"Access to the path " + Quoted(path) + u" is denied.");
    case ENAMETOOLONG:
      throw PathTooLongException(u"The path " + Quoted(path) +
                                 u" is too long, or a component of the specified path is too long.");
    case EWOULDBLOCK:
      throw IOException(u"The process cannot access the file " + Quoted(path) +
                        u" because it is being used by another process.");
    case EEXIST:
      throw IOException(u"The file " + Quoted(path) + u" already exists.");
    default: {
      char buf[256];
      // This is the GNU form of strerror_r, which may return a static string and leave buf unused,
      // so only the returned pointer is read.
      const char* text = strerror_r(err, buf, sizeof buf);
      throw IOException(Utf8ToUtf16(text) + u" : " + Quoted(path));
    }
  }
}

}  // namespace detail

using detail::CheckPath;

std::u16string Path::ChangeExtension(std::u16string_view path, std::u16string_view extension) {
  CheckPath(path);
  CheckPath(extension);
  if (path.empty()) return {};
  std::u16string s(path);
  // Scanning backwards and stopping at '/' keeps a dot in a folder name out of it: "a.b/c" with
  // "x" becomes "a.b/c.x", while "a/b.mp4" with ".txt" becomes "a/b.txt".
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == u'.') {
      s = path.substr(0, i);
      break;
    }
    if (path[i] == u'/') break;
  }
  // An empty extension still leaves the dot: "b.mp4" becomes "b.".
  if (extension.empty() || extension[0] != u'.') s += u'.';
  s += extension;
  return s;
}

std::u16string Path::Combine(std::u16string_view path1, std::u16string_view path2) {
  CheckPath(path1);
  CheckPath(path2);
  if (path2.empty()) return std::u16string(path1);
  if (path1.empty() || path2[0] == u'/') return std::u16string(path2);
  std::u16string s(path1);
  if (s.back() != u'/') s += u'/';
  s += path2;
  return s;
}

std::u16string Path::GetDirectoryName(std::u16string_view path) {
  CheckPath(path);
  // The length of the leading "/" that the cuts below must not eat.
  const size_t root = !path.empty() && path[0] == u'/' ? 1 : 0;
  size_t end = path.size();
  if (end <= root) return {};
  // Drops the last component, then the separators before it. For "/a//b" end goes from 5 to 3 here
  // and to 2 below, leaving "/a"; for "/a" it stops at root, leaving "/".
  while (end > root && path[--end] != u'/') {
  }
  while (end > root && path[end - 1] == u'/') --end;
  std::u16string s;
  for (size_t i = 0; i < end; ++i) {
    if (path[i] == u'/' && !s.empty() && s.back() == u'/') continue;
    s += path[i];
  }
  return s;
}

std::u16string Path::GetExtension(std::u16string_view path) {
  CheckPath(path);
  for (size_t i = path.size(); i-- > 0;) {
    // The dot belongs to the result, except when it is the last character, which gives "".
    if (path[i] == u'.') return i + 1 < path.size() ? std::u16string(path.substr(i)) : std::u16string();
    if (path[i] == u'/') break;
  }
  return {};
}

std::u16string Path::GetFileName(std::u16string_view path) {
  CheckPath(path);
  size_t slash = path.rfind(u'/');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string Path::GetFileNameWithoutExtension(std::u16string_view path) {
  std::u16string name = GetFileName(path);
  // Only the last dot counts: "a.tar.gz" gives "a.tar", and ".locker" gives "".
  size_t dot = name.rfind(u'.');
  return dot == std::u16string::npos ? name : name.substr(0, dot);
}

}  // namespace System::IO
