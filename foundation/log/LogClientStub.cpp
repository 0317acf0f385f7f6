// Placeholder until the ring writer lands: every record is dropped.
#include "foundation/log/LogClient.h"

void LogInfo(const char*, ...) {}
void LogInfoV(const char*, ...) {}
void LogWarning(const char*, ...) {}
void LogError(const char*, ...) {}
void LogErrorV(const char*, ...) {}
void LogInfoW(const char16_t*, ...) {}
void LogErrorW(const char16_t*, ...) {}
void LogWriteRecord(const char*, va_list*, TLogRecordType, uint8_t) {}
void LogWriteRecordW(const char16_t*, va_list*, TLogRecordType) {}
// The header promises this same level for a disabled client, which agrees with LogClientIsEnabled
// below: it stays false even after LogClientInit has run.
uint8_t LogGetLevel() { return 0; }
bool LogClientIsEnabled() { return false; }
void LogClientInit() {}
void LogClientShutdown() {}
TLogFunctionScope::TLogFunctionScope(const char* name) : sName(name) {}
TLogFunctionScope::~TLogFunctionScope() {}
// The pointer is stored but never read, since the destructor is empty, so with these bodies the
// result variable need not outlive the scope.
TLogFunctionResultScope::TLogFunctionResultScope(const char* name, const int32_t* p) : sName(name), pResult(p) {}
TLogFunctionResultScope::~TLogFunctionResultScope() {}
TLogDetailResultScope::TLogDetailResultScope(const char* name, const uint8_t* p) : sName(name), pResult(p) {}
TLogDetailResultScope::~TLogDetailResultScope() {}
