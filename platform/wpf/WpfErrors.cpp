// WPF's exceptions, thrown as the .NET layer's classes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dotnet/DotNetExceptions.h"
#include "platform/dotnet/DotNetPosix.h"
#include "platform/win32/Win32Api.h"
#include "platform/wpf/WpfInternal.h"

namespace wpf_detail {

namespace {

std::u16string Text(std::string_view s) { return Utf8ToUtf16(s); }

// An empty parameter name leaves the message as it is; otherwise "Value cannot be null." with
// "source" becomes "Value cannot be null. (Parameter 'source')".
std::u16string WithParam(std::string_view message, std::string_view paramName) {
  std::u16string m = Text(message);
  if (!paramName.empty()) m += u" (Parameter '" + Text(paramName) + u"')";
  return m;
}

}  // namespace

void ThrowArgument(std::string_view message, std::string_view paramName) {
  throw System::ArgumentException(WithParam(message, paramName));
}

void ThrowArgumentNull(std::string_view paramName) {
  throw System::ArgumentNullException(WithParam("Value cannot be null.", paramName));
}

// Takes the name before the message, the reverse of ThrowArgument; both are string views, so
// swapped arguments still compile.
void ThrowArgumentOutOfRange(std::string_view paramName, std::string_view message) {
  throw System::ArgumentOutOfRangeException(WithParam(message, paramName));
}

void ThrowInvalidOperation(std::string_view message) { throw System::InvalidOperationException(Text(message)); }

void ThrowObjectDisposed(std::string_view objectName) { throw System::ObjectDisposedException(Text(objectName)); }

void ThrowNotSupported(std::string_view message) { throw System::NotSupportedException(Text(message)); }

void ThrowFileFormat(std::string_view message) { throw System::IO::FileFormatException(Text(message)); }

void ThrowOverflow(std::string_view message) { throw System::OverflowException(Text(message)); }

std::vector<uint8_t> ReadWholeFile(const std::u16string& path) {
  using namespace System::IO::detail;
  const std::string os = OsPath(path);
  const int fd = ::open(os.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowIoError(errno, path, os, TPathKind::File);
  // Declared right after the open succeeds, so the descriptor is closed on the normal return and
  // on every throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowIoError(errno, path, os, TPathKind::File);
  // A read-only open succeeds on a directory, so it is turned away here with the error a read
  // would give.
  if (S_ISDIR(st.st_mode)) ThrowIoError(EISDIR, path, os, TPathKind::File);
  std::vector<uint8_t> data;
  // The reported size only serves to refuse an oversized file early and to reserve memory once;
  // the loop below reads until end of file whatever it says.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (uint64_t(st.st_size) > kMaxImageBytes) ThrowOverflow("The image file is larger than 2^31 - 1 bytes.");
    data.reserve(size_t(st.st_size));
  }
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read before any data arrives is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowIoError(errno, path, os, TPathKind::File);
    if (n == 0) break;
    // Checked again for each chunk, because a file can grow after fstat and a pipe or device skips
    // the size test above.
    if (data.size() + size_t(n) > kMaxImageBytes) ThrowOverflow("The image file is larger than 2^31 - 1 bytes.");
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

}  // namespace wpf_detail
