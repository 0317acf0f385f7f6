// Shared by the layer's sources: path checks and the errno-to-exception rule.
#pragma once
#include <cerrno>
#include <string>
#include <string_view>

namespace System::IO::detail {

// A system call retried while a signal interrupts it.
template <typename F>
auto NoIntr(F f) {
  decltype(f()) rc;
  do rc = f();
  while (rc < 0 && errno == EINTR);
  return rc;
}

// No NUL and no unpaired surrogate.
bool IsWellFormedPath(std::u16string_view path);
// ArgumentException when the path is not well formed.
void CheckPath(std::u16string_view path);
// The UTF-8 form for the system calls; ArgumentException also for an empty path.
std::string OsPath(std::u16string_view path);
// The same without throwing: false where OsPath would throw.
bool TryOsPath(std::u16string_view path, std::string& out);

// What the path should have named; decides between FileNotFoundException and
// DirectoryNotFoundException for ENOENT.
enum class TPathKind { File, Directory };
// Throws .NET's exception for errno err on path (osPath is its UTF-8 form). For a file, ENOENT
// blames the file when its folder exists and the folder otherwise.
[[noreturn]] void ThrowIoError(int err, std::u16string_view path, const std::string& osPath, TPathKind kind);

}  // namespace System::IO::detail
