// The log server side of the log protocol: publishes folder records in the registry, owns
// channel rings (level and suspended bytes) and reads the records clients put on them.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/named/NamedObjects.h"

struct TLogServerRecord {
  uint32_t dwType = 0;
  uint32_t dwProcessId = 0;
  uint32_t dwModuleId = 0;
  uint32_t dwThreadId = 0;
  uint64_t qwTimeMs = 0;
  bool bLostRecords = false;
  uint32_t dwTotalSize = 0;
  uint32_t dwTextSize = 0;
  std::string sText;  // UTF-8, terminator removed
};

struct TLogServerModule {
  uint32_t dwId = 0;
  std::u16string sPath;
};

class TLogServer {
 public:
  TLogServer() = default;
  ~TLogServer();
  TLogServer(const TLogServer&) = delete;
  TLogServer& operator=(const TLogServer&) = delete;

  // Opens or creates the registry mutex and mapping.
  bool OpenRegistry();
  // Appends a folder record naming the channel and modules; false when the registry is
  // missing, full or the texts do not fit their fields.
  bool AddFolder(const std::u16string& folder, const std::u16string& channel,
                 const std::vector<TLogServerModule>& modules);
  // Whether a folder record with exactly this folder and channel is present.
  bool HasFolder(const std::u16string& folder, const std::u16string& channel);

  // Opens or creates the channel's ring, mutex and event (a new ring gets its header).
  bool OpenChannel(const std::u16string& channel);
  bool SetLevel(const std::u16string& channel, uint8_t level);
  bool SetSuspended(const std::u16string& channel, bool suspended);
  // Takes every complete record off the ring, advancing the read index. A record whose size
  // makes no sense empties the ring (the rest cannot be framed).
  std::vector<TLogServerRecord> ReadRecords(const std::u16string& channel);
  // Waits for the channel's "Log Ready" event; true when signalled.
  bool WaitReady(const std::u16string& channel, uint32_t milliseconds);

  // Raw views for tests that need to look at or damage the shared layouts.
  uint8_t* RegistryView() const { return registry.Data(); }
  size_t RegistrySize() const { return registry.Size(); }
  uint8_t* RingView(const std::u16string& channel);
  bool LockRing(const std::u16string& channel);
  void UnlockRing(const std::u16string& channel);
  bool LockRegistry();
  void UnlockRegistry();

  // Removes the named objects (those of the registry, or of one channel).
  static void UnlinkRegistry();
  static void UnlinkChannel(const std::u16string& channel);

 private:
  struct TChannel {
    TNamedMutex mutex;
    TNamedMapping ring;
    TNamedEvent ready;
  };
  TChannel* Find(const std::u16string& channel);

  TNamedMutex registryMutex;
  TNamedMapping registry;
  std::map<std::u16string, std::unique_ptr<TChannel>> channels;
};
