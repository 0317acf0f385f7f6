/*
 * Writes named values into a byte vector and finds them again by name. With the vector stream,
 * writes end in Append, which checks the 32-bit size limit and grows the vector, and reads end in
 * Copy, which checks bounds and advances the caller's position. TQelSerializer::Write emits one
 * record as four consecutive puts. On the reading side CreateMembersMap has to run before Read or
 * Exists, because those look only in the index it builds. That index holds offsets and not values,
 * so Read still needs the stream with the same bytes in place.
 */
#include "foundation/serializer/QelSerializer.h"

#include <cstring>

#include "foundation/log/LogClient.h"

namespace {
constexpr uint64_t kMaxStreamBytes = 0xFFFFFFFFull;  // positions are 32-bit
}


// ---- TQelSerializationVectorStream

TQelSerializationVectorStream::TQelSerializationVectorStream(std::vector<uint8_t>* pExternal)
    : pExternalData(pExternal) {}

// Append and GetSize take the size from here, while Copy checks the real vector. An override that
// reports a huge size therefore cannot make a read run past the data.
uint64_t TQelSerializationVectorStream::HeldBytes() { return Data().size(); }

uint64_t TQelSerializationVectorStream::ReservedBytes() { return Data().capacity(); }

// A need of 100 bytes gives 125, and 4,000,000,000 gives 4,294,967,295 because 5,000,000,000 is
// over the cap. Append has already refused needs above the cap, so the result is never smaller
// than the need.
uint32_t TQelSerializationVectorStream::GrownCapacity(uint64_t ui64NewSize) {
  const uint64_t ui64Capacity = ui64NewSize * 125 / 100;
  return static_cast<uint32_t>(ui64Capacity < kMaxStreamBytes ? ui64Capacity : kMaxStreamBytes);
}

// All put methods end here. A refused append leaves the stream unchanged. pData must not point
// into this stream's own vector, because reserve can move the storage before the copy reads from
// it.
bool TQelSerializationVectorStream::Append(const void* pData, uint32_t ui32Length, const char* pName) {
  const uint64_t ui64OldSize = HeldBytes();
  const uint64_t ui64NewSize = ui64OldSize + ui32Length;
  // Refused before anything is touched: a wrapped size would shrink the vector under the copy.
  if (ui64NewSize > kMaxStreamBytes) {
    LogError("%s stream would grow to %I64u bytes, above 4 GiB", pName, static_cast<unsigned long long>(ui64NewSize));
    return false;
  }
  const uint64_t ui64OldCapacity = ReservedBytes();
  std::vector<uint8_t>& v = Data();
  // Equality also grows: with 96 bytes held and a capacity of 100, adding 4 reserves 125, so the
  // next small append finds room. The spare quarter keeps a long run of small puts from
  // reallocating each time.
  if (ui64NewSize >= ui64OldCapacity) {
    const uint32_t ui32NewCapacity = GrownCapacity(ui64NewSize);
    LogInfo("%s increasing capacity from %I64d to %I64d", pName, static_cast<long long>(ui64OldCapacity),
            static_cast<long long>(ui32NewCapacity));
    v.reserve(ui32NewCapacity);
  }
  v.resize(static_cast<size_t>(ui64NewSize));
  // The copy starts at the old end. A zero length skips memcpy, which must not be given a null
  // pointer even for zero bytes.
  if (ui32Length != 0) std::memcpy(v.data() + ui64OldSize, pData, ui32Length);
  return true;
}

// Stores the same bytes as PutBinFast; the difference is the entry and exit logging.
bool TQelSerializationVectorStream::PutBin(const void* pData, uint32_t ui32Length) {
  static const char* const kName = "TQelSerializationVectorStream::PutBin";
  LogInfoV("%s", kName);
  const bool bResult = Append(pData, ui32Length, kName);
  LogInfoV("%s exit with %d", kName, bResult ? 1 : 0);
  return bResult;
}

bool TQelSerializationVectorStream::PutBinFast(const void* pData, uint32_t ui32Length) {
  return Append(pData, ui32Length, "TQelSerializationVectorStream::PutBinFast");
}

// Shifting the bytes out fixes the order whatever the machine's own: 0x12345678 is stored as 78 56
// 34 12. GetUINT32 reverses exactly this.
bool TQelSerializationVectorStream::PutUINT32(uint32_t ui32Value) {
  const uint8_t bytes[4] = {uint8_t(ui32Value), uint8_t(ui32Value >> 8), uint8_t(ui32Value >> 16),
                            uint8_t(ui32Value >> 24)};
  return Append(bytes, 4, "TQelSerializationVectorStream::PutUINT32");
}

// Changes capacity only, so GetSize stays the same. An external vector is left alone, and its
// owner decides what to reserve up front.
void TQelSerializationVectorStream::Reserve(uint32_t ui32Bytes) {
  if (pExternalData) return;
  if (OwnData.capacity() < ui32Bytes) OwnData.reserve(ui32Bytes);
}

// The position moves only on success. In a 10-byte stream at position 8, reading 2 bytes leaves it
// at 10, while reading 3 fails and leaves both the position and the destination as they were.
bool TQelSerializationVectorStream::Copy(uint32_t& ui32Pos, void* pDestination, uint32_t ui32BinSize,
                                         const char* pName) {
  std::vector<uint8_t>& v = Data();
  // 64-bit sum: a size near 2^32 must not wrap past the check.
  if (v.size() < uint64_t(ui32Pos) + ui32BinSize) {
    LogError("%s ui32Pos + ui32BinSize > pData.size()", pName);
    return false;
  }
  if (ui32BinSize != 0) std::memcpy(pDestination, v.data() + ui32Pos, ui32BinSize);
  ui32Pos += ui32BinSize;
  return true;
}

bool TQelSerializationVectorStream::GetBin(uint32_t& ui32Pos, void* pDestination, uint32_t ui32BinSize) {
  static const char* const kName = "TQelSerializationVectorStream::GetBin";
  LogInfoV("%s", kName);
  if (!Copy(ui32Pos, pDestination, ui32BinSize, kName)) return false;
  LogInfoV("%s exit with true", kName);
  return true;
}

bool TQelSerializationVectorStream::GetBinFast(uint32_t& ui32Pos, void* pDestination, uint32_t ui32BinSize) {
  return Copy(ui32Pos, pDestination, ui32BinSize, "TQelSerializationVectorStream::GetBinFast");
}

// On failure ui32Value keeps whatever the caller had in it, so the result must be checked before
// the value is used.
bool TQelSerializationVectorStream::GetUINT32(uint32_t& ui32Pos, uint32_t& ui32Value) {
  static const char* const kName = "TQelSerializationVectorStream::GetUINT32";
  uint8_t bytes[4];
  const bool bResult = Copy(ui32Pos, bytes, 4, kName);
  if (bResult)
    ui32Value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  LogInfoV("%s exit with %d", kName, bResult ? 1 : 0);
  return bResult;
}

uint32_t TQelSerializationVectorStream::GetSize() {
  if (ui32SizeLimit != 0) return ui32SizeLimit;
  const uint64_t ui64Size = HeldBytes();
  // Clamped instead of cast directly, because a plain cast of 2^32 + 5 would report a size of 5.
  return static_cast<uint32_t>(ui64Size < kMaxStreamBytes ? ui64Size : kMaxStreamBytes);
}

// The pointer is good only until the vector reallocates, which a later put can cause.
uint8_t* TQelSerializationVectorStream::GetData() { return Data().data(); }

std::vector<uint8_t>& TQelSerializationVectorStream::GetVector() { return Data(); }

uint32_t TQelSerializationVectorStream::GetStartPosition() { return ui32StartPosition; }

// ---- TQelSerializer

TQelSerializer::TQelSerializer(std::shared_ptr<TQelSerializationStream> pStreamIn) : pStream(std::move(pStreamIn)) {}

// The four puts are not undone as a group: if a later one fails, the pieces before it stay in the
// stream. A record named "ab" with a 4-byte value takes 4 + 2 + 4 + 4 = 14 bytes. CreateMembersMap
// accepts names of 1 to QEL_SERIALIZER_MAX_NAME_LENGTH bytes that do not start with a zero byte,
// and this method does not check for that.
bool TQelSerializer::Write(const std::string& sName, const void* pValue, uint32_t ui32Size) {
  static const char* const kName = "TQelSerializer::Write";
  LogInfoV("%s", kName);
  if (!pStream) {
    LogError("%s no stream", kName);
    return false;
  }
  // Keeps the narrowing cast below from storing a shortened length in front of a longer name.
  if (sName.size() > kMaxStreamBytes) {
    LogError("%s 0 error", kName);
    return false;
  }
  const uint32_t ui32NameLength = static_cast<uint32_t>(sName.size());
  if (!pStream->PutUINT32(ui32NameLength)) {
    LogError("%s 0 error", kName);
    return false;
  }
  if (!pStream->PutBin(sName.data(), ui32NameLength)) {
    LogError("%s 1 error", kName);
    return false;
  }
  if (!pStream->PutUINT32(ui32Size)) {
    LogError("%s 2 error", kName);
    return false;
  }
  if (!pStream->PutBin(pValue, ui32Size)) {
    LogError("%s 3 error", kName);
    return false;
  }
  LogInfoV("%s exit with true", kName);
  return true;
}

// ---- TQelDeserializer

TQelDeserializer::TQelDeserializer(std::shared_ptr<TQelSerializationStream> pStreamIn)
    : pStream(std::move(pStreamIn)) {}

// Walks the records from the start position to the end. For a 14-byte record "ab" at 0, the
// position goes to 4 after the name length, 6 after the name and 10 after the value size; 10
// becomes the offset, and the next record starts at 14. Call it again if the stream's contents
// change, since the index does not follow them.
bool TQelDeserializer::CreateMembersMap() {
  static const char* const kName = "TQelDeserializer::CreateMembersMap";
  LogInfo("%s", kName);
  // Cleared before the stream check, so a failed call cannot leave entries from an earlier one.
  Members.clear();
  if (!pStream) {
    LogError("%s no stream", kName);
    LogInfo("%s exit with %d", kName, 0);
    return false;
  }
  bool bResult = true;
  uint32_t ui32Pos = pStream->GetStartPosition();
  const uint32_t ui32End = pStream->GetSize();
  std::string sMemberName;
  // Every record consumes at least 9 bytes and every check is done in 64 bits, so the position
  // only moves forward and the walk ends.
  while (ui32Pos < ui32End) {
    uint32_t ui32NameLength = 0;
    if (!pStream->GetUINT32(ui32Pos, ui32NameLength)) {
      LogError("%s GetUINT32 ui32NameLength failed", kName);
      bResult = false;
      break;
    }
    // Checked before the string is sized, so a corrupt length cannot cause a huge allocation.
    if (ui32NameLength == 0 || ui32NameLength > QEL_SERIALIZER_MAX_NAME_LENGTH) {
      LogError("%s ui32NameLength is %d", kName, static_cast<int>(ui32NameLength));
      bResult = false;
      break;
    }
    // Gives the string its full length first, because GetBin writes straight into its buffer.
    sMemberName.assign(ui32NameLength, '\0');
    if (!pStream->GetBin(ui32Pos, sMemberName.data(), ui32NameLength)) {
      LogError("%s GetBin sMemberName failed", kName);
      bResult = false;
      break;
    }
    if (sMemberName[0] == '\0') {
      LogError("%s sMemberName is empty", kName);
      bResult = false;
      break;
    }
    TQelSerializationMember Member;
    if (!pStream->GetUINT32(ui32Pos, Member.ui32Size)) {
      LogError("%s GetUINT32 Member.ui32Size failed", kName);
      bResult = false;
      break;
    }
    // The value itself is not read here, so its extent has to be checked explicitly. With the
    // position at 20 and a size of 50, a 60-byte stream is rejected because 70 is beyond its end.
    if (uint64_t(pStream->GetSize()) < uint64_t(ui32Pos) + Member.ui32Size) {
      LogError("%s Member.ui32Size %d is invalid", kName, static_cast<int>(Member.ui32Size));
      bResult = false;
      break;
    }
    Member.ui32Offset = ui32Pos;
    // Assignment, not insert: a repeated name replaces the earlier entry.
    Members[sMemberName] = Member;
    ui32Pos += Member.ui32Size;
  }
  LogInfo("%s exit with %d", kName, bResult ? 1 : 0);
  return bResult;
}

// The size must match exactly; there is no partial or padded read. A missing name is logged only
// verbosely because it can be normal, while a size mismatch is logged as an error.
bool TQelDeserializer::Read(const std::string& sName, void* pDestination, uint32_t ui32Size) {
  static const char* const kName = "TQelDeserializer::Read";
  LogInfoV("%s", kName);
  const auto it = Members.find(sName);
  if (it == Members.end()) {
    LogInfoV("%s key '%s' doesn't exist", kName, sName.c_str());
    return false;
  }
  if (it->second.ui32Size != ui32Size) {
    LogError("%s invalid member size %d != %d, member '%s'", kName, static_cast<int>(it->second.ui32Size),
             static_cast<int>(ui32Size), sName.c_str());
    return false;
  }
  // A copy, because GetBinFast advances the position it is given and the index entry must stay
  // valid for the next Read.
  uint32_t ui32Pos = it->second.ui32Offset;
  // pStream needs no check: a name can be found only after CreateMembersMap has seen a non-null
  // stream.
  if (!pStream->GetBinFast(ui32Pos, pDestination, ui32Size)) return false;
  LogInfoV("%s exit with true", kName);
  return true;
}

// Both outputs are zeroed first, so they are defined for a missing name. A present member may also
// have size 0, so only the return value tells the two apart. The shorter overloads forward here.
bool TQelDeserializer::Exists(const std::string& sName, uint32_t& ui32Offset, uint32_t& ui32Size) {
  ui32Offset = 0;
  ui32Size = 0;
  const auto it = Members.find(sName);
  if (it == Members.end()) {
    LogInfoV("%s key '%s' doesn't exist", "TQelDeserializer::Exists", sName.c_str());
    return false;
  }
  ui32Offset = it->second.ui32Offset;
  ui32Size = it->second.ui32Size;
  return true;
}

bool TQelDeserializer::Exists(const std::string& sName, uint32_t& ui32Size) {
  uint32_t ui32Offset = 0;
  return Exists(sName, ui32Offset, ui32Size);
}

bool TQelDeserializer::Exists(const std::string& sName) {
  uint32_t ui32Offset = 0;
  uint32_t ui32Size = 0;
  return Exists(sName, ui32Offset, ui32Size);
}
