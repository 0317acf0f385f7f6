// Feeds arbitrary bytes to the key/value reader; every indexed member must be readable at its size,
// and writing the members back must give a stream that indexes to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/serializer/QelSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  TQelDeserializer reader(std::make_shared<TQelSerializationVectorStream>(&input));
  reader.CreateMembersMap();

  std::vector<uint8_t> output;
  TQelSerializer writer(std::make_shared<TQelSerializationVectorStream>(&output));
  std::vector<uint8_t> value;
  for (const auto& [name, member] : reader.GetMembers()) {
    if (member.ui32Offset + uint64_t(member.ui32Size) > input.size()) std::abort();
    value.assign(member.ui32Size, 0);
    if (!reader.Read(name, value.data(), member.ui32Size)) std::abort();
    if (!writer.Write(name, value.data(), member.ui32Size)) std::abort();
  }

  TQelDeserializer again(std::make_shared<TQelSerializationVectorStream>(&output));
  if (!again.CreateMembersMap()) std::abort();
  if (again.GetMembers().size() != reader.GetMembers().size()) std::abort();
  for (const auto& [name, member] : reader.GetMembers()) {
    uint32_t offset = 0, valueSize = 0;
    if (!again.Exists(name, offset, valueSize) || valueSize != member.ui32Size) std::abort();
    if (valueSize != 0 && std::memcmp(output.data() + offset, input.data() + member.ui32Offset, valueSize) != 0)
      std::abort();
  }
  return 0;
}
