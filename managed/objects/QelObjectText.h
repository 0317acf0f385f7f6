// The record's fixed UTF-16 path members as the wrapper reads and writes them. Internal to the library.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace QelPlayerCore::objects {

constexpr uint32_t kPathUnits = 2560;

// The member up to its terminator, never past its 2,560 units.
std::u16string ReadPathMember(const char16_t* member);
// The text up to its first NUL, with its terminator. ArgumentException for 2,560 units or more, the
// member left as it was.
void WritePathMember(char16_t* member, std::u16string_view value, const char16_t* memberName);
// Null stands for "".
inline void WritePathMember(char16_t* member, const char16_t* value, const char16_t* memberName) {
  WritePathMember(member, value != nullptr ? std::u16string_view(value) : std::u16string_view(), memberName);
}

}  // namespace QelPlayerCore::objects
