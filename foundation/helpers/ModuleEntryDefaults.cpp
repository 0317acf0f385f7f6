// Stand-ins until the CPU identification module defines the hooks (its definitions win at link time).
#include "foundation/helpers/ModuleEntry.h"

__attribute__((weak)) void QelModuleInitCpuFeatures() {}
__attribute__((weak)) void QelModuleFreeCpuFeatures() {}
__attribute__((weak)) std::string QelCpuFeatureNames() { return std::string(); }
