// The two rules that mix audio-track PCM into a frame of the movie's 16-bit PCM, in place. Samples are
// mixed regardless of channel; four at a time on processors with SSE2 (the first samples rounded down
// to a multiple of 4), the rest one at a time.
#pragma once
#include <cstdint>

constexpr uint32_t QEL_AUDIO_MIX_DITHER_SIZE = 100000;

// Where one audio cache is in the mix dither table. The quality setters and ResetAudioMixDither
// count resets; a cache whose count is behind starts the table again.
struct TQelAudioMixDither {
  uint32_t ui32Position = 0;
  uint32_t ui32ResetsSeen = 0;
};

// e = x; for each track e = e + t - t x e / 65535.
void QelMixAudioDefault(int16_t* pFrame, const int16_t* const* ppTracks, uint32_t ui32Tracks, uint32_t ui32Samples,
                        bool bVector);
// The sum of the samples; four at a time the lowest bit becomes the dither table's entry at the
// position, which moves on by 4 per group and back to 0 past 99,996; one at a time a fresh rand() dither.
void QelMixAudioHighQuality(int16_t* pFrame, const int16_t* const* ppTracks, uint32_t ui32Tracks,
                            uint32_t ui32Samples, const int16_t* pDither, uint32_t* pui32DitherPosition, bool bVector);
