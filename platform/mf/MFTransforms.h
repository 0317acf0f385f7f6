// Inside the layer: the factories behind CoCreateInstance and the start-up state.
#pragma once
#include "platform/mf/MFTypes.h"

namespace qelmf {
HRESULT CreateH264DecoderTransform(IMFTransform** pp);
HRESULT CreateResamplerTransform(IMFTransform** pp);
}  // namespace qelmf

bool QelMFIsStarted();
