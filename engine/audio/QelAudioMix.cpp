#include "engine/audio/QelAudioMix.h"

// The movie objects arrive with the editing components; until then a movie has no audio tracks
// and the frame stays as decoded.
void MixAudioTrackObjects(TQelPlayerBase*, uint32_t, int16_t*, uint32_t, uint32_t*) {}
