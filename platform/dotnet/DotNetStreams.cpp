/*
 * Implements streams over a byte vector and over a POSIX descriptor, with CopyTo moving data
 * between any two through their Read and Write. Closing sets one mark, bOpen false or fd -1, which
 * CheckOpen tests at the start of later operations and turns into ObjectDisposedException.
 * MemoryStream keeps its own position, while FileStream leaves it to the kernel and also holds an
 * flock for as long as it is open, which is how FileShare takes effect. Seeks on both go through
 * SeekTarget, so they fail alike at the limits.
 */
#include "platform/dotnet/DotNetStreams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/dotnet/DotNetPosix.h"

namespace System::IO {

using detail::NoIntr;
using detail::OsPath;
using detail::ThrowIoError;
using detail::TPathKind;

namespace {

// A null buffer is accepted with a count of zero, so code that goes on must not hand it to memcpy.
void CheckBuffer(const void* buffer, size_t count) {
  if (buffer == nullptr && count > 0) throw ArgumentNullException(u"Buffer cannot be null.\nParameter name: buffer");
}

[[noreturn]] void ThrowBeforeBegin() {
  throw IOException(u"An attempt was made to move the position before the beginning of the stream.");
}

// base + offset, or IOException when it leaves [0, int64 max].
int64_t SeekTarget(int64_t base, int64_t offset) {
  int64_t target;
  // A sum can overflow only when both operands have the same sign, so the sign of offset tells
  // which end was passed. Base 10 with the largest int64 is too long; base 10 with offset -11 does
  // not overflow but gives -1 and is caught below.
  if (__builtin_add_overflow(base, offset, &target)) {
    if (offset < 0) ThrowBeforeBegin();
    throw IOException(u"Stream was too long.");
  }
  if (target < 0) ThrowBeforeBegin();
  return target;
}

SeekOrigin CheckOrigin(SeekOrigin origin) {
  // An enum class variable can hold values that no enumerator names, for example after a cast from
  // an integer.
  if (origin != SeekOrigin::Begin && origin != SeekOrigin::Current && origin != SeekOrigin::End)
    throw ArgumentException(u"Invalid seek origin.\nParameter name: origin");
  return origin;
}

}  // namespace

// ---- Stream

Stream::~Stream() = default;

void Stream::CopyTo(Stream& destination, size_t bufferSize) {
  if (bufferSize == 0) throw ArgumentOutOfRangeException(u"Positive number required.\nParameter name: bufferSize");
  // A stream that can neither read nor write is taken to be closed; one that can only write gets
  // NotSupportedException. The destination is judged the same way, and both before the buffer is
  // allocated.
  if (!CanRead()) {
    if (!CanWrite()) throw ObjectDisposedException(u"Stream");
    throw NotSupportedException(u"Stream does not support reading.");
  }
  if (!destination.CanWrite()) {
    if (!destination.CanRead()) throw ObjectDisposedException(u"destination");
    throw NotSupportedException(u"Stream does not support writing.");
  }
  std::vector<uint8_t> buffer(bufferSize);
  for (;;) {
    // Read may deliver less than was asked, and only 0 means the end, so exactly n bytes are
    // passed on.
    size_t n = Read(buffer.data(), buffer.size());
    if (n == 0) break;
    destination.Write(buffer.data(), n);
  }
}

// ---- MemoryStream

MemoryStream::MemoryStream() = default;
MemoryStream::MemoryStream(std::vector<uint8_t> bytes) : vBytes(std::move(bytes)) {}
MemoryStream::~MemoryStream() = default;

void MemoryStream::CheckOpen() const {
  if (!bOpen) throw ObjectDisposedException(u"MemoryStream");
}

// Only ever lengthens vBytes, filling with zeros. The int64 limit is there because lengths and
// positions are handed out as int64_t.
void MemoryStream::Grow(uint64_t size) {
  if (size <= vBytes.size()) return;
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || size > vBytes.max_size())
    throw IOException(u"Stream was too long.");
  // With capacity 100, a size of 101 reserves 200 and a size of 500 reserves 500. The reserve
  // comes first so that resize needs no second allocation; running out of memory in either is
  // reported as IOException.
  try {
    // Doubling keeps a run of small writes linear.
    if (size > vBytes.capacity()) vBytes.reserve(std::max<uint64_t>(size, std::min<uint64_t>(vBytes.capacity() * 2, vBytes.max_size())));
    vBytes.resize(size);
  } catch (const std::bad_alloc&) {
    throw IOException(u"Stream was too long.");
  } catch (const std::length_error&) {
    throw IOException(u"Stream was too long.");
  }
}

int64_t MemoryStream::Length() const {
  CheckOpen();
  return static_cast<int64_t>(vBytes.size());
}

int64_t MemoryStream::Position() const {
  CheckOpen();
  return i64Position;
}

void MemoryStream::SetPosition(int64_t value) {
  CheckOpen();
  if (value < 0) throw ArgumentOutOfRangeException(u"Non-negative number required.\nParameter name: value");
  // A position past the end is allowed: Read then returns 0, and Write fills the gap.
  i64Position = value;
}

int64_t MemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  CheckOpen();
  int64_t base = 0;
  switch (CheckOrigin(origin)) {
    case SeekOrigin::Begin: base = 0; break;
    case SeekOrigin::Current: base = i64Position; break;
    case SeekOrigin::End: base = static_cast<int64_t>(vBytes.size()); break;
  }
  // SeekTarget throws before the assignment, so a failed seek leaves the position where it was.
  i64Position = SeekTarget(base, offset);
  return i64Position;
}

void MemoryStream::SetLength(int64_t value) {
  CheckOpen();
  if (value < 0) throw ArgumentOutOfRangeException(u"Non-negative number required.\nParameter name: value");
  // Shrinking does not pull the position back, so it may end up past the new end.
  if (static_cast<uint64_t>(value) < vBytes.size())
    vBytes.resize(static_cast<size_t>(value));
  else
    Grow(static_cast<uint64_t>(value));
}

size_t MemoryStream::Read(void* buffer, size_t count) {
  CheckOpen();
  CheckBuffer(buffer, count);
  // This must precede the subtraction below, which would wrap for a position past the end.
  if (static_cast<uint64_t>(i64Position) >= vBytes.size()) return 0;
  size_t n = std::min<size_t>(count, vBytes.size() - static_cast<size_t>(i64Position));
  // With a count of zero the buffer may be null, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (n > 0) std::memcpy(buffer, vBytes.data() + i64Position, n);
  i64Position += static_cast<int64_t>(n);
  return n;
}

void MemoryStream::Write(const void* buffer, size_t count) {
  CheckOpen();
  CheckBuffer(buffer, count);
  // Returning before Grow means that an empty write past the end does not lengthen the stream.
  if (count == 0) return;
  uint64_t end = static_cast<uint64_t>(i64Position) + count;
  // An unsigned sum smaller than one of its terms has wrapped. Sums that do not wrap but exceed
  // the int64 range are refused by Grow.
  if (end < count) throw IOException(u"Stream was too long.");
  Grow(end);  // zero-fills a gap left by a position past the end
  std::memcpy(vBytes.data() + i64Position, buffer, count);
  // Moved last, so a write that fails in Grow leaves the position unchanged.
  i64Position = static_cast<int64_t>(end);
}

void MemoryStream::Flush() { CheckOpen(); }

void MemoryStream::Close() { bOpen = false; }

int64_t MemoryStream::Capacity() const {
  CheckOpen();
  return static_cast<int64_t>(vBytes.capacity());
}

void MemoryStream::SetCapacity(int64_t value) {
  CheckOpen();
  // The signed comparison refuses negative values as well, since the size is at least 0.
  if (value < static_cast<int64_t>(vBytes.size()))
    throw ArgumentOutOfRangeException(u"capacity was less than the current size.\nParameter name: value");
  // Tested ahead so that reserve cannot throw length_error, which leaves bad_alloc as the one
  // failure to catch.
  if (static_cast<uint64_t>(value) > vBytes.max_size()) throw IOException(u"Stream was too long.");
  try {
    // reserve does not shrink: a value between the size and the current capacity is accepted and
    // changes nothing.
    vBytes.reserve(static_cast<size_t>(value));
  } catch (const std::bad_alloc&) {
    throw IOException(u"Stream was too long.");
  }
}

// Has no open check: Close leaves vBytes in place, so the bytes can still be collected from a
// closed stream.
std::vector<uint8_t> MemoryStream::ToArray() const { return vBytes; }

// ---- FileStream

FileStream::FileStream(std::u16string_view path, FileMode mode, FileAccess access, FileShare share)
    : strPath(path), strOsPath(OsPath(path)), eAccess(access) {
  // The arguments are checked before the open, so a bad one neither creates a file nor leaves a
  // descriptor. The path is converted earlier still, in the initializer list, so a bad path is
  // reported first.
  if (access != FileAccess::Read && access != FileAccess::Write && access != FileAccess::ReadWrite)
    throw ArgumentOutOfRangeException(u"Enum value was out of legal range.\nParameter name: access");
  if (share < FileShare::None || share > FileShare::ReadWrite)
    throw ArgumentOutOfRangeException(u"Enum value was out of legal range.\nParameter name: share");
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (mode) {
    case FileMode::CreateNew: flags |= O_CREAT | O_EXCL; break;
    // O_TRUNC is left out on purpose: Create empties an existing file only after the lock below is
    // held, so a call that is locked out does not wipe a file in use.
    case FileMode::Create:
    case FileMode::OpenOrCreate: flags |= O_CREAT; break;
    case FileMode::Open: break;
    default: throw ArgumentOutOfRangeException(u"Enum value was out of legal range.\nParameter name: mode");
  }
  const bool creating = mode != FileMode::Open;
  if (creating && access == FileAccess::Read)
    throw ArgumentException(u"Combining FileMode: " + std::u16string(mode == FileMode::CreateNew ? u"CreateNew" : mode == FileMode::Create ? u"Create" : u"OpenOrCreate") +
                            u" with FileAccess: Read is invalid.");
  flags |= access == FileAccess::Read ? O_RDONLY : access == FileAccess::Write ? O_WRONLY : O_RDWR;
  // Not blocking on a FIFO without a writer; cleared again below.
  int f = NoIntr([&] { return ::open(strOsPath.c_str(), flags | O_NONBLOCK, 0666); });
  if (f < 0) ThrowIoError(errno, strPath, strOsPath, TPathKind::File);
  fd = f;
  // From here on the destructor of a half-made object does not run: close by hand on a throw.
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0) ThrowError(errno);
    // A folder can be opened read-only with FileMode::Open, so it is refused here.
    if (S_ISDIR(st.st_mode)) ThrowIoError(EISDIR, strPath, strOsPath, TPathKind::File);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) ThrowError(errno);
    // None takes the exclusive lock, and every other share value the same shared one, so Read,
    // Write and ReadWrite do not differ here. The lock is advisory: it binds only those who also
    // call flock. It belongs to this open, so a second stream in the same process conflicts too.
    const int lockOp = share == FileShare::None ? LOCK_EX : LOCK_SH;
    if (NoIntr([&] { return ::flock(fd, lockOp | LOCK_NB); }) != 0) {
      // Saved because unlink may overwrite errno. LOCK_NB makes a conflict fail at once with
      // EWOULDBLOCK, which ThrowIoError reports as a file in use.
      int err = errno;
      // A file this call made and could not lock is not left behind, unless another process
      // took it in between: then it is theirs.
      if (mode == FileMode::CreateNew && err != EWOULDBLOCK) ::unlink(strOsPath.c_str());
      ThrowIoError(err, strPath, strOsPath, TPathKind::File);
    }
    if (mode == FileMode::Create && S_ISREG(st.st_mode) && st.st_size > 0 &&
        NoIntr([&] { return ::ftruncate(fd, 0); }) != 0)
      ThrowError(errno);
    // Pipes and the like refuse lseek. The answer is kept for the calls that need a position or
    // length.
    bSeekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
  } catch (...) {
    ::close(fd);
    fd = -1;
    throw;
  }
}

FileStream::~FileStream() { Close(); }

// Can be called repeatedly, and the destructor relies on that. Closing the descriptor also gives
// up the lock.
void FileStream::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void FileStream::CheckOpen() const {
  if (fd < 0) throw ObjectDisposedException(u"FileStream");
}

void FileStream::ThrowError(int err) const { ThrowIoError(err, strPath, strOsPath, TPathKind::File); }

// False once closed, as CanWrite is too; CopyTo tells a closed stream by both being false.
bool FileStream::CanRead() const { return fd >= 0 && eAccess != FileAccess::Write; }
bool FileStream::CanWrite() const { return fd >= 0 && eAccess != FileAccess::Read; }
bool FileStream::CanSeek() const { return fd >= 0 && bSeekable; }

int64_t FileStream::Length() const {
  CheckOpen();
  if (!bSeekable) throw NotSupportedException(u"Stream does not support seeking.");
  struct stat st;
  if (::fstat(fd, &st) != 0) ThrowError(errno);
  return st.st_size;
}

int64_t FileStream::Position() const {
  CheckOpen();
  if (!bSeekable) throw NotSupportedException(u"Stream does not support seeking.");
  // Asked of the kernel each time, since read and write move the offset there and no copy is kept.
  off_t p = ::lseek(fd, 0, SEEK_CUR);
  if (p < 0) ThrowError(errno);
  return p;
}

void FileStream::SetPosition(int64_t value) {
  // The open check comes first so that a closed stream reports being disposed rather than a bad
  // value.
  if (value < 0) {
    CheckOpen();
    throw ArgumentOutOfRangeException(u"Non-negative number required.\nParameter name: value");
  }
  Seek(value, SeekOrigin::Begin);
}

int64_t FileStream::Seek(int64_t offset, SeekOrigin origin) {
  CheckOpen();
  CheckOrigin(origin);
  if (!bSeekable) throw NotSupportedException(u"Stream does not support seeking.");
  // CheckOrigin has passed, so the last case can only be End. The target is computed here and set
  // absolutely, which gives limit errors SeekTarget's exceptions instead of a bare EINVAL.
  int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? Position() : Length();
  off_t p = ::lseek(fd, SeekTarget(base, offset), SEEK_SET);
  if (p < 0) ThrowError(errno);
  return p;
}

void FileStream::SetLength(int64_t value) {
  CheckOpen();
  if (value < 0) throw ArgumentOutOfRangeException(u"Non-negative number required.\nParameter name: value");
  if (!bSeekable) throw NotSupportedException(u"Stream does not support seeking.");
  if (!CanWrite()) throw NotSupportedException(u"Stream does not support writing.");
  // ftruncate leaves the file position alone, and added bytes read as zeros. A negative value was
  // refused above, so EINVAL is reported as a file that is too large.
  if (NoIntr([&] { return ::ftruncate(fd, value); }) != 0) ThrowError(errno == EINVAL ? EFBIG : errno);
}

size_t FileStream::Read(void* buffer, size_t count) {
  CheckOpen();
  CheckBuffer(buffer, count);
  if (!CanRead()) throw NotSupportedException(u"Stream does not support reading.");
  if (count == 0) return 0;
  // One call reads at most what read(2) takes at once.
  count = std::min<size_t>(count, 0x7ffff000);
  // May return fewer bytes than asked; 0 means the end of the file.
  ssize_t n = NoIntr([&] { return ::read(fd, buffer, count); });
  if (n < 0) ThrowError(errno);
  return static_cast<size_t>(n);
}

void FileStream::Write(const void* buffer, size_t count) {
  CheckOpen();
  CheckBuffer(buffer, count);
  if (!CanWrite()) throw NotSupportedException(u"Stream does not support writing.");
  const auto* p = static_cast<const uint8_t*>(buffer);
  // write may accept only part of the data, so the loop continues with the rest. If a later round
  // fails, the bytes already written stay in the file and the position has moved past them.
  while (count > 0) {
    ssize_t n = NoIntr([&] { return ::write(fd, p, std::min<size_t>(count, 0x7ffff000)); });
    if (n < 0) ThrowError(errno);
    // Without this, a write that keeps accepting nothing would loop forever.
    if (n == 0) ThrowError(ENOSPC);
    p += n;
    count -= static_cast<size_t>(n);
  }
}

// Nothing is buffered in this class: Write has already handed its bytes to the kernel.
void FileStream::Flush() { CheckOpen(); }

void FileStream::Flush(bool flushToDisk) {
  CheckOpen();
  // EINVAL and EROFS mean that the descriptor does not support syncing, as with a pipe, and are
  // not treated as failures. A read-only stream has nothing of its own to sync.
  if (flushToDisk && CanWrite() && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ThrowError(errno);
}

}  // namespace System::IO
