// Which of the .NET layer's exceptions a call throws.
#pragma once
#include <string>

#include "platform/dotnet/DotNetExceptions.h"

namespace dotnettest {

// The most derived of the layer's exception types that fn throws, "none" when it returns.
template <typename F>
std::string ThrownType(F&& fn) {
  using namespace System;
  using namespace System::IO;
  try {
    fn();
  } catch (const FileNotFoundException&) {
    return "FileNotFound";
  } catch (const DirectoryNotFoundException&) {
    return "DirectoryNotFound";
  } catch (const PathTooLongException&) {
    return "PathTooLong";
  } catch (const IOException&) {
    return "IO";
  } catch (const UnauthorizedAccessException&) {
    return "UnauthorizedAccess";
  } catch (const ArgumentNullException&) {
    return "ArgumentNull";
  } catch (const ArgumentOutOfRangeException&) {
    return "ArgumentOutOfRange";
  } catch (const ArgumentException&) {
    return "Argument";
  } catch (const ObjectDisposedException&) {
    return "ObjectDisposed";
  } catch (const InvalidOperationException&) {
    return "InvalidOperation";
  } catch (const NotSupportedException&) {
    return "NotSupported";
  } catch (const OverflowException&) {
    return "Overflow";
  } catch (const FileFormatException&) {
    return "FileFormat";
  } catch (const Exception&) {
    return "Exception";
  } catch (...) {
    return "other";
  }
  return "none";
}

}  // namespace dotnettest
