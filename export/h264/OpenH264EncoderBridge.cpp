/*
 * Finds and opens the encoder library, binds its entry points and keeps one encoder for the
 * bridge's lifetime. The library name is shared state behind a lock and is read at each load, so a
 * new name affects only bridges constructed afterwards. A constructor that stops early leaves
 * bUsable false, and the destructor releases whatever was obtained.
 */
#include "export/h264/OpenH264EncoderBridge.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/log/LogClient.h"

namespace {

std::mutex g_NameLock;
std::string g_LibraryName;  // empty: the environment's choice, else ORVENC_LIBRARY_NAME

std::string LibraryName() {
  std::lock_guard<std::mutex> lock(g_NameLock);
  if (!g_LibraryName.empty()) return g_LibraryName;
  const char* env = std::getenv("QEL_ORVENC_LIBRARY");
  // A variable set to an empty string counts as unset.
  return (env != nullptr && *env != '\0') ? env : ORVENC_LIBRARY_NAME;
}

std::string FolderOfThisModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OpenH264EncoderBridgeModuleFolder), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash);
}

void* LoadLibrary() {
  std::string name = LibraryName();
  // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call.
  if (name.find('/') != std::string::npos) return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Beside the engine first, so an installed copy elsewhere never shadows ours.
  std::string folder = FolderOfThisModule();
  if (!folder.empty()) {
    if (void* h = dlopen((folder + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

template <typename T>
bool Resolve(void* module, const char* name, T& out) {
  out = reinterpret_cast<T>(dlsym(module, name));
  return out != nullptr;
}

}  // namespace

void OpenH264EncoderLogCallback(const char16_t* text) {
  // Passed as an argument, so percent signs in the library's text are not read as format
  // directives.
  if (text != nullptr) LogInfoW(u"%s", text);
}

void OpenH264EncoderBridgeSetLibraryName(const char* name) {
  std::lock_guard<std::mutex> lock(g_NameLock);
  g_LibraryName = name ? name : "";
}

const char* OpenH264EncoderBridgeModuleFolder() {
  // Static, so the returned pointer stays valid after the call.
  static const std::string folder = FolderOfThisModule();
  return folder.c_str();
}

TOpenH264EncoderBridge::TOpenH264EncoderBridge(TOrvencLogCallback logCallback) {
  hModule = LoadLibrary();
  if (hModule == nullptr) return;
  bool all = true;
  // The &= does not short-circuit, so the remaining lookups still run after one fails.
  all &= Resolve(hModule, "CreateOpenH264Encoder", CreateOpenH264Encoder);
  all &= Resolve(hModule, "FreeOpenH264Encoder", FreeOpenH264Encoder);
  all &= Resolve(hModule, "CanUseOpenH264Encoder", CanUseOpenH264Encoder);
  all &= Resolve(hModule, "SetupOpenH264Params", SetupOpenH264Params);
  all &= Resolve(hModule, "EncodeOpenH264Frame", EncodeOpenH264Frame);
  all &= Resolve(hModule, "OpenH264WasInit", OpenH264WasInit);
  all &= Resolve(hModule, "OpenH264SetBitrate", OpenH264SetBitrate);
  all &= Resolve(hModule, "OpenH264GetBitrate", OpenH264GetBitrate);
  if (!all) return;
  hEncoder = CreateOpenH264Encoder(logCallback);
  // An encoder that reports itself unusable is still held until the destructor frees it.
  bUsable = hEncoder != nullptr && CanUseOpenH264Encoder(hEncoder);
}

TOpenH264EncoderBridge::~TOpenH264EncoderBridge() {
  // The encoder goes before dlclose, because FreeOpenH264Encoder points into the library.
  if (hEncoder != nullptr && FreeOpenH264Encoder != nullptr) FreeOpenH264Encoder(hEncoder);
  hEncoder = nullptr;
  if (hModule != nullptr) dlclose(hModule);
  hModule = nullptr;
}
