// Resources of a module: a table of named byte blocks linked into the library that owns them.
//
// There are no resource sections here: a library registers its table once (QelRegisterResource per
// entry) and the calls below find entries by numeric id and type name. Only numeric ids are kept
// (MAKEINTRESOURCEW), as the engine's resources have. The bytes stay valid until the entry is
// replaced or the process ends.
#pragma once
#include <cstdint>

#include "platform/win32/Win32Types.h"

using HRSRC = void*;
using HGLOBAL = void*;

#ifndef MAKEINTRESOURCEW
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(static_cast<uint16_t>(i))))
#endif
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)

// The module handle names whose table is searched; a null handle is the process's own, which is
// the table every library registers into (one process, one engine).
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
void* LockResource(HGLOBAL hResData);

// Adds an entry, or replaces the bytes of the entry with the same id and type; null data removes it.
// The bytes are copied. Tests use it to remove or corrupt a resource and to put it back.
void QelRegisterResource(uint16_t id, LPCWSTR type, const void* data, DWORD size);
