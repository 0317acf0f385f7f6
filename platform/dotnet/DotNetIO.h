// The System.IO calls the wrapper makes: Path, File and Directory; the streams (the locker's
// FileStream among them) are in DotNetStreams.h, which this header includes.
//
// Paths are UTF-16 and become UTF-8 only at the system calls. The original's "\" is "/" here and
// is the only separator ('\' is an ordinary character of names). Every call that takes a path
// throws ArgumentException for a NUL or an unpaired surrogate in it (such a path names no file
// here), and the calls that touch the file system also for an empty path; only the two Exists
// calls never throw and answer false instead, as .NET's do. A failing system call becomes the
// exception .NET raises for its errno (see DotNetExceptions.h): ENOENT FileNotFoundException,
// or DirectoryNotFoundException when a folder of the path is missing; ENOTDIR (a path through a
// file) DirectoryNotFoundException; EACCES/EPERM UnauthorizedAccessException; ENAMETOOLONG (a
// name over 255 bytes, a path over PATH_MAX) PathTooLongException; anything else IOException.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/dotnet/DotNetStreams.h"

namespace System::IO {

// String work only; nothing here looks at the file system. A string without the part asked
// for gives "" (.NET's null included).
class QEL_EXPORT Path {
 public:
  Path() = delete;
  // The text after the last '.' of the file name is replaced by extension (a '.' is put in
  // front unless it has one); a name without '.' gets it appended. "" stays "".
  static std::u16string ChangeExtension(std::u16string_view path, std::u16string_view extension);
  // path2 when it is absolute or path1 is empty; else path1, a '/' unless path1 ends with one,
  // and path2.
  static std::u16string Combine(std::u16string_view path1, std::u16string_view path2);
  // Everything before the last component, repeated separators folded: "/a//b" -> "/a",
  // "/a" -> "/", "a/b/" -> "a/b"; "" for "/" and for a bare name.
  static std::u16string GetDirectoryName(std::u16string_view path);
  // ".mp4" of "a.mp4", "" of "a." and of "a"; ".locker" of ".locker".
  static std::u16string GetExtension(std::u16string_view path);
  // The text after the last '/'.
  static std::u16string GetFileName(std::u16string_view path);
  static std::u16string GetFileNameWithoutExtension(std::u16string_view path);
};

class QEL_EXPORT File {
 public:
  File() = delete;
  // True for anything that exists and is not a folder (links followed).
  static bool Exists(std::u16string_view path);
  // Copies a regular file with its permission bits. The copy is written to an unnamed (or
  // hidden) file in the destination's folder and renamed over the destination at the end, so a
  // failed copy (a full disk) leaves the destination as it was and a destination that is a hard
  // link of another file leaves that file alone. A destination that already is the source
  // (the same path, or a hard link of it) needs no copy: nothing is written. An existing
  // destination without overwrite, or one that is a folder: IOException.
  static void Copy(std::u16string_view sourceFileName, std::u16string_view destFileName, bool overwrite = false);
};

class QEL_EXPORT Directory {
 public:
  Directory() = delete;
  // True for a folder (links followed).
  static bool Exists(std::u16string_view path);
  // Makes the last component of path only; the folders above it must exist. True when this
  // call made the folder, false when a folder of that name already was there (of two callers,
  // processes included, exactly one gets true). A file of that name: IOException.
  static bool CreateDirectory(std::u16string_view path);
  // The folders (GetDirectories) or the other entries (GetFiles) of path whose names match
  // searchPattern, as Path::Combine(path, name), sorted by the bytes of their names. Entries are
  // classified without following links: a link, even to a folder, is listed by GetFiles. The
  // pattern's last '*' stands for any run of characters, the empty run included; every other
  // character, '*' '?' and '[' too, matches only itself, so "a[1]*.x" finds exactly the names
  // that begin with "a[1]" and end with ".x" (without overlapping). A pattern without '*' names
  // one entry.
  static std::vector<std::u16string> GetDirectories(std::u16string_view path, std::u16string_view searchPattern = u"*");
  static std::vector<std::u16string> GetFiles(std::u16string_view path, std::u16string_view searchPattern = u"*");
  // Removes an empty folder, or with recursive the folder and everything in it. Links are never
  // followed: a link inside is removed itself, and a path that is a link to a folder removes
  // the link, not the folder it names. Files held open (the locker) are removed like any other.
  // A folder that is not empty without recursive, or a path that is not a folder: IOException.
  static void Delete(std::u16string_view path, bool recursive = false);
};

}  // namespace System::IO
