// Checks an export makes on its destination before it creates anything.
#pragma once
#include <string>

// The destination as a UTF-8 path the export can create: not null or empty, well-formed UTF-16, in a
// folder that exists, and not itself a folder. Otherwise false with an error line naming pFunction.
bool CheckExportDestination(const char* pFunction, const char16_t* pPath, std::string& strUtf8);

// Both paths name one existing file (the same inode, whatever the names or links).
bool IsSameExistingFile(const std::u16string& strA, const std::u16string& strB);
