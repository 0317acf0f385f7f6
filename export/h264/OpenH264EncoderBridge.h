// Loads the outside encoder library (libOrvenc.so) at run time and holds one encoder handle.
#pragma once
#include <cstdint>

#include "outside/orvenc/OrvencApi.h"

// Writes the library's text unchanged to the log.
void OpenH264EncoderLogCallback(const char16_t* text);

class TOpenH264EncoderBridge {
 public:
  // Loads the library (beside the engine first, then the library path), resolves the entry
  // points and creates one encoder. bUsable says whether all of that worked.
  explicit TOpenH264EncoderBridge(TOrvencLogCallback logCallback);
  ~TOpenH264EncoderBridge();
  TOpenH264EncoderBridge(const TOpenH264EncoderBridge&) = delete;
  TOpenH264EncoderBridge& operator=(const TOpenH264EncoderBridge&) = delete;

  void* hModule = nullptr;
  bool bUsable = false;
  TCreateOpenH264Encoder CreateOpenH264Encoder = nullptr;
  TFreeOpenH264Encoder FreeOpenH264Encoder = nullptr;
  TCanUseOpenH264Encoder CanUseOpenH264Encoder = nullptr;
  TSetupOpenH264Params SetupOpenH264Params = nullptr;
  TEncodeOpenH264Frame EncodeOpenH264Frame = nullptr;
  TOpenH264WasInit OpenH264WasInit = nullptr;
  TOpenH264SetBitrate OpenH264SetBitrate = nullptr;
  TOpenH264GetBitrate OpenH264GetBitrate = nullptr;
  void* hEncoder = nullptr;
};

// The file name the bridge loads instead of ORVENC_LIBRARY_NAME (tests point it at a missing
// name); nullptr restores the default, which the environment variable QEL_ORVENC_LIBRARY can also
// replace. A name with a '/' is loaded from that path only.
void OpenH264EncoderBridgeSetLibraryName(const char* name);

// The folder of the module (engine library or program) that holds the bridge's code.
const char* OpenH264EncoderBridgeModuleFolder();
