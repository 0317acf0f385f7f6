/*
 * Implements a family of exception types modelled on .NET's, all built on one base that holds the
 * text. A message given to a derived constructor is moved up the chain, one base at a time, until
 * Exception stores it as UTF-16 and converts it to UTF-8. The derived constructors add no state of
 * their own, so the types differ by their place in the hierarchy, which decides what a handler for
 * a base type catches.
 */
#include "platform/dotnet/DotNetExceptions.h"

#include <utility>

#include "platform/win32/Win32Api.h"

namespace System {

Exception::Exception() : Exception(u"Exception of type 'System.Exception' was thrown.") {}
// A message with an unpaired surrogate still gives a readable what() (U+FFFD in its place).
Exception::Exception(std::u16string message) : sMessage(std::move(message)), sWhat(Utf16ToUtf8(sMessage)) {}
Exception::~Exception() = default;
// The text was converted during construction, so nothing is allocated or thrown here. The pointer
// refers to sWhat's buffer and must not be used after the exception object is gone.
const char* Exception::what() const noexcept { return sWhat.c_str(); }

ArgumentException::ArgumentException(std::u16string message) : Exception(std::move(message)) {}
ArgumentException::~ArgumentException() = default;

// The argument is the whole message, whereas .NET's one-string constructor takes a parameter name.
ArgumentNullException::ArgumentNullException(std::u16string message) : ArgumentException(std::move(message)) {}
ArgumentNullException::~ArgumentNullException() = default;

ArgumentOutOfRangeException::ArgumentOutOfRangeException(std::u16string message)
    : ArgumentException(std::move(message)) {}
ArgumentOutOfRangeException::~ArgumentOutOfRangeException() = default;

ArithmeticException::ArithmeticException(std::u16string message) : Exception(std::move(message)) {}
ArithmeticException::~ArithmeticException() = default;

OverflowException::OverflowException(std::u16string message) : ArithmeticException(std::move(message)) {}
OverflowException::~OverflowException() = default;

FormatException::FormatException(std::u16string message) : Exception(std::move(message)) {}
FormatException::~FormatException() = default;

NotSupportedException::NotSupportedException(std::u16string message) : Exception(std::move(message)) {}
NotSupportedException::~NotSupportedException() = default;

InvalidOperationException::InvalidOperationException(std::u16string message) : Exception(std::move(message)) {}
InvalidOperationException::~InvalidOperationException() = default;

// Takes the object's name, not a message: u"Stream" gives a second line reading Object name:
// 'Stream'. An empty name leaves just the two quotes.
ObjectDisposedException::ObjectDisposedException(const std::u16string& objectName)
    : InvalidOperationException(u"Cannot access a disposed object.\nObject name: '" + objectName + u"'.") {}
ObjectDisposedException::~ObjectDisposedException() = default;

UnauthorizedAccessException::UnauthorizedAccessException(std::u16string message) : Exception(std::move(message)) {}
UnauthorizedAccessException::~UnauthorizedAccessException() = default;

namespace IO {

IOException::IOException(std::u16string message) : Exception(std::move(message)) {}
IOException::~IOException() = default;

DirectoryNotFoundException::DirectoryNotFoundException(std::u16string message) : IOException(std::move(message)) {}
DirectoryNotFoundException::~DirectoryNotFoundException() = default;

FileNotFoundException::FileNotFoundException(std::u16string message) : IOException(std::move(message)) {}
FileNotFoundException::~FileNotFoundException() = default;

// Derives from FormatException despite its namespace, so a handler for IOException does not catch
// it.
FileFormatException::FileFormatException(std::u16string message) : FormatException(std::move(message)) {}
FileFormatException::~FileFormatException() = default;

PathTooLongException::PathTooLongException(std::u16string message) : IOException(std::move(message)) {}
PathTooLongException::~PathTooLongException() = default;

}  // namespace IO
}  // namespace System
