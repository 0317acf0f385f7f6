// The player's lifetime: construction, destruction and the static helpers.
#include "engine/QelPlayerBase.h"

#include "export/driver/QelEncoder.h"
#include "foundation/diag/VeyMemoryChecker.h"
#include "foundation/log/LogClient.h"
#include "platform/mp4/Mp4File.h"

TQelPlayerBase::TQelPlayerBase() {
  static const char* const kFn = "TQelPlayerBase::TQelPlayerBase";
  pObjectsLock = new CRITICAL_SECTION;
  InitializeCriticalSection(pObjectsLock);
  LogInfo("%s", kFn);
  for (int16_t& d : AudioMixDither) d = Win32Rand() > 0x3FFF ? 1 : 0;
  pMemoryChecker = new TVeyMemoryChecker();
  Mp4SetMessageCallback(&TQelPlayerBase::LogMP4LibraryMessage);
  RandomGenerator.seed(uint64_t(uint32_t(std::random_device{}())));
  InitializeCriticalSection(&csPlayerLock);
  // The file holder exists before Close runs, since Close clears its handle.
  pMP4File = new TMP4FileHolder{this, nullptr};
  Close();
  hStartPlayEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  pEncoder = new TQelEncoder();
  LogInfo("%s exit", kFn);
}

TQelPlayerBase::~TQelPlayerBase() {
  static const char* const kFn = "TQelPlayerBase::~TQelPlayerBase";
  LogInfo("%s", kFn);
  Stop();
  AudioTrackClose();
  Close();
  delete pMP4File;
  pMP4File = nullptr;
  if (hStartPlayEvent) CloseHandle(hStartPlayEvent);
  DeleteCriticalSection(&csPlayerLock);
  delete pEncoder;
  pEncoder = nullptr;
  // Finishes a multi-movie export still running.
  delete pMultiExportEncoder;
  pMultiExportEncoder = nullptr;
  LogInfo("%s exit", kFn);
  DeleteCriticalSection(pObjectsLock);
  delete pObjectsLock;
  // Last: stops and joins the monitor thread.
  delete pMemoryChecker;
}

void TQelPlayerBase::InitMemoryLeaks() {}

void TQelPlayerBase::ReportMemoryLeaks() {}

uint32_t TQelPlayerBase::GetRenderersCount() { return TVideoRenderer_Max; }

