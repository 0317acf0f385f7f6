#include "platform/win32/Win32Resource.h"

#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/Win32Api.h"

namespace {

struct TEntry {
  uint16_t id;
  std::u16string type;
  std::vector<uint8_t> bytes;
  bool bRemoved = false;
};

// A list: entries never move, so a handle (an entry's address) stays valid while the entry lives.
// Replaced bytes go to a new entry; the old one is kept, since a caller may still hold its pointer.
std::mutex gMutex;
std::list<TEntry> gEntries;

TEntry* Find(uint16_t id, std::u16string_view type) {
  for (auto it = gEntries.rbegin(); it != gEntries.rend(); ++it)
    if (it->id == id && it->type == type) return &*it;
  return nullptr;
}

bool Known(const void* h) {
  for (const TEntry& e : gEntries)
    if (&e == h) return true;
  return false;
}

}  // namespace

HRSRC FindResourceW(HMODULE, LPCWSTR lpName, LPCWSTR lpType) {
  if (!lpName || !IS_INTRESOURCE(lpName) || !lpType || IS_INTRESOURCE(lpType)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard lock(gMutex);
  TEntry* e = Find(uint16_t(reinterpret_cast<uintptr_t>(lpName)), std::u16string_view(lpType));
  if (!e || e->bRemoved) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return e;
}

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
  std::lock_guard lock(gMutex);
  if (!hResInfo || !Known(hResInfo)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return DWORD(static_cast<TEntry*>(hResInfo)->bytes.size());
}

HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
  std::lock_guard lock(gMutex);
  if (!hResInfo || !Known(hResInfo)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return hResInfo;
}

void* LockResource(HGLOBAL hResData) {
  std::lock_guard lock(gMutex);
  if (!hResData || !Known(hResData)) return nullptr;
  return static_cast<TEntry*>(hResData)->bytes.data();
}

void QelRegisterResource(uint16_t id, LPCWSTR type, const void* data, DWORD size) {
  if (!type) return;
  std::lock_guard lock(gMutex);
  if (!data || size == 0) {
    // Found no more; the bytes stay for pointers already handed out.
    if (TEntry* e = Find(id, type)) e->bRemoved = true;
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  gEntries.push_back(TEntry{id, std::u16string(type), std::vector<uint8_t>(p, p + size)});
}
