// The .NET exceptions the wrapper throws and catches, as C++ classes of the same names and the
// same inheritance (catching IO::IOException catches its three subclasses). Messages are UTF-16
// as .NET's are; what() gives them in UTF-8. Exported, so that a host of the wrapper library
// catches them by type.
#pragma once
#include <exception>
#include <string>

#include "platform/win32/Win32Types.h"

namespace System {

class QEL_EXPORT Exception : public std::exception {
 public:
  // "Exception of type 'System.Exception' was thrown."
  Exception();
  explicit Exception(std::u16string message);
  ~Exception() override;

  const std::u16string& Message() const noexcept { return sMessage; }
  const char* what() const noexcept override;

 private:
  std::u16string sMessage;
  std::string sWhat;
};

class QEL_EXPORT ArgumentException : public Exception {
 public:
  explicit ArgumentException(std::u16string message);
  ~ArgumentException() override;
};

// A null argument where one is needed.
class QEL_EXPORT ArgumentNullException : public ArgumentException {
 public:
  explicit ArgumentNullException(std::u16string message);
  ~ArgumentNullException() override;
};

// A number outside what the call takes (a negative position or length).
class QEL_EXPORT ArgumentOutOfRangeException : public ArgumentException {
 public:
  explicit ArgumentOutOfRangeException(std::u16string message);
  ~ArgumentOutOfRangeException() override;
};

class QEL_EXPORT ArithmeticException : public Exception {
 public:
  explicit ArithmeticException(std::u16string message);
  ~ArithmeticException() override;
};

// A size or count that does not fit the type it must be stored in.
class QEL_EXPORT OverflowException : public ArithmeticException {
 public:
  explicit OverflowException(std::u16string message);
  ~OverflowException() override;
};

class QEL_EXPORT FormatException : public Exception {
 public:
  explicit FormatException(std::u16string message);
  ~FormatException() override;
};

// An operation the object does not offer (reading a write-only stream, decoding a format no
// decoder knows).
class QEL_EXPORT NotSupportedException : public Exception {
 public:
  explicit NotSupportedException(std::u16string message);
  ~NotSupportedException() override;
};

class QEL_EXPORT InvalidOperationException : public Exception {
 public:
  explicit InvalidOperationException(std::u16string message);
  ~InvalidOperationException() override;
};

class QEL_EXPORT ObjectDisposedException : public InvalidOperationException {
 public:
  // "Cannot access a disposed object.\nObject name: '<objectName>'."
  explicit ObjectDisposedException(const std::u16string& objectName);
  ~ObjectDisposedException() override;
};

class QEL_EXPORT UnauthorizedAccessException : public Exception {
 public:
  explicit UnauthorizedAccessException(std::u16string message);
  ~UnauthorizedAccessException() override;
};

namespace IO {

class QEL_EXPORT IOException : public Exception {
 public:
  explicit IOException(std::u16string message);
  ~IOException() override;
};

class QEL_EXPORT DirectoryNotFoundException : public IOException {
 public:
  explicit DirectoryNotFoundException(std::u16string message);
  ~DirectoryNotFoundException() override;
};

class QEL_EXPORT FileNotFoundException : public IOException {
 public:
  explicit FileNotFoundException(std::u16string message);
  ~FileNotFoundException() override;
};

// Data that claims a format but breaks it (a corrupt image).
class QEL_EXPORT FileFormatException : public FormatException {
 public:
  explicit FileFormatException(std::u16string message);
  ~FileFormatException() override;
};

class QEL_EXPORT PathTooLongException : public IOException {
 public:
  explicit PathTooLongException(std::u16string message);
  ~PathTooLongException() override;
};

}  // namespace IO
}  // namespace System
