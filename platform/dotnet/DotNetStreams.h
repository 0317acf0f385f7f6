// System.IO streams: the abstract Stream, MemoryStream and FileStream.
//
// Positions and lengths are 64-bit; counts are size_t. As in .NET, every call on a closed stream
// but Close/Dispose (and MemoryStream's ToArray/GetBuffer, which outlive it) throws
// ObjectDisposedException, and CanRead/CanWrite/CanSeek answer false once it is closed. A call
// the stream does not offer (reading a write-only FileStream, seeking a pipe) throws
// NotSupportedException; a negative position or length ArgumentOutOfRangeException; a seek before
// the start IOException. File errors become the exceptions DotNetIO.h lists for their errno.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dotnet/DotNetExceptions.h"

namespace System::IO {

enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };

class QEL_EXPORT Stream {
 public:
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  virtual bool CanRead() const = 0;
  virtual bool CanWrite() const = 0;
  virtual bool CanSeek() const = 0;

  virtual int64_t Length() const = 0;
  virtual int64_t Position() const = 0;
  // A position past the end is allowed; a later write fills the gap with zeros.
  virtual void SetPosition(int64_t value) = 0;
  // The new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  // Cuts or zero-extends; the position stays where it was (past the end after a cut).
  virtual void SetLength(int64_t value) = 0;

  // Up to count bytes at the position, which moves past them; 0 only at the end (or count 0).
  virtual size_t Read(void* buffer, size_t count) = 0;
  size_t Read(std::span<uint8_t> buffer) { return Read(buffer.data(), buffer.size()); }
  // All count bytes or an exception.
  virtual void Write(const void* buffer, size_t count) = 0;
  void Write(std::span<const uint8_t> buffer) { Write(buffer.data(), buffer.size()); }
  virtual void Flush() = 0;

  // Everything from the position to the end, written at destination's position.
  void CopyTo(Stream& destination, size_t bufferSize = 81920);

  // Releases what the stream holds; repeated calls do nothing.
  virtual void Close() = 0;
  void Dispose() { Close(); }

 protected:
  Stream() = default;
};

// Bytes in memory, growing as they are written.
class QEL_EXPORT MemoryStream : public Stream {
 public:
  MemoryStream();
  // Starts with these bytes, positioned at 0; still writable and growable.
  explicit MemoryStream(std::vector<uint8_t> bytes);
  ~MemoryStream() override;

  bool CanRead() const override { return bOpen; }
  bool CanWrite() const override { return bOpen; }
  bool CanSeek() const override { return bOpen; }
  int64_t Length() const override;
  int64_t Position() const override;
  void SetPosition(int64_t value) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetLength(int64_t value) override;
  using Stream::Read;
  using Stream::Write;
  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  void Flush() override;
  void Close() override;

  // Room reserved ahead of writes, so that a writer knowing its size grows the buffer once.
  int64_t Capacity() const;
  void SetCapacity(int64_t value);

  // A copy of the Length bytes.
  std::vector<uint8_t> ToArray() const;
  // The Length bytes in place; valid until the next call that changes the stream.
  std::span<const uint8_t> GetBuffer() const { return {vBytes.data(), vBytes.size()}; }

 private:
  void CheckOpen() const;
  // Makes the content at least size bytes long; IOException when that cannot be had.
  void Grow(uint64_t size);

  std::vector<uint8_t> vBytes;
  int64_t i64Position = 0;
  bool bOpen = true;
};

// Only the modes the wrapper uses; the values are .NET's. Create truncates an existing file (after
// its lock is taken, so a held file is never cut); OpenOrCreate keeps it.
enum class FileMode { CreateNew = 1, Create = 2, Open = 3, OpenOrCreate = 4 };
enum class FileAccess { Read = 1, Write = 2, ReadWrite = 3 };
enum class FileShare { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

// A file opened without a buffer of its own. The open takes a flock at once, without waiting:
// exclusive for FileShare::None, shared for any other share, so a stream shared with nobody (the
// locker) and any other stream on the same file, in this process or another, exclude each other
// (the later open fails with IOException), while readers that share reading coexist. The lock
// belongs to this open file only: it is not inherited by programs started meanwhile and it ends
// with the process that holds it, however that process ends. CreateNew fails with IOException
// when the file exists; Open and FileNotFoundException when it is missing; a folder
// UnauthorizedAccessException; a creating mode with FileAccess::Read ArgumentException.
class QEL_EXPORT FileStream : public Stream {
 public:
  FileStream(std::u16string_view path, FileMode mode, FileAccess access, FileShare share);
  ~FileStream() override;

  // The path as given.
  const std::u16string& Name() const { return strPath; }

  bool CanRead() const override;
  bool CanWrite() const override;
  bool CanSeek() const override;
  int64_t Length() const override;
  int64_t Position() const override;
  void SetPosition(int64_t value) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetLength(int64_t value) override;
  using Stream::Read;
  using Stream::Write;
  size_t Read(void* buffer, size_t count) override;
  // A full disk is IOException; what was written before it stays in the file.
  void Write(const void* buffer, size_t count) override;
  // Nothing is buffered here; flushToDisk also waits until the data is on the device.
  void Flush() override;
  void Flush(bool flushToDisk);
  // Gives the file and its lock up; later calls do nothing.
  void Close() override;

 private:
  void CheckOpen() const;
  [[noreturn]] void ThrowError(int err) const;

  std::u16string strPath;
  std::string strOsPath;
  int fd = -1;
  FileAccess eAccess;
  bool bSeekable = false;
};

}  // namespace System::IO
