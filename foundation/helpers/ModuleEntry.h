// Hooks that the library's load-time entry runs after the log client has started. The CPU
// identification module (foundation/cpu) defines them; the weak defaults in this folder leave the
// CPU flags unset, so a build without that module still loads.
#pragma once
#include <string>

// Reads the processor's identification and fills the SIMD flags, once.
void QelModuleInitCpuFeatures();
// Frees the identification record at unload.
void QelModuleFreeCpuFeatures();
// Blank-separated names of the SIMD flags set at load ("SSE SSE2 SSSE3 ..."); empty while the
// flags are not filled.
std::string QelCpuFeatureNames();
