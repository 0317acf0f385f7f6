// Mixing of the movie's audio-track objects into a decoded PCM frame. Each cache keeps its own place
// in the dither table, so caches running at once do not disturb each other.
#pragma once
#include <cstdint>

#include "editing/objects/ObjectsMix.h"

class TQelPlayerBase;

void MixAudioTrackObjects(TQelPlayerBase* pPlayer, uint32_t ui32AudioFrameIndex, int16_t* pFrame,
                          uint32_t ui32Samples, TQelAudioMixDither* pDither);
