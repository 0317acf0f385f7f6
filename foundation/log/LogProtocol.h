// What the log client and the log server share: object names, the registry and ring layouts
// and the record header. Every field is little-endian and unaligned-safe (read with memcpy).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qellog {

inline constexpr char16_t kRegistryMutexName[] = u"Qel VeyLogLib Server Write Access";
inline constexpr char16_t kRegistryMappingName[] = u"Qel VeyLogLib Server File Mapped";
// The channel's names are these prefixes followed directly by the channel name.
inline constexpr char16_t kLogReadyPrefix[] = u"Qel VeyLogLib Log Ready ";
inline constexpr char16_t kRingMutexPrefix[] = u"Qel VeyLogLib Write Access ";
inline constexpr char16_t kRingMappingPrefix[] = u"Qel VeyLogLib File Mapped Buffer ";

inline constexpr size_t kRegistrySize = 0x500000;

// Registry: uint32 record count at 0, records from 4, each starting with uint32 size and type.
inline constexpr size_t kRegistryFirstRecord = 4;
inline constexpr uint32_t kRegistryFolderRecord = 3;
inline constexpr size_t kRegFolderOffset = 8;
inline constexpr size_t kRegFolderBytes = 2048;
inline constexpr size_t kRegChannelOffset = 2056;
inline constexpr size_t kRegChannelBytes = 2060;
inline constexpr size_t kRegModuleCountOffset = 4116;
inline constexpr size_t kRegModulesOffset = 4120;
inline constexpr size_t kRegModuleEntryBytes = 2052;  // uint32 id, then the path
inline constexpr size_t kRegModulePathBytes = 2048;

// Ring: header, then the data area.
inline constexpr size_t kRingMappingSize = 0x1400000;
inline constexpr size_t kRingHeaderSize = 12022;
inline constexpr uint32_t kRingCapacity = 0x13FD10A;
static_assert(kRingMappingSize - kRingHeaderSize == kRingCapacity);
inline constexpr size_t kRingCapacityOffset = 0;
inline constexpr size_t kRingReadOffset = 4;
inline constexpr size_t kRingWriteOffset = 8;
inline constexpr size_t kRingLevelOffset = 12;
inline constexpr size_t kRingSuspendedOffset = 13;
inline constexpr size_t kRingUnusedOffset = 14;

#pragma pack(push, 1)
struct TLogRecordHeader {
  uint32_t dwTotalSize;
  uint32_t dwType;
  uint32_t dwProcessId;
  uint32_t dwModuleId;
  uint32_t dwThreadId;
  uint64_t qwTimeMs;
  uint8_t bLostRecords;
  uint32_t dwTextSize;  // bytes, terminator included
};
#pragma pack(pop)
static_assert(sizeof(TLogRecordHeader) == 33);
// Narrow records: 33 + text + 0 byte + 1 pad byte; UTF-16: 33 + text + 16-bit 0 + 2 pad bytes.
inline constexpr size_t kNarrowRecordOverhead = 35;
inline constexpr size_t kWideRecordOverhead = 37;

inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline bool IsWideRecordType(uint32_t type) { return type == 3 || type == 5 || type == 6; }

}  // namespace qellog
