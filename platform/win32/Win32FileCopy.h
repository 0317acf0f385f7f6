// The one file copy under CopyFileW, MoveFileW across file systems and the .NET layer's File::Copy.
#pragma once
#include <sys/stat.h>

#include <string>

// Copies the regular file open for reading as `in` (st: its fstat, in at offset 0) to dst. The bytes
// go to a new file in dst's folder that nothing names yet (unnamed where the file system offers
// it, else under a hidden name), which takes `mode` (and st's times with keepTimes) and only then
// dst's name: replacing what dst names with overwrite, else only while nothing has that name
// (EEXIST). Returns 0 or an errno; a failed copy leaves dst and its folder as they were.
int Win32CopyOpenFile(int in, const struct stat& st, const std::string& dst, bool overwrite, mode_t mode,
                      bool keepTimes);
