/*
 * Stores the library's module handle on process attach; other reasons leave it unchanged.
 */
#include "foundation/helpers/QelHelpers.h"

HINSTANCE ModuleInstanceHandle = nullptr;

BOOL DllMain(HINSTANCE hModule, DWORD dwReason, void*) {
  if (dwReason == DLL_PROCESS_ATTACH) ModuleInstanceHandle = hModule;
  return TRUE;
}
