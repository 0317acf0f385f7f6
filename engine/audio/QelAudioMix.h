// Mixing of the movie's audio-track objects into a decoded PCM frame. The dither position
// belongs to the calling cache, so caches running at once do not disturb each other.
#pragma once
#include <cstdint>

class TQelPlayerBase;

void MixAudioTrackObjects(TQelPlayerBase* pPlayer, uint32_t ui32AudioFrameIndex, int16_t* pFrame,
                          uint32_t ui32Samples, uint32_t* pui32DitherPosition);
