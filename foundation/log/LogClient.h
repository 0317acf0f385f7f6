// The log client: records go to the shared-memory ring that the outside log server reads.
// Formats follow the original runtime's printf rules: %I64d/%I64u/%I64x take 64-bit values,
// 'l' is 32 bits, and in wide formats %s takes a UTF-16 string and %S a narrow one.
// (No printf format attribute: the compiler would check these against the C library rules.)
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

enum TLogRecordType : uint32_t {
  lrtInformation = 0,
  lrtWarning = 1,
  lrtError = 2,
  lrtInformationW = 3,
  lrtErrorW = 5,
  lrtThreadNameW = 6,
};

void LogInfo(const char* format, ...);
void LogInfoV(const char* format, ...);
void LogWarning(const char* format, ...);
void LogError(const char* format, ...);
void LogErrorV(const char* format, ...);
void LogInfoW(const char16_t* format, ...);
void LogErrorW(const char16_t* format, ...);

// The writers behind the calls. args == nullptr: the format is the text itself.
void LogWriteRecord(const char* format, va_list* args, TLogRecordType type, uint8_t minLevel);
void LogWriteRecordW(const char16_t* format, va_list* args, TLogRecordType type);

// The ring's level byte; 0 while disabled or not connected.
uint8_t LogGetLevel();
bool LogClientIsEnabled();

// Run at library load and unload. Init after Shutdown starts a fresh client (tests use this
// after pointing the named objects at a private namespace).
void LogClientInit();
void LogClientShutdown();

// Tries to reach the server's channel now, as the first always-written call would; true once
// connected (records may still be dropped when the ring could not be had).
bool LogClientConnect();
// The full path of the module holding the client, as looked up in the server registry.
std::u16string LogClientModulePath();

class TLogFunctionScope {
 public:
  explicit TLogFunctionScope(const char* name);
  ~TLogFunctionScope();

 private:
  std::string sName;
};

class TLogFunctionResultScope {
 public:
  TLogFunctionResultScope(const char* name, const int32_t* pResult);
  ~TLogFunctionResultScope();

 private:
  std::string sName;
  const int32_t* pResult;
};

class TLogDetailResultScope {
 public:
  TLogDetailResultScope(const char* name, const uint8_t* pResult);
  ~TLogDetailResultScope();

 private:
  std::string sName;
  const uint8_t* pResult;
};
