#include "engine/audio/QelAudioMix.h"

#include "engine/QelPlayerBase.h"

void MixAudioTrackObjects(TQelPlayerBase* pPlayer, uint32_t ui32AudioFrameIndex, int16_t* pFrame,
                          uint32_t ui32Samples, TQelAudioMixDither* pDither) {
  pPlayer->FindAndMixAudioTracks(ui32AudioFrameIndex, pFrame, ui32Samples, pDither);
}
