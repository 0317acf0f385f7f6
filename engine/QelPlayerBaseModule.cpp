// The engine library's load and unload entry; the rest of its contents come from the folder
// libraries. Order at load: the module handle first (nothing of the library runs before it is
// kept), then the log client, so that everything after it can log, then the CPU flags.
#include <dlfcn.h>

#include "foundation/helpers/ModuleEntry.h"
#include "foundation/helpers/QelHelpers.h"
#include "foundation/log/LogClient.h"

namespace {

// A dlopen handle of this library itself. RTLD_NOLOAD finds the object already being loaded
// without loading anything; the reference it adds is given back at once, the handle staying
// valid for as long as the library is loaded.
HINSTANCE OwnModuleHandle() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnModuleHandle), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void* handle = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle;
}

__attribute__((constructor)) void QelPlayerBaseLoad() {
  DllMain(OwnModuleHandle(), DLL_PROCESS_ATTACH, nullptr);
  LogClientInit();
  QelModuleInitCpuFeatures();
}

__attribute__((destructor)) void QelPlayerBaseUnload() {
  DllMain(ModuleInstanceHandle, DLL_PROCESS_DETACH, nullptr);
  QelModuleFreeCpuFeatures();
  LogClientShutdown();
}

}  // namespace
