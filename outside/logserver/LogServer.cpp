/*
 * Shares log data with client processes through named mappings, each guarded by its own named
 * mutex. The registry is a counted chain of variable-length records that AddFolder extends and
 * HasFolder walks; each channel has a ring that ReadRecords drains from the read offset up to the
 * write offset. OpenRegistry has to succeed before folders can be added or found, and OpenChannel
 * before a ring can be locked, changed or read. Sizes and offsets found in shared memory are
 * checked before they are used to step or copy.
 */
#include "outside/logserver/LogServer.h"

#include <cstring>

#include "foundation/log/LogProtocol.h"
#include "platform/win32/Win32Api.h"

using namespace qellog;

namespace {

// WAIT_ABANDONED also makes the caller the owner: the previous one ended without releasing. Such a
// lock must be released like any other, and the data under it may be half written.
bool Acquired(DWORD wait) { return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED; }

// Writes s with its terminator into a field of fieldBytes; false when it does not fit.
bool PutString(uint8_t* p, size_t fieldBytes, const std::u16string& s) {
  // The size counts UTF-16 units and the field counts bytes, terminator included: 8 bytes take 3
  // units, (3 + 1) * 2 = 8, while 4 units need 10 and are refused.
  if ((s.size() + 1) * 2 > fieldBytes) return false;
  std::memcpy(p, s.data(), s.size() * 2);
  std::memset(p + s.size() * 2, 0, 2);
  return true;
}

// Stops at the terminator or at the end of the field, so an unterminated field cannot lead the
// read past it. Units are copied with memcpy because p need not be aligned.
std::u16string GetString(const uint8_t* p, size_t fieldBytes) {
  std::u16string s;
  for (size_t off = 0; off + 2 <= fieldBytes; off += 2) {
    char16_t c;
    std::memcpy(&c, p + off, 2);
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// Copies n bytes from the ring's data area starting at pos, wrapping at the capacity.
void CopyOut(const uint8_t* data, uint32_t cap, uint32_t pos, uint8_t* out, size_t n) {
  // Needs pos < cap and n <= cap. With cap 100, pos 90 and n 25, the first copy takes 10 bytes
  // from the end and the second takes 15 from the start.
  size_t first = n < size_t(cap - pos) ? n : size_t(cap - pos);
  std::memcpy(out, data + pos, first);
  if (first < n) std::memcpy(out + first, data, n - first);
}

}  // namespace

TLogServer::~TLogServer() = default;

bool TLogServer::OpenRegistry() {
  if (registry.IsOpen()) return true;
  if (!registryMutex.Create(kRegistryMutexName)) return false;
  if (!Acquired(registryMutex.Wait(INFINITE))) return false;
  bool created = false;
  bool ok = registry.Create(kRegistryMappingName, kRegistrySize, &created);
  // Only the creator zeroes the record count, still under the mutex, so records already in an
  // existing registry survive.
  if (ok && created) Put32(registry.Data(), 0);
  registryMutex.Release();
  return ok;
}

bool TLogServer::LockRegistry() { return registryMutex.IsOpen() && Acquired(registryMutex.Wait(INFINITE)); }
void TLogServer::UnlockRegistry() { registryMutex.Release(); }

bool TLogServer::AddFolder(const std::u16string& folder, const std::u16string& channel,
                           const std::vector<TLogServerModule>& modules) {
  if (!registry.IsOpen() || !LockRegistry()) return false;
  uint8_t* view = registry.Data();
  size_t viewSize = registry.Size();
  uint32_t count = Get32(view);
  size_t off = kRegistryFirstRecord;
  bool ok = true;
  // The end of the chain is found by stepping over every counted record. Each size must fit in
  // what is left, which keeps off <= viewSize and the unsigned subtractions from wrapping. A size
  // below 8 is refused, so zero cannot stall the walk.
  for (uint32_t i = 0; i < count && ok; ++i) {
    uint32_t size = viewSize - off >= 8 ? Get32(view + off) : 0;
    if (size < 8 || size > viewSize - off) ok = false;
    else off += size;
  }
  size_t recSize = kRegModulesOffset + modules.size() * kRegModuleEntryBytes;
  if (ok && recSize <= viewSize - off) {
    uint8_t* rec = view + off;
    // A failed append can leave bytes here, since it does not raise the count; the next one starts
    // at the same offset and clears what it covers.
    std::memset(rec, 0, recSize);
    Put32(rec, uint32_t(recSize));
    Put32(rec + 4, kRegistryFolderRecord);
    ok = PutString(rec + kRegFolderOffset, kRegFolderBytes, folder) &&
         PutString(rec + kRegChannelOffset, kRegChannelBytes, channel);
    Put32(rec + kRegModuleCountOffset, uint32_t(modules.size()));
    for (size_t i = 0; ok && i < modules.size(); ++i) {
      uint8_t* m = rec + kRegModulesOffset + i * kRegModuleEntryBytes;
      Put32(m, modules[i].dwId);
      ok = PutString(m + 4, kRegModulePathBytes, modules[i].sPath);
    }
    // Counted only once complete, so a client never sees half a record.
    if (ok) Put32(view, count + 1);
  } else {
    ok = false;
  }
  UnlockRegistry();
  return ok;
}

bool TLogServer::HasFolder(const std::u16string& folder, const std::u16string& channel) {
  if (!registry.IsOpen() || !LockRegistry()) return false;
  const uint8_t* view = registry.Data();
  size_t viewSize = registry.Size();
  uint32_t count = Get32(view);
  size_t off = kRegistryFirstRecord;
  bool found = false;
  for (uint32_t i = 0; i < count && !found; ++i) {
    if (viewSize - off < 8) break;
    uint32_t size = Get32(view + off);
    if (size < 8 || size > viewSize - off) break;
    // Other record kinds are stepped over by size. The minimum size ensures that the folder and
    // channel fields lie inside this record.
    if (Get32(view + off + 4) == kRegistryFolderRecord && size >= kRegModulesOffset) {
      found = GetString(view + off + kRegFolderOffset, kRegFolderBytes) == folder &&
              GetString(view + off + kRegChannelOffset, kRegChannelBytes) == channel;
    }
    off += size;
  }
  UnlockRegistry();
  return found;
}

TLogServer::TChannel* TLogServer::Find(const std::u16string& channel) {
  auto it = channels.find(channel);
  return it == channels.end() ? nullptr : it->second.get();
}

// The channel enters the map only after every step has succeeded, so Find never returns a
// half-opened one.
bool TLogServer::OpenChannel(const std::u16string& channel) {
  if (Find(channel) != nullptr) return true;
  auto ch = std::make_unique<TChannel>();
  if (!ch->ready.Create(kLogReadyPrefix + channel, false, false)) return false;
  if (!ch->mutex.Create(kRingMutexPrefix + channel)) return false;
  if (!Acquired(ch->mutex.Wait(INFINITE))) return false;
  bool created = false;
  bool ok = ch->ring.Create(kRingMappingPrefix + channel, kRingMappingSize, &created) &&
            ch->ring.Size() >= kRingMappingSize;
  // An existing ring keeps its header and its unread records.
  if (ok && created) Put32(ch->ring.Data() + kRingCapacityOffset, kRingCapacity);
  ch->mutex.Release();
  if (!ok) return false;
  channels[channel] = std::move(ch);
  return true;
}

uint8_t* TLogServer::RingView(const std::u16string& channel) {
  TChannel* ch = Find(channel);
  return ch ? ch->ring.Data() : nullptr;
}

// Success also proves that the channel is open, which is why SetLevel and SetSuspended use
// RingView without a null check.
bool TLogServer::LockRing(const std::u16string& channel) {
  TChannel* ch = Find(channel);
  return ch && Acquired(ch->mutex.Wait(INFINITE));
}

void TLogServer::UnlockRing(const std::u16string& channel) {
  if (TChannel* ch = Find(channel)) ch->mutex.Release();
}

bool TLogServer::SetLevel(const std::u16string& channel, uint8_t level) {
  if (!LockRing(channel)) return false;
  RingView(channel)[kRingLevelOffset] = level;
  UnlockRing(channel);
  return true;
}

bool TLogServer::SetSuspended(const std::u16string& channel, bool suspended) {
  if (!LockRing(channel)) return false;
  RingView(channel)[kRingSuspendedOffset] = suspended ? 1 : 0;
  UnlockRing(channel);
  return true;
}

// An unopened channel returns false at once, without waiting.
bool TLogServer::WaitReady(const std::u16string& channel, uint32_t ms) {
  TChannel* ch = Find(channel);
  return ch && ch->ready.Wait(ms) == WAIT_OBJECT_0;
}

std::vector<TLogServerRecord> TLogServer::ReadRecords(const std::u16string& channel) {
  std::vector<TLogServerRecord> out;
  if (!LockRing(channel)) return out;
  uint8_t* h = RingView(channel);
  const uint8_t* data = h + kRingHeaderSize;
  uint32_t cap = Get32(h + kRingCapacityOffset);
  uint32_t rd = Get32(h + kRingReadOffset);
  uint32_t wr = Get32(h + kRingWriteOffset);
  // These values steer the copies below, so a bad header ends the read with the ring left
  // untouched.
  if (cap == 0 || cap > kRingCapacity || rd >= cap || wr >= cap) {
    UnlockRing(channel);
    return out;
  }
  std::vector<uint8_t> buf;
  while (rd != wr) {
    // Equal offsets mean empty. With cap 100, rd 90 and wr 20, the unread bytes wrap: 100 - 90 +
    // 20 = 30.
    uint32_t avail = wr > rd ? wr - rd : cap - rd + wr;
    TLogRecordHeader hdr;
    if (avail < sizeof hdr) {
      rd = wr;
      break;
    }
    CopyOut(data, cap, rd, reinterpret_cast<uint8_t*>(&hdr), sizeof hdr);
    // The subtraction is unsigned, so it relies on kNarrowRecordOverhead being at least the header
    // size. Records read before a bad one are still returned.
    if (hdr.dwTotalSize < kNarrowRecordOverhead || hdr.dwTotalSize > avail ||
        hdr.dwTextSize > hdr.dwTotalSize - sizeof hdr) {
      rd = wr;
      break;
    }
    buf.resize(hdr.dwTotalSize);
    // Copying the whole record into one block lets the text be read without regard to wrapping.
    CopyOut(data, cap, rd, buf.data(), buf.size());
    TLogServerRecord r;
    r.dwType = hdr.dwType;
    r.dwProcessId = hdr.dwProcessId;
    r.dwModuleId = hdr.dwModuleId;
    r.dwThreadId = hdr.dwThreadId;
    r.qwTimeMs = hdr.qwTimeMs;
    r.bLostRecords = hdr.bLostRecords != 0;
    r.dwTotalSize = hdr.dwTotalSize;
    r.dwTextSize = hdr.dwTextSize;
    const uint8_t* text = buf.data() + sizeof hdr;
    if (IsWideRecordType(hdr.dwType)) {
      // dwTextSize is in bytes; halving it drops an odd last byte.
      std::u16string w(hdr.dwTextSize / 2, u'\0');
      std::memcpy(w.data(), text, w.size() * 2);
      while (!w.empty() && w.back() == 0) w.pop_back();
      r.sText = Utf16ToUtf8(w);
    } else {
      r.sText.assign(reinterpret_cast<const char*>(text), hdr.dwTextSize);
      while (!r.sText.empty() && r.sText.back() == 0) r.sText.pop_back();
    }
    out.push_back(std::move(r));
    // The 64-bit sum cannot overflow, and one subtraction is enough because the size is at most
    // avail: 90 + 25 with cap 100 gives 15.
    uint64_t next = uint64_t(rd) + hdr.dwTotalSize;
    rd = uint32_t(next >= cap ? next - cap : next);
  }
  // Stored after the copying and before the unlock, so space is given back only once its records
  // are out.
  Put32(h + kRingReadOffset, rd);
  UnlockRing(channel);
  return out;
}

void TLogServer::UnlinkRegistry() {
  NamedObjectUnlink(kRegistryMutexName);
  NamedObjectUnlink(kRegistryMappingName);
}

// These names must match the ones OpenChannel builds.
void TLogServer::UnlinkChannel(const std::u16string& channel) {
  NamedObjectUnlink(kLogReadyPrefix + channel);
  NamedObjectUnlink(kRingMutexPrefix + channel);
  NamedObjectUnlink(kRingMappingPrefix + channel);
}
