// The log client: builds records and puts them on the channel's shared-memory ring, which
// the outside log server reads. The server decides, through its registry, which channel this
// library's folder belongs to; until it has, every record is dropped.
#include "foundation/log/LogClient.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "foundation/log/LogProtocol.h"
#include "foundation/log/QelFormat.h"
#include "platform/named/NamedObjects.h"
#include "platform/win32/Win32Api.h"

using namespace qellog;

namespace {

constexpr size_t kBufferStep = 102400;

struct TLogClientState {
  // Serialises start-up, shutdown, connecting, formatting and writing in this process. It is
  // never destroyed, so a call racing with shutdown finds it still there.
  std::recursive_mutex cs;
  std::atomic<bool> bEnabled{false};
  std::atomic<bool> bConnected{false};
  std::atomic<bool> bLostRecords{false};
  // The ring header, read without the lock for the level; null while there is no ring.
  std::atomic<uint8_t*> pRingHeader{nullptr};
  uint32_t dwProcessId = 0;
  uint32_t dwModuleId = 0;
  std::u16string sChannelName;
  std::u16string sModulePath;
  std::u16string sModuleFolder;  // with its trailing '/'
  TNamedMutex registryMutex;
  TNamedMapping registry;
  TNamedMutex ringMutex;
  TNamedMapping ring;
  TNamedEvent logReady;
  uint8_t* pRecordBuffer = nullptr;
  size_t nRecordBufferSize = 0;
  uint8_t* pFormatBuffer = nullptr;
  size_t nFormatBufferSize = 0;
  LONGLONG llFrequency = 0;
};

TLogClientState& S() {
  static TLogClientState* s = new TLogClientState;
  return *s;
}

bool Acquired(DWORD wait) { return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED; }

// Page memory in whole 100 KiB steps, at least one step more than needed; never shrinks.
bool GrowBuffer(uint8_t*& buf, size_t& size, size_t needed) {
  if (size >= needed) return true;
  if (needed > SIZE_MAX - kBufferStep) return false;
  size_t newSize = (needed / kBufferStep) * kBufferStep + kBufferStep;
  if (buf != nullptr) munmap(buf, size);
  buf = nullptr;
  size = 0;
  void* p = mmap(nullptr, newSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  buf = static_cast<uint8_t*>(p);
  size = newSize;
  return true;
}

void FreeBuffer(uint8_t*& buf, size_t& size) {
  if (buf != nullptr) munmap(buf, size);
  buf = nullptr;
  size = 0;
}

char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
  return c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// A 0-terminated UTF-16 string inside [p, p + maxBytes); none when it has no terminator there.
std::optional<std::u16string> ReadString(const uint8_t* p, size_t maxBytes) {
  std::u16string s;
  for (size_t off = 0; off + 2 <= maxBytes; off += 2) {
    char16_t c;
    std::memcpy(&c, p + off, 2);
    if (c == 0) return s;
    s.push_back(c);
  }
  return std::nullopt;
}

// This library's own file: the module that holds this code.
std::u16string FindModulePath() {
  std::string path;
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&FindModulePath), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
      map != nullptr && map->l_name != nullptr && map->l_name[0] != 0) {
    path = map->l_name;
  } else {
    // The main program names no file of its own in the link map.
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, size_t(n));
  }
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (!ec) path = abs.lexically_normal().string();
  return Utf8ToUtf16(path);
}

// The first folder record whose folder is a case-insensitive prefix of this library's folder.
// Every size, count and string read from the shared registry is bounded by the view, so a
// corrupt registry ends the walk instead of looping or reading past it. Registry mutex held.
struct TEntry {
  const uint8_t* p = nullptr;
  size_t size = 0;
};

TEntry FindEntryLocked(const TLogClientState& s) {
  const uint8_t* view = s.registry.Data();
  size_t viewSize = s.registry.Size();
  if (view == nullptr || viewSize < kRegistryFirstRecord) return {};
  uint32_t count = Get32(view);
  size_t off = kRegistryFirstRecord;
  for (uint32_t i = 0; i < count; ++i) {
    if (viewSize - off < 8) break;
    uint32_t size = Get32(view + off);
    uint32_t type = Get32(view + off + 4);
    if (size < 8 || size > viewSize - off) break;
    const uint8_t* rec = view + off;
    if (type == kRegistryFolderRecord && size > kRegFolderOffset) {
      size_t bound = size - kRegFolderOffset < kRegFolderBytes ? size - kRegFolderOffset : kRegFolderBytes;
      std::optional<std::u16string> folder = ReadString(rec + kRegFolderOffset, bound);
      if (folder && s.sModuleFolder.size() >= folder->size() &&
          EqualNoCase(*folder, std::u16string_view(s.sModuleFolder).substr(0, folder->size()))) {
        return {rec, size};
      }
    }
    off += size;
  }
  return {};
}

// Runs fn on the matching entry with the registry mutex held.
template <typename F>
void WithServerEntry(TLogClientState& s, F fn) {
  if (s.registry.Data() == nullptr) return;
  if (!Acquired(s.registryMutex.Wait(INFINITE))) return;
  TEntry e = FindEntryLocked(s);
  if (e.p != nullptr) fn(e);
  s.registryMutex.Release();
}

std::u16string GetChannelName(TLogClientState& s) {
  std::u16string name;
  WithServerEntry(s, [&](const TEntry& e) {
    if (e.size <= kRegChannelOffset) return;
    size_t left = e.size - kRegChannelOffset;
    auto ch = ReadString(e.p + kRegChannelOffset, left < kRegChannelBytes ? left : kRegChannelBytes);
    if (ch) name = *ch;
  });
  return name;
}

uint32_t FindModuleId(TLogClientState& s, const std::u16string& path) {
  uint32_t id = 0;
  WithServerEntry(s, [&](const TEntry& e) {
    if (e.size < kRegModulesOffset) return;
    uint32_t count = Get32(e.p + kRegModuleCountOffset);
    size_t room = (e.size - kRegModulesOffset) / kRegModuleEntryBytes;
    if (count > room) count = uint32_t(room);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* m = e.p + kRegModulesOffset + size_t(i) * kRegModuleEntryBytes;
      auto p = ReadString(m + 4, kRegModulePathBytes);
      if (p && EqualNoCase(*p, path)) {
        id = Get32(m);
        return;
      }
    }
  });
  return id;
}

// cs held.
bool ConnectLocked(TLogClientState& s) {
  if (s.bConnected.load()) return true;
  if (s.sChannelName.empty()) s.sChannelName = GetChannelName(s);
  if (s.sChannelName.empty()) return false;
  s.logReady.Create(kLogReadyPrefix + s.sChannelName, false, false);
  if (s.ringMutex.Create(kRingMutexPrefix + s.sChannelName)) {
    if (Acquired(s.ringMutex.Wait(INFINITE))) {
      bool created = false;
      if (s.ring.Create(kRingMappingPrefix + s.sChannelName, kRingMappingSize, &created)) {
        uint8_t* h = s.ring.Data();
        if (s.ring.Size() < kRingHeaderSize) {
          s.ring.Close();  // too small to hold even the header: no ring
        } else {
          if (created) {
            std::memset(h, 0, kRingHeaderSize);
            Put32(h + kRingCapacityOffset, kRingCapacity);
            Put32(h + kRingUnusedOffset, 0);
          }
          h[kRingSuspendedOffset] = 0;
        }
      }
      s.ringMutex.Release();
    }
    if (s.ring.IsOpen()) s.pRingHeader.store(s.ring.Data(), std::memory_order_release);
  }
  s.bConnected.store(true);
  return true;
}

uint8_t LevelOf(const uint8_t* header) { return __atomic_load_n(header + kRingLevelOffset, __ATOMIC_RELAXED); }

// cs held.
bool CanWriteLocked(TLogClientState& s, uint8_t minLevel) {
  const uint8_t* h = s.pRingHeader.load(std::memory_order_acquire);
  if (h != nullptr && __atomic_load_n(h + kRingSuspendedOffset, __ATOMIC_RELAXED) != 0) s.bLostRecords.store(true);
  if (!s.bEnabled.load()) return false;
  if (!ConnectLocked(s)) return false;
  h = s.pRingHeader.load(std::memory_order_acquire);
  return h != nullptr && LevelOf(h) >= minLevel;
}

uint64_t TimeMs(const TLogClientState& s) {
  LONGLONG c = 0;
  QueryPerformanceCounter(&c);
  LONGLONG f = s.llFrequency > 0 ? s.llFrequency : 1;
  uint64_t t100ns = uint64_t(c / f) * 10000000ull + uint64_t(c % f) * 10000000ull / uint64_t(f);
  return t100ns / 10000ull;
}

// cs held. A record goes on the ring whole or not at all; nothing waits for room. The
// capacity and both indexes come from shared memory and are checked before any use.
void PutRecordLocked(TLogClientState& s, const uint8_t* record, size_t total) {
  uint8_t* h = s.ring.Data();
  if (h == nullptr) return;
  // An abandoned mutex is ours now; it is released like any other.
  if (!Acquired(s.ringMutex.Wait(INFINITE))) return;
  bool written = false;
  if (h[kRingSuspendedOffset] == 0) {
    uint32_t cap = Get32(h + kRingCapacityOffset);
    uint32_t rd = Get32(h + kRingReadOffset);
    uint32_t wr = Get32(h + kRingWriteOffset);
    bool sane = cap > 0 && cap <= s.ring.Size() - kRingHeaderSize && rd < cap && wr < cap;
    if (sane) {
      uint32_t free = rd > wr ? rd - wr : cap - (wr - rd);
      if (total < free) {
        uint8_t* data = h + kRingHeaderSize;
        size_t first = total < size_t(cap - wr) ? total : size_t(cap - wr);
        std::memcpy(data + wr, record, first);
        if (first < total) std::memcpy(data, record + first, total - first);
        size_t end = first < total ? total - first : size_t(wr) + total;
        if (end == cap) end = 0;
        // The record's bytes before the index that publishes them, for readers that look
        // without the mutex.
        std::atomic_thread_fence(std::memory_order_release);
        Put32(h + kRingWriteOffset, uint32_t(end));
        written = true;
      }
    }
  }
  s.ringMutex.Release();
  if (written) s.logReady.Set();
}

// cs held. Builds the record around text of textBytes bytes (terminator included) and puts it.
void WriteTextLocked(TLogClientState& s, TLogRecordType type, const void* text, size_t textBytes, size_t pad) {
  size_t total = sizeof(TLogRecordHeader) + textBytes + pad;
  if (total > kRingCapacity) return;  // could never fit
  if (!GrowBuffer(s.pRecordBuffer, s.nRecordBufferSize, total)) return;
  TLogRecordHeader hdr{};
  hdr.dwTotalSize = uint32_t(total);
  hdr.dwType = type;
  hdr.dwProcessId = s.dwProcessId;
  hdr.dwModuleId = s.dwModuleId;
  hdr.dwThreadId = GetCurrentThreadId();
  hdr.qwTimeMs = TimeMs(s);
  hdr.bLostRecords = s.bLostRecords.load() ? 1 : 0;
  hdr.dwTextSize = uint32_t(textBytes);
  std::memcpy(s.pRecordBuffer, &hdr, sizeof hdr);
  std::memcpy(s.pRecordBuffer + sizeof hdr, text, textBytes);
  std::memset(s.pRecordBuffer + sizeof hdr + textBytes, 0, pad);
  PutRecordLocked(s, s.pRecordBuffer, total);
}

void ShutdownLocked(TLogClientState& s) {
  s.bEnabled.store(false);
  s.pRingHeader.store(nullptr);
  // A thread may still be reading the level through an old header pointer.
  s.ring.CloseKeepingAddressReadable();
  s.ringMutex.Close();
  s.logReady.Close();
  FreeBuffer(s.pRecordBuffer, s.nRecordBufferSize);
  FreeBuffer(s.pFormatBuffer, s.nFormatBufferSize);
  s.registry.Close();
  s.registryMutex.Close();
  s.sChannelName.clear();
}

void MessageBoxToLog(const std::u16string& text, const std::u16string&) { LogErrorW(u"%s", text.c_str()); }

// The cheap test of the detail calls: never connects, never locks.
bool DetailWanted() {
  TLogClientState& s = S();
  if (!s.bEnabled.load(std::memory_order_relaxed) || !s.bConnected.load(std::memory_order_relaxed)) return false;
  const uint8_t* h = s.pRingHeader.load(std::memory_order_acquire);
  return h != nullptr && LevelOf(h) >= 2;
}

}  // namespace

void LogWriteRecord(const char* format, va_list* args, TLogRecordType type, uint8_t minLevel) {
  TLogClientState& s = S();
  if (!s.bEnabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::recursive_mutex> lock(s.cs);
  if (!CanWriteLocked(s, minLevel)) return;
  const char* text = format != nullptr ? format : "";
  size_t len;
  if (args != nullptr && format != nullptr) {
    len = QelFormatToBufferV(reinterpret_cast<char*>(s.pFormatBuffer), s.nFormatBufferSize, format, *args);
    if (len + kNarrowRecordOverhead > kRingCapacity) return;  // could never fit: no buffer for it
    if (len + 1 > s.nFormatBufferSize) {
      if (!GrowBuffer(s.pFormatBuffer, s.nFormatBufferSize, len + 1)) return;
      len = QelFormatToBufferV(reinterpret_cast<char*>(s.pFormatBuffer), s.nFormatBufferSize, format, *args);
    }
    text = reinterpret_cast<const char*>(s.pFormatBuffer);
  } else {
    len = std::strlen(text);
  }
  WriteTextLocked(s, type, text, len + 1, 1);
}

void LogWriteRecordW(const char16_t* format, va_list* args, TLogRecordType type) {
  TLogClientState& s = S();
  if (!s.bEnabled.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::recursive_mutex> lock(s.cs);
  if (!CanWriteLocked(s, 0)) return;
  const char16_t* text = format != nullptr ? format : u"";
  size_t len;
  if (args != nullptr && format != nullptr) {
    auto* buf = reinterpret_cast<char16_t*>(s.pFormatBuffer);
    len = QelFormatToBufferWV(buf, s.nFormatBufferSize / 2, format, *args);
    if (len > kRingCapacity / 2) return;  // could never fit: no buffer for it
    if (2 * len + 2 > s.nFormatBufferSize) {
      if (!GrowBuffer(s.pFormatBuffer, s.nFormatBufferSize, 2 * len + 2)) return;
      buf = reinterpret_cast<char16_t*>(s.pFormatBuffer);
      len = QelFormatToBufferWV(buf, s.nFormatBufferSize / 2, format, *args);
    }
    text = buf;
  } else {
    len = std::char_traits<char16_t>::length(text);
  }
  WriteTextLocked(s, type, text, 2 * len + 2, 2);
}

#define QEL_LOG_FORWARD(type, minLevel)               \
  va_list ap;                                         \
  va_start(ap, format);                               \
  LogWriteRecord(format, &ap, type, minLevel);        \
  va_end(ap)

void LogInfo(const char* format, ...) {
  if (!S().bEnabled.load(std::memory_order_relaxed)) return;
  QEL_LOG_FORWARD(lrtInformation, 0);
}

void LogInfoV(const char* format, ...) {
  if (!DetailWanted()) return;
  QEL_LOG_FORWARD(lrtInformation, 2);
}

void LogWarning(const char* format, ...) {
  if (!S().bEnabled.load(std::memory_order_relaxed)) return;
  QEL_LOG_FORWARD(lrtWarning, 0);
}

void LogError(const char* format, ...) {
  if (!S().bEnabled.load(std::memory_order_relaxed)) return;
  QEL_LOG_FORWARD(lrtError, 0);
}

void LogErrorV(const char* format, ...) {
  if (!DetailWanted()) return;
  QEL_LOG_FORWARD(lrtError, 2);
}

#undef QEL_LOG_FORWARD

void LogInfoW(const char16_t* format, ...) {
  if (!S().bEnabled.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, format);
  LogWriteRecordW(format, &ap, lrtInformationW);
  va_end(ap);
}

void LogErrorW(const char16_t* format, ...) {
  if (!S().bEnabled.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, format);
  LogWriteRecordW(format, &ap, lrtErrorW);
  va_end(ap);
}

uint8_t LogGetLevel() {
  TLogClientState& s = S();
  if (!s.bEnabled.load(std::memory_order_relaxed) || !s.bConnected.load(std::memory_order_relaxed)) return 0;
  const uint8_t* h = s.pRingHeader.load(std::memory_order_acquire);
  return h != nullptr ? LevelOf(h) : 0;
}

bool LogClientIsEnabled() { return S().bEnabled.load(); }

bool LogClientConnect() {
  TLogClientState& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.cs);
  return s.bEnabled.load() && ConnectLocked(s);
}

std::u16string LogClientModulePath() {
  TLogClientState& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.cs);
  return s.sModulePath.empty() ? FindModulePath() : s.sModulePath;
}

void LogClientInit() {
  TLogClientState& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.cs);
  if (s.bEnabled.load()) ShutdownLocked(s);
  s.bConnected.store(false);
  s.bLostRecords.store(false);
  s.dwModuleId = 0;
  s.sChannelName.clear();
  if (s.registryMutex.Create(kRegistryMutexName)) {
    if (Acquired(s.registryMutex.Wait(INFINITE))) {
      bool created = false;
      if (s.registry.Create(kRegistryMappingName, kRegistrySize, &created) && created &&
          s.registry.Size() >= kRegistryFirstRecord) {
        Put32(s.registry.Data(), 0);
      }
      s.registryMutex.Release();
    }
  }
  s.dwProcessId = GetCurrentProcessId();
  s.sModulePath = FindModulePath();
  std::u16string folder = s.sModulePath;
  size_t slash = folder.rfind(u'/');
  s.sModuleFolder = slash == std::u16string::npos ? folder + u"/" : folder.substr(0, slash + 1);
  s.dwModuleId = FindModuleId(s, s.sModulePath);
  QueryPerformanceFrequency(&s.llFrequency);
  SetMessageBoxLogSink(&MessageBoxToLog);
  s.bEnabled.store(true);
}

void LogClientShutdown() {
  TLogClientState& s = S();
  // Cleared before the lock, so that callers stop coming while the current writer ends.
  s.bEnabled.store(false);
  std::lock_guard<std::recursive_mutex> lock(s.cs);
  ShutdownLocked(s);
}

TLogFunctionScope::TLogFunctionScope(const char* name) : sName(name ? name : "") { LogInfo("%s", sName.c_str()); }
TLogFunctionScope::~TLogFunctionScope() { LogInfo("%s exit", sName.c_str()); }

TLogFunctionResultScope::TLogFunctionResultScope(const char* name, const int32_t* p)
    : sName(name ? name : ""), pResult(p) {
  LogInfo("%s", sName.c_str());
}
TLogFunctionResultScope::~TLogFunctionResultScope() {
  LogInfo("%s exit with %d", sName.c_str(), pResult ? *pResult : 0);
}

TLogDetailResultScope::TLogDetailResultScope(const char* name, const uint8_t* p) : sName(name ? name : ""), pResult(p) {
  LogInfoV("%s", sName.c_str());
}
TLogDetailResultScope::~TLogDetailResultScope() {
  LogInfoV("%s exit with %d", sName.c_str(), pResult ? int(*pResult) : 0);
}
