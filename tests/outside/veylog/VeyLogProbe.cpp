// A library of its own that logs through VeyLog, as the wrapper library does: it holds its own
// copy of the log client.
#include <string>

#include "foundation/log/LogClient.h"
#include "outside/veylog/VeyLog.h"
#include "platform/win32/Win32Types.h"

QEL_EXPORT void VeyLogProbeWrite(const std::u16string& what) { VeyLogLibraryCore::VeyLog::Info(u"probe {0}", what); }
QEL_EXPORT std::u16string VeyLogProbeModulePath() { return LogClientModulePath(); }
QEL_EXPORT bool VeyLogProbeClientRunning() { return LogClientIsEnabled(); }
